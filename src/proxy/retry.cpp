// A rule's own waits, its total deadline and its retries: what decides
// whether a failed attempt is followed by another (see proxy_route_opts_t
// and proxy_retry_t). The rules of proxy_conclude_attempt come first: only
// a request they would send again is looked at here.
#include <cstring>
#include <string_view>

#include "base/log.h"
#include "proxy/exchange_internal.h"
#include "proxy/proxy.h"

namespace {

struct RetryName {
    std::string_view name;
    uint32_t bit;
};
constexpr RetryName kRetryNames[] = {
    {"connect", PROXY_RETRY_CONNECT}, {"timeout", PROXY_RETRY_TIMEOUT}, {"502", PROXY_RETRY_502},
    {"503", PROXY_RETRY_503},         {"504", PROXY_RETRY_504},
};

}  // namespace

uint32_t proxy_retry_bit(std::string_view name) {
    for (const RetryName &n : kRetryNames)
        if (n.name == name) return n.bit;
    return 0;
}

size_t proxy_retry_names(uint32_t on, char *out, size_t cap) {
    size_t len = 0;
    if (cap == 0) return 0;
    out[0] = '\0';
    for (const RetryName &n : kRetryNames) {
        if ((on & n.bit) == 0) continue;
        const size_t need = n.name.size() + (len > 0 ? 1 : 0);
        if (len + need >= cap) break;
        if (len > 0) out[len++] = '|';
        std::memcpy(out + len, n.name.data(), n.name.size());
        len += n.name.size();
        out[len] = '\0';
    }
    return len;
}

namespace exchange {

void ex_route_waits(proxy_exchange_t *x) {
    const proxy_route_opts_t *ro = x->route;
    x->read_ms = ro->read_timeout_ms > 0 ? ro->read_timeout_ms : x->io_ms;
    x->send_ms = ro->send_timeout_ms > 0 ? ro->send_timeout_ms : x->io_ms;
    if (ro->connect_timeout_ms > 0) x->connect_ms = ro->connect_timeout_ms;
    x->deadline_at = ro->deadline_ms > 0 ? x->started_ms + ro->deadline_ms : 0;
    x->fail_bit = 0;
    x->retry_status = false;
}

int64_t ex_deadline(const proxy_exchange_t *x, Phase phase, int64_t deadline) {
    if (x->deadline_at == 0 || phase == Phase::kTunnel) return deadline;
    return deadline < x->deadline_at ? deadline : x->deadline_at;
}

namespace {

// The rule's budget and list allow one more attempt after a failure of this kind.
bool retry_allowed(const proxy_exchange_t *x, uint32_t bit) {
    const proxy_route_opts_t *ro = x->route;
    if (!ro->retries_set) return true;
    const uint32_t on = ro->retry_on != 0 ? ro->retry_on : uint32_t{PROXY_RETRY_DEFAULT};
    return (on & bit) != 0 && x->result.attempts <= ro->retries;
}

bool deadline_passed(const proxy_exchange_t *x, int64_t now) {
    return x->deadline_at != 0 && now >= x->deadline_at;
}

}  // namespace

bool ex_may_go_on(proxy_exchange_t *x, int64_t now) {
    if (deadline_passed(x, now)) {
        log_warn("请求总时限 %d ms 已到，不再重试: %s", x->route->deadline_ms, x->path);
        // What the client is answered: the request ran out of time.
        x->result.timed_out = true;
        return false;
    }
    if (retry_allowed(x, x->fail_bit)) return true;
    log_debug("路由的重试规则不再重试: %s (第 %d 次尝试)", x->path, x->result.attempts);
    return false;
}

bool ex_retry_status(proxy_exchange_t *x, int status, int64_t now) {
    const proxy_route_opts_t *ro = x->route;
    uint32_t bit = 0;
    if (status == 502) bit = PROXY_RETRY_502;
    if (status == 503) bit = PROXY_RETRY_503;
    if (status == 504) bit = PROXY_RETRY_504;
    if (bit == 0 || !ro->retries_set || x->only != nullptr) return false;
    // Sent twice only where a failed attempt would be; nothing of this
    // answer (an interim head included) may have reached the client.
    if (!x->idempotent || x->upl.began || x->result.client_written || x->a.client_written ||
        x->a.head_bytes > 0)
        return false;
    if (!retry_allowed(x, bit) || deadline_passed(x, now)) return false;
    // Another pick must be there to make, else this answer is the best one.
    if (x->picks > x->rule->backend_count && x->last_resort) return false;
    log_info("后端 %s:%d 返回 %d，按路由规则重试: %s", x->b->host, x->b->port, status, x->path);
    x->retry_status = true;
    return true;
}

}  // namespace exchange
