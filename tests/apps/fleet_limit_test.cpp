// Rate limits that hold for a fleet, end to end: a real redis-server on
// loopback and two tarvel-gateway instances that count in it
// (--limit-store), then the store stopped or frozen in the middle (local
// limits take over, no request waits beyond the store's deadline).
#include <crypt.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_backend.h"
#include "test_process.h"

namespace {

using namespace tarvel_test;

bool have_redis() {
    return access("/usr/bin/redis-server", X_OK) == 0;
}

// redis-server on 127.0.0.1 at a port the kernel picked, without
// persistence; ready once it takes a connection.
struct Redis {
    uint16_t port = 0;
    std::unique_ptr<Process> p;
    Redis() {
        port = closed_port();
        p = std::make_unique<Process>(
            std::vector<std::string>{"/usr/bin/redis-server", "--port", std::to_string(port),
                                     "--bind", "127.0.0.1", "--save", "", "--appendonly", "no"});
        const bool up = eventually(
            [&] {
                const int fd = connect_local(port);
                if (fd < 0) return false;
                close(fd);
                return true;
            },
            5000);
        if (!up) port = 0;
    }
    std::string url() const { return "redis://127.0.0.1:" + std::to_string(port); }
};

// store_ms: the store's deadline (short where a test stops the store; longer
// where every take must reach it, even on a loaded machine).
std::unique_ptr<Process> gateway(uint16_t backend, const std::string &store,
                                 const std::string &limit, bool admin = false,
                                 int store_ms = 50) {
    std::vector<std::string> args = {"--workers",
                                     "2",
                                     "--io-timeout",
                                     "3000",
                                     "--status-path",
                                     "/_status",
                                     "--route",
                                     "/=http://127.0.0.1:" + std::to_string(backend) + limit,
                                     "--limit-store",
                                     store,
                                     "--limit-store-timeout",
                                     std::to_string(store_ms)};
    if (admin) args.insert(args.end(), {"--admin-listen", "127.0.0.1:0"});
    return start_program("tarvel-gateway", args);
}

// The value of one sample line ("name{labels} value") of a metrics text, or -1.
double metric(const std::string &text, const std::string &line_start) {
    const size_t at = text.find("\n" + line_start + " ");
    if (at == std::string::npos) return -1;
    return std::atof(text.c_str() + at + line_start.size() + 2);
}

struct Tally {
    std::atomic<int> allowed{0}, refused{0}, other{0};
    std::atomic<int64_t> slowest{0};
};

// Requests to port, paced at per_second, for ms milliseconds; each on a new
// connection. at(i) runs before request i.
void paced(uint16_t port, int per_second, int ms, Tally &t,
           const std::function<void(int)> &at = nullptr) {
    const auto t0 = std::chrono::steady_clock::now();
    const int n = per_second * ms / 1000;
    for (int i = 0; i < n; i++) {
        std::this_thread::sleep_until(t0 + std::chrono::microseconds(1000000LL * i / per_second));
        if (at) at(i);
        const int64_t s = monotonic_ms();
        HttpResponse r = http_exchange(port, request_text("GET", "/x"), false, 3000);
        const int64_t took = monotonic_ms() - s;
        int64_t prev = t.slowest.load();
        while (took > prev && !t.slowest.compare_exchange_weak(prev, took)) {
        }
        if (r.status == 200)
            t.allowed++;
        else if (r.status == 429 && !r.header("retry-after").empty())
            t.refused++;
        else
            t.other++;
    }
}

TEST(FleetLimit, TwoGatewaysShareOneLimit) {
    if (!have_redis()) GTEST_SKIP() << "redis-server is not installed";
    Redis redis;
    ASSERT_NE(redis.port, 0);
    RecordingBackend be("ok");
    const std::string limit = ",fleet_rate=100/s,fleet_burst=10";
    auto a = gateway(be.port(), redis.url(), limit, false, 1000);
    auto b = gateway(be.port(), redis.url(), limit, false, 1000);
    ASSERT_NE(a->port(), 0) << a->err();
    ASSERT_NE(b->port(), 0) << b->err();
    // About 100 requests a second to each: 200 a second against 100 for the
    // fleet. Rates a little apart, so that neither client stays in step with
    // the limit's slots (at equal rates one may take every slot for good).
    constexpr int kMs = 4000;
    Tally ta, tb;
    const int64_t t0 = monotonic_ms();
    std::thread ca([&] { paced(a->port(), 105, kMs, ta); });
    std::thread cb([&] { paced(b->port(), 95, kMs, tb); });
    ca.join();
    cb.join();
    const double secs = static_cast<double>(monotonic_ms() - t0) / 1000.0;
    const int allowed = ta.allowed + tb.allowed;
    EXPECT_EQ(ta.other + tb.other, 0);
    // 100 a second within 10 %, the burst on top.
    EXPECT_GE(allowed, static_cast<int>(0.9 * 100 * secs)) << secs << " s";
    EXPECT_LE(allowed, static_cast<int>(1.1 * 100 * secs) + 10) << secs << " s";
    // Both instances let some through, and refused some.
    EXPECT_GT(ta.allowed.load(), 0);
    EXPECT_GT(tb.allowed.load(), 0);
    EXPECT_GT(ta.refused.load(), 0);
    EXPECT_GT(tb.refused.load(), 0);
    // The store decided, not the local buckets.
    HttpResponse st = http_exchange(a->port(), request_text("GET", "/_status"));
    EXPECT_NE(st.body.find("\"fleet_limit\":{\"per_second\":100,\"burst\":10}"), std::string::npos)
        << st.body;
    EXPECT_NE(st.body.find("\"local_allowed\":0,"), std::string::npos) << st.body;
    expect_clean_exit(*a);
    expect_clean_exit(*b);
}

TEST(FleetLimit, LocalLimitsTakeOverWhenTheStoreGoesAway) {
    if (!have_redis()) GTEST_SKIP() << "redis-server is not installed";
    struct Case {
        const char *what;
        int sig;  // sent to the store in the middle
    } cases[] = {{"stopped", SIGKILL}, {"frozen", SIGSTOP}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Redis redis;
        ASSERT_NE(redis.port, 0);
        RecordingBackend be("ok");
        auto gw = gateway(be.port(), redis.url(), ",fleet_rate=20/s,fleet_burst=5", true);
        const std::vector<uint16_t> ports = gw->listen_ports(2);
        ASSERT_EQ(ports.size(), 2u) << gw->err();
        // 100 a second (10 clients at 10 each) against 20 a second, 1 s
        // with the store, then 2 s after it went.
        Tally first, second;
        auto run = [&](Tally &t, int ms) {
            std::vector<std::thread> clients;
            const int64_t t0 = monotonic_ms();
            for (int i = 0; i < 10; i++) clients.emplace_back([&] { paced(ports[0], 10, ms, t); });
            for (std::thread &th : clients) th.join();
            return static_cast<double>(monotonic_ms() - t0) / 1000.0;
        };
        const double s1 = run(first, 1000);
        ASSERT_TRUE(redis.p->signal(c.sig));
        const double s2 = run(second, 2000);
        // Every request was answered, none held much past the store's
        // deadline (50 ms).
        EXPECT_EQ(first.other + second.other, 0);
        EXPECT_LT(std::max(first.slowest.load(), second.slowest.load()), 1000);
        // Limited before and after: 20 a second with the burst, never all 100.
        EXPECT_LE(first.allowed.load(), static_cast<int>(20 * s1 * 1.1) + 5 + 2) << s1;
        EXPECT_GE(first.allowed.load(), 10);
        EXPECT_LE(second.allowed.load(), static_cast<int>(20 * s2 * 1.1) + 5 + 2) << s2;
        EXPECT_GE(second.allowed.load(), 20);
        EXPECT_GT(second.refused.load(), 100);
        HttpResponse st = http_exchange(ports[0], request_text("GET", "/_status"));
        EXPECT_EQ(st.body.find("\"fallbacks\":0,"), std::string::npos) << st.body;
        EXPECT_EQ(st.body.find("\"local_refused\":0,"), std::string::npos) << st.body;
        EXPECT_TRUE(gw->wait_err("改用本地限流", 1000) || gw->wait_out("改用本地限流", 10))
            << gw->err();
        const std::string m = http_exchange(ports[1], request_text("GET", "/metrics")).body;
        EXPECT_GT(metric(m, "tarvel_fleet_store_fallbacks_total"), 0) << m;
        EXPECT_GT(metric(m, "tarvel_fleet_limit_total{decided=\"store\",verdict=\"allowed\"}"), 0);
        EXPECT_GT(metric(m, "tarvel_fleet_limit_total{decided=\"local\",verdict=\"refused\"}"), 0);
        if (c.sig == SIGSTOP) redis.p->signal(SIGCONT);
        expect_clean_exit(*gw);
    }
}

// Behind a trusted proxy each forwarded client has a limit of its own, as
// every other policy reads the client.
TEST(FleetLimit, ForwardedClientsEachHaveTheirOwnLimit) {
    RecordingBackend be("ok");
    auto gw = start_program("tarvel-gateway",
                            {"--workers", "2", "--trust-forwarded", "127.0.0.1/32", "--route",
                             "/=http://127.0.0.1:" + std::to_string(be.port()) +
                                 ",fleet_rate=60/m,fleet_burst=2"});
    ASSERT_NE(gw->port(), 0) << gw->err();
    for (const char *client : {"198.51.100.7", "203.0.113.9"}) {
        SCOPED_TRACE(client);
        int ok = 0, refused = 0;
        for (int i = 0; i < 4; i++) {
            const HttpResponse r = http_exchange(
                gw->port(),
                request_text("GET", "/x", std::string("X-Forwarded-For: ") + client + "\r\n"));
            ok += r.status == 200;
            refused += r.status == 429;
        }
        EXPECT_EQ(ok, 2);
        EXPECT_EQ(refused, 2);
    }
    expect_clean_exit(*gw);
}

// The fleet limit comes before the rule's authentication: over it a request
// gets 429 before the auth service is asked or a password checked; under it
// both apply. With the store (the take waits for it) and without.
TEST(FleetLimit, ComesBeforeAuthentication) {
    RecordingBackend svc([](const BackendRequest &q) {
        return http_answer(q.header("cookie") == "session=good" ? 200 : 401, "");
    });
    RecordingBackend be("ok");
    TempDir dir;
    crypt_data cd{};
    const char *hash = crypt_r("pw", "$5$fleetsalt$", &cd);
    ASSERT_NE(hash, nullptr);
    const std::string users = dir.write("users", std::string("u:") + hash + "\n");
    const std::string good_cookie = "Cookie: session=good\r\n", bad_cookie = "Cookie: x=1\r\n";
    const std::string good_basic = "Authorization: Basic dTpwdw==\r\n";  // u:pw
    const std::string bad_basic = "Authorization: Basic dTpubw==\r\n";   // u:no
    struct Case {
        const char *what;
        bool store;
        std::string auth, good, bad;
    } cases[] = {
        {"forward, local", false, ",auth=http://127.0.0.1:" + std::to_string(svc.port()) + "/verify",
         good_cookie, bad_cookie},
        {"forward, store", true, ",auth=http://127.0.0.1:" + std::to_string(svc.port()) + "/verify",
         good_cookie, bad_cookie},
        {"basic, local", false, ",auth_basic=" + users, good_basic, bad_basic},
        {"basic, store", true, ",auth_basic=" + users, good_basic, bad_basic},
    };
    std::unique_ptr<Redis> redis;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.store && !have_redis()) continue;
        if (c.store) {
            redis = std::make_unique<Redis>();  // a store of its own: no tokens taken yet
            ASSERT_NE(redis->port, 0);
        }
        std::vector<std::string> args = {"--workers", "2", "--route",
                                         "/=http://127.0.0.1:" + std::to_string(be.port()) +
                                             ",fleet_rate=10/m,fleet_burst=3" + c.auth};
        if (c.store) args.insert(args.end(), {"--limit-store", redis->url()});
        auto gw = start_program("tarvel-gateway", args);
        ASSERT_NE(gw->port(), 0) << gw->err();
        const size_t asked = svc.count(), relayed = be.count();
        // Three tokens: a refused login, two good ones; then the limit.
        const struct {
            const std::string *lines;
            int want;
        } steps[] = {{&c.bad, 401}, {&c.good, 200}, {&c.good, 200}, {&c.good, 429}, {&c.bad, 429}};
        for (const auto &st : steps)
            EXPECT_EQ(http_exchange(gw->port(), request_text("GET", "/x", *st.lines)).status, st.want);
        EXPECT_EQ(svc.count() - asked, c.auth.starts_with(",auth=") ? 3u : 0u);
        EXPECT_EQ(be.count() - relayed, 2u);
        expect_clean_exit(*gw);
    }
}

// A limit kept by a header or a cookie gives each value its own allowance
// and leaves requests without one alone; one kept by the route has a single
// allowance for all. Counted in the store.
TEST(FleetLimit, KeptByHeaderCookieOrRoute) {
    if (!have_redis()) GTEST_SKIP() << "redis-server is not installed";
    Redis redis;
    ASSERT_NE(redis.port, 0);
    RecordingBackend be("ok");
    const std::string to = "=http://127.0.0.1:" + std::to_string(be.port()) +
                           ",fleet_rate=10/m,fleet_burst=2,fleet_key=";
    auto gw = start_program("tarvel-gateway",
                            {"--workers", "2", "--status-path", "/_status", "--limit-store",
                             redis.url(), "--route", "/h/" + to + "header:X-Tenant", "--route",
                             "/c/" + to + "cookie:sid", "--route", "/r/" + to + "route"});
    ASSERT_NE(gw->port(), 0) << gw->err();
    const struct {
        const char *path;
        std::string one, other, without;  // lines of two keys, and of none
        bool shared;                      // one allowance for all
    } cases[] = {
        {"/h/x", "X-Tenant: a\r\n", "X-Tenant: b\r\n", "X-Other: a\r\n", false},
        {"/c/x", "Cookie: x=1; sid=a\r\n", "Cookie: sid=b\r\n", "Cookie: sidx=a\r\n", false},
        {"/r/x", "X-Tenant: a\r\n", "X-Tenant: b\r\n", "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        auto passed = [&](const std::string &lines, int n) {
            int ok = 0;
            for (int i = 0; i < n; i++) {
                const int st = http_exchange(gw->port(), request_text("GET", c.path, lines)).status;
                EXPECT_TRUE(st == 200 || st == 429) << st;
                ok += st == 200;
            }
            return ok;
        };
        EXPECT_EQ(passed(c.one, 3), 2);
        EXPECT_EQ(passed(c.other, 3), c.shared ? 0 : 2);
        EXPECT_EQ(passed(c.without, 4), c.shared ? 0 : 4);
    }
    const std::string st = http_exchange(gw->port(), request_text("GET", "/_status")).body;
    for (const char *key : {"header:x-tenant", "cookie:sid", "route"})
        EXPECT_NE(st.find(std::string("\"burst\":2,\"key\":\"") + key + "\"}"), std::string::npos)
            << key << "\n" << st;
    EXPECT_NE(st.find("\"local_allowed\":0,"), std::string::npos) << st;
    expect_clean_exit(*gw);
}

// A store whose replies are not the usual ones: a long text for the
// script's SCRIPT LOAD, and for every other take an array of twelve numbers
// instead of two (not a verdict: the local bucket decides). The takes in
// between still get the store's verdict, and every request is answered.
TEST(FleetLimit, OddRepliesFallBackAndTheNextOnesStillCount) {
    std::atomic<int> takes{0};
    TestServer store([&](int fd) {
        std::string in;
        char buf[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) return;
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) return;
            in.append(buf, static_cast<size_t>(n));
            std::string out;
            for (;;) {
                const size_t script = in.find("\r\nSCRIPT\r\n"), take = in.find("\r\nEVALSHA\r\n");
                if (script == std::string::npos && take == std::string::npos) break;
                if (script < take) {
                    out += "$2000\r\n" + std::string(2000, 'a') + "\r\n";
                    in.erase(0, script + 10);
                } else if (takes++ % 2 == 0) {
                    out += "*12\r\n";
                    for (int i = 0; i < 12; i++) out += ":1\r\n";
                    in.erase(0, take + 11);
                } else {
                    out += "*2\r\n:1\r\n:0\r\n";
                    in.erase(0, take + 11);
                }
            }
            if (!out.empty() && !write_all(fd, out)) return;
        }
    });
    RecordingBackend be("ok");
    auto gw = start_program(
        "tarvel-gateway",
        {"--workers", "1", "--status-path", "/_status", "--limit-store",
         "redis://127.0.0.1:" + std::to_string(store.port()), "--route",
         "/=http://127.0.0.1:" + std::to_string(be.port()) + ",fleet_rate=1000/s"});
    ASSERT_NE(gw->port(), 0) << gw->err();
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(http_exchange(gw->port(), request_text("GET", "/x")).status, 200) << i;
    const std::string st = http_exchange(gw->port(), request_text("GET", "/_status")).body;
    ASSERT_NE(st.find("\"store_allowed\":"), std::string::npos) << st;
    EXPECT_EQ(st.find("\"store_allowed\":0,"), std::string::npos) << st;
    EXPECT_EQ(st.find("\"fallbacks\":0,"), std::string::npos) << st;
    EXPECT_GE(takes.load(), 4);
    expect_clean_exit(*gw);
}

TEST(FleetLimit, WithoutAStoreTheLimitIsLocal) {
    RecordingBackend be("ok");
    auto gw = start_program("tarvel-gateway", {"--workers", "2", "--route",
                                               "/=http://127.0.0.1:" + std::to_string(be.port()) +
                                                   ",fleet_rate=60/m,fleet_burst=3"});
    ASSERT_NE(gw->port(), 0) << gw->err();
    int ok = 0, refused = 0;
    std::string retry;
    for (int i = 0; i < 8; i++) {
        HttpResponse r = http_exchange(gw->port(), request_text("GET", "/x"));
        if (r.status == 200) ok++;
        if (r.status == 429) {
            refused++;
            retry = r.header("retry-after");
        }
    }
    EXPECT_EQ(ok, 3);
    EXPECT_EQ(refused, 5);
    EXPECT_EQ(retry, "1");
    // A store URL that is none is refused at the start.
    for (const char *bad : {"http://127.0.0.1:6379", "redis://127.0.0.1", "redis://h:99999",
                            "redis://127.0.0.1:6379/x"}) {
        SCOPED_TRACE(bad);
        auto p = start_program("tarvel-gateway",
                               {"--route", "/=http://127.0.0.1:1", "--limit-store", bad});
        EXPECT_EQ(p->wait(5000), 2) << p->err();
    }
    expect_clean_exit(*gw);
}

}  // namespace
