// What both programs do around their handlers: the command line and the
// configuration file, the logger's level, and the engine's settings from the
// options.
#pragma once

#include "config/options.h"
#include "engine/engine.h"

// Parses the command line into opts (the gateway's option set or the static
// server's) and opens the log files (--error-log, --access-log). Returns -1
// when the program goes on, else the exit status (0 after --help or
// --version; 2 after a message on stderr). --reload is done here: SIGHUP to
// the process of --pid-file, 0 when it was sent, else 1 after a message.
int program_parse(config_options_t *opts, bool gateway, int argc, char **argv,
                  const char *help_note = nullptr);

// The engine's settings from the options; the handlers are the caller's.
void program_engine_config(const config_options_t &opts, engine_config_t *cfg);

// engine_run with what a service manager asks for around the program's own
// hooks: the pid file (--pid-file) written once the listeners are bound and
// the workers run, and removed at the stop; READY=1 (with MAINPID),
// RELOADING=1 and READY=1 around each reload, and STOPPING=1 when the stop
// begins, sent to $NOTIFY_SOCKET when it is set.
int program_run(const config_options_t &opts, engine_config_t *cfg);
// Opens the log files again, after logrotate moved them away: what SIGUSR1
// does (the engine's reopen_logs hook), and SIGHUP in both programs. A file
// that cannot be opened stays as it was, with a warning.
void program_reopen_logs();
// For a reload (SIGHUP): the command line program_parse was given, parsed
// again into opts with its --config files read again. 0, or -1 with one
// line in err (control bytes replaced).
int program_reparse(config_options_t *opts, char *err, size_t err_cap);
// The engine's listeners and limits after a reload from opts: first the
// listeners (engine_listen_update; index_out as there; handlers null: the
// listen_handlers of program_engine_config), which may fail (0,
// or nonzero with one line in err, nothing changed); program_apply_limits
// then takes the limits and the log level, once the rest is in place.
int program_apply_listeners(const config_options_t &opts, const uint32_t *handlers,
                            int *index_out, char *err, size_t err_cap);
void program_apply_limits(const config_options_t &opts, const char *tls_answer_header);
