// Active health checking: one joinable background thread per rule that has
// a backend with checks enabled (at most 8). Each pass probes the rule's
// enabled plain-HTTP backends with a GET of the check path and records each
// outcome in the same health state that request forwarding updates (two good
// outcomes in a row bring a backend back, three bad ones take it out). With
// healthcheck_start https backends are not contacted and record their
// current flag; with healthcheck_start_tls they are probed over TLS.
//
// The manager belongs to the caller; nothing is allocated. start, stop and
// init run on the caller's thread; the configuration must stay unchanged from
// healthcheck_start until healthcheck_stop has returned.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>

#include "proxy/proxy.h"

#define HEALTHCHECK_MAX_THREADS 8

struct healthcheck_thread_t {
    pthread_t thread;
    std::atomic<bool> running;  // the only signal from the caller to the thread
    proxy_rule_t *rule;  // not owned; null in a free slot
};

struct healthcheck_manager_t {
    healthcheck_thread_t threads[HEALTHCHECK_MAX_THREADS];
    size_t thread_count;
};

void healthcheck_manager_init(healthcheck_manager_t *mgr);
// Clears the manager and starts the threads. false only when an argument is
// null; true also when no thread could be started.
bool healthcheck_start(healthcheck_manager_t *mgr, proxy_config_t *config);
// healthcheck_start, whose threads probe the https backends as well: over
// TLS, verified as requests verify them (healthcheck_internal.h), so that a
// configured check is never silently absent. The gateway starts these.
bool healthcheck_start_tls(healthcheck_manager_t *mgr, proxy_config_t *config);
// Tells every thread to end without waiting for it: once this returns none
// records an outcome any more (a probe still under way is dropped), so that
// another manager's threads may take over the same backends at once, from
// the health these left. Null: nothing.
void healthcheck_quiet(healthcheck_manager_t *mgr);
// Stops and joins every thread (all are told first, as by healthcheck_quiet);
// returns within the longest current pass plus one sleep slice (500 ms).
// Null: nothing.
void healthcheck_stop(healthcheck_manager_t *mgr);
// One probe of path ("/health" when empty) on a plain-HTTP backend, the
// request and the reading of the answer as a checker pass makes them: the
// status code of the answer, or -1 when none came, with the reason in why
// (when not null). Health fields are not touched.
int healthcheck_probe_status(proxy_backend_t *backend, const char *path, int timeout_ms, char *why,
                             size_t why_cap);
// One probe of /health outside the checker threads; an https backend is not
// contacted and its current flag is returned. Health fields are not touched.
bool healthcheck_probe_once(proxy_backend_t *backend, int timeout_ms);
