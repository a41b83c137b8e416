// The gateway's proxy handler: a request whose path a rule matches is
// forwarded to one of the rule's backends as an event-driven exchange (an
// engine task) that waits on its backend connection, plain or TLS, without
// holding a thread. When nothing of an answer reached the client, the gateway
// answers itself: 502, 504 after a time-out, 400 for a request the relay
// refused.
//
// Ownership: the caller owns the gateway_proxy_t and the proxy
// configuration it names; both outlive the exchanges started on them, which
// `tasks` counts (a reload frees an old record once it is 0 and no worker
// is inside the handler with it). Threads: the counters are atomics, read
// by the status page from any worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "compress/filter.h"
#include "engine/handler.h"
#include "gateway/routes.h"
#include "proxy/proxy.h"

// One network whose peers may tell who the client is (X-Forwarded-For,
// -Proto, -Host are kept and extended for them).
struct gateway_network_t {
    int family;  // AF_INET or AF_INET6
    unsigned char addr[16];
    int bits;  // prefix length
};
#define GATEWAY_MAX_TRUSTED 32

struct gateway_metrics_t;

struct gateway_proxy_t {
    gateway_routes_t *routes;   // the rules by host, their options and counters
    proxy_settings_t settings;  // time-outs and kept connections of every exchange
    compress_settings_t compress;  // what settings.compress points at
    bool body_limits = false;  // some rule has its own max_body
    gateway_network_t trusted[GATEWAY_MAX_TRUSTED];
    int trusted_count;
    // Where each finished request is counted by its rule (gateway/metrics.h);
    // null: nowhere.
    gateway_metrics_t *metrics = nullptr;
    bool request_id_answer = false;  // answers carry the request's X-Request-ID
    std::atomic<int> tasks;  // exchanges in progress that began on this record
    // Tells this record's routes from another generation's in a request's
    // note (gateway_proxy_body_limit); 0 until it is first asked for.
    mutable std::atomic<uint32_t> stamp{0};
};

// Parses "ADDR[/BITS]" (IPv4 or IPv6) into out; false when it is no network.
bool gateway_parse_network(const char *text, gateway_network_t *out);
// Whether addr lies in one of the networks.
bool gateway_trusts(const gateway_proxy_t *proxy, const struct sockaddr *addr);

// The handler forwarding to the rules; it leaves requests no rule matches
// (by their host and path, gateway/routes.h) to the next handler. Before matching, the path is put in its
// normal form (percent-encoded unreserved characters decoded, dot segments
// removed): a path that climbs above the root, or one with an encoded "/",
// "\" or NUL where the route does not let them pass, gets 400.
engine_handler_t gateway_proxy_handler(gateway_proxy_t *proxy);

// The body limit of req's route (its max_body=), matched on the normal form
// of the path as the handler matches it; -1 when no route matches or the
// route has none (the global limit holds). Allocates nothing. When note is
// not null and some route has its own limit, *note gets what was found (the
// path's normal form, the route), which the handler takes from the
// request's note rather than finding it again.
int64_t gateway_proxy_body_limit(const gateway_proxy_t *proxy, const http_request_t *req,
                                 std::string_view host, uint64_t *note = nullptr);
// Whether req goes to a route that forwards it (not one that redirects): its
// body then streams to the backend as it arrives instead of being read whole.
bool gateway_proxy_streams(const gateway_proxy_t *proxy, const http_request_t *req,
                           std::string_view host);
