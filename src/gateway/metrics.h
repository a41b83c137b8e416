// The gateway's counters for the admin listener's /metrics: requests by
// route and status class, a latency histogram per route, bytes in and out,
// and reloads; the page adds the figures kept elsewhere (open connections,
// backend health, drains, pools, the checker's probes, the backend connects
// the gateway's own shortage of descriptors or memory failed) when it is made.
//
// A route is a rule's number among all rules (gateway/routes.h), and a
// route with a host has a host label beside its prefix; requests no rule took count under the
// pseudo-routes "files" (the files handler answered) and "none" (nothing
// took them: 404, refusals, time-outs, the status page).
//
// Threads: counting is relaxed atomic additions into fixed arrays, from any
// worker, with no lock and no allocation; the page reads them as they are.
// Ownership: the caller owns the record, which outlives the engine run.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "engine/engine.h"
#include "gateway/routes.h"

#define GATEWAY_ROUTE_FILES GATEWAY_MAX_RULES
#define GATEWAY_ROUTE_NONE (GATEWAY_MAX_RULES + 1)
#define GATEWAY_ROUTE_SLOTS (GATEWAY_MAX_RULES + 2)
#define GATEWAY_LATENCY_BUCKETS 11  // 0.005 s .. 10 s, +Inf beyond
#define GATEWAY_STATUS_CLASSES 6    // 1xx .. 5xx, and "none" (no answer)

struct alignas(64) gateway_route_metrics_t {
    std::atomic<uint64_t> classes[GATEWAY_STATUS_CLASSES];
    std::atomic<uint64_t> buckets[GATEWAY_LATENCY_BUCKETS + 1];  // not cumulative
    std::atomic<uint64_t> duration_ms;
    std::atomic<uint64_t> bytes_in;
    std::atomic<uint64_t> bytes_out;
};

struct gateway_metrics_t {
    gateway_route_metrics_t routes[GATEWAY_ROUTE_SLOTS];
    // Which requests request_done leaves alone or names: the proxy's
    // handler index (it counts its own, by rule), the files handler's, the
    // admin listener's index (its requests are not counted). -1: none.
    int proxy_handler;
    int files_handler;
    int admin_listener;
};

// A cleared record (handlers and listener -1).
void gateway_metrics_init(gateway_metrics_t *m);
// Counts one finished request of a route (rule index, GATEWAY_ROUTE_FILES
// or GATEWAY_ROUTE_NONE).
void gateway_metrics_count(gateway_metrics_t *m, int route, int status, int64_t bytes_in,
                           int64_t bytes_out, int64_t duration_ms);
// The engine's request_done hook; arg is the gateway_metrics_t.
void gateway_metrics_request_done(void *arg, const engine_request_summary_t *done);
// One more reload of the configuration (or the certificates), from any thread.
void gateway_admin_count_reload(void);
// The Prometheus text (format 0.0.4) into out (cleared first), with the
// rules and backends of routes (null: none configured).
void gateway_metrics_text(std::string &out, const gateway_metrics_t *m,
                          const gateway_routes_t *routes);
