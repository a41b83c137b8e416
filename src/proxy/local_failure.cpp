// The gateway's own shortage of descriptors or memory on the way to a
// backend: counted and told, never held against the backend.
#include <cerrno>
#include <cstring>

#include <atomic>

#include "base/log.h"
#include "proxy/proxy_internal.h"

namespace {

std::atomic<uint64_t> g_local_failures[PROXY_LOCAL_KINDS];
std::atomic<int64_t> g_local_logged_ms{-1000000};

}  // namespace

int proxy_local_kind(int err) {
    switch (err) {
        case EMFILE:
            return PROXY_LOCAL_EMFILE;
        case ENFILE:
            return PROXY_LOCAL_ENFILE;
        case ENOMEM:
            return PROXY_LOCAL_ENOMEM;
        case ENOBUFS:
            return PROXY_LOCAL_ENOBUFS;
        default:
            return -1;
    }
}

void proxy_note_local_failure(int kind, int err, const proxy_backend_t *backend, int64_t now) {
    if (kind < 0 || kind >= PROXY_LOCAL_KINDS) return;
    // A counter, not a lock: readers only sum it for the metrics.
    g_local_failures[kind].fetch_add(1, std::memory_order_relaxed);
    // When it happens it happens to every request: one line a second tells
    // the operator, the counter says how often.
    int64_t last = g_local_logged_ms.load(std::memory_order_relaxed);
    if (now - last >= 1000 &&
        g_local_logged_ms.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
        log_warn("本机资源不足，无法连接后端 %s:%d: %s（不计入后端健康）", backend->host,
                 backend->port, strerror(err));
    }
}

uint64_t proxy_local_failures(int kind) {
    if (kind < 0 || kind >= PROXY_LOCAL_KINDS) return 0;
    return g_local_failures[kind].load(std::memory_order_relaxed);
}

const char *proxy_local_failure_name(int kind) {
    static constexpr const char *kNames[PROXY_LOCAL_KINDS] = {"emfile", "enfile", "enomem",
                                                              "enobufs"};
    return kind >= 0 && kind < PROXY_LOCAL_KINDS ? kNames[kind] : "";
}
