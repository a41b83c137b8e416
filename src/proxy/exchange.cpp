// The exchange: the one relay state machine behind every forwarded request,
// driven by readiness (an event loop's steps, or the blocking drivers of
// forward.cpp). See proxy.h.
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/clock.h"
#include "base/log.h"
#include "http/chunked.h"
#include "http/framing.h"
#include "http/request_check.h"
#include "proxy/answer_head.h"
#include "proxy/answer_out.h"
#include "proxy/backend_head.h"
#include "proxy/exchange_internal.h"
#include "proxy/keep.h"
#include "proxy/proxy.h"
#include "proxy/proxy_internal.h"
#include "proxy/transport.h"
#include "proxy/upload.h"


namespace exchange {

// Records given back, kept for the next exchanges of the thread: while a
// worker is busy, as many as hundreds of streams at once hand back (each
// record is about 80 KiB: making one per request costs a tenth of the
// HTTP/2 backend case), and once it is idle no more than a few
// (proxy_exchange_drop_idle trims them), so a burst leaves no memory behind.
constexpr size_t kKeptWhileBusy = 256, kKeptIdle = 16;
using ExchangeFreeList = ProxyFreeList<proxy_exchange_t, kKeptWhileBusy>;
thread_local ExchangeFreeList t_free_exchanges;

void ex_close_backend(proxy_exchange_t *x) {
    ex_h2_close(x);
    proxy_conn_close(&x->conn);
    x->registered = false;
}

int ex_wait(proxy_exchange_t *x, Phase phase, int fd, uint32_t events, int64_t deadline) {
    x->phase = phase;
    x->wait.fd = fd;
    x->wait.events = events;
    x->wait.deadline = ex_deadline(x, phase, deadline);
    x->wait.backend = fd == x->conn.fd;
    x->wait.fd_new = x->wait.backend && !x->registered;
    if (x->wait.backend) x->registered = true;
    return kWait;
}

// The answer is waited for by the rule's read time-out, room for the
// request by its send time-out.
int ex_wait_backend(proxy_exchange_t *x, Phase phase, uint32_t events, int64_t now) {
    return ex_wait(x, phase, x->conn.fd, events,
                   now + (phase == Phase::kRecv ? x->read_ms : x->send_ms));
}

// The relay is to wait for more of the answer: a compressed body's pending
// bytes go to the client first, so that what the backend sent so far (a
// stream's event) is not held back until more comes. While the backend
// keeps sending, the body is compressed in long blocks.
int ex_wait_answer(proxy_exchange_t *x, uint32_t events, int64_t now) {
    if (x->sink_mode && x->ao.cf.enc != nullptr) {
        x->ao.cf.flush = true;
        const http_sink_t &o = x->ao.out;
        const int r = o.ops->flush(o.ctx);
        ex_sink_count(x);
        if (r == HTTP_SINK_WAIT)
            return ex_wait(x, Phase::kClient, x->client_fd, POLLOUT, now + x->io_ms);
        if (r < 0) return ex_client_gone(x, now);
    }
    return ex_wait_backend(x, Phase::kRecv, events, now);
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
int ex_sent(proxy_exchange_t *x, int64_t now);
int ex_upload(proxy_exchange_t *x, int64_t now);

// The attempt is over: fold it in, then finish or try the next pick.
int ex_attempt_over(proxy_exchange_t *x, bool ok, int64_t now) {
    if (x->only != nullptr) return ex_finish(x, ok ? 1 : 0);
    int ret = 0;
    if (proxy_conclude_attempt(&x->result, x->method_text, x->idempotent && !x->upl.began,
                               x->keep_alive, x->rule, x->b,
                         x->a, ok, &x->spent, &ret))
        return ex_finish(x, ret);
    if (!ex_may_go_on(x, now)) return ex_finish(x, 0);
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

// The gateway could not make a connection for want of its own descriptors
// or memory: the backend is not to blame, and its health is left alone.
int ex_local_failure(proxy_exchange_t *x, int kind, int err, int64_t now) {
    ex_close_backend(x);
    proxy_note_local_failure(kind, err, x->b, now);
    x->a = proxy_attempt_t{};
    x->a.local_failure = true;
    x->a.cause = "out of local resources";
    return ex_attempt_over(x, false, now);
}

// cause null: the connect's own errno says why.
int ex_connect_failed(proxy_exchange_t *x, bool timed_out, int64_t now, const char *cause) {
    if (cause == nullptr && !timed_out) {
        const int err = errno;
        const int kind = proxy_local_kind(err);
        if (kind >= 0) return ex_local_failure(x, kind, err, now);
    }
    if (cause == nullptr) cause = timed_out ? "connect time-out" : proxy_connect_cause(errno);
    ex_close_backend(x);
    log_warn("后端 %s:%d 连接失败（连接池）", x->b->host, x->b->port);
    x->fail_bit = PROXY_RETRY_CONNECT;
    x->a = proxy_attempt_t{};
    x->a.backend_failed = true;
    x->a.timed_out = timed_out;
    x->a.cause = cause;
    return ex_attempt_over(x, false, now);
}

// The connection stands (and for https its handshake is done): the request goes out.
int ex_ready(proxy_exchange_t *x, const char *how, int64_t now) {
    log_debug("%s: %s:%d (fd=%d, %s)", how, x->b->host, x->b->port, x->conn.fd,
              x->conn.ssl != nullptr ? "TLS" : "plain");
    if (x->b->proto != PROXY_PROTO_HTTP1) {
        if (ex_h2_speaks(x)) return ex_h2_begin(x, now);
        if (x->b->proto == PROXY_PROTO_H2)
            return ex_connect_failed(x, false, now, "no h2 by ALPN");
    }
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
    return ex_connect_failed(x, false, now, "TLS handshake failed");
}

// The TCP connection stands.
int ex_connected(proxy_exchange_t *x, int64_t now) {
    if (!x->b->is_https) return ex_ready(x, "连接池新建", now);
    if (!proxy_conn_tls_begin(&x->conn, x->b))
        return ex_connect_failed(x, false, now, "TLS setup failed");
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
    if (b->proto == PROXY_PROTO_H2) {
        int ret = 0;
        if (ex_h2_mux_open(x, now, &ret)) return ret;
    }
    // Kept connections speak HTTP/1.1; an HTTP/2 backend gets its own.
    if (x->round == 0 && b->proto != PROXY_PROTO_H2 &&
        proxy_keep_take(b, now, !x->idempotent || x->upl.src != nullptr, &x->conn,
                        &x->registered)) {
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
        if (x->sent < x->head_len + x->tail_len) {
            log_warn(https ? "转发请求头到 HTTPS 后端失败: %s:%d" : "转发请求头到后端失败: %s:%d",
                     x->b->host, x->b->port);
        } else {
            log_warn(https ? "转发请求体到 HTTPS 后端失败" : "转发请求体到后端失败");
        }
        x->a.timed_out = timed_out;
        x->a.backend_failed = true;
        x->a.cause = timed_out ? "send time-out" : "send failed";
        x->fail_bit = timed_out ? PROXY_RETRY_TIMEOUT : PROXY_RETRY_502;
    }
    return ex_stale_or_fail(x, now);
}

// Head and body in one write where the connection takes them.
int ex_send(proxy_exchange_t *x, int64_t now) {
    x->phase = Phase::kSend;
    const size_t head_total = x->head_len + x->tail_len;
    const size_t total = head_total + x->body_len;
    while (x->sent < total) {
        // The request line and Host, the other lines, the body: from where
        // the last write stopped.
        iovec iov[3];
        int n_iov = 0;
        const struct {
            const char *p;
            size_t n;
        } parts[3] = {{x->head, x->head_len}, {x->tail, x->tail_len}, {x->body, x->body_len}};
        size_t skip = x->sent;
        for (const auto &part : parts) {
            if (skip >= part.n) {
                skip -= part.n;
                continue;
            }
            iov[n_iov++] = iovec{const_cast<char *>(part.p) + skip, part.n - skip};
            skip = 0;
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
    if (x->upl.src != nullptr) return ex_upload(x, now);
    return ex_sent(x, now);
}

int ex_sent(proxy_exchange_t *x, int64_t now) {
    x->a.request_sent = true;
    // A fully sent POST may have taken effect: it is never sent twice. When
    // it went out on a kept connection that then turns out dead, the backend
    // most likely closed that connection while it was idle, which is no
    // fault of its own.
    x->pooled_post = x->may_retry && !x->idempotent;
    if (!x->idempotent) x->may_retry = false;
    http_framing_init(&x->fr, x->method == HTTP_HEAD);
    x->fr.stop_after_head = true;
    x->rd = x->pos = x->hstart = 0;
    x->last_short = false;
    x->out = nullptr;
    x->out_len = x->out_off = 0;
    x->out2 = nullptr;
    x->out2_len = 0;
    x->client_keep = false;
    x->dechunk = false;
    x->no_splice = x->conn.ssl != nullptr || x->client_blocking || (x->has_io && !x->sink_mode);
    x->head_pending = false;
    x->sink_ended = false;
    // The answer cannot be there yet, unless the backend spoke or closed
    // early (reported once, while the request went out), or the TLS layer
    // holds it already: wait for it instead of reading "not yet".
    if (x->b_input || proxy_conn_pending(&x->conn) > 0) return ex_recv(x, now);
    return ex_wait_backend(x, Phase::kRecv, POLLIN, now);
}

// The client's body failed before any answer: the backend, left mid-request,
// is not to blame.
int ex_body_failed(proxy_exchange_t *x, int status) {
    log_warn("请求体未完整到达: %s (%d)", x->path, status);
    x->result.client_failed = x->result.client_close = true;
    x->result.client_status = status;
    return ex_finish(x, 0);
}

// The body goes to the backend as it comes. Input from the backend before
// its end (an early answer, or its close) ends the upload: the answer is read.
int ex_upload(proxy_exchange_t *x, int64_t now) {
    proxy_upload_t *u = &x->upl;
    uint32_t want = POLLIN;
    const proxy_upload_result_t r =
        x->b_input ? PROXY_UPLOAD_WAIT_CLIENT : proxy_upload_pump(u, &x->conn, &want);
    if (u->began) x->may_retry = false, x->a.request_sent = true;  // the relay keeps no copy
    if (r == PROXY_UPLOAD_DONE || (r == PROXY_UPLOAD_WAIT_CLIENT && x->b_input)) {
        x->body_matches = r == PROXY_UPLOAD_DONE;
        return ex_sent(x, now);
    }
    if (r == PROXY_UPLOAD_WAIT_BACKEND) return ex_wait_backend(x, Phase::kUpload, want, now);
    if (r == PROXY_UPLOAD_BODY_FAILED) return ex_body_failed(x, u->status);
    if (r != PROXY_UPLOAD_WAIT_CLIENT) return ex_send_failed(x, false, now);
    ex_wait(x, Phase::kUpload, x->conn.fd, POLLIN, now + u->src->wait_ms);
    x->wait.deadline = now + u->src->wait_ms;  // the body's own bound
    x->wait.client_input = true;
    return kWait;
}

// The answer is complete.
int ex_done(proxy_exchange_t *x, bool extra, int64_t now) {
    if (x->sink_mode) {
        const int r = ex_sink_end(x);
        if (r == HTTP_SINK_WAIT)
            return ex_wait(x, Phase::kClient, x->client_fd, POLLOUT, now + x->io_ms);
        if (r < 0) return ex_client_gone(x, now);
    }
    proxy_backend_t *b = x->b;
    x->a.ok = true;
    x->a.status = x->fr.status;
    // The client's connection depends on how the answer was framed for it,
    // not on whether the backend keeps its own.
    x->a.client_keep = x->client_keep;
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
    // A write of the answer got out before this one failed: its status is
    // the request's, even when the flush that took it did not get to note it.
    if (x->a.client_written && x->a.status == 0) x->a.status = x->fr.status;
    return ex_attempt_over(x, false, now);
}

int ex_bad_answer(proxy_exchange_t *x, int64_t now) {
    ex_close_backend(x);
    log_warn("后端 %s:%d 响应格式错误", x->b->host, x->b->port);
    x->fail_bit = PROXY_RETRY_502;
    x->a.backend_failed = true;
    x->a.cause = "bad answer";
    return ex_attempt_over(x, false, now);
}

int ex_tunnel_begin(proxy_exchange_t *x, int64_t now);

// A final answer whose status the rule retries on: nothing of it went to
// the client; the connection (mid-answer) is closed and the request goes
// on as after a failed attempt, with the backend's health left alone.
int ex_answer_dropped(proxy_exchange_t *x, int64_t now) {
    ex_close_backend(x);
    x->retry_status = false;
    x->fail_bit = x->fr.status == 502   ? PROXY_RETRY_502
                  : x->fr.status == 503 ? PROXY_RETRY_503
                                        : PROXY_RETRY_504;
    x->a = proxy_attempt_t{};
    x->a.request_sent = true;
    x->a.cause = "status retried";
    return ex_attempt_over(x, false, now);
}

// A complete head in buf[hstart, pos): what the client is to get for it.
// false when the answer cannot be relayed.
bool ex_head_complete(proxy_exchange_t *x) {
    if (x->route->retries_set && x->fr.status >= 502 && x->fr.status <= 504 &&
        ex_retry_status(x, x->fr.status, clock_now_ms()))
        return false;
    if (x->sink_mode) return ex_head_fields(x);
    const int status = x->fr.status;
    proxy_answer_rewrite_t rw{};
    rw.backend = x->b;
    rw.rule = x->rule;
    rw.client_host = x->client_host;
    rw.client_tls = x->client_tls;
    rw.route = x->route;
    if (x->client_tls && x->tls_answer_header) rw.extra = x->tls_answer_header;
    if (status == 101) {
        // Only the switch the client asked for, to a protocol it offered.
        if (!x->upgrade ||
            !proxy_switch_agreed(x->buf + x->hstart, x->pos - x->hstart, x->upgrade_offer))
            return false;
        rw.upgrade = true;
    } else if (status < 200) {
        if (x->client_http10) return true;  // an HTTP/1.0 client knows no interim answers
        rw.interim = true;
    } else {
        x->dechunk = x->client_http10 && x->fr.state == HTTP_FRAME_CHUNKED;
        x->client_keep = x->keep_alive && !x->fr.close_delimited && !x->dechunk;
        rw.keep = x->client_keep;
        rw.http10 = x->client_http10;
        rw.dechunk = x->dechunk;
        if (x->dechunk) {
            if (x->dbuf == nullptr) x->dbuf = static_cast<char *>(malloc(PROXY_RELAY_BUF));
            if (x->dbuf == nullptr) return false;
            http_chunked_init(&x->dechunker, UINT64_MAX);
            x->no_splice = true;
        }
    }
    const int n = proxy_rewrite_answer_head(x->buf + x->hstart, x->pos - x->hstart, &rw, x->ohead,
                                            sizeof x->ohead);
    if (n < 0) return false;
    // For the access log: head bytes apart from body bytes, and when the
    // final head came.
    x->a.head_bytes += n;
    if (status >= 200 || status == 101) x->result.head_ms = clock_now_ms() - x->started_ms;
    x->out = x->ohead;
    x->out_len = static_cast<size_t>(n);
    x->out_off = 0;
    return true;
}

// Takes what the framing accepts of buf[pos, rd) and decides what goes to
// the client for it (as the second part: body bytes behind a head that is
// still to go). false when the answer cannot be relayed.
bool ex_take(proxy_exchange_t *x, bool second = false) {
    const size_t avail = x->rd - x->pos;
    if (x->fr.state == HTTP_FRAME_HEAD && !x->fr.done) {
        const size_t n = http_framing_feed(&x->fr, x->buf + x->pos, avail);
        x->pos += n;
        if (x->fr.error) return false;
        if (!x->fr.head_ended) return true;  // the head goes on in the next bytes
        x->fr.head_ended = false;
        const bool ok = ex_head_complete(x);
        x->hstart = x->pos;
        return ok;
    }
    const size_t n = http_framing_feed(&x->fr, x->buf + x->pos, avail);
    const char *in = x->buf + x->pos;
    x->pos += n;
    x->hstart = x->pos;
    const char *part = in;
    size_t len = n;
    bool ok = true;
    if (x->dechunk && x->sink_mode) {
        ok = ex_dechunk_fields(x, in, n, &len);
        part = x->dbuf;
    } else if (x->dechunk) {
        // The framing has checked these bytes; the second decoder gives their data.
        size_t used = 0;
        const int r =
            http_chunked_decode(&x->dechunker, in, n, x->dbuf, PROXY_RELAY_BUF, &used, &len);
        part = x->dbuf;
        ok = r != HTTP_CHUNKED_BAD && r != HTTP_CHUNKED_TOO_LARGE;
    }
    if (second) {
        x->out2 = part;
        x->out2_len = len;
    } else {
        x->out = part;
        x->out_len = len;
        x->out_off = 0;
    }
    return ok;
}

// Writes out[out_off, out_len) and out2 in one call. > 0 bytes written, or
// what send returned.
// A client's TLS layer takes one record at a time: a head and the body bytes
// behind it are gathered here so that they go as one.
thread_local char t_record[16384];

// Writes to the client through its TLS layer: what send would return.
ssize_t ex_io_write(proxy_exchange_t *x, const char *p, size_t n) {
    return io_stream_write(x->io.write, x->io.conn, p, n);
}

ssize_t ex_send_parts(proxy_exchange_t *x) {
    iovec iov[2] = {{const_cast<char *>(x->out) + x->out_off, x->out_len - x->out_off},
                    {const_cast<char *>(x->out2), x->out2_len}};
    ssize_t n;
    if (x->has_io) {
        const char *p = static_cast<const char *>(iov[0].iov_base);
        size_t len = iov[0].iov_len;
        if (x->out2_len > 0 && len < sizeof t_record) {
            const size_t b = std::min(x->out2_len, sizeof t_record - len);
            memcpy(t_record, p, len);
            memcpy(t_record + len, x->out2, b);
            p = t_record;
            len += b;
        }
        n = ex_io_write(x, p, len);
    } else {
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = x->out2_len > 0 ? 2 : 1;
        // Never blocks, also on a blocking client socket: a full one is
        // waited for like a non-blocking one.
        n = sendmsg(x->client_fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (n <= 0) return n;
    size_t left = static_cast<size_t>(n);
    const size_t first = std::min(left, x->out_len - x->out_off);
    x->out_off += first;
    left -= first;
    if (x->out_off == x->out_len && x->out2_len > 0) {
        // The second part becomes the first.
        x->out = x->out2 + left;
        x->out_len = x->out2_len - left;
        x->out_off = 0;
        x->out2_len = 0;
    }
    return n;
}

// Writes what is to go to the client and takes the next bytes, until the
// answer ends, the client is full, or more must be read.
int ex_flush(proxy_exchange_t *x, int64_t now) {
    for (;;) {
        if (x->sink_mode) {
            const int r = ex_sink_out(x);
            if (r == 0) return ex_wait(x, Phase::kClient, x->client_fd, POLLOUT, now + x->io_ms);
            if (r < 0) return ex_client_gone(x, now);
        }
        while (x->out_off < x->out_len) {
            const ssize_t n = ex_send_parts(x);
            if (n > 0) {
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
        x->a.status = x->fr.status;
        if (x->fr.error) return ex_bad_answer(x, now);
        if (x->fr.close_delimited && x->fr.status == 101) return ex_tunnel_begin(x, now);
        if (x->fr.done) {
            // Bytes behind the answer, also decrypted ones the TLS layer holds.
            return ex_done(x, x->pos < x->rd || proxy_conn_pending(&x->conn) > 0, now);
        }
        if (x->pos == x->rd) break;
        if (!ex_take(x)) return x->retry_status ? ex_answer_dropped(x, now) : ex_bad_answer(x, now);
        // A final head and the body bytes read with it go out in one write.
        const bool head_waits = x->sink_mode ? x->head_pending
                                             : x->out == x->ohead && x->out_off < x->out_len;
        if (head_waits && x->pos < x->rd &&
            x->fr.state != HTTP_FRAME_HEAD && !x->fr.done && !x->fr.error &&
            x->fr.status != 101 && !ex_take(x, true))
            return ex_bad_answer(x, now);
    }
    // Everything read is dealt with: a head not complete yet stays.
    if (x->hstart == x->rd) {
        x->rd = x->pos = x->hstart = 0;
    } else if (x->hstart > 0) {
        memmove(x->buf, x->buf + x->hstart, x->rd - x->hstart);
        x->rd -= x->hstart;
        x->pos -= x->hstart;
        x->hstart = 0;
    }
    // The last read emptied the socket, and what arrives later is reported
    // anew: wait rather than read "not yet". A hang-up that came with the
    // bytes just read is not reported again, so its end is read now.
    if (x->last_short && !x->b_hup) {
        x->b_input = false;
        return ex_wait_answer(x, POLLIN, now);
    }
    return ex_recv(x, now);
}

int ex_read_failed(proxy_exchange_t *x, bool timed_out, int64_t now) {
    ex_close_backend(x);
    if (x->received == 0 && x->may_retry && !timed_out) return ex_stale_or_fail(x, now);
    if (timed_out) log_warn("后端 %s:%d 响应超时", x->b->host, x->b->port);
    x->a.timed_out = timed_out;
    x->a.backend_failed = !(x->received == 0 && x->pooled_post && !timed_out);
    x->a.cause = timed_out            ? "read time-out"
                 : x->received == 0 ? "closed without an answer"
                                    : "answer cut short";
    // A time-out after the first answer bytes is retried on by nothing.
    x->fail_bit = PROXY_RETRY_502;
    if (timed_out) x->fail_bit = x->received == 0 ? uint32_t{PROXY_RETRY_TIMEOUT} : 0;
    return ex_attempt_over(x, false, now);
}

// Long bodies (and long chunks) from a plain backend go to a non-blocking
// client through a pipe, never copied through user space; what a read or
// two can take goes the copy path, which also takes the last byte, so that
// the framing sees the end itself.
bool ex_can_splice(const proxy_exchange_t *x) {
    return !x->no_splice && x->rd == 0 && x->out_off == x->out_len &&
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
            ssize_t n;
            if (x->sink_mode) {
                const http_sink_t &o = x->ao.out;
                n = o.ops->splice(o.ctx, x->pipe_fd[0], x->in_pipe);
                if (n == HTTP_SINK_WAIT) errno = EAGAIN;
                if (n < 0 && n != HTTP_SINK_WAIT) errno = EPIPE;
                if (n < 0) n = -1;
            } else {
                n = splice(x->pipe_fd[0], nullptr, x->client_fd, nullptr, x->in_pipe,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            }
            if (n > 0) {
                x->in_pipe -= static_cast<size_t>(n);
                x->step_bytes += static_cast<size_t>(n);
                x->a.client_written = true;
                if (x->sink_mode)
                    ex_sink_count(x);
                else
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
    const size_t room = sizeof x->buf - x->rd;
    // Cannot happen: the framing refuses such a head first.
    if (room == 0) return ex_bad_answer(x, now);
    uint32_t want = 0;
    const ssize_t n = proxy_conn_read(&x->conn, x->buf + x->rd, room, &want);
    if (n > 0) {
        x->received += static_cast<uint64_t>(n);
        x->rd += static_cast<size_t>(n);
        x->last_short = proxy_conn_read_drained(&x->conn, static_cast<size_t>(n), room);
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
        return ex_wait_answer(x, want, now);
    }
    return ex_read_failed(x, false, now);
}

int ex_begin(proxy_exchange_t *x, proxy_backend_t *b, int64_t now) {
    x->b = b;
    x->result.attempts++;
    x->round = 0;
    x->a = proxy_attempt_t{};
    x->fail_bit = 0;
    proxy_rewrite_path(x->path, x->path_len, x->rule, b, x->rpath, sizeof x->rpath, x->route);
    proxy_client_t c{};
    c.host = x->client_host;
    c.route = x->route;
    const int n =
        proxy_build_request_line(x->head, sizeof x->head, x->method_text, x->rpath, b, &c);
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
    x->tunnel_idle_ms =
        s->tunnel_idle_timeout_ms > 0 ? s->tunnel_idle_timeout_ms : d.tunnel_idle_timeout_ms;
    x->tls_answer_header = s->tls_answer_header;
    x->compress = s->compress;
}

// The compressing filter for a request whose route compresses.
void ex_compress(proxy_exchange_t *x, const http_request_t *req, const proxy_client_t *c) {
    const proxy_route_opts_t *ro = x->route;
    const bool on = ro->compress == PROXY_COMPRESS_ON ||
                    (ro->compress == PROXY_COMPRESS_DEFAULT && x->compress->on);
    if (!on || ro->compress == PROXY_COMPRESS_OFF) return;
    http_accept_codings_t accept;
    bool range = req->has_range;
    if (c->fields) {
        const http_fields_t &fl = c->fields->fields;
        http_accept_codings_of_fields(&accept, &fl);
        range = range || http_fields_find(&fl, "range") != nullptr;
    } else {
        http_accept_codings_of_request(&accept, req);
    }
    const bool no_coding = x->method == HTTP_HEAD || range || x->upgrade ||
                           std::strcmp(x->method_text, "CONNECT") == 0;
    proxy_answer_out_compress(&x->ao, x->compress, ro->compress_codings, &accept, no_coding);
}

}  // namespace exchange

using namespace exchange;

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
    x->held = false;
    x->wait = proxy_exchange_wait_t{};
    proxy_upload_reset(&x->upl, nullptr);
    return x;
}

const proxy_attempt_t *proxy_exchange_attempt(const proxy_exchange_t *x) {
    return &x->a;
}

void proxy_exchange_trim(void) {
    ExchangeFreeList &fl = t_free_exchanges;
    while (fl.count > kKeptIdle) delete fl.items[--fl.count];
}

void proxy_exchange_free(proxy_exchange_t *x) {
    if (x == nullptr) return;
    ex_close_backend(x);
    ex_close_pipe(x);
    ex_drop_body(x);
    proxy_answer_out_release(&x->ao);
    x->phase = Phase::kDone;
    x->held = false;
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
    x->result.head_ms = -1;
    x->started_ms = now_ms;
    x->a = proxy_attempt_t{};
    x->phase = Phase::kDone;
    x->held = false;
    x->only = opts->only;
    if (rule == nullptr || rule->backend_count == 0) {
        if (x->only == nullptr) log_error("代理规则无后端");
        return 0;
    }
    if (req == nullptr) return 0;
    const proxy_client_t *c = opts->client;
    if (proxy_request_unsafe(req, c)) {
        x->result.rejected = true;
        x->a.rejected = true;
        return ex_report(x, 0, wait, result);
    }
    ex_settings(x, opts->settings);
    x->client_blocking = opts->client_blocking;
    x->method = req->method;
    const std::string_view mt = c != nullptr && !c->method.empty()
                                    ? c->method
                                    : std::string_view(http_method_str(req->method));
    proxy_copy_text(x->method_text, sizeof x->method_text, mt.data(), mt.size());
    x->idempotent = mt == "GET" || mt == "HEAD" || mt == "PUT" || mt == "DELETE" ||
                    mt == "OPTIONS" || mt == "TRACE";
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
    proxy_client_address_text(client_addr, x->addr, sizeof x->addr);
    x->client_tls = c != nullptr && c->tls;
    x->has_io = c != nullptr && c->io != nullptr;
    if (x->has_io) x->io = *c->io;
    x->client_http10 = c != nullptr ? c->http10 : std::strcmp(req->version, "HTTP/1.0") == 0;
    x->sink_mode = c != nullptr && c->sink.ops != nullptr && !x->client_blocking;
    if (x->sink_mode) {
        const char *line = x->client_tls && x->tls_answer_header ? x->tls_answer_header : "";
        x->id_line[0] = '\0';
        if (c->request_id_answer && !c->request_id.empty() && c->request_id.size() <= 64)
            std::snprintf(x->id_line, sizeof x->id_line, "X-Request-ID: %.*s\r\n",
                          static_cast<int>(c->request_id.size()), c->request_id.data());
        proxy_answer_out_begin(&x->ao, c->sink, line, x->id_line);
    }
    x->upgrade = c != nullptr && c->upgrade && !x->client_blocking &&
                 proxy_upgrade_offer(req, c, x->upgrade_offer, sizeof x->upgrade_offer) > 0;
    x->ws_accept[0] = '\0';
    if (x->upgrade && c->http2) ex_ws_expect(x, c);
    static const proxy_route_opts_t kDefaults{};
    x->route = c != nullptr && c->route != nullptr ? c->route : &kDefaults;
    if (x->sink_mode && x->compress) ex_compress(x, req, c);
    ex_route_waits(x);
    ex_h2_note_request(x, req, c);
    x->result.grpc = x->grpc;
    std::string_view host = c != nullptr ? c->host : std::string_view{};
    if (host.size() >= sizeof x->client_host) host = {};
    proxy_copy_text(x->client_host, sizeof x->client_host, host.data(), host.size());
    // The lines after Host are the same for every attempt: made once.
    const size_t need = proxy_forward_tail_room(req, c);
    if (x->tail_cap < need) {
        char *t = static_cast<char *>(realloc(x->tail, need));
        if (t == nullptr) return ex_report(x, 0, wait, result);
        x->tail = t;
        x->tail_cap = need;
    }
    const int tail = proxy_build_forward_tail(x->tail, x->tail_cap, req, c, x->addr, rule);
    if (tail < 0) {
        x->result.rejected = true;
        x->a.rejected = true;
        return ex_report(x, 0, wait, result);
    }
    x->tail_len = static_cast<size_t>(tail);
    x->rule = rule;
    x->client_fd = client_fd;
    const int64_t announced = x->content_length > 0 ? x->content_length : 0;
    x->body_matches = static_cast<int64_t>(x->body_len) == announced;
    proxy_upload_reset(&x->upl, c != nullptr ? c->body : nullptr);
    if (x->upl.src != nullptr) x->body_matches = true;
    x->picks = 0;
    x->last_resort = false;
    x->spent = 0;
    x->b = nullptr;
    x->held = opts->hold;
    if (x->held) return kWait;  // nothing to wait for until it is released
    if (x->only != nullptr) return ex_report(x, ex_begin(x, x->only, now_ms), wait, result);
    return ex_report(x, ex_next_pick(x, now_ms), wait, result);
}

int proxy_exchange_start(proxy_exchange_t *x, const proxy_settings_t *settings, int client_fd,
                         http_request_t *req, const proxy_client_t *client, proxy_rule_t *rule,
                         const struct sockaddr *client_addr, int64_t now_ms,
                         proxy_exchange_wait_t *wait, proxy_result_t *result) {
    if (x == nullptr || req == nullptr || rule == nullptr || rule->backend_count == 0 ||
        proxy_request_unsafe(req, client)) {
        // Refused before it began: the body stays where it is.
        const proxy_exchange_opts_t opts{settings, nullptr, true, false, client};
        return proxy_exchange_begin(x, &opts, client_fd, req, rule, client_addr, now_ms, wait,
                                    result);
    }
    const proxy_exchange_opts_t opts{settings, nullptr, false, false, client};
    const int ret =
        proxy_exchange_begin(x, &opts, client_fd, req, rule, client_addr, now_ms, wait, result);
    req->body = nullptr;
    req->body_len = 0;
    return ret;
}

int proxy_exchange_start_held(proxy_exchange_t *x, const proxy_settings_t *settings,
                              int client_fd, http_request_t *req, const proxy_client_t *client,
                              proxy_rule_t *rule, const struct sockaddr *client_addr,
                              int64_t now_ms, proxy_result_t *result) {
    proxy_exchange_opts_t opts{settings, nullptr, false, false, client};
    const bool refused = x == nullptr || req == nullptr || rule == nullptr ||
                         rule->backend_count == 0 || proxy_request_unsafe(req, client);
    opts.borrow_body = refused;
    opts.hold = !refused;
    proxy_exchange_wait_t wait{};
    const int ret =
        proxy_exchange_begin(x, &opts, client_fd, req, rule, client_addr, now_ms, &wait, result);
    if (!refused) {
        req->body = nullptr;
        req->body_len = 0;
    }
    return ret;
}

int proxy_exchange_release(proxy_exchange_t *x, std::string_view lines, int64_t now_ms,
                           proxy_exchange_wait_t *wait, proxy_result_t *result) {
    if (x == nullptr) return 0;
    if (!x->held) return ex_report(x, 0, wait, result);
    x->held = false;
    if (!lines.empty() && x->tail_len >= 2) {
        // In front of the blank line that ends the head.
        const size_t need = x->tail_len + lines.size();
        if (x->tail_cap < need) {
            char *t = static_cast<char *>(realloc(x->tail, need));
            if (t == nullptr) {
                x->result.local_failure = true;
                return ex_report(x, 0, wait, result);
            }
            x->tail = t;
            x->tail_cap = need;
        }
        std::memcpy(x->tail + x->tail_len - 2, lines.data(), lines.size());
        std::memcpy(x->tail + x->tail_len - 2 + lines.size(), "\r\n", 2);
        x->tail_len = need;
    }
    x->started_ms = now_ms;
    if (x->only != nullptr) return ex_report(x, ex_begin(x, x->only, now_ms), wait, result);
    return ex_report(x, ex_next_pick(x, now_ms), wait, result);
}

int proxy_exchange_step(proxy_exchange_t *x, uint32_t events, int64_t now_ms,
                        proxy_exchange_wait_t *wait, proxy_result_t *result) {
    if (x == nullptr) return 0;
    if (x->phase == Phase::kDone) return ex_report(x, 0, wait, result);
    const bool from_client = (events & IO_EVENT_CLIENT) != 0;
    events &= ~IO_EVENT_CLIENT;
    if (from_client && events == 0) events = POLLIN;
    const bool expired = events == 0 && now_ms >= x->wait.deadline;
    if (events == 0 && !expired) return ex_report(x, kWait, wait, result);
    x->wait.client_input = false;
    if (events != 0 && x->wait.backend && !from_client) {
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
                ret = ex_connect_failed(x, true, now_ms, "TLS handshake time-out");
            } else {
                ret = ex_handshake(x, now_ms);
            }
            break;
        case Phase::kSend:
            ret = expired ? ex_send_failed(x, true, now_ms) : ex_send(x, now_ms);
            break;
        case Phase::kUpload:
            ret = !expired               ? ex_upload(x, now_ms)
                  : x->upl.waits_client ? ex_body_failed(x, 408)  // the body stopped coming
                                        : ex_send_failed(x, true, now_ms);
            break;
        case Phase::kRecv:
            ret = expired ? ex_read_failed(x, true, now_ms) : ex_recv(x, now_ms);
            break;
        case Phase::kH2:
            ret = ex_h2_step(x, expired, now_ms);
            break;
        case Phase::kTunnel:
            // Quiet both ways for the whole idle time: the tunnel ends.
            ret = expired ? ex_tunnel_end(x, now_ms) : ex_tunnel(x, now_ms);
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

void proxy_exchange_progress(const proxy_exchange_t *x, proxy_result_t *result) {
    *result = x->result;
    const proxy_attempt_t &a = x->a;
    result->bytes += a.bytes;
    if (a.client_written) {
        result->client_written = true;
        result->head_bytes += a.head_bytes;
        result->status = a.status;
        result->backend = x->b;
    }
    if (!result->client_written) {
        result->status = 0;
        return;
    }
    result->cut = true;
}
