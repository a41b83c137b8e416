// Internals of the engine's HTTP/2 connections, shared by h2_conn.cpp (the
// connection, its bytes, its streams as requests) and h2_answer.cpp (what
// handlers and tasks answer, turned into frames). A stream's record and its
// connection's are touched only by the thread that holds the connection.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_internal.h"

namespace engine {

struct H2Conn;

namespace h2 {

constexpr size_t kStreamBuf = 64 * 1024;  // answer bytes a task may have waiting in its stream
constexpr size_t kMaxFields = 250;
constexpr int kTrailerFields = 32;  // of a request body's trailer, and its bytes:
constexpr size_t kTrailerBytes = 16384;

struct Stream {
    H2Conn *h = nullptr;
    int32_t id = 0;
    // The request.
    bool head_done = false;  // its header block is complete
    bool in_end = false;     // the client's side has ended
    bool ready = false;      // complete: to be offered to the handlers
    bool dispatched = false;
    bool refused = false;    // answered before it was complete
    bool closed = false;     // the codec is done with it
    bool too_large = false;  // its fields went past what a head may hold
    bool bad = false;        // a field that makes the request malformed
    bool head_only = false;
    char rid[ENGINE_REQUEST_ID_MAX];  // its id (rid_len 0: none)
    uint8_t rid_len = 0;
    bool regular_seen = false;  // a field other than a pseudo-header came
    uint8_t pseudo_seen = 0;    // the pseudo-headers that came (bits)
    std::string method, path, authority;
    std::string cookie;  // the joined cookie fields as one line, "Cookie: a=1; b=2"
    std::string fields;  // the other fields kept: name NUL value NUL, in their order
    size_t fields_size = 0;  // their bytes as header lines would carry them
    int line_count = 0;
    bool has_length = false;
    int64_t announced = -1;  // the Content-Length the client gave
    size_t head_size = 0;    // the request's head as HTTP/1.1 text would carry it
    char length_text[24] = {};  // the Content-Length field's value
    char *body = nullptr;
    size_t body_len = 0, body_cap = 0;
    int64_t limit = 0;
    int64_t t0 = 0, last_in = 0;
    // The answer.
    bool answered = false;   // its HEADERS are queued
    bool body_done = false;  // no more body bytes will come
    bool deferred = false;   // the codec waits for resume
    bool eof_given = false;  // the codec has had the last bytes
    bool reset_after = false;  // the client's side is still open once the answer is out
    size_t dropped = 0;        // request body bytes that came after the answer
    size_t unconsumed = 0;     // body bytes taken whose window is held back
    char *out = nullptr;
    size_t out_len = 0, out_pos = 0, out_cap = 0;
    int file_fd = -1;
    int64_t file_off = 0, file_left = 0;
    std::vector<std::string> trailers;  // name, value, name, value...
    // A task, and what it has given the stream's sink.
    engine_task_t *task = nullptr;
    int task_hi = -1;
    engine_wait_t wait{};
    engine_client_io_t io{};
    bool sink_head = false;  // a final head came through the sink
    bool sink_end = false;   // and the end of its body
    // For the access log.
    int status = 0;
    int64_t bytes = 0, head_bytes = 0, bytes_in = 0;
    int handler = -1;
    std::string line, log_method, log_path, referer, agent;
    bool has_referer = false, has_agent = false, logged = false;
    std::string backend_host, route;
    int backend_port = 0;
    int64_t backend_ms = -1;
    // A body that streams to the task (h2_body.cpp): in[in_pos, in_len) came
    // and waits for it, its window held back until it is taken.
    bool streams = false;
    bool may_stream = false;  // it streams once its body (without a length) proves long
    bool at_once = false;     // a gRPC body: its messages stream as they come, however short
    bool in_open = false;   // the task still reads it
    bool in_news = false;   // bytes, the end or a failure came since it last found none
    int in_failed = -1;     // the status it failed with (413; 0 reset), -1: not
    int64_t in_total = 0;   // bytes that came, for the limit
    char *in = nullptr;
    size_t in_len = 0, in_pos = 0, in_cap = 0;
    size_t in_free = 0;  // of them, those in front whose window opened already
    http_body_source_t src{};
    // The trailer behind a streaming body (h2_body.cpp): names and values,
    // NUL after each, then as fields once it is complete.
    std::string in_trailer;
    http_field_t in_trailer_items[kTrailerFields];
    http_fields_t in_trailers{};
    // An extended CONNECT (RFC 8441, h2_tunnel.cpp): read as the HTTP/1.1
    // upgrade it stands for; once a handler switches it (101), its DATA are
    // the tunnel's bytes both ways.
    bool tunnel = false;
    bool raw = false;      // switched: the sink passes bytes (HTTP_SINK_RAW)
    std::string protocol;  // :protocol
    char ws_key[25] = {};  // the Sec-WebSocket-Key it goes on with

    ~Stream() {
        std::free(in);
        std::free(body);
        std::free(out);
        if (file_fd >= 0) ::close(file_fd);
    }
    // Made ready for another stream of its connection: everything as a new
    // record has it, but the answer buffer and the texts keep their room, so
    // that the next stream allocates none of them again.
    void recycle() {
        char *const o = out;
        const size_t oc = out_cap;
        out = nullptr;
        std::string *const texts[] = {&method,   &path,    &authority, &cookie,       &fields,
                                      &line,     &log_method, &log_path, &referer,    &agent,
                                      &backend_host, &route, &protocol, &in_trailer};
        std::string kept[std::size(texts)];
        for (size_t i = 0; i < std::size(texts); i++) kept[i].swap(*texts[i]);
        this->~Stream();
        new (this) Stream{};
        out = o;
        out_cap = oc;
        for (size_t i = 0; i < std::size(texts); i++) {
            kept[i].clear();
            texts[i]->swap(kept[i]);
        }
    }
    size_t held() const { return out_len - out_pos; }
    bool has_bytes() const { return held() > 0 || file_left > 0; }
};

}  // namespace h2

// The HTTP/2 state of a connection (Conn::h2).
struct H2Conn {
    void *s = nullptr;
    Conn *c = nullptr;
    int fd = -1;
    Worker *w = nullptr;  // the worker that holds the connection now (null: the stop's sweep)
    std::vector<h2::Stream *> streams;
    std::vector<h2::Stream *> spare;  // records of ended streams, for the next ones
    char *out = nullptr;
    size_t out_len = 0, out_pos = 0, out_cap = 0;
    bool failed = false;     // the codec ended the session
    bool goaway = false;     // the end is announced
    bool peer_gone = false;  // the client closed
    bool blocked = false;    // the client took no more of the last write
    int64_t idle_since = 0, stall_since = 0, blocked_since = 0;
    uint32_t generation = 0;  // g_engine.generation when it began
    size_t buffered = 0;      // request body bytes of its streams not yet handed on
};

namespace h2 {

inline const engine_h2_t &ops() { return *g_engine.cfg->h2; }

// In h2_conn.cpp.
bool grow(char *&buf, size_t &cap, size_t need);
// Appends answer body bytes to the stream's buffer.
bool put_out(Stream &st, const char *p, size_t n);
// The codec takes the stream's answer bytes again.
void wake(H2Conn &h, Stream &st);
// The stream's body leaves the connection's keeping.
void release_body(H2Conn &h, Stream &st, size_t len);

// In h2_body.cpp.
// Whether the checked request in w has its body stream (the program says so).
bool body_wanted(Worker &w);
// The stream's body source, for its request.
const http_body_source_t *body_source(H2Conn &h, Stream &st);
// DATA of a streaming stream: kept for its task (false: no memory).
bool body_data(H2Conn &h, Stream &st, size_t len, const char *data);
// The body collected so far (without a length, past kStreamAfter) streams
// from here: the request is handed on.
// (last: the bytes of the DATA just taken, not counted in the connection's).
void body_switch(H2Conn &h, Stream &st, size_t last);
// The task is over: what came and what still comes is dropped, windows open.
void body_close(H2Conn &h, Stream &st);
// One field of the trailer behind the request's body: kept where the body
// streams, or may still (pseudo-header and oversized ones dropped).
void body_trailer_field(Stream &st, std::string_view name, std::string_view value);
// In h2_request.cpp.
// Takes one field of the stream's header block (not its trailers).
void take_field(Stream &st, std::string_view name, std::string_view value);
// The stream's request as the handlers read it: w.req, w.info and w.fields
// from its fields, with the body's length (when with_length) or none, and
// its body limit. 0 or the status to answer.
int read_request(Worker &w, Stream &st, bool with_length, int64_t length, int64_t *limit);
// The stream's head as HTTP/1.1 text would carry it, in bytes (noted in
// st.head_size).
size_t head_size(Stream &st, bool with_length, int64_t length);

// In h2_tunnel.cpp.
// Whether the stream's head is an extended CONNECT, noted in st.tunnel
// (with its Sec-WebSocket-Key made); false for any other request.
bool tunnel_head(Stream &st);
// The fields an extended CONNECT goes on with (upgrade, connection, the
// key): added through add(name, value).
template <typename Add>
void tunnel_fields(const Stream &st, Add add) {
    add("connection", "upgrade");
    add("upgrade", std::string_view(st.protocol));
    if (st.ws_key[0]) add("sec-websocket-key", std::string_view(st.ws_key, 24));
}
// The switched stream's bytes as recv and send without waiting (-1 with
// errno EAGAIN when they would wait).
ssize_t tunnel_read(Stream &st, void *buf, size_t n);
ssize_t tunnel_write(Stream &st, const void *buf, size_t n);

// In h2_answer.cpp.
void reset(H2Conn &h, Stream &st, uint32_t code);
// The answer of a handler (not a task) or of the engine.
void answer_plain(H2Conn &h, Stream &st, engine_answer_t &a);
// The simple answer of the engine itself (404, 413, 431, ...).
void answer_simple(H2Conn &h, Stream &st, int status);
void refuse(H2Conn &h, Stream &st, int status);
// Room in the stream's buffer for a task's answer bytes.
size_t room(const Stream &st);
// The stream's sink: a task's answer as HEADERS, DATA and trailing HEADERS.
http_sink_t stream_sink(Stream &st);
// The stream's io: its request body came with its request, and answers go
// through the sink, never as bytes.
ssize_t stream_write(void *conn, const void *buf, size_t len, uint32_t *want);
ssize_t stream_read(void *conn, void *buf, size_t len, uint32_t *want);

}  // namespace h2
}  // namespace engine
