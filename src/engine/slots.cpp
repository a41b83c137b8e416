// Connection slots and their states: see engine_internal.h.
#include <errno.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "base/clock.h"
#include "engine/engine_internal.h"

namespace engine {

Engine g_engine;
thread_local int t_group = 0;

namespace {

bool client_register(Conn &c, int fd, int op) {
    epoll_event ev{};
    ev.events = kClientEvents | (c.out_reg ? EPOLLOUT : 0u);
    ev.data.u64 = static_cast<uint64_t>(kClientSeq) << 32 | static_cast<uint32_t>(fd);
    return epoll_ctl(g_engine.epfd[conn_group(c)], op, fd, &ev) == 0;
}

}  // namespace

namespace {

// Spent records, kept by the thread that ended them, so that a forwarded
// request (which always waits as a task) allocates nothing once the
// thread's pool is warm. Each keeps its path buffer.
struct PendingPool {
    static constexpr int kMax = 64;
    Pending *items[kMax];
    int n = 0;
    ~PendingPool() {
        while (n > 0) {
            Pending *p = items[--n];
            std::free(p->path);
            delete p;
        }
    }
};
thread_local PendingPool t_pool;

Pending *pending_new() {
    Pending *p;
    if (t_pool.n > 0) {
        p = t_pool.items[--t_pool.n];
        char *path = p->path;
        const size_t cap = p->path_cap;
        *p = Pending{};
        p->path = path;
        p->path_cap = cap;
    } else {
        p = new (std::nothrow) Pending{};
        if (!p) return nullptr;
    }
    p->file_fd = -1;
    return p;
}

void pending_release(Pending *p) {
    if (t_pool.n < PendingPool::kMax) {
        t_pool.items[t_pool.n++] = p;
        return;
    }
    std::free(p->path);
    delete p;
}

}  // namespace

Pending *suspend(Worker &w, Conn &c, Pending::Phase phase, bool keep, bool head_only) {
    if (!c.rq) {
        Pending *p = pending_new();
        if (!p) return nullptr;
        p->t0 = w.t0;
        p->bytes_in = request_bytes_in(w);
        p->handler = -1;
        const std::string_view m = request_method(w);
        const size_t mn = std::min(m.size(), sizeof p->method - 1);
        std::memcpy(p->method, m.data(), mn);
        p->method[mn] = '\0';
        p->has_path = w.parsed;
        // The texts of the access line, cut to what a line can show.
        constexpr size_t kTextMax = 8192;
        const std::string_view line = request_line(w).substr(0, kTextMax);
        const std::string_view referer = w.info.referer.substr(0, kTextMax);
        const std::string_view agent = w.info.user_agent.substr(0, kTextMax);
        const size_t plen = w.parsed ? std::strlen(w.req.path) : 0;
        const size_t n = plen + 1 + line.size() + referer.size() + agent.size();
        if (n > p->path_cap) {
            char *np = static_cast<char *>(std::realloc(p->path, n));
            if (!np) {
                pending_release(p);
                return nullptr;
            }
            p->path = np;
            p->path_cap = n;
        }
        char *o = p->path;
        if (plen > 0) std::memcpy(o, w.req.path, plen);
        o[plen] = '\0';
        o += plen + 1;
        for (const std::string_view t : {line, referer, agent}) {
            if (!t.empty()) std::memcpy(o, t.data(), t.size());
            o += t.size();
        }
        p->line_len = static_cast<uint32_t>(line.size());
        p->referer_len = static_cast<uint32_t>(referer.size());
        p->agent_len = static_cast<uint32_t>(agent.size());
        p->has_referer = w.info.has_referer;
        p->has_agent = w.info.has_user_agent;
        p->keep = keep;
        p->head_only = head_only;
        p->rid_len = w.rid_len;
        if (w.rid_len) std::memcpy(p->rid, w.rid, w.rid_len);
        c.rq = p;
    }
    c.rq->phase = phase;
    return c.rq;
}

void free_pending(Conn &c) {
    Pending *p = c.rq;
    if (!p) return;
    c.rq = nullptr;
    if (p->task) p->task->ops->cancel(p->task);
    if (p->file_fd >= 0) ::close(p->file_fd);
    std::free(p->head);
    std::free(p->body.buf);
    body_in_free(p->in);
    std::free(p->out);
    pending_release(p);
}

void close_conn(Conn &c, int fd) {
    log_unfinished(c);
    free_pending(c);
    h2_release(c);
    tls_release(c);
    engine_sink_h1_free(&c.sink);
    std::free(c.leftover);
    c.leftover = nullptr;
    c.leftover_len = 0;
    c.linger = 0;
    c.fresh = 0;
    c.peer_closed = 0;
    client_limit_give(c);
    std::atomic_ref<uint64_t>(c.tag).store(make_tag(c.seq, kFree), std::memory_order_release);
    g_engine.open.fetch_sub(1, std::memory_order_relaxed);
    ::close(fd);
}

void arm_begin(Conn &c, int64_t deadline, uint8_t wants) {
    c.seq++;
    if (c.seq == 0 || c.seq >= kClientSeq) c.seq = 1;
    std::atomic_ref<uint8_t>(c.wants).store(wants, std::memory_order_relaxed);
    std::atomic_ref<int64_t>(c.deadline).store(deadline, std::memory_order_relaxed);
    std::atomic_ref<uint64_t>(c.tag).store(make_tag(c.seq, kArming), std::memory_order_release);
}

// Pairs with client_event: either it sees this arming (its claim waits for
// the ARMED below), or this sees its events and has the kernel report the
// descriptor again. That is done while the slot is still ARMING: once ARMED,
// another worker may close the descriptor. relevant: the pending events that
// concern this arming.
void arm_done(Conn &c, int fd, bool add, uint32_t relevant) {
    std::atomic_ref<uint64_t> tag(c.tag);
    std::atomic_ref<uint32_t> pending(c.pending);
    bool ok = true;
    if (add) {
        pending.store(0, std::memory_order_seq_cst);
        ok = client_register(c, fd, EPOLL_CTL_ADD);
    } else if ((pending.load(std::memory_order_seq_cst) & relevant) != 0) {
        pending.store(0, std::memory_order_seq_cst);
        ok = client_register(c, fd, EPOLL_CTL_MOD);
    }
    if (!ok) {
        tag.store(make_tag(c.seq, kBusy), std::memory_order_relaxed);
        close_conn(c, fd);
        return;
    }
    tag.store(make_tag(c.seq, kArmed), std::memory_order_release);
}

void arm(Conn &c, int fd, int64_t deadline, bool add) {
    if (add) c.out_reg = 0;
    arm_begin(c, deadline, kWantsInput);
    arm_done(c, fd, add, ~0u);
}

// A wait for room to write is rare (the socket was full, or a long answer
// makes way for others), so the registration is renewed with EPOLLOUT each
// time, which also reports room that is there already.
void arm_output(Conn &c, int fd, int64_t deadline) {
    arm_begin(c, deadline, kWantsOutput);
    c.out_reg = 1;
    std::atomic_ref<uint32_t>(c.pending).fetch_or(EPOLLOUT, std::memory_order_seq_cst);
    arm_done(c, fd, false, EPOLLOUT | EPOLLERR | EPOLLHUP);
}

bool claim(Conn &c, uint32_t seq) {
    std::atomic_ref<uint64_t> tag(c.tag);
    const uint64_t armed = make_tag(seq, kArmed), arming = make_tag(seq, kArming);
    for (int spins = 0;; spins++) {
        uint64_t t = tag.load(std::memory_order_acquire);
        if (t == armed) {
            if (tag.compare_exchange_weak(t, make_tag(seq, kBusy), std::memory_order_acq_rel))
                return true;
            continue;
        }
        if (t != arming) return false;
        // The arming thread is between its epoll_ctl and the store of ARMED;
        // should it have been preempted there, let it run.
        if (spins < 64)
            __builtin_ia32_pause();
        else
            sched_yield();
    }
}

void finish(Conn &c, int fd, bool linger) {
    if (!linger) {
        close_conn(c, fd);
        return;
    }
    free_pending(c);
    h2_release(c);
    tls_release(c);  // its close notification goes first
    ::shutdown(fd, SHUT_WR);
    c.linger = 1;
    std::free(c.leftover);
    c.leftover = nullptr;
    c.leftover_len = 0;
    arm(c, fd, clock_now_ms() + kLingerMs, false);
}

void drain_linger(Worker &w, Conn &c, int fd) {
    for (int i = 0; i < 256; i++) {
        const ssize_t n = ::recv(fd, w.buf, w.buf_cap, 0);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            arm(c, fd, std::atomic_ref<int64_t>(c.deadline).load(std::memory_order_relaxed), false);
            return;
        }
        break;
    }
    close_conn(c, fd);
}

bool keep_leftover(Worker &w, Conn &c, int fd) {
    const size_t n = w.len - w.pos;
    if (n > 0) {
        // Only a request answered at once can leave bytes in w: the
        // connection's own leftover was taken into w when it was claimed.
        c.leftover = static_cast<char *>(std::malloc(n));
        if (!c.leftover) {
            close_conn(c, fd);
            return false;
        }
        std::memcpy(c.leftover, w.buf + w.pos, n);
        c.leftover_len = static_cast<uint32_t>(n);
    }
    w.len = w.pos = 0;
    return true;
}

void next_request(Worker &w, Conn &c, int fd, bool keep) {
    bool read_on = false;  // bytes may wait in the socket that no event will report
    if (c.rq && c.rq->in) {
        // A body answered before its end leaves the connection out of step.
        if (!body_in_done(c.rq->in)) {
            keep = false;
            c.linger = 1;
        }
        read_on = !body_in_drained(c.rq->in);
    }
    free_pending(c);
    if (!keep || stopping()) {
        finish(c, fd, c.linger || c.leftover != nullptr);
        return;
    }
    if (!c.leftover && !read_on) {
        if (c.peer_closed) {
            close_conn(c, fd);
            return;
        }
        tls_idle(c);
        arm(c, fd, clock_now_ms() + lim_of(limits().keepalive_timeout_ms), false);
        return;
    }
    c.head_start = clock_now_ms();
    serve(w, fd, c, 0);
}

}  // namespace engine
