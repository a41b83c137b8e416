// Multiplexed HTTP/2 backend connections of a worker: see h2_pool.h.
#include "proxy/h2_pool.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "base/log.h"
#include "proxy/proxy_internal.h"

struct proxy_h2_pool_conn_t {
    // The server, as connections know it: a backend that stays across a
    // reload (a new record then) keeps its connections. b is the record of
    // the latest stream's exchange, valid while the connection has streams.
    char host[256];
    uint16_t port;
    bool https;
    proxy_backend_t *b;
    proxy_conn_t conn;
    proxy_h2_session_t sess;
    int state;  // proxy_h2_link_state_t
    const char *cause;
    int64_t connect_deadline;
    bool tls_started;
    const uint8_t *wp;
    size_t wlen;
    bool out_wanted;  // the watcher reports it writable too
    int64_t idle_since;
    int io_ms;  // a PING unanswered for this long: the connection is dead
    std::vector<proxy_h2_stream_t *> streams;
    bool flush_due;  // output queued by exchanges waits for the batch's end
    // The session's frames gathered for one write: out[out_off, out_len)
    // not written yet (then wp/wlen, a frame that did not fit).
    size_t out_off, out_len;
    char out[65536];
};

namespace {

struct Wake {
    int fd;
    bool registered;  // in the caller's poller already
    bool sent;        // written for its last stream and never read: drained when reused
};

struct Pool {
    std::vector<proxy_h2_pool_conn_t *> conns;
    std::vector<Wake> wakes;
    ~Pool() { proxy_h2_pool_drop_all(); }
};

constexpr size_t kWakesKept = 128;  // idle wake descriptors a worker keeps

thread_local Pool t_pool;
thread_local proxy_h2_watcher_t t_watcher;
thread_local bool t_has_watcher = false;
thread_local bool t_watch_refused = false;  // this worker shares its wait: no shared connections

// One write per wait of the stream's exchange: news that comes before it
// read the descriptor is found by the same step.
void wake(void *, proxy_h2_stream_t *st) {
    if (st->wake < 0 || st->wake_posted) return;
    // An exchange that waits on it now is told by the worker's wait itself.
    if (st->wake_waiting && t_has_watcher && t_watcher.post != nullptr &&
        t_watcher.post(t_watcher.ctx, st->wake)) {
        st->wake_posted = true;
        return;
    }
    if (st->wake_sent) return;
    const uint64_t one = 1;
    (void)!write(st->wake, &one, sizeof one);
    st->wake_sent = true;
}

void want_out(proxy_h2_pool_conn_t *c, bool out) {
    if (c->out_wanted == out || !t_has_watcher) return;
    if (t_watcher.want_out(t_watcher.ctx, c->conn.fd, out)) c->out_wanted = out;
}

// The connection broke (or never stood): its streams learn it.
void fail(proxy_h2_pool_conn_t *c, int state, const char *cause) {
    if (c->state == PROXY_H2_LINK_FAILED || c->state == PROXY_H2_LINK_LOST) return;
    c->state = state;
    c->cause = cause;
    for (proxy_h2_stream_t *st : c->streams) {
        if (st->closed) continue;
        st->lost = true;
        st->closed = true;
        wake(nullptr, st);
    }
    log_warn("后端 %s:%d HTTP/2 连接结束: %s", c->host, c->port, cause);
}

void close_conn(proxy_h2_pool_conn_t *c) {
    for (proxy_h2_stream_t *st : c->streams) st->session = nullptr;
    proxy_h2_close(&c->sess);
    proxy_conn_close(&c->conn);  // closing ends the watch
    delete c;
}

void forget(proxy_h2_pool_conn_t *c) {
    std::vector<proxy_h2_pool_conn_t *> &v = t_pool.conns;
    v.erase(std::remove(v.begin(), v.end(), c), v.end());
    close_conn(c);
}

void input(proxy_h2_pool_conn_t *c, int64_t now);

// A write failed: what the backend sent before it closed (a GOAWAY that
// says which streams it never processed) is taken in first.
void broke(proxy_h2_pool_conn_t *c, int64_t now) {
    input(c, now);
    fail(c, PROXY_H2_LINK_LOST, "write failed");
}

// The session hands out a frame at a time: the frames of all its streams
// are gathered into the connection's buffer and go in one write.
bool flush(proxy_h2_pool_conn_t *c) {
    if (c->state != PROXY_H2_LINK_READY) return true;
    for (;;) {
        if (c->wlen == 0) {
            if (c->out_off == c->out_len) c->out_off = c->out_len = 0;
            for (;;) {
                const uint8_t *p = nullptr;
                const ssize_t n = proxy_h2_output(&c->sess, &p);
                if (n < 0) return false;
                if (n == 0) break;
                const size_t k = static_cast<size_t>(n);
                if (k > sizeof c->out - c->out_len) {
                    c->wp = p;  // valid until the next output: written before it
                    c->wlen = k;
                    break;
                }
                std::memcpy(c->out + c->out_len, p, k);
                c->out_len += k;
            }
        }
        iovec v[2];
        int nv = 0;
        if (c->out_len > c->out_off) v[nv++] = iovec{c->out + c->out_off, c->out_len - c->out_off};
        if (c->wlen > 0) v[nv++] = iovec{const_cast<uint8_t *>(c->wp), c->wlen};
        if (nv == 0) break;
        uint32_t want = 0;
        const ssize_t n = proxy_conn_writev(&c->conn, v, nv, &want);
        if (n > 0) {
            size_t k = static_cast<size_t>(n);
            const size_t from_buf = std::min(k, c->out_len - c->out_off);
            c->out_off += from_buf;
            k -= from_buf;
            c->wp += k;
            c->wlen -= k;
            continue;
        }
        if (n == PROXY_CONN_WAIT) {
            want_out(c, true);
            return true;
        }
        return false;
    }
    want_out(c, false);
    return true;
}

// Advances the connect and the handshake; true when it stands now.
bool advance(proxy_h2_pool_conn_t *c, int64_t now) {
    if (c->state != PROXY_H2_LINK_CONNECTING) return c->state == PROXY_H2_LINK_READY;
    if (now >= c->connect_deadline) {
        fail(c, PROXY_H2_LINK_FAILED, "connect time-out");
        return false;
    }
    if (!c->tls_started) {
        pollfd p{c->conn.fd, POLLOUT, 0};
        if (poll(&p, 1, 0) <= 0) return false;  // still connecting
        if (!proxy_conn_connected(&c->conn)) {
            fail(c, PROXY_H2_LINK_FAILED, proxy_connect_cause(errno));
            return false;
        }
        if (c->b->is_https) {
            if (!proxy_conn_tls_begin(&c->conn, c->b)) {
                fail(c, PROXY_H2_LINK_FAILED, "TLS setup failed");
                return false;
            }
        }
        c->tls_started = true;
    }
    if (c->conn.ssl != nullptr) {
        uint32_t want = 0;
        int category = 0;
        const int r = proxy_conn_handshake(&c->conn, &want, &category);
        if (r == PROXY_CONN_WAIT) {
            want_out(c, want == POLLOUT);
            return false;
        }
        if (r != 1) {
            fail(c, PROXY_H2_LINK_FAILED, "TLS handshake failed");
            return false;
        }
        if (!proxy_conn_alpn_h2(&c->conn)) {
            fail(c, PROXY_H2_LINK_FAILED, "no h2 by ALPN");
            return false;
        }
    }
    c->state = PROXY_H2_LINK_READY;
    c->sess.last_input_ms = now;
    want_out(c, false);
    return true;
}

// Reads what the backend sent into the session.
void input(proxy_h2_pool_conn_t *c, int64_t now) {
    if (c->conn.fd < 0 || c->state != PROXY_H2_LINK_READY) return;
    // Many streams' answers come in one read.
    static thread_local char buf[65536];
    for (;;) {
        uint32_t want = 0;
        const ssize_t n = proxy_conn_read(&c->conn, buf, sizeof buf, &want);
        if (n > 0) {
            if (proxy_h2_recv(&c->sess, buf, static_cast<size_t>(n), now) < 0) {
                fail(c, PROXY_H2_LINK_LOST, "protocol error");
                return;
            }
            continue;
        }
        if (n == PROXY_CONN_WAIT) return;
        fail(c, PROXY_H2_LINK_LOST, n == 0 ? "closed by the backend" : "read failed");
        return;
    }
}

bool same_server(const proxy_h2_pool_conn_t *c, const proxy_backend_t *b) {
    return c->port == b->port && c->https == b->is_https && std::strcmp(c->host, b->host) == 0;
}

bool takes_stream(const proxy_h2_pool_conn_t *c, const proxy_backend_t *b) {
    return same_server(c, b) && (c->state == PROXY_H2_LINK_READY || c->state == PROXY_H2_LINK_CONNECTING) &&
           proxy_h2_can_submit(&c->sess);
}

}  // namespace

void proxy_h2_set_watcher(const proxy_h2_watcher_t *w) {
    t_has_watcher = w != nullptr;
    if (w) t_watcher = *w;
}

proxy_h2_pool_conn_t *proxy_h2_pool_attach(proxy_backend_t *b, proxy_h2_stream_t *st, int64_t now,
                                           int connect_ms, int io_ms, bool *wake_new, int spread) {
    if (!t_has_watcher || t_watch_refused) return nullptr;
    Pool &p = t_pool;
    proxy_h2_pool_conn_t *c = nullptr;
    if (spread <= 1) {
        for (proxy_h2_pool_conn_t *k : p.conns)
            if (takes_stream(k, b)) {
                c = k;
                break;
            }
    } else {
        // The least busy of those that take a stream; none busy may
        // stand beside a busy one while fewer than spread stand.
        int standing = 0;
        for (proxy_h2_pool_conn_t *k : p.conns) {
            if (!takes_stream(k, b)) continue;
            standing++;
            if (c == nullptr || k->sess.open_streams < c->sess.open_streams) c = k;
        }
        if (c != nullptr && c->sess.open_streams > 0 && standing < spread) c = nullptr;
    }
    if (c == nullptr) {
        c = new (std::nothrow) proxy_h2_pool_conn_t{};
        if (c == nullptr) return nullptr;
        c->b = b;
        proxy_copy_text(c->host, sizeof c->host, b->host, strnlen(b->host, sizeof b->host));
        c->port = b->port;
        c->https = b->is_https;
        c->conn = PROXY_CONN_NONE;
        c->sess.user = c;
        c->sess.news = wake;
        const int r = proxy_conn_connect(&c->conn, b);
        const bool opened = r >= 0 && proxy_h2_open(&c->sess);
        const bool watched = opened && t_watcher.watch(t_watcher.ctx, c->conn.fd);
        if (!watched) {
            // Where the worker cannot watch it, it never will: the exchanges
            // make connections of their own from now on.
            if (opened) t_watch_refused = true;
            const int err = errno;
            close_conn(c);
            errno = err;
            return nullptr;
        }
        c->state = PROXY_H2_LINK_CONNECTING;
        c->connect_deadline = now + connect_ms;
        want_out(c, true);  // the connect's end
        p.conns.push_back(c);
        if (r == 1) advance(c, now);
    }
    if (p.wakes.empty()) {
        const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd < 0) return nullptr;
        p.wakes.push_back(Wake{fd, false, false});
    }
    if (c->b != b) {
        // Another record of the same server (a reload): sessions it
        // receives from now on are the new record's.
        c->b = b;
        if (c->conn.ssl != nullptr) proxy_conn_adopt(&c->conn, b);
    }
    const Wake w = p.wakes.back();
    p.wakes.pop_back();
    if (w.sent) {
        uint64_t drained;
        (void)!read(w.fd, &drained, sizeof drained);  // news meant for an earlier stream
    }
    st->wake = w.fd;
    st->wake_sent = false;
    *wake_new = !w.registered;
    c->streams.push_back(st);
    c->idle_since = 0;
    c->io_ms = io_ms > 0 ? io_ms : PROXY_IO_TIMEOUT_MS;
    return c;
}

proxy_h2_session_t *proxy_h2_pool_session(proxy_h2_pool_conn_t *c) { return &c->sess; }

int proxy_h2_pool_state(const proxy_h2_pool_conn_t *c) { return c->state; }

const char *proxy_h2_pool_cause(const proxy_h2_pool_conn_t *c) { return c->cause; }

bool proxy_h2_pool_flush(proxy_h2_pool_conn_t *c, int64_t now) {
    if (c->state == PROXY_H2_LINK_CONNECTING) advance(c, now);
    if (c->state == PROXY_H2_LINK_FAILED || c->state == PROXY_H2_LINK_LOST) return false;
    if (!flush(c)) {
        broke(c, now);
        return false;
    }
    return true;
}

bool proxy_h2_pool_flush_soon(proxy_h2_pool_conn_t *c, int64_t now) {
    if (!t_has_watcher || !t_watcher.batched || c->state != PROXY_H2_LINK_READY)
        return proxy_h2_pool_flush(c, now);
    // The streams of the whole batch go in one write at its end; a write
    // that fails then tells them as a lost connection.
    c->flush_due = true;
    return true;
}

void proxy_h2_pool_detach(proxy_h2_pool_conn_t *c, proxy_h2_stream_t *st, bool wake_registered) {
    if (st->session != nullptr) proxy_h2_cancel(st, 8 /* CANCEL */);
    st->session = nullptr;
    // Kept for the next streams, up to a bound: a burst of streams leaves
    // no lasting pile of descriptors.
    if (st->wake >= 0 && t_pool.wakes.size() < kWakesKept)
        t_pool.wakes.push_back(Wake{st->wake, wake_registered, st->wake_sent});
    else if (st->wake >= 0)
        close(st->wake);
    st->wake = -1;
    st->wake_sent = false;
    if (c == nullptr) return;
    c->streams.erase(std::remove(c->streams.begin(), c->streams.end(), st), c->streams.end());
    const bool broken = c->state == PROXY_H2_LINK_FAILED || c->state == PROXY_H2_LINK_LOST;
    if (c->streams.empty() && (broken || c->sess.goaway || c->sess.failed)) {
        forget(c);
        return;
    }
    if (broken) return;
    if (t_has_watcher && t_watcher.batched)
        c->flush_due = true;  // the reset goes out with the batch
    else
        (void)flush(c);  // the reset goes out
}

void proxy_h2_pool_batch_end(int64_t now) {
    std::vector<proxy_h2_pool_conn_t *> &v = t_pool.conns;
    for (size_t i = 0; i < v.size();) {
        proxy_h2_pool_conn_t *c = v[i];
        if (!c->flush_due) {
            i++;
            continue;
        }
        c->flush_due = false;
        if (c->state == PROXY_H2_LINK_READY && !flush(c)) broke(c, now);
        const bool broken = c->state == PROXY_H2_LINK_FAILED || c->state == PROXY_H2_LINK_LOST;
        if (broken && c->streams.empty()) {
            forget(c);
            continue;
        }
        if (broken && c->conn.fd >= 0) {
            want_out(c, false);
            proxy_conn_close(&c->conn);  // its streams are told; the close ends the watch
        }
        i++;
    }
}

bool proxy_h2_pool_event(int fd, int64_t now) {
    for (size_t i = 0; i < t_pool.conns.size(); i++) {
        proxy_h2_pool_conn_t *c = t_pool.conns[i];
        if (c->conn.fd != fd) continue;
        if (c->streams.empty()) {
            // An idle connection that the backend speaks on (a GOAWAY, a
            // PING) or closes: closed, as its record may be gone with a
            // reload. A new one is made when needed.
            forget(c);
            return true;
        }
        if (c->state == PROXY_H2_LINK_CONNECTING && advance(c, now)) {
            if (!flush(c)) broke(c, now);
            for (proxy_h2_stream_t *st : c->streams) wake(nullptr, st);
        }
        if (c->state == PROXY_H2_LINK_READY) {
            input(c, now);
            if (c->state == PROXY_H2_LINK_READY && !flush(c)) broke(c, now);
        }
        const bool broken = c->state == PROXY_H2_LINK_FAILED || c->state == PROXY_H2_LINK_LOST;
        if (broken && c->streams.empty()) {
            forget(c);
        } else if (broken) {
            want_out(c, false);
            // Nothing more is read from it: its streams are told, and the
            // watch ends with the close once they are done.
            proxy_conn_close(&c->conn);
        }
        return true;
    }
    return false;
}

void proxy_h2_pool_tick(int64_t now) {
    std::vector<proxy_h2_pool_conn_t *> &v = t_pool.conns;
    for (size_t i = 0; i < v.size();) {
        proxy_h2_pool_conn_t *c = v[i];
        if (c->state == PROXY_H2_LINK_CONNECTING && c->streams.empty()) {
            forget(c);  // the exchanges that wanted it gave up
            continue;
        }
        if (c->state == PROXY_H2_LINK_CONNECTING) advance(c, now);
        if (c->state == PROXY_H2_LINK_READY) {
            if (c->sess.ping_sent_ms != 0 && now - c->sess.ping_sent_ms >= c->io_ms) {
                fail(c, PROXY_H2_LINK_LOST, "no PING answer");
            } else if (!c->streams.empty() && now - c->sess.last_input_ms >= c->io_ms / 2) {
                proxy_h2_ping(&c->sess, now);
                if (!flush(c)) broke(c, now);
            }
        }
        const bool broken = c->state == PROXY_H2_LINK_FAILED || c->state == PROXY_H2_LINK_LOST;
        if (c->streams.empty()) {
            if (c->idle_since == 0) c->idle_since = now;
            if (broken || c->sess.goaway || now - c->idle_since >= PROXY_POOL_IDLE_MS) {
                forget(c);
                continue;
            }
        } else if (broken && c->conn.fd >= 0) {
            proxy_conn_close(&c->conn);
        }
        i++;
    }
}

void proxy_h2_pool_drop_all(void) {
    for (proxy_h2_pool_conn_t *c : t_pool.conns) close_conn(c);
    t_pool.conns.clear();
    for (const Wake &w : t_pool.wakes) close(w.fd);
    t_pool.wakes.clear();
}

size_t proxy_h2_pool_count(const proxy_backend_t *b) {
    size_t n = 0;
    for (const proxy_h2_pool_conn_t *c : t_pool.conns) n += same_server(c, b);
    return n;
}
