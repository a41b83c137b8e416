// The idle backend connections kept for the exchanges, plain and TLS alike.
//
// Each thread has its own store (no lock): a connection belongs to the
// thread that gave it back and is handed out only to that thread's
// exchanges. Connections are kept per server (host, port, scheme): records
// of one server, in one configuration or across a reload, share them. Reports of events on kept connections (proxy_backend_event)
// come from any thread: one atomic bit per descriptor. Limits: at most the
// caller's number per backend and thread, each for at most
// PROXY_POOL_IDLE_MS.
#pragma once

#include <cstddef>
#include <cstdint>

#include "proxy/proxy.h"
#include "proxy/transport.h"

// Takes the youngest kept connection of b that is still usable (older ones
// beyond the age limit are closed on the way), else one from b's shared
// slots, always checked (*registered false). A connection is looked at
// before it is handed out when an event was reported on it, when it was
// never in a poller (nothing would have reported one), or when must_check
// (the request may not be sent twice). false when there is none.
bool proxy_keep_take(const proxy_backend_t *b, int64_t now_ms, bool must_check, proxy_conn_t *conn,
                     bool *registered);
// Keeps conn for b; when limit connections of b are kept already (limit 0
// keeps none), a plain one goes to b's shared slots (proxy_pool_put_idle)
// if one is free, else it is closed. registered: it was handed out for
// waiting.
void proxy_keep_put(const proxy_backend_t *b, proxy_conn_t conn, bool registered, int64_t now_ms,
                    int limit);
// Idle connections of b's server that all threads keep (not counting the shared slots).
size_t proxy_keep_idle_count(const proxy_backend_t *b);
// Forgets a report for fd: the number belongs to a new connection now.
void proxy_keep_forget_event(int fd);
