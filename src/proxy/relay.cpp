// The relays: the blocking relay behind proxy_forward and the event-driven
// exchange. See proxy.h.
#include "proxy/proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>

#include "base/clock.h"
#include "base/fdio.h"
#include "base/log.h"
#include "base/platform.h"
#include "proxy/proxy_internal.h"
#include "proxy/proxy_tls.h"
#include <sys/epoll.h>
#include <sys/uio.h>

#include <openssl/ssl.h>

#include "http/chunked.h"
#include "http/framing.h"
#include "http/http_internal.h"

// ---- relay ----

namespace {

// Longest target the request parser accepts (4095) plus a backend path
// (255) plus the terminator: a rewritten path is never cut.
constexpr size_t kPathCap = 4096 + 256;
// Request line, Host (255-character host), X-Forwarded-For, -Proto,
// Connection, Content-Type (1023) and Content-Length lines all fit.
constexpr size_t kHeadCap = kPathCap + 2048;

int64_t io_deadline() {
    return clock_now_ms() + proxy_io_timeout_ms();
}

int backend_send(int fd, proxy_tls_t *tls, const void *data, size_t len) {
    return tls != nullptr ? proxy_send_all_tls(tls, data, len) : send_all_fd(fd, data, len);
}

// One read from the backend: bytes (> 0), 0 when it closed, -1 on failure
// (errno ETIMEDOUT when nothing came within the I/O time-out). wait_first
// saves the read that would only say "not yet" right after a request went
// out.
ssize_t backend_read(int fd, proxy_tls_t *tls, char *buf, size_t cap, bool wait_first) {
    int64_t deadline = -1;
    if (wait_first && (tls == nullptr || SSL_pending(tls->ssl) == 0)) {
        deadline = io_deadline();
        const int w = fdio_wait(tls != nullptr ? tls->fd : fd, POLLIN, deadline);
        if (w == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (w < 0) return -1;
    }
    for (;;) {
        ssize_t n;
        int wait_on;
        short events = POLLIN;
        if (tls != nullptr) {
            n = proxy_tls_read(tls, buf, cap);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return -1;
            wait_on = tls->fd;
            if (SSL_want_write(tls->ssl)) events = POLLOUT;
        } else {
            n = recv(fd, buf, cap, MSG_DONTWAIT);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
            wait_on = fd;
        }
        if (deadline < 0) deadline = io_deadline();
        const int w = fdio_wait(wait_on, events, deadline);
        if (w == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (w < 0) return -1;
    }
}

// An idle pooled connection may have been closed by the backend while it
// sat in the pool; finding that out before sending keeps a request from
// going to a dead peer. Bytes waiting on an idle plain connection belong to
// no request, so such a connection is not used either.
bool idle_conn_alive(int fd, proxy_tls_t *tls) {
    const int s = tls != nullptr ? tls->fd : fd;
    char c;
    const ssize_t n = recv(s, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (n == 0) return false;
    return tls != nullptr;  // TLS records (a ticket, an alert) are the TLS layer's to read
}

// acquire_conn that passes over pooled connections found dead.
bool acquire_live(proxy_backend_t *b, int *fd, proxy_tls_t **tls, bool allow_reuse, bool *reused,
                  bool *timed_out) {
    for (size_t tries = 0; tries <= PROXY_POOL_MAX; ++tries) {
        if (!proxy_pool_acquire_conn(b, fd, tls, allow_reuse, reused, timed_out)) return false;
        if (!*reused || idle_conn_alive(*fd, *tls)) return true;
        proxy_pool_discard(b, *fd, *tls);
    }
    return proxy_pool_acquire_conn(b, fd, tls, false, reused, timed_out);
}

bool has_line_break(const char *s, size_t cap) {
    for (size_t i = 0; i < cap && s[i] != '\0'; ++i) {
        if (s[i] == '\r' || s[i] == '\n') return true;
    }
    return false;
}

bool request_unsafe(const http_request_t *req) {
    return has_line_break(req->path, sizeof req->path) ||
           has_line_break(req->content_type, sizeof req->content_type);
}

void rewrite_path_text(const char *req_path, size_t path_len, const proxy_rule_t *rule,
                       const proxy_backend_t *backend, char *out, size_t cap) {
    size_t prefix_len = strnlen(rule->prefix, sizeof rule->prefix);
    if (prefix_len > path_len) prefix_len = path_len;
    const char *rest = req_path + prefix_len;
    const size_t rest_len = path_len - prefix_len;
    const size_t base_len = strnlen(backend->path, sizeof backend->path);
    if (base_len > 0) {
        proxy_copy_text(out, cap, backend->path, base_len);
        const size_t used = strlen(out);
        proxy_copy_text(out + used, cap - used, rest, rest_len);
    } else if (rest_len > 0 && rest[0] == '/') {
        proxy_copy_text(out, cap, rest, rest_len);
    } else if (rest_len > 0) {
        // A prefix that ends inside a segment ("/api/" for "/api/users", or
        // "/api" for "/apix") leaves a rest without its slash; a target in
        // origin form must begin with one.
        out[0] = '/';
        proxy_copy_text(out + 1, cap - 1, rest, rest_len);
    } else {
        proxy_copy_text(out, cap, "/", 1);
    }
}

void rewrite_path(const http_request_t *req, const proxy_rule_t *rule,
                  const proxy_backend_t *backend, char *out, size_t cap) {
    rewrite_path_text(req->path, strnlen(req->path, sizeof req->path), rule, backend, out, cap);
}

// Appends to a fixed buffer; ok turns false (and stays) once a piece does not fit.
struct HeadWriter {
    char *out;
    size_t cap;
    size_t len = 0;
    bool ok = true;
    void put(std::string_view v) {
        if (!ok || v.size() >= cap - len) {
            ok = false;
            return;
        }
        memcpy(out + len, v.data(), v.size());
        len += v.size();
    }
    void put(long long v) {
        char digits[24];
        char *end = digits + sizeof digits, *p = end;
        const bool neg = v < 0;
        unsigned long long u = neg ? 0ull - static_cast<unsigned long long>(v)
                                   : static_cast<unsigned long long>(v);
        do {
            *--p = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0);
        if (neg) *--p = '-';
        put(std::string_view(p, static_cast<size_t>(end - p)));
    }
};

// The head sent to the backend; its length, or -1 when it cannot fit (it
// always fits with the sizes above; a cut head is never sent).
int build_backend_head(char *head, size_t cap, http_method_t method, const char *path,
                       const proxy_backend_t *backend, const char *addr, const char *content_type,
                       int64_t content_length) {
    if (cap == 0) return -1;
    HeadWriter w{head, cap};
    w.put(http_method_str(method));
    w.put(" ");
    w.put(path);
    w.put(" HTTP/1.1\r\nHost: ");
    w.put(backend->host);
    w.put(":");
    w.put(static_cast<long long>(backend->port));
    w.put("\r\nX-Forwarded-For: ");
    w.put(addr);
    w.put(backend->is_https ? "\r\nX-Forwarded-Proto: https\r\n"
                            : "\r\nX-Forwarded-Proto: http\r\n");
    w.put("Connection: keep-alive\r\n");
    if (content_type[0] != '\0') {
        w.put("Content-Type: ");
        w.put(content_type);
        w.put("\r\n");
    }
    if (content_length > 0) {
        w.put("Content-Length: ");
        w.put(static_cast<long long>(content_length));
        w.put("\r\n");
    }
    w.put("\r\n");
    if (!w.ok) return -1;
    head[w.len] = '\0';
    return static_cast<int>(w.len);
}

void client_address_text(const struct sockaddr *addr, char *out, size_t cap) {
    const char *text = nullptr;
    if (addr != nullptr && addr->sa_family == AF_INET) {
        text = inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(addr)->sin_addr, out,
                         static_cast<socklen_t>(cap));
    } else if (addr != nullptr && addr->sa_family == AF_INET6) {
        text = inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr, out,
                         static_cast<socklen_t>(cap));
    }
    if (text == nullptr) proxy_copy_text(out, cap, "unknown", 7);
}

enum class Step { kDone, kFailed, kStale };

// One exchange on one connection. The connection is released or discarded
// here, whatever the outcome.
Step relay_on(int client_fd, const http_request_t *req, proxy_backend_t *b, int fd,
              proxy_tls_t *tls, bool may_retry, const char *head, size_t head_len, const char *path,
              bool body_matches, proxy_attempt_t *a) {
    const bool https = b->is_https;
    if (backend_send(fd, tls, head, head_len) != 0) {
        const bool timed_out = errno == ETIMEDOUT;
        proxy_pool_discard(b, fd, tls);
        if (may_retry) return Step::kStale;
        if (https) {
            log_warn("转发请求头到 HTTPS 后端失败: %s:%d", b->host, b->port);
        } else {
            log_warn("转发请求头到后端失败: %s:%d", b->host, b->port);
        }
        a->timed_out = timed_out;
        a->backend_failed = true;
        return Step::kFailed;
    }
    if (req->body != nullptr && req->body_len > 0 &&
        backend_send(fd, tls, req->body, req->body_len) != 0) {
        const bool timed_out = errno == ETIMEDOUT;
        proxy_pool_discard(b, fd, tls);
        if (may_retry) return Step::kStale;
        log_warn(https ? "转发请求体到 HTTPS 后端失败" : "转发请求体到后端失败");
        a->timed_out = timed_out;
        a->backend_failed = true;
        return Step::kFailed;
    }
    a->request_sent = true;
    // A fully sent POST may have taken effect: it is never sent twice. When
    // it went out on a pooled connection that then turns out dead, the
    // backend most likely closed that connection while it was idle, which is
    // no fault of its own.
    const bool pooled_post = may_retry && req->method == HTTP_POST;
    if (req->method == HTTP_POST) may_retry = false;

    http_framing_t fr;
    http_framing_init(&fr, req->method == HTTP_HEAD);
    // buf[0, held) is the part of a head seen so far: it waits there until
    // the head is complete. Reads are at most PROXY_READ_CHUNK bytes.
    char buf[HTTP_ANSWER_HEAD_MAX];
    size_t held = 0;
    uint64_t received = 0;
    bool extra = false;
    for (;;) {
        const size_t room = sizeof buf - held;
        if (room == 0) {
            // Cannot happen: the framing refuses such a head first.
            proxy_pool_discard(b, fd, tls);
            log_warn("后端 %s:%d 响应格式错误", b->host, b->port);
            a->backend_failed = true;
            return Step::kFailed;
        }
        const ssize_t n = backend_read(
            fd, tls, buf + held, room < PROXY_READ_CHUNK ? room : PROXY_READ_CHUNK, received == 0);
        if (n > 0) {
            received += static_cast<uint64_t>(n);
            const size_t used = http_framing_feed(&fr, buf + held, static_cast<size_t>(n));
            a->status = fr.status;
            const size_t pending = http_framing_held(&fr);
            const size_t ready = held + used - pending;
            if (ready > 0) {
                if (send_all_fd(client_fd, buf, ready) != 0) {
                    // The backend answered; the client went away. The
                    // backend connection is mid-answer and cannot be reused.
                    proxy_pool_discard(b, fd, tls);
                    log_error("转发响应到客户端失败");
                    a->client_gone = true;
                    return Step::kFailed;
                }
                a->client_written = true;
                a->bytes += static_cast<int64_t>(ready);
                if (pending > 0) memmove(buf, buf + ready, pending);
            }
            held = pending;
            if (fr.error) {
                proxy_pool_discard(b, fd, tls);
                log_warn("后端 %s:%d 响应格式错误", b->host, b->port);
                a->backend_failed = true;
                return Step::kFailed;
            }
            if (fr.done) {
                // Decrypted bytes still held by the TLS layer are behind the
                // answer as well.
                extra =
                    used < static_cast<size_t>(n) || (tls != nullptr && SSL_pending(tls->ssl) > 0);
                break;
            }
            continue;
        }
        const bool timed_out = n < 0 && errno == ETIMEDOUT;
        if (n == 0 && http_framing_eof(&fr)) break;
        proxy_pool_discard(b, fd, tls);
        if (received == 0 && may_retry && !timed_out) return Step::kStale;
        if (timed_out) log_warn("后端 %s:%d 响应超时", b->host, b->port);
        a->timed_out = timed_out;
        a->backend_failed = !(received == 0 && pooled_post && !timed_out);
        return Step::kFailed;
    }

    a->ok = true;
    a->status = fr.status;
    a->client_keep = fr.persistent;
    log_debug("代理完成: %s -> 后端 %s:%d%s, 转发 %zd bytes", req->path, b->host, b->port, path,
              static_cast<ssize_t>(a->bytes));
    // Bytes behind the answer, or a body that disagreed with the
    // Content-Length sent, would put the next request on this connection out
    // of step.
    if (fr.persistent && !extra && body_matches) {
        proxy_pool_release(b, fd, tls);
    } else {
        proxy_pool_discard(b, fd, tls);
    }
    return Step::kDone;
}

// Folds one attempt's outcome into the request's result and the backend's
// health. true when the request is finished (served, or not to be tried
// again); *ret is then what the forwarding returns. *spent collects the
// backends at which this request timed out after it was sent (bit i:
// backends[i] of rule); they are not picked for it again.
bool conclude_attempt(proxy_result_t *r, http_method_t method, bool keep_alive,
                      const proxy_rule_t *rule, proxy_backend_t *b, const proxy_attempt_t &a,
                      bool ok, uint32_t *spent, int *ret) {
    r->status = a.status;
    r->bytes += a.bytes;
    r->client_written = r->client_written || a.client_written;
    *ret = 0;
    if (a.rejected) {
        r->rejected = true;
        return true;
    }
    if (ok) {
        proxy_update_health(b, true);
        r->backend = b;
        r->timed_out = false;
        const bool keep = keep_alive && a.client_keep;
        r->client_close = !keep;
        *ret = keep ? 1 : 0;
        return true;
    }
    if (a.client_gone) {
        // The backend did its part; the client is not to be answered.
        proxy_update_health(b, true);
        r->backend = b;
        r->timed_out = false;
        r->client_close = true;
        return true;
    }
    if (a.backend_failed) proxy_update_health(b, false);
    r->timed_out = a.timed_out;
    if (a.client_written) {
        // A second answer would follow the cut first one.
        r->backend = b;
        r->client_close = true;
        return true;
    }
    r->status = 0;
    if (a.request_sent && method == HTTP_POST) {
        log_warn("POST 请求已发送到后端 %s:%d，失败后不再重发", b->host, b->port);
        return true;
    }
    if (a.request_sent && a.timed_out) {
        // It got the request and let it wait out the whole time-out: sent
        // again, it would most likely hold the client as long once more.
        const ptrdiff_t i = b - rule->backends;
        if (i >= 0 && i < PROXY_MAX_BACKENDS) *spent |= 1u << i;
        log_warn("请求在后端 %s:%d 超时，不再重发到该后端", b->host, b->port);
    }
    return false;
}

}  // namespace

int send_all_fd(int fd, const void *data, size_t len) {
    return fdio_send_all(fd, data, len, proxy_io_timeout_ms());
}

int proxy_send_all_tls(proxy_tls_t *t, const void *data, size_t len) {
    if (len == 0) return 0;
    if (t == nullptr || data == nullptr) return -1;
    const char *p = static_cast<const char *>(data);
    size_t off = 0;
    while (off < len) {
        const ssize_t n = proxy_tls_write(t, p + off, len - off);
        if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) {
            errno = EPIPE;
            return -1;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return -1;
        const short events = SSL_want_read(t->ssl) ? POLLIN : POLLOUT;
        const int w = fdio_wait(t->fd, events, io_deadline());
        if (w == 0) errno = ETIMEDOUT;
        if (w <= 0) return -1;
    }
    return 0;
}

bool proxy_relay_backend(int client_fd, const http_request_t *req, const proxy_rule_t *rule,
                         proxy_backend_t *backend, const struct sockaddr *client_addr,
                         proxy_attempt_t *attempt) {
    proxy_attempt_t local;
    proxy_attempt_t *a = attempt != nullptr ? attempt : &local;
    *a = proxy_attempt_t{};
    if (req == nullptr || rule == nullptr || backend == nullptr) return false;
    if (request_unsafe(req)) {
        a->rejected = true;
        return false;
    }

    char path[kPathCap];
    rewrite_path(req, rule, backend, path, sizeof path);
    char addr[64];
    client_address_text(client_addr, addr, sizeof addr);

    char head[kHeadCap];
    const int head_len = build_backend_head(head, sizeof head, req->method, path, backend, addr,
                                            req->content_type, req->content_length);
    if (head_len < 0) {
        a->rejected = true;
        return false;
    }

    const int64_t body_sent =
        req->body != nullptr && req->body_len > 0 ? static_cast<int64_t>(req->body_len) : 0;
    const int64_t body_announced = req->content_length > 0 ? req->content_length : 0;
    const bool body_matches = body_sent == body_announced;

    // Round 0 may use a pooled connection; when that one fails before the
    // first answer byte, round 1 repeats the exchange once on a new one.
    for (int round = 0; round < 2; ++round) {
        int fd = -1;
        proxy_tls_t *tls = nullptr;
        bool reused = false;
        bool timed_out = false;
        if (!acquire_live(backend, &fd, &tls, round == 0, &reused, &timed_out)) {
            log_warn("后端 %s:%d 连接失败（连接池）", backend->host, backend->port);
            *a = proxy_attempt_t{};
            a->backend_failed = true;
            a->timed_out = timed_out;
            return false;
        }
        *a = proxy_attempt_t{};
        const Step step = relay_on(client_fd, req, backend, fd, tls, reused && round == 0, head,
                                   static_cast<size_t>(head_len), path, body_matches, a);
        if (step == Step::kDone) return true;
        if (step == Step::kFailed) return false;
        log_debug("连接池连接已失效，重新连接: %s:%d", backend->host, backend->port);
    }
    a->backend_failed = true;
    return false;
}

int proxy_forward(int client_fd, const http_request_t *req, proxy_rule_t *rule,
                  const struct sockaddr *client_addr, proxy_result_t *result) {
    proxy_result_t local;
    proxy_result_t *r = result != nullptr ? result : &local;
    *r = proxy_result_t{};
    if (rule == nullptr || rule->backend_count == 0) {
        log_error("代理规则无后端");
        return 0;
    }
    if (req == nullptr) return 0;
    if (request_unsafe(req)) {
        r->rejected = true;
        return 0;
    }

    uint32_t spent = 0;
    auto attempt_on = [&](proxy_backend_t *b, int *ret) -> bool {
        proxy_attempt_t a;
        r->attempts++;
        const bool ok = proxy_relay_backend(client_fd, req, rule, b, client_addr, &a);
        return conclude_attempt(r, req->method, req->keep_alive, rule, b, a, ok, &spent, ret);
    };

    int ret = 0;
    for (size_t i = 0; i <= rule->backend_count; ++i) {
        proxy_backend_t *b = proxy_pick_skipping(rule, true, spent);
        if (b == nullptr) break;
        if (attempt_on(b, &ret)) return ret;
    }
    proxy_backend_t *b = proxy_pick_skipping(rule, false, spent);
    if (b != nullptr && attempt_on(b, &ret)) return ret;
    log_error("所有后端均不可用: %s", rule->prefix);
    return 0;
}

// ---- event-driven relay ----

namespace {

std::atomic<int> g_backend_keepalive{PROXY_KEEPALIVE_DEFAULT};

// One idle backend connection kept by a thread.
struct IdleConn {
    int fd;
    int64_t since_ms;  // monotonic time of its release
    bool registered;   // already handed out for waiting once
};

// The calling thread's idle connections of one backend, most recent last.
// A record at the address of a destroyed configuration's backend must not
// get its connections: the host and port are compared as well.
struct IdleList {
    const proxy_backend_t *backend = nullptr;
    uint16_t port = 0;
    char host[256] = {};
    IdleConn *items = nullptr;
    size_t count = 0;
    size_t cap = 0;
};

struct IdleStore {
    IdleList lists[PROXY_MAX_RULES * PROXY_MAX_BACKENDS];
    size_t used = 0;

    IdleStore() = default;
    IdleStore(const IdleStore &) = delete;
    IdleStore &operator=(const IdleStore &) = delete;
    ~IdleStore() {
        drop();
        for (IdleList &l : lists) delete[] l.items;
    }
    void drop() {
        for (size_t i = 0; i < used; ++i) {
            for (size_t k = 0; k < lists[i].count; ++k) tarvel_socket_close(lists[i].items[k].fd);
            lists[i].count = 0;
        }
    }
    IdleList *find(const proxy_backend_t *b, bool create) {
        for (size_t i = 0; i < used; ++i) {
            IdleList &l = lists[i];
            if (l.backend == b && l.port == b->port && strcmp(l.host, b->host) == 0) return &l;
        }
        if (!create) return nullptr;
        // A list whose backend is gone (same address, other host) is taken over.
        IdleList *l = nullptr;
        for (size_t i = 0; i < used && l == nullptr; ++i) {
            if (lists[i].backend == b) l = &lists[i];
        }
        if (l == nullptr && used < sizeof lists / sizeof lists[0]) l = &lists[used++];
        if (l == nullptr) {
            // More backends than any configuration has: the least useful list goes.
            l = &lists[0];
        }
        for (size_t k = 0; k < l->count; ++k) tarvel_socket_close(l->items[k].fd);
        l->count = 0;
        l->backend = b;
        l->port = b->port;
        proxy_copy_text(l->host, sizeof l->host, b->host, strnlen(b->host, sizeof b->host));
        return l;
    }
};

thread_local IdleStore t_idle;

// Reports of events on kept connections, one bit per descriptor; a
// descriptor beyond the table is always checked.
constexpr size_t kEventBits = size_t{1} << 20;
std::atomic<uint64_t> g_idle_events[kEventBits / 64];

// Clears the report of fd and tells whether there was one.
bool idle_event_take(int fd) {
    if (fd < 0 || static_cast<size_t>(fd) >= kEventBits) return true;
    const uint64_t bit = uint64_t{1} << (fd % 64);
    std::atomic<uint64_t> &word = g_idle_events[fd / 64];
    if ((word.load(std::memory_order_relaxed) & bit) == 0) return false;
    return (word.fetch_and(~bit, std::memory_order_acq_rel) & bit) != 0;
}

// Takes the youngest idle connection of b that is still open; older ones
// beyond the age limit are closed on the way. must_check: the request may
// not be sent twice, so a dead connection must be found before it is used.
bool idle_take(proxy_backend_t *b, int64_t now, bool must_check, int *fd, bool *registered) {
    IdleList *l = t_idle.find(b, false);
    if (l == nullptr) return false;
    while (l->count > 0) {
        const IdleConn c = l->items[--l->count];
        if (now - c.since_ms > PROXY_POOL_IDLE_MS) {
            // Everything below is older still.
            tarvel_socket_close(c.fd);
            while (l->count > 0) tarvel_socket_close(l->items[--l->count].fd);
            return false;
        }
        // A connection that had no event since it was kept is as it was
        // left; should the backend have closed it just now, the request is
        // sent once more on a new one.
        const bool reported = idle_event_take(c.fd) || !c.registered;
        if ((reported || must_check) && !idle_conn_alive(c.fd, nullptr)) {
            tarvel_socket_close(c.fd);
            continue;
        }
        *fd = c.fd;
        *registered = c.registered;
        return true;
    }
    return false;
}

void idle_put(proxy_backend_t *b, int fd, bool registered, int64_t now) {
    const int limit = g_backend_keepalive.load(std::memory_order_relaxed);
    IdleList *l = limit > 0 ? t_idle.find(b, true) : nullptr;
    if (l != nullptr && l->cap < static_cast<size_t>(limit)) {
        auto *items = new (std::nothrow) IdleConn[static_cast<size_t>(limit)];
        if (items != nullptr) {
            for (size_t k = 0; k < l->count; ++k) items[k] = l->items[k];
            delete[] l->items;
            l->items = items;
            l->cap = static_cast<size_t>(limit);
        }
    }
    if (l == nullptr || l->count >= l->cap || l->count >= static_cast<size_t>(limit)) {
        tarvel_socket_close(fd);
        return;
    }
    l->items[l->count++] = IdleConn{fd, now, registered};
}

enum class Phase : uint8_t { kConnect, kSend, kRecv, kClient, kSplice, kDone };

// Once a step has spliced this much of one answer, the worker moves on.
constexpr size_t kSpliceStepBytes = 128 * 1024;
// The pipe holds this much (the kernel's default is 64 KiB): fewer calls per
// answer. Where the per-user pipe limits refuse it, the default stays.
constexpr int kPipeBytes = 256 * 1024;

}  // namespace

struct proxy_exchange_t {
    // The request, as far as the relay needs it.
    http_method_t method;
    bool keep_alive;
    int64_t content_length;
    char *body;
    size_t body_len;
    size_t path_len;
    char path[sizeof(http_request_t::path)];
    char content_type[sizeof(http_request_t::content_type)];
    char addr[64];
    proxy_rule_t *rule;
    int client_fd;
    bool body_matches;
    // Failover.
    proxy_result_t result;
    size_t picks;      // healthy picks made
    bool last_resort;  // the pick over all backends was made
    uint32_t spent;    // backends not to be picked again (see conclude_attempt)
    // The current attempt.
    proxy_backend_t *b;
    proxy_attempt_t a;
    int round;  // 0: a kept connection may be used; 1: the one retry on a new one
    int fd;
    bool reused;
    bool registered;
    // The caller's poller may be edge-triggered: a readiness it reported is
    // not reported again, so the exchange keeps what it was told.
    bool b_input;  // input or a hang-up was reported and not read to EAGAIN yet
    bool b_hup;    // the backend's hang-up (or an error) was reported
    bool may_retry;
    bool pooled_post;
    Phase phase;
    size_t head_len;
    size_t sent;  // of head and body together
    uint64_t received;
    size_t held;        // buf[0, held): the part of a head seen so far, not yet written
    size_t chunk_len;   // held bytes and the bytes of the last read behind them
    size_t chunk_used;  // of them, bytes to write to the client
    size_t pend_off;    // bytes of the answer not yet written: [pend_off, chunk_used)
    size_t hold_next;   // bytes behind chunk_used of a head not complete yet
    proxy_exchange_wait_t wait;
    // Body bytes go backend -> pipe -> client without a copy through buf.
    int pipe_fd[2] = {-1, -1};
    size_t in_pipe = 0;     // spliced from the backend, not yet to the client
    size_t step_bytes = 0;  // spliced in this step
    bool no_splice = false;  // the kernel refused: copy
    http_framing_t fr;
    char rpath[kPathCap];
    char head[kHeadCap];
    char buf[PROXY_RELAY_BUF];
    ~proxy_exchange_t() {
        if (pipe_fd[0] >= 0) close(pipe_fd[0]);
        if (pipe_fd[1] >= 0) close(pipe_fd[1]);
    }
};

namespace {

// Records given back, kept for the next exchanges of the thread.
struct ExchangeFreeList {
    // Enough for the exchanges a worker starts between two of its events;
    // more would keep about 80 KiB each after a burst.
    proxy_exchange_t *items[16];
    size_t count = 0;
    ExchangeFreeList() = default;
    ExchangeFreeList(const ExchangeFreeList &) = delete;
    ExchangeFreeList &operator=(const ExchangeFreeList &) = delete;
    ~ExchangeFreeList() {
        while (count > 0) delete items[--count];
    }
};
thread_local ExchangeFreeList t_free_exchanges;

constexpr int kWait = -1;

// Steps get the caller's poller events, from poll or from epoll.
static_assert(POLLIN == EPOLLIN && POLLOUT == EPOLLOUT && POLLRDHUP == EPOLLRDHUP &&
              POLLHUP == EPOLLHUP && POLLERR == EPOLLERR);

void ex_close_backend(proxy_exchange_t *x) {
    if (x->fd >= 0) tarvel_socket_close(x->fd);
    x->fd = -1;
    x->registered = false;
}

int ex_wait(proxy_exchange_t *x, Phase phase, int fd, uint32_t events, int64_t deadline) {
    x->phase = phase;
    x->wait.fd = fd;
    x->wait.events = events;
    x->wait.deadline = deadline;
    x->wait.backend = fd == x->fd;
    x->wait.fd_new = x->wait.backend && !x->registered;
    if (x->wait.backend) x->registered = true;
    return kWait;
}

void ex_close_pipe(proxy_exchange_t *x) {
    if (x->pipe_fd[0] >= 0) close(x->pipe_fd[0]);
    if (x->pipe_fd[1] >= 0) close(x->pipe_fd[1]);
    x->pipe_fd[0] = x->pipe_fd[1] = -1;
    x->in_pipe = 0;
}

int ex_finish(proxy_exchange_t *x, int ret) {
    ex_close_backend(x);
    // A pipe kept between exchanges would look like a leak to whoever
    // counts the descriptors of an idle server; a new one costs little next
    // to the body it moves.
    ex_close_pipe(x);
    free(x->body);
    x->body = nullptr;
    x->body_len = 0;
    x->phase = Phase::kDone;
    return ret;
}

int ex_next_pick(proxy_exchange_t *x, int64_t now);
int ex_open(proxy_exchange_t *x, int64_t now);
int ex_send(proxy_exchange_t *x, int64_t now);
int ex_recv(proxy_exchange_t *x, int64_t now);

// The attempt is over: fold it in, then finish or try the next pick.
int ex_attempt_over(proxy_exchange_t *x, bool ok, int64_t now) {
    int ret = 0;
    if (conclude_attempt(&x->result, x->method, x->keep_alive, x->rule, x->b, x->a, ok, &x->spent,
                         &ret))
        return ex_finish(x, ret);
    return ex_next_pick(x, now);
}

// The attempt failed before anything happened on its connection that makes
// a retry unsafe; a kept connection that turned out dead is replaced once.
int ex_stale_or_fail(proxy_exchange_t *x, int64_t now) {
    ex_close_backend(x);
    if (x->may_retry && x->round == 0) {
        log_debug("连接池连接已失效，重新连接: %s:%d", x->b->host, x->b->port);
        x->round = 1;
        return ex_open(x, now);
    }
    return ex_attempt_over(x, false, now);
}

int ex_connect_failed(proxy_exchange_t *x, bool timed_out, int64_t now) {
    proxy_backend_t *b = x->b;
    ex_close_backend(x);
    log_warn("连接后端失败: %s:%d", b->host, b->port);
    log_warn("连接池新建连接失败: %s:%d", b->host, b->port);
    log_warn("后端 %s:%d 连接失败（连接池）", b->host, b->port);
    x->a = proxy_attempt_t{};
    x->a.backend_failed = true;
    x->a.timed_out = timed_out;
    return ex_attempt_over(x, false, now);
}

// Obtains a connection for the current round: a kept one (round 0), else a
// new one whose connect goes on in the background.
int ex_open(proxy_exchange_t *x, int64_t now) {
    proxy_backend_t *b = x->b;
    x->a = proxy_attempt_t{};
    x->fd = -1;
    x->reused = false;
    x->registered = false;
    x->b_input = false;
    x->b_hup = false;
    x->sent = 0;
    x->received = 0;
    if (x->round == 0 && idle_take(b, now, x->method == HTTP_POST, &x->fd, &x->registered)) {
        x->reused = true;
        x->may_retry = true;
        log_debug("连接池复用: %s:%d (fd=%d, tls=%p)", b->host, b->port, x->fd, nullptr);
        return ex_send(x, now);
    }
    x->may_retry = false;
    uint32_t addr_be = 0;
    if (tarvel_resolve_ipv4(b->host, &addr_be) != 0) {
        log_error("无法解析主机: %s", b->host);
        log_warn("连接池新建连接失败: %s:%d", b->host, b->port);
        log_warn("后端 %s:%d 连接失败（连接池）", b->host, b->port);
        x->a.backend_failed = true;
        return ex_attempt_over(x, false, now);
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_error("创建 socket 失败");
        log_warn("连接池新建连接失败: %s:%d", b->host, b->port);
        log_warn("后端 %s:%d 连接失败（连接池）", b->host, b->port);
        x->a.backend_failed = true;
        return ex_attempt_over(x, false, now);
    }
    x->fd = fd;
    idle_event_take(fd);  // a report for an earlier connection of this number
    // The head and the body may leave in separate writes; without this the
    // body would wait for the delayed acknowledgement of the head.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(b->port);
    sa.sin_addr.s_addr = addr_be;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) == 0) {
        log_debug("连接池新建: %s:%d (fd=%d, tls=%p)", b->host, b->port, fd, nullptr);
        return ex_send(x, now);
    }
    if (errno != EINPROGRESS && errno != EINTR) return ex_connect_failed(x, false, now);
    return ex_wait(x, Phase::kConnect, fd, POLLOUT, now + proxy_connect_timeout_ms());
}

int ex_connected(proxy_exchange_t *x, int64_t now) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(x->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return ex_connect_failed(x, false, now);
    log_debug("连接池新建: %s:%d (fd=%d, tls=%p)", x->b->host, x->b->port, x->fd, nullptr);
    return ex_send(x, now);
}

int ex_send_failed(proxy_exchange_t *x, bool timed_out, int64_t now) {
    const bool head_out = x->sent >= x->head_len;
    if (!x->may_retry) {
        if (!head_out) {
            log_warn("转发请求头到后端失败: %s:%d", x->b->host, x->b->port);
        } else {
            log_warn("转发请求体到后端失败");
        }
        x->a.timed_out = timed_out;
        x->a.backend_failed = true;
    }
    return ex_stale_or_fail(x, now);
}

// Head and body in one write where the socket takes them.
int ex_send(proxy_exchange_t *x, int64_t now) {
    x->phase = Phase::kSend;
    const size_t total = x->head_len + x->body_len;
    while (x->sent < total) {
        iovec iov[2];
        int n_iov = 0;
        if (x->sent < x->head_len) {
            iov[n_iov++] = iovec{x->head + x->sent, x->head_len - x->sent};
            if (x->body_len > 0) iov[n_iov++] = iovec{x->body, x->body_len};
        } else {
            const size_t off = x->sent - x->head_len;
            iov[n_iov++] = iovec{x->body + off, x->body_len - off};
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(n_iov);
        const ssize_t n = sendmsg(x->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            x->sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return ex_wait(x, Phase::kSend, x->fd, POLLOUT, now + proxy_io_timeout_ms());
        }
        return ex_send_failed(x, false, now);
    }
    x->a.request_sent = true;
    // A fully sent POST may have taken effect: it is never sent twice. When
    // it went out on a kept connection that then turns out dead, the backend
    // most likely closed that connection while it was idle, which is no
    // fault of its own.
    x->pooled_post = x->may_retry && x->method == HTTP_POST;
    if (x->method == HTTP_POST) x->may_retry = false;
    http_framing_init(&x->fr, x->method == HTTP_HEAD);
    x->held = 0;
    x->hold_next = 0;
    x->no_splice = false;
    // The answer cannot be there yet, unless the backend spoke or closed
    // early (reported once, while the request went out): wait for it instead
    // of reading "not yet".
    if (x->b_input) return ex_recv(x, now);
    return ex_wait(x, Phase::kRecv, x->fd, POLLIN, now + proxy_io_timeout_ms());
}

// The answer is complete.
int ex_done(proxy_exchange_t *x, bool extra, int64_t now) {
    proxy_backend_t *b = x->b;
    x->a.ok = true;
    x->a.status = x->fr.status;
    x->a.client_keep = x->fr.persistent;
    log_debug("代理完成: %s -> 后端 %s:%d%s, 转发 %zd bytes", x->path, b->host, b->port, x->rpath,
              static_cast<ssize_t>(x->a.bytes));
    // Bytes behind the answer, or a body that disagreed with the
    // Content-Length sent, would put the next request on this connection out
    // of step.
    if (x->fr.persistent && !extra && x->body_matches) {
        idle_put(b, x->fd, x->registered, now);
        x->fd = -1;
        x->registered = false;
    } else {
        ex_close_backend(x);
    }
    return ex_attempt_over(x, true, now);
}

// Writes the rest of the last chunk to the client, then decides on the
// chunk's framing.
int ex_flush(proxy_exchange_t *x, int64_t now) {
    while (x->pend_off < x->chunk_used) {
        const ssize_t n = send(x->client_fd, x->buf + x->pend_off, x->chunk_used - x->pend_off,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            x->pend_off += static_cast<size_t>(n);
            x->a.client_written = true;
            x->a.bytes += n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return ex_wait(x, Phase::kClient, x->client_fd, POLLOUT, now + proxy_io_timeout_ms());
        }
        // The backend answered; the client went away. The backend
        // connection is mid-answer and cannot be reused.
        ex_close_backend(x);
        log_error("转发响应到客户端失败");
        x->a.client_gone = true;
        return ex_attempt_over(x, false, now);
    }
    if (x->fr.error) {
        ex_close_backend(x);
        log_warn("后端 %s:%d 响应格式错误", x->b->host, x->b->port);
        x->a.backend_failed = true;
        return ex_attempt_over(x, false, now);
    }
    if (x->fr.done) return ex_done(x, x->chunk_used < x->chunk_len, now);
    if (x->hold_next > 0 && x->chunk_used > 0)
        memmove(x->buf, x->buf + x->chunk_used, x->hold_next);
    x->held = x->hold_next;
    // A short read has emptied the socket, and what arrives later is
    // reported anew: wait rather than read "not yet". A hang-up that came
    // with the bytes just read is not reported again, so its end is read now.
    if (x->chunk_len < sizeof x->buf && !x->b_hup) {
        x->b_input = false;
        return ex_wait(x, Phase::kRecv, x->fd, POLLIN, now + proxy_io_timeout_ms());
    }
    return ex_recv(x, now);
}

int ex_read_failed(proxy_exchange_t *x, bool timed_out, int64_t now) {
    ex_close_backend(x);
    if (x->received == 0 && x->may_retry && !timed_out) return ex_stale_or_fail(x, now);
    if (timed_out) log_warn("后端 %s:%d 响应超时", x->b->host, x->b->port);
    x->a.timed_out = timed_out;
    x->a.backend_failed = !(x->received == 0 && x->pooled_post && !timed_out);
    return ex_attempt_over(x, false, now);
}

// Long bodies (and long chunks) go from the backend to the client through a
// pipe, never copied through user space; what a read or two can take goes
// the copy path, which also takes the last byte, so that the framing sees
// the end itself.
bool ex_can_splice(const proxy_exchange_t *x) {
    return !x->no_splice && x->held == 0 &&
           http_framing_body_left(&x->fr) > (x->pipe_fd[0] >= 0 ? 1 : sizeof x->buf);
}

int ex_client_gone(proxy_exchange_t *x, int64_t now) {
    ex_close_backend(x);
    if (x->in_pipe > 0) ex_close_pipe(x);
    log_error("转发响应到客户端失败");
    x->a.client_gone = true;
    return ex_attempt_over(x, false, now);
}

int ex_splice(proxy_exchange_t *x, int64_t now) {
    if (x->pipe_fd[0] < 0) {
        if (pipe2(x->pipe_fd, O_NONBLOCK | O_CLOEXEC) != 0) {
            x->pipe_fd[0] = x->pipe_fd[1] = -1;
            x->no_splice = true;
            return ex_recv(x, now);
        }
        (void)fcntl(x->pipe_fd[1], F_SETPIPE_SZ, kPipeBytes);
    }
    for (;;) {
        if (x->in_pipe > 0) {
            const ssize_t n = splice(x->pipe_fd[0], nullptr, x->client_fd, nullptr, x->in_pipe,
                                     SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n > 0) {
                x->in_pipe -= static_cast<size_t>(n);
                x->step_bytes += static_cast<size_t>(n);
                x->a.client_written = true;
                x->a.bytes += n;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN)
                return ex_wait(x, Phase::kSplice, x->client_fd, POLLOUT,
                               now + proxy_io_timeout_ms());
            return ex_client_gone(x, now);
        }
        if (!ex_can_splice(x)) return ex_recv(x, now);
        // Without a copy to slow it, one long answer would keep its worker
        // from every other connection until it ends. Waiting for room at the
        // client yields: that wait is reported at once when there is room,
        // unlike the edge-triggered backend, which may have nothing new to
        // report for the bytes it already holds.
        if (x->step_bytes >= kSpliceStepBytes)
            return ex_wait(x, Phase::kSplice, x->client_fd, POLLOUT, now + proxy_io_timeout_ms());
        const ssize_t n = splice(x->fd, nullptr, x->pipe_fd[1], nullptr,
                                 static_cast<size_t>(http_framing_body_left(&x->fr) - 1),
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
            x->received += static_cast<uint64_t>(n);
            http_framing_skip(&x->fr, static_cast<uint64_t>(n));
            x->in_pipe = static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            x->b_input = false;
            return ex_wait(x, Phase::kRecv, x->fd, POLLIN, now + proxy_io_timeout_ms());
        }
        // Refused (EINVAL, ENOSYS), or the backend closed or failed in the
        // middle of the body: the copy path goes on, or reads the same end
        // and reports it.
        x->no_splice = true;
        return ex_recv(x, now);
    }
}

int ex_recv(proxy_exchange_t *x, int64_t now) {
    if (ex_can_splice(x)) return ex_splice(x, now);
    static_assert(PROXY_RELAY_BUF >= HTTP_ANSWER_HEAD_MAX, "a held head must fit");
    for (;;) {
        const size_t room = sizeof x->buf - x->held;
        if (room == 0) {
            // Cannot happen: the framing refuses such a head first.
            ex_close_backend(x);
            log_warn("后端 %s:%d 响应格式错误", x->b->host, x->b->port);
            x->a.backend_failed = true;
            return ex_attempt_over(x, false, now);
        }
        const ssize_t n = recv(x->fd, x->buf + x->held, room, MSG_DONTWAIT);
        if (n > 0) {
            x->received += static_cast<uint64_t>(n);
            const size_t used =
                http_framing_feed(&x->fr, x->buf + x->held, static_cast<size_t>(n));
            x->hold_next = http_framing_held(&x->fr);
            x->chunk_len = x->held + static_cast<size_t>(n);
            x->chunk_used = x->held + used - x->hold_next;
            x->pend_off = 0;
            x->a.status = x->fr.status;
            return ex_flush(x, now);
        }
        if (n == 0) {
            if (http_framing_eof(&x->fr)) {
                ex_close_backend(x);
                return ex_done(x, false, now);
            }
            return ex_read_failed(x, false, now);
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            x->b_input = false;
            return ex_wait(x, Phase::kRecv, x->fd, POLLIN, now + proxy_io_timeout_ms());
        }
        return ex_read_failed(x, false, now);
    }
}

int ex_begin(proxy_exchange_t *x, proxy_backend_t *b, int64_t now) {
    x->b = b;
    x->result.attempts++;
    x->round = 0;
    x->a = proxy_attempt_t{};
    rewrite_path_text(x->path, x->path_len, x->rule, b, x->rpath, sizeof x->rpath);
    const int n = build_backend_head(x->head, sizeof x->head, x->method, x->rpath, b, x->addr,
                                     x->content_type, x->content_length);
    if (n < 0) {
        x->a.rejected = true;
        return ex_attempt_over(x, false, now);
    }
    x->head_len = static_cast<size_t>(n);
    return ex_open(x, now);
}

// The healthy picks first (at most backend_count + 1 of them), then one
// over all backends.
int ex_next_pick(proxy_exchange_t *x, int64_t now) {
    if (x->picks <= x->rule->backend_count) {
        x->picks++;
        proxy_backend_t *b = proxy_pick_skipping(x->rule, true, x->spent);
        if (b != nullptr) return ex_begin(x, b, now);
        x->picks = x->rule->backend_count + 1;
    }
    if (!x->last_resort) {
        x->last_resort = true;
        proxy_backend_t *b = proxy_pick_skipping(x->rule, false, x->spent);
        if (b != nullptr) return ex_begin(x, b, now);
    }
    log_error("所有后端均不可用: %s", x->rule->prefix);
    return ex_finish(x, 0);
}

int ex_report(proxy_exchange_t *x, int ret, proxy_exchange_wait_t *wait, proxy_result_t *result) {
    if (ret == kWait) {
        if (wait != nullptr) *wait = x->wait;
    } else if (result != nullptr) {
        *result = x->result;
    }
    return ret;
}

}  // namespace

bool proxy_rule_plain(const proxy_rule_t *rule) {
    if (rule == nullptr) return false;
    for (size_t i = 0; i < rule->backend_count && i < PROXY_MAX_BACKENDS; ++i) {
        if (rule->backends[i].is_https) return false;
    }
    return true;
}

void proxy_set_backend_keepalive(int per_backend) {
    if (per_backend < 0) return;
    if (per_backend > PROXY_KEEPALIVE_MAX) per_backend = PROXY_KEEPALIVE_MAX;
    g_backend_keepalive.store(per_backend, std::memory_order_relaxed);
}

int proxy_backend_keepalive(void) {
    return g_backend_keepalive.load(std::memory_order_relaxed);
}

void proxy_exchange_drop_idle(void) {
    t_idle.drop();
}

void proxy_backend_event(int fd) {
    if (fd < 0 || static_cast<size_t>(fd) >= kEventBits) return;
    g_idle_events[fd / 64].fetch_or(uint64_t{1} << (fd % 64), std::memory_order_acq_rel);
}

proxy_exchange_t *proxy_exchange_new(void) {
    ExchangeFreeList &fl = t_free_exchanges;
    proxy_exchange_t *x = fl.count > 0 ? fl.items[--fl.count] : new (std::nothrow) proxy_exchange_t;
    if (x == nullptr) return nullptr;
    x->fd = -1;
    x->body = nullptr;
    x->body_len = 0;
    x->registered = false;
    x->phase = Phase::kDone;
    x->method = HTTP_UNKNOWN;
    x->path[0] = '\0';
    return x;
}

http_method_t proxy_exchange_method(const proxy_exchange_t *x) {
    return x != nullptr ? x->method : HTTP_UNKNOWN;
}

const char *proxy_exchange_path(const proxy_exchange_t *x) {
    return x != nullptr ? x->path : "";
}

void proxy_exchange_free(proxy_exchange_t *x) {
    if (x == nullptr) return;
    ex_close_backend(x);
    ex_close_pipe(x);
    free(x->body);
    x->body = nullptr;
    x->body_len = 0;
    x->phase = Phase::kDone;
    ExchangeFreeList &fl = t_free_exchanges;
    if (fl.count < sizeof fl.items / sizeof fl.items[0]) {
        fl.items[fl.count++] = x;
    } else {
        delete x;
    }
}

int proxy_exchange_start(proxy_exchange_t *x, int client_fd, http_request_t *req,
                         proxy_rule_t *rule, const struct sockaddr *client_addr, int64_t now_ms,
                         proxy_exchange_wait_t *wait, proxy_result_t *result) {
    if (result != nullptr) *result = proxy_result_t{};
    if (x == nullptr) return 0;
    ex_close_backend(x);
    free(x->body);
    x->body = nullptr;
    x->body_len = 0;
    x->result = proxy_result_t{};
    x->phase = Phase::kDone;
    if (rule == nullptr || rule->backend_count == 0) {
        log_error("代理规则无后端");
        return 0;
    }
    if (req == nullptr) return 0;
    if (request_unsafe(req)) {
        x->result.rejected = true;
        return ex_report(x, 0, wait, result);
    }
    x->method = req->method;
    x->keep_alive = req->keep_alive;
    x->content_length = req->content_length;
    x->body = req->body;
    x->body_len = req->body != nullptr ? req->body_len : 0;
    req->body = nullptr;
    req->body_len = 0;
    x->path_len = strnlen(req->path, sizeof req->path);
    proxy_copy_text(x->path, sizeof x->path, req->path, x->path_len);
    proxy_copy_text(x->content_type, sizeof x->content_type, req->content_type,
              strnlen(req->content_type, sizeof req->content_type));
    client_address_text(client_addr, x->addr, sizeof x->addr);
    x->rule = rule;
    x->client_fd = client_fd;
    const int64_t announced = x->content_length > 0 ? x->content_length : 0;
    x->body_matches = static_cast<int64_t>(x->body_len) == announced;
    x->picks = 0;
    x->last_resort = false;
    x->spent = 0;
    x->b = nullptr;
    return ex_report(x, ex_next_pick(x, now_ms), wait, result);
}

int proxy_exchange_step(proxy_exchange_t *x, uint32_t events, int64_t now_ms,
                        proxy_exchange_wait_t *wait, proxy_result_t *result) {
    if (x == nullptr) return 0;
    if (x->phase == Phase::kDone) return ex_report(x, 0, wait, result);
    const bool expired = events == 0 && now_ms >= x->wait.deadline;
    if (events == 0 && !expired) return ex_report(x, kWait, wait, result);
    if (events != 0 && x->wait.backend) {
        if ((events & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0) x->b_input = true;
        if ((events & (POLLRDHUP | POLLHUP | POLLERR)) != 0) x->b_hup = true;
    }
    x->step_bytes = 0;
    int ret = 0;
    switch (x->phase) {
        case Phase::kConnect:
            ret = expired ? ex_connect_failed(x, true, now_ms) : ex_connected(x, now_ms);
            break;
        case Phase::kSend:
            ret = expired ? ex_send_failed(x, true, now_ms) : ex_send(x, now_ms);
            break;
        case Phase::kRecv:
            if (expired) {
                ex_close_backend(x);
                ret = ex_read_failed(x, true, now_ms);
            } else {
                ret = ex_recv(x, now_ms);
            }
            break;
        case Phase::kSplice:
            ret = expired ? ex_client_gone(x, now_ms) : ex_splice(x, now_ms);
            break;
        case Phase::kClient:
            if (expired) {
                ex_close_backend(x);
                log_error("转发响应到客户端失败");
                x->a.client_gone = true;
                ret = ex_attempt_over(x, false, now_ms);
            } else {
                ret = ex_flush(x, now_ms);
            }
            break;
        case Phase::kDone:
            break;
    }
    return ex_report(x, ret, wait, result);
}

