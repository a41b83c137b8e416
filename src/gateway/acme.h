// Automatic HTTPS in the gateway: the ACME client (acme/acme.h) run for the
// names the configuration serves, its certificates handed to the TLS server
// of the TLS listeners as they come.
//
// The names: the hosts of the routes and of --root HOST= (wildcards left
// out: they need DNS-01), then --acme-domain, each once. Threads: the calls
// here run on the main thread; the install the client makes runs on its
// thread, under the run's acme_mu, which a reload also holds while it
// swaps the TLS server.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "acme/acme.h"
#include "config/options.h"

struct gateway_generations_t;

// Whether the options turn ACME on (--acme-email).
bool gateway_acme_on(const config_options_t *o);
// The client's settings from the options.
acme_config_t gateway_acme_config(const config_options_t *o);
// The certificate and key files a TLS server made from o starts with, after
// the --tls-cert ones (at most max pairs in all): the stored certificates
// of the names, or a placeholder when there is no certificate at all.
// false with err when the placeholder cannot be made.
bool gateway_acme_tls_files(const config_options_t *o, int given, int max,
                            std::vector<std::string> *files, std::string *err);
// For --check: a line on out for each name (a certificate stored or not,
// its expiry and renewal), when ACME is on.
void gateway_acme_check(const config_options_t *o, FILE *out);
// Starts the client for run's current options (when on); a failure is
// logged and leaves the gateway without one.
void gateway_acme_start(gateway_generations_t *run);
// At a reload: the client again when the names, the challenge types or
// the CA changed (a reload may also turn ACME on or off): new names are
// ordered (their stored certificates put in use first), dropped names are
// no longer renewed and their files stay.
void gateway_acme_reload(gateway_generations_t *run, const config_options_t *old,
                         const config_options_t *now);
// Ends the client (joins its thread).
void gateway_acme_stop(gateway_generations_t *run);
