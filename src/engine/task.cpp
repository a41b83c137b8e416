// Handlers' tasks: a request that waits on a descriptor of its own (a
// backend connection) or for room at the client, stepped by whichever worker
// of the connection's group gets the event.
//
// A task's own descriptor is registered once, edge-triggered, with events
// that name it; its slot in the table says which client connection and
// arming they belong to, so the claim of the client's slot decides who
// steps the task and no epoll_ctl is needed per wait. Events that come while
// nobody can take them are kept in the slot for the next arming.
#include <errno.h>

#include "base/clock.h"
#include "base/log.h"
#include "engine/engine_internal.h"

namespace engine {

bool peer_register(const Conn &c, int pfd, int op) {
    epoll_event ev{};
    ev.events = kPeerEvents;
    ev.data.u64 = static_cast<uint64_t>(kPeerSeq) << 32 | static_cast<uint32_t>(pfd);
    return epoll_ctl(g_engine.epfd[conn_group(c)], op, pfd, &ev) == 0;
}

int handler_index(const engine_handler_t *h) {
    const engine_config_t &cfg = *g_engine.cfg;
    for (int i = 0; i < cfg.handler_count; i++)
        if (cfg.handlers[i] == h) return i;
    return 0;
}

void task_begin(Worker &w, Conn &c, int fd, engine_answer_t &a, const engine_handler_t *h) {
    const bool resumed = c.rq != nullptr;
    Pending *p = suspend(w, c, Pending::kTask, a.keep, false);
    if (!p) {
        a.task->ops->cancel(a.task);
        close_conn(c, fd);
        return;
    }
    p->task = a.task;
    p->task_handler = h;
    p->wait = a.wait;
    if (!resumed && !keep_leftover(w, c, fd)) return;
    task_arm(c, fd);
}

void task_arm(Conn &c, int fd) {
    Pending &p = *c.rq;
    const engine_wait_t wt = p.wait;
    p.wait.fd_new = false;
    if (wt.backend && wt.fd < 0) {
        // A wait for its deadline alone (a request held back): the sweep
        // steps the task then; client events stay pending for later.
        arm_begin(c, wt.deadline, kWantsNothing);
        arm_done(c, fd, false, 0);
        return;
    }
    if (!wt.backend || wt.fd < 0 || static_cast<size_t>(wt.fd) >= g_engine.conn_cap) {
        arm_output(c, fd, wt.deadline);
        return;
    }
    // Client events that come while the task waits on its own descriptor
    // stay pending for the arming after it, unless it waits for them too.
    arm_begin(c, wt.deadline, wt.client_input ? kWantsInput : kWantsNothing);
    std::atomic_ref<uint64_t> tag(c.tag);
    Conn &pc = g_engine.conns[wt.fd];
    std::atomic_ref<uint32_t> pending(pc.p_pending);
    if (wt.fd_new) {
        pending.store(0, std::memory_order_relaxed);
        // Relaxed: a stale event of an earlier user of this descriptor number
        // (another group's) may read it meanwhile, and either value names a
        // handler that only checks the descriptor.
        std::atomic_ref<uint8_t>(pc.p_handler)
            .store(static_cast<uint8_t>(handler_index(p.task_handler)), std::memory_order_relaxed);
        const bool ok = peer_register(c, wt.fd, EPOLL_CTL_ADD) ||
                        (errno == EEXIST && peer_register(c, wt.fd, EPOLL_CTL_MOD));
        if (!ok) {
            tag.store(make_tag(c.seq, kBusy), std::memory_order_relaxed);
            close_conn(c, fd);
            return;
        }
    }
    // Pairs with peer_event: either it sees this owner (and its claim waits
    // for the ARMED below), or this sees its events and has the kernel report
    // them once more. That is done while the slot is still ARMING: once
    // ARMED, another worker may close the descriptor.
    std::atomic_ref<uint64_t>(pc.p_owner)
        .store(static_cast<uint64_t>(c.seq) << 32 | static_cast<uint32_t>(fd),
               std::memory_order_seq_cst);
    if (pending.exchange(0, std::memory_order_seq_cst) != 0) peer_register(c, wt.fd, EPOLL_CTL_MOD);
    if (wt.client_input) {
        // Client input noted meanwhile is reported once more, as for any
        // arming for input.
        arm_done(c, fd, false, EPOLLIN | kHangup);
        return;
    }
    tag.store(make_tag(c.seq, kArmed), std::memory_order_release);
}

void task_step(Worker &w, Conn &c, int fd, uint32_t events, bool from_client) {
    Pending &p = *c.rq;
    if (from_client && p.wait.backend) events |= IO_EVENT_CLIENT;
    const int hi = handler_index(p.task_handler);
    const engine_call_t call = make_call(w, p.task_handler, hi);
    engine_answer_t a;
    engine_answer_init(&a);
    a.task = p.task;
    a.wait = p.wait;
    if (p.rid_len) log_set_request(p.rid, p.rid_len);
    const int over = p.task->ops->step(&call, p.task, events, &a);
    if (p.rid_len) log_set_request(nullptr, 0);
    if (over == 0) {
        p.wait = a.wait;
        task_arm(c, fd);
        return;
    }
    p.task = nullptr;
    a.task = nullptr;
    emit(w, c, fd, a, p.task_handler);
}

void peer_event(Worker &w, int pfd, uint32_t events) {
    if (pfd < 0 || static_cast<size_t>(pfd) >= g_engine.conn_cap) return;
    Conn &pc = g_engine.conns[pfd];
    std::atomic_ref<uint32_t> pending(pc.p_pending);
    pending.fetch_or(events, std::memory_order_seq_cst);
    const uint64_t o = std::atomic_ref<uint64_t>(pc.p_owner).load(std::memory_order_seq_cst);
    const int fd = static_cast<int>(o & 0xFFFFFFFFu);
    if (o != 0 && static_cast<size_t>(fd) < g_engine.conn_cap) {
        Conn &c = g_engine.conns[fd];
        if (claim(c, static_cast<uint32_t>(o >> 32))) {
            if (c.h2) {
                // One of the tasks of its streams may wait on pfd.
                h2_serve(w, c, fd, pending.exchange(0, std::memory_order_seq_cst) | events, pfd);
            } else if (!c.rq || c.rq->phase != Pending::kTask) {
                // Cannot happen: only tasks name a descriptor of their own.
                arm(c, fd, std::atomic_ref<int64_t>(c.deadline).load(std::memory_order_relaxed),
                    false);
            } else if (c.rq->wait.backend && c.rq->wait.fd == pfd) {
                task_step(w, c, fd, pending.exchange(0, std::memory_order_seq_cst) | events, false);
            } else {
                task_arm(c, fd);  // the task waits for the client now
            }
            return;
        }
    }
    const engine_handler_t *h =
        g_engine.cfg
            ->handlers[std::atomic_ref<uint8_t>(pc.p_handler).load(std::memory_order_relaxed)];
    if (h->peer_event) h->peer_event(h->ctx, pfd);
}

}  // namespace engine
