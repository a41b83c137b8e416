// Routing by host, end to end through tarvel-gateway: a host's own routes
// before the routes of every host, wildcards, the host of absolute targets,
// files by host, and many routes over many hosts in several route tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_backend.h"
#include "test_process.h"

namespace {

using namespace tarvel_test;

std::string url(uint16_t port, std::string_view path = "") {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

// The shared options come first and the test's own follow. Two workers serve each gateway here,
// and the short timeouts keep a stuck exchange from holding up the run.
std::unique_ptr<Process> gateway(std::vector<std::string> args) {
    std::vector<std::string> all = {"--workers", "2", "--io-timeout", "3000", "--header-timeout",
                                    "2000"};
    all.insert(all.end(), args.begin(), args.end());
    return start_program("tarvel-gateway", all);
}

// Which route (or site) each request reaches, by its host and target.
TEST(VirtualHosts, HostThenPathPicksTheRoute) {
    // Each backend is expected to answer with its own name as the body, and each site's index file
    // holds its own text, so the body alone tells where a request went.
    RecordingBackend shop("shop"), wild("wild"), deep("deep"), any("any"), shop_root("shop-root");
    TempDir dir;
    dir.write("blog/index.html", "blog files");
    dir.write("default/index.html", "default files");
    // The order is part of the test. "*.example.com" stands before "*.b.example.com", yet
    // z.b.example.com must reach "deep", so the longer wildcard wins and not the earlier one. The
    // capitals in "Shop.Example.com" must not matter either: its catch-all has to serve the same
    // host as the lower-case route above it.
    auto gw = gateway({"--route", "shop.example.com/api/=" + url(shop.port()),
                       "--route", "*.example.com/api/=" + url(wild.port()),
                       "--route", "*.b.example.com/api/=" + url(deep.port()),
                       "--route", "/api/=" + url(any.port()),
                       "--route", "Shop.Example.com/=" + url(shop_root.port()),
                       "--root", "blog.example.org=" + dir.file("blog"),
                       "--root", dir.file("default")});
    ASSERT_NE(gw->port(), 0) << gw->err();
    // The first case takes whatever Host request_text writes, which belongs to none of the named
    // hosts, so the route of every host answers it. The other cases spell out their request to
    // control the Host line exactly, or to leave it out.
    struct Case {
        const char *name;
        std::string raw;
        const char *body;
    } cases[] = {
        {"exact host", request_text("GET", "/api/x", "", "HTTP/1.1"), "any"},
        {"exact host", "GET /api/x HTTP/1.1\r\nHost: shop.example.com\r\n\r\n", "shop"},
        {"case and port", "GET /api/x HTTP/1.1\r\nHost: SHOP.Example.COM:8080\r\n\r\n", "shop"},
        {"trailing dot", "GET /api/x HTTP/1.1\r\nHost: shop.example.com.\r\n\r\n", "shop"},
        {"wildcard", "GET /api/x HTTP/1.1\r\nHost: x.example.com\r\n\r\n", "wild"},
        {"wildcard, two labels", "GET /api/x HTTP/1.1\r\nHost: y.x.example.com\r\n\r\n", "wild"},
        {"longest wildcard", "GET /api/x HTTP/1.1\r\nHost: z.b.example.com\r\n\r\n", "deep"},
        {"wildcard needs a label", "GET /api/x HTTP/1.1\r\nHost: example.com\r\n\r\n", "any"},
        {"unknown host", "GET /api/x HTTP/1.1\r\nHost: other.org\r\n\r\n", "any"},
        {"IPv6 literal", "GET /api/x HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", "any"},
        {"absolute form", "GET http://shop.example.com/api/x HTTP/1.1\r\nHost: shop.example.com\r\n\r\n",
         "shop"},
        {"HTTP/1.0 without Host", "GET /api/x HTTP/1.0\r\n\r\n", "any"},
        {"host's own catch-all", "GET /index.html HTTP/1.1\r\nHost: shop.example.com\r\n\r\n",
         "shop-root"},
        {"files of a host", "GET /index.html HTTP/1.1\r\nHost: blog.example.org\r\n\r\n",
         "blog files"},
        {"host's files, then routes of every host",
         "GET /api/x HTTP/1.1\r\nHost: blog.example.org\r\n\r\n", "any"},
        {"files of every host", "GET /index.html HTTP/1.1\r\nHost: other.org\r\n\r\n",
         "default files"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HttpResponse r = http_exchange(gw->port(), c.raw);
        EXPECT_EQ(r.status, 200) << r.head;
        EXPECT_EQ(r.body, c.body);
    }
    // The backend sees the Host of the request's host, not the client's.
    ASSERT_GE(shop.count(), 1u);
    // The count asserted just above keeps back() from being called on an empty list.
    EXPECT_EQ(shop.requests().back().header("host"), "127.0.0.1:" + std::to_string(shop.port()));
    expect_clean_exit(*gw);
}

// 500 prefixes over 50 hosts (and 20 routes of every host): more rules than
// one table holds for each host; each request reaches its own route, the
// status page lists them all by host, and a reload keeps them.
TEST(VirtualHosts, FiveHundredRoutesOverFiftyHosts) {
    // Answers with the request line cut at its last space, which drops the version: "GET /r7-3/x
    // HTTP/1.1" comes back as "GET /r7-3/x". The body so shows both the chosen route and the
    // rewritten target.
    RecordingBackend be([](const BackendRequest &req) {
        const std::string line = req.request_line();
        return http_answer(200, line.substr(0, line.rfind(' ')));
    });
    std::string conf;
    // Every route has a target path of its own, and that path takes the place of the prefix: for
    // h7.example, "/p3/x" arrives at the backend as "/r7-3/x". Counted from 0, the rule of host h
    // and prefix p is number 10 * h + p, so h49 with /p9/ is 499, as the status page must say
    // below.
    for (int h = 0; h < 50; h++)
        for (int p = 0; p < 10; p++)
            conf += "route h" + std::to_string(h) + ".example/p" + std::to_string(p) + "/=" +
                    url(be.port(), "/r" + std::to_string(h) + "-" + std::to_string(p)) + "\n";
    for (int p = 0; p < 20; p++)
        conf += "route /q" + std::to_string(p) + "/=" + url(be.port(), "/any" + std::to_string(p)) +
                "\n";
    TempDir dir;
    const std::string file = dir.write("gw.conf", conf);
    auto gw = gateway({"--config", file, "--status-path", "/_status", "--admin-listen",
                       "127.0.0.1:0"});
    ASSERT_NE(gw->port(), 0) << gw->err();
    // Port 0 lets the system choose, so the admin port is learned from the running program. The
    // second port listed is the one asked for /metrics.
    const std::vector<uint16_t> ports = gw->listen_ports(2);
    ASSERT_EQ(ports.size(), 2u);
    // One connection carries the requests of all fifty hosts, so the route has to be chosen anew
    // for each request. Each answer is read before the next request is sent.
    HttpClient c(gw->port());
    ASSERT_TRUE(c.connected());
    for (int h = 0; h < 50; h++) {
        // Takes p = 0, 3, 6 and 9, so each of these prefixes is asked for once per host. The
        // metrics below depend on it: h3.example with /p3/ must count exactly 1.
        for (int p = 0; p < 10; p += 3) {
            const std::string host = "h" + std::to_string(h) + ".example";
            ASSERT_TRUE(c.send("GET /p" + std::to_string(p) + "/x HTTP/1.1\r\nHost: " + host +
                               "\r\n\r\n"));
            HttpResponse r = c.read();
            ASSERT_EQ(r.status, 200) << host;
            EXPECT_EQ(r.body, "GET /r" + std::to_string(h) + "-" + std::to_string(p) + "/x");
        }
        // Another host's prefix is not this host's; the routes of every host are.
        ASSERT_TRUE(c.send("GET /q19/y HTTP/1.1\r\nHost: h" + std::to_string(h) +
                           ".example\r\n\r\n"));
        EXPECT_EQ(c.read().body, "GET /any19/y");
    }
    // The prefix /p1/ exists only under named hosts and h99 is not one of them. With no catch-all
    // route or root configured, nothing is left but 404.
    ASSERT_TRUE(c.send("GET /p1/x HTTP/1.1\r\nHost: h99.example\r\n\r\n"));
    EXPECT_EQ(c.read().status, 404);
    HttpResponse st = http_exchange(gw->port(), request_text("GET", "/_status"));
    ASSERT_EQ(st.status, 200);
    size_t rules = 0;
    // Each "prefix" key stands for one rule, and at++ steps past the hit so that the search moves
    // on. 50 * 10 + 20 makes 520.
    for (size_t at = 0; (at = st.body.find("\"prefix\":", at)) != std::string::npos; at++) rules++;
    EXPECT_EQ(rules, 520u);
    EXPECT_NE(st.body.find("{\"host\":\"h49.example\",\"prefix\":\"/p9/\",\"number\":499,"),
              std::string::npos);
    EXPECT_NE(st.body.find("{\"host\":\"h7.example\",\"rules\":10}"), std::string::npos);
    EXPECT_NE(st.body.find("{\"host\":null,\"rules\":20}"), std::string::npos);
    // Metrics name a route's host beside its prefix.
    HttpResponse m = http_exchange(ports[1], request_text("GET", "/metrics"));
    ASSERT_EQ(m.status, 200);
    // The newline after the value is part of the match, so a count of 10 or 12 would not pass for
    // 1.
    EXPECT_NE(m.body.find("tarvel_requests_total{host=\"h3.example\",route=\"/p3/\",class=\"2xx\"} 1\n"),
              std::string::npos);
    EXPECT_NE(m.body.find("tarvel_requests_total{route=\"/q19/\",class=\"2xx\"} 50\n"),
              std::string::npos);
    EXPECT_NE(m.body.find("tarvel_backend_healthy{host=\"h49.example\",route=\"/p9/\",backend="),
              std::string::npos);
    ASSERT_TRUE(gw->signal(SIGHUP));
    // Waiting for this line puts the next request after the reported reload. It goes over the
    // connection opened before, which must still work.
    ASSERT_TRUE(gw->wait_err("reloaded: 520 routes", 5000)) << gw->err();
    ASSERT_TRUE(c.send("GET /p9/z HTTP/1.1\r\nHost: h0.example\r\n\r\n"));
    EXPECT_EQ(c.read().body, "GET /r0-9/z");
    expect_clean_exit(*gw);
}

// A route a host's earlier route always takes is a warning, also with
// --check; the same prefix of another host is not.
TEST(VirtualHosts, ShadowedRoutesPerHost) {
    RecordingBackend be("x");
    // Within a.example the shorter prefix comes first, and whatever starts with /api/v2/ also
    // starts with /api/, so the second route gets nothing. The last two have the same prefix as
    // the second but no earlier route of their own host that covers it.
    const std::vector<std::string> routes = {
        "--route", "a.example/api/=" + url(be.port()),
        "--route", "a.example/api/v2/=" + url(be.port()),
        "--route", "b.example/api/v2/=" + url(be.port()),
        "--route", "/api/v2/=" + url(be.port())};
    auto gw = gateway(routes);
    ASSERT_NE(gw->port(), 0) << gw->err();
    EXPECT_TRUE(gw->wait_err("route a.example/api/v2/ can never match: route a.example/api/", 3000))
        << gw->err();
    // The program has to end before the two searches below: a warning's absence means something
    // only once its error output is complete.
    expect_clean_exit(*gw);
    EXPECT_EQ(gw->err().find("route b.example/api/v2/ can never match"), std::string::npos);
    EXPECT_EQ(gw->err().find("route /api/v2/ can never match"), std::string::npos);
    std::vector<std::string> argv = {program_path("tarvel-gateway"), "--check"};
    argv.insert(argv.end(), routes.begin(), routes.end());
    RunResult r = run_command(argv);
    EXPECT_NE(r.err.find("route a.example/api/v2/ can never match"), std::string::npos) << r.err;
    // The shadowed route is still listed on standard output, so the warning does not drop it.
    EXPECT_NE(r.out.find("a.example/api/v2/ http://127.0.0.1:"), std::string::npos) << r.out;
}

}  // namespace
