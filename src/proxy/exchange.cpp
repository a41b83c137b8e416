// The exchange: the one relay state machine behind every forwarded request,
// driven by readiness (an event loop's steps, or the blocking drivers of
// forward.cpp). See proxy.h.
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/log.h"
#include "http/chunked.h"
#include "http/framing.h"
#include "proxy/backend_head.h"
#include "proxy/keep.h"
#include "proxy/proxy.h"
#include "proxy/proxy_internal.h"
#include "proxy/transport.h"

namespace {

enum class Phase : uint8_t { kConnect, kHandshake, kSend, kRecv, kClient, kSplice, kDone };

// Once a step has spliced this much of one answer, the worker moves on.
constexpr size_t kSpliceStepBytes = 128 * 1024;
// The pipe holds this much (the kernel's default is 64 KiB): fewer calls per
// answer. Where the per-user pipe limits refuse it, the default stays.
constexpr int kPipeBytes = 256 * 1024;

constexpr int kWait = -1;

// Steps get the caller's poller events, from poll or from epoll.
static_assert(POLLIN == EPOLLIN && POLLOUT == EPOLLOUT && POLLRDHUP == EPOLLRDHUP &&
              POLLHUP == EPOLLHUP && POLLERR == EPOLLERR);

}  // namespace

struct proxy_exchange_t {
    // How it waits and keeps connections.
    int connect_ms;
    int io_ms;
    int keepalive;
    proxy_backend_t *only;  // one attempt through this backend, no failover
    bool client_blocking;
    // The request, as far as the relay needs it.
    http_method_t method;
    bool keep_alive;
    int64_t content_length;
    const char *body;
    char *owned_body;  // body, when the exchange took it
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
    proxy_conn_t conn;
    int64_t connect_deadline;  // of the TCP connect and the handshake together
    int tls_category;          // the handshake's last SSL_get_error category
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
    size_t in_pipe = 0;      // spliced from the backend, not yet to the client
    size_t step_bytes = 0;   // spliced in this step
    bool no_splice = false;  // the kernel refused: copy
    http_framing_t fr;
    char rpath[PROXY_PATH_CAP];
    char head[PROXY_HEAD_CAP];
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

void ex_close_backend(proxy_exchange_t *x) {
    proxy_conn_close(&x->conn);
    x->registered = false;
}

int ex_wait(proxy_exchange_t *x, Phase phase, int fd, uint32_t events, int64_t deadline) {
    x->phase = phase;
    x->wait.fd = fd;
    x->wait.events = events;
    x->wait.deadline = deadline;
    x->wait.backend = fd == x->conn.fd;
    x->wait.fd_new = x->wait.backend && !x->registered;
    if (x->wait.backend) x->registered = true;
    return kWait;
}

int ex_wait_backend(proxy_exchange_t *x, Phase phase, uint32_t events, int64_t now) {
    return ex_wait(x, phase, x->conn.fd, events, now + x->io_ms);
}

void ex_close_pipe(proxy_exchange_t *x) {
    if (x->pipe_fd[0] >= 0) close(x->pipe_fd[0]);
    if (x->pipe_fd[1] >= 0) close(x->pipe_fd[1]);
    x->pipe_fd[0] = x->pipe_fd[1] = -1;
    x->in_pipe = 0;
}

void ex_drop_body(proxy_exchange_t *x) {
    free(x->owned_body);
    x->owned_body = nullptr;
    x->body = nullptr;
    x->body_len = 0;
}

int ex_finish(proxy_exchange_t *x, int ret) {
    ex_close_backend(x);
    // A pipe kept between exchanges would look like a leak to whoever
    // counts the descriptors of an idle server; a new one costs little next
    // to the body it moves.
    ex_close_pipe(x);
    ex_drop_body(x);
    x->phase = Phase::kDone;
    return ret;
}

int ex_next_pick(proxy_exchange_t *x, int64_t now);
int ex_open(proxy_exchange_t *x, int64_t now);
int ex_send(proxy_exchange_t *x, int64_t now);
int ex_recv(proxy_exchange_t *x, int64_t now);

// The attempt is over: fold it in, then finish or try the next pick.
int ex_attempt_over(proxy_exchange_t *x, bool ok, int64_t now) {
    if (x->only != nullptr) return ex_finish(x, ok ? 1 : 0);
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
    ex_close_backend(x);
    log_warn("后端 %s:%d 连接失败（连接池）", x->b->host, x->b->port);
    x->a = proxy_attempt_t{};
    x->a.backend_failed = true;
    x->a.timed_out = timed_out;
    return ex_attempt_over(x, false, now);
}

// The connection stands (and for https its handshake is done): the request goes out.
int ex_ready(proxy_exchange_t *x, const char *how, int64_t now) {
    log_debug("%s: %s:%d (fd=%d, %s)", how, x->b->host, x->b->port, x->conn.fd,
              x->conn.ssl != nullptr ? "TLS" : "plain");
    return ex_send(x, now);
}

void ex_log_handshake_failed(const proxy_exchange_t *x) {
    log_error("代理 TLS: 握手失败 %s:%d, err=%d", x->b->host, x->b->port, x->tls_category);
    if (const char *why = proxy_conn_verify_error(&x->conn))
        log_debug("代理 TLS: 证书校验失败 %s:%d: %s", x->b->host, x->b->port, why);
}

int ex_handshake(proxy_exchange_t *x, int64_t now) {
    uint32_t want = 0;
    const int r = proxy_conn_handshake(&x->conn, &want, &x->tls_category);
    if (r == 1) {
        log_debug("代理 TLS: 握手成功 %s:%d%s", x->b->host, x->b->port,
                  proxy_conn_resumed(&x->conn) ? " (resumed)" : "");
        return ex_ready(x, "连接池新建", now);
    }
    if (r == PROXY_CONN_WAIT)
        return ex_wait(x, Phase::kHandshake, x->conn.fd, want, x->connect_deadline);
    // A certificate that does not verify, by its chain or its name, ends here.
    ex_log_handshake_failed(x);
    return ex_connect_failed(x, false, now);
}

// The TCP connection stands.
int ex_connected(proxy_exchange_t *x, int64_t now) {
    if (!x->b->is_https) return ex_ready(x, "连接池新建", now);
    if (!proxy_conn_tls_begin(&x->conn, x->b)) return ex_connect_failed(x, false, now);
    return ex_handshake(x, now);
}

// Obtains a connection for the current round: a kept one (round 0), else a
// new one whose connect (and handshake) goes on in the background.
int ex_open(proxy_exchange_t *x, int64_t now) {
    proxy_backend_t *b = x->b;
    x->a = proxy_attempt_t{};
    x->conn = PROXY_CONN_NONE;
    x->reused = false;
    x->registered = false;
    x->b_input = false;
    x->b_hup = false;
    x->sent = 0;
    x->received = 0;
    if (x->round == 0 &&
        proxy_keep_take(b, now, x->method == HTTP_POST, &x->conn, &x->registered)) {
        x->reused = true;
        x->may_retry = true;
        return ex_ready(x, "连接池复用", now);
    }
    x->may_retry = false;
    x->connect_deadline = now + x->connect_ms;
    const int r = proxy_conn_connect(&x->conn, b);
    if (x->conn.fd >= 0) proxy_keep_forget_event(x->conn.fd);  // an earlier connection's report
    if (r == 1) return ex_connected(x, now);
    if (r < 0) return ex_connect_failed(x, false, now);
    return ex_wait(x, Phase::kConnect, x->conn.fd, POLLOUT, x->connect_deadline);
}

int ex_send_failed(proxy_exchange_t *x, bool timed_out, int64_t now) {
    if (!x->may_retry) {
        const bool https = x->b->is_https;
        if (x->sent < x->head_len) {
            log_warn(https ? "转发请求头到 HTTPS 后端失败: %s:%d" : "转发请求头到后端失败: %s:%d",
                     x->b->host, x->b->port);
        } else {
            log_warn(https ? "转发请求体到 HTTPS 后端失败" : "转发请求体到后端失败");
        }
        x->a.timed_out = timed_out;
        x->a.backend_failed = true;
    }
    return ex_stale_or_fail(x, now);
}

// Head and body in one write where the connection takes them.
int ex_send(proxy_exchange_t *x, int64_t now) {
    x->phase = Phase::kSend;
    const size_t total = x->head_len + x->body_len;
    while (x->sent < total) {
        iovec iov[2];
        int n_iov = 0;
        if (x->sent < x->head_len) {
            iov[n_iov++] = iovec{x->head + x->sent, x->head_len - x->sent};
            if (x->body_len > 0) iov[n_iov++] = iovec{const_cast<char *>(x->body), x->body_len};
        } else {
            const size_t off = x->sent - x->head_len;
            iov[n_iov++] = iovec{const_cast<char *>(x->body) + off, x->body_len - off};
        }
        uint32_t want = 0;
        const ssize_t n = proxy_conn_writev(&x->conn, iov, n_iov, &want);
        if (n > 0) {
            x->sent += static_cast<size_t>(n);
            continue;
        }
        if (n == PROXY_CONN_WAIT) return ex_wait_backend(x, Phase::kSend, want, now);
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
    x->no_splice = x->conn.ssl != nullptr || x->client_blocking;
    // The answer cannot be there yet, unless the backend spoke or closed
    // early (reported once, while the request went out), or the TLS layer
    // holds it already: wait for it instead of reading "not yet".
    if (x->b_input || proxy_conn_pending(&x->conn) > 0) return ex_recv(x, now);
    return ex_wait_backend(x, Phase::kRecv, POLLIN, now);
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
    if (x->fr.persistent && !extra && x->body_matches && x->conn.fd >= 0) {
        proxy_keep_put(b, x->conn, x->registered, now, x->keepalive);
        x->conn = PROXY_CONN_NONE;
        x->registered = false;
    } else {
        ex_close_backend(x);
    }
    return ex_attempt_over(x, true, now);
}

int ex_client_gone(proxy_exchange_t *x, int64_t now) {
    // The backend answered; the client went away. The backend connection
    // is mid-answer and cannot be reused.
    ex_close_backend(x);
    if (x->in_pipe > 0) ex_close_pipe(x);
    log_error("转发响应到客户端失败");
    x->a.client_gone = true;
    return ex_attempt_over(x, false, now);
}

int ex_bad_answer(proxy_exchange_t *x, int64_t now) {
    ex_close_backend(x);
    log_warn("后端 %s:%d 响应格式错误", x->b->host, x->b->port);
    x->a.backend_failed = true;
    return ex_attempt_over(x, false, now);
}

// Writes the rest of the last chunk to the client, then decides on the
// chunk's framing.
int ex_flush(proxy_exchange_t *x, int64_t now) {
    while (x->pend_off < x->chunk_used) {
        // Never blocks, also on a blocking client socket: a full one is
        // waited for like a non-blocking one.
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
            return ex_wait(x, Phase::kClient, x->client_fd, POLLOUT, now + x->io_ms);
        }
        return ex_client_gone(x, now);
    }
    if (x->fr.error) return ex_bad_answer(x, now);
    if (x->fr.done) {
        // Decrypted bytes still held by the TLS layer are behind the answer as well.
        return ex_done(x, x->chunk_used < x->chunk_len || proxy_conn_pending(&x->conn) > 0, now);
    }
    if (x->hold_next > 0 && x->chunk_used > 0)
        memmove(x->buf, x->buf + x->chunk_used, x->hold_next);
    x->held = x->hold_next;
    // A short read has emptied a plain socket, and what arrives later is
    // reported anew: wait rather than read "not yet". A hang-up that came
    // with the bytes just read is not reported again, so its end is read now.
    if (proxy_conn_short_read_drains(&x->conn) && x->chunk_len < sizeof x->buf && !x->b_hup) {
        x->b_input = false;
        return ex_wait_backend(x, Phase::kRecv, POLLIN, now);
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

// Long bodies (and long chunks) from a plain backend go to a non-blocking
// client through a pipe, never copied through user space; what a read or
// two can take goes the copy path, which also takes the last byte, so that
// the framing sees the end itself.
bool ex_can_splice(const proxy_exchange_t *x) {
    return !x->no_splice && x->held == 0 &&
           http_framing_body_left(&x->fr) > (x->pipe_fd[0] >= 0 ? 1 : sizeof x->buf);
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
                return ex_wait(x, Phase::kSplice, x->client_fd, POLLOUT, now + x->io_ms);
            return ex_client_gone(x, now);
        }
        if (!ex_can_splice(x)) return ex_recv(x, now);
        // Without a copy to slow it, one long answer would keep its worker
        // from every other connection until it ends. Waiting for room at the
        // client yields: that wait is reported at once when there is room,
        // unlike the edge-triggered backend, which may have nothing new to
        // report for the bytes it already holds.
        if (x->step_bytes >= kSpliceStepBytes)
            return ex_wait(x, Phase::kSplice, x->client_fd, POLLOUT, now + x->io_ms);
        const ssize_t n = splice(x->conn.fd, nullptr, x->pipe_fd[1], nullptr,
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
            return ex_wait_backend(x, Phase::kRecv, POLLIN, now);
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
    const size_t room = sizeof x->buf - x->held;
    // Cannot happen: the framing refuses such a head first.
    if (room == 0) return ex_bad_answer(x, now);
    uint32_t want = 0;
    const ssize_t n = proxy_conn_read(&x->conn, x->buf + x->held, room, &want);
    if (n > 0) {
        x->received += static_cast<uint64_t>(n);
        const size_t used = http_framing_feed(&x->fr, x->buf + x->held, static_cast<size_t>(n));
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
    if (n == PROXY_CONN_WAIT) {
        x->b_input = false;
        return ex_wait_backend(x, Phase::kRecv, want, now);
    }
    return ex_read_failed(x, false, now);
}

int ex_begin(proxy_exchange_t *x, proxy_backend_t *b, int64_t now) {
    x->b = b;
    x->result.attempts++;
    x->round = 0;
    x->a = proxy_attempt_t{};
    proxy_rewrite_path(x->path, x->path_len, x->rule, b, x->rpath, sizeof x->rpath);
    const int n = proxy_build_backend_head(x->head, sizeof x->head, x->method, x->rpath, b, x->addr,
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

void ex_settings(proxy_exchange_t *x, const proxy_settings_t *s) {
    const proxy_settings_t d = PROXY_SETTINGS_DEFAULT;
    if (s == nullptr) s = &d;
    x->connect_ms = s->connect_timeout_ms > 0 ? s->connect_timeout_ms : d.connect_timeout_ms;
    x->io_ms = s->io_timeout_ms > 0 ? s->io_timeout_ms : d.io_timeout_ms;
    int keep = s->keepalive_per_backend < 0 ? d.keepalive_per_backend : s->keepalive_per_backend;
    x->keepalive = keep > PROXY_KEEPALIVE_MAX ? PROXY_KEEPALIVE_MAX : keep;
}

}  // namespace

proxy_exchange_t *proxy_exchange_new(void) {
    ExchangeFreeList &fl = t_free_exchanges;
    proxy_exchange_t *x = fl.count > 0 ? fl.items[--fl.count] : new (std::nothrow) proxy_exchange_t;
    if (x == nullptr) return nullptr;
    x->conn = PROXY_CONN_NONE;
    x->body = nullptr;
    x->owned_body = nullptr;
    x->body_len = 0;
    x->registered = false;
    x->phase = Phase::kDone;
    x->method = HTTP_UNKNOWN;
    x->path[0] = '\0';
    x->only = nullptr;
    return x;
}

const proxy_attempt_t *proxy_exchange_attempt(const proxy_exchange_t *x) {
    return &x->a;
}

void proxy_exchange_free(proxy_exchange_t *x) {
    if (x == nullptr) return;
    ex_close_backend(x);
    ex_close_pipe(x);
    ex_drop_body(x);
    x->phase = Phase::kDone;
    ExchangeFreeList &fl = t_free_exchanges;
    if (fl.count < sizeof fl.items / sizeof fl.items[0]) {
        fl.items[fl.count++] = x;
    } else {
        delete x;
    }
}

int proxy_exchange_begin(proxy_exchange_t *x, const proxy_exchange_opts_t *opts, int client_fd,
                         const http_request_t *req, proxy_rule_t *rule,
                         const struct sockaddr *client_addr, int64_t now_ms,
                         proxy_exchange_wait_t *wait, proxy_result_t *result) {
    if (result != nullptr) *result = proxy_result_t{};
    if (x == nullptr) return 0;
    ex_close_backend(x);
    ex_drop_body(x);
    x->result = proxy_result_t{};
    x->a = proxy_attempt_t{};
    x->phase = Phase::kDone;
    x->only = opts->only;
    if (rule == nullptr || rule->backend_count == 0) {
        if (x->only == nullptr) log_error("代理规则无后端");
        return 0;
    }
    if (req == nullptr) return 0;
    if (proxy_request_unsafe(req)) {
        x->result.rejected = true;
        x->a.rejected = true;
        return ex_report(x, 0, wait, result);
    }
    ex_settings(x, opts->settings);
    x->client_blocking = opts->client_blocking;
    x->method = req->method;
    x->keep_alive = req->keep_alive;
    x->content_length = req->content_length;
    x->body = req->body;
    x->body_len = req->body != nullptr ? req->body_len : 0;
    if (!opts->borrow_body) {
        // The caller handed the body over (proxy_exchange_start cleared its pointer).
        x->owned_body = req->body;
    }
    x->path_len = strnlen(req->path, sizeof req->path);
    proxy_copy_text(x->path, sizeof x->path, req->path, x->path_len);
    proxy_copy_text(x->content_type, sizeof x->content_type, req->content_type,
                    strnlen(req->content_type, sizeof req->content_type));
    proxy_client_address_text(client_addr, x->addr, sizeof x->addr);
    x->rule = rule;
    x->client_fd = client_fd;
    const int64_t announced = x->content_length > 0 ? x->content_length : 0;
    x->body_matches = static_cast<int64_t>(x->body_len) == announced;
    x->picks = 0;
    x->last_resort = false;
    x->spent = 0;
    x->b = nullptr;
    if (x->only != nullptr) return ex_report(x, ex_begin(x, x->only, now_ms), wait, result);
    return ex_report(x, ex_next_pick(x, now_ms), wait, result);
}

int proxy_exchange_start(proxy_exchange_t *x, const proxy_settings_t *settings, int client_fd,
                         http_request_t *req, proxy_rule_t *rule,
                         const struct sockaddr *client_addr, int64_t now_ms,
                         proxy_exchange_wait_t *wait, proxy_result_t *result) {
    if (x == nullptr || req == nullptr || rule == nullptr || rule->backend_count == 0 ||
        proxy_request_unsafe(req)) {
        // Refused before it began: the body stays where it is.
        const proxy_exchange_opts_t opts{settings, nullptr, true, false};
        return proxy_exchange_begin(x, &opts, client_fd, req, rule, client_addr, now_ms, wait,
                                    result);
    }
    const proxy_exchange_opts_t opts{settings, nullptr, false, false};
    const int ret =
        proxy_exchange_begin(x, &opts, client_fd, req, rule, client_addr, now_ms, wait, result);
    req->body = nullptr;
    req->body_len = 0;
    return ret;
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
            if (expired) {
                ret = ex_connect_failed(x, true, now_ms);
            } else if (!proxy_conn_connected(&x->conn)) {
                ret = ex_connect_failed(x, false, now_ms);
            } else {
                ret = ex_connected(x, now_ms);
            }
            break;
        case Phase::kHandshake:
            if (expired) {
                ex_log_handshake_failed(x);
                ret = ex_connect_failed(x, true, now_ms);
            } else {
                ret = ex_handshake(x, now_ms);
            }
            break;
        case Phase::kSend:
            ret = expired ? ex_send_failed(x, true, now_ms) : ex_send(x, now_ms);
            break;
        case Phase::kRecv:
            ret = expired ? ex_read_failed(x, true, now_ms) : ex_recv(x, now_ms);
            break;
        case Phase::kSplice:
        case Phase::kClient:
            if (expired) {
                ret = ex_client_gone(x, now_ms);
            } else {
                ret = x->phase == Phase::kSplice ? ex_splice(x, now_ms) : ex_flush(x, now_ms);
            }
            break;
        case Phase::kDone:
            break;
    }
    return ex_report(x, ret, wait, result);
}
