// The gateway's proxy handler: a request whose path a rule matches is
// forwarded to one of the rule's backends as an event-driven exchange (an
// engine task) that waits on its backend connection, plain or TLS, without
// holding a thread. When nothing of an answer reached the client, the gateway
// answers itself: 502, 504 after a time-out, 400 for a request the relay
// refused.
//
// Ownership: the caller owns the gateway_proxy_t and the proxy
// configuration it names; both outlive the engine run. Threads: the counters
// are atomics, read by the status page from any worker.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/handler.h"
#include "proxy/proxy.h"

struct gateway_proxy_t {
    proxy_config_t *config;
    proxy_settings_t settings;  // time-outs and kept connections of every exchange
    // Answers relayed per backend, and requests per rule that got 502/504.
    std::atomic<uint64_t> served[PROXY_MAX_RULES][PROXY_MAX_BACKENDS];
    std::atomic<uint64_t> failed[PROXY_MAX_RULES];
};

// The handler forwarding to config's rules; it leaves requests no rule
// matches to the next handler.
engine_handler_t gateway_proxy_handler(gateway_proxy_t *proxy);
