// The gateway's route tables. Routes belong to a host (a name, or
// "*.example.com" for its subdomains) or to every host; each host's rules,
// in the order given, fill as many of the proxy's own configurations
// (8 prefixes of 8 backends each) as they need, one after another. A request
// is matched on its host first: the host's own tables in order (the exact
// name, else the longest wildcard that covers it), then the tables of the
// routes without a host; in each table the first prefix that matches wins.
//
// Ownership: gateway_routes_build allocates the tables, gateway_routes_free
// releases them (the pools of their backends included). Threads: once built
// the tables are read-only but for the proxy's own locked and atomic state
// (health, pools, counters), and matching allocates nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "policy/fleet.h"
#include "proxy/healthcheck.h"
#include "proxy/proxy.h"

struct gateway_auth_t;  // gateway/auth.h

#define GATEWAY_MAX_TABLES 256
#define GATEWAY_MAX_RULES (GATEWAY_MAX_TABLES * PROXY_MAX_RULES)
#define GATEWAY_HOST_MAX 256
#define GATEWAY_PREFIX_MAX 256  // as a rule's prefix is kept

// One table: up to 8 rules of one host.
struct gateway_table_t {
    char host[GATEWAY_HOST_MAX];  // "" every host; "*.example.com"; or one name, lower case
    int first_rule;               // the number of the table's first rule among all rules
    int index;                    // its place in the routes' tables
    proxy_config_t config;
    proxy_route_opts_t route_opts[PROXY_MAX_RULES];  // by rule index
    // fleet_rate=: each rule's limit per client address across the fleet
    // (per_second 0: none).
    policy_fleet_rule_t fleet[PROXY_MAX_RULES];
    // Answers relayed per backend, and requests per rule that got 502/504.
    std::atomic<uint64_t> served[PROXY_MAX_RULES][PROXY_MAX_BACKENDS];
    std::atomic<uint64_t> failed[PROXY_MAX_RULES];
    // Attempts per rule beyond each request's first (failover and retries=).
    std::atomic<uint64_t> retried[PROXY_MAX_RULES];
    healthcheck_manager_t checker;
    bool checker_started;
    // Whether a checker thread probes the rule's backends now, for the
    // status page (the manager itself is the starting thread's).
    std::atomic<bool> checking[PROXY_MAX_RULES];
    // Each rule's authentication (gateway/auth.h); null: none.
    gateway_auth_t *auth[PROXY_MAX_RULES];
    // The prefixes the table takes, in order, as its rules are made.
    char plan[PROXY_MAX_RULES][GATEWAY_PREFIX_MAX];
    int planned;
};

// The tables of one host name: tables[first] .. tables[first + count - 1].
struct gateway_host_t {
    char name[GATEWAY_HOST_MAX];
    int first;
    int count;
};

struct gateway_routes_t {
    gateway_table_t *tables[GATEWAY_MAX_TABLES];  // grouped by host, host-less ones last
    int table_count;
    int rule_count;
    gateway_host_t hosts[GATEWAY_MAX_TABLES];  // sorted by name
    int host_count;
    int any_first, any_count;  // the tables of the routes without a host
};

// A route a request matched: the table and the rule's index in it.
struct gateway_route_t {
    gateway_table_t *table;  // null: none matched
    size_t rule;
};

// One rule to add, as the options give it: its host and prefix. Rules are
// added in order; a host's rules keep their order.
struct gateway_rule_spec_t {
    const char *host;  // "" for every host
    const char *prefix;
};

// Makes the tables for count distinct rules (no two with the same host and
// prefix), in order, empty: the caller then adds every backend with
// gateway_routes_add, in the order the rules were given.
// false, with the reason in err, when more than GATEWAY_MAX_TABLES tables
// would be needed or memory ran out (nothing is left allocated then).
bool gateway_routes_build(gateway_routes_t *rt, const gateway_rule_spec_t *rules, int count,
                          char *err, size_t err_cap);
// Where the rule with this host and prefix lives; table null when none.
gateway_route_t gateway_routes_find(const gateway_routes_t *rt, const char *host,
                                    const char *prefix);
// Adds a backend to the rule of host and prefix (proxy_add_rule, in the
// rule's table): the backend, or null when the rule is not planned or full.
proxy_backend_t *gateway_routes_add(gateway_routes_t *rt, const char *host, const char *prefix,
                                    const char *url, size_t pool, unsigned weight,
                                    const healthcheck_config_t *hc);
// The rule by its number among all rules (0 .. rule_count - 1).
gateway_route_t gateway_routes_at(const gateway_routes_t *rt, int number);
// The rule for a request: host as the client gave it (Host, or the
// authority of an absolute target; a port and case do not matter; empty:
// none), path in its normal form.
gateway_route_t gateway_routes_match(const gateway_routes_t *rt, std::string_view host,
                                     const char *path);
// Puts a request's host in the form routes keep (lower case, no port, no
// trailing dot) into out; the length, or 0 when there is none that could
// name a route.
size_t gateway_host_key(std::string_view host, char *out, size_t cap);
// Starts the table's checker, whose threads probe https backends over TLS
// too, and notes which rules it covers; stop ends it (nothing when none runs).
void gateway_table_start_checker(gateway_table_t *t);
void gateway_table_stop_checker(gateway_table_t *t);
// Tells the table's checker to end (healthcheck_quiet): it records nothing
// once this returns; stop then joins it.
void gateway_table_quiet_checker(gateway_table_t *t);
// Releases the tables and the pools of their backends.
void gateway_routes_free(gateway_routes_t *rt);

// The rule's number among all rules.
inline int gateway_route_number(const gateway_route_t &r) {
    return r.table ? r.table->first_rule + static_cast<int>(r.rule) : -1;
}
