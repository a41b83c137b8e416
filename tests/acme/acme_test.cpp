// The ACME client's parts that need no CA: base64url, the JWS signatures and
// CSRs (checked with OpenSSL), the parsing of the CA's answers, the token
// table and the files it keeps.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "acme/acme.h"
#include "acme/crypto.h"
#include "acme/parse.h"
#include "acme/store.h"

namespace {

// Turns unpadded base64url back into bytes so that the tests check what the client encoded with
// OpenSSL's decoder. The alphabet is mapped to plain base64 and the padding restored, because
// EVP_DecodeBlock takes whole groups of four characters. Malformed input gives "", the same as
// empty input.
std::string unb64url(std::string s) {
    for (char &c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (s.size() % 4) s += '=';
    // EVP_DecodeBlock writes three bytes for each four characters, padding included, so the buffer
    // has to hold the untrimmed size.
    std::string out(s.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(s.data()),
                                  static_cast<int>(s.size()));
    if (n < 0) return "";
    // The decoder counts padding as zero bytes, which are cut off here: "Zg" becomes "Zg==", n is
    // 3, the last character that is not '=' is at 1, so 4 - 1 - 1 = 2 bytes go and "f" is left.
    // For an empty s, npos wraps around in the unsigned arithmetic and the count comes to 0.
    out.resize(static_cast<size_t>(n) - (s.size() - s.find_last_not_of('=') - 1));
    return out;
}

// Lets a unique_ptr own an EVP_PKEY, so that a key is released even when an ASSERT returns early
// from a test.
struct KeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

TEST(AcmeCrypto, Base64UrlHasNoPaddingAndTheUrlAlphabet) {
    // Lengths 0 to 4 go through every padding remainder. The bytes fb ff split into the six-bit
    // values 62, 63 and 60, which are '-', '_' and '8', so both characters that differ from plain
    // base64 appear.
    struct {
        // Strings with a length, not C strings: the case of three zero bytes would otherwise
        // compare as empty.
        std::string in, out;
    } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"},
                 {"\xfb\xff", "-_8"}, {std::string("\0\0\0", 3), "AAAA"}};
    for (const auto &c : cases) {
        EXPECT_EQ(acme_b64url(c.in), c.out);
        EXPECT_EQ(unb64url(c.out), c.in);
    }
}

TEST(AcmeCrypto, JwsVerifiesWithTheAccountKeyAndNamesItOnce) {
    Key key(acme_key_new());
    ASSERT_TRUE(key);
    // The key read back from its PEM is the same account (same thumbprint).
    Key again(acme_key_from_pem(acme_key_pem(key.get())));
    ASSERT_TRUE(again);
    const std::string jwk = acme_jwk(key.get());
    // A thumbprint is taken over the public key's JWK, so equal ones show that the PEM round trip
    // kept the key.
    EXPECT_EQ(acme_thumbprint(acme_jwk(again.get())), acme_thumbprint(jwk));
    // A SHA-256 digest of 32 bytes takes 43 base64url characters once the padding is dropped.
    EXPECT_EQ(acme_thumbprint(jwk).size(), 43u);
    EXPECT_EQ(acme_key_authorization("tok", "thumb"), "tok.thumb");
    // An empty kid makes acme_jws embed the whole JWK, as a request needs before the account has a
    // URL; any other value names the account instead.
    for (const std::string kid : {"", "https://ca/acct/1"}) {
        SCOPED_TRACE(kid);
        // The quote in the nonce checks the JSON escaping: written as it is, it would end the
        // string early and the protected header would not parse.
        const std::string jws =
            acme_jws(key.get(), kid, jwk, "nonce\"1", "https://ca/new-order", "{\"a\":1}");
        const auto j = nlohmann::json::parse(jws);
        const auto prot = nlohmann::json::parse(unb64url(j["protected"]));
        EXPECT_EQ(prot["alg"], "ES256");
        EXPECT_EQ(prot["nonce"], "nonce\"1");
        EXPECT_EQ(prot["url"], "https://ca/new-order");
        // Exactly one of jwk and kid.
        EXPECT_EQ(prot.contains("jwk"), kid.empty());
        EXPECT_EQ(prot.contains("kid"), !kid.empty());
        if (kid.empty()) {
            // nlohmann::json dumps object members sorted by name and without blanks, so this holds
            // only if acme_jwk writes them that way too. It is the form a JWK thumbprint is
            // computed over.
            EXPECT_EQ(prot["jwk"].dump(), jwk);
        }
        EXPECT_EQ(unb64url(j["payload"]), "{\"a\":1}");
        // r || s, 64 bytes, over "protected.payload".
        const std::string raw = unb64url(j["signature"]);
        // Fatal on mismatch, because the two reads below take 32 bytes each at fixed offsets.
        ASSERT_EQ(raw.size(), 64u);
        // A JWS carries an ES256 signature as bare r and s, while EVP_DigestVerify expects the DER
        // form, so the signature is rebuilt and encoded again.
        ECDSA_SIG *sig = ECDSA_SIG_new();
        // set0 hands both numbers over to sig; ECDSA_SIG_free releases them, and they must not be
        // freed separately.
        ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char *>(raw.data()), 32, nullptr),
                       BN_bin2bn(reinterpret_cast<const unsigned char *>(raw.data()) + 32, 32, nullptr));
        // With a null pointer i2d_ECDSA_SIG allocates the output itself, hence the OPENSSL_free
        // below.
        unsigned char *der = nullptr;
        const int der_len = i2d_ECDSA_SIG(sig, &der);
        // The signature covers the encoded text of both parts, not the decoded JSON.
        const std::string input = j["protected"].get<std::string>() + "." + j["payload"].get<std::string>();
        EVP_MD_CTX *md = EVP_MD_CTX_new();
        // Checked with the key read back from PEM, not the one that signed, so the round trip is
        // proven by a signature as well.
        EXPECT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, again.get()), 1);
        EXPECT_EQ(EVP_DigestVerify(md, der, static_cast<size_t>(der_len),
                                   reinterpret_cast<const unsigned char *>(input.data()), input.size()),
                  1);
        EVP_MD_CTX_free(md);
        OPENSSL_free(der);
        ECDSA_SIG_free(sig);
    }
    // POST-as-GET: an empty payload.
    const auto j = nlohmann::json::parse(acme_jws(key.get(), "k", jwk, "n", "u", ""));
    // The member is present and empty. An empty JSON object would be a different request and
    // encode as "e30".
    EXPECT_EQ(j["payload"], "");
}

TEST(AcmeCrypto, CsrAndCertificateCarryTheNames) {
    Key key(acme_key_new());
    ASSERT_TRUE(key);
    const std::string der = unb64url(acme_csr(key.get(), {"a.example", "b.example"}));
    ASSERT_FALSE(der.empty());
    // d2i_X509_REQ moves the pointer it is given past what it read, so it gets a copy and
    // der.data() stays as it was.
    const auto *p = reinterpret_cast<const unsigned char *>(der.data());
    X509_REQ *req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(req, nullptr);
    // A CSR is signed with the key it asks a certificate for; this checks that signature.
    EXPECT_EQ(X509_REQ_verify(req, key.get()), 1);
    // The caller owns the returned stack. Should it be null, its count is -1, the loop does not
    // run and has_san stays false.
    STACK_OF(X509_EXTENSION) *exts = X509_REQ_get_extensions(req);
    bool has_san = false;
    for (int i = 0; i < sk_X509_EXTENSION_num(exts); i++)
        has_san |= OBJ_obj2nid(X509_EXTENSION_get_object(sk_X509_EXTENSION_value(exts, i))) ==
                   NID_subject_alt_name;
    EXPECT_TRUE(has_san);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    X509_REQ_free(req);

    const std::string pem = acme_self_signed(key.get(), {"a.example", "b.example"}, 10);
    acme_cert_facts_t f;
    ASSERT_TRUE(acme_cert_info(pem, {"b.example"}, &f));
    EXPECT_TRUE(f.covers);
    // The validity is exactly the days asked for: 10 * 86400 = 864000 seconds.
    EXPECT_EQ(f.not_after - f.not_before, 10 * 86400);
    // One day of slack, so the check does not depend on the validity starting at this very second.
    EXPECT_GT(f.not_after, static_cast<long long>(time(nullptr)) + 9 * 86400);
    // The return value says whether the PEM could be read, covers whether it is for the names: a
    // foreign name still returns true.
    ASSERT_TRUE(acme_cert_info(pem, {"c.example"}, &f));
    EXPECT_FALSE(f.covers);
    EXPECT_FALSE(acme_cert_info("not a certificate", {}, &f));
}

// The external account binding: an HS256 JWS over the account's JWK that
// the CA checks with the MAC key it gave; the key comes from a file or the
// environment, base64url as the CA gives it.
TEST(AcmeCrypto, ExternalAccountBindingIsAMacOverTheAccountKey) {
    Key key(acme_key_new());
    ASSERT_TRUE(key);
    const std::string jwk = acme_jwk(key.get());
    // Used as 32 raw bytes, not as hexadecimal digits; the file and the environment variable below
    // hold it in base64url.
    const std::string mac_key = "0123456789abcdef0123456789abcdef";
    const nlohmann::json eab =
        nlohmann::json::parse(acme_eab("kid-1", mac_key, jwk, "https://ca.example/new-acct"));
    const nlohmann::json head = nlohmann::json::parse(unb64url(eab["protected"]));
    // Comparing whole objects leaves the order of members free but refuses an extra one, such as
    // the nonce that an ordinary request carries.
    EXPECT_EQ(head, nlohmann::json::parse(
                        R"({"alg":"HS256","kid":"kid-1","url":"https://ca.example/new-acct"})"));
    // Byte for byte the account's JWK, since the CA compares this payload with the key that signs
    // the outer request.
    EXPECT_EQ(unb64url(eab["payload"]), jwk);
    const std::string input =
        eab["protected"].get<std::string>() + "." + eab["payload"].get<std::string>();
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    ASSERT_NE(HMAC(EVP_sha256(), mac_key.data(), static_cast<int>(mac_key.size()),
                   reinterpret_cast<const unsigned char *>(input.data()), input.size(), mac, &len),
              nullptr);
    EXPECT_EQ(unb64url(eab["signature"]), std::string(reinterpret_cast<char *>(mac), len));
    // Without a MAC key there is no binding, rather than one computed with an empty key.
    EXPECT_EQ(acme_eab("kid-1", "", jwk, "u"), "");

    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/tarvel-acme-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string file = std::string(tmpl) + "/eab";
    std::string err, got;
    // The newline an editor or echo leaves at the end of a key file must not become part of the
    // key or make it malformed.
    ASSERT_TRUE(acme_store_write(file, acme_b64url(mac_key) + "\n", &err));
    EXPECT_TRUE(acme_eab_key_load(file, &got, &err)) << err;
    EXPECT_EQ(got, mac_key);
    setenv("TARVEL_TEST_EAB", acme_b64url(mac_key).c_str(), 1);
    // Cleared so that the value loaded from the file cannot make the next comparison pass.
    got.clear();
    EXPECT_TRUE(acme_eab_key_load("env:TARVEL_TEST_EAB", &got, &err)) << err;
    EXPECT_EQ(got, mac_key);
    setenv("TARVEL_TEST_EAB", "not base64url!", 1);
    EXPECT_FALSE(acme_eab_key_load("env:TARVEL_TEST_EAB", &got, &err));
    EXPECT_EQ(err.find("not base64url!"), std::string::npos) << err;  // never the key
    unsetenv("TARVEL_TEST_EAB");
    // An unset variable is a failure, just like the missing file below.
    EXPECT_FALSE(acme_eab_key_load("env:TARVEL_TEST_EAB", &got, &err));
    EXPECT_FALSE(acme_eab_key_load(file + ".missing", &got, &err));
    std::filesystem::remove_all(tmpl);
}

// The renewal information's certificate identifier, from the example of
// RFC 9773 4.1: keyIdentifier 69:88:5B:...:D4 and serial 0x87654321 (DER
// content 00 87 65 43 21).
TEST(AcmeRenewalInfo, CertIdFromKeyIdentifierAndSerial) {
    Key key(acme_key_new());
    ASSERT_TRUE(key);
    X509 *x = X509_new();
    ASSERT_NE(x, nullptr);
    const unsigned char keyid[] = {0x69, 0x88, 0x5B, 0x6B, 0x87, 0x46, 0x40, 0x41, 0xE1, 0xB3,
                                   0x7B, 0x84, 0x7B, 0xA0, 0xAE, 0x2C, 0xDE, 0x01, 0xC8, 0xD4};
    AUTHORITY_KEYID *akid = AUTHORITY_KEYID_new();
    akid->keyid = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(akid->keyid, keyid, sizeof keyid);
    // The top bit of 0x87654321 is set, so DER puts a zero byte in front to keep the number
    // positive. That byte belongs to the identifier: 00 87 65 43 21 encodes as "AIdlQyE".
    ASN1_INTEGER_set_int64(X509_get_serialNumber(x), 0x87654321);
    // A pointer into x, not a copy: the entry added below changes the certificate itself, and name
    // must not be freed.
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("a.example"), -1, -1, 0);
    ASSERT_EQ(X509_set_issuer_name(x, name), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    ASSERT_EQ(X509_set_pubkey(x, key.get()), 1);
    // Must come before X509_sign, whose signature covers the extensions. The structure is encoded
    // into x, so akid remains the test's to free.
    ASSERT_EQ(X509_add1_ext_i2d(x, NID_authority_key_identifier, akid, 0, 0), 1);
    // Returns the size of the signature, not 1, on success.
    ASSERT_GT(X509_sign(x, key.get(), EVP_sha256()), 0);
    AUTHORITY_KEYID_free(akid);
    BIO *b = BIO_new(BIO_s_mem());
    ASSERT_EQ(PEM_write_bio_X509(b, x), 1);
    char *data = nullptr;
    // data points into the BIO's own buffer, so the text is copied into pem before BIO_free.
    const long n = BIO_get_mem_data(b, &data);
    const std::string pem(data, static_cast<size_t>(n));
    BIO_free(b);
    X509_free(x);
    acme_cert_facts_t f;
    ASSERT_TRUE(acme_cert_info(pem, {}, &f));
    // The 20 bytes of the key identifier give 27 characters, then a dot, then 7 for the five bytes
    // of the serial.
    EXPECT_EQ(acme_cert_id(f), "aYhba4dGQEHhs3uEe6CuLN4ByNQ.AIdlQyE");
    EXPECT_EQ(f.issuer, "CN=a.example");
    // Without an authority key identifier there is nothing to ask about.
    ASSERT_TRUE(acme_cert_info(acme_self_signed(key.get(), {"a.example"}, 1), {}, &f));
    EXPECT_EQ(acme_cert_id(f), "");
}

TEST(AcmeRenewalInfo, SuggestedWindowsAndTheirTimes) {
    // In the second case the fraction of a second is dropped and 06:00 at +02:00 is 04:00 UTC, so
    // start and end are both 1735790400: a window of no length is accepted, one that ends before
    // it starts is not. The others lack the T, have a month 13, no zone, numbers for times, or no
    // window at all.
    const struct {
        const char *json;
        bool ok;
        long long start, end;
    } cases[] = {
        {R"({"suggestedWindow":{"start":"2025-01-02T04:00:00Z","end":"2025-01-03T04:00:00Z"},
            "explanationURL":"https://acme.example.com/docs/ari"})",
         true, 1735790400, 1735876800},
        {R"({"suggestedWindow":{"start":"2025-01-02T04:00:00.123456Z","end":"2025-01-02T06:00:00+02:00"}})",
         true, 1735790400, 1735790400},
        {R"({"suggestedWindow":{"start":"2025-01-03T04:00:00Z","end":"2025-01-02T04:00:00Z"}})",
         false, 0, 0},  // ends before it starts
        {R"({"suggestedWindow":{"start":"2025-01-02 04:00:00Z","end":"2025-01-03T04:00:00Z"}})",
         false, 0, 0},
        {R"({"suggestedWindow":{"start":"2025-13-02T04:00:00Z","end":"2025-01-03T04:00:00Z"}})",
         false, 0, 0},
        {R"({"suggestedWindow":{"start":"2025-01-02T04:00:00","end":"2025-01-03T04:00:00Z"}})",
         false, 0, 0},  // no zone
        {R"({"suggestedWindow":{"start":1735790400,"end":1735876800}})", false, 0, 0},
        {R"({"explanationURL":"x"})", false, 0, 0},
        {"[]", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const auto &c : cases) {
        acme_renewal_window_t w;
        EXPECT_EQ(acme_parse_renewal_info(c.json, &w), c.ok) << c.json;
        // w has no initial value, so it is read only after a successful parse.
        if (c.ok) {
            EXPECT_EQ(w.start, c.start) << c.json;
            EXPECT_EQ(w.end, c.end) << c.json;
        }
    }
    // The fraction picks a point between start and end: 0.5 gives 1000 + 0.5 * 1000 = 1500.
    // Fractions outside 0 to 1 are held to the nearer end, so 7 gives 2000 and -1 gives 1000.
    const acme_renewal_window_t w{1000, 2000};
    EXPECT_EQ(acme_renewal_pick(w, 0), 1000);
    EXPECT_EQ(acme_renewal_pick(w, 0.5), 1500);
    EXPECT_EQ(acme_renewal_pick(w, 1), 2000);
    EXPECT_EQ(acme_renewal_pick(w, 7), 2000);
    EXPECT_EQ(acme_renewal_pick(w, -1), 1000);
    acme_directory_t d;
    // Parses without a meta member, and the directory in the next test without renewalInfo: both
    // are optional.
    ASSERT_TRUE(acme_parse_directory(
        R"({"newNonce":"n","newAccount":"a","newOrder":"o","renewalInfo":"https://ca/ari/"})", &d));
    EXPECT_EQ(d.renewal_info, "https://ca/ari/");
}

TEST(AcmeParse, AnswersOfTheCa) {
    acme_directory_t d;
    EXPECT_TRUE(acme_parse_directory(
        R"({"newNonce":"https://ca/nonce","newAccount":"https://ca/acct","newOrder":"https://ca/order",
            "meta":{"termsOfService":"https://ca/tos"}})", &d));
    EXPECT_EQ(d.new_order, "https://ca/order");
    EXPECT_EQ(d.terms_of_service, "https://ca/tos");
    // In turn: empty, not an object, cut short, without newOrder, and a URL that is a number.
    for (const char *bad : {"", "[]", "{", R"({"newNonce":"x","newAccount":"y"})",
                            R"({"newNonce":1,"newAccount":"y","newOrder":"z"})"})
        EXPECT_FALSE(acme_parse_directory(bad, &d)) << bad;

    acme_order_t o;
    // The 2 among the authorizations is skipped and the order still accepted, with the URLs kept
    // in their sequence.
    EXPECT_TRUE(acme_parse_order(
        R"({"status":"valid","authorizations":["https://ca/a/1",2,"https://ca/a/2"],
            "finalize":"https://ca/f","certificate":"https://ca/c"})", &o));
    EXPECT_EQ(o.authorizations, (std::vector<std::string>{"https://ca/a/1", "https://ca/a/2"}));
    EXPECT_EQ(o.certificate, "https://ca/c");
    // An empty list of authorizations does not make up for the missing status and finalize.
    EXPECT_FALSE(acme_parse_order(R"({"authorizations":[]})", &o));

    acme_authz_t a;
    // Of the four entries two remain: the http-01 one without url and token and the bare 7 are
    // left out. A challenge without a status, like the dns-01 one, is kept.
    EXPECT_TRUE(acme_parse_authz(
        R"({"status":"pending","identifier":{"type":"dns","value":"a.example"},
            "challenges":[{"type":"dns-01","url":"https://ca/c/1","token":"t1"},
                          {"type":"http-01","url":"https://ca/c/2","token":"t2","status":"pending"},
                          {"type":"http-01"}, 7]})", &a));
    EXPECT_EQ(a.identifier, "a.example");
    ASSERT_EQ(a.challenges.size(), 2u);
    EXPECT_EQ(a.challenges[1].token, "t2");

    acme_problem_t p;
    EXPECT_TRUE(acme_parse_problem(
        R"({"type":"urn:ietf:params:acme:error:badNonce","detail":"stale"})", &p));
    EXPECT_EQ(p.detail, "stale");
    EXPECT_FALSE(acme_parse_problem("<html>", &p));

    // Only a plain count of seconds is taken, blanks around it allowed; -1 stands for no usable
    // value, a date included. 9999999999 would fit a 64-bit long, so it is refused for its size.
    struct {
        const char *in;
        long out;
    } retry[] = {{"5", 5}, {" 120 ", 120}, {"", -1}, {"-1", -1},
                 {"Wed, 21 Oct 2015 07:28:00 GMT", -1}, {"9999999999", -1}};
    for (const auto &r : retry) EXPECT_EQ(acme_parse_retry_after(r.in), r.out) << r.in;
}

TEST(AcmeTokens, PutFindDrop) {
    acme_tokens_t *t = acme_tokens_new();
    ASSERT_NE(t, nullptr);
    char out[64];
    acme_tokens_put(t, "tok", "tok.thumb");
    // The result is the length of the answer copied to out, 9 for "tok.thumb", or -1 when there is
    // none to give.
    EXPECT_EQ(acme_tokens_find(t, "tok", 3, out, sizeof out), 9);
    EXPECT_EQ(std::string(out, 9), "tok.thumb");
    EXPECT_EQ(acme_tokens_find(t, "tokx", 3, out, sizeof out), 9);  // by length
    EXPECT_EQ(acme_tokens_find(t, "to", 2, out, sizeof out), -1);
    EXPECT_EQ(acme_tokens_find(t, "tok", 3, out, 4), -1);  // no room
    acme_tokens_drop(t, "tok");
    EXPECT_EQ(acme_tokens_find(t, "tok", 3, out, sizeof out), -1);
    acme_tokens_free(t);
}

// A token the table lacks is read from the fleet's directory, and only a
// token of the base64url alphabet within the length limit names a file
// there: nothing of a request's path reaches the file system beyond it.
TEST(AcmeTokens, SharedAnswersOnlyForCheckedTokens) {
    char tmpl[] = "/tmp/tarvel-acme-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = std::string(tmpl) + "/acme";
    std::string err;
    // Neither dir nor the directory for shared tokens in it exists yet; one call makes both.
    ASSERT_TRUE(acme_store_dir(dir + "/" ACME_SHARED_TOKENS, &err)) << err;
    // Five characters from each class of the alphabet plus ACME_TOKEN_MAX - 5 more: exactly the
    // longest token allowed, so that one more character below is too long.
    const std::string good = "Ab0_-" + std::string(ACME_TOKEN_MAX - 5, 'x');
    ASSERT_TRUE(acme_store_write(acme_tokens_shared_path(dir, good), good + ".thumb", &err));
    // The content begins with another token than the file's name, which the lookup has to notice.
    ASSERT_TRUE(acme_store_write(acme_tokens_shared_path(dir, "other"), "wrong.thumb", &err));
    // Lies one level above the shared tokens, where "../secret" would lead if it were used as a
    // file name.
    ASSERT_TRUE(acme_store_write(dir + "/secret", "secret.thumb", &err));
    acme_tokens_t *t = acme_tokens_new();
    ASSERT_NE(t, nullptr);
    char out[512];
    EXPECT_EQ(acme_tokens_find(t, good.data(), good.size(), out, sizeof out), -1);  // not shared
    acme_tokens_share(t, dir);
    // The token itself and the six characters of ".thumb".
    EXPECT_EQ(acme_tokens_find(t, good.data(), good.size(), out, sizeof out),
              static_cast<int>(good.size() + 6));
    EXPECT_EQ(std::string(out, good.size() + 6), good + ".thumb");
    const struct {
        std::string token;
        const char *why;
    } refused[] = {
        {"missing", "no file"},
        {"other", "a file not for this token"},
        {"../secret", "a path"},
        {"..%2Fsecret", "an escaped path"},
        {"a.b", "outside the alphabet"},
        {"", "empty"},
        {good + "y", "too long"},
    };
    for (const auto &c : refused)
        EXPECT_EQ(acme_tokens_find(t, c.token.data(), c.token.size(), out, sizeof out), -1) << c.why;
    EXPECT_TRUE(acme_token_ok(good));
    EXPECT_FALSE(acme_token_ok("a/b"));
    // Lookups are bounded per second (this loop spans two seconds at most).
    int found = 0;
    // Four times the limit is asked for, so that unlimited lookups would exceed the bound of twice
    // the limit, which allows for the loop crossing into a second second.
    for (int i = 0; i < 4 * ACME_SHARED_LOOKUPS_PER_S; i++)
        found += acme_tokens_find(t, good.data(), good.size(), out, sizeof out) > 0;
    EXPECT_LE(found, 2 * ACME_SHARED_LOOKUPS_PER_S);
    acme_tokens_free(t);
    std::filesystem::remove_all(tmpl);
}

TEST(AcmeStore, FilesAreWrittenWholeAndPrivate) {
    char tmpl[] = "/tmp/tarvel-acme-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = std::string(tmpl) + "/state/acme";
    std::string err;
    // Two levels are missing here, state and acme.
    ASSERT_TRUE(acme_store_dir(dir, &err)) << err;
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const std::string path = acme_store_key_path(dir, "a.example");
    EXPECT_EQ(path, dir + "/a.example.key");
    ASSERT_TRUE(acme_store_write(path, "first", &err)) << err;
    // Writing over an existing file replaces it whole; the mode and the count of files are checked
    // after this second write.
    ASSERT_TRUE(acme_store_write(path, "second", &err)) << err;
    std::string back;
    ASSERT_TRUE(acme_store_read(path, &back));
    EXPECT_EQ(back, "second");
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    int entries = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir)) entries += e.is_regular_file();
    EXPECT_EQ(entries, 1);  // no temporary file left
    // Writing does not create a missing directory; acme_store_dir has to come first.
    EXPECT_FALSE(acme_store_write(std::string(tmpl) + "/missing/x", "y", &err));

    // The placeholder is made once and kept; a stored certificate counts
    // only for the names it covers.
    acme_config_t cfg;
    cfg.dir = dir;
    cfg.names = {"a.example", "b.example"};
    std::string cert, key;
    ASSERT_TRUE(acme_placeholder(cfg, &cert, &key, &err)) << err;
    EXPECT_EQ(cert, key);  // one file: key and certificate written at once
    std::string first;
    ASSERT_TRUE(acme_store_read(cert, &first));
    ASSERT_TRUE(acme_placeholder(cfg, &cert, &key, &err));
    ASSERT_TRUE(acme_store_read(cert, &back));
    EXPECT_EQ(back, first);
    // The placeholder and the lone key file of a.example are both in the directory by now, and
    // neither counts as a stored certificate.
    EXPECT_TRUE(acme_stored(cfg).empty());
    Key k(acme_key_new());
    ASSERT_TRUE(acme_store_write(acme_store_key_path(dir, "b.example"), acme_key_pem(k.get()), &err));
    ASSERT_TRUE(acme_store_write(acme_store_cert_path(dir, "b.example"),
                                 acme_self_signed(k.get(), {"b.example"}, 30), &err));
    // A flat list, certificate path then key path, with nothing for a.example, which has no stored
    // certificate of its own.
    EXPECT_EQ(acme_stored(cfg), (std::vector<std::string>{acme_store_cert_path(dir, "b.example"),
                                                          acme_store_key_path(dir, "b.example")}));
    std::filesystem::remove_all(tmpl);
}

}  // namespace
