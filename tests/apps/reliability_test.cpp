// Reliability of the built programs under faults and hostile input: backends
// that die, stall, reset, lie or present bad certificates; pooled connections
// that the backend dropped; clients that vanish, trickle or never read;
// smuggling forms, over-long heads and paths that try to leave the root.
//
// After every fault the gateway must still answer, hand each client exactly
// its own answer, and give back every descriptor and thread it took
// (counted in /proc/<pid>).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "reliability_util.h"
#include "test_process.h"

using namespace tarvel_test;

namespace {

// Both limits are handed to the gateway on its command line, and the tests derive their own waits
// from them, so a change here moves both sides together.
constexpr int kHeaderTimeoutMs = 500;
constexpr int kIoTimeoutMs = 800;

// No path or slash follows the port, which lets callers append route options straight behind it,
// as in url(port) + ",pool=1".
std::string url(uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port);
}

// The path as the backend got it (request line target).
std::string target_of(const std::string &head) {
    // For "GET /x HTTP/1.1" the spaces are at 3 and 6, so substr(4, 2) gives "/x". With no space
    // at all sp1 is npos and sp1 + 1 wraps to 0; the second find then also yields npos and the
    // test below returns the empty string.
    size_t sp1 = head.find(' ');
    size_t sp2 = head.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return "";
    return head.substr(sp1 + 1, sp2 - sp1 - 1);
}

// Extras go behind the defaults, so a test can give an option a second time, such as --io-timeout
// 10000 after 800. That relies on the program letting the later value win.
std::vector<std::string> gateway_args(std::vector<std::string> extra) {
    std::vector<std::string> args = {
        "--workers",         "2",   "--io-timeout",     std::to_string(kIoTimeoutMs),
        "--connect-timeout", "500", "--header-timeout", std::to_string(kHeaderTimeoutMs)};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// One request on a connection of its own. The default wait of 5000 ms is far above the gateway's
// 800 ms I/O time-out, so a 504 from the gateway arrives before this client gives up.
HttpResponse get(uint16_t port, const std::string &target, int timeout_ms = 5000) {
    return http_exchange(port, request_text("GET", target), false, timeout_ms);
}

// A gateway with a control route "/ok" to a backend that echoes the path it
// got. baseline() records descriptors and threads once the gateway is warm;
// expect_intact() checks that it still answers and has given everything back.
class WatchedGateway {
   public:
    // Only tarvel-gateway gets the control route and the connect and I/O time-outs. Another
    // program has no "/ok", so baseline() and expect_intact(), which both request it, must not be
    // used with it; such tests look at up() and process() instead.
    explicit WatchedGateway(std::vector<std::string> routes,
                            const std::vector<std::string> &env = {},
                            const std::string &program = "tarvel-gateway")
        : control_(
              [](const BackendRequest &req) { return http_answer(200, target_of(req.head)); }) {
        std::vector<std::string> args;
        if (program == "tarvel-gateway") {
            args = {"--route", "/ok=" + url(control_.port())};
            args.insert(args.end(), routes.begin(), routes.end());
            args = gateway_args(args);
        } else {
            args = {"--workers", "2", "--header-timeout", std::to_string(kHeaderTimeoutMs)};
            args.insert(args.end(), routes.begin(), routes.end());
        }
        // A failed start is not reported here. ASSERT macros cannot be used in a constructor, so
        // each test checks up() before it sends anything.
        proc_ = start_program(program, args, env);
    }

    // A clean stop: in sanitizer builds errors and leaks show in the exit status.
    ~WatchedGateway() { expect_clean_exit(*proc_); }
    WatchedGateway(const WatchedGateway &) = delete;
    WatchedGateway &operator=(const WatchedGateway &) = delete;

    bool up() { return proc_->port() != 0; }
    uint16_t port() { return proc_->port(); }
    pid_t pid() const { return proc_->pid(); }
    Process &process() { return *proc_; }

    // Sends one request first, so that whatever the gateway opens on its first use counts as
    // normal and not as a leak. A failing ASSERT in here ends only this method: the failure is
    // recorded, but the calling test goes on.
    void baseline() {
        HttpResponse r = get(port(), "/ok/warm");
        ASSERT_EQ(r.status, 200) << r.head << proc_->err();
        // Settled: two equal readings in a row.
        ProcStats last = proc_stats(pid());
        // Each attempt waits 100 ms and compares with the reading before it. The result of the
        // wait is ignored: if the counts are still moving after 3000 ms, the newest reading
        // becomes the baseline.
        eventually(
            [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                ProcStats now = proc_stats(pid());
                bool same = now.fds == last.fds && now.threads == last.threads;
                last = now;
                return same;
            },
            3000);
        base_ = last;
        // A running process has descriptors open, so a count of 0 means the reading itself failed
        // and later comparisons would be worthless.
        ASSERT_GT(base_.fds, 0);
    }
    const ProcStats &base() const { return base_; }

    // extra_fds: idle backend connections the pool may rightly keep.
    void expect_intact(const std::string &tag, int extra_fds = 0) {
        // Puts the tag into each failure message below, since this method runs many times in loops
        // and the line number alone would not tell which fault came before.
        SCOPED_TRACE("after " + tag);
        ASSERT_TRUE(proc_->running()) << proc_->err();
        std::string id = tag;
        // The tag becomes part of a request target, where a space would split the request line.
        // "closes mid body" thus turns into "/ok/closes-mid-body".
        for (char &ch : id)
            if (ch == ' ' || ch == ',') ch = '-';
        HttpResponse r = get(port(), "/ok/" + id);
        EXPECT_EQ(r.status, 200) << r.head;
        // The backend sees the target without the route prefix and echoes it, so "/ok/time-out"
        // must come back as "/time-out". A leftover answer from the fault before would carry
        // another body and fail here, even with status 200.
        EXPECT_EQ(r.body, "/" + id);
        // The extra allowance is for descriptors alone; the thread count has to return to the
        // baseline in every case.
        ProcStats allowed = base_;
        allowed.fds += extra_fds;
        ProcStats now;
        // The gateway may close its side a little after the client has its answer, so the counts
        // get time to settle. The message can use now because it is evaluated after settles_to has
        // filled it in.
        EXPECT_TRUE(settles_to(pid(), allowed, &now))
            << "baseline " << to_string(base_) << ", now " << to_string(now);
    }

   private:
    // Declared before proc_ for two reasons: its port is needed to build the program's arguments,
    // and members are destroyed in reverse order, so the control backend outlives the gateway that
    // may still be connected to it.
    RecordingBackend control_;
    std::unique_ptr<Process> proc_;
    ProcStats base_;
};

// Joins every thread it holds when it goes out of scope.
struct Joiner {
    std::vector<std::thread> threads;
    // Destroying a std::thread that is still joinable calls std::terminate. Joining here also
    // covers an early return from the scope, and makes the end of the scope the point after which
    // the threads' results may be read.
    ~Joiner() {
        for (auto &t : threads)
            if (t.joinable()) t.join();
    }
};

// ---------------------------------------------------------------------------
// Backends that fail in the middle of things

const std::string kCutLength =
    "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'a');
// Chunk sizes are hexadecimal: 400 announces 1024 bytes, but 512 follow, so the connection ends
// halfway through the chunk.
const std::string kCutChunk =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + std::string(512, 'b');
// All of the announced chunk arrives, but the closing chunk of size 0 does not. A relay that added
// the missing end would make a cut answer look complete.
const std::string kCutBeforeLastChunk =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n";

// Which outcome is possible depends on how far the answer got. Before anything is passed on, the
// gateway can still choose an error status; once the backend's head has gone to the client,
// cutting the connection is the one honest signal left.
enum class Expect {
    kStatus,     // the gateway answers `status` itself
    kCutExact,   // the client gets exactly `sent`, then the close
    kCutPrefix,  // the client gets a prefix of `sent`, then the close
};

// One row of the fault table. status matters only with kStatus and sent only with the two cut
// kinds; rows fill the unused one with 0 or "". The connection ends when handler returns, which
// the closing cases rely on.
struct BackendFault {
    const char *name;
    std::function<void(int fd)> handler;
    Expect expect;
    int status;
    std::string sent;
};

// The close itself is not in here: it follows when the calling handler returns. Reading the
// request first matters, because closing a socket with unread input makes TCP send a reset, which
// can destroy the answer on its way.
void answer_and_close(int fd, const std::string &answer) {
    if (!read_head(fd, 5000).empty()) write_all(fd, answer);
}

TEST(BackendFaults, GatewayAnswersAndGivesEverythingBack) {
    const BackendFault faults[] = {
        {"closes mid body", [](int fd) { answer_and_close(fd, kCutLength); }, Expect::kCutExact, 0,
         kCutLength},
        {"closes mid chunk", [](int fd) { answer_and_close(fd, kCutChunk); }, Expect::kCutExact, 0,
         kCutChunk},
        {"closes before the last chunk", [](int fd) { answer_and_close(fd, kCutBeforeLastChunk); },
         Expect::kCutExact, 0, kCutBeforeLastChunk},
        {"resets mid body",
         [](int fd) {
             // The pause gives the gateway time to take in the bytes before the reset. A reset may
             // still discard data that was not yet delivered, so how much reaches the client is
             // open and the row asks for a prefix only.
             answer_and_close(fd, kCutLength);
             std::this_thread::sleep_for(std::chrono::milliseconds(100));
             arm_reset(fd);
         },
         Expect::kCutPrefix, 0, kCutLength},
        {"stalls mid body",
         [](int fd) {
             // After the partial answer the handler stays in read_all, for up to 10000 ms, instead
             // of returning. That is far beyond the 800 ms I/O time-out, so it is the gateway that
             // has to end the exchange.
             answer_and_close(fd, kCutLength);
             read_all(fd, 10000);
         },
         Expect::kCutExact, 0, kCutLength},
        {"resets on accept", [](int fd) { arm_reset(fd); }, Expect::kStatus, 502, ""},
        {"resets after reading the request",
         [](int fd) {
             // With the request already read, the reset hits a gateway that is waiting for an
             // answer, unlike the row before, where it may strike while the gateway is still
             // sending.
             read_head(fd, 5000);
             arm_reset(fd);
         },
         Expect::kStatus, 502, ""},
        {"closes without a byte", [](int fd) { read_head(fd, 5000); }, Expect::kStatus, 502, ""},
        {"accepts and never answers",
         [](int fd) {
             // The connection stays open and silent, so the gateway learns of the fault by its own
             // time-out. That is why this row expects 504, while a closed or reset connection
             // gives 502.
             read_head(fd, 5000);
             read_all(fd, 10000);
         },
         Expect::kStatus, 504, ""},
        {"answers garbage",
         [](int fd) { answer_and_close(fd, "\x16\x03\x01 this is no HTTP\r\n\r\nat all\n"); },
         Expect::kStatus, 502, ""},
        {"answers a broken status line",
         [](int fd) { answer_and_close(fd, "HTTP/1.1 2x0 OK\r\nContent-Length: 2\r\n\r\nok"); },
         Expect::kStatus, 502, ""},
        {"answers two different lengths",
         [](int fd) {
             // The body fits both lengths: 2 would give "ok" and 7 would give "ok-----". Either
             // choice would look plausible to the client, so the gateway has to refuse the answer
             // and not pick one.
             answer_and_close(fd,
                              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 7\r\n\r\n"
                              "ok-----");
         },
         Expect::kStatus, 502, ""},
    };
    // Each fault gets a fresh backend, gateway and baseline, so a lost descriptor or thread is
    // charged to the fault that caused it and cannot hide in a later count.
    for (const BackendFault &f : faults) {
        SCOPED_TRACE(f.name);
        TestServer backend(f.handler);
        WatchedGateway gw({"--route", "/f=" + url(backend.port())});
        ASSERT_TRUE(gw.up()) << gw.process().err();
        gw.baseline();

        {
            // The client lives in a block of its own so that its connection is closed before
            // expect_intact() counts; an open client would hold a descriptor in the gateway.
            HttpClient c(gw.port());
            ASSERT_TRUE(c.send(request_text("GET", "/f/x")));
            if (f.expect == Expect::kStatus) {
                HttpResponse r = c.read(false, 5000);
                EXPECT_EQ(r.status, f.status) << r.head << r.body;
                if (r.status != 0) {
                    // The gateway's own body repeats its status line: skipping the 9 characters of
                    // "HTTP/1.1 " leaves "502 Bad Gateway", plus a newline. Status 0 is left out
                    // because an empty head has nothing to cut and substr(9) would throw.
                    EXPECT_EQ(r.body, r.head.substr(9, r.head.find("\r\n") - 9) + "\n");
                }
            } else {
                // A cut answer stays cut: nothing is appended, and the client
                // learns of it by the close.
                RawRead got = read_until_close(c.fd(), 5000);
                EXPECT_TRUE(got.closed);
                if (f.expect == Expect::kCutExact) {
                    EXPECT_EQ(got.data, f.sent);
                } else {
                    // Compares only as much as arrived, so even an empty answer passes. If more
                    // than sent arrives, substr stops at the end of sent and the comparison fails,
                    // which catches appended bytes.
                    EXPECT_EQ(got.data, f.sent.substr(0, got.data.size()));
                }
            }
        }
        gw.expect_intact("fault");
    }
}

// A backend process killed with SIGKILL in the middle of its answer.
TEST(BackendFaults, BackendProcessKilledMidAnswer) {
    // A separate process is needed because SIGKILL would otherwise take the test down with it.
    // Port 0 lets the kernel choose, and the first printed line tells the choice. Output is
    // flushed so that the test sees it at once, and the final sleep keeps the connection open
    // until the kill.
    const std::string script = R"(
import socket, sys, time
s = socket.socket()
s.bind(('127.0.0.1', 0))
s.listen(8)
print('listening on 127.0.0.1:%d' % s.getsockname()[1], flush=True)
c, _ = s.accept()
buf = b''
while b'\r\n\r\n' not in buf:
    d = c.recv(4096)
    if not d:
        sys.exit(0)
    buf += d
c.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n' + b'k' * 1000)
print('sent', flush=True)
time.sleep(30)
)";
    Process py({"python3", "-u", "-c", script});
    uint16_t py_port = py.port();
    ASSERT_NE(py_port, 0) << py.err();
    WatchedGateway gw({"--route", "/py=" + url(py_port)});
    ASSERT_TRUE(gw.up()) << gw.process().err();
    gw.baseline();
    {
        HttpClient c(gw.port());
        ASSERT_TRUE(c.send(request_text("GET", "/py/x")));
        // Bytes in the client's hand prove that the gateway has begun to relay before the backend
        // dies, so this is a death in mid answer and not a failed connect.
        std::string first = read_some(c.fd(), 1000, 5000);
        // "sent" is printed after sendall returns, so the head and all 1000 body bytes are already
        // with the kernel. Killing earlier could cut them short, and the exact comparison below
        // would fail at random.
        ASSERT_TRUE(py.wait_out("sent", 5000));
        ASSERT_TRUE(py.signal(SIGKILL));
        // Death by a signal is reported the way shells do it, 128 plus the signal number: 137 for
        // SIGKILL.
        EXPECT_EQ(py.wait(5000), 128 + SIGKILL);
        RawRead rest = read_until_close(c.fd(), 5000);
        EXPECT_TRUE(rest.closed);
        // Where the first read stopped does not matter; both parts are joined and must give the
        // backend's bytes with nothing added, although 99000 announced bytes are missing.
        EXPECT_EQ(first + rest.data,
                  "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'k'));
    }
    gw.expect_intact("killed backend");
    // The dead backend now refuses connections.
    EXPECT_EQ(get(gw.port(), "/py/again").status, 502);
    gw.expect_intact("refused backend");
}

// A backend that takes requests and never answers them.
class SilentBackend {
   public:
    SilentBackend()
        : server_([this](int fd) {
              // A connection that closes without a request is not counted, so requests() tells how
              // often a request really got through. read_all then keeps the connection open
              // without an answer.
              if (!read_head(fd, 5000).empty()) requests_.fetch_add(1);
              read_all(fd, 15000);
          }) {}
    uint16_t port() const { return server_.port(); }
    int requests() const { return requests_.load(); }

   private:
    // Comes before server_ so that the counter exists before a handler can touch it, and is
    // destroyed after server_.
    std::atomic<int> requests_{0};
    TestServer server_;
};

TEST(HangingBackends, TimedOutRequestIsNotSentToTheSameBackendAgain) {
    SilentBackend silent;
    WatchedGateway gw({"--route", "/h=" + url(silent.port())});
    ASSERT_TRUE(gw.up()) << gw.process().err();
    gw.baseline();
    // The wait of 4 * 800 + 5000 = 8200 ms outlasts several I/O time-outs in a row. A gateway that
    // did repeat the request would then be caught by the counter below and not by a client that
    // gave up.
    HttpResponse r = get(gw.port(), "/h/x", 4 * kIoTimeoutMs + 5000);
    EXPECT_EQ(r.status, 504) << r.head;
    // Each repeat would hold the client for another full I/O time-out.
    EXPECT_EQ(silent.requests(), 1);
    gw.expect_intact("time-out");
}

TEST(HangingBackends, OthersAreServedWhileEveryWorkerCouldBeWaiting) {
    TempDir root;
    root.write("file.txt", "file\n");
    SilentBackend silent;
    WatchedGateway gw({"--route", "/h=" + url(silent.port()), "--root", root.path()});
    ASSERT_TRUE(gw.up()) << gw.process().err();
    gw.baseline();
    // More hanging requests than the gateway has workers.
    std::vector<std::unique_ptr<HttpClient>> hung;
    // Four hanging requests against the two workers set in gateway_args: if a waiting request held
    // its worker, two of them would be enough to stop the gateway.
    for (int i = 0; i < 4; ++i) {
        hung.push_back(std::make_unique<HttpClient>(gw.port()));
        ASSERT_TRUE(hung.back()->send(request_text("GET", "/h/" + std::to_string(i))));
    }
    // Two requests at the backend equal the number of workers. Without this wait the probes below
    // could be served before anything hangs, and the test would prove nothing.
    ASSERT_TRUE(eventually([&] { return silent.requests() >= 2; }, 5000));
    for (const char *target : {"/file.txt", "/ok/other-route"}) {
        SCOPED_TRACE(target);
        // The limit of 4 * 3 * 800 + 5000 = 14600 ms is wide on purpose: a gateway that serves the
        // probe only after the hanging requests still answers in time, and the poll below then
        // names the real fault.
        HttpResponse r = get(gw.port(), target, 4 * 3 * kIoTimeoutMs + 5000);
        EXPECT_EQ(r.status, 200);
        // Answered while the hanging requests still wait, not after them.
        for (auto &c : hung) {
            // With a time-out of 0, poll returns at once. A result of 0 means neither an answer
            // nor a close has arrived, so the request is still waiting.
            pollfd p{c->fd(), POLLIN, 0};
            EXPECT_EQ(poll(&p, 1, 0), 0) << "a hanging request ended first";
        }
    }
    // The hanging requests must end with a 504 of their own and not be dropped. They are then
    // closed, as their connections would spoil the descriptor count.
    for (auto &c : hung) EXPECT_EQ(c->read(false, 4 * 3 * kIoTimeoutMs + 5000).status, 504);
    hung.clear();
    gw.expect_intact("hanging backends");
}

// ---------------------------------------------------------------------------
// Pooled connections the backend dropped

// Serves requests on one connection until it stays idle for idle_ms. answer
// gets the target and the request's number on the connection; an empty
// answer drops the connection without a word.
void serve_keepalive(int fd, int idle_ms, bool reset_when_idle,
                     const std::function<std::string(const std::string &, int)> &answer) {
    // nth starts at 0, so 1 is the second request on a connection, the first one that reuses it.
    for (int nth = 0;; ++nth) {
        // idle_ms serves as the time limit for the next head. A head without its blank line means
        // that the time ran out or the peer left; both end the connection, by reset if asked for.
        std::string head = read_head(fd, idle_ms);
        if (head.find("\r\n\r\n") == std::string::npos) {
            if (reset_when_idle) arm_reset(fd);
            return;
        }
        std::string a = answer(target_of(head), nth);
        if (a.empty() || !write_all(fd, a)) return;
    }
}

// The Content-Length marks the end of the body without a close, so the connection can carry
// further requests, as HTTP/1.1 allows by default.
std::string keepalive_answer(const std::string &body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(PoolFaults, NextRequestSucceedsAfterBackendDroppedIdleConnection) {
    struct Case {
        const char *name;
        int idle_ms;
        bool reset;
        bool drop_second;  // closes on the second request of a connection
    };
    // The first two rows drop a connection while it rests in the pool, so the gateway could notice
    // before sending. In the third the connection looks healthy until a request is on it, so the
    // gateway has to send that request again on a new one.
    const Case cases[] = {
        {"closes idle connections", 100, false, false},
        {"resets idle connections", 100, true, false},
        {"drops a request on a reused connection", 5000, false, true},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.name);
        TestServer backend([&cs](int fd) {
            serve_keepalive(fd, cs.idle_ms, cs.reset, [&cs](const std::string &t, int nth) {
                // An empty string tells serve_keepalive to drop the connection. In that row
                // request 0 is answered, request 1 reuses the connection and is dropped, and its
                // repeat is request 0 of the next connection, so it succeeds.
                return cs.drop_second && nth == 1 ? std::string() : keepalive_answer(t);
            });
        });
        // pool=1 lets the gateway keep one idle backend connection, which is what makes reuse
        // happen and is also the one extra descriptor allowed at the end.
        WatchedGateway gw({"--route", "/p=" + url(backend.port()) + ",pool=1"});
        ASSERT_TRUE(gw.up()) << gw.process().err();
        gw.baseline();
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            std::string t = "/p/" + std::to_string(i);
            // GET is idempotent, so sending it twice is permitted. The client must see a plain 200
            // and learn nothing of the dropped connection.
            HttpResponse r = get(gw.port(), t);
            EXPECT_EQ(r.status, 200) << r.head << r.body;
            EXPECT_EQ(r.body, "/" + std::to_string(i));
            // Long enough for the backend to drop the idle connection.
            if (!cs.drop_second) {
                std::this_thread::sleep_for(std::chrono::milliseconds(cs.idle_ms * 2));
            }
        }
        // Four requests over a single connection would mean that no drop took place and the case
        // tested nothing.
        EXPECT_GE(backend.accepts(), 2);
        gw.expect_intact(cs.name, 1);
    }
}

// ---------------------------------------------------------------------------
// TLS backends with bad certificates

class TlsBackend {
   public:
    // Takes ownership of ctx; answers each request after delay_ms.
    explicit TlsBackend(SSL_CTX *ctx, int delay_ms = 0)
        : ctx_(ctx), delay_ms_(delay_ms), server_([this](int fd) { serve(fd); }) {}
    // The server must stop before the context is freed, because its handlers call SSL_new(ctx_).
    // Leaving the stop to the destructor of server_ would be too late, since members are destroyed
    // after this body has run.
    ~TlsBackend() {
        server_.stop();
        SSL_CTX_free(ctx_);
    }
    uint16_t port() const { return server_.port(); }
    // Counts complete request heads received after a finished handshake, so 0 shows that the
    // gateway sent no request to this peer, even if it did connect.
    int requests() const { return requests_.load(); }

   private:
    void serve(int fd) {
        // Bounds the blocking handshake and reads, so that a gateway which falls silent cannot
        // hold the handler for good.
        set_io_timeouts(fd, 3000);
        SSL *ssl = SSL_new(ctx_);
        if (ssl == nullptr) return;
        SSL_set_fd(ssl, fd);
        // SSL_accept returns 1 only for a completed handshake. A gateway that rejects the
        // certificate breaks it off, and the handler goes straight to SSL_free.
        if (SSL_accept(ssl) == 1) {
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0) break;
                head.append(buf, static_cast<size_t>(n));
            }
            if (head.find("\r\n\r\n") != std::string::npos) {
                // Counted before the delay, so a test can see that requests have arrived while
                // their answers are still held back.
                requests_.fetch_add(1);
                if (delay_ms_ > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
                std::string a = http_answer(200, "secure");
                // One answer for each connection: after it SSL_shutdown sends the TLS close
                // notice, so a gateway that kept this connection cannot use it again.
                SSL_write(ssl, a.data(), static_cast<int>(a.size()));
                SSL_shutdown(ssl);
            }
        }
        SSL_free(ssl);
    }

    SSL_CTX *ctx_;
    int delay_ms_;
    std::atomic<int> requests_{0};
    // Declared last, so the context, delay and counter are initialised before a handler can run on
    // them.
    TestServer server_;
};

TEST(TlsFaults, BadCertificatesGiveBadGateway) {
    TempDir dir;
    constexpr long kDay = 24 * 3600;
    std::unique_ptr<EVP_PKEY, KeyFree> ca_key(EVP_EC_gen("P-256"));
    ASSERT_TRUE(ca_key);
    // Without an issuer the certificate signs itself. Its validity of two days either way encloses
    // the dates of every leaf below, so a refusal for dates can come only from the leaf.
    std::unique_ptr<X509, CertFree> ca(make_cert(ca_key.get(), "Reliability CA", nullptr, nullptr,
                                                 -2 * kDay, 2 * kDay, nullptr, true, 1));
    ASSERT_TRUE(ca);
    ASSERT_TRUE(write_pem(dir.file("ca.pem"), ca.get(), nullptr));

    // The two dates are offsets in seconds from now; negative values lie in the past.
    struct Case {
        const char *name;
        long not_before, not_after;
        const char *sans;
        bool self_signed;
        int status;
    };
    // Each refused row differs from the valid one in a single property: the dates, the names or
    // the issuer. The valid row shows that the setup works, so the 502s are due to that property.
    const Case cases[] = {
        {"valid", -kDay, kDay, "DNS:localhost,IP:127.0.0.1", false, 200},
        {"expired", -2 * kDay, -kDay, "DNS:localhost,IP:127.0.0.1", false, 502},
        {"not yet valid", kDay, 2 * kDay, "DNS:localhost,IP:127.0.0.1", false, 502},
        {"wrong name", -kDay, kDay, "DNS:other.example", false, 502},
        {"untrusted issuer", -kDay, kDay, "DNS:localhost,IP:127.0.0.1", true, 502},
    };
    // Gives each leaf its own serial number, apart from the 1 used by the CA, as serials should be
    // unique under one issuer.
    long serial = 10;
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.name);
        std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
        ASSERT_TRUE(key);
        std::unique_ptr<X509, CertFree> cert(
            make_cert(key.get(), "localhost", cs.self_signed ? nullptr : ca.get(),
                      cs.self_signed ? nullptr : ca_key.get(), cs.not_before, cs.not_after, cs.sans,
                      false, serial++));
        ASSERT_TRUE(cert);
        SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
        ASSERT_NE(ctx, nullptr);
        // OpenSSL takes its own references to the certificate and key here, so the unique_ptrs may
        // release theirs as usual.
        ASSERT_EQ(SSL_CTX_use_certificate(ctx, cert.get()), 1);
        ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx, key.get()), 1);
        // From here on the backend owns ctx and frees it; freeing it in the test as well would be
        // a double free.
        TlsBackend backend(ctx);

        // SSL_CERT_FILE and SSL_CERT_DIR replace OpenSSL's default trust locations, so the test CA
        // is trusted without touching the system's. The route says localhost, which is the name
        // the certificate has to carry.
        WatchedGateway gw({"--route", "/s=https://localhost:" + std::to_string(backend.port())},
                          {"SSL_CERT_FILE=" + dir.file("ca.pem"), "SSL_CERT_DIR=" + dir.path()});
        ASSERT_TRUE(gw.up()) << gw.process().err();
        gw.baseline();
        HttpResponse r = get(gw.port(), "/s/x");
        EXPECT_EQ(r.status, cs.status) << r.head << r.body;
        if (cs.status == 200) {
            EXPECT_EQ(r.body, "secure");
        } else {
            EXPECT_EQ(backend.requests(), 0);  // nothing is sent to an unverified peer
        }
        // A good exchange may leave one backend connection in the pool. After a refused
        // certificate nothing may stay, so no extra descriptor is allowed.
        gw.expect_intact(cs.name, cs.status == 200 ? 1 : 0);
    }
}

// Many requests in flight to a slow https backend wait without a thread each.
TEST(TlsFaults, SlowHttpsBackendHoldsNoThreads) {
    TempDir dir;
    constexpr long kDay = 24 * 3600;
    std::unique_ptr<EVP_PKEY, KeyFree> ca_key(EVP_EC_gen("P-256"));
    ASSERT_TRUE(ca_key);
    std::unique_ptr<X509, CertFree> ca(make_cert(ca_key.get(), "Reliability CA", nullptr, nullptr,
                                                 -kDay, kDay, nullptr, true, 1));
    ASSERT_TRUE(ca);
    ASSERT_TRUE(write_pem(dir.file("ca.pem"), ca.get(), nullptr));
    std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
    ASSERT_TRUE(key);
    std::unique_ptr<X509, CertFree> cert(make_cert(key.get(), "localhost", ca.get(), ca_key.get(),
                                                   -kDay, kDay, "DNS:localhost,IP:127.0.0.1",
                                                   false, 7));
    ASSERT_TRUE(cert);
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(SSL_CTX_use_certificate(ctx, cert.get()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx, key.get()), 1);
    // Long enough for many requests to be waiting at once. The default I/O time-out of 800 ms
    // would leave just 200 ms for 64 handshakes and queueing, so the gateway gets 10000 instead.
    constexpr int kDelayMs = 600;
    TlsBackend backend(ctx, kDelayMs);
    WatchedGateway gw({"--route", "/s=https://localhost:" + std::to_string(backend.port()),
                       "--io-timeout", "10000"},
                      {"SSL_CERT_FILE=" + dir.file("ca.pem"), "SSL_CERT_DIR=" + dir.path()});
    ASSERT_TRUE(gw.up()) << gw.process().err();
    gw.baseline();
    constexpr int kInFlight = 64;
    std::vector<std::unique_ptr<HttpClient>> clients;
    for (int i = 0; i < kInFlight; ++i) {
        clients.push_back(std::make_unique<HttpClient>(gw.port()));
        ASSERT_TRUE(clients.back()->send(request_text("GET", "/s/" + std::to_string(i))));
    }
    // Half of the requests is enough and does not depend on all 64 being pending at one moment:
    // the earliest may be answered while the last still connect. Those counted last are still
    // inside their delay when the threads are read.
    ASSERT_TRUE(eventually([&] { return backend.requests() >= kInFlight / 2; }, 5000))
        << backend.requests() << " requests reached the backend\n"
        << gw.process().err();
    // With 32 or more requests already at the backend, one thread for each would show clearly. The
    // count must equal the baseline exactly.
    EXPECT_EQ(proc_stats(gw.pid()).threads, gw.base().threads);
    for (int i = 0; i < kInFlight; ++i) {
        SCOPED_TRACE(i);
        HttpResponse r = clients[i]->read(false, 20000);
        EXPECT_EQ(r.status, 200) << r.head;
        EXPECT_EQ(r.body, "secure");
    }
    clients.clear();
    // Each request may have had a backend connection of its own, so up to 64 may still be idle in
    // the pool.
    gw.expect_intact("slow https backend", kInFlight);
}

// ---------------------------------------------------------------------------
// Clients that vanish or never read

TEST(ClientFaults, DisconnectAndNeverReadAreBounded) {
    TempDir root;
    {
        std::string big = root.file("big.bin");
        FILE *f = std::fopen(big.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
        // Makes a file of 64 MiB without writing it. The size matters and not the content: it must
        // be far more than the socket buffers take, so that the gateway really gets stuck on a
        // client that does not read.
        std::filesystem::resize_file(big, 64u << 20);
    }
    // Counts the streams that ended because the gateway stopped taking data, which shows that a
    // backend connection was given up as well.
    std::atomic<int> refused{0};
    const std::string piece(65536, 's');
    TestServer streamer([&](int fd) {
        if (read_head(fd, 5000).empty()) return;
        // Announces 1 GiB, so the answer cannot end by itself within the 15000 ms of streaming; it
        // ends when the gateway closes or the time runs out.
        if (!write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n")) return;
        if (stream_until_refused(fd, piece, 15000)) refused.fetch_add(1);
    });
    WatchedGateway gw({"--route", "/stream=" + url(streamer.port()), "--root", root.path()});
    ASSERT_TRUE(gw.up()) << gw.process().err();
    gw.baseline();

    struct Case {
        const char *name;
        const char *target;
        bool proxied;
        bool never_reads;
    };
    const Case cases[] = {
        {"file, client leaves mid answer", "/big.bin", false, false},
        {"proxied, client leaves mid answer", "/stream/x", true, false},
        {"file, client never reads", "/big.bin", false, true},
        {"proxied, client never reads", "/stream/y", true, true},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.name);
        // The counter runs on across the cases and two of them are proxied, so each compares with
        // its own starting value and expects exactly one more.
        int refused_before = refused.load();
        {
            HttpClient c(gw.port());
            ASSERT_TRUE(c.send(request_text("GET", cs.target)));
            if (!cs.never_reads) {
                // Having received 200000 bytes, the client is surely in mid answer. The armed
                // reset then takes effect when c closes at the end of the block, so it leaves
                // abruptly.
                EXPECT_EQ(read_some(c.fd(), 200000, 5000).size(), 200000u);
                arm_reset(c.fd());
            } else {
                // The client keeps its socket and reads nothing: the gateway
                // must give up on its own after the I/O time-out.
                ProcStats now;
                // Checked while c is still open: the descriptors can fall back to the baseline
                // only if the gateway closes its side, as the client does nothing. The limit is
                // 800 + 5000 = 5800 ms.
                EXPECT_TRUE(settles_to(gw.pid(), gw.base(), &now, kIoTimeoutMs + 5000))
                    << "baseline " << to_string(gw.base()) << ", now " << to_string(now);
            }
        }
        if (cs.proxied) {
            // The backend connection was closed too, not left streaming.
            EXPECT_TRUE(eventually([&] { return refused.load() == refused_before + 1; }, 5000));
        }
        gw.expect_intact(cs.name);
    }
}

// Clients that trickle their bodies and clients that never read a long
// file answer wait in their connections, not on threads: the thread count
// stays, and everyone else is served meanwhile.
TEST(ClientFaults, SlowBodiesAndNonReadersHoldNoThread) {
    TempDir root;
    root.write("small.txt", "small\n");
    {
        std::string big = root.file("big.bin");
        FILE *f = std::fopen(big.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
        std::filesystem::resize_file(big, 64u << 20);
    }
    // Repeats both time-outs with higher values than the defaults of 500 and 800 ms. The rounds
    // below sleep 12 * 50 = 600 ms plus the probes, and the slow clients must still be connected
    // at the last count.
    WatchedGateway gw({"--root", root.path(), "--header-timeout", "5000", "--io-timeout", "10000"});
    ASSERT_TRUE(gw.up()) << gw.process().err();
    gw.baseline();

    // 40 uploads and 40 readers make 80 connections against two workers, so a thread for each, or
    // a worker held by one, could not go unnoticed.
    constexpr int kEach = 40;
    // Both the announced body length and the number of rounds. One byte goes out in each round, so
    // every upload completes in the last one.
    constexpr int kBody = 12;
    std::vector<std::unique_ptr<HttpClient>> uploads, readers;
    for (int i = 0; i < kEach; ++i) {
        uploads.push_back(std::make_unique<HttpClient>(gw.port()));
        // Sends the head alone; the 12 announced bytes follow one at a time in the loop.
        ASSERT_TRUE(uploads.back()->send(
            request_text("POST", "/ok/up" + std::to_string(i),
                         "Content-Length: " + std::to_string(kBody) + "\r\n")));
        readers.push_back(std::make_unique<HttpClient>(gw.port(), false, 4096));
        ASSERT_TRUE(readers.back()->send(request_text("GET", "/big.bin")));
    }
    for (int round = 0; round < kBody; ++round) {
        SCOPED_TRACE(round);
        for (auto &u : uploads) ASSERT_TRUE(u->send("b"));
        // Each round probes a file and a proxied route, so both ways of answering are shown to
        // work beside the slow clients, and then counts the threads.
        HttpResponse r = get(gw.port(), "/small.txt");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "small\n");
        r = get(gw.port(), "/ok/probe");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(proc_stats(gw.pid()).threads, gw.base().threads);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (int i = 0; i < kEach; ++i) {
        SCOPED_TRACE(i);
        HttpResponse r = uploads[i]->read();
        EXPECT_EQ(r.status, 200);
        // Each upload has its own path, so an answer delivered to the wrong connection shows up
        // here: upload 7 must get "/up7".
        EXPECT_EQ(r.body, "/up" + std::to_string(i));
    }
    uploads.clear();
    readers.clear();
    gw.expect_intact("slow clients");
}

TEST(ClientFaults, SlowHeadGetsRequestTimeoutWithoutHoldingAThread) {
    TempDir root;
    root.write("hello.txt", "hello\n");
    // One worker: a thread held by a trickling client would stall everyone.
    constexpr int kSlowHeadTimeoutMs = 1500;
    // Started without WatchedGateway, whose fixed arguments ask for two workers and add a control
    // route. The baseline, the final check and the clean stop are therefore done by hand below.
    auto srv = start_program(
        "tarvel-gateway", {"--workers", "1", "--header-timeout", std::to_string(kSlowHeadTimeoutMs),
                           "--root", root.path()});
    ASSERT_NE(srv->port(), 0) << srv->err();
    ASSERT_EQ(get(srv->port(), "/hello.txt").status, 200);
    // Read after one served file, so that things set up on the first request belong to the
    // baseline.
    ProcStats base = proc_stats(srv->pid());

    const std::string head = request_text("GET", "/hello.txt");
    constexpr int kSlow = 6;
    std::vector<std::unique_ptr<HttpClient>> slow;
    for (int i = 0; i < kSlow; ++i) {
        slow.push_back(std::make_unique<HttpClient>(srv->port()));
        ASSERT_TRUE(slow.back()->connected());
    }
    // Taken after all connections are open, so the waits measured from it can be a little shorter
    // than those the gateway sees.
    int64_t start = monotonic_ms();
    std::vector<std::string> answers(kSlow);
    // 0 means not answered yet; such clients are polled and fed again in the next turn.
    std::vector<int64_t> answered_at(kSlow, 0);
    bool checked_others = false;
    size_t sent = 0;
    // The loop normally ends when all clients have an answer. The bound of 1500 + 5000 ms keeps a
    // gateway that never times out from hanging the test; the missing answers then fail below.
    while (monotonic_ms() - start < kSlowHeadTimeoutMs + 5000) {
        bool all = true;
        for (int i = 0; i < kSlow; ++i) {
            if (answered_at[i] != 0) continue;
            all = false;
            pollfd p{slow[i]->fd(), POLLIN, 0};
            // Readable means an answer or a close has arrived, so this client gets no further
            // bytes and its time is noted.
            if (poll(&p, 1, 0) > 0) {
                answers[i] = read_until_close(slow[i]->fd(), 3000).data;
                answered_at[i] = monotonic_ms();
            } else if (sent < head.size() - 1) {
                // Never the last byte: the head stays incomplete.
                send(slow[i]->fd(), head.data() + sent, 1, MSG_NOSIGNAL);
            }
        }
        if (all) break;
        ++sent;
        // Done once, after a few bytes of each head have gone out but long before the 1500 ms are
        // over.
        if (!checked_others && monotonic_ms() - start > 200) {
            checked_others = true;
            // While the heads trickle in, others are served and no thread
            // is taken by the trickling connections.
            HttpResponse r = get(srv->port(), "/hello.txt");
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body, "hello\n");
            // Shows that the file was served while the slow clients were still waiting, not after
            // their time-out had freed the worker.
            for (int i = 0; i < kSlow; ++i) EXPECT_EQ(answered_at[i], 0) << i;
            EXPECT_EQ(proc_stats(srv->pid()).threads, base.threads);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (int i = 0; i < kSlow; ++i) {
        SCOPED_TRACE(i);
        // The first 12 characters are "HTTP/1.1 408". An answer that never came is an empty
        // string, for which substr(0, 12) gives "" and the check fails without throwing.
        EXPECT_EQ(answers[i].substr(0, 12), "HTTP/1.1 408") << answers[i];
        EXPECT_NE(answers[i].find("\r\n\r\n408 Request Timeout\n"), std::string::npos)
            << answers[i];
        // Not before the head time-out.
        EXPECT_GE(answered_at[i] - start, kSlowHeadTimeoutMs * 8 / 10);
    }
    slow.clear();
    ProcStats now;
    EXPECT_TRUE(settles_to(srv->pid(), base, &now))
        << "baseline " << to_string(base) << ", now " << to_string(now);
    EXPECT_EQ(get(srv->port(), "/hello.txt").status, 200);
    expect_clean_exit(*srv);
}

// ---------------------------------------------------------------------------
// No answer is ever mixed with another

// The body a backend gives for a target: the target, then filler whose
// length depends on it, so answers cross read boundaries.
std::string echo_body(const std::string &target) {
    // Backend handlers and clients run in this same process, so both get the same hash and the
    // expected body need not be passed between them. A hash of 45027 gives 5027 filler bytes of
    // 'v', as 45027 % 26 is 21.
    size_t h = std::hash<std::string>{}(target);
    std::string body = "echo:" + target + ":";
    body.append(h % 20000, static_cast<char>('a' + h % 26));
    return body;
}

// Answers with Content-Length or chunked, written in a few pieces.
std::string echo_answer(const std::string &target, std::mt19937 &rng) {
    std::string body = echo_body(target);
    // Half of the answers are framed by length and half by chunks, so reused connections carry
    // both in mixed order.
    if (rng() % 2 == 0) return keepalive_answer(body);
    std::string a = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    size_t off = 0;
    while (off < body.size()) {
        // At least 1 byte is taken each time, so the loop ends and no chunk of size 0 appears
        // early, which would end the body. A full pick of 5000 is written as "1388", and the last
        // chunk is limited to what is left.
        size_t n = std::min<size_t>(body.size() - off, 1 + rng() % 5000);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        a += size + body.substr(off, n) + "\r\n";
        off += n;
    }
    return a + "0\r\n\r\n";
}

void serve_echo(int fd) {
    // Seeding from the descriptor gives connections open at the same time different sequences,
    // while the same descriptor number repeats its own.
    std::mt19937 rng(static_cast<unsigned>(fd * 7919));
    for (;;) {
        std::string head = read_head(fd, 5000);
        if (head.find("\r\n\r\n") == std::string::npos) return;
        std::string a = echo_answer(target_of(head), rng);
        // In pieces, with short pauses, so the relay sees partial reads.
        size_t cut = a.size() / 2;
        if (!write_all(fd, a.substr(0, cut))) return;
        if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!write_all(fd, a.substr(cut))) return;
    }
}

TEST(NoMixing, ConcurrentClientsGetTheirOwnAnswersThroughFaults) {
    // Both echo servers stand behind the same "/echo" prefix. The body depends on the target
    // alone, so whichever of them answers, the client can check it.
    TestServer echo_a(serve_echo), echo_b(serve_echo);
    TestServer cutter([](int fd) { answer_and_close(fd, kCutLength); });
    WatchedGateway gw({"--route", "/echo=" + url(echo_a.port()) + ",pool=4", "--route",
                       "/echo=" + url(echo_b.port()) + ",pool=4", "--route",
                       "/cut=" + url(cutter.port())});
    ASSERT_TRUE(gw.up()) << gw.process().err();
    gw.baseline();

    constexpr int kClients = 8;
    constexpr int kRequests = 30;
    std::atomic<int> good{0};
    std::mutex mu;
    std::vector<std::string> failures;
    // Called from all client threads, hence the lock. Only the first 10 messages are kept so that
    // a broken gateway does not flood the log.
    auto fail = [&](const std::string &what) {
        std::lock_guard<std::mutex> lock(mu);
        if (failures.size() < 10) failures.push_back(what);
    };
    {
        Joiner joiner;
        for (int t = 0; t < kClients; ++t) {
            joiner.threads.emplace_back([&, t] {
                auto c = std::make_unique<HttpClient>(gw.port());
                for (int i = 0; i < kRequests; ++i) {
                    // The odd clients do this at requests 3, 10, 17 and 24, which puts 16 cut
                    // answers among the normal traffic. They use a second connection, so c stays
                    // usable.
                    if (t % 2 == 1 && i % 7 == 3) {
                        // A cut answer on this connection: it must end there.
                        HttpClient cut(gw.port());
                        cut.send(request_text("GET", "/cut/" + std::to_string(t)));
                        RawRead got = read_until_close(cut.fd(), 5000);
                        if (!got.closed || got.data != kCutLength) fail("cut answer " + got.data);
                    }
                    std::string target = "/" + std::to_string(t) + "-" + std::to_string(i);
                    // A client that cannot send stops altogether, and its remaining requests are
                    // missing from good, so the total below fails too.
                    if (!c->send(request_text("GET", "/echo" + target))) {
                        fail("send " + target);
                        return;
                    }
                    HttpResponse r = c->read(false, 5000);
                    // The backend got the target without "/echo", so the expected body is built
                    // from the bare target, which is unique to this client and request.
                    if (r.status != 200 || r.body != echo_body(target)) {
                        fail(target + " got " + std::to_string(r.status) + " " +
                             r.body.substr(0, 60));
                        // After a wrong answer the position in the stream is unknown. A new
                        // connection keeps one mix-up from being reported again for each request
                        // that follows.
                        c = std::make_unique<HttpClient>(gw.port());
                        continue;
                    }
                    good.fetch_add(1);
                }
            });
        }
    }
    // All 8 * 30 = 240 echo requests must succeed. Bad cut answers do not lower this count; they
    // appear in the failure list.
    EXPECT_EQ(good.load(), kClients * kRequests);
    for (const std::string &f : failures) ADD_FAILURE() << f;
    // Two echo backends with pool=4 each may keep 2 * 4 = 8 idle connections.
    gw.expect_intact("concurrent clients", 8);
}

// Bytes a backend sends behind its answer never reach the next request.
TEST(NoMixing, UnaskedBytesBehindAnAnswerAreDropped) {
    TestServer chatty([](int fd) {
        serve_keepalive(fd, 2000, false, [](const std::string &t, int) {
            // Both answers go out in one write for a single request. Should the gateway reuse the
            // connection with the second still unread, request 1 would get "/unasked" in place of
            // "/1".
            return keepalive_answer(t) + keepalive_answer("/unasked");
        });
    });
    WatchedGateway gw({"--route", "/c=" + url(chatty.port()) + ",pool=1"});
    ASSERT_TRUE(gw.up()) << gw.process().err();
    gw.baseline();
    {
        // One client connection for all four requests, so leftover bytes could also show as an
        // extra answer on the client's side.
        HttpClient c(gw.port());
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            ASSERT_TRUE(c.send(request_text("GET", "/c/" + std::to_string(i))));
            HttpResponse r = c.read(false, 5000);
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body, "/" + std::to_string(i));
        }
    }
    gw.expect_intact("unasked bytes", 1);
}

// ---------------------------------------------------------------------------
// Bad input from clients

struct BadRequest {
    const char *name;
    std::string raw;
    int status;
    bool must_close;  // the stream cannot be trusted after it
};

// Ends the head with the blank line. Each entry in lines must bring its own CRLF, and bytes
// appended to the result count as body or as a next request.
std::string with_host(const std::string &request_line, const std::string &lines = "") {
    return request_line + "\r\nHost: 127.0.0.1\r\n" + lines + "\r\n";
}

std::vector<BadRequest> bad_requests() {
    std::string many;
    // These 99 lines and the Host line make exactly 100, which is accepted; the table adds X-Last
    // for 101, which is not.
    for (int i = 0; i < 99; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
    // A complete request placed behind a badly framed one. Where the lengths 2 and 40 disagree,
    // one reading takes this as a new request and the other swallows part of it. If it got
    // through, the backend would record "/smuggled".
    const std::string smuggled = "GET /api/smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // Rows with a NUL byte pass an explicit length or append the byte, because a string literal
    // converted without a length would end at the NUL.
    return {
        {"Content-Length with Transfer-Encoding",
         with_host("POST /api/x HTTP/1.1", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n") +
             "0\r\n\r\n" + smuggled,
         400, true},
        {"Transfer-Encoding with Content-Length",
         with_host("POST /api/x HTTP/1.1", "Transfer-Encoding: chunked\r\nContent-Length: 40\r\n") +
             "0\r\n\r\n" + smuggled,
         400, true},
        {"two different Content-Lengths",
         with_host("POST /api/x HTTP/1.1", "Content-Length: 2\r\nContent-Length: 40\r\n") + "ok" +
             smuggled,
         400, true},
        {"Content-Length list",
         with_host("POST /api/x HTTP/1.1", "Content-Length: 2, 40\r\n") + "ok", 400, true},
        {"signed Content-Length",
         with_host("POST /api/x HTTP/1.1", "Content-Length: +2\r\n") + "ok", 400, true},
        {"space before the colon",
         with_host("POST /api/x HTTP/1.1", "Content-Length : 2\r\n") + "ok" + smuggled, 400, true},
        {"obs-fold continuation", with_host("GET /api/x HTTP/1.1", "X-A: one\r\n  two\r\n"), 400,
         true},
        {"folded first header line", "GET /api/x HTTP/1.1\r\n Host: 127.0.0.1\r\n\r\n", 400, true},
        {"bare CR inside a value", with_host("GET /api/x HTTP/1.1", "X-A: a\rb\r\n"), 400, true},
        {"bare CR as line end", "GET /api/x HTTP/1.1\rHost: 127.0.0.1\r\n\r\n", 400, true},
        {"NUL in a value", with_host("GET /api/x HTTP/1.1", std::string("X-A: a\0b\r\n", 10)), 400,
         true},
        {"NUL in the target", with_host(std::string("GET /pub/ok.txt") + '\0' + " HTTP/1.1"), 400,
         true},
        {"unknown transfer coding",
         with_host("POST /api/x HTTP/1.1", "Transfer-Encoding: gzip\r\n") + "0\r\n\r\n", 501, true},
        {"Transfer-Encoding in HTTP/1.0",
         "POST /api/x HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, true},
        {"bad chunk size",
         with_host("POST /api/x HTTP/1.1", "Transfer-Encoding: chunked\r\n") +
             "zz\r\nhi\r\n0\r\n\r\n",
         400, true},
        {"head over 16 KiB",
         with_host("GET /api/x HTTP/1.1", "X-Big: " + std::string(17000, 'b') + "\r\n"), 431, true},
        {"101 header lines", with_host("GET /api/x HTTP/1.1", many + "X-Last: v\r\n"), 431, true},
        {"target too long", with_host("GET /" + std::string(5000, 't') + " HTTP/1.1"), 414, true},
        {"authority-form target", with_host("GET 127.0.0.1:80 HTTP/1.1"), 400, false},
        {"CONNECT", with_host("CONNECT /pub/ok.txt HTTP/1.1"), 501, false},
        // OPTIONS * is the server's own to answer (200, see server_test);
        // any other method with that target is refused.
        {"asterisk-form target", with_host("GET * HTTP/1.1"), 400, false},
        {"missing Host", "GET /pub/ok.txt HTTP/1.1\r\n\r\n", 400, false},
        {"two Hosts", with_host("GET /pub/ok.txt HTTP/1.1", "Host: other\r\n"), 400, false},
        // Accepted forms, so the refusals above are not just refusing everything.
        {"100 header lines", with_host("GET /pub/ok.txt HTTP/1.1", many), 200, false},
        {"absolute-form target", with_host("GET http://127.0.0.1/pub/ok.txt HTTP/1.1"), 200, false},
        {"bare LF line ends", "GET /pub/ok.txt HTTP/1.1\nHost: 127.0.0.1\n\n", 200, false},
    };
}

// A root with one public file, a secret beside it, and symbolic links that
// point out of the root.
struct TrapRoot {
    // Holds the whole tree, with the secret beside the served directory, so a single step up from
    // the root would reach it.
    TempDir outer;
    std::string root;
    TrapRoot() {
        outer.write("secret.txt", "TOP SECRET\n");
        root = outer.file("root");
        // Has to come before the links, which are placed in root/pub. One link leads to the secret
        // itself, the other to the outer directory, so both a linked file and a linked parent are
        // covered.
        outer.write("root/pub/ok.txt", "public\n");
        std::error_code ec;
        std::filesystem::create_symlink(outer.file("secret.txt"), root + "/pub/leak.txt", ec);
        std::filesystem::create_symlink(outer.path(), root + "/pub/escape", ec);
    }
};

TEST(BadInput, RefusedWithTheRightStatusAndClosedWhenUntrustworthy) {
    TrapRoot trap;
    RecordingBackend backend("backend");
    for (const char *program : {"tarvel-gateway", "tarvel-http"}) {
        SCOPED_TRACE(program);
        std::vector<std::string> args = {"--root", trap.root};
        // Only the gateway gets the "/api" route. The same table and statuses apply to
        // tarvel-http, so the refusals must not depend on a route being there.
        if (std::string(program) == "tarvel-gateway") {
            args.insert(args.end(), {"--route", "/api=" + url(backend.port())});
        }
        WatchedGateway srv(args, {}, program);
        ASSERT_TRUE(srv.up()) << srv.process().err();
        for (const BadRequest &br : bad_requests()) {
            SCOPED_TRACE(br.name);
            // Taken before each request, so that the check below shows that this very request was
            // not forwarded.
            size_t forwarded = backend.count();
            // Each row uses a new connection to the same running server, so harm done by one
            // request can show up in the rows after it.
            HttpClient c(srv.port());
            ASSERT_TRUE(c.send(br.raw));
            HttpResponse r = c.read(false, 3000);
            EXPECT_EQ(r.status, br.status) << r.head << r.body;
            if (br.status == 200) {
                EXPECT_EQ(r.body, "public\n");
                continue;
            }
            EXPECT_EQ(backend.count(), forwarded);
            // Rows without must_close say nothing about the connection: it may be kept or closed.
            if (br.must_close) {
                EXPECT_TRUE(c.wait_closed(3000)) << "connection left open";
            }
        }
        if (std::string(program) == "tarvel-gateway") {
            // Sane after all that, and nothing smuggled got through.
            HttpResponse r = get(srv.port(), "/api/fine");
            EXPECT_EQ(r.status, 200);
            // Goes through all the requests the backend has recorded. Every one must be this
            // test's own probe, with "/api" removed from its target.
            for (const BackendRequest &req : backend.requests())
                EXPECT_EQ(req.request_line(), "GET /fine HTTP/1.1");
        }
        EXPECT_TRUE(srv.process().running());
    }
}

TEST(BadInput, NothingOutsideTheRootIsServed) {
    TrapRoot trap;
    struct Case {
        const char *target;
        bool served;  // the public file, else refused
    };
    // The escapes stand for: %6F 'o', %2e '.', %2f '/', %5c a backslash and %25 '%'. "%252e"
    // therefore decodes once to the literal text "%2e", and decoding it a second time would open a
    // way up. In the third row x does not exist, so the dots must be resolved in the text of the
    // path.
    const Case cases[] = {
        {"/pub/ok.txt", true},
        {"/pub/%6Fk.txt", true},
        {"/pub/./x/../ok.txt", true},
        {"/../secret.txt", false},
        {"/pub/../../secret.txt", false},
        {"/%2e%2e/secret.txt", false},
        {"/pub/%2E%2E/%2e%2E/secret.txt", false},
        {"/..%2fsecret.txt", false},
        {"/pub%2f..%2f..%2fsecret.txt", false},
        {"/%252e%252e/secret.txt", false},
        {"/pub/%252e%252e/%252e%252e/secret.txt", false},
        {"/pub/..%5c..%5csecret.txt", false},
        {"/pub/ok.txt%00.html", false},
        {"/pub/leak.txt", false},
        {"/pub/escape/secret.txt", false},
    };
    for (const char *program : {"tarvel-gateway", "tarvel-http"}) {
        SCOPED_TRACE(program);
        WatchedGateway srv({"--root", trap.root}, {}, program);
        ASSERT_TRUE(srv.up()) << srv.process().err();
        for (const Case &cs : cases) {
            SCOPED_TRACE(cs.target);
            HttpResponse r = get(srv.port(), cs.target);
            // Checked for every target whatever the status, so a refusal that carried the secret
            // in its body would fail too.
            EXPECT_EQ(r.body.find("TOP SECRET"), std::string::npos);
            if (cs.served) {
                EXPECT_EQ(r.status, 200);
                EXPECT_EQ(r.body, "public\n");
            } else {
                // Which of the three statuses a form gets is left open; what counts is that it is
                // refused, and not answered with 200 or a server error.
                EXPECT_TRUE(r.status == 400 || r.status == 403 || r.status == 404)
                    << r.status << " " << r.head;
            }
        }
    }
}

}  // namespace
