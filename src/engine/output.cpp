// Writing answers: a head, a body in memory and a range of a file, sent
// without waiting. What the client cannot take yet waits in the
// connection's Pending record for room to write (each wait bounded by the
// I/O time-out), so a reader that never reads costs a slot, not a thread.
#include <errno.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/clock.h"
#include "engine/engine_internal.h"
#include "http/answer.h"

namespace engine {

namespace {

// A long file answer makes way for the group's other connections after this
// many bytes, and after far fewer when other events wait in the worker's
// batch: with thousands of readers to fill at once, each one's turn must be
// short for the others not to wait long. It goes on once epoll reports room
// again.
constexpr int64_t kFileStep = 4 * 1024 * 1024;
constexpr int64_t kFileStepBusy = 128 * 1024;

// What is still to go out.
struct Out {
    const char *mem[2];
    size_t mem_len[2];
    int file_fd;
    int64_t file_offset;
    int64_t file_left;
};

enum SendResult { kSent, kWouldBlock, kFailed };

// Sends what o holds, as far as the socket takes it; *sent counts the bytes.
SendResult send_mem(Worker &w, int fd, Out &o, int64_t *sent) {
    Conn &c = g_engine.conns[fd];
    while (o.mem_len[0] + o.mem_len[1] > 0) {
        iovec iov[2];
        int n = 0;
        for (int i = 0; i < 2; i++)
            if (o.mem_len[i] > 0) iov[n++] = {const_cast<char *>(o.mem[i]), o.mem_len[i]};
        const ssize_t r = io_sendv(w, c, fd, iov, n, o.file_left > 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kFailed;
        *sent += r;
        size_t left = static_cast<size_t>(r);
        for (int i = 0; i < 2 && left > 0; i++) {
            const size_t k = std::min(left, o.mem_len[i]);
            o.mem[i] += k;
            o.mem_len[i] -= k;
            left -= k;
        }
    }
    return kSent;
}

SendResult send_file(Worker &w, int fd, Out &o, int64_t *sent, bool *yielded) {
    int64_t step = 0;
    while (o.file_left > 0) {
        const int64_t budget = events_waiting() ? kFileStepBusy : kFileStep;
        if (step >= budget) {
            *yielded = true;
            return kWouldBlock;
        }
        const size_t piece = static_cast<size_t>(std::min(o.file_left, budget - step));
        off_t off = o.file_offset;
        Conn &c = g_engine.conns[fd];
        ssize_t r;
        if (c.tls) {
            // Where the kernel encrypts (kernel TLS), from file to socket as
            // for a plain connection.
            r = io_sendfile_tls(c, o.file_fd, o.file_offset, piece);
            if (r < 0 && (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS)) {
                // Encrypted on the way: through the bounce buffer. A write
                // that must wait reads the same bytes again next time.
                r = ::pread(o.file_fd, w.bounce, std::min(piece, sizeof w.bounce),
                            o.file_offset);
                if (r > 0) {
                    const iovec v{w.bounce, static_cast<size_t>(r)};
                    r = io_sendv(w, c, fd, &v, 1, false);
                }
            }
        } else {
            r = ::sendfile(fd, o.file_fd, &off, piece);
        }
        if (r < 0 && !c.tls && (errno == EINVAL || errno == ENOSYS)) {
            // A file system sendfile cannot read from: through a buffer.
            r = ::pread(o.file_fd, w.bounce, std::min(piece, sizeof w.bounce), o.file_offset);
            if (r > 0) r = ::send(fd, w.bounce, static_cast<size_t>(r), MSG_NOSIGNAL);
        }
        if (r == 0) return kFailed;  // the file shrank
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kFailed;
        o.file_offset += r;
        o.file_left -= r;
        *sent += r;
        step += r;
    }
    return kSent;
}

SendResult send_out(Worker &w, int fd, Out &o, int64_t *sent, bool *yielded) {
    const SendResult r = send_mem(w, fd, o, sent);
    if (r != kSent) return r;
    return send_file(w, fd, o, sent, yielded);
}

// The backend of the answer, for the log line written when it is out.
void copy_text(char *dst, size_t cap, const char *src) {
    const size_t n = src ? strnlen(src, cap - 1) : 0;
    if (n > 0) std::memcpy(dst, src, n);
    dst[n] = '\0';
}

void keep_backend(Pending &p, const engine_answer_t &a) {
    copy_text(p.backend_host, sizeof p.backend_host, a.backend_host);
    p.backend_port = a.backend_port;
    copy_text(p.route, sizeof p.route, a.route);
}

void log_pending(const Conn &c, Pending &p) {
    p.logged = true;
    AccessNote n{};
    n.t0 = p.t0;
    n.method = p.has_path ? std::string_view(p.method) : std::string_view{};
    n.path = p.has_path ? p.path : nullptr;
    const char *text = p.path ? p.path + std::strlen(p.path) + 1 : nullptr;
    if (text) {
        n.line = std::string_view(text, p.line_len);
        n.referer = std::string_view(text + p.line_len, p.referer_len);
        n.user_agent = std::string_view(text + p.line_len + p.referer_len, p.agent_len);
    }
    n.has_referer = p.has_referer;
    n.has_user_agent = p.has_agent;
    n.status = p.status;
    n.bytes = p.bytes;
    n.head_bytes = p.head_bytes;
    n.backend_host = p.backend_host[0] ? p.backend_host : nullptr;
    n.backend_port = p.backend_port;
    n.route = p.route[0] ? p.route : nullptr;
    n.backend_ms = p.backend_ms;
    n.cut = p.cut;
    n.request_id = std::string_view(p.rid, p.rid_len);
    log_access(c, n);
    report_done(c, p.status, p.bytes_in, p.bytes, p.t0, p.handler);
}

// The request in w, answered by a.
void log_answered(const Worker &w, const Conn &c, const engine_answer_t &a, int64_t bytes,
                  int64_t head_bytes, bool cut) {
    AccessNote n{};
    n.t0 = w.t0;
    n.line = request_line(w);
    n.method = request_method(w);
    n.path = w.parsed ? w.req.path : nullptr;
    n.has_referer = w.info.has_referer;
    n.has_user_agent = w.info.has_user_agent;
    n.referer = w.info.referer;
    n.user_agent = w.info.user_agent;
    n.status = a.status;
    n.bytes = bytes;
    n.head_bytes = head_bytes;
    n.backend_host = a.backend_host;
    n.backend_port = a.backend_port;
    n.route = a.route;
    n.backend_ms = a.backend_ms;
    n.cut = cut;
    n.request_id = std::string_view(w.rid, w.rid_len);
    log_access(c, n);
}

// The bytes of an answer's heads: those a task sent, and the engine's own
// head part up to its blank line (the server's short answers carry their
// body text in it).
int64_t answer_head_bytes(const engine_answer_t &a) {
    size_t own = a.head_len;
    // Most heads end with their blank line: only a short answer's body
    // follows it in the same part.
    if (a.head && a.head_len > 4 && std::memcmp(a.head + a.head_len - 4, "\r\n\r\n", 4) != 0) {
        const void *end = memmem(a.head, a.head_len, "\r\n\r\n", 4);
        if (end) own = static_cast<size_t>(static_cast<const char *>(end) - a.head) + 4;
    }
    return a.head_bytes + static_cast<int64_t>(own);
}

}  // namespace

engine_call_t make_call(Worker &w, const engine_handler_t *h, int hi) {
    return engine_call_t{h->ctx, w.state[hi], w.scratch, sizeof w.scratch, clock_now_ms()};
}

// Over TLS, the configured header goes into the head, before its blank line.
void add_tls_header(Worker &w, const Conn &c, engine_answer_t &a) {
    const char *extra = limits().tls_answer_header.load(std::memory_order_acquire);
    if (!c.tls || !extra || !*extra || !a.head || a.head_len < 4) return;
    const size_t n = std::strlen(extra);
    if (a.head_len + n > sizeof w.tls_head ||
        std::memcmp(a.head + a.head_len - 4, "\r\n\r\n", 4) != 0)
        return;
    const size_t keep = a.head_len - 2;
    std::memmove(w.tls_head, a.head, keep);
    std::memcpy(w.tls_head + keep, extra, n);
    std::memcpy(w.tls_head + keep + n, "\r\n", 2);
    a.head = w.tls_head;
    a.head_len = keep + n + 2;
}

// "X-Request-ID: ID" into a head of the engine's or a handler's, in the
// worker's head room (the TLS line may be there already), before its blank
// line: a short answer's body text may follow that in the same part.
void add_id_header(Worker &w, const Conn &c, engine_answer_t &a) {
    if (!g_engine.cfg->request_id_answer || !a.head || a.head_len < 4) return;
    const std::string_view id =
        c.rq ? std::string_view(c.rq->rid, c.rq->rid_len) : std::string_view(w.rid, w.rid_len);
    constexpr std::string_view kName = "X-Request-ID: ";
    const size_t n = kName.size() + id.size() + 2;
    const void *blank = memmem(a.head, a.head_len, "\r\n\r\n", 4);
    if (id.empty() || !blank || a.head_len + n > sizeof w.tls_head) return;
    const size_t at = static_cast<size_t>(static_cast<const char *>(blank) - a.head) + 2;
    const size_t rest = a.head_len - at;
    if (a.head != w.tls_head) std::memcpy(w.tls_head, a.head, at);
    std::memmove(w.tls_head + at + n, a.head + at, rest);
    char *o = w.tls_head + at;
    std::memcpy(o, kName.data(), kName.size());
    std::memcpy(o + kName.size(), id.data(), id.size());
    std::memcpy(o + kName.size() + id.size(), "\r\n", 2);
    a.head = w.tls_head;
    a.head_len += n;
}

bool emit(Worker &w, Conn &c, int fd, engine_answer_t &a, const engine_handler_t *h) {
    if (a.task) {
        task_begin(w, c, fd, a, h);
        return false;
    }
    add_tls_header(w, c, a);
    add_id_header(w, c, a);
    const bool resumed = c.rq != nullptr;
    const int hi = h && g_engine.cfg->request_done ? handler_index(h) : -1;
    Out o{{a.head, a.body},
          {a.head_len, a.body_len},
          a.file_fd,
          a.file_offset,
          a.file_fd >= 0 ? a.file_count : 0};
    int64_t sent = 0;
    bool yielded = false;
    const SendResult r = send_out(w, fd, o, &sent, &yielded);
    if (r != kWouldBlock) {
        if (a.file_owned && a.file_fd >= 0) ::close(a.file_fd);
        const int64_t bytes = a.bytes_sent + sent;
        if (resumed) {
            Pending &p = *c.rq;
            p.status = a.status;
            p.bytes = bytes;
            p.head_bytes = answer_head_bytes(a);
            keep_backend(p, a);
            p.backend_ms = a.backend_ms;
            p.handler = hi;
            p.cut = a.cut || r == kFailed;
            log_pending(c, p);
        } else {
            log_answered(w, c, a, bytes, answer_head_bytes(a), a.cut || r == kFailed);
            report_done(c, a.status, request_bytes_in(w), bytes, w.t0, hi);
        }
        if (r == kFailed) {
            close_conn(c, fd);
            return false;
        }
        if (resumed) {
            next_request(w, c, fd, a.keep);
            return false;
        }
        if (a.keep && !stopping()) return true;
        finish(c, fd, c.linger || w.len > w.pos);
        return false;
    }
    // The client takes no more for now: what is left waits with the
    // connection. The file descriptor is the answer's own, or a copy of a
    // cached one (which its owner may close meanwhile).
    int file_fd = -1;
    if (o.file_left > 0) {
        file_fd = a.file_owned ? a.file_fd : ::dup(a.file_fd);
    } else if (a.file_owned && a.file_fd >= 0) {
        ::close(a.file_fd);
    }
    const size_t mem = o.mem_len[0] + o.mem_len[1];
    Pending *p = suspend(w, c, Pending::kOutput, a.keep, false);
    char *copy = p && mem > 0 ? static_cast<char *>(std::malloc(mem)) : nullptr;
    if (!p || (mem > 0 && !copy) || (o.file_left > 0 && file_fd < 0)) {
        if (file_fd >= 0) ::close(file_fd);
        close_conn(c, fd);
        return false;
    }
    if (mem > 0) {
        std::memcpy(copy, o.mem[0], o.mem_len[0]);
        std::memcpy(copy + o.mem_len[0], o.mem[1], o.mem_len[1]);
    }
    std::free(p->out);
    p->out = copy;
    p->out_len = mem;
    p->out_pos = 0;
    p->file_fd = file_fd;
    p->file_offset = o.file_offset;
    p->file_left = o.file_left;
    p->keep = a.keep;
    p->status = a.status;
    p->bytes = a.bytes_sent + sent;
    p->head_bytes = answer_head_bytes(a);
    keep_backend(*p, a);
    p->backend_ms = a.backend_ms;
    p->handler = hi;
    p->cut = a.cut;
    if (!resumed && !keep_leftover(w, c, fd)) return false;
    arm_output(c, fd, clock_now_ms() + lim_of(limits().io_timeout_ms));
    return false;
}

void options_answer(char *buf, size_t cap, engine_answer_t &a, bool keep) {
    const engine_config_t &cfg = *g_engine.cfg;
    const char *allow = cfg.options_allow ? cfg.options_allow(cfg.options_allow_arg) : nullptr;
    char extra[256];
    const int en = std::snprintf(extra, sizeof extra, "Allow: %s\r\n",
                                 allow && *allow ? allow : "GET, HEAD");
    http_response_t r{};
    r.status_code = 200;
    r.status_text = http_reason(200);
    r.content_type = "text/plain; charset=utf-8";
    r.content_length = 0;
    r.keep_alive = keep;
    const int n = http_answer_head(
        buf, cap, r,
        std::string_view(extra, en > 0 ? std::min(static_cast<size_t>(en), sizeof extra - 1) : 0));
    engine_answer_init(&a);
    a.status = 200;
    if (n > 0) {
        a.head = buf;
        a.head_len = static_cast<size_t>(n);
        a.keep = keep;
    }
}

bool emit_simple(Worker &w, Conn &c, int fd, int status, bool keep, bool head_only,
                 std::string_view extra) {
    engine_answer_t a;
    engine_answer_init(&a);
    const engine_call_t call{nullptr, nullptr, w.scratch, sizeof w.scratch, 0};
    engine_answer_simple(&call, &a, status, keep, head_only, extra);
    return emit(w, c, fd, a, nullptr);
}

void output_resume(Worker &w, Conn &c, int fd) {
    Pending &p = *c.rq;
    Out o{{p.out + p.out_pos, nullptr},
          {p.out_len - p.out_pos, 0},
          p.file_fd,
          p.file_offset,
          p.file_left};
    int64_t sent = 0;
    bool yielded = false;
    const SendResult r = send_out(w, fd, o, &sent, &yielded);
    p.bytes += sent;
    if (r == kWouldBlock) {
        p.out_pos = static_cast<size_t>(o.mem[0] - p.out);
        p.file_offset = o.file_offset;
        p.file_left = o.file_left;
        arm_output(c, fd, clock_now_ms() + lim_of(limits().io_timeout_ms));
        return;
    }
    if (r == kFailed) p.cut = true;  // the client went away
    log_pending(c, p);
    if (r == kFailed) {
        close_conn(c, fd);
        return;
    }
    next_request(w, c, fd, p.keep);
}

void output_expired(Conn &c, int fd) {
    c.rq->cut = true;  // the client took nothing for the I/O time-out
    log_pending(c, *c.rq);
    close_conn(c, fd);
}

void log_unfinished(Conn &c) {
    Pending *p = c.rq;
    if (!p || p->logged) return;
    if (p->phase == Pending::kOutput) {
        p->cut = true;
        log_pending(c, *p);
        return;
    }
    if (p->phase != Pending::kTask || !p->task || !p->task->ops->progress) return;
    engine_answer_t a;
    engine_answer_init(&a);
    p->task->ops->progress(p->task, &a);
    if (a.status == 0) return;  // nothing was answered: no line, as for a request never read
    p->status = a.status;
    p->bytes = a.bytes_sent;
    p->head_bytes = a.head_bytes;
    keep_backend(*p, a);
    p->backend_ms = a.backend_ms;
    p->handler = g_engine.cfg->request_done ? handler_index(p->task_handler) : -1;
    p->cut = true;
    log_pending(c, *p);
}

}  // namespace engine

int engine_answer_simple(const engine_call_t *call, engine_answer_t *a, int status, bool keep,
                         bool head_only, std::string_view extra) {
    const int n =
        http_answer_simple(call->scratch, call->scratch_cap, status, keep, head_only, extra);
    a->status = status;
    if (n > 0) {
        a->head = call->scratch;
        a->head_len = static_cast<size_t>(n);
        a->keep = keep;
    }
    return 1;
}
