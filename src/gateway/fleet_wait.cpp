// A proxied request's wait for its fleet limit: see fleet_wait.h.
#include "gateway/fleet_wait.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "proxy/backend_head.h"

struct gateway_fleet_wait_t {
    std::atomic<int> refs{2};        // the task and the take
    std::atomic<int> state{0};       // kWaiting, kAnswered, kGone
    policy_fleet_answer_t answer{};  // written before state becomes kAnswered
    int efd = -1;
    policy_fleet_rule_t rule{};
    uint16_t key_len = 0;
    char key[POLICY_FLEET_KEY_MAX];
};

namespace {

constexpr int kWaiting = 0, kAnswered = 1, kGone = 2;
// The task keeps the take's deadline itself: the thread that made the take
// would notice it only at its next tick (within its 100 ms sweep).

thread_local bool t_no_watch = false;  // this worker cannot watch the store's socket

void unref(gateway_fleet_wait_t *t) {
    if (t->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (t->efd >= 0) close(t->efd);
    delete t;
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

int gateway_fleet_begin(const engine_call_t *call, const policy_fleet_rule_t *rule,
                        std::string_view key, gateway_fleet_wait_t **ticket, io_wait_t *wait,
                        policy_fleet_answer_t *answer) {
    *ticket = nullptr;
    if (key.size() > POLICY_FLEET_KEY_MAX) key = key.substr(0, POLICY_FLEET_KEY_MAX);
    if (t_no_watch || !policy_fleet_enabled()) {
        *answer = policy_fleet_local(rule, key, call->now_ms);
        return answer->verdict;
    }
    auto *t = new (std::nothrow) gateway_fleet_wait_t;
    const int efd = t ? eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC) : -1;
    if (efd < 0) {
        delete t;
        *answer = policy_fleet_local(rule, key, call->now_ms);
        return answer->verdict;
    }
    t->efd = efd;
    t->rule = *rule;
    t->key_len = static_cast<uint16_t>(key.size());
    std::memcpy(t->key, key.data(), key.size());
    const int v = policy_fleet_take(rule, key, call->now_ms, on_done, t, answer);
    gateway_fleet_tick(call);  // a new connection's socket is watched at once
    if (v != POLICY_FLEET_PENDING) {
        close(efd);
        delete t;
        return v;
    }
    *ticket = t;
    *wait = io_wait_t{};
    wait->fd = efd;
    wait->events = EPOLLIN;
    wait->deadline = call->now_ms + policy_fleet_deadline_ms();
    wait->backend = true;
    wait->fd_new = true;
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
}
