// Process-wide logger: levelled, time-stamped lines on standard error.
//
// A line is "YYYY-mm-dd HH:MM:SS [prefix ][LEVEL] message\n". Lines from
// several threads never interleave: each line is written under the stream's
// lock. A message above the current level costs one comparison and nothing
// else. The prefix pointer is stored, not copied: the text must outlive its
// use. All calls are safe from any thread.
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

// A copy of s that is safe inside one log line or message: control bytes,
// bytes above ASCII and the backslash become \xHH; the copy is cut to fit
// cap (which must be at least 1). A null s gives "".
void log_escape(const char *s, char *out, size_t cap);
