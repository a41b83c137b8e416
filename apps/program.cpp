// What both programs do around their handlers: see program.h.
#include "program.h"

#include <cstdio>

#include "base/log.h"
#include "http/request_check.h"

namespace {

// The command line, for reloads.
int g_argc = 0;
char **g_argv = nullptr;
bool g_gateway = false;
const char *g_help_note = nullptr;

void one_line(char *text) {
    for (char *p = text; *p; p++)  // one line, whatever the arguments held
        if (static_cast<unsigned char>(*p) < 0x20) *p = '?';
}

}  // namespace

int program_parse(config_options_t *opts, bool gateway, int argc, char **argv,
                  const char *help_note) {
    g_argc = argc;
    g_argv = argv;
    g_gateway = gateway;
    g_help_note = help_note;
    config_defaults(opts, gateway);
    opts->help_note = help_note;
    char err[1024];
    const int r = config_parse_args(opts, argc, argv, err, sizeof err);
    if (r == CONFIG_ARGS_EXIT) return 0;
    if (r != CONFIG_ARGS_OK) {
        one_line(err);
        std::fprintf(stderr, "%s: %s\n", config_program_name(opts), err);
        return 2;
    }
    log_set_level(static_cast<log_level_t>(opts->log_level));
    return -1;
}

void program_engine_config(const config_options_t &o, engine_config_t *cfg) {
    *cfg = engine_config_t{};
    cfg->program = config_program_name(&o);
    cfg->version = CONFIG_VERSION;
    if (o.listen_count == 0) {
        cfg->listen[0] = CONFIG_DEFAULT_LISTEN;
        cfg->listen_count = 1;
    }
    for (int i = 0; i < o.listen_count && i < ENGINE_MAX_LISTEN; i++) {
        cfg->listen_tls[cfg->listen_count] = o.listen_tls[i];
        cfg->listen[cfg->listen_count++] = o.listen[i];
    }
    cfg->workers = o.workers;
    cfg->max_connections = o.max_connections;
    cfg->header_timeout_ms = o.header_timeout_ms;
    cfg->keepalive_timeout_ms = o.keepalive_timeout_ms;
    cfg->io_timeout_ms = o.io_timeout_ms;
    cfg->drain_timeout_ms = o.drain_timeout_ms;
    cfg->max_body = o.max_body;
    cfg->max_head = o.max_header_size;
    // 100 lines for the default 16 KiB, more with a larger head.
    cfg->max_header_lines = static_cast<int>(
        static_cast<int64_t>(HTTP_HEADER_LINES_MAX) * o.max_header_size / HTTP_HEAD_MAX);
    if (cfg->max_header_lines < HTTP_HEADER_LINES_MAX) cfg->max_header_lines = HTTP_HEADER_LINES_MAX;
    cfg->access_log = o.access_log;
}

int program_reparse(config_options_t *opts, char *err, size_t err_cap) {
    config_defaults(opts, g_gateway);
    opts->help_note = g_help_note;
    // --help and --version would have ended the start: they are not here.
    if (config_parse_args(opts, g_argc, g_argv, err, err_cap) == CONFIG_ARGS_OK) return 0;
    one_line(err);
    return -1;
}

int program_apply_listeners(const config_options_t &opts, const uint32_t *handlers,
                            int *index_out, char *err, size_t err_cap) {
    engine_config_t cfg;
    program_engine_config(opts, &cfg);
    return engine_listen_update(cfg.listen, cfg.listen_tls, handlers ? handlers : cfg.listen_handlers,
                                cfg.listen_count, index_out, err, err_cap);
}

void program_apply_limits(const config_options_t &opts, const char *tls_answer_header) {
    engine_config_t cfg;
    program_engine_config(opts, &cfg);
    cfg.tls_answer_header = tls_answer_header;
    engine_apply(&cfg);
    log_set_level(static_cast<log_level_t>(opts.log_level));
}
