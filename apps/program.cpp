// What both programs do around their handlers: see program.h.
#include "program.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "base/log.h"
#include "base/service.h"
#include "http/request_check.h"

namespace {

// The log files; fd -1 where the log goes to a standard stream.
log_file_t g_access_log{-1, ""};
log_file_t g_error_log{-1, ""};

// -1, or 2 after a message.
int open_logs(const config_options_t &o) {
    char err[4200];
    if (o.error_log_path[0]) {
        if (!log_file_open(&g_error_log, o.error_log_path, err, sizeof err)) {
            std::fprintf(stderr, "%s: --error-log: %s\n", config_program_name(&o), err);
            return 2;
        }
        log_set_fd(g_error_log.fd);
    }
    if (o.access_log_path[0] && std::strcmp(o.access_log_path, "-") != 0 &&
        !log_file_open(&g_access_log, o.access_log_path, err, sizeof err)) {
        std::fprintf(stderr, "%s: --access-log: %s\n", config_program_name(&o), err);
        return 2;
    }
    return -1;
}

// Reached through cfg->reopen_logs, which program_engine_config sets; the hook's argument is not
// used.
void reopen_on_usr1(void *) {
    program_reopen_logs();
    log_info("SIGUSR1: logs reopened");
}

// The command line, for reloads.
int g_argc = 0;
// Only the pointer is kept, so the argument array has to stay alive and unchanged for as long as
// program_reparse may run.
char **g_argv = nullptr;
bool g_gateway = false;
const char *g_help_note = nullptr;

// Works in place and keeps the length: "a\nb" becomes "a?b". The cast matters where char is
// signed, since UTF-8 bytes from 0x80 up would otherwise compare as negative and be replaced too.
void one_line(char *text) {
    for (char *p = text; *p; p++)  // one line, whatever the arguments held
        if (static_cast<unsigned char>(*p) < 0x20) *p = '?';
}

}  // namespace

void program_reopen_logs() {
    char err[4200];
    for (log_file_t *f : {&g_error_log, &g_access_log})
        if (!log_file_reopen(f, err, sizeof err)) log_warn("log file kept: %s", err);
}

// The arguments are stored before anything can fail, because program_reparse parses the same ones
// again. The log files come last, so a run that ends early, with --help, --reload or a bad option,
// does not open them.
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
    if (opts->check && opts->reload) {
        std::fprintf(stderr, "%s: --check and --reload exclude each other\n",
                     config_program_name(opts));
        return 2;
    }
    if (opts->reload) {
        if (!opts->pid_file[0]) {
            std::fprintf(stderr, "%s: --reload needs --pid-file PATH\n", config_program_name(opts));
            return 1;
        }
        if (service_signal_pid_file(opts->pid_file, SIGHUP, config_program_name(opts), err,
                                    sizeof err) != 0) {
            std::fprintf(stderr, "%s: --reload: %s\n", config_program_name(opts), err);
            return 1;
        }
        // The signal was sent, so this process is done: 0 makes the caller exit, where -1 would
        // make it start serving.
        return 0;
    }
    return open_logs(*opts);
}

void program_engine_config(const config_options_t &o, engine_config_t *cfg) {
    *cfg = engine_config_t{};
    cfg->program = config_program_name(&o);
    cfg->version = CONFIG_VERSION;
    // Without a listener in the options the default one takes slot 0 and the loop below does not
    // run, so the count ends at 1.
    if (o.listen_count == 0) {
        cfg->listen[0] = CONFIG_DEFAULT_LISTEN;
        cfg->listen_count = 1;
    }
    // Option i lands in slot i. Callers rely on this order when they use an option's index to look
    // up its listener.
    for (int i = 0; i < o.listen_count && i < ENGINE_MAX_LISTEN; i++) {
        cfg->listen_tls[cfg->listen_count] = o.listen_tls[i];
        cfg->listen_h2c[cfg->listen_count] = o.listen_h2c[i];
        // The count goes up in the last of the three assignments, so that the address and both
        // flags share one slot.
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
    // A smaller head would scale below the usual limit: 8 KiB gives 50 lines, which is raised to
    // 100, while 32 KiB keeps its 200.
    if (cfg->max_header_lines < HTTP_HEADER_LINES_MAX) cfg->max_header_lines = HTTP_HEADER_LINES_MAX;
    cfg->access_log = o.access_log;
    cfg->access_log_format = o.access_log_format;
    if (std::strcmp(o.access_log_path, "-") == 0)
        cfg->access_log_fd = 1;
    else if (g_access_log.fd >= 0)
        cfg->access_log_fd = g_access_log.fd;
    cfg->reopen_logs = reopen_on_usr1;
}

namespace {

// The program's own hooks, called from the ones program_run puts in their
// place, and the pid file.
struct Service {
    engine_config_t hooks;
    // A copy: the options it came from are a reload's to replace. Empty: none.
    char pid_file[sizeof(config_options_t::pid_file)];
    pid_t pid;
    // Set only after a successful write, so that a stop does not remove a pid file this run failed
    // to write.
    bool pid_written;
} g_service;

void notify(const char *text) {
    if (service_notify(text) < 0) log_warn("NOTIFY_SOCKET: %s", strerror(errno));
}

// The program's own hook and the pid file come before READY=1, so whoever waits for that message
// finds both done. A pid file that cannot be written is logged, and the start goes on.
void service_started(void *arg) {
    if (g_service.hooks.started) g_service.hooks.started(arg);
    if (g_service.pid_file[0]) {
        char err[1024];
        g_service.pid_written =
            service_pid_file_write(g_service.pid_file, g_service.pid, err, sizeof err);
        if (!g_service.pid_written) log_error("%s", err);
    }
    char text[64];
    std::snprintf(text, sizeof text, "READY=1\nMAINPID=%ld", static_cast<long>(g_service.pid));
    notify(text);
}

void service_reload(void *arg) {
    // MONOTONIC_USEC tells this reload from an earlier one.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char text[96];
    // Whole microseconds: 12 s and 345678901 ns give 12345678. The seconds are widened before the
    // multiplication, which could overflow a 32-bit time_t.
    std::snprintf(text, sizeof text, "RELOADING=1\nMONOTONIC_USEC=%lld",
                  static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000);
    notify(text);
    if (g_service.hooks.reload)
        g_service.hooks.reload(arg);
    else
        log_info("SIGHUP: nothing to reload");
    // The hook returns nothing, so READY=1 follows a refused reload as well; the program is
    // serving again either way.
    notify("READY=1");
}

void service_stopping(void *arg) {
    notify("STOPPING=1");
    if (g_service.hooks.stopping) g_service.hooks.stopping(arg);
}

// The pid file outlasts the program's own hook. Clearing the flag keeps a second call from
// removing the file again.
void service_stopped(void *arg, bool workers_joined) {
    if (g_service.hooks.stopped) g_service.hooks.stopped(arg, workers_joined);
    if (g_service.pid_written) service_pid_file_remove(g_service.pid_file, g_service.pid);
    g_service.pid_written = false;
}

}  // namespace

int program_run(const config_options_t &o, engine_config_t *cfg) {
    // This copy must come before the four assignments below: taken after them, it would hold the
    // wrappers, and each would call itself without end. For the same reason a cfg that has been
    // through here must not be passed in again.
    g_service.hooks = *cfg;
    std::snprintf(g_service.pid_file, sizeof g_service.pid_file, "%s", o.pid_file);
    g_service.pid = getpid();
    g_service.pid_written = false;
    cfg->started = service_started;
    cfg->reload = service_reload;
    cfg->stopping = service_stopping;
    cfg->stopped = service_stopped;
    return engine_run(cfg);
}

// opts is reset to the defaults first and may be half filled on failure, so pass a fresh record,
// not the one in force. The log level is not touched here; program_apply_limits sets it later.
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
    // A full set of settings is built, but only its listener fields are passed on; the limits wait
    // for program_apply_limits.
    engine_config_t cfg;
    program_engine_config(opts, &cfg);
    return engine_listen_update(cfg.listen, cfg.listen_tls, handlers ? handlers : cfg.listen_handlers,
                                cfg.listen_count, index_out, err, err_cap, cfg.listen_h2c);
}

void program_apply_limits(const config_options_t &opts, const char *tls_answer_header) {
    engine_config_t cfg;
    program_engine_config(opts, &cfg);
    // program_engine_config does not fill this field from the options, so it has to be set after
    // that call, which resets the whole record.
    cfg.tls_answer_header = tls_answer_header;
    engine_apply(&cfg);
    log_set_level(static_cast<log_level_t>(opts.log_level));
}
