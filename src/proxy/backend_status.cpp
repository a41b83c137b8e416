// A backend's run-time state for status pages: see proxy_backend_status in
// proxy.h. The report asks each owner for its part (the health lock's
// fields, the threads' kept connections, the shared slots) so that none of
// them needs to know of the others.
#include <cstring>

#include "proxy/keep.h"
#include "proxy/proxy.h"
#include "proxy/proxy_internal.h"

void proxy_backend_status(proxy_backend_t *backend, proxy_backend_status_t *out) {
    if (out == nullptr) return;
    memset(out, 0, sizeof *out);
    out->next_trial_in_ms = -1;
    if (backend == nullptr) return;
    proxy_health_status(backend, out);
    out->kept_idle = proxy_keep_idle_count(backend);
    proxy_pool_count(backend, &out->pool_in_use, &out->pool_idle);
}
