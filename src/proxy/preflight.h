// The gateway's preflight: every backend looked at once, as the relay and
// the checker would meet it, before anything listens. For each backend: the
// address its name resolves to, a connect within the connect time-out, for
// https the TLS handshake with the relay's verification and the days left
// on the certificate, and the check= probe with the status it answered.
//
// Threads: proxy_preflight_run checks the backends side by side, one thread
// each, and joins them all before it returns. Nothing is logged beyond the
// checker's debug lines; the health state is not touched.
#pragma once

#include <cstdint>
#include <cstdio>

#include "proxy/proxy.h"

// What the preflight found out about one backend; every text is ready to
// print ("-" where nothing applies).
struct proxy_preflight_t {
    char backend[832];  // "PREFIX URL"
    char address[80];   // IP:PORT ([ADDR]:PORT for IPv6), or why there is none
    char connect[160];  // "3 ms", or the failure
    char tls[200];      // "TLSv1.3", "-" for a plain backend, "failed: why"
    char expiry[32];    // days until the certificate's notAfter, "expired", "-"
    char probe[512];    // the probe's status code, "-" without check=, or the failure
    bool usable;        // connects, TLS verifies and has not expired, probe 2xx
};

// Checks one backend of rule; connect_timeout_ms bounds the connect and the
// handshake (not positive: PROXY_CONNECT_TIMEOUT_MS), the probe has the
// backend's own timeout=.
void proxy_preflight_backend(const proxy_rule_t *rule, proxy_backend_t *backend,
                             int connect_timeout_ms, proxy_preflight_t *out);

// Checks every backend of config (null: none) and prints one table to out,
// a line per backend in the order of the rules. 0 when every backend is
// usable, else 1.
int proxy_preflight_run(proxy_config_t *config, int connect_timeout_ms, FILE *out);
// The same over count configurations, in order, as one table; a backend's
// line begins with its configuration's label (labels and each may be null).
// Bit i of skip[c] leaves out the backends of rule i of configs[c] (rules
// that never contact them); skip may be null.
int proxy_preflight_run_tables(proxy_config_t *const *configs, const char *const *labels,
                               const uint8_t *skip, int count, int connect_timeout_ms,
                               FILE *out);
