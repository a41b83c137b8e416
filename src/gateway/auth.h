// Authentication of a route's requests before they go on: basic
// authentication against an htpasswd file (auth_basic=FILE), and forward
// authentication, where an auth service is asked first (auth=URL).
//
// Basic: the client's Authorization: Basic user:password is checked against
// the file's hash for user through libcrypt. A check that costs more than a
// millisecond runs on the verifier pool (policy/verifier.h) while the
// request waits as a task on the job's eventfd; recent successes are
// remembered under a keyed hash of the credentials, so they cost no check.
// Missing or wrong credentials get 401 with WWW-Authenticate: Basic
// realm="...". The Authorization line reaches the backend only with
// auth_pass=yes.
//
// Forward: a GET goes to the auth service through the relay's exchange (the
// same connection handling, pools and time-outs as any backend request),
// with the client's header lines (no body), X-Forwarded-For / -Proto / -Host
// as the forwarding rules make them, X-Forwarded-Method and X-Forwarded-Uri
// (the method and the target in their normal form). A 2xx lets the request
// go on, with the auth_copy= fields of that answer in place of any the
// client sent; a 401, 403 or 3xx goes back to the client as it came (status,
// fields such as Location and Set-Cookie, body up to 8 KiB); anything else,
// or no answer within auth_timeout=, is 503. With auth_cache=SECONDS an
// allowing answer is reused for requests with the same auth_cache_key=
// fields. With both kinds on one route, basic is checked first.
//
// Ownership: the routes own each rule's gateway_auth_t (gateway_routes_free
// frees it). Threads: a built record is read-only but for its cache (locked)
// and the counters (atomics); a wait record belongs to its request's task.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/options.h"
#include "engine/handler.h"
#include "proxy/proxy.h"

struct policy_htpasswd_t;
struct gateway_auth_cache_t;

#define GATEWAY_AUTH_NAMES 8
#define GATEWAY_AUTH_TIMEOUT_MS 5000

struct gateway_auth_t {
    // auth_basic=
    char basic_path[1024];  // "" none
    policy_htpasswd_t *basic;
    char realm[128];
    char challenge[192];  // the WWW-Authenticate line, CR LF included
    bool pass_authorization;
    // auth=
    char url[1024];  // "" none
    proxy_config_t *service;  // rule 0: the auth service's backend
    proxy_route_opts_t service_opts;
    proxy_settings_t service_settings;
    int timeout_ms;
    char copy[GATEWAY_AUTH_NAMES][64];
    int copy_count;
    int cache_ms;
    char cache_key[GATEWAY_AUTH_NAMES][64];
    int cache_key_count;
    gateway_auth_cache_t *cache;  // null: no cache
};

// Outcomes counted since the start, for /metrics.
enum gateway_auth_outcome_t {
    GATEWAY_AUTH_BASIC_OK = 0,      // checked and right
    GATEWAY_AUTH_BASIC_REMEMBERED,  // right, as remembered: no check
    GATEWAY_AUTH_BASIC_MISSING,     // 401: no Basic credentials
    GATEWAY_AUTH_BASIC_WRONG,       // 401: unknown user or wrong password
    GATEWAY_AUTH_BASIC_BUSY,        // 503: the verifier's queue was full
    GATEWAY_AUTH_FORWARD_ALLOWED,   // the service said 2xx
    GATEWAY_AUTH_FORWARD_CACHED,    // allowed by a cached answer
    GATEWAY_AUTH_FORWARD_DENIED,    // its 401, 403 or 3xx went to the client
    GATEWAY_AUTH_FORWARD_FAILED,    // 503: another status, or no answer
    GATEWAY_AUTH_FORWARD_TIMEOUT,   // 503: no answer within auth_timeout
    GATEWAY_AUTH_OUTCOMES
};
uint64_t gateway_auth_count(int outcome);
// The outcome's name in /metrics: "basic_ok", "basic_remembered", ...
const char *gateway_auth_outcome_name(int outcome);

// Adds the auth items of one --route entry to its rule's record (*slot,
// made when first needed). False when memory ran out.
bool gateway_auth_add_entry(gateway_auth_t **slot, const config_route_t &r);
// Makes the record ready once all entries are in: reads the htpasswd file,
// sets up the auth service, and has the route drop the client's lines that
// it must not pass (Authorization, the auth_copy= names) through ro. False
// with the reason in err.
bool gateway_auth_ready(gateway_auth_t *a, proxy_route_opts_t *ro, char *err, size_t err_cap);
void gateway_auth_free(gateway_auth_t *a);
// Appends the rule's authentication to a status page's rule object:
// ,"auth":null or ,"auth":{"basic":{...}|null,"forward":{...}|null}.
void gateway_auth_json(std::string &j, const gateway_auth_t *a);

// What the check of a request came to.
#define GATEWAY_AUTH_PASS 0      // it goes on (*lines: header lines for the backend)
#define GATEWAY_AUTH_ANSWERED 1  // *answer holds what the client gets
#define GATEWAY_AUTH_WAIT 2      // *wait says what it waits for; step it then

struct gateway_auth_wait_t;

// Checks r against a (the route's path in r->req already in its normal
// form; client as the relay would be given it). PASS: *lines is valid until
// the next call on this thread. WAIT: *out holds the check in progress,
// *wait what it waits for.
int gateway_auth_begin(const engine_call_t *call, const engine_request_t *r,
                       const gateway_auth_t *a, const proxy_client_t *client,
                       engine_answer_t *answer, gateway_auth_wait_t **out, io_wait_t *wait,
                       std::string_view *lines);
// Goes on with a check in progress (events 0: its deadline, now_ms at or
// after it). Results as for begin; PASS's lines stay valid until
// gateway_auth_end.
int gateway_auth_step(const engine_call_t *call, gateway_auth_wait_t *w, uint32_t events,
                      int64_t now_ms, engine_answer_t *answer, io_wait_t *wait,
                      std::string_view *lines);
// Ends a check, wherever it is.
void gateway_auth_end(gateway_auth_wait_t *w);
