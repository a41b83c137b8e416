// What changes while the engine runs: work deferred until the workers are
// done with what they read before it, and handlers whose ctx a reload
// swaps. See engine.h and handler.h.
#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/engine_internal.h"

using namespace engine;

namespace {

struct Deferred {
    void (*fn)(void *);
    void *arg;
    uint64_t epoch;  // due once every worker has seen it
};

std::vector<Deferred> g_deferred;  // main thread only

// The oldest epoch a worker may still be working in.
uint64_t oldest_seen() {
    uint64_t low = ~uint64_t{0};
    for (int i = 0; i < g_engine.nthreads; i++) {
        const uint64_t s = g_engine.seen[i].load(std::memory_order_seq_cst);
        if (s < low) low = s;
    }
    return low;
}

}  // namespace

namespace engine {

bool run_deferred(bool force) {
    for (int rounds = 0; !g_deferred.empty() && rounds < 64; rounds++) {
        const uint64_t low = oldest_seen();
        std::vector<Deferred> due;
        for (size_t i = 0; i < g_deferred.size();) {
            if (force || g_deferred[i].epoch <= low) {
                due.push_back(g_deferred[i]);
                g_deferred[i] = g_deferred.back();
                g_deferred.pop_back();
            } else {
                i++;
            }
        }
        if (due.empty()) break;
        for (const Deferred &d : due) d.fn(d.arg);
        if (!force) break;  // what these deferred waits for the next round of the workers
    }
    return !g_deferred.empty();
}

}  // namespace engine

void engine_defer(void (*fn)(void *), void *arg) {
    if (!g_engine.running.load()) {
        fn(arg);
        return;
    }
    // Every worker that publishes this epoch or a later one has loaded it
    // after what the caller changed: it reads only the new.
    const uint64_t e = g_engine.epoch.fetch_add(1, std::memory_order_seq_cst) + 1;
    try {
        g_deferred.push_back(Deferred{fn, arg, e});
    } catch (...) {
        // Out of memory: never run is safer than too early.
    }
}

namespace {

engine_swap_handler_t *swap_of(void *ctx) {
    return static_cast<engine_swap_handler_t *>(ctx);
}

int swap_handle(const engine_call_t *call, const engine_request_t *r, engine_answer_t *a) {
    engine_swap_handler_t *s = swap_of(call->ctx);
    void *ctx = s->ctx.load(std::memory_order_acquire);
    if (!ctx) return 0;
    engine_call_t inner = *call;
    inner.ctx = ctx;
    return s->inner.handle(&inner, r, a);
}

void *swap_worker_start(void *ctx) {
    const engine_handler_t &h = swap_of(ctx)->inner;
    return h.worker_start ? h.worker_start(h.ctx) : nullptr;
}

void swap_worker_stop(void *ctx, void *state) {
    const engine_handler_t &h = swap_of(ctx)->inner;
    if (h.worker_stop) h.worker_stop(h.ctx, state);
}

void swap_worker_tick(const engine_call_t *call, bool worked) {
    const engine_handler_t &h = swap_of(call->ctx)->inner;
    engine_call_t inner = *call;
    inner.ctx = h.ctx;
    h.worker_tick(&inner, worked);
}

void swap_peer_event(void *ctx, int fd) {
    const engine_handler_t &h = swap_of(ctx)->inner;
    h.peer_event(h.ctx, fd);
}

void swap_worker_event(const engine_call_t *call, int fd) {
    const engine_handler_t &h = swap_of(call->ctx)->inner;
    engine_call_t inner = *call;
    inner.ctx = h.ctx;
    h.worker_event(&inner, fd);
}

void swap_worker_batch_end(const engine_call_t *call) {
    const engine_handler_t &h = swap_of(call->ctx)->inner;
    engine_call_t inner = *call;
    inner.ctx = h.ctx;
    h.worker_batch_end(&inner);
}

}  // namespace

engine_handler_t engine_swap_handler(engine_swap_handler_t *s) {
    engine_handler_t h{};
    h.name = s->inner.name;
    h.ctx = s;
    h.worker_start = s->inner.worker_start || s->inner.worker_stop ? swap_worker_start : nullptr;
    h.worker_stop = s->inner.worker_stop ? swap_worker_stop : nullptr;
    h.worker_tick = s->inner.worker_tick ? swap_worker_tick : nullptr;
    h.handle = swap_handle;
    h.peer_event = s->inner.peer_event ? swap_peer_event : nullptr;
    h.worker_event = s->inner.worker_event ? swap_worker_event : nullptr;
    h.worker_batch_end = s->inner.worker_batch_end ? swap_worker_batch_end : nullptr;
    return h;
}
