// What the process gives back to the system. glibc's allocator gives each
// thread that allocates an arena of its own (up to eight per CPU) and hands
// free memory inside them back only when asked: after a flood of
// connections (each one's TLS state is tens of KiB while it lasts) the heaps
// would stay at their highest. So the arenas are bounded (one per worker,
// and a few the other threads share) before the workers start, and once most of the connections that made them grow are gone, one
// worker has the free pages returned, at most once every kTrimEveryMs and
// from its sweep, never from a request.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "engine/engine_internal.h"

namespace engine {

namespace {

// Arenas beyond one per worker, for the other threads (the main one, the
// program's own): they share them.
constexpr int kOtherArenas = 2;
// A trim is worth it only after this many connections were open at once,
// and only once at most a quarter of them are left.
constexpr int kTrimPeak = 256;
constexpr int64_t kTrimEveryMs = 5000;

std::atomic<int> g_peak{0};          // most connections open since the last trim
std::atomic<int64_t> g_next_trim{0};  // monotonic ms: no trim before

}  // namespace

void memory_setup(int workers) {
#ifdef __GLIBC__
    // A bound the environment sets stands.
    if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
    if (const char *t = std::getenv("GLIBC_TUNABLES"); t && std::strstr(t, "arena_max")) return;
    // glibc's own bound is eight per CPU; one per worker keeps the workers
    // from waiting on each other's allocations.
    const long cpus = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
    mallopt(M_ARENA_MAX, static_cast<int>(std::min<long>(workers + kOtherArenas, 8 * cpus)));
#else
    (void)workers;
#endif
}

void memory_maybe_trim(int64_t now) {
#ifdef __GLIBC__
    const int open = g_engine.open.load(std::memory_order_relaxed);
    int peak = g_peak.load(std::memory_order_relaxed);
    while (open > peak && !g_peak.compare_exchange_weak(peak, open, std::memory_order_relaxed)) {
    }
    if (peak < kTrimPeak || open > peak / 4) return;
    int64_t due = g_next_trim.load(std::memory_order_relaxed);
    if (now < due ||
        !g_next_trim.compare_exchange_strong(due, now + kTrimEveryMs, std::memory_order_relaxed))
        return;
    g_peak.store(open, std::memory_order_relaxed);
    malloc_trim(0);
#else
    (void)now;
#endif
}

}  // namespace engine
