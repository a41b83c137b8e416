// HTTPS in front of the gateway: the engine's TLS layer made of the TLS
// server (tls/tls_server.h), the redirect of plain listeners to https, and
// the Strict-Transport-Security line.
//
// Ownership: the caller owns the record and the TLS server; both outlive the
// engine run. Threads: the ops run on worker threads; the record is
// read-only once the engine runs, but for server, which a reload may swap
// (the old one is freed once no worker can be accepting with it).
#pragma once

#include <atomic>

#include "acme/acme.h"
#include "engine/engine.h"
#include "engine/handler.h"
#include "tls/tls_server.h"

struct gateway_https_t {
    std::atomic<tls_server_t *> server;  // new connections take the current one
    engine_tls_t ops;  // for engine_config_t::tls
    char hsts[80];     // "Strict-Transport-Security: max-age=N\r\n", or empty
    // Of the first TLS listener, for redirects (443 is not written); set
    // once the listeners are bound, while workers may read it.
    std::atomic<int> https_port;
    bool redirect;  // plain listeners answer 308 to https (--redirect-https)
    // With automatic HTTPS: the HTTP-01 tokens, answered on plain listeners
    // at /.well-known/acme-challenge/TOKEN ahead of the redirect and the
    // routes; null: none.
    acme_tokens_t *acme_tokens = nullptr;
};

// Fills ops over server, and the HSTS line (max_age 0: none).
void gateway_https_init(gateway_https_t *h, tls_server_t *server, int max_age);

// The handler in front of the others where TLS listeners are: with
// redirect, it answers every request on a plain listener with 308 to the
// same target over https (the Host without its port, then https_port), and
// leaves those without a Host to the next handler; over TLS it answers 421
// to a request whose Host would have been given another certificate than
// the one its connection's name (SNI) chose, and leaves the others.
engine_handler_t gateway_redirect_handler(gateway_https_t *h);
