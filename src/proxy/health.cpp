// Backend selection (smooth weighted round robin) and passive health. Every
// pick and every outcome update of every backend runs under one lock, so
// each is indivisible and any interleaving equals a serial order; both are a
// handful of integer operations, so one lock costs less than the
// bookkeeping of finer ones. See proxy.h.
#include "proxy/proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>

#include "base/clock.h"
#include "base/fdio.h"
#include "base/log.h"
#include "base/platform.h"
#include "proxy/keep.h"
#include "proxy/proxy_internal.h"
#include "proxy/proxy_tls.h"

namespace {

std::mutex g_health_lock;

}  // namespace

// ---- selection and passive health ----

namespace {

// One smooth weighted round robin pass over the backends whose bit is not
// set in skip; the caller holds the health lock.
proxy_backend_t *pick_locked(proxy_rule_t *rule, bool healthy_only, uint32_t skip) {
    int64_t total = 0;
    proxy_backend_t *best = nullptr;
    for (size_t i = 0; i < rule->backend_count && i < PROXY_MAX_BACKENDS; ++i) {
        proxy_backend_t *b = &rule->backends[i];
        if (healthy_only && !b->healthy) continue;
        if ((skip >> i) & 1u) continue;
        b->current_weight += static_cast<int32_t>(b->weight);
        total += b->weight;
        if (best == nullptr || b->current_weight > best->current_weight) best = b;
    }
    if (best != nullptr) best->current_weight -= static_cast<int32_t>(total);
    return best;
}

}  // namespace

proxy_backend_t *select_backend_sww(proxy_rule_t *rule) {
    if (rule == nullptr || rule->backend_count == 0) return nullptr;
    std::lock_guard<std::mutex> lock(g_health_lock);
    return pick_locked(rule, true, 0);
}

proxy_backend_t *select_backend_sww_all(proxy_rule_t *rule) {
    if (rule == nullptr || rule->backend_count == 0) return nullptr;
    std::lock_guard<std::mutex> lock(g_health_lock);
    return pick_locked(rule, false, 0);
}

proxy_backend_t *proxy_pick_skipping(proxy_rule_t *rule, bool healthy_only, uint32_t skip) {
    if (rule == nullptr || rule->backend_count == 0) return nullptr;
    std::lock_guard<std::mutex> lock(g_health_lock);
    return pick_locked(rule, healthy_only, skip);
}

void proxy_health_record(proxy_backend_t *backend, bool success, bool from_checker) {
    if (backend == nullptr) return;
    const time_t now = time(nullptr);
    bool recovered = false;
    bool fell = false;
    int32_t failures = 0;
    {
        std::lock_guard<std::mutex> lock(g_health_lock);
        backend->last_check = now;
        if (success) {
            backend->consecutive_failures = 0;
            backend->consecutive_successes++;
            if (!backend->healthy && backend->consecutive_successes >= 2) {
                backend->healthy = true;
                recovered = true;
            }
        } else {
            backend->consecutive_successes = 0;
            backend->consecutive_failures++;
            if (backend->healthy && backend->consecutive_failures >= 3) {
                backend->healthy = false;
                fell = true;
            }
        }
        failures = backend->consecutive_failures;
    }
    const char *hc = from_checker ? "[hc] " : "";
    if (recovered) log_info("%s后端恢复健康: %s:%d", hc, backend->host, backend->port);
    if (fell) {
        log_warn("%s后端标记不健康: %s:%d (连续失败 %d 次)", hc, backend->host, backend->port,
                 failures);
    }
}

void proxy_update_health(proxy_backend_t *backend, bool success) {
    proxy_health_record(backend, success, false);
}

void proxy_backend_status(proxy_backend_t *backend, proxy_backend_status_t *out) {
    if (out == nullptr) return;
    memset(out, 0, sizeof *out);
    if (backend == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(g_health_lock);
        out->healthy = backend->healthy;
        out->consecutive_failures = backend->consecutive_failures;
        out->consecutive_successes = backend->consecutive_successes;
        out->last_check = backend->last_check;
        out->current_weight = backend->current_weight;
    }
    out->kept_idle = proxy_keep_idle_count(backend);
    PoolLock lock(backend);
    for (size_t i = 0; i < backend->pool_size && i < PROXY_POOL_MAX; ++i) {
        const proxy_pool_conn_t &slot = backend->pool[i];
        if (slot.fd == -1 && slot.tls == nullptr) continue;
        if (slot.in_use) {
            out->pool_in_use++;
        } else {
            out->pool_idle++;
        }
    }
}

