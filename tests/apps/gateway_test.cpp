// End-to-end tests of tarvel-gateway as a reverse proxy: routing and path
// rewriting, what backends receive, weights, failover, active checks, the
// gateway's own 502/504/413 answers, the status page, request bodies,
// configuration, and real peers (Python's http.server, a TLS backend).
#include <gtest/gtest.h>
#include <poll.h>
#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_process.h"

using namespace tarvel_test;

namespace {

// Steps on by one character after a hit, so overlapping hits count: "aa" in "aaa" gives 2. An
// empty needle matches at each position and gives the text's length plus one.
int count_of(const std::string &text, const std::string &needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

// With Nagle's algorithm on, a small second write can wait in the kernel until the first is
// acknowledged, and two pieces of a request could reach the gateway as one. The result of
// setsockopt is ignored.
void set_nodelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Without a path the URL ends at the port, with no "/" added. Routes differ on this point: the
// backend's path is what replaces the matched prefix, so url(p) and url(p, "/") are separate
// cases.
std::string url(uint16_t port, std::string_view path = "") {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

std::vector<std::string> route(std::string_view prefix, std::string_view backend_url,
                               std::string_view options = "") {
    return {"--route", std::string(prefix) + "=" + std::string(backend_url) + std::string(options)};
}

// Deleter of the Gateway handle: a test that lets its gateway go out of scope also checks that the
// process ends properly. The tests declare the gateway after its backends, so it is destroyed
// before them and stops while they still run.
struct CleanStop {
    void operator()(Process *p) const {
        expect_clean_exit(*p);
        delete p;
    }
};
using Gateway = std::unique_ptr<Process, CleanStop>;

// Joins groups of arguments behind the gateway's short time-outs.
Gateway start_gateway(std::initializer_list<std::vector<std::string>> groups,
                      const std::vector<std::string> &env = {}) {
    // The defaults come first and the test's groups after them, so an option a test repeats, such
    // as --io-timeout, stands later on the command line. Tests that need a longer or shorter time
    // rely on that later value.
    std::vector<std::string> args = {"--io-timeout",     "2000", "--connect-timeout", "500",
                                     "--header-timeout", "1000", "--workers",         "4"};
    for (const auto &g : groups) args.insert(args.end(), g.begin(), g.end());
    // Takes the process out of the handle start_program returns and puts it under CleanStop, which
    // from here on owns and deletes it.
    return Gateway(start_program("tarvel-gateway", args, env).release());
}

HttpResponse get(uint16_t port, std::string_view target, std::string_view extra = "") {
    return http_exchange(port, request_text("GET", target, extra));
}

// Checks an answer the gateway made itself, as opposed to one relayed from a backend. The ASSERT
// leaves just this helper on a wrong status; the calling test goes on.
void expect_server_answer(const HttpResponse &r, int code) {
    ASSERT_EQ(r.status, code) << r.head << r.body;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(r.header("date").empty());
    std::string status_line = r.head.substr(0, r.head.find("\r\n"));
    // The body must repeat the status line after the nine characters of "HTTP/1.1 ", plus a
    // newline: "HTTP/1.1 404 Not Found" calls for "404 Not Found\n". The sizeof counts the
    // terminating null, hence the minus one.
    EXPECT_EQ(r.body, status_line.substr(sizeof "HTTP/1.1 " - 1) + "\n");
}

// An answer without "Connection: close", which the client would have to obey.
std::string keepalive_answer(const std::string &body) {
    // The length has to match the body exactly, because the connection may stay open and the
    // reader has nothing else to tell it where the answer ends.
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Answers with the path it was asked for.
std::string echo_path(const BackendRequest &req) {
    // Cuts the target out between the method and the last space: in "GET /one HTTP/1.1" that space
    // is at 8, so 8 - 4 = 4 characters from position 4 give "/one". The fixed 4 fits GET alone.
    // What comes back is the rewritten path, without the route's prefix.
    std::string line = req.request_line();
    return keepalive_answer(line.substr(4, line.rfind(' ') - 4));
}

// A backend that reads the request and then stays silent until stopped.
TestServer silent_backend() {
    // After the head the handler goes on reading instead of writing, so the gateway gets a
    // connection and a delivered request but no byte of an answer. Its --io-timeout has to end the
    // wait.
    return TestServer([](int fd) {
        read_head(fd, 5000);
        read_all(fd, 10000);
    });
}

// Routes are tried in the order given, not by length: "/api" stands before "/api/special", so
// "/api/special/1" goes to A. The second route to B exists to show that it is not reached.
TEST(GatewayRouting, FirstMatchingPrefixAndPathRewrite) {
    RecordingBackend a("A"), b("B"), c("C");
    // The matched prefix is cut off and the rest is put behind the backend's path: "/v1/users"
    // less "/v1" leaves "/users", which behind "/base" is "/base/users". With slashes on both
    // sides, "/static/img.png" leaves "img.png" for "/files/".
    auto gw = start_gateway({route("/api", url(a.port())), route("/v1", url(b.port(), "/base")),
                             route("/static/", url(c.port(), "/files/")),
                             route("/api/special", url(b.port()))});
    ASSERT_NE(gw->port(), 0) << gw->err();
    struct Case {
        const char *target;
        RecordingBackend *backend;
        const char *name;
        const char *sent;
    };
    const Case cases[] = {
        {"/api/users?id=7", &a, "A", "/users?id=7"},
        {"/api", &a, "A", "/"},
        // A rest that does not begin with "/" still forms a valid target.
        {"/apix", &a, "A", "/x"},
        {"/api/special/1", &a, "A", "/special/1"},
        {"/v1/users", &b, "B", "/base/users"},
        {"/v1", &b, "B", "/base"},
        {"/static/img.png", &c, "C", "/files/img.png"},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.target);
        // The count before and after shows that this backend got exactly one request for the case,
        // which also makes back() below the request just sent.
        size_t before = cs.backend->count();
        HttpResponse r = get(gw->port(), cs.target);
        ASSERT_EQ(r.status, 200) << r.head;
        EXPECT_EQ(r.body, cs.name);
        ASSERT_EQ(cs.backend->count(), before + 1);
        BackendRequest got = cs.backend->requests().back();
        EXPECT_EQ(got.request_line(), std::string("GET ") + cs.sent + " HTTP/1.1");
        // The backend sees its own address as Host, not the gateway's port that the client
        // connected to.
        EXPECT_EQ(got.header("host"), "127.0.0.1:" + std::to_string(cs.backend->port()));
    }
    // No route and no --root.
    expect_server_answer(get(gw->port(), "/nowhere"), 404);
    // The table has seven cases: four for A, two for B and one for C. A larger sum would mean that
    // the unrouted request, or a request meant for one backend, had also gone to another.
    EXPECT_EQ(a.count() + b.count() + c.count(), std::size(cases));
}

TEST(GatewayRouting, ClientHeadersReachTheBackendLessHopByHop) {
    // The 201 answer mixes lines that must pass with lines that must not. Set-Cookie comes twice
    // and has to stay two lines; X-Drop is an ordinary name that becomes hop-by-hop because the
    // Connection line lists it.
    RecordingBackend be([](const BackendRequest &req) {
        if (req.request_line().find("/missing") != std::string::npos)
            return http_answer(404, "backend says no", "X-Backend: yes\r\n");
        return http_answer(201, "made:" + req.body,
                           "X-Backend: yes\r\nSet-Cookie: s=1\r\nSet-Cookie: t=2\r\n"
                           "Keep-Alive: timeout=5\r\nX-Drop: 1\r\nConnection: X-Drop\r\n");
    });
    // The prefix ends in "/", yet X-Forwarded-Prefix is expected below as "/api". The log format
    // is set because the end of the test looks for access lines in exactly this form.
    auto gw = start_gateway({route("/api/", url(be.port(), "/")),
                             {"--access-log-format", "tarvel"}});
    ASSERT_NE(gw->port(), 0) << gw->err();

    std::string forty;
    // Forty extra lines, "X-Line-0: 0" to "X-Line-39: 39", make the request's header long. The
    // first and the last are looked up later, so a header list cut short on the way would be
    // noticed.
    for (int i = 0; i < 40; ++i) forty += "X-Line-" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
    const std::string body = "{\"name\":\"tarvel\"}\n";
    HttpResponse r = http_exchange(
        gw->port(),
        request_text("POST", "/api/items",
                     "Content-Type: application/json\r\nCookie: c=1; d=2\r\n"
                     "Authorization: Basic eDp5\r\nUser-Agent: e2e\r\nAccept: */*\r\n"
                     "Accept-Encoding: gzip\r\nAccept-Language: de\r\nOrigin: http://o\r\n"
                     "Range: bytes=0-1\r\nIf-None-Match: \"e\"\r\nReferer: http://r/\r\n"
                     "Connection: keep-alive, X-Hop\r\nX-Hop: secret\r\nKeep-Alive: 5\r\n"
                     "TE: trailers\r\nProxy-Connection: keep-alive\r\n"
                     "X-Forwarded-For: 6.6.6.6\r\nX-Forwarded-Proto: https\r\n"
                     "X-Forwarded-Host: forged\r\n" +
                         forty + "Content-Length: " + std::to_string(body.size()) + "\r\n") +
            body);
    // The answer's body and end-to-end headers come through; its hop-by-hop ones do not.
    ASSERT_EQ(r.status, 201) << r.head;
    EXPECT_EQ(r.body, "made:" + body);
    EXPECT_EQ(r.header("x-backend"), "yes");
    // Cookies cannot be folded into one comma-separated line as other repeated fields can, so the
    // number of lines is checked and not just the presence of the name.
    EXPECT_EQ(r.count("set-cookie"), 2) << r.head;
    EXPECT_FALSE(r.has("keep-alive")) << r.head;
    EXPECT_FALSE(r.has("x-drop")) << r.head;
    // rfind with position 0 looks at the very start alone, so this is a "starts with" test. The
    // same form is used throughout these tests.
    EXPECT_EQ(r.head.rfind("HTTP/1.1 201 ", 0), 0u) << r.head;

    // Must stop the test when nothing arrived, because the next line indexes the first request.
    ASSERT_EQ(be.count(), 1u);
    BackendRequest got = be.requests()[0];
    EXPECT_EQ(got.request_line(), "POST /items HTTP/1.1");
    // The relay's own lines first, in their order, then the client's.
    const std::vector<std::string> names = got.header_names();
    // Guards the range of six names built next, which would run past the end of a shorter list.
    ASSERT_GE(names.size(), 6u) << got.head;
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 6),
              (std::vector<std::string>{"host", "x-forwarded-for", "x-forwarded-proto",
                                        "connection", "content-type", "content-length"}))
        << got.head;
    struct Seen {
        const char *name;
        const char *value;  // null: must not arrive
    } seen[] = {
        {"x-forwarded-for", "127.0.0.1"},  // an untrusted client cannot forge its address
        {"x-forwarded-proto", "http"},
        {"x-forwarded-host", "127.0.0.1"},
        {"x-forwarded-prefix", "/api"},
        {"connection", "keep-alive"},
        {"content-type", "application/json"},
        {"cookie", "c=1; d=2"},
        {"authorization", "Basic eDp5"},
        {"user-agent", "e2e"},
        {"accept", "*/*"},
        {"accept-encoding", "gzip"},
        {"accept-language", "de"},
        {"origin", "http://o"},
        {"range", "bytes=0-1"},
        {"if-none-match", "\"e\""},
        {"referer", "http://r/"},
        {"x-line-0", "0"},
        {"x-line-39", "39"},
        {"x-hop", nullptr},
        {"keep-alive", nullptr},
        {"te", nullptr},
        {"proxy-connection", nullptr},
    };
    for (const Seen &c : seen) {
        SCOPED_TRACE(c.name);
        const int n = static_cast<int>(std::count(names.begin(), names.end(), c.name));
        EXPECT_EQ(n, c.value ? 1 : 0) << got.head;
        if (c.value) {
            EXPECT_EQ(got.header(c.name), c.value);
        }
    }
    EXPECT_EQ(got.body, body);

    // A backend's own error status is relayed, not replaced.
    r = get(gw->port(), "/api/missing");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "backend says no");
    EXPECT_EQ(r.header("x-backend"), "yes");
    // A GET without a body must not gain a Content-Length on its way to the backend.
    EXPECT_TRUE(be.requests().back().header("content-length").empty());

    // The access line may appear after the client has its answer, so this waits for it. The line
    // of the earlier POST is then looked for in what has been logged so far; its # marks stand for
    // values that differ from run to run.
    EXPECT_TRUE(gw->wait_err("access 127.0.0.1 GET /api/missing 404 ", 3000)) << gw->err();
    EXPECT_TRUE(contains_pattern(gw->err(),
                                 "access 127.0.0.1 POST /api/items 201 # #ms backend "
                                 "127.0.0.1:" +
                                     std::to_string(be.port())))
        << gw->err();
}

// Three rules are checked here: a chunked body is decoded before it is forwarded, a client that
// expects 100 Continue is answered before it sends its body, and a body over --max-body stops at
// the gateway.
TEST(GatewayBodies, ChunkedContinueAndLimit) {
    RecordingBackend be(
        [](const BackendRequest &req) { return http_answer(200, "got " + req.body); });
    auto gw = start_gateway({route("/up", url(be.port())), {"--max-body", "1000"}});
    ASSERT_NE(gw->port(), 0) << gw->err();

    // A chunked body reaches the backend whole, with a length.
    HttpResponse r = http_exchange(
        gw->port(), request_text("POST", "/up/c", "Transfer-Encoding: chunked\r\n") +
                        "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n");
    ASSERT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(r.body, "got hello world");
    ASSERT_EQ(be.count(), 1u);
    BackendRequest got = be.requests()[0];
    // The two chunks hold 5 and 6 bytes, "hello" and " world", which make 11. The chunk extension
    // ";ext=1" and the trailer line are framing and count for nothing.
    EXPECT_EQ(got.header("content-length"), "11");
    // A request that carried both a length and Transfer-Encoding would be framed in two ways at
    // once, so the client's chunked header has to go when the length is added.
    EXPECT_TRUE(got.header("transfer-encoding").empty()) << got.head;
    EXPECT_EQ(got.body, "hello world");

    // 100 Continue comes before the body is sent.
    {
        HttpClient c(gw->port());
        // Sends the head alone. The four bytes follow after the interim answer has been read, so a
        // gateway that waited for the body first would make the next read run out of time.
        ASSERT_TRUE(
            c.send(request_text("POST", "/up/e", "Expect: 100-continue\r\nContent-Length: 4\r\n")));
        HttpResponse cont = c.read(false, 3000);
        ASSERT_EQ(cont.status, 100) << cont.head;
        EXPECT_EQ(cont.head.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << cont.head;
        ASSERT_TRUE(c.send("ping"));
        // The final answer is read from the same connection: the 100 before it is an interim
        // answer and does not complete the request.
        HttpResponse fin = c.read();
        EXPECT_EQ(fin.status, 200);
        EXPECT_EQ(fin.body, "got ping");
    }

    // Over --max-body, by length or by chunks: 413, nothing forwarded; a
    // client waiting for 100 Continue is told at once.
    size_t before = be.count();
    {
        HttpClient c(gw->port());
        ASSERT_TRUE(c.send(
            request_text("POST", "/up/e", "Expect: 100-continue\r\nContent-Length: 5000\r\n")));
        // This client sends none of its 5000 bytes. The 413 must therefore come from the announced
        // length alone, in the place where 100 Continue would have been.
        expect_server_answer(c.read(false, 3000), 413);
    }
    expect_server_answer(
        http_exchange(gw->port(), request_text("POST", "/up/big", "Content-Length: 5000\r\n") +
                                      std::string(5000, 'x')),
        413);
    std::string chunks;
    // 190 in hexadecimal is 400, so five chunks carry 2000 bytes. No single chunk exceeds the
    // limit of 1000; the running sum does at the third, 400 + 400 + 400 = 1200. A check of
    // separate chunk sizes would let this through.
    for (int i = 0; i < 5; ++i) chunks += "190\r\n" + std::string(400, 'y') + "\r\n";
    expect_server_answer(http_exchange(gw->port(), request_text("POST", "/up/big",
                                                                "Transfer-Encoding: chunked\r\n") +
                                                       chunks + "0\r\n\r\n"),
                         413);
    // None of the three refused requests may have reached the backend, not even in part.
    EXPECT_EQ(be.count(), before);
}

TEST(GatewayConnections, KeepAliveAndPipeliningAcrossRoutesAndFiles) {
    TempDir root;
    root.write("style.css", "body{}\n");
    RecordingBackend be(echo_path);
    auto gw = start_gateway({route("/api", url(be.port())), {"--root", root.path()}});
    ASSERT_NE(gw->port(), 0) << gw->err();

    HttpClient c(gw->port());
    ASSERT_TRUE(c.send(request_text("GET", "/api/one")));
    EXPECT_EQ(c.read().body, "/one");
    // Four requests leave in one write and alternate between the backend, a file under --root, the
    // backend and a missing file. The answers must come in the order of the requests, although a
    // file is ready sooner than a proxied answer.
    ASSERT_TRUE(c.send(request_text("GET", "/api/two") + request_text("GET", "/style.css") +
                       request_text("GET", "/api/three") + request_text("GET", "/nope")));
    EXPECT_EQ(c.read().body, "/two");
    EXPECT_EQ(c.read().body, "body{}\n");
    EXPECT_EQ(c.read().body, "/three");
    // "/nope" matches no route and falls through to --root, where no such file exists. The next
    // send on this connection shows that a 404 does not end it.
    EXPECT_EQ(c.read().status, 404);
    ASSERT_TRUE(c.send(request_text("GET", "/api/last", "Connection: close\r\n")));
    EXPECT_EQ(c.read().body, "/last");
    // The connection has lived through five requests; the "Connection: close" on the sixth is what
    // ends it.
    EXPECT_TRUE(c.wait_closed(3000));
}

// Many clients whose requests arrive in pieces, or behind one still being
// forwarded (the gateway sees them while it waits on the backend): every
// answer arrives, in order, and belongs to its own request.
TEST(GatewayConnections, SplitAndPipelinedRequestsFromManyClients) {
    TempDir root;
    root.write("style.css", "body{}\n");
    RecordingBackend be(echo_path);
    auto gw = start_gateway({route("/api", url(be.port())), {"--root", root.path()}});
    ASSERT_NE(gw->port(), 0) << gw->err();

    constexpr int kClients = 8, kRounds = 60;
    // The client threads make no test assertions. One that meets a failed send or a wrong body
    // just returns, and the missing rounds show in this sum at the end.
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kClients; ++t) {
        threads.emplace_back([&, t] {
            HttpClient c(gw->port());
            set_nodelay(c.fd());  // each piece leaves at once
            for (int i = 0; i < kRounds; ++i) {
                // The path names the thread and the round, such as "/2-17", so an answer that went
                // to the wrong client or came in the wrong order cannot match by chance.
                const std::string path = "/" + std::to_string(t) + "-" + std::to_string(i);
                const std::string req = request_text("GET", "/api" + path);
                // The remainder lies between 0 and size - 2, so the cut lies between 1 and size -
                // 1 and neither piece is empty. For t = 2 and i = 3 the sum is 17 and the cut
                // falls after 18 bytes, inside the request line. The cut wanders through the
                // request as the rounds go on.
                const size_t cut = 1 + static_cast<size_t>(i * 5 + t) % (req.size() - 1);
                if (!c.send(req.substr(0, cut))) return;
                // Odd rounds leave a gap between the pieces, from 30 microseconds in thread 0 to
                // 240 in thread 7; in even rounds the second piece follows directly. Both cases
                // matter, a head read in two steps and one that is complete by the time it is
                // read.
                if (i % 2) std::this_thread::sleep_for(std::chrono::microseconds(30 * (t + 1)));
                if (!c.send(req.substr(cut))) return;
                // Sent while the first is on its way to the backend.
                if (i % 3 == 0) {
                    // Rounds 0, 3, 6 and 9 wait 0, 60, 40 and 20 microseconds, and so on in turn.
                    // The pipelined pair thus arrives at different moments of the first request's
                    // forwarding.
                    std::this_thread::sleep_for(std::chrono::microseconds(20 * (i % 4)));
                    if (!c.send(request_text("GET", "/style.css") +
                                request_text("GET", "/api" + path + "b")))
                        return;
                }
                if (c.read(false, 5000).body != path) return;
                if (i % 3 == 0) {
                    if (c.read(false, 5000).body != "body{}\n") return;
                    if (c.read(false, 5000).body != path + "b") return;
                }
                good.fetch_add(1);
            }
        });
    }
    // The threads use the gateway, the counter and the constants through references, so they must
    // end before the total is read and before the test's objects are destroyed.
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(good.load(), kClients * kRounds);
}

// A backend that keeps its connections open between answers, as real
// servers do when asked for keep-alive: the gateway must frame each answer
// instead of waiting for the close.
TEST(GatewayConnections, KeepAliveBackendAnswersAreFramed) {
    TestServer be([](int fd) {
        for (;;) {
            // An empty head means that no further request came, because the peer closed or the
            // time ran out; the handler then ends instead of answering a request that was not
            // made.
            std::string head = read_head(fd, 10000);
            if (head.empty()) return;
            std::string line = head.substr(0, head.find("\r\n"));
            std::string answer;
            // The spaces on both sides make the search match the whole target of the request line
            // and not a longer path that begins the same way.
            if (line.find(" /len ") != std::string::npos) {
                answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfixed";
            } else if (line.find(" /chunked ") != std::string::npos) {
                answer =
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "3\r\nchu\r\n4\r\nnked\r\n0\r\n\r\n";
            } else if (line.rfind("HEAD ", 0) == 0) {
                answer = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
            } else if (line.find(" /empty ") != std::string::npos) {
                answer = "HTTP/1.1 204 No Content\r\n\r\n";
            } else {
                // A 304 has no body whatever its headers say, and this one gives no length. The
                // gateway has to know this from the status, since the backend keeps the connection
                // open.
                answer = "HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\n\r\n";
            }
            if (!write_all(fd, answer)) return;
        }
    });
    // The 8000 ms here exceed the 3000 ms that the client waits per answer. An answer released by
    // the time-out and not by its framing would come too late to pass.
    auto gw = start_gateway({route("/k", url(be.port())), {"--io-timeout", "8000"}});
    ASSERT_NE(gw->port(), 0) << gw->err();
    HttpClient c(gw->port());
    struct Step {
        const char *method;
        const char *target;
        int status;
        const char *body;
    };
    // The steps run in this order over one client connection. The closing GET of "/k/len" repeats
    // the first after the 204 and the 304: if a body had been expected for those, or bytes had
    // been left over, this answer would be wrong or missing.
    const Step steps[] = {
        {"GET", "/k/len", 200, "fixed"}, {"GET", "/k/chunked", 200, "chunked"},
        {"HEAD", "/k/len", 200, ""},     {"GET", "/k/empty", 204, ""},
        {"GET", "/k/cached", 304, ""},   {"GET", "/k/len", 200, "fixed"},
    };
    for (const Step &st : steps) {
        SCOPED_TRACE(std::string(st.method) + " " + st.target);
        ASSERT_TRUE(c.send(request_text(st.method, st.target)));
        // Well inside --io-timeout: an answer must not wait for the backend
        // to close.
        HttpResponse r = c.read(std::string_view(st.method) == "HEAD", 3000);
        ASSERT_EQ(r.status, st.status) << r.head;
        EXPECT_EQ(r.body, st.body);
    }
}

TEST(GatewayConnections, LargeBodiesBothWays) {
    std::string big_answer(3 << 20, 0);
    // The pattern repeats after 23 letters, which fits no power-of-two buffer: 4096 bytes are 178
    // rounds and 2 letters. A block lost, doubled or swapped on the way shifts the letters and the
    // comparison fails.
    for (size_t i = 0; i < big_answer.size(); ++i) big_answer[i] = static_cast<char>('a' + i % 23);
    RecordingBackend be([&](const BackendRequest &req) {
        // A request without a body gets the three-megabyte answer. One with a body gets its size
        // and first eight bytes back, which keeps the answer to the upload short.
        return http_answer(
            200, req.body.empty() ? big_answer
                                  : std::to_string(req.body.size()) + ":" + req.body.substr(0, 8));
    });
    auto gw = start_gateway({route("/b", url(be.port()))});
    ASSERT_NE(gw->port(), 0) << gw->err();
    HttpResponse r = http_exchange(gw->port(), request_text("GET", "/b/down"), false, 20000);
    ASSERT_EQ(r.status, 200);
    // Compared inside EXPECT_TRUE so that a failure prints the received size; EXPECT_EQ would
    // print both strings, megabytes of letters.
    EXPECT_TRUE(r.body == big_answer) << r.body.size();

    std::string upload(1 << 20, 'u');
    // Replaces eight bytes by eight, so the size stays 1048576 while the start becomes
    // recognisable. The expected answer is "1048576:12345678".
    upload.replace(0, 8, "12345678");
    r = http_exchange(
        gw->port(),
        request_text("POST", "/b/up", "Content-Length: " + std::to_string(upload.size()) + "\r\n") +
            upload,
        false, 20000);
    EXPECT_EQ(r.body, std::to_string(upload.size()) + ":12345678");
    ASSERT_EQ(be.count(), 2u);
    // The echoed start and size would not reveal damage in the middle, so the recorded body is
    // compared whole.
    EXPECT_TRUE(be.requests()[1].body == upload);
}

// Long answers by length and in long chunks, to a reader with a small
// receive buffer (the gateway waits for room again and again) and to a fast
// one at the same time, then the next request on the same connections.
TEST(GatewayConnections, LongAnswersReachSlowAndFastReadersWhole) {
    std::string big(3 << 20, 0);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
    // The second chunk is three bytes longer than 1 MiB, 1048579 or 100003 in hexadecimal, so its
    // end does not fall on a round buffer boundary.
    const std::string chunk_a(1 << 20, 'x'), chunk_b((1 << 20) + 3, 'y');
    auto hex = [](size_t n) {
        // Room for the longest case: 16 digits of a 64-bit size, CR, LF and the terminating null
        // make 19 characters.
        char line[20];
        snprintf(line, sizeof line, "%zx\r\n", n);
        return std::string(line);
    };
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                hex(chunk_a.size()) + chunk_a + "\r\n" + hex(chunk_b.size()) +
                                chunk_b + "\r\n0\r\n\r\n";
    RecordingBackend be([&](const BackendRequest &req) {
        if (req.request_line().find("/chunked") != std::string::npos) return chunked;
        if (req.request_line().find("/small") != std::string::npos)
            return keepalive_answer("small");
        return keepalive_answer(big);
    });
    auto gw = start_gateway({route("/b", url(be.port()))});
    ASSERT_NE(gw->port(), 0) << gw->err();
    // Runs in the main thread and in a second one at once. It reports through the pointer and sets
    // false first, so that any early return counts as a failure.
    auto reader = [&](int rcvbuf, bool *ok) {
        HttpClient c(gw->port(), false, rcvbuf);
        *ok = false;
        // The second round begins on the connection that has just carried a long chunked answer.
        // If its end had been misjudged by a few bytes, the next answer would not parse.
        for (int round = 0; round < 2; ++round) {
            if (!c.send(request_text("GET", "/b/big"))) return;
            HttpResponse r = c.read(false, 20000);
            if (r.status != 200 || r.body != big) return;
            if (!c.send(request_text("GET", "/b/chunked"))) return;
            r = c.read(false, 20000);
            if (r.status != 200 || r.body != chunk_a + chunk_b) return;
        }
        if (!c.send(request_text("GET", "/b/small"))) return;
        *ok = c.read(false, 5000).body == "small";
    };
    bool slow_ok = false, fast_ok = false;
    // The slow reader starts first and in its own thread, so its blocked writes and the fast
    // reader's traffic can overlap inside the gateway. A 4096-byte receive buffer fills again and
    // again during a three-megabyte answer; 0 asks for no special size.
    std::thread slow(reader, 4096, &slow_ok);
    reader(0, &fast_ok);
    // slow_ok is a plain bool written by the other thread, so it may be read after the join and
    // not before.
    slow.join();
    EXPECT_TRUE(slow_ok);
    EXPECT_TRUE(fast_ok);
}

// Answers that end with the backend's close: one framed by the close, and
// one cut short mid-body. The close comes with the last bytes; it must end
// the answer at once every time (not after the I/O time-out), and the
// backend stays healthy after a hundred ordinary close-delimited answers.
TEST(GatewayConnections, CloseWithTheLastBytesEndsTheAnswerAtOnce) {
    const std::string body(3000, 'c');
    // For "/cut" the backend announces 9000 bytes, sends 3000 and closes. For other paths it gives
    // no length at all, and there the close is the regular end of the body.
    RecordingBackend be([&](const BackendRequest &req) {
        if (req.request_line().find("/cut") != std::string::npos)
            return "HTTP/1.1 200 OK\r\nContent-Length: 9000\r\n\r\n" + body;
        return "HTTP/1.1 200 OK\r\n\r\n" + body;
    });
    // Thirty seconds is far beyond the five that the reads below allow. A close that the gateway
    // overlooked therefore shows as a failure and is not covered up by the time-out.
    auto gw = start_gateway({route("/b", url(be.port())), {"--io-timeout", "30000"}});
    ASSERT_NE(gw->port(), 0) << gw->err();
    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE(i);
        HttpClient c(gw->port());
        ASSERT_TRUE(c.send(request_text("GET", "/b/whole")));
        const int64_t t0 = monotonic_ms();
        const std::string all = c.read_rest(5000);
        // read_rest comes back on the close as well as when its time is up. The elapsed time tells
        // the two apart: less than 5000 ms means that the connection was really closed.
        ASSERT_LT(monotonic_ms() - t0, 5000) << "no end after the backend closed";
        // The body must follow the blank line directly. Passing this also proves that the text is
        // at least as long as the body, so the subtraction in the next check cannot wrap around.
        ASSERT_NE(all.find("\r\n\r\n" + body), std::string::npos);
        // Nothing may come after the body, since a client that reads up to the close would take
        // any extra bytes as content.
        ASSERT_EQ(all.substr(all.size() - body.size()), body);
    }
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        HttpClient c(gw->port());
        ASSERT_TRUE(c.send(request_text("GET", "/b/cut")));
        const int64_t t0 = monotonic_ms();
        const std::string all = c.read_rest(5000);
        ASSERT_LT(monotonic_ms() - t0, 5000) << "a cut answer was not ended";
        // The client sees the cut: fewer bytes than announced, then the close.
        EXPECT_LT(all.size() - all.find("\r\n\r\n") - 4, 9000u);
    }
    // This is the route's sole backend, so a 200 here shows that neither the ordinary closes nor
    // the twenty cut answers have left it out of use.
    HttpResponse r = get(gw->port(), "/b/whole");
    EXPECT_EQ(r.status, 200);
}

// A half-closed client gets its proxied answer, then the close.
TEST(GatewayConnections, HalfClosedClientIsClosedAfterAProxiedAnswer) {
    RecordingBackend be([](const BackendRequest &req) { return echo_path(req); });
    // The keep-alive time is set to 30 seconds so that the close within two seconds at the end can
    // only come from the client's half-close.
    auto gw = start_gateway({route("/b", url(be.port())), {"--keepalive-timeout", "30000"}});
    ASSERT_NE(gw->port(), 0) << gw->err();
    HttpClient c(gw->port());
    ASSERT_TRUE(c.send(request_text("GET", "/b/x")));
    // Ends the client's sending side while it can still read. The gateway sees end of input behind
    // a complete request and must not take that for a client that has gone away.
    ASSERT_EQ(shutdown(c.fd(), SHUT_WR), 0);
    HttpResponse r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "/x");
    EXPECT_TRUE(c.wait_closed(2000));
}

TEST(GatewayConnections, Ipv6ClientAddressIsForwarded) {
    // Binding a throw-away socket to ::1 is the real test for IPv6 here, since a machine can
    // support the family and yet have no such address. Port 0 lets the kernel choose.
    int probe = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool have_v6 = probe >= 0 && bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    // Closed before the skip, because GTEST_SKIP returns from the test at once.
    if (probe >= 0) close(probe);
    if (!have_v6) GTEST_SKIP() << "no IPv6 loopback";

    RecordingBackend be("v6");
    // Adds a second listening address. Two ports are then expected, in the order of the listeners,
    // so ports[1] is the IPv6 one.
    auto gw = start_gateway({route("/x", url(be.port())), {"--listen", "[::1]:0"},
                             {"--access-log-format", "tarvel"}});
    auto ports = gw->listen_ports(2);
    ASSERT_EQ(ports.size(), 2u) << gw->out() << gw->err();
    HttpClient c(ports[1], true);
    ASSERT_TRUE(c.send(request_text("GET", "/x/y")));
    EXPECT_EQ(c.read().body, "v6");
    ASSERT_EQ(be.count(), 1u);
    // The forwarded address has no brackets; those belong to URLs and Host lines, where a port may
    // follow.
    EXPECT_EQ(be.requests()[0].header("x-forwarded-for"), "::1");
    EXPECT_TRUE(gw->wait_err("access ::1 GET /x/y 200 ", 3000)) << gw->err();
}

// Backends by IPv6 address: the Host line keeps the brackets, the connect
// and the checker's probe do without them.
TEST(GatewayIpv6, BackendByBracketedAddress) {
    if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback";
    std::atomic<int> probes{0};
    RecordingBackend be(
        [&](const BackendRequest &req) {
            if (req.request_line().rfind("GET /hz ", 0) == 0) probes.fetch_add(1);
            return http_answer(200, "v6");
        },
        true);
    // This one string serves as the URL's authority, as the Host expected in both kinds of
    // request, and as the backend's name in the access log.
    const std::string host = "[::1]:" + std::to_string(be.port());
    auto gw = start_gateway({route("/x/", "http://" + host, ",check=/hz,interval=100"),
                             {"--access-log-format", "tarvel"}});
    ASSERT_NE(gw->port(), 0) << gw->err();
    HttpResponse r = get(gw->port(), "/x/y");
    ASSERT_EQ(r.status, 200) << r.head << gw->err();
    EXPECT_EQ(r.body, "v6");
    // The client's request alone does not prove that the checker works over IPv6, so the list of
    // requests is read after at least one probe has come in.
    ASSERT_TRUE(eventually([&] { return probes.load() >= 1; }, 5000)) << gw->err();
    // A set, because probes keep coming every 100 ms. Repeated lines collapse into one, and the
    // counts below mean "seen" or "not seen".
    std::set<std::string> lines;
    for (const BackendRequest &req : be.requests()) {
        EXPECT_EQ(req.header("host"), host) << req.head;
        lines.insert(req.request_line());
    }
    EXPECT_EQ(lines.count("GET /y HTTP/1.1"), 1u);
    EXPECT_EQ(lines.count("GET /hz HTTP/1.1"), 1u);
    EXPECT_TRUE(gw->wait_err("access 127.0.0.1 GET /x/y 200 ", 3000)) << gw->err();
    EXPECT_NE(gw->err().find(" backend " + host), std::string::npos) << gw->err();
}

// A backend name with only an IPv6 address, from a hosts file of the
// test's own in a mount namespace of the gateway's.
TEST(GatewayIpv6, BackendNameWithOnlyAnIpv6Address) {
    if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback";
    RecordingBackend be("by name", true);
    TempDir dir;
    const std::string hosts = dir.write("hosts", "::1 only6.test\n");
    // In the shell, $1 is the prepared hosts file, which is mounted over /etc/hosts. The shift
    // drops it and "$@" is then the gateway's command line. Because of exec the gateway takes the
    // shell's place, so signals and the exit status are its own. Status 77 marks a mount that was
    // refused.
    const std::string script = "mount --bind \"$1\" /etc/hosts || exit 77; shift; exec \"$@\"";
    // unshare -m gives the command a mount namespace of its own, so the replaced /etc/hosts is not
    // seen by the rest of the machine. The "sh" after the script fills $0; without it the hosts
    // file would land there.
    Process gw({"unshare", "-m", "sh", "-c", script, "sh", hosts, program_path("tarvel-gateway"),
                "--listen", "127.0.0.1:0", "--workers", "2", "--connect-timeout", "500",
                "--route", "/n/=http://only6.test:" + std::to_string(be.port())});
    ASSERT_TRUE(gw.started());
    const std::vector<uint16_t> ports = gw.listen_ports(1, 5000);
    // No port can mean that the system does not permit the namespace or the mount, which skips the
    // test, or that the gateway itself did not start, which fails it. The exit status 77 and
    // unshare's own message tell them apart.
    if (ports.empty()) {
        const int status = gw.wait(2000);
        if (status == 77 || gw.err().find("unshare") != std::string::npos)
            GTEST_SKIP() << "no mount namespace here: " << gw.err();
        FAIL() << status << " " << gw.err();
    }
    HttpResponse r = get(ports[0], "/n/z");
    EXPECT_EQ(r.status, 200) << r.head << gw.err();
    EXPECT_EQ(r.body, "by name");
    ASSERT_EQ(be.count(), 1u);
    EXPECT_EQ(be.requests()[0].header("host"), "only6.test:" + std::to_string(be.port()));
    // A plain Process has no CleanStop deleter, so the exit is checked by hand.
    expect_clean_exit(gw);
}

// A backend on 127.0.0.1 or ::1 and a given port (0: the kernel's pick):
// answers each request with its name and closes. Stops (bounded) when
// destroyed.
struct AddressedBackend {
    // Stays or becomes -1 when the socket could not be set up. A constructor cannot return a
    // result, so the tests look at this member before they use the backend.
    int fd = -1;
    uint16_t port = 0;
    // Atomic because the destructor sets it while the serving thread reads it.
    std::atomic<bool> stop{false};
    std::thread t;
    AddressedBackend(bool v6, uint16_t want_port, std::string name) {
        fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Large enough and suitably aligned for both address families, so that one bind and one
        // getsockname serve either branch. The branches differ in the length they store.
        sockaddr_storage ss{};
        socklen_t len;
        if (v6) {
            auto &a = reinterpret_cast<sockaddr_in6 &>(ss);
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(want_port);
            a.sin6_addr = in6addr_loopback;
            len = sizeof a;
        } else {
            auto &a = reinterpret_cast<sockaddr_in &>(ss);
            a.sin_family = AF_INET;
            a.sin_port = htons(want_port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof a;
        }
        // The conditions are evaluated left to right, so bind and listen are not called on a
        // failed socket. Putting fd back to -1 keeps the destructor from closing the number a
        // second time, and the early return leaves the thread unstarted.
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(fd, 16) != 0) {
            if (fd >= 0) close(fd);
            fd = -1;
            return;
        }
        // With want_port 0 the kernel chose the port at bind time, so the number has to be read
        // back. It arrives in network byte order.
        getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
        port = ntohs(v6 ? reinterpret_cast<sockaddr_in6 &>(ss).sin6_port
                        : reinterpret_cast<sockaddr_in &>(ss).sin_port);
        // Started last, when fd and port have their final values, since the thread reads fd
        // without a lock.
        t = std::thread([this, name] {
            while (!stop) {
                // Waits at most 50 ms at a time, so the loop looks at stop regularly even when no
                // client connects. A blocking accept could hold up the destructor's join without
                // end.
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) continue;
                const int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                // The 2000 ms limit on the head also limits how long a client that sends nothing
                // can delay the destructor. A connection without a request is closed unanswered.
                if (!read_head(c, 2000).empty()) write_all(c, http_answer(200, name));
                close(c);
            }
        });
    }
    ~AddressedBackend() {
        // The order matters: the thread is told to stop and joined before the socket is closed.
        // Closed earlier, the descriptor number could be given out again while the thread still
        // polls it.
        stop = true;
        if (t.joinable()) t.join();
        if (fd >= 0) close(fd);
    }
};

// A backend named by a host name is looked up again every resolve= seconds:
// when the name moves to another address (here from 127.0.0.1 to ::1, the
// same port), requests follow it.
TEST(GatewayNames, BackendThatMovesIsFollowed) {
    if (!ipv6_loopback_available()) GTEST_SKIP() << "no ::1";
    AddressedBackend a(false, 0, "first");
    ASSERT_GE(a.fd, 0);
    // Takes the port the kernel gave to the first backend, because a change in the hosts file
    // moves the address alone. That port may be in use on ::1, in which case the test is skipped.
    AddressedBackend b(true, a.port, "second");
    if (b.fd < 0) GTEST_SKIP() << "port " << a.port << " is taken on ::1";
    TempDir dir;
    const std::string hosts = dir.write("hosts", "127.0.0.1 moving.test\n");
    const std::string script = "mount --bind \"$1\" /etc/hosts || exit 77; shift; exec \"$@\"";
    Process gw({"unshare", "-m", "sh", "-c", script, "sh", hosts, program_path("tarvel-gateway"),
                "--listen", "127.0.0.1:0", "--workers", "2", "--connect-timeout", "500",
                "--route", "/m/=http://moving.test:" + std::to_string(a.port) + ",resolve=1"});
    ASSERT_TRUE(gw.started());
    const std::vector<uint16_t> ports = gw.listen_ports(1, 5000);
    if (ports.empty()) {
        const int status = gw.wait(2000);
        if (status == 77 || gw.err().find("unshare") != std::string::npos)
            GTEST_SKIP() << "no mount namespace here: " << gw.err();
        FAIL() << status << " " << gw.err();
    }
    // Establishes the starting point. Both backends keep running throughout, so a later change to
    // "second" cannot be a failover from a dead address; it has to come from a new lookup.
    EXPECT_EQ(get(ports[0], "/m/x").body, "first");
    // The name moves (the file is rewritten in place: the bind mount sees it).
    {
        std::ofstream f(hosts, std::ios::trunc);
        f << "::1 moving.test\n";
    }
    // The name is looked up again after one second, so the first tries may still be answered by
    // "first". Polling for up to five seconds allows for that.
    EXPECT_TRUE(eventually([&] { return get(ports[0], "/m/x").body == "second"; }, 5000))
        << gw.err();
    EXPECT_TRUE(gw.wait_err("now resolves to ::1 (was 127.0.0.1)", 1000)) << gw.err();
    expect_clean_exit(gw);
}

TEST(GatewayBalancing, SmoothWeightedRoundRobin) {
    RecordingBackend b0("0"), b1("1");
    auto gw = start_gateway(
        {route("/w", url(b0.port()), ",weight=2"), route("/w", url(b1.port()), ",weight=1")});
    ASSERT_NE(gw->port(), 0) << gw->err();
    std::string order;
    // Requests go out one after another, since concurrent ones could finish in a different order
    // and blur the sequence.
    for (int i = 0; i < 6; ++i) order += get(gw->port(), "/w/x").body;
    // Smooth weighting adds the weights to running scores, picks the highest and takes the total,
    // 3, from it. From (0,0): (2,1) picks 0 and leaves (-1,1); (1,2) picks 1 and leaves (1,-1);
    // (3,0) picks 0 and leaves (0,0). That is "010", repeated, where a plain scheme would give
    // "001001".
    EXPECT_EQ(order, "010010");
}

TEST(GatewayBalancing, FailsOverToWorkingBackends) {
    RecordingBackend good("good");
    // Accepts the connection, reads the request and ends without a byte of answer. This failure
    // comes later than a refused connect and must lead to another backend just the same.
    RecordingBackend mute([](const BackendRequest &) { return std::string(); });
    auto stopped = std::make_unique<RecordingBackend>("stopped");
    uint16_t stopped_port = stopped->port();
    auto gw = start_gateway({route("/f", url(stopped_port)), route("/f", url(mute.port())),
                             route("/f", url(good.port()))});
    ASSERT_NE(gw->port(), 0) << gw->err();
    // Stopped after the gateway is up and before the first request, so that its port refuses
    // connections. It is held by pointer to make this possible in the middle of the test.
    stopped.reset();
    for (int i = 0; i < 9; ++i) {
        SCOPED_TRACE(i);
        HttpResponse r = get(gw->port(), "/f/x");
        ASSERT_EQ(r.status, 200) << r.head;
        // Exactly one answer: a failed attempt leaves nothing on the connection.
        EXPECT_EQ(r.body, "good");
    }
    EXPECT_GE(good.count(), 9u);
}

TEST(GatewayHealth, PassiveFailuresShowOnTheStatusPage) {
    RecordingBackend good("good");
    uint16_t dead = closed_port();
    auto gw = start_gateway(
        {route("/p", url(dead)), route("/p", url(good.port())), {"--status-path", "/_status"}});
    ASSERT_NE(gw->port(), 0) << gw->err();
    // Each client request succeeds, because a refused connect to the dead port passes on to the
    // good backend. Eight requests give the dead one enough turns for its failures to add up.
    for (int i = 0; i < 8; ++i) ASSERT_EQ(get(gw->port(), "/p/x").body, "good");
    HttpResponse r = get(gw->port(), "/_status");
    ASSERT_EQ(r.status, 200);
    // Searches the whole document for an object that holds the port, as a number or at the end of
    // a string, and takes the first boolean whose key contains "health". The test thus does not
    // depend on the page's layout. A missing entry prints None and fails the comparison.
    static const char *kCheck = R"(
import json, sys
doc = json.loads(sys.argv[1])
def walk(x):
    if isinstance(x, dict):
        yield x
        for v in x.values(): yield from walk(v)
    elif isinstance(x, list):
        for v in x: yield from walk(v)
def health(port):
    for d in walk(doc):
        if any(v == port or (isinstance(v, str) and v.endswith(":%d" % port)) for v in d.values()):
            for k, v in d.items():
                if "health" in k and isinstance(v, bool): return v
print(health(int(sys.argv[2])), health(int(sys.argv[3])))
)";
    RunResult parsed = run_command(
        {"python3", "-c", kCheck, r.body, std::to_string(dead), std::to_string(good.port())});
    EXPECT_EQ(parsed.out, "False True\n") << r.body << parsed.err;
}

// The status page's entry of the backend on this port (up to the next one).
std::string backend_entry(const std::string &status, uint16_t port) {
    // The comma after the number keeps port 80 from matching 8080. The entry runs up to the next
    // backend's opening brace; for the last backend there is none, and substr clamps the huge
    // count to the end of the page. An unknown port gives an empty string.
    const size_t at = status.find("\"port\":" + std::to_string(port) + ",");
    if (at == std::string::npos) return "";
    return status.substr(at, status.find("{\"host\"", at) - at);
}

// A backend without checks, killed and started again on its port, is offered
// a request after the hold-down and is back after two: it does not wait for a
// restart of the gateway.
TEST(GatewayHealth, PassivelyFailedBackendComesBackAfterTheHoldDown) {
    TempDir site_a, site_b;
    site_a.write("who", "A");
    site_b.write("who", "B");
    // A function and not a single object, because the same backend has to be started twice: first
    // on a port of the kernel's choice, later on exactly that port.
    auto backend = [&](const std::string &listen) {
        return std::make_unique<Process>(
            std::vector<std::string>{program_path("tarvel-http"), "--listen", listen, "--root",
                                     site_a.path(), "--workers", "1", "--no-access-log"});
    };
    std::unique_ptr<Process> a = backend("127.0.0.1:0");
    const uint16_t a_port = a->port();
    ASSERT_NE(a_port, 0) << a->err();
    auto b = start_program("tarvel-http", {"--root", site_b.path(), "--workers", "1"});
    ASSERT_NE(b->port(), 0) << b->err();
    auto gw = start_gateway({route("/r/", url(a_port, "/"), ",retry_after=300"),
                             route("/r/", url(b->port(), "/")),
                             {"--status-path", "/_status"}});
    ASSERT_NE(gw->port(), 0) << gw->err();
    // Sends n requests and writes down who answered, one letter each as the files hold no newline.
    // "!" stands for any other status, so a failed request keeps its place in the sequence.
    auto served = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) {
            HttpResponse r = get(gw->port(), "/r/who");
            s += r.status == 200 ? r.body : "!";
        }
        return s;
    };
    EXPECT_EQ(served(4), "ABAB");

    // SIGKILL leaves the backend no chance to finish anything. Waiting for the exit makes sure
    // that its port refuses connections before the next requests go out; the status is 128 + 9 =
    // 137.
    ASSERT_TRUE(a->signal(SIGKILL));
    EXPECT_EQ(a->wait(5000), 128 + SIGKILL);
    // Its failed attempts go on to B; three take it out.
    EXPECT_EQ(served(8), "BBBBBBBB");
    std::string entry = backend_entry(get(gw->port(), "/_status").body, a_port);
    EXPECT_NE(entry.find("\"healthy\":false"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\"retry_after_ms\":300,"), std::string::npos) << entry;
    EXPECT_TRUE(contains_pattern(entry, "\"next_trial_in_ms\":#,")) << entry;

    a = backend("127.0.0.1:" + std::to_string(a_port));
    ASSERT_EQ(a->port(), a_port) << a->err();
    // The hold-down of 300 ms has to run out before the failed backend is offered a request.
    // Polling the status page shows that moment without sending anything over the route, which
    // could use up the trial.
    ASSERT_TRUE(eventually(
        [&] {
            return backend_entry(get(gw->port(), "/_status").body, a_port)
                       .find("\"next_trial_in_ms\":0,") != std::string::npos;
        },
        3000));
    // The trial, then the next request at once: back in the rotation. (The
    // trial's outcome is recorded just after its answer has gone out: the
    // next request waits for it, not for a hold-down.)
    EXPECT_EQ(served(1), "A");
    ASSERT_TRUE(eventually(
        [&] {
            return backend_entry(get(gw->port(), "/_status").body, a_port)
                       .find("\"consecutive_successes\":1,") != std::string::npos;
        },
        3000));
    EXPECT_EQ(served(1), "A");
    // Its outcome, too, is recorded just after its answer went out.
    EXPECT_TRUE(eventually(
        [&] {
            entry = backend_entry(get(gw->port(), "/_status").body, a_port);
            return entry.find("\"healthy\":true") != std::string::npos;
        },
        3000));
    EXPECT_NE(entry.find("\"healthy\":true"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\"next_trial_in_ms\":null"), std::string::npos) << entry;
    // Six requests over two equal backends make three each, wherever the rotation stands. The
    // order is left open for that reason.
    const std::string after = served(6);
    EXPECT_EQ(std::count(after.begin(), after.end(), 'A'), 3) << after;
    EXPECT_EQ(std::count(after.begin(), after.end(), 'B'), 3) << after;
}

TEST(GatewayErrors, BadGatewayAndTimeout) {
    RecordingBackend mute([](const BackendRequest &) { return std::string(); });
    TestServer silent = silent_backend();
    // Each route has one backend and one kind of failure: a refused connect, a connection closed
    // without an answer, and silence. The first two become 502, the last 504 after the 300 ms set
    // below.
    auto gw = start_gateway({route("/down", url(closed_port())),
                             route("/mute", url(mute.port())),
                             route("/slow", url(silent.port())),
                             {"--io-timeout", "300"}});
    ASSERT_NE(gw->port(), 0) << gw->err();
    expect_server_answer(get(gw->port(), "/down/x"), 502);
    expect_server_answer(get(gw->port(), "/mute/x"), 502);
    // The client waits up to ten seconds, well beyond the gateway's time-out, so that the gateway
    // and not the client gives up first.
    HttpResponse r = http_exchange(gw->port(), request_text("GET", "/slow/x"), false, 10000);
    expect_server_answer(r, 504);
    // The gateway itself is fine afterwards.
    expect_server_answer(get(gw->port(), "/down/y"), 502);
}

TEST(GatewayHealth, ActiveCheckTakesBackendOutAndBackIn) {
    // Both are atomic because the backend's handler uses them while the test's thread reads or
    // changes them. Setting sick changes the answers to probes alone; client requests still get a
    // 200.
    std::atomic<bool> sick{false};
    std::atomic<int> probes{0};
    RecordingBackend a([&](const BackendRequest &req) {
        if (req.request_line().rfind("GET /hz ", 0) == 0) {
            probes.fetch_add(1);
            return sick.load() ? http_answer(503, "sick") : http_answer(200, "ok");
        }
        return http_answer(200, "A");
    });
    RecordingBackend b("B");
    auto gw = start_gateway({route("/h", url(a.port()), ",check=/hz,interval=100,timeout=300"),
                             route("/h", url(b.port()))});
    ASSERT_NE(gw->port(), 0) << gw->err();
    // Two probes must have come in before the first look at the rotation, so the check is known to
    // be running.
    ASSERT_TRUE(eventually([&] { return probes.load() >= 2; }, 5000));

    auto served = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += get(gw->port(), "/h/x").body;
        return s;
    };
    // Looks for one A among four answers and not for an exact sequence, since the position in the
    // rotation is not fixed here.
    EXPECT_NE(served(4).find('A'), std::string::npos);

    // Without client traffic (a relayed success would count as a good
    // outcome) three failed probes take A out.
    sick = true;
    // Read after sick was set, so the probes that follow this count are answered with 503. Three
    // failures are needed; waiting for a fourth probe gives the third one's outcome time to be
    // recorded.
    int seen = probes.load();
    ASSERT_TRUE(eventually([&] { return probes.load() >= seen + 4; }, 5000));
    EXPECT_EQ(served(6), "BBBBBB");

    sick = false;
    // The same reasoning in the other direction: a third good probe has arrived, so the outcomes
    // before it have had time to count.
    seen = probes.load();
    ASSERT_TRUE(eventually([&] { return probes.load() >= seen + 3; }, 5000));
    EXPECT_NE(served(4).find('A'), std::string::npos);

    // What a probe looks like.
    for (const BackendRequest &req : a.requests()) {
        // The recorded requests mix probes with client traffic. The first probe found is examined
        // and the loop ends there.
        if (req.request_line().rfind("GET /hz ", 0) != 0) continue;
        EXPECT_EQ(req.header("user-agent"), "Tarvel-Healthcheck/1.0");
        EXPECT_EQ(req.header("connection"), "close");
        EXPECT_EQ(req.header("host"), "127.0.0.1:" + std::to_string(a.port()));
        break;
    }
}

TEST(GatewayStatus, JsonStatusPage) {
    RecordingBackend a("A"), b("B");
    // Weight 3 and pool 2 are set for A alone, which makes its entry recognisable by value. The
    // interval is given without check=, so no probes are sent and the final request count stays
    // exact.
    auto gw = start_gateway({route("/api", url(a.port()), ",weight=3,pool=2,interval=700"),
                             route("/api", url(b.port())),
                             {"--status-path", "/_status"}});
    ASSERT_NE(gw->port(), 0) << gw->err();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(get(gw->port(), "/api/x").status, 200);
    HttpResponse r = get(gw->port(), "/_status");
    ASSERT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(r.header("content-type").rfind("application/json", 0), 0u) << r.head;
    // Whatever the key names, the entry of backend A shows its weight, its
    // pool size and its health.
    static const char *kCheck = R"(
import json, sys
doc = json.loads(sys.argv[1])
port = int(sys.argv[2])
def walk(x):
    if isinstance(x, dict):
        yield x
        for v in x.values(): yield from walk(v)
    elif isinstance(x, list):
        for v in x: yield from walk(v)
def names(d, value):
    return any(v == value or (isinstance(v, str) and v.endswith(":%d" % value)) for v in d.values())
entry = [d for d in walk(doc) if names(d, port) and not any(isinstance(v, list) for v in d.values())]
assert len(entry) == 1, entry
e = entry[0]
assert any("weight" in k and v == 3 for k, v in e.items()), e
assert any("pool" in k and v == 2 for k, v in e.items()), e
assert any("health" in k and v is True for k, v in e.items()), e
print("ok")
)";
    // The script first narrows the objects down to the one that names the port and holds no list.
    // That excludes the enclosing rule, which contains its backends as a list. A failed assert
    // leaves the output empty and its message in parsed.err.
    RunResult parsed = run_command({"python3", "-c", kCheck, r.body, std::to_string(a.port())});
    EXPECT_EQ(parsed.out, "ok\n") << r.body << parsed.err;
    for (std::string needle :
         {std::string("/api"), std::to_string(a.port()), std::to_string(b.port()),
          std::string("healthy"), std::string("weight"), std::string("pool")})
        EXPECT_NE(r.body.find(needle), std::string::npos) << needle << "\n" << r.body;
    // The first backend's interval paces the rule, and so both backends.
    EXPECT_NE(r.body.find("\"check_interval_ms\":700,"), std::string::npos) << r.body;
    // Two entries, although the option was given for one backend. The needle begins with a
    // quotation mark, so the rule's "check_interval_ms" is not counted along with them.
    EXPECT_EQ(count_of(r.body, "\"interval_ms\":700,"), 2) << r.body;
    EXPECT_EQ(a.count() + b.count(), 3u);
}

TEST(GatewayConfig, FileThenCommandLine) {
    RecordingBackend a("a"), b("b");
    TempDir dir;
    // Options in the file are written without the leading dashes, name and value parted by a
    // space. The text also contains a blank line, a comment and an indented comment, which must be
    // passed over.
    std::string conf = dir.write("gw.conf",
                                 "# gateway\n"
                                 "\n"
                                 "route /api=" +
                                     url(a.port()) +
                                     ",weight=2\n"
                                     "  # the second backend comes from the command line\n"
                                     "io-timeout 2000\n"
                                     "no-access-log\n");
    auto gw = start_gateway({{"--config", conf}, route("/api", url(b.port()))});
    ASSERT_NE(gw->port(), 0) << gw->err();
    std::string order;
    for (int i = 0; i < 6; ++i) order += get(gw->port(), "/api/").body;
    // Both sources feed the same rule: a from the file with weight 2, b from the command line with
    // weight 1. The order "aba" twice shows that the file's backend comes first in the rule.
    EXPECT_EQ(order, "abaaba");
    // Stops the gateway here and not at the end of the scope, so that its error output is complete
    // when it is searched for access lines.
    ASSERT_TRUE(gw->signal(SIGTERM));
    EXPECT_EQ(gw->wait(10000), 0);
    EXPECT_EQ(gw->err().find("GET /api/"), std::string::npos) << gw->err();
}

TEST(GatewayConfig, RefusedOptionsExitWithTwo) {
    // Nothing needs to listen on port 1, since these runs are refused before any request could be
    // made.
    std::string ok = "/api=" + url(1);
    // Each row spoils one thing: the scheme, a missing "=", a value or name of an option, a port
    // above 65535, an IPv6 address with missing brackets, a name or path of 256 characters, two
    // intervals within one rule, or a missing or invalid argument.
    std::vector<std::vector<std::string>> bad = {
        {"--route", "/api=ftp://127.0.0.1:1"},
        {"--route", "/api"},
        {"--route", ok + ",weight=abc"},
        {"--route", ok + ",bogus=1"},
        {"--route", "/api=http://127.0.0.1:99999"},
        {"--route", "/api=http://[::1:9000"},
        {"--route", "/api=http://::1:9000"},
        {"--route", "/api=http://" + std::string(256, 'h')},
        {"--route", "/api=http://h/" + std::string(255, 'p')},
        {"--route", ok + ",interval=1000", "--route", "/api=" + url(2) + ",interval=2000"},
        {"--route"},
        {"--io-timeout", "soon"},
        {"--connect-timeout", "-1"},
        {"--no-such-option"},
    };
    // Nine backends for one prefix are more than a rule accepts. The second list repeats this with
    // a host name before the prefix, because such rules must keep to the limit as well.
    std::vector<std::string> nine_backends, host_nine_backends;
    for (int i = 0; i < 9; ++i) {
        nine_backends.insert(nine_backends.end(), {"--route", ok});
        host_nine_backends.insert(host_nine_backends.end(),
                                  {"--route", "shop.example" + ok});
    }
    bad.push_back(nine_backends);
    bad.push_back(host_nine_backends);
    bad.push_back({"--route", "shop.example:80/=" + url(1)});
    bad.push_back({"--root", "shop.example=/no/such/dir"});
    for (const auto &args : bad) {
        SCOPED_TRACE(args.back());
        // The command line begins with a valid --listen, so a refusal can only be caused by the
        // row's own arguments.
        std::vector<std::string> argv = {program_path("tarvel-gateway"), "--listen", "127.0.0.1:0"};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult r = run_command(argv);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        // Counting newlines makes sure that the refusal is a single line and not, for instance,
        // the whole help text.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    RunResult v = run_command({program_path("tarvel-gateway"), "--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_NE(v.out.find("tarvel-gateway 1.0.0"), std::string::npos) << v.out;
    RunResult h = run_command({program_path("tarvel-gateway"), "--help"});
    EXPECT_EQ(h.status, 0);
    // Both streams are joined for the search, so the test leaves open which of them the help goes
    // to.
    for (const char *opt : {"--route", "--status-path", "--cors-origin", "--io-timeout"})
        EXPECT_NE((h.out + h.err).find(opt), std::string::npos)
            << opt;  // The backend protocols are route items like any other.
    for (const char *item : {"h2c://", "proto=http1|h2|auto"})
        EXPECT_NE((h.out + h.err).find(item), std::string::npos) << item;
}

TEST(GatewayStop, GracefulStopFinishesProxiedRequest) {
    std::atomic<bool> arrived{false};
    RecordingBackend slow([&](const BackendRequest &) {
        // Set before the pause, so that the signal is sent while the request is in the backend's
        // hands and half a second of work remains.
        arrived = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return http_answer(200, "late but whole");
    });
    auto gw = start_gateway({route("/s", url(slow.port()))});
    ASSERT_NE(gw->port(), 0) << gw->err();
    HttpClient c(gw->port());
    ASSERT_TRUE(c.send(request_text("GET", "/s/x")));
    ASSERT_TRUE(eventually([&] { return arrived.load(); }, 5000));
    ASSERT_TRUE(gw->signal(SIGTERM));
    // Read after SIGTERM: the answer must arrive complete on a connection that was open before the
    // stop, and the process must then still exit with 0.
    HttpResponse r = c.read(false, 5000);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "late but whole");
    EXPECT_EQ(gw->wait(10000), 0) << gw->err();
}

TEST(GatewayPeers, PythonHttpServerBackend) {
    TempDir site;
    site.write("hello.txt", "hello from python\n");
    // Port 0 lets the kernel choose a free port. With -u Python does not buffer its output, which
    // would otherwise hold back the line with that port while stdout is not a terminal.
    Process py({"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
                site.path()});
    ASSERT_TRUE(py.wait_out("Serving HTTP on 127.0.0.1 port ", 10000)) << py.err();
    std::string out = py.out();
    // Skips the six characters of " port " and lets atoi stop at the first character that is not a
    // digit: "port 40123 (" gives 40123. The wait above has made sure that the text is there.
    uint16_t port =
        static_cast<uint16_t>(std::atoi(out.c_str() + out.find(" port ") + sizeof " port " - 1));
    ASSERT_NE(port, 0) << out;

    auto gw = start_gateway({route("/py/", url(port, "/"))});
    ASSERT_NE(gw->port(), 0) << gw->err();
    HttpResponse r = get(gw->port(), "/py/hello.txt");
    ASSERT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(r.body, "hello from python\n");
    r = get(gw->port(), "/py/absent.txt");
    EXPECT_EQ(r.status, 404);
    // The wording is that of Python's server, which proves that its 404 page was relayed and not
    // replaced by the gateway's own.
    EXPECT_NE(r.body.find("File not found"), std::string::npos) << r.body;
}

// ---- TLS backend ----

// A private CA and a server certificate for localhost / 127.0.0.1, made with
// the openssl command at test time.
struct TestPki {
    // Holds the keys and certificates as files, so this object has to live as long as anything
    // that still opens them by path.
    TempDir dir;
    std::string ca, cert, key, other_ca;
    bool ok = false;

    TestPki() {
        ca = dir.file("ca.pem");
        cert = dir.file("server.pem");
        key = dir.file("server.key");
        other_ca = dir.file("other-ca.pem");
        // The certificate is valid for a name and for both loopback addresses, so one set of files
        // serves the test by host name and the one by IPv6 address. An address is matched against
        // the IP entries, not the DNS one.
        std::string ext = dir.write("ext.cnf",
                                    "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n"
                                    "basicConstraints=CA:FALSE\n");
        // Makes a self-signed CA with an unencrypted key, so that no passphrase is asked for. Both
        // CAs get the same subject name and differ in their keys; trust in the wrong one can
        // therefore not be noticed by name.
        auto make_ca = [&](const std::string &pem, const std::string &pkey) {
            return run_command({"openssl",
                                "req",
                                "-x509",
                                "-newkey",
                                "ec",
                                "-pkeyopt",
                                "ec_paramgen_curve:prime256v1",
                                "-nodes",
                                "-keyout",
                                pkey,
                                "-out",
                                pem,
                                "-subj",
                                "/CN=Tarvel Test CA",
                                "-days",
                                "2",
                                "-addext",
                                "basicConstraints=critical,CA:TRUE",
                                "-addext",
                                "keyUsage=keyCertSign,cRLSign"})
                       .status == 0;
        };
        // Runs in order and stops at the first failure: two CAs, the server's key and signing
        // request, then the certificate signed by the first CA. The extensions are passed again
        // with -extfile because openssl x509 does not copy them from a request by default. ok
        // becomes true if the whole chain worked.
        ok = make_ca(ca, dir.file("ca.key")) && make_ca(other_ca, dir.file("other.key")) &&
             run_command({"openssl", "req", "-newkey", "ec", "-pkeyopt",
                          "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out",
                          dir.file("server.csr"), "-subj", "/CN=localhost"})
                     .status == 0 &&
             run_command({"openssl", "x509", "-req", "-in", dir.file("server.csr"), "-CA", ca,
                          "-CAkey", dir.file("ca.key"), "-set_serial", "1", "-out", cert, "-days",
                          "2", "-extfile", ext})
                     .status == 0;
    }
};

// Serves one request per TLS connection, ending it with a close notify.
class TlsBackend {
   public:
    TlsBackend(const TestPki &pki, std::string body, bool ipv6 = false)
        : body_(std::move(body)), ctx_(SSL_CTX_new(TLS_server_method())) {
        // A failed SSL_CTX_new leaves a null context, and the && keeps the later calls away from
        // it. The result is kept in ok_ for the test to check.
        ok_ = ctx_ && SSL_CTX_use_certificate_file(ctx_, pki.cert.c_str(), SSL_FILETYPE_PEM) == 1 &&
              SSL_CTX_use_PrivateKey_file(ctx_, pki.key.c_str(), SSL_FILETYPE_PEM) == 1;
        // Created last, once the context is loaded, because from here on serve() may run in the
        // server's thread and use the other members.
        server_ = std::make_unique<TestServer>([this](int fd) { serve(fd); }, ipv6);
    }
    ~TlsBackend() {
        // The server goes first, since its handler creates sessions from ctx_. Left to the
        // members' own destruction, it would still be there when the context is freed.
        server_.reset();
        SSL_CTX_free(ctx_);
    }
    bool ok() const { return ok_; }
    uint16_t port() const { return server_->port(); }
    int requests() const { return requests_.load(); }
    std::string last_head() {
        // Returns a copy made under the lock, as the handler may be storing a newer head at the
        // same moment.
        std::lock_guard<std::mutex> lock(mu_);
        return last_head_;
    }

   private:
    void serve(int fd) {
        // The socket is blocking, so a peer that stops in the middle of the handshake or the
        // request would otherwise hold this handler without limit. Each receive or send gives up
        // after five seconds.
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        SSL *ssl = SSL_new(ctx_);
        if (!ssl) return;
        SSL_set_fd(ssl, fd);
        // A client that rejects the certificate breaks off here, so no head is stored and no
        // request is counted. The test with the other CA depends on that.
        if (SSL_accept(ssl) == 1) {
            std::string head;
            char c[4096];
            // A head may be spread over several TLS records, so reading goes on until the blank
            // line. A body behind it would not be interpreted.
            while (head.find("\r\n\r\n") == std::string::npos) {
                int n = SSL_read(ssl, c, sizeof c);
                if (n <= 0) break;
                head.append(c, static_cast<size_t>(n));
            }
            // The loop also ends on a closed or failed connection; this second look separates a
            // complete head from a torn one.
            if (head.find("\r\n\r\n") != std::string::npos) {
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    last_head_ = head;
                }
                // Raised after the head has been stored, so a count that has gone up means
                // last_head() can already supply that request.
                requests_.fetch_add(1);
                std::string answer = http_answer(200, body_);
                SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
                // Sends the close notify, which lets the peer tell a finished answer from a
                // connection that was cut.
                SSL_shutdown(ssl);
            }
        }
        // Frees the session alone. SSL_set_fd does not hand over ownership of the descriptor,
        // which stays with the server that passed it in.
        SSL_free(ssl);
    }

    std::string body_;
    SSL_CTX *ctx_;
    bool ok_ = false;
    std::atomic<int> requests_{0};
    std::mutex mu_;
    std::string last_head_;
    std::unique_ptr<TestServer> server_;
};

TEST(GatewayPeers, TlsBackendVerifiedAgainstPrivateCa) {
    TestPki pki;
    ASSERT_TRUE(pki.ok);
    TlsBackend tls(pki, "over tls");
    ASSERT_TRUE(tls.ok());
    // OpenSSL takes its default trust from these two environment variables. Pointing the directory
    // at an empty one keeps the machine's own CAs out, so the test's CA file alone decides.
    TempDir empty;
    std::string backend = "https://localhost:" + std::to_string(tls.port());

    auto gw = start_gateway({route("/secure", backend)},
                            {"SSL_CERT_FILE=" + pki.ca, "SSL_CERT_DIR=" + empty.path()});
    ASSERT_NE(gw->port(), 0) << gw->err();
    HttpResponse r = get(gw->port(), "/secure/page");
    ASSERT_EQ(r.status, 200) << r.head << gw->err();
    EXPECT_EQ(r.body, "over tls");
    std::string head = tls.last_head();
    // The prefix is removed for a TLS backend just as for a plain one: "/secure/page" arrives as
    // "/page".
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET /page HTTP/1.1");
    // The client came over plain HTTP, whatever the backend speaks.
    EXPECT_NE(head.find("X-Forwarded-Proto: http\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Host: localhost:" + std::to_string(tls.port()) + "\r\n"),
              std::string::npos)
        << head;

    // A certificate from a CA the gateway does not trust: no request is sent.
    int before = tls.requests();
    // The second gateway differs from the first in its CA file alone, so the 502 can be put down
    // to the failed verification and not to the route or the backend.
    auto untrusting = start_gateway({route("/secure", backend)}, {"SSL_CERT_FILE=" + pki.other_ca,
                                                                  "SSL_CERT_DIR=" + empty.path()});
    ASSERT_NE(untrusting->port(), 0) << untrusting->err();
    expect_server_answer(get(untrusting->port(), "/secure/page"), 502);
    // An unchanged count shows that verification came before the request: the backend did not even
    // see its head.
    EXPECT_EQ(tls.requests(), before);
}

// An https backend by IPv6 address: verified against the address in the
// certificate, without the brackets of the URL.
TEST(GatewayPeers, TlsBackendByIpv6Address) {
    if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback";
    TestPki pki;
    ASSERT_TRUE(pki.ok);
    TlsBackend tls(pki, "over tls and v6", true);
    ASSERT_TRUE(tls.ok());
    TempDir empty;
    // The Host line keeps the brackets of the URL, whereas the certificate lists the bare address
    // ::1. Verification succeeds only if the gateway takes the brackets off for the comparison.
    const std::string host = "[::1]:" + std::to_string(tls.port());
    auto gw = start_gateway({route("/secure", "https://" + host)},
                            {"SSL_CERT_FILE=" + pki.ca, "SSL_CERT_DIR=" + empty.path()});
    ASSERT_NE(gw->port(), 0) << gw->err();
    HttpResponse r = get(gw->port(), "/secure/page");
    ASSERT_EQ(r.status, 200) << r.head << gw->err();
    EXPECT_EQ(r.body, "over tls and v6");
    EXPECT_NE(tls.last_head().find("Host: " + host + "\r\n"), std::string::npos) << tls.last_head();
}

}  // namespace
