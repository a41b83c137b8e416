// TLS client connections to https backends (OpenSSL 3, libssl).
//
// A handle owns its socket, its SSL object and its own SSL_CTX. It exists
// only in the connected state: proxy_tls_connect returns it after a verified
// handshake (TLS 1.2 or newer, SNI, certificate checked against the system
// trust store and the host name, or the address for an IP literal), and
// proxy_tls_close ends it. One thread at a time uses a handle; handles share
// no TLS state. Connecting is bounded by the proxy's connect time-out.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

struct proxy_tls_t {
    int fd;  // connected TCP socket, -1 = none
    SSL *ssl;
    SSL_CTX *ctx;
};

// A new connected handle, or null on any failure (logged; everything that
// was created is released).
proxy_tls_t *proxy_tls_connect(const char *host, uint16_t port);

// Bytes read (> 0); 0 when the peer sent its close notification; -1 on
// failure, with errno EAGAIN when the call is to be repeated (want-read or
// want-write), otherwise an errno that is neither EAGAIN nor EINTR.
ssize_t proxy_tls_read(proxy_tls_t *t, void *buf, size_t len);

// Bytes written (> 0); -1 as for proxy_tls_read. Never 0, never SIGPIPE.
ssize_t proxy_tls_write(proxy_tls_t *t, const void *buf, size_t len);

// Sends one close notification (no wait), frees everything, closes the
// socket once. Null does nothing.
void proxy_tls_close(proxy_tls_t *t);
