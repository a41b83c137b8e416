// The proxy's shared HTTP/2 connections in the worker's wait: see h2_watch.h.
#include "gateway/h2_watch.h"

#include "proxy/h2_pool.h"

namespace {

thread_local const engine_call_t *t_call = nullptr;

bool watch(void *, int fd) { return t_call != nullptr && engine_worker_watch(t_call, fd); }

bool want_out(void *, int fd, bool out) {
    return t_call != nullptr && engine_worker_watch_out(t_call, fd, out);
}

bool post(void *, int fd) { return t_call != nullptr && engine_worker_post(t_call, fd); }

// The proxy handler ends each batch with proxy_h2_pool_batch_end.
constexpr proxy_h2_watcher_t kWatcher = {watch, want_out, nullptr, true, post};

}  // namespace

void gateway_h2_watch(const engine_call_t *call) {
    if (t_call == nullptr) proxy_h2_set_watcher(&kWatcher);
    t_call = call;
}
