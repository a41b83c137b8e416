// What tarvel-gateway answers itself, end to end: the status lines of its own
// answers (each with its registered reason), the redirects of redirect= with
// the query kept, OPTIONS * beside routes (never forwarded), and the access
// lines of proxied downloads that a client or a stop cut short.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_backend.h"
#include "test_process.h"

using namespace tarvel_test;

namespace {

std::string status_line(const HttpResponse &r) {
    return r.head.substr(0, r.head.find("\r\n"));
}

std::string url(uint16_t port, const std::string &options = "") {
    return "http://127.0.0.1:" + std::to_string(port) + options;
}

TEST(OwnAnswers, StatusLinesCarryTheirReason) {
    TempDir dir;
    dir.write("www/a.txt", "abc\n");
    RecordingBackend be("B");
    auto gw = start_program(
        "tarvel-gateway",
        {"--root", dir.file("www"), "--max-body", "100", "--header-timeout", "300", "--route",
         "/down/=" + url(closed_port()), "--route", "/api/=" + url(be.port())});
    ASSERT_NE(gw->port(), 0) << gw->err();
    struct Case {
        const char *what;
        std::string request;
        const char *line;
    } cases[] = {
        {"no Host", "GET /a.txt HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"no such file", request_text("GET", "/nope"), "HTTP/1.1 404 Not Found"},
        {"file by POST", request_text("POST", "/a.txt", "Content-Length: 0\r\n"),
         "HTTP/1.1 405 Method Not Allowed"},
        {"range past the end", request_text("GET", "/a.txt", "Range: bytes=50-60\r\n"),
         "HTTP/1.1 416 Range Not Satisfiable"},
        {"body too large", request_text("POST", "/api/x", "Content-Length: 101\r\n"),
         "HTTP/1.1 413 Content Too Large"},
        {"long target", request_text("GET", "/" + std::string(5000, 'a')),
         "HTTP/1.1 414 URI Too Long"},
        {"head too large", request_text("GET", "/a.txt", "X-Big: " + std::string(20000, 'x') + "\r\n"),
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"CONNECT", request_text("CONNECT", "127.0.0.1:1"), "HTTP/1.1 501 Not Implemented"},
        {"CONNECT, origin form", request_text("CONNECT", "/x"), "HTTP/1.1 501 Not Implemented"},
        {"other transfer coding", request_text("POST", "/api/x", "Transfer-Encoding: gzip\r\n"),
         "HTTP/1.1 501 Not Implemented"},
        {"backend down", request_text("GET", "/down/x"), "HTTP/1.1 502 Bad Gateway"},
        {"HTTP/2.0 in a request line", request_text("GET", "/a.txt", "", "HTTP/2.0"),
         "HTTP/1.1 505 HTTP Version Not Supported"},
        {"head not finished in time", "GET /a.txt HTTP/1.1\r\nHost: x\r\n",
         "HTTP/1.1 408 Request Timeout"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const HttpResponse r = http_exchange(gw->port(), c.request);
        EXPECT_EQ(status_line(r), c.line) << r.head;
        // The body names it too.
        const std::string line = c.line;
        EXPECT_EQ(r.body, line.substr(9) + "\n");
    }
    EXPECT_EQ(be.count(), 0u);
}

// Every code redirect= takes has its reason; "?$query" keeps the query and
// leaves no "?" behind when there is none.
TEST(OwnAnswers, RedirectsKeepTheQuery) {
    RecordingBackend be("B");
    const struct {
        int code;
        const char *line;
    } codes[] = {
        {301, "HTTP/1.1 301 Moved Permanently"}, {302, "HTTP/1.1 302 Found"},
        {303, "HTTP/1.1 303 See Other"},         {307, "HTTP/1.1 307 Temporary Redirect"},
        {308, "HTTP/1.1 308 Permanent Redirect"},
    };
    std::vector<std::string> args;
    for (const auto &c : codes) {
        const std::string code = std::to_string(c.code);
        args.insert(args.end(), {"--route", "/r" + code + "/=" + url(be.port()) + ",redirect=" +
                                                 code + ":/new/$path?$query"});
    }
    auto gw = start_program("tarvel-gateway", args);
    ASSERT_NE(gw->port(), 0) << gw->err();
    for (const auto &c : codes) {
        const std::string prefix = "/r" + std::to_string(c.code) + "/";
        const struct {
            std::string target, location;
        } targets[] = {
            {prefix + "a/b?x=1&y=%20", "/new/a/b?x=1&y=%20"},
            {prefix + "a/b", "/new/a/b"},
            {prefix + "a/b?", "/new/a/b"},
            {prefix, "/new/"},
        };
        for (const auto &t : targets) {
            SCOPED_TRACE(t.target);
            const HttpResponse r = http_exchange(gw->port(), request_text("GET", t.target));
            EXPECT_EQ(status_line(r), c.line) << r.head;
            EXPECT_EQ(r.header("location"), t.location) << r.head;
        }
    }
    EXPECT_EQ(be.count(), 0u);
}

// OPTIONS * beside routes: every method goes to a route, so Allow names
// them; the backend is never asked.
TEST(OwnAnswers, OptionsAsteriskIsNotForwarded) {
    RecordingBackend be("B");
    auto gw = start_program("tarvel-gateway", {"--route", "/=" + url(be.port())});
    ASSERT_NE(gw->port(), 0) << gw->err();
    const HttpResponse r = http_exchange(gw->port(), request_text("OPTIONS", "*"));
    EXPECT_EQ(status_line(r), "HTTP/1.1 200 OK") << r.head;
    EXPECT_EQ(r.header("allow"), "GET, HEAD, OPTIONS, POST, PUT, PATCH, DELETE");
    EXPECT_EQ(r.header("content-length"), "0");
    EXPECT_EQ(r.body, "");
    // OPTIONS of a path is the backend's to answer.
    EXPECT_EQ(http_exchange(gw->port(), request_text("OPTIONS", "/x")).body, "B");
    EXPECT_EQ(be.count(), 1u);
}

// A proxied download cut short gets its line all the same: the status, the
// body bytes that reached the client, and " cut" (json: "cut":true), when
// the client goes away and when the stop's drain time ends it.
TEST(OwnAnswers, CutProxiedDownloadsAreLogged) {
    constexpr size_t kSize = 32 << 20;
    const std::string big(kSize, 'z');
    RecordingBackend be([&](const BackendRequest &) { return http_answer(200, big); });
    for (const char *format : {"combined", "json"}) {
        SCOPED_TRACE(format);
        const bool json = std::string(format) == "json";
        auto gw = start_program("tarvel-gateway",
                                {"--route", "/big/=" + url(be.port()), "--drain-timeout", "300",
                                 "--access-log-format", format});
        ASSERT_NE(gw->port(), 0) << gw->err();
        {
            HttpClient cl(gw->port(), false, 4096);
            ASSERT_TRUE(cl.send(request_text("GET", "/big/gone")));
            ASSERT_EQ(cl.read(true).status, 200);
        }  // closed with the rest unread
        ASSERT_TRUE(gw->wait_err("/big/gone", 10000)) << gw->err();
        HttpClient held(gw->port(), false, 4096);
        ASSERT_TRUE(held.send(request_text("GET", "/big/stop")));
        ASSERT_EQ(held.read(true).status, 200);
        ASSERT_TRUE(gw->signal(SIGTERM));
        EXPECT_EQ(gw->wait(10000), 0) << gw->err();
        const std::string err = gw->err();
        for (const char *target : {"/big/gone", "/big/stop"}) {
            SCOPED_TRACE(target);
            if (json) {
                const size_t at = err.find(std::string("\"target\":\"") + target + "\"");
                ASSERT_NE(at, std::string::npos) << err;
                const std::string obj = err.substr(at, err.find('\n', at) - at);
                EXPECT_NE(obj.find("\"status\":200,"), std::string::npos) << obj;
                EXPECT_NE(obj.find("\"backend\":\"127.0.0.1:"), std::string::npos) << obj;
                EXPECT_TRUE(obj.ends_with(",\"cut\":true}")) << obj;
            } else {
                const std::string line = combined_line(err, target);
                EXPECT_NE(line.find("\" 200 "), std::string::npos) << err;
                EXPECT_TRUE(line.ends_with("\"-\" cut")) << line;
                EXPECT_GT(combined_bytes(line), 0) << line;
                EXPECT_LT(combined_bytes(line), static_cast<long long>(kSize)) << line;
            }
        }
    }
}

}  // namespace
