// tarvel-http: the static file server. One handler: the files of --root.
// SIGHUP reads the options again (the command line and its --config files):
// the root, the limits and the listeners change for the requests that start
// after it.
#include <errno.h>

#include <cstdio>
#include <new>

#include "base/log.h"
#include "files/handler.h"
#include "program.h"

namespace {

engine_swap_handler_t g_files;

void close_site(void *arg) {
    files_site_t *site = static_cast<files_site_t *>(arg);
    files_site_close(site);
    delete site;
}

// SIGHUP: the log files are opened again, and the options read again.
void reload(void *) {
    program_reopen_logs();
    log_info("SIGHUP: logs reopened");
    static config_options_t opts;  // large; the main thread's alone
    char err[1024];
    if (program_reparse(&opts, err, sizeof err) != 0) {
        log_warn("reload refused: %s", err);
        return;
    }
    files_site_t *site = new (std::nothrow) files_site_t;
    if (!site || files_site_open(site, opts.root, nullptr) != 0) {
        char why[160];
        log_warn("reload refused: --root %s: %s", opts.root,
                 files_root_reason(site ? errno : ENOMEM, why, sizeof why));
        delete site;
        return;
    }
    if (program_apply_listeners(opts, nullptr, nullptr, err, sizeof err) != 0) {
        log_warn("reload refused: %s", err);
        close_site(site);
        return;
    }
    // Requests that started on the old site are done with it once every
    // worker has moved on: a file answer holds its own descriptor.
    void *old = g_files.ctx.exchange(site, std::memory_order_acq_rel);
    program_apply_limits(opts, nullptr);
    engine_defer(close_site, old);
    log_info("reloaded: 0 routes, %d listeners", opts.listen_count > 0 ? opts.listen_count : 1);
}

}  // namespace

int main(int argc, char **argv) {
    static config_options_t opts;
    if (const int r = program_parse(&opts, false, argc, argv); r >= 0) return r;
    files_site_t *site = new files_site_t;
    if (files_site_open(site, opts.root, nullptr) != 0) {
        char why[160];
        std::fprintf(stderr, "%s: --root %s: %s\n", config_program_name(&opts), opts.root,
                     files_root_reason(errno, why, sizeof why));
        delete site;
        return 2;
    }
    engine_config_t cfg;
    program_engine_config(opts, &cfg);
    g_files.inner = files_handler(site);
    g_files.ctx.store(site);
    const engine_handler_t files = engine_swap_handler(&g_files);
    cfg.handlers[cfg.handler_count++] = &files;
    cfg.reload = reload;
    const int status = program_run(opts, &cfg);
    close_site(static_cast<files_site_t *>(g_files.ctx.load()));
    return status;
}
