// TLS client connections to https backends (OpenSSL 3, libssl).
//
// A handle owns its socket, its SSL object and its own SSL_CTX. It exists
// only in the connected state: proxy_tls_connect returns it after a verified
// handshake (TLS 1.2 or newer, SNI, certificate checked against the system
// trust store and the host name, or the address for an IP literal), and
// proxy_tls_close ends it. One thread at a time uses a handle; handles share
// no TLS state. Connecting is bounded by a time-out (PROXY_CONNECT_TIMEOUT_MS
// unless the caller gives one).
//
// The lower half serves the proxy's own transports (proxy/transport.h),
// which keep one shared context and drive handshakes without blocking: the
// client settings and the verification set-up live here once, for both; the
// socket BIO and the reading of OpenSSL results are the TLS layer's
// (tls/tls_socket.h), shared with the server side.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "tls/tls_socket.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

// Bound of a TCP connect, the TLS handshake included, in milliseconds.
#define PROXY_CONNECT_TIMEOUT_MS 5000

struct proxy_tls_t {
    int fd;  // connected TCP socket, -1 = none
    SSL *ssl;
    SSL_CTX *ctx;
};

// A new connected handle, or null on any failure (logged; everything that
// was created is released). host is a name, an IPv4 address or an IPv6 one,
// bare or in the brackets of a URL.
proxy_tls_t *proxy_tls_connect(const char *host, uint16_t port);
// The same, with connect and handshake bounded by timeout_ms (> 0; other
// values mean PROXY_CONNECT_TIMEOUT_MS).
proxy_tls_t *proxy_tls_connect_within(const char *host, uint16_t port, int timeout_ms);

// Bytes read (> 0); 0 when the peer sent its close notification; -1 on
// failure, with errno EAGAIN when the call is to be repeated (want-read or
// want-write), otherwise an errno that is neither EAGAIN nor EINTR.
ssize_t proxy_tls_read(proxy_tls_t *t, void *buf, size_t len);

// Bytes written (> 0); -1 as for proxy_tls_read. Never 0, never SIGPIPE.
ssize_t proxy_tls_write(proxy_tls_t *t, const void *buf, size_t len);

// Sends one close notification (no wait), frees everything, closes the
// socket once. Null does nothing.
void proxy_tls_close(proxy_tls_t *t);

// ---- shared with the proxy's transports ----

// What the result of one SSL_connect / SSL_read / SSL_write / SSL_peek call
// comes to: the TLS layer's own reading (tls/tls_socket.h), under the names
// the proxy uses.
using proxy_tls_status_t = tls_status_t;
constexpr tls_status_t PROXY_TLS_OK = TLS_STATUS_OK;
constexpr tls_status_t PROXY_TLS_WANT_READ = TLS_STATUS_WANT_READ;
constexpr tls_status_t PROXY_TLS_WANT_WRITE = TLS_STATUS_WANT_WRITE;
constexpr tls_status_t PROXY_TLS_CLOSED = TLS_STATUS_CLOSED;
constexpr tls_status_t PROXY_TLS_FAILED = TLS_STATUS_FAILED;
// Reads the result r of a call on ssl as tls_status does; saved_errno is
// errno right after the call. The thread's error queue is left empty, so
// that a failure cannot be blamed on the next connection this thread uses.
// *category, when not null, gets SSL_get_error's category.
proxy_tls_status_t proxy_tls_status(SSL *ssl, int r, int saved_errno, int *category);

// Applies the client settings to ctx: TLS 1.2 at least, peer verification
// against the system trust store (SSL_CERT_FILE / SSL_CERT_DIR honoured).
bool proxy_tls_setup_ctx(SSL_CTX *ctx);

// A connection object on the connected socket fd for host: server name
// indication and the name check, or the address check for an IPv4 or IPv6
// literal (bare or in brackets), over a socket BIO that never raises
// SIGPIPE. The socket stays the caller's. Null on failure.
SSL *proxy_tls_new_ssl(SSL_CTX *ctx, const char *host, int fd);
