// Reading requests: heads, bodies, and the hand-over to the handlers. Every
// wait is a return to epoll; a body that trickles in waits in the
// connection's Pending record, never on a thread.
#include <errno.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/clock.h"
#include "base/log.h"
#include "engine/engine_internal.h"

namespace engine {

namespace {

constexpr size_t kBodyStart = 64 * 1024;  // first block of a body; it doubles as needed

// An absolute target is served by its path: the record's path becomes the
// origin form ("/" in front of a bare query), and info's target with it.
// The origin form is a tail of the target the parser wrote, so it stays
// within what the record's extent covers; the extent is widened all the same,
// so that it never depends on that.
void take_origin_form(Worker &w) {
    http_request_t &req = w.req;
    http_request_info_t &info = w.info;
    if (!info.absolute_form) return;
    const std::string_view t = info.target;
    const bool slash = t.empty() || t[0] != '/';
    const size_t n = std::min(t.size(), sizeof req.path - 1 - (slash ? 1 : 0));
    char *out = req.path;
    if (slash) *out++ = '/';
    // The target lies in the head, not in the record: no overlap.
    if (n > 0) std::memcpy(out, t.data(), n);
    out[n] = '\0';
    info.target = std::string_view(req.path, n + (slash ? 1 : 0));
    const size_t written = n + (slash ? 1 : 0);
    if (written > w.req_extent.path) w.req_extent.path = static_cast<uint16_t>(written);
}

// Waits for the rest of an unfinished head, or for the next request.
void park(Worker &w, Conn &c, int fd) {
    int64_t deadline;
    if (w.len > w.pos) {
        if (!keep_leftover(w, c, fd)) return;
        deadline = c.head_start + lim_of(limits().header_timeout_ms);
    } else if (c.fresh) {
        deadline = c.head_start + lim_of(limits().header_timeout_ms);
        tls_idle(c);
    } else {
        deadline = clock_now_ms() + lim_of(limits().keepalive_timeout_ms);
        tls_idle(c);
    }
    w.len = w.pos = 0;
    arm(c, fd, deadline, false);
}

// Drops the current request from w.buf: what follows it moves to the front.
void consume(Worker &w) {
    std::memmove(w.buf, w.buf + w.pos, w.len - w.pos);
    w.len -= w.pos;
    w.pos = 0;
}

void body_init(Body &b, int64_t content_length, bool chunked, int64_t limit) {
    b = Body{};
    b.want = chunked ? -1 : content_length;
    b.limit = static_cast<uint64_t>(limit);
    if (chunked) http_chunked_init(&b.chunked, b.limit);
}

// Room for at least one more byte (none more than the body may have).
// false when memory ran out or a chunked body has reached its limit.
bool body_grow(Body &b) {
    const uint64_t most = b.want >= 0 ? static_cast<uint64_t>(b.want) : b.limit;
    size_t ncap = b.cap == 0 ? static_cast<size_t>(std::min<uint64_t>(most, kBodyStart))
                             : static_cast<size_t>(std::min<uint64_t>(most, b.cap * 2));
    if (ncap <= b.cap) return false;
    char *nb = static_cast<char *>(std::realloc(b.buf, ncap + 1));
    if (!nb) return false;
    b.buf = nb;
    b.cap = ncap;
    return true;
}

// Takes body bytes from in[0..n); *used tells how many belong to the body.
// Returns 1 when the body is complete, 0 when more is to come, or the status
// to answer: 400 (bad chunked syntax), 413 (beyond the limit), 500 (memory).
int body_take(Body &b, const char *in, size_t n, size_t *used) {
    size_t i = 0;
    *used = 0;
    if (b.want >= 0) {
        while (b.len < static_cast<size_t>(b.want)) {
            if (i == n) return 0;
            if (b.len == b.cap && !body_grow(b)) return 500;
            const size_t k = std::min(n - i, b.cap - b.len);
            std::memcpy(b.buf + b.len, in + i, k);
            b.len += k;
            i += k;
            *used = i;
        }
        return 1;
    }
    for (;;) {
        if (b.len == b.cap && !body_grow(b)) return b.cap >= b.limit ? 413 : 500;
        size_t u = 0, o = 0;
        const int r =
            http_chunked_decode(&b.chunked, in + i, n - i, b.buf + b.len, b.cap - b.len, &u, &o);
        i += u;
        b.len += o;
        *used = i;
        if (r == HTTP_CHUNKED_DONE) return 1;
        if (r == HTTP_CHUNKED_BAD) return 400;
        if (r == HTTP_CHUNKED_TOO_LARGE) return 413;
        if (i == n) return 0;  // else the block is full: grow it
    }
}

// The body is in: it goes with the record (a decoded chunked body with its
// length as Content-Length).
void body_attach(Body &b, http_request_t &req) {
    if (b.len > 0) {
        b.buf[b.len] = '\0';
        req.body = b.buf;
        req.body_len = b.len;
    } else {
        std::free(b.buf);
    }
    b.buf = nullptr;
}

// Offers the request in w to the handlers and answers it.
bool dispatch(Worker &w, Conn &c, int fd, bool keep, bool head_only) {
    w.req.content_length =
        w.info.chunked ? static_cast<int64_t>(w.req.body_len) : w.info.content_length;
    w.req.keep_alive = keep;
    const engine_request_t r = request_record(w, c, fd, keep, head_only);
    engine_answer_t a;
    if (w.info.asterisk_form) {
        http_request_free(&w.req);
        options_answer(w.scratch, sizeof w.scratch, a, keep);
        return emit(w, c, fd, a, nullptr);
    }
    const int hi = offer(w, c, r, a);
    http_request_free(&w.req);
    if (hi < 0) return emit_simple(w, c, fd, 404, keep, head_only);
    return emit(w, c, fd, a, g_engine.cfg->handlers[hi]);
}

// A refused request: its answer, then the lingering close (whatever else the
// client sent is read and dropped).
void refuse(Worker &w, Conn &c, int fd, int status, bool head_only) {
    http_request_free(&w.req);
    w.len = w.pos = 0;
    c.linger = 1;
    emit_simple(w, c, fd, status, false, head_only);
}

void body_resume(Worker &w, Conn &c, int fd);

// Reads the body of the request whose head is w.buf[start..head_len), as far
// as it has arrived; the request goes on as soon as it is complete.
bool body_begin(Worker &w, Conn &c, int fd, size_t start, size_t head_len, bool keep,
                bool head_only, int64_t limit) {
    const int streams = body_streams(w, head_len, limit);
    if (streams == 1) return body_stream_begin(w, c, fd, head_len, keep, head_only, limit);
    if (w.info.expect_continue && w.info.version_minor == 1 && w.len == head_len) {
        static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        // The socket has sent nothing yet, so this never finds it full.
        const iovec v{const_cast<char *>(kContinue), sizeof kContinue - 1};
        if (io_sendv(w, c, fd, &v, 1, false) != static_cast<ssize_t>(sizeof kContinue - 1)) {
            close_conn(c, fd);
            return false;
        }
    }
    Body b;
    body_init(b, w.info.content_length, w.info.chunked, limit);
    size_t used = 0;
    const int r = body_take(b, w.buf + head_len, w.len - head_len, &used);
    if (r > 1) {
        std::free(b.buf);
        refuse(w, c, fd, r, head_only);
        return false;
    }
    if (r == 1) {
        body_attach(b, w.req);
        w.pos = head_len + used;
        return dispatch(w, c, fd, keep, head_only);
    }
    // The rest is yet to come: keep the head and the body so far.
    Pending *p = suspend(w, c, Pending::kBody, keep, head_only);
    char *head = p ? static_cast<char *>(std::malloc(head_len - start)) : nullptr;
    if (!head) {
        std::free(b.buf);
        http_request_free(&w.req);
        close_conn(c, fd);
        return false;
    }
    std::memcpy(head, w.buf + start, head_len - start);
    p->head = head;
    p->head_len = head_len - start;
    p->body = b;
    p->note = w.note;
    p->may_stream = streams == 2;
    http_request_free(&w.req);
    w.len = w.pos = 0;
    // Read on at once: what the socket holds already will not be reported
    // again by an edge-triggered registration.
    body_resume(w, c, fd);
    return false;
}

// On an h2c listener, bytes that are no HTTP/2 preface are HTTP/1.1 only
// when their first line ends in an HTTP/1 version: 1 it does, 0 that line
// is not complete yet, -1 it is neither (a broken preface: the connection
// ends without an answer, as an HTTP/1.1 400 would be garbage to an
// HTTP/2 client).
int h2c_http1_line(const char *buf, size_t len) {
    size_t i = 0;
    while (i < len && (buf[i] == '\r' || buf[i] == '\n')) i++;  // empty lines before it
    const char *nl = static_cast<const char *>(std::memchr(buf + i, '\n', len - i));
    if (!nl) return 0;
    std::string_view line(buf + i, static_cast<size_t>(nl - (buf + i)));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    constexpr std::string_view kVersion = " HTTP/1.";
    if (line.size() < kVersion.size() + 1) return -1;
    const std::string_view tail = line.substr(line.size() - kVersion.size() - 1);
    return tail.substr(0, kVersion.size()) == kVersion && tail.back() >= '0' && tail.back() <= '9'
               ? 1
               : -1;
}

// Handles the complete head at w.buf[start..head_len). Returns true when the
// connection goes on with the next request in w.buf.
bool start_request(Worker &w, Conn &c, int fd, size_t start, size_t head_len) {
    w.t0 = clock_now_ms();
    c.fresh = 0;
    g_engine.requests.fetch_add(1, std::memory_order_relaxed);
    w.head = std::string_view(w.buf + start, head_len - start);
    int64_t limit = 0;
    const int status = check_request(w, &limit);
    const bool head_only = w.parsed && w.req.method == HTTP_HEAD;
    if (status) {
        refuse(w, c, fd, status, head_only);
        return false;
    }
    const bool keep = w.info.keep_alive && !stopping();
    bool go;
    if (w.info.chunked || w.info.content_length > 0) {
        go = body_begin(w, c, fd, start, head_len, keep, head_only, limit);
    } else {
        w.pos = head_len;
        go = dispatch(w, c, fd, keep, head_only);
    }
    if (go) consume(w);
    return go;
}

// The head loop: answers every complete request in w.buf, reads more while
// the client has sent more, and hands the connection back to epoll when it
// waits for the client.
void run(Worker &w, int fd, Conn &c) {
    const int64_t head_timeout = lim_of(limits().header_timeout_ms);
    bool timed_out = false;
    bool drained = false;  // the last read left the socket empty, most likely
    for (;;) {
        size_t start = 0, head_len = 0;
        int pre = 1;  // the bytes are no HTTP/2 preface
        if (c.h2c && w.len > 0) {
            pre = h2_preface(w.buf, w.len);
            if (pre == 1) {
                c.h2c = 0;
                h2_begin(w, c, fd);
                return;
            }
            if (pre < 0) {
                const int line = h2c_http1_line(w.buf, w.len);
                if (line < 0) {
                    close_conn(c, fd);
                    return;
                }
                if (line > 0) c.h2c = 0;  // HTTP/1.1 on the h2c listener
            }
        }
        int s = w.len && pre != 0 ? http_scan_head_within(w.buf, w.len, head_limit(),
                                                          header_lines_limit(), &start, &head_len)
                                  : 0;
        if (s == 1) {
            if (!start_request(w, c, fd, start, head_len)) return;
            if (w.len > 0) {
                c.head_start = clock_now_ms();
            } else if (c.peer_closed) {
                // Nothing more can come: the client shut down its side.
                close_conn(c, fd);
                return;
            } else if (drained) {
                // No read to learn "nothing yet": should the client have sent
                // more meanwhile, the arming reports it at once.
                park(w, c, fd);
                return;
            }
            continue;
        }
        const int64_t now = clock_now_ms();
        if (s == 0 && timed_out) s = 408;
        if (s > 1) {
            w.parsed = false;
            w.info = http_request_info_t{};
            w.head = {};
            w.t0 = now;
            refuse(w, c, fd, s, false);
            return;
        }
        const ssize_t n = io_recv(c, fd, w.buf + w.len, w.buf_cap - w.len, &drained);
        if (n > 0) {
            if (w.len == 0 && !c.fresh) c.head_start = now;
            w.len += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Everything sent so far is read: only now can an unfinished head
            // be judged late (a complete one that waited for a worker is not).
            if (w.len > 0 && now - c.head_start >= head_timeout) {
                timed_out = true;
                continue;
            }
            park(w, c, fd);
            return;
        }
        close_conn(c, fd);  // the client closed (or failed) before a whole request
        return;
    }
}

// More of a suspended body: read what has come, and go on once it is all in.
void body_resume(Worker &w, Conn &c, int fd) {
    Pending &p = *c.rq;
    for (bool drained = false;;) {
        // A read that emptied the socket is not followed by one that would
        // only find "nothing yet": what comes later is reported anew.
        const ssize_t n = drained ? -1 : io_recv(c, fd, w.buf, w.buf_cap, &drained);
        if (n < 0 && !drained && errno == EINTR) continue;
        if (n < 0 && (drained || errno == EAGAIN || errno == EWOULDBLOCK)) {
            arm(c, fd, clock_now_ms() + lim_of(limits().header_timeout_ms), false);
            return;
        }
        if (n <= 0) {
            close_conn(c, fd);  // the client went away before its body was in
            return;
        }
        size_t used = 0;
        const int r = body_take(p.body, w.buf, static_cast<size_t>(n), &used);
        if (r == 0 && !(p.may_stream && p.body.len >= kStreamAfter)) continue;
        w.len = static_cast<size_t>(n);
        w.pos = used;
        w.t0 = p.t0;
        // The head is parsed again: the record is the worker's, and only
        // the raw head was kept while the body came in.
        const int pr = http_parse_request_any_into(p.head, p.head_len, &w.req, &w.req_extent);
        w.parsed = pr >= 0;
        const bool head_only = p.head_only;
        if (r > 1 || pr < 0 || validate_head(w, p.head, p.head_len) != 0) {
            // The access line reads the head: it lives until the answer is out.
            char *head_block = p.head;
            w.head = std::string_view(p.head, p.head_len);
            p.head = nullptr;
            free_pending(c);
            refuse(w, c, fd, r > 1 ? r : 500, head_only);
            std::free(head_block);
            return;
        }
        take_origin_form(w);
        w.head = std::string_view(p.head, p.head_len);
        w.note = p.note;
        if (r == 0) {
            // Long enough to stream: what came so far goes first.
            char *head_block = p.head;
            p.head = nullptr;
            body_stream_switch(w, c, fd, head_block);
            return;
        }
        body_attach(p.body, w.req);
        const bool keep = p.keep && !stopping();
        // The head stays alive until the handlers are done with the views
        // into it; the record itself goes now.
        char *head_block = p.head;
        p.head = nullptr;
        free_pending(c);
        const bool go = dispatch(w, c, fd, keep, head_only);
        std::free(head_block);
        if (!go) return;
        consume(w);
        run(w, fd, c);
        return;
    }
}

}  // namespace

engine_request_t request_record(Worker &w, Conn &c, int fd, bool keep, bool head_only) {
    engine_request_t r{&w.req,     &w.info, w.head, &c.addr.sa, fd, c.listener,
                       c.tls ? &c.io : nullptr, keep, head_only};
    r.tls = c.tls != nullptr;
    r.tls_conn = c.tls;
    r.note = w.note;
    r.fields = &w.fields;
    r.head_size = w.head.size();
    engine_sink_h1_begin(&c.sink, fd, r.io, w.info.version_minor == 0, keep, head_only);
    r.sink = engine_sink_h1(&c.sink);
    return r;
}

bool fields_fit(Worker &w, int lines, size_t head_len) {
    http_field_store_t &st = w.field_store;
    if (st.cap < lines) {
        auto *items = static_cast<http_field_t *>(
            std::realloc(static_cast<void *>(st.items), sizeof(http_field_t) * lines));
        if (items) st.items = items;
        auto *ls = static_cast<std::string_view *>(
            std::realloc(static_cast<void *>(st.lines), sizeof(std::string_view) * lines));
        if (ls) st.lines = ls;
        if (!items || !ls) return false;
        st.cap = lines;
    }
    if (st.names_cap < head_len) {
        char *n = static_cast<char *>(std::realloc(st.names, head_len));
        if (!n) return false;
        st.names = n;
        st.names_cap = head_len;
    }
    return true;
}

void fields_free(Worker &w) {
    std::free(static_cast<void *>(w.field_store.items));
    std::free(static_cast<void *>(w.field_store.lines));
    std::free(w.field_store.names);
    w.field_store = http_field_store_t{};
    w.fields = http_request_fields_t{};
}

int validate_head(Worker &w, const char *head, size_t hl) {
    w.fields = http_request_fields_t{};
    // Every line the scan lets through has its room.
    if (!fields_fit(w, header_lines_limit(), hl)) {
        http_validate_request(w.parsed ? &w.req : nullptr, head, hl, &w.info, true);
        return 500;
    }
    // OPTIONS * is the server's own to answer (dispatch).
    return http_validate_request_head(w.parsed ? &w.req : nullptr, head, hl, &w.info, true,
                                      &w.field_store, &w.fields);
}

int check_request(Worker &w, int64_t *limit) {
    const char *head = w.head.data();
    const size_t hl = w.head.size();
    w.rid_len = 0;  // an id is the request's from the handlers' offer on
    const int pr = http_parse_request_any_into(head, hl, &w.req, &w.req_extent);
    w.parsed = pr >= 0;
    return request_limits(w, validate_head(w, head, hl), limit);
}

int request_limits(Worker &w, int status, int64_t *limit) {
    // A tunnel is not ours to open, whatever its target looks like
    // (authority form, "CONNECT host:443", is the one clients send).
    if (w.info.method == "CONNECT") status = 501;
    if (status == 0) take_origin_form(w);
    // The program may set another limit for this request (its route's).
    *limit = limits().max_body.load(std::memory_order_relaxed);
    w.note = 0;
    if (status == 0 && g_engine.cfg->body_limit) {
        const int64_t own =
            g_engine.cfg->body_limit(g_engine.cfg->body_limit_arg, &w.req, &w.info, &w.note);
        if (own >= 0) *limit = own;
    }
    w.body_limit = *limit;
    if (status == 0 && w.info.content_length > *limit) status = 413;
    return status;
}

int offer(Worker &w, Conn &c, const engine_request_t &given, engine_answer_t &a) {
    const engine_config_t &cfg = *g_engine.cfg;
    const uint32_t offered = c.offered;
    const engine_request_t *rp = &given;
    engine_request_t with_id;
    w.rid_len = 0;
    const size_t n =
        cfg.request_id ? cfg.request_id(engine_hook_arg(&cfg, cfg.request_id_arg), &given, w.rid) : 0;
    if (n > 0) {
        w.rid_len = static_cast<uint8_t>(std::min<size_t>(n, sizeof w.rid));
        with_id = given;
        with_id.request_id = std::string_view(w.rid, w.rid_len);
        rp = &with_id;
        // A request whose body came first has its record already.
        if (c.rq) {
            std::memcpy(c.rq->rid, w.rid, w.rid_len);
            c.rq->rid_len = w.rid_len;
        }
        log_set_request(w.rid, w.rid_len);
    }
    int taken = -1;
    for (int i = 0; i < cfg.handler_count; i++) {
        if (offered != 0 && (offered & (1u << i)) == 0) continue;
        const engine_handler_t *h = cfg.handlers[i];
        engine_answer_init(&a);
        const engine_call_t call = make_call(w, h, i);
        if (h->handle(&call, rp, &a)) {
            taken = i;
            break;
        }
    }
    if (w.rid_len) log_set_request(nullptr, 0);
    return taken;
}

size_t head_limit() {
    const int v = limits().max_head.load(std::memory_order_relaxed);
    return v > 0 ? static_cast<size_t>(v) : HTTP_HEAD_MAX;
}

int header_lines_limit() {
    const int v = limits().max_header_lines.load(std::memory_order_relaxed);
    return v > 0 ? v : HTTP_HEADER_LINES_MAX;
}

std::string_view request_line(const Worker &w) {
    const std::string_view h = w.head;
    size_t end = h.find('\n');
    if (end == std::string_view::npos) end = h.size();
    if (end > 0 && h[end - 1] == '\r') end--;
    return h.substr(0, end);
}

std::string_view request_method(const Worker &w) {
    if (!w.info.method.empty()) return w.info.method;
    return w.parsed ? std::string_view(http_method_str(w.req.method)) : std::string_view{};
}

void tls_step(Worker &w, Conn &c, int fd) {
    const engine_tls_t &t = *g_engine.cfg->tls;
    uint32_t want = 0;
    const int r = t.handshake(c.tls, &want);
    if (r == IO_WAIT) {
        // The head time-out covers the handshake.
        const int64_t deadline = c.head_start + lim_of(limits().header_timeout_ms);
        if (want & EPOLLOUT)
            arm_output(c, fd, deadline);
        else
            arm(c, fd, deadline, false);
        return;
    }
    if (r != 1) {
        close_conn(c, fd);  // plain HTTP on a TLS port, an old version, garbage
        return;
    }
    handshake_over(c);
    c.io = engine_client_io_t{c.tls, t.read, t.write, t.client_subject(c.tls)};
    w.len = w.pos = 0;
    if (g_engine.cfg->h2 && t.alpn && std::strcmp(t.alpn(c.tls), "h2") == 0) {
        h2_begin(w, c, fd);
        return;
    }
    // Application data may have come with the handshake's last flight.
    run(w, fd, c);
}

void serve(Worker &w, int fd, Conn &c, uint32_t events) {
    if (events & kHangup) c.peer_closed = 1;
    if (c.h2) {
        h2_serve(w, c, fd, events, -1);
        return;
    }
    if (c.handshaking) {
        tls_step(w, c, fd);
        return;
    }
    if (c.linger) {
        drain_linger(w, c, fd);
        return;
    }
    w.len = w.pos = 0;
    if (c.rq) {
        switch (c.rq->phase) {
            case Pending::kBody:
                body_resume(w, c, fd);
                return;
            case Pending::kOutput:
                output_resume(w, c, fd);
                return;
            case Pending::kTask:
                task_step(w, c, fd, events, true);
                return;
        }
    }
    if (c.leftover) {
        std::memcpy(w.buf, c.leftover, c.leftover_len);
        w.len = c.leftover_len;
        std::free(c.leftover);
        c.leftover = nullptr;
        c.leftover_len = 0;
    }
    run(w, fd, c);
}

void body_expired(Worker &w, Conn &c, int fd) {
    Pending &p = *c.rq;
    w.t0 = p.t0;
    w.parsed = false;
    const bool head_only = p.head_only;
    // The access line names the request: its head is kept until the
    // answer is out.
    if (http_parse_request_any_into(p.head, p.head_len, &w.req, &w.req_extent) >= 0)
        w.parsed = true;
    http_validate_request(w.parsed ? &w.req : nullptr, p.head, p.head_len, &w.info, true);
    char *head_block = p.head;
    w.head = std::string_view(p.head, p.head_len);
    p.head = nullptr;
    free_pending(c);
    refuse(w, c, fd, 408, head_only);
    std::free(head_block);
}

}  // namespace engine
