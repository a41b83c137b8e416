// Backend connections for the exchange, plain or TLS, behind one small
// interface: open (a non-blocking connect, then for https a non-blocking
// handshake), read, write, what a call that could not go on waits for,
// decrypted bytes held, the check of an idle connection, close.
//
// TLS connections share one client context, built once for the process
// (thread-safe) with the settings of proxy_tls_connect (TLS 1.2 at least,
// the system trust store, SNI and the name or address check), and resume
// a session their backend issued earlier: the newest few per backend are
// kept in a table under a lock, and each serves one new connection. A
// connection is used by one thread at a time. Failures are results with
// errno set; nothing here raises SIGPIPE.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "proxy/proxy.h"
#include "proxy/proxy_tls.h"

struct proxy_conn_t {
    int fd;    // the socket, -1 = none
    SSL *ssl;  // null for a plain connection
    uint32_t epoch = 0;  // proxy_resolve_epoch when it was connected (resolve.h)
};

constexpr proxy_conn_t PROXY_CONN_NONE = {-1, nullptr};

// What a call on a connection came to when it did not move bytes.
constexpr ssize_t PROXY_CONN_WAIT = -1;    // repeat once *want (POLLIN or POLLOUT) is ready
constexpr ssize_t PROXY_CONN_FAILED = -2;  // errno set

// Starts a non-blocking TCP connect to the backend's host (a name, an IPv4
// address or a bracketed IPv6 one: proxy/address.h) and port. 1 connected,
// 0 in progress (wait for POLLOUT, then proxy_conn_connected), -1 failed
// (the host did not resolve, no socket, or refused at once).
int proxy_conn_connect(proxy_conn_t *c, const proxy_backend_t *b);
// After the connect's wait: true when the connection stands.
bool proxy_conn_connected(const proxy_conn_t *c);

// Puts TLS on a connected socket for backend b, resuming b's newest kept
// session when there is one (taking it: the next connection needs another).
// false when it could not be set up.
bool proxy_conn_tls_begin(proxy_conn_t *c, const proxy_backend_t *b);
// After the handshake: whether ALPN chose h2.
bool proxy_conn_alpn_h2(const proxy_conn_t *c);
// Advances the handshake: 1 done (certificate verified), PROXY_CONN_WAIT
// with *want, 0 failed (*category: SSL_get_error's category, for the log).
int proxy_conn_handshake(proxy_conn_t *c, uint32_t *want, int *category);
// Why the backend's certificate did not verify, or null when it did (or
// was not looked at).
const char *proxy_conn_verify_error(const proxy_conn_t *c);
// true when the finished handshake resumed a session.
bool proxy_conn_resumed(const proxy_conn_t *c);

// Bytes (> 0); 0 when the peer closed (plain: end of stream; TLS: its close
// notification, a bare TCP close is a failure); PROXY_CONN_WAIT (*want);
// PROXY_CONN_FAILED.
ssize_t proxy_conn_read(proxy_conn_t *c, void *buf, size_t len, uint32_t *want);
// Writes from iov[0, n): a plain socket takes all pieces in one call, TLS
// as many as one 16 KiB record holds, gathered (the first one whole when it
// is longer). Bytes written (> 0), PROXY_CONN_WAIT (*want) or
// PROXY_CONN_FAILED; never 0. A call repeated after a wait passes the same
// pieces again.
ssize_t proxy_conn_writev(proxy_conn_t *c, const iovec *iov, int n, uint32_t *want);
// Bytes the TLS layer holds already: a read returns them without the
// socket becoming ready. 0 for plain connections.
size_t proxy_conn_pending(const proxy_conn_t *c);
// Whether a read that gave n bytes of the len asked for left nothing to
// read for now, so that what arrives later makes the socket readable anew:
// a plain read that gave less than asked; over TLS (whose reads end at
// record boundaries) the socket's latest receive did, and OpenSSL holds
// nothing of it.
bool proxy_conn_read_drained(const proxy_conn_t *c, size_t n, size_t len);
// An idle connection that may be reused: not closed by the peer, and no
// bytes waiting that belong to no request (TLS records that are not data,
// such as session tickets, are taken in on the way).
bool proxy_conn_idle_alive(proxy_conn_t *c);
// A kept connection handed to an exchange for b, which may be another
// record of the same server than the one it was opened for (a reload): the
// sessions it receives from now on are b's.
void proxy_conn_adopt(proxy_conn_t *c, const proxy_backend_t *b);
// Sends a TLS close notification (no wait), frees everything, closes the
// socket; *c becomes PROXY_CONN_NONE. Safe on PROXY_CONN_NONE.
void proxy_conn_close(proxy_conn_t *c);
