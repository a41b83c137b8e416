// The gateway's status page: GET (or HEAD) of the configured path shows, as
// JSON, the server's figures and every rule and backend as the selection and
// the checker see them (health, counters, weights, pool use, check settings),
// and with automatic HTTPS each certificate ("certificates": name, issuer,
// not_after, last and next renewal, failures, next attempt, last error).
//
// Ownership: the caller owns the gateway_status_t, which outlives the engine
// run. Threads: each worker builds the page in a buffer of its own; backend
// state is read through proxy_backend_status, which takes a consistent copy.
#pragma once

#include <string>

#include "engine/handler.h"
#include "gateway/proxy_handler.h"

struct gateway_status_t {
    const char *path;        // the page's path ("/_status")
    const char *program;     // for the page
    const char *version;
    gateway_proxy_t *proxy;  // null when no route is configured
    const struct gateway_policy_t *policy = nullptr;  // its rules and counters ("policy"); null: none
};

// The handler answering the status path; it leaves every other request to
// the next handler.
engine_handler_t gateway_status_handler(gateway_status_t *status);

// The page's JSON, into out (cleared first). admin: every backend also says
// whether it is drained and lists its latest transitions (the admin
// listener's /status).
void gateway_status_json(std::string &out, const gateway_status_t *status, bool admin);
