// TLS-ALPN-01 answers (RFC 8737): the process's table of challenge
// certificates by name, and their use in a ClientHello. See tls_server.h.
#include "tls/alpn_challenge.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/tls1.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/errbuf.h"
#include "tls/tls_server.h"

namespace {

// Keeps PEM certificate and key pairs in a table that handshakes consult. A put parses and checks
// its pair before it takes the lock, then stores it; a drop frees and removes it. During a
// ClientHello, apply first reads the atomic count, then the ALPN and server_name extensions, and
// only then locks the table and loads the match into the connection. The table owns one reference
// to each certificate and key, and g_mu guards every access to it.
struct Answer {
    X509 *cert = nullptr;
    EVP_PKEY *key = nullptr;
};

void answer_free(Answer &a) {
    X509_free(a.cert);
    EVP_PKEY_free(a.key);
    // Clearing the pointers lets put free a slot and refill it without a double free.
    a = Answer{};
}

std::mutex g_mu;
std::map<std::string, Answer> g_answers;  // by lower-case name
std::atomic<size_t> g_count{0};           // read without the lock

constexpr std::string_view kProtocol = "acme-tls/1";

std::string lower(std::string_view s) {
    std::string out(s);
    for (char &ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    // One final dot goes, so "Example.COM." and "example.com" share a key; put, drop and apply all
    // look names up through here.
    if (!out.empty() && out.back() == '.') out.pop_back();
    return out;
}

// Whether an ALPN extension's body (a 2-byte length, then 1-byte-length
// names) offers acme-tls/1.
bool offers_protocol(const unsigned char *p, size_t len) {
    if (len < 2) return false;
    size_t list = (static_cast<size_t>(p[0]) << 8) | p[1];
    // The declared list must fit the body. For 00 0b 0a and the ten name bytes, list is 11 and len
    // 13, so the single entry ends exactly at list + 2.
    if (list + 2 > len) return false;
    for (size_t i = 2; i < list + 2;) {
        const size_t l = p[i];
        // An empty name or one running past the list ends the scan as no offer.
        if (l == 0 || i + 1 + l > list + 2) return false;
        if (std::string_view(reinterpret_cast<const char *>(p + i + 1), l) == kProtocol) return true;
        i += 1 + l;
    }
    return false;
}

// The host name of a server_name extension's body, "" when there is none.
std::string_view host_name(const unsigned char *p, size_t len) {
    if (len < 2) return {};
    const size_t list = (static_cast<size_t>(p[0]) << 8) | p[1];
    if (list + 2 > len) return {};
    // Each entry is a type byte, a 2-byte length and the name, so three bytes must remain before
    // they are read.
    for (size_t i = 2; i + 3 <= list + 2;) {
        const unsigned type = p[i];
        const size_t l = (static_cast<size_t>(p[i + 1]) << 8) | p[i + 2];
        if (i + 3 + l > list + 2) return {};
        if (type == TLSEXT_NAMETYPE_host_name)
            return std::string_view(reinterpret_cast<const char *>(p + i + 3), l);
        i += 3 + l;
    }
    return {};
}

}  // namespace

bool tls_alpn_challenge_put(const char *name, const char *pem, char *err, size_t err_cap) {
    if (name == nullptr || !*name || pem == nullptr) {
        errbuf_set(err, err_cap, "TLS: no name or certificate");
        return false;
    }
    Answer a;
    BIO *b = BIO_new_mem_buf(pem, -1);
    if (b != nullptr) {
        a.cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
        BIO_free(b);
    }
    // A second BIO starts again at the top of the text, so the key may stand before or after the
    // certificate.
    b = BIO_new_mem_buf(pem, -1);
    if (b != nullptr) {
        a.key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
        BIO_free(b);
    }
    ERR_clear_error();
    if (a.cert == nullptr || a.key == nullptr || X509_check_private_key(a.cert, a.key) != 1) {
        ERR_clear_error();
        answer_free(a);
        errbuf_set(err, err_cap, "TLS: no certificate with its key for %s", name);
        return false;
    }
    std::lock_guard<std::mutex> lock(g_mu);
    // A new name gets an empty Answer, on which answer_free does nothing; for a known name the old
    // pair is released first.
    Answer &slot = g_answers[lower(name)];
    answer_free(slot);
    slot = a;
    g_count.store(g_answers.size(), std::memory_order_release);
    return true;
}

void tls_alpn_challenge_drop(const char *name) {
    if (name == nullptr) return;
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = g_answers.find(lower(name));
    if (it == g_answers.end()) return;
    answer_free(it->second);
    g_answers.erase(it);
    g_count.store(g_answers.size(), std::memory_order_release);
}

bool tls_alpn_challenge_apply(SSL *ssl) {
    if (g_count.load(std::memory_order_acquire) == 0) return false;
    const unsigned char *p = nullptr;
    size_t len = 0;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &p,
                                  &len) != 1 ||
        !offers_protocol(p, len))
        return false;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) != 1) return false;
    const std::string_view host = host_name(p, len);
    if (host.empty() || host.size() > 253) return false;
    // Held until ssl has taken its own references, so a concurrent drop or put cannot free the
    // pair in between.
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = g_answers.find(lower(host));
    if (it == g_answers.end()) return false;
    // Only the challenge's certificate: none of the listener's is offered.
    SSL_certs_clear(ssl);
    const bool ok = SSL_use_certificate(ssl, it->second.cert) == 1 &&
                    SSL_use_PrivateKey(ssl, it->second.key) == 1;
    ERR_clear_error();
    return ok;
}
