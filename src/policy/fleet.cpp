// Fleet rate limits through Redis: see fleet.h. The connection is our own
// non-blocking socket on the worker's loop; hiredis formats the commands
// and parses the replies (its reader), so no thread of its own ever waits.
#include "policy/fleet.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include <hiredis/hiredis.h>

#include "base/clock.h"
#include "base/errbuf.h"
#include "base/log.h"

namespace {

// GCRA in microseconds of the store's own clock, so that gateways whose
// clocks differ count alike. ARGV[1] is the emission interval (one request's
// share of the period), ARGV[2] the burst. The key holds the theoretical
// arrival time and expires once it is in the past.
constexpr const char kScript[] =
    "local t = redis.call('TIME')\n"
    "local now = tonumber(t[1]) * 1000000 + tonumber(t[2])\n"
    "local T = tonumber(ARGV[1])\n"
    "local limit = T * tonumber(ARGV[2])\n"
    "local tat = tonumber(redis.call('GET', KEYS[1]))\n"
    "if not tat or tat < now then tat = now end\n"
    "local new = tat + T\n"
    "if new - now > limit then\n"
    "  return {0, math.ceil((new - now - limit) / 1000)}\n"
    "end\n"
    "redis.call('SET', KEYS[1], string.format('%.0f', new), 'PX', math.ceil((new - now) / 1000) + "
    "1)\n"
    "return {1, 0}\n";

constexpr int kRetryMs = 500;         // a store that is down is tried again after this
constexpr size_t kPendingMax = 1024;  // takes in flight on one connection
constexpr size_t kReadChunk = 16384;
constexpr int kLogEveryMs = 1000;

struct Store {
    char url[320] = "";
    sockaddr_storage addr{};
    socklen_t addr_len = 0;
    int db = 0;
    int deadline_ms = POLICY_FLEET_DEADLINE_MS;
    char sha[41] = "";
    bool enabled = false;
};
Store g_store;

struct Stats {
    std::atomic<uint64_t> store_allowed{0}, store_refused{0}, local_allowed{0}, local_refused{0},
        fallbacks{0}, connects{0};
};
Stats g_stats;

// ---- the local bucket ----
//
// What a take falls back to: a token bucket per key in a table of fixed
// size (a slot holds a key's hash; a new key takes the least recently
// used slot of its set). One lock: it is taken only when the store cannot
// answer, or when none is configured.
constexpr size_t kLocalSets = 1024, kLocalWays = 4;
struct LocalSlot {
    uint64_t hash;
    double tokens;
    int64_t last_ms;
};
struct LocalTable {
    std::mutex mu;
    LocalSlot slots[kLocalSets][kLocalWays]{};
};
LocalTable g_local;

uint64_t key_hash(std::string_view key) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : key) h = (h ^ c) * 1099511628211ull;
    return h | 1;  // 0 marks an empty slot
}

// ---- the connection of one worker thread ----

struct Pending {
    policy_fleet_done_t done;  // null: nobody waits (our own command, or a take past its deadline)
    void *ctx;
    bool own;         // SELECT or SCRIPT LOAD: an error ends the connection
    int64_t sent_at;  // when its command was queued
    int64_t deadline;
    policy_fleet_rule_t rule;
    uint16_t key_len;
    char key[POLICY_FLEET_KEY_MAX];
};

enum class LinkState : uint8_t { kDown, kConnecting, kUp };

struct Link {
    int fd = -1;
    LinkState state = LinkState::kDown;
    bool fd_new = false;
    int64_t retry_at = 0;
    redisReader *reader = nullptr;
    std::string out;  // commands not written yet
    size_t out_off = 0;
    Pending *ring = nullptr;  // kPendingMax entries, in the order of their commands
    size_t head = 0, count = 0;
    ~Link();
};
thread_local Link t_link;

std::atomic<int64_t> g_last_log{0};

// A warning about the store, at most one a second for the process.
void log_store(const char *what, int64_t now) {
    int64_t last = g_last_log.load(std::memory_order_relaxed);
    if (now - last < kLogEveryMs) return;
    if (!g_last_log.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
    log_warn("限流存储 %s %s，改用本地限流", g_store.url, what);
}

void answer_local(const Pending &p, int64_t now) {
    const policy_fleet_answer_t a =
        policy_fleet_local(&p.rule, std::string_view(p.key, p.key_len), now);
    p.done(p.ctx, &a);
}

// Ends the connection: every take still waiting falls back.
void link_close(Link &l, int64_t now, const char *why) {
    if (l.fd >= 0) close(l.fd);
    l.fd = -1;
    l.fd_new = false;
    l.state = LinkState::kDown;
    l.retry_at = now + kRetryMs;
    l.out.clear();
    l.out_off = 0;
    if (l.reader) redisReaderFree(l.reader);
    l.reader = nullptr;
    if (l.count > 0 || why != nullptr) log_store(why ? why : "断开", now);
    while (l.count > 0) {
        Pending p = l.ring[l.head];
        l.head = (l.head + 1) % kPendingMax;
        l.count--;
        if (!p.done) continue;
        g_stats.fallbacks.fetch_add(1, std::memory_order_relaxed);
        answer_local(p, now);
    }
}

Link::~Link() {
    if (fd >= 0) close(fd);
    if (reader) redisReaderFree(reader);
    delete[] ring;
}

// Queues one command; false when it could not be formatted.
bool queue_command(Link &l, int argc, const char **argv, const size_t *lens) {
    char *cmd = nullptr;
    const int n = redisFormatCommandArgv(&cmd, argc, argv, lens);
    if (n < 0 || cmd == nullptr) return false;
    l.out.append(cmd, static_cast<size_t>(n));
    redisFreeCommand(cmd);
    return true;
}

bool push_pending(Link &l, const Pending &p) {
    if (l.count == kPendingMax) return false;
    l.ring[(l.head + l.count) % kPendingMax] = p;
    l.count++;
    return true;
}

// Writes what is queued, as far as the socket takes it.
void link_flush(Link &l, int64_t now) {
    while (l.state == LinkState::kUp && l.out_off < l.out.size()) {
        const ssize_t n = send(l.fd, l.out.data() + l.out_off, l.out.size() - l.out_off,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            l.out_off += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        link_close(l, now, "写入失败");
        return;
    }
    if (l.out_off == l.out.size()) {
        l.out.clear();
        l.out_off = 0;
    }
}

// The connection stands: the database and the script go ahead of any take.
void link_up(Link &l, int64_t now) {
    l.state = LinkState::kUp;
    g_stats.connects.fetch_add(1, std::memory_order_relaxed);
    std::string first;
    first.swap(l.out);  // takes queued while it connected go after
    l.out_off = 0;
    Pending own{};
    own.own = true;
    own.sent_at = now;
    own.deadline = INT64_MAX;
    if (g_store.db != 0) {
        char db[16];
        std::snprintf(db, sizeof db, "%d", g_store.db);
        const char *argv[] = {"SELECT", db};
        const size_t lens[] = {6, std::strlen(db)};
        queue_command(l, 2, argv, lens);
    }
    const char *argv[] = {"SCRIPT", "LOAD", kScript};
    const size_t lens[] = {6, 4, sizeof kScript - 1};
    queue_command(l, 3, argv, lens);
    // Our own replies come first: they go ahead of the takes in the ring.
    const size_t own_count = g_store.db != 0 ? 2 : 1;
    if (l.count + own_count > kPendingMax) {
        link_close(l, now, "排队已满");
        return;
    }
    for (size_t i = 0; i < own_count; i++) {
        l.head = (l.head + kPendingMax - 1) % kPendingMax;
        l.ring[l.head] = own;
        l.count++;
    }
    l.out += first;
    link_flush(l, now);
}

void link_check_connect(Link &l, int64_t now);

// Starts a connection; false when it failed at once.
bool link_open(Link &l, int64_t now) {
    if (!l.ring) l.ring = new (std::nothrow) Pending[kPendingMax];
    if (!l.ring) return false;
    l.reader = redisReaderCreate();
    if (!l.reader) return false;
    const int fd = socket(g_store.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        link_close(l, now, "无法建立连接");
        return false;
    }
    const int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    l.fd = fd;
    l.fd_new = true;
    const int r = connect(fd, reinterpret_cast<const sockaddr *>(&g_store.addr), g_store.addr_len);
    if (r == 0) {
        link_up(l, now);
        return l.state == LinkState::kUp;
    }
    if (errno != EINPROGRESS) {
        link_close(l, now, "连接失败");
        return false;
    }
    l.state = LinkState::kConnecting;
    l.retry_at = now + g_store.deadline_ms;  // the connect's own bound
    // On loopback it is most often done by now.
    link_check_connect(l, now);
    return l.state != LinkState::kDown;
}

// A connect in progress: done, failed, or still going.
void link_check_connect(Link &l, int64_t now) {
    pollfd p{l.fd, POLLOUT, 0};
    if (poll(&p, 1, 0) == 0) {
        if (now >= l.retry_at) link_close(l, now, "连接超时");
        return;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(l.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        link_close(l, now, "连接失败");
        return;
    }
    link_up(l, now);
}

// One reply for the oldest entry.
void take_reply(Link &l, redisReply *r, int64_t now) {
    if (l.count == 0) return;  // nothing asked for it
    Pending p = l.ring[l.head];
    l.head = (l.head + 1) % kPendingMax;
    l.count--;
    // A store that lost the script (SCRIPT FLUSH, a failover to a replica
    // without it) has it loaded again on a new connection.
    const bool noscript =
        r->type == REDIS_REPLY_ERROR && r->len >= 8 && std::memcmp(r->str, "NOSCRIPT", 8) == 0;
    if ((p.own && r->type == REDIS_REPLY_ERROR) || noscript) {
        log_error("限流存储 %s 拒绝: %.*s", g_store.url, static_cast<int>(r->len), r->str);
        if (p.done) {
            g_stats.fallbacks.fetch_add(1, std::memory_order_relaxed);
            answer_local(p, now);
        }
        link_close(l, now, "拒绝命令");
        return;
    }
    if (!p.done) return;  // our own, or a take that fell back already
    const bool good = r->type == REDIS_REPLY_ARRAY && r->elements == 2 &&
                      r->element[0]->type == REDIS_REPLY_INTEGER &&
                      r->element[1]->type == REDIS_REPLY_INTEGER;
    if (!good) {
        g_stats.fallbacks.fetch_add(1, std::memory_order_relaxed);
        log_store("答复无效", now);
        answer_local(p, now);
        return;
    }
    policy_fleet_answer_t a{};
    if (r->element[0]->integer == 1) {
        a.verdict = POLICY_FLEET_ALLOW;
        g_stats.store_allowed.fetch_add(1, std::memory_order_relaxed);
    } else {
        a.verdict = POLICY_FLEET_REFUSE;
        a.retry_after_ms = r->element[1]->integer;
        g_stats.store_refused.fetch_add(1, std::memory_order_relaxed);
    }
    p.done(p.ctx, &a);
}

// Takes past their deadline fall back; their replies, when they come, are
// dropped. A store that has kept the oldest command without a reply for
// four deadlines is taken for gone.
void expire(Link &l, int64_t now) {
    for (size_t i = 0; i < l.count; i++) {
        Pending &p = l.ring[(l.head + i) % kPendingMax];
        if (!p.done || now < p.deadline) continue;
        const Pending late = p;
        p.done = nullptr;  // its reply is still to come
        g_stats.fallbacks.fetch_add(1, std::memory_order_relaxed);
        log_store("答复超时", now);
        answer_local(late, now);
    }
    if (l.count > 0 && now - l.ring[l.head].sent_at >= 4 * int64_t{g_store.deadline_ms})
        link_close(l, now, "答复超时");
}

bool parse_url(const char *url, char *err, size_t cap) {
    std::string_view u(url);
    if (!u.starts_with("redis://")) {
        errbuf_set(err, cap, "'%s' is no redis://HOST:PORT[/DB]", url);
        return false;
    }
    u.remove_prefix(8);
    int db = 0;
    const size_t slash = u.find('/');
    if (slash != std::string_view::npos) {
        const std::string_view d = u.substr(slash + 1);
        if (d.empty() || d.size() > 5) {
            errbuf_set(err, cap, "'%s': bad database number", url);
            return false;
        }
        for (char c : d) {
            if (c < '0' || c > '9') {
                errbuf_set(err, cap, "'%s': bad database number", url);
                return false;
            }
            db = db * 10 + (c - '0');
        }
        u = u.substr(0, slash);
    }
    std::string host, port;
    if (u.starts_with('[')) {
        const size_t close_b = u.find(']');
        if (close_b == std::string_view::npos || close_b + 1 >= u.size() || u[close_b + 1] != ':') {
            errbuf_set(err, cap, "'%s': HOST:PORT with an IPv6 host in brackets", url);
            return false;
        }
        host = std::string(u.substr(1, close_b - 1));
        port = std::string(u.substr(close_b + 2));
    } else {
        const size_t colon = u.rfind(':');
        if (colon == std::string_view::npos || colon == 0) {
            errbuf_set(err, cap, "'%s': HOST:PORT", url);
            return false;
        }
        host = std::string(u.substr(0, colon));
        port = std::string(u.substr(colon + 1));
    }
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::atoi(port.c_str()) < 1 ||
        std::atoi(port.c_str()) > 65535) {
        errbuf_set(err, cap, "'%s': bad port", url);
        return false;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    const int gr = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (gr != 0 || res == nullptr) {
        errbuf_set(err, cap, "'%s': %s", url, gai_strerror(gr));
        return false;
    }
    std::memcpy(&g_store.addr, res->ai_addr, res->ai_addrlen);
    g_store.addr_len = res->ai_addrlen;
    freeaddrinfo(res);
    g_store.db = db;
    return true;
}

bool script_sha(char *out) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(kScript, sizeof kScript - 1, md, &len, EVP_sha1(), nullptr) != 1 || len != 20)
        return false;
    for (unsigned i = 0; i < len; i++) std::snprintf(out + 2 * i, 3, "%02x", md[i]);
    return true;
}

}  // namespace

bool policy_fleet_configure(const char *url, int deadline_ms, char *err, size_t err_cap) {
    g_store.enabled = false;
    if (url == nullptr || *url == '\0') return true;
    if (std::strlen(url) >= sizeof g_store.url) {
        errbuf_set(err, err_cap, "the store's URL is too long");
        return false;
    }
    if (!parse_url(url, err, err_cap)) return false;
    if (!script_sha(g_store.sha)) {
        errbuf_set(err, err_cap, "no SHA-1 for the limit script");
        return false;
    }
    std::snprintf(g_store.url, sizeof g_store.url, "%s", url);
    g_store.deadline_ms = deadline_ms > 0 ? deadline_ms : POLICY_FLEET_DEADLINE_MS;
    g_store.enabled = true;
    return true;
}

bool policy_fleet_enabled(void) {
    return g_store.enabled;
}

int policy_fleet_deadline_ms(void) {
    return g_store.deadline_ms;
}

const char *policy_fleet_url(void) {
    return g_store.enabled ? g_store.url : "";
}

policy_fleet_answer_t policy_fleet_local(const policy_fleet_rule_t *rule, std::string_view key,
                                         int64_t now_ms) {
    const uint64_t h = key_hash(key);
    const double burst = rule->burst > 0 ? rule->burst : 1;
    policy_fleet_answer_t a{};
    a.local = true;
    bool allow;
    double wait_s = 0;
    {
        std::lock_guard<std::mutex> lock(g_local.mu);
        LocalSlot *set = g_local.slots[h % kLocalSets];
        LocalSlot *s = nullptr, *oldest = &set[0];
        for (size_t i = 0; i < kLocalWays; i++) {
            if (set[i].hash == h) s = &set[i];
            if (set[i].last_ms < oldest->last_ms) oldest = &set[i];
        }
        if (!s) {
            s = oldest;
            *s = LocalSlot{h, burst, now_ms};
        }
        const double elapsed = static_cast<double>(now_ms - s->last_ms) / 1000.0;
        if (elapsed > 0) s->tokens = std::min(burst, s->tokens + elapsed * rule->per_second);
        s->last_ms = std::max(s->last_ms, now_ms);
        allow = s->tokens >= 1.0;
        if (allow)
            s->tokens -= 1.0;
        else
            wait_s = (1.0 - s->tokens) / rule->per_second;
    }
    a.verdict = allow ? POLICY_FLEET_ALLOW : POLICY_FLEET_REFUSE;
    a.retry_after_ms = allow ? 0 : static_cast<int64_t>(std::ceil(wait_s * 1000.0));
    (allow ? g_stats.local_allowed : g_stats.local_refused).fetch_add(1, std::memory_order_relaxed);
    return a;
}

int policy_fleet_take(const policy_fleet_rule_t *rule, std::string_view key, int64_t now_ms,
                      policy_fleet_done_t done, void *ctx, policy_fleet_answer_t *answer) {
    Link &l = t_link;
    if (key.size() > POLICY_FLEET_KEY_MAX) key = key.substr(0, POLICY_FLEET_KEY_MAX);
    auto local = [&](const char *why) {
        if (g_store.enabled) {
            g_stats.fallbacks.fetch_add(1, std::memory_order_relaxed);
            log_store(why, now_ms);
        }
        *answer = policy_fleet_local(rule, key, now_ms);
        return answer->verdict;
    };
    if (!g_store.enabled) return local(nullptr);
    if (l.state == LinkState::kDown) {
        if (now_ms < l.retry_at) return local("不可用");
        if (!link_open(l, now_ms)) return local("连接失败");
    }
    if (l.count == kPendingMax) return local("排队已满");
    // One request's share of the period, in microseconds, and the burst.
    char interval[32], burst[16];
    std::snprintf(interval, sizeof interval, "%.3f", 1e6 / rule->per_second);
    std::snprintf(burst, sizeof burst, "%u", rule->burst > 0 ? rule->burst : 1u);
    const char *argv[] = {"EVALSHA", g_store.sha, "1", key.data(), interval, burst};
    const size_t lens[] = {7, 40, 1, key.size(), std::strlen(interval), std::strlen(burst)};
    if (!queue_command(l, 6, argv, lens)) return local("命令无法编码");
    Pending p{};
    p.done = done;
    p.ctx = ctx;
    p.sent_at = now_ms;
    p.deadline = now_ms + g_store.deadline_ms;
    p.rule = *rule;
    p.key_len = static_cast<uint16_t>(key.size());
    std::memcpy(p.key, key.data(), key.size());
    push_pending(l, p);
    // Every take in flight shares the connection; one send each, whatever
    // the replies still to come.
    link_flush(l, now_ms);
    return POLICY_FLEET_PENDING;
}

int policy_fleet_new_fd(void) {
    Link &l = t_link;
    if (!l.fd_new || l.fd < 0) return -1;
    l.fd_new = false;
    return l.fd;
}

void policy_fleet_readable(int fd, int64_t now_ms) {
    Link &l = t_link;
    if (fd != l.fd || l.fd < 0) return;
    if (l.state == LinkState::kConnecting) {
        link_check_connect(l, now_ms);
        if (l.state != LinkState::kUp) return;
    }
    char buf[kReadChunk];
    for (;;) {
        const ssize_t n = recv(l.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            if (redisReaderFeed(l.reader, buf, static_cast<size_t>(n)) != REDIS_OK) {
                link_close(l, now_ms, "答复无法解析");
                return;
            }
            void *reply = nullptr;
            while (l.reader && redisReaderGetReply(l.reader, &reply) == REDIS_OK && reply) {
                take_reply(l, static_cast<redisReply *>(reply), now_ms);
                freeReplyObject(reply);
                reply = nullptr;
                if (l.fd < 0) return;
            }
            if (!l.reader || l.reader->err) {
                link_close(l, now_ms, "答复无法解析");
                return;
            }
            if (static_cast<size_t>(n) < sizeof buf) return;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        link_close(l, now_ms, "断开");
        return;
    }
}

void policy_fleet_tick(int64_t now_ms) {
    Link &l = t_link;
    if (l.state == LinkState::kConnecting) link_check_connect(l, now_ms);
    if (l.state == LinkState::kUp) link_flush(l, now_ms);
    if (l.count > 0) expire(l, now_ms);
}

void policy_fleet_thread_end(void) {
    Link &l = t_link;
    if (l.fd >= 0 || l.count > 0) link_close(l, clock_now_ms(), nullptr);
}

void policy_fleet_stats(policy_fleet_stats_t *out) {
    out->store_allowed = g_stats.store_allowed.load(std::memory_order_relaxed);
    out->store_refused = g_stats.store_refused.load(std::memory_order_relaxed);
    out->local_allowed = g_stats.local_allowed.load(std::memory_order_relaxed);
    out->local_refused = g_stats.local_refused.load(std::memory_order_relaxed);
    out->fallbacks = g_stats.fallbacks.load(std::memory_order_relaxed);
    out->connects = g_stats.connects.load(std::memory_order_relaxed);
}
