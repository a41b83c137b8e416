#include "proxy/proxy_tls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <new>

#include "base/clock.h"
#include "base/fdio.h"
#include "base/log.h"
#include "base/platform.h"
#include "proxy/address.h"
#include "tls/tls_socket.h"

namespace {

// ---- owners for the failure paths of proxy_tls_connect ----

struct Socket {
    int fd = -1;
    explicit Socket(int f) : fd(f) {}
    ~Socket() {
        if (fd >= 0) tarvel_socket_close(fd);
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

struct CtxFree {
    void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL *s) const { SSL_free(s); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

int set_blocking(int fd, bool blocking) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return -1;
    int want = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (want == flags) return 0;
    return fcntl(fd, F_SETFL, want);
}

// Runs the handshake on a non-blocking socket so that a backend that
// accepts and then stays silent cannot hold a request thread longer than the
// connect time-out. Returns SSL_ERROR_NONE, or the SSL_get_error category
// of the failure (errno set).
int handshake(SSL *ssl, int fd, int64_t deadline) {
    if (set_blocking(fd, false) != 0) return SSL_ERROR_SYSCALL;
    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int r = SSL_connect(ssl);
        int err = SSL_ERROR_NONE;
        const proxy_tls_status_t st = proxy_tls_status(ssl, r, errno, &err);
        if (st == PROXY_TLS_OK) break;
        if (st != PROXY_TLS_WANT_READ && st != PROXY_TLS_WANT_WRITE) {
            if (st == PROXY_TLS_CLOSED) errno = ECONNRESET;
            return err;
        }
        const int w = fdio_wait(fd, st == PROXY_TLS_WANT_READ ? POLLIN : POLLOUT, deadline);
        if (w == 0) {
            errno = ETIMEDOUT;
            return err;
        }
        if (w < 0) return SSL_ERROR_SYSCALL;
    }
    if (set_blocking(fd, true) != 0) return SSL_ERROR_SYSCALL;
    return SSL_ERROR_NONE;
}

// The socket-call shape of proxy_tls_read / proxy_tls_write.
ssize_t io_result(SSL *ssl, int r, int saved_errno, bool reading) {
    switch (proxy_tls_status(ssl, r, saved_errno, nullptr)) {
        case PROXY_TLS_OK:
            return r;
        case PROXY_TLS_CLOSED:
            if (reading) return 0;
            errno = EPIPE;
            return -1;
        case PROXY_TLS_WANT_READ:
        case PROXY_TLS_WANT_WRITE:
            errno = EAGAIN;
            return -1;
        case PROXY_TLS_FAILED:
            break;
    }
    return -1;
}

}  // namespace

proxy_tls_status_t proxy_tls_status(SSL *ssl, int r, int saved_errno, int *category) {
    return tls_status(ssl, r, saved_errno, category);
}

bool proxy_tls_setup_ctx(SSL_CTX *ctx) {
    // The default paths honour SSL_CERT_FILE and SSL_CERT_DIR, as every
    // OpenSSL client does; a missing store only means nothing verifies.
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_default_verify_paths(ctx) != 1) {
        ERR_clear_error();
        return false;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // A write may be repeated after want-write from a buffer at another
    // address; the bytes are the same.
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return true;
}

SSL *proxy_tls_new_ssl(SSL_CTX *ctx, const char *host, int fd) {
    SslPtr ssl(SSL_new(ctx));
    if (!ssl) {
        ERR_clear_error();
        return nullptr;
    }
    // An address literal is checked against the certificate's IP entries and
    // sent without SNI, which must carry a DNS name; an IPv6 one without the
    // brackets of its URL.
    bool ok;
    if (proxy_host_is_ip(host)) {
        char bare[256];
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()),
                                           proxy_host_bare(host, bare, sizeof bare)) == 1;
    } else {
        ok = SSL_set_tlsext_host_name(ssl.get(), host) == 1 && SSL_set1_host(ssl.get(), host) == 1;
    }
    BIO *bio = ok ? tls_socket_bio(fd, TLS_SOCKET_AS_IS) : nullptr;
    if (bio == nullptr) {
        ERR_clear_error();
        return nullptr;
    }
    SSL_set_bio(ssl.get(), bio, bio);  // the SSL object owns the BIO now
    return ssl.release();
}

proxy_tls_t *proxy_tls_connect(const char *host, uint16_t port) {
    return proxy_tls_connect_within(host, port, PROXY_CONNECT_TIMEOUT_MS);
}

proxy_tls_t *proxy_tls_connect_within(const char *host, uint16_t port, int timeout_ms) {
    if (host == nullptr || host[0] == '\0') return nullptr;
    if (timeout_ms <= 0) timeout_ms = PROXY_CONNECT_TIMEOUT_MS;
    const int64_t deadline = clock_now_ms() + timeout_ms;

    sockaddr_storage sa;
    socklen_t sa_len = 0;
    if (proxy_host_resolve(host, port, &sa, &sa_len) != 0) {
        log_error("代理 TLS: 无法解析主机 %s", host);
        return nullptr;
    }
    Socket sock(tarvel_socket_tcp(sa.ss_family));
    if (sock.fd < 0) {
        log_error("代理 TLS: 创建 socket 失败");
        return nullptr;
    }
    const int64_t left = deadline - clock_now_ms();
    int connect_ms = left < 1 ? 1 : static_cast<int>(left);
    if (tarvel_connect_addr_timeout(sock.fd, reinterpret_cast<const sockaddr *>(&sa), sa_len,
                                    connect_ms) != 0) {
        int saved = errno;
        log_error("代理 TLS: 连接后端失败 %s:%d", host, port);
        errno = saved;
        return nullptr;
    }

    const SSL_METHOD *method = TLS_client_method();
    if (method == nullptr) return nullptr;
    CtxPtr ctx(SSL_CTX_new(method));
    if (!ctx) {
        ERR_clear_error();
        return nullptr;
    }
    if (!proxy_tls_setup_ctx(ctx.get())) return nullptr;
    SslPtr ssl(proxy_tls_new_ssl(ctx.get(), host, sock.fd));
    if (!ssl) return nullptr;

    int r = handshake(ssl.get(), sock.fd, deadline);
    if (r != SSL_ERROR_NONE) {
        int saved = errno;
        long verify = SSL_get_verify_result(ssl.get());
        log_error("代理 TLS: 握手失败 %s:%d, err=%d", host, port, r);
        if (verify != X509_V_OK) {
            log_debug("代理 TLS: 证书校验失败 %s:%d: %s", host, port,
                      X509_verify_cert_error_string(verify));
        }
        ERR_clear_error();
        errno = saved;
        return nullptr;
    }
    log_debug("代理 TLS: 握手成功 %s:%d", host, port);

    proxy_tls_t *t = new (std::nothrow) proxy_tls_t{};
    if (t == nullptr) return nullptr;
    t->ssl = ssl.release();
    t->ctx = ctx.release();
    t->fd = sock.release();
    return t;
}

ssize_t proxy_tls_read(proxy_tls_t *t, void *buf, size_t len) {
    if (t == nullptr || t->ssl == nullptr || buf == nullptr || len == 0) {
        errno = EINVAL;
        return -1;
    }
    int n = len > INT_MAX ? INT_MAX : static_cast<int>(len);
    ERR_clear_error();
    errno = 0;
    const int r = SSL_read(t->ssl, buf, n);
    return io_result(t->ssl, r, errno, true);
}

ssize_t proxy_tls_write(proxy_tls_t *t, const void *buf, size_t len) {
    if (t == nullptr || t->ssl == nullptr || buf == nullptr || len == 0) {
        errno = EINVAL;
        return -1;
    }
    int n = len > INT_MAX ? INT_MAX : static_cast<int>(len);
    ERR_clear_error();
    errno = 0;
    const int r = SSL_write(t->ssl, buf, n);
    return io_result(t->ssl, r, errno, false);
}

void proxy_tls_close(proxy_tls_t *t) {
    if (t == nullptr) return;
    int saved = errno;
    if (t->ssl != nullptr) {
        // One close_notify and no wait: on a blocking socket whose send
        // buffer is full the alert would otherwise wait on the backend.
        if (t->fd >= 0) set_blocking(t->fd, false);
        ERR_clear_error();
        SSL_shutdown(t->ssl);
        ERR_clear_error();
        SSL_free(t->ssl);
        t->ssl = nullptr;
    }
    if (t->ctx != nullptr) {
        SSL_CTX_free(t->ctx);
        t->ctx = nullptr;
    }
    if (t->fd >= 0) {
        tarvel_socket_close(t->fd);
        t->fd = -1;
    }
    delete t;
    errno = saved;
}
