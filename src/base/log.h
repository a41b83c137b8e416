// Process-wide logger: levelled, time-stamped lines on standard error, or
// on the descriptor log_set_fd names (an --error-log file).
//
// A line is "YYYY-mm-dd HH:MM:SS [prefix ][LEVEL] message\n". Lines from
// several threads never interleave: each line leaves in one write(2). A
// message above the current level costs one comparison and nothing else. The
// prefix pointer is stored, not copied: the text must outlive its use. All
// calls are safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

enum log_level_t : uint32_t {
    LOG_LEVEL_ERROR = 0,
    LOG_LEVEL_WARN = 1,
    LOG_LEVEL_INFO = 2,
    LOG_LEVEL_DEBUG = 3,
};

void log_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_debug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Any value is accepted; above LOG_LEVEL_DEBUG everything passes.
void log_set_level(log_level_t level);
log_level_t log_get_level(void);

// null turns the prefix off. Initial prefix: "[Tarvel]".
void log_set_prefix(const char *prefix);

// The request the calling thread works on now: its lines end with
// " request_id=ID" until the next call (len 0: none). The text is not
// copied; it must stay until then.
void log_set_request(const char *id, size_t len);

// A copy of s that is safe inside one log line or message: control bytes,
// bytes above ASCII and the backslash become \xHH; the copy is cut to fit
// cap (which must be at least 1). A null s gives "".
void log_escape(const char *s, char *out, size_t cap);

// The head of a log line at level, "YYYY-mm-dd HH:MM:SS [prefix ][LEVEL] ",
// into buf; returns its length (cut to fit cap, which must be at least 1).
// For lines of the logger's form written elsewhere (the access log).
size_t log_line_head(log_level_t level, char *buf, size_t cap);

// Lines go to fd from now on (initially 2, standard error). The descriptor
// stays the caller's.
void log_set_fd(int fd);

// A log file that may be moved away (logrotate) and opened again: opened
// for appending, and opened again under the same descriptor number (dup2),
// so a write on another thread lands whole in the old file or the new one
// and never meets a closed descriptor.
struct log_file_t {
    int fd;  // -1: not open
    char path[4096];
};

// Opens path for appending (made 0644 when missing). false with one line in
// err when it cannot be.
bool log_file_open(log_file_t *f, const char *path, char *err, size_t err_cap);
// Opens the file's path again in place of the open one; false with err when
// it cannot be (the old file stays in use). Does nothing for a file not open.
bool log_file_reopen(log_file_t *f, char *err, size_t err_cap);
