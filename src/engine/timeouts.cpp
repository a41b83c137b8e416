// Time-outs: every armed connection has a deadline (head, body, keep-alive,
// room to write, a task's wait, the lingering close). The workers sweep
// their group's slots every kSweepMs, whichever worker sees it due first, so
// no thread beyond the workers wakes under load; the stop sweeps them all.
#include <sys/socket.h>

#include <cstring>

#include "base/clock.h"
#include "base/log.h"
#include "engine/engine_internal.h"
#include "http/answer.h"

namespace engine {

namespace {

// A head that did not come in time: 408, unless the client did send more
// than anyone has read (the workers were all busy; the one that reads it
// judges the head).
void head_expired(Conn &c, int fd) {
    char probe;
    if (::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
        arm(c, fd, clock_now_ms() + lim_of(limits().header_timeout_ms), false);
        return;
    }
    if (c.handshaking) {
        // A handshake that did not finish in time: there is nothing to
        // answer in, and no request to log.
        log_debug("TLS handshake not finished in time: connection closed");
        close_conn(c, fd);
        return;
    }
    char buf[512];
    const int n = http_answer_simple(buf, sizeof buf, 408, false, false);
    ssize_t sent = -1;
    if (n > 0 && c.tls) {
        uint32_t want = 0;
        sent = g_engine.cfg->tls->write(c.tls, buf, static_cast<size_t>(n), &want);
    } else if (n > 0) {
        sent = ::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    tls_release(c);
    const void *blank = n > 0 ? memmem(buf, static_cast<size_t>(n), "\r\n\r\n", 4) : nullptr;
    const int64_t head = blank ? static_cast<const char *>(blank) - buf + 4 : n;
    log_timeout(c, sent > 0 ? sent : 0, head);
    ::shutdown(fd, SHUT_WR);
    close_conn(c, fd);
}

// Time-out of an armed connection claimed by a sweep: a worker's (w set)
// or the stop's, which closes every idle connection (force: every one) and
// lets requests in progress go on within the drain time.
void expire(Conn &c, int fd, bool stopping_now, Worker *w, bool force) {
    if (c.h2) {
        h2_expire(w, c, fd, force);
        return;
    }
    if (c.rq && !c.linger) {
        if (force) {
            close_conn(c, fd);
            return;
        }
        if (!w) {
            switch (c.rq->phase) {
                case Pending::kTask:
                    task_arm(c, fd);
                    return;
                case Pending::kOutput:
                    arm_output(c, fd, std::atomic_ref<int64_t>(c.deadline).load());
                    return;
                case Pending::kBody:
                    arm(c, fd, std::atomic_ref<int64_t>(c.deadline).load(), false);
                    return;
            }
        }
        switch (c.rq->phase) {
            case Pending::kTask:
                task_step(*w, c, fd, 0, false);
                return;
            case Pending::kOutput:
                output_expired(c, fd);
                return;
            case Pending::kBody:
                body_expired(*w, c, fd);
                return;
        }
    }
    if (!c.linger && !stopping_now && (c.fresh || c.leftover)) {
        head_expired(c, fd);
        return;
    }
    close_conn(c, fd);
}

}  // namespace

void sweep(bool close_all, Worker *w, bool force) {
    const int64_t now = clock_now_ms();
    const int hi = g_engine.max_fd.load(std::memory_order_acquire);
    for (int fd = 0; fd <= hi && static_cast<size_t>(fd) < g_engine.conn_cap; fd++) {
        Conn &c = g_engine.conns[fd];
        std::atomic_ref<uint64_t> tag(c.tag);
        uint64_t t = tag.load(std::memory_order_acquire);
        if ((t & 0xFFFFFFFFu) != kArmed) continue;
        if (w && conn_group(c) != t_group) continue;
        if (!close_all &&
            std::atomic_ref<int64_t>(c.deadline).load(std::memory_order_relaxed) > now)
            continue;
        if (!tag.compare_exchange_strong(t, (t & ~uint64_t{0xFFFFFFFFu}) | kBusy,
                                         std::memory_order_acq_rel))
            continue;
        expire(c, fd, close_all, w, force);
    }
}

void maybe_sweep(Worker &w, int64_t now) {
    std::atomic<int64_t> &next = g_engine.next_sweep[t_group];
    int64_t due = next.load(std::memory_order_relaxed);
    if (now < due) return;
    if (!next.compare_exchange_strong(due, now + kSweepMs, std::memory_order_relaxed)) return;
    sweep(false, &w, false);
    memory_maybe_trim(now);
    const uint32_t gen = g_engine.generation.load(std::memory_order_relaxed);
    if (g_engine.cfg->h2 &&
        g_engine.announced[t_group].exchange(gen, std::memory_order_relaxed) != gen)
        h2_announce(w);
}

}  // namespace engine
