// The server side of HTTP/2 on nghttp2: see h2_server.h.
#include "h2/h2_server.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <new>

namespace {

// Adapts nghttp2 to the engine's codec interface: h2_server_init fills a table of ops_* functions
// that the engine calls, and nghttp2's callbacks pass what arrives on to the engine's event
// functions. Bytes enter through ops_recv, which runs the callbacks, and leave through ops_send,
// which also asks read_body for the answers' data. One Session per connection is the user pointer
// of both sides and carries the budgets and the abused flag. Once abuse() sets that flag, input is
// no longer passed on and ops_recv fails, but the queued GOAWAY still has to be fetched with
// ops_send. The counters are shared by all sessions and therefore atomic.
std::atomic<uint64_t> g_connections{0};
std::atomic<uint64_t> g_streams{0};
std::atomic<uint64_t> g_abuse[H2_ABUSE_COUNT];

// Monotonic, so that a change of the wall clock can neither refill a budget nor drain it.
int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A budget that refills with time: take() fails once it is spent.
struct Budget {
    double tokens = 0;
    double burst = 0;
    double rate = 0;  // per millisecond
    int64_t last = 0;
    // A budget starts full. With a burst of 400 and 50 a second, the rate is 0.05 per millisecond:
    // 400 takes pass at once, then one every 20 ms.
    void init(int b, int per_second) {
        burst = tokens = b;
        rate = per_second / 1000.0;
        last = now_ms();
    }
    bool take() {
        const int64_t t = now_ms();
        // The refill is worked out on demand from the time since the last call, so no timer is
        // needed. The cap at burst keeps a long idle time from saving up more than one burst;
        // fractions are kept, so calls less than a token's time apart still add up.
        tokens = std::min(burst, tokens + static_cast<double>(t - last) * rate);
        // Moved on even when the take fails, or the same time would be credited again at the next
        // call.
        last = t;
        if (tokens < 1) return false;
        tokens -= 1;
        return true;
    }
};

struct Session {
    nghttp2_session *ng = nullptr;
    const h2_server_t *srv = nullptr;
    const engine_h2_events_t *ev = nullptr;
    void *user = nullptr;
    Budget resets, control;
    int continuations = 0;     // of the header block being read
    size_t block_bytes = 0;    // decoded bytes of the header block being read
    // Ended by this module (an abuse, counted once, or a stream identifier
    // that went back): nghttp2 reads nothing more from then on.
    bool ended = false;
    int32_t last_opened = 0;  // the highest stream the client opened
    // Streams that closed while the client could still send on them (a
    // reset, an answer ahead of the request's end): its trailers or DATA
    // may be under way, and are no error. The latest few are enough, as
    // such frames follow the close closely.
    int32_t open_closed[32] = {};
    unsigned open_closed_next = 0;
};

Session *of(void *p) { return static_cast<Session *>(p); }

// Ends the session for an abuse: GOAWAY with ENHANCE_YOUR_CALM; nghttp2
// reads nothing more from then on.
void abuse(Session *s, int kind) {
    if (s->ended) return;
    s->ended = true;
    g_abuse[kind].fetch_add(1, std::memory_order_relaxed);
    nghttp2_session_terminate_session(s->ng, NGHTTP2_ENHANCE_YOUR_CALM);
}

// A HEADERS frame on a client stream at or below the highest one opened
// that is neither open now nor just closed with the client's side open:
// it would open a stream out of order, a connection error. nghttp2 drops
// such a block silently (it cannot tell it from trailers of a stream it
// forgot), so the session is ended here, before any answer goes out.
bool opens_backwards(Session *s, int32_t id) {
    if ((id & 1) == 0 || id > s->last_opened) return false;
    if (nghttp2_session_find_stream(s->ng, id) != nullptr) return false;
    for (const int32_t c : s->open_closed)
        if (c == id) return false;
    return true;
}

int on_begin_frame(nghttp2_session *, const nghttp2_frame_hd *hd, void *p) {
    Session *s = of(p);
    if (hd->type == NGHTTP2_HEADERS) {
        s->continuations = 0;
        s->block_bytes = 0;
        if (!s->ended && opens_backwards(s, hd->stream_id)) {
            s->ended = true;
            nghttp2_session_terminate_session(s->ng, NGHTTP2_PROTOCOL_ERROR);
            return 0;
        }
    } else if (hd->type == NGHTTP2_CONTINUATION) {
        if (++s->continuations > H2_MAX_CONTINUATIONS) abuse(s, H2_ABUSE_CONTINUATION);
    }
    return 0;
}

int on_begin_headers(nghttp2_session *, const nghttp2_frame *frame, void *p) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        g_streams.fetch_add(1, std::memory_order_relaxed);
        Session *s = of(p);
        s->last_opened = std::max(s->last_opened, frame->hd.stream_id);
    }
    return 0;
}

int on_header(nghttp2_session *, const nghttp2_frame *frame, const uint8_t *name, size_t nlen,
              const uint8_t *value, size_t vlen, uint8_t, void *p) {
    Session *s = of(p);
    if (s->ended) return 0;
    // As SETTINGS_MAX_HEADER_LIST_SIZE counts: 32 bytes a field on top.
    s->block_bytes += nlen + vlen + 32;
    if (s->block_bytes >
        static_cast<size_t>(s->srv->cfg.max_header_list) * H2_BOMB_FACTOR) {
        abuse(s, H2_ABUSE_HPACK_BOMB);
        return 0;
    }
    const int r = s->ev->header(s->user, frame->hd.stream_id, reinterpret_cast<const char *>(name),
                                nlen, reinterpret_cast<const char *>(value), vlen);
    return r == 0 ? 0 : NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
}

// Takes one token from the budget that all kinds of control frames share, and ends the session
// when there is none. False tells the caller to drop the frame.
bool control_frame(Session *s) {
    if (s->control.take()) return true;
    abuse(s, H2_ABUSE_CONTROL_FLOOD);
    return false;
}

int on_frame_recv(nghttp2_session *, const nghttp2_frame *frame, void *p) {
    Session *s = of(p);
    if (s->ended) return 0;
    const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    switch (frame->hd.type) {
        case NGHTTP2_HEADERS:
            s->ev->headers_done(s->user, frame->hd.stream_id,
                                frame->headers.cat == NGHTTP2_HCAT_HEADERS, end);
            break;
        case NGHTTP2_DATA:
            if (frame->hd.length == 0 && !end && !control_frame(s)) break;
            if (end) s->ev->data_end(s->user, frame->hd.stream_id);
            break;
        case NGHTTP2_RST_STREAM:
            if (!s->resets.take()) abuse(s, H2_ABUSE_RAPID_RESET);
            break;
        case NGHTTP2_SETTINGS:
        case NGHTTP2_PING:
            if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) control_frame(s);
            break;
        case NGHTTP2_PRIORITY:
            control_frame(s);
            break;
        default:
            break;
    }
    return 0;
}

int on_data_chunk(nghttp2_session *, uint8_t, int32_t stream, const uint8_t *data, size_t len,
                  void *p) {
    Session *s = of(p);
    if (s->ended) return 0;
    if (s->ev->data(s->user, stream, reinterpret_cast<const char *>(data), len) != 0)
        nghttp2_submit_rst_stream(s->ng, NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL);
    return 0;
}

int on_stream_close(nghttp2_session *ng, int32_t stream, uint32_t code, void *p) {
    Session *s = of(p);
    if (nghttp2_session_get_stream_remote_close(ng, stream) == 0) {
        s->open_closed[s->open_closed_next] = stream;
        s->open_closed_next = (s->open_closed_next + 1) % (sizeof s->open_closed / sizeof(int32_t));
    }
    s->ev->closed(s->user, stream, code);
    return 0;
}

// Called by nghttp2 while ops_send builds DATA frames; the engine writes up to len bytes straight
// into the frame's buffer.
ssize_t read_body(nghttp2_session *, int32_t stream, uint8_t *buf, size_t len,
                  uint32_t *flags, nghttp2_data_source *, void *p) {
    Session *s = of(p);
    bool eof = false, trailers = false;
    const ssize_t n = s->ev->body(s->user, stream, reinterpret_cast<char *>(buf), len, &eof,
                                  &trailers);
    // Nothing to send yet: nghttp2 stops asking for this stream until ops_resume is called for it.
    if (n == ENGINE_H2_DEFER) return NGHTTP2_ERR_DEFERRED;
    if (n < 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (eof) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        // The end of the body would normally set END_STREAM. With trailers to come it must stay
        // off, since the HEADERS frame from ops_trailers ends the stream instead.
        if (trailers) *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
    }
    return n;
}

nghttp2_session_callbacks *callbacks() {
    // Built once, on the first open, and shared by all sessions. The initialisation of a local
    // static is thread-safe, so several workers may open their first session together.
    static nghttp2_session_callbacks *cb = [] {
        nghttp2_session_callbacks *c = nullptr;
        if (nghttp2_session_callbacks_new(&c) != 0) return static_cast<nghttp2_session_callbacks *>(nullptr);
        nghttp2_session_callbacks_set_on_begin_frame_callback(c, on_begin_frame);
        nghttp2_session_callbacks_set_on_begin_headers_callback(c, on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(c, on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(c, on_frame_recv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(c, on_data_chunk);
        nghttp2_session_callbacks_set_on_stream_close_callback(c, on_stream_close);
        return c;
    }();
    return cb;
}

nghttp2_option *options() {
    static nghttp2_option *opt = [] {
        nghttp2_option *o = nullptr;
        if (nghttp2_option_new(&o) != 0) return static_cast<nghttp2_option *>(nullptr);
        // nghttp2's own limits stand behind the budgets of this module.
        nghttp2_option_set_max_settings(o, 32);
        nghttp2_option_set_max_outbound_ack(o, 1000);
        nghttp2_option_set_stream_reset_rate_limit(o, 1000, 33);
        nghttp2_option_set_max_continuations(o, H2_MAX_CONTINUATIONS * 2);
        // Bounds the memory of the header compressor, whatever larger table the client offers in
        // its SETTINGS.
        nghttp2_option_set_max_deflate_dynamic_table_size(o, 4096);
        // The engine opens the windows as it takes request bodies, so that a
        // connection's uploads wait for it rather than fill its memory.
        nghttp2_option_set_no_auto_window_update(o, 1);
        return o;
    }();
    return opt;
}

void *ops_open(void *ctx, const engine_h2_events_t *events, void *user) {
    const h2_server_t *srv = static_cast<const h2_server_t *>(ctx);
    nghttp2_session_callbacks *cb = callbacks();
    nghttp2_option *opt = options();
    if (!cb || !opt) return nullptr;
    Session *s = new (std::nothrow) Session{};
    if (!s) return nullptr;
    s->srv = srv;
    s->ev = events;
    s->user = user;
    s->resets.init(srv->cfg.reset_burst, srv->cfg.reset_rate);
    s->control.init(srv->cfg.control_burst, srv->cfg.control_rate);
    if (nghttp2_session_server_new2(&s->ng, cb, s, opt) != 0) {
        delete s;
        return nullptr;
    }
    const nghttp2_settings_entry iv[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, static_cast<uint32_t>(srv->cfg.max_streams)},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(srv->cfg.stream_window)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(srv->cfg.max_header_list)},
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        // Extended CONNECT (RFC 8441): WebSockets over the connection.
        {NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1},
    };
    if (nghttp2_submit_settings(s->ng, NGHTTP2_FLAG_NONE, iv, sizeof iv / sizeof iv[0]) != 0 ||
        nghttp2_session_set_local_window_size(s->ng, NGHTTP2_FLAG_NONE, 0,
                                              srv->cfg.conn_window) != 0) {
        nghttp2_session_del(s->ng);
        delete s;
        return nullptr;
    }
    g_connections.fetch_add(1, std::memory_order_relaxed);
    return s;
}

int ops_recv(void *p, const char *data, size_t len) {
    Session *s = of(p);
    while (len > 0 && !s->ended) {
        const ssize_t n =
            nghttp2_session_mem_recv(s->ng, reinterpret_cast<const uint8_t *>(data), len);
        if (n < 0) {
            // A flood nghttp2 found itself, or a connection error: its
            // GOAWAY is queued where it can be.
            if (n == NGHTTP2_ERR_FLOODED) abuse(s, H2_ABUSE_CONTROL_FLOOD);
            return -1;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return s->ended ? -1 : 0;
}

// Gives the next piece of output, 0 when there is nothing to send, or -1. The bytes belong to
// nghttp2 and hold only until the next call, so they must be written or copied before it.
ssize_t ops_send(void *p, const char **data) {
    const uint8_t *d = nullptr;
    const ssize_t n = nghttp2_session_mem_send(of(p)->ng, &d);
    *data = reinterpret_cast<const char *>(d);
    return n < 0 ? -1 : n;
}

constexpr size_t kMaxFields = 256;  // as many as the engine passes (250)

// The engine's fields as nghttp2's, into v (kMaxFields of them); false when
// there are more.
bool to_nv(const engine_h2_nv_t *nv, size_t n, nghttp2_nv *v) {
    if (n > kMaxFields) return false;
    for (size_t i = 0; i < n; i++)
        v[i] = nghttp2_nv{reinterpret_cast<uint8_t *>(const_cast<char *>(nv[i].name)),
                          reinterpret_cast<uint8_t *>(const_cast<char *>(nv[i].value)),
                          nv[i].name_len, nv[i].value_len, NGHTTP2_NV_FLAG_NONE};
    return true;
}

int ops_answer(void *p, int32_t stream, const engine_h2_nv_t *nv, size_t n, bool body) {
    Session *s = of(p);
    nghttp2_nv v[kMaxFields];
    if (!to_nv(nv, n, v)) return -1;
    nghttp2_data_provider dp{};
    dp.read_callback = read_body;
    return nghttp2_submit_response(s->ng, stream, v, n, body ? &dp : nullptr) == 0 ? 0 : -1;
}

int ops_trailers(void *p, int32_t stream, const engine_h2_nv_t *nv, size_t n) {
    nghttp2_nv v[kMaxFields];
    if (!to_nv(nv, n, v)) return -1;
    return nghttp2_submit_trailer(of(p)->ng, stream, v, n) == 0 ? 0 : -1;
}

int ops_interim(void *p, int32_t stream, const engine_h2_nv_t *nv, size_t n) {
    nghttp2_nv v[kMaxFields];
    if (!to_nv(nv, n, v)) return -1;
    return nghttp2_submit_headers(of(p)->ng, NGHTTP2_FLAG_NONE, stream, nullptr, v, n, nullptr) >= 0
               ? 0
               : -1;
}

void ops_resume(void *p, int32_t stream) { nghttp2_session_resume_data(of(p)->ng, stream); }

void ops_reset(void *p, int32_t stream, uint32_t code) {
    nghttp2_submit_rst_stream(of(p)->ng, NGHTTP2_FLAG_NONE, stream, code);
}

void ops_shutdown(void *p) {
    nghttp2_session *ng = of(p)->ng;
    // Names the last stream the server has taken up, with NO_ERROR: streams up to it may finish,
    // while the client can repeat later ones on another connection.
    nghttp2_submit_goaway(ng, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(ng),
                          NGHTTP2_NO_ERROR, nullptr, 0);
}

bool ops_alive(const void *p) {
    nghttp2_session *ng = static_cast<const Session *>(p)->ng;
    // False once nghttp2 wants neither to read nor to write, which means that the connection has
    // nothing more to do.
    return nghttp2_session_want_read(ng) || nghttp2_session_want_write(ng);
}

int64_t ops_window(const void *p, int32_t stream) {
    nghttp2_session *ng = static_cast<const Session *>(p)->ng;
    const int64_t st = nghttp2_session_get_stream_remote_window_size(ng, stream);
    const int64_t conn = nghttp2_session_get_remote_window_size(ng);
    // A body byte needs room in both windows: with 65535 on the stream and 1000 on the connection
    // the answer is 1000. An unknown stream gives -1 from nghttp2, which becomes 0 here.
    return std::max<int64_t>(0, std::min(st, conn));
}

// Reports n bytes as taken so that nghttp2 can open a window again; automatic updates are off, so
// without it uploads would stall. Each call credits one level only: stream 0 stands for the
// connection, any other number for that stream alone.
void ops_consume(void *p, int32_t stream, size_t n) {
    nghttp2_session *ng = of(p)->ng;
    if (stream == 0)
        nghttp2_session_consume_connection(ng, n);
    else if (nghttp2_session_find_stream(ng, stream) != nullptr)
        nghttp2_session_consume_stream(ng, stream, n);
}

void ops_stalled(void *p) { abuse(of(p), H2_ABUSE_SLOW_READER); }

void ops_close(void *p) {
    Session *s = of(p);
    nghttp2_session_del(s->ng);
    delete s;
}

}  // namespace

void h2_server_init(h2_server_t *s, const h2_server_config_t *cfg) {
    s->cfg = cfg ? *cfg : h2_server_config_t{};
    h2_server_config_t &c = s->cfg;
    if (c.max_streams <= 0) c.max_streams = H2_DEFAULT_MAX_STREAMS;
    if (c.max_header_list <= 0) c.max_header_list = H2_DEFAULT_MAX_HEADER_LIST;
    if (c.stream_window <= 0) c.stream_window = H2_DEFAULT_STREAM_WINDOW;
    if (c.conn_window <= 0) c.conn_window = H2_DEFAULT_CONN_WINDOW;
    if (c.reset_burst <= 0) c.reset_burst = 400;
    if (c.reset_rate <= 0) c.reset_rate = 50;
    if (c.control_burst <= 0) c.control_burst = 1000;
    if (c.control_rate <= 0) c.control_rate = 100;
    s->ops = engine_h2_t{};
    s->ops.ctx = s;
    s->ops.open = ops_open;
    s->ops.recv = ops_recv;
    s->ops.send = ops_send;
    s->ops.answer = ops_answer;
    s->ops.trailers = ops_trailers;
    s->ops.resume = ops_resume;
    s->ops.reset = ops_reset;
    s->ops.shutdown = ops_shutdown;
    s->ops.alive = ops_alive;
    s->ops.window = ops_window;
    s->ops.consume = ops_consume;
    s->ops.stalled = ops_stalled;
    s->ops.close = ops_close;
    s->ops.interim = ops_interim;
}

// Each figure is read on its own; while sessions run, the set need not be from one instant.
void h2_stats(h2_stats_t *out) {
    out->connections = g_connections.load(std::memory_order_relaxed);
    out->streams = g_streams.load(std::memory_order_relaxed);
    for (int i = 0; i < H2_ABUSE_COUNT; i++)
        out->abuse[i] = g_abuse[i].load(std::memory_order_relaxed);
}

const char *h2_abuse_name(int kind) {
    // The order must follow h2_abuse_t, as the kind is the index.
    static const char *const kNames[H2_ABUSE_COUNT] = {
        "rapid_reset", "continuation_flood", "control_flood", "hpack_bomb", "slow_reader"};
    return kind >= 0 && kind < H2_ABUSE_COUNT ? kNames[kind] : "unknown";
}
