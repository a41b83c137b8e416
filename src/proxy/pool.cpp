// The per-backend connection pool: see proxy.h.
#include "proxy/proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>

#include "base/clock.h"
#include "base/fdio.h"
#include "base/log.h"
#include "base/platform.h"
#include "proxy/address.h"
#include "proxy/proxy_internal.h"
#include "proxy/resolve.h"
#include "proxy/proxy_tls.h"

// ---- connection pool ----

namespace {

// Keeps reusable connections to a backend in a fixed array of slots, plain sockets and TLS handles
// alike. A connection is taken from an idle slot or opened fresh, used by its caller outside the
// lock, and then either released for reuse or discarded. The slots are read and changed under the
// backend's pool lock, while connecting and, except at teardown, closing happen without it. A slot
// with neither socket nor handle is empty, and a freshly opened connection has no slot until it is
// released.
bool slot_empty(const proxy_pool_conn_t &s) {
    return s.fd == -1 && s.tls == nullptr;
}

// A TLS connection is recognised by its handle alone and fd is ignored; a plain one needs a real
// descriptor and a slot without a handle. An fd of -1 with no handle therefore matches nothing,
// not even an empty slot.
bool slot_holds(const proxy_pool_conn_t &s, int fd, const proxy_tls_t *tls) {
    if (tls != nullptr) return s.tls == tls;
    return s.tls == nullptr && fd != -1 && s.fd == fd;
}

// The TLS handle owns its socket, so only one of the two is closed. With -1 and null it does
// nothing, which lets teardown call it on empty slots.
void close_conn(int fd, proxy_tls_t *tls) {
    if (tls != nullptr) {
        proxy_tls_close(tls);
    } else if (fd != -1) {
        tarvel_socket_close(fd);
    }
}

// Opens a new connection outside any lock. timed_out tells a connect or
// handshake that ran out of time from a refusal.
bool open_conn(proxy_backend_t *b, int *fd_out, proxy_tls_t **tls_out) {
    // The outputs are written only once the connection stands, so a failed attempt leaves both as
    // the caller had them.
    if (b->is_https) {
        proxy_tls_t *t = proxy_tls_connect(b->host, b->port);
        if (t == nullptr) {
            log_warn("连接池新建 TLS 连接失败: %s:%d", b->host, b->port);
            return false;
        }
        // Every later wait on this connection goes through poll with the
        // I/O time-out; a blocking socket could hold a read forever.
        tarvel_socket_nonblock(t->fd);
        int one = 1;
        setsockopt(t->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        *fd_out = -1;
        *tls_out = t;
    } else {
        sockaddr_storage sa;
        socklen_t sa_len = 0;
        if (proxy_host_resolve(b->host, b->port, &sa, &sa_len) != 0) {
            log_error("无法解析主机: %s", b->host);
            log_warn("连接池新建连接失败: %s:%d", b->host, b->port);
            return false;
        }
        int fd = tarvel_socket_tcp(sa.ss_family);
        if (fd < 0) {
            log_error("创建 socket 失败");
            log_warn("连接池新建连接失败: %s:%d", b->host, b->port);
            return false;
        }
        if (tarvel_connect_addr_timeout(fd, reinterpret_cast<const sockaddr *>(&sa), sa_len,
                                        PROXY_CONNECT_TIMEOUT_MS) != 0) {
            tarvel_socket_close(fd);
            log_warn("连接后端失败: %s:%d", b->host, b->port);
            log_warn("连接池新建连接失败: %s:%d", b->host, b->port);
            return false;
        }
        // The head and the body go out in separate writes; without this the
        // body would wait for the delayed acknowledgement of the head.
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        *fd_out = fd;
        *tls_out = nullptr;
    }
    log_debug("连接池新建: %s:%d (fd=%d, tls=%p)", b->host, b->port, *fd_out,
              static_cast<void *>(*tls_out));
    return true;
}

}  // namespace

// Looks for the first idle slot that is still fresh, clearing stale ones on the way, and connects
// only when none is found. The number of open connections is not limited by the pool size: when
// every slot is busy, the caller simply gets a connection that belongs to no slot.
bool proxy_pool_acquire(proxy_backend_t *b, int *fd_out, proxy_tls_t **tls_out) {
    if (b == nullptr || fd_out == nullptr || tls_out == nullptr) return false;
    {
        const time_t now = time(nullptr);
        proxy_pool_conn_t expired[PROXY_POOL_MAX];
        size_t expired_count = 0;
        int fd = -1;
        proxy_tls_t *tls = nullptr;
        bool found = false;
        {
            PoolLock lock(b);
            // The second bound keeps the index inside the array even if pool_size is larger than
            // it.
            for (size_t i = 0; i < b->pool_size && i < PROXY_POOL_MAX; ++i) {
                proxy_pool_conn_t &s = b->pool[i];
                if (s.in_use || slot_empty(s)) continue;
                // last_used counts whole seconds, so the age moves in steps of 1000 ms: 30 s gives
                // 30000 and is still reused, 31 s gives 31000 and is expired. A wall clock set
                // back makes the age negative, which also counts as fresh.
                const int64_t age_ms = (static_cast<int64_t>(now) - s.last_used) * 1000;
                if (age_ms <= PROXY_POOL_IDLE_MS) {
                    s.in_use = true;
                    s.last_used = now;
                    fd = s.fd;
                    tls = s.tls;
                    found = true;
                    break;
                }
                // Stale connections are copied out and their slots emptied here, so that the
                // closing can wait until the lock is released. Each slot is visited once, so the
                // array cannot overflow.
                expired[expired_count++] = s;
                s.fd = -1;
                s.tls = nullptr;
                s.last_used = 0;
            }
        }
        for (size_t i = 0; i < expired_count; ++i) close_conn(expired[i].fd, expired[i].tls);
        if (found) {
            log_debug("连接池复用: %s:%d (fd=%d, tls=%p)", b->host, b->port, fd,
                      static_cast<void *>(tls));
            *fd_out = fd;
            *tls_out = tls;
            return true;
        }
    }
    int fd = -1;
    proxy_tls_t *tls = nullptr;
    // Connecting may take as long as its time-out, so it runs without the lock and other threads
    // can go on using the pool.
    if (!open_conn(b, &fd, &tls)) return false;
    *fd_out = fd;
    *tls_out = tls;
    return true;
}

void proxy_pool_release(proxy_backend_t *backend, int fd, proxy_tls_t *tls) {
    if (backend == nullptr) return;
    if (fd == -1 && tls == nullptr) return;
    // kFull doubles as "no place found yet": it starts the search, triggers the second pass, and
    // if it survives both, the connection is closed.
    enum { kInPlace, kNewSlot, kFull } where = kFull;
    const time_t now = time(nullptr);
    {
        PoolLock lock(backend);
        const size_t n = backend->pool_size < PROXY_POOL_MAX ? backend->pool_size : PROXY_POOL_MAX;
        for (size_t i = 0; i < n; ++i) {
            proxy_pool_conn_t &s = backend->pool[i];
            // Requiring in_use limits the match to slots that are handed out, so an idle slot is
            // never taken for the returned connection.
            if (s.in_use && slot_holds(s, fd, tls)) {
                s.in_use = false;
                // The idle period starts anew at each return, not at the time the connection was
                // opened.
                s.last_used = now;
                where = kInPlace;
                break;
            }
        }
        if (where == kFull) {
            for (size_t i = 0; i < n; ++i) {
                proxy_pool_conn_t &s = backend->pool[i];
                if (!slot_empty(s)) continue;
                // A TLS slot stores -1 beside its handle, so a later acquire hands out the same
                // pair as a fresh TLS connection: fd -1 and the handle.
                s.fd = tls != nullptr ? -1 : fd;
                s.tls = tls;
                s.in_use = false;
                s.last_used = now;
                where = kNewSlot;
                break;
            }
        }
    }
    switch (where) {
        case kInPlace:
            log_debug("连接池归还(原位): %s:%d", backend->host, backend->port);
            break;
        case kNewSlot:
            log_debug("连接池归还(新槽): %s:%d", backend->host, backend->port);
            break;
        case kFull:
            log_debug("连接池满，关闭连接: %s:%d", backend->host, backend->port);
            // Closed after the lock is gone. No slot refers to this connection, so nobody else can
            // pick it up meanwhile.
            close_conn(fd, tls);
            break;
    }
}

// Works for connections without a slot and for a null backend too: the search then changes nothing
// and the connection is still closed.
void proxy_pool_discard(proxy_backend_t *backend, int fd, proxy_tls_t *tls) {
    if (fd == -1 && tls == nullptr) return;
    if (backend != nullptr) {
        PoolLock lock(backend);
        const size_t n = backend->pool_size < PROXY_POOL_MAX ? backend->pool_size : PROXY_POOL_MAX;
        for (size_t i = 0; i < n; ++i) {
            proxy_pool_conn_t &s = backend->pool[i];
            if (s.in_use && slot_holds(s, fd, tls)) {
                // The slot is emptied before the descriptor is closed. In the other order the
                // system could give the same number to a new socket while this slot still named
                // it.
                s.fd = -1;
                s.tls = nullptr;
                s.in_use = false;
                s.last_used = 0;
                break;
            }
        }
    }
    close_conn(fd, tls);
}

// Closes handed-out connections as well as idle ones, so no caller may still be using one, or
// release it afterwards.
void proxy_pool_destroy(proxy_backend_t *backend) {
    if (backend == nullptr) return;
    {
        PoolLock lock(backend);
        const size_t n = backend->pool_size < PROXY_POOL_MAX ? backend->pool_size : PROXY_POOL_MAX;
        for (size_t i = 0; i < n; ++i) {
            proxy_pool_conn_t &s = backend->pool[i];
            close_conn(s.fd, s.tls);
            s.fd = -1;
            s.tls = nullptr;
            s.in_use = false;
        }
    }
    // The lock's scope has ended above, because destroying a mutex that is still held is
    // undefined.
    pthread_mutex_destroy(&backend->pool_lock);
}

void proxy_config_destroy(proxy_config_t *config) {
    if (config == nullptr) return;
    proxy_resolve_forget(config);
    for (size_t r = 0; r < config->rule_count && r < PROXY_MAX_RULES; ++r) {
        proxy_rule_t *rule = &config->rules[r];
        for (size_t i = 0; i < rule->backend_count && i < PROXY_MAX_BACKENDS; ++i) {
            proxy_pool_destroy(&rule->backends[i]);
            proxy_health_forget(&rule->backends[i]);
        }
    }
}

void proxy_backend_carry(proxy_backend_t *from, proxy_backend_t *to) {
    if (from == nullptr || to == nullptr || from == to) return;
    proxy_health_carry(from, to);
    // The idle connections of the shared slots move; those handed out come
    // back to from's slots and close with from's configuration.
    PoolLock lf(from);
    PoolLock lt(to);
    const size_t nf = from->pool_size < PROXY_POOL_MAX ? from->pool_size : PROXY_POOL_MAX;
    const size_t nt = to->pool_size < PROXY_POOL_MAX ? to->pool_size : PROXY_POOL_MAX;
    // k only moves forward, since slots it has passed are occupied. With three idle connections in
    // from and two empty slots in to, two move and the third stays in from.
    size_t k = 0;
    for (size_t i = 0; i < nf; ++i) {
        proxy_pool_conn_t &s = from->pool[i];
        if (s.in_use || slot_empty(s)) continue;
        while (k < nt && !slot_empty(to->pool[k])) ++k;
        if (k == nt) break;
        // The whole slot is copied, last_used included, so a moved connection keeps its age and
        // expires when it would have before.
        to->pool[k] = s;
        s.fd = -1;
        s.tls = nullptr;
        s.last_used = 0;
    }
}

// Adds to the caller's counters without resetting them, so they must hold a starting value;
// several backends can be summed this way.
void proxy_pool_count(proxy_backend_t *b, size_t *in_use, size_t *idle) {
    PoolLock lock(b);
    for (size_t i = 0; i < b->pool_size && i < PROXY_POOL_MAX; ++i) {
        const proxy_pool_conn_t &s = b->pool[i];
        if (slot_empty(s)) continue;
        if (s.in_use) {
            ++*in_use;
        } else {
            ++*idle;
        }
    }
}

// On true the pool owns fd; on false it still belongs to the caller, who has to close it or use it
// otherwise.
bool proxy_pool_put_idle(proxy_backend_t *b, int fd) {
    if (b == nullptr || fd < 0) return false;
    const time_t now = time(nullptr);
    PoolLock lock(b);
    for (size_t i = 0; i < b->pool_size && i < PROXY_POOL_MAX; ++i) {
        proxy_pool_conn_t &s = b->pool[i];
        if (!slot_empty(s)) continue;
        s.fd = fd;
        s.tls = nullptr;
        s.last_used = now;
        s.in_use = false;
        return true;
    }
    return false;
}

// Unlike an acquire, this empties the slot instead of marking it in use, so the descriptor belongs
// wholly to the caller. TLS slots are passed over, and -1 means that no fresh plain connection was
// idle.
int proxy_pool_take_idle(proxy_backend_t *b) {
    if (b == nullptr) return -1;
    const time_t now = time(nullptr);
    int expired[PROXY_POOL_MAX];
    size_t expired_count = 0;
    int fd = -1;
    {
        PoolLock lock(b);
        // The fd < 0 condition ends the scan at the first fresh socket; stale ones met before it
        // are collected and closed after unlocking.
        for (size_t i = 0; i < b->pool_size && i < PROXY_POOL_MAX && fd < 0; ++i) {
            proxy_pool_conn_t &s = b->pool[i];
            if (s.in_use || s.tls != nullptr || s.fd == -1) continue;
            const int64_t age_ms = (static_cast<int64_t>(now) - s.last_used) * 1000;
            if (age_ms <= PROXY_POOL_IDLE_MS)
                fd = s.fd;
            else
                expired[expired_count++] = s.fd;
            s.fd = -1;
            s.last_used = 0;
        }
    }
    for (size_t i = 0; i < expired_count; ++i) tarvel_socket_close(expired[i]);
    return fd;
}
