#include "proxy/healthcheck.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "proxy/healthcheck_internal.h"
#include "base/clock.h"
#include "base/fdio.h"
#include "base/log.h"
#include "base/platform.h"
#include "proxy/address.h"
#include "proxy/proxy.h"
#include "proxy/proxy_internal.h"
#include "proxy/proxy_tls.h"

namespace {

constexpr const char *kDefaultPath = "/health";
constexpr int kDefaultTimeoutMs = 2000;
constexpr uint32_t kDefaultIntervalMs = 5000;
constexpr uint32_t kSleepSliceMs = 500;

// The fixed part of the request is 81 bytes; a 255-character host, a
// 255-character path and five port digits must fit whole, because a cut
// request would make a healthy backend look broken.
constexpr size_t kRequestCap = 1024;
// One receive of at most this size is judged and the rest of the answer is never read, which is
// enough because the verdict needs only the status line.
constexpr size_t kAnswerCap = 4096;

// Closes the probe's socket exactly once, whichever way the probe ends.
class Socket {
   public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() { reset(); }
    // A copy would own the same descriptor, and the second destructor would close a number that
    // may by then belong to another thread.
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) tarvel_socket_close(fd_);
        fd_ = fd;
    }

   private:
    int fd_;
};

// Waits for the first bytes of the answer and takes them in one receive.
// Bytes received, or -1 when nothing came in time (*late set) or the
// backend closed.
ssize_t receive_answer(int fd, char *buf, size_t cap, int timeout_ms, bool *late) {
    // Fixed once before the loop, so wake-ups that bring no data cannot stretch the total wait
    // beyond timeout_ms.
    const int64_t deadline = clock_now_ms() + timeout_ms;
    for (;;) {
        const int w = fdio_wait(fd, POLLIN, deadline);
        if (w == 0) *late = true;
        if (w != 1) return -1;
        ssize_t n = tarvel_socket_recv(fd, buf, cap);
        if (n > 0) return n;
        // An interrupted or empty receive goes back to waiting. A result of 0 is the backend
        // closing the connection, which falls through to -1 with *late untouched.
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        return -1;
    }
}

// Goes through proxy_backend_status to read the flag under the health lock, since requests update
// it from other threads. The caller must therefore not hold that lock.
bool backend_is_healthy(proxy_backend_t *backend) {
    proxy_backend_status_t st{};
    proxy_backend_status(backend, &st);
    return st.healthy;
}

bool has_enabled_backend(const proxy_rule_t *rule) {
    size_t count = std::min<size_t>(rule->backend_count, PROXY_MAX_BACKENDS);
    for (size_t i = 0; i < count; ++i) {
        if (rule->backends[i].hc.enabled) return true;
    }
    return false;
}

// A time limit below zero would make the probe's waits unbounded.
int effective_timeout(int32_t timeout_ms) {
    // Zero also selects the default here: 0 and -5 both give 2000, while 300 stays 300.
    return timeout_ms > 0 ? timeout_ms : kDefaultTimeoutMs;
}

// Sleeps in slices so that a cleared running flag is seen within one slice.
void pause_between_passes(const healthcheck_thread_t *slot, uint32_t interval_ms) {
    // With an interval of 1200 the slices are 500, 500 and 200. The loop condition keeps slept
    // below interval_ms, so the unsigned subtraction cannot wrap.
    uint32_t slept = 0;
    while (slot->running.load() && slept < interval_ms) {
        uint32_t slice = std::min(kSleepSliceMs, interval_ms - slept);
        std::this_thread::sleep_for(std::chrono::milliseconds(slice));
        slept += slice;
    }
}

}  // namespace

int healthcheck_parse_status(const char *data, size_t len) {
    // Twelve bytes is the shortest usable answer, "HTTP/1.1 200": eight for the version, one blank
    // and three digits.
    if (data == nullptr || len < 12) return -1;
    std::string_view head(data, len);
    if (!head.starts_with("HTTP/1.1") && !head.starts_with("HTTP/1.0")) return -1;
    size_t pos = 8;
    while (pos < len && (data[pos] == ' ' || data[pos] == '\t')) ++pos;
    // Skipping blanks may have used up the bytes the first length check counted on. As pos never
    // passes len, the subtraction cannot wrap.
    if (len - pos < 3) return -1;
    int code = 0;
    for (size_t i = pos; i < pos + 3; ++i) {
        if (data[i] < '0' || data[i] > '9') return -1;
        // For "200" the code grows 2, 20, 200; a character that is not a digit rejects the whole
        // answer.
        code = code * 10 + (data[i] - '0');
    }
    return code;
}

void healthcheck_update_state(proxy_backend_t *backend, bool success) {
    proxy_health_record(backend, success, true);
}

// Returns the request's length without its NUL, or -1. On failure a usable buf is left as an empty
// string, so no partial request remains in it.
int healthcheck_build_request(const proxy_backend_t *backend, const char *path, char *buf,
                              size_t cap) {
    if (buf == nullptr || cap == 0) return -1;
    buf[0] = '\0';
    if (backend == nullptr) return -1;
    if (path == nullptr || path[0] == '\0') path = kDefaultPath;
    int n = snprintf(buf, cap,
                     "GET %s HTTP/1.1\r\nHost: %s:%d\r\nConnection: close\r\n"
                     "User-Agent: Tarvel-Healthcheck/1.0\r\n\r\n",
                     path, backend->host, backend->port);
    // snprintf returns the length the full text needs. A value equal to cap already means the last
    // character was lost to the NUL, so a 1024-byte buffer holds at most 1023 characters of
    // request.
    if (n < 0 || static_cast<size_t>(n) >= cap) {
        buf[0] = '\0';
        return -1;
    }
    return n;
}

bool healthcheck_probe_backend(proxy_backend_t *backend, const char *path, int timeout_ms) {
    healthcheck_probe_t probe{};
    return healthcheck_probe_backend_why(backend, path, timeout_ms, &probe);
}

bool healthcheck_probe_failed(healthcheck_probe_t *p, int outcome, const char *fmt, ...) {
    p->outcome = outcome;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(p->cause, sizeof p->cause, fmt, ap);
    va_end(ap);
    return false;
}

namespace {

// Resolves the backend and connects to it within timeout_ms: the socket,
// blocking, or false with *probe saying why.
bool connect_probe(proxy_backend_t *backend, int timeout_ms, healthcheck_probe_t *probe,
                   Socket *sock) {
    sockaddr_storage sa;
    socklen_t sa_len = 0;
    if (proxy_host_resolve(backend->host, backend->port, &sa, &sa_len) != 0) {
        log_debug("[hc] 无法解析主机: %s", backend->host);
        log_debug("[hc] 连接失败: %s:%d", backend->host, backend->port);
        return healthcheck_probe_failed(probe, PROXY_CHECK_CONNECT, "host not found");
    }
    sock->reset(tarvel_socket_tcp(sa.ss_family));
    if (!sock->valid()) {
        if (proxy_local_kind(errno) >= 0) probe->local_err = errno;
        log_debug("[hc] 连接失败: %s:%d", backend->host, backend->port);
        return healthcheck_probe_failed(probe, PROXY_CHECK_ERROR, "no socket");
    }
    if (tarvel_connect_addr_timeout(sock->fd(), reinterpret_cast<const sockaddr *>(&sa), sa_len,
                                    timeout_ms) != 0) {
        const int err = errno;
        sock->reset();
        if (proxy_local_kind(err) >= 0) probe->local_err = err;
        log_debug("[hc] 连接失败: %s:%d", backend->host, backend->port);
        if (err == ETIMEDOUT)
            return healthcheck_probe_failed(probe, PROXY_CHECK_TIMEOUT, "time-out after %d ms",
                                            timeout_ms);
        return healthcheck_probe_failed(
            probe, PROXY_CHECK_CONNECT, "%s",
            err == ECONNREFUSED ? "connection refused" : "connect failed");
    }
    return true;
}

// The verdict on the first bytes of an answer (n > 0, answer NUL-terminated).
bool judge_answer(proxy_backend_t *backend, const char *answer, size_t n,
                  healthcheck_probe_t *probe) {
    int code = healthcheck_parse_status(answer, n);
    probe->status = code;
    bool healthy = code >= 200 && code <= 299;
    log_debug("[hc] %s:%d -> HTTP %d (%s)", backend->host, backend->port, code,
              healthy ? "healthy" : "unhealthy");
    if (healthy) {
        probe->outcome = PROXY_CHECK_OK;
        return true;
    }
    if (code < 0) return healthcheck_probe_failed(probe, PROXY_CHECK_STATUS, "no status line");
    return healthcheck_probe_failed(probe, PROXY_CHECK_STATUS, "status %d", code);
}

bool no_answer(proxy_backend_t *backend, bool late, int timeout_ms, healthcheck_probe_t *probe) {
    log_debug("[hc] 无响应: %s:%d", backend->host, backend->port);
    if (late)
        return healthcheck_probe_failed(probe, PROXY_CHECK_TIMEOUT, "time-out after %d ms",
                                        timeout_ms);
    return healthcheck_probe_failed(probe, PROXY_CHECK_ERROR, "closed without an answer");
}

// A client context for probes: the settings and the trust store that
// requests to https backends use, and no session cache, so that every probe
// verifies the certificate the backend shows now. Each checker thread keeps
// one of its own (its certificates are not shared with other threads', and
// a reload's new threads read the trust store afresh). Null on failure.
SSL_CTX *new_probe_ctx() {
    const SSL_METHOD *method = TLS_client_method();
    SSL_CTX *ctx = method != nullptr ? SSL_CTX_new(method) : nullptr;
    if (ctx == nullptr || !proxy_tls_setup_ctx(ctx)) {
        SSL_CTX_free(ctx);
        ERR_clear_error();
        return nullptr;
    }
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    return ctx;
}

struct CtxFree {
    void operator()(SSL_CTX *ctx) const { SSL_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

struct SslFree {
    void operator()(SSL *ssl) const {
        // One close notification, no wait for the backend's.
        ERR_clear_error();
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ERR_clear_error();
    }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

// Repeats one TLS call until it does its work, waiting for the socket as it
// asks, until deadline. PROXY_TLS_OK, _CLOSED or _FAILED; a wait that ran out
// gives _FAILED with errno ETIMEDOUT.
template <typename Call>
proxy_tls_status_t tls_call(SSL *ssl, int fd, int64_t deadline, Call call, int *result) {
    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int r = call();
        const proxy_tls_status_t st = proxy_tls_status(ssl, r, errno, nullptr);
        if (st != PROXY_TLS_WANT_READ && st != PROXY_TLS_WANT_WRITE) {
            *result = r;
            return st;
        }
        const int w = fdio_wait(fd, st == PROXY_TLS_WANT_READ ? POLLIN : POLLOUT, deadline);
        if (w != 1) {
            errno = w == 0 ? ETIMEDOUT : EIO;
            return PROXY_TLS_FAILED;
        }
    }
}

}  // namespace

bool healthcheck_probe_backend_why(proxy_backend_t *backend, const char *path, int timeout_ms,
                                   healthcheck_probe_t *probe) {
    *probe = healthcheck_probe_t{};
    if (backend == nullptr) return healthcheck_probe_failed(probe, PROXY_CHECK_ERROR, "no backend");
    if (timeout_ms < 0) timeout_ms = kDefaultTimeoutMs;
    char request[kRequestCap];
    int request_len = healthcheck_build_request(backend, path, request, sizeof request);
    if (request_len < 0)
        return healthcheck_probe_failed(probe, PROXY_CHECK_ERROR, "request too long");
    Socket sock(-1);
    if (!connect_probe(backend, timeout_ms, probe, &sock)) return false;
    // The request is a few hundred bytes on a fresh socket, so one send
    // nearly always takes it whole; should it not, the rest follows within
    // the time limit, since a cut request would be judged as a broken backend.
    if (fdio_send_all(sock.fd(), request, static_cast<size_t>(request_len), timeout_ms) != 0) {
        if (errno == ETIMEDOUT)
            return healthcheck_probe_failed(probe, PROXY_CHECK_TIMEOUT, "time-out after %d ms",
                                            timeout_ms);
        return healthcheck_probe_failed(probe, PROXY_CHECK_ERROR, "send failed");
    }
    char answer[kAnswerCap];
    bool late = false;
    ssize_t n = receive_answer(sock.fd(), answer, sizeof answer - 1, timeout_ms, &late);
    sock.reset();
    if (n <= 0) return no_answer(backend, late, timeout_ms, probe);
    answer[n] = '\0';
    return judge_answer(backend, answer, static_cast<size_t>(n), probe);
}

namespace {

// Connects to backend and makes the TLS handshake (asking for h2 by ALPN
// where h2 says, and then requiring it), the two within timeout_ms: true
// with *sock and *ssl set, else false with *probe saying why.
bool tls_open(SSL_CTX *ctx, proxy_backend_t *backend, int timeout_ms, bool h2,
              healthcheck_probe_t *probe, Socket *sock, SslPtr *ssl) {
    if (ctx == nullptr) return healthcheck_probe_failed(probe, PROXY_CHECK_ERROR, "no TLS context");
    const int64_t connect_deadline = clock_now_ms() + timeout_ms;
    if (!connect_probe(backend, timeout_ms, probe, sock)) return false;
    const int flags = fcntl(sock->fd(), F_GETFL, 0);
    if (flags < 0 || fcntl(sock->fd(), F_SETFL, flags | O_NONBLOCK) != 0)
        return healthcheck_probe_failed(probe, PROXY_CHECK_ERROR, "socket mode");
    ssl->reset(proxy_tls_new_ssl(ctx, backend->host, sock->fd()));
    if (!*ssl) return healthcheck_probe_failed(probe, PROXY_CHECK_ERROR, "no TLS connection");
    SSL *s = ssl->get();
    if (h2) {
        static const unsigned char kH2[] = {2, 'h', '2'};
        SSL_set_alpn_protos(s, kH2, sizeof kH2);
    }
    int r = 0;
    if (tls_call(
            s, sock->fd(), connect_deadline, [s] { return SSL_connect(s); }, &r) != PROXY_TLS_OK) {
        const bool late = errno == ETIMEDOUT;
        const long verify = SSL_get_verify_result(s);
        const char *why = verify != X509_V_OK ? X509_verify_cert_error_string(verify)
                          : late              ? "time-out"
                                              : "no handshake";
        log_debug("[hc] TLS 握手失败: %s:%d (%s)", backend->host, backend->port, why);
        if (late && verify == X509_V_OK)
            return healthcheck_probe_failed(probe, PROXY_CHECK_TIMEOUT, "time-out after %d ms",
                                            timeout_ms);
        return healthcheck_probe_failed(probe, PROXY_CHECK_CONNECT, "TLS handshake failed: %s",
                                        why);
    }
    if (h2) {
        const unsigned char *p = nullptr;
        unsigned int n = 0;
        SSL_get0_alpn_selected(s, &p, &n);
        if (n != 2 || p[0] != 'h' || p[1] != '2')
            return healthcheck_probe_failed(probe, PROXY_CHECK_CONNECT,
                                            "TLS handshake failed: no h2 by ALPN");
    }
    return true;
}

bool probe_tls(SSL_CTX *ctx, proxy_backend_t *backend, const char *path, int timeout_ms,
               healthcheck_probe_t *probe) {
    *probe = healthcheck_probe_t{};
    if (backend == nullptr) return healthcheck_probe_failed(probe, PROXY_CHECK_ERROR, "no backend");
    if (timeout_ms <= 0) timeout_ms = kDefaultTimeoutMs;
    char request[kRequestCap];
    int request_len = healthcheck_build_request(backend, path, request, sizeof request);
    if (request_len < 0)
        return healthcheck_probe_failed(probe, PROXY_CHECK_ERROR, "request too long");
    // The connect and the handshake share one time limit, the request and
    // the first bytes of the answer the next: two waits, as a plain probe.
    Socket sock(-1);
    SslPtr ssl;
    if (!tls_open(ctx, backend, timeout_ms, false, probe, &sock, &ssl)) return false;
    SSL *s = ssl.get();
    int r = 0;
    const int64_t deadline = clock_now_ms() + timeout_ms;
    for (int sent = 0; sent < request_len;) {
        const char *at = request + sent;
        const int len = request_len - sent;
        if (tls_call(
                s, sock.fd(), deadline, [s, at, len] { return SSL_write(s, at, len); }, &r) !=
            PROXY_TLS_OK) {
            if (errno == ETIMEDOUT)
                return healthcheck_probe_failed(probe, PROXY_CHECK_TIMEOUT, "time-out after %d ms",
                                                timeout_ms);
            return healthcheck_probe_failed(probe, PROXY_CHECK_ERROR, "send failed");
        }
        sent += r;
    }
    // As over plain HTTP, the first bytes that come are judged.
    char answer[kAnswerCap];
    char *buf = answer;
    constexpr int cap = static_cast<int>(sizeof answer - 1);
    const proxy_tls_status_t st = tls_call(
        s, sock.fd(), deadline, [s, buf] { return SSL_read(s, buf, cap); }, &r);
    const bool late = errno == ETIMEDOUT;
    ssl.reset();
    sock.reset();
    if (st != PROXY_TLS_OK)
        return no_answer(backend, late && st == PROXY_TLS_FAILED, timeout_ms, probe);
    answer[r] = '\0';
    return judge_answer(backend, answer, static_cast<size_t>(r), probe);
}

}  // namespace

namespace {

// The gRPC probe's bytes on a plain socket or over TLS.
struct ProbeConn {
    int fd;
    SSL *ssl;  // null: plain
};

bool conn_send(void *ctx, const uint8_t *p, size_t n, int64_t deadline) {
    const ProbeConn *c = static_cast<const ProbeConn *>(ctx);
    if (c->ssl == nullptr) {
        const int64_t left = deadline - clock_now_ms();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        return fdio_send_all(c->fd, p, n, static_cast<int>(left)) == 0;
    }
    for (size_t sent = 0; sent < n;) {
        SSL *s = c->ssl;
        const uint8_t *at = p + sent;
        const int len = static_cast<int>(std::min<size_t>(n - sent, 1 << 20));
        int r = 0;
        if (tls_call(
                s, c->fd, deadline, [s, at, len] { return SSL_write(s, at, len); }, &r) !=
            PROXY_TLS_OK)
            return false;
        sent += static_cast<size_t>(r);
    }
    return true;
}

ssize_t conn_recv(void *ctx, uint8_t *p, size_t cap, int64_t deadline) {
    const ProbeConn *c = static_cast<const ProbeConn *>(ctx);
    if (c->ssl == nullptr) {
        for (;;) {
            const int w = fdio_wait(c->fd, POLLIN, deadline);
            if (w != 1) {
                errno = w == 0 ? ETIMEDOUT : EIO;
                return -1;
            }
            const ssize_t n = ::recv(c->fd, p, cap, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            return n;
        }
    }
    SSL *s = c->ssl;
    const int len = static_cast<int>(std::min<size_t>(cap, 1 << 20));
    int r = 0;
    const proxy_tls_status_t st = tls_call(
        s, c->fd, deadline, [s, p, len] { return SSL_read(s, p, len); }, &r);
    if (st == PROXY_TLS_OK) return r;
    return st == PROXY_TLS_CLOSED ? 0 : -1;
}

// The gRPC health probe: over h2c, or over TLS with h2 (ctx) for an https
// backend. The connect (and handshake) has the time limit, the call again.
bool probe_grpc(SSL_CTX *ctx, proxy_backend_t *backend, const char *service, int timeout_ms,
                healthcheck_probe_t *probe) {
    *probe = healthcheck_probe_t{};
    if (backend == nullptr) return healthcheck_probe_failed(probe, PROXY_CHECK_ERROR, "no backend");
    if (timeout_ms <= 0) timeout_ms = kDefaultTimeoutMs;
    Socket sock(-1);
    SslPtr ssl;
    if (backend->is_https) {
        if (!tls_open(ctx, backend, timeout_ms, true, probe, &sock, &ssl)) return false;
    } else if (!connect_probe(backend, timeout_ms, probe, &sock)) {
        return false;
    }
    ProbeConn pc{sock.fd(), ssl.get()};
    const healthcheck_io_t io{&pc, conn_send, conn_recv};
    return healthcheck_grpc_exchange(backend, service, backend->is_https, &io, timeout_ms, probe);
}

}  // namespace

bool healthcheck_probe_grpc_why(proxy_backend_t *backend, const char *service, int timeout_ms,
                                healthcheck_probe_t *probe) {
    CtxPtr ctx(backend != nullptr && backend->is_https ? new_probe_ctx() : nullptr);
    return probe_grpc(ctx.get(), backend, service, timeout_ms, probe);
}

bool healthcheck_probe_tls_why(proxy_backend_t *backend, const char *path, int timeout_ms,
                               healthcheck_probe_t *probe) {
    CtxPtr ctx(new_probe_ctx());
    return probe_tls(ctx.get(), backend, path, timeout_ms, probe);
}

int healthcheck_probe_status(proxy_backend_t *backend, const char *path, int timeout_ms, char *why,
                             size_t why_cap) {
    healthcheck_probe_t probe{};
    healthcheck_probe_backend_why(backend, path, timeout_ms, &probe);
    if (why != nullptr && why_cap > 0) {
        const char *text =
            probe.status < 0 && probe.cause[0] == '\0' ? "not an HTTP answer" : probe.cause;
        std::snprintf(why, why_cap, "%s", probe.status > 0 ? "" : text);
    }
    return probe.status > 0 ? probe.status : -1;
}

// Probes the default path, not the one configured for the backend, and records nothing. For an
// HTTPS backend the answer is its current health state.
bool healthcheck_probe_once(proxy_backend_t *backend, int timeout_ms) {
    if (backend == nullptr) return false;
    if (backend->is_https) {
        log_debug("[hc] 跳过 HTTPS 后端探测: %s:%d", backend->host, backend->port);
        return backend_is_healthy(backend);
    }
    return healthcheck_probe_backend(backend, kDefaultPath, timeout_ms);
}

namespace {

// A thread records an outcome only while it is told to run, and holds this
// lock from that look to the end of the record; healthcheck_quiet tells the
// threads under it, so once it returns no outcome of theirs lands any more.
// A reload then copies the health the old threads left to the new
// configuration's backends, while the old threads finish their probes
// beside the new ones. Records are a few integer updates and a log line.
std::mutex g_record_lock;

// over_tls: an https backend is probed over TLS as requests reach it; else
// it is not contacted and its own flag is recorded.
void check_backend(const healthcheck_thread_t *slot, proxy_backend_t *backend, bool over_tls,
                   CtxPtr *tls_ctx) {
    if (backend->is_https && !over_tls) {
        log_debug("[hc] 跳过 HTTPS 后端探测: %s:%d", backend->host, backend->port);
        std::lock_guard<std::mutex> lock(g_record_lock);
        if (slot->running.load()) healthcheck_update_state(backend, backend_is_healthy(backend));
        return;
    }
    const char *path = backend->hc.path[0] != '\0' ? backend->hc.path : kDefaultPath;
    const int timeout = effective_timeout(backend->hc.timeout_ms);
    healthcheck_probe_t probe{};
    bool outcome;
    const char *service = nullptr;
    if (healthcheck_grpc_target(path, &service)) {
        if (backend->is_https && !*tls_ctx) tls_ctx->reset(new_probe_ctx());
        outcome = probe_grpc(tls_ctx->get(), backend, service, timeout, &probe);
    } else if (backend->is_https) {
        if (!*tls_ctx) tls_ctx->reset(new_probe_ctx());
        outcome = probe_tls(tls_ctx->get(), backend, path, timeout, &probe);
    } else {
        outcome = healthcheck_probe_backend_why(backend, path, timeout, &probe);
    }
    std::lock_guard<std::mutex> lock(g_record_lock);
    if (!slot->running.load()) return;  // told to end: a later checker has the backend
    if (probe.local_err != 0) {
        // The gateway ran short itself: the backend's health says nothing
        // of that, as for requests.
        proxy_note_local_failure(proxy_local_kind(probe.local_err), probe.local_err, backend,
                                 clock_now_ms());
        return;
    }
    proxy_health_count_check(backend, probe.outcome);
    proxy_health_record(backend, outcome, true, probe.cause);
}

void run_pass(const healthcheck_thread_t *slot, proxy_rule_t *rule, bool over_tls,
              CtxPtr *tls_ctx) {
    // Once told to end, the rest of the pass would be dropped.
    for (size_t i = 0; i < rule->backend_count && i < PROXY_MAX_BACKENDS && slot->running.load();
         ++i) {
        proxy_backend_t *backend = &rule->backends[i];
        if (backend->hc.enabled) check_backend(slot, backend, over_tls, tls_ctx);
    }
}

void *checker_loop(healthcheck_thread_t *slot, bool over_tls) {
    if (slot == nullptr || slot->rule == nullptr) return nullptr;
    proxy_rule_t *rule = slot->rule;
    log_info("[hc] 探测线程启动: %s (%zu 后端)", rule->prefix, rule->backend_count);
    CtxPtr tls_ctx;  // made at the thread's first TLS probe
    while (slot->running.load()) {
        run_pass(slot, rule, over_tls, &tls_ctx);
        // Only the first backend's interval paces the rule, enabled or not.
        uint32_t interval = rule->backend_count > 0 ? rule->backends[0].hc.interval_ms : 0;
        pause_between_passes(slot, interval != 0 ? interval : kDefaultIntervalMs);
    }
    log_info("[hc] 探测线程退出: %s", rule->prefix);
    return nullptr;
}

void *checker_thread_tls(void *arg) {
    return checker_loop(static_cast<healthcheck_thread_t *>(arg), true);
}

bool start_checkers(healthcheck_manager_t *mgr, proxy_config_t *config, void *(*entry)(void *)) {
    if (mgr == nullptr || config == nullptr) return false;
    healthcheck_manager_init(mgr);
    size_t rule_count = std::min<size_t>(config->rule_count, PROXY_MAX_RULES);
    for (size_t i = 0; i < rule_count; ++i) {
        proxy_rule_t *rule = &config->rules[i];
        if (!has_enabled_backend(rule)) continue;
        if (mgr->thread_count >= HEALTHCHECK_MAX_THREADS) {
            log_warn("[hc] 规则数超过上限，跳过: %s", rule->prefix);
            continue;
        }
        healthcheck_thread_t &slot = mgr->threads[mgr->thread_count];
        slot.rule = rule;
        slot.running.store(true);
        int err = pthread_create(&slot.thread, nullptr, entry, &slot);
        if (err != 0) {
            log_error("[hc] 探测线程创建失败: %s (%d)", rule->prefix, err);
            slot.running.store(false);
            slot.rule = nullptr;
            continue;
        }
        ++mgr->thread_count;
    }
    log_info("[hc] 已启动 %zu 个探测线程", mgr->thread_count);
    return true;
}

}  // namespace

void *healthcheck_thread_func(void *arg) {
    return checker_loop(static_cast<healthcheck_thread_t *>(arg), false);
}

// Clears the slots without joining anything, so it must not run on a manager whose threads are
// still going. healthcheck_start calls it itself.
void healthcheck_manager_init(healthcheck_manager_t *mgr) {
    if (mgr == nullptr) return;
    for (healthcheck_thread_t &slot : mgr->threads) {
        slot.thread = pthread_t{};
        slot.running.store(false);
        slot.rule = nullptr;
    }
    mgr->thread_count = 0;
}

bool healthcheck_start(healthcheck_manager_t *mgr, proxy_config_t *config) {
    return start_checkers(mgr, config, healthcheck_thread_func);
}

bool healthcheck_start_tls(healthcheck_manager_t *mgr, proxy_config_t *config) {
    return start_checkers(mgr, config, checker_thread_tls);
}

void healthcheck_quiet(healthcheck_manager_t *mgr) {
    if (mgr == nullptr) return;
    const size_t count = std::min<size_t>(mgr->thread_count, HEALTHCHECK_MAX_THREADS);
    std::lock_guard<std::mutex> lock(g_record_lock);
    for (size_t i = 0; i < count; ++i) mgr->threads[i].running.store(false);
}

void healthcheck_stop(healthcheck_manager_t *mgr) {
    if (mgr == nullptr) return;
    size_t count = std::min<size_t>(mgr->thread_count, HEALTHCHECK_MAX_THREADS);
    // Every thread is told first, so that they all end within one pass.
    healthcheck_quiet(mgr);
    for (size_t i = 0; i < count; ++i) {
        healthcheck_thread_t &slot = mgr->threads[i];
        // Every slot below thread_count holds a started, unjoined thread;
        // joining it even when its flag is already clear leaves none behind.
        pthread_join(slot.thread, nullptr);
        slot.rule = nullptr;
    }
    mgr->thread_count = 0;
}
