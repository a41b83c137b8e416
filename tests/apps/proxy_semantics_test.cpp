// What applications behind the gateway rely on, end to end through
// tarvel-gateway: answer heads rewritten soundly, paths that cannot escape
// their route, every method, absolute targets, trusted forwarding headers,
// and upgraded connections.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "test_backend.h"
#include "test_process.h"

namespace {

using namespace tarvel_test;

std::string url(uint16_t port, std::string_view path = "") {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

std::unique_ptr<Process> gateway(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--io-timeout", "2000", "--connect-timeout", "500",
                                     "--header-timeout", "1000", "--workers", "2"};
    args.insert(args.end(), extra.begin(), extra.end());
    return start_program("tarvel-gateway", args);
}

// A backend that answers every request on a connection with the same bytes,
// keeping the connection (the framing of the answer must end it).
TestServer fixed_backend(std::string answer) {
    return TestServer([answer](int fd) {
        while (!read_head(fd, 3000).empty())
            if (!write_all(fd, answer)) return;
    });
}

// Each answer head the backend sends, and what the client must get.
TEST(ProxySemantics, AnswerHeadsReachClientsSoundly) {
    std::string interim33;
    for (int i = 0; i < 33; ++i) interim33 += "HTTP/1.1 100 Continue\r\n\r\n";
    struct Case {
        const char *name;
        std::string answer;
        const char *version;
        int status;         // what the client gets first
        std::string check;  // a text the raw answer must hold ("" none)
        std::string absent;  // a text it must not hold
    } cases[] = {
        {"bare CR", "HTTP/1.1 200 OK\r\nX: a\rb\r\nContent-Length: 2\r\n\r\nok", "HTTP/1.1", 502,
         "", "X: a"},
        {"NUL", std::string("HTTP/1.1 200 OK\r\nX: a\0b\r\nContent-Length: 2\r\n\r\nok", 46),
         "HTTP/1.1", 502, "", ""},
        {"folded", "HTTP/1.1 200 OK\r\nX: a\r\n b\r\nContent-Length: 2\r\n\r\nok", "HTTP/1.1", 502,
         "", ""},
        {"both framings",
         "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
         "HTTP/1.1", 200, "Transfer-Encoding: chunked", "Content-Length"},
        {"interim to HTTP/1.1", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         "HTTP/1.1", 200, "100 Continue", ""},
        {"no interim for HTTP/1.0",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "HTTP/1.0",
         200, "", "100 Continue"},
        // Interim answers go out as they come; the one too many ends the
        // connection without a final answer.
        {"too many interim", interim33 + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "HTTP/1.1",
         100, "", "200 OK"},
        {"chunks undone for HTTP/1.0",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
         "HTTP/1.0", 200, "Connection: close\r\n\r\nabcde", "chunked"},
        {"HTTP/1.0 backend", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n"
                             "Keep-Alive: timeout=5\r\n\r\nok",
         "HTTP/1.1", 200, "HTTP/1.1 200 OK\r\n", "Keep-Alive"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestServer be = fixed_backend(c.answer);
        auto gw = gateway({"--route", "/=" + url(be.port())});
        ASSERT_NE(gw->port(), 0) << gw->err();
        HttpClient cl(gw->port());
        const bool v11 = std::string(c.version) == "HTTP/1.1";
        ASSERT_TRUE(cl.send(request_text("GET", "/x", v11 ? "Connection: close\r\n" : "", c.version)));
        const std::string raw = cl.read_rest(3000);
        const std::string status_line = "HTTP/1.1 " + std::to_string(c.status) + " ";
        EXPECT_NE(raw.find(status_line), std::string::npos) << raw;
        if (c.status == 502) {
            EXPECT_EQ(raw.rfind(status_line, 0), 0u) << raw;
        }
        if (!c.check.empty()) {
            EXPECT_NE(raw.find(c.check), std::string::npos) << raw;
        }
        if (!c.absent.empty()) {
            EXPECT_EQ(raw.find(c.absent), std::string::npos) << raw;
        }
    }
}

// The backend closing its connection after a framed answer does not end the
// client's: the next request on it is served.
TEST(ProxySemantics, BackendCloseDoesNotEndTheClientsConnection) {
    RecordingBackend be("hello");  // answers with Connection: close, then closes
    auto gw = gateway({"--route", "/=" + url(be.port())});
    ASSERT_NE(gw->port(), 0) << gw->err();
    HttpClient cl(gw->port());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(cl.send(request_text("GET", "/x")));
        HttpResponse r = cl.read();
        ASSERT_EQ(r.status, 200) << r.head;
        EXPECT_EQ(r.body, "hello");
        EXPECT_FALSE(r.has("connection")) << r.head;
    }
    EXPECT_EQ(be.count(), 3u);
}

TEST(ProxySemantics, PathsCannotEscapeTheirRoute) {
    RecordingBackend be([](const BackendRequest &req) {
        return http_answer(200, req.request_line());
    });
    TempDir root;
    root.write("index.html", "the gateway's own\n");
    auto gw = gateway({"--root", root.path(), "--route", "/pub/=" + url(be.port(), "/docs/"),
                       "--route", "/raw/=" + url(be.port(), "/r") + ",encoded_slash=pass"});
    ASSERT_NE(gw->port(), 0) << gw->err();
    struct Case {
        const char *target;
        int status;
        const char *backend_line;  // null: the backend is not asked
    } cases[] = {
        {"/pub/a.txt", 200, "GET /docs/a.txt HTTP/1.1"},
        {"/pub/x/../a.txt", 200, "GET /docs/a.txt HTTP/1.1"},
        {"/pub/%2e/a%2Etxt", 200, "GET /docs/a.txt HTTP/1.1"},
        {"/pub//a.txt", 200, "GET /docs/a.txt HTTP/1.1"},
        {"/pub/a%20b", 200, "GET /docs/a%20b HTTP/1.1"},
        {"/pub/../index.html", 200, nullptr},  // the gateway's own file, not /docs/../
        {"/pub/%2e%2e/index.html", 200, nullptr},
        {"/pub/..%2findex.html", 400, nullptr},
        {"/pub/a%2Fb", 400, nullptr},
        {"/pub/a%5cb", 400, nullptr},
        {"/pub/../../x", 400, nullptr},
        {"/raw/a%2Fb", 200, "GET /r/a%2Fb HTTP/1.1"},  // let through where the route says so
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        const size_t before = be.count();
        HttpResponse r = http_exchange(gw->port(), request_text("GET", c.target));
        EXPECT_EQ(r.status, c.status) << r.head << r.body;
        if (c.backend_line) {
            ASSERT_EQ(be.count(), before + 1);
            EXPECT_EQ(be.requests().back().request_line(), c.backend_line);
        } else {
            EXPECT_EQ(be.count(), before);
            if (c.status == 200) {
                EXPECT_EQ(r.body, "the gateway's own\n");
            }
        }
    }
}

TEST(ProxySemantics, MethodsTargetsAndForwardingHeaders) {
    RecordingBackend be([](const BackendRequest &req) {
        return http_answer(200, req.request_line() + "|" + req.body);
    });
    auto gw = gateway({"--route", "/api/=" + url(be.port()), "--route",
                       "/own/=" + url(be.port()) + ",host=client"});
    ASSERT_NE(gw->port(), 0) << gw->err();
    // Every method token goes to the backend, with its body.
    for (const char *m : {"PATCH", "PROPFIND", "TRACE", "delete"}) {
        SCOPED_TRACE(m);
        HttpResponse r = http_exchange(
            gw->port(), request_text(m, "/api/r", "Content-Length: 2\r\n") + "{}");
        EXPECT_EQ(r.status, 200) << r.head;
        EXPECT_EQ(r.body, std::string(m) + " /r HTTP/1.1|{}");
    }
    // An absolute target is routed by its path; its authority is the Host.
    HttpResponse r = http_exchange(
        gw->port(), "GET http://front.example:8080/api/abs?q=1 HTTP/1.1\r\nHost: other\r\n\r\n");
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(r.body, "GET /abs?q=1 HTTP/1.1|");
    EXPECT_EQ(be.requests().back().header("x-forwarded-host"), "front.example:8080");
    // host=client: the backend sees the client's Host.
    r = http_exchange(gw->port(), "GET /own/x HTTP/1.1\r\nHost: shop.example\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(be.requests().back().header("host"), "shop.example");
    EXPECT_EQ(be.requests().back().header("x-forwarded-prefix"), "/own");
    // CONNECT stays refused.
    r = http_exchange(gw->port(), request_text("CONNECT", "/api/x"));
    EXPECT_EQ(r.status, 501);
}

TEST(ProxySemantics, TrustedPeersExtendTheForwardingChain) {
    RecordingBackend be("ok");
    const std::string forged =
        "X-Forwarded-For: 203.0.113.9\r\nX-Forwarded-Proto: https\r\nX-Forwarded-Host: www\r\n";
    struct Case {
        const char *trust;
        const char *xff, *proto, *host;
    } cases[] = {
        {nullptr, "127.0.0.1", "http", "127.0.0.1"},
        {"10.0.0.0/8", "127.0.0.1", "http", "127.0.0.1"},
        {"10.0.0.0/8,127.0.0.0/8", "203.0.113.9, 127.0.0.1", "https", "www"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.trust ? c.trust : "none");
        std::vector<std::string> args = {"--route", "/=" + url(be.port())};
        if (c.trust) args.insert(args.end(), {"--trust-forwarded", c.trust});
        auto gw = gateway(args);
        ASSERT_NE(gw->port(), 0) << gw->err();
        HttpResponse r = http_exchange(gw->port(), request_text("GET", "/x", forged));
        ASSERT_EQ(r.status, 200);
        const BackendRequest got = be.requests().back();
        EXPECT_EQ(got.header("x-forwarded-for"), c.xff);
        EXPECT_EQ(got.header("x-forwarded-proto"), c.proto);
        EXPECT_EQ(got.header("x-forwarded-host"), c.host);
    }
    auto bad = start_program("tarvel-gateway", {"--trust-forwarded", "10.0.0.0/33"});
    EXPECT_EQ(bad->wait(5000), 2);
}

// The rule options, each through one gateway: the path with its prefix
// (and the locations back), lines set and removed at the backend and set at
// the client, a redirect answered without the backend, and body limits per
// route above and below the global one.
TEST(ProxySemantics, RouteOptionsReachBackendAndClient) {
    RecordingBackend be([](const BackendRequest &req) {
        const std::string line = req.request_line();
        std::string extra = "X-Frame-Options: SAMEORIGIN\r\n";
        if (line.find("/app/keep/") != std::string::npos) extra += "Location: /app/keep/moved\r\n";
        return http_answer(200, line + "|" + std::to_string(req.body.size()), extra);
    });
    auto gw = gateway(
        {"--max-body", "1000", "--status-path", "/st", "--route",
         "/keep/=" + url(be.port(), "/app") + ",strip=no", "--route",
         "/hdr/=" + url(be.port()) + ",set_header=X-Env:prod,remove_header=Cookie", "--route",
         "/hdr/=" + url(be.port()) + ",answer_header=X-Frame-Options:DENY", "--route",
         "/old/=" + url(be.port()) + ",redirect=301:https://new.example/$path?from=old&$query",
         "--route", "/big/=" + url(be.port()) + ",max_body=5000", "--route",
         "/small/=" + url(be.port()) + ",max_body=100", "--admin-listen", "127.0.0.1:0"});
    ASSERT_NE(gw->port(), 0) << gw->err();
    const std::vector<uint16_t> ports = gw->listen_ports(2);
    ASSERT_EQ(ports.size(), 2u);

    // strip=no: the backend's path, then the whole path; its location maps back.
    HttpResponse r = http_exchange(gw->port(), request_text("GET", "/keep/x?q=1"));
    ASSERT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(r.body, "GET /app/keep/x?q=1 HTTP/1.1|0");
    EXPECT_EQ(r.header("location"), "/keep/moved");

    // set_header, remove_header at the backend; answer_header at the client.
    r = http_exchange(gw->port(), request_text("GET", "/hdr/x",
                                               "X-Env: client\r\nCookie: a=1\r\nX-Other: 1\r\n"));
    ASSERT_EQ(r.status, 200) << r.head;
    BackendRequest got = be.requests().back();
    EXPECT_EQ(got.header("x-env"), "prod");
    EXPECT_EQ(got.header("cookie"), "");
    EXPECT_EQ(got.header("x-other"), "1");
    int envs = 0;
    for (const std::string &n : got.header_names()) envs += n == "x-env";
    EXPECT_EQ(envs, 1);
    EXPECT_EQ(r.header("x-frame-options"), "DENY");
    EXPECT_EQ(r.count("x-frame-options"), 1);
    // Other rules keep the backend's line.
    r = http_exchange(gw->port(), request_text("GET", "/keep/y"));
    EXPECT_EQ(r.header("x-frame-options"), "SAMEORIGIN");

    // redirect=: answered by the gateway, the backend never asked.
    struct Redirect {
        const char *target, *location;
    } redirects[] = {
        {"/old/a/b?x=1", "https://new.example/a/b?from=old&x=1"},
        {"/old/", "https://new.example/?from=old&"},
        {"/old/c/../d%7e", "https://new.example/d~?from=old&"},
    };
    for (const Redirect &c : redirects) {
        SCOPED_TRACE(c.target);
        const size_t before = be.count();
        r = http_exchange(gw->port(), request_text("GET", c.target));
        EXPECT_EQ(r.status, 301) << r.head;
        EXPECT_EQ(r.header("location"), c.location);
        EXPECT_EQ(be.count(), before);
    }

    // max_body= per route, beside --max-body 1000 for the others.
    struct Body {
        const char *path;
        size_t size;
        bool chunked;
        int status;
    } bodies[] = {
        {"/big/u", 3000, false, 200},  {"/big/u", 3000, true, 200},
        {"/big/u", 6000, false, 413},  {"/small/u", 200, false, 413},
        {"/small/u", 200, true, 413},  {"/small/u", 50, false, 200},
        {"/hdr/u", 3000, false, 413},  {"/hdr/u", 900, false, 200},
    };
    for (const Body &c : bodies) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.size) +
                     (c.chunked ? " chunked" : ""));
        const std::string body(c.size, 'b');
        std::string raw;
        if (c.chunked) {
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", c.size);
            raw = request_text("POST", c.path, "Transfer-Encoding: chunked\r\n") + size + body +
                  "\r\n0\r\n\r\n";
        } else {
            raw = request_text("POST", c.path,
                               "Content-Length: " + std::to_string(c.size) + "\r\n") +
                  body;
        }
        r = http_exchange(gw->port(), raw);
        EXPECT_EQ(r.status, c.status) << r.head;
        if (c.status == 200) {
            EXPECT_NE(r.body.find("|" + std::to_string(c.size)), std::string::npos) << r.body;
        }
    }

    // The bodies a route took beyond --max-body count as received bytes.
    r = http_exchange(ports[1], request_text("GET", "/metrics"));
    const std::string sample = "tarvel_received_bytes_total{route=\"/big/\"} ";
    const size_t at = r.body.find(sample);
    ASSERT_NE(at, std::string::npos) << r.body;
    EXPECT_GT(std::stoll(r.body.substr(at + sample.size())), 6000) << r.body.substr(at, 80);

    // The status page shows each rule's options.
    r = http_exchange(gw->port(), request_text("GET", "/st"));
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("\"strip\":false,\"max_body\":null"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\"set_header\":[\"X-Env: prod\"],\"remove_header\":[\"Cookie\"],"
                          "\"answer_header\":[\"X-Frame-Options: DENY\"]"),
              std::string::npos)
        << r.body;
    EXPECT_NE(r.body.find("\"redirect\":{\"code\":301,\"url\":\"https://new.example/$path?from=old&$query\"}"),
              std::string::npos)
        << r.body;
    EXPECT_NE(r.body.find("\"max_body\":5000"), std::string::npos);

    // Lines a route may not write are refused at the start.
    for (const char *item : {",set_header=Host:x", ",answer_header=Content-Length:1",
                             ",set_header=X-A:a\x01", ",redirect=200:/x"}) {
        SCOPED_TRACE(item);
        auto bad = start_program("tarvel-gateway", {"--route", "/x/=" + url(be.port()) + item});
        EXPECT_EQ(bad->wait(5000), 2);
    }
}

// An upgrade the backend accepts becomes a tunnel: bytes both ways, no
// thread held, closed when either side closes or nothing moves for the idle
// time-out.
TEST(ProxySemantics, UpgradedConnectionsTunnelBothWays) {
    TestServer be([](int fd) {
        const std::string head = read_head(fd, 3000);
        if (head.find("Upgrade: websocket") == std::string::npos ||
            head.find("Connection: upgrade") == std::string::npos) {
            write_all(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        write_all(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\n\r\n");
        char buf[4096];
        for (;;) {  // echo until the gateway closes
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0 || !write_all(fd, std::string(buf, static_cast<size_t>(n)))) return;
        }
    });
    auto gw = gateway({"--route", "/ws=" + url(be.port()), "--tunnel-idle-timeout", "400"});
    ASSERT_NE(gw->port(), 0) << gw->err();
    HttpClient cl(gw->port());
    ASSERT_TRUE(cl.send(request_text("GET", "/ws",
                                     "Connection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n")));
    HttpResponse r = cl.read(true);
    ASSERT_EQ(r.status, 101) << r.head;
    EXPECT_EQ(r.header("upgrade"), "websocket");
    EXPECT_EQ(r.header("connection"), "upgrade");
    std::string got;
    for (int i = 0; i < 3; ++i) {
        const std::string msg = "message " + std::to_string(i) + std::string(20000, 'x');
        ASSERT_TRUE(cl.send(msg));
        got.clear();
        while (got.size() < msg.size()) {
            pollfd p{cl.fd(), POLLIN, 0};
            ASSERT_GT(poll(&p, 1, 3000), 0);
            char buf[65536];
            const ssize_t n = recv(cl.fd(), buf, sizeof buf, 0);
            ASSERT_GT(n, 0);
            got.append(buf, static_cast<size_t>(n));
        }
        EXPECT_EQ(got, msg);
    }
    // Nothing moves: the idle time-out closes the tunnel.
    const int64_t t0 = monotonic_ms();
    EXPECT_TRUE(cl.wait_closed(3000));
    EXPECT_GE(monotonic_ms() - t0, 300);
    // An upgrade the backend refuses is an ordinary answer.
    HttpResponse no = http_exchange(gw->port(), request_text("GET", "/ws"));
    EXPECT_EQ(no.status, 400);
}

// An h2c upgrade is served as the plain HTTP/1.1 request it also is: a
// backend that would take the upgrade (and then speak HTTP/2 to the client
// outside every route) never sees Upgrade or HTTP2-Settings. curl asks for
// h2c itself with --http2 on an http URL.
TEST(ProxySemantics, H2cUpgradesAreServedAsPlainRequests) {
    RecordingBackend be([](const BackendRequest &req) {
        if (req.header("upgrade").find("h2c") != std::string::npos)
            return std::string("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                               "Upgrade: h2c\r\n\r\n") +
                   std::string("\0\0\0\4\0\0\0\0\0", 9);  // its SETTINGS frame
        return http_answer(200, "plain " + req.request_line());
    });
    auto gw = gateway({"--route", "/=" + url(be.port())});
    ASSERT_NE(gw->port(), 0) << gw->err();
    HttpClient cl(gw->port());
    ASSERT_TRUE(cl.send(request_text("GET", "/x",
                                     "Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
                                     "HTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA\r\n")));
    HttpResponse r = cl.read();
    ASSERT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(r.body, "plain GET /x HTTP/1.1");
    EXPECT_FALSE(r.has("upgrade")) << r.head;
    ASSERT_EQ(be.count(), 1u);
    const BackendRequest got = be.requests().back();
    for (const std::string &n : got.header_names()) {
        EXPECT_NE(n, "upgrade") << got.head;
        EXPECT_NE(n, "http2-settings") << got.head;
    }
    EXPECT_EQ(got.header("connection"), "keep-alive");
    // The client connection goes on as HTTP/1.1.
    ASSERT_TRUE(cl.send(request_text("GET", "/y")));
    EXPECT_EQ(cl.read().body, "plain GET /y HTTP/1.1");

    const RunResult c = run_curl({"--http2", "-sS", "-w", "\n%{http_version}",
                                  url(gw->port(), "/by-curl")});
    EXPECT_EQ(c.out, "plain GET /by-curl HTTP/1.1\n1.1") << c.err;
    EXPECT_EQ(be.requests().back().header("upgrade"), "");
    EXPECT_EQ(be.requests().back().header("http2-settings"), "");
}

// A 101 is tunnelled only when it switches to a protocol the client asked
// for and the route allows; any other fails the attempt and its bytes never
// reach the client.
TEST(ProxySemantics, SwitchesNotAskedForAreRefused) {
    struct Case {
        const char *name;
        const char *route_items;
        const char *client_upgrade;  // null: a plain request
        const char *switch_to;       // the backend's 101 Upgrade, null: none
        int status;
    } cases[] = {
        {"websocket", "", "websocket", "websocket", 101},
        {"h2c for websocket", "", "websocket", "h2c", 502},
        {"websocket and more", "", "websocket", "websocket, h2c", 502},
        {"no Upgrade in the 101", "", "websocket", nullptr, 502},
        {"h2c asked, h2c answered", "", "h2c", "h2c", 502},
        {"not asked", "", nullptr, "websocket", 502},
        {"the route's protocol", ",upgrade=chat", "chat", "chat", 101},
        {"websocket for the route's protocol", ",upgrade=chat", "chat", "websocket", 502},
        {"websocket where the route names another", ",upgrade=chat", "websocket", "websocket", 502},
        {"upgrade=none", ",upgrade=none", "websocket", "websocket", 502},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string switch_to = c.switch_to ? c.switch_to : "";
        RecordingBackend be([switch_to](const BackendRequest &) {
            std::string head = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n";
            if (!switch_to.empty()) head += "Upgrade: " + switch_to + "\r\n";
            return head + "\r\ntunnelled bytes";
        });
        auto gw = gateway({"--route", "/=" + url(be.port()) + c.route_items});
        ASSERT_NE(gw->port(), 0) << gw->err();
        HttpClient cl(gw->port());
        const std::string extra =
            c.client_upgrade ? std::string("Connection: Upgrade\r\nUpgrade: ") + c.client_upgrade + "\r\n"
                             : "";
        ASSERT_TRUE(cl.send(request_text("GET", "/ws", extra)));
        HttpResponse r = cl.read();
        EXPECT_EQ(r.status, c.status) << r.head << r.body;
        // A tunnel ends with the backend's close; a refused switch leaves a
        // connection on which nothing more comes.
        const std::string rest = cl.read_rest(c.status == 101 ? 3000 : 300);
        EXPECT_EQ(r.body + rest, c.status == 101 ? "tunnelled bytes" : r.body) << rest;
    }
}

// Forwarding fields cannot be forged: header names with "_" (which
// CGI-style servers fold into the hyphenated ones) are dropped unless the
// route passes them, and never for the gateway's own fields; the client's
// Forwarded is replaced, or extended from a trusted peer.
TEST(ProxySemantics, ForwardingFieldsCannotBeForged) {
    RecordingBackend be("ok");
    const std::string forged =
        "X_Forwarded_For: 203.0.113.9\r\nX_Forwarded_Host: evil\r\nX_Forwarded_Proto: https\r\n"
        "X_Client_Cert_Subject: CN=admin\r\nX_Real_IP: 203.0.113.9\r\nX_Custom: 1\r\n"
        "Forwarded: for=203.0.113.9;proto=https\r\n";
    struct Case {
        const char *name;
        const char *trust;
        const char *path;
        bool custom;  // X_Custom reaches the backend
        const char *forwarded;
    } cases[] = {
        {"untrusted", nullptr, "/x", false, "for=127.0.0.1;proto=http;host=127.0.0.1"},
        {"trusted", "127.0.0.0/8", "/x", false,
         "for=203.0.113.9;proto=https, for=127.0.0.1;proto=http;host=127.0.0.1"},
        {"underscores=pass", nullptr, "/pass/x", true, "for=127.0.0.1;proto=http;host=127.0.0.1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--route", "/pass/=" + url(be.port()) + ",underscores=pass",
                                         "--route", "/chat/=" + url(be.port()) + ",upgrade=chat+IRC",
                                         "--route", "/=" + url(be.port()), "--status-path", "/st"};
        if (c.trust) args.insert(args.end(), {"--trust-forwarded", c.trust});
        auto gw = gateway(args);
        ASSERT_NE(gw->port(), 0) << gw->err();
        HttpResponse r = http_exchange(gw->port(), request_text("GET", c.path, forged));
        ASSERT_EQ(r.status, 200);
        const BackendRequest got = be.requests().back();
        std::vector<std::string> underscored;
        for (const std::string &n : got.header_names())
            if (n.find('_') != std::string::npos) underscored.push_back(n);
        EXPECT_EQ(underscored, c.custom ? std::vector<std::string>{"x_custom"}
                                        : std::vector<std::string>{})
            << got.head;
        EXPECT_EQ(got.header("x-forwarded-for"), "127.0.0.1");
        EXPECT_EQ(got.header("x-forwarded-host"), "127.0.0.1");
        EXPECT_EQ(got.header("forwarded"), c.forwarded) << got.head;
        // The status page shows both options of each rule.
        r = http_exchange(gw->port(), request_text("GET", "/st"));
        ASSERT_EQ(r.status, 200);
        for (const char *shown : {"\"upgrade\":[\"websocket\"],\"underscores\":\"pass\"",
                                  "\"upgrade\":[\"chat\",\"irc\"],\"underscores\":\"drop\"",
                                  "\"upgrade\":[\"websocket\"],\"underscores\":\"drop\""})
            EXPECT_NE(r.body.find(shown), std::string::npos) << shown << "\n" << r.body;
    }
}

// Smaller request faults: an empty body is announced with Content-Length: 0
// where it belongs, a fragment in a target is refused, and so are dot
// segments with parameters, which servlet containers read as dot segments.
TEST(ProxySemantics, EmptyBodiesFragmentsAndDotParameters) {
    RecordingBackend be([](const BackendRequest &req) {
        return http_answer(200, req.request_line() + "|" + req.header("content-length"));
    });
    TempDir root;
    root.write("index.html", "the gateway's own\n");
    auto gw = gateway({"--root", root.path(), "--route", "/pub/=" + url(be.port(), "/docs/")});
    ASSERT_NE(gw->port(), 0) << gw->err();
    struct Case {
        const char *name;
        std::string raw;
        int status;
        const char *body;  // what the backend answered (its line and Content-Length), null: not asked
    } cases[] = {
        {"POST with 0", request_text("POST", "/pub/a", "Content-Length: 0\r\n"), 200,
         "POST /docs/a HTTP/1.1|0"},
        {"POST without a length", request_text("POST", "/pub/a"), 200, "POST /docs/a HTTP/1.1|0"},
        {"PUT chunked, empty", request_text("PUT", "/pub/a", "Transfer-Encoding: chunked\r\n") +
                                   "0\r\n\r\n",
         200, "PUT /docs/a HTTP/1.1|0"},
        {"PATCH with 0", request_text("PATCH", "/pub/a", "Content-Length: 0\r\n"), 200,
         "PATCH /docs/a HTTP/1.1|0"},
        {"GET with 0", request_text("GET", "/pub/a", "Content-Length: 0\r\n"), 200,
         "GET /docs/a HTTP/1.1|0"},
        {"GET without", request_text("GET", "/pub/a"), 200, "GET /docs/a HTTP/1.1|"},
        {"fragment", request_text("GET", "/pub/a#top"), 400, nullptr},
        {"fragment after a query", request_text("GET", "/pub/a?q=1#top"), 400, nullptr},
        {"..;", request_text("GET", "/pub/..;/index.html"), 400, nullptr},
        {"..;x", request_text("GET", "/pub/..;x/index.html"), 400, nullptr},
        {".;x", request_text("GET", "/pub/.;x/a"), 400, nullptr},
        {"encoded dots", request_text("GET", "/pub/%2e%2e;/index.html"), 400, nullptr},
        {"parameters elsewhere", request_text("GET", "/pub/a;v=1/b"), 200,
         "GET /docs/a;v=1/b HTTP/1.1|"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = be.count();
        HttpResponse r = http_exchange(gw->port(), c.raw);
        EXPECT_EQ(r.status, c.status) << r.head << r.body;
        EXPECT_EQ(be.count(), before + (c.body ? 1 : 0));
        if (c.body) {
            EXPECT_EQ(r.body, c.body);
        }
    }
}

}  // namespace

namespace {

// A route that an earlier prefix always takes first is told about, at start
// and by --check; one that is only longer elsewhere is not.
TEST(ProxySemantics, ShadowedRoutesAreWarnedAbout) {
    const std::vector<std::string> routes = {
        "--route", "/api/=http://127.0.0.1:9",   "--route", "/api/admin/=http://127.0.0.1:9",
        "--route", "/static=http://127.0.0.1:9", "--route", "/stat=http://127.0.0.1:9"};
    const std::string shadowed =
        "route /api/admin/ can never match: route /api/, given before it, takes its requests";
    auto gw = gateway(routes);
    ASSERT_NE(gw->port(), 0) << gw->err();
    EXPECT_TRUE(gw->wait_err(shadowed, 3000)) << gw->err();
    EXPECT_EQ(gw->err().find("route /stat can never match"), std::string::npos) << gw->err();
    std::vector<std::string> check = {program_path("tarvel-gateway"), "--check",
                                      "--connect-timeout", "200"};
    check.insert(check.end(), routes.begin(), routes.end());
    const RunResult r = run_command(check, 10000);
    EXPECT_EQ(r.status, 1);  // nothing listens on port 9
    EXPECT_NE(r.err.find(shadowed), std::string::npos) << r.err;
}

}  // namespace
