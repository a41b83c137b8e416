// The first bytes on a TLS listener come from anyone: the server's handshake
// and reads must stay in bounds and end on any bytes. Each input is what a
// client sends before it closes its side; the server answers into a socket
// pair nobody reads. The certificate is made once, at start.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/log.h"
#include "tls/tls_server.h"

namespace {

std::string g_dir;

void remove_files() {
    if (g_dir.empty()) return;
    unlink((g_dir + "/cert.pem").c_str());
    unlink((g_dir + "/key.pem").c_str());
    rmdir(g_dir.c_str());
}

// A self-signed certificate for fuzz.test; null on failure.
tls_server_t *make_server() {
    char tmpl[] = "/tmp/tarvel-fuzz-tls-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return nullptr;
    g_dir = tmpl;
    atexit(remove_files);
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *x = X509_new();
    if (key == nullptr || x == nullptr) return nullptr;
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400);
    X509_set_pubkey(x, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("fuzz.test"), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_sign(x, key, EVP_sha256());
    const std::string cert = g_dir + "/cert.pem", key_file = g_dir + "/key.pem";
    FILE *f = fopen(cert.c_str(), "w");
    if (f != nullptr) {
        PEM_write_X509(f, x);
        fclose(f);
    }
    f = fopen(key_file.c_str(), "w");
    if (f != nullptr) {
        PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
        fclose(f);
    }
    X509_free(x);
    EVP_PKEY_free(key);
    tls_server_config_t cfg{};
    cfg.cert_files[0] = cert.c_str();
    cfg.key_files[0] = key_file.c_str();
    cfg.cert_count = 1;
    char err[256];
    tls_server_t *s = tls_server_new(&cfg, err, sizeof err);
    if (s == nullptr) fprintf(stderr, "fuzz_tls_server: %s\n", err);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static tls_server_t *const server = [] {
        log_set_level(LOG_LEVEL_ERROR);
        return make_server();
    }();
    if (server == nullptr) abort();
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    for (size_t off = 0; off < size;) {
        const ssize_t n = send(fds[1], data + off, size - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    shutdown(fds[1], SHUT_WR);
    tls_conn_t *c = tls_conn_new(server, fds[0]);
    if (c == nullptr) abort();
    uint32_t want = 0;
    int r = TLS_WAIT;
    // The input ends in EOF, so a handshake that still waits after this
    // many steps is stuck.
    int steps = 0;
    for (; steps < 64 && r == TLS_WAIT; ++steps) r = tls_conn_handshake(c, &want);
    if (r == TLS_WAIT && want == EPOLLIN) abort();
    if (r == 1) {
        char buf[4096];
        for (int i = 0; i < 64; ++i) {
            const ssize_t n = tls_conn_read(c, buf, sizeof buf, &want);
            if (n == 0 || n == -1) break;
            if (n > static_cast<ssize_t>(sizeof buf) || n < TLS_WAIT) abort();
        }
    }
    tls_conn_free(c);
    close(fds[0]);
    close(fds[1]);
    return 0;
}
