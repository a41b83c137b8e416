// tarvel-http: the static file server. One handler: the files of --root.
#include <cstdio>

#include "files/handler.h"
#include "program.h"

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
    const int status = program_run(opts, &cfg);
    files_site_close(&site);
    return status;
}
