// Reverse proxy: configuration, selection with passive health, the
// per-backend connection pool, and the relay with failover.
#include "proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "log.h"
#include "platform.h"
#include "proxy_internal.h"
#include "proxy_tls.h"

namespace {

// Every pick and every outcome update of every backend runs under this one
// lock, so each is indivisible and any interleaving equals a serial order.
// Both are a handful of integer operations, so one lock costs less than the
// bookkeeping of finer ones.
std::mutex g_health_lock;

// Set before forwarding starts and read on every request: relaxed is enough.
std::atomic<int> g_connect_timeout_ms{PROXY_CONNECT_TIMEOUT_MS};
std::atomic<int> g_io_timeout_ms{PROXY_IO_TIMEOUT_MS};

// Copies at most cap - 1 bytes of src[0..len) and terminates.
void copy_cut(char *dst, size_t cap, const char *src, size_t len) {
    // Needs cap of at least 1, since cap - 1 would wrap at 0. src need not be terminated: only len
    // bounds the read.
    if (len > cap - 1) len = cap - 1;
    memcpy(dst, src, len);
    dst[len] = '\0';
}

// Holds a backend's pool_lock for one scope. The mutex must already be set up by proxy_pool_init.
// Copying is deleted because each copy would unlock the same mutex again.
struct PoolLock {
    explicit PoolLock(proxy_backend_t *b) : m(&b->pool_lock) { pthread_mutex_lock(m); }
    ~PoolLock() { pthread_mutex_unlock(m); }
    PoolLock(const PoolLock &) = delete;
    PoolLock &operator=(const PoolLock &) = delete;
    pthread_mutex_t *m;
};

}  // namespace

// ---- configuration ----

void proxy_init(proxy_config_t *config) {
    if (config == nullptr) return;
    // All zero means rule_count is 0, the empty state proxy_add_rule counts up from.
    memset(config, 0, sizeof *config);
}

// Sets up an empty pool. It closes nothing and initialises the mutex anew, so it belongs before
// the backend is in use, not on a pool that holds connections. A size of 0 selects the default,
// and a size above PROXY_POOL_MAX is cut to it because pool is a fixed array.
void proxy_pool_init(proxy_backend_t *backend, size_t pool_size) {
    if (backend == nullptr) return;
    memset(backend->pool, 0, sizeof backend->pool);
    backend->pool_size = 0;
    memset(&backend->pool_lock, 0, sizeof backend->pool_lock);
    if (pool_size == 0) {
        backend->pool_size = PROXY_POOL_DEFAULT;
    } else if (pool_size > PROXY_POOL_MAX) {
        backend->pool_size = PROXY_POOL_MAX;
    } else {
        backend->pool_size = pool_size;
    }
    pthread_mutex_init(&backend->pool_lock, nullptr);
    for (auto &slot : backend->pool) {
        // The zero fill above would leave fd 0, which is a valid descriptor. -1 together with a
        // null tls marks a slot as empty, and proxy_backend_status counts by that.
        slot.fd = -1;
        slot.tls = nullptr;
        slot.in_use = false;
        slot.last_used = 0;
    }
}

void parse_backend_url(const char *backend_url, proxy_backend_t *backend, size_t pool_size) {
    if (backend == nullptr) return;
    const char *url = backend_url != nullptr ? backend_url : "";
    backend->is_https = false;
    backend->port = 80;
    backend->host[0] = '\0';
    backend->path[0] = '\0';

    if (strncmp(url, "http://", 7) == 0) {
        url += 7;
    } else if (strncmp(url, "https://", 8) == 0) {
        backend->is_https = true;
        url += 8;
    }

    char hostpart[256];
    const char *slash = strchr(url, '/');
    if (slash != nullptr) {
        copy_cut(hostpart, sizeof hostpart, url, static_cast<size_t>(slash - url));
        copy_cut(backend->path, sizeof backend->path, slash, strlen(slash));
    } else {
        copy_cut(hostpart, sizeof hostpart, url, strlen(url));
    }

    const uint16_t default_port = backend->is_https ? 443 : 80;
    char *colon = strrchr(hostpart, ':');
    if (colon != nullptr) {
        copy_cut(backend->host, sizeof backend->host, hostpart,
                 static_cast<size_t>(colon - hostpart));
        // strtol gives 0 when no digits follow the colon, so "app:" falls back to the scheme's
        // port just as ":0" does.
        long value = strtol(colon + 1, nullptr, 10);
        auto port = static_cast<uint16_t>(static_cast<unsigned long>(value));
        backend->port = port != 0 ? port : default_port;
    } else {
        copy_cut(backend->host, sizeof backend->host, hostpart, strlen(hostpart));
        backend->port = default_port;
    }

    proxy_pool_init(backend, pool_size);
}

namespace {

// Puts a backend into its starting state. It counts as healthy from the start, so it can be picked
// before any outcome is known. With a null hc the field keeps what it held, which is zeros in a
// slot untouched since proxy_init.
void fill_backend(proxy_backend_t *b, const char *backend_url, size_t pool_size,
                  unsigned int weight, const healthcheck_config_t *hc) {
    parse_backend_url(backend_url, b, pool_size);
    b->healthy = true;
    b->consecutive_failures = 0;
    b->consecutive_successes = 0;
    b->last_check = 0;
    b->weight = weight;
    b->current_weight = 0;
    if (hc != nullptr) b->hc = *hc;
}

}  // namespace

// Adds a backend and returns 1, or returns 0 with the counts unchanged when an argument is empty
// or a limit is reached. A prefix that is already present gets a further backend instead of a
// second rule. No lock guards the rule arrays here, so rules must be complete before other threads
// read them.
int proxy_add_rule(proxy_config_t *config, const char *prefix, const char *backend_url,
                   size_t pool_size, unsigned int weight, const healthcheck_config_t *hc) {
    if (config == nullptr || prefix == nullptr || prefix[0] == '\0' || backend_url == nullptr ||
        backend_url[0] == '\0') {
        return 0;
    }
    // With weight 0 a backend would gain nothing in a selection pass, so 0 counts as 1.
    const unsigned int w = weight != 0 ? weight : 1;

    for (size_t i = 0; i < config->rule_count; ++i) {
        proxy_rule_t *rule = &config->rules[i];
        if (strcmp(rule->prefix, prefix) != 0) continue;
        if (rule->backend_count >= PROXY_MAX_BACKENDS) {
            log_error("后端数量超过上限 %d", PROXY_MAX_BACKENDS);
            return 0;
        }
        proxy_backend_t *b = &rule->backends[rule->backend_count];
        fill_backend(b, backend_url, pool_size, w, hc);
        log_info("追加后端: %s -> %s://%s:%d%s (weight=%u)", rule->prefix,
                 b->is_https ? "https" : "http", b->host, b->port, b->path, w);
        // The count goes up only after the slot is filled, since loops over the backends trust
        // every entry below it.
        rule->backend_count++;
        return 1;
    }

    if (config->rule_count >= PROXY_MAX_RULES) {
        log_error("代理规则数量超过上限 %d", PROXY_MAX_RULES);
        return 0;
    }
    proxy_rule_t *rule = &config->rules[config->rule_count];
    copy_cut(rule->prefix, sizeof rule->prefix, prefix, strlen(prefix));
    rule->backend_count = 0;
    proxy_backend_t *b = &rule->backends[0];
    fill_backend(b, backend_url, pool_size, w, hc);
    rule->backend_count = 1;
    log_info("添加代理规则: %s -> %s://%s:%d%s (weight=%u)", rule->prefix,
             b->is_https ? "https" : "http", b->host, b->port, b->path, w);
    config->rule_count++;
    return 1;
}

// The first rule in the order of adding wins, not the longest prefix: with "/" added before
// "/api", "/api/x" goes to "/". Specific prefixes therefore have to be added first. The result is
// not const because selection changes the current_weight of its backends.
proxy_rule_t *proxy_match(const proxy_config_t *config, const char *path) {
    if (config == nullptr || path == nullptr) return nullptr;
    for (size_t i = 0; i < config->rule_count; ++i) {
        const proxy_rule_t *rule = &config->rules[i];
        if (strncmp(rule->prefix, path, strlen(rule->prefix)) == 0) {
            return const_cast<proxy_rule_t *>(rule);
        }
    }
    return nullptr;
}

// ---- selection and passive health ----

namespace {

// One smooth weighted round robin pass; the caller holds the health lock.
proxy_backend_t *pick_locked(proxy_rule_t *rule, bool healthy_only) {
    int64_t total = 0;
    proxy_backend_t *best = nullptr;
    for (size_t i = 0; i < rule->backend_count && i < PROXY_MAX_BACKENDS; ++i) {
        proxy_backend_t *b = &rule->backends[i];
        // A skipped backend neither gains weight nor adds to the total, so the others share its
        // turns and it resumes later with the current_weight it had.
        if (healthy_only && !b->healthy) continue;
        b->current_weight += static_cast<int32_t>(b->weight);
        total += b->weight;
        // The strict comparison lets the earlier backend win a tie.
        if (best == nullptr || b->current_weight > best->current_weight) best = b;
    }
    if (best != nullptr) best->current_weight -= static_cast<int32_t>(total);
    return best;
}

}  // namespace

// Picks among healthy backends; null when the rule has none.
proxy_backend_t *select_backend_sww(proxy_rule_t *rule) {
    if (rule == nullptr || rule->backend_count == 0) return nullptr;
    std::lock_guard<std::mutex> lock(g_health_lock);
    return pick_locked(rule, true);
}

// Ignores health, so a rule with backends gives one even when all are marked unhealthy. It moves
// the same current_weight values as select_backend_sww, so the two kinds of pick affect each
// other's order.
proxy_backend_t *select_backend_sww_all(proxy_rule_t *rule) {
    if (rule == nullptr || rule->backend_count == 0) return nullptr;
    std::lock_guard<std::mutex> lock(g_health_lock);
    return pick_locked(rule, false);
}

// Counts outcomes in a row: three failures mark a healthy backend unhealthy, and two successes
// bring it back. Each outcome resets the opposite count, so failure, failure, success, failure
// leaves the backend healthy with one failure. from_checker changes only the log prefix.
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
        // Copied under the lock because the log lines are written after its release, when another
        // thread may already have changed the count.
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

// Fills a snapshot for reporting, all zeros for a null backend. Health and pool are read under two
// locks, one after the other, so the two halves may belong to slightly different moments. Neither
// lock is held while waiting for the other.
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
    PoolLock lock(backend);
    for (size_t i = 0; i < backend->pool_size && i < PROXY_POOL_MAX; ++i) {
        const proxy_pool_conn_t &slot = backend->pool[i];
        // Empty slots count neither as idle nor as in use, so the two sums may stay below
        // pool_size.
        if (slot.fd == -1 && slot.tls == nullptr) continue;
        if (slot.in_use) {
            out->pool_in_use++;
        } else {
            out->pool_idle++;
        }
    }
}

// Each value is taken on its own; zero or a negative number leaves that timeout as it was.
void proxy_set_timeouts(int connect_timeout_ms, int io_timeout_ms) {
    if (connect_timeout_ms > 0)
        g_connect_timeout_ms.store(connect_timeout_ms, std::memory_order_relaxed);
    if (io_timeout_ms > 0) g_io_timeout_ms.store(io_timeout_ms, std::memory_order_relaxed);
}

int proxy_connect_timeout_ms(void) {
    return g_connect_timeout_ms.load(std::memory_order_relaxed);
}

int proxy_io_timeout_ms(void) {
    return g_io_timeout_ms.load(std::memory_order_relaxed);
}
