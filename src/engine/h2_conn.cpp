// HTTP/2 connections: the program's session codec (engine_h2_t) reads and
// writes the frames; this file gives it the connection's bytes (through the
// TLS layer when there is one) and makes each stream a request like any
// other. A stream's fields make its request directly (h2_request.cpp), with
// the checks an HTTP/1.1 head gets, for the same handlers, and the
// handler's answer (an HTTP/1.1 head, a body, a range of a file, or a task
// that writes an HTTP/1.1 answer through the stream's io) is turned back into
// HEADERS, DATA with the flow control of the codec, and trailing HEADERS
// (h2_answer.cpp; the records both files share are in h2_internal.h).
//
// Ownership: the connection's record, its streams and their tasks are
// touched only by the thread that holds the connection's slot, as for
// HTTP/1.1. The tasks of several streams may wait on their own descriptors
// at once: each arming names the connection in the slot of every descriptor
// a task waits on, so that an event of any of them claims the connection
// and steps the one task that waits on it. A task that waits for room at
// the client waits for room in its stream's buffer, which the codec empties
// as the client's windows allow. No call waits.
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "engine/h2_internal.h"
#include "http/framing.h"

namespace engine {

namespace h2 {

constexpr size_t kOutGather = 64 * 1024;  // frames gathered before a write
constexpr size_t kOutHigh = 256 * 1024;   // beyond this much unsent, no more input is read
constexpr size_t kRecord = 16384;         // one TLS record a write
constexpr int64_t kWriteStep = 4 * 1024 * 1024;
constexpr int64_t kWriteStepBusy = 128 * 1024;
constexpr size_t kDropBeforeReset = 1024 * 1024;  // an upload that goes on past its answer
// Request bodies a connection holds before they go on: beyond this, only
// its oldest upload gets its stream's window again (so that one always
// completes); the others get at most their stream windows more. The
// connection's window always opens again, or the held streams would keep
// the oldest from its share of it.
constexpr size_t kBodyBudget = 16 * 1024 * 1024;
constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

}  // namespace h2

namespace h2 {

Stream *find(H2Conn &h, int32_t id) {
    for (Stream *st : h.streams)
        if (st->id == id) return st;
    return nullptr;
}

Stream *find_or_add(H2Conn &h, int32_t id) {
    if (Stream *st = find(h, id)) return st;
    Stream *st = nullptr;
    if (!h.spare.empty()) {
        st = h.spare.back();
        h.spare.pop_back();
    } else if (!(st = new (std::nothrow) Stream{})) {
        return nullptr;
    }
    st->h = &h;
    st->id = id;
    st->t0 = st->last_in = clock_now_ms();
    h.streams.push_back(st);
    return st;
}

bool grow(char *&buf, size_t &cap, size_t need) {
    if (need <= cap) return true;
    size_t ncap = std::max<size_t>(cap ? cap * 2 : 16384, need);
    char *nb = static_cast<char *>(std::realloc(buf, ncap + 1));
    if (!nb) return false;
    buf = nb;
    cap = ncap;
    return true;
}

// Appends answer body bytes to the stream's buffer.
bool put_out(Stream &st, const char *p, size_t n) {
    if (n == 0) return true;
    if (st.out_pos > 0 && st.out_len + n > st.out_cap) {
        std::memmove(st.out, st.out + st.out_pos, st.held());
        st.out_len -= st.out_pos;
        st.out_pos = 0;
    }
    if (!grow(st.out, st.out_cap, st.out_len + n)) return false;
    std::memcpy(st.out + st.out_len, p, n);
    st.out_len += n;
    return true;
}

void wake(H2Conn &h, Stream &st) {
    if (st.deferred && st.answered && !st.closed) {
        st.deferred = false;
        ops().resume(h.s, st.id);
    }
}

// ---- the windows of request bodies ----

// Whether st is the connection's oldest stream whose body is still coming.
bool oldest_upload(const H2Conn &h, const Stream &st) {
    for (const Stream *o : h.streams)
        if (o != &st && o->id < st.id && o->head_done && !o->in_end && !o->dispatched &&
            !o->closed)
            return false;
    return true;
}

// Windows held back are given once the connection's bodies fit its budget
// again, and to its oldest upload in any case.
void give_windows(H2Conn &h) {
    for (Stream *st : h.streams) {
        if (st->unconsumed == 0) continue;
        if (h.buffered > kBodyBudget && !oldest_upload(h, *st)) continue;
        ops().consume(h.s, st->id, st->unconsumed);
        st->unconsumed = 0;
    }
}

// The stream's body leaves the connection's keeping (handed on, refused,
// or the stream is over).
void release_body(H2Conn &h, Stream &st, size_t len) {
    h.buffered -= std::min(h.buffered, len);
    if (st.unconsumed > 0) {
        ops().consume(h.s, st.id, st.unconsumed);
        st.unconsumed = 0;
    }
    give_windows(h);
}

// ---- the head of a stream's request ----

// CONNECT (no :path, so no request line could carry it) opens a tunnel,
// which is not ours to open: 501, as over HTTP/1.1, whatever its head's
// checks found; other methods, and an extended CONNECT (read as the upgrade
// it stands for), keep what the checks found.
int connect_status(const Stream &st, int status) {
    return st.method == "CONNECT" && !st.tunnel ? 501 : status;
}

// ---- the access log ----

void log_stream(H2Conn &h, Stream &st) {
    if (st.logged || !st.dispatched) return;
    st.logged = true;
    AccessNote n{};
    n.t0 = st.t0;
    n.line = st.line;
    n.method = st.log_method;
    n.path = st.log_path.empty() ? nullptr : st.log_path.c_str();
    n.has_referer = st.has_referer;
    n.has_user_agent = st.has_agent;
    n.referer = st.referer;
    n.user_agent = st.agent;
    n.status = st.status;
    // An answer whose last bytes never went to the codec was cut (a reset,
    // the connection's end): what it still held never left.
    n.cut = st.status != 0 && !st.eof_given;
    const int64_t unsent = static_cast<int64_t>(st.held()) + st.file_left;
    n.bytes = n.cut ? std::max(st.head_bytes, st.bytes - unsent) : st.bytes;
    n.head_bytes = st.head_bytes;
    n.backend_host = st.backend_host.empty() ? nullptr : st.backend_host.c_str();
    n.backend_port = st.backend_port;
    n.route = st.route.empty() ? nullptr : st.route.c_str();
    n.backend_ms = st.backend_ms;
    n.request_id = std::string_view(st.rid, st.rid_len);
    log_access(*h.c, n);
    report_done(*h.c, st.status, st.bytes_in, n.bytes, st.t0, st.handler);
}

void note_request(Stream &st, const Worker &w) {
    // Assigned in place: a recycled stream keeps the room of its texts.
    st.log_method.assign(request_method(w));
    st.log_path.assign(w.parsed ? w.req.path : "");
    // A CONNECT has no :path: its target is the authority, as in HTTP/1.1.
    st.line.assign(st.method).append(" ").append(st.path.empty() ? st.authority : st.path);
    st.line.append(" HTTP/2.0");
    st.has_referer = w.info.has_referer;
    st.has_agent = w.info.has_user_agent;
    st.referer.assign(w.info.referer.substr(0, 8192));
    st.agent.assign(w.info.user_agent.substr(0, 8192));
    st.bytes_in = static_cast<int64_t>(st.head_size + st.body_len);
}

void note_answer(Stream &st, const engine_answer_t &a) {
    if (a.backend_host) st.backend_host = a.backend_host;
    st.backend_port = a.backend_port;
    if (a.route) st.route = a.route;
    st.backend_ms = a.backend_ms;
}

// ---- offering streams to the handlers ----

void task_over(H2Conn &h, Stream &st, engine_answer_t &a);

void take_answer(H2Conn &h, Stream &st, engine_answer_t &a, int hi) {
    st.handler = g_engine.cfg->request_done ? hi : -1;
    if (a.task) {
        st.task = a.task;
        st.task_hi = hi;
        st.wait = a.wait;
        return;
    }
    task_over(h, st, a);
}

// The record handlers get for the stream's request, read into w.
engine_request_t stream_record(H2Conn &h, Stream &st) {
    Worker &w = *h.w;
    const Conn &c = *h.c;
    w.req.content_length = w.info.content_length;
    w.req.keep_alive = true;
    engine_request_t r{&w.req, &w.info, w.head, &c.addr.sa, h.fd, c.listener,
                       &st.io, true, st.head_only};
    r.tls = c.tls != nullptr;
    r.tls_conn = c.tls;
    r.http2 = true;
    r.note = w.note;
    if (st.streams && !st.tunnel) r.body = body_source(h, st);
    r.fields = &w.fields;
    r.head_size = st.head_size;
    r.sink = stream_sink(st);
    return r;
}

// A task that may hand the request back keeps its body (read in full),
// counted in what the connection holds until it goes on.
void keep_body(H2Conn &h, Worker &w, Stream &st, const engine_answer_t &a) {
    if (!a.task || !a.may_pass || !w.req.body) return;
    st.body = w.req.body;
    st.body_cap = w.req.body_len;
    h.buffered += st.body_len;
    w.req.body = nullptr;
    w.req.body_len = 0;
}

void dispatch(H2Conn &h, Stream &st) {
    Worker &w = *h.w;
    Conn &c = *h.c;
    st.ready = false;
    st.dispatched = true;
    g_engine.requests.fetch_add(1, std::memory_order_relaxed);
    // A body that streams has the length the client announced, if any.
    const bool with_length = st.streams ? st.has_length : st.body_len > 0 || st.has_length;
    const int64_t length = st.streams ? st.announced : static_cast<int64_t>(st.body_len);
    w.head = {};
    w.fields = http_request_fields_t{};
    w.t0 = st.t0;
    int status = 0;
    int64_t limit = 0;
    w.parsed = false;
    w.info = http_request_info_t{};
    const size_t head_bytes = head_size(st, with_length, length);
    if (st.bad || st.method.empty())
        status = 400;
    else if (st.too_large || head_bytes > head_limit() || st.line_count > header_lines_limit())
        status = 431;
    else
        status = connect_status(st, read_request(w, st, with_length, length, &limit));
    if (status == 0 && static_cast<int64_t>(st.body_len) > limit) status = 413;
    st.head_only = w.parsed && w.req.method == HTTP_HEAD;
    note_request(st, w);
    if (status != 0) {
        http_request_free(&w.req);
        std::free(st.body);
        st.body = nullptr;
        release_body(h, st, st.body_len);
        st.body_cap = 0;
        body_close(h, st);
        answer_simple(h, st, status);
        return;
    }
    if (st.body_len > 0) {
        st.body[st.body_len] = '\0';
        w.req.body = st.body;
        w.req.body_len = st.body_len;
        st.body = nullptr;
        st.body_cap = 0;
    }
    release_body(h, st, st.body_len);
    st.io = engine_client_io_t{&st, stream_read, stream_write,
                               c.tls ? c.io.client_subject : ""};
    const engine_request_t r = stream_record(h, st);
    engine_answer_t a;
    if (w.info.asterisk_form) {
        http_request_free(&w.req);
        options_answer(w.scratch, sizeof w.scratch, a, true);
        st.handler = -1;
        task_over(h, st, a);
        return;
    }
    const int hi = offer(w, c, r, a);
    st.rid_len = w.rid_len;
    if (w.rid_len) std::memcpy(st.rid, w.rid, w.rid_len);
    keep_body(h, w, st, a);
    http_request_free(&w.req);
    if (hi < 0) {
        body_close(h, st);
        answer_simple(h, st, 404);
        return;
    }
    take_answer(h, st, a, hi);
}

// A task ended, or a handler answered at once (a filled in).
void task_over(H2Conn &h, Stream &st, engine_answer_t &a) {
    body_close(h, st);
    note_answer(st, a);
    if (st.sink_head) {
        // The task gave its answer to the stream's sink (a tunnel's
        // status is the 200 its client got).
        if (!st.raw) st.status = a.status ? a.status : st.status;
        st.bytes = std::max(st.bytes, a.bytes_sent);
        if (a.file_owned && a.file_fd >= 0) ::close(a.file_fd);
        // A tunnel ends with its END_STREAM, once its bytes are out.
        if (st.raw && st.answered) st.sink_end = true;
        if (!st.answered || !st.sink_end) {
            reset(h, st, 2 /* INTERNAL_ERROR */);
            return;
        }
        st.body_done = true;
        if (!st.in_end) st.reset_after = true;
        wake(h, st);
        return;
    }
    answer_plain(h, st, a);
}

void pass(H2Conn &h, Stream &st, int hi);

void step(H2Conn &h, Stream &st, uint32_t events) {
    Worker &w = *h.w;
    const engine_handler_t *hd = g_engine.cfg->handlers[st.task_hi];
    const engine_call_t call = make_call(w, hd, st.task_hi);
    engine_answer_t a;
    engine_answer_init(&a);
    a.task = st.task;
    a.wait = st.wait;
    if (st.rid_len) log_set_request(st.rid, st.rid_len);
    const int over = st.task->ops->step(&call, st.task, events, &a);
    if (st.rid_len) log_set_request(nullptr, 0);
    if (over == 0) {
        // A descriptor to register that the streams' arming has not seen
        // yet (the task stepped again first) stays one to register.
        const bool unarmed = st.wait.fd_new && st.wait.fd == a.wait.fd;
        st.wait = a.wait;
        if (unarmed) st.wait.fd_new = true;
        return;
    }
    st.task = nullptr;
    a.task = nullptr;
    if (a.pass) {
        pass(h, st, st.task_hi);
        return;
    }
    task_over(h, st, a);
}

// The task of handler hi handed the stream's request back: it is read again
// from the stream's fields and goes to the handlers after hi.
void pass(H2Conn &h, Stream &st, int hi) {
    Worker &w = *h.w;
    Conn &c = *h.c;
    w.head = {};
    w.fields = http_request_fields_t{};
    w.t0 = st.t0;
    w.parsed = false;
    w.info = http_request_info_t{};
    int64_t limit = 0;
    const bool with_length = st.streams ? st.has_length : st.body_len > 0 || st.has_length;
    const int64_t length = st.streams ? st.announced : static_cast<int64_t>(st.body_len);
    const int status = connect_status(st, read_request(w, st, with_length, length, &limit));
    if (status != 0 || (!st.streams && st.body_len > 0 && !st.body)) {
        http_request_free(&w.req);
        answer_simple(h, st, 500);
        return;
    }
    if (!st.streams && st.body_len > 0) {
        w.req.body = st.body;
        w.req.body_len = st.body_len;
        h.buffered -= std::min(h.buffered, st.body_len);
        st.body = nullptr;
        st.body_cap = 0;
    }
    engine_request_t r = stream_record(h, st);
    r.request_id = std::string_view(st.rid, st.rid_len);
    engine_answer_t a;
    if (st.rid_len) log_set_request(st.rid, st.rid_len);
    const int taken = offer(w, c, r, a, hi + 1);
    if (st.rid_len) log_set_request(nullptr, 0);
    keep_body(h, w, st, a);
    http_request_free(&w.req);
    if (taken < 0) {
        answer_simple(h, st, 404);
        return;
    }
    take_answer(h, st, a, taken);
}

// ---- the codec's events ----

int ev_header(void *user, int32_t id, const char *name, size_t nlen, const char *value,
              size_t vlen) {
    H2Conn &h = *static_cast<H2Conn *>(user);
    Stream *st = find_or_add(h, id);
    if (!st) return -1;
    if (st->head_done) {
        // The trailer: it follows a body that streams; one taken whole
        // goes on with its length alone.
        body_trailer_field(*st, std::string_view(name, nlen), std::string_view(value, vlen));
        return 0;
    }
    take_field(*st, std::string_view(name, nlen), std::string_view(value, vlen));
    return 0;
}

void ev_headers_done(void *user, int32_t id, bool trailers, bool end) {
    H2Conn &h = *static_cast<H2Conn *>(user);
    Stream *st = find_or_add(h, id);
    if (!st) return;
    if (!trailers && !st->head_done) {
        st->head_done = true;
        st->t0 = st->last_in = clock_now_ms();
        tunnel_head(*st);
        if (!end && h.w && !st->bad && !st->too_large) {
            // A body follows: its limit (and a length beyond it) now, before
            // it comes.
            Worker &w = *h.w;
            const int status = connect_status(
                *st, read_request(w, *st, st->has_length, st->announced, &st->limit));
            if (status == 0 && st->tunnel) {
                // A tunnel's DATA wait for its task from the start, with no
                // limit: they are not a body.
                st->streams = st->in_open = true;
                st->ready = true;
                st->limit = INT64_MAX;
            } else if (status == 0 && body_wanted(w)) {
                // Its body goes on as it comes: the request is handed on now
                // (without a length, once the body proves long).
                if (st->has_length || st->at_once) {
                    st->streams = st->in_open = true;
                    st->ready = true;
                } else {
                    st->may_stream = true;
                }
            }
            http_request_free(&w.req);
            if (status != 0) {
                st->head_only = w.parsed && w.req.method == HTTP_HEAD;
                note_request(*st, w);
                refuse(h, *st, status);
            }
        }
    }
    // A trailer behind a body still collected: the body streams after all,
    // so that the trailer can follow it.
    if (trailers && st->may_stream && !st->dispatched && !st->in_trailer.empty())
        body_switch(h, *st, 0);
    if (end) {
        st->in_end = true;
        st->in_news = st->streams;
        if (!st->dispatched) st->ready = true;
    }
}

int ev_data(void *user, int32_t id, const char *data, size_t len) {
    H2Conn &h = *static_cast<H2Conn *>(user);
    Stream *st = find(h, id);
    ops().consume(h.s, 0, len);
    if (!st) return 0;
    if (st->in_open) return body_data(h, *st, len, data) ? 0 : -1;
    if (st->dispatched || st->bad || st->too_large) {
        // Dropped: answered already, or to be refused. A client that goes on
        // sending much after its answer is asked to stop (NO_ERROR).
        st->dropped += len;
        ops().consume(h.s, id, len);  // its window stays open: what comes is dropped
        if (st->reset_after && st->eof_given && st->dropped > kDropBeforeReset) {
            st->reset_after = false;
            ops().reset(h.s, id, 0 /* NO_ERROR */);
        }
        return 0;
    }
    st->last_in = clock_now_ms();
    if (static_cast<int64_t>(st->body_len + len) > st->limit) {
        if (h.w) {
            Worker &w = *h.w;
            int64_t ignored = 0;
            read_request(w, *st, false, -1, &ignored);
            st->head_only = w.parsed && w.req.method == HTTP_HEAD;
            note_request(*st, w);
            http_request_free(&w.req);
        }
        refuse(h, *st, 413);
        return 0;
    }
    if (!grow(st->body, st->body_cap, st->body_len + len)) return -1;
    std::memcpy(st->body + st->body_len, data, len);
    st->body_len += len;
    if (st->may_stream && st->body_len >= kStreamAfter) {
        body_switch(h, *st, len);
        return 0;
    }
    h.buffered += len;
    if (h.buffered <= kBodyBudget || oldest_upload(h, *st))
        ops().consume(h.s, id, len);
    else
        st->unconsumed += len;
    return 0;
}

void ev_data_end(void *user, int32_t id) {
    H2Conn &h = *static_cast<H2Conn *>(user);
    Stream *st = find(h, id);
    if (!st) return;
    st->in_end = true;
    st->reset_after = false;
    st->in_news = st->streams;
    if (!st->dispatched) st->ready = true;
}

void ev_closed(void *user, int32_t id, uint32_t) {
    H2Conn &h = *static_cast<H2Conn *>(user);
    if (Stream *st = find(h, id)) {
        st->closed = true;
        st->in_news = st->streams;
    }
}

ssize_t ev_body(void *user, int32_t id, char *buf, size_t len, bool *eof, bool *trailers) {
    H2Conn &h = *static_cast<H2Conn *>(user);
    Stream *st = find(h, id);
    if (!st) return -1;
    size_t n = 0;
    if (st->held() > 0) {
        n = std::min(len, st->held());
        std::memcpy(buf, st->out + st->out_pos, n);
        st->out_pos += n;
        if (st->out_pos == st->out_len) st->out_pos = st->out_len = 0;
    } else if (st->file_left > 0) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(st->file_left, len));
        ssize_t r;
        do {
            r = ::pread(st->file_fd, buf, want, st->file_off);
        } while (r < 0 && errno == EINTR);
        if (r <= 0) return -1;  // the file shrank, or failed
        n = static_cast<size_t>(r);
        st->file_off += r;
        st->file_left -= r;
    }
    if (!st->has_bytes() && st->body_done) {
        *eof = true;
        st->eof_given = true;
        if (!st->trailers.empty()) {
            *trailers = true;
            engine_h2_nv_t nv[kMaxFields];
            size_t k = 0;
            for (size_t i = 0; i + 1 < st->trailers.size() && k < kMaxFields; i += 2)
                nv[k++] = {st->trailers[i].data(), st->trailers[i].size(),
                           st->trailers[i + 1].data(), st->trailers[i + 1].size()};
            if (ops().trailers(h.s, id, nv, k) != 0) *trailers = false;
        }
        return static_cast<ssize_t>(n);
    }
    if (n == 0) {
        st->deferred = true;
        return ENGINE_H2_DEFER;
    }
    return static_cast<ssize_t>(n);
}

const engine_h2_events_t kEvents{ev_header, ev_headers_done, ev_data, ev_data_end, ev_closed,
                                 ev_body};

// ---- the connection's bytes ----

enum Flush { kFlushed, kBlocked, kBroken };

Flush flush(H2Conn &h) {
    Conn &c = *h.c;
    const int64_t budget = events_waiting() ? kWriteStepBusy : kWriteStep;
    int64_t written = 0;
    for (;;) {
        while (h.out_len < kOutGather) {
            const char *d = nullptr;
            const ssize_t n = ops().send(h.s, &d);
            if (n < 0) return kBroken;
            if (n == 0) break;
            if (!grow(h.out, h.out_cap, h.out_len + static_cast<size_t>(n))) return kBroken;
            std::memcpy(h.out + h.out_len, d, static_cast<size_t>(n));
            h.out_len += static_cast<size_t>(n);
        }
        if (h.out_pos == h.out_len) {
            h.out_pos = h.out_len = 0;
            h.blocked = false;
            return kFlushed;
        }
        const size_t left = h.out_len - h.out_pos;
        ssize_t r;
        if (c.tls) {
            r = io_stream_write(g_engine.cfg->tls->write, c.tls, h.out + h.out_pos,
                                std::min(left, kRecord));
        } else {
            r = ::send(h.fd, h.out + h.out_pos, left, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        if (r > 0) {
            h.out_pos += static_cast<size_t>(r);
            written += r;
            h.blocked = false;
            if (h.out_pos == h.out_len) h.out_pos = h.out_len = 0;
            if (written >= budget) return kBlocked;  // others' turn; room is reported at once
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!h.blocked) h.blocked_since = clock_now_ms();
            h.blocked = true;
            return kBlocked;
        }
        return kBroken;
    }
}

// Input noted for the next arming: it reports the socket once more.
void note_input(Conn &c) {
    std::atomic_ref<uint32_t>(c.pending).fetch_or(EPOLLIN, std::memory_order_seq_cst);
}

void read_input(Worker &w, H2Conn &h) {
    Conn &c = *h.c;
    for (int turn = 0;; turn++) {
        if (turn == 16 || h.out_len - h.out_pos > kOutHigh) {
            note_input(c);  // the rest waits for its turn, or for the client to read
            return;
        }
        bool drained = false;
        const ssize_t n = io_recv(c, h.fd, w.buf, w.buf_cap, &drained);
        if (n > 0) {
            if (ops().recv(h.s, w.buf, static_cast<size_t>(n)) != 0) {
                h.failed = true;
                return;
            }
            if (drained) return;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        h.peer_gone = true;
        return;
    }
}

constexpr size_t kSpareStreams = 8;

// A stream's end with its connection: its task ended, its record freed.
void delete_stream(Stream *st) {
    if (st->task) st->task->ops->cancel(st->task);
    st->task = nullptr;
    delete st;
}

void free_stream(Stream *st) {
    if (st->task) st->task->ops->cancel(st->task);
    st->task = nullptr;
    H2Conn *h = st->h;
    if (h && h->spare.size() < kSpareStreams) {
        st->recycle();
        h->spare.push_back(st);
        return;
    }
    delete st;
}

// Streams the codec is done with: logged and freed.
void reap(H2Conn &h) {
    size_t k = 0;
    for (Stream *st : h.streams) {
        if (st->closed) {
            log_stream(h, *st);
            h.buffered -= std::min(h.buffered, st->body ? st->body_len : 0);
            free_stream(st);
        } else {
            h.streams[k++] = st;
        }
    }
    h.streams.resize(k);
    give_windows(h);
    if (h.streams.empty() && h.idle_since == 0) h.idle_since = clock_now_ms();
    if (!h.streams.empty()) h.idle_since = 0;
}

int64_t deadline_of(const H2Conn &h, int64_t now) {
    int64_t d = INT64_MAX;
    if (h.streams.empty())
        d = (h.idle_since ? h.idle_since : now) + lim_of(limits().keepalive_timeout_ms);
    for (const Stream *st : h.streams) {
        if (st->task) d = std::min(d, st->wait.deadline);
        if (st->head_done && !st->in_end && !st->dispatched)
            d = std::min(d, st->last_in + lim_of(limits().header_timeout_ms));
    }
    const int64_t io = lim_of(limits().io_timeout_ms);
    if (h.blocked) d = std::min(d, h.blocked_since + io);
    if (h.stall_since) d = std::min(d, h.stall_since + io);
    if (d == INT64_MAX) d = now + lim_of(limits().keepalive_timeout_ms);
    return d;
}

// Arms the connection for its client (for room to write when output) and
// for every descriptor a task of its streams waits on.
void arm_all(H2Conn &h, bool output, int64_t deadline) {
    Conn &c = *h.c;
    const int fd = h.fd;
    if (!output && h.streams.empty()) tls_idle(c);
    arm_begin(c, deadline, output ? kWantsOutput : kWantsInput);
    if (output) {
        c.out_reg = 1;
        std::atomic_ref<uint32_t>(c.pending).fetch_or(EPOLLOUT, std::memory_order_seq_cst);
    }
    for (Stream *st : h.streams) {
        if (!st->task || !st->wait.backend) continue;
        engine_wait_t &wt = st->wait;
        if (wt.fd < 0 || static_cast<size_t>(wt.fd) >= g_engine.conn_cap) continue;
        Conn &pc = g_engine.conns[wt.fd];
        std::atomic_ref<uint32_t> pending(pc.p_pending);
        if (wt.fd_new) {
            wt.fd_new = false;
            pending.store(0, std::memory_order_relaxed);
            std::atomic_ref<uint8_t>(pc.p_handler)
                .store(static_cast<uint8_t>(st->task_hi), std::memory_order_relaxed);
            const bool ok = peer_register(c, wt.fd, EPOLL_CTL_ADD) ||
                            (errno == EEXIST && peer_register(c, wt.fd, EPOLL_CTL_MOD));
            if (!ok) {
                std::atomic_ref<uint64_t>(c.tag).store(make_tag(c.seq, kBusy),
                                                       std::memory_order_relaxed);
                close_conn(c, fd);
                return;
            }
        }
        // As for a task of an HTTP/1.1 request (task_arm): done while the
        // slot is ARMING.
        std::atomic_ref<uint64_t>(pc.p_owner)
            .store(static_cast<uint64_t>(c.seq) << 32 | static_cast<uint32_t>(fd),
                   std::memory_order_seq_cst);
        if (pending.exchange(0, std::memory_order_seq_cst) != 0)
            peer_register(c, wt.fd, EPOLL_CTL_MOD);
    }
    arm_done(c, fd, false, output ? (EPOLLOUT | EPOLLERR | EPOLLHUP) : ~0u);
}

// Whether any stream has bytes to send that the client's windows hold back.
bool window_shut(const H2Conn &h) {
    for (const Stream *st : h.streams)
        if (st->answered && !st->closed && st->has_bytes() && ops().window(h.s, st->id) <= 0)
            return true;
    return false;
}

// After input, events or time-outs: the streams that can go on, the bytes
// to send, then the next wait or the close.
void pump(H2Conn &h) {
    Conn &c = *h.c;
    const int fd = h.fd;
    Flush f = kFlushed;
    bool more = false;
    for (int round = 0; round < 64; round++) {
        more = false;
        if (h.w) {
            for (size_t i = 0; i < h.streams.size(); i++) {
                Stream &st = *h.streams[i];
                if (st.closed) continue;
                if (st.ready && !st.dispatched) {
                    dispatch(h, st);
                    more = true;
                } else if (st.task && !st.wait.backend && room(st) >= kStreamBuf / 2) {
                    step(h, st, st.wait.events ? st.wait.events : EPOLLOUT);
                    more = true;
                } else if (st.task && st.in_news && st.wait.backend && st.wait.client_input) {
                    // Its body moved: the task reads on.
                    st.in_news = false;
                    step(h, st, IO_EVENT_CLIENT);
                    more = true;
                }
            }
        }
        f = flush(h);
        if (f == kBroken) break;
        reap(h);
        // Tasks whose streams the codec has emptied meanwhile go on, also
        // while the socket waits.
        if (h.w)
            for (Stream *st : h.streams)
                if (st->task && !st->wait.backend && room(*st) >= kStreamBuf / 2) more = true;
        if (!more) break;
    }
    if (f == kBroken || h.peer_gone) {
        close_conn(c, fd);
        return;
    }
    reap(h);
    // A stop, or a reload since the connection began: GOAWAY, and the
    // streams begun finish.
    if (!h.goaway &&
        (stopping() || g_engine.generation.load(std::memory_order_relaxed) != h.generation)) {
        h.goaway = true;
        ops().shutdown(h.s);
        f = flush(h);
        if (f == kBroken) {
            close_conn(c, fd);
            return;
        }
    }
    // A write that made way for others (kBlocked with nothing unsent) waits
    // for room too, which is reported at once.
    // Streams that could go on after the last round make way for others
    // the same way.
    const bool unsent = h.out_len > h.out_pos || f == kBlocked || more;
    if (!unsent && (h.failed || !ops().alive(h.s))) {
        finish(c, fd, true);  // the GOAWAY is out; what the client still sends is dropped
        return;
    }
    const int64_t now = clock_now_ms();
    if (window_shut(h)) {
        if (h.stall_since == 0) h.stall_since = now;
    } else {
        h.stall_since = 0;
    }
    arm_all(h, unsent, deadline_of(h, now));
}

}  // namespace h2

using namespace h2;

int h2_preface(const char *buf, size_t len) {
    const size_t n = std::min(len, sizeof kPreface - 1);
    if (std::memcmp(buf, kPreface, n) != 0) return -1;
    return n == sizeof kPreface - 1 ? 1 : 0;
}

void h2_begin(Worker &w, Conn &c, int fd) {
    const engine_h2_t *o = g_engine.cfg->h2;
    H2Conn *h = o ? new (std::nothrow) H2Conn{} : nullptr;
    if (h) {
        h->c = &c;
        h->fd = fd;
        h->w = &w;
        h->s = o->open(o->ctx, &kEvents, h);
    }
    if (!h || !h->s) {
        delete h;
        close_conn(c, fd);
        return;
    }
    c.h2 = h;
    std::atomic_ref<uint8_t>(c.h2_on).store(1, std::memory_order_relaxed);
    c.fresh = 0;
    c.h2c = 0;
    h->generation = g_engine.generation.load(std::memory_order_relaxed);
    h->idle_since = clock_now_ms();
    if (w.len > 0 && o->recv(h->s, w.buf, w.len) != 0) h->failed = true;
    w.len = w.pos = 0;
    if (!h->failed) read_input(w, *h);
    pump(*h);
}

void h2_serve(Worker &w, Conn &c, int, uint32_t events, int pfd) {
    H2Conn &h = *c.h2;
    h.w = &w;
    if (pfd >= 0) {
        for (Stream *st : h.streams) {
            if (st->task && st->wait.backend && st->wait.fd == pfd && !st->closed) {
                step(h, *st, events);
                break;
            }
        }
        // The other streams whose descriptors this batch of events reports
        // go on now too, so that their answers leave in the same write.
        for (Stream *st : h.streams) {
            if (!st->task || !st->wait.backend || st->closed || st->wait.fd == pfd) continue;
            uint32_t more = batch_take_peer(st->wait.fd);
            if (more == 0) continue;
            more |= std::atomic_ref<uint32_t>(g_engine.conns[st->wait.fd].p_pending)
                        .exchange(0, std::memory_order_seq_cst);
            step(h, *st, more);
        }
    } else if (!h.failed) {
        read_input(w, h);
    }
    pump(h);
}

void h2_expire(Worker *w, Conn &c, int fd, bool force) {
    if (force) {
        close_conn(c, fd);
        return;
    }
    H2Conn &h = *c.h2;
    h.w = w;
    const int64_t now = clock_now_ms();
    if (!w) {
        // The stop: the end is announced, and the streams begun may finish
        // within the drain time.
        if (!h.goaway) {
            h.goaway = true;
            ops().shutdown(h.s);
        }
        if (flush(h) == kBroken || h.streams.empty()) {
            finish(c, fd, true);
            return;
        }
        arm_all(h, h.out_len > h.out_pos, deadline_of(h, now));
        return;
    }
    const int64_t io = lim_of(limits().io_timeout_ms);
    if (h.blocked && now - h.blocked_since >= io) {
        // The client took nothing for the I/O time-out: a slow reader too,
        // counted, though its GOAWAY cannot reach it.
        ops().stalled(h.s);
        close_conn(c, fd);
        return;
    }
    if (h.stall_since && now - h.stall_since >= io && window_shut(h)) {
        ops().stalled(h.s);
        h.failed = true;
    }
    if (h.streams.empty() && h.idle_since && now - h.idle_since >= lim_of(limits().keepalive_timeout_ms)) {
        h.goaway = true;
        ops().shutdown(h.s);
        h.failed = true;
    }
    for (size_t i = 0; i < h.streams.size(); i++) {
        Stream &st = *h.streams[i];
        if (st.closed) continue;
        if (st.task && st.wait.deadline <= now) {
            step(h, st, 0);
        } else if (st.head_done && !st.in_end && !st.dispatched &&
                   now - st.last_in >= lim_of(limits().header_timeout_ms)) {
            refuse(h, st, 408);
        }
    }
    pump(h);
}

void h2_announce(Worker &w) {
    const int hi = g_engine.max_fd.load(std::memory_order_acquire);
    for (int fd = 0; fd <= hi && static_cast<size_t>(fd) < g_engine.conn_cap; fd++) {
        Conn &c = g_engine.conns[fd];
        if (conn_group(c) != t_group) continue;
        std::atomic_ref<uint64_t> tag(c.tag);
        uint64_t t = tag.load(std::memory_order_acquire);
        if ((t & 0xFFFFFFFFu) != kArmed) continue;
        // Read after the ARMED it was published with: should the slot be
        // armed anew meanwhile, the claim below fails.
        if (!std::atomic_ref<uint8_t>(c.h2_on).load(std::memory_order_relaxed)) continue;
        if (!tag.compare_exchange_strong(t, (t & ~uint64_t{0xFFFFFFFFu}) | kBusy,
                                         std::memory_order_acq_rel))
            continue;
        h2_expire(&w, c, fd, false);  // deadlines as they are; pump sends the GOAWAY
    }
}

void h2_release(Conn &c) {
    H2Conn *h = c.h2;
    if (!h) return;
    c.h2 = nullptr;
    std::atomic_ref<uint8_t>(c.h2_on).store(0, std::memory_order_relaxed);
    // Streams the connection ends with it (the client went away, the stop's
    // drain time ran out) still get their access lines.
    for (Stream *st : h->streams)
        if (st->status != 0) log_stream(*h, *st);
    for (Stream *st : h->streams) delete_stream(st);
    h->streams.clear();
    for (Stream *st : h->spare) delete st;
    h->spare.clear();
    if (h->s) g_engine.cfg->h2->close(h->s);
    std::free(h->out);
    delete h;
}

}  // namespace engine
