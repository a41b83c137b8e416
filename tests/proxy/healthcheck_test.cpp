/*
 * Exercises the backend health checker in layers: parsing a status line, building the probe
 * request, running one probe, recording its outcome, and the threads that repeat this for a whole
 * configuration. Tests run real servers on loopback, build a proxy configuration that points at
 * them, call the checker, then judge the backend's recorded status and the log text taken from
 * stderr. Single probes return a verdict and leave the record alone; the update functions and the
 * checker threads change it. Checker threads, server threads and the test body share state, so
 * polling, locks and the order of declarations matter: the checker must stop before the
 * configuration and servers it uses are destroyed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proxy/healthcheck.h"
#include "proxy/healthcheck_internal.h"
#include "base/log.h"
#include "proxy/proxy.h"
#include "test_backend.h"
#include "test_tls.h"

using tarvel_test::TestServer;

namespace {

using Clock = std::chrono::steady_clock;

// Measures on the steady clock, so a change of the wall clock during a test cannot upset a time
// limit. The result is cut to whole milliseconds.
int64_t ms_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Puts the port in place of the "%d" in a log text.
std::string fmt(const char *text, int port) {
    // Only the first "%d" is replaced, and a text without one comes back unchanged. The text never
    // reaches printf, so other percent signs in it do no harm.
    std::string out = text;
    size_t pos = out.find("%d");
    if (pos != std::string::npos) out.replace(pos, 2, std::to_string(port));
    return out;
}

// Counts matches that do not overlap, since each search resumes after the previous match. The
// needle must not be empty: the position would then not advance and the loop would not end.
size_t count_of(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + needle.size())) {
        ++n;
    }
    return n;
}

// Sends fd 2 into a temporary file for as long as it lives, so log lines can
// be asserted.
class StderrCapture {
   public:
    StderrCapture() {
        char name[] = "/tmp/tarvel-hc-XXXXXX";
        file_ = mkstemp(name);
        // The name goes at once, while the open descriptor keeps the file alive. Nothing is left
        // in /tmp even if the test process dies.
        unlink(name);
        // Flushing before the switch sends anything written earlier to the old stderr, not into
        // the capture.
        fflush(stderr);
        saved_ = dup(2);
        dup2(file_, 2);
    }
    ~StderrCapture() {
        // The flush must come before descriptor 2 is put back, or buffered text would leak out to
        // the real stderr.
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        close(file_);
    }
    // Returns what has been logged so far and may be called repeatedly while the capture goes on.
    std::string text() const {
        fflush(stderr);
        std::string out;
        char buf[4096];
        off_t off = 0;
        // Descriptor 2 is a duplicate of file_ and shares its file offset. pread takes its own
        // offset, so reading does not move the place where the next log line is written.
        for (ssize_t n; (n = pread(file_, buf, sizeof buf, off)) > 0; off += n) out.append(buf, n);
        return out;
    }

   private:
    int file_ = -1;
    int saved_ = -1;
};

// Sets the log level for one scope and puts the earlier one back, so a test cannot change what
// later tests log.
class LogLevel {
   public:
    // The old level is read in the initializer, before the body overwrites it.
    explicit LogLevel(log_level_t level) : saved_(log_get_level()) { log_set_level(level); }
    ~LogLevel() { log_set_level(saved_); }

   private:
    log_level_t saved_;
};

// The defaults are short, 100 ms between passes and 500 ms per probe, to keep thread tests quick.
// The path is empty unless a test gives one.
healthcheck_config_t hc_config(bool enabled, uint32_t interval_ms = 100, int32_t timeout_ms = 500,
                               const char *path = "") {
    healthcheck_config_t hc{};
    snprintf(hc.path, sizeof hc.path, "%s", path);
    hc.interval_ms = interval_ms;
    hc.timeout_ms = timeout_ms;
    hc.enabled = enabled;
    return hc;
}

// A configuration on the heap (it is large), destroyed with its pools.
class Config {
   public:
    // The value-initialized structure is zeroed before proxy_init gets it.
    Config() : cfg_(new proxy_config_t()) { proxy_init(cfg_.get()); }
    ~Config() { proxy_config_destroy(cfg_.get()); }
    proxy_config_t *get() { return cfg_.get(); }
    // Adds one backend and returns a pointer to it inside the configuration. Calling it twice with
    // the same prefix puts two backends in one rule, which the tests use to have one thread serve
    // several. The pointer is valid only while this Config lives.
    proxy_backend_t *add(const char *prefix, const std::string &url,
                         const healthcheck_config_t *hc = nullptr) {
        EXPECT_EQ(1, proxy_add_rule(cfg_.get(), prefix, url.c_str(), 1, 1, hc));
        proxy_rule_t *rule = nullptr;
        for (size_t i = 0; i < cfg_->rule_count; ++i) {
            if (strcmp(cfg_->rules[i].prefix, prefix) == 0) rule = &cfg_->rules[i];
        }
        // The newest backend is the last in its rule. Null comes back when no rule has the prefix,
        // as after a failed add.
        return rule ? &rule->backends[rule->backend_count - 1] : nullptr;
    }

   private:
    std::unique_ptr<proxy_config_t> cfg_;
};

std::string local_url(uint16_t port, const char *scheme = "http") {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
}

// Stops the checker threads however the test ends. Declare it after the
// configuration and servers it uses, so it goes first.
class Checker {
   public:
    // May run after a test has already called stop, so stopping has to be repeatable;
    // StopEndsWithinASliceAndMayRepeat checks that it is.
    ~Checker() { stop(); }
    void stop() { healthcheck_stop(&mgr); }
    // Value-initialized, so stopping a manager that was never started finds zero threads.
    healthcheck_manager_t mgr{};
};

// Takes a snapshot through the proxy's own accessor instead of reading the backend's fields, which
// checker threads may be writing at that moment.
proxy_backend_status_t status(proxy_backend_t *b) {
    proxy_backend_status_t st{};
    proxy_backend_status(b, &st);
    return st;
}

// Polls every 10 ms instead of sleeping for a guessed time. The condition is tried at least once,
// even with a limit of 0, and a true result counts even if it arrives just after the limit.
bool wait_until(const std::function<bool()> &pred, int timeout_ms = 5000) {
    auto t0 = Clock::now();
    while (!pred()) {
        if (ms_since(t0) > timeout_ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The handler keeps its own copy of the text, because it runs on a server thread after this
// function has returned.
TestServer::Handler answer_with(std::string text) {
    return [text](int fd) {
        // The request is read before answering: if a connection is closed with input still unread,
        // TCP may reset it and the answer can be lost.
        tarvel_test::read_head(fd, 2000);
        tarvel_test::write_all(fd, text);
    };
}

// The reason phrase is a bare "X", because the verdict must rest on the number alone.
std::string status_answer(int code) {
    return "HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Length: 0\r\n\r\n";
}

// ---- status parsing ----

TEST(HealthcheckParseStatus, ReadsOnlyTheThreeDigitsAfterTheVersion) {
    struct Case {
        const char *name;
        std::string data;
        int code;
    };
    // The shortest valid input is twelve bytes: eight for "HTTP/1.1", one separator and three
    // digits. "HTTP/1.1 204" gives 204, while "HTTP/1.1 20" gives -1. The separator is loose, as a
    // tab or none at all is accepted, and a fourth digit is ignored, so "2000" gives 200. Only
    // versions 1.0 and 1.1 in upper case pass.
    const Case cases[] = {
        {"200 with headers", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200},
        {"404", "HTTP/1.1 404 Not Found\r\n\r\n", 404},
        {"1.0 500", "HTTP/1.0 500 Internal Server Error\r\n\r\n", 500},
        {"100", "HTTP/1.1 100 Continue\r\n\r\n", 100},
        {"302", "HTTP/1.1 302 Found\r\n\r\n", 302},
        {"503", "HTTP/1.1 503 Service Unavailable\r\n\r\n", 503},
        {"exactly twelve", "HTTP/1.1 204", 204},
        {"eleven bytes", "HTTP/1.1 20", -1},
        {"empty", "", -1},
        {"ssh banner", "SSH-2.0-OpenSSH_9.2p1\r\n", -1},
        {"letters", "HTTP/1.1 abc OK\r\n\r\n", -1},
        {"tab", "HTTP/1.1\t201 Created\r\n", 201},
        {"no blank", "HTTP/1.1200 OK\r\n", 200},
        {"four digits", "HTTP/1.1 2000 OK\r\n", 200},
        {"lower case", "http/1.1 200 OK\r\n", -1},
        {"http/2", "HTTP/2 200 OK\r\n\r\n", -1},
        {"http/1.2", "HTTP/1.2 200 OK\r\n", -1},
        {"blanks to the end", "HTTP/1.1          ", -1},
        {"two digits after blanks", "HTTP/1.1    20", -1},
        {"digit then letter", "HTTP/1.1 2x0 OK\r\n", -1},
        {"nul inside",
         std::string("HTTP/1.1 2\0"
                     "0 OK\r\n",
                     16),
         -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Pointer and length are passed separately so that the case with an embedded NUL reaches
        // the parser whole. Its literal is split after \0 because a digit right behind would be
        // read as part of the octal escape.
        EXPECT_EQ(c.code, healthcheck_parse_status(c.data.data(), c.data.size()));
    }
}

TEST(HealthcheckParseStatus, LooksNoFurtherThanLen) {
    const char data[] = "HTTP/1.1 200 OK";
    // The array holds a full status line, but eleven bytes end after "20". Reading the third digit
    // from beyond len would wrongly give 200.
    EXPECT_EQ(-1, healthcheck_parse_status(data, 11));
    EXPECT_EQ(200, healthcheck_parse_status(data, 12));
    // Blanks that fill exactly len leave no digits, whatever follows.
    EXPECT_EQ(-1, healthcheck_parse_status("HTTP/1.1    200", 12));
}

// ---- request ----

TEST(HealthcheckBuildRequest, WritesTheFixedProbeRequest) {
    struct Case {
        const char *host;
        uint16_t port;
        const char *path;
        const char *want;
    };
    // An empty path and a null path both become /health. The port is written even when it is 80,
    // and a query string passes through unchanged.
    const Case cases[] = {
        {"127.0.0.1", 5000, "",
         "GET /health HTTP/1.1\r\nHost: 127.0.0.1:5000\r\nConnection: close\r\n"
         "User-Agent: Tarvel-Healthcheck/1.0\r\n\r\n"},
        {"localhost", 3000, nullptr,
         "GET /health HTTP/1.1\r\nHost: localhost:3000\r\nConnection: close\r\n"
         "User-Agent: Tarvel-Healthcheck/1.0\r\n\r\n"},
        {"api.example.com", 8080, "/ready",
         "GET /ready HTTP/1.1\r\nHost: api.example.com:8080\r\nConnection: close\r\n"
         "User-Agent: Tarvel-Healthcheck/1.0\r\n\r\n"},
        {"web", 80, "/h?x=1",
         "GET /h?x=1 HTTP/1.1\r\nHost: web:80\r\nConnection: close\r\n"
         "User-Agent: Tarvel-Healthcheck/1.0\r\n\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host);
        proxy_backend_t b{};
        snprintf(b.host, sizeof b.host, "%s", c.host);
        b.port = c.port;
        char buf[1024];
        int n = healthcheck_build_request(&b, c.path, buf, sizeof buf);
        EXPECT_EQ(std::string(c.want), buf);
        // The return value is the length without the terminating NUL, so a caller can send exactly
        // that many bytes.
        EXPECT_EQ(static_cast<int>(strlen(c.want)), n);
    }
}

TEST(HealthcheckBuildRequest, LongestHostAndPathAreNotCut) {
    proxy_backend_t b{};
    // Host and path are 255 characters each and the port has five digits, the largest request this
    // test expects to fit.
    std::string host(255, 'h');
    std::string path = "/" + std::string(254, 'p');
    snprintf(b.host, sizeof b.host, "%s", host.c_str());
    b.port = 65535;
    char buf[1024];
    int n = healthcheck_build_request(&b, path.c_str(), buf, sizeof buf);
    std::string want = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                       ":65535\r\nConnection: close\r\nUser-Agent: Tarvel-Healthcheck/1.0\r\n\r\n";
    // The fixed text is 81 bytes, so the whole is 81 + 255 + 255 + 5 = 596, well within the
    // 1024-byte buffer. The check guards the test's own expected string.
    EXPECT_EQ(81u + 255 + 255 + 5, want.size());
    EXPECT_EQ(want, buf);
    EXPECT_EQ(static_cast<int>(want.size()), n);
    // A buffer too small gets nothing rather than a cut request.
    EXPECT_EQ(-1, healthcheck_build_request(&b, path.c_str(), buf, 100));
    EXPECT_STREQ("", buf);
}

// ---- probe ----

TEST(HealthcheckProbe, JudgesTheFirstAnswer) {
    // At debug level the line reporting each single verdict is let through, and the cases below
    // compare it.
    LogLevel level(LOG_LEVEL_DEBUG);
    const std::string ssh = "SSH-2.0-OpenSSH_9.2p1\r\n";
    struct Case {
        const char *name;
        TestServer::Handler handler;  // null: nothing listens
        bool healthy;
        const char *line;  // %d is the port
    };
    // The cases 199, 299 and 300 pin the healthy range to 200 through 299, so a redirect counts as
    // unhealthy. Bytes that are no status line are logged as HTTP -1, which differs from no bytes
    // at all, logged as no answer, and from a refused connection.
    const Case cases[] = {
        {"200", answer_with("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), true,
         "[hc] 127.0.0.1:%d -> HTTP 200 (healthy)"},
        {"299", answer_with(status_answer(299)), true, "[hc] 127.0.0.1:%d -> HTTP 299 (healthy)"},
        {"199", answer_with(status_answer(199)), false,
         "[hc] 127.0.0.1:%d -> HTTP 199 (unhealthy)"},
        {"300", answer_with(status_answer(300)), false,
         "[hc] 127.0.0.1:%d -> HTTP 300 (unhealthy)"},
        {"404", answer_with(status_answer(404)), false,
         "[hc] 127.0.0.1:%d -> HTTP 404 (unhealthy)"},
        {"503", answer_with(status_answer(503)), false,
         "[hc] 127.0.0.1:%d -> HTTP 503 (unhealthy)"},
        {"ssh banner",
         [ssh](int fd) {
             // Speaks first, as an SSH server does, without waiting for the request. It then keeps
             // reading, so the connection stays open while the probe judges the banner.
             tarvel_test::write_all(fd, ssh);
             tarvel_test::read_all(fd, 2000);
         },
         false, "[hc] 127.0.0.1:%d -> HTTP -1 (unhealthy)"},
        {"accepts and closes",
         [](int fd) {
             tarvel_test::read_head(fd, 2000);
             shutdown(fd, SHUT_RDWR);
         },
         false, "[hc] 无响应: 127.0.0.1:%d"},
        {"closed port", nullptr, false, "[hc] 连接失败: 127.0.0.1:%d"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<TestServer> server;
        // Starts from a port where nothing listens; a case with a handler replaces it with the
        // server's port.
        uint16_t port = tarvel_test::closed_port();
        if (c.handler) {
            server = std::make_unique<TestServer>(c.handler);
            port = server->port();
        }
        Config cfg;
        proxy_backend_t *b = cfg.add("/", local_url(port));
        // The capture starts after the backend is added, so it holds only what the probe logs.
        StderrCapture log;
        EXPECT_EQ(c.healthy, healthcheck_probe_once(b, 2000));
        EXPECT_NE(std::string::npos, log.text().find(fmt(c.line, port))) << log.text();
        // The verdict is only returned, never recorded.
        proxy_backend_status_t st = status(b);
        EXPECT_TRUE(st.healthy);
        EXPECT_EQ(0, st.consecutive_failures);
        EXPECT_EQ(0, st.last_check);
    }
}

TEST(HealthcheckProbe, SaysWhyAProbeFailed) {
    struct Case {
        const char *name;
        TestServer::Handler handler;  // null: nothing listens
        int outcome;
        const char *cause;
    };
    // Every kind of failure has its own outcome and a readable cause. The time-out text names the
    // limit that was passed in, here 300 ms.
    const Case cases[] = {
        {"200", answer_with(status_answer(200)), PROXY_CHECK_OK, ""},
        {"503", answer_with(status_answer(503)), PROXY_CHECK_STATUS, "status 503"},
        {"no status line", answer_with("SSH-2.0-OpenSSH_9.2p1\r\n"), PROXY_CHECK_STATUS,
         "no status line"},
        {"silent",
         [](int fd) {
             // Takes the request, then holds the connection open for longer than the probe's 300
             // ms. The probe must end by its own limit and not because the peer closed.
             tarvel_test::read_head(fd, 2000);
             tarvel_test::read_all(fd, 2000);
         },
         PROXY_CHECK_TIMEOUT, "time-out after 300 ms"},
        {"accepts and closes",
         [](int fd) {
             tarvel_test::read_head(fd, 2000);
             // Closing right after the request gives an error at once, which must not be reported
             // as a time-out.
             shutdown(fd, SHUT_RDWR);
         },
         PROXY_CHECK_ERROR, "closed without an answer"},
        {"closed port", nullptr, PROXY_CHECK_CONNECT, "connection refused"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<TestServer> server;
        uint16_t port = tarvel_test::closed_port();
        if (c.handler) {
            server = std::make_unique<TestServer>(c.handler);
            port = server->port();
        }
        Config cfg;
        proxy_backend_t *b = cfg.add("/", local_url(port));
        healthcheck_probe_t probe{};
        // The returned flag and the recorded outcome must agree: true only together with
        // PROXY_CHECK_OK.
        EXPECT_EQ(c.outcome == PROXY_CHECK_OK,
                  healthcheck_probe_backend_why(b, "/health", 300, &probe));
        EXPECT_EQ(probe.outcome, c.outcome);
        EXPECT_STREQ(probe.cause, c.cause);
    }
}

TEST(HealthcheckProbe, UnresolvableHostLogsLookupThenConnect) {
    LogLevel level(LOG_LEVEL_DEBUG);
    Config cfg;
    // The .invalid domain is reserved and does not resolve, so the test needs no particular DNS
    // setup.
    proxy_backend_t *b = cfg.add("/", "http://no-such-host.invalid:8080");
    StderrCapture log;
    EXPECT_FALSE(healthcheck_probe_once(b, 500));
    std::string text = log.text();
    // The newline in the needle shows that the lookup line names the host alone, while the connect
    // line below carries the port as well.
    size_t lookup = text.find("[hc] 无法解析主机: no-such-host.invalid\n");
    size_t connect = text.find("[hc] 连接失败: no-such-host.invalid:8080\n");
    // Both must be found before their positions are compared, since npos is the largest value and
    // would make the order meaningless.
    ASSERT_NE(std::string::npos, lookup) << text;
    ASSERT_NE(std::string::npos, connect) << text;
    EXPECT_LT(lookup, connect);
}

TEST(HealthcheckProbe, SendsTheWholeRequestEvenForTheLongestPath) {
    // The handler runs on a server thread while the test body reads the result, so seen is touched
    // only under this lock.
    std::mutex mu;
    std::string seen;
    TestServer server([&](int fd) {
        std::string head = tarvel_test::read_head(fd, 2000);
        {
            std::lock_guard<std::mutex> lock(mu);
            seen = head;
        }
        tarvel_test::write_all(fd, status_answer(200));
    });
    Config cfg;
    proxy_backend_t *b = cfg.add("/", local_url(server.port()));
    // One slash and 254 letters make 255 characters, the same length the request builder is tested
    // with.
    std::string path = "/" + std::string(254, 'p');
    EXPECT_TRUE(healthcheck_probe_backend(b, path.c_str(), 2000));
    char want[1024];
    // The expected bytes come from the builder itself. Its format is tested elsewhere, so this
    // test fails only if the probe sends something different or cuts it short.
    ASSERT_GT(healthcheck_build_request(b, path.c_str(), want, sizeof want), 0);
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(std::string(want), seen);
}

TEST(HealthcheckProbe, SilentBackendFailsAfterTheTimeLimit) {
    LogLevel level(LOG_LEVEL_DEBUG);
    // Reads for up to 10 seconds without answering, longer than either limit below, so the probe
    // has to give up by itself.
    TestServer server([](int fd) { tarvel_test::read_all(fd, 10000); });
    Config cfg;
    proxy_backend_t *b = cfg.add("/", local_url(server.port()));
    struct Case {
        int timeout_ms;
        int64_t at_least_ms;
    };
    // A negative limit must not wait without end: it stands for 2000 ms.
    const Case cases[] = {{200, 190}, {-1, 1990}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.timeout_ms);
        StderrCapture log;
        auto t0 = Clock::now();
        EXPECT_FALSE(healthcheck_probe_once(b, c.timeout_ms));
        int64_t took = ms_since(t0);
        EXPECT_GE(took, c.at_least_ms);
        // A generous upper bound: it catches a wait that does not end without failing on a slow
        // machine.
        EXPECT_LT(took, 10000);
        EXPECT_NE(std::string::npos,
                  log.text().find(fmt("[hc] 无响应: 127.0.0.1:%d", server.port())));
    }
}

// A signal landing on the probing thread must not cut its waits short: an
// answer that comes later, within the time limit, still counts.
TEST(HealthcheckProbe, WaitsOutlastSignals) {
    TestServer server([](int fd) {
        tarvel_test::read_head(fd, 2000);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        tarvel_test::write_all(fd, status_answer(200));
    });
    Config cfg;
    proxy_backend_t *b = cfg.add("/", local_url(server.port()));
    // SIGUSR1 every few milliseconds, with a handler that restarts nothing.
    struct sigaction sa {};
    // With sa_flags left at zero there is no SA_RESTART, so a signal makes a blocked system call
    // return EINTR, which the probe must handle by waiting on.
    struct sigaction old {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, &old);
    std::atomic<bool> stop{false};
    // Taken here because pthread_self inside the lambda would name the sending thread, and the
    // signals have to hit the thread that probes.
    const pthread_t self = pthread_self();
    std::thread rain([&] {
        while (!stop.load()) {
            pthread_kill(self, SIGUSR1);
            // At one signal every 5 ms, roughly thirty arrive during the 150 ms before the server
            // answers.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    EXPECT_TRUE(healthcheck_probe_once(b, 2000));
    stop = true;
    // The sender must be gone before the old action is restored. By default SIGUSR1 ends the
    // process, so one late signal would kill the test run.
    rain.join();
    sigaction(SIGUSR1, &old, nullptr);
}

TEST(HealthcheckProbe, NullAndHttpsBackendsMakeNoConnection) {
    LogLevel level(LOG_LEVEL_DEBUG);
    TestServer server(answer_with(status_answer(200)));
    Config cfg;
    proxy_backend_t *up = cfg.add("/a", local_url(server.port(), "https"));
    proxy_backend_t *down = cfg.add("/b", local_url(server.port(), "https"));
    // The two backends differ only in this flag. Writing it directly is fine here because no
    // checker thread is running.
    down->healthy = false;
    StderrCapture log;
    EXPECT_FALSE(healthcheck_probe_once(nullptr, 100));
    EXPECT_EQ("", log.text());
    // For an https backend the plain probe returns the flag already stored, so one call gives true
    // and the other false against the same server.
    EXPECT_TRUE(healthcheck_probe_once(up, 100));
    EXPECT_FALSE(healthcheck_probe_once(down, 100));
    // Each of the two https calls logs one skip line; the null call logged nothing.
    EXPECT_EQ(2u,
              count_of(log.text(), fmt("[hc] 跳过 HTTPS 后端探测: 127.0.0.1:%d", server.port())));
    EXPECT_EQ(0, server.accepts());
    EXPECT_EQ(0, status(up).last_check);
}

// ---- health state ----

TEST(HealthcheckState, PassiveAndActiveOutcomesShareOneRule) {
    LogLevel level(LOG_LEVEL_INFO);
    Config cfg;
    proxy_backend_t *b = cfg.add("/", "http://127.0.0.1:9");
    const std::string down_hc = "[hc] 后端标记不健康: 127.0.0.1:9 (连续失败 3 次)";
    const std::string down = "后端标记不健康: 127.0.0.1:9 (连续失败 3 次)";
    const std::string up_hc = "[hc] 后端恢复健康: 127.0.0.1:9";
    const std::string up = "后端恢复健康: 127.0.0.1:9";
    struct Step {
        bool active;
        bool success;
        bool healthy;
        int failures;
        int successes;
        std::string line;  // empty: no line at all
    };
    // Three failures in a row mark the backend down and two successes in a row bring it back; an
    // opposite outcome restarts the count. In the first steps the failures go 1, 2, a success
    // resets them to 0, and then 1, 2, 3 takes it down. The wording comes from whichever call
    // crosses the threshold: there a passive one, so the line lacks the "[hc] " prefix. Further
    // outcomes on the same side log nothing.
    const Step steps[] = {
        {false, false, true, 1, 0, ""},      {true, false, true, 2, 0, ""},
        {false, true, true, 0, 1, ""},       {true, false, true, 1, 0, ""},
        {true, false, true, 2, 0, ""},       {false, false, false, 3, 0, down},
        {true, false, false, 4, 0, ""},      {true, true, false, 0, 1, ""},
        {false, false, false, 1, 0, ""},     {false, true, false, 0, 1, ""},
        {true, true, true, 0, 2, up_hc},     {true, true, true, 0, 3, ""},
        {true, false, true, 1, 0, ""},       {false, false, true, 2, 0, ""},
        {true, false, false, 3, 0, down_hc}, {false, true, false, 0, 1, ""},
        {false, true, true, 0, 2, up},
    };
    int i = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE(++i);
        // A fresh capture for each step ties a log line to the very step that caused it.
        StderrCapture log;
        // The stored time has whole seconds, so the test brackets it with readings before and
        // after the call.
        time_t before = time(nullptr);
        if (s.active) {
            healthcheck_update_state(b, s.success);
        } else {
            proxy_update_health(b, s.success);
        }
        time_t after = time(nullptr);
        proxy_backend_status_t st = status(b);
        EXPECT_EQ(s.healthy, st.healthy);
        EXPECT_EQ(s.failures, st.consecutive_failures);
        EXPECT_EQ(s.successes, st.consecutive_successes);
        EXPECT_GE(st.last_check, before);
        EXPECT_LE(st.last_check, after);
        std::string text = log.text();
        if (s.line.empty()) {
            EXPECT_EQ("", text);
        } else {
            EXPECT_NE(std::string::npos, text.find(s.line)) << text;
            EXPECT_EQ(1u, count_of(text, "\n"));
            // The plain text is also contained in the prefixed one, so finding it does not tell
            // the two apart. The prefix is therefore compared separately.
            bool from_checker = s.line.rfind("[hc] ", 0) == 0;
            EXPECT_EQ(from_checker, text.find("[hc] ") != std::string::npos) << text;
        }
    }
}

TEST(HealthcheckState, ConcurrentUpdatesActAsSomeSerialOrder) {
    LogLevel level(LOG_LEVEL_INFO);
    Config cfg;
    proxy_backend_t *b = cfg.add("/", "http://127.0.0.1:9");
    constexpr int kPerThread = 400;
    // Every snapshot must be a state some serial order could reach.
    auto consistent = [](const proxy_backend_status_t &st) {
        bool one_run = st.consecutive_failures == 0 || st.consecutive_successes == 0;
        bool fits_flag = st.healthy ? st.consecutive_failures < 3 : st.consecutive_successes < 2;
        return one_run && fits_flag && st.consecutive_failures >= 0 &&
               st.consecutive_successes >= 0;
    };
    struct Run {
        const char *name;
        std::function<bool(int thread, int i)> outcome;
    };
    // In the interleaved run, thread t changes its outcome every t + 1 calls: thread 0 alternates
    // each time, thread 3 sends four of a kind. The threads thus keep breaking up each other's
    // runs.
    const Run runs[] = {
        {"failures only", [](int, int) { return false; }},
        {"interleaved", [](int t, int i) { return (i / (t + 1)) % 2 == 0; }},
    };
    for (const Run &run : runs) {
        SCOPED_TRACE(run.name);
        // Two successes are enough to recover from any state, so each run starts healthy whatever
        // the one before left behind.
        proxy_update_health(b, true);
        proxy_update_health(b, true);
        ASSERT_TRUE(status(b).healthy);
        StderrCapture log;
        std::atomic<bool> done{false};
        std::atomic<int> bad_snapshots{0};
        {
            // The scopes fix the order of ending, as a jthread joins when destroyed. The writers
            // finish with the inner scope, then done is set, and then the reader is joined.
            // Leaving this scope without setting done would block forever on the reader.
            std::vector<std::jthread> threads;
            threads.emplace_back([&] {
                while (!done.load()) {
                    if (!consistent(status(b))) bad_snapshots.fetch_add(1);
                }
            });
            {
                std::vector<std::jthread> writers;
                for (int t = 0; t < 4; ++t) {
                    writers.emplace_back([&, t] {
                        for (int i = 0; i < kPerThread; ++i) {
                            bool ok = run.outcome(t, i);
                            // Even threads use the checker's entry and odd ones the proxy's, so
                            // both paths compete for the same backend.
                            if (t % 2 == 0) {
                                healthcheck_update_state(b, ok);
                            } else {
                                proxy_update_health(b, ok);
                            }
                        }
                    });
                }
            }
            done.store(true);
        }
        proxy_backend_status_t st = status(b);
        EXPECT_EQ(0, bad_snapshots.load());
        EXPECT_TRUE(consistent(st));
        std::string text = log.text();
        size_t downs = count_of(text, "后端标记不健康");
        size_t ups = count_of(text, "后端恢复健康");
        // Starting healthy, falls and recoveries alternate.
        EXPECT_EQ(st.healthy ? downs : downs - 1, ups);
        if (std::string(run.name) == "failures only") {
            // Four threads with 400 failures each must give exactly 1600; a lower number would
            // mean that updates were lost. Only the call that reached the third failure may log
            // the fall.
            EXPECT_EQ(4 * kPerThread, st.consecutive_failures);
            EXPECT_FALSE(st.healthy);
            EXPECT_EQ(1u, downs);
        }
    }
}

// ---- probes over TLS ----

// A TLS server answering each request with text, noting the server name
// each connection asked for.
class TlsAnswer {
   public:
    // The handler captures this, so the object has to stay at one address; the mutex member
    // already rules out copying and moving.
    TlsAnswer(const tarvel_test::TestPki::Leaf &leaf, std::string text, bool ipv6 = false)
        : server_(
              tarvel_test::make_server_ctx(leaf),
              [this, text](SSL *ssl, int) {
                  const char *sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
                  {
                      std::lock_guard<std::mutex> lock(mu_);
                      // A client that sends no server name yields a null pointer here, which is
                      // noted as an empty string.
                      sni_ = sni ? sni : "";
                      head_ = tarvel_test::ssl_read_head(ssl);
                  }
                  // An empty text means no answer: the loop drains input until the client closes
                  // or an error occurs, which keeps the connection open until the probe gives up.
                  if (text.empty()) {
                      char buf[256];
                      while (SSL_read(ssl, buf, sizeof buf) > 0) {
                      }
                      return;
                  }
                  tarvel_test::ssl_write_all(ssl, text);
              },
              ipv6) {}
    uint16_t port() const { return server_.port(); }
    int handshakes() const { return server_.handshakes(); }
    std::string sni() {
        std::lock_guard<std::mutex> lock(mu_);
        return sni_;
    }
    std::string head() {
        std::lock_guard<std::mutex> lock(mu_);
        return head_;
    }

   private:
    std::mutex mu_;
    std::string sni_, head_;
    tarvel_test::TlsServer server_;  // last: its threads use the members above
};

TEST(HealthcheckProbeTls, JudgesTheAnswerOfAVerifiedBackend) {
    const tarvel_test::TestPki::Leaf &leaf = tarvel_test::local_leaf();  // trusted from here on
    tarvel_test::TestPki stranger;
    ASSERT_TRUE(stranger.ok());
    const tarvel_test::TestPki::Leaf untrusted =
        stranger.issue("localhost", "DNS:localhost,IP:127.0.0.1");
    const bool v6 = tarvel_test::ipv6_loopback_available();
    // Two refusals are kept apart: a matching name from an unknown issuer, and a trusted issuer
    // with an address the certificate does not list. Both end as a failed connect, not as a bad
    // status.
    struct Case {
        const char *name;
        const tarvel_test::TestPki::Leaf *leaf;  // null: a plain server that stays silent
        std::string answer;                      // empty: none
        std::string host;                        // the backend's, port added
        bool ipv6;
        int outcome;
        const char *cause;  // its beginning
    } cases[] = {
        {"200 by name", &leaf, status_answer(200), "localhost", false, PROXY_CHECK_OK, ""},
        {"200 by address", &leaf, status_answer(200), "127.0.0.1", false, PROXY_CHECK_OK, ""},
        {"503", &leaf, status_answer(503), "127.0.0.1", false, PROXY_CHECK_STATUS, "status 503"},
        {"no answer", &leaf, "", "127.0.0.1", false, PROXY_CHECK_TIMEOUT, "time-out after 300 ms"},
        {"certificate of an unknown CA", &untrusted, status_answer(200), "localhost", false,
         PROXY_CHECK_CONNECT, "TLS handshake failed: "},
        {"address not in the certificate", &leaf, status_answer(200), "[::1]", true,
         PROXY_CHECK_CONNECT, "TLS handshake failed: "},
        {"no handshake", nullptr, "", "127.0.0.1", false, PROXY_CHECK_TIMEOUT,
         "time-out after 300 ms"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The ::1 case is passed over on machines without IPv6 loopback.
        if (c.ipv6 && !v6) continue;
        std::unique_ptr<TlsAnswer> tls;
        std::unique_ptr<TestServer> silent;
        uint16_t port;
        if (c.leaf) {
            tls = std::make_unique<TlsAnswer>(*c.leaf, c.answer, c.ipv6);
            port = tls->port();
        } else {
            // Accepts the TCP connection but sends no TLS bytes, so the time limit has to cover
            // the handshake as well as the answer.
            silent = std::make_unique<TestServer>([](int fd) { tarvel_test::read_all(fd, 3000); });
            port = silent->port();
        }
        Config cfg;
        proxy_backend_t *b = cfg.add("/", "https://" + c.host + ":" + std::to_string(port));
        healthcheck_probe_t probe{};
        const auto t0 = Clock::now();
        EXPECT_EQ(c.outcome == PROXY_CHECK_OK, healthcheck_probe_tls_why(b, "/ready", 300, &probe));
        EXPECT_LT(ms_since(t0), 2000);
        EXPECT_EQ(probe.outcome, c.outcome);
        // Only the beginning is compared, because a handshake failure goes on with details that
        // vary.
        EXPECT_EQ(std::string(probe.cause).rfind(c.cause, 0), 0u) << probe.cause;
        // Only in these cases did a request get through, so only here is there a head to compare.
        if (c.outcome == PROXY_CHECK_OK || c.outcome == PROXY_CHECK_STATUS) {
            char want[1024];
            healthcheck_build_request(b, "/ready", want, sizeof want);
            EXPECT_EQ(tls->head(), want);
            EXPECT_EQ(tls->sni(), c.host == "localhost" ? "localhost" : "");
        }
        // The plain entry still never contacts an https backend.
        if (tls) {
            const int before = tls->handshakes();
            // Returns the stored flag, which is still healthy after a single probe, even a failed
            // one. The unchanged handshake count shows that no connection was completed.
            EXPECT_TRUE(healthcheck_probe_once(b, 300));
            EXPECT_EQ(tls->handshakes(), before);
        }
    }
}

// The checker threads the gateway starts probe https backends over TLS and
// record what they find; the plain ones as before.
TEST(HealthcheckChecker, TlsThreadsProbeHttpsBackends) {
    LogLevel level(LOG_LEVEL_INFO);
    const tarvel_test::TestPki::Leaf &leaf = tarvel_test::local_leaf();
    TlsAnswer up(leaf, status_answer(200)), sick(leaf, status_answer(503));
    TestServer plain(answer_with(status_answer(200)));
    Config cfg;
    healthcheck_config_t on = hc_config(true, 50, 500);
    // The three backends share the prefix "/", so they form one rule and a single thread probes
    // them all.
    proxy_backend_t *u = cfg.add("/", local_url(up.port(), "https"), &on);
    proxy_backend_t *s = cfg.add("/", local_url(sick.port(), "https"), &on);
    proxy_backend_t *p = cfg.add("/", local_url(plain.port()), &on);
    StderrCapture log;
    {
        Checker checker;
        ASSERT_TRUE(healthcheck_start_tls(&checker.mgr, cfg.get()));
        EXPECT_EQ(1u, checker.mgr.thread_count);
        // Waits for the failing backend to fall and for the other two to collect three successes,
        // which shows that a bad neighbour does not hold up the rest of the rule.
        EXPECT_TRUE(wait_until([&] {
            return !status(s).healthy && status(u).consecutive_successes >= 3 &&
                   status(p).consecutive_successes >= 3;
        }));
    }
    // Read after the checker has stopped at the end of the scope, so the figures no longer move.
    const proxy_backend_status_t su = status(u), ss = status(s);
    EXPECT_TRUE(su.healthy);
    EXPECT_GE(su.checks[PROXY_CHECK_OK], 3u);
    EXPECT_EQ(su.checks[PROXY_CHECK_STATUS], 0u);
    EXPECT_FALSE(ss.healthy);
    EXPECT_GE(ss.consecutive_failures, 3);
    EXPECT_GE(ss.checks[PROXY_CHECK_STATUS], 3u);
    EXPECT_GE(up.handshakes(), 3);
    EXPECT_GE(plain.accepts(), 3);
    const std::string text = log.text();
    EXPECT_NE(std::string::npos,
              text.find(fmt("[hc] 后端标记不健康: 127.0.0.1:%d (连续失败 3 次)", sick.port())));
    EXPECT_EQ(std::string::npos, text.find("跳过 HTTPS"));
}

// ---- checker threads ----

TEST(HealthcheckChecker, NullArgumentsAndRulesWithoutChecks) {
    LogLevel level(LOG_LEVEL_INFO);
    TestServer server(answer_with(status_answer(200)));
    Config cfg;
    Checker checker;
    EXPECT_FALSE(healthcheck_start(nullptr, cfg.get()));
    EXPECT_FALSE(healthcheck_start(&checker.mgr, nullptr));
    healthcheck_stop(nullptr);
    {
        StderrCapture log;
        // A configuration without rules is no error: the start succeeds with zero threads.
        EXPECT_TRUE(healthcheck_start(&checker.mgr, cfg.get()));
        EXPECT_EQ(0u, checker.mgr.thread_count);
        EXPECT_NE(std::string::npos, log.text().find("[hc] 已启动 0 个探测线程"));
        checker.stop();
    }
    healthcheck_config_t off = hc_config(false);
    proxy_backend_t *b = cfg.add("/off", local_url(server.port()), &off);
    // The rule has two backends and neither is enabled, so no thread is made for it.
    cfg.add("/off", local_url(server.port()), &off);
    EXPECT_TRUE(healthcheck_start(&checker.mgr, cfg.get()));
    EXPECT_EQ(0u, checker.mgr.thread_count);
    checker.stop();
    EXPECT_EQ(0, server.accepts());
    EXPECT_EQ(0, status(b).last_check);
}

TEST(HealthcheckChecker, FirstBackendPacesEvenWhenNotChecked) {
    TestServer unchecked(answer_with(status_answer(200)));
    TestServer checked(answer_with(status_answer(200)));
    Config cfg;
    // With the second backend's interval the second pass would never come.
    healthcheck_config_t off = hc_config(false, 100);
    healthcheck_config_t on = hc_config(true, 600000);
    proxy_backend_t *first = cfg.add("/", local_url(unchecked.port()), &off);
    proxy_backend_t *second = cfg.add("/", local_url(checked.port()), &on);
    Checker checker;
    ASSERT_TRUE(healthcheck_start(&checker.mgr, cfg.get()));
    EXPECT_EQ(1u, checker.mgr.thread_count);
    EXPECT_TRUE(wait_until([&] { return status(second).consecutive_successes >= 3; }));
    checker.stop();
    EXPECT_GE(checked.accepts(), 3);
    EXPECT_EQ(0, unchecked.accepts());
    proxy_backend_status_t st = status(first);
    // Being skipped is not an outcome: the time of the last check and both counters stay at zero.
    EXPECT_EQ(0, st.last_check);
    EXPECT_EQ(0, st.consecutive_successes);
    EXPECT_EQ(0, st.consecutive_failures);
}

TEST(HealthcheckChecker, EightRulesGetEightThreads) {
    LogLevel level(LOG_LEVEL_INFO);
    Config cfg;
    healthcheck_config_t on = hc_config(true, 100);
    std::vector<proxy_backend_t *> backends;
    // Fills the rule table to PROXY_MAX_RULES. The expectations below say 8, so a change of that
    // constant has to be followed here.
    for (int i = 0; i < PROXY_MAX_RULES; ++i) {
        std::string prefix = "/r" + std::to_string(i);
        // Nothing needs to listen on this port. The plain checker does not connect to https
        // backends and records their healthy flag as a success.
        backends.push_back(cfg.add(prefix.c_str(), "https://127.0.0.1:9", &on));
    }
    StderrCapture log;
    {
        Checker checker;
        ASSERT_TRUE(healthcheck_start(&checker.mgr, cfg.get()));
        EXPECT_EQ(8u, checker.mgr.thread_count);
        EXPECT_TRUE(wait_until([&] {
            for (proxy_backend_t *b : backends) {
                if (status(b).consecutive_successes < 1) return false;
            }
            return true;
        }));
    }
    // The exit lines appear only as the threads end, so the log is read after the checker's scope
    // has closed.
    std::string text = log.text();
    EXPECT_NE(std::string::npos, text.find("[hc] 已启动 8 个探测线程"));
    EXPECT_EQ(std::string::npos, text.find("规则数超过上限"));
    // This text closes the start line of a thread, which states its number of backends, so it must
    // appear once for each rule.
    EXPECT_EQ(8u, count_of(text, " 后端)"));
    EXPECT_EQ(8u, count_of(text, "[hc] 探测线程退出: /r"));
}

TEST(HealthcheckChecker, HttpsBackendRecordsItsOwnFlag) {
    LogLevel level(LOG_LEVEL_DEBUG);
    TestServer server(answer_with(status_answer(200)));
    Config cfg;
    healthcheck_config_t on = hc_config(true, 100);
    proxy_backend_t *up = cfg.add("/", local_url(server.port(), "https"), &on);
    proxy_backend_t *down = cfg.add("/", local_url(server.port(), "https"), &on);
    // Set before the thread exists; afterwards only through the proxy.
    up->consecutive_failures = 2;
    down->healthy = false;
    down->consecutive_successes = 1;
    StderrCapture log;
    {
        Checker checker;
        ASSERT_TRUE(healthcheck_start(&checker.mgr, cfg.get()));
        EXPECT_TRUE(wait_until([&] {
            return status(up).consecutive_successes >= 2 && status(down).consecutive_failures >= 2;
        }));
    }
    proxy_backend_status_t u = status(up), d = status(down);
    EXPECT_TRUE(u.healthy);
    EXPECT_EQ(0, u.consecutive_failures);
    EXPECT_NE(0, u.last_check);
    EXPECT_FALSE(d.healthy);
    EXPECT_EQ(0, d.consecutive_successes);
    EXPECT_NE(0, d.last_check);
    EXPECT_EQ(0, server.accepts());
    // Two passes over two backends give four skip lines; more may come before the checker stops.
    EXPECT_GE(count_of(log.text(), fmt("[hc] 跳过 HTTPS 后端探测: 127.0.0.1:%d", server.port())),
              4u);
}

TEST(HealthcheckChecker, BackendGoesDownAndComesBack) {
    LogLevel level(LOG_LEVEL_INFO);
    // Switches the server between answering and hanging up while it runs. It is atomic because
    // handler threads read it as the test body writes it.
    std::atomic<bool> serving{true};
    std::mutex mu;
    std::string last_head;
    TestServer server([&](int fd) {
        std::string head = tarvel_test::read_head(fd, 2000);
        {
            std::lock_guard<std::mutex> lock(mu);
            last_head = head;
        }
        if (serving.load()) {
            tarvel_test::write_all(fd, status_answer(200));
        } else {
            shutdown(fd, SHUT_RDWR);
        }
    });
    Config cfg;
    // Time limit 0 and an empty path take the defaults.
    healthcheck_config_t on = hc_config(true, 100, 0, "");
    proxy_backend_t *b = cfg.add("/", local_url(server.port()), &on);
    StderrCapture log;
    Checker checker;
    ASSERT_TRUE(healthcheck_start(&checker.mgr, cfg.get()));
    // One success first, so the later fall starts from a backend that the checker has really
    // reached.
    EXPECT_TRUE(wait_until([&] { return status(b).consecutive_successes >= 1; }));
    serving.store(false);
    EXPECT_TRUE(wait_until([&] { return !status(b).healthy; }));
    // At least 3 and not exactly 3, since further checks may fail between the two snapshots.
    EXPECT_GE(status(b).consecutive_failures, 3);
    serving.store(true);
    EXPECT_TRUE(wait_until([&] { return status(b).healthy; }));
    checker.stop();
    std::string text = log.text();
    EXPECT_NE(std::string::npos,
              text.find(fmt("[hc] 后端标记不健康: 127.0.0.1:%d (连续失败 3 次)", server.port())));
    EXPECT_NE(std::string::npos, text.find(fmt("[hc] 后端恢复健康: 127.0.0.1:%d", server.port())));
    char want[1024];
    // The configured path was empty, so the last request seen must be the one for /health.
    healthcheck_build_request(b, "/health", want, sizeof want);
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(std::string(want), last_head);
}

// A probe that the gateway's own descriptor limit stops before it reaches
// the backend says nothing of the backend: nothing is recorded, the
// shortage is counted, and the checks go on once descriptors are back.
TEST(HealthcheckChecker, OwnDescriptorShortageIsNotHeldAgainstTheBackend) {
    LogLevel level(LOG_LEVEL_INFO);
    TestServer server(answer_with(status_answer(200)));
    Config cfg;
    healthcheck_config_t on = hc_config(true, 50, 500, "/health");
    proxy_backend_t *b = cfg.add("/", local_url(server.port()), &on);
    StderrCapture log;
    // The counter may already hold failures from earlier in the process, so the test looks at the
    // increase.
    const uint64_t before = proxy_local_failures(PROXY_LOCAL_EMFILE);
    Checker checker;
    ASSERT_TRUE(healthcheck_start(&checker.mgr, cfg.get()));
    // A success comes first, so that the shortage meets a checker that is known to work.
    ASSERT_TRUE(wait_until([&] { return status(b).consecutive_successes >= 1; }));
    const proxy_backend_status_t at_start = status(b);
    bool counted = false;
    proxy_backend_status_t during{};
    {
        tarvel_test::DescriptorShortage shortage;  // the checker's socket() fails with EMFILE
        ASSERT_TRUE(shortage.ok());
        // Three shortages are awaited because three failures in a row would mark the backend down.
        // If they were charged to it, the checks below would see that.
        counted = wait_until(
            [&] { return proxy_local_failures(PROXY_LOCAL_EMFILE) >= before + 3; });
        // Taken while descriptors are still short, before a later success could reset the failure
        // counter and hide a wrong entry.
        during = status(b);
    }
    EXPECT_TRUE(counted);
    EXPECT_TRUE(during.healthy);
    EXPECT_EQ(during.consecutive_failures, 0);
    // Compares the counts from PROXY_CHECK_STATUS upward, outcome by outcome. Successes may still
    // have been added between the first snapshot and the shortage, so they are checked separately,
    // by their growth afterwards.
    for (int k = PROXY_CHECK_STATUS; k < PROXY_CHECK_OUTCOMES; k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(during.checks[k], at_start.checks[k]);
    }
    EXPECT_TRUE(wait_until(
        [&] { return status(b).checks[PROXY_CHECK_OK] > during.checks[PROXY_CHECK_OK]; }));
    checker.stop();
    EXPECT_NE(std::string::npos, log.text().find("本机资源不足"));
}

TEST(HealthcheckChecker, StopEndsWithinASliceAndMayRepeat) {
    LogLevel level(LOG_LEVEL_INFO);
    Config cfg;
    // A long interval: stop must not wait it out.
    healthcheck_config_t on = hc_config(true, 600000, 200);
    // Both backends share the prefix "/a", which gives one thread and the "2 后端" in its start
    // line.
    cfg.add("/a", local_url(tarvel_test::closed_port()), &on);
    cfg.add("/a", "https://127.0.0.1:9", &on);
    Checker checker;
    // The second round starts the same manager again, so stop has to leave it ready for reuse.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        StderrCapture log;
        ASSERT_TRUE(healthcheck_start(&checker.mgr, cfg.get()));
        ASSERT_EQ(1u, checker.mgr.thread_count);
        // Gives the thread time to get through its first pass, so that stop most likely meets it
        // in the ten-minute wait between passes.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto t0 = Clock::now();
        checker.stop();
        EXPECT_LT(ms_since(t0), 5000);
        EXPECT_EQ(0u, checker.mgr.thread_count);
        // Stopping also clears the slot, so no pointer into the configuration remains in the
        // manager.
        EXPECT_EQ(nullptr, checker.mgr.threads[0].rule);
        EXPECT_FALSE(checker.mgr.threads[0].running.load());
        std::string text = log.text();
        EXPECT_NE(std::string::npos, text.find("[hc] 探测线程启动: /a (2 后端)"));
        EXPECT_NE(std::string::npos, text.find("[hc] 探测线程退出: /a"));
        // A second stop finds no threads and must return without touching the cleared slot's
        // state.
        checker.stop();
        EXPECT_EQ(0u, checker.mgr.thread_count);
    }
}

TEST(HealthcheckChecker, NegativeTimeLimitStaysBounded) {
    TestServer silent([](int fd) { tarvel_test::read_all(fd, 10000); });
    Config cfg;
    // A negative limit stands for 2000 ms, as in the single probe, so a pass against a silent
    // server ends with a failure instead of hanging.
    healthcheck_config_t on = hc_config(true, 100, -1);
    proxy_backend_t *b = cfg.add("/", local_url(silent.port()), &on);
    Checker checker;
    ASSERT_TRUE(healthcheck_start(&checker.mgr, cfg.get()));
    // One failure takes about 2 seconds, and 8 leave room for a slow machine. The server stays
    // silent for up to 10, so the probe's own limit has to end the wait.
    EXPECT_TRUE(wait_until([&] { return status(b).consecutive_failures >= 1; }, 8000));
}

}  // namespace
