// What one attempt through a backend comes to for the request and for the
// backend's health: see proxy_conclude_attempt in proxy_internal.h.
#include <cerrno>
#include <cstddef>

#include "base/log.h"
#include "proxy/proxy_internal.h"

bool proxy_conclude_attempt(proxy_result_t *r, const char *method, bool idempotent,
                            bool keep_alive, const proxy_rule_t *rule, proxy_backend_t *b,
                            const proxy_attempt_t &a, bool ok, uint32_t *spent, int *ret) {
    r->status = a.status;
    r->bytes += a.bytes;
    if (a.client_written) r->head_bytes += a.head_bytes;
    r->client_written = r->client_written || a.client_written;
    *ret = 0;
    if (a.rejected) {
        r->rejected = true;
        return true;
    }
    if (a.local_failure) {
        // Every other backend would need a descriptor too.
        r->local_failure = true;
        r->timed_out = false;
        r->status = 0;
        return true;
    }
    if (ok) {
        proxy_update_health(b, true);
        r->backend = b;
        r->timed_out = false;
        const bool keep = keep_alive && a.client_keep;
        r->client_close = !keep;
        *ret = keep ? 1 : 0;
        return true;
    }
    if (a.client_gone) {
        // The backend did its part; the client is not to be answered.
        proxy_update_health(b, true);
        r->backend = b;
        r->timed_out = false;
        r->client_close = true;
        r->cut = r->client_written;
        return true;
    }
    if (a.backend_failed) proxy_health_record(b, false, false, a.cause);
    r->timed_out = a.timed_out;
    if (a.client_written) {
        // A second answer would follow the cut first one.
        r->backend = b;
        r->client_close = true;
        r->cut = true;
        return true;
    }
    r->status = 0;
    if (a.request_sent && !idempotent) {
        log_warn("%s 请求已发送到后端 %s:%d，失败后不再重发", method, b->host, b->port);
        return true;
    }
    if (a.request_sent && a.timed_out) {
        // It got the request and let it wait out the whole time-out: sent
        // again, it would most likely hold the client as long once more.
        const ptrdiff_t i = b - rule->backends;
        if (i >= 0 && i < PROXY_MAX_BACKENDS) *spent |= 1u << i;
        log_warn("请求在后端 %s:%d 超时，不再重发到该后端", b->host, b->port);
    }
    return false;
}

// Why a connect failed, from its errno.
const char *proxy_connect_cause(int err) {
    switch (err) {
        case ECONNREFUSED:
            return "connection refused";
        case ETIMEDOUT:
            return "connect time-out";
        case EHOSTUNREACH:
        case ENETUNREACH:
            return "host unreachable";
        default:
            return "connect failed";
    }
}
