// Rate limits that hold for a fleet, end to end: a real redis-server on
// loopback and two tarvel-gateway instances that count in it
// (--limit-store), then the store stopped or frozen in the middle (local
// limits take over, no request waits beyond the store's deadline).
#include <gtest/gtest.h>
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

std::unique_ptr<Process> gateway(uint16_t backend, const std::string &store,
                                 const std::string &limit, bool admin = false) {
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
                                     "50"};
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
    auto a = gateway(be.port(), redis.url(), limit);
    auto b = gateway(be.port(), redis.url(), limit);
    ASSERT_NE(a->port(), 0) << a->err();
    ASSERT_NE(b->port(), 0) << b->err();
    // 100 requests a second to each: 200 a second against 100 for the fleet.
    constexpr int kMs = 4000;
    Tally ta, tb;
    const int64_t t0 = monotonic_ms();
    std::thread ca([&] { paced(a->port(), 100, kMs, ta); });
    std::thread cb([&] { paced(b->port(), 100, kMs, tb); });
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
