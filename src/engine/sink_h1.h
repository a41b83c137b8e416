// The HTTP/1.1 answer sink: a task's answer head (fields) and body, written
// to a client connection as HTTP/1.1 text with the framing the answer and the
// client allow: Content-Length when the length is known, chunked to an
// HTTP/1.1 client that keeps its connection when it is not, and the close
// (with "Connection: close") otherwise. A head goes out with the first body
// bytes in one write; a plain connection takes long bodies from a pipe
// (splice); over TLS the pieces go through the connection's TLS layer, up to
// one record at a time.
//
// The record is the caller's (one per connection), used by one thread at a
// time; bytes the client could not take yet wait in a buffer of its own,
// kept from answer to answer until engine_sink_h1_free.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/handler.h"
#include "http/message.h"

struct engine_sink_h1_t {
    int fd = -1;
    const engine_client_io_t *io = nullptr;  // the TLS layer; null: the socket itself
    bool http10 = false;
    bool keep_wanted = false;  // the request lets the connection stay open
    bool head_only = false;
    // Per answer.
    uint8_t framing = 0;
    bool keep = false;
    bool given = false;  // a final head was given
    bool ended = false;
    char *held = nullptr;  // bytes taken that the client has not taken yet
    size_t held_len = 0, held_pos = 0, held_cap = 0;
    int64_t bytes = 0, head_bytes = 0;
};

// Ready for the answer to the next request.
void engine_sink_h1_begin(engine_sink_h1_t *s, int fd, const engine_client_io_t *io, bool http10,
                          bool keep, bool head_only);
http_sink_t engine_sink_h1(engine_sink_h1_t *s);
void engine_sink_h1_free(engine_sink_h1_t *s);
// Whether a final head was given and the answer ended (for the engine, once
// the task is over).
inline bool engine_sink_h1_complete(const engine_sink_h1_t *s) { return s->given && s->ended; }
