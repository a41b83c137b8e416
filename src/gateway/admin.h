// The admin listener's handler (--admin-listen): GET /status (the status
// page's JSON with each backend's drain flag and latest health
// transitions), GET /metrics (Prometheus text, gateway/metrics.h), GET / (a
// dashboard page that refreshes itself from /status), and
// POST /backends/RULE/INDEX/drain and /undrain. Other paths are left to the
// engine (404). The program offers it the admin listener's requests only,
// and that listener's requests to it only.
//
// With a token, the POST actions need "Authorization: Bearer TOKEN" (401
// with WWW-Authenticate otherwise); without one they are taken from loopback
// peers only (403 from others). GETs need no token.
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
    const char *token;  // null or empty: none
    int listener;       // index of the admin listener: only its requests are taken
};

engine_handler_t gateway_admin_handler(gateway_admin_t *admin);

// Reads a token file: its first line without the blanks around it. false
// (with a reason in err) when it cannot be read or holds no token.
bool gateway_admin_read_token(const char *path, char *out, size_t cap, char *err, size_t err_cap);
