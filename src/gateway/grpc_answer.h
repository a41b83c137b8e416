// The gateway's own failures as a gRPC client sees them: a trailers-only
// answer (HTTP 200, content-type application/grpc, grpc-status and
// grpc-message in the one head) in place of an HTTP error page, which a
// gRPC client would only report as a protocol failure.
#pragma once

#include "engine/handler.h"
#include "proxy/proxy.h"

// The grpc-status for a forward that reached no answer: 14 UNAVAILABLE (no
// backend, a failed connect or answer, the gateway's own shortage), 4
// DEADLINE_EXCEEDED (a time-out), 8 RESOURCE_EXHAUSTED (a body beyond its
// limit), 13 INTERNAL (a request refused as malformed).
int gateway_grpc_status(const proxy_result_t &res);
// Fills a with that answer (its head in the call's scratch); returns 1.
int gateway_grpc_failure(const engine_call_t *call, engine_answer_t *a, const proxy_result_t &res,
                         bool keep);
