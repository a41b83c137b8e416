// What backends answer, and what becomes of it, end to end through
// tarvel-gateway: answers whose Connection line names a field that frames
// them are refused (and never run into the next answer on the client's
// connection, over HTTP/1.1 or HTTP/2), answers without an end of their own
// end the client's connection, and a gateway out of descriptors answers 503
// without holding it against the backend.
#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "test_backend.h"
#include "test_process.h"

namespace {

using namespace tarvel_test;

std::string url(uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port);
}

// The answer a backend that lost track of its framing sends behind the one
// asked for: whoever reads it as part of the first answer gets another
// user's cookie.
const std::string kSecond =
    "HTTP/1.1 200 OK\r\nSet-Cookie: session=other-user\r\nContent-Length: 6\r\n\r\nsecond";

// The value of one sample of an admin listener's /metrics, or -1.
long metric(uint16_t admin, const std::string &sample) {
    const RunResult r = run_curl({url(admin) + "/metrics"});
    const size_t p = r.out.find("\n" + sample + " ");
    if (p == std::string::npos) return -1;
    return std::stol(r.out.substr(p + sample.size() + 2));
}

std::string healthy_sample(uint16_t backend_port) {
    return "tarvel_backend_healthy{route=\"/\",backend=\"127.0.0.1:" +
           std::to_string(backend_port) + "\"}";
}

// The status of path in the table nghttp -s prints ("id responseEnd
// requestStart process code size path"), or 0.
int nghttp_status(const std::string &out, const std::string &path) {
    const size_t end = out.find(" " + path + "\n");
    if (end == std::string::npos) return 0;
    const size_t start = out.rfind('\n', end) + 1;
    std::vector<std::string> words;
    std::string w;
    for (char ch : out.substr(start, end - start)) {
        if (ch != ' ') {
            w += ch;
        } else if (!w.empty()) {
            words.push_back(w);
            w.clear();
        }
    }
    if (!w.empty()) words.push_back(w);
    return words.size() == 6 ? std::atoi(words[4].c_str()) : 0;
}

// Each answer a backend sends on a kept connection, with a second answer
// right behind it (or its close), and what clients of both protocols get
// for two requests in a row on one connection.
TEST(BackendAnswers, ConnectionNeverUnframesAnAnswer) {
    struct Case {
        const char *name;
        std::string answer;
        bool backend_closes;  // after the answer, instead of sending kSecond
        int status;           // what the client gets, both times
        bool kept;            // the client's HTTP/1.1 connection stays open
    } cases[] = {
        {"names Content-Length",
         "HTTP/1.1 200 OK\r\nConnection: Content-Length\r\nContent-Length: 5\r\n\r\nhello", false,
         502, true},
        {"names Transfer-Encoding",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: Transfer-Encoding\r\n\r\n"
         "5\r\nhello\r\n0\r\n\r\n",
         false, 502, true},
        {"names Host", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive, Host\r\n\r\nhello",
         false, 502, true},
        {"names it among others, in capitals",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close, CONTENT-LENGTH\r\n\r\nhello",
         false, 502, true},
        {"in an interim head",
         "HTTP/1.1 103 Early Hints\r\nConnection: Content-Length\r\n\r\n"
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
         false, 502, true},
        {"names another field",
         "HTTP/1.1 200 OK\r\nX-Private: 1\r\nConnection: X-Private\r\nContent-Length: 5\r\n\r\nhello",
         false, 200, true},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         false, 200, true},
        {"ends with the backend's close", "HTTP/1.1 200 OK\r\n\r\nhello", true, 200, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sent = c.backend_closes ? c.answer : c.answer + kSecond;
        TestServer be([&](int fd) {
            while (!read_head(fd, 3000).empty()) {
                if (!write_all(fd, sent) || c.backend_closes) return;
            }
        });
        auto gw = start_program("tarvel-gateway",
                                {"--listen", "127.0.0.1:0,h2c", "--admin-listen", "127.0.0.1:0",
                                 "--route", "/=" + url(be.port()), "--io-timeout", "2000",
                                 "--workers", "1"});
        const std::vector<uint16_t> ports = gw->listen_ports(3);
        ASSERT_EQ(ports.size(), 3u) << gw->err();
        const uint16_t plain = ports[0], h2c = ports[1], admin = ports[2];

        HttpClient cl(plain);
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            ASSERT_TRUE(cl.send(request_text("GET", "/a")));
            const HttpResponse r = cl.read();
            EXPECT_EQ(r.status, c.status) << r.head << r.body;
            EXPECT_EQ(r.body.find("second"), std::string::npos) << r.body;
            EXPECT_FALSE(r.has("set-cookie")) << r.head;
            if (c.status == 200) {
                EXPECT_EQ(r.body, "hello");
                EXPECT_FALSE(r.has("x-private")) << r.head;
            }
            if (!c.kept) {
                EXPECT_EQ(r.header("connection"), "close");
                EXPECT_TRUE(cl.wait_closed(3000));
                break;
            }
        }
        // Refused answers count against the backend: one request's three
        // attempts take it out.
        EXPECT_EQ(metric(admin, healthy_sample(be.port())), c.status == 502 ? 0 : 1);

        // HTTP/2: two streams on one connection, each its own answer with
        // its own data (no chunk syntax, nothing of the next answer).
        const RunResult h2 =
            run_command({"nghttp", "-s", url(h2c) + "/a", url(h2c) + "/b"}, 10000);
        const std::string body = c.status == 200 ? "hello" : "502 Bad Gateway\n";
        EXPECT_EQ(h2.out.rfind(body + body, 0), 0u) << h2.out << h2.err;
        EXPECT_EQ(nghttp_status(h2.out, "/a"), c.status) << h2.out;
        EXPECT_EQ(nghttp_status(h2.out, "/b"), c.status) << h2.out;
        expect_clean_exit(*gw);
    }
}

int open_fds(pid_t pid) {
    int n = 0;
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr) return -1;
    while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// A gateway that has used up its descriptors cannot reach a backend, which
// is no fault of the backend's: the client is asked to come back, the
// backend stays in, the shortage is logged and counted.
TEST(BackendAnswers, OwnDescriptorShortageIsAnswered503) {
    constexpr int kLimit = 64;
    RecordingBackend be("hello");
    Process gw({"prlimit", "--nofile=" + std::to_string(kLimit), "--",
                program_path("tarvel-gateway"), "--listen", "127.0.0.1:0", "--admin-listen",
                "127.0.0.1:0", "--workers", "1", "--route", "/=" + url(be.port())});
    const std::vector<uint16_t> ports = gw.listen_ports(2);
    ASSERT_EQ(ports.size(), 2u) << gw.err();
    const int idle = open_fds(gw.pid());
    ASSERT_GT(idle, 0);
    ASSERT_LT(idle, kLimit - 8);
    // The client that asks, accepted while descriptors are left; then
    // connections that take the rest (more than that wait unaccepted).
    HttpClient asker(ports[0]);
    ASSERT_TRUE(asker.connected());
    ASSERT_TRUE(eventually([&] { return open_fds(gw.pid()) == idle + 1; }, 3000));
    std::vector<std::unique_ptr<HttpClient>> hogs;
    for (int i = 0; i < kLimit; ++i) hogs.push_back(std::make_unique<HttpClient>(ports[0]));
    ASSERT_TRUE(gw.wait_err("accept: Too many open files", 5000)) << open_fds(gw.pid());

    ASSERT_TRUE(asker.send(request_text("GET", "/x")));
    const HttpResponse r = asker.read();
    EXPECT_EQ(r.status, 503) << r.head << r.body;
    EXPECT_EQ(r.header("retry-after"), "1");
    EXPECT_EQ(be.count(), 0u);
    EXPECT_TRUE(gw.wait_err("本机资源不足", 3000)) << gw.err();
    EXPECT_NE(gw.err().find("Too many open files"), std::string::npos) << gw.err();

    hogs.clear();
    ASSERT_TRUE(eventually([&] { return open_fds(gw.pid()) <= idle + 1; }, 5000))
        << open_fds(gw.pid());
    const RunResult st = run_curl({url(ports[1]) + "/status"});
    EXPECT_NE(st.out.find("\"healthy\":true,\"consecutive_failures\":0,"), std::string::npos)
        << st.out;
    EXPECT_EQ(metric(ports[1], "tarvel_local_resource_failures_total{kind=\"emfile\"}"), 1);
    EXPECT_EQ(metric(ports[1], healthy_sample(be.port())), 1);
    // With descriptors back, the same connection is served.
    ASSERT_TRUE(asker.send(request_text("GET", "/x")));
    const HttpResponse ok = asker.read();
    EXPECT_EQ(ok.status, 200) << ok.head;
    EXPECT_EQ(ok.body, "hello");
    expect_clean_exit(gw);
}

}  // namespace
