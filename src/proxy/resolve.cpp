// Backend names that follow their address: see resolve.h.
#include "proxy/resolve.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "proxy/address.h"

namespace {

// Keeps the last address found for each named backend, so that opening a connection seldom waits
// for a name lookup. proxy_backend_address fills an entry on the first request and answers later
// ones from it; proxy_resolve_refresh, run about once a second by the thread below, looks up the
// names that are due and raises an epoch when an address moved. Both work on the maps under g_mu
// but do their lookups without it. Backends are known by pointer, so proxy_resolve_forget has to
// run before their records go away.
struct Entry {
    sockaddr_storage addr{};
    socklen_t len = 0;
    int64_t looked_up_ms = 0;
    int interval_ms = PROXY_RESOLVE_DEFAULT_MS;
    bool known = false;  // addr holds a result
};

std::mutex g_mu;
std::unordered_map<const proxy_backend_t *, Entry> g_entries;  // under g_mu
std::unordered_map<const proxy_backend_t *, int> g_intervals;  // set before the first lookup
std::atomic<uint32_t> g_epoch{0};

// Compares only family, port and address for IPv4 and IPv6, so that padding and fields such as
// sin6_flowinfo, which may differ between a lookup and getpeername, do not count as a move.
bool same_address(const sockaddr_storage &a, socklen_t al, const sockaddr_storage &b,
                  socklen_t bl) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET) {
        const auto &x = reinterpret_cast<const sockaddr_in &>(a);
        const auto &y = reinterpret_cast<const sockaddr_in &>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        const auto &x = reinterpret_cast<const sockaddr_in6 &>(a);
        const auto &y = reinterpret_cast<const sockaddr_in6 &>(b);
        return x.sin6_port == y.sin6_port &&
               std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
    }
    return al == bl && std::memcmp(&a, &b, al) == 0;
}

void address_text(const sockaddr_storage &a, char *out, size_t cap) {
    const void *p = a.ss_family == AF_INET
                        ? static_cast<const void *>(&reinterpret_cast<const sockaddr_in &>(a).sin_addr)
                        : static_cast<const void *>(&reinterpret_cast<const sockaddr_in6 &>(a).sin6_addr);
    if (!inet_ntop(a.ss_family, p, out, static_cast<socklen_t>(cap))) std::strcpy(out, "?");
}

}  // namespace

int proxy_backend_address(const proxy_backend_t *b, struct sockaddr_storage *addr,
                          socklen_t *len) {
    if (proxy_host_is_ip(b->host)) return proxy_host_resolve(b->host, b->port, addr, len);
    {
        // Held only for the map search: a slow lookup below must not block callers whose address
        // is known.
        std::lock_guard<std::mutex> lock(g_mu);
        auto it = g_entries.find(b);
        if (it != g_entries.end() && it->second.known) {
            *addr = it->second.addr;
            *len = it->second.len;
            return 0;
        }
    }
    // The first lookup of this name: on this thread, once.
    sockaddr_storage a{};
    socklen_t l = 0;
    // A failure stores nothing, so the next call looks the name up again.
    if (proxy_host_resolve(b->host, b->port, &a, &l) != 0) return -1;
    std::lock_guard<std::mutex> lock(g_mu);
    Entry &e = g_entries[b];
    // Two threads may both have looked up a new name; the first to get here stores its result and
    // the other returns that one.
    if (!e.known) {
        auto iv = g_intervals.find(b);
        if (iv != g_intervals.end()) e.interval_ms = iv->second;
        e.addr = a;
        e.len = l;
        e.known = true;
        e.looked_up_ms = clock_now_ms();
    }
    *addr = e.addr;
    *len = e.len;
    return 0;
}

void proxy_set_resolve_interval(const proxy_backend_t *b, int ms) {
    std::lock_guard<std::mutex> lock(g_mu);
    const int v = ms > 0 ? ms : PROXY_RESOLVE_DEFAULT_MS;
    g_intervals[b] = v;
    auto it = g_entries.find(b);
    if (it != g_entries.end()) it->second.interval_ms = v;
}

int proxy_resolve_refresh(int64_t now_ms) {
    // The names that are due, then their lookups outside the lock.
    std::vector<const proxy_backend_t *> due;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        for (const auto &[b, e] : g_entries)
            if (e.known && now_ms - e.looked_up_ms >= e.interval_ms) due.push_back(b);
    }
    int changed = 0;
    for (const proxy_backend_t *b : due) {
        sockaddr_storage a{};
        socklen_t l = 0;
        const bool ok = proxy_host_resolve(b->host, b->port, &a, &l) == 0;
        std::lock_guard<std::mutex> lock(g_mu);
        auto it = g_entries.find(b);
        if (it == g_entries.end()) continue;  // forgotten meanwhile
        Entry &e = it->second;
        // Set before the result is judged, so a name that fails waits a whole interval instead of
        // being tried on each pass.
        e.looked_up_ms = now_ms;
        if (!ok || same_address(e.addr, e.len, a, l)) continue;  // a failed lookup keeps the last
        char was[64], now[64];
        address_text(e.addr, was, sizeof was);
        address_text(a, now, sizeof now);
        log_info("backend %s:%d now resolves to %s (was %s)", b->host, b->port, now, was);
        e.addr = a;
        e.len = l;
        changed++;
    }
    // One step per pass: three moved names return 3 but raise the epoch by 1. It follows the entry
    // updates, so whoever sees the new epoch finds the new addresses.
    if (changed > 0) g_epoch.fetch_add(1, std::memory_order_release);
    return changed;
}

uint32_t proxy_resolve_epoch(void) {
    return g_epoch.load(std::memory_order_acquire);
}

bool proxy_resolve_still_current(const proxy_backend_t *b, int fd) {
    if (proxy_host_is_ip(b->host)) return true;  // an address never moves
    sockaddr_storage peer{};
    socklen_t pl = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &pl) != 0) return false;
    sockaddr_storage now{};
    socklen_t nl = 0;
    if (proxy_backend_address(b, &now, &nl) != 0) return false;
    return same_address(peer, pl, now, nl);
}

// The maps are keyed by the record's address in memory; an entry left behind would pass its result
// and interval on to a new record placed at the same spot.
void proxy_resolve_forget(const proxy_config_t *config) {
    std::lock_guard<std::mutex> lock(g_mu);
    for (size_t r = 0; r < config->rule_count; r++) {
        for (size_t k = 0; k < config->rules[r].backend_count; k++) {
            g_entries.erase(&config->rules[r].backends[k]);
            g_intervals.erase(&config->rules[r].backends[k]);
        }
    }
}

namespace {

std::mutex g_run_mu;
std::condition_variable g_run_cv;
bool g_run_stop = false;  // under g_run_mu
std::thread g_runner;

}  // namespace

bool proxy_resolver_start(void) {
    if (g_runner.joinable()) return true;
    {
        std::lock_guard<std::mutex> lock(g_run_mu);
        g_run_stop = false;
    }
    try {
        g_runner = std::thread([] {
            std::unique_lock<std::mutex> lock(g_run_mu);
            // wait_for returns the flag: false after a second's timeout runs a pass, true ends the
            // thread. The flag is tested before sleeping, so a stop set during a pass is not
            // missed.
            while (!g_run_cv.wait_for(lock, std::chrono::seconds(1), [] { return g_run_stop; })) {
                lock.unlock();
                proxy_resolve_refresh(clock_now_ms());
                lock.lock();
            }
        });
    } catch (...) {
        return false;
    }
    return true;
}

void proxy_resolver_stop(void) {
    if (!g_runner.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(g_run_mu);
        g_run_stop = true;
    }
    g_run_cv.notify_all();
    // Waits for a pass under way, its lookups included; afterwards g_runner is no longer joinable
    // and a new start is possible.
    g_runner.join();
}
