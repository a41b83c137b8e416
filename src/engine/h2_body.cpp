// Request bodies of HTTP/2 streams that stream to their task: DATA is kept
// only until the task takes it, and the stream's window opens again only as
// it does, so a backend that reads slowly holds the client back and a
// stream holds at most its window (the connection's own window opens at
// once: other streams go on).
#include <algorithm>
#include <cstring>

#include "engine/h2_internal.h"

namespace engine {
namespace h2 {

namespace {

// k bytes left the front of the stream's body: their window opens (save
// those whose window opened before it streamed).
void open_window(H2Conn &h, Stream &st, size_t k) {
    const size_t opened = std::min(k, st.in_free);
    st.in_free -= opened;
    if (k > opened) ops().consume(h.s, st.id, k - opened);
}

int64_t read_body(void *ctx, char *buf, size_t n, int *status) {
    Stream &st = *static_cast<Stream *>(ctx);
    *status = 0;
    if (st.in_failed >= 0) {
        *status = st.in_failed;
        return HTTP_BODY_FAILED;
    }
    if (st.in_pos < st.in_len) {
        const size_t k = std::min(n, st.in_len - st.in_pos);
        std::memcpy(buf, st.in + st.in_pos, k);
        st.in_pos += k;
        if (st.in_pos == st.in_len) st.in_pos = st.in_len = 0;
        open_window(*st.h, st, k);
        return static_cast<int64_t>(k);
    }
    if (st.in_end) return HTTP_BODY_END;
    if (st.closed) return HTTP_BODY_FAILED;  // reset by the client
    st.in_news = false;
    return HTTP_BODY_WAIT;
}

// The trailer as fields, once the body is over.
const http_fields_t *body_trailers(void *ctx) {
    Stream &st = *static_cast<Stream *>(ctx);
    if (st.in_trailer.empty() || !st.in_end) return nullptr;
    st.in_trailers = http_fields_t{st.in_trailer_items, 0, kTrailerFields};
    for (std::string_view rest = st.in_trailer; !rest.empty();) {
        const size_t a = rest.find('\0');
        const size_t b = rest.find('\0', a + 1);
        if (!http_fields_add(&st.in_trailers, rest.substr(0, a), rest.substr(a + 1, b - a - 1)))
            break;
        rest.remove_prefix(b + 1);
    }
    return &st.in_trailers;
}

}  // namespace

void body_trailer_field(Stream &st, std::string_view n, std::string_view v) {
    if (!st.in_open && !st.may_stream) return;  // a body taken whole goes without it
    int count = 0;
    for (const char ch : st.in_trailer) count += ch == '\0';
    if (n.empty() || n[0] == ':' || count / 2 >= kTrailerFields ||
        st.in_trailer.size() + n.size() + v.size() + 2 > kTrailerBytes)
        return;
    st.in_trailer.append(n);
    st.in_trailer += '\0';
    st.in_trailer.append(v);
    st.in_trailer += '\0';
}

bool body_wanted(Worker &w) {
    const engine_config_t &cfg = *g_engine.cfg;
    return cfg.body_stream && cfg.body_stream(cfg.body_stream_arg, &w.req, &w.info);
}

const http_body_source_t *body_source(H2Conn &, Stream &st) {
    st.src = http_body_source_t{&st, read_body, st.has_length ? st.announced : -1,
                                lim_of(limits().header_timeout_ms), body_trailers};
    return &st.src;
}

bool body_data(H2Conn &h, Stream &st, size_t len, const char *data) {
    st.in_news = true;
    st.in_total += static_cast<int64_t>(len);
    if (st.in_total > st.limit || (st.has_length && st.in_total > st.announced)) {
        // Counted as it comes: refused once past the limit.
        st.in_failed = st.in_total > st.limit ? 413 : 400;
        body_close(h, st);
        ops().consume(h.s, st.id, len);
        return true;
    }
    if (st.in_pos > 0 && st.in_len + len > st.in_cap) {
        std::memmove(st.in, st.in + st.in_pos, st.in_len - st.in_pos);
        st.in_len -= st.in_pos;
        st.in_pos = 0;
    }
    if (!grow(st.in, st.in_cap, st.in_len + len)) return false;
    std::memcpy(st.in + st.in_len, data, len);
    st.in_len += len;
    return true;
}

void body_switch(H2Conn &h, Stream &st, size_t last) {
    const size_t before = st.body_len - last;
    h.buffered -= std::min(h.buffered, before);
    st.in_free = before - std::min(before, st.unconsumed);
    st.unconsumed = 0;
    st.may_stream = false;
    st.streams = st.in_open = true;
    st.ready = true;
    st.in = st.body;
    st.in_len = st.in_total = static_cast<int64_t>(st.body_len);
    st.in_cap = st.body_cap;
    st.in_pos = 0;
    st.body = nullptr;
    st.body_len = st.body_cap = 0;
}

void body_close(H2Conn &h, Stream &st) {
    if (!st.in_open) return;
    st.in_open = false;
    if (st.in_len > st.in_pos) open_window(h, st, st.in_len - st.in_pos);
    st.in_pos = st.in_len = 0;
}

}  // namespace h2
}  // namespace engine
