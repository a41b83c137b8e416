// A proxied request's wait for its rule's fleet limit (policy/fleet.h), as
// the proxy handler's task carries it: the take answers on the thread that
// made it, which may not be the one that steps the task, so the two meet in
// a ticket with an eventfd the task waits on. Either side may go first;
// the last one lets the ticket go: back to the worker that made it, which
// reuses it and its eventfd for a later wait (no allocation and no new
// descriptor per request once a worker has as many as it keeps in flight).
//
// The limit is the second step on a route, after the policy handler's
// lists and rate limits and before the rule's authentication (auth.h): the
// proxy handler holds the request's exchange for both waits.
//
// Threads: begin on a worker; the done side on the worker that made the
// take; end and drop on whichever worker steps or ends the task.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/io_wait.h"
#include "engine/handler.h"
#include "gateway/routes.h"
#include "policy/fleet.h"

struct gateway_fleet_wait_t;
struct gateway_proxy_t;

// The key of a rule's limit for one client: "tarvel:" host, prefix, '|'
// and the client's address as the policies read it, into out (cap bytes);
// the length.
size_t gateway_fleet_key(const char *host, const char *prefix, std::string_view client, char *out,
                         size_t cap);
// The key of the rule's limit for request r, kept by what k says (the
// client: as gateway_fleet_key, with the client as gp's policies read it;
// a header or a cookie: "tarvel:" host, prefix, "|header:NAME|" or
// "|cookie:NAME|" and the value, cut to the key's room; the route:
// "tarvel:" host, prefix, "|route"), into out (at least
// POLICY_FLEET_KEY_MAX + 1 bytes). 0 when r has no such header or cookie:
// the limit does not apply to it.
size_t gateway_fleet_request_key(const gateway_fleet_key_t &k, const gateway_proxy_t *gp,
                                 const gateway_route_t &route, const engine_request_t *r,
                                 char *out);
// Takes one request's worth of key. A verdict at once (ALLOW or REFUSE in
// *answer), or POLICY_FLEET_PENDING with *ticket set and *wait what the task
// waits for (the deadline included).
int gateway_fleet_begin(const engine_call_t *call, const policy_fleet_rule_t *rule,
                        std::string_view key, gateway_fleet_wait_t **ticket, io_wait_t *wait,
                        policy_fleet_answer_t *answer);
// Whether the verdict is in (the task's descriptor may report output, which
// says nothing).
bool gateway_fleet_answered(const gateway_fleet_wait_t *ticket);
// The task's step after the wait (expired: its deadline passed): the
// verdict, the local one when the store's has not come. Releases the ticket.
policy_fleet_answer_t gateway_fleet_end(gateway_fleet_wait_t *ticket, int64_t now_ms);
// The task ends without a verdict (the client went away): releases the ticket.
void gateway_fleet_drop(gateway_fleet_wait_t *ticket);
// The worker's part: its store connection watched and ticked (from the
// handler's worker_tick, worker_event and worker_stop).
void gateway_fleet_tick(const engine_call_t *call);
void gateway_fleet_event(const engine_call_t *call, int fd);
void gateway_fleet_worker_stop(void);
