// The traffic policy end to end through tarvel-gateway: allow and deny
// lists at every level and their order (IPv4 and IPv6, clients behind a
// trusted proxy), the counters on /metrics, rate limits (burst, refill over
// a few seconds, by header, over HTTP/2), connections per client, and
// request ids in the backend's head, the answers and the logs (read by
// goaccess and jq).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_backend.h"
#include "test_process.h"

namespace {

using namespace tarvel_test;

std::string url(uint16_t port, std::string_view path = "") {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

std::unique_ptr<Process> gateway(std::vector<std::string> args) {
    std::vector<std::string> all = {"--workers", "2", "--io-timeout", "3000", "--header-timeout",
                                    "2000"};
    all.insert(all.end(), args.begin(), args.end());
    return start_program("tarvel-gateway", all);
}

std::string read_file(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

HttpResponse get(uint16_t port, const std::string &path, const std::string &extra = "") {
    return http_exchange(port, request_text("GET", path, extra));
}

// Who may come in, level by level: every host's lists, the host's, the
// route's; the deny list before the allow list at each.
TEST(TrafficPolicy, AllowAndDenyInOrder) {
    RecordingBackend app("app");
    auto gw = gateway({"--admin-listen", "127.0.0.1:0", "--trust-forwarded", "127.0.0.1",
                       "--allow", "127.0.0.0/8|198.51.100.0/24|2001:db8::/32|::1",
                       "--deny", "2001:db8:bad::/48",
                       "--deny", "203.0.113.0/24",
                       "--deny", "admin.example.com=198.51.100.7",
                       "--route", "/admin/=" + url(app.port()) +
                                      ",allow=198.51.100.0/28|2001:db8:1::/48",
                       "--route", "/=" + url(app.port())});
    const std::vector<uint16_t> ports = gw->listen_ports(2);
    ASSERT_EQ(ports.size(), 2u) << gw->err();
    struct Case {
        const char *name;
        const char *forwarded;  // the X-Forwarded-For line, or ""
        const char *host;
        const char *path;
        int status;
    } cases[] = {
        {"the trusted peer itself", "", "127.0.0.1", "/x", 200},
        {"allowed client", "198.51.100.20", "127.0.0.1", "/x", 200},
        {"outside the allow list", "192.0.2.1", "127.0.0.1", "/x", 403},
        {"in the deny list", "203.0.113.9", "127.0.0.1", "/x", 403},
        {"IPv6 allowed", "2001:db8::5", "127.0.0.1", "/x", 200},
        {"IPv6 denied before allowed", "2001:db8:bad::1", "127.0.0.1", "/x", 403},
        {"host's deny", "198.51.100.7", "admin.example.com", "/x", 403},
        {"host's deny is that host's", "198.51.100.7", "www.example.com", "/x", 200},
        {"route's allow", "198.51.100.3", "127.0.0.1", "/admin/a", 200},
        {"outside the route's allow", "198.51.100.20", "127.0.0.1", "/admin/a", 403},
        {"route's allow, IPv6", "2001:db8:1::9", "127.0.0.1", "/admin/a", 200},
        {"the route cannot open what every host's lists close", "192.0.2.1", "127.0.0.1",
         "/admin/a", 403},
        {"a spoofed first hop does not count", "198.51.100.3, 192.0.2.1", "127.0.0.1", "/x", 403},
        {"trusted hops are skipped", "198.51.100.3, 127.0.0.1", "127.0.0.1", "/admin/a", 200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string extra = std::string("Host: ") + c.host + "\r\n";
        if (c.forwarded[0]) extra += std::string("X-Forwarded-For: ") + c.forwarded + "\r\n";
        const HttpResponse r = http_exchange(
            ports[0], "GET " + std::string(c.path) + " HTTP/1.1\r\n" + extra + "\r\n");
        EXPECT_EQ(r.status, c.status);
        if (c.status == 403) {
            EXPECT_EQ(r.body, "403 Forbidden\n");
        }
    }
    // Forwarded (RFC 7239) when there is no X-Forwarded-For.
    EXPECT_EQ(get(ports[0], "/x", "Forwarded: for=\"[2001:db8::5]:80\"\r\n").status, 200);
    EXPECT_EQ(get(ports[0], "/x", "Forwarded: for=192.0.2.9\r\n").status, 403);
    // Over IPv6 without a proxy: ::1 is in the allow list.
    if (ipv6_loopback_available()) {
        auto gw6 = start_program("tarvel-gateway", {"--listen", "[::1]:0", "--allow", "::1",
                                                    "--route", "/=" + url(app.port())});
        const std::vector<uint16_t> p6 = gw6->listen_ports(2);
        ASSERT_EQ(p6.size(), 2u) << gw6->err();
        HttpClient v6(p6[1], true);
        ASSERT_TRUE(v6.connected());
        v6.send(request_text("GET", "/x"));
        EXPECT_EQ(v6.read().status, 200);
        EXPECT_EQ(get(p6[0], "/x").status, 403);  // 127.0.0.1 is not ::1
        expect_clean_exit(*gw6);
    }
    // Each rule's refusals, by level and reason.
    const HttpResponse m = get(ports[1], "/metrics");
    ASSERT_EQ(m.status, 200);
    EXPECT_NE(m.body.find("tarvel_policy_refused_total{level=\"global\",rule=\"*\",reason=\"deny\"} 2"),
              std::string::npos)
        << m.body;
    EXPECT_NE(m.body.find("tarvel_policy_refused_total{level=\"global\",rule=\"*\",reason=\"allow\"} 4"),
              std::string::npos);
    EXPECT_NE(m.body.find("tarvel_policy_refused_total{level=\"host\",rule=\"admin.example.com\","
                          "reason=\"deny\"} 1"),
              std::string::npos);
    EXPECT_NE(m.body.find("tarvel_policy_refused_total{level=\"route\",rule=\"/admin/\","
                          "reason=\"allow\"} 1"),
              std::string::npos);
    const HttpResponse st = get(ports[1], "/status");
    EXPECT_NE(st.body.find("\"policy\":{"), std::string::npos);
    expect_clean_exit(*gw);
}

// Sends n requests one after another; counts the statuses.
struct Tally {
    int ok = 0, limited = 0, other = 0;
    std::string retry_after;
};
Tally burst(uint16_t port, const std::string &path, int n, const std::string &extra = "") {
    Tally t;
    HttpClient c(port);
    for (int i = 0; i < n; i++) {
        if (!c.send(request_text("GET", path, extra))) break;
        const HttpResponse r = c.read();
        if (r.status == 200) {
            t.ok++;
        } else if (r.status == 429) {
            t.limited++;
            t.retry_after = r.header("retry-after");
        } else {
            t.other++;
        }
    }
    return t;
}

TEST(TrafficPolicy, RateLimitBurstThenRefill) {
    RecordingBackend app("app");
    auto gw = gateway({"--route", "/api/=" + url(app.port()) + ",rate=10/s,burst=5",
                       "--route", "/free/=" + url(app.port())});
    ASSERT_NE(gw->port(), 0) << gw->err();
    // The burst at once; one more token every 100 ms.
    const Tally first = burst(gw->port(), "/api/x", 20);
    EXPECT_GE(first.ok, 5);
    EXPECT_LE(first.ok, 7);
    EXPECT_EQ(first.ok + first.limited, 20);
    EXPECT_EQ(first.retry_after, "1");
    // Another route is not limited.
    EXPECT_EQ(burst(gw->port(), "/free/x", 20).ok, 20);
    // Over 3 seconds, a request every 25 ms: about 10 a second get through
    // (the burst spent; the tolerance covers the clock's granularity).
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the burst is back
    int ok = 0;
    HttpClient c(gw->port());
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(3)) {
        ASSERT_TRUE(c.send(request_text("GET", "/api/y")));
        ok += c.read().status == 200 ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double expected = 5 + 10 * secs;
    EXPECT_GE(ok, expected * 0.85) << secs;
    EXPECT_LE(ok, expected * 1.1 + 1) << secs;
    expect_clean_exit(*gw);
}

// The limit is the gateway's, not each worker's: eight clients on as many
// connections, over four workers, share one address's burst.
TEST(TrafficPolicy, OneLimitAcrossWorkers) {
    RecordingBackend app("app");
    auto gw = start_program("tarvel-gateway", {"--workers", "4", "--route",
                                               "/api/=" + url(app.port()) + ",rate=1/m,burst=20"});
    ASSERT_NE(gw->port(), 0) << gw->err();
    std::atomic<int> ok{0}, limited{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; i++)
        ts.emplace_back([&] {
            const Tally t = burst(gw->port(), "/api/x", 25);
            ok += t.ok;
            limited += t.limited;
        });
    for (auto &t : ts) t.join();
    EXPECT_EQ(ok.load(), 20);
    EXPECT_EQ(limited.load(), 180);
    expect_clean_exit(*gw);
}

// A limit kept by a header's value (an API key), and every host's limit
// over HTTP/2 as over HTTP/1.1.
TEST(TrafficPolicy, LimitByHeaderAndOverHttp2) {
    RecordingBackend app("app");
    auto gw = gateway({"--listen", "127.0.0.1:0,h2c",
                       "--route", "/keyed/=" + url(app.port()) +
                                      ",rate=2/m,rate_key=header:X-Api-Key",
                       "--route", "/=" + url(app.port()),
                       "--rate", "h2.example=3/m"});
    const std::vector<uint16_t> ports = gw->listen_ports(2);
    ASSERT_EQ(ports.size(), 2u) << gw->err();
    const Tally a = burst(ports[0], "/keyed/x", 4, "X-Api-Key: alpha\r\n");
    EXPECT_EQ(a.ok, 2);
    EXPECT_EQ(a.limited, 2);
    EXPECT_GE(std::atoi(a.retry_after.c_str()), 29);
    EXPECT_EQ(burst(ports[0], "/keyed/x", 2, "X-Api-Key: beta\r\n").ok, 2);
    // Without the header the limit does not apply.
    EXPECT_EQ(burst(ports[0], "/keyed/x", 4).ok, 4);
    // The host's limit over HTTP/2 (prior knowledge).
    int codes[5] = {};
    for (int i = 0; i < 5; i++) {
        const RunResult r = run_curl({"--http2-prior-knowledge", "-o", "/dev/null", "-w",
                                      "%{http_code} %{http_version}", "-H", "Host: h2.example",
                                      url(ports[1], "/x")});
        codes[i] = std::atoi(r.out.c_str());
        EXPECT_NE(r.out.find(" 2"), std::string::npos) << r.out;
    }
    EXPECT_EQ(codes[0], 200);
    EXPECT_EQ(codes[2], 200);
    EXPECT_EQ(codes[3], 429);
    EXPECT_EQ(codes[4], 429);
    // Other hosts have no limit.
    EXPECT_EQ(burst(ports[0], "/x", 5).ok, 5);
    expect_clean_exit(*gw);
}

TEST(TrafficPolicy, ConnectionsPerClient) {
    RecordingBackend app("app");
    auto gw = gateway({"--max-connections-per-client", "3", "--route", "/=" + url(app.port())});
    ASSERT_NE(gw->port(), 0) << gw->err();
    std::vector<std::unique_ptr<HttpClient>> held;
    for (int i = 0; i < 3; i++) {
        held.push_back(std::make_unique<HttpClient>(gw->port()));
        ASSERT_TRUE(held.back()->send(request_text("GET", "/x")));
        EXPECT_EQ(held.back()->read().status, 200);
    }
    // Beyond the limit: closed as it comes, whatever it sends; logged once.
    for (int i = 0; i < 3; i++) {
        HttpClient extra(gw->port());
        extra.send(request_text("GET", "/x"));
        EXPECT_TRUE(extra.wait_closed(3000));
    }
    EXPECT_TRUE(gw->wait_err("connection from 127.0.0.1 closed: it has 3 open", 2000));
    const std::string err = gw->err();
    size_t lines = 0;
    for (size_t at = err.find("connection from 127.0.0.1 closed"); at != std::string::npos;
         at = err.find("connection from 127.0.0.1 closed", at + 1))
        lines++;
    EXPECT_LE(lines, 2u);  // one a second at most
    // One given back makes room for one more.
    held.pop_back();
    bool served = false;
    for (int attempt = 0; attempt < 50 && !served; attempt++) {
        HttpClient again(gw->port());
        again.send(request_text("GET", "/x"));
        served = again.read(false, 500).status == 200;
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(served);
    // The others still work.
    held[0]->send(request_text("GET", "/x"));
    EXPECT_EQ(held[0]->read().status, 200);
    expect_clean_exit(*gw);
}

// rate_delay=on: past the burst, up to burst more requests wait for their
// turn (no thread held), and only those beyond get 429; HTTP/2 streams too.
TEST(TrafficPolicy, DelayedRequestsWaitForTheirTurn) {
    RecordingBackend app("app");
    auto gw = gateway({"--listen", "127.0.0.1:0,h2c",
                       "--route", "/slow/=" + url(app.port()) + ",rate=10/s,burst=4,rate_delay=on"});
    const std::vector<uint16_t> ports = gw->listen_ports(2);
    ASSERT_EQ(ports.size(), 2u) << gw->err();
    // Ten requests at once from one client: 4 at once, 4 on credit (100,
    // 200, 300, 400 ms), 2 refused.
    std::vector<std::unique_ptr<HttpClient>> cs;
    for (int i = 0; i < 10; i++) cs.push_back(std::make_unique<HttpClient>(ports[0]));
    const auto t0 = std::chrono::steady_clock::now();
    for (auto &c : cs) ASSERT_TRUE(c->send(request_text("GET", "/slow/x")));
    int ok = 0, limited = 0;
    double last_ok_ms = 0;
    for (auto &c : cs) {
        const HttpResponse r = c->read(false, 5000);
        const double ms = std::chrono::duration<double, std::milli>(
                              std::chrono::steady_clock::now() - t0).count();
        if (r.status == 200) {
            ok++;
            last_ok_ms = std::max(last_ok_ms, ms);
        } else if (r.status == 429) {
            limited++;
        }
    }
    EXPECT_EQ(ok, 8);
    EXPECT_EQ(limited, 2);
    // The last waited about 400 ms (the sweep's 100 ms steps on top).
    EXPECT_GE(last_ok_ms, 300);
    EXPECT_LE(last_ok_ms, 2000);
    // Over HTTP/2: 8 streams of one connection at once after a pause that
    // filled the bucket again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const RunResult h = run_command({"h2load", "-n", "8", "-c", "1", "-m", "8",
                                     url(ports[1], "/slow/y")},
                                    10000);
    EXPECT_NE(h.out.find("8 succeeded"), std::string::npos) << h.out << h.err;
    EXPECT_NE(h.out.find("status codes: 8 2xx"), std::string::npos) << h.out;
    const HttpResponse st = get(ports[0], "/x");  // nothing routes it: 404, not held
    EXPECT_EQ(st.status, 404);
    expect_clean_exit(*gw);
}

bool is_hex_id(const std::string &s) {
    if (s.size() != 32) return false;
    for (char ch : s)
        if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
    return true;
}

TEST(TrafficPolicy, RequestIdsToBackendAnswerAndLogs) {
    RecordingBackend app("app");
    TempDir dir;
    const std::string combined = dir.file("access.log"), json = dir.file("access.json");
    auto gw = gateway({"--request-id", "--request-id-answer", "--trust-forwarded", "10.0.0.0/8",
                       "--access-log", combined, "--route", "/down/=" + url(closed_port()),
                       "--route", "/=" + url(app.port())});
    ASSERT_NE(gw->port(), 0) << gw->err();
    const HttpResponse a = get(gw->port(), "/one", "X-Request-ID: client-chosen\r\n");
    ASSERT_EQ(a.status, 200);
    const std::string id = a.header("x-request-id");
    EXPECT_TRUE(is_hex_id(id)) << id;  // an untrusted peer's id is replaced
    ASSERT_EQ(app.count(), 1u);
    EXPECT_EQ(app.requests()[0].header("x-request-id"), id);
    EXPECT_EQ(app.requests()[0].head.find("client-chosen"), std::string::npos);
    const HttpResponse b = get(gw->port(), "/two");
    EXPECT_TRUE(is_hex_id(b.header("x-request-id")));
    EXPECT_NE(b.header("x-request-id"), id);
    // A request whose backend is down: its error line names it.
    const HttpResponse down = get(gw->port(), "/down/x");
    EXPECT_EQ(down.status, 502);
    const std::string down_id = down.header("x-request-id");
    ASSERT_TRUE(is_hex_id(down_id)) << down.head;  // the gateway's own answers carry it too
    EXPECT_TRUE(gw->wait_err("request_id=" + down_id, 3000)) << gw->err();
    // The combined line ends with the id in quotes.
    std::string log;
    for (int i = 0; i < 50 && combined_line(log, "/two").empty(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        log = read_file(combined);
    }
    const std::string line = combined_line(log, "/one");
    EXPECT_TRUE(line.ends_with("\"" + id + "\"")) << line;
    // goaccess reads the lines as the combined format they are.
    const RunResult ga = run_command({"goaccess", combined, "--log-format=COMBINED",
                                      "--no-global-config", "-o", dir.file("report.json")},
                                     30000);
    EXPECT_EQ(ga.status, 0) << ga.out << ga.err;
    const RunResult total = run_command({"jq", ".general.valid_requests", dir.file("report.json")});
    EXPECT_EQ(total.out, "3\n") << total.err;
    expect_clean_exit(*gw);

    // A trusted peer's sane id stands; the json log carries it as a key.
    RecordingBackend app2("app");
    auto gw2 = gateway({"--request-id", "--trust-forwarded", "127.0.0.1", "--access-log", json,
                        "--access-log-format", "json", "--route", "/=" + url(app2.port())});
    ASSERT_NE(gw2->port(), 0) << gw2->err();
    const HttpResponse t = get(gw2->port(), "/kept", "X-Request-ID: edge-4711.a_b\r\n");
    EXPECT_EQ(t.status, 200);
    EXPECT_FALSE(t.has("x-request-id"));  // not asked for in answers
    EXPECT_EQ(app2.requests().at(0).header("x-request-id"), "edge-4711.a_b");
    get(gw2->port(), "/replaced", "X-Request-ID: not/sane\r\n");
    EXPECT_TRUE(is_hex_id(app2.requests().at(1).header("x-request-id")));
    expect_clean_exit(*gw2);
    const RunResult ids = run_command({"jq", "-r", ".target + \" \" + .request_id", json});
    ASSERT_EQ(ids.status, 0) << ids.err;
    EXPECT_EQ(ids.out.substr(0, ids.out.find('\n')), "/kept edge-4711.a_b");
    const std::string second = ids.out.substr(ids.out.find('\n') + 1);
    EXPECT_TRUE(second.starts_with("/replaced ")) << second;
    EXPECT_TRUE(is_hex_id(second.substr(10, 32))) << second;
}

}  // namespace
