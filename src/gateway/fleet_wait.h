// A proxied request's wait for its rule's fleet limit (policy/fleet.h), as
// the proxy handler's task carries it: the take answers on the thread that
// made it, which may not be the one that steps the task, so the two meet in
// a ticket with an eventfd the task waits on. Either side may go first;
// the last one frees the ticket.
//
// Threads: begin on a worker; the done side on the worker that made the
// take; end and drop on whichever worker steps or ends the task.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/io_wait.h"
#include "engine/handler.h"
#include "policy/fleet.h"

struct gateway_fleet_wait_t;

// The key of a rule's limit for one client: "tarvel:" host, prefix, '|'
// and the client's address as the policies read it, into out (cap bytes);
// the length.
size_t gateway_fleet_key(const char *host, const char *prefix, std::string_view client, char *out,
                         size_t cap);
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
