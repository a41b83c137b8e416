// What an HTTP/2 stream's handler or task answers, turned into HEADERS,
// DATA and trailing HEADERS: see h2_internal.h.
#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/h2_internal.h"
#include "http/answer.h"
#include "http/framing.h"
#include "http/syntax.h"

namespace engine {
namespace h2 {

// ---- answers ----

constexpr std::string_view kHopByHop[] = {"connection", "keep-alive", "transfer-encoding",
                                          "upgrade", "proxy-connection", "te"};

// The comparison is exact, so callers lower the name first. HTTP/2 forbids these
// connection-specific fields; a header or trailer field that matches is left out.
bool hop_by_hop(std::string_view name) {
    for (const std::string_view h : kHopByHop)
        if (name == h) return true;
    return false;
}

// Whether an answer of this status to this request has a body at all.
bool may_have_body(const Stream &st, int status) {
    return !st.head_only && status != 204 && status != 304 && status >= 200;
}

void reset(H2Conn &h, Stream &st, uint32_t code) {
    if (st.closed) return;
    ops().reset(h.s, st.id, code);
}

ssize_t sink_head(void *ctx, const http_answer_head_t *hd, const char *body, size_t len);

// The answer of a handler (not a task) or of the engine: its head as
// fields, with the connection's TLS line, through the stream's sink; its
// bytes into the stream's buffer.
void answer_plain(H2Conn &h, Stream &st, engine_answer_t &a) {
    const std::string_view all(a.head ? a.head : "", a.head ? a.head_len : 0);
    size_t cut = all.find("\r\n\r\n");
    cut = cut == std::string_view::npos ? all.size() : cut + 4;
    const std::string_view head = all.substr(0, cut), extra = all.substr(cut);
    const int64_t bytes = st.bytes + a.bytes_sent + static_cast<int64_t>(all.size() + a.body_len);
    const int64_t head_bytes = st.head_bytes + a.head_bytes + static_cast<int64_t>(head.size());
    http_field_t items[HTTP_FIELDS_MAX];
    http_answer_head_t hd;
    bool ok = http_answer_text_fields(head, true, &hd, items, HTTP_FIELDS_MAX);
    if (ok && st.tunnel && hd.status >= 200 && hd.status <= 299) {
        // A tunnel no handler switched: its client would take a 2xx for one.
        if (a.file_owned && a.file_fd >= 0) ::close(a.file_fd);
        a.file_owned = false;
        answer_simple(h, st, 501);
        return;
    }
    const bool body_ok = ok && may_have_body(st, hd.status);
    if (body_ok) ok = put_out(st, extra.data(), extra.size()) && put_out(st, a.body, a.body_len);
    int64_t file_bytes = 0;
    if (ok && body_ok && a.file_fd >= 0 && a.file_count > 0) {
        st.file_fd = a.file_owned ? a.file_fd : ::dup(a.file_fd);
        a.file_owned = false;
        st.file_off = a.file_offset;
        st.file_left = a.file_count;
        file_bytes = a.file_count;
        if (st.file_fd < 0) ok = false;
    }
    if (a.file_owned && a.file_fd >= 0) ::close(a.file_fd);
    st.body_done = true;
    if (ok) {
        hd.body = body_ok && st.has_bytes();
        const char *line = limits().tls_answer_header.load(std::memory_order_acquire);
        http_add_field_t tls_line;
        if (h.c->tls && line && *line && http_add_field_init(&tls_line, line) &&
            tls_line.filter.head(&tls_line, &hd, nullptr) < 0)
            ok = false;
        // A head with no room left goes without it.
        if (ok && st.rid_len && g_engine.cfg->request_id_answer)
            (void)http_fields_add(&hd.fields, "X-Request-ID", std::string_view(st.rid, st.rid_len));
    }
    if (!ok || sink_head(&st, &hd, nullptr, 0) < 0) {
        reset(h, st, 2 /* INTERNAL_ERROR */);
        return;
    }
    st.sink_end = true;
    st.status = a.status;
    // The access log counts the answer as the handler made it.
    st.bytes = bytes + file_bytes;
    st.head_bytes = head_bytes;
    if (!st.in_end) st.reset_after = true;
}

// The simple answer of the engine itself (404, 413, 431, ...).
void answer_simple(H2Conn &h, Stream &st, int status) {
    Worker &w = *h.w;
    engine_answer_t a;
    engine_answer_init(&a);
    const engine_call_t call{nullptr, nullptr, w.scratch, sizeof w.scratch, 0};
    engine_answer_simple(&call, &a, status, true, st.head_only);
    answer_plain(h, st, a);
}

void refuse(H2Conn &h, Stream &st, int status) {
    // A stream gets one answer: once it is refused or dispatched, a further refusal does nothing.
    // Setting both flags before answering keeps that true.
    if (st.refused || st.dispatched) return;
    st.refused = true;
    st.dispatched = true;
    std::free(st.body);
    st.body = nullptr;
    // The length must still be the old one here; it is zeroed only on the next line.
    release_body(h, st, st.body_len);
    st.body_len = st.body_cap = 0;
    g_engine.requests.fetch_add(1, std::memory_order_relaxed);
    answer_simple(h, st, status);
}

// ---- a task's answer, given to the stream's sink as fields ----

// Names go lower case on the wire (RFC 9113 section 8.2.2): lowered here.
thread_local char t_names[HTTP_ANSWER_HEAD_MAX];

Stream &stream_of(void *ctx) { return *static_cast<Stream *>(ctx); }

int64_t head_size(const http_answer_head_t *hd);

// An interim answer (102, 103...) goes as HEADERS ahead of the final head;
// a 100 has no place here (the client's expect went no further: HTTP/2
// bodies come without waiting).
int sink_interim(void *ctx, const http_answer_head_t *hd) {
    Stream &st = stream_of(ctx);
    if (st.closed) return -1;
    const int status = hd->status;
    if (st.sink_head || status <= 100 || status > 199 || status == 101 || !ops().interim) return 0;
    char code[4] = {'1', static_cast<char>('0' + status / 10 % 10),
                    static_cast<char>('0' + status % 10), 0};
    engine_h2_nv_t nv[kMaxFields];
    size_t n = 0;
    nv[n++] = {":status", 7, code, 3};
    size_t used = 0;
    for (int i = 0; i < hd->fields.count && n < kMaxFields; i++) {
        const http_field_t &f = hd->fields.items[i];
        if (used + f.name.size() > sizeof t_names) return 0;
        char *name = t_names + used;
        for (size_t k = 0; k < f.name.size(); k++) {
            const char ch = f.name[k];
            name[k] = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch | 0x20) : ch;
        }
        used += f.name.size();
        const std::string_view lowered(name, f.name.size());
        if (hop_by_hop(lowered) || lowered == "content-length") continue;
        nv[n++] = {name, f.name.size(), f.value.data(), f.value.size()};
    }
    if (ops().interim(st.h->s, st.id, nv, n) != 0) return -1;
    st.head_bytes += head_size(hd);
    st.bytes += head_size(hd);
    return 0;
}

// The HTTP/1.1 form's size of a head, which the access log counts.
int64_t head_size(const http_answer_head_t *hd) {
    int64_t n = 19 + static_cast<int64_t>(hd->reason.size());
    for (int i = 0; i < hd->fields.count; i++)
        n += static_cast<int64_t>(hd->fields.items[i].name.size() +
                                  hd->fields.items[i].value.size() + 4);
    return n;
}

ssize_t sink_head(void *ctx, const http_answer_head_t *hd, const char *body, size_t len) {
    Stream &st = stream_of(ctx);
    H2Conn &h = *st.h;
    if (st.closed || st.sink_head) {
        errno = EPIPE;
        return -1;
    }
    int status = hd->status;
    // A tunnel's switch is its 200 (RFC 8441 section 5), and a 2xx that
    // is none is refused; other switches have no place in HTTP/2.
    const bool opens = status == 101 && st.tunnel;
    if (opens) status = 200;
    if (st.tunnel && !opens && status >= 200 && status <= 299) status = 502;
    if (status < 200 || status > 999) return -1;
    st.sink_head = true;
    st.status = status;
    st.head_bytes += head_size(hd);
    const bool body_ok = opens || (may_have_body(st, status) && hd->body && hd->length != 0);
    st.raw = opens;
    char code[4] = {static_cast<char>('0' + status / 100), static_cast<char>('0' + status / 10 % 10),
                    static_cast<char>('0' + status % 10), 0};
    engine_h2_nv_t nv[kMaxFields];
    size_t n = 0;
    nv[n++] = {":status", 7, code, 3};
    size_t used = 0;
    for (int i = 0; i < hd->fields.count; i++) {
        const http_field_t &f = hd->fields.items[i];
        if (n + 1 >= kMaxFields || used + f.name.size() > sizeof t_names) return -1;
        char *name = t_names + used;
        for (size_t k = 0; k < f.name.size(); k++) {
            const char ch = f.name[k];
            name[k] = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch | 0x20) : ch;
        }
        const std::string_view lowered(name, f.name.size());
        used += f.name.size();
        if (hop_by_hop(lowered) || lowered == "content-length") continue;
        if (opens && lowered == "sec-websocket-accept") continue;  // the gateway's to check
        nv[n++] = {name, f.name.size(), f.value.data(), f.value.size()};
    }
    char num[20];
    if (hd->length >= 0 && status != 204 && !opens && !(st.tunnel && status == 502)) {
        const std::string_view len_text = http_decimal(num, static_cast<uint64_t>(hd->length));
        nv[n++] = {"content-length", 14, len_text.data(), len_text.size()};
    }
    size_t taken = 0;
    if (body_ok && len > 0) {
        taken = std::min(len, room(st));
        if (!put_out(st, body, taken)) return -1;
        st.bytes += static_cast<int64_t>(taken);
    }
    st.bytes += head_size(hd);
    if (!body_ok) {
        st.body_done = true;
        st.sink_end = true;
        taken = len;  // nothing of it belongs to the answer
    }
    if (ops().answer(h.s, st.id, nv, n, body_ok) != 0) return -1;
    st.answered = true;
    if (!body_ok) st.eof_given = true;  // HEADERS ends the stream
    return static_cast<ssize_t>(taken);
}

ssize_t sink_body(void *ctx, const char *p, size_t n) {
    Stream &st = stream_of(ctx);
    if (st.closed) return -1;
    if (st.body_done) return static_cast<ssize_t>(n);  // no body belongs to the answer
    const size_t k = std::min(n, room(st));
    if (k == 0) return HTTP_SINK_WAIT;
    if (!put_out(st, p, k)) return -1;
    st.bytes += static_cast<int64_t>(k);
    wake(*st.h, st);
    return static_cast<ssize_t>(k);
}

int sink_end(void *ctx, const http_fields_t *trailers) {
    Stream &st = stream_of(ctx);
    if (st.closed) return -1;
    if (!st.body_done && trailers) {
        for (int i = 0; i < trailers->count; i++) {
            std::string name(trailers->items[i].name);
            for (char &ch : name)
                if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch | 0x20);
            if (hop_by_hop(name) || name == "content-length") continue;
            st.trailers.push_back(std::move(name));
            st.trailers.emplace_back(trailers->items[i].value);
        }
    }
    st.body_done = true;
    st.sink_end = true;
    wake(*st.h, st);
    return 0;
}

int sink_flush(void *ctx) {
    // What the stream holds is the codec's to send, with the client's window.
    return stream_of(ctx).closed ? -1 : 0;
}

uint32_t sink_mode(const void *ctx) {
    return HTTP_SINK_KEEP | (static_cast<const Stream *>(ctx)->raw ? HTTP_SINK_RAW : 0);
}

ssize_t sink_raw_read(void *ctx, void *buf, size_t n) {
    return tunnel_read(stream_of(ctx), buf, n);
}

ssize_t sink_raw_write(void *ctx, const void *buf, size_t n) {
    return tunnel_write(stream_of(ctx), buf, n);
}

void sink_sent(const void *ctx, int64_t *bytes, int64_t *head_bytes) {
    const Stream &st = *static_cast<const Stream *>(ctx);
    *bytes = st.bytes;
    *head_bytes = st.head_bytes;
}

constexpr http_sink_ops_t kSinkOps = {sink_interim,  sink_head,     sink_body, nullptr,
                                      sink_end,      sink_flush,    sink_mode, sink_sent,
                                      sink_raw_read, sink_raw_write};

// The buffer can hold more than kStreamBuf, since answer_plain queues without asking for room; the
// test keeps the unsigned subtraction from wrapping.
size_t room(const Stream &st) {
    return st.held() >= kStreamBuf ? 0 : kStreamBuf - st.held();
}

http_sink_t stream_sink(Stream &st) { return http_sink_t{&kSinkOps, &st}; }

ssize_t stream_write(void *, const void *, size_t, uint32_t *) {
    errno = EPERM;  // bytes of HTTP/1.1 have no place on a stream
    return -1;
}

// Returns 0, which a task reads as the end of input, as with recv.
ssize_t stream_read(void *, void *, size_t, uint32_t *) {
    return 0;  // a stream's request body came with its request
}

}  // namespace h2
}  // namespace engine
