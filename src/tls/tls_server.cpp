#include "tls/tls_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/errbuf.h"
#include "base/log.h"
#include "tls/alpn_challenge.h"
#include "tls/tls_internal.h"
#include "tls/tls_socket.h"

namespace {

// ---- the settings every context gets ----

// TLS 1.2: forward-secret key exchange and AEAD only, in the server's order.
constexpr const char *kCiphers12 =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// OpenSSL configures the TLS 1.3 suites through a call of their own; the 1.2 list above has no
// effect on them.
constexpr const char *kSuites13 =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char *kGroups = "X25519:P-256:P-384";
// The protocols ALPN may select, in the server's order (wire format: length
// byte, name). "h2" is first, and offered only by a server made with h2.
constexpr unsigned char kAlpn[] = "\x02h2\x08http/1.1";
// One length byte plus two characters: a scan that starts at this offset lands on the length byte
// of "http/1.1".
constexpr size_t kAlpnH2 = 3;  // the bytes of "h2" in kAlpn
// Sessions kept for clients that resume by session id (about 1 KiB each).
constexpr long kSessionCacheSize = 8192;

// ---- kernel TLS ----

// Connections whose handshake ended with the kernel taking the sending keys.
std::atomic<uint64_t> g_ktls_connections{0};
// Contexts made from now on ask for kernel TLS even where the kernel has no
// tls module (the tests of the way back to user space).
std::atomic<bool> g_ktls_always{false};

// ---- messages ----

// The reason of the last OpenSSL failure, as a short text; empties the
// thread's error queue. A system call's failure anywhere in the queue (a
// file that cannot be read) is the reason: the entries OpenSSL puts behind
// it only say "system lib".
std::string ssl_reason() {
    unsigned long e = ERR_peek_last_error();
    for (unsigned long q; (q = ERR_get_error()) != 0;) {
        if (ERR_SYSTEM_ERROR(q)) {
            e = q;
            break;
        }
    }
    std::string out;
    if (e == 0) {
        out = "unknown error";
    } else if (ERR_SYSTEM_ERROR(e)) {
        out = strerror(static_cast<int>(ERR_GET_REASON(e)));
    } else if (const char *r = ERR_reason_error_string(e)) {
        out = r;
    } else {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        out = buf;
    }
    ERR_clear_error();
    return out;
}

bool first_error_is(int lib, int reason) {
    const unsigned long e = ERR_peek_error();
    return e != 0 && ERR_GET_LIB(e) == lib && ERR_GET_REASON(e) == reason;
}

// Whether path can be read; else err says which file (what it is for) and
// the system's reason, as OpenSSL's own message would not.
bool readable(const char *what, const char *path, char *err, size_t cap) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    int why = fd < 0 || fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (fd >= 0) ::close(fd);
    if (why != 0) {
        errbuf_set(err, cap, "cannot read %s %s: %s", what, path, strerror(why));
        return false;
    }
    return true;
}

// ---- ticket keys ----

struct TicketKey {
    // Travels unencrypted at the front of a ticket and tells on_ticket which key made it. The two
    // keys below encrypt and authenticate the ticket and must stay secret.
    unsigned char name[16];
    unsigned char aes[32];
    unsigned char hmac[32];
    int64_t born;  // seconds on the ring's clock
    // False before the first advance and after the random generator failed; such a key must not be
    // used.
    bool live;
};

// The current key encrypts every new ticket; when it is one period old the
// next ticket or lookup replaces it, and it stays as the previous key, which
// decrypts until it is two periods old (its tickets then get new ones).
struct KeyRing {
    // Guards current and previous. The cipher does not change after construction and is read
    // without the lock.
    std::mutex mu;
    TicketKey current{};
    TicketKey previous{};
    // Added to the real time by now(). It is atomic because tls_server_shift_ticket_clock changes
    // it without holding mu.
    std::atomic<int64_t> shift_s{0};
    // Fetched once, which saves a provider lookup per ticket. It may be null, which tls_server_new
    // treats as an error.
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);

    KeyRing() = default;
    KeyRing(const KeyRing &) = delete;
    KeyRing &operator=(const KeyRing &) = delete;
    ~KeyRing() {
        // A plain memset on an object about to die may be optimised away; OPENSSL_cleanse is not.
        OPENSSL_cleanse(&current, sizeof current);
        OPENSSL_cleanse(&previous, sizeof previous);
        EVP_CIPHER_free(cipher);
    }

    int64_t now() const { return clock_now_ms() / 1000 + shift_s.load(std::memory_order_relaxed); }

    // Brings the keys to time t; false when no current key could be made.
    // Called with mu held.
    bool advance(int64_t t) {
        // Rotation has no timer and happens only in this call. With period P and a key born at 0:
        // a call at P-1 keeps it, a call at 1.5P moves it to previous, and a call at 2P or later
        // discards it, since its tickets are past use by then.
        if (current.live && t - current.born < TLS_TICKET_PERIOD_S) return true;
        if (current.live && t - current.born < 2 * TLS_TICKET_PERIOD_S) {
            // The copy keeps its own birth time, so the two-period limit counts from when the key
            // was made, not from when it was replaced.
            previous = current;
        } else {
            OPENSSL_cleanse(&previous, sizeof previous);
        }
        current.born = t;
        // The name is public and comes from the public generator, the secrets from the private
        // one. One failure leaves the key not live, and the next call tries to make another.
        current.live = RAND_bytes(current.name, sizeof current.name) == 1 &&
                       RAND_priv_bytes(current.aes, sizeof current.aes) == 1 &&
                       RAND_priv_bytes(current.hmac, sizeof current.hmac) == 1;
        if (!current.live) ERR_clear_error();
        return current.live;
    }
};

// ---- certificates ----

struct Cert {
    // Owned by the CertSet, not by this struct: a Cert has no destructor, so the vector may copy
    // entries while it grows without freeing a context twice.
    SSL_CTX *ctx = nullptr;
    std::vector<std::string> names;  // lower case, without a final dot
};

// One generation of certificates: what a reload replaces at once. Each
// connection holds a reference.
struct CertSet {
    // Starts at 1 for the server's own pointer; each connection adds one.
    std::atomic<int> refs{1};
    std::vector<Cert> certs;  // [0] serves when no name matches
    // Held jointly with the server and its other sets, so connections can still use the ring after
    // the server itself is freed.
    std::shared_ptr<KeyRing> ring;

    CertSet() = default;
    CertSet(const CertSet &) = delete;
    CertSet &operator=(const CertSet &) = delete;
    ~CertSet() {
        for (Cert &c : certs) SSL_CTX_free(c.ctx);
    }
};

// The acquire-release order makes the uses of the set by other threads visible to the thread that
// drops the last reference, before it deletes.
void set_release(CertSet *set) {
    if (set != nullptr && set->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete set;
}

std::string lower_name(std::string_view s) {
    std::string out(s);
    for (char &ch : out) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    if (!out.empty() && out.back() == '.') out.pop_back();
    return out;
}

// The DNS names of the subject alternative name, else the common name.
std::vector<std::string> cert_names(X509 *x) {
    std::vector<std::string> names;
    auto *sans = static_cast<GENERAL_NAMES *>(
        X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; sans != nullptr && i < sk_GENERAL_NAME_num(sans); ++i) {
        const GENERAL_NAME *g = sk_GENERAL_NAME_value(sans, i);
        // Other kinds, such as IP addresses, are skipped. A certificate whose alternative names
        // hold no usable DNS name therefore goes on to the common name below.
        if (g->type != GEN_DNS) continue;
        const ASN1_IA5STRING *s = g->d.dNSName;
        std::string_view v(reinterpret_cast<const char *>(ASN1_STRING_get0_data(s)),
                           static_cast<size_t>(ASN1_STRING_length(s)));
        // A name with an embedded NUL would read as a different, shorter name wherever it is
        // handled as a C string, so it is dropped.
        if (!v.empty() && v.find('\0') == std::string_view::npos) names.push_back(lower_name(v));
    }
    GENERAL_NAMES_free(sans);
    if (!names.empty()) return names;
    X509_NAME *subject = X509_get_subject_name(x);
    // A start of -1 searches from the beginning, so the first common name is taken if there are
    // several.
    const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (at < 0) return names;
    unsigned char *utf8 = nullptr;
    // The common name may be stored in one of several ASN.1 string types. The conversion allocates
    // its result, which OPENSSL_free releases below, also when it stayed null.
    const int len =
        ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
    if (len > 0) {
        std::string_view v(reinterpret_cast<const char *>(utf8), static_cast<size_t>(len));
        if (v.find('\0') == std::string_view::npos) names.push_back(lower_name(v));
    }
    OPENSSL_free(utf8);
    ERR_clear_error();
    return names;
}

}  // namespace

struct tls_conn_t {
    SSL *ssl = nullptr;
    CertSet *set = nullptr;
    bool done = false;
    bool challenge = false;  // a TLS-ALPN-01 validation: closed after the handshake
    std::string subject;  // filled when the handshake is done
};

// The settings and file names are copied from the configuration and stay fixed afterwards, so a
// reload reads the same paths again and load_set needs no lock for them.
struct tls_server_t {
    std::vector<std::string> cert_files;
    std::vector<std::string> key_files;
    std::string client_ca_file;  // empty: none
    int min_version = 12;
    bool h2 = false;
    std::shared_ptr<KeyRing> ring;
    // Held while files are read, which may be slow. It is separate from mu so that new connections
    // do not wait for the disk.
    std::mutex reload_mu;  // one reload at a time
    // Held just long enough to swap the pointer, or to read it and add a reference.
    std::mutex mu;         // guards current
    CertSet *current = nullptr;
};

namespace {

// ---- callbacks ----

int conn_index() {
    // One slot number serves the whole process; asking for a new index per connection would use up
    // slots without end.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

tls_conn_t *conn_of(SSL *ssl) {
    return static_cast<tls_conn_t *>(SSL_get_ex_data(ssl, conn_index()));
}

// Expects a lower-case name without a final dot. Exact names of all certificates are tried before
// any wildcard: with "*.example.com" first and "a.example.com" second, the name "a.example.com"
// picks the second. Among equals the earlier certificate wins.
const Cert *find_cert(const CertSet &set, std::string_view name) {
    for (const Cert &c : set.certs) {
        for (const std::string &n : c.names) {
            if (n == name) return &c;
        }
    }
    // "*.example.com" stands for one label in front of ".example.com".
    const size_t dot = name.find('.');
    // A wildcard needs a non-empty first label, so ".example.com" and "localhost" end here. For
    // "b.a.example.com" the rest is ".a.example.com", which "*.example.com" does not match.
    if (dot == 0 || dot == std::string_view::npos) return nullptr;
    const std::string_view rest = name.substr(dot);
    for (const Cert &c : set.certs) {
        for (const std::string &n : c.names) {
            // Comparing sizes first also guarantees that n[0] exists. For "a.example.com" the rest
            // has 12 characters and "*.example.com" has 13.
            if (n.size() == rest.size() + 1 && n[0] == '*' && std::string_view(n).substr(1) == rest)
                return &c;
        }
    }
    return nullptr;
}

// A CA validating a TLS-ALPN-01 challenge gets the challenge's certificate
// (tls_alpn_challenge_put); every other client goes on as before.
int on_client_hello(SSL *ssl, int *, void *) {
    tls_conn_t *c = conn_of(ssl);
    if (c != nullptr && !c->challenge && tls_alpn_challenge_apply(ssl)) c->challenge = true;
    return SSL_CLIENT_HELLO_SUCCESS;
}

int on_servername(SSL *ssl, int *, void *) {
    tls_conn_t *c = conn_of(ssl);
    const char *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (c == nullptr || name == nullptr || c->challenge) return SSL_TLSEXT_ERR_OK;
    char low[256];
    size_t len = strnlen(name, sizeof low);
    if (len == 0 || len == sizeof low) return SSL_TLSEXT_ERR_OK;
    for (size_t i = 0; i < len; ++i) {
        const char ch = name[i];
        low[i] = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
    }
    if (low[len - 1] == '.') --len;
    const Cert *pick = find_cert(*c->set, std::string_view(low, len));
    if (pick != nullptr && pick->ctx != SSL_get_SSL_CTX(ssl) &&
        SSL_set_SSL_CTX(ssl, pick->ctx) == nullptr)
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    return SSL_TLSEXT_ERR_OK;
}

int on_alpn(SSL *ssl, const unsigned char **out, unsigned char *outlen, const unsigned char *in,
            unsigned int inlen, void *h2) {
    if (const tls_conn_t *c = conn_of(ssl); c != nullptr && c->challenge) {
        for (unsigned i = 0; i < inlen;) {
            const unsigned l = in[i];
            if (l == 0 || i + 1 + l > inlen) break;
            if (l == 10 && memcmp(in + i + 1, "acme-tls/1", 10) == 0) {
                *out = in + i + 1;
                *outlen = static_cast<unsigned char>(l);
                return SSL_TLSEXT_ERR_OK;
            }
            i += 1 + l;
        }
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    for (size_t p = h2 ? 0 : kAlpnH2; p + 1 < sizeof kAlpn; p += 1u + kAlpn[p]) {
        const unsigned char *proto = kAlpn + p + 1;
        const unsigned plen = kAlpn[p];
        for (unsigned i = 0; i < inlen;) {
            const unsigned l = in[i];
            if (l == 0 || i + 1 + l > inlen) break;
            if (l == plen && memcmp(in + i + 1, proto, l) == 0) {
                *out = in + i + 1;
                *outlen = static_cast<unsigned char>(l);
                return SSL_TLSEXT_ERR_OK;
            }
            i += 1 + l;
        }
    }
    return SSL_TLSEXT_ERR_NOACK;  // no protocol in common: go on without ALPN
}

// Returns 1 with a key set up (2 when the ticket should be replaced), 0 for
// no ticket (none issued, or an unknown one ignored), -1 on failure.
// A TLS 1.3 ticket is always replaced: clients use one ticket once (RFC 8446
// C.4), so a resumed session would otherwise be the last one, and every other
// connection of a client that comes back would be a full handshake. (OpenSSL
// does the same with keys of its own; a key callback must ask for it.) In
// TLS 1.2 only a ticket under the previous key is replaced.
int on_ticket(SSL *ssl, unsigned char *key_name, unsigned char *iv, EVP_CIPHER_CTX *cctx,
              EVP_MAC_CTX *hctx, int enc) {
    tls_conn_t *c = conn_of(ssl);
    if (c == nullptr) return 0;
    KeyRing &ring = *c->set->ring;
    if (ring.cipher == nullptr) return 0;
    TicketKey key;
    int result = 1;
    {
        std::lock_guard<std::mutex> lock(ring.mu);
        const int64_t t = ring.now();
        if (!ring.advance(t)) return 0;
        if (enc || memcmp(key_name, ring.current.name, sizeof key.name) == 0) {
            key = ring.current;
            if (!enc && SSL_version(ssl) == TLS1_3_VERSION) result = 2;
        } else if (ring.previous.live && t - ring.previous.born < 2 * TLS_TICKET_PERIOD_S &&
                   memcmp(key_name, ring.previous.name, sizeof key.name) == 0) {
            key = ring.previous;
            result = 2;
        } else {
            return 0;
        }
    }
    static char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, key.hmac, sizeof key.hmac),
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    bool ok;
    if (enc) {
        memcpy(key_name, key.name, sizeof key.name);
        ok = RAND_bytes(iv, EVP_CIPHER_get_iv_length(ring.cipher)) == 1 &&
             EVP_EncryptInit_ex(cctx, ring.cipher, nullptr, key.aes, iv) == 1;
    } else {
        ok = EVP_DecryptInit_ex(cctx, ring.cipher, nullptr, key.aes, iv) == 1;
    }
    ok = ok && EVP_MAC_CTX_set_params(hctx, params) == 1;
    OPENSSL_cleanse(&key, sizeof key);
    return ok ? result : -1;
}

// Encrypted keys are refused instead of asking a terminal for a pass phrase.
int no_passphrase(char *, int, int, void *) {
    return 0;
}

// ---- building a set ----

struct StoreFree {
    void operator()(X509_STORE *s) const { X509_STORE_free(s); }
};
// Frees the names together with the stack. Contexts are given duplicates, so this one stays with
// load_set.
struct NamesFree {
    void operator()(STACK_OF(X509_NAME) * n) const { sk_X509_NAME_pop_free(n, X509_NAME_free); }
};

// The session id context: sessions resume only under the client CAs they
// were verified with, so a reload with other CAs ends the old sessions.
bool session_context(const std::string &ca_file, unsigned char *out, unsigned *out_len,
                     char *err, size_t cap) {
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    bool ok = md != nullptr && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1 &&
              EVP_DigestUpdate(md, "tarvel", 6) == 1;
    if (ok && !ca_file.empty()) {
        FILE *f = fopen(ca_file.c_str(), "rb");
        if (f == nullptr) {
            errbuf_set(err, cap, "client CA file %s: %s", ca_file.c_str(), strerror(errno));
            EVP_MD_CTX_free(md);
            return false;
        }
        unsigned char buf[4096];
        size_t n;
        while (ok && (n = fread(buf, 1, sizeof buf, f)) > 0) ok = EVP_DigestUpdate(md, buf, n) == 1;
        fclose(f);
    }
    ok = ok && EVP_DigestFinal_ex(md, out, out_len) == 1;
    EVP_MD_CTX_free(md);
    if (!ok) errbuf_set(err, cap, "session context: %s", ssl_reason().c_str());
    return ok;
}

bool setup_ctx(SSL_CTX *ctx, const tls_server_t &s, X509_STORE *store,
               STACK_OF(X509_NAME) * ca_names, const unsigned char *sid, unsigned sid_len) {
    const int min = s.min_version == 13 ? TLS1_3_VERSION : TLS1_2_VERSION;
    SSL_CTX_set_security_level(ctx, 2);
    bool ok = SSL_CTX_set_min_proto_version(ctx, min) == 1 &&
              SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
              SSL_CTX_set_cipher_list(ctx, kCiphers12) == 1 &&
              SSL_CTX_set_ciphersuites(ctx, kSuites13) == 1 &&
              SSL_CTX_set1_groups_list(ctx, kGroups) == 1 &&
              SSL_CTX_set_session_id_context(ctx, sid, sid_len) == 1 &&
              SSL_CTX_set_max_early_data(ctx, 0) == 1 &&
              SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, on_ticket) == 1;
    if (!ok) return false;
    // A client that puts ChaCha20 first (no AES instructions) gets it.
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA |
                                 SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                 SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
    // OpenSSL offers the sending keys to the socket BIO once they are in use
    // (tls_socket.h): the kernel seals the records from then on where it
    // takes them, and where it does not (a cipher it lacks, a socket that is
    // not TCP) OpenSSL goes on in user space.
    if (tls_server_ktls_available() || g_ktls_always.load(std::memory_order_relaxed))
        SSL_CTX_set_options(ctx, SSL_OP_ENABLE_KTLS);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A record's header and body in one receive, and the records behind it
    // with them: the engine reads until a read has to wait, so nothing read
    // ahead is left unseen.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    SSL_CTX_sess_set_cache_size(ctx, kSessionCacheSize);
    SSL_CTX_set_timeout(ctx, TLS_TICKET_PERIOD_S);
    SSL_CTX_set_client_hello_cb(ctx, on_client_hello, nullptr);
    SSL_CTX_set_tlsext_servername_callback(ctx, on_servername);
    // Any non-null argument offers h2.
    SSL_CTX_set_alpn_select_cb(ctx, on_alpn, s.h2 ? const_cast<tls_server_t *>(&s) : nullptr);
    SSL_CTX_set_default_passwd_cb(ctx, no_passphrase);
    if (store != nullptr) {
        STACK_OF(X509_NAME) *names = SSL_dup_CA_list(ca_names);
        if (names == nullptr) return false;
        SSL_CTX_set_client_CA_list(ctx, names);
        SSL_CTX_set1_cert_store(ctx, store);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    return true;
}

// Only warns and does not stop the load: mode 640 is reported, 600 is not. A failed stat is passed
// over, because loading the key then gives the error.
void warn_if_readable(const std::string &key_file) {
    struct stat st;
    if (stat(key_file.c_str(), &st) != 0) return;
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        char esc[512];
        log_escape(key_file.c_str(), esc, sizeof esc);
        log_warn("TLS key %s is readable by group or others (mode %03o)", esc,
                 static_cast<unsigned>(st.st_mode & 0777));
    }
}

// A new set from the files named in s; null with err set.
CertSet *load_set(const tls_server_t &s, char *err, size_t cap) {
    ERR_clear_error();
    std::unique_ptr<X509_STORE, StoreFree> store;
    std::unique_ptr<STACK_OF(X509_NAME), NamesFree> ca_names;
    const char *ca = s.client_ca_file.c_str();
    if (!s.client_ca_file.empty()) {
        if (!readable("client CA file", ca, err, cap)) return nullptr;
        store.reset(X509_STORE_new());
        if (!store || X509_STORE_load_file(store.get(), ca) != 1) {
            errbuf_set(err, cap, "client CA file %s: %s", ca, ssl_reason().c_str());
            return nullptr;
        }
        ca_names.reset(SSL_load_client_CA_file(ca));
        if (!ca_names || sk_X509_NAME_num(ca_names.get()) == 0) {
            errbuf_set(err, cap, "client CA file %s: no certificate in it", ca);
            ERR_clear_error();
            return nullptr;
        }
    }
    unsigned char sid[EVP_MAX_MD_SIZE];
    unsigned sid_len = 0;
    if (!session_context(s.client_ca_file, sid, &sid_len, err, cap)) return nullptr;
    if (sid_len > SSL_MAX_SID_CTX_LENGTH) sid_len = SSL_MAX_SID_CTX_LENGTH;

    std::unique_ptr<CertSet> set(new (std::nothrow) CertSet);
    if (!set) {
        errbuf_set(err, cap, "out of memory");
        return nullptr;
    }
    set->ring = s.ring;
    for (size_t i = 0; i < s.cert_files.size(); ++i) {
        const char *cert = s.cert_files[i].c_str();
        const char *key = s.key_files[i].c_str();
        warn_if_readable(s.key_files[i]);
        SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
        if (ctx == nullptr) {
            errbuf_set(err, cap, "TLS context: %s", ssl_reason().c_str());
            return nullptr;
        }
        set->certs.push_back(Cert{ctx, {}});
        if (!setup_ctx(ctx, s, store.get(), ca_names.get(), sid, sid_len)) {
            errbuf_set(err, cap, "TLS settings: %s", ssl_reason().c_str());
            return nullptr;
        }
        if (!readable("certificate", cert, err, cap) || !readable("key", key, err, cap))
            return nullptr;
        // The first entry of the queue is the cause; the ones behind it
        // only say "PEM lib".
        if (SSL_CTX_use_certificate_chain_file(ctx, cert) != 1) {
            if (first_error_is(ERR_LIB_PEM, PEM_R_NO_START_LINE))
                errbuf_set(err, cap, "certificate %s: no PEM certificate in it", cert);
            else
                errbuf_set(err, cap, "certificate %s: %s", cert, ssl_reason().c_str());
            ERR_clear_error();
            return nullptr;
        }
        if (SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1) {
            if (first_error_is(ERR_LIB_X509, X509_R_KEY_VALUES_MISMATCH))
                errbuf_set(err, cap, "key %s does not belong to certificate %s", key, cert);
            else if (first_error_is(ERR_LIB_PEM, PEM_R_NO_START_LINE) ||
                     first_error_is(ERR_LIB_OSSL_DECODER, ERR_R_UNSUPPORTED))
                errbuf_set(err, cap, "key %s: no PEM private key in it", key);
            else
                errbuf_set(err, cap, "key %s: %s", key, ssl_reason().c_str());
            ERR_clear_error();
            return nullptr;
        }
        if (SSL_CTX_check_private_key(ctx) != 1) {
            ERR_clear_error();
            errbuf_set(err, cap, "key %s does not belong to certificate %s", key, cert);
            return nullptr;
        }
        set->certs.back().names = cert_names(SSL_CTX_get0_certificate(ctx));
    }
    ERR_clear_error();
    return set.release();
}

// ---- results of SSL calls ----

// What the result r of an SSL call on c comes to; errno set for a failure
// (EIO for a TLS one, as the connection calls promise). Leaves the error
// queue empty.
tls_status_t step_of(SSL *ssl, int r, int saved_errno) {
    int category = SSL_ERROR_NONE;
    const tls_status_t st = tls_status(ssl, r, saved_errno, &category);
    if (st == TLS_STATUS_FAILED && category != SSL_ERROR_SYSCALL) errno = EIO;
    return st;
}

ssize_t io_result(tls_status_t st, int r, uint32_t *want, bool reading) {
    switch (st) {
        case TLS_STATUS_OK:
            return r;
        case TLS_STATUS_WANT_READ:
            if (want != nullptr) *want = EPOLLIN;
            return TLS_WAIT;
        case TLS_STATUS_WANT_WRITE:
            if (want != nullptr) *want = EPOLLOUT;
            return TLS_WAIT;
        case TLS_STATUS_CLOSED:
            if (reading) return 0;
            errno = EPIPE;
            return -1;
        case TLS_STATUS_FAILED:
            break;
    }
    return -1;
}

// Whether the kernel encrypts what c sends (kernel TLS took the keys).
bool kernel_tx(const tls_conn_t *c) {
    return c->done && BIO_get_ktls_send(SSL_get_wbio(c->ssl));
}

// Under kernel TLS the caller's bytes go to the socket as they are, with no
// copy of them kept by OpenSSL (which keeps a pointer to a write that has to
// wait, where the caller may move its bytes). What OpenSSL has to send
// itself first (the end of a handshake) goes out before them: 1 once
// nothing is left of it, else TLS_WAIT or -1 as for tls_conn_write.
//
// A TLS 1.3 key update the client asks for is not answered then: OpenSSL
// would send its own and go on with new keys of its own, while the kernel
// kept sealing with the old ones (OpenSSL 3.0 does not hand it new keys),
// and the connection would fail. Left unanswered, the client's new receiving
// keys never come into use and the connection goes on.
ssize_t kernel_ready(tls_conn_t *c, uint32_t *want) {
    if (!SSL_in_init(c->ssl)) return 1;
    ERR_clear_error();
    errno = 0;
    const int r = SSL_do_handshake(c->ssl);
    if (r == 1) return 1;
    return io_result(step_of(c->ssl, r, errno), r, want, false);
}

// A send's result as tls_conn_write gives it.
ssize_t kernel_result(ssize_t n, uint32_t *want) {
    if (n >= 0) return n;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (want != nullptr) *want = EPOLLOUT;
    return TLS_WAIT;
}

// The subject as one printable line; "" on any failure.
std::string subject_line(X509 *x) {
    std::string out;
    BIO *mem = BIO_new(BIO_s_mem());
    if (mem == nullptr) return out;
    // RFC 2253 order puts the last component of the subject first, as in "CN=client1,O=Example".
    if (X509_NAME_print_ex(mem, X509_get_subject_name(x), 0, XN_FLAG_RFC2253) >= 0) {
        char *data = nullptr;
        const long n = BIO_get_mem_data(mem, &data);
        // The data belongs to the memory BIO and has to be copied before BIO_free.
        if (n > 0) out.assign(data, static_cast<size_t>(n));
    }
    BIO_free(mem);
    // The RFC 2253 flags escape control and non-ASCII bytes already.
    for (char &ch : out) {
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
    }
    return out;
}

}  // namespace

// ---- server ----

tls_server_t *tls_server_new(const tls_server_config_t *cfg, char *err, size_t err_cap) {
    if (cfg == nullptr || cfg->cert_count < 1 || cfg->cert_count > TLS_MAX_CERTS) {
        errbuf_set(err, err_cap, "TLS: between 1 and %d certificates", TLS_MAX_CERTS);
        return nullptr;
    }
    if (cfg->min_version != 0 && cfg->min_version != 12 && cfg->min_version != 13) {
        errbuf_set(err, err_cap, "TLS: minimum version %d (12 or 13)", cfg->min_version);
        return nullptr;
    }
    std::unique_ptr<tls_server_t> s(new (std::nothrow) tls_server_t);
    if (!s) {
        errbuf_set(err, err_cap, "out of memory");
        return nullptr;
    }
    for (int i = 0; i < cfg->cert_count; ++i) {
        if (cfg->cert_files[i] == nullptr || cfg->cert_files[i][0] == '\0' ||
            cfg->key_files[i] == nullptr || cfg->key_files[i][0] == '\0') {
            errbuf_set(err, err_cap, "TLS: certificate %d has no certificate or key file", i + 1);
            return nullptr;
        }
        s->cert_files.emplace_back(cfg->cert_files[i]);
        s->key_files.emplace_back(cfg->key_files[i]);
    }
    if (cfg->client_ca_file != nullptr) s->client_ca_file = cfg->client_ca_file;
    s->min_version = cfg->min_version == 13 ? 13 : 12;
    s->h2 = cfg->h2;
    s->ring = std::make_shared<KeyRing>();
    if (s->ring->cipher == nullptr) {
        errbuf_set(err, err_cap, "TLS: ticket cipher: %s", ssl_reason().c_str());
        return nullptr;
    }
    s->current = load_set(*s, err, err_cap);
    if (s->current == nullptr) return nullptr;
    return s.release();
}

namespace {

// Puts fresh in use; the set it replaces goes once its last user lets go.
void swap_in(tls_server_t *s, CertSet *fresh) {
    CertSet *old;
    {
        std::lock_guard<std::mutex> lock(s->mu);
        old = s->current;
        s->current = fresh;
    }
    set_release(old);
}

}  // namespace

bool tls_server_reload(tls_server_t *s, char *err, size_t err_cap) {
    if (s == nullptr) {
        errbuf_set(err, err_cap, "TLS: no server");
        return false;
    }
    std::lock_guard<std::mutex> reloading(s->reload_mu);
    CertSet *fresh = load_set(*s, err, err_cap);
    if (fresh == nullptr) return false;
    swap_in(s, fresh);
    return true;
}

bool tls_server_install(tls_server_t *s, const char *cert_file, const char *key_file, char *err,
                        size_t err_cap) {
    if (s == nullptr || cert_file == nullptr || key_file == nullptr || !*cert_file || !*key_file) {
        errbuf_set(err, err_cap, "TLS: no server, certificate or key");
        return false;
    }
    std::lock_guard<std::mutex> reloading(s->reload_mu);
    const std::vector<std::string> certs = s->cert_files, keys = s->key_files;
    size_t at = 0;
    while (at < s->cert_files.size() && s->cert_files[at] != cert_file) ++at;
    if (at == s->cert_files.size()) {
        s->cert_files.emplace_back(cert_file);
        s->key_files.emplace_back(key_file);
    } else {
        s->key_files[at] = key_file;
    }
    CertSet *fresh = load_set(*s, err, err_cap);
    if (fresh == nullptr) {
        s->cert_files = certs;
        s->key_files = keys;
        return false;
    }
    swap_in(s, fresh);
    return true;
}

// No tls_conn_new or reload may be running on s. Existing connections may outlive the server, as
// they hold the set and not s.
void tls_server_free(tls_server_t *s) {
    if (s == nullptr) return;
    set_release(s->current);
    delete s;
}

void tls_server_shift_ticket_clock(tls_server_t *s, int64_t seconds) {
    // Takes effect at the next ticket or lookup: a shift of one period rotates the keys then, a
    // shift of two discards both.
    if (s != nullptr) s->ring->shift_s.fetch_add(seconds, std::memory_order_relaxed);
}

void tls_server_ask_ktls_always(bool on) {
    g_ktls_always.store(on, std::memory_order_relaxed);
}

uint64_t tls_server_ktls_connections(void) {
    return g_ktls_connections.load(std::memory_order_relaxed);
}

bool tls_server_ktls_available(void) {
#ifdef OPENSSL_NO_KTLS
    return false;
#else
    // The answer is computed once per process, so a module loaded after a negative answer goes
    // unnoticed.
    static const bool available = [] {
        // Registered upper layer protocols; "tls" once the module is loaded.
        if (FILE *f = fopen("/proc/sys/net/ipv4/tcp_available_ulp", "r")) {
            char line[256];
            // Looks for "tls" at the start of the line or behind a space, so a name that merely
            // ends in "tls" does not count.
            const bool listed = fgets(line, sizeof line, f) != nullptr &&
                                (strncmp(line, "tls", 3) == 0 || strstr(line, " tls") != nullptr);
            fclose(f);
            if (listed) return true;
        }
        // Not loaded yet: asking for it on an unconnected socket loads it
        // where allowed, and then fails only for the socket's state.
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        const int r = setsockopt(fd, SOL_TCP, TCP_ULP, "tls", sizeof "tls");
        const int e = errno;
        close(fd);
        // These errors come from a kernel that knows "tls" but wants a connected socket. Any other
        // error, such as ENOENT for an unknown protocol, means it is not available.
        return r == 0 || e == ENOTCONN || e == 524 /* ENOTSUPP of older kernels */;
    }();
    return available;
#endif
}

// ---- connections ----

tls_conn_t *tls_conn_new(tls_server_t *s, int fd) {
    if (s == nullptr || fd < 0) return nullptr;
    std::unique_ptr<tls_conn_t> c(new (std::nothrow) tls_conn_t);
    if (!c) return nullptr;
    {
        std::lock_guard<std::mutex> lock(s->mu);
        c->set = s->current;
        c->set->refs.fetch_add(1, std::memory_order_relaxed);
    }
    c->ssl = SSL_new(c->set->certs[0].ctx);
    // Never blocking, whatever the socket's mode: tls_conn_free's
    // close_notify cannot hang.
    BIO *bio = c->ssl != nullptr ? tls_socket_bio(fd, TLS_SOCKET_DONTWAIT) : nullptr;
    if (bio == nullptr || SSL_set_ex_data(c->ssl, conn_index(), c.get()) != 1) {
        BIO_free(bio);
        SSL_free(c->ssl);
        set_release(c->set);
        ERR_clear_error();
        return nullptr;
    }
    SSL_set_bio(c->ssl, bio, bio);
    SSL_set_accept_state(c->ssl);
    return c.release();
}

int tls_conn_handshake(tls_conn_t *c, uint32_t *want) {
    if (c == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (c->done) return 1;
    ERR_clear_error();
    errno = 0;
    const int r = SSL_do_handshake(c->ssl);
    const int saved = errno;
    long verify = X509_V_OK;
    if (r <= 0) verify = SSL_get_verify_result(c->ssl);
    char reason[128] = "";
    if (r <= 0 && log_get_level() >= LOG_LEVEL_DEBUG) {
        if (const unsigned long e = ERR_peek_last_error()) ERR_error_string_n(e, reason, sizeof reason);
    }
    switch (step_of(c->ssl, r, saved)) {
        case TLS_STATUS_OK:
            break;
        case TLS_STATUS_WANT_READ:
            // The flight went out and the client's answer takes a round
            // trip at least (or never comes): no buffers held meanwhile.
            tls_conn_idle(c);
            if (want != nullptr) *want = EPOLLIN;
            return TLS_WAIT;
        case TLS_STATUS_WANT_WRITE:
            if (want != nullptr) *want = EPOLLOUT;
            return TLS_WAIT;
        case TLS_STATUS_CLOSED:
            errno = ECONNRESET;
            return -1;
        case TLS_STATUS_FAILED:
            if (verify != X509_V_OK) {
                log_debug("TLS handshake: client certificate: %s",
                          X509_verify_cert_error_string(verify));
            } else if (reason[0] != '\0') {
                log_debug("TLS handshake: %s", reason);
            }
            return -1;
    }
    c->done = true;
    if (c->challenge) {
        // The CA has seen the certificate; nothing else is served on it.
        ERR_clear_error();
        errno = ECONNABORTED;
        return -1;
    }
    if (kernel_tx(c)) g_ktls_connections.fetch_add(1, std::memory_order_relaxed);
    if (X509 *peer = SSL_get0_peer_certificate(c->ssl)) {
        if (SSL_get_verify_result(c->ssl) == X509_V_OK) c->subject = subject_line(peer);
    }
    ERR_clear_error();
    return 1;
}

ssize_t tls_conn_read(tls_conn_t *c, void *buf, size_t len, uint32_t *want) {
    if (c == nullptr || buf == nullptr || len == 0) {
        errno = EINVAL;
        return -1;
    }
    // OpenSSL takes an int length. A larger request is cut, and the caller sees an ordinary short
    // count.
    const int n = len > INT_MAX ? INT_MAX : static_cast<int>(len);
    ERR_clear_error();
    errno = 0;
    const int r = SSL_read(c->ssl, buf, n);
    return io_result(step_of(c->ssl, r, errno), r, want, true);
}

ssize_t tls_conn_write(tls_conn_t *c, const void *buf, size_t len, uint32_t *want) {
    if (c == nullptr || (buf == nullptr && len != 0)) {
        errno = EINVAL;
        return -1;
    }
    if (len == 0) return 0;
    if (kernel_tx(c)) {
        if (const ssize_t r = kernel_ready(c, want); r != 1) return r;
        ssize_t n;
        do {
            n = send(SSL_get_wfd(c->ssl), buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return kernel_result(n, want);
    }
    const int n = len > INT_MAX ? INT_MAX : static_cast<int>(len);
    ERR_clear_error();
    errno = 0;
    const int r = SSL_write(c->ssl, buf, n);
    return io_result(step_of(c->ssl, r, errno), r, want, false);
}

bool tls_conn_ktls_send(const tls_conn_t *c) { return c != nullptr && kernel_tx(c); }

ssize_t tls_conn_sendfile(tls_conn_t *c, int file_fd, int64_t offset, size_t len,
                          uint32_t *want) {
    if (c == nullptr || file_fd < 0 || offset < 0) {
        errno = EINVAL;
        return -1;
    }
    if (!kernel_tx(c)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    if (len == 0) return 0;
    if (const ssize_t r = kernel_ready(c, want); r != 1) return r;
    ssize_t n;
    do {
        off_t off = offset;
        n = sendfile(SSL_get_wfd(c->ssl), file_fd, &off, len);
    } while (n < 0 && errno == EINTR);
    return kernel_result(n, want);
}

// Counts bytes already decrypted inside the SSL object. epoll watches only the socket and does not
// report them, so they should be read before waiting.
size_t tls_conn_pending(const tls_conn_t *c) {
    if (c == nullptr) return 0;
    const int n = SSL_pending(c->ssl);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

void tls_conn_idle(tls_conn_t *c) {
    // Only when the latest receive emptied the socket and nothing of it is
    // held (no record read ahead, none half read); SSL_free_buffers itself
    // keeps a buffer that still holds bytes to send.
    if (c == nullptr || !tls_conn_drained(c)) return;
    SSL_free_buffers(c->ssl);
    ERR_clear_error();
}

bool tls_conn_drained(const tls_conn_t *c) {
    return c != nullptr && SSL_has_pending(c->ssl) == 0 && tls_socket_drained(SSL_get_rbio(c->ssl));
}

const char *tls_conn_sni(const tls_conn_t *c) {
    if (c == nullptr) return "";
    const char *name = SSL_get_servername(c->ssl, TLSEXT_NAMETYPE_host_name);
    return name != nullptr ? name : "";
}

// Tells whether host would be given the certificate this connection already uses, by the same
// choice as on_servername. With certificates A and B and a connection on B, a host that matches
// neither falls to A and yields false. host must come without a port, as the whole text is
// compared.
bool tls_conn_serves(const tls_conn_t *c, const char *host, size_t len) {
    if (c == nullptr || c->set == nullptr || c->set->certs.empty()) return false;
    char low[256];
    if (len == 0 || len >= sizeof low) return false;
    for (size_t i = 0; i < len; ++i) {
        const char ch = host[i];
        low[i] = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
    }
    if (low[len - 1] == '.') --len;
    const Cert *pick = find_cert(*c->set, std::string_view(low, len));
    if (pick == nullptr) pick = &c->set->certs[0];
    return pick->ctx == SSL_get_SSL_CTX(c->ssl);
}

bool tls_conn_resumed(const tls_conn_t *c) {
    return c != nullptr && SSL_session_reused(c->ssl) == 1;
}

const char *tls_conn_alpn(const tls_conn_t *c) {
    if (c == nullptr || !c->done) return "";
    const unsigned char *p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(c->ssl, &p, &len);
    // The selected name is not NUL-terminated, so it is compared by length and a constant is
    // returned, which stays valid after the connection is freed.
    if (len == 2 && std::memcmp(p, "h2", 2) == 0) return "h2";
    if (len == 8 && std::memcmp(p, "http/1.1", 8) == 0) return "http/1.1";
    return "";
}

// Empty without a verified client certificate. The pointer is valid until tls_conn_free.
const char *tls_conn_client_subject(const tls_conn_t *c) {
    return c != nullptr ? c->subject.c_str() : "";
}

void tls_conn_free(tls_conn_t *c) {
    if (c == nullptr) return;
    // Keeps the errno of a failed call intact, so a caller can free the connection first and
    // report the error afterwards.
    const int saved = errno;
    if (c->done) {
        ERR_clear_error();
        SSL_shutdown(c->ssl);  // one close_notify; the BIO never waits
    }
    // Frees the BIO too but leaves the descriptor open. The caller closes it, and only after this
    // function, so that the close_notify above can still go out.
    SSL_free(c->ssl);
    ERR_clear_error();
    set_release(c->set);
    delete c;
    errno = saved;
}
