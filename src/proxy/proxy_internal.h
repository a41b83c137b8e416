// Internals of the proxy module, for the health checker and for tests.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "http/chunked.h"
#include "http/http.h"
#include "proxy/proxy.h"

// Bytes asked for in one read from a backend.
constexpr size_t PROXY_READ_CHUNK = 8192;
// An answer head longer than this cannot be framed (the attempt fails). A
// relay holds a head back until its end has been seen, so it needs this much
// room.
constexpr size_t PROXY_ANSWER_HEAD_MAX = 65536;

// The one outcome-recording procedure behind proxy_update_health and the
// health checker's update: runs under the health lock. from_checker selects
// the "[hc] " form of the two log lines.
void proxy_health_record(proxy_backend_t *backend, bool success, bool from_checker);

// Fills host, path, port, is_https and the pool fields of one backend; any
// text yields a backend.
void parse_backend_url(const char *backend_url, proxy_backend_t *backend, size_t pool_size);

// The smooth weighted round robin pick over every backend of the rule,
// healthy or not; null only for a null or empty rule.
proxy_backend_t *select_backend_sww_all(proxy_rule_t *rule);

// fdio_send_all with each wait for room bounded by the I/O time-out: every
// byte or -1 (errno ETIMEDOUT when a wait ran out).
int send_all_fd(int fd, const void *data, size_t len);
// The same over a TLS connection, its waits through fdio_wait. 0, or -1
// (errno ETIMEDOUT on time-out).
int proxy_send_all_tls(proxy_tls_t *t, const void *data, size_t len);

// What one relay through one backend came to.
struct proxy_attempt_t {
    bool ok;              // a complete answer reached the client
    bool backend_failed;  // counts as a failure of the backend
    bool client_gone;     // writing to the client failed; the backend did its part
    bool request_sent;    // head and body were fully sent
    bool timed_out;       // the failure was a time-out
    bool rejected;        // refused before contacting the backend (CR/LF in the request)
    bool client_written;  // at least one answer byte reached the client
    bool client_keep;     // the answer lets the client connection stay open
    int status;           // final status code of the relayed answer, 0 when none
    int64_t bytes;        // answer bytes written to the client
};

// One attempt through backend: connection from the pool (a pooled connection
// that turns out dead before the first answer byte is replaced once by a new
// one), rewritten head and body, answer streamed to client_fd until its
// framing ends it. The connection goes back to the pool when the answer
// allows it, else it is closed. attempt, when not null, is filled in. true =
// one complete answer relayed.
bool proxy_relay_backend(int client_fd, const http_request_t *req, const proxy_rule_t *rule,
                         proxy_backend_t *backend, const struct sockaddr *client_addr,
                         proxy_attempt_t *attempt = nullptr);

// ---- answer framing ----
//
// An incremental reader of one backend answer as HTTP/1.1 frames it. Feed it
// the bytes as they arrive; it says how many of them belong to the answer and
// when the answer is complete. Interim 1xx heads are part of the answer and
// the final answer follows them. A head without a valid status line (HTTP/1.x
// and a code from 100 to 599), with unreadable or conflicting Content-Length
// values (where that length would frame the body) or longer than
// PROXY_ANSWER_HEAD_MAX is an error. The body ends by Content-Length, by the
// chunked coding when it is the last of the Transfer-Encoding codings (all
// lines together), or by the backend's close (another last coding, or no
// framing at all). Chunked syntax is read by the chunked decoder of
// http/chunked.h, with its rules and limits. Nothing is allocated; the record
// is plain data.

enum proxy_framing_state_t : uint8_t {
    PROXY_FRAME_HEAD = 0,  // status line and header lines
    PROXY_FRAME_BODY,      // Content-Length bytes
    PROXY_FRAME_CHUNKED,   // chunks and trailer, read by the chunked decoder
    PROXY_FRAME_CLOSE,     // everything up to the backend's close
    PROXY_FRAME_DONE,
};

struct proxy_framing_t {
    proxy_framing_state_t state;
    bool head_request;     // the request was HEAD: no answer body
    bool done;             // the answer is complete
    bool error;            // the answer cannot be framed (bad head, bad chunk syntax, cut short)
    bool close_delimited;  // the answer ends only when the backend closes
    bool persistent;       // the answer lets the connection stay open (valid once done)
    int status;            // status code of the current or final head, 0 before one
    // Per head:
    bool status_seen;
    bool http11;  // HTTP/1.1 or later minor version
    bool conn_close;
    bool conn_keep_alive;
    bool has_length;
    bool length_bad;  // unreadable or conflicting Content-Length
    bool chunked;     // the last transfer coding so far is chunked
    bool te_other;    // a Transfer-Encoding whose last coding is not chunked
    int64_t length;
    // Progress:
    uint64_t remaining;     // Content-Length body bytes still to come
    http_chunked_t chunks;  // the chunked body's decoder
    size_t section_bytes;   // bytes of the current head
    size_t line_len;
    bool line_overflow;
    char line[512];
};

void proxy_framing_init(proxy_framing_t *f, bool head_request);
// Takes bytes of the backend stream; returns how many of them belong to the
// answer (all of them until it is done; after done or error, those before
// the end or the fault).
size_t proxy_framing_feed(proxy_framing_t *f, const char *data, size_t len);
// Of the bytes taken so far, how many at their end belong to a head that is
// not complete yet (or that turned out bad): a relay holds these back, so
// that a head that cannot be framed never reaches the client. Completed
// interim heads are not counted.
size_t proxy_framing_held(const proxy_framing_t *f);
// Body bytes that may be moved on without being fed (what is left of a
// Content-Length body, or of the current chunk's data); 0 elsewhere.
uint64_t proxy_framing_body_left(const proxy_framing_t *f);
// Accounts for n such bytes moved on unseen (at most proxy_framing_body_left).
void proxy_framing_skip(proxy_framing_t *f, uint64_t n);
// The backend closed: a close-delimited answer is done, any other unfinished
// one is cut short (error). Returns done.
bool proxy_framing_eof(proxy_framing_t *f);
