// The engine at its interface: a handler table of the test's own, the
// engine run in-process (test_engine.h), and clients on loopback sockets
// that drive a connection through its states: pipelined requests, bodies
// in many pieces, a client that reads slowly or shuts down its side, a
// task that steps several times, the time-outs, and the answers the engine
// gives itself.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "test_engine.h"
#include "test_handler.h"
#include "test_process.h"

using namespace tarvel_test;

namespace {

constexpr size_t kBig = kTestBig;
engine_config_t g_cfg;
// Clients a test leaves connected until the engine has stopped.
std::vector<std::unique_ptr<HttpClient>> g_kept;

class EngineEnv : public ::testing::Environment {
   public:
    void SetUp() override {
        ASSERT_TRUE(test_handler_init());
        g_cfg = engine_test_config();
        g_cfg.max_head = 8192;
        g_cfg.handlers[0] = test_handler();
        g_cfg.handler_count = 1;
        ASSERT_TRUE(engine_start_test(&g_cfg));
    }
    void TearDown() override {
        EXPECT_EQ(engine_stop_test(), 0);
        EXPECT_EQ(test_tasks_live(), 0) << "a task was neither finished nor cancelled";
        g_kept.clear();
        test_handler_release();
    }
};
const auto *const g_env = ::testing::AddGlobalTestEnvironment(new EngineEnv);

uint16_t port() { return engine_test_port(0); }

std::string get(std::string_view target, std::string_view extra = "") {
    return request_text("GET", target, extra);
}
std::string post(std::string_view target, const std::string &body) {
    return request_text("POST", target, "Content-Length: " + std::to_string(body.size()) + "\r\n") +
           body;
}

void no_delay(int fd) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Reads one answer head from fd byte by byte (nothing past it is taken).
std::string read_head_raw(int fd) {
    std::string head;
    while (head.size() < 16384 && head.find("\r\n\r\n") == std::string::npos) {
        const std::string b = recv_exact(fd, 1);
        if (b.empty()) break;
        head += b;
    }
    return head;
}

// ---- pipelining ----

struct Expect {
    std::string request;
    int status;
    std::string body;
    bool head = false;
};

struct PipelineCase {
    const char *name;
    std::vector<Expect> steps;
};

std::vector<PipelineCase> pipeline_cases() {
    std::vector<PipelineCase> cases;
    cases.push_back({"three GETs", {{get("/n/a"), 200, "a"}, {get("/n/b"), 200, "b"}, {get("/n/c"), 200, "c"}}});
    cases.push_back({"a POST with a body between GETs",
                     {{get("/n/a"), 200, "a"},
                      {post("/echo", "hello pipelined"), 200, echo_of("hello pipelined")},
                      {get("/n/c"), 200, "c"}}});
    cases.push_back({"a HEAD between GETs",
                     {{get("/n/a"), 200, "a"},
                      {request_text("HEAD", "/n/bbbb"), 200, "", true},
                      {get("/n/c"), 200, "c"}}});
    cases.push_back({"a task between plain answers",
                     {{get("/n/a"), 200, "a"}, {get("/task/4"), 200, "1,2,3,4"},
                      {get("/n/c"), 200, "c"}, {get("/task/1"), 200, "1"}}});
    cases.push_back({"an unknown path between GETs",
                     {{get("/n/a"), 200, "a"}, {get("/nothing"), 404, "404 Not Found\n"},
                      {get("/n/c"), 200, "c"}}});
    PipelineCase many{"forty in one write", {}};
    for (int i = 0; i < 40; i++) {
        const std::string t = "r" + std::to_string(i);
        many.steps.push_back({get("/n/" + t), 200, t});
    }
    cases.push_back(many);
    return cases;
}

TEST(EnginePipeline, AnswersComeInRequestOrder) {
    for (const PipelineCase &pc : pipeline_cases()) {
        SCOPED_TRACE(pc.name);
        HttpClient c(port());
        ASSERT_TRUE(c.connected());
        std::string all;
        for (const Expect &e : pc.steps) all += e.request;
        ASSERT_TRUE(c.send(all));
        for (size_t i = 0; i < pc.steps.size(); i++) {
            SCOPED_TRACE("answer " + std::to_string(i));
            const HttpResponse r = c.read(pc.steps[i].head);
            EXPECT_EQ(r.status, pc.steps[i].status);
            EXPECT_EQ(r.body, pc.steps[i].body);
        }
        // The connection is still there for more.
        ASSERT_TRUE(c.send(get("/n/after")));
        EXPECT_EQ(c.read().body, "after");
    }
}

// A read that emptied the socket is followed by no read that would only find
// "nothing yet": what comes later must still be read when it comes, be it
// the rest of a head, a request behind an answered one, or the close.
TEST(EnginePipeline, WhatComesAfterAnEmptyingReadIsRead) {
    const std::string a = get("/n/a"), b = get("/n/b"), p = post("/echo", "0123456789");
    struct Case {
        const char *name;
        std::vector<std::string> writes;  // 30 ms apart
        std::vector<std::string> bodies;  // the answers, in order
        bool close_after = false;  // the client shuts its side after the last write
    };
    const Case cases[] = {
        {"a head in two writes", {a.substr(0, 9), a.substr(9)}, {"a"}},
        {"a head cut before its blank line", {a.substr(0, a.size() - 2), "\r\n"}, {"a"}},
        {"a request and the start of the next", {a + b.substr(0, 5), b.substr(5)}, {"a", "b"}},
        {"a second request once the first is answered", {a, b}, {"a", "b"}},
        {"the rest of a body", {p.substr(0, p.size() - 4), p.substr(p.size() - 4)},
         {echo_of("0123456789")}},
        {"a request with the close right behind it", {a}, {"a"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HttpClient cl(port());
        ASSERT_TRUE(cl.connected());
        no_delay(cl.fd());
        for (const std::string &w : c.writes) {
            ASSERT_TRUE(send_all(cl.fd(), w));
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        if (c.close_after) shutdown(cl.fd(), SHUT_WR);
        for (const std::string &body : c.bodies) EXPECT_EQ(cl.read().body, body);
        if (c.close_after) {
            EXPECT_TRUE(cl.wait_closed(3000));
        }
    }
}

// ---- a body in many pieces ----

struct PiecesCase {
    const char *name;
    bool chunked;
    size_t body_size;
    size_t chunk;  // chunked: the size of each chunk
    size_t piece;  // bytes per write of the whole request
    const char *chunk_ext;  // chunked: an extension on each size line
    const char *trailer;    // chunked: a trailer section ("" none)
};

const PiecesCase kPieces[] = {
    {"Content-Length, one byte a write", false, 300, 0, 1, "", ""},
    {"Content-Length, 7 bytes a write", false, 2000, 0, 7, "", ""},
    {"Content-Length, 100 KiB in 1000-byte writes", false, 100000, 0, 1000, "", ""},
    {"chunked, 17-byte chunks, 5 bytes a write", true, 1000, 17, 5, "", ""},
    {"chunked, one byte a write, with extensions", true, 200, 9, 1, ";ext=1", ""},
    {"chunked, with a trailer, 3 bytes a write", true, 500, 64, 3, "", "X-Sum: 1\r\n"},
    {"chunked, one 50000-byte chunk in 999-byte writes", true, 50000, 50000, 999, "", ""},
};

std::string chunked_body(const std::string &body, const PiecesCase &pc) {
    std::string out;
    char line[64];
    for (size_t off = 0; off < body.size(); off += pc.chunk) {
        const size_t n = std::min(pc.chunk, body.size() - off);
        std::snprintf(line, sizeof line, "%zx%s\r\n", n, pc.chunk_ext);
        out += line;
        out.append(body, off, n);
        out += "\r\n";
    }
    out += "0\r\n";
    out += pc.trailer;
    out += "\r\n";
    return out;
}

TEST(EngineBody, ArrivesWholeFromManySmallPieces) {
    for (const PiecesCase &pc : kPieces) {
        SCOPED_TRACE(pc.name);
        const std::string body = pattern_bytes(pc.body_size, 3);
        const std::string wire =
            pc.chunked ? request_text("POST", "/echo", "Transfer-Encoding: chunked\r\n") +
                             chunked_body(body, pc)
                       : post("/echo", body);
        HttpClient c(port());
        ASSERT_TRUE(c.connected());
        no_delay(c.fd());
        const size_t writes = (wire.size() + pc.piece - 1) / pc.piece;
        for (size_t off = 0; off < wire.size(); off += pc.piece) {
            ASSERT_TRUE(send_all(c.fd(), wire.substr(off, pc.piece)));
            // Spread a few hundred writes over a few hundred milliseconds so
            // they arrive as pieces, not as one segment.
            if (writes <= 400) std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        const HttpResponse r = c.read();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, echo_of(body));
        // The body's end was found exactly: the next request reads clean.
        ASSERT_TRUE(c.send(get("/n/next")));
        EXPECT_EQ(c.read().body, "next");
    }
}

// ---- a client that reads slowly ----

TEST(EngineSlowReader, GetsEveryByteOfALargeAnswerInOrder) {
    const struct {
        const char *name;
        const char *path;
        size_t size;
    } cases[] = {
        {"from memory", "/mem/", kBig},
        {"from a file range", "/file/", kBig},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        const int fd = engine_test_connect(port(), 4096);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, get(k.path + std::to_string(k.size)) + get("/n/behind")));
        const std::string head = read_head_raw(fd);
        ASSERT_NE(head.find("200 OK"), std::string::npos) << head;
        ASSERT_NE(head.find("Content-Length: " + std::to_string(k.size)), std::string::npos);
        // Small gulps with pauses: the server meets a full socket many times.
        std::string got;
        size_t gulps = 0;
        while (got.size() < k.size) {
            const std::string part = recv_exact(fd, std::min<size_t>(32768, k.size - got.size()));
            if (part.empty()) break;
            got += part;
            if (++gulps % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_EQ(got.size(), k.size);
        EXPECT_TRUE(got == std::string_view(test_pattern()).substr(0, k.size))
            << "a byte was lost, doubled or moved";
        // The pipelined request behind it is answered once the answer is out.
        const std::string next = read_head_raw(fd);
        EXPECT_NE(next.find("200 OK"), std::string::npos) << next;
        EXPECT_EQ(recv_exact(fd, 6), "behind");
        ::close(fd);
    }
}

// ---- half close ----

TEST(EngineHalfClose, AnswersStillArriveAfterTheClientShutsItsSide) {
    const struct {
        const char *name;
        std::vector<Expect> steps;
    } cases[] = {
        {"a GET", {{get("/n/one"), 200, "one"}}},
        {"a POST with a body", {{post("/echo", "body before the shutdown"), 200,
                                 echo_of("body before the shutdown")}}},
        {"two pipelined", {{get("/n/one"), 200, "one"}, {get("/n/two"), 200, "two"}}},
        {"a task", {{get("/task/3"), 200, "1,2,3"}}},
        {"a large answer", {{get("/mem/300000"), 200, test_pattern().substr(0, 300000)}}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        HttpClient c(port());
        ASSERT_TRUE(c.connected());
        std::string all;
        for (const Expect &e : k.steps) all += e.request;
        ASSERT_TRUE(c.send(all));
        ASSERT_EQ(::shutdown(c.fd(), SHUT_WR), 0);
        for (const Expect &e : k.steps) {
            const HttpResponse r = c.read();
            EXPECT_EQ(r.status, e.status);
            EXPECT_TRUE(r.body == e.body) << r.body.size() << " bytes";
        }
        // Nothing more can come from the client: the server closes.
        EXPECT_TRUE(c.wait_closed(3000));
    }
}

// ---- tasks ----

TEST(EngineTask, StepsUntilItAnswers) {
    const struct {
        const char *name;
        const char *request;
        const char *body;
        bool head;
    } cases[] = {
        {"one step", "/task/1", "1", false},
        {"three steps", "/task/3", "1,2,3", false},
        {"forty steps", "/task/40", nullptr, false},
        {"HEAD: no body bytes", "/task/5", "", true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        std::string want;
        if (k.body) {
            want = k.body;
        } else {
            for (int i = 1; i <= 40; i++) want += (i > 1 ? "," : "") + std::to_string(i);
        }
        HttpClient c(port());
        ASSERT_TRUE(c.connected());
        ASSERT_TRUE(c.send(request_text(k.head ? "HEAD" : "GET", k.request)));
        const HttpResponse r = c.read(k.head);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, want);
        if (k.head) {
            EXPECT_EQ(r.header("content-length"), "9");  // as for "1,2,3,4,5"
        }
        // Kept alive: the same connection takes the next request.
        ASSERT_TRUE(c.send(get("/n/again")));
        EXPECT_EQ(c.read().body, "again");
    }
    EXPECT_TRUE(eventually([] { return test_tasks_live() == 0; }, 2000));
}

TEST(EngineTask, OnesWhoseClientsLeaveAreFinishedOrCancelled) {
    // Clients that go away while their tasks step: each task is finished.
    for (int i = 0; i < 20; i++) {
        HttpClient c(port());
        ASSERT_TRUE(c.connected());
        ASSERT_TRUE(c.send(get("/task/30")));
    }
    EXPECT_TRUE(eventually([] { return test_tasks_live() == 0; }, 5000));
    // One that waits on its own descriptor and on the client is woken by
    // the client's half close, and its answer still arrives; one whose
    // client is gone ends too.
    for (const bool half : {true, false}) {
        SCOPED_TRACE(half ? "half close" : "close");
        {
            HttpClient c(port());
            ASSERT_TRUE(c.connected());
            ASSERT_TRUE(c.send(get("/hold")));
            ASSERT_TRUE(eventually([] { return test_tasks_live() == 1; }, 2000));
            if (half) {
                ::shutdown(c.fd(), SHUT_WR);
                const HttpResponse r = c.read();
                EXPECT_EQ(r.status, 200);
                EXPECT_EQ(r.body, "woken by the client");
            }
        }
        EXPECT_TRUE(eventually([] { return test_tasks_live() == 0; }, 5000)) << test_tasks_live();
    }
}

TEST(EngineTask, OnesStillWaitingAreCancelledAtTheStop) {
    // Their clients stay until the engine has stopped; the environment
    // checks that the stop's drain cancelled every task.
    for (int i = 0; i < 3; i++) {
        g_kept.push_back(std::make_unique<HttpClient>(port()));
        ASSERT_TRUE(g_kept.back()->connected());
        ASSERT_TRUE(g_kept.back()->send(get("/hold")));
    }
    EXPECT_TRUE(eventually([] { return test_tasks_live() == 3; }, 2000)) << test_tasks_live();
}

// ---- time-outs ----

// The time-outs made short for one test, and the old ones back after it.
class ShortTimeouts {
   public:
    explicit ShortTimeouts(int ms) {
        engine_config_t c = g_cfg;
        c.header_timeout_ms = ms;
        c.keepalive_timeout_ms = ms;
        engine_apply(&c);
    }
    ~ShortTimeouts() { engine_apply(&g_cfg); }
};

TEST(EngineTimeouts, EndWhatDoesNotComeInTime) {
    const struct {
        const char *name;
        std::string first;  // answered before the wait (empty: none)
        std::string stall;  // sent, then nothing more
        int status;         // 0: closed without an answer
    } cases[] = {
        {"a head that never ends", "", "GET /n/x HTTP/1.1\r\nHost: 127.0.0.1\r\n", 408},
        {"a request line cut short", "", "GET /n/x HT", 408},
        {"a body that stops", "",
         request_text("POST", "/echo", "Content-Length: 100\r\n") + "only ten b", 408},
        {"a chunked body that stops", "",
         request_text("POST", "/echo", "Transfer-Encoding: chunked\r\n") + "10\r\nabc", 408},
        {"an idle connection after an answer", get("/n/first"), "", 0},
        {"a second head begun after an answer", get("/n/first"), "GET /n/x HTTP/1.1\r\n", 408},
    };
    ShortTimeouts t(300);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        HttpClient c(port());
        ASSERT_TRUE(c.connected());
        if (!k.first.empty()) {
            ASSERT_TRUE(c.send(k.first));
            ASSERT_EQ(c.read().status, 200);
        }
        if (!k.stall.empty()) {
            ASSERT_TRUE(c.send(k.stall));
        }
        if (k.status == 0) {
            std::string rest;
            EXPECT_TRUE(recv_until_close(c.fd(), 5000, &rest));
            EXPECT_EQ(rest, "");
            continue;
        }
        const HttpResponse r = c.read(false, 5000);
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(r.header("connection"), "close");
        EXPECT_TRUE(c.wait_closed(5000));
    }
}

// ---- the engine's own answers ----

TEST(EngineOwnAnswers, RefusesWhatNoHandlerMaySee) {
    const std::string long_target = "/n/" + std::string(9000, 'a');
    const std::string many_lines = [] {
        std::string s;
        for (int i = 0; i < 200; i++) s += "X-Line-" + std::to_string(i) + ": v\r\n";
        return s;
    }();
    const struct {
        const char *name;
        std::string request;
        int status;
        bool closes;  // the connection ends after the answer
    } cases[] = {
        {"no Host", "GET /n/a HTTP/1.1\r\n\r\n", 400, true},
        {"two Hosts", "GET /n/a HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, true},
        {"not a request line", "HELLO\r\n\r\n", 400, true},
        {"an unknown HTTP version", "GET /n/a HTTP/2.0\r\nHost: a\r\n\r\n", 505, true},
        {"Content-Length and chunked", request_text("POST", "/echo",
                                                    "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n") +
                                           "0\r\n\r\n",
         400, true},
        {"a Content-Length that is no number",
         request_text("POST", "/echo", "Content-Length: 12a\r\n"), 400, true},
        {"a transfer coding it cannot read",
         request_text("POST", "/echo", "Transfer-Encoding: gzip\r\n"), 501, true},
        {"a body above the limit",
         request_text("POST", "/echo", "Content-Length: 2000000\r\n"), 413, true},
        {"a head above the limit", request_text("GET", "/n/a", "X-Big: " + std::string(9000, 'b') + "\r\n"),
         431, true},
        {"too many header lines", request_text("GET", "/n/a", many_lines), 431, true},
        {"a target above the limit", request_text("GET", long_target), 414, true},
        {"a bad chunk size", request_text("POST", "/echo", "Transfer-Encoding: chunked\r\n") +
                                 "zz\r\n",
         400, true},
        {"a path no handler takes", get("/nothing/here"), 404, false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        HttpClient c(port());
        ASSERT_TRUE(c.connected());
        ASSERT_TRUE(c.send(k.request));
        const HttpResponse r = c.read();
        EXPECT_EQ(r.status, k.status) << r.head;
        if (k.closes) {
            EXPECT_TRUE(c.wait_closed(3000));
        } else {
            ASSERT_TRUE(c.send(get("/n/more")));
            EXPECT_EQ(c.read().body, "more");
        }
    }
}

TEST(EngineOwnAnswers, OptionsStarAnswersAllow) {
    HttpClient c(port());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send("OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n"));
    const HttpResponse r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("allow"), "GET, HEAD");
}

}  // namespace
