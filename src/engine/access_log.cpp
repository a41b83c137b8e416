// The access log: one line per request at info level,
// "access CLIENT METHOD TARGET STATUS BYTES MSms[ backend HOST:PORT]".
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "base/clock.h"
#include "base/log.h"
#include "engine/engine_internal.h"

namespace engine {

namespace {

void addr_text(const Conn &c, char *out, size_t cap) {
    const void *a = nullptr;
    if (c.addr.sa.sa_family == AF_INET) a = &c.addr.v4.sin_addr;
    if (c.addr.sa.sa_family == AF_INET6) a = &c.addr.v6.sin6_addr;
    if (!a || !inet_ntop(c.addr.sa.sa_family, a, out, static_cast<socklen_t>(cap)))
        std::snprintf(out, cap, "-");
}

bool enabled() {
    return limits().access_log.load(std::memory_order_relaxed) && log_get_level() >= LOG_LEVEL_INFO;
}

}  // namespace

void log_access(const Conn &c, std::string_view method, const char *path, int status,
                int64_t bytes, int64_t t0, const char *backend_host, int backend_port) {
    if (!enabled()) return;
    char addr[INET6_ADDRSTRLEN + 1];
    addr_text(c, addr, sizeof addr);
    char target[1024];
    if (path)
        log_escape(path, target, sizeof target);
    else
        std::strcpy(target, "-");
    if (method.empty()) method = "-";
    const int mlen = static_cast<int>(method.size());
    const long long ms = clock_now_ms() - t0;
    if (backend_host)
        log_info("access %s %.*s %s %d %lld %lldms backend %s:%d", addr, mlen, method.data(), target,
                 status,
                 static_cast<long long>(bytes), ms, backend_host, backend_port);
    else
        log_info("access %s %.*s %s %d %lld %lldms", addr, mlen, method.data(), target, status,
                 static_cast<long long>(bytes), ms);
}

void log_timeout(const Conn &c, int64_t bytes) {
    if (!enabled()) return;
    char addr[INET6_ADDRSTRLEN + 1];
    addr_text(c, addr, sizeof addr);
    log_info("access %s - - 408 %lld %lldms", addr, static_cast<long long>(bytes),
             static_cast<long long>(clock_now_ms() - c.head_start));
}

}  // namespace engine
