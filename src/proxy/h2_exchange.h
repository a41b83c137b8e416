// The exchange's side of an HTTP/2 backend (h2_exchange.cpp): the request
// head as HTTP/2 fields, its body through the stream's data source, the
// answer from the stream's record to the client's sink. See
// exchange_internal.h and h2_backend.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/http.h"
#include "proxy/h2_backend.h"
#include "proxy/h2_pool.h"

struct proxy_exchange_t;
struct proxy_client_t;

// What the exchange keeps for an HTTP/2 attempt; made when first needed
// and kept with the exchange's record, so that its buffers are reused.
struct proxy_h2x_t {
    proxy_h2_session_t sess;  // of the attempt's own connection
    proxy_h2_stream_t st;
    // On a shared connection of the worker's instead (h2_pool.h): it, and
    // whether the stream's wake descriptor is in the caller's poller yet.
    proxy_h2_pool_conn_t *pc;
    bool wake_registered;
    proxy_h2_session_t *s;  // &sess, or the shared connection's
    // Output the connection did not take yet.
    const uint8_t *wp;
    size_t wlen;
    bool write_blocked;
    uint32_t write_want;
    // The request's fields: names lower-cased into lower.
    std::string_view names[HTTP_FIELDS_MAX + 8];
    std::string_view values[HTTP_FIELDS_MAX + 8];
    int n;
    char *lower;
    size_t lower_cap;
    bool head_given;  // the final head went to the sink
    bool ending;      // the sink has had the answer's end; what it holds goes out
};

void proxy_h2x_free(proxy_h2x_t *h);

namespace exchange {

// What the request says of itself that an HTTP/2 backend and gRPC need:
// whether it is gRPC, whether the client takes trailers, and the deadline
// its grpc-timeout sets (within the rule's own).
void ex_h2_note_request(proxy_exchange_t *x, const http_request_t *req, const proxy_client_t *c);
// Whether the current attempt's connection speaks HTTP/2 (its handshake
// done): h2c, or ALPN's choice over TLS.
bool ex_h2_speaks(const proxy_exchange_t *x);
// The connection stands: the request goes out as a stream.
int ex_h2_begin(proxy_exchange_t *x, int64_t now);
// For an HTTP/2 backend: the request as a stream on a shared connection of
// the worker's. false when there is none to be had (no watcher): the
// attempt then makes a connection of its own; else *ret is the step's result.
bool ex_h2_mux_open(proxy_exchange_t *x, int64_t now, int *ret);
// A step of an HTTP/2 attempt (expired: its wait's deadline passed).
int ex_h2_step(proxy_exchange_t *x, bool expired, int64_t now);
// Ends the attempt's session, resetting an open stream (CANCEL) first.
void ex_h2_close(proxy_exchange_t *x);

}  // namespace exchange

// Parses a grpc-timeout value (1 to 8 digits and a unit H, M, S, m, u, n)
// into milliseconds (rounded up); -1 when it is not one.
int64_t proxy_grpc_timeout_ms(std::string_view v);
