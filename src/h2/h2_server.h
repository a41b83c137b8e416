// The server side of HTTP/2 for the gateway's listeners, on nghttp2: the
// engine's session codec (engine_h2_t). nghttp2 reads and writes the frames,
// keeps HPACK and flow control and checks the messages (pseudo-header
// fields, connection-specific fields, Content-Length against DATA); this
// module ends a connection whose client opens a stream below the highest
// one it opened (GOAWAY, PROTOCOL_ERROR), which nghttp2 would let pass as a
// block it drops, and adds the limits and the defences against clients that
// abuse the protocol, which close their connection with GOAWAY
// (ENHANCE_YOUR_CALM) and are counted here:
//   - rapid reset: streams that the client resets faster than a budget that
//     refills over time (nghttp2's own stream reset limit stands behind it);
//   - CONTINUATION flood: more CONTINUATION frames in one header block than
//     H2_MAX_CONTINUATIONS (nghttp2's own limit stands behind it);
//   - control flood: SETTINGS, PING, PRIORITY and empty DATA frames faster
//     than their budget (nghttp2 also closes a peer that leaves its ACKs
//     unread, and one with too many settings in a frame);
//   - HPACK bomb: a header block that decodes to more than H2_BOMB_FACTOR
//     times the header list limit;
//   - slow reader: the engine reports a peer that held its windows shut with
//     answers waiting beyond the I/O time-out (engine_h2_t::stalled).
//
// Threads: the server record is shared and read-only once the engine runs;
// a session is used by one thread at a time. The counters may be read from
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/engine.h"

#define H2_DEFAULT_MAX_STREAMS 100
#define H2_DEFAULT_MAX_HEADER_LIST (64 * 1024)
#define H2_DEFAULT_STREAM_WINDOW 65535
#define H2_DEFAULT_CONN_WINDOW (1024 * 1024)
#define H2_MAX_CONTINUATIONS 32
#define H2_BOMB_FACTOR 4

enum h2_abuse_t {
    H2_ABUSE_RAPID_RESET = 0,
    H2_ABUSE_CONTINUATION,
    H2_ABUSE_CONTROL_FLOOD,
    H2_ABUSE_HPACK_BOMB,
    H2_ABUSE_SLOW_READER,
    H2_ABUSE_COUNT
};

struct h2_server_config_t {
    int max_streams;      // SETTINGS_MAX_CONCURRENT_STREAMS; 0: the default
    int max_header_list;  // SETTINGS_MAX_HEADER_LIST_SIZE (bytes); 0: the default
    int stream_window;    // SETTINGS_INITIAL_WINDOW_SIZE; 0: the default
    int conn_window;      // the connection's receive window; 0: the default
    // Budgets (per connection): resets and control frames taken at once,
    // and how many more each second brings; 0: the defaults (400 and 50 a
    // second for resets, 1000 and 100 a second for control frames).
    int reset_burst, reset_rate;
    int control_burst, control_rate;
};

struct h2_server_t {
    h2_server_config_t cfg;  // defaults filled in
    engine_h2_t ops;         // for engine_config_t::h2
};

// Fills s (its ops over s) from cfg (null: all defaults).
void h2_server_init(h2_server_t *s, const h2_server_config_t *cfg);

struct h2_stats_t {
    uint64_t connections;  // sessions opened
    uint64_t streams;      // requests begun
    uint64_t abuse[H2_ABUSE_COUNT];  // connections closed for each abuse
};
// The process's figures so far; any thread.
void h2_stats(h2_stats_t *out);
// "rapid_reset", "continuation_flood", "control_flood", "hpack_bomb", "slow_reader".
const char *h2_abuse_name(int kind);
