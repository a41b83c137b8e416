// Request bodies that stream: a request whose program takes its body as it
// arrives goes to the handlers once its head is checked, and its body is
// read from the client's socket only as the handler's task asks for it, so
// that a slow reader behind it holds the client back instead of the server
// holding the body. What the socket brings beyond the body (a pipelined
// request) is kept for the connection's next request.
#include <errno.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/clock.h"
#include "engine/engine_internal.h"
#include "http/syntax.h"

namespace engine {

// Raw bytes read at once for a chunked body (and the most that came with
// the head): with the reader's own buffer, what one request holds stays
// well within a quarter MiB.
constexpr size_t kRawMin = 64 * 1024;

struct BodyIn {
    http_body_source_t src;  // what handlers get; ctx is this record
    Conn *c;
    int fd;
    int64_t left;  // of a Content-Length body, bytes still to come
    bool chunked;
    http_chunked_t ch;
    bool done;          // the body is complete
    bool failed;
    int status;         // why it failed
    bool drained;       // the last read found the socket empty
    bool expect;        // the client waits for 100 Continue before it sends
    // Decoded bytes read before it began to stream: pre[pre_pos, pre_len).
    char *pre;
    size_t pre_len, pre_pos;
    // Raw bytes not decoded yet: raw[pos, len).
    char *raw;
    size_t len, pos, cap;
    // A chunked body's trailer: its lines as they came (ch.keep), then as
    // fields once the body is complete.
    char trailer[4096];
    http_field_t trailer_items[32];
    http_fields_t trailers;
};

namespace {

// The client waits for leave to send its body: it gets it now, when its
// body is first asked for, so that a request refused or answered without
// its body never has it sent.
bool send_continue(BodyIn &in) {
    in.expect = false;
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    constexpr size_t n = sizeof kContinue - 1;
    Conn &c = *in.c;
    ssize_t r;
    if (c.tls) {
        uint32_t want = 0;
        r = g_engine.cfg->tls->write(c.tls, kContinue, n, &want);
    } else {
        r = ::send(in.fd, kContinue, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    // Nothing else was sent on the connection since its last answer left
    // whole, so the interim answer never finds the socket full.
    return r == static_cast<ssize_t>(n);
}

// The body is complete: raw bytes behind it begin the next request.
void body_complete(BodyIn &in) {
    in.done = true;
    const size_t rest = in.len - in.pos;
    if (rest == 0) return;
    Conn &c = *in.c;
    char *keep = static_cast<char *>(std::malloc(rest));
    if (!keep) {
        // The next request is lost; the connection must not go on.
        in.done = false;
        return;
    }
    std::memcpy(keep, in.raw + in.pos, rest);
    c.leftover = keep;
    c.leftover_len = static_cast<uint32_t>(rest);
    in.pos = in.len;
    in.drained = true;  // the connection's head loop reads on from the leftover
}

int64_t fail(BodyIn &in, int status, int *out) {
    in.failed = true;
    in.status = status;
    *out = status;
    return HTTP_BODY_FAILED;
}

// Decodes from the raw bytes: > 0 data bytes, 0 when they held no data
// (more must be read), or a result.
int64_t take_raw(BodyIn &in, char *buf, size_t n, int *status) {
    if (!in.chunked) {
        const size_t k = static_cast<size_t>(
            std::min<uint64_t>(std::min(n, in.len - in.pos), static_cast<uint64_t>(in.left)));
        std::memcpy(buf, in.raw + in.pos, k);
        in.pos += k;
        in.left -= static_cast<int64_t>(k);
        if (in.left == 0) body_complete(in);
        return static_cast<int64_t>(k);
    }
    size_t used = 0, out = 0;
    const int r = http_chunked_decode(&in.ch, in.raw + in.pos, in.len - in.pos, buf, n, &used, &out);
    in.pos += used;
    if (r == HTTP_CHUNKED_BAD) return fail(in, 400, status);
    if (r == HTTP_CHUNKED_TOO_LARGE) return fail(in, 413, status);
    if (r == HTTP_CHUNKED_DONE) body_complete(in);
    if (out > 0) return static_cast<int64_t>(out);
    return in.done ? HTTP_BODY_END : 0;
}

// The trailer's lines ("Name: value" CR LF each) as fields, once the body
// is complete; null when none came.
const http_fields_t *body_trailers(void *ctx) {
    BodyIn &in = *static_cast<BodyIn *>(ctx);
    if (!in.done || !in.chunked || in.ch.keep_len == 0) return nullptr;
    in.trailers = http_fields_t{in.trailer_items, 0, 32};
    std::string_view rest(in.trailer, in.ch.keep_len);
    while (!rest.empty()) {
        const size_t end = rest.find("\r\n");
        if (end == std::string_view::npos) break;  // cut short where the room ended
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 2);
        const size_t colon = line.find(':');
        if (colon == 0 || colon == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, colon);
        if (name.find_first_of(" \t") != std::string_view::npos) continue;
        if (!http_fields_add(&in.trailers, name, http_trim_blanks(line.substr(colon + 1)))) break;
    }
    return &in.trailers;
}

// Has the decoder keep the trailer's lines.
void keep_trailer(BodyIn &in) {
    in.ch.keep = in.trailer;
    in.ch.keep_cap = sizeof in.trailer;
    in.ch.keep_len = 0;
    in.ch.keep_over = false;
}

int64_t body_read(void *ctx, char *buf, size_t n, int *status) {
    BodyIn &in = *static_cast<BodyIn *>(ctx);
    *status = 0;
    if (in.failed) {
        *status = in.status;
        return HTTP_BODY_FAILED;
    }
    if (n == 0) return HTTP_BODY_WAIT;
    if (in.pre_pos < in.pre_len) {
        const size_t k = std::min(n, in.pre_len - in.pre_pos);
        std::memcpy(buf, in.pre + in.pre_pos, k);
        in.pre_pos += k;
        return static_cast<int64_t>(k);
    }
    for (;;) {
        if (in.done) return HTTP_BODY_END;
        if (in.pos < in.len) {
            const int64_t r = take_raw(in, buf, n, status);
            if (r != 0) return r;
            continue;
        }
        in.len = in.pos = 0;
        if (in.expect && !send_continue(in)) return fail(in, 0, status);
        // A Content-Length body comes straight into the reader's buffer; a
        // chunked one through the raw buffer, which also takes what follows it.
        char *to = in.chunked ? in.raw : buf;
        const size_t room =
            in.chunked ? in.cap : static_cast<size_t>(std::min<int64_t>(
                                      static_cast<int64_t>(n), in.left));
        bool drained = false;
        const ssize_t got = io_recv(*in.c, in.fd, to, room, &drained);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            in.drained = true;
            return HTTP_BODY_WAIT;
        }
        if (got <= 0) return fail(in, 0, status);  // the client went away mid-body
        in.drained = drained;
        if (in.chunked) {
            in.len = static_cast<size_t>(got);
            continue;
        }
        in.left -= got;
        if (in.left == 0) body_complete(in);
        return got;
    }
}

}  // namespace

int body_streams(Worker &w, size_t head_len, int64_t limit) {
    const engine_config_t &cfg = *g_engine.cfg;
    if (!cfg.body_stream) return 0;
    const size_t have = w.len - head_len;
    if (w.info.chunked) {
        // A chunked body that came whole with its head goes as it always did,
        // and so does one refused by what came (400, 413): before any backend
        // sees its head.
        http_chunked_t d;
        http_chunked_init(&d, static_cast<uint64_t>(limit));
        size_t used = 0, out = 0;
        if (http_chunked_decode(&d, w.buf + head_len, have, nullptr, 0, &used, &out) !=
            HTTP_CHUNKED_MORE)
            return 0;
    } else if (static_cast<int64_t>(have) >= w.info.content_length) {
        return 0;
    }
    if (!cfg.body_stream(cfg.body_stream_arg, &w.req, &w.info)) return 0;
    return w.info.chunked ? 2 : 1;
}

namespace {

// Offers the request in w, whose body in is to stream, to the handlers.
void offer_streaming(Worker &w, Conn &c, int fd, BodyIn *in, bool keep, bool head_only) {
    w.req.content_length = in->chunked ? -1 : w.info.content_length;
    w.req.keep_alive = keep;
    engine_request_t r = request_record(w, c, fd, keep, head_only);
    r.body = &in->src;
    engine_answer_t a;
    const int hi = offer(w, c, r, a);
    http_request_free(&w.req);
    if (hi < 0) {
        emit_simple(w, c, fd, 404, keep, head_only);
        return;
    }
    emit(w, c, fd, a, g_engine.cfg->handlers[hi]);
}

}  // namespace

void body_stream_switch(Worker &w, Conn &c, int fd, char *head_block) {
    Pending &p = *c.rq;
    BodyIn *in = new (std::nothrow) BodyIn{};
    char *raw = in ? static_cast<char *>(std::malloc(kRawMin)) : nullptr;
    if (!raw) {
        delete in;
        http_request_free(&w.req);
        std::free(head_block);
        close_conn(c, fd);
        return;
    }
    in->c = &c;
    in->fd = fd;
    in->raw = raw;
    in->cap = kRawMin;
    in->chunked = true;
    in->left = -1;
    in->ch = p.body.chunked;
    in->pre = p.body.buf;
    in->pre_len = p.body.len;
    in->drained = true;
    p.body = Body{};
    keep_trailer(*in);
    in->src =
        http_body_source_t{in, body_read, -1, lim_of(limits().header_timeout_ms), body_trailers};
    p.in = in;
    p.may_stream = false;
    p.phase = Pending::kTask;
    w.len = w.pos = 0;
    offer_streaming(w, c, fd, in, p.keep && !stopping(), p.head_only);
    std::free(head_block);
}

bool body_stream_begin(Worker &w, Conn &c, int fd, size_t head_len, bool keep, bool head_only,
                       int64_t limit) {
    const size_t have = w.len - head_len;
    Pending *p = suspend(w, c, Pending::kTask, keep, head_only);
    BodyIn *in = p ? new (std::nothrow) BodyIn{} : nullptr;
    const size_t cap = std::max(kRawMin, have);
    char *raw = in ? static_cast<char *>(std::malloc(cap)) : nullptr;
    if (!raw) {
        delete in;
        http_request_free(&w.req);
        close_conn(c, fd);
        return false;
    }
    p->in = in;
    in->c = &c;
    in->fd = fd;
    in->raw = raw;
    in->cap = cap;
    std::memcpy(raw, w.buf + head_len, have);
    in->len = have;
    in->chunked = w.info.chunked;
    in->left = in->chunked ? -1 : w.info.content_length;
    if (in->chunked) {
        http_chunked_init(&in->ch, static_cast<uint64_t>(limit));
        keep_trailer(*in);
    }
    // An HTTP/1.0 client knows no interim answers; one that sent body bytes
    // already does not wait for leave.
    in->expect = w.info.expect_continue && w.info.version_minor == 1 && have == 0;
    in->src = http_body_source_t{in, body_read, in->chunked ? -1 : w.info.content_length,
                                 lim_of(limits().header_timeout_ms), body_trailers};
    w.len = w.pos = 0;  // the bytes behind the head are the body's now
    offer_streaming(w, c, fd, in, keep, head_only);
    return false;
}

const http_body_source_t *body_in_source(BodyIn *in) { return &in->src; }

bool body_in_chunked(const BodyIn *in) { return in->chunked; }

bool body_in_done(const BodyIn *in) {
    return in->done;
}

bool body_in_drained(const BodyIn *in) {
    return in->drained;
}

void body_in_free(BodyIn *in) {
    if (!in) return;
    std::free(in->pre);
    std::free(in->raw);
    delete in;
}

}  // namespace engine
