// Connections per client address (engine_config_t::max_connections_per_client):
// a count of the open connections of each address, taken as a connection is
// accepted and given back as it closes, so that one address cannot hold more
// than its share of the server's connections.
//
// The counts live in one open-addressing table (linear probing, entries
// shifted back on removal) under one mutex: it is taken once when a
// connection opens and once when it closes, never per request. The table
// holds twice as many entries as the server takes connections; should it
// ever be full, a newcomer goes uncounted rather than refused.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/platform.h"
#include "engine/engine_internal.h"

namespace engine {

namespace {

struct Entry {
    uint64_t hi, lo;   // the address (IPv4 as ::ffff:a.b.c.d); both 0: free
    uint32_t count;
    uint32_t last_log_s;  // when its last refusal was logged
};

struct Table {
    std::mutex mu;
    std::vector<Entry> e;
    size_t mask = 0;
    size_t used = 0;
    int limit = 0;
};
Table g_table;

void key_of(const sockaddr *sa, uint64_t *hi, uint64_t *lo) {
    unsigned char b[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (sa->sa_family == AF_INET) {
        std::memcpy(b + 12, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, 4);
    } else if (sa->sa_family == AF_INET6) {
        std::memcpy(b, reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr.s6_addr, 16);
    } else {
        std::memset(b, 0xff, sizeof b);
    }
    uint64_t h = 0, l = 0;
    for (int i = 0; i < 8; i++) h = h << 8 | b[i];
    for (int i = 8; i < 16; i++) l = l << 8 | b[i];
    *hi = h;
    *lo = l;
}

size_t slot_of(uint64_t hi, uint64_t lo, size_t mask) {
    uint64_t x = hi * 0x9e3779b97f4a7c15ull ^ lo;
    x ^= x >> 29;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 32;
    return static_cast<size_t>(x) & mask;
}

bool is_free(const Entry &e) {
    return e.count == 0;
}

// Removes the entry at i, shifting the ones of its run back so that every
// probe still finds its key.
void remove_at(Table &t, size_t i) {
    size_t hole = i;
    for (size_t j = (i + 1) & t.mask;; j = (j + 1) & t.mask) {
        if (is_free(t.e[j])) break;
        const size_t home = slot_of(t.e[j].hi, t.e[j].lo, t.mask);
        // Whether home lies cyclically in (hole, j]: then j stays.
        const bool stays = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
        if (stays) continue;
        t.e[hole] = t.e[j];
        hole = j;
    }
    t.e[hole] = Entry{};
    t.used--;
}

}  // namespace

void client_limit_setup(int limit, size_t connections) {
    Table &t = g_table;
    std::lock_guard<std::mutex> lock(t.mu);
    t.limit = limit;
    if (limit <= 0) return;
    size_t cap = 1024;
    while (cap < connections * 2) cap *= 2;
    t.e.assign(cap, Entry{});
    t.mask = cap - 1;
    t.used = 0;
}

bool client_limit_take(Conn &c, const sockaddr *sa) {
    c.counted = 0;
    Table &t = g_table;
    if (t.limit <= 0) return true;
    uint64_t hi, lo;
    key_of(sa, &hi, &lo);
    std::lock_guard<std::mutex> lock(t.mu);
    size_t i = slot_of(hi, lo, t.mask);
    for (;; i = (i + 1) & t.mask) {
        Entry &e = t.e[i];
        if (is_free(e)) break;
        if (e.hi == hi && e.lo == lo) {
            if (e.count >= static_cast<uint32_t>(t.limit)) {
                const uint32_t now_s = static_cast<uint32_t>(clock_now_ms() / 1000);
                if (e.last_log_s != now_s) {
                    e.last_log_s = now_s;
                    char addr[INET6_ADDRSTRLEN + 1];
                    if (!tarvel_addr_text(sa, addr, sizeof addr))
                        std::memcpy(addr, "-", 2);
                    log_warn("connection from %s closed: it has %u open, the most one client may hold",
                             addr, e.count);
                }
                return false;
            }
            e.count++;
            c.counted = 1;
            return true;
        }
    }
    if (t.used * 4 >= (t.mask + 1) * 3) return true;  // full: uncounted
    t.e[i] = Entry{hi, lo, 1, 0};
    t.used++;
    c.counted = 1;
    return true;
}

void client_limit_give(Conn &c) {
    if (!c.counted) return;
    c.counted = 0;
    Table &t = g_table;
    uint64_t hi, lo;
    key_of(&c.addr.sa, &hi, &lo);
    std::lock_guard<std::mutex> lock(t.mu);
    if (t.e.empty()) return;
    for (size_t i = slot_of(hi, lo, t.mask);; i = (i + 1) & t.mask) {
        Entry &e = t.e[i];
        if (is_free(e)) return;
        if (e.hi == hi && e.lo == lo) {
            if (--e.count == 0) remove_at(t, i);
            return;
        }
    }
}

}  // namespace engine
