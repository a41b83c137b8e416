// The ACME client's cryptography: see crypto.h.
#include "acme/crypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace {

// Deleters that let unique_ptr own OpenSSL objects, so the early returns in the functions below
// release them without a cleanup block.
struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
struct ReqFree {
    void operator()(X509_REQ *r) const { X509_REQ_free(r); }
};
struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
struct SigFree {
    void operator()(ECDSA_SIG *s) const { ECDSA_SIG_free(s); }
};

// The pointer from BIO_get_mem_data belongs to the BIO, so the text is copied out while the BIO is
// still alive. An empty BIO gives an empty string.
std::string bio_text(BIO *b) {
    char *data = nullptr;
    const long n = BIO_get_mem_data(b, &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// A coordinate of the public point, 32 bytes big-endian.
bool coordinate(EVP_PKEY *key, const char *name, unsigned char out[32]) {
    // Starting from null makes OpenSSL allocate the number, which is then ours to free.
    BIGNUM *bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return false;
    // Pads with zeros on the left: a coordinate that happens to fit in 31 bytes must still fill
    // 32, or the JWK would carry a value of the wrong width.
    const bool ok = BN_bn2binpad(bn, out, 32) == 32;
    BN_free(bn);
    return ok;
}

// The issuer of x as one line (RFC 2253).
std::string issuer_line(X509 *x) {
    std::string out;
    std::unique_ptr<BIO, BioFree> b(BIO_new(BIO_s_mem()));
    // Dropping ASN1_STRFLGS_ESC_MSB leaves non-ASCII characters as UTF-8 bytes instead of
    // backslash-hex escapes.
    if (b && X509_NAME_print_ex(b.get(), X509_get_issuer_name(x), 0,
                                XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) >= 0)
        out = bio_text(b.get());
    return out;
}

// The content octets of serial's DER encoding (a leading zero kept where
// the top bit is set, as DER has it).
std::string serial_octets(const ASN1_INTEGER *serial) {
    unsigned char *der = nullptr;
    // With der null, i2d allocates the buffer, freed below. Serial 0x87 encodes as 02 02 00 87: n
    // is 4, the length octet is 2, and the result is the two octets 00 87. An encoding that
    // doesn't fit this shape gives an empty string.
    const int n = i2d_ASN1_INTEGER(serial, &der);
    std::string out;
    // Tag, one length octet (a serial is at most 20 octets), content.
    if (n > 2 && der[1] < 0x80 && static_cast<int>(der[1]) == n - 2)
        out.assign(reinterpret_cast<const char *>(der + 2), static_cast<size_t>(n - 2));
    OPENSSL_free(der);
    return out;
}

// The DNS names of the subject alternative name of x.
std::vector<std::string> dns_names(X509 *x) {
    std::vector<std::string> out;
    // Null when the certificate has no such extension; the loop condition then skips straight to
    // the free, which accepts null, and the list comes back empty.
    auto *sans =
        static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans); i++) {
        const GENERAL_NAME *g = sk_GENERAL_NAME_value(sans, i);
        if (g->type != GEN_DNS) continue;
        // Copied by the stored length, not as a C string, so a zero byte inside a name can't cut
        // it short and make it equal to another name.
        out.emplace_back(reinterpret_cast<const char *>(ASN1_STRING_get0_data(g->d.dNSName)),
                         static_cast<size_t>(ASN1_STRING_length(g->d.dNSName)));
    }
    GENERAL_NAMES_free(sans);
    return out;
}

// Serves both callers: with exts set, the extension joins that list for a signing request and cert
// is not used; with exts null, it goes straight into cert.
bool add_names(X509V3_CTX *ctx, STACK_OF(X509_EXTENSION) *exts, X509 *cert,
               const std::vector<std::string> &names) {
    std::string san;
    // Two names a.example and b.example become "DNS:a.example,DNS:b.example", the syntax
    // X509V3_EXT_conf_nid parses.
    for (const std::string &n : names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, ctx, NID_subject_alt_name, san.c_str());
    if (!ext) return false;
    bool ok = exts ? sk_X509_EXTENSION_push(exts, ext) > 0 : X509_add_ext(cert, ext, -1) == 1;
    // A successful push hands ext over to the list, while X509_add_ext stores a copy. So ext is
    // freed here in the certificate case and after a failed push, but not after a good one.
    if (!exts || !ok) X509_EXTENSION_free(ext);
    return ok;
}

}  // namespace

// Base64url without padding, as JOSE requires. A tail of one byte gives two characters and a tail
// of two gives three: the single byte 0xff becomes "_w" (indexes 63 and 48).
std::string acme_b64url(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (bytes.size() - i == 1) {
        const unsigned v = p[i] << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        const unsigned v = (p[i] << 16) | (p[i + 1] << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

// Takes both the URL-safe and the standard alphabet and stops at the first '='. Any other
// character, whitespace included, fails, and out may then hold the bytes decoded so far. Text that
// yields no bytes also counts as failure.
bool acme_b64url_decode(std::string_view text, std::string *out) {
    out->clear();
    unsigned acc = 0;
    int bits = 0;
    for (const char ch : text) {
        int v;
        if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
        else if (ch >= 'a' && ch <= 'z') v = ch - 'a' + 26;
        else if (ch >= '0' && ch <= '9') v = ch - '0' + 52;
        else if (ch == '-' || ch == '+') v = 62;
        else if (ch == '_' || ch == '/') v = 63;
        else if (ch == '=') break;
        else return false;
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        // For "_w", acc is 0xff0 with 12 bits after the second character; shifting by the 4 left
        // over gives 0xff. Leftover bits at the end are dropped, and older bits shifted out of the
        // top of acc have already been written.
        if (bits >= 8) {
            bits -= 8;
            out->push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    return !out->empty();
}

// External account binding: a JWS whose payload is the account's public JWK, authenticated with
// HMAC under the key the CA issued. mac_key is used as raw bytes, so a key given as base64url text
// has to go through acme_b64url_decode first. An empty key or a failed HMAC gives an empty string.
std::string acme_eab(std::string_view kid, std::string_view mac_key, const std::string &jwk,
                     std::string_view url) {
    std::string header = "{\"alg\":\"HS256\",\"kid\":\"";
    // Quotes, backslashes and control characters are left out of kid rather than escaped, unlike
    // in acme_jws.
    for (const char ch : kid)
        if (ch != '"' && ch != '\\' && static_cast<unsigned char>(ch) >= 0x20) header += ch;
    header += "\",\"url\":\"" + std::string(url) + "\"}";
    const std::string input = acme_b64url(header) + "." + acme_b64url(jwk);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned mac_len = 0;
    if (mac_key.empty() ||
        !HMAC(EVP_sha256(), mac_key.data(), static_cast<int>(mac_key.size()),
              reinterpret_cast<const unsigned char *>(input.data()), input.size(), mac, &mac_len)) {
        ERR_clear_error();
        return std::string();
    }
    // The base64url alphabet has no '.', so the first dot is exactly the join between header and
    // payload.
    const size_t dot = input.find('.');
    return "{\"protected\":\"" + input.substr(0, dot) + "\",\"payload\":\"" + input.substr(dot + 1) +
           "\",\"signature\":\"" +
           acme_b64url(std::string_view(reinterpret_cast<const char *>(mac), mac_len)) + "\"}";
}

EVP_PKEY *acme_key_new(void) {
    EVP_PKEY *key = EVP_EC_gen("P-256");
    // OpenSSL's error queue belongs to the thread; entries left behind could be mistaken for the
    // failure of a later, unrelated call such as a TLS read. The other functions here clear it for
    // the same reason.
    ERR_clear_error();
    return key;
}

// Written with no cipher or passphrase, so the returned text is itself the secret. Empty on
// failure.
std::string acme_key_pem(EVP_PKEY *key) {
    std::unique_ptr<BIO, BioFree> b(BIO_new(BIO_s_mem()));
    std::string out;
    if (b && PEM_write_bio_PrivateKey(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1)
        out = bio_text(b.get());
    ERR_clear_error();
    return out;
}

EVP_PKEY *acme_key_from_pem(std::string_view pem) {
    std::unique_ptr<BIO, BioFree> b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    EVP_PKEY *key = b ? PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr) : nullptr;
    // The rest of the code is fixed to 32-byte coordinates and ES256 signatures, so other key
    // types and sizes are turned away here. The key is a raw pointer and must be freed before it
    // is dropped; a key that is returned belongs to the caller.
    if (key && (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC || EVP_PKEY_get_bits(key) != 256)) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    ERR_clear_error();
    return key;
}

// The members stand in alphabetical order with no whitespace because acme_thumbprint hashes this
// very text, and RFC 7638 defines the thumbprint over that form. Reordering or reformatting would
// change the thumbprint.
std::string acme_jwk(EVP_PKEY *key) {
    unsigned char x[32], y[32];
    if (!coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X, x) ||
        !coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y, y)) {
        ERR_clear_error();
        return "";
    }
    return "{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"" +
           acme_b64url(std::string_view(reinterpret_cast<char *>(x), 32)) + "\",\"y\":\"" +
           acme_b64url(std::string_view(reinterpret_cast<char *>(y), 32)) + "\"}";
}

// Expects the output of acme_jwk unchanged. The 32-byte digest becomes 43 characters.
std::string acme_thumbprint(const std::string &jwk) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(jwk.data()), jwk.size(), md);
    return acme_b64url(std::string_view(reinterpret_cast<char *>(md), sizeof md));
}

// Joins token and thumbprint with a dot, the value that proves control of the account key in a
// challenge and that acme_alpn_certificate takes.
std::string acme_key_authorization(std::string_view token, const std::string &thumbprint) {
    std::string out(token);
    out += '.';
    out += thumbprint;
    return out;
}

// Signs one ACME request as a flattened JWS. An empty kid embeds the whole jwk, as when the
// account has no URL yet; otherwise kid identifies the account and jwk is ignored. An empty
// payload stays an empty string, the form of a POST-as-GET. Any signing failure returns an empty
// string.
std::string acme_jws(EVP_PKEY *key, std::string_view kid, const std::string &jwk,
                     std::string_view nonce, std::string_view url, std::string_view payload) {
    // Nonces and URLs come from the CA: JSON-escaped as strings.
    auto quoted = [](std::string_view s) {
        std::string q = "\"";
        for (char c : s) {
            // A quote or backslash gets a backslash in front, so a"b becomes "a\"b"; control
            // characters are dropped.
            if (c == '"' || c == '\\') q += '\\';
            if (static_cast<unsigned char>(c) < 0x20) continue;
            q += c;
        }
        return q + "\"";
    };
    std::string header = "{\"alg\":\"ES256\",";
    header += kid.empty() ? "\"jwk\":" + jwk : "\"kid\":" + quoted(kid);
    header += ",\"nonce\":" + quoted(nonce) + ",\"url\":" + quoted(url) + "}";
    const std::string prot = acme_b64url(header);
    const std::string body = acme_b64url(payload);
    const std::string input = prot + "." + body;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    size_t der_len = 0;
    std::string der;
    // The call with a null buffer only asks for the largest possible signature size.
    if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(md.get(), nullptr, &der_len,
                       reinterpret_cast<const unsigned char *>(input.data()), input.size()) != 1) {
        ERR_clear_error();
        return "";
    }
    der.resize(der_len);
    // Overwrites der_len with the real length, which can be shorter than the buffer since DER
    // integers vary in size. The parsing below therefore goes by der_len, not der.size().
    if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char *>(der.data()), &der_len,
                       reinterpret_cast<const unsigned char *>(input.data()), input.size()) != 1) {
        ERR_clear_error();
        return "";
    }
    // JWS wants r || s, 32 bytes each, where OpenSSL gives DER.
    const auto *p = reinterpret_cast<const unsigned char *>(der.data());
    // d2i moves the pointer it is given, hence the separate p. The r and s read from sig are
    // borrowed and go away with it.
    std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)));
    unsigned char raw[64];
    if (!sig || BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw, 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw + 32, 32) != 32) {
        ERR_clear_error();
        return "";
    }
    return "{\"protected\":\"" + prot + "\",\"payload\":\"" + body + "\",\"signature\":\"" +
           acme_b64url(std::string_view(reinterpret_cast<char *>(raw), 64)) + "\"}";
}

// Returns the DER request as base64url, not PEM, which is what an ACME finalize call carries. The
// first name is also the common name, and all names go into the subject alternative name. Empty
// when names is empty or a step fails.
std::string acme_csr(EVP_PKEY *key, const std::vector<std::string> &names) {
    if (names.empty()) return "";
    std::unique_ptr<X509_REQ, ReqFree> req(X509_REQ_new());
    std::string out;
    if (!req) return out;
    X509_NAME *subject = X509_REQ_get_subject_name(req.get());
    STACK_OF(X509_EXTENSION) *exts = sk_X509_EXTENSION_new_null();
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, nullptr, nullptr, req.get(), nullptr, 0);
    // The first failing step ends the chain and leaves out empty. Signing comes last because the
    // signature covers the subject, extensions and key set before it. Version 0 is how X.509
    // encodes v1.
    if (exts && X509_REQ_set_version(req.get(), 0) == 1 &&
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>(names[0].c_str()), -1,
                                   -1, 0) == 1 &&
        add_names(&ctx, exts, nullptr, names) && X509_REQ_add_extensions(req.get(), exts) == 1 &&
        X509_REQ_set_pubkey(req.get(), key) == 1 && X509_REQ_sign(req.get(), key, EVP_sha256()) > 0) {
        unsigned char *der = nullptr;
        const int n = i2d_X509_REQ(req.get(), &der);
        if (n > 0) out = acme_b64url(std::string_view(reinterpret_cast<char *>(der), static_cast<size_t>(n)));
        OPENSSL_free(der);
    }
    // The request holds its own encoding of the extensions, so the list and its elements are freed
    // on success and failure alike.
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    ERR_clear_error();
    return out;
}

namespace {

// The acmeIdentifier extension of a TLS-ALPN-01 answer (RFC 8737 3):
// critical, its value the DER OCTET STRING of the SHA-256 of the key
// authorization.
bool add_acme_identifier(X509 *x, const std::string &key_authorization) {
    // 34 bytes in all: tag 04, length 20 hex, then the digest. The extension's own value is an
    // OCTET STRING too, so this one ends up nested inside it, as the standard requires.
    unsigned char der[2 + SHA256_DIGEST_LENGTH] = {0x04, SHA256_DIGEST_LENGTH};
    SHA256(reinterpret_cast<const unsigned char *>(key_authorization.data()),
           key_authorization.size(), der + 2);
    ASN1_OBJECT *oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
    ASN1_OCTET_STRING *value = ASN1_OCTET_STRING_new();
    X509_EXTENSION *ext = nullptr;
    if (oid && value && ASN1_OCTET_STRING_set(value, der, sizeof der) == 1)
        ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 1, value);
    const bool ok = ext && X509_add_ext(x, ext, -1) == 1;
    // X509_add_ext stored a copy, so all three objects are freed whatever happened; these calls
    // accept null.
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(value);
    ASN1_OBJECT_free(oid);
    return ok;
}

// A self-signed certificate (PEM) for the names, valid days from now, with
// the acmeIdentifier extension when key_authorization is not empty.
std::string self_signed(EVP_PKEY *key, const std::vector<std::string> &names, int days,
                        const std::string &key_authorization) {
    std::unique_ptr<X509, X509Free> x(X509_new());
    std::string out;
    unsigned char serial[16];
    if (!x || names.empty() || RAND_bytes(serial, sizeof serial) != 1) return out;
    // With the top bit clear, the serial's DER content needs no extra leading zero and stays
    // within 16 octets.
    serial[0] &= 0x7f;
    BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
    X509_NAME *name = X509_get_subject_name(x.get());
    // Order matters: the issuer is copied from the subject, so the common name must be in place
    // first, and signing must follow every other change. Version 2 means v3, which extensions
    // need. For 7 days, notAfter lies 604800 seconds ahead.
    if (bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get())) &&
        X509_set_version(x.get(), 2) == 1 &&
        X509_gmtime_adj(X509_getm_notBefore(x.get()), 0) &&
        X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400L * days) &&
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>(names[0].c_str()), -1,
                                   -1, 0) == 1 &&
        X509_set_issuer_name(x.get(), name) == 1 && X509_set_pubkey(x.get(), key) == 1 &&
        add_names(&ctx, nullptr, x.get(), names) &&
        (key_authorization.empty() || add_acme_identifier(x.get(), key_authorization)) &&
        X509_sign(x.get(), key, EVP_sha256()) > 0) {
        std::unique_ptr<BIO, BioFree> b(BIO_new(BIO_s_mem()));
        if (b && PEM_write_bio_X509(b.get(), x.get()) == 1) out = bio_text(b.get());
    }
    BN_free(bn);
    ERR_clear_error();
    return out;
}

}  // namespace

std::string acme_self_signed(EVP_PKEY *key, const std::vector<std::string> &names, int days) {
    return self_signed(key, names, days, std::string());
}

std::string acme_alpn_certificate(EVP_PKEY *key, const std::string &name,
                                  const std::string &key_authorization) {
    // self_signed takes an empty key authorization to mean a plain certificate, so without this
    // check the caller would get one lacking the identifier.
    if (key_authorization.empty()) return std::string();
    return self_signed(key, {name}, 7, key_authorization);
}

// The certificate identifier used for ACME renewal information: key identifier, dot, serial. The
// serial must keep its DER leading zero: octets 00 87 give "AIc", while 87 alone would give a
// different identifier. Without either part there is no identifier.
std::string acme_cert_id(const acme_cert_facts_t &f) {
    if (f.aki.empty() || f.serial.empty()) return std::string();
    return acme_b64url(f.aki) + "." + acme_b64url(f.serial);
}

// Reads the first certificate in pem, which in a chain file is normally the leaf. When it returns
// false, out has not been touched.
bool acme_cert_info(std::string_view pem, const std::vector<std::string> &names,
                    acme_cert_facts_t *out) {
    std::unique_ptr<BIO, BioFree> b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    std::unique_ptr<X509, X509Free> x(b ? PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr)
                                        : nullptr);
    bool ok = false;
    if (x) {
        struct tm after {}, before {};
        if (ASN1_TIME_to_tm(X509_get0_notAfter(x.get()), &after) == 1 &&
            ASN1_TIME_to_tm(X509_get0_notBefore(x.get()), &before) == 1) {
            // ASN1_TIME_to_tm yields UTC, so timegm is needed; mktime would shift the result by
            // the local time zone.
            out->not_after = static_cast<long long>(timegm(&after));
            out->not_before = static_cast<long long>(timegm(&before));
            out->issuer = issuer_line(x.get());
            // Cleared first because out may hold facts from an earlier certificate and this one
            // may have no authority key identifier.
            out->aki.clear();
            if (const ASN1_OCTET_STRING *id = X509_get0_authority_key_id(x.get()))
                out->aki.assign(reinterpret_cast<const char *>(ASN1_STRING_get0_data(id)),
                                static_cast<size_t>(ASN1_STRING_length(id)));
            out->serial = serial_octets(X509_get0_serialNumber(x.get()));
            const std::vector<std::string> have = dns_names(x.get());
            out->covers = true;
            for (const std::string &n : names) {
                bool found = false;
                for (const std::string &h : have) found = found || h == n;
                out->covers = out->covers && found;
            }
            ok = true;
        }
    }
    ERR_clear_error();
    return ok;
}
