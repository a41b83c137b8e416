#include "base/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace {

// Relaxed is enough: each is one independent word read once per call, and a
// setter racing with a logger only has to make that logger see either the old
// or the new value; nothing else is published through them.
std::atomic<uint32_t> g_level{LOG_LEVEL_INFO};
std::atomic<const char *> g_prefix{"[Tarvel]"};

const char *level_str(log_level_t level) {
    switch (level) {
        case LOG_LEVEL_ERROR:
            return "ERROR";
        case LOG_LEVEL_WARN:
            return "WARN";
        case LOG_LEVEL_INFO:
            return "INFO";
        case LOG_LEVEL_DEBUG:
            return "DEBUG";
    }
    return "UNKNOWN";
}

__attribute__((format(printf, 2, 0))) void log_output(log_level_t level, const char *fmt,
                                                      va_list args) {
    if (static_cast<uint32_t>(level) > g_level.load(std::memory_order_relaxed)) return;

    char stamp[32];
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) == nullptr ||
        strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local) == 0) {
        stamp[0] = '\0';
    }
    const char *prefix = g_prefix.load(std::memory_order_relaxed);

    // Holding the stream across head, message and line end keeps the line in
    // one piece against other threads, with the message still formatted
    // straight onto the stream whatever its length.
    flockfile(stderr);
    if (prefix != nullptr) {
        fprintf(stderr, "%s %s [%s] ", stamp, prefix, level_str(level));
    } else {
        fprintf(stderr, "%s [%s] ", stamp, level_str(level));
    }
    vfprintf(stderr, fmt, args);
    putc_unlocked('\n', stderr);
    funlockfile(stderr);
}

}  // namespace

void log_error(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    log_output(LOG_LEVEL_ERROR, fmt, args);
    va_end(args);
}

void log_warn(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    log_output(LOG_LEVEL_WARN, fmt, args);
    va_end(args);
}

void log_info(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    log_output(LOG_LEVEL_INFO, fmt, args);
    va_end(args);
}

void log_debug(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    log_output(LOG_LEVEL_DEBUG, fmt, args);
    va_end(args);
}

void log_set_level(log_level_t level) {
    g_level.store(level, std::memory_order_relaxed);
}

log_level_t log_get_level(void) {
    return static_cast<log_level_t>(g_level.load(std::memory_order_relaxed));
}

void log_set_prefix(const char *prefix) {
    g_prefix.store(prefix, std::memory_order_relaxed);
}

void log_escape(const char *s, char *out, size_t cap) {
    static const char kHex[] = "0123456789abcdef";
    size_t o = 0;
    for (; s && *s; s++) {
        const unsigned char u = static_cast<unsigned char>(*s);
        if (u < 0x20 || u >= 0x7f || u == '\\') {
            if (o + 4 >= cap) break;
            out[o++] = '\\';
            out[o++] = 'x';
            out[o++] = kHex[u >> 4];
            out[o++] = kHex[u & 15];
        } else {
            if (o + 1 >= cap) break;
            out[o++] = static_cast<char>(u);
        }
    }
    out[o] = '\0';
}
