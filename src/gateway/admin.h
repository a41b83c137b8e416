// The admin listener's handler (--admin-listen): GET /status (the status
// page's JSON with each backend's drain flag and latest health
// transitions), GET /metrics (Prometheus text, gateway/metrics.h), GET / (a
// dashboard page that refreshes itself from /status), and
// POST /backends/RULE/INDEX/drain and /undrain. Other paths are left to the
// engine (404). The program offers it the admin listener's requests only,
// and that listener's requests to it only.
//
// Every request needs a Host that names the listener (its address as the
// connection reached it, localhost, or the name --admin-listen gave), else
// 421: a DNS-rebinding page cannot read the status or the metrics.
//
// The POST actions are refused (403) when Origin names another origin or
// Sec-Fetch-Site says cross-site or same-site. With a token they need
// "Authorization: Bearer TOKEN" (401 with WWW-Authenticate otherwise);
// without one they are taken from loopback peers only (403 from others), and
// a request that shows a browser's hand (Origin, a Sec-Fetch-* line, or a
// body type a form can send) also needs "X-Tarvel-Admin: 1", which a form
// on another site cannot add; the dashboard sends it. GETs need no token.
//
// Ownership: the caller owns the record and what it names; all outlive the
// engine run. Threads: each worker builds its answers in a buffer of its own.
#pragma once

#include <cstddef>

#include "engine/handler.h"
#include "gateway/metrics.h"
#include "gateway/status.h"

struct gateway_admin_t {
    const gateway_status_t *status;  // the figures and rules (its path is not used)
    gateway_metrics_t *metrics;
    const char *token;   // null or empty: none
    int listener;        // index of the admin listener: only its requests are taken
    const char *listen;  // the --admin-listen text (HOST:PORT), for the Host check; may be null
};

engine_handler_t gateway_admin_handler(gateway_admin_t *admin);

// Reads a token file: its first line without the blanks around it. false
// (with a reason in err) when it cannot be read or holds no token.
bool gateway_admin_read_token(const char *path, char *out, size_t cap, char *err, size_t err_cap);
