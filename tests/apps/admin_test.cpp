// End-to-end tests of tarvel-gateway's admin listener: its endpoints only
// there, the metrics as a Prometheus parser reads them, health transitions
// with their causes, drain and undrain in the routing order, the token, and
// the dashboard in a headless browser, requests from other sites and hosts,
// and active checks of https backends over TLS.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "test_backend.h"
#include "test_process.h"
#include "test_tls.h"

using namespace tarvel_test;

namespace {

std::string url(uint16_t port, std::string_view path = "") {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

// The address without a scheme is the form that the backend label of the metrics, the dashboard's
// cells and a Host line carry, so the tests build all of these with it.
std::string addr(uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

// Deleter for a started program. It runs wherever the owner goes out of scope, so a test that
// leaves early through an ASSERT or a skip still has the exit checked before the Process is
// deleted. A unique_ptr does not call it for null.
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
    // Owns the process, so the struct can only be moved. Tests declare the backends before it:
    // locals are destroyed in reverse order, so the gateway stops while its backends are still
    // there.
    Gateway gw;
    uint16_t pub = 0;
    uint16_t admin = 0;
};

// Starts the program and takes its ports in the order they are announced, public first. When two
// ports are not announced, both stay 0 and the struct is returned all the same, so each caller
// checks admin against 0 before sending anything and prints the gateway's stderr if that fails.
AdminGateway start_admin(const std::vector<std::string> &opts) {
    std::vector<std::string> args = {"--admin-listen",    "127.0.0.1:0", "--workers",    "2",
                                     "--connect-timeout", "500",         "--io-timeout", "2000"};
    // The caller's options go behind the fixed ones. The order of its --route options matters, as
    // rules and their backends are numbered from 0 in the paths of the drain actions.
    args.insert(args.end(), opts.begin(), opts.end());
    AdminGateway g;
    // The pointer is released from the owner that start_program returns and put under CleanStop,
    // so that there is one owner and the exit is checked.
    g.gw = Gateway(start_program("tarvel-gateway", args).release());
    const std::vector<uint16_t> ports = g.gw->listen_ports(2);
    if (ports.size() == 2) {
        g.pub = ports[0];
        g.admin = ports[1];
    }
    return g;
}

HttpResponse get(uint16_t port, std::string_view target) {
    return http_exchange(port, request_text("GET", target));
}

// extra is put directly in front of the Content-Length line, so it must be empty or whole header
// lines, each with its own CRLF. A missing CRLF would join the two lines into one.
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
    // Exit status 77 is how the script reports the missing parser; any other status but 0 is a
    // test failure.
    if (r.status == 77) {
        *skip = "python3-prometheus-client is not installed";
        return out;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    size_t at = 0;
    while (at < r.out.size()) {
        size_t nl = r.out.find('\n', at);
        // A last line without a newline runs to the end of the text; at then becomes one more than
        // the size, which ends the loop.
        if (nl == std::string::npos) nl = r.out.size();
        const std::string line = r.out.substr(at, nl - at);
        at = nl + 1;
        if (line.starts_with("# family ")) {
            // The 1 only marks the family as present, which lets a test look up a type in the same
            // way as a sample.
            out[line] = 1;
            continue;
        }
        // The split is at the last space, because a label value may hold spaces itself. For
        // example \"tarvel_reloads_total{} 1\" becomes the key \"tarvel_reloads_total{}\" with the
        // value 1.
        const size_t sp = line.rfind(' ');
        if (sp != std::string::npos) out[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
    }
    return out;
}

// The text of one backend's entry in /status: from its port to the end of its transitions.
std::string backend_entry(const std::string &status, uint16_t port) {
    // The comma after the number makes the match exact: port 8080 is not found inside 80801.
    const size_t at = status.find("\"port\":" + std::to_string(port) + ",");
    if (at == std::string::npos) return "";
    const size_t end = status.find("\"transitions\":[", at);
    if (end == std::string::npos) return "";
    // The entry ends at the first closing bracket after the list opens, so this relies on no cause
    // text holding a bracket of its own.
    return status.substr(at, status.find(']', end) - at + 1);
}

TEST(AdminListener, EndpointsOnlyThereAndNothingElseThere) {
    TempDir site;
    site.write("index.html", "home\n");
    RecordingBackend a("A");
    AdminGateway g = start_admin({"--root", site.path(), "--route", "/api/=" + url(a.port())});
    ASSERT_NE(g.admin, 0) << g.gw->err();
    // The same paths are asked on both listeners. A path that one of them serves has to be unknown
    // to the other, which shows that neither falls back to the other's endpoints, files or routes.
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
        // Only the beginning of the type is compared, so parameters after it do not matter. Rows
        // with a null type check the status alone.
        if (c.type) {
            EXPECT_TRUE(r.header("content-type").starts_with(c.type)) << r.head;
        }
    }
    // The files answer it there, as any POST.
    EXPECT_EQ(post(g.pub, "/backends/0/0/drain").header("allow"), "GET, HEAD");
    EXPECT_EQ(post(g.admin, "/backends/0/1/drain").status, 404);  // no such backend
    EXPECT_EQ(post(g.admin, "/backends/1/0/drain").status, 404);  // no such rule
    // A known path with the wrong method gives 405, while the unknown rule and backend above give
    // 404.
    EXPECT_EQ(http_exchange(g.admin, request_text("DELETE", "/metrics")).status, 405);
    // One request reached the backend, the public /api/x. The same path on the admin port was
    // answered without being forwarded.
    EXPECT_EQ(a.count(), 1u);
}

// Makes a known set of requests and then compares the parsed samples with it. Under /api/ there
// are 6 GETs and 1 POST, so 7 requests, which the two backends take in turn: a gets the 1st, 3rd,
// 5th and 7th, b the other 3. The files answer 2 with 200 and 1 with 404, and one request belongs
// to no route.
TEST(AdminMetrics, ParsedCountsMatchTheRequestsMade) {
    TempDir site;
    site.write("a.txt", "alpha\n");
    RecordingBackend a("A"), b("B");
    auto hz = [](const BackendRequest &) { return http_answer(200, "ok"); };
    RecordingBackend checked(hz);
    // The two options with the prefix /api/ make one rule with two backends, so their requests
    // share one route label and differ only in the backend label.
    AdminGateway g = start_admin({"--root", site.path(), "--route", "/api/=" + url(a.port()),
                                  "--route", "/api/=" + url(b.port()), "--route",
                                  "/hc/=" + url(checked.port()) + ",check=/hz,interval=100"});
    ASSERT_NE(g.admin, 0) << g.gw->err();
    // Bytes as the client sees them, to compare with the gateway's own counts. The sums match only
    // if raw is all that was sent and head and body together are all that came back, so every
    // request under /api/ has to go through this lambda.
    int64_t api_in = 0, api_out = 0;
    auto api = [&](const std::string &raw) {
        api_in += static_cast<int64_t>(raw.size());
        const HttpResponse r = http_exchange(g.pub, raw);
        api_out += static_cast<int64_t>(r.head.size() + r.body.size());
        EXPECT_EQ(r.status, 200);
    };
    for (int i = 0; i < 6; i++) api(request_text("GET", "/api/n" + std::to_string(i)));
    api(request_text("POST", "/api/p", "Content-Length: 5\r\n") + "hello");
    EXPECT_EQ(get(g.pub, "/a.txt").status, 200);
    EXPECT_EQ(get(g.pub, "/a.txt").status, 200);
    EXPECT_EQ(get(g.pub, "/missing").status, 404);
    EXPECT_EQ(http_exchange(g.pub, "GET /x HTTP/1.1\r\n\r\n").status,
              400);  // no Host: none took it
    // Two probes must have arrived before the scrape, since the count of successful checks is
    // expected to be at least 2 further down.
    ASSERT_TRUE(eventually([&] { return checked.count() >= 2; }, 5000));
    // The reload comes after the requests and before the scrape. The totals below therefore also
    // show that counters keep their values across a reload, and the reload itself is counted once.
    ASSERT_TRUE(g.gw->signal(SIGHUP));
    ASSERT_TRUE(g.gw->wait_err("SIGHUP", 5000));

    std::string skip;
    std::map<std::string, double> m;
    // The access log point comes after the last byte went out: wait for the counts.
    ASSERT_TRUE(eventually(
        [&] {
            m = scrape(g.admin, &skip);
            // The request without a Host was the last one made, so its count is the one to wait
            // for. A missing parser ends the wait at once; otherwise the loop would run its full
            // five seconds and fail instead of skipping.
            return !skip.empty() || m["tarvel_requests_total{class=\"4xx\",route=\"none\"}"] == 1;
        },
        5000));
    if (!skip.empty()) GTEST_SKIP() << skip;
    const std::string ba = addr(a.port()), bb = addr(b.port()), bc = addr(checked.port());
    // Keys are written with their labels in alphabetical order, as scrape gives them: class before
    // route, backend before route. This is not the order in the raw text of /metrics.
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
    // A missing sample is read as -1. Rows that want 0, such as the 5xx count of /api/, therefore
    // demand that the sample is there with the value 0, not merely that nothing was counted.
    for (const Want &w : wants) EXPECT_EQ(m.count(w.key) ? m[w.key] : -1, w.value) << w.key;
    EXPECT_EQ(a.count() + b.count(), 7u);
    // A lower bound, because probes keep coming every 100 ms while the test runs.
    EXPECT_GE(m["tarvel_health_checks_total{backend=\"" + bc + "\",outcome=\"ok\",route=\"/hc/\"}"],
              2);
    EXPECT_GE(m["tarvel_open_connections{}"], 1);
    // Buckets are cumulative and end at the count.
    double last = 0;
    // Each bucket counts all requests up to its bound, so no value may be lower than the one
    // before. The +Inf bucket was already compared with the total of 7 above.
    for (const char *le :
         {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "5", "10", "+Inf"}) {
        const std::string k = std::string("tarvel_request_duration_seconds_bucket{le=\"") + le +
                              "\",route=\"/api/\"}";
        ASSERT_TRUE(m.count(k)) << k;
        EXPECT_GE(m[k], last) << k;
        last = m[k];
    }
}

// Brings two backends down in the two possible ways, a through failed requests and c through its
// active check, and reads the recorded cause of each. b stays up and serves as the contrast.
TEST(AdminStatus, TransitionsWithTheirCauses) {
    RecordingBackend a("A"), b("B");
    auto sick = [](const BackendRequest &) { return http_answer(503, "down"); };
    RecordingBackend c(sick);
    // Both ports are kept because the entries are looked up by port after a has been stopped.
    const uint16_t a_port = a.port(), c_port = c.port();
    AdminGateway g = start_admin(
        {"--route", "/x/=" + url(a_port), "--route", "/x/=" + url(b.port()), "--route",
         "/y/=" + url(c_port) + ",check=/hz,interval=100", "--status-path", "/_status"});
    ASSERT_NE(g.admin, 0) << g.gw->err();
    a.stop();  // refuses connections from now on
    // Every request still succeeds, as one that meets the refused connection is answered by b. The
    // cause below names 3 failures; 8 requests shared by two backends leave enough of them for a
    // to get there.
    for (int i = 0; i < 8; i++) EXPECT_EQ(get(g.pub, "/x/" + std::to_string(i)).status, 200);
    std::string status;
    ASSERT_TRUE(eventually(
        [&] {
            // The whole answer is kept, so both entries are read from the same snapshot. Only the
            // probe's result depends on time; the failures of a were caused by the requests
            // already answered above.
            status = get(g.admin, "/status").body;
            return backend_entry(status, c_port).find("probe: status 503") != std::string::npos;
        },
        5000))
        << status;
    const std::string ea = backend_entry(status, a_port), ec = backend_entry(status, c_port);
    EXPECT_NE(ea.find("\"healthy\":false"), std::string::npos) << ea;
    // The # signs stand for the parts of the time, which differ in every run. The brackets around
    // the single object also require that there is exactly one transition.
    EXPECT_TRUE(contains_pattern(
        ea,
        "\"transitions\":[{\"time\":\"#-#-#T#:#:#.#Z\",\"from\":\"healthy\",\"to\":"
        "\"unhealthy\",\"cause\":\"3 failed requests: connection refused\"}]"))
        << ea;
    // The checks of c go on failing every 100 ms, yet one transition is expected: only a change of
    // state is recorded, not each failed probe.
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

// Follows the share of each backend through a drain and back. While a is drained, all 10 requests
// go to b; after the undrain the next 10 are split evenly, so the totals are 5 for a and 15 for b.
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
    // This reads the raw text, where route comes before backend, so the key is written differently
    // from those used with scrape.
    EXPECT_NE(get(g.admin, "/metrics")
                  .body.find("tarvel_backend_drained{route=\"/x/\",backend=\"" + addr(a.port()) +
                             "\"} 1\n"),
              std::string::npos);
    ASSERT_EQ(post(g.admin, "/backends/0/0/undrain").status, 200);
    std::string order;
    for (int i = 0; i < 10; i++) order += get(g.pub, "/x/").body;
    EXPECT_EQ(a.count(), 5u) << order;
    EXPECT_EQ(b.count(), 15u) << order;
    // Even counts alone would also fit a run of five in a row. Without two A next to each other,
    // the returning backend is shown to take turns and not to catch up on what it missed.
    EXPECT_EQ(order.find("AA"), std::string::npos) << order;
    EXPECT_NE(get(g.admin, "/status").body.find("\"cause\":\"undrained\""), std::string::npos);
}

// The file holds blanks around the token and a newline after it, and the bare token is accepted,
// so the surrounding white space is dropped on reading. One character less or more is refused,
// which shows that the whole token is compared and not just a common beginning. The scheme's name
// may be written in either case.
TEST(AdminToken, PostActionsNeedTheBearerToken) {
    TempDir dir;
    const std::string file = dir.write("admin.token", "  s3cret-token \n");
    RecordingBackend a("A");
    AdminGateway g = start_admin({"--route", "/x/=" + url(a.port()), "--admin-token-file", file});
    ASSERT_NE(g.admin, 0) << g.gw->err();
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
        // The undrain of a backend that is not drained leaves the state alone, so the rows can run
        // in any order.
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
    // The options shared by both runs below. The virtual time budget lets the page's scripts and
    // timers run ahead before the browser takes its picture or its DOM.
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
    // It counts as unable to start only when the run failed and left no picture. If a picture
    // exists in spite of a bad exit status, the test goes on and judges the picture.
    if (s.status != 0 && access(png.c_str(), F_OK) != 0)
        GTEST_SKIP() << "chromium cannot start here (status " << s.status << "): " << s.err;
    std::string magic;
    {
        FILE *f = std::fopen(png.c_str(), "rb");
        ASSERT_NE(f, nullptr) << s.err;
        char buf[8] = {};
        // The string takes as many bytes as were read, so a file shorter than 8 bytes gives a
        // shorter string and fails the comparison with the PNG signature.
        magic.assign(buf, std::fread(buf, 1, sizeof buf, f));
        std::fclose(f);
    }
    EXPECT_EQ(magic, std::string("\x89PNG\r\n\x1a\n", 8));
    // A second run prints the DOM, where the text of the page can be searched, which the picture
    // does not allow.
    std::vector<std::string> dump = browser;
    dump.push_back("--dump-dom");
    dump.push_back(url(g.admin, "/"));
    const RunResult d = run_command(dump, 60000);
    ASSERT_EQ(d.status, 0) << d.err;
    for (uint16_t port : {a.port(), b.port(), c.port()})
        EXPECT_NE(d.out.find("<td class=\"addr\">" + addr(port)), std::string::npos) << port;
    EXPECT_NE(d.out.find(addr(c.port()) + "/base"), std::string::npos);
}

// The search goes on one character after each hit, so overlapping hits count: \"AA\" is found
// twice in \"AAA\".
size_t count_of(const std::string &text, std::string_view needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

// Headless Chromium driven over its DevTools pipe (admin/browser.py): opens
// url, then waits for each step's expression to give a text. The texts, one
// per line; *skip says why when Chromium cannot start here.
std::string browse(const std::string &url, const std::vector<std::string> &steps,
                   std::string *skip) {
    std::vector<std::string> args = {"/usr/bin/python3",
                                     TARVEL_SOURCE_DIR "/tests/apps/admin/browser.py", url};
    args.insert(args.end(), steps.begin(), steps.end());
    const RunResult r = run_command(args, 90000);
    if (r.status == 77)
        *skip = "chromium cannot start here: " + r.err;
    else
        EXPECT_EQ(r.status, 0) << r.err << r.out;
    return r.out;
}

// Pages of other sites in the operator's browser may send it here, and
// DNS-rebinding pages reach it under their own names: what a browser adds
// to such requests refuses them, and so does a Host that is not this
// listener's; the operator's own tools are served.
TEST(AdminCrossSite, OtherSitesAndForeignHostsAreRefused) {
    RecordingBackend a("A");
    AdminGateway g = start_admin({"--route", "/x/=" + url(a.port())});
    ASSERT_NE(g.admin, 0) << g.gw->err();
    const std::string self = addr(g.admin), port = std::to_string(g.admin);
    struct Case {
        const char *name;
        std::string method, target, host, extra;
        int status;
    } cases[] = {
        {"foreign host reads status", "GET", "/status", "evil.example", "", 421},
        {"foreign host with the port", "GET", "/metrics", "evil.example:" + port, "", 421},
        {"another port", "GET", "/status", "127.0.0.1:" + std::to_string(g.pub), "", 421},
        {"another address", "GET", "/", "127.0.0.2:" + port, "", 421},
        {"foreign host posts", "POST", "/backends/0/0/drain", "evil.example", "", 421},
        {"unknown path, foreign host", "GET", "/nothing", "evil.example", "", 421},
        {"address and port", "GET", "/status", self, "", 200},
        {"localhost", "GET", "/metrics", "LocalHost:" + port, "", 200},
        {"origin of another site", "POST", "/backends/0/0/drain", self,
         "Origin: http://evil.example\r\n", 403},
        {"origin of another port", "POST", "/backends/0/0/drain", self,
         "Origin: http://127.0.0.1:" + std::to_string(g.pub) + "\r\n", 403},
        {"origin null", "POST", "/backends/0/0/drain", self, "Origin: null\r\n", 403},
        {"origin over https", "POST", "/backends/0/0/drain", self,
         "Origin: https://" + self + "\r\nX-Tarvel-Admin: 1\r\n", 403},
        {"cross-site fetch", "POST", "/backends/0/0/drain", self, "Sec-Fetch-Site: cross-site\r\n",
         403},
        {"same-site fetch", "POST", "/backends/0/0/drain", self,
         "Sec-Fetch-Site: same-site\r\nX-Tarvel-Admin: 1\r\n", 403},
        {"own origin, no proof", "POST", "/backends/0/0/drain", self,
         "Origin: http://" + self + "\r\nSec-Fetch-Site: same-origin\r\n", 403},
        {"a form's body type, no proof", "POST", "/backends/0/0/drain", self,
         "Content-Type: text/plain\r\n", 403},
        {"a foreign Host with our Origin", "POST", "/backends/0/0/drain", "evil.example",
         "Origin: http://" + self + "\r\nX-Tarvel-Admin: 1\r\n", 421},
        // The last ones change nothing: undrain of a backend that is not drained.
        {"own origin with proof", "POST", "/backends/0/0/undrain", self,
         "Origin: http://" + self + "\r\nSec-Fetch-Site: same-origin\r\nX-Tarvel-Admin: 1\r\n",
         200},
        {"typed in the address bar", "POST", "/backends/0/0/undrain", self,
         "Sec-Fetch-Site: none\r\nX-Tarvel-Admin: 1\r\n", 200},
        {"curl, as the README shows", "POST", "/backends/0/0/undrain", self, "", 200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The request is put together by hand so that each row can choose its own Host line.
        const std::string raw = c.method + " " + c.target + " HTTP/1.1\r\nHost: " + c.host +
                                "\r\nContent-Length: 0\r\n" + c.extra + "\r\n";
        const HttpResponse r = http_exchange(g.admin, raw);
        EXPECT_EQ(r.status, c.status) << r.head << r.body;
    }
    // All refused POST rows ask for a drain and all accepted ones for an undrain, so a refused
    // request that took effect anyway would leave a mark here.
    const std::string entry = backend_entry(get(g.admin, "/status").body, a.port());
    EXPECT_NE(entry.find("\"drained\":false"), std::string::npos) << entry;
    // The flag alone would not be enough: the undrain rows at the end would reset it. A drain that
    // had slipped through would still be listed among the transitions.
    EXPECT_EQ(entry.find("\"cause\":\"drained\""), std::string::npos) << entry;
    EXPECT_EQ(get(g.pub, "/x/").body, "A");
}

// On an IPv6 listener the address in brackets names it, with its port or
// without; an IPv4 name of the host does not.
TEST(AdminCrossSite, Ipv6ListenerKnowsItsOwnAddress) {
    if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback";
    RecordingBackend a("A");
    // Started directly, since start_admin binds the admin listener to an IPv4 address. The admin
    // port is again the second one announced.
    Gateway gw(start_program("tarvel-gateway",
                             {"--admin-listen", "[::1]:0", "--route", "/x/=" + url(a.port())})
                   .release());
    const std::vector<uint16_t> ports = gw->listen_ports(2);
    ASSERT_EQ(ports.size(), 2u) << gw->err();
    const std::string port = std::to_string(ports[1]);
    struct Case {
        std::string host;
        std::string extra;  // a curl option pair, or empty
        const char *code;
    } cases[] = {
        {"[::1]:" + port, "", "200"},
        {"[::1]", "", "200"},
        {"localhost:" + port, "", "200"},
        {"127.0.0.1:" + port, "", "421"},
        {"[::2]:" + port, "", "421"},
        {"[::1]:" + port, "Origin: http://[::1]:" + port, "403"},  // a browser's, without proof
        {"[::1]:" + port, "Origin: http://[::1]:1", "403"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host + " " + c.extra);
        // -g makes curl take the brackets of the IPv6 address literally. The body is thrown away
        // and the status code is the only thing written to the output, so it can be compared as
        // text.
        std::vector<std::string> args = {"-g",           "-o", "/dev/null",      "-w",
                                         "%{http_code}", "-H", "Host: " + c.host};
        if (!c.extra.empty()) {
            // The text is handed to curl as one header line. Rows that have one ask for a drain by
            // POST, the others read the status.
            args.insert(args.end(), {"-H", c.extra, "-X", "POST"});
            args.push_back("http://[::1]:" + port + "/backends/0/0/drain");
        } else {
            args.push_back("http://[::1]:" + port + "/status");
        }
        const RunResult r = run_curl(args);
        EXPECT_EQ(r.out, c.code) << r.err;
    }
}

// A page of another site that makes the browser post a form to the admin
// port, as it would in an operator's browser: the browser's own lines
// refuse it, and the backend stays in.
TEST(AdminCrossSite, ChromiumFormFromAnotherSiteDrainsNothing) {
    RecordingBackend a("A");
    TempDir site;
    AdminGateway g = start_admin({"--root", site.path(), "--route", "/x/=" + url(a.port())});
    ASSERT_NE(g.admin, 0) << g.gw->err();
    const std::string action = url(g.admin, "/backends/0/0/drain");
    // The pages are written after the start, because they need the admin port, which is known only
    // then.
    site.write("form.html", "<!doctype html><form id=\"f\" method=\"POST\" action=\"" + action +
                                "\"><input name=\"a\" value=\"1\"></form>"
                                "<script>document.getElementById('f').submit()</script>\n");
    site.write("plain.html",
               "<!doctype html><form id=\"f\" method=\"POST\" enctype=\"text/plain\""
               " action=\"" +
                   action +
                   "\"><input name=\"a\" value=\"1\"></form>"
                   "<script>document.getElementById('f').submit()</script>\n");
    // With no-cors the promise is fulfilled for whatever answer comes, and the page cannot read
    // it. The title therefore shows that the request was made, not that it was accepted.
    site.write("fetch.html", "<!doctype html><script>fetch('" + action +
                                 "', {method: 'POST', mode: 'no-cors'}).then(() => "
                                 "document.title = 'sent', () => document.title = 'failed')"
                                 "</script>\n");
    struct Case {
        const char *name;
        std::string page;  // on the public listener: another origin than the admin one
        std::string step;  // what shows that the request went out
    } cases[] = {
        {"form from another site", "http://localhost:" + std::to_string(g.pub) + "/form.html",
         "location.port === '" + std::to_string(g.admin) + "' ? document.body.innerText : ''"},
        {"text/plain form, same site, another port", url(g.pub, "/plain.html"),
         "location.port === '" + std::to_string(g.admin) + "' ? document.body.innerText : ''"},
        {"no-cors fetch from another site",
         "http://localhost:" + std::to_string(g.pub) + "/fetch.html", "document.title"},
    };
    size_t refused = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string skip;
        const std::string out = browse(c.page, {c.step}, &skip);
        if (!skip.empty()) GTEST_SKIP() << skip;
        // Only the forms end on the admin listener's answer and can show its text. For the fetch,
        // the gateway's log below is the evidence.
        if (c.step != "document.title") {
            EXPECT_EQ(out, "403 Forbidden: cross-site request\n\n") << out;
        }
        // It reached the admin listener, which refused it.
        refused++;
        // The log is read from the start of the gateway, so the expected number grows by one per
        // row, up to 3. Equality also catches a row that is refused more than once. The wait is
        // needed because the line may reach the test later than the browser's result.
        EXPECT_TRUE(eventually(
            [&] { return count_of(g.gw->err(), "admin: refused /backends/0/0/drain") == refused; },
            5000))
            << g.gw->err();
    }
    const std::string entry = backend_entry(get(g.admin, "/status").body, a.port());
    EXPECT_NE(entry.find("\"drained\":false"), std::string::npos) << entry;
    EXPECT_EQ(get(g.pub, "/x/").body, "A");
}

// The dashboard's own buttons still drain and undrain, with and without a
// token; each rule says whether its backends are checked and how.
TEST(AdminDashboard, ChromiumButtonsDrainAndUndrain) {
    RecordingBackend a("A"), b("B");
    auto hz = [](const BackendRequest &) { return http_answer(200, "ok"); };
    RecordingBackend checked(hz);
    TempDir dir;
    const std::string token = dir.write("admin.token", "t0ken\n");
    struct Case {
        const char *name;
        std::vector<std::string> opts;
        // Without a token the step just gives a text, so that both rounds have the same number of
        // steps.
        std::string fill;  // the step before the click
    } cases[] = {
        {"no token", {}, "'none'"},
        {"token",
         {"--admin-token-file", token},
         "(document.getElementById('token').value = 't0ken', 'typed')"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> opts = {
            "--route", "/x/=" + url(a.port()),
            "--route", "/x/=" + url(b.port()),
            "--route", "/hc/=" + url(checked.port()) + ",check=/hz,interval=300"};
        opts.insert(opts.end(), c.opts.begin(), c.opts.end());
        AdminGateway g = start_admin(opts);
        ASSERT_NE(g.admin, 0) << g.gw->err();
        // Selects by rule and backend number: rule 0, backend 1, which is b, the second option for
        // /x/.
        const std::string button = "document.querySelector('button[data-r=\"0\"][data-b=\"1\"]')";
        std::string skip;
        // A step that gives an empty text is tried again, so each expression stays empty until the
        // page is ready. The clicking steps give their text together with the click, so they click
        // once. The third step falls back to the page's error text, which makes a refused drain
        // show up in the output instead of running into the time limit.
        const std::string out = browse(
            url(g.admin, "/"),
            {c.fill, "(b => b ? (b.click(), 'clicked') : '')(" + button + ")",
             "document.querySelector('.badge.drained') ? 'drained' : "
             "document.getElementById('error').textContent",
             "[...document.querySelectorAll('p.meta, td')].map(e => e.textContent).join('|')",
             button + ".textContent === 'undrain' ? (" + button + ".click(), 'again') : ''",
             "document.querySelector('.badge.drained') ? '' : 'undrained'"},
            &skip);
        if (!skip.empty()) GTEST_SKIP() << skip;
        // Two step texts in a row: the drain worked without an error text in between.
        EXPECT_NE(out.find("clicked\ndrained\n"), std::string::npos) << out;
        EXPECT_NE(out.find("again\nundrained\n"), std::string::npos) << out;
        EXPECT_NE(out.find("rule 0 \u00b7 failed requests 0 \u00b7 no checks|"), std::string::npos)
            << out;
        EXPECT_NE(out.find("rule 1 \u00b7 failed requests 0 \u00b7 checks every 300 ms|"),
                  std::string::npos)
            << out;
        // The fields were joined with bars, so a bar on both sides means that this is the whole
        // text of a cell and not a part of it.
        EXPECT_NE(out.find("|GET /hz over http every 300 ms|"), std::string::npos) << out;
        EXPECT_NE(out.find("|no checks|"), std::string::npos) << out;
        const std::string st = get(g.admin, "/status").body;
        EXPECT_NE(st.find("\"cause\":\"drained\""), std::string::npos) << st;
        EXPECT_NE(st.find("\"cause\":\"undrained\""), std::string::npos) << st;
    }
}

// A TLS backend for the checker: answers every request with status and
// counts the requests for /health, with the server name each came with.
class TlsChecked {
   public:
    // The handler runs for each connection on the server's threads. Every request gets the fixed
    // status, but only one whose request line is exactly the check's is counted, so ordinary
    // traffic does not change the number of probes.
    TlsChecked(const TestPki::Leaf &leaf, int status)
        : server_(make_server_ctx(leaf), [this, status](SSL *ssl, int) {
              const std::string head = ssl_read_head(ssl);
              if (head.starts_with("GET /health HTTP/1.1\r\n")) {
                  // OpenSSL gives null when the client sent no server name; that is kept as an
                  // empty string. A later probe overwrites the name of the one before.
                  const char *sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
                  // The test reads these members from its own thread while probes arrive. The lock
                  // ends with this block, before the answer is written, so a slow client does not
                  // hold up the readers.
                  std::lock_guard<std::mutex> lock(mu_);
                  sni_ = sni ? sni : "";
                  probes_++;
              }
              ssl_write_all(ssl, http_answer(status, "x"));
          }) {}
    uint16_t port() const { return server_.port(); }
    int probes() {
        std::lock_guard<std::mutex> lock(mu_);
        return probes_;
    }
    std::string sni() {
        std::lock_guard<std::mutex> lock(mu_);
        return sni_;
    }
    int handshakes() const { return server_.handshakes(); }

   private:
    std::mutex mu_;
    int probes_ = 0;
    std::string sni_;
    TlsServer server_;  // last: its threads use the members above
};

// Checks of https backends go over TLS, verified as requests are: a backend
// that answers 503 goes down through the checker, one that answers 200
// stays up, one whose certificate does not verify fails every probe; the
// status page says for each backend whether a check runs and over what.
TEST(AdminStatus, HttpsBackendsAreCheckedOverTls) {
    TestPki pki, stranger;
    ASSERT_TRUE(pki.ok() && stranger.ok());
    const TestPki::Leaf leaf = pki.issue("localhost", "DNS:localhost,IP:127.0.0.1");
    // Same names as the good certificate, so the issuer is the only reason for it not to verify.
    const TestPki::Leaf untrusted = stranger.issue("localhost", "DNS:localhost,IP:127.0.0.1");
    // bad would answer 200 if it were asked, so only the failed verification can take it down.
    TlsChecked up(leaf, 200), sick(leaf, 503), bad(untrusted, 200);
    RecordingBackend plain("P");
    // Given as the certificate directory, it keeps OpenSSL from finding any authority besides the
    // one in the CA file.
    TempDir empty;
    auto https = [](uint16_t port, const char *host) {
        return "https://" + std::string(host) + ":" + std::to_string(port) +
               ",check=/health,interval=100,timeout=1000";
    };
    const std::vector<std::string> args = {
        "--admin-listen", "127.0.0.1:0",
        "--route",        "/up/=" + https(up.port(), "localhost"),
        "--route",        "/sick/=" + https(sick.port(), "127.0.0.1"),
        "--route",        "/bad/=" + https(bad.port(), "127.0.0.1"),
        "--route",        "/plain/=" + url(plain.port())};
    // The environment carries the CA file, which start_admin has no parameter for, so the program
    // is started here.
    auto gw = std::unique_ptr<Process, CleanStop>(
        start_program("tarvel-gateway", args,
                      {"SSL_CERT_FILE=" + pki.ca_file(), "SSL_CERT_DIR=" + empty.path()})
            .release());
    const std::vector<uint16_t> ports = gw->listen_ports(2);
    ASSERT_EQ(ports.size(), 2u) << gw->err();
    const uint16_t admin = ports[1];
    std::string status;
    // Waits until both failing backends are down and the good one has been probed 3 times, so that
    // its healthy state rests on checks that ran and is not merely the state it started with.
    ASSERT_TRUE(eventually(
        [&] {
            status = get(admin, "/status").body;
            return backend_entry(status, sick.port()).find("\"healthy\":false") !=
                       std::string::npos &&
                   backend_entry(status, bad.port()).find("\"healthy\":false") !=
                       std::string::npos &&
                   up.probes() >= 3;
        },
        10000))
        << status;
    const std::string eu = backend_entry(status, up.port()),
                      es = backend_entry(status, sick.port()),
                      eb = backend_entry(status, bad.port()),
                      ep = backend_entry(status, plain.port());
    EXPECT_NE(eu.find("\"healthy\":true"), std::string::npos) << eu;
    EXPECT_NE(eu.find("\"check\":{\"enabled\":true,\"runs\":true,\"over\":\"tls\",\"path\":"
                      "\"/health\",\"interval_ms\":100,\"timeout_ms\":1000}"),
              std::string::npos)
        << eu;
    EXPECT_NE(ep.find("\"check\":{\"enabled\":false,\"runs\":false,\"over\":null,"),
              std::string::npos)
        << ep;
    EXPECT_TRUE(contains_pattern(es, "\"to\":\"unhealthy\",\"cause\":\"probe: status 503\"")) << es;
    // The text after the colon is left open, since the reason for the failed handshake comes from
    // the TLS library.
    EXPECT_NE(eb.find("\"to\":\"unhealthy\",\"cause\":\"probe: TLS handshake failed: "),
              std::string::npos)
        << eb;
    EXPECT_EQ(bad.probes(), 0);  // no request goes to a backend that did not verify
    EXPECT_EQ(up.sni(), "localhost");
    EXPECT_EQ(get(ports[0], "/up/").status, 200);
    const std::string metrics = get(admin, "/metrics").body;
    // Reads one sample from the raw text, with the labels in the order they are written there. The
    // key ends with the space before the number, so atoi starts at the value. An absent sample
    // gives -1, which lets the check for 0 below tell a count of zero from a missing line.
    auto count = [&](const char *route, uint16_t port, const char *outcome) {
        const std::string key =
            std::string("tarvel_health_checks_total{route=\"") + route + "\",backend=\"" +
            std::string(route == std::string("/up/") ? "localhost:" : "127.0.0.1:") +
            std::to_string(port) + "\",outcome=\"" + outcome + "\"} ";
        const size_t at = metrics.find(key);
        return at == std::string::npos ? -1 : std::atoi(metrics.c_str() + at + key.size());
    };
    EXPECT_GE(count("/up/", up.port(), "ok"), 3) << metrics;
    EXPECT_GE(count("/sick/", sick.port(), "bad_status"), 3) << metrics;
    // A certificate that does not verify is counted as a failed connection, not as a bad status,
    // because no answer was ever read.
    EXPECT_GE(count("/bad/", bad.port(), "connect_failed"), 3) << metrics;
    EXPECT_EQ(count("/up/", up.port(), "bad_status"), 0) << metrics;
    // This gauge says whether a check runs, not how it ends: it is 1 for bad although all its
    // probes fail, and 0 for plain, which has no check option.
    EXPECT_NE(metrics.find("tarvel_backend_checked{route=\"/bad/\",backend=\"127.0.0.1:" +
                           std::to_string(bad.port()) + "\"} 1\n"),
              std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find("tarvel_backend_checked{route=\"/plain/\",backend=\"127.0.0.1:" +
                           std::to_string(plain.port()) + "\"} 0\n"),
              std::string::npos)
        << metrics;
}

}  // namespace
