// tarvel-gateway: static files, the reverse proxy and the health checker.
// Handlers in order (gateway/generation.h): the https front (with TLS
// listeners: 421 for a request misdirected to another site's certificate,
// and with --redirect-https 308 to https), the status page (with
// --status-path), the routes (with --route), the files of --root and of
// each --root HOST=DIR; a request none takes gets 404. With --admin-listen,
// one more listener whose requests go to the admin handler alone, which no
// other listener's requests reach.
//
// SIGHUP reads the options again (the command line and its --config files)
// into a new generation: the routes, backends, checks, limits, files,
// listeners and certificates in force for the requests that start after it.
#include <cstdio>

#include "base/log.h"
#include "gateway/generation.h"
#include "program.h"
#include "tls/tls_server.h"

namespace {

gateway_generations_t g_run;  // large, and outlives the engine run

// The program's part of a reload, for the generations.
int reparse(config_options_t *opts, char *err, size_t err_cap) {
    return program_reparse(opts, err, err_cap);
}
void engine_config(const config_options_t *opts, engine_config_t *cfg) {
    program_engine_config(*opts, cfg);
}
void apply_limits(const config_options_t *opts, const char *tls_answer_header) {
    program_apply_limits(*opts, tls_answer_header);
}

// SIGHUP: the logs first, as in every program, then the options.
void reload(void *arg) {
    program_reopen_logs();
    log_info("SIGHUP: logs reopened");
    gateway_generations_reload(static_cast<gateway_generations_t *>(arg));
}

}  // namespace

int main(int argc, char **argv) {
    const char *note = tls_server_ktls_available()
                           ? "TLS listeners: kernel TLS is in use on this machine: the kernel "
                             "encrypts what they send."
                           : "TLS listeners: kernel TLS is not available on this machine (no tls "
                             "module): records are encrypted in user space.";
    gateway_generation_t *g = gateway_generation_new();
    if (!g) {
        std::fprintf(stderr, "tarvel-gateway: out of memory\n");
        return 1;
    }
    if (const int r = program_parse(&g->opts, true, argc, argv, note); r >= 0) {
        delete g;
        return r;
    }
    const config_options_t &o = g->opts;
    const char *name = config_program_name(&o);
    char err[1024];
    g_run.program = gateway_program_t{reparse, engine_config, apply_limits};
    if (gateway_generations_init(&g_run, &o, err, sizeof err) != 0 ||
        gateway_generation_build(&g_run, g, err, sizeof err) != 0) {
        std::fprintf(stderr, "%s: %s\n", name, err);
        delete g;
        return 2;
    }
    // The certificates and the backends, and nothing that listens.
    if (o.check) return gateway_generation_check(&g_run, g, stdout);
    if (gateway_generations_start(&g_run, g, err, sizeof err) != 0) {
        std::fprintf(stderr, "%s: %s\n", name, err);
        return 2;
    }
    engine_config_t cfg;
    program_engine_config(o, &cfg);
    if (gateway_generations_engine_config(&g_run, &cfg, err, sizeof err) != 0) {
        std::fprintf(stderr, "%s: %s\n", name, err);
        gateway_generation_destroy(g);
        return 2;
    }
    cfg.reload = reload;
    const int exit_status = program_run(o, &cfg);
    gateway_generations_end(&g_run);
    return exit_status;
}
