// The message model every protocol shares inside the server: a request or
// an answer is a head of fields (name/value views) and a body that streams.
// The codecs at a connection's edge (HTTP/1.1 text, HTTP/2 frames) turn
// bytes into this form and back; everything between them (the handlers, the
// relay, the answer filters) sees fields, never a protocol's wire text.
//
// Ownership: fields are views; whoever hands a head on says how long the
// bytes behind them live (for a call, as a rule). Nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#define HTTP_FIELDS_MAX 128  // fields of one head (HTTP/2 allows no more either)

// One field. Names are lower case wherever they came from (HTTP/2 sends them
// so; the HTTP/1.1 codec lowers them); values are trimmed of blanks at both
// ends.
struct http_field_t {
    std::string_view name;
    std::string_view value;
};

// An ordered list of fields in caller storage.
struct http_fields_t {
    http_field_t *items;
    int count;
    int cap;
};

// The first field named name (lower case), or null.
inline const http_field_t *http_fields_find(const http_fields_t *f, std::string_view name) {
    for (int i = 0; i < f->count; i++)
        if (f->items[i].name == name) return &f->items[i];
    return nullptr;
}

// The value of the cookie name in f's Cookie fields (pairs split at ';',
// blanks in front of a name skipped); false when there is none.
inline bool http_cookie_find(const http_fields_t *f, std::string_view name, std::string_view *out) {
    for (int i = 0; f && i < f->count; i++) {
        if (f->items[i].name != "cookie") continue;
        std::string_view v = f->items[i].value;
        while (!v.empty()) {
            const size_t semi = v.find(';');
            std::string_view pair = v.substr(0, semi);
            v = semi == std::string_view::npos ? std::string_view{} : v.substr(semi + 1);
            while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
            const size_t eq = pair.find('=');
            if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
                *out = pair.substr(eq + 1);
                return true;
            }
        }
    }
    return false;
}

// Appends a field; false when the list is full.
inline bool http_fields_add(http_fields_t *f, std::string_view name, std::string_view value) {
    if (f->count >= f->cap) return false;
    f->items[f->count++] = {name, value};
    return true;
}

struct http_request_t;         // http/http.h
struct http_request_extent_t;  // http/http.h

// The record http_parse_request_any makes of a head with this request line
// ("method target version") and these fields as its header lines, made
// without the text. Returns 0, or -2 where the parser refuses the line (an
// empty target, one with a NUL or longer than the record holds). The
// record is cleared first; a body attached earlier must be freed before.
int http_request_from_fields(std::string_view method, std::string_view target,
                             std::string_view version, const http_fields_t *fields,
                             http_request_t *req);
// http_request_from_fields into a reused record: the same result and record,
// with the clearing limited to what *extent covers, as
// http_parse_request_any_into does it (one extent serves both for a record).
// -2 without touching anything when extent is null.
int http_request_from_fields_into(std::string_view method, std::string_view target,
                                  std::string_view version, const http_fields_t *fields,
                                  http_request_t *req, http_request_extent_t *extent);

// ---- request bodies as they arrive ----
//
// A body source hands a request's body on in the pieces it comes in, so that
// it never has to sit whole in memory. The reader takes bytes when it has
// room for them; what it does not take stays with the client (its socket's
// buffer, or its HTTP/2 stream's window), which is the back-pressure. A
// source is read by the one thread that holds its request.

#define HTTP_BODY_END 0      // the body is complete
#define HTTP_BODY_FAILED (-1)  // *status says why: 400 bad framing, 413 beyond the limit,
                               // 0 the client went away or reset the stream
#define HTTP_BODY_WAIT (-2)  // nothing now: the client's next input wakes the reader

struct http_body_source_t {
    void *ctx;
    // Up to len body bytes into buf: > 0 the count, or one of the results above.
    int64_t (*read)(void *ctx, char *buf, size_t len, int *status);
    int64_t length;   // the body's length, -1 when it is known only at its end
    int64_t wait_ms;  // how long a wait for more of it may last
    // Once read gave HTTP_BODY_END: the trailer's fields that came behind
    // the body, or null when none did (a null function: the source keeps none).
    const http_fields_t *(*trailers)(void *ctx) = nullptr;
};

// ---- request heads ----

// A request's fields as its codec hands them on, with the line each came in
// where the request came as HTTP/1.1 text: the relay passes a client's lines
// on as they were written. lines[i] belongs to fields.items[i]; an empty
// line, or lines null, means the field is written as "name: value".
struct http_request_fields_t {
    http_fields_t fields;
    const std::string_view *lines;
};
// ---- answers: the head as fields, the sink they are written through ----
//
// A handler's task (the relay) hands its answer to a sink: the head as
// fields, then the body as chunks (or from a pipe), then the end with
// optional trailers. The sink writes it in the client's protocol (HTTP/1.1
// text with the framing the client and the answer allow, or HTTP/2 frames)
// and owns the client's flow control: HTTP_SINK_WAIT says there is no room
// now; the task then waits for room at the client (a wait for output that is
// not on a descriptor of its own), and the engine steps it once there is
// some. Answer fields keep the spelling they came with (an HTTP/1.1
// backend's), so names are compared without regard to case; the HTTP/2 sink
// lowers them as it encodes them.

#include <sys/types.h>

#define HTTP_SINK_WAIT (-2)  // no room now: wait for the client's room, then call again

struct http_answer_head_t {
    int status;
    std::string_view reason;  // said over HTTP/1.1; empty: the standard phrase
    // Without the framing fields (Content-Length, Transfer-Encoding) and the
    // hop-by-hop ones: the sink writes its own.
    http_fields_t fields;
    int64_t length;  // the body's length, said as Content-Length; -1 unknown
    bool body;       // body bytes follow (false: the answer to HEAD, a 204 or 304)
    // The body comes in the chunked coding and passes as it is, its last
    // chunk and trailer included (only to a sink whose mode says
    // HTTP_SINK_CHUNKS, before any head).
    bool chunked;
    // The body ends with the sender's close: the client's connection ends
    // with this answer too.
    bool close;
};

// What a sink does with the answer it was given a head for (mode).
constexpr uint32_t HTTP_SINK_KEEP = 1;    // the client connection stays open after it
constexpr uint32_t HTTP_SINK_SPLICE = 2;  // body bytes may come from a pipe (splice)
constexpr uint32_t HTTP_SINK_RAW = 4;     // after a 101: raw_read and raw_write carry the bytes
constexpr uint32_t HTTP_SINK_CHUNKS = 8;  // takes a chunked body as it is (an HTTP/1.1 client)

struct http_sink_ops_t {
    // An interim answer (1xx but 101): written, or dropped where the client
    // cannot take one. 0, or -1 when the client is gone.
    int (*interim)(void *ctx, const http_answer_head_t *head);
    // The final head (or a 101) and the first body bytes, in one write where
    // the client takes them. The head is taken in any case (what the client
    // cannot take yet waits in the sink: see flush); returns the body bytes
    // taken, or -1 when the client is gone.
    ssize_t (*head)(void *ctx, const http_answer_head_t *head, const char *body, size_t len);
    // Body bytes: > 0 taken, HTTP_SINK_WAIT, -1 gone.
    ssize_t (*body)(void *ctx, const char *p, size_t n);
    // Up to n body bytes straight from the pipe pipe_fd, where mode says
    // HTTP_SINK_SPLICE: > 0 moved, HTTP_SINK_WAIT, -1 gone. Null: never.
    ssize_t (*splice)(void *ctx, int pipe_fd, size_t n);
    // The body is over (trailers: null or fields sent behind it where the
    // protocol can). 0 when all is out, HTTP_SINK_WAIT (then flush until 0),
    // -1 gone.
    int (*end)(void *ctx, const http_fields_t *trailers);
    // Writes what the sink still holds: 0 all out, HTTP_SINK_WAIT, -1 gone.
    int (*flush)(void *ctx);
    uint32_t (*mode)(const void *ctx);
    // What reached the client so far: all bytes, and of them the heads'.
    void (*sent)(const void *ctx, int64_t *bytes, int64_t *head_bytes);
    // After a 101 (mode HTTP_SINK_RAW): the client's bytes as they are, as
    // recv and send without waiting (-1 with EAGAIN when they would wait).
    ssize_t (*raw_read)(void *ctx, void *buf, size_t n);
    ssize_t (*raw_write)(void *ctx, const void *buf, size_t n);
};

struct http_sink_t {
    const http_sink_ops_t *ops;  // null: no sink
    void *ctx;
};

// ---- answer filters: between a handler or task and the sink ----
//
// Each filter sees the head's fields (and may change them, the status or
// the length) and, if it asks to, the body's chunks. One that declines at the
// head is not called again for that answer. A filter that changes the body's
// length sets head->length to -1: the sink then frames the body as of unknown
// length.

#define HTTP_FILTER_ON 0       // the filter sees this answer's body (through body)
#define HTTP_FILTER_DECLINE 1  // done with this answer
#define HTTP_FILTERS_MAX 8

// Room for the field text filters make (a mapped Location, an added line),
// valid until the next head.
struct http_filter_space_t {
    char *buf;
    size_t len, cap;
};
// Copies s into the space: its view there, or an empty view with ok false.
std::string_view http_space_put(http_filter_space_t *sp, std::string_view s, bool *ok);

struct http_answer_filter_t {
    void *ctx;
    // HTTP_FILTER_ON, HTTP_FILTER_DECLINE, or -1 when the answer cannot go
    // on (the client gets a server error or its stream is reset).
    int (*head)(void *ctx, http_answer_head_t *head, http_filter_space_t *space);
    // Transforms in[0, in_len) into out[0, out_cap): *used and *produced
    // tell how far; last: the body ends behind in, everything held is to come
    // out (called again while out fills up). A call without input that is
    // not the last comes when the sink is flushed (the relay has handed on
    // what it read): what the filter holds for its input so far is to come
    // out, so that a stream's pieces are not held back. 0, or -1. Null:
    // fields only.
    int (*body)(void *ctx, const char *in, size_t in_len, bool last, char *out, size_t out_cap,
                size_t *used, size_t *produced);
};

// An ordered list of filters over a sink, itself a sink (http_filter_sink).
// Caller storage, reused from answer to answer; bodies allocate only when a
// filter sees them.
struct http_filter_chain_t {
    const http_answer_filter_t *filters[HTTP_FILTERS_MAX];
    int count = 0;
    http_sink_t next;
    // Per answer:
    uint32_t body_on;  // bit i: filters[i] sees the body
    bool ending;       // end was called: the filters' last bytes, then next's end
    bool ended;        // next's end was called
    const http_fields_t *trailers;
    http_field_t items[HTTP_FIELDS_MAX];
    char text[16384];
    http_filter_space_t space;
    // With body filters: a stage buffer per filter, and the last stage's
    // bytes the sink has not taken yet.
    char *stage = nullptr;  // HTTP_FILTERS_MAX * kHttpStageBuf bytes, made when first needed
    char *held = nullptr;
    size_t held_len = 0, held_pos = 0, held_cap = 0;
};
constexpr size_t kHttpStageBuf = 16384;

// An empty chain over next.
void http_filter_chain_init(http_filter_chain_t *c, http_sink_t next);
bool http_filter_chain_add(http_filter_chain_t *c, const http_answer_filter_t *f);
void http_filter_chain_free(http_filter_chain_t *c);
// The sink that runs the chain's filters, then writes to next.
http_sink_t http_filter_sink(http_filter_chain_t *c);

// A filter that adds one line "Name: value" to final heads (and a 101's,
// not other 1xx) that lack that field, such as Strict-Transport-Security over TLS.
struct http_add_field_t {
    std::string_view name, value;
    http_answer_filter_t filter;
};
// line: "Name: value" with or without its CR LF; false when it is no field.
bool http_add_field_init(http_add_field_t *f, std::string_view line);

