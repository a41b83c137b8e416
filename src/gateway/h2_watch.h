// The worker's wait for the proxy's shared HTTP/2 backend connections
// (proxy/h2_pool.h): their sockets are watched by the worker that made
// them, and what they report goes to the pool before the requests that
// came after it.
#pragma once

#include "engine/handler.h"

// Before the proxy runs for a call of the handler: the pool may have this
// worker's wait watch descriptors (a no-op where workers share waits).
void gateway_h2_watch(const engine_call_t *call);
