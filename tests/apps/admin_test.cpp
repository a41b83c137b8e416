// End-to-end tests of tarvel-gateway's admin listener: its endpoints only
// there, the metrics as a Prometheus parser reads them, health transitions
// with their causes, drain and undrain in the routing order, the token, and
// the dashboard in a headless browser.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "test_process.h"

using namespace tarvel_test;

namespace {

// A path has to bring its own leading slash, because nothing is put between the port and the path:
// url(8080, "/base") ends in ":8080/base". Without a path the result stops after the port.
std::string url(uint16_t port, std::string_view path = "") {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

// The form without a scheme is how the metrics' backend label and the dashboard's address cell
// name a backend, so the expected keys and table cells are built with it.
std::string addr(uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

// As the deleter of Gateway it ties the exit check to the pointer's lifetime: whether a test
// returns early from a failed ASSERT or reaches its closing brace, the process goes through
// expect_clean_exit before it is destroyed. unique_ptr does not call its deleter on null, so p
// needs no check.
struct CleanStop {
    void operator()(Process *p) const {
        expect_clean_exit(*p);
        delete p;
    }
};
using Gateway = std::unique_ptr<Process, CleanStop>;

// A gateway with an admin listener on 127.0.0.1:0 (the second port
// announced) besides its public one, and the caller's options.
struct AdminGateway {
    Gateway gw;
    uint16_t pub = 0;
    uint16_t admin = 0;
};

AdminGateway start_admin(const std::vector<std::string> &opts) {
    std::vector<std::string> args = {"--admin-listen",    "127.0.0.1:0", "--workers",    "2",
                                     "--connect-timeout", "500",         "--io-timeout", "2000"};
    // The caller's options go behind the defaults in the order the test wrote them. The indexes in
    // admin paths depend on that order: /backends/0/0/drain means the first backend of the first
    // rule.
    args.insert(args.end(), opts.begin(), opts.end());
    AdminGateway g;
    // start_program returns a smart pointer without the exit check, so the process is released
    // from it and owned by a Gateway from here on.
    g.gw = Gateway(start_program("tarvel-gateway", args).release());
    const std::vector<uint16_t> ports = g.gw->listen_ports(2);
    // Position alone tells the listeners apart, so the ports are taken over only when exactly two
    // came back. Otherwise both stay 0, and the ASSERT on admin in the calling test fails with the
    // program's stderr as its message.
    if (ports.size() == 2) {
        g.pub = ports[0];
        g.admin = ports[1];
    }
    return g;
}

HttpResponse get(uint16_t port, std::string_view target) {
    return http_exchange(port, request_text("GET", target));
}

// extra holds whole header lines, each with its own CRLF, since they are placed directly in front
// of Content-Length. The length of 0 states that the POST has no body, so the gateway need not
// expect one.
HttpResponse post(uint16_t port, std::string_view target, std::string_view extra = "") {
    return http_exchange(
        port, request_text("POST", target, std::string(extra) + "Content-Length: 0\r\n"));
}

// The samples of the admin listener's /metrics as prometheus_client's
// parser reads them ("name{k=\"v\",...}" with labels sorted, to its value),
// plus "# family NAME TYPE" keys. *skip says why when the parser is missing.
std::map<std::string, double> scrape(uint16_t admin, std::string *skip) {
    const RunResult r =
        run_command({"/usr/bin/python3", TARVEL_SOURCE_DIR "/tests/apps/admin/metrics_samples.py",
                     url(admin, "/metrics")},
                    15000);
    std::map<std::string, double> out;
    // The script reports a missing parser by exit status 77. That becomes a reason in *skip and an
    // empty map, so the test is skipped; another non-zero status is a failure and prints the
    // script's stderr.
    if (r.status == 77) {
        *skip = "python3-prometheus-client is not installed";
        return out;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    size_t at = 0;
    while (at < r.out.size()) {
        size_t nl = r.out.find('\n', at);
        // A last line without a newline is taken up to the end of the text. The next start is then
        // one past the end, which ends the loop.
        if (nl == std::string::npos) nl = r.out.size();
        const std::string line = r.out.substr(at, nl - at);
        at = nl + 1;
        if (line.starts_with("# family ")) {
            // Family lines are stored with the value 1, so that a test can ask for a family's
            // presence in the same table of keys and values as for a sample.
            out[line] = 1;
            continue;
        }
        // The split is at the last space because a label value may contain spaces while the number
        // cannot: "tarvel_reloads_total{} 1" gives the key "tarvel_reloads_total{}" and the value
        // 1.
        const size_t sp = line.rfind(' ');
        if (sp != std::string::npos) out[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
    }
    return out;
}

// The text of one backend's entry in /status: from its port to the end of its transitions.
std::string backend_entry(const std::string &status, uint16_t port) {
    // The comma belongs to the needle: without it, port 4000 would also match the entry of port
    // 40001. When the port or its transitions are not found the result is empty, so a caller's
    // search for some text in it fails instead of reading another backend's entry.
    const size_t at = status.find("\"port\":" + std::to_string(port) + ",");
    if (at == std::string::npos) return "";
    const size_t end = status.find("\"transitions\":[", at);
    if (end == std::string::npos) return "";
    return status.substr(at, status.find(']', end) - at + 1);
}

TEST(AdminListener, EndpointsOnlyThereAndNothingElseThere) {
    TempDir site;
    site.write("index.html", "home\n");
    RecordingBackend a("A");
    AdminGateway g = start_admin({"--root", site.path(), "--route", "/api/=" + url(a.port())});
    ASSERT_NE(g.admin, 0) << g.gw->err();
    struct Case {
        bool admin;
        const char *target;
        int status;
        const char *type;  // Content-Type's beginning, for 200
    } cases[] = {
        {false, "/metrics", 404, nullptr},
        {false, "/status", 404, nullptr},
        {false, "/backends/0/0/drain", 404, nullptr},
        {false, "/index.html", 200, "text/html"},
        {false, "/api/x", 200, nullptr},
        {true, "/metrics", 200, "text/plain; version=0.0.4"},
        {true, "/status", 200, "application/json"},
        {true, "/status?x=1", 200, "application/json"},
        {true, "/", 200, "text/html"},
        {true, "/index.html", 404, nullptr},
        {true, "/api/x", 404, nullptr},
        {true, "/backends/0/0/drain", 405, nullptr},  // a GET
        {true, "/backends/x/0/drain", 404, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.admin ? "admin " : "public ") + c.target);
        const HttpResponse r = get(c.admin ? g.admin : g.pub, c.target);
        EXPECT_EQ(r.status, c.status) << r.head;
        // A null type leaves the header unchecked, as for /api/x on the public port, where a 200
        // already shows that the route answered.
        if (c.type) {
            EXPECT_TRUE(r.header("content-type").starts_with(c.type)) << r.head;
        }
    }
    // The files answer it there, as any POST.
    EXPECT_EQ(post(g.pub, "/backends/0/0/drain").header("allow"), "GET, HEAD");
    // One route with one backend was configured, so 0/0 is the sole valid pair of indexes. Each of
    // the two requests here has exactly one index out of range, which tests the backend and the
    // rule bound separately.
    EXPECT_EQ(post(g.admin, "/backends/0/1/drain").status, 404);  // no such backend
    EXPECT_EQ(post(g.admin, "/backends/1/0/drain").status, 404);  // no such rule
    EXPECT_EQ(http_exchange(g.admin, request_text("DELETE", "/metrics")).status, 405);
    // Of the two requests for /api/x in the table, the one to the public port was forwarded and
    // the one to the admin port was not, hence a count of exactly 1.
    EXPECT_EQ(a.count(), 1u);
}

TEST(AdminMetrics, ParsedCountsMatchTheRequestsMade) {
    TempDir site;
    site.write("a.txt", "alpha\n");
    RecordingBackend a("A"), b("B");
    auto hz = [](const BackendRequest &) { return http_answer(200, "ok"); };
    RecordingBackend checked(hz);
    // Two routes with the same prefix make one rule with two backends, so the samples with
    // route="/api/" add up both. The checked backend has a route of its own, which keeps its
    // probes out of the exact counts for a and b.
    AdminGateway g = start_admin({"--root", site.path(), "--route", "/api/=" + url(a.port()),
                                  "--route", "/api/=" + url(b.port()), "--route",
                                  "/hc/=" + url(checked.port()) + ",check=/hz,interval=100"});
    ASSERT_NE(g.admin, 0) << g.gw->err();
    int64_t api_in = 0, api_out = 0;
    // Sends a raw request and adds up its bytes in both directions, head and body. The gateway's
    // byte counters are later compared with these sums exactly, so traffic for /api/ has to go
    // through this helper and not through get.
    auto api = [&](const std::string &raw) {
        api_in += static_cast<int64_t>(raw.size());
        const HttpResponse r = http_exchange(g.pub, raw);
        api_out += static_cast<int64_t>(r.head.size() + r.body.size());
        EXPECT_EQ(r.status, 200);
    };
    for (int i = 0; i < 6; i++) api(request_text("GET", "/api/n" + std::to_string(i)));
    // The body is joined to the head before the call, so its 5 bytes count as received. With the
    // six GETs this makes 7 requests, which two backends of equal weight share as 4 for a and 3
    // for b.
    api(request_text("POST", "/api/p", "Content-Length: 5\r\n") + "hello");
    EXPECT_EQ(get(g.pub, "/a.txt").status, 200);
    EXPECT_EQ(get(g.pub, "/a.txt").status, 200);
    EXPECT_EQ(get(g.pub, "/missing").status, 404);
    EXPECT_EQ(http_exchange(g.pub, "GET /x HTTP/1.1\r\n\r\n").status,
              400);  // no Host: none took it
    ASSERT_TRUE(eventually([&] { return checked.count() >= 2; }, 5000));
    // The reload comes after the requests, so the expected values below also show that the
    // counters outlast it, besides tarvel_reloads_total going to 1.
    ASSERT_TRUE(g.gw->signal(SIGHUP));
    ASSERT_TRUE(g.gw->wait_err("SIGHUP", 5000));

    std::string skip;
    std::map<std::string, double> m;
    // The access log point comes after the last byte went out: wait for the counts.
    ASSERT_TRUE(eventually(
        [&] {
            // The request without a Host was the last one sent, so its sample serves as the mark
            // that the counts have arrived. A missing parser ends the wait as well, otherwise the
            // skip would come only after the full time-out.
            m = scrape(g.admin, &skip);
            return !skip.empty() || m["tarvel_requests_total{class=\"4xx\",route=\"none\"}"] == 1;
        },
        5000));
    if (!skip.empty()) GTEST_SKIP() << skip;
    const std::string ba = addr(a.port()), bb = addr(b.port()), bc = addr(checked.port());
    struct Want {
        std::string key;
        double value;
    } wants[] = {
        {"# family tarvel_requests counter", 1},
        {"# family tarvel_request_duration_seconds histogram", 1},
        {"# family tarvel_open_connections gauge", 1},
        {"# family tarvel_backend_healthy gauge", 1},
        {"tarvel_requests_total{class=\"2xx\",route=\"/api/\"}", 7},
        {"tarvel_requests_total{class=\"5xx\",route=\"/api/\"}", 0},
        {"tarvel_requests_total{class=\"2xx\",route=\"files\"}", 2},
        {"tarvel_requests_total{class=\"4xx\",route=\"files\"}", 1},
        {"tarvel_requests_total{class=\"4xx\",route=\"none\"}", 1},
        {"tarvel_requests_total{class=\"2xx\",route=\"/hc/\"}", 0},
        {"tarvel_request_duration_seconds_count{route=\"/api/\"}", 7},
        {"tarvel_request_duration_seconds_bucket{le=\"+Inf\",route=\"/api/\"}", 7},
        {"tarvel_request_duration_seconds_count{route=\"files\"}", 3},
        {"tarvel_received_bytes_total{route=\"/api/\"}", static_cast<double>(api_in)},
        {"tarvel_sent_bytes_total{route=\"/api/\"}", static_cast<double>(api_out)},
        {"tarvel_backend_healthy{backend=\"" + ba + "\",route=\"/api/\"}", 1},
        {"tarvel_backend_drained{backend=\"" + bb + "\",route=\"/api/\"}", 0},
        {"tarvel_backend_served_total{backend=\"" + ba + "\",route=\"/api/\"}", 4},
        {"tarvel_backend_served_total{backend=\"" + bb + "\",route=\"/api/\"}", 3},
        {"tarvel_reloads_total{}", 1},
    };
    // A missing sample is compared as -1, which tells it apart from one that is present with the
    // value 0; the rows that expect 0 rely on that. Checking count first also keeps operator[]
    // from creating the key.
    for (const Want &w : wants) EXPECT_EQ(m.count(w.key) ? m[w.key] : -1, w.value) << w.key;
    EXPECT_EQ(a.count() + b.count(), 7u);
    EXPECT_GE(m["tarvel_health_checks_total{backend=\"" + bc + "\",outcome=\"ok\",route=\"/hc/\"}"],
              2);
    EXPECT_GE(m["tarvel_open_connections{}"], 1);
    // Buckets are cumulative and end at the count.
    double last = 0;
    for (const char *le :
         {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "5", "10", "+Inf"}) {
        const std::string k = std::string("tarvel_request_duration_seconds_bucket{le=\"") + le +
                              "\",route=\"/api/\"}";
        ASSERT_TRUE(m.count(k)) << k;
        EXPECT_GE(m[k], last) << k;
        last = m[k];
    }
}

TEST(AdminStatus, TransitionsWithTheirCauses) {
    RecordingBackend a("A"), b("B");
    auto sick = [](const BackendRequest &) { return http_answer(503, "down"); };
    RecordingBackend c(sick);
    // The ports are read while the servers run, because a is stopped below and its port is still
    // needed to find its entry.
    const uint16_t a_port = a.port(), c_port = c.port();
    AdminGateway g = start_admin(
        {"--route", "/x/=" + url(a_port), "--route", "/x/=" + url(b.port()), "--route",
         "/y/=" + url(c_port) + ",check=/hz,interval=100", "--status-path", "/_status"});
    ASSERT_NE(g.admin, 0) << g.gw->err();
    a.stop();  // refuses connections from now on
    // The two backends take turns, so eight requests offer a the three attempts that take it out.
    // The client still sees 200 each time, because a refused attempt goes on to b.
    for (int i = 0; i < 8; i++) EXPECT_EQ(get(g.pub, "/x/" + std::to_string(i)).status, 200);
    std::string status;
    ASSERT_TRUE(eventually(
        [&] {
            status = get(g.admin, "/status").body;
            return backend_entry(status, c_port).find("probe: status 503") != std::string::npos;
        },
        5000))
        << status;
    const std::string ea = backend_entry(status, a_port), ec = backend_entry(status, c_port);
    EXPECT_NE(ea.find("\"healthy\":false"), std::string::npos) << ea;
    // The # marks stand where the digits of the time stamp vary. The pattern runs from "[{" to
    // "}]", so it also demands that this is the one transition in the list: further failures must
    // not add a second.
    EXPECT_TRUE(contains_pattern(
        ea,
        "\"transitions\":[{\"time\":\"#-#-#T#:#:#.#Z\",\"from\":\"healthy\",\"to\":"
        "\"unhealthy\",\"cause\":\"3 failed requests: connection refused\"}]"))
        << ea;
    EXPECT_TRUE(contains_pattern(
        ec,
        "\"transitions\":[{\"time\":\"#-#-#T#:#:#.#Z\",\"from\":\"healthy\",\"to\":"
        "\"unhealthy\",\"cause\":\"probe: status 503\"}]"))
        << ec;
    EXPECT_NE(backend_entry(status, b.port()).find("\"transitions\":[]"), std::string::npos);
    // The public status page stays as it was: no transitions there.
    const HttpResponse pub = get(g.pub, "/_status");
    EXPECT_EQ(pub.status, 200);
    EXPECT_EQ(pub.body.find("transitions"), std::string::npos);
    EXPECT_EQ(pub.body.find("drained"), std::string::npos);
}

TEST(AdminDrain, DrainedBackendGetsNoneThenItsShareAgain) {
    RecordingBackend a("A"), b("B");
    AdminGateway g =
        start_admin({"--route", "/x/=" + url(a.port()), "--route", "/x/=" + url(b.port())});
    ASSERT_NE(g.admin, 0) << g.gw->err();
    const HttpResponse d = post(g.admin, "/backends/0/0/drain");  // no token: loopback is enough
    ASSERT_EQ(d.status, 200) << d.head;
    EXPECT_EQ(d.body, "{\"rule\":0,\"backend\":0,\"drained\":true}\n");
    for (int i = 0; i < 10; i++) EXPECT_EQ(get(g.pub, "/x/").body, "B");
    EXPECT_EQ(a.count(), 0u);
    const std::string entry = backend_entry(get(g.admin, "/status").body, a.port());
    EXPECT_NE(entry.find("\"drained\":true"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\"cause\":\"drained\""), std::string::npos) << entry;
    // This reads the raw text, where route stands before backend. The keys from scrape have their
    // labels sorted, with backend first, so the two forms are not interchangeable.
    EXPECT_NE(get(g.admin, "/metrics")
                  .body.find("tarvel_backend_drained{route=\"/x/\",backend=\"" + addr(a.port()) +
                             "\"} 1\n"),
              std::string::npos);
    ASSERT_EQ(post(g.admin, "/backends/0/0/undrain").status, 200);
    std::string order;
    for (int i = 0; i < 10; i++) order += get(g.pub, "/x/").body;
    // The ten requests after the undrain are split evenly: a has 0 + 5 = 5 and b has 10 + 5 = 15.
    // The search for "AA" makes sure that a does not get a burst of requests to make up for the
    // turns it missed.
    EXPECT_EQ(a.count(), 5u) << order;
    EXPECT_EQ(b.count(), 15u) << order;
    EXPECT_EQ(order.find("AA"), std::string::npos) << order;
    EXPECT_NE(get(g.admin, "/status").body.find("\"cause\":\"undrained\""), std::string::npos);
}

TEST(AdminToken, PostActionsNeedTheBearerToken) {
    TempDir dir;
    // The token stands between blanks and a newline, and the bare token is accepted below, so
    // surrounding white space in the file does not count as part of it.
    const std::string file = dir.write("admin.token", "  s3cret-token \n");
    RecordingBackend a("A");
    AdminGateway g = start_admin({"--route", "/x/=" + url(a.port()), "--admin-token-file", file});
    ASSERT_NE(g.admin, 0) << g.gw->err();
    // The wrong tokens include one that is a character short and one that is a character long, so
    // neither a prefix match nor a comparison over the shorter length would pass. The last two
    // rows differ in the case of the scheme, which must not matter.
    struct Case {
        const char *authorization;  // the header line, or ""
        int status;
    } cases[] = {
        {"", 401},
        {"Authorization: Bearer wrong\r\n", 401},
        {"Authorization: Bearer s3cret-toke\r\n", 401},
        {"Authorization: Bearer s3cret-token2\r\n", 401},
        {"Authorization: Basic czNjcmV0LXRva2Vu\r\n", 401},
        {"Authorization: Bearer s3cret-token\r\n", 200},
        {"Authorization: bearer s3cret-token\r\n", 200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.authorization);
        // The backend was not drained before, so undrain can be repeated for the accepted rows
        // without changing the routing.
        const HttpResponse r = post(g.admin, "/backends/0/0/undrain", c.authorization);
        EXPECT_EQ(r.status, c.status) << r.head;
        if (c.status == 401) {
            EXPECT_EQ(r.header("www-authenticate"), "Bearer");
        }
    }
    EXPECT_EQ(get(g.admin, "/status").status, 200);  // GETs need none
}

TEST(AdminDashboard, HeadlessChromiumShowsEveryBackend) {
    const RunResult probe = run_command({"chromium", "--version"}, 20000);
    if (probe.status != 0) GTEST_SKIP() << "chromium cannot start here: " << probe.err << probe.out;
    RecordingBackend a("A"), b("B"), c("C");
    AdminGateway g =
        start_admin({"--route", "/x/=" + url(a.port()), "--route", "/x/=" + url(b.port()),
                     "--route", "/y/=" + url(c.port(), "/base")});
    ASSERT_NE(g.admin, 0) << g.gw->err();
    TempDir dir;
    const std::string png = dir.file("dashboard.png");
    const std::vector<std::string> browser = {"chromium",
                                              "--headless",
                                              "--no-sandbox",
                                              "--disable-gpu",
                                              "--window-size=1200,800",
                                              "--virtual-time-budget=3000"};
    std::vector<std::string> shot = browser;
    shot.push_back("--screenshot=" + png);
    shot.push_back(url(g.admin, "/"));
    const RunResult s = run_command(shot, 60000);
    // A browser that fails but has written the picture is still examined. Only a failure without a
    // file counts as a browser that cannot run here.
    if (s.status != 0 && access(png.c_str(), F_OK) != 0)
        GTEST_SKIP() << "chromium cannot start here (status " << s.status << "): " << s.err;
    std::string magic;
    {
        FILE *f = std::fopen(png.c_str(), "rb");
        ASSERT_NE(f, nullptr) << s.err;
        char buf[8] = {};
        // Eight bytes are the length of the PNG signature. A shorter file gives a shorter string,
        // so the comparison below fails instead of matching the zeros the buffer started with.
        magic.assign(buf, std::fread(buf, 1, sizeof buf, f));
        std::fclose(f);
    }
    EXPECT_EQ(magic, std::string("\x89PNG\r\n\x1a\n", 8));
    std::vector<std::string> dump = browser;
    dump.push_back("--dump-dom");
    dump.push_back(url(g.admin, "/"));
    // The picture proves that the page can be rendered; this second run prints the document after
    // its scripts have run, so that the table cells can be searched. The virtual time budget gives
    // the page time to fetch its data.
    const RunResult d = run_command(dump, 60000);
    ASSERT_EQ(d.status, 0) << d.err;
    for (uint16_t port : {a.port(), b.port(), c.port()})
        EXPECT_NE(d.out.find("<td class=\"addr\">" + addr(port)), std::string::npos) << port;
    EXPECT_NE(d.out.find(addr(c.port()) + "/base"), std::string::npos);
}

}  // namespace
