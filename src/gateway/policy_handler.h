// The gateway's traffic policy: the first handler every request meets (after
// the https front), which answers it itself when a rule refuses it and
// leaves it to the next handlers otherwise, for HTTP/1.1 and HTTP/2 alike.
//
// Order of evaluation. The client is found first (policy/client.h). Then,
// at each level in turn (every host's rules, the request's host's, the
// matched route's), the deny list is checked, then the allow list: a client
// in a deny list, or outside a level's non-empty allow list, gets 403 at
// once; a request must pass every level. Once past all of them, the rate
// limits of the same levels are taken in the same order, each from its own
// bucket; the first that is empty answers 429 with Retry-After (seconds,
// rounded up). A token taken at an earlier level stays taken. A level with
// rate_delay=on lends up to its burst instead: the request goes on, and the
// proxy handler's exchange waits for its turn (the longest any level gave)
// before it picks a backend.
//
// A host's rules are those given for its name, else for the longest
// "*.suffix" that covers it; requests without a name (or with an IPv6
// literal) have none.
//
// Ownership: gateway_policy_build fills the caller's record and
// gateway_policy_free releases what it holds; the record outlives the
// requests begun on it (it is a generation's part). Threads: once built it
// is read-only but for its atomic counters and the bucket table (bucket.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "config/options.h"
#include "engine/handler.h"
#include "gateway/proxy_handler.h"
#include "gateway/routes.h"
#include "policy/bucket.h"
#include "policy/cidr.h"

// What a rate limit is kept by.
enum gateway_rate_key_t : int {
    GATEWAY_RATE_CLIENT = 0,
    GATEWAY_RATE_HEADER,
    GATEWAY_RATE_COOKIE,
    GATEWAY_RATE_ROUTE,
};

// One level's rules and what they did.
struct gateway_policy_rules_t {
    char name[GATEWAY_HOST_MAX + GATEWAY_PREFIX_MAX] = "";  // "*", a host, or host+prefix
    const char *kind = "";  // "global", "host" or "route"
    policy_cidr_set_t allow{}, deny{};
    policy_rate_t rate{};   // count 0: none
    int key = GATEWAY_RATE_CLIENT;
    bool delay = false;      // over the rate: wait (up to the burst) rather than 429
    char key_name[72] = "";  // the header (lower case) or cookie
    uint32_t number = 0;     // the bucket rule's number
    mutable std::atomic<uint64_t> denied{0};       // in the deny list
    mutable std::atomic<uint64_t> not_allowed{0};  // outside the allow list
    mutable std::atomic<uint64_t> limited{0};      // over the rate
    mutable std::atomic<uint64_t> passed{0};       // through this level's rate limit
    mutable std::atomic<uint64_t> delayed{0};      // of those, held back for their turn
};

struct gateway_policy_t {
    bool any = false;  // some rule: the handler has work
    gateway_policy_rules_t global;
    bool global_on = false;
    gateway_policy_rules_t hosts[CONFIG_MAX_POLICY_HOSTS];
    int host_count = 0;
    gateway_policy_rules_t *routes = nullptr;  // by rule number (routes_len of them); null: none has any
    int routes_len = 0;
    const gateway_routes_t *table = nullptr;   // the routes requests are matched on
    const gateway_proxy_t *proxy = nullptr;    // whose --trust-forwarded networks tell the client
    policy_buckets_t *buckets = nullptr;       // null: no rate limit
    bool request_id = false;
    bool request_id_answer = false;
};

// Builds p from the options (the lists read, @FILE ones too) for these
// routes (may be null) and trusted networks. 0, or 2 with the reason in err
// (what was made is freed).
int gateway_policy_build(gateway_policy_t *p, const config_options_t *opts,
                         const gateway_routes_t *routes, const gateway_proxy_t *proxy, char *err,
                         size_t err_cap);
void gateway_policy_free(gateway_policy_t *p);

// The handler (ctx: a gateway_policy_t).
engine_handler_t gateway_policy_handler(gateway_policy_t *p);
// Who the client of r is, as every policy reads it (the peer, or past the
// trusted forwarders of gp), in text: the length written into out (at least
// 64 bytes).
size_t gateway_policy_client_text(const gateway_proxy_t *gp, const engine_request_t *r, char *out,
                                  size_t cap);
// The engine's request_id hook; arg: the engine_swap_handler_t of the
// policy handler (the current generation's policy, or null for none).
size_t gateway_policy_request_id(void *arg, const engine_request_t *r, char *out);

// How long the request the calling thread offers now is to wait before it
// goes to a backend (a rate limit with rate_delay=on): set by the policy
// handler, taken (and cleared) by the proxy handler; 0: not at all. The
// request_id hook, called before any handler for every request, clears it.
int64_t gateway_policy_take_delay(void);

// The counters for /metrics (Prometheus text appended to out).
void gateway_policy_metrics(std::string &out, const gateway_policy_t *p);
// The rules for the status page: a JSON object appended to out.
void gateway_policy_json(std::string &out, const gateway_policy_t *p);
