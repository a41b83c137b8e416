#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/fdio.h"

namespace {

// Relaxed is enough: each is one independent word read once per call, and a
// setter racing with a logger only has to make that logger see either the old
// or the new value; nothing else is published through them.
std::atomic<uint32_t> g_level{LOG_LEVEL_INFO};
std::atomic<const char *> g_prefix{"[Tarvel]"};
std::atomic<int> g_fd{2};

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

// The request this thread works on (log_set_request).
thread_local const char *t_request_id = nullptr;
thread_local size_t t_request_id_len = 0;

__attribute__((format(printf, 2, 0))) void log_output(log_level_t level, const char *fmt,
                                                      va_list args) {
    if (static_cast<uint32_t>(level) > g_level.load(std::memory_order_relaxed)) return;

    // The whole line is formatted first and leaves in one write, so lines of
    // several threads never interleave and a file opened with O_APPEND gets
    // each one whole. A message longer than the stack buffer gets a heap one.
    char line[4096];
    const size_t head = log_line_head(level, line, sizeof line);
    va_list again;
    va_copy(again, args);
    const int n = vsnprintf(line + head, sizeof line - head, fmt, args);
    char *out = line;
    size_t len = head;
    if (n >= 0 && head + static_cast<size_t>(n) + 1 < sizeof line) {
        len += static_cast<size_t>(n);
    } else if (n >= 0) {
        out = static_cast<char *>(std::malloc(head + static_cast<size_t>(n) + 2));
        if (out) {
            std::memcpy(out, line, head);
            vsnprintf(out + head, static_cast<size_t>(n) + 1, fmt, again);
            len += static_cast<size_t>(n);
        } else {
            out = line;
            len = sizeof line - 2;  // what fitted
        }
    }
    va_end(again);
    // A line too long for the stack buffer goes without it.
    static constexpr char kTag[] = " request_id=";
    if (t_request_id_len > 0 && out == line &&
        len + sizeof kTag + t_request_id_len < sizeof line) {
        std::memcpy(out + len, kTag, sizeof kTag - 1);
        len += sizeof kTag - 1;
        std::memcpy(out + len, t_request_id, t_request_id_len);
        len += t_request_id_len;
    }
    out[len++] = '\n';
    // One write(2) unless the descriptor takes less.
    fdio_write_all(g_fd.load(std::memory_order_relaxed), out, len);
    if (out != line) std::free(out);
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

void log_set_request(const char *id, size_t len) {
    t_request_id = id;
    t_request_id_len = id ? len : 0;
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

size_t log_line_head(log_level_t level, char *buf, size_t cap) {
    char stamp[32];
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) == nullptr ||
        strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local) == 0) {
        stamp[0] = '\0';
    }
    const char *prefix = g_prefix.load(std::memory_order_relaxed);
    const int n = prefix != nullptr
                      ? snprintf(buf, cap, "%s %s [%s] ", stamp, prefix, level_str(level))
                      : snprintf(buf, cap, "%s [%s] ", stamp, level_str(level));
    if (n < 0) {
        buf[0] = '\0';
        return 0;
    }
    return static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : cap - 1;
}

void log_set_fd(int fd) {
    g_fd.store(fd, std::memory_order_relaxed);
}

namespace {

int open_append(const char *path) {
    return ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

}  // namespace

bool log_file_open(log_file_t *f, const char *path, char *err, size_t cap) {
    f->fd = -1;
    const size_t n = std::strlen(path);
    if (n == 0 || n >= sizeof f->path) {
        snprintf(err, cap, "'%s': not a file name", path);
        return false;
    }
    const int fd = open_append(path);
    if (fd < 0) {
        snprintf(err, cap, "cannot open '%s': %s", path, strerror(errno));
        return false;
    }
    std::memcpy(f->path, path, n + 1);
    f->fd = fd;
    return true;
}

bool log_file_reopen(log_file_t *f, char *err, size_t cap) {
    if (f->fd < 0) return true;
    const int fd = open_append(f->path);
    if (fd < 0) {
        snprintf(err, cap, "cannot open '%s': %s", f->path, strerror(errno));
        return false;
    }
    // dup3 swaps the file under the number at once: a write in flight on
    // another thread holds the old file and finishes there.
    int r;
    do {
        r = ::dup3(fd, f->fd, O_CLOEXEC);
    } while (r < 0 && errno == EINTR);
    const int saved = errno;
    ::close(fd);
    if (r < 0) {
        snprintf(err, cap, "cannot reopen '%s': %s", f->path, strerror(saved));
        return false;
    }
    return true;
}
