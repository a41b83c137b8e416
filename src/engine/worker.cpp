// Worker threads: each waits on its group's epoll instance and runs what
// the events call for (accepting, a client connection's next step, a task's
// step), sweeps time-outs, and ticks the handlers. Nothing a worker runs
// waits: the thread count is the worker count, whatever the peers do.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/clock.h"
#include "base/log.h"
#include "engine/engine_internal.h"

namespace engine {

namespace {

constexpr size_t kWorkerStack = 512 * 1024;
constexpr int kNotSentLowat = 128 * 1024;

// New connections taken per listener event. A plain one costs little before
// its request, so a burst is taken at once. A TLS one costs a handshake
// (hundreds of microseconds of the worker's time): taking many at once would
// put dozens of handshakes in front of the requests of the connections that
// have finished theirs. One at a time, the others wait in the listen queue
// and the worker takes the next one at its next turn, after what is ready.
constexpr int kAcceptBurst = 64;
constexpr int kAcceptBurstTls = 1;

// A group with this many more TLS handshakes under way than the least busy
// one is passed over (a handshake is a few hundred microseconds of work).
constexpr int kHandshakeSlack = 2;

// The group for a new connection: the groups in turn, so that long-lived
// connections spread evenly. A TLS one goes instead to the group with the
// fewest handshakes under way when its turn's group is behind by more than
// the slack: under a stream of new connections a worker that fell behind
// gets no more until it has caught up.
uint8_t pick_group(bool tls) {
    const int n = g_engine.ngroups;
    const unsigned turn = g_engine.next_group.fetch_add(1, std::memory_order_relaxed);
    int pick = static_cast<int>(turn % static_cast<unsigned>(n));
    if (!tls) return static_cast<uint8_t>(pick);
    const int mine = g_engine.group_handshakes[pick].n.load(std::memory_order_relaxed);
    int least = mine;
    int best = pick;
    for (int k = 0; k < n; k++) {
        const int v = g_engine.group_handshakes[k].n.load(std::memory_order_relaxed);
        if (v < least) {
            least = v;
            best = k;
        }
    }
    if (mine - least > kHandshakeSlack) pick = best;
    return static_cast<uint8_t>(pick);
}

// A worker takes several events from epoll at once; a long answer makes
// way while some of them still wait (events_waiting).
constexpr int kBatch = 32;
struct EventBatch {
    epoll_event ev[kBatch];
    int n = 0;
    int next = 0;
};
thread_local EventBatch t_batch;
thread_local bool t_worker = false;  // the thread is a worker

// An event of a client connection: the worker claims the connection when
// its arming waits for what the event reports; else the events stay pending
// for whoever arms it next.
void client_event(Worker &w, int fd, uint32_t events) {
    if (fd < 0 || static_cast<size_t>(fd) >= g_engine.conn_cap) return;
    Conn &c = g_engine.conns[fd];
    // A connection is registered in its own group's epoll only: an event
    // from another is stale (the descriptor was closed and reused meanwhile).
    if (conn_group(c) != t_group) return;
    std::atomic_ref<uint32_t> pending(c.pending);
    std::atomic_ref<uint64_t> tag(c.tag);
    pending.fetch_or(events | EPOLLIN, std::memory_order_seq_cst);
    for (int spins = 0;; spins++) {
        uint64_t t = tag.load(std::memory_order_seq_cst);
        const uint32_t state = static_cast<uint32_t>(t & 0xFFFFFFFFu);
        if (state == kArming) {
            // The arming thread is between its check of the pending events
            // and the store of ARMED; should it have been preempted there,
            // let it run.
            if (spins < 64)
                __builtin_ia32_pause();
            else
                sched_yield();
            continue;
        }
        if (state != kArmed) return;
        const uint8_t wants = std::atomic_ref<uint8_t>(c.wants).load(std::memory_order_relaxed);
        if (wants == kWantsNothing) return;
        if (wants == kWantsOutput && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) return;
        if (!tag.compare_exchange_weak(t, (t & ~uint64_t{0xFFFFFFFFu}) | kBusy,
                                       std::memory_order_acq_rel))
            continue;
        // Everything noted since the last claim: a hang-up reported while the
        // connection waited for room to write must not be lost.
        serve(w, fd, c, pending.exchange(0, std::memory_order_seq_cst) | events);
        return;
    }
}

void tick_handlers(Worker &w, int64_t now, bool worked) {
    const engine_config_t &cfg = *g_engine.cfg;
    for (int i = 0; i < cfg.handler_count; i++) {
        const engine_handler_t *h = cfg.handlers[i];
        if (!h->worker_tick) continue;
        engine_call_t call = make_call(w, h, i);
        call.now_ms = now;
        h->worker_tick(&call, worked);
    }
}

// Descriptors the handlers reported readable themselves (engine_worker_post).
struct Posts {
    static constexpr int kMax = 4096;
    int fd[kMax];
    int n = 0;
};
thread_local Posts t_posts;

// The batch is served: what the handlers gathered for it goes out.
void batch_end_handlers(Worker &w, int64_t now) {
    const engine_config_t &cfg = *g_engine.cfg;
    for (int i = 0; i < cfg.handler_count; i++) {
        const engine_handler_t *h = cfg.handlers[i];
        if (!h->worker_batch_end) continue;
        engine_call_t call = make_call(w, h, i);
        call.now_ms = now;
        h->worker_batch_end(&call);
    }
}

// The batch's events of descriptors the handlers' states watch go first:
// what they tell (a file changed) holds for every request read after them.
void worker_events(Worker &w) {
    EventBatch &b = t_batch;
    const engine_config_t &cfg = *g_engine.cfg;
    for (int i = b.next; i < b.n; i++) {
        const uint64_t d = b.ev[i].data.u64;
        if (d == kStopData || static_cast<uint32_t>(d >> 32) != kWorkerSeq) continue;
        b.ev[i].data.u64 = kTakenData;
        const int fd = static_cast<int>(d & 0xFFFFFFFFu);
        for (int k = 0; k < cfg.handler_count; k++) {
            const engine_handler_t *h = cfg.handlers[k];
            if (!h->worker_event) continue;
            engine_call_t call = make_call(w, h, k);
            h->worker_event(&call, fd);
        }
    }
}

void *worker_main(void *arg) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(arg);
    t_group = static_cast<int>(a & 0xFFFF);
    t_worker = true;
    std::atomic<uint64_t> &seen = g_engine.seen[a >> 16];
    const engine_config_t &cfg = *g_engine.cfg;
    Worker *w = new (std::nothrow) Worker;
    if (!w) {
        log_error("worker: out of memory");
        return nullptr;
    }
    w->len = w->pos = 0;
    w->buf_cap = 2 * head_limit();
    w->buf = static_cast<char *>(std::malloc(w->buf_cap));
    if (!w->buf) {
        log_error("worker: out of memory");
        delete w;
        return nullptr;
    }
    for (int i = 0; i < cfg.handler_count; i++) {
        const engine_handler_t *h = cfg.handlers[i];
        w->state[i] = h->worker_start ? h->worker_start(h->ctx) : nullptr;
    }
    EventBatch &b = t_batch;
    bool stop = false;
    while (!stop) {
        b.n = b.next = 0;
        // Done with everything read before this wait (engine_defer).
        seen.store(g_engine.epoch.load(std::memory_order_seq_cst), std::memory_order_seq_cst);
        // Posts not yet taken: the wait only looks at what is there.
        const int n = epoll_wait(g_engine.epfd[t_group], b.ev, kBatch, t_posts.n > 0 ? 0 : kSweepMs);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            log_error("epoll_wait: %s", strerror(errno));
            break;
        }
        b.n = n;
        // Posts join the batch as events of their descriptors, so that the
        // answers of one client connection's streams leave in one write.
        Posts &p = t_posts;
        int taken = 0;
        for (; taken < p.n && b.n < kBatch; taken++) {
            epoll_event &ev = b.ev[b.n++];
            ev.events = EPOLLIN;
            ev.data.u64 = static_cast<uint64_t>(kPeerSeq) << 32 | static_cast<uint32_t>(p.fd[taken]);
        }
        p.n -= taken;
        if (taken > 0 && p.n > 0)
            std::memmove(p.fd, p.fd + taken, sizeof p.fd[0] * static_cast<size_t>(p.n));
        const int64_t now = clock_now_ms();
        worker_fit(*w);
        maybe_sweep(*w, now);
        tick_handlers(*w, now, n > 0);
        worker_events(*w);
        while (b.next < b.n) {
            const epoll_event ev = b.ev[b.next++];
            const uint64_t d = ev.data.u64;
            if (d == kStopData) {
                stop = true;
                break;
            }
            const uint32_t seq = static_cast<uint32_t>(d >> 32);
            const int fd = static_cast<int>(d & 0xFFFFFFFFu);
            if (seq == kListenSeq)
                accept_ready(fd);
            else if (seq == kPeerSeq)
                peer_event(*w, fd, ev.events);
            else if (seq == kClientSeq)
                client_event(*w, fd, ev.events);
        }
        if (b.n > 0) batch_end_handlers(*w, now);
    }
    b.n = b.next = 0;
    seen.store(~uint64_t{0}, std::memory_order_seq_cst);
    for (int i = 0; i < cfg.handler_count; i++) {
        const engine_handler_t *h = cfg.handlers[i];
        if (h->worker_stop) h->worker_stop(h->ctx, w->state[i]);
    }
    std::free(w->buf);
    fields_free(*w);
    delete w;
    return nullptr;
}

}  // namespace

bool events_waiting() {
    return t_batch.next < t_batch.n;
}

uint32_t batch_take_peer(int pfd) {
    EventBatch &b = t_batch;
    uint32_t events = 0;
    for (int i = b.next; i < b.n; i++) {
        const uint64_t d = b.ev[i].data.u64;
        if (d == kStopData || static_cast<uint32_t>(d >> 32) != kPeerSeq ||
            static_cast<int>(d & 0xFFFFFFFFu) != pfd)
            continue;
        events |= b.ev[i].events;
        b.ev[i].data.u64 = kTakenData;
    }
    return events;
}

bool worker_watch(int fd) {
    if (!t_worker || g_engine.groups_shared || fd < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = static_cast<uint64_t>(kWorkerSeq) << 32 | static_cast<uint32_t>(fd);
    return epoll_ctl(g_engine.epfd[t_group], EPOLL_CTL_ADD, fd, &ev) == 0;
}

void worker_fit(Worker &w) {
    const size_t want = 2 * head_limit();
    if (w.buf_cap >= want) return;
    // A larger head limit came with a reload; a smaller one keeps the buffer.
    if (char *nb = static_cast<char *>(std::realloc(w.buf, want))) {
        w.buf = nb;
        w.buf_cap = want;
    }
}

void accept_ready(int index) {
    const engine_config_t &cfg = *g_engine.cfg;
    const Listener &l = g_engine.listeners[index];
    const int lfd = l.fd.load(std::memory_order_acquire);
    if (lfd < 0) return;  // removed by a reload since the event
    const bool tls = l.tls.load(std::memory_order_relaxed) && cfg.tls != nullptr;
    const uint32_t offered = l.handlers.load(std::memory_order_relaxed);
    const int burst = tls ? kAcceptBurstTls : kAcceptBurst;
    for (int k = 0; k < burst; k++) {
        sockaddr_storage ss;
        socklen_t sl = sizeof ss;
        const int fd =
            accept4(lfd, reinterpret_cast<sockaddr *>(&ss), &sl, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                static std::atomic<int64_t> last_warn{0};
                const int64_t now = clock_now_ms();
                if (now - last_warn.load(std::memory_order_relaxed) > 5000) {
                    last_warn.store(now, std::memory_order_relaxed);
                    log_warn("accept: %s", strerror(errno));
                }
                // The listener stays readable: give descriptors a moment to free up.
                usleep(10000);
            }
            return;
        }
        if (static_cast<size_t>(fd) >= g_engine.conn_cap || stopping() ||
            g_engine.open.load(std::memory_order_relaxed) >=
                limits().max_connections.load(std::memory_order_relaxed)) {
            ::close(fd);
            continue;
        }
        g_engine.open.fetch_add(1, std::memory_order_relaxed);
        int mf = g_engine.max_fd.load(std::memory_order_relaxed);
        while (fd > mf &&
               !g_engine.max_fd.compare_exchange_weak(mf, fd, std::memory_order_release)) {
        }
        Conn &c = g_engine.conns[fd];
        // Pairs with the release in close_conn: the previous owner of this
        // descriptor number is done with the slot (the kernel orders close
        // before accept, but the memory model needs the atomic to say so).
        (void)std::atomic_ref<uint64_t>(c.tag).load(std::memory_order_acquire);
        // Its address's share first: a connection refused costs no TLS state.
        if (!client_limit_take(c, reinterpret_cast<const sockaddr *>(&ss))) {
            g_engine.open.fetch_sub(1, std::memory_order_relaxed);
            ::close(fd);
            continue;
        }
        c.leftover = nullptr;
        c.leftover_len = 0;
        c.rq = nullptr;
        c.h2 = nullptr;
        std::atomic_ref<uint8_t>(c.h2_on).store(0, std::memory_order_relaxed);
        c.h2c = !tls && cfg.h2 && l.h2c.load(std::memory_order_relaxed);
        c.tls = nullptr;
        c.handshaking = 0;
        c.listener = static_cast<uint8_t>(index);
        c.offered = offered;
        c.io = engine_client_io_t{};
        if (tls) {
            c.tls = cfg.tls->accept(cfg.tls->ctx, fd);
            if (!c.tls) {
                g_engine.open.fetch_sub(1, std::memory_order_relaxed);
                ::close(fd);
                continue;
            }
            c.handshaking = 1;
        }
        c.fresh = 1;
        c.linger = 0;
        c.peer_closed = 0;
        c.head_start = clock_now_ms();
        std::memset(&c.addr, 0, sizeof c.addr);
        std::memcpy(&c.addr, &ss, std::min<size_t>(sl, sizeof c.addr));
        c.addr_len = sl;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A client that reads slowly or never holds at most this much of an
        // answer queued in the kernel beyond what is in flight: thousands of
        // them would otherwise take megabytes each, and the time to queue it.
        setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kNotSentLowat, sizeof kNotSentLowat);
        const uint8_t group = pick_group(c.handshaking != 0);
        std::atomic_ref<uint8_t>(c.group).store(group, std::memory_order_relaxed);
        if (c.handshaking) g_engine.group_handshakes[group].n.fetch_add(1, std::memory_order_relaxed);
        arm(c, fd, c.head_start + lim_of(limits().header_timeout_ms), true);
    }
}

bool start_worker(int group) {
    Engine &g = g_engine;
    if (g.nthreads >= kMaxWorkers) return false;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kWorkerStack);
    cpu_set_t one;
    if (g.pin) {
        CPU_ZERO(&one);
        CPU_SET(g.group_cpu[group], &one);
        pthread_attr_setaffinity_np(&attr, sizeof one, &one);
    }
    // The worker's index (for engine_defer) and its group.
    g.seen[g.nthreads].store(g.epoch.load(), std::memory_order_relaxed);
    void *arg = reinterpret_cast<void *>(static_cast<uintptr_t>(g.nthreads) << 16 |
                                         static_cast<uintptr_t>(group));
    int e = pthread_create(&g.threads[g.nthreads], &attr, worker_main, arg);
    if (e != 0 && g.pin) {
        // The CPU may not be ours to take after all: run unpinned then.
        pthread_attr_destroy(&attr);
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, kWorkerStack);
        e = pthread_create(&g.threads[g.nthreads], &attr, worker_main, arg);
    }
    pthread_attr_destroy(&attr);
    if (e != 0) return false;
    g.nthreads++;
    return true;
}

}  // namespace engine

using namespace engine;

bool engine_worker_watch(const engine_call_t *, int fd) {
    return worker_watch(fd);
}

bool engine_worker_post(const engine_call_t *, int fd) {
    if (!t_worker || g_engine.groups_shared || fd < 0) return false;
    Posts &p = t_posts;
    if (p.n >= Posts::kMax) return false;
    p.fd[p.n++] = fd;
    return true;
}

bool engine_worker_watch_out(const engine_call_t *, int fd, bool out) {
    if (!t_worker || g_engine.groups_shared || fd < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN | (out ? EPOLLOUT : 0u);
    ev.data.u64 = static_cast<uint64_t>(kWorkerSeq) << 32 | static_cast<uint32_t>(fd);
    return epoll_ctl(g_engine.epfd[t_group], EPOLL_CTL_MOD, fd, &ev) == 0;
}

void engine_stats(engine_stats_t *out) {
    out->open_connections = g_engine.open.load(std::memory_order_relaxed);
    out->requests = g_engine.requests.load(std::memory_order_relaxed);
    out->started_at = g_engine.started_at;
}
