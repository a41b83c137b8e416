// tarvel-http: the static file server. One handler: the files of --root.
#include <cstdio>

#include "base/log.h"
#include "files/handler.h"
#include "program.h"

namespace {

// SIGHUP: the log files are opened again (the files of --root are read as
// they are asked for anyway).
void reload(void *) {
    program_reopen_logs();
    log_info("SIGHUP: logs reopened");
}

}  // namespace

int main(int argc, char **argv) {
    static config_options_t opts;
    if (const int r = program_parse(&opts, false, argc, argv); r >= 0) return r;
    static files_site_t site;
    if (files_site_open(&site, opts.root, nullptr) != 0) {
        std::fprintf(stderr, "%s: --root %s: not a directory\n", config_program_name(&opts),
                     opts.root);
        return 2;
    }
    engine_config_t cfg;
    program_engine_config(opts, &cfg);
    const engine_handler_t files = files_handler(&site);
    cfg.handlers[cfg.handler_count++] = &files;
    cfg.reload = reload;
    const int status = program_run(opts, &cfg);
    files_site_close(&site);
    return status;
}
