// End-to-end tests of SIGHUP reloads: tarvel-gateway under load while its
// routes, weights and listeners change (no request may fail), health and
// requests in flight carried across, refused configurations that keep the
// running one, and tarvel-http's root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "test_process.h"

using namespace tarvel_test;

namespace {

// Searching on from at + 1 rather than past the match means that overlapping matches count too.
int count_of(const std::string &text, const std::string &needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

std::string url(uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port);
}

// A backend that answers every request of a connection with its name.
TestServer keepalive_backend(const std::string &name) {
    // name is captured by value because the handler outlives this call: it runs for connections
    // the returned server takes later.
    return TestServer([name](int fd) {
        for (;;) {
            // A head without its closing blank line means the peer left or went quiet, so the
            // handler gives up the connection instead of answering half a request.
            if (read_head(fd, 10000).find("\r\n\r\n") == std::string::npos) return;
            // The Content-Length marks the end of the body, so the client can send its next
            // request on the same connection without waiting for a close.
            const std::string a = "HTTP/1.1 200 OK\r\nContent-Length: " +
                                  std::to_string(name.size()) + "\r\n\r\n" + name;
            if (!write_all(fd, a)) return;
        }
    });
}

// Deleter of Program, so the exit check runs however a test ends, including an early return from a
// failed ASSERT. The tests declare their program after its backends and TempDir; locals are
// destroyed in reverse order, so the program is stopped while those still exist.
struct CleanStop {
    void operator()(Process *p) const {
        expect_clean_exit(*p);
        delete p;
    }
};
using Program = std::unique_ptr<Process, CleanStop>;

// The listener every configuration file of these tests begins with: a
// listener on the command line would replace the file's.
const std::string kListen = "listen 127.0.0.1:0\n";

// Starts the named program on a configuration file, with any further arguments after the common
// ones. The result of the wait for the first listening port is not checked here, so a test that
// needs the port asserts on it before going on.
Program start(const std::string &name, const std::string &config,
              std::vector<std::string> more = {}) {
    std::vector<std::string> argv = {program_path(name), "--config", config, "--workers", "3"};
    argv.insert(argv.end(), more.begin(), more.end());
    Program p(new Process(argv));
    p->listen_ports(1, 5000);
    return p;
}

// Sends SIGHUP and waits for the reload's line (reloaded, or refused).
void reload(Process &p, const char *line = "reloaded: ") {
    // Counted before the signal, so that the line of an earlier reload cannot end the wait: for a
    // second reload before is 1 and the wait lasts until the count is 2. An ASSERT that fails in
    // here leaves only this helper, and the calling test carries on.
    const int before = count_of(p.err(), line);
    ASSERT_TRUE(p.signal(SIGHUP));
    ASSERT_TRUE(eventually([&] { return count_of(p.err(), line) > before; }, 5000)) << p.err();
}

HttpResponse get(uint16_t port, const std::string &target) {
    return http_exchange(port, request_text("GET", target));
}

// The status page's entry of the backend on port.
std::string backend_entry(const std::string &status, uint16_t port) {
    // The comma after the number keeps port 808 from matching an entry of port 8080.
    const size_t at = status.find("\"port\":" + std::to_string(port) + ",");
    if (at == std::string::npos) return "";
    // The entry is the text from the port up to the next "check" key, so only fields printed
    // between the two can be looked up in it. Without such a key the length is huge and substr
    // takes the rest of the page.
    return status.substr(at, status.find("\"check\"", at) - at);
}

// Many keep-alive requests on a few connections (a new one every 25), from
// two threads, until stop: every answer must be 200 from a backend or 404
// for a route that is not there (yet, or any more).
struct Load {
    // Set by the test's thread while both load threads poll it, hence atomic.
    std::atomic<bool> stop{false};
    std::atomic<int> requests{0}, failures{0};
    // Guards bodies and failed while the threads run; the test reads them without it, but only
    // after both joins.
    std::mutex mu;
    std::map<std::string, int> bodies;  // "STATUS BODY" -> count
    std::vector<std::string> failed;    // the first few

    // Body of one load thread. It counts answers in its own map and merges that into bodies once
    // at the end, so the threads do not contend for mu on each request.
    void run(uint16_t port, int id) {
        const char *paths[] = {"/api/x", "/old/x", "/new/x"};
        std::map<std::string, int> seen;
        // i advances in the inner loop only, so it numbers requests across connections. The break
        // after a failure skips that step, and the next connection repeats the same path.
        for (int i = 0; !stop.load() && i < 200000;) {
            HttpClient c(port);
            for (int k = 0; k < 25 && !stop.load(); k++, i++) {
                // id shifts the cycle: with i at 0, thread 0 asks for /api/x while thread 1 asks
                // for /old/x.
                const std::string path = paths[(i + id) % 3];
                HttpResponse r;
                // If the connection or the send fails, r stays as constructed and goes through the
                // same check as an answer that was read.
                if (c.connected() && c.send(request_text("GET", path))) r = c.read(false, 5000);
                requests.fetch_add(1);
                const bool ok = (r.status == 200 && !r.body.empty()) || r.status == 404;
                // A 200 is filed under the backend's name and anything else under the path, which
                // gives keys such as "200 C" and "404 /new/x" that the test looks up later.
                seen[std::to_string(r.status) + " " + (r.status == 200 ? r.body : path)]++;
                if (!ok) {
                    failures.fetch_add(1);
                    std::lock_guard<std::mutex> lock(mu);
                    if (failed.size() < 5) failed.push_back(path + ": " + r.head);
                    break;  // a new connection
                }
            }
        }
        std::lock_guard<std::mutex> lock(mu);
        for (const auto &[k, n] : seen) bodies[k] += n;
    }
};

TEST(GatewayReload, RoutesWeightsAndChecksChangeUnderLoadWithoutAFailedRequest) {
    TestServer a = keepalive_backend("A"), b = keepalive_backend("B"), c = keepalive_backend("C");
    // Takes each connection and closes it: every attempt fails, and each
    // one it was offered shows as an accept.
    TestServer dead([](int) {});
    const uint16_t down = dead.port();
    TempDir dir;
    // A's route comes before B's, and both carry ",weight=1". The edits below rely on that order,
    // since each one replaces the first match. The long retry_after is there to keep the failing
    // backend from being offered a request again during the test.
    const std::string api = "route /api/=" + url(a.port()) + ",weight=1\n" +
                            "route /api/=" + url(b.port()) + ",weight=1\n" +
                            "route /api/=" + url(down) + ",retry_after=600000\n";
    const std::string conf = dir.write("gw.conf", kListen + "status-path /_status\n" + api +
                                                      "route /old/=" + url(b.port()) + "\n");
    auto gw = start("tarvel-gateway", conf, {"--connect-timeout", "500", "--io-timeout", "3000"});
    ASSERT_NE(gw->port(), 0) << gw->err();
    const uint16_t port = gw->port();

    // Its requests take the backend that is down out before the reload.
    ASSERT_TRUE(eventually(
        [&] {
            // Expected on every poll, so the requests that run into the failing backend must also
            // end in a 200 from A or B.
            EXPECT_EQ(get(port, "/api/x").status, 200);
            return backend_entry(get(port, "/_status").body, down).find("\"healthy\":false") !=
                   std::string::npos;
        },
        5000));

    // Taken once the backend is marked unhealthy and before the load starts, so any later accept
    // shows up as a difference at the end.
    const int dead_tries = dead.accepts();
    Load load;
    // Both threads must be joined before this scope is left, as destroying a joinable std::thread
    // ends the process. Therefore no ASSERT of the test itself stands between here and the joins;
    // those inside reload only return from reload.
    std::thread t1([&] { load.run(port, 0); }), t2([&] { load.run(port, 1); });
    // Load runs for a second under each of the three configurations. This first stretch is the one
    // in which /new/x is not routed yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // A route added, one removed, a weight changed.
    dir.write("gw.conf", kListen + "status-path /_status\n" +
                             std::string(api).replace(api.find(",weight=1"), 9, ",weight=3") +
                             "route /new/=" + url(c.port()) + "\n");
    reload(*gw);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // Weights again, and limits.
    std::string api3 = api;
    api3.replace(api3.find(",weight=1"), 9, ",weight=3");
    // The line above has already turned A's weight into 3, so the first ",weight=1" left is B's.
    api3.replace(api3.find(",weight=1"), 9, ",weight=2");
    dir.write("gw.conf", kListen + "status-path /_status\nkeepalive-timeout 30000\nmax-body 4096\n" + api3 +
                             "route /new/=" + url(c.port()) + "\n");
    reload(*gw);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    load.stop = true;
    t1.join();
    t2.join();

    std::printf("reload under load: %d requests, %d failed\n", load.requests.load(),
                load.failures.load());
    for (const auto &[k, n] : load.bodies) std::printf("  %-16s %d\n", k.c_str(), n);
    RecordProperty("requests", load.requests.load());
    RecordProperty("failures", load.failures.load());
    EXPECT_EQ(load.failures.load(), 0) << (load.failed.empty() ? "" : load.failed[0]);
    // Without a floor, a load that hardly ran would pass with no failures.
    EXPECT_GT(load.requests.load(), 300);
    // Both sides of each change were seen.
    EXPECT_GT(load.bodies["404 /new/x"], 0);
    // C is reachable through /new/ alone, so its name proves that the added route was used.
    EXPECT_GT(load.bodies["200 C"], 0);
    EXPECT_GT(load.bodies["404 /old/x"], 0);

    const std::string status = get(port, "/_status").body;
    EXPECT_NE(status.find("\"prefix\":\"/new/\""), std::string::npos) << status;
    EXPECT_EQ(status.find("\"prefix\":\"/old/\""), std::string::npos) << status;
    EXPECT_NE(backend_entry(status, a.port()).find("\"weight\":3"), std::string::npos) << status;
    EXPECT_NE(backend_entry(status, b.port()).find("\"weight\":2"), std::string::npos) << status;
    // The backend that was out is still out: its health came along.
    const std::string d = backend_entry(status, down);
    // This also catches a missing entry: backend_entry would return an empty string, which the
    // next check alone would let through.
    EXPECT_NE(d.find("\"healthy\":false"), std::string::npos) << d;
    EXPECT_EQ(d.find("\"consecutive_failures\":0"), std::string::npos) << d;
    EXPECT_EQ(dead.accepts(), dead_tries) << "a fresh record would have been tried again";
    // The new limits hold.
    EXPECT_EQ(http_exchange(port, request_text("POST", "/api/x", "Content-Length: 5000\r\n") +
                                      std::string(5000, 'x'))
                  .status,
              413);
    // The number is of route lines, not prefixes: three for /api/ and one for /new/ make 4. Both
    // reloads have that total, so the same line appears twice.
    EXPECT_EQ(count_of(gw->err(), "reloaded: 4 routes, 1 listeners"), 2) << gw->err();
}

TEST(GatewayReload, RefusedConfigurationKeepsTheRunningOne) {
    TestServer a = keepalive_backend("A");
    TempDir dir;
    const std::string good = "status-path /_status\nroute /api/=" + url(a.port()) + "\n";
    const std::string conf = dir.write("gw.conf", kListen + good);
    auto gw = start("tarvel-gateway", conf);
    ASSERT_NE(gw->port(), 0) << gw->err();
    const uint16_t port = gw->port();
    uint16_t busy_port = 0;
    // Holds a port open for the whole loop, so that the last case cannot bind it.
    const int busy = listen_local(&busy_port);
    ASSERT_GE(busy, 0);
    std::string nine;
    // Nine backends for one prefix, one more than the limit of 8 that the message names.
    for (int i = 0; i < 9; i++) nine += "route /p/=" + url(a.port()) + "\n";

    // One refused configuration: a label for the trace, the text added to a good file, and a
    // fragment the refusal must contain.
    struct Case {
        const char *what;
        std::string text;
        const char *why;
    };
    const Case cases[] = {
        {"unknown option", "bogus-option 1\n", "unknown option '--bogus-option'"},
        {"bad backend", "route /x/=ftp://h\n", "bad route"},
        {"too many backends", nine, "at most 8 backends for one prefix"},
        {"bad root", "root " + dir.file("missing") + "\n", "not a directory"},
        {"bad certificate",
         "listen 127.0.0.1:0,tls\ntls-cert " + dir.file("no.pem") + "," + dir.file("no.key") + "\n",
         "reload refused: TLS: "},
        {"address in use", "listen 127.0.0.1:" + std::to_string(busy_port) + "\n",
         "Address already in use"},
    };
    int refused = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The file is written anew from the good part each time, so a case is refused for its own
        // text and not for that of the case before.
        dir.write("gw.conf", kListen + good + c.text);
        // Some cases add a listen line; comparing this count after the refusal shows that no new
        // listener was announced.
        const int listening = count_of(gw->out(), "listening on ");
        reload(*gw, "reload refused: ");
        const std::string err = gw->err();
        // Only the latest refusal is searched, as err holds those of the earlier cases too.
        const std::string last = err.substr(err.rfind("reload refused: "));
        EXPECT_NE(last.find(c.why), std::string::npos) << last;
        EXPECT_EQ(count_of(err, "reload refused: "), ++refused);  // one line each
        // Still the old configuration, on the old listeners.
        EXPECT_EQ(get(port, "/api/x").body, "A");
        EXPECT_EQ(get(port, "/p0/x").status, 404);
        EXPECT_EQ(count_of(gw->out(), "listening on "), listening);
    }
    ::close(busy);
    EXPECT_EQ(count_of(gw->err(), "reloaded: "), 0);
    // A good file is still taken after six refusals: /p0/x, a 404 in the loop, now reaches A.
    dir.write("gw.conf", kListen + good + "route /p0/=" + url(a.port()) + "\n");
    reload(*gw);
    EXPECT_EQ(get(port, "/p0/x").body, "A");
}

TEST(GatewayReload, ListenersAddedAndRemoved) {
    if (!ipv6_loopback_available()) GTEST_SKIP() << "no ::1";
    TempDir dir;
    dir.write("site/f.txt", "file");
    const std::string conf = dir.write("gw.conf", kListen + "root " + dir.file("site") + "\nlisten [::1]:0\n");
    auto gw = start("tarvel-gateway", conf);
    const std::vector<uint16_t> ports = gw->listen_ports(2);
    ASSERT_EQ(ports.size(), 2u) << gw->out() << gw->err();
    const uint16_t v4 = ports[0], v6 = ports[1];  // in the file's order
    // Stays open across the reload, to show later that removing a listener leaves its connections
    // alone.
    HttpClient before(v6, true);  // accepted on the listener that goes
    ASSERT_TRUE(before.connected());
    ASSERT_TRUE(before.send(request_text("GET", "/f.txt")));
    EXPECT_EQ(before.read().body, "file");

    dir.write("gw.conf", kListen + "root " + dir.file("site") + "\nlisten localhost:0\n");
    reload(*gw);
    std::vector<uint16_t> now;
    // Three ports are expected in all: two from the start and one for the added listener, since
    // the kept one is not announced again. The assignment inside the condition keeps the list that
    // satisfied it, so now[2] is the new port.
    ASSERT_TRUE(eventually([&] { return (now = gw->listen_ports(3, 100)).size() == 3; }, 5000));
    const std::string out = gw->out();
    const std::string added = out.substr(out.rfind("listening on "));
    // localhost may resolve to either address family; a bracket in the announced address means
    // IPv6, and the client has to connect the same way.
    const bool added_v6 = added.find('[') != std::string::npos;

    // The kept listener kept its port; the new one answers; the removed one
    // takes no new connection, while the one it accepted goes on.
    EXPECT_EQ(get(v4, "/f.txt").body, "file");
    HttpClient fresh(now[2], added_v6);
    ASSERT_TRUE(fresh.connected()) << added;
    ASSERT_TRUE(fresh.send(request_text("GET", "/f.txt")));
    EXPECT_EQ(fresh.read().body, "file");
    // Polled, since the old socket may close a little after the reload's line is printed.
    EXPECT_TRUE(eventually([&] { return !HttpClient(v6, true).connected(); }, 2000));
    ASSERT_TRUE(before.send(request_text("GET", "/f.txt")));
    EXPECT_EQ(before.read().body, "file");
    EXPECT_NE(gw->err().find("reloaded: 0 routes, 2 listeners"), std::string::npos) << gw->err();
}

// A throw-away certificate for 127.0.0.1 (its own CA); false when openssl failed.
bool make_certificate(const TempDir &dir, const std::string &name) {
    // -nodes leaves the key without a passphrase, so the gateway can load it unattended. The
    // subjectAltName is needed because curl checks the IP address in the URL against it.
    const RunResult r = run_command(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", dir.file(name + ".key"), "-out", dir.file(name + ".pem"), "-days",
         "2", "-subj", "/CN=" + name, "-addext", "subjectAltName=IP:127.0.0.1"});
    return r.status == 0;
}

TEST(GatewayReload, TlsListenerAndCertificatesComeWithAReload) {
    TempDir dir;
    ASSERT_TRUE(make_certificate(dir, "one") && make_certificate(dir, "two"));
    dir.write("site/f.txt", "file");
    const std::string site = "root " + dir.file("site") + "\n";
    const std::string conf = dir.write("gw.conf", kListen + site);
    auto gw = start("tarvel-gateway", conf);
    ASSERT_NE(gw->port(), 0) << gw->err();

    // -D - puts the response headers on standard output, where the tests look for the status and
    // HSTS. With --cacert naming one self-signed certificate, a successful transfer also proves
    // which certificate was served.
    auto https = [&](uint16_t port, const std::string &ca) {
        return run_curl({"--http1.1", "-D", "-", "--cacert", dir.file(ca + ".pem"),
                         "https://127.0.0.1:" + std::to_string(port) + "/f.txt"});
    };
    // A TLS listener, its certificate and HSTS, all from a reload.
    dir.write("gw.conf", kListen + site + "listen 127.0.0.1:0,tls\nhsts 600\ntls-cert " +
                             dir.file("one.pem") + "," + dir.file("one.key") + "\n");
    reload(*gw);
    std::vector<uint16_t> ports;
    // The reload announces only the TLS listener, which makes it the second port in the list.
    ASSERT_TRUE(eventually([&] { return (ports = gw->listen_ports(2, 100)).size() == 2; }, 5000));
    const uint16_t tls_port = ports[1];
    RunResult r = https(tls_port, "one");
    EXPECT_NE(r.out.find(" 200"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("Strict-Transport-Security: max-age=600"), std::string::npos) << r.out;
    // The plain listener runs under the same hsts setting but must not send the header.
    EXPECT_EQ(get(gw->port(), "/f.txt").header("strict-transport-security"), "");

    // Other certificate files: a new set for new connections, on the same socket.
    dir.write("gw.conf", kListen + site + "listen 127.0.0.1:" + std::to_string(tls_port) +
                             ",tls\ntls-cert " + dir.file("two.pem") + "," + dir.file("two.key") +
                             "\n");
    reload(*gw);
    r = https(tls_port, "two");
    EXPECT_NE(r.out.find(" 200"), std::string::npos) << r.out << r.err;
    // The second file has no hsts line, so the header must go away with the reload.
    EXPECT_EQ(r.out.find("Strict-Transport-Security"), std::string::npos) << r.out;
    EXPECT_NE(https(tls_port, "one").status, 0);  // the old certificate is gone
    // Still two lines: naming the port that the system had picked matches the open listener, and
    // no third one is announced.
    EXPECT_EQ(count_of(gw->out(), "listening on "), 2);
}

TEST(GatewayReload, RequestInFlightFinishesOnItsRoute) {
    // Answers after a while: the reload comes in between.
    TestServer slow([](int fd) {
        if (read_head(fd, 5000).empty()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        write_all(fd, http_answer(200, "slow"));
    });
    TempDir dir;
    const std::string conf = dir.write("gw.conf", kListen + "route /slow/=" + url(slow.port()) + "\n");
    auto gw = start("tarvel-gateway", conf);
    ASSERT_NE(gw->port(), 0) << gw->err();
    HttpClient c(gw->port());
    ASSERT_TRUE(c.send(request_text("GET", "/slow/x")));
    // Gives the request time to reach the backend before its route goes. The backend waits 800 ms,
    // which leaves about 600 ms for the reload and the 404 check below.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    dir.write("gw.conf", kListen + "status-path /_status\n");
    reload(*gw);
    // New requests already follow the new routes, while the one on c still waits for the removed
    // route's answer.
    EXPECT_EQ(get(gw->port(), "/slow/x").status, 404);
    const HttpResponse r = c.read(false, 5000);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "slow");
}

TEST(HttpReload, RootAndLimitsChange) {
    TempDir dir;
    dir.write("one/f.txt", "one");
    dir.write("two/f.txt", "two");
    const std::string conf = dir.write("http.conf", kListen + "root " + dir.file("one") + "\n");
    auto http = start("tarvel-http", conf);
    ASSERT_NE(http->port(), 0) << http->err();
    const uint16_t port = http->port();
    // A head of more than 5000 bytes: accepted under the default limit, and refused with 431 once
    // max-header-size is 4096.
    const std::string long_head =
        request_text("GET", "/f.txt", "X-Long: " + std::string(5000, 'q') + "\r\n");
    EXPECT_EQ(get(port, "/f.txt").body, "one");
    EXPECT_EQ(http_exchange(port, long_head).status, 200);

    dir.write("http.conf", kListen + "root " + dir.file("two") + "\nmax-header-size 4096\n");
    reload(*http);
    EXPECT_EQ(get(port, "/f.txt").body, "two");
    EXPECT_EQ(http_exchange(port, long_head).status, 431);

    // The directory three was never created, so this reload must be refused and two must go on
    // being served.
    dir.write("http.conf", kListen + "root " + dir.file("three") + "\n");
    reload(*http, "reload refused: ");
    EXPECT_NE(http->err().find("reload refused: --root " + dir.file("three") + ": not a directory"),
              std::string::npos)
        << http->err();
    EXPECT_EQ(get(port, "/f.txt").body, "two");
}

}  // namespace
