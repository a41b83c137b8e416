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
    return g_engine.cfg->access_log && log_get_level() >= LOG_LEVEL_INFO;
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

void report_done(const Conn &c, int status, int64_t bytes_in, int64_t bytes_out, int64_t t0,
                 int handler) {
    const engine_config_t &cfg = *g_engine.cfg;
    if (!cfg.request_done) return;
    const engine_request_summary_t done{status,  bytes_in, bytes_out, clock_now_ms() - t0,
                                        handler, c.listener};
    cfg.request_done(cfg.started_arg, &done);
}

int64_t request_bytes_in(const Worker &w) {
    if (!w.parsed) return 0;
    // The length stays when a handler takes the body away; a body refused
    // as too large was not read.
    int64_t body = w.req.content_length > 0 ? w.req.content_length : 0;
    if (body > g_engine.cfg->max_body) body = 0;
    return static_cast<int64_t>(w.head.size()) + body;
}

void log_timeout(const Conn &c, int64_t bytes) {
    report_done(c, 408, 0, bytes, c.head_start, -1);
    if (!enabled()) return;
    char addr[INET6_ADDRSTRLEN + 1];
    addr_text(c, addr, sizeof addr);
    log_info("access %s - - 408 %lld %lldms", addr, static_cast<long long>(bytes),
             static_cast<long long>(clock_now_ms() - c.head_start));
}

}  // namespace engine
