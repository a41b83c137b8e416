// Backend connections, plain or TLS: see transport.h.
#include "proxy/transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "base/platform.h"
#include "proxy/address.h"
#include "proxy/resolve.h"
#include "proxy/proxy_internal.h"
#include "tls/tls_socket.h"

namespace {

// ---- the shared context and the sessions per backend ----

// A few sessions per backend: the newest it issued that no connection has
// used yet, so that connections opened one shortly after another all
// resume (a backend issues more than one per handshake as a rule). Slots
// are told apart by host and port, so that a backend keeps its sessions
// across a reload (its record is a new one then).
constexpr size_t kSessionsPerBackend = 4;

struct SessionSlot {
    const proxy_backend_t *backend = nullptr;
    uint16_t port = 0;
    char host[256] = {};
    SSL_SESSION *sessions[kSessionsPerBackend] = {};  // [0, count), oldest first
    size_t count = 0;
};

constexpr size_t kSessionSlots = 2 * PROXY_MAX_RULES * PROXY_MAX_BACKENDS;

std::mutex g_session_lock;
SessionSlot g_sessions[kSessionSlots];
size_t g_session_next = 0;  // the slot given up next when all are taken

bool slot_is(const SessionSlot &s, const proxy_backend_t *b) {
    return s.port == b->port && strncmp(s.host, b->host, sizeof s.host) == 0;
}

// The backend a connection belongs to, for the new-session callback.
int g_backend_index = -1;

// Called by the TLS layer when the backend issues a session (with TLS 1.3
// after the handshake, while reading). The table keeps a copy of its own:
// the session itself stays the connection's, which the TLS layer goes on
// changing, and so no session object is ever shared between connections.
int on_new_session(SSL *ssl, SSL_SESSION *issued) {
    const auto *b = static_cast<const proxy_backend_t *>(SSL_get_ex_data(ssl, g_backend_index));
    if (b == nullptr) return 0;
    SSL_SESSION *session = SSL_SESSION_dup(issued);
    if (session == nullptr) return 0;
    // What the table gives up, freed outside the lock.
    SSL_SESSION *old[kSessionsPerBackend] = {};
    size_t n_old = 0;
    {
        std::lock_guard<std::mutex> lock(g_session_lock);
        SessionSlot *slot = nullptr;
        for (SessionSlot &s : g_sessions) {
            if (slot_is(s, b)) {
                slot = &s;
                break;
            }
        }
        if (slot == nullptr) {
            for (SessionSlot &s : g_sessions) {
                if (s.count == 0) {
                    slot = &s;
                    break;
                }
            }
        }
        if (slot == nullptr) {
            slot = &g_sessions[g_session_next];
            g_session_next = (g_session_next + 1) % kSessionSlots;
        }
        if (!slot_is(*slot, b)) {
            for (size_t i = 0; i < slot->count; ++i) old[n_old++] = slot->sessions[i];
            slot->count = 0;
            slot->backend = b;
            slot->port = b->port;
            proxy_copy_text(slot->host, sizeof slot->host, b->host,
                            strnlen(b->host, sizeof b->host));
        }
        if (slot->count == kSessionsPerBackend) {
            old[n_old++] = slot->sessions[0];
            memmove(slot->sessions, slot->sessions + 1,
                    (kSessionsPerBackend - 1) * sizeof slot->sessions[0]);
            slot->count--;
        }
        slot->sessions[slot->count++] = session;
    }
    for (size_t i = 0; i < n_old; ++i) SSL_SESSION_free(old[i]);
    return 0;  // the issued session is not kept
}

// Takes b's newest session out of the table (the reference goes to the
// caller), or null. A session serves one connection only: a TLS 1.3 ticket
// is meant for one use, and a session in use belongs to its connection's
// thread.
SSL_SESSION *take_session(const proxy_backend_t *b) {
    std::lock_guard<std::mutex> lock(g_session_lock);
    for (SessionSlot &s : g_sessions) {
        if (slot_is(s, b) && s.count > 0) return s.sessions[--s.count];
    }
    return nullptr;
}

// Built on first use, so that SSL_CERT_FILE set before the first https
// connection counts; kept for the life of the process.
SSL_CTX *g_ctx = nullptr;
std::once_flag g_ctx_once;

SSL_CTX *shared_ctx() {
    std::call_once(g_ctx_once, [] {
        g_backend_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
        if (g_backend_index < 0) return;
        const SSL_METHOD *method = TLS_client_method();
        SSL_CTX *ctx = method != nullptr ? SSL_CTX_new(method) : nullptr;
        if (ctx == nullptr || !proxy_tls_setup_ctx(ctx)) {
            SSL_CTX_free(ctx);
            ERR_clear_error();
            return;
        }
        SSL_CTX_set_session_cache_mode(ctx,
                                       SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(ctx, on_new_session);
        // One receive takes in whatever the socket holds, up to the record
        // buffer, instead of one for a record's header and one for its
        // rest. What it takes beyond one record stays in the TLS layer,
        // which proxy_conn_pending reports.
        SSL_CTX_set_read_ahead(ctx, 1);
        g_ctx = ctx;
    });
    return g_ctx;
}

// Every result is read by tls_status, which leaves the thread's error queue
// empty; only what some other code left there needs clearing before a call,
// and looking costs less than clearing every slot.
inline void clear_stale_errors() {
    if (ERR_peek_error() != 0) ERR_clear_error();
}

// A request's head and body go to the TLS layer gathered into one write, so
// that they leave as one record in one send where one record holds them.
// Gathered again, byte for byte, when a write is repeated.
thread_local char t_gather[16384];

// One TLS call's result in the shape of this interface's results.
ssize_t tls_result(proxy_conn_t *c, int r, uint32_t *want) {
    switch (proxy_tls_status(c->ssl, r, errno, nullptr)) {
        case PROXY_TLS_OK:
            return r;
        case PROXY_TLS_CLOSED:
            return 0;
        case PROXY_TLS_WANT_READ:
            *want = POLLIN;
            return PROXY_CONN_WAIT;
        case PROXY_TLS_WANT_WRITE:
            *want = POLLOUT;
            return PROXY_CONN_WAIT;
        case PROXY_TLS_FAILED:
            break;
    }
    return PROXY_CONN_FAILED;
}

}  // namespace

int proxy_conn_connect(proxy_conn_t *c, const proxy_backend_t *b) {
    *c = PROXY_CONN_NONE;
    c->epoch = proxy_resolve_epoch();
    sockaddr_storage sa;
    socklen_t sa_len = 0;
    if (proxy_backend_address(b, &sa, &sa_len) != 0) {
        errno = 0;  // whatever a lookup left there says nothing of this connect
        return -1;
    }
    const int fd = socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    c->fd = fd;
    // The head and the body may leave in separate writes; without this the
    // body would wait for the delayed acknowledgement of the head.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&sa), sa_len) == 0) return 1;
    if (errno == EINPROGRESS || errno == EINTR) return 0;
    return -1;
}

bool proxy_conn_connected(const proxy_conn_t *c) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) errno = err;
    return err == 0;
}

void proxy_conn_adopt(proxy_conn_t *c, const proxy_backend_t *b) {
    if (c->ssl != nullptr && g_backend_index >= 0)
        SSL_set_ex_data(c->ssl, g_backend_index, const_cast<proxy_backend_t *>(b));
}

bool proxy_conn_tls_begin(proxy_conn_t *c, const proxy_backend_t *b) {
    SSL_CTX *ctx = shared_ctx();
    if (ctx == nullptr) return false;
    SSL *ssl = proxy_tls_new_ssl(ctx, b->host, c->fd);
    if (ssl == nullptr) return false;
    SSL_set_ex_data(ssl, g_backend_index, const_cast<proxy_backend_t *>(b));
    // An HTTP/2 backend is asked for h2 (auto: for either protocol; the
    // answer decides, and without one it is HTTP/1.1).
    if (b->proto == PROXY_PROTO_H2) {
        static const unsigned char kH2[] = {2, 'h', '2'};
        SSL_set_alpn_protos(ssl, kH2, sizeof kH2);
    } else if (b->proto == PROXY_PROTO_AUTO) {
        static const unsigned char kBoth[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        SSL_set_alpn_protos(ssl, kBoth, sizeof kBoth);
    }
    if (SSL_SESSION *s = take_session(b)) {
        SSL_set_session(ssl, s);  // takes its own reference
        SSL_SESSION_free(s);
    }
    ERR_clear_error();
    c->ssl = ssl;
    return true;
}

bool proxy_conn_alpn_h2(const proxy_conn_t *c) {
    if (c->ssl == nullptr) return false;
    const unsigned char *p = nullptr;
    unsigned int n = 0;
    SSL_get0_alpn_selected(c->ssl, &p, &n);
    return n == 2 && p[0] == 'h' && p[1] == '2';
}

int proxy_conn_handshake(proxy_conn_t *c, uint32_t *want, int *category) {
    ERR_clear_error();
    errno = 0;
    const int r = SSL_connect(c->ssl);
    switch (proxy_tls_status(c->ssl, r, errno, category)) {
        case PROXY_TLS_OK:
            return 1;
        case PROXY_TLS_WANT_READ:
            *want = POLLIN;
            return PROXY_CONN_WAIT;
        case PROXY_TLS_WANT_WRITE:
            *want = POLLOUT;
            return PROXY_CONN_WAIT;
        case PROXY_TLS_CLOSED:
            errno = ECONNRESET;
            return 0;
        case PROXY_TLS_FAILED:
            break;
    }
    return 0;
}

const char *proxy_conn_verify_error(const proxy_conn_t *c) {
    if (c->ssl == nullptr) return nullptr;
    const long verify = SSL_get_verify_result(c->ssl);
    return verify == X509_V_OK ? nullptr : X509_verify_cert_error_string(verify);
}

bool proxy_conn_resumed(const proxy_conn_t *c) {
    return c->ssl != nullptr && SSL_session_reused(c->ssl) == 1;
}

ssize_t proxy_conn_read(proxy_conn_t *c, void *buf, size_t len, uint32_t *want) {
    if (c->ssl != nullptr) {
        clear_stale_errors();
        errno = 0;
        const int r = SSL_read(c->ssl, buf, len > INT_MAX ? INT_MAX : static_cast<int>(len));
        return tls_result(c, r, want);
    }
    for (;;) {
        const ssize_t n = recv(c->fd, buf, len, MSG_DONTWAIT);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            *want = POLLIN;
            return PROXY_CONN_WAIT;
        }
        return PROXY_CONN_FAILED;
    }
}

bool proxy_conn_read_drained(const proxy_conn_t *c, size_t n, size_t len) {
    if (c->ssl == nullptr) return n < len;
    return SSL_has_pending(c->ssl) == 0 && tls_socket_drained(SSL_get_rbio(c->ssl));
}

ssize_t proxy_conn_writev(proxy_conn_t *c, const iovec *iov, int n, uint32_t *want) {
    if (c->ssl != nullptr) {
        const void *data = iov[0].iov_base;
        size_t len = iov[0].iov_len > INT_MAX ? INT_MAX : iov[0].iov_len;
        if (n > 1 && len < sizeof t_gather) {
            memcpy(t_gather, data, len);
            for (int i = 1; i < n && len < sizeof t_gather; ++i) {
                const size_t k = std::min(iov[i].iov_len, sizeof t_gather - len);
                memcpy(t_gather + len, iov[i].iov_base, k);
                len += k;
            }
            data = t_gather;
        }
        clear_stale_errors();
        errno = 0;
        const int r = SSL_write(c->ssl, data, static_cast<int>(len));
        const ssize_t got = tls_result(c, r, want);
        if (got == 0) {
            // The backend said goodbye before it had the request.
            errno = EPIPE;
            return PROXY_CONN_FAILED;
        }
        return got;
    }
    msghdr msg{};
    msg.msg_iov = const_cast<iovec *>(iov);
    msg.msg_iovlen = static_cast<size_t>(n);
    for (;;) {
        const ssize_t sent = sendmsg(c->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) return sent;
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            *want = POLLOUT;
            return PROXY_CONN_WAIT;
        }
        if (sent == 0) errno = EPIPE;
        return PROXY_CONN_FAILED;
    }
}

size_t proxy_conn_pending(const proxy_conn_t *c) {
    if (c->ssl == nullptr) return 0;
    const int n = SSL_pending(c->ssl);
    if (n > 0) return static_cast<size_t>(n);
    return SSL_has_pending(c->ssl) ? 1 : 0;
}

bool proxy_conn_idle_alive(proxy_conn_t *c) {
    char ch;
    // With read-ahead the TLS layer may hold records (a close notification)
    // that the socket no longer shows.
    if (c->ssl == nullptr || !SSL_has_pending(c->ssl)) {
        const ssize_t n = recv(c->fd, &ch, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        if (n == 0 || c->ssl == nullptr) return false;
    }
    // Records are waiting: the TLS layer takes in what is its own (a
    // session ticket) and says whether data or a close is behind it.
    uint32_t want = 0;
    clear_stale_errors();
    errno = 0;
    const int r = SSL_peek(c->ssl, &ch, 1);
    return tls_result(c, r, &want) == PROXY_CONN_WAIT && want == POLLIN;
}

void proxy_conn_close(proxy_conn_t *c) {
    if (c->ssl != nullptr) {
        // One close notification and no wait: the socket is non-blocking.
        ERR_clear_error();
        SSL_shutdown(c->ssl);
        ERR_clear_error();
        SSL_free(c->ssl);
    }
    if (c->fd >= 0) tarvel_socket_close(c->fd);
    *c = PROXY_CONN_NONE;
}
