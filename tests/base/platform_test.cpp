/*
 * Exercises the tarvel_* platform calls against real kernel objects: socket pairs, loopback TCP
 * connections, signals, temporary files and a forked child with its own mounts. Small owning
 * helpers hold the descriptors, directories and signal settings, so a fatal assertion that leaves
 * a test early still cleans up. For the copy tests, pattern() makes the data, TempDir stores it, a
 * tarvel_file_send call moves it to a socket or file, and read_bytes() or slurp() brings it back
 * for comparison. Error codes are read right after the failing call, before another call can
 * replace them. Tests that fill a socket run a reader thread beside the sender and look at its
 * result only after the join.
 */
#include "base/platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/platform_internal.h"

namespace {

namespace fs = std::filesystem;

// Owns one descriptor, with -1 for none. Copying is disabled because two owners would close the
// same number twice, and the second close could hit a descriptor opened in between.
class Fd {
   public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    // Gives up ownership, for tests that close the descriptor through the call under test; the
    // destructor then finds -1 and leaves the number alone.
    int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor held so far before it takes the new one. Without an argument it only
    // closes, which is how the tests make a peer disappear.
    void reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

   private:
    int fd_;
};

struct Pair {
    Fd a, b;
};

// The pair comes back through a pointer because gtest's ASSERT macros work only in functions that
// return void. A failure leaves make_pair alone, not the calling test, and both ends are then
// still -1.
void make_pair(Pair *p) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    p->a.reset(sv[0]);
    p->b.reset(sv[1]);
}

// A listener on 127.0.0.1 with a kernel-picked port.
void make_listener(Fd *fd, uint16_t *port, int backlog = 16) {
    // The port in the address stays 0 for bind, and getsockname afterwards writes the chosen one
    // into the same structure.
    fd->reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(fd->get(), 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd->get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(fd->get(), backlog), 0);
    socklen_t len = sizeof sa;
    ASSERT_EQ(getsockname(fd->get(), reinterpret_cast<sockaddr *>(&sa), &len), 0);
    *port = ntohs(sa.sin_port);
}

// Reads from fd until want bytes, EOF or timeout_ms in all.
std::string read_bytes(int fd, size_t want, int timeout_ms = 10000) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[16384];
    while (out.size() < want) {
        // The time left is worked out anew on each round, so a sender that trickles single bytes
        // cannot stretch the total limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) break;
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
        // Never takes more than want bytes in all, so data that belongs to a later read stays in
        // the socket. SendfileToSocket reads two transfers from one pair this way.
        ssize_t n = read(fd, buf, std::min(sizeof buf, want - out.size()));
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::string pattern(size_t n) {
    std::string s(n, '\0');
    // Gives characters from 'A' to 'u'. The i / 251 term shifts the sequence as it goes: position
    // 251 gives (1757 + 1) % 53 = 9, a 'J'. Without it the text would repeat every 53 bytes, and a
    // copy from an offset wrong by a multiple of 53 would look right.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 7 + i / 251) % 53);
    return s;
}

// Ignores SIGPIPE while alive, for sends that cannot take MSG_NOSIGNAL.
class SigpipeIgnored {
   public:
    // The setting holds for the whole process, so the old one is kept and put back;
    // SendToClosedPeerFailsWithoutSignal depends on the default action.
    SigpipeIgnored() { old_ = signal(SIGPIPE, SIG_IGN); }
    ~SigpipeIgnored() { signal(SIGPIPE, old_); }

   private:
    void (*old_)(int);
};

class TempDir {
   public:
    TempDir() {
        char tmpl[] = "/tmp/tarvel_platform_test_XXXXXX";
        // mkdtemp replaces the X characters in place. On failure path_ stays empty, which the
        // fixture checks and the destructor takes as nothing to remove.
        if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
    }
    ~TempDir() {
        // The error_code overload reports a failed removal without throwing, since an exception
        // leaving a destructor would end the process.
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const std::string &path() const { return path_; }
    // Returns the full path, or an empty string on failure. An existing file is truncated, so a
    // loop can use one name again for each case. The write goes on after a short count until all
    // data is out.
    std::string file(const std::string &name, const std::string &data) const {
        std::string p = path_ + "/" + name;
        Fd fd(open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (fd.get() < 0) return "";
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n = write(fd.get(), data.data() + done, data.size() - done);
            if (n <= 0) return "";
            done += static_cast<size_t>(n);
        }
        return p;
    }

   private:
    std::string path_;
};

std::string slurp(const std::string &path) {
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // The size limit is out of reach, so the read ends at end of file. A file that cannot be
    // opened gives the same empty string as an empty one.
    return fd.get() < 0 ? "" : read_bytes(fd.get(), SIZE_MAX, 2000);
}

// ---- sockets ----

TEST(PlatformSocket, InitAndCleanup) {
    EXPECT_EQ(tarvel_socket_init(), 0);
    tarvel_socket_cleanup();
    EXPECT_EQ(tarvel_socket_init(), 0);
}

TEST(PlatformSocket, NonblockKeepsOtherFlags) {
    Pair p;
    make_pair(&p);
    // Sets a flag of its own first: a call that wrote only O_NONBLOCK instead of adding it to the
    // present flags would drop O_APPEND, and the comparison below would fail.
    ASSERT_EQ(fcntl(p.a.get(), F_SETFL, O_APPEND), 0);
    int before = fcntl(p.a.get(), F_GETFL);
    ASSERT_EQ(tarvel_socket_nonblock(p.a.get()), 0);
    EXPECT_EQ(fcntl(p.a.get(), F_GETFL), before | O_NONBLOCK);

    // A duplicate that is closed at once gives a number that was valid a moment ago and names
    // nothing now.
    int closed = dup(p.b.get());
    ASSERT_GE(closed, 0);
    close(closed);
    EXPECT_EQ(tarvel_socket_nonblock(closed), -1);
    EXPECT_EQ(tarvel_get_last_error(), EBADF);
    ASSERT_NE(tarvel_strerror(tarvel_get_last_error()), nullptr);
    EXPECT_STRNE(tarvel_strerror(EBADF), "");
}

TEST(PlatformSocket, PollReadable) {
    Pair p;
    make_pair(&p);
    // With nothing pending and a zero limit the answer is 0, not an error.
    EXPECT_EQ(tarvel_socket_poll_readable(p.a.get(), 0), 0);

    ASSERT_EQ(tarvel_socket_send(p.b.get(), "hi", 2), 2);
    EXPECT_EQ(tarvel_socket_poll_readable(p.a.get(), 1000), 1);
    char buf[8];
    EXPECT_EQ(tarvel_socket_recv(p.a.get(), buf, sizeof buf), 2);
    EXPECT_EQ(std::string(buf, 2), "hi");

    // A closed peer counts as readable, and the recv that follows reports the end with 0.
    p.b.reset();
    EXPECT_EQ(tarvel_socket_poll_readable(p.a.get(), 1000), 1);
    EXPECT_EQ(tarvel_socket_recv(p.a.get(), buf, sizeof buf), 0);

    // A closed descriptor also counts as readable: the poll says only that a recv will not wait,
    // and the recv then brings the error.
    int closed = p.a.get();
    p.a.reset();
    EXPECT_EQ(tarvel_socket_poll_readable(closed, 1000), 1);
    EXPECT_EQ(tarvel_socket_recv(closed, buf, sizeof buf), -1);
    // "No descriptor" answers at once too, even when asked to wait without end.
    EXPECT_EQ(tarvel_socket_poll_readable(-1, -1), 1);
    EXPECT_EQ(tarvel_socket_recv(-1, buf, sizeof buf), -1);
}

// SIGPIPE keeps its default action here: a send without MSG_NOSIGNAL would
// end the test process.
TEST(PlatformSocket, SendToClosedPeerFailsWithoutSignal) {
    Pair p;
    make_pair(&p);
    p.b.reset();
    EXPECT_EQ(tarvel_socket_send(p.a.get(), "x", 1), -1);
    EXPECT_EQ(tarvel_get_last_error(), EPIPE);
}

TEST(PlatformSocket, ShutdownThenClose) {
    Pair p;
    make_pair(&p);
    // The test closes this end itself, so the Fd must not close it again. The peer sees the end of
    // the stream after the shutdown, while the descriptor is still open; the second close fails
    // because the first one really freed the number.
    int fd = p.a.release();
    EXPECT_EQ(tarvel_socket_shutdown(fd), 0);
    char c;
    EXPECT_EQ(tarvel_socket_recv(p.b.get(), &c, 1), 0);
    EXPECT_EQ(tarvel_socket_close(fd), 0);
    EXPECT_EQ(tarvel_socket_close(fd), -1);
}

TEST(PlatformSocket, Tcp4IsCloseOnExec) {
    Fd fd(tarvel_socket_tcp4());
    ASSERT_GE(fd.get(), 0);
    EXPECT_TRUE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
    int type = 0;
    socklen_t len = sizeof type;
    ASSERT_EQ(getsockopt(fd.get(), SOL_SOCKET, SO_TYPE, &type, &len), 0);
    EXPECT_EQ(type, SOCK_STREAM);
}

TEST(PlatformSocket, ResolveIpv4) {
    struct Case {
        const char *host;
        int result;
        uint32_t addr_host_order;  // checked when nonzero
    };
    const Case cases[] = {
        {"127.0.0.1", 0, 0x7f000001},
        {"10.1.2.3", 0, 0x0a010203},
        {"localhost", 0, 0},
        {"", -1, 0},
        {nullptr, -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host ? c.host : "(null)");
        // The start value is no 127.x.x.x address in either byte order, so a call that returns 0
        // without writing the result fails the checks.
        uint32_t addr = 0xdeadbeef;
        EXPECT_EQ(tarvel_resolve_ipv4(c.host, &addr), c.result);
        if (c.result == 0 && c.addr_host_order != 0) {
            EXPECT_EQ(ntohl(addr), c.addr_host_order);
        }
        if (c.result == 0 && c.addr_host_order == 0) {
            EXPECT_EQ(ntohl(addr) >> 24, 127u);
        }
    }
    EXPECT_EQ(tarvel_resolve_ipv4("127.0.0.1", nullptr), -1);
}

TEST(PlatformSocket, ResolveTcpTakesBothFamilies) {
    struct Case {
        const char *host;
        int result;
        int family;
        const char *address;  // checked when not null
    };
    const Case cases[] = {
        {"127.0.0.1", 0, AF_INET, "127.0.0.1"},
        {"::1", 0, AF_INET6, "::1"},
        {"2001:db8::7", 0, AF_INET6, "2001:db8::7"},
        {"localhost", 0, AF_INET, nullptr},  // an IPv4 address first
        {"[::1]", -1, 0, nullptr},           // brackets belong to URLs
        {"no-such-host.invalid", -1, 0, nullptr},
        {"", -1, 0, nullptr},
        {nullptr, -1, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host ? c.host : "(null)");
        sockaddr_storage ss{};
        socklen_t len = 0;
        ASSERT_EQ(tarvel_resolve_tcp(c.host, 8080, &ss, &len), c.result);
        // The address is examined only after a success; for a refused name the return value is all
        // that is compared.
        if (c.result != 0) continue;
        ASSERT_EQ(ss.ss_family, c.family);
        char text[64] = "";
        if (c.family == AF_INET) {
            const auto *a = reinterpret_cast<const sockaddr_in *>(&ss);
            // The length must be that of the family's own structure, not of the larger
            // sockaddr_storage, because it is meant to be passed on with the address.
            EXPECT_EQ(len, sizeof *a);
            EXPECT_EQ(ntohs(a->sin_port), 8080);
            inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        } else {
            const auto *a = reinterpret_cast<const sockaddr_in6 *>(&ss);
            EXPECT_EQ(len, sizeof *a);
            EXPECT_EQ(ntohs(a->sin6_port), 8080);
            inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        }
        if (c.address) {
            EXPECT_STREQ(text, c.address);
        }
    }
}

// Names from a hosts file of the test's own, in a mount namespace of a
// child process: a name with only an IPv6 address resolves to it, one with
// both to its IPv4 address.
TEST(PlatformSocket, ResolveTcpNameWithOnlyAnIpv6Address) {
    char hosts[] = "/tmp/tarvel-hosts-XXXXXX";
    const int hfd = mkstemp(hosts);
    ASSERT_GE(hfd, 0);
    const std::string text = "::1 only6.test\n127.0.0.1 both.test\n::1 both.test\n";
    ASSERT_EQ(::write(hfd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(hfd);
    // The mount changes need a process of their own: unshare acts on its caller, and the test
    // process must keep the real hosts file.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The steps build on each other. Mounts are made private before the bind mount, so that it
        // does not spread back to the parent's namespace. If the system refuses any step, status
        // 77 tells the parent to skip the test instead of failing it.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(hosts, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
            _exit(77);
        sockaddr_storage six{}, both{};
        socklen_t len = 0;
        in6_addr loop6 = in6addr_loopback;
        // both.test has an IPv4 and an IPv6 line in the file, so AF_INET here shows the
        // preference, while only6.test shows that IPv6 is still used when nothing else exists.
        bool ok =
            tarvel_resolve_tcp("only6.test", 80, &six, &len) == 0 && six.ss_family == AF_INET6 &&
            std::memcmp(&reinterpret_cast<sockaddr_in6 *>(&six)->sin6_addr, &loop6, sizeof loop6) ==
                0 &&
            tarvel_resolve_tcp("both.test", 80, &both, &len) == 0 && both.ss_family == AF_INET;
        // _exit ends the child without running exit handlers or flushing buffers copied from the
        // parent, which would otherwise repeat the test program's output.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    bool ended = false;
    // Polls for at most 500 rounds of 10 ms, about five seconds, so a child stuck in name lookup
    // cannot hang the run.
    for (int i = 0; i < 500 && !ended; i++) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) usleep(10 * 1000);
    }
    // A child that overran its time is killed and reaped. Its status then shows a signal and not
    // an exit, so the WIFEXITED check below fails the test.
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ::unlink(hosts);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

bool is_blocking(int fd) {
    return (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0;
}

TEST(PlatformSocket, ConnectTimeoutSucceedsAndRefuses) {
    Fd listener;
    uint16_t port = 0;
    make_listener(&listener, &port);
    // The address is passed in network byte order but the port in host order, as make_listener
    // returns it.
    const uint32_t loopback = htonl(INADDR_LOOPBACK);

    Fd ok(tarvel_socket_tcp4());
    ASSERT_EQ(tarvel_connect_timeout(ok.get(), loopback, port, 2000), 0);
    // The caller must get its socket back in blocking mode; the same is checked after a refusal
    // and after a timeout.
    EXPECT_TRUE(is_blocking(ok.get()));
    // A limit of -1 means no time limit.
    Fd unbounded(tarvel_socket_tcp4());
    ASSERT_EQ(tarvel_connect_timeout(unbounded.get(), loopback, port, -1), 0);

    listener.reset();  // nothing listens on the port any more
    Fd refused(tarvel_socket_tcp4());
    EXPECT_EQ(tarvel_connect_timeout(refused.get(), loopback, port, 2000), -1);
    EXPECT_EQ(tarvel_get_last_error(), ECONNREFUSED);
    EXPECT_TRUE(is_blocking(refused.get()));

    EXPECT_EQ(tarvel_connect_timeout(-1, loopback, port, 100), -1);
    EXPECT_EQ(tarvel_get_last_error(), EBADF);
}

// A listener that never accepts drops new handshakes once its queue is full,
// so a further connect stays pending until the time limit.
TEST(PlatformSocket, ConnectTimeoutRunsOut) {
    Fd listener;
    uint16_t port = 0;
    make_listener(&listener, &port, 0);
    // Sixteen is only an upper bound on the attempts. The earlier connections stay open in the
    // vector, so they keep their places in the listener's queue until one further connect has to
    // wait.
    std::vector<Fd> conns(16);
    bool timed_out = false;
    for (Fd &c : conns) {
        c.reset(tarvel_socket_tcp4());
        ASSERT_GE(c.get(), 0);
        // The first attempt that fails must have failed by running out of its 200 ms, not by a
        // refusal.
        if (tarvel_connect_timeout(c.get(), htonl(INADDR_LOOPBACK), port, 200) == -1) {
            EXPECT_EQ(tarvel_get_last_error(), ETIMEDOUT);
            EXPECT_TRUE(is_blocking(c.get()));
            timed_out = true;
            break;
        }
    }
    EXPECT_TRUE(timed_out);
}

// ---- signals ----

volatile sig_atomic_t g_signals[2];
volatile sig_atomic_t g_signal_count;

// Runs inside a signal handler, so it touches nothing but sig_atomic_t variables. The index check
// keeps a third signal out of the two-element array while the count still goes up, which
// ForwardsInterruptAndTerminate relies on with its third raise.
void record_signal(int signo) {
    if (g_signal_count < 2) g_signals[g_signal_count] = signo;
    g_signal_count = g_signal_count + 1;
}

// Restores on every way out of a test, a failed ASSERT included. The callback is dropped first and
// the default actions come back after it, because tarvel_signal_setup(nullptr) leaves handlers of
// its own installed.
class SignalDefaults {
   public:
    ~SignalDefaults() {
        tarvel_signal_setup(nullptr);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
    }
};

TEST(PlatformSignal, ForwardsInterruptAndTerminate) {
    SignalDefaults restore;
    g_signal_count = 0;
    tarvel_signal_setup(record_signal);
    // raise returns only after the handler has run in this thread, so the count can be read
    // straight away.
    ASSERT_EQ(raise(SIGINT), 0);
    ASSERT_EQ(raise(SIGTERM), 0);
    ASSERT_EQ(g_signal_count, 2);
    EXPECT_EQ(g_signals[0], 2);
    EXPECT_EQ(g_signals[1], 15);

    // Still installed after delivery, and restartable.
    for (int signo : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signo);
        struct sigaction sa;
        ASSERT_EQ(sigaction(signo, nullptr, &sa), 0);
        // A handler that worked only once would have fallen back to SIG_DFL after the two
        // deliveries above.
        EXPECT_NE(sa.sa_handler, SIG_DFL);
        EXPECT_NE(sa.sa_handler, SIG_IGN);
        EXPECT_TRUE(sa.sa_flags & SA_RESTART);
    }
    ASSERT_EQ(raise(SIGINT), 0);
    EXPECT_EQ(g_signal_count, 3);
}

TEST(PlatformSignal, NullCallbackCatchesAndIgnores) {
    SignalDefaults restore;
    g_signal_count = 0;
    tarvel_signal_setup(record_signal);
    // The second call replaces the callback but must keep the signals caught: with the default
    // action the raise below would end the test process.
    tarvel_signal_setup(nullptr);
    ASSERT_EQ(raise(SIGINT), 0);
    ASSERT_EQ(raise(SIGTERM), 0);
    EXPECT_EQ(g_signal_count, 0);
}

TEST(PlatformQuery, CpuCountAndErrors) {
    EXPECT_GE(tarvel_cpu_count(), 1);
    EXPECT_EQ(tarvel_file_open("/nonexistent/tarvel"), -1);
    EXPECT_EQ(tarvel_get_last_error(), ENOENT);
    EXPECT_STREQ(tarvel_strerror(ENOENT), strerror(ENOENT));
}

// ---- files ----

class PlatformFile : public ::testing::Test {
   protected:
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests can rely on
    // the directory.
    void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
    TempDir dir_;
};

TEST_F(PlatformFile, OpenReadSeekClose) {
    std::string path = dir_.file("f", "0123456789");
    Fd fd(tarvel_file_open(path.c_str()));
    ASSERT_GE(fd.get(), 0);
    EXPECT_TRUE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(fcntl(fd.get(), F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_EQ(write(fd.get(), "x", 1), -1);

    struct Case {
        int64_t offset;
        int origin;
        int64_t expected;
        const char *next;  // the two bytes read after the move
    };
    // Origins 0, 1 and 2 stand for the start, the current position and the end. The cases share
    // one descriptor and depend on their order: the first moves to 5 and reads two bytes, so a
    // step of 1 from the current position 7 gives 8. From the end, 10 - 3 gives 7. A negative
    // target and origin 3 must fail with EINVAL.
    const Case cases[] = {
        {5, 0, 5, "56"}, {1, 1, 8, "89"}, {-3, 2, 7, "78"},
        {0, 0, 0, "01"}, {-1, 0, -1, ""}, {0, 3, -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "/" + std::to_string(c.origin));
        EXPECT_EQ(tarvel_file_seek(fd.get(), c.offset, c.origin), c.expected);
        if (c.expected < 0) {
            EXPECT_EQ(tarvel_get_last_error(), EINVAL);
            continue;
        }
        char buf[2];
        ASSERT_EQ(tarvel_file_read(fd.get(), buf, 2), 2);
        EXPECT_EQ(std::string(buf, 2), c.next);
    }
    // Moving to the end returns the file's size, 10, and a read there returns 0 and not an error.
    ASSERT_EQ(tarvel_file_seek(fd.get(), 0, 2), 10);
    char c;
    EXPECT_EQ(tarvel_file_read(fd.get(), &c, 1), 0);
    int raw = fd.release();
    EXPECT_EQ(tarvel_file_close(raw), 0);
    EXPECT_EQ(tarvel_file_close(raw), -1);
}

TEST_F(PlatformFile, StatAccessors) {
    std::string empty = dir_.file("empty", "");
    std::string full = dir_.file("full", "hello");
    // The first entry is the access time and the second the modification time. They differ, so an
    // accessor that returned the wrong one would be noticed.
    timespec times[2] = {{1000000000, 0}, {1234567890, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, full.c_str(), times, 0), 0);
    std::string link = dir_.path() + "/link";
    ASSERT_EQ(symlink(full.c_str(), link.c_str()), 0);

    struct Case {
        std::string path;
        bool isreg, isdir;
        int64_t size;  // checked for regular files
    };
    const Case cases[] = {
        {empty, true, false, 0},
        {full, true, false, 5},
        {link, true, false, 5},
        {dir_.path(), false, true, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        tarvel_stat_t st;
        ASSERT_EQ(tarvel_file_stat(c.path.c_str(), &st), 0);
        EXPECT_EQ(tarvel_stat_isreg(&st), c.isreg);
        EXPECT_EQ(tarvel_stat_isdir(&st), c.isdir);
        if (c.isreg) {
            EXPECT_EQ(tarvel_stat_size(&st), c.size);
        }
    }

    Fd fd(tarvel_file_open(full.c_str()));
    tarvel_stat_t st;
    ASSERT_EQ(tarvel_file_fstat(fd.get(), &st), 0);
    EXPECT_EQ(tarvel_stat_mtime(&st), 1234567890);
    EXPECT_EQ(tarvel_stat_size(&st), 5);
    EXPECT_EQ(tarvel_file_stat((dir_.path() + "/missing").c_str(), &st), -1);
    EXPECT_EQ(tarvel_get_last_error(), ENOENT);
    EXPECT_EQ(tarvel_file_fstat(-1, &st), -1);
}

// ---- tarvel_file_send ----

TEST_F(PlatformFile, SendfileToSocket) {
    const std::string data = pattern(5000);
    std::string path = dir_.file("src", data);
    Fd in(tarvel_file_open(path.c_str()));
    ASSERT_GE(in.get(), 0);
    // Puts the file's own position at 3. The transfers below work from explicit offsets, and the
    // position must still be 3 after them.
    ASSERT_EQ(lseek(in.get(), 3, SEEK_SET), 3);

    Pair p;
    make_pair(&p);
    EXPECT_EQ(tarvel_file_send(p.a.get(), in.get(), 0, 0), 0);
    EXPECT_EQ(tarvel_file_send(p.a.get(), in.get(), 0, data.size()),
              static_cast<ssize_t>(data.size()));
    EXPECT_EQ(read_bytes(p.b.get(), data.size()), data);
    EXPECT_EQ(tarvel_file_send(p.a.get(), in.get(), 1000, 100), 100);
    EXPECT_EQ(read_bytes(p.b.get(), 100), data.substr(1000, 100));
    EXPECT_EQ(lseek(in.get(), 0, SEEK_CUR), 3);  // source position untouched

    // Kernel copy at end of file sends nothing and says so with 0.
    EXPECT_EQ(tarvel_file_send(p.a.get(), in.get(), data.size(), 10), 0);
}

TEST_F(PlatformFile, SendfileOverTcp) {
    const std::string data = pattern(300000);
    std::string path = dir_.file("src", data);
    Fd in(tarvel_file_open(path.c_str()));
    Fd listener;
    uint16_t port = 0;
    make_listener(&listener, &port);
    Fd out(tarvel_socket_tcp4());
    ASSERT_EQ(tarvel_connect_timeout(out.get(), htonl(INADDR_LOOPBACK), port, 2000), 0);
    Fd peer(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(peer.get(), 0);

    std::string got;
    // The reader has to run beside the sender: with nobody reading, the socket could fill up and
    // block the send on this same thread.
    std::thread reader([&] { got = read_bytes(peer.get(), data.size()); });
    size_t sent = 0;
    // One call may send less than it was asked to, so the loop continues from the number of bytes
    // already out. A zero or an error ends it, and the size check after the join then fails.
    while (sent < data.size()) {
        ssize_t n =
            tarvel_file_send(out.get(), in.get(), static_cast<int64_t>(sent), data.size() - sent);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    reader.join();
    EXPECT_EQ(sent, data.size());
    EXPECT_EQ(got, data);
}

TEST_F(PlatformFile, SendfileErrorsOtherThanInvalidAreReturned) {
    std::string path = dir_.file("src", "abc");
    Fd in(tarvel_file_open(path.c_str()));
    Pair p;
    make_pair(&p);
    EXPECT_EQ(tarvel_file_send(p.a.get(), -1, 0, 3), -1);
    EXPECT_EQ(tarvel_get_last_error(), EBADF);

    // sendfile has no counterpart to MSG_NOSIGNAL, so without this the closed peer would end the
    // test process with SIGPIPE before EPIPE could be checked.
    SigpipeIgnored sigpipe;
    p.b.reset();
    EXPECT_EQ(tarvel_file_send(p.a.get(), in.get(), 0, 3), -1);
    EXPECT_EQ(tarvel_get_last_error(), EPIPE);
}

// The kernel refuses to copy into an append-only file, which takes the
// read/write path through the public entry point.
TEST_F(PlatformFile, FallbackTakenOnInvalidPair) {
    const std::string data = pattern(150000);
    std::string path = dir_.file("src", data);
    std::string dest = dir_.file("dest", "");
    Fd in(tarvel_file_open(path.c_str()));
    Fd out(open(dest.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_GE(out.get(), 0);
    // The count reaches 10 bytes past the end, since reading starts at 10. The copy stops at end
    // of file and returns 149990.
    EXPECT_EQ(tarvel_file_send(out.get(), in.get(), 10, data.size()),
              static_cast<ssize_t>(data.size() - 10));
    EXPECT_EQ(slurp(dest), data.substr(10));
    // At end of file the read/write path returns -1, whereas the kernel path in SendfileToSocket
    // returns 0 for the same request.
    EXPECT_EQ(tarvel_file_send(out.get(), in.get(), static_cast<int64_t>(data.size()), 5), -1);
}

TEST_F(PlatformFile, FallbackRanges) {
    // Comes to 197842 bytes: three full blocks of 64 KiB and a remainder, so a whole copy cannot
    // end on a block boundary.
    const size_t size = 3 * 65536 + 1234;
    const std::string data = pattern(size);
    std::string path = dir_.file("src", data);
    Fd in(tarvel_file_open(path.c_str()));

    struct Case {
        const char *name;
        int64_t offset;
        size_t count;
        ssize_t expected;
    };
    // The second range starts one byte before a 64 KiB boundary and ends at 131073, one byte past
    // the next. The third asks for four times the file and gets the 196842 bytes that follow
    // offset 1000. An offset at or past the end is an error, while a zero count is a success that
    // copies nothing.
    const Case cases[] = {
        {"whole file in several chunks", 0, size, static_cast<ssize_t>(size)},
        {"one chunk and a bit", 65535, 65538, 65538},
        {"count beyond the end", 1000, size * 4, static_cast<ssize_t>(size - 1000)},
        {"small range", 7, 3, 3},
        {"zero count", 0, 0, 0},
        {"offset at the end", static_cast<int64_t>(size), 10, -1},
        {"offset past the end", static_cast<int64_t>(size) + 100, 10, -1},
        {"negative offset", -1, 10, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the destination for each case, so nothing left by a longer copy can hide a short
        // one.
        std::string dest = dir_.file("dest", "");
        Fd out(open(dest.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_EQ(tarvel_file_send_copy(out.get(), in.get(), c.offset, c.count), c.expected);
        std::string want = c.expected > 0 ? data.substr(static_cast<size_t>(c.offset),
                                                        static_cast<size_t>(c.expected))
                                          : "";
        EXPECT_TRUE(slurp(dest) == want);
    }
}

// A non-blocking destination with a small buffer and a slow reader fills up
// again and again; the copy waits for room and delivers every byte in order.
TEST_F(PlatformFile, FallbackWaitsOnFullNonblockingDestination) {
    const std::string data = pattern(1 << 20);
    std::string path = dir_.file("src", data);
    Fd in(tarvel_file_open(path.c_str()));
    Pair p;
    make_pair(&p);
    int small = 4096;
    ASSERT_EQ(setsockopt(p.a.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(tarvel_socket_nonblock(p.a.get()), 0);

    std::string got;
    std::thread reader([&] {
        // The reader has its own deadline, so if the copy stops early the join below still returns
        // and the size checks report it.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        char buf[8192];
        while (got.size() < data.size() && std::chrono::steady_clock::now() < deadline) {
            pollfd pf = {p.b.get(), POLLIN, 0};
            if (poll(&pf, 1, 1000) <= 0) continue;
            ssize_t n = read(p.b.get(), buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
            if (got.size() % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    ssize_t n = tarvel_file_send_copy(p.a.get(), in.get(), 0, data.size());
    reader.join();
    EXPECT_EQ(n, static_cast<ssize_t>(data.size()));
    EXPECT_TRUE(got == data);
}

// A peer that stops reading: the copy fills the buffers, waits for the bound
// without progress and reports what went out.
TEST_F(PlatformFile, FallbackGivesUpOnStalledPeer) {
    // 4 MiB is meant to be more than the two socket buffers take, so the copy must stall with part
    // of the data still unsent.
    const std::string data = pattern(4 << 20);
    std::string path = dir_.file("src", data);
    Fd in(tarvel_file_open(path.c_str()));
    Pair p;
    make_pair(&p);
    ASSERT_EQ(tarvel_socket_nonblock(p.a.get()), 0);
    ssize_t n = tarvel_file_send_copy(p.a.get(), in.get(), 0, data.size(), 200);
    // A short count and an error code come together here: n says how much went out, and the last
    // error says why the copy stopped.
    EXPECT_EQ(tarvel_get_last_error(), ETIMEDOUT);
    ASSERT_GT(n, 0);
    ASSERT_LT(n, static_cast<ssize_t>(data.size()));
    // Every byte counted is in the pipe, partial chunk included.
    EXPECT_TRUE(read_bytes(p.b.get(), static_cast<size_t>(n), 1000) ==
                data.substr(0, static_cast<size_t>(n)));
}

// A peer that goes away mid-transfer ends it with a short count (or -1);
// the process lives on.
TEST_F(PlatformFile, FallbackPeerCloses) {
    SigpipeIgnored sigpipe;
    const std::string data = pattern(1 << 20);
    std::string path = dir_.file("src", data);
    Fd in(tarvel_file_open(path.c_str()));

    for (bool nonblocking : {false, true}) {
        SCOPED_TRACE(nonblocking ? "non-blocking" : "blocking");
        Pair p;
        make_pair(&p);
        if (nonblocking) {
            ASSERT_EQ(tarvel_socket_nonblock(p.a.get()), 0);
        }
        // The thread only borrows the descriptor. It uses shutdown and not close, so the Pair
        // stays the one owner and the number cannot be reused while the copy runs.
        int peer = p.b.get();
        std::thread closer([peer] {
            // Reading 100000 bytes first puts the end of the connection in the middle of the 1 MiB
            // transfer.
            read_bytes(peer, 100000);
            shutdown(peer, SHUT_RDWR);
        });
        ssize_t n = tarvel_file_send_copy(p.a.get(), in.get(), 0, data.size());
        closer.join();
        EXPECT_LT(n, static_cast<ssize_t>(data.size()));
        // Zero would claim that nothing went wrong and nothing was sent. A broken transfer gives
        // either the count so far or -1.
        EXPECT_TRUE(n == -1 || n > 0);
        if (n < 0) {
            EXPECT_EQ(tarvel_get_last_error(), EPIPE);
        }
    }
}

// ---- directories and paths ----

TEST_F(PlatformFile, ListEmptyDirectory) {
    std::string sub = dir_.path() + "/empty";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    tarvel_dir_t d;
    ASSERT_EQ(tarvel_dir_open(&d, sub.c_str()), 0);
    ASSERT_NE(d.handle, nullptr);
    std::set<std::string> names;
    int rc;
    // tarvel_dir_next returns 0 for an entry, 1 at the end and -1 for a handle that is closed or
    // null, so the loop must keep rc to tell the end from a failure.
    while ((rc = tarvel_dir_next(&d)) == 0) {
        names.insert(d.name);
        EXPECT_TRUE(d.is_dir) << d.name;
    }
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(names, (std::set<std::string>{".", ".."}));
    // Closing clears the handle. That is what lets the later tarvel_dir_next fail cleanly and
    // makes a second close harmless.
    tarvel_dir_close(&d);
    EXPECT_EQ(d.handle, nullptr);
    EXPECT_EQ(tarvel_dir_next(&d), -1);
    tarvel_dir_close(&d);
    tarvel_dir_close(nullptr);
    EXPECT_EQ(tarvel_dir_next(nullptr), -1);
}

TEST_F(PlatformFile, ListEntriesWithTypes) {
    // 255 bytes is the longest file name Linux allows, so the entry's name needs room for all of
    // them and the terminator.
    const std::string longname(255, 'n');
    dir_.file("file.txt", "x");
    dir_.file(longname, "y");
    ASSERT_EQ(mkdir((dir_.path() + "/sub").c_str(), 0755), 0);
    tarvel_dir_t d;
    ASSERT_EQ(tarvel_dir_open(&d, dir_.path().c_str()), 0);
    // A set is used because directories return their entries in no fixed order. Each name is
    // paired with its type, so a wrong is_dir shows as well.
    std::set<std::pair<std::string, bool>> got;
    while (tarvel_dir_next(&d) == 0) got.insert({d.name, d.is_dir});
    tarvel_dir_close(&d);
    std::set<std::pair<std::string, bool>> want = {
        {".", true}, {"..", true}, {"sub", true}, {"file.txt", false}, {longname, false}};
    EXPECT_EQ(got, want);
}

TEST_F(PlatformFile, DirOpenFailures) {
    tarvel_dir_t d;
    // Fills the structure with a known byte, so any write to it can be detected. A null path must
    // leave it untouched, whereas a path that fails to open must set the handle to null.
    memset(&d, 0x5a, sizeof d);
    tarvel_dir_t before = d;
    EXPECT_EQ(tarvel_dir_open(&d, nullptr), -1);
    EXPECT_EQ(memcmp(&d, &before, sizeof d), 0);
    EXPECT_EQ(tarvel_dir_open(nullptr, dir_.path().c_str()), -1);

    std::string file = dir_.file("plain", "x");
    EXPECT_EQ(tarvel_dir_open(&d, file.c_str()), -1);
    EXPECT_EQ(d.handle, nullptr);
    EXPECT_EQ(tarvel_get_last_error(), ENOTDIR);
    EXPECT_EQ(tarvel_dir_open(&d, (dir_.path() + "/missing").c_str()), -1);
    EXPECT_EQ(d.handle, nullptr);
}

TEST_F(PlatformFile, Realpath) {
    ASSERT_EQ(mkdir((dir_.path() + "/a").c_str(), 0755), 0);
    dir_.file("a/f", "x");
    char real_root[4096];
    // The temporary directory may itself be reached through a symbolic link, so the expected
    // result is built from its resolved form.
    ASSERT_NE(realpath(dir_.path().c_str(), real_root), nullptr);
    const std::string canon = std::string(real_root) + "/a/f";
    const std::string messy = dir_.path() + "/a/../a/./f";

    struct Case {
        const char *name;
        const char *path;
        size_t cap;
        int expected;
        std::string out;  // the buffer afterwards
    };
    const std::string untouched = "untouched";
    // The capacity counts the terminator: 6 leaves room for 5 characters and 1 for none, and both
    // still report success. When the call returns 0, the buffer must keep its earlier text.
    const Case cases[] = {
        {"dot parts resolved", messy.c_str(), 4096, 1, canon},
        {"cut to the capacity", messy.c_str(), 6, 1, canon.substr(0, 5)},
        {"capacity one", messy.c_str(), 1, 1, ""},
        {"missing path", "/nonexistent/tarvel/x", 4096, 0, untouched},
        {"zero capacity", messy.c_str(), 0, 0, untouched},
        {"null path", nullptr, 4096, 0, untouched},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char out[4096];
        memcpy(out, untouched.c_str(), untouched.size() + 1);
        EXPECT_EQ(tarvel_realpath(c.path, out, c.cap), c.expected);
        EXPECT_EQ(std::string(out), c.out);
    }
    EXPECT_EQ(tarvel_realpath(messy.c_str(), nullptr, 10), 0);
}

TEST_F(PlatformFile, Mkdir) {
    // The umask can be read only by setting it, so it is set and put back at once.
    mode_t mask = umask(022);
    umask(mask);
    std::string path = dir_.path() + "/made";
    ASSERT_EQ(tarvel_mkdir(path.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mode is 0755 less the umask's bits: 0755 under 022, but 0750 under 027.
    EXPECT_EQ(st.st_mode & 07777, 0755u & ~mask);
    EXPECT_EQ(tarvel_mkdir(path.c_str()), -1);
    EXPECT_EQ(tarvel_get_last_error(), EEXIST);
    EXPECT_EQ(tarvel_mkdir((dir_.path() + "/no/parent").c_str()), -1);
    EXPECT_EQ(tarvel_get_last_error(), ENOENT);
}

}  // namespace

// Every IPv4 address as inet_ntop writes it; IPv6 through inet_ntop itself;
// nothing for what is no address or does not fit.
TEST(PlatformSocket, AddressTextMatchesInetNtop) {
    char got[INET6_ADDRSTRLEN], want[INET6_ADDRSTRLEN];
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    for (const char *text : {"0.0.0.0", "255.255.255.255", "10.1.20.100", "127.0.0.1", "9.99.100.7"}) {
        ASSERT_EQ(inet_pton(AF_INET, text, &a4.sin_addr), 1);
        ASSERT_TRUE(tarvel_addr_text(reinterpret_cast<sockaddr *>(&a4), got, sizeof got));
        EXPECT_STREQ(got, text);
    }
    for (uint32_t v = 0; v < 70000; v += 7) {  // ten thousand others against inet_ntop
        // Spreads the small counter over all four bytes, so that numbers of different lengths
        // occur in each place. For v = 7 the value is 0x07070707 + 7 = 0x0707070E, the address
        // 7.7.7.14.
        a4.sin_addr.s_addr = htonl(v * 0x01010101u % 0xFFFFFFFFu + v);
        ASSERT_TRUE(tarvel_addr_text(reinterpret_cast<sockaddr *>(&a4), got, sizeof got));
        ASSERT_STREQ(got, inet_ntop(AF_INET, &a4.sin_addr, want, sizeof want));
    }
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::1", &a6.sin6_addr), 1);
    ASSERT_TRUE(tarvel_addr_text(reinterpret_cast<sockaddr *>(&a6), got, sizeof got));
    EXPECT_STREQ(got, "2001:db8::1");
    // The failing calls below must leave the buffer alone, which the last check confirms.
    std::strcpy(got, "kept");
    EXPECT_FALSE(tarvel_addr_text(nullptr, got, sizeof got));
    // a4 still holds the loop's last address, 123.124.139.210. Its text needs 16 bytes with the
    // terminator, so 8 is too small and the call must refuse rather than cut it.
    EXPECT_FALSE(tarvel_addr_text(reinterpret_cast<sockaddr *>(&a4), got, 8));
    {
        sockaddr other{};
        other.sa_family = AF_UNIX;
        EXPECT_FALSE(tarvel_addr_text(&other, got, sizeof got));
    }
    EXPECT_STREQ(got, "kept");
}
