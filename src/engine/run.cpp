// The start and the graceful stop of the engine: see engine.h.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/clock.h"
#include "base/log.h"
#include "base/platform.h"
#include "engine/engine_internal.h"
#include "engine/listener.h"

using namespace engine;

namespace {

// SIGINT and SIGTERM (and SIGHUP, the reload, and SIGUSR1, the logs'
// reopening), blocked in every thread and read here: a signal the kernel
// hands to any thread waits in the signalfd for the main thread.
struct StopSignals {
    sigset_t set, old;
    int fd = -1;
    bool hangup = false;  // a SIGHUP came with the last wait
    bool usr1 = false;    // a SIGUSR1 came with the last wait
    StopSignals() {
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGHUP);
        sigaddset(&set, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &set, &old);
        fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    }
    ~StopSignals() {
        if (fd >= 0) ::close(fd);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    // Waits up to timeout_ms for a signal; true when a stop came (a SIGHUP
    // or SIGUSR1 alone sets its flag and returns false).
    bool wait(int timeout_ms) {
        hangup = usr1 = false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return false;
        signalfd_siginfo si;
        bool got = false;
        while (::read(fd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
            if (si.ssi_signo == SIGHUP)
                hangup = true;
            else if (si.ssi_signo == SIGUSR1)
                usr1 = true;
            else
                got = true;
        }
        return got;
    }
};

// Everything started by engine_run, torn down in reverse.
void teardown(bool joined_all) {
    Engine &g = g_engine;
    if (joined_all && g.conns) {
        const size_t hi = static_cast<size_t>(g.max_fd.load());
        for (size_t fd = 0; fd < g.conn_cap && fd <= hi; fd++) {
            Conn &c = g.conns[fd];
            if ((std::atomic_ref<uint64_t>(c.tag).load() & 0xFFFFFFFFu) != kFree)
                close_conn(c, static_cast<int>(fd));
        }
        munmap(g.conns, g.conn_cap * sizeof(Conn));
        g.conns = nullptr;
    }
    for (int i = 0; i < g.nlisten.load(); i++) {
        const int fd = g.listeners[i].fd.exchange(-1);
        if (fd >= 0) ::close(fd);
    }
    g.nlisten = 0;
    for (int i = 0; i < g.ngroups; i++) ::close(g.epfd[i]);
    g.ngroups = 0;
    if (g.stopfd >= 0) ::close(g.stopfd);
    g.stopfd = -1;
}

// The connection table, up to the hard limit of descriptors: 10000
// connections need more than the usual soft limit.
bool make_table() {
    Engine &g = g_engine;
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        const rlim_t want = std::min<rlim_t>(rl.rlim_max, 1u << 20);
        if (rl.rlim_cur < want) {
            rl.rlim_cur = want;
            setrlimit(RLIMIT_NOFILE, &rl);
        }
        getrlimit(RLIMIT_NOFILE, &rl);
    }
    g.conn_cap = std::max<size_t>(1024, std::min<rlim_t>(rl.rlim_cur, 1u << 20));
    // Zero pages: a slot costs memory only once its descriptor number is used.
    void *table = mmap(nullptr, g.conn_cap * sizeof(Conn), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (table == MAP_FAILED) {
        log_error("connection table: %s", strerror(errno));
        return false;
    }
    g.conns = static_cast<Conn *>(table);
    client_limit_setup(g.cfg->max_connections_per_client,
                       std::min<size_t>(g.conn_cap, static_cast<size_t>(std::max(1, g.cfg->max_connections))));
    return true;
}

// One epoll instance per base worker. With one worker for each CPU the
// process may use, each group keeps to its own CPU, so the packets of a
// connection never race each other between two CPUs' network queues, and
// its data stays in one cache.
bool make_groups(int nworkers) {
    Engine &g = g_engine;
    for (int i = 0; i < std::min(nworkers, kMaxGroups); i++) {
        const int ep = epoll_create1(EPOLL_CLOEXEC);
        if (ep < 0) return false;
        g.epfd[g.ngroups++] = ep;
    }
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) == nworkers &&
        nworkers <= kMaxGroups) {
        int k = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && k < nworkers; cpu++)
            if (CPU_ISSET(cpu, &allowed)) g.group_cpu[k++] = cpu;
        g.pin = k == nworkers;
    }
    g.stopfd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return g.stopfd >= 0;
}

// Registers listener slot i's socket in every group; false (none left
// registered) when the kernel refuses.
bool listen_register(int fd, int slot) {
    Engine &g = g_engine;
    // A new connection wakes one group, whichever waits; accepted
    // connections are dealt to the groups in turn (see accept_ready).
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.u64 = static_cast<uint64_t>(kListenSeq) << 32 | static_cast<uint32_t>(slot);
    for (int k = 0; k < g.ngroups; k++) {
        if (epoll_ctl(g.epfd[k], EPOLL_CTL_ADD, fd, &ev) == 0) continue;
        // Kernels before 4.5 know no EPOLLEXCLUSIVE: every group wakes then.
        epoll_event plain = ev;
        plain.events = EPOLLIN;
        if (epoll_ctl(g.epfd[k], EPOLL_CTL_ADD, fd, &plain) != 0) {
            for (int j = 0; j < k; j++) epoll_ctl(g.epfd[j], EPOLL_CTL_DEL, fd, nullptr);
            return false;
        }
    }
    return true;
}

void listen_fill(int slot, int fd, const char *spec, const char *shown, bool tls, bool h2c,
                 uint32_t handlers) {
    Listener &l = g_engine.listeners[slot];
    // Texts that do not fit are cut (they are only compared and shown).
    auto copy = [](char *dst, size_t cap, const char *src) {
        const size_t n = strnlen(src, cap - 1);
        std::memcpy(dst, src, n);
        dst[n] = '\0';
    };
    copy(l.spec, sizeof l.spec, spec);
    copy(l.shown, sizeof l.shown, shown);
    l.tls.store(tls, std::memory_order_relaxed);
    l.h2c.store(h2c, std::memory_order_relaxed);
    l.handlers.store(handlers, std::memory_order_relaxed);
    l.fd.store(fd, std::memory_order_release);
}

// Binds every listener and registers it in every group. 0, or the exit status.
int open_listeners(char (*shown)[80]) {
    Engine &g = g_engine;
    const engine_config_t &cfg = *g.cfg;
    const int nl = cfg.listen_count;
    for (int i = 0; i < nl; i++) {
        const int fd = engine_open_listener(cfg.listen[i], shown[i], sizeof shown[i]);
        if (fd < 0) return fd == -2 ? 2 : 1;
        listen_fill(i, fd, cfg.listen[i], shown[i], cfg.listen_tls[i], cfg.listen_h2c[i],
                    cfg.listen_handlers[i]);
        g.nlisten = i + 1;
        if (!listen_register(fd, i)) {
            log_error("epoll: %s", strerror(errno));
            return 1;
        }
    }
    return 0;
}

void close_later(void *arg) {
    ::close(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
}

// Whether spec names the address listener l is bound to. Pass 0: the same
// text and the same kind (TLS or plain); 1: the same host with the port the
// kernel gave l for port 0; 2: the same text.
bool same_address(const Listener &l, const char *spec, bool tls, int pass) {
    if (pass != 1)
        return std::strcmp(l.spec, spec) == 0 && (pass == 2 || l.tls.load() == tls);
    std::string_view h1, h2;
    uint16_t p1, p2;
    bool v1, v2;
    if (!engine_split_listen(l.spec, &h1, &p1, &v1) || !engine_split_listen(spec, &h2, &p2, &v2))
        return false;
    if (h1 != h2 || v1 != v2 || p2 == 0) return false;
    std::string_view bh;
    uint16_t bound;
    bool bv;
    return engine_split_listen(l.shown, &bh, &bound, &bv) && bound == p2;
}

// Requests still running past the drain time: cut their clients off so that
// what waits on them ends now.
void cut_off_busy() {
    Engine &g = g_engine;
    log_warn("drain time over: closing %d connections", g.open.load());
    const int hi = g.max_fd.load();
    for (int fd = 0; fd <= hi && static_cast<size_t>(fd) < g.conn_cap; fd++) {
        const uint64_t t =
            std::atomic_ref<uint64_t>(g.conns[fd].tag).load(std::memory_order_acquire);
        if ((t & 0xFFFFFFFFu) == kBusy) ::shutdown(fd, SHUT_RDWR);
    }
}

// Wakes every worker for the end and waits for them. false when one did not
// stop in time.
bool stop_workers() {
    Engine &g = g_engine;
    uint64_t one = 1;
    const ssize_t wr = ::write(g.stopfd, &one, sizeof one);
    (void)wr;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kStopData;
    for (int k = 0; k < g.ngroups; k++) epoll_ctl(g.epfd[k], EPOLL_CTL_ADD, g.stopfd, &ev);
    bool joined_all = true;
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 5;
    for (int i = 0; i < g.nthreads; i++)
        if (pthread_timedjoin_np(g.threads[i], nullptr, &until) != 0) joined_all = false;
    return joined_all;
}

// The graceful stop: no new connections, idle ones closed, requests in
// progress get the drain time; a second signal cuts it short.
void drain(StopSignals &signals) {
    Engine &g = g_engine;
    log_info("stopping: %d connections open", g.open.load());
    g.stopping.store(true);
    for (int i = 0; i < g.nlisten.load(); i++) {
        const int fd = g.listeners[i].fd.load();
        if (fd < 0) continue;
        for (int k = 0; k < g.ngroups; k++) epoll_ctl(g.epfd[k], EPOLL_CTL_DEL, fd, nullptr);
        ::shutdown(fd, SHUT_RD);
    }
    const int64_t end = clock_now_ms() + lim_of(g.lim.drain_timeout_ms);
    for (;;) {
        sweep(true, nullptr, false);
        if (g.open.load() == 0 || clock_now_ms() >= end) break;
        if (signals.wait(20)) break;
    }
    if (g.open.load() > 0) sweep(true, nullptr, true);
    if (g.open.load() > 0) cut_off_busy();
}

}  // namespace

int engine_run(const engine_config_t *config) {
    Engine &g = g_engine;
    g.cfg = config;
    engine_apply(config);
    signal(SIGPIPE, SIG_IGN);
    // Before any thread starts, so that every thread inherits the mask.
    StopSignals signals;
    if (signals.fd < 0) {
        log_error("signalfd: %s", strerror(errno));
        return 1;
    }
    const int nworkers =
        std::min(config->workers > 0 ? config->workers : tarvel_cpu_count(), kMaxWorkers);
    memory_setup(nworkers);
    if (!make_table()) return 1;
    if (!make_groups(nworkers)) {
        log_error("epoll/eventfd: %s", strerror(errno));
        teardown(true);
        return 1;
    }
    char shown[ENGINE_MAX_LISTEN][80];
    if (const int r = open_listeners(shown)) {
        teardown(true);
        return r;
    }
    g.started_at = time(nullptr);
    for (int k = 0; k < kMaxGroups; k++) g.announced[k].store(g.generation.load());
    g.groups_shared = nworkers > g.ngroups;
    while (g.nthreads < nworkers && start_worker(g.nthreads % g.ngroups)) {
    }
    const int started = g.nthreads;
    if (started == 0) {
        log_error("no worker thread could be started");
        teardown(true);
        return 1;
    }
    g.running.store(true);
    if (config->started) config->started(config->started_arg);
    for (int i = 0; i < config->listen_count; i++) std::printf("listening on %s\n", shown[i]);
    std::fflush(stdout);
    log_info("%s %s: %d workers, %d listeners", config->program, config->version, started,
             config->listen_count);

    // Deferred work is looked at often while some waits.
    bool waiting = false;
    while (!signals.wait(waiting ? 100 : 1000)) {
        if (signals.usr1 && config->reopen_logs)
            config->reopen_logs(engine_hook_arg(config, config->reopen_logs_arg));
        if (signals.hangup) {
            if (config->reload) {
                config->reload(engine_hook_arg(config, config->reload_arg));
            } else {
                log_info("SIGHUP: nothing to reload");
            }
        }
        waiting = run_deferred(false);
    }
    if (config->stopping) config->stopping(engine_hook_arg(config, config->stopping_arg));
    drain(signals);
    if (!stop_workers()) {
        // A worker is stuck in a wait that no stop can cut short; the
        // process ends without it.
        log_warn("a worker did not stop in time; exiting without it");
        if (config->stopped) config->stopped(engine_hook_arg(config, config->stopped_arg), false);
        teardown(false);
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(0);
    }
    g.running.store(false);
    teardown(true);
    if (config->stopped) config->stopped(engine_hook_arg(config, config->stopped_arg), true);
    run_deferred(true);
    log_info("stopped");
    return 0;
}

int engine_listener_port(int index) {
    const Engine &g = g_engine;
    if (index < 0 || index >= ENGINE_MAX_LISTEN) return 0;
    const int fd = g.listeners[index].fd.load(std::memory_order_acquire);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    return 0;
}

void engine_apply(const engine_config_t *config) {
    Limits &l = g_engine.lim;
    g_engine.generation.fetch_add(1, std::memory_order_relaxed);
    l.max_connections.store(config->max_connections, std::memory_order_relaxed);
    l.header_timeout_ms.store(config->header_timeout_ms, std::memory_order_relaxed);
    l.keepalive_timeout_ms.store(config->keepalive_timeout_ms, std::memory_order_relaxed);
    l.io_timeout_ms.store(config->io_timeout_ms, std::memory_order_relaxed);
    l.drain_timeout_ms.store(config->drain_timeout_ms, std::memory_order_relaxed);
    l.max_body.store(config->max_body, std::memory_order_relaxed);
    l.max_head.store(config->max_head, std::memory_order_relaxed);
    l.max_header_lines.store(config->max_header_lines, std::memory_order_relaxed);
    l.access_log.store(config->access_log, std::memory_order_relaxed);
    const char *now = l.tls_answer_header.load(std::memory_order_relaxed);
    const char *want = config->tls_answer_header && *config->tls_answer_header
                           ? config->tls_answer_header
                           : nullptr;
    if ((now == nullptr) != (want == nullptr) || (now && std::strcmp(now, want) != 0)) {
        char *copy = want ? strdup(want) : nullptr;
        if (want && !copy) return;  // out of memory: the old line stays
        l.tls_answer_header.store(copy, std::memory_order_release);
        // A worker may be copying the old line into a head right now.
        if (now) engine_defer([](void *p) { std::free(p); }, const_cast<char *>(now));
    }
}

int engine_listen_update(const char *const *listen, const bool *tls, const uint32_t *handlers,
                         int count, int *index_out, char *err, size_t err_cap,
                         const bool *h2c) {
    Engine &g = g_engine;
    if (count < 0 || count > ENGINE_MAX_LISTEN) {
        std::snprintf(err, err_cap, "at most %d listeners", ENGINE_MAX_LISTEN);
        return 2;
    }
    const int used = g.nlisten.load();
    // Which running listener each address keeps (-1: a new one).
    int slot_of[ENGINE_MAX_LISTEN];
    bool taken[ENGINE_MAX_LISTEN] = {};
    for (int pass = 0; pass < 3; pass++) {
        for (int j = 0; j < count; j++) {
            if (pass == 0) slot_of[j] = -1;
            if (slot_of[j] >= 0) continue;
            for (int s = 0; s < used; s++) {
                if (taken[s] || g.listeners[s].fd.load() < 0) continue;
                if (!same_address(g.listeners[s], listen[j], tls && tls[j], pass)) continue;
                slot_of[j] = s;
                taken[s] = true;
                break;
            }
        }
    }
    // New ones are opened first: when one fails, nothing has changed.
    int opened[ENGINE_MAX_LISTEN];
    char shown[ENGINE_MAX_LISTEN][80];
    bool reserved[ENGINE_MAX_LISTEN] = {};
    int result = 0;
    for (int j = 0; j < count; j++) opened[j] = -1;
    for (int j = 0; j < count; j++) {
        if (slot_of[j] >= 0) continue;
        int free_slot = -1;
        for (int s = 0; s < ENGINE_MAX_LISTEN && free_slot < 0; s++)
            if (g.listeners[s].fd.load() < 0 && !reserved[s]) free_slot = s;
        if (free_slot < 0) {
            std::snprintf(err, err_cap, "no room for listener %s (at most %d at once)", listen[j],
                          ENGINE_MAX_LISTEN);
            result = 1;
            break;
        }
        const int fd = engine_open_listener(listen[j], shown[j], sizeof shown[j], err, err_cap);
        if (fd < 0) {
            result = fd == -2 ? 2 : 1;
            break;
        }
        opened[j] = fd;
        reserved[free_slot] = true;
        slot_of[j] = free_slot;
        if (!listen_register(fd, free_slot)) {
            std::snprintf(err, err_cap, "epoll: %s", strerror(errno));
            result = 1;
            break;
        }
    }
    if (result != 0) {
        for (int j = 0; j < count; j++) {
            if (opened[j] < 0) continue;
            for (int k = 0; k < g.ngroups; k++)
                epoll_ctl(g.epfd[k], EPOLL_CTL_DEL, opened[j], nullptr);
            ::close(opened[j]);
        }
        return result;
    }
    // Those that no address keeps leave every group, then close once no
    // worker can be accepting on them.
    for (int s = 0; s < used; s++) {
        const int fd = g.listeners[s].fd.load();
        if (fd < 0 || taken[s]) continue;
        for (int k = 0; k < g.ngroups; k++) epoll_ctl(g.epfd[k], EPOLL_CTL_DEL, fd, nullptr);
        g.listeners[s].fd.store(-1, std::memory_order_release);
        ::shutdown(fd, SHUT_RD);  // new connections are refused from now on
        log_info("listener closed: %s", g.listeners[s].shown);
        engine_defer(close_later, reinterpret_cast<void *>(static_cast<intptr_t>(fd)));
    }
    int top = 0;
    for (int j = 0; j < count; j++) {
        const int s = slot_of[j];
        const bool t = tls && tls[j];
        const uint32_t h = handlers ? handlers[j] : 0;
        const bool hc = h2c && h2c[j];
        if (opened[j] >= 0) {
            listen_fill(s, opened[j], listen[j], shown[j], t, hc, h);
            std::printf("listening on %s\n", shown[j]);
        } else {
            g.listeners[s].tls.store(t, std::memory_order_relaxed);
            g.listeners[s].h2c.store(hc, std::memory_order_relaxed);
            g.listeners[s].handlers.store(h, std::memory_order_relaxed);
        }
        if (index_out) index_out[j] = s;
    }
    std::fflush(stdout);
    for (int s = 0; s < ENGINE_MAX_LISTEN; s++)
        if (g.listeners[s].fd.load() >= 0) top = s + 1;
    g.nlisten.store(top);
    return 0;
}
