// The descriptor wait with a deadline and the send-everything over a socket.
#include "base/fdio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "base/clock.h"

namespace {

struct Pair {
    int a = -1, b = -1;
    explicit Pair(bool nonblocking = false) {
        int sv[2];
        const int type = SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0);
        if (socketpair(AF_UNIX, type, 0, sv) == 0) {
            a = sv[0];
            b = sv[1];
        }
        // Small buffers: a few sends fill them.
        int size = 4096;
        setsockopt(a, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(b, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    ~Pair() {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
    Pair(const Pair &) = delete;
    Pair &operator=(const Pair &) = delete;
};

// Delivers SIGUSR1 to a thread every few milliseconds while alive, with a
// handler that does nothing and restarts nothing: each delivery makes the
// thread's poll fail with EINTR.
class SignalRain {
   public:
    explicit SignalRain(pthread_t target) : target_(target) {
        struct sigaction sa {};
        sa.sa_handler = [](int) {};
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGUSR1, &sa, &old_);
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                pthread_kill(target_, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~SignalRain() {
        stop_ = true;
        thread_.join();
        sigaction(SIGUSR1, &old_, nullptr);
    }

   private:
    pthread_t target_;
    struct sigaction old_ {};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(FdioWait, ReadyTimeOutAndFailure) {
    Pair p;
    ASSERT_GE(p.a, 0);
    // Nothing pending: the deadline passes, and not before it.
    const int64_t deadline = clock_now_ms() + 50;
    EXPECT_EQ(fdio_wait(p.a, POLLIN, deadline), 0);
    EXPECT_GE(clock_now_ms(), deadline);
    // A deadline already passed still looks once.
    EXPECT_EQ(fdio_wait(p.a, POLLOUT, clock_now_ms() - 1000), 1);
    EXPECT_EQ(fdio_wait(p.a, POLLIN, clock_now_ms() - 1000), 0);
    ASSERT_EQ(write(p.b, "x", 1), 1);
    EXPECT_EQ(fdio_wait(p.a, POLLIN, clock_now_ms() + 5000), 1);
    // A hang-up is reported as ready; the next read tells.
    close(p.b);
    p.b = -1;
    char c[2];
    EXPECT_EQ(read(p.a, c, sizeof c), 1);
    EXPECT_EQ(fdio_wait(p.a, POLLIN, clock_now_ms() + 5000), 1);
    EXPECT_EQ(read(p.a, c, sizeof c), 0);
    // No descriptor is an error, never an endless wait.
    errno = 0;
    EXPECT_EQ(fdio_wait(-1, POLLIN, -1), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(FdioWait, UnboundedAndNotCutShortBySignals) {
    Pair p;
    ASSERT_GE(p.a, 0);
    SignalRain rain(pthread_self());
    // Bounded: every EINTR waits on with what is left.
    const int64_t deadline = clock_now_ms() + 100;
    EXPECT_EQ(fdio_wait(p.a, POLLIN, deadline), 0);
    EXPECT_GE(clock_now_ms(), deadline);
    // Unbounded: only the data ends it.
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(write(p.b, "x", 1), 1);
    });
    EXPECT_EQ(fdio_wait(p.a, POLLIN, -1), 1);
    writer.join();
}

TEST(FdioSendAll, SendsEverythingToASlowReader) {
    for (bool nonblocking : {false, true}) {
        SCOPED_TRACE(nonblocking);
        Pair p(nonblocking);
        ASSERT_GE(p.a, 0);
        std::string data(1 << 20, '\0');
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 4093);
        std::string got;
        std::thread reader([&] {
            char buf[8192];
            for (;;) {
                pollfd q{p.b, POLLIN, 0};
                if (poll(&q, 1, 5000) <= 0) break;
                const ssize_t n = read(p.b, buf, sizeof buf);
                if (n <= 0) break;
                got.append(buf, static_cast<size_t>(n));
                if (got.size() % (128 << 10) < sizeof buf)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        EXPECT_EQ(fdio_send_all(p.a, data.data(), data.size(), 5000), 0);
        shutdown(p.a, SHUT_WR);
        reader.join();
        EXPECT_TRUE(got == data) << got.size() << " bytes";
    }
}

TEST(FdioSendAll, FullSocketGoneReaderAndArguments) {
    for (bool nonblocking : {false, true}) {
        SCOPED_TRACE(nonblocking);
        // Nobody reads: the wait for room is bounded, blocking socket or not.
        Pair full(nonblocking);
        ASSERT_GE(full.a, 0);
        const std::string data(1 << 20, 'f');
        errno = 0;
        const int64_t start = clock_now_ms();
        EXPECT_EQ(fdio_send_all(full.a, data.data(), data.size(), 100), -1);
        EXPECT_EQ(errno, ETIMEDOUT);
        EXPECT_GE(clock_now_ms() - start, 100);
    }
    // The reader has gone: a failure, not a SIGPIPE that ends the process.
    Pair gone;
    ASSERT_GE(gone.a, 0);
    close(gone.b);
    gone.b = -1;
    void (*saved)(int) = signal(SIGPIPE, SIG_DFL);
    errno = 0;
    EXPECT_EQ(fdio_send_all(gone.a, "xy", 2, 1000), -1);
    EXPECT_EQ(errno, EPIPE);
    signal(SIGPIPE, saved);
    // Nothing to send is done at once; data that is not there is refused.
    EXPECT_EQ(fdio_send_all(-1, nullptr, 0, 1000), 0);
    errno = 0;
    EXPECT_EQ(fdio_send_all(gone.a, nullptr, 1, 1000), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(fdio_send_all(-1, "x", 1, 1000), -1);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace

TEST(FdioWriteAll, WritesEverythingThroughShortWritesAndReportsAFailure) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // Far more than a pipe holds: the writer goes on after each short write.
    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 65521);
    std::string got;
    std::thread reader([&] {
        char buf[8192];
        for (;;) {
            pollfd q{fds[0], POLLIN, 0};
            if (poll(&q, 1, 5000) <= 0) break;
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
    });
    EXPECT_EQ(fdio_write_all(fds[1], data.data(), data.size()), 0);
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_TRUE(got == data) << got.size() << " bytes";

    EXPECT_EQ(fdio_write_all(fds[1], "x", 0), 0);
    errno = 0;
    EXPECT_EQ(fdio_write_all(-1, "x", 1), -1);
    EXPECT_EQ(errno, EBADF);
}
