// Multiplexed HTTP/2 backend connections: each worker thread keeps its own
// connections to each HTTP/2 backend, and every exchange of that worker
// for the backend opens a stream on one of them, up to the backend's
// SETTINGS_MAX_CONCURRENT_STREAMS; a new connection is made when those are
// used up. The connections' sockets are watched by the worker's own wait
// (the caller's watcher), which reports them to proxy_h2_pool_event: their
// input goes into the session there, and a stream with news wakes its
// exchange through the stream's wake descriptor (an eventfd from the
// worker's pool, reused), the one descriptor the exchange's task waits on.
//
// A connection that breaks fails its streams (those with no answer byte
// out fail over like a failed connect when it never stood, else as a
// failed answer); one whose backend stops answering PINGs within the I/O
// time-out is closed so; a GOAWAY lets its streams up to the last stream
// id finish, the ones above are refused (they were never processed) and
// the connection takes no new stream. Idle connections go after
// PROXY_POOL_IDLE_MS.
//
// Threads: everything here belongs to the calling worker thread; nothing
// is shared. Without a watcher (or when it refuses a descriptor) attach
// fails and the exchange makes a connection of its own instead.
#pragma once

#include <cstddef>
#include <cstdint>

#include "proxy/h2_backend.h"
#include "proxy/proxy.h"
#include "proxy/transport.h"

// How the worker's wait is asked to report a descriptor: watch adds it
// (readable), want_out also asks for writable while output waits. Both
// false when they cannot. batched: the worker calls proxy_h2_pool_batch_end
// when it has served a wait's events, so what its exchanges queue for a
// connection meanwhile goes out in one write there.
// post (may be null) has the wait report a stream's wake descriptor as
// readable without a write, for an exchange that waits on it now; false
// when it cannot, and the descriptor is written instead.
struct proxy_h2_watcher_t {
    bool (*watch)(void *ctx, int fd);
    bool (*want_out)(void *ctx, int fd, bool out);
    void *ctx;
    bool batched;
    bool (*post)(void *ctx, int fd);
};
// The calling thread's watcher for what it does next (null: none).
void proxy_h2_set_watcher(const proxy_h2_watcher_t *w);

struct proxy_h2_pool_conn_t;

// What became of a stream's connection, as the exchange reads it.
enum proxy_h2_link_state_t {
    PROXY_H2_LINK_CONNECTING = 0,
    PROXY_H2_LINK_READY = 1,
    PROXY_H2_LINK_FAILED = 2,  // it never stood (connect, handshake, ALPN)
    PROXY_H2_LINK_LOST = 3,    // it broke after it stood (or stopped answering PINGs)
};

// A connection of b with room for one more stream (one that stands or is
// being made), or a new one whose connect goes on in the background; null
// when the thread has no watcher, or the connection could not be started
// (errno set: the connect's). st's wake descriptor is set.
// io_ms: the PING bound of the connection (the latest attach's). spread
// (the route's h2_conns=, 1 at least): streams go to the least busy of up to
// that many connections, a new one made while fewer stand and each carries
// a stream; beyond them, a new one only when all are full.
proxy_h2_pool_conn_t *proxy_h2_pool_attach(proxy_backend_t *b, proxy_h2_stream_t *st, int64_t now,
                                           int connect_ms, int io_ms, bool *wake_new,
                                           int spread = 1);
proxy_h2_session_t *proxy_h2_pool_session(proxy_h2_pool_conn_t *c);
int proxy_h2_pool_state(const proxy_h2_pool_conn_t *c);
// Why it failed (a few words), or null.
const char *proxy_h2_pool_cause(const proxy_h2_pool_conn_t *c);
// Writes what the session has for the backend (when the connection
// stands); false when the connection broke. proxy_h2_pool_flush_soon
// leaves it for the batch's end with a batched watcher (for output that
// reads no request body: a body source is read only within its
// exchange's step).
bool proxy_h2_pool_flush(proxy_h2_pool_conn_t *c, int64_t now);
bool proxy_h2_pool_flush_soon(proxy_h2_pool_conn_t *c, int64_t now);
// The worker served a wait's events: the connections' queued output goes out.
void proxy_h2_pool_batch_end(int64_t now);
// The exchange is done with st: an open stream is reset (CANCEL), the wake
// descriptor goes back to the pool, and the connection is closed when it
// is left with nothing to do and cannot take streams any more.
void proxy_h2_pool_detach(proxy_h2_pool_conn_t *c, proxy_h2_stream_t *st, bool wake_registered);

// A watched descriptor was reported: true when it was one of the pool's.
bool proxy_h2_pool_event(int fd, int64_t now);
// Time goes by: PINGs for quiet connections with streams, the close of
// those whose PING went unanswered for their I/O time-out, and of idle ones.
void proxy_h2_pool_tick(int64_t now);
// Closes the thread's connections and wake descriptors (its exchanges are over).
void proxy_h2_pool_drop_all(void);
// The thread's connections to b, for status pages and tests.
size_t proxy_h2_pool_count(const proxy_backend_t *b);
