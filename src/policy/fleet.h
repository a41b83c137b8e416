// Rate limits that hold for a fleet of gateways: the counts live in Redis
// (--limit-store redis://HOST:PORT[/DB]), one GCRA state per key, taken by
// an atomic script (EVALSHA). Each worker thread has its own connection,
// driven by that worker's event loop: commands of one loop pass go out in
// one write (pipelined), replies come back in order, and every take has a
// deadline. A store that is down, slow or refuses makes the take fall back
// to a local bucket of the same rate and burst (logged at most once a
// second, counted): never to no limit.
//
// Ownership: policy_fleet_configure copies the URL; rules are the caller's
// and must outlive the takes that use them. Threads: configure and
// shutdown run while no worker does; the rest runs on worker threads, each
// with its own connection (thread-local). A take's done callback runs on the
// thread that made the take, from its policy_fleet_readable or
// policy_fleet_tick, exactly once (unless the take answered at once).
// Failure is reported by return values; operators learn of it from the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#define POLICY_FLEET_DEADLINE_MS 50  // a take's wait for the store, by default
#define POLICY_FLEET_KEY_MAX 200     // of a key as the caller gives it

// A limit: rate requests per period with a burst of burst.
struct policy_fleet_rule_t {
    double per_second;  // > 0
    uint32_t burst;     // >= 1
};

enum policy_fleet_verdict_t {
    POLICY_FLEET_PENDING = 0,  // done will be called
    POLICY_FLEET_ALLOW = 1,
    POLICY_FLEET_REFUSE = 2,
};

struct policy_fleet_answer_t {
    int verdict;             // POLICY_FLEET_ALLOW or _REFUSE
    int64_t retry_after_ms;  // with _REFUSE: when the next one would pass
    bool local;              // the local bucket decided (the store could not)
};

using policy_fleet_done_t = void (*)(void *ctx, const policy_fleet_answer_t *answer);

// Sets the store ("redis://HOST:PORT[/DB]"; HOST a name or an address, IPv6
// in brackets) and the deadline of each take (0: the default). false, with
// the reason in err, when the URL is not one.
bool policy_fleet_configure(const char *url, int deadline_ms, char *err, size_t err_cap);
// Whether a store is configured.
bool policy_fleet_enabled(void);
// A take's deadline as configured.
int policy_fleet_deadline_ms(void);
// Takes one request's worth of key's limit. With no store, or none
// reachable right now: the local bucket answers at once. Else the take goes
// to the store and POLICY_FLEET_PENDING is returned: done(ctx, answer)
// comes on this thread once the reply is in, or with the local answer once
// the deadline has passed (noticed by the thread's next tick, at most
// 100 ms later) or the connection ends. A caller that stops waiting keeps
// ctx alive until then.
int policy_fleet_take(const policy_fleet_rule_t *rule, std::string_view key, int64_t now_ms,
                      policy_fleet_done_t done, void *ctx, policy_fleet_answer_t *answer);
// The local bucket's verdict alone (what a take falls back to).
policy_fleet_answer_t policy_fleet_local(const policy_fleet_rule_t *rule, std::string_view key,
                                         int64_t now_ms);

// The calling thread's store connection: its socket when it is new since
// the last call (the caller has its loop watch it for input, level-
// triggered), else -1.
int policy_fleet_new_fd(void);
// The socket is readable: replies are taken, their takes done.
void policy_fleet_readable(int fd, int64_t now_ms);
// After each wait of the thread's loop: what was queued goes out, a connect
// in progress is looked at, takes past their deadline fall back, and a
// store that is down is tried again (every 500 ms).
void policy_fleet_tick(int64_t now_ms);
// Closes the calling thread's connection (its pending takes fall back).
void policy_fleet_thread_end(void);

// Counts since the start (any thread).
struct policy_fleet_stats_t {
    uint64_t store_allowed;  // the store let them through
    uint64_t store_refused;  // the store refused them (429)
    uint64_t local_allowed;  // the local bucket, in the store's stead
    uint64_t local_refused;
    uint64_t fallbacks;  // takes the store did not answer in time or at all
    uint64_t connects;   // connections made to the store
};
void policy_fleet_stats(policy_fleet_stats_t *out);
// The store's URL as configured ("" none).
const char *policy_fleet_url(void);
