// The client side of HTTP/2 towards a backend, on nghttp2: one session per
// backend connection, carrying one stream per forwarded request. The
// session reads and writes no socket itself: the bytes the backend sent
// go in (proxy_h2_recv), the bytes for it come out (proxy_h2_output), so
// the caller's state machine owns the connection, its waits and its TLS.
//
// A stream's answer is collected in its record: the final head's fields
// (interim heads are told apart), the body bytes in a buffer the caller
// empties (the stream's window is given back only for the bytes it took:
// what a backend may send ahead is bounded by that window), and the
// trailer's fields. A request body comes from the stream's source as the
// session asks for it; a source with nothing now defers the stream, and
// proxy_h2_resume asks again.
//
// Threads: a session and its streams are used by one thread at a time.
// Nothing here ends the process; failures are results.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/message.h"

struct nghttp2_session;

#define PROXY_H2_STREAM_WINDOW (256 * 1024)     // each answer's window: its bound in memory
#define PROXY_H2_CONN_WINDOW (16 * 1024 * 1024)  // the connection's
#define PROXY_H2_FIELD_TEXT 65536                // names and values of one head, or one trailer
#define PROXY_H2_INTERIM_TEXT 4096               // of an interim head kept aside

struct proxy_h2_session_t;

// One request's stream and what has come of it.
struct proxy_h2_stream_t {
    proxy_h2_session_t *session;  // null: not submitted, or given up (its session may be gone)
    int32_t id;
    // The answer.
    int status;         // of the latest head (0: none yet)
    bool head_ready;    // a final head is complete (fields below); the caller clears it
    bool head_taken;    // the final head came: what follows is body and trailer
    bool interim_ready; // an interim (1xx) head is complete in fields, not yet taken
    // An interim head not taken yet when the next head began (both came in
    // one read): kept here (names and values in itext) until it is.
    bool interim_saved;
    int interim_status;
    http_field_t interim_items[16];
    http_fields_t interim_fields;
    char *itext;        // PROXY_H2_INTERIM_TEXT bytes, made when first needed
    bool ended;         // the backend ended its side (END_STREAM)
    bool closed;        // the stream is closed (error: its code)
    uint32_t error;     // RST_STREAM's code, or the session's failure (0: none)
    bool refused;       // never processed: refused, or above a GOAWAY's last stream
    bool got_trailers;
    int64_t length;     // the answer's content-length, -1 none
    http_field_t items[HTTP_FIELDS_MAX];
    http_fields_t fields;    // the head's (names lower case), views into text
    http_field_t trailer_items[32];
    http_fields_t trailers;  // views into ttext
    char *text;              // PROXY_H2_FIELD_TEXT bytes each, made when first needed
    char *ttext;
    size_t text_len, ttext_len;
    bool fields_over;        // a head or trailer did not fit: the stream fails
    // Body bytes not yet taken: data[off, len).
    char *data;
    size_t len, off, cap;
    uint64_t received;  // body bytes received
    // The request body: mem[0, mem_len) (mem_pos sent), or src as it comes.
    const char *mem;
    size_t mem_len, mem_pos;
    const http_body_source_t *src;
    bool deferred;     // the source had nothing: waits for proxy_h2_resume
    bool body_began;   // body bytes were taken from the source
    bool request_ended;  // the request's last frame went out (its END_STREAM)
    bool body_failed;  // the source failed (body_status says why)
    int body_status;
    // On a shared connection (h2_pool.h): the descriptor written when the
    // stream has news (-1: none), and whether its connection broke.
    int wake;
    bool lost;
    // wake was written and not read since: more news needs no second
    // write, and a step that finds it clear has nothing to read.
    bool wake_sent;
    // The exchange waits on wake (set by it, cleared when it steps), and
    // its wait was reported without a write (h2_pool.h): its step is to come.
    bool wake_waiting;
    bool wake_posted;
    // The source may be read now: only within its exchange's step, whose
    // engine then passes on what reading it did (the client's window). A
    // read asked for at another time defers the stream and wakes it.
    bool may_read;
};

struct proxy_h2_session_t {
    nghttp2_session *s;
    bool failed;               // a protocol error, or memory: the connection is done
    bool goaway;               // the backend sent GOAWAY: no new streams
    int32_t goaway_last;       // its last stream id
    uint32_t goaway_code;
    uint32_t max_streams;      // the backend's SETTINGS_MAX_CONCURRENT_STREAMS
    bool settings_seen;        // its first SETTINGS came
    int open_streams;
    int64_t ping_sent_ms;      // a PING waits for its ACK since then (0: none)
    int64_t last_input_ms;     // the latest bytes from the backend
    void *user;                // the caller's (a per-connection record)
    // Called when a stream has news (head, data, trailers, its close); may be null.
    void (*news)(void *user, proxy_h2_stream_t *st);
};

// Ready for use on a new connection: the client preface and SETTINGS are
// queued. false when memory ran out.
bool proxy_h2_open(proxy_h2_session_t *h);
// Ends the session (its streams' records stay the caller's, detached).
void proxy_h2_close(proxy_h2_session_t *h);

// Clears a stream record for a new request (its buffers stay).
void proxy_h2_stream_reset(proxy_h2_stream_t *st);
void proxy_h2_stream_free(proxy_h2_stream_t *st);

// Submits a request: nv pairs of names (lower case, pseudo-fields first)
// and values; a body from mem (mem_len > 0) or src (non-null), else none.
// The stream's id, or -1 (the session takes no new stream, or refused it).
int32_t proxy_h2_submit(proxy_h2_session_t *h, proxy_h2_stream_t *st,
                        const std::string_view *names, const std::string_view *values, int n,
                        const char *mem, size_t mem_len, const http_body_source_t *src);
// The source of a deferred stream may have more now.
void proxy_h2_resume(proxy_h2_stream_t *st);
// Resets the stream (code: RST_STREAM's, such as CANCEL 8) and detaches the record.
void proxy_h2_cancel(proxy_h2_stream_t *st, uint32_t code);
// The caller took n body bytes: they leave the buffer and the window opens.
void proxy_h2_consume(proxy_h2_stream_t *st, size_t n);

// Bytes from the backend: 0, or -1 when the session failed (h->failed).
int proxy_h2_recv(proxy_h2_session_t *h, const char *p, size_t n, int64_t now_ms);
// The next bytes for the backend: *out stays valid until the next call.
// 0: nothing; -1: the session failed.
ssize_t proxy_h2_output(proxy_h2_session_t *h, const uint8_t **out);
// Whether the session has bytes to send, or wants to read at all.
bool proxy_h2_want_write(const proxy_h2_session_t *h);
// Sends a PING (for a connection that may be dead).
void proxy_h2_ping(proxy_h2_session_t *h, int64_t now_ms);
// Whether the session may take another stream.
bool proxy_h2_can_submit(const proxy_h2_session_t *h);
