// Backend selection (smooth weighted round robin) and passive health. Every
// pick and every outcome update of every backend runs under one lock, so
// each is indivisible and any interleaving equals a serial order; both are a
// handful of integer operations, so one lock costs less than the
// bookkeeping of finer ones. See proxy.h.
//
// A backend without active checks that its requests took out would never be
// picked again, since only a pick can give it the successes that bring it
// back. So the relay's pick offers it one request (a trial) once its
// hold-down has passed. The trial state lives in a table beside the
// records, keyed by the backend: an entry is made when such a backend falls
// and removed when it is healthy again, so a rule whose backends are all
// healthy never looks at the table, and nothing is allocated on the way of
// a request that succeeds. A third table keeps each backend's latest
// transitions and whether it is drained; the picks look at it only while
// some backend is drained.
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
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "base/fdio.h"
#include "base/log.h"
#include "base/platform.h"
#include "proxy/proxy_internal.h"
#include "proxy/proxy_tls.h"

namespace {

std::mutex g_health_lock;

// The trial state of a backend without active checks that is out.
struct Trial {
    int64_t due_ms;  // clock_now_ms from which the next trial may go out
    bool out;        // a trial went out and no outcome came in since
};

// Both tables are guarded by the health lock.
std::unordered_map<const proxy_backend_t *, Trial> g_trials;
// Hold-downs other than PROXY_RETRY_AFTER_MS, set at configuration.
std::unordered_map<const proxy_backend_t *, uint32_t> g_retry_after;

// What a backend has been through: its latest transitions, whether it is
// drained, and the checker's probes by outcome. Made at the first of these,
// under the health lock like the tables above.
struct History {
    proxy_transition_t ring[PROXY_TRANSITIONS_KEPT];
    size_t next;   // where the next transition goes
    size_t count;  // kept, at most PROXY_TRANSITIONS_KEPT
    bool drained;
    uint64_t checks[PROXY_CHECK_OUTCOMES];
};
std::unordered_map<const proxy_backend_t *, History> g_history;
size_t g_drained = 0;  // backends drained: 0 spares the picks a look at g_history

History *history_locked(const proxy_backend_t *b) {
    try {
        return &g_history.try_emplace(b).first->second;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

int64_t wall_ms() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void transition_locked(const proxy_backend_t *b, bool was, bool now, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void transition_locked(const proxy_backend_t *b, bool was, bool now, const char *fmt, ...) {
    History *h = history_locked(b);
    if (h == nullptr) return;
    proxy_transition_t &t = h->ring[h->next];
    t.at_ms = wall_ms();
    t.was_healthy = was;
    t.healthy = now;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(t.cause, sizeof t.cause, fmt, ap);
    va_end(ap);
    h->next = (h->next + 1) % PROXY_TRANSITIONS_KEPT;
    if (h->count < PROXY_TRANSITIONS_KEPT) h->count++;
}

// Bit i set: the rule's backends[i] is drained.
uint32_t drained_mask_locked(const proxy_rule_t *rule) {
    uint32_t mask = 0;
    for (size_t i = 0; i < rule->backend_count && i < PROXY_MAX_BACKENDS; ++i) {
        const auto it = g_history.find(&rule->backends[i]);
        if (it != g_history.end() && it->second.drained) mask |= 1u << i;
    }
    return mask;
}

bool trial_kind(const proxy_backend_t *b) {
    return !b->hc.enabled;
}

uint32_t retry_after_locked(const proxy_backend_t *b) {
    if (g_retry_after.empty()) return PROXY_RETRY_AFTER_MS;
    const auto it = g_retry_after.find(b);
    return it != g_retry_after.end() ? it->second : PROXY_RETRY_AFTER_MS;
}

// The first backend of the rule (outside skip) whose trial is due, marked
// as handed out: the next one waits for its outcome or another hold-down.
proxy_backend_t *trial_locked(proxy_rule_t *rule, uint32_t skip) {
    int64_t now = -1;
    for (size_t i = 0; i < rule->backend_count && i < PROXY_MAX_BACKENDS; ++i) {
        proxy_backend_t *b = &rule->backends[i];
        if (b->healthy || !trial_kind(b) || ((skip >> i) & 1u)) continue;
        const auto it = g_trials.find(b);
        if (it == g_trials.end()) continue;
        if (now < 0) now = clock_now_ms();
        if (now < it->second.due_ms) continue;
        it->second.due_ms = now + retry_after_locked(b);
        it->second.out = true;
        return b;
    }
    return nullptr;
}

// An outcome of a backend without active checks; the caller holds the lock
// and has counted it. A fall starts the hold-down; while the backend is out,
// a failure starts the next one and a success lets the next request try it
// at once; back in, its entry goes.
void trial_outcome_locked(proxy_backend_t *b, bool success, bool fell, bool recovered) {
    if (recovered) {
        g_trials.erase(b);
        return;
    }
    if (b->healthy) return;
    const int64_t now = clock_now_ms();
    const Trial next{success ? now : now + retry_after_locked(b), false};
    if (fell) {
        try {
            g_trials.insert_or_assign(b, next);
        } catch (const std::bad_alloc &) {
            // Without an entry the backend waits for the last-resort pick.
        }
        return;
    }
    const auto it = g_trials.find(b);
    if (it != g_trials.end()) it->second = next;
}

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
    if (g_drained > 0) skip |= drained_mask_locked(rule);
    if (healthy_only && !g_trials.empty()) {
        if (proxy_backend_t *b = trial_locked(rule, skip)) return b;
    }
    return pick_locked(rule, healthy_only, skip);
}

void proxy_set_retry_after(proxy_backend_t *backend, uint32_t ms) {
    if (backend == nullptr) return;
    std::lock_guard<std::mutex> lock(g_health_lock);
    if (ms == 0 || ms == PROXY_RETRY_AFTER_MS) {
        g_retry_after.erase(backend);
        return;
    }
    try {
        g_retry_after.insert_or_assign(backend, ms);
    } catch (const std::bad_alloc &) {
        log_error("内存不足，后端 %s:%d 使用默认的重试间隔", backend->host, backend->port);
    }
}

void proxy_health_forget(const proxy_backend_t *backend) {
    std::lock_guard<std::mutex> lock(g_health_lock);
    g_trials.erase(backend);
    g_retry_after.erase(backend);
    const auto it = g_history.find(backend);
    if (it != g_history.end()) {
        if (it->second.drained) g_drained--;
        g_history.erase(it);
    }
}

void proxy_health_carry(const proxy_backend_t *from, proxy_backend_t *to) {
    std::lock_guard<std::mutex> lock(g_health_lock);
    to->healthy = from->healthy;
    to->consecutive_failures = from->consecutive_failures;
    to->consecutive_successes = from->consecutive_successes;
    to->last_check = from->last_check;
    to->current_weight = from->current_weight;
    // Its transitions, a drain and the checks' counts stay with it.
    const auto h = g_history.find(from);
    if (h != g_history.end()) {
        try {
            const bool was_drained = g_history.count(to) > 0 && g_history[to].drained;
            g_history.insert_or_assign(to, h->second);
            if (h->second.drained && !was_drained) g_drained++;
        } catch (const std::bad_alloc &) {
        }
    }
    g_trials.erase(to);
    const auto it = g_trials.find(from);
    if (it == g_trials.end() || to->healthy || !trial_kind(to)) return;
    try {
        g_trials.insert_or_assign(to, it->second);
    } catch (const std::bad_alloc &) {
        // Without an entry the backend waits for the last-resort pick.
    }
}

void proxy_health_record(proxy_backend_t *backend, bool success, bool from_checker,
                         const char *cause) {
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
        if (trial_kind(backend) && (fell || recovered || !backend->healthy))
            trial_outcome_locked(backend, success, fell, recovered);
        const char *why = cause != nullptr ? cause : "failed";
        if (recovered) {
            transition_locked(backend, false, true,
                              from_checker ? "probe: %d successes" : "%d successes",
                              backend->consecutive_successes);
        } else if (fell && from_checker) {
            transition_locked(backend, true, false, "probe: %s", why);
        } else if (fell) {
            transition_locked(backend, true, false, "%d failed requests: %s", failures, why);
        }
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

void proxy_health_status(const proxy_backend_t *backend, proxy_backend_status_t *out) {
    {
        std::lock_guard<std::mutex> lock(g_health_lock);
        out->healthy = backend->healthy;
        out->consecutive_failures = backend->consecutive_failures;
        out->consecutive_successes = backend->consecutive_successes;
        out->last_check = backend->last_check;
        out->current_weight = backend->current_weight;
        const auto h = g_history.find(backend);
        if (h != g_history.end()) {
            out->drained = h->second.drained;
            std::memcpy(out->checks, h->second.checks, sizeof out->checks);
        }
        if (trial_kind(backend)) {
            out->retry_after_ms = retry_after_locked(backend);
            const auto it = backend->healthy ? g_trials.end() : g_trials.find(backend);
            if (it != g_trials.end()) {
                const int64_t left = it->second.due_ms - clock_now_ms();
                out->next_trial_in_ms = left > 0 ? left : 0;
                out->trial_out = it->second.out;
            }
        }
    }
}

void proxy_health_count_check(const proxy_backend_t *backend, int outcome) {
    if (backend == nullptr || outcome < 0 || outcome >= PROXY_CHECK_OUTCOMES) return;
    std::lock_guard<std::mutex> lock(g_health_lock);
    if (History *h = history_locked(backend)) h->checks[outcome]++;
}

size_t proxy_backend_transitions(const proxy_backend_t *backend, proxy_transition_t *out,
                                 size_t cap) {
    if (backend == nullptr || out == nullptr) return 0;
    std::lock_guard<std::mutex> lock(g_health_lock);
    const auto it = g_history.find(backend);
    if (it == g_history.end()) return 0;
    const History &h = it->second;
    const size_t n = h.count < cap ? h.count : cap;
    // The newest n, oldest first.
    size_t at = (h.next + PROXY_TRANSITIONS_KEPT - n) % PROXY_TRANSITIONS_KEPT;
    for (size_t i = 0; i < n; i++) {
        out[i] = h.ring[at];
        at = (at + 1) % PROXY_TRANSITIONS_KEPT;
    }
    return n;
}

bool proxy_set_drained(proxy_backend_t *backend, bool drained) {
    if (backend == nullptr) return false;
    std::lock_guard<std::mutex> lock(g_health_lock);
    History *h = history_locked(backend);
    if (h == nullptr) return false;
    if (h->drained == drained) return true;
    h->drained = drained;
    if (drained)
        g_drained++;
    else
        g_drained--;
    transition_locked(backend, backend->healthy, backend->healthy, "%s",
                      drained ? "drained" : "undrained");
    return true;
}
