// A proxied request's wait for its fleet limit: see fleet_wait.h.
#include "gateway/fleet_wait.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "gateway/policy_handler.h"
#include "proxy/backend_head.h"

struct gateway_fleet_wait_t {
    std::atomic<int> refs{2};        // the task and the take
    std::atomic<int> state{0};       // kWaiting, kAnswered, kGone
    policy_fleet_answer_t answer{};  // written before state becomes kAnswered
    int efd = -1;
    bool waited = false;  // efd was handed out for waiting before (it is in the poller)
    const void *owner = nullptr;            // the pool of the worker that made it
    gateway_fleet_wait_t *next = nullptr;   // in that pool
    policy_fleet_rule_t rule{};
    uint16_t key_len = 0;
    char key[POLICY_FLEET_KEY_MAX];
};

namespace {

constexpr int kWaiting = 0, kAnswered = 1, kGone = 2;
// The task keeps the take's deadline itself: the thread that made the take
// would notice it only at its next tick (within its 100 ms sweep).

thread_local bool t_no_watch = false;  // this worker cannot watch the store's socket

// Spent tickets, kept with their eventfds by the worker that made them, so
// that a wait costs neither an allocation nor a new descriptor. A ticket
// goes back only on its own worker (whose loop has its eventfd registered
// already: its next wait needs no epoll_ctl); one that ends elsewhere, or
// beyond kPoolMax, is closed. The eventfd is not read empty between uses:
// the poller reports each write anew (edge-triggered), a stale count only
// makes it readable, and the task goes by the ticket's state, not by what
// the descriptor says.
constexpr size_t kPoolMax = 64;
struct Pool {
    gateway_fleet_wait_t *free = nullptr;
    size_t n = 0;
    bool closed = false;  // the worker stopped
};
thread_local Pool t_pool;

void destroy(gateway_fleet_wait_t *t) {
    if (t->efd >= 0) close(t->efd);
    delete t;
}

void unref(gateway_fleet_wait_t *t) {
    if (t->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    Pool &p = t_pool;
    if (t->owner != &p || p.closed || p.n >= kPoolMax) {
        destroy(t);
        return;
    }
    t->next = p.free;
    p.free = t;
    p.n++;
}

// A ticket for a new wait: a spent one of this worker's, or a new one.
gateway_fleet_wait_t *ticket_new() {
    Pool &p = t_pool;
    if (gateway_fleet_wait_t *t = p.free) {
        p.free = t->next;
        p.n--;
        t->refs.store(2, std::memory_order_relaxed);
        t->state.store(kWaiting, std::memory_order_relaxed);
        t->answer = policy_fleet_answer_t{};
        return t;
    }
    auto *t = new (std::nothrow) gateway_fleet_wait_t;
    if (t == nullptr) return nullptr;
    t->efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (t->efd < 0) {
        delete t;
        return nullptr;
    }
    t->owner = &p;
    return t;
}

// A ticket whose take answered at once: back to the pool unused.
void ticket_unused(gateway_fleet_wait_t *t) {
    t->refs.store(1, std::memory_order_relaxed);
    unref(t);
}

void on_done(void *ctx, const policy_fleet_answer_t *answer) {
    auto *t = static_cast<gateway_fleet_wait_t *>(ctx);
    t->answer = *answer;
    int expected = kWaiting;
    if (t->state.compare_exchange_strong(expected, kAnswered, std::memory_order_acq_rel)) {
        const uint64_t one = 1;
        (void)!write(t->efd, &one, sizeof one);
    }
    unref(t);
}

}  // namespace

size_t gateway_fleet_key(const char *host, const char *prefix, std::string_view client, char *out,
                         size_t cap) {
    const int n = std::snprintf(out, cap, "tarvel:%s%s|%.*s", host, prefix,
                                static_cast<int>(client.size()), client.data());
    if (n < 0) return 0;
    return static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : cap - 1;
}


size_t gateway_fleet_request_key(const gateway_fleet_key_t &k, const gateway_proxy_t *gp,
                                 const gateway_route_t &route, const engine_request_t *r,
                                 char *out) {
    const char *host = route.table->host;
    const char *prefix = route.table->config.rules[route.rule].prefix;
    constexpr size_t cap = POLICY_FLEET_KEY_MAX + 1;
    std::string_view value;
    switch (k.by) {
        case GATEWAY_FLEET_BY_CLIENT: {
            char who[64];
            const size_t n = gateway_policy_client_text(gp, r, who, sizeof who);
            return gateway_fleet_key(host, prefix, std::string_view(who, n), out, cap);
        }
        case GATEWAY_FLEET_BY_ROUTE: {
            const int n = std::snprintf(out, cap, "tarvel:%s%s|route", host, prefix);
            return n < 0 ? 0 : std::min(static_cast<size_t>(n), cap - 1);
        }
        case GATEWAY_FLEET_BY_HEADER: {
            const http_field_t *f = r->fields ? http_fields_find(&r->fields->fields, k.name) : nullptr;
            if (!f) return 0;
            value = f->value;
            break;
        }
        default:
            if (!r->fields || !http_cookie_find(&r->fields->fields, k.name, &value)) return 0;
            break;
    }
    const int n = std::snprintf(out, cap, "tarvel:%s%s|%s:%s|%.*s", host, prefix,
                                k.by == GATEWAY_FLEET_BY_HEADER ? "header" : "cookie", k.name,
                                static_cast<int>(value.size()), value.data());
    return n < 0 ? 0 : std::min(static_cast<size_t>(n), cap - 1);
}

int gateway_fleet_begin(const engine_call_t *call, const policy_fleet_rule_t *rule,
                        std::string_view key, gateway_fleet_wait_t **ticket, io_wait_t *wait,
                        policy_fleet_answer_t *answer) {
    *ticket = nullptr;
    if (key.size() > POLICY_FLEET_KEY_MAX) key = key.substr(0, POLICY_FLEET_KEY_MAX);
    if (t_no_watch || !policy_fleet_enabled()) {
        *answer = policy_fleet_local(rule, key, call->now_ms);
        return answer->verdict;
    }
    gateway_fleet_wait_t *t = ticket_new();
    if (t == nullptr) {
        *answer = policy_fleet_local(rule, key, call->now_ms);
        return answer->verdict;
    }
    t->rule = *rule;
    t->key_len = static_cast<uint16_t>(key.size());
    std::memcpy(t->key, key.data(), key.size());
    const int v = policy_fleet_take(rule, key, call->now_ms, on_done, t, answer);
    gateway_fleet_tick(call);  // a new connection's socket is watched at once
    if (v != POLICY_FLEET_PENDING) {
        ticket_unused(t);
        return v;
    }
    *ticket = t;
    *wait = io_wait_t{};
    wait->fd = t->efd;
    wait->events = EPOLLIN;
    wait->deadline = call->now_ms + policy_fleet_deadline_ms();
    wait->backend = true;
    wait->fd_new = !t->waited;
    t->waited = true;
    return POLICY_FLEET_PENDING;
}

bool gateway_fleet_answered(const gateway_fleet_wait_t *t) {
    return t->state.load(std::memory_order_acquire) == kAnswered;
}

policy_fleet_answer_t gateway_fleet_end(gateway_fleet_wait_t *t, int64_t now_ms) {
    int expected = kWaiting;
    policy_fleet_answer_t a;
    if (t->state.compare_exchange_strong(expected, kGone, std::memory_order_acq_rel)) {
        // The store's answer has not come: the local limit decides.
        a = policy_fleet_local(&t->rule, std::string_view(t->key, t->key_len), now_ms);
    } else {
        a = t->answer;
    }
    unref(t);
    return a;
}

void gateway_fleet_drop(gateway_fleet_wait_t *t) {
    int expected = kWaiting;
    t->state.compare_exchange_strong(expected, kGone, std::memory_order_acq_rel);
    unref(t);
}

void gateway_fleet_tick(const engine_call_t *call) {
    if (!policy_fleet_enabled()) return;
    policy_fleet_tick(call->now_ms);
    const int fd = policy_fleet_new_fd();
    if (fd >= 0 && !engine_worker_watch(call, fd)) {
        // Its replies would never be read here: this worker does without.
        t_no_watch = true;
        policy_fleet_thread_end();
    }
}

void gateway_fleet_event(const engine_call_t *call, int fd) {
    policy_fleet_readable(fd, call->now_ms);
}

void gateway_fleet_worker_stop(void) {
    policy_fleet_thread_end();
    Pool &p = t_pool;
    p.closed = true;
    while (gateway_fleet_wait_t *t = p.free) {
        p.free = t->next;
        destroy(t);
    }
    p.n = 0;
}
