// Framing of an answer read from a peer (a backend): an incremental reader of one backend answer as HTTP/1.1 frames it. Feed it
// the bytes as they arrive; it says how many of them belong to the answer and
// when the answer is complete. Interim 1xx heads are part of the answer and
// the final answer follows them (more than HTTP_ANSWER_INTERIM_MAX of them
// are an error). A head without a valid status line (HTTP/1.x and a code
// from 100 to 599), with bytes RFC 9112 forbids in a head (a CR that does not
// end a line, a NUL, a folded line, a line that is no "name: value" with a
// token name), with unreadable or conflicting Content-Length values (where
// that length would frame the body), with a Connection line that names
// Content-Length, Transfer-Encoding or Host (fields no hop may drop), or
// longer than HTTP_ANSWER_HEAD_MAX is an error. The framing fields decide the
// framing whatever Connection names. The body ends by Content-Length, by the
// chunked coding when it is the last of the Transfer-Encoding codings (all
// lines together), or by the backend's close (another last coding, or no
// framing at all). Chunked syntax is read by the chunked decoder of
// http/chunked.h, with its rules and limits. Nothing is allocated; the record
// is plain data.

#pragma once

#include <cstddef>
#include <cstdint>

#include "http/chunked.h"

// An answer head longer than this cannot be framed. A relay holds a head
// back until its end has been seen, so it needs this much room.
constexpr size_t HTTP_ANSWER_HEAD_MAX = 65536;
// Interim answers one answer may have before its final one.
constexpr int HTTP_ANSWER_INTERIM_MAX = 32;

enum http_framing_state_t : uint8_t {
    HTTP_FRAME_HEAD = 0,  // status line and header lines
    HTTP_FRAME_BODY,      // Content-Length bytes
    HTTP_FRAME_CHUNKED,   // chunks and trailer, read by the chunked decoder
    HTTP_FRAME_CLOSE,     // everything up to the backend's close
    HTTP_FRAME_DONE,
};

struct http_framing_t {
    http_framing_state_t state;
    bool head_request;     // the request was HEAD: no answer body
    bool done;             // the answer is complete
    bool error;            // the answer cannot be framed (bad head, bad chunk syntax, cut short)
    bool close_delimited;  // the answer ends only when the backend closes
    bool persistent;       // the answer lets the connection stay open (valid once done)
    int status;            // status code of the current or final head, 0 before one
    // Set by the caller: feeding stops right behind the end of each head
    // (interim or final), which is then reported in head_ended until the
    // caller clears it, so that it can deal with each head before what follows.
    bool stop_after_head;
    bool head_ended;
    int interim_heads;  // interim heads so far
    bool cr_pending;    // the bytes so far end in a CR inside a head line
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

void http_framing_init(http_framing_t *f, bool head_request);
// Takes bytes of the backend stream; returns how many of them belong to the
// answer (all of them until it is done; after done or error, those before
// the end or the fault).
size_t http_framing_feed(http_framing_t *f, const char *data, size_t len);
// Of the bytes taken so far, how many at their end belong to a head that is
// not complete yet (or that turned out bad): a relay holds these back, so
// that a head that cannot be framed never reaches the client. Completed
// interim heads are not counted.
size_t http_framing_held(const http_framing_t *f);
// Body bytes that may be moved on without being fed (what is left of a
// Content-Length body, or of the current chunk's data); 0 elsewhere.
uint64_t http_framing_body_left(const http_framing_t *f);
// Accounts for n such bytes moved on unseen (at most http_framing_body_left).
void http_framing_skip(http_framing_t *f, uint64_t n);
// The backend closed: a close-delimited answer is done, any other unfinished
// one is cut short (error). Returns done.
bool http_framing_eof(http_framing_t *f);
