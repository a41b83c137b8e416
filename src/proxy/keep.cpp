// The idle backend connections kept per thread: see keep.h.
#include "proxy/keep.h"
#include "proxy/resolve.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "proxy/proxy_internal.h"

namespace {

// A backend server as kept connections know it: host, port and scheme.
// Connections are kept per server rather than per record, so that a backend
// that stays across a reload (a new record then) keeps its connections.
bool same_server(const proxy_backend_t *b, const char *host, uint16_t port, bool https) {
    return b->port == port && b->is_https == https && strcmp(b->host, host) == 0;
}

// How many idle connections of each server all threads keep, for the
// status page. An entry is made when a thread first keeps one for the
// server (under the lock) and stays; counts are relaxed (a count only).
struct KeptCount {
    std::atomic<int> n{0};
    uint16_t port = 0;
    bool https = false;
    char host[256] = {};
};
constexpr size_t kCounts = 4 * PROXY_MAX_RULES * PROXY_MAX_BACKENDS;
KeptCount g_kept[kCounts];
size_t g_kept_used = 0;  // under g_kept_lock
std::mutex g_kept_lock;

std::atomic<int> *kept_count(const proxy_backend_t *b, bool create) {
    std::lock_guard<std::mutex> lock(g_kept_lock);
    for (size_t k = 0; k < g_kept_used; ++k) {
        KeptCount &e = g_kept[k];
        if (same_server(b, e.host, e.port, e.https)) return &e.n;
    }
    if (!create || g_kept_used == kCounts) return nullptr;
    KeptCount &e = g_kept[g_kept_used++];
    e.port = b->port;
    e.https = b->is_https;
    proxy_copy_text(e.host, sizeof e.host, b->host, strnlen(b->host, sizeof b->host));
    return &e.n;
}

struct IdleConn {
    proxy_conn_t conn;
    int64_t since_ms;  // monotonic time of its release
    bool registered;   // already handed out for waiting once
};

// The calling thread's idle connections of one server, most recent last.
struct IdleList {
    uint16_t port = 0;
    bool https = false;
    char host[256] = {};
    std::atomic<int> *kept = nullptr;  // the server's count, or null
    IdleConn *items = nullptr;
    size_t count = 0;
    size_t cap = 0;

    void count_kept(int delta) const {
        if (kept != nullptr && delta != 0) kept->fetch_add(delta, std::memory_order_relaxed);
    }
    void close_all() {
        count_kept(-static_cast<int>(count));
        while (count > 0) proxy_conn_close(&items[--count].conn);
    }
};

struct IdleStore {
    IdleList lists[PROXY_MAX_RULES * PROXY_MAX_BACKENDS];
    size_t used = 0;

    IdleStore() = default;
    IdleStore(const IdleStore &) = delete;
    IdleStore &operator=(const IdleStore &) = delete;
    ~IdleStore() {
        drop();
        for (IdleList &l : lists) delete[] l.items;
    }
    void drop() {
        for (size_t i = 0; i < used; ++i) lists[i].close_all();
    }
    IdleList *find(const proxy_backend_t *b, bool create) {
        for (size_t i = 0; i < used; ++i) {
            IdleList &l = lists[i];
            if (same_server(b, l.host, l.port, l.https)) return &l;
        }
        if (!create) return nullptr;
        // An empty list of another server is taken over.
        IdleList *l = nullptr;
        for (size_t i = 0; i < used && l == nullptr; ++i) {
            if (lists[i].count == 0) l = &lists[i];
        }
        if (l == nullptr && used < sizeof lists / sizeof lists[0]) l = &lists[used++];
        if (l == nullptr) {
            // More servers than any configuration has: the least useful list goes.
            l = &lists[0];
        }
        l->close_all();
        l->port = b->port;
        l->https = b->is_https;
        proxy_copy_text(l->host, sizeof l->host, b->host, strnlen(b->host, sizeof b->host));
        l->kept = kept_count(b, true);
        return l;
    }
};

thread_local IdleStore t_idle;

// Reports of events on kept connections, one bit per descriptor; a
// descriptor beyond the table is always checked.
constexpr size_t kEventBits = size_t{1} << 20;
std::atomic<uint64_t> g_idle_events[kEventBits / 64];

// Clears the report of fd and tells whether there was one.
bool idle_event_take(int fd) {
    if (fd < 0 || static_cast<size_t>(fd) >= kEventBits) return true;
    const uint64_t bit = uint64_t{1} << (fd % 64);
    std::atomic<uint64_t> &word = g_idle_events[fd / 64];
    if ((word.load(std::memory_order_relaxed) & bit) == 0) return false;
    return (word.fetch_and(~bit, std::memory_order_acq_rel) & bit) != 0;
}

}  // namespace

namespace {

// A connection of the backend's shared slots, checked: another thread gave
// it back, and a report of an event on it may have gone anywhere.
bool take_shared(const proxy_backend_t *b, proxy_conn_t *conn, bool *registered) {
    for (;;) {
        const int fd = proxy_pool_take_idle(const_cast<proxy_backend_t *>(b));
        if (fd < 0) return false;
        proxy_conn_t c{fd, nullptr, proxy_resolve_epoch()};
        idle_event_take(fd);
        if (!proxy_conn_idle_alive(&c) ||
            (c.epoch != 0 && !proxy_resolve_still_current(b, fd))) {
            proxy_conn_close(&c);
            continue;
        }
        *conn = c;
        *registered = false;
        return true;
    }
}

bool take_own(const proxy_backend_t *b, int64_t now, bool must_check, proxy_conn_t *conn,
              bool *registered) {
    IdleList *l = t_idle.find(b, false);
    if (l == nullptr) return false;
    while (l->count > 0) {
        IdleConn c = l->items[--l->count];
        l->count_kept(-1);
        // Whatever reads it from now on reads it for b (its record may be
        // a reload's new one, and the old one gone).
        proxy_conn_adopt(&c.conn, b);
        if (now - c.since_ms > PROXY_POOL_IDLE_MS) {
            // Everything below is older still.
            proxy_conn_close(&c.conn);
            l->close_all();
            return false;
        }
        // A connection that had no event since it was kept is as it was
        // left; should the backend have closed it just now, the request is
        // sent once more on a new one.
        const bool reported = idle_event_take(c.conn.fd) || !c.registered;
        if ((reported || must_check) && !proxy_conn_idle_alive(&c.conn)) {
            proxy_conn_close(&c.conn);
            continue;
        }
        // A name has moved since: a connection to its old address goes.
        const uint32_t epoch = proxy_resolve_epoch();
        if (c.conn.epoch != epoch) {
            if (!proxy_resolve_still_current(b, c.conn.fd)) {
                proxy_conn_close(&c.conn);
                continue;
            }
            c.conn.epoch = epoch;
        }
        *conn = c.conn;
        *registered = c.registered;
        return true;
    }
    return false;
}

}  // namespace

bool proxy_keep_take(const proxy_backend_t *b, int64_t now, bool must_check, proxy_conn_t *conn,
                     bool *registered) {
    return take_own(b, now, must_check, conn, registered) || take_shared(b, conn, registered);
}

void proxy_keep_put(const proxy_backend_t *b, proxy_conn_t conn, bool registered, int64_t now,
                    int limit) {
    IdleList *l = limit > 0 ? t_idle.find(b, true) : nullptr;
    if (l != nullptr && l->cap < static_cast<size_t>(limit)) {
        auto *items = new (std::nothrow) IdleConn[static_cast<size_t>(limit)];
        if (items != nullptr) {
            for (size_t k = 0; k < l->count; ++k) items[k] = l->items[k];
            delete[] l->items;
            l->items = items;
            l->cap = static_cast<size_t>(limit);
        }
    }
    if (l == nullptr || l->count >= l->cap || l->count >= static_cast<size_t>(limit)) {
        // What this thread cannot keep goes to the shared slots, where any
        // thread may take it (plain connections: a TLS one is closed).
        if (conn.ssl != nullptr || !proxy_pool_put_idle(const_cast<proxy_backend_t *>(b), conn.fd))
            proxy_conn_close(&conn);
        return;
    }
    l->items[l->count++] = IdleConn{conn, now, registered};
    l->count_kept(1);
}

size_t proxy_keep_idle_count(const proxy_backend_t *b) {
    std::atomic<int> *n = kept_count(b, false);
    const int v = n ? n->load(std::memory_order_relaxed) : 0;
    return v > 0 ? static_cast<size_t>(v) : 0;
}

void proxy_keep_forget_event(int fd) {
    idle_event_take(fd);
}

void proxy_exchange_drop_idle(void) {
    t_idle.drop();
    proxy_exchange_trim();
}

void proxy_backend_event(int fd) {
    if (fd < 0 || static_cast<size_t>(fd) >= kEventBits) return;
    g_idle_events[fd / 64].fetch_or(uint64_t{1} << (fd % 64), std::memory_order_acq_rel);
}
