// The gateway's configuration generations. One reading of the options (the
// command line and its --config files) makes a generation: the routes, the
// backends and their checkers, the files, the redirect and HSTS line, the
// status page and the admin's view. A reload builds the next one aside,
// carries the health and idle connections of the backends that stay over to
// it, publishes it into the handlers at once, and retires the old one, which
// is freed once no worker is inside a handler with it and no exchange of its
// own is left. Requests in flight finish on the generation they began with.
//
// What lasts for the whole run (the TLS server of the TLS listeners,
// HTTP/2's settings, the admin listener and its counters, the handlers the
// engine holds) is in gateway_generations_t, which the program owns and
// which outlives the engine run.
//
// Threads: everything here runs on the main thread (at the start, in the
// engine's started, reload and stopped hooks); workers only read what
// publish stored into the handlers. Nothing here ends the process; a
// failure is a result, with its reason in the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>

#include "config/options.h"
#include "engine/engine.h"
#include "engine/handler.h"
#include "files/compressed.h"
#include "files/handler.h"
#include "acme/acme.h"
#include "gateway/admin.h"
#include "gateway/https.h"
#include "gateway/metrics.h"
#include "gateway/policy_handler.h"
#include "gateway/proxy_handler.h"
#include "gateway/routes.h"
#include "gateway/sites.h"
#include "gateway/status.h"
#include "h2/h2_server.h"

// The handlers in the order the engine tries them, by name: the listener
// masks, the metrics' handler indexes and the table of handlers all read
// these. A request none takes gets 404. The admin handler is there only with
// an admin listener, whose requests go to it alone.
enum gateway_handler_slot_t : int {
    GATEWAY_HANDLER_REDIRECT = 0,  // 421 for a misdirected TLS request, 308 to https
    GATEWAY_HANDLER_POLICY,        // allow/deny lists and rate limits (403, 429)
    GATEWAY_HANDLER_STATUS,        // the status page (--status-path)
    GATEWAY_HANDLER_PROXY,         // the routes (--route)
    GATEWAY_HANDLER_FILES,         // --root and --root HOST=DIR
    GATEWAY_HANDLER_ADMIN,         // the admin listener's (--admin-listen)
    GATEWAY_HANDLER_SLOTS
};

// Everything one reading of the options makes. Large: on the heap
// (gateway_generation_new).
struct gateway_generation_t {
    config_options_t opts;  // the texts the parts below point into
    gateway_routes_t routes;
    gateway_proxy_t proxy;
    bool has_proxy = false;
    gateway_policy_t policy{};  // --allow, --deny, --rate, the routes' own, request ids
    gateway_status_t status{};
    files_site_t site{};
    bool has_site = false;
    files_site_t host_sites[CONFIG_MAX_HOST_ROOTS]{};  // --root HOST=DIR
    int host_site_count = 0;
    gateway_sites_t sites{};  // what the files handler serves, by host
    files_compress_t files_compress{};  // the sites' compressed forms (gateway/files_compress.h)
    std::string files_types;            // their extra media types, as files_compress.types reads them
    gateway_https_t https{};  // the redirect's port and the HSTS line (not the server)
    gateway_admin_t admin{};  // the admin handler's view of this generation
    int first_tls = -1;       // the option index of the first TLS listener
};

// What the program does itself at a reload, around the generation's part.
struct gateway_program_t {
    // The options read again into opts; 0, or nonzero with one line in err.
    int (*reparse)(config_options_t *opts, char *err, size_t err_cap);
    // The engine's settings from the options (listeners, limits); the
    // handlers and hooks are the generations'.
    void (*engine_config)(const config_options_t *opts, engine_config_t *cfg);
    // The limits and the log level of opts, once the rest is in place.
    void (*apply_limits)(const config_options_t *opts, const char *tls_answer_header);
};

// What lasts for the whole run: value-initialized (static, or make_unique),
// then gateway_generations_init, which leaves program as the caller set it
// (a reload needs it). The engine's hooks take it as their argument.
struct gateway_generations_t {
    gateway_generation_t *current;  // the one new requests get
    gateway_program_t program;
    gateway_https_t https;  // the TLS server of the TLS listeners
    h2_server_t h2;         // HTTP/2 for every listener, settled at the start
    bool h2_on;
    // The handlers the engine holds, by slot; each reads the current
    // generation's part through its swap record.
    engine_swap_handler_t swaps[GATEWAY_HANDLER_SLOTS];
    engine_handler_t handlers[GATEWAY_HANDLER_SLOTS];
    // The admin listener: given at the start only, kept through reloads.
    gateway_metrics_t metrics;
    char admin_listen[320];  // empty: none
    char admin_token[256];
    bool stopped;
    // Automatic HTTPS (gateway/acme.h): the challenge tokens the redirect
    // handler answers, the client, and what its installs and a reload's
    // swap of the TLS server take turns under.
    acme_tokens_t *acme_tokens;
    acme_client_t *acme;
    std::mutex acme_mu;
};

// ---- the run ----

// Settles what the start alone decides from opts: HTTP/2 and
// its limits, the admin listener, its token and its counters. 0, or 2 with
// the reason in err (the program's name and ": " go before it).
int gateway_generations_init(gateway_generations_t *run, const config_options_t *opts, char *err,
                             size_t err_cap);
// The first generation (built) becomes the current one, with the TLS
// server of its certificates. 0, or 2 with the reason in err (g destroyed).
int gateway_generations_start(gateway_generations_t *run, gateway_generation_t *g, char *err,
                              size_t err_cap);
// The engine's handlers, the admin listener, the TLS and HTTP/2 parts and
// the hooks' arguments into cfg (program_engine_config's settings of the
// current generation's options). The reload hook is the program's, which
// hands over to gateway_generations_reload. 0, or 2 with the reason in err.
int gateway_generations_engine_config(gateway_generations_t *run, engine_config_t *cfg, char *err,
                                      size_t err_cap);
// The engine's hooks (arg: the gateway_generations_t). started runs the
// checkers and the resolver once the workers run; stopped ends them, and
// frees the pools once no worker can use them (also when called once more
// after a start-up that failed).
void gateway_generations_started(void *arg);
void gateway_generations_stopped(void *arg, bool workers_joined);
// SIGHUP: a new generation from the options read again, or the running one
// kept with one line ("reload refused: ...") saying why.
void gateway_generations_reload(gateway_generations_t *run);
// After the engine run: the current generation and the TLS server freed.
void gateway_generations_end(gateway_generations_t *run);

// ---- one generation ----

// A new, empty generation; null when memory ran out.
gateway_generation_t *gateway_generation_new(void);
// Everything of g that can fail, from g->opts: the TLS options, the roots,
// the routes and backends (with a warning line for each rule that can never
// match). 0, or 2 with the reason in err; then nothing is left to free but
// the record (delete, or gateway_generation_destroy).
int gateway_generation_build(gateway_generations_t *run, gateway_generation_t *g, char *err,
                             size_t err_cap);
// For --check: the listeners' certificates as the start loads them, then a
// probe of every backend (but those of rules that answer with a redirect),
// a line each on out. The exit status; g is destroyed.
int gateway_generation_check(gateway_generations_t *run, gateway_generation_t *g, FILE *out);
// Stores g's parts into the handlers (release): an absent part leaves its
// requests to the next handler.
void gateway_generation_publish(gateway_generations_t *run, gateway_generation_t *g);
// The health, the idle connections and the counters of the backends that
// stay (the same URL under the same host and prefix) go from old to g; the
// others stay with old and go with it.
void gateway_generation_carry_over(gateway_generation_t *old, gateway_generation_t *g);
// One checker per table with checks; without any, the first table's (for
// its line saying that no thread runs).
void gateway_generation_start_checkers(gateway_generation_t *g);
// The checkers are told to end: once this returns they record no outcome
// any more, so that the health carried from them is what they left. They
// may still be finishing a probe; stop joins them.
void gateway_generation_quiet_checkers(gateway_generation_t *g);
void gateway_generation_stop_checkers(gateway_generation_t *g);
// An old generation goes once its own exchanges are over and then once every
// worker has moved on (engine_defer); without running workers at once.
void gateway_generation_retire(gateway_generation_t *g);
// At once: the checkers, the pools of its backends (those that moved are
// empty there), its files, the record.
void gateway_generation_destroy(gateway_generation_t *g);
