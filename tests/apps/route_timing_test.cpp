// A rule's own waits and retries, end to end through tarvel-gateway:
// read_timeout= and deadline= against backends that stall (while other
// routes keep working), retries= with retry_on= against a backend that
// answers 503 before it answers 200 (GET retried, POST not), connect
// failures tried again at the next backend, and the status page.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_backend.h"
#include "test_process.h"

namespace {

using namespace tarvel_test;

std::string url(uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port);
}

std::unique_ptr<Process> gateway(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--io-timeout", "3000",      "--connect-timeout",
                                     "1000",         "--workers", "2"};
    args.insert(args.end(), extra.begin(), extra.end());
    return start_program("tarvel-gateway", args);
}

// Reads the request, sends `first` (maybe nothing), then says no more
// until the gateway closes (or the server stops).
TestServer stalling_backend(std::string first) {
    return TestServer([first](int fd) {
        if (read_head(fd, 5000).empty()) return;
        if (!first.empty() && !write_all(fd, first)) return;
        (void)read_all(fd, 15000);
    });
}

struct Timed {
    HttpResponse r;
    int64_t ms;
};

Timed timed_get(uint16_t port, const std::string &path, int timeout_ms = 10000) {
    const int64_t t0 = monotonic_ms();
    HttpResponse r = http_exchange(port, request_text("GET", path), false, timeout_ms);
    return {r, monotonic_ms() - t0};
}

TEST(RouteTiming, StallingBackendsTimeOutByTheRulesOwnWaits) {
    TestServer silent = stalling_backend("");
    TestServer half = stalling_backend("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
    RecordingBackend ok("fine");
    auto gw = gateway({"--route", "/silent/=" + url(silent.port()) + ",read_timeout=300", "--route",
                       "/half/=" + url(half.port()) + ",read_timeout=300", "--route",
                       "/dl/=" + url(silent.port()) + ",deadline=400", "--route",
                       "/slow/=" + url(silent.port()), "--route", "/ok/=" + url(ok.port())});
    ASSERT_NE(gw->port(), 0) << gw->err();
    const uint16_t port = gw->port();

    // The other route is served while the slow ones wait.
    std::atomic<bool> done{false};
    std::atomic<int> served{0}, other{0};
    std::thread side([&] {
        while (!done.load()) {
            HttpResponse r = http_exchange(port, request_text("GET", "/ok/x"), false, 3000);
            (r.status == 200 && r.body == "fine" ? served : other)++;
        }
    });

    struct Case {
        const char *path;
        int status;      // of the answer the client gets
        int64_t within;  // it ends (or is cut) within this many ms
        int64_t not_before;
    } cases[] = {
        {"/silent/a", 504, 2500, 250},  // read_timeout= for the answer head
        {"/dl/a", 504, 2500, 350},      // deadline= for the whole request
        {"/slow/a", 504, 6000, 2800},   // the global --io-timeout for a rule without its own
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        Timed t = timed_get(port, c.path);
        EXPECT_EQ(t.r.status, c.status);
        EXPECT_LT(t.ms, c.within);
        EXPECT_GE(t.ms, c.not_before);
    }
    // The head came, then the body stopped: the client gets the head and the
    // cut, within the read time-out between reads.
    {
        HttpClient cl(port);
        ASSERT_TRUE(cl.send(request_text("GET", "/half/a")));
        const int64_t t0 = monotonic_ms();
        const std::string got = cl.read_rest(5000);
        const int64_t ms = monotonic_ms() - t0;
        EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
        EXPECT_NE(got.find("\r\n\r\nabc"), std::string::npos) << got;
        EXPECT_LT(ms, 2500);
    }
    done = true;
    side.join();
    EXPECT_GT(served.load(), 0);
    EXPECT_EQ(other.load(), 0);
    expect_clean_exit(*gw);
}

// A backend whose first `fails` answers (since reset) are `status`, then 200.
struct FlakyBackend {
    std::atomic<int> seen{0};
    std::atomic<int> fails{1};
    std::atomic<int> status{503};
    RecordingBackend be{[this](const BackendRequest &) {
        const int n = seen.fetch_add(1);
        return n < fails.load() ? http_answer(status.load(), "busy") : http_answer(200, "ok");
    }};
    void reset(int f, int s) {
        seen = 0;
        fails = f;
        status = s;
    }
};

TEST(RouteTiming, RetriesFollowRetryOnAndTheResendRules) {
    FlakyBackend fl;
    const std::string be = url(fl.be.port());
    auto gw = gateway({"--route", "/r/=" + be + ",retries=1,retry_on=503|504", "--route",
                       "/two/=" + be + ",retries=2,retry_on=503", "--route", "/n/=" + be,
                       "--status-path", "/_status"});
    ASSERT_NE(gw->port(), 0) << gw->err();
    struct Case {
        const char *method;
        const char *path;
        int fails;     // answers before the first 200
        int answer;    // their status
        int status;    // what the client gets
        int attempts;  // requests the backend saw
    } cases[] = {
        {"GET", "/r/a", 1, 503, 200, 2},  // retried once
        {"GET", "/r/a", 1, 504, 200, 2},
        {"HEAD", "/r/a", 1, 503, 200, 2},
        {"GET", "/r/a", 1, 502, 502, 1},  // not in retry_on
        {"GET", "/r/a", 2, 503, 503, 2},  // one retry only: the second answer is relayed
        {"GET", "/two/a", 2, 503, 200, 3},
        {"POST", "/r/a", 1, 503, 503, 1},  // never sent twice
        {"PATCH", "/r/a", 1, 503, 503, 1},
        {"GET", "/n/a", 1, 503, 503, 1},  // a rule without retries relays what it got
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + std::to_string(c.answer));
        fl.reset(c.fails, c.answer);
        const bool head = std::string(c.method) == "HEAD";
        const std::string extra =
            head || std::string(c.method) == "GET" ? "" : "Content-Length: 2\r\n";
        std::string raw = request_text(c.method, c.path, extra);
        if (!extra.empty()) raw += "hi";
        HttpResponse r = http_exchange(gw->port(), raw, head);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(fl.seen.load(), c.attempts);
    }
    // The page shows each rule's waits and retries as they apply.
    HttpResponse st = http_exchange(gw->port(), request_text("GET", "/_status"));
    ASSERT_EQ(st.status, 200);
    EXPECT_NE(st.body.find("\"read_timeout_ms\":3000,\"send_timeout_ms\":3000,\"deadline_ms\":null,"
                           "\"retries\":{\"count\":1,\"on\":\"503|504\"}"),
              std::string::npos)
        << st.body;
    EXPECT_NE(st.body.find("\"connect_timeout_ms\":1000"), std::string::npos);
    EXPECT_NE(st.body.find("\"retries\":{\"count\":2,\"on\":\"503\"}"), std::string::npos);
    EXPECT_NE(st.body.find("\"retries\":null"), std::string::npos);
    // Attempts beyond the first, per rule: four on /r/ (the 503 dropped
    // once in each of its retried cases), two on /two/.
    EXPECT_NE(st.body.find("\"prefix\":\"/r/\",\"number\":0,\"failed_requests\":0,"
                           "\"retried_attempts\":4,"),
              std::string::npos);
    EXPECT_NE(st.body.find("\"prefix\":\"/two/\",\"number\":1,\"failed_requests\":0,"
                           "\"retried_attempts\":2,"),
              std::string::npos);
    expect_clean_exit(*gw);
}

TEST(RouteTiming, ConnectFailuresGoToTheNextBackend) {
    RecordingBackend live("live");
    const std::string dead = url(closed_port());
    auto gw =
        gateway({"--route", "/c/=" + dead + ",retries=1,retry_on=connect", "--route",
                 "/c/=" + url(live.port()), "--route", "/s/=" + dead + ",retries=1,retry_on=503",
                 "--route", "/s/=" + url(live.port()), "--route",
                 "/t/=" + dead +
                     ",connect_timeout=200,read_timeout=200,"
                     "retries=0",
                 "--status-path", "/_status"});
    ASSERT_NE(gw->port(), 0) << gw->err();
    struct Case {
        const char *method;
        const char *path;
        int ok;  // of 6 requests, answered 200 by the live backend
    } cases[] = {
        {"GET", "/c/a", 6}, {"POST", "/c/a", 6},  // a connect that failed sent nothing: tried again
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        int ok = 0;
        for (int i = 0; i < 6; i++) {
            const bool post = std::string(c.method) == "POST";
            std::string raw = request_text(c.method, c.path, post ? "Content-Length: 2\r\n" : "");
            if (post) raw += "hi";
            HttpResponse r = http_exchange(gw->port(), raw);
            if (r.status == 200 && r.body == "live") ok++;
        }
        EXPECT_EQ(ok, c.ok);
    }
    // A rule whose retry_on leaves connect failures out answers them with 502.
    int bad = 0, ok = 0;
    for (int i = 0; i < 4; i++) {
        HttpResponse r = http_exchange(gw->port(), request_text("GET", "/s/a"));
        if (r.status == 502) bad++;
        if (r.status == 200 && r.body == "live") ok++;
    }
    EXPECT_GE(bad, 1);
    EXPECT_GE(ok, 1);
    // retries=0 with a single backend: the failure is the answer.
    EXPECT_EQ(http_exchange(gw->port(), request_text("GET", "/t/a")).status, 502);
    HttpResponse st = http_exchange(gw->port(), request_text("GET", "/_status"));
    EXPECT_NE(st.body.find("\"connect_timeout_ms\":200,\"read_timeout_ms\":200"), std::string::npos)
        << st.body;
    expect_clean_exit(*gw);
}

// A backend that takes the request and says nothing, then one that
// answers: a time-out is tried again at the other only where the request
// may be sent twice, and only when retry_on names it.
TEST(RouteTiming, TimeOutsAreRetriedWhereTheRequestMayGoAgain) {
    TestServer silent = stalling_backend("");
    RecordingBackend live("live");
    const std::string s = url(silent.port()), l = url(live.port());
    auto gw =
        gateway({"--route", "/t/=" + s + ",read_timeout=300,retries=1,retry_on=timeout", "--route",
                 "/t/=" + l, "--route", "/c/=" + s + ",read_timeout=300,retries=1,retry_on=connect",
                 "--route", "/c/=" + l});
    ASSERT_NE(gw->port(), 0) << gw->err();
    struct Case {
        const char *method;
        const char *path;
        int status;  // of the request that went to the silent backend first
    } cases[] = {
        {"GET", "/t/a", 200},   // timed out at the first, served by the second
        {"POST", "/t/a", 504},  // it went out: never sent twice
        {"GET", "/c/a", 504},   // retry_on leaves time-outs out
    };
    // Weighted round robin alternates: of two requests, one goes to the
    // silent backend first and one to the live one.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const bool post = std::string(c.method) == "POST";
        std::vector<int> got;
        for (int i = 0; i < 2; i++) {
            std::string raw = request_text(c.method, c.path, post ? "Content-Length: 2\r\n" : "");
            if (post) raw += "hi";
            const int64_t t0 = monotonic_ms();
            got.push_back(http_exchange(gw->port(), raw).status);
            EXPECT_LT(monotonic_ms() - t0, 2500);
        }
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<int>{200, c.status == 200 ? 200 : c.status}));
    }
    expect_clean_exit(*gw);
}

TEST(RouteTiming, BadItemsAreRefusedAtStart) {
    RecordingBackend be("x");
    const char *bad[] = {",read_timeout=0", ",connect_timeout=abc", ",retries=9",
                         ",retry_on=500",   ",retry_on=503|",       ",deadline=-1"};
    for (const char *item : bad) {
        SCOPED_TRACE(item);
        auto gw = start_program("tarvel-gateway", {"--route", "/x/=" + url(be.port()) + item});
        EXPECT_EQ(gw->wait(5000), 2) << gw->err();
        EXPECT_NE(gw->err().find("bad item"), std::string::npos) << gw->err();
    }
}

}  // namespace
