// Internals of the health checker, for tests.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proxy/proxy.h"

// Status code of the status line at the start of data, or -1.
int healthcheck_parse_status(const char *data, size_t len);
// Folds one probe outcome into the backend's health state ("[hc] " lines).
void healthcheck_update_state(proxy_backend_t *backend, bool success);
// Writes the probe request for backend and path ("/health" when empty) into
// buf; returns its length, or -1 when it does not fit.
int healthcheck_build_request(const proxy_backend_t *backend, const char *path, char *buf,
                              size_t cap);
// One probe of a plain-HTTP backend: true when it answers 200..299.
bool healthcheck_probe_backend(proxy_backend_t *backend, const char *path, int timeout_ms);
// What one probe came to beyond good or bad.
struct healthcheck_probe_t {
    int outcome;                  // proxy_check_outcome_t
    int status;                   // the answer's status code, 0 when none came
    char cause[PROXY_CAUSE_MAX];  // for a bad one: "status 503", "time-out after 2000 ms"
    int local_err;  // the gateway's own shortage (EMFILE...) failed it, not the backend; else 0
};
// Sets *probe's outcome and its cause from fmt; false, what a failed probe
// returns.
bool healthcheck_probe_failed(healthcheck_probe_t *probe, int outcome, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// healthcheck_probe_backend, saying why in *probe.
bool healthcheck_probe_backend_why(proxy_backend_t *backend, const char *path, int timeout_ms,
                                   healthcheck_probe_t *probe);
// One probe of an https backend over TLS, with the client settings, trust
// store, server name and name check that requests use: the connect and the
// handshake within timeout_ms (0 or less: 2000), then the request and the
// first bytes of the answer within it again. A certificate that does not
// verify fails the probe as a connection that could not be made. Each call
// makes a client context of its own (the checker threads keep one each).
bool healthcheck_probe_tls_why(proxy_backend_t *backend, const char *path, int timeout_ms,
                               healthcheck_probe_t *probe);
// A check= value that asks for the gRPC health protocol: "grpc" (the
// server's overall health) or "grpc:SERVICE"; *service then points at the
// service's name in check ("" for the overall one).
bool healthcheck_grpc_target(const char *check, const char **service);
// Whether a service name fits the probe (printable, at most 200 bytes).
bool healthcheck_grpc_service_ok(std::string_view service);
// A connection's bytes for the gRPC probe, each call bounded by deadline
// (clock_now_ms): send writes all (false: failed, errno ETIMEDOUT when late),
// recv returns bytes read, 0 at the close, -1 (errno ETIMEDOUT when late).
struct healthcheck_io_t {
    void *ctx;
    bool (*send)(void *ctx, const uint8_t *p, size_t n, int64_t deadline);
    ssize_t (*recv)(void *ctx, uint8_t *p, size_t cap, int64_t deadline);
};
// One grpc.health.v1.Health/Check call for service over io (an HTTP/2
// connection just made: the preface is ours to send), within timeout_ms:
// true when the answer is SERVING with grpc-status 0; else false with
// *probe saying why (NOT_SERVING, "grpc-status 12", a time-out...).
bool healthcheck_grpc_exchange(const proxy_backend_t *backend, const char *service, bool tls,
                               const healthcheck_io_t *io, int timeout_ms,
                               healthcheck_probe_t *probe);
// One gRPC health probe of backend: over h2c, or over TLS with ALPN h2
// (a client context of its own each call) for an https one.
bool healthcheck_probe_grpc_why(proxy_backend_t *backend, const char *service, int timeout_ms,
                                healthcheck_probe_t *probe);
// Entry of a checker thread; arg is its healthcheck_thread_t slot.
void *healthcheck_thread_func(void *arg);
