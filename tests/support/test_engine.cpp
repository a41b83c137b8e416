/*
 * Runs the engine on a thread inside the test process and supplies send and receive helpers whose
 * waits end at a fixed deadline. One global record links the test to that thread: the start call
 * puts the configuration in it and polls the listener ports, the thread leaves its exit status
 * there, and the stop call signals, waits and joins. The socket helpers do not touch that record
 * and work on a plain descriptor.
 */
#include "test_engine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/log.h"

namespace tarvel_test {

namespace {

// Only done and status cross between running threads, so they are atomic; cfg is written before
// pthread_create, and started is used on the caller's side alone.
struct Run {
    pthread_t thread{};
    bool started = false;
    std::atomic<bool> done{false};
    std::atomic<int> status{-1};
    const engine_config_t *cfg = nullptr;
};
Run g_run;

void *engine_thread(void *) {
    // The status goes in before done, so whoever sees done also finds the final status.
    g_run.status.store(engine_run(g_run.cfg));
    g_run.done.store(true);
    return nullptr;
}

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Waits until fd is ready for events or the deadline passes.
bool wait_fd(int fd, short events, int64_t deadline) {
    // The time left is worked out anew on each turn, so repeated EINTR cannot stretch the wait. An
    // error or hang-up on fd also counts as ready; the caller's next send or recv reports it.
    for (;;) {
        const int64_t left = deadline - now_ms();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

}  // namespace

engine_config_t engine_test_config() {
    engine_config_t c{};
    c.program = "engine-test";
    c.version = "0";
    c.listen[0] = "127.0.0.1:0";
    c.listen_count = 1;
    c.workers = 2;
    c.max_connections = 200;
    c.header_timeout_ms = 5000;
    c.keepalive_timeout_ms = 5000;
    c.io_timeout_ms = 5000;
    c.drain_timeout_ms = 1000;
    c.max_body = 1 << 20;
    c.access_log = false;
    return c;
}

bool engine_start_test(const engine_config_t *cfg, int timeout_ms) {
    if (g_run.started) return false;
    log_set_level(LOG_LEVEL_WARN);
    g_run.cfg = cfg;
    g_run.done.store(false);
    if (pthread_create(&g_run.thread, nullptr, engine_thread, nullptr) != 0) return false;
    g_run.started = true;
    const int64_t end = now_ms() + timeout_ms;
    for (;;) {
        bool bound = true;
        for (int i = 0; i < cfg->listen_count; i++) bound = bound && engine_listener_port(i) > 0;
        if (bound) return true;
        if (g_run.done.load() || now_ms() >= end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // When engine_run has returned early, this just joins the thread and clears started, so a
    // later start is possible.
    engine_stop_test(timeout_ms);
    return false;
}

uint16_t engine_test_port(int index) { return static_cast<uint16_t>(engine_listener_port(index)); }

int engine_stop_test(int timeout_ms) {
    if (!g_run.started) return -1;
    // The listeners are bound only once engine_run has blocked the signal
    // and made its signalfd, so the signal waits there for it.
    if (!g_run.done.load()) pthread_kill(g_run.thread, SIGTERM);
    const int64_t end = now_ms() + timeout_ms;
    while (!g_run.done.load() && now_ms() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // started stays true here, so a later engine_start_test refuses to reuse g_run while the
    // thread may still write to it.
    if (!g_run.done.load()) return -1;  // left running: the process ends with it
    pthread_join(g_run.thread, nullptr);
    g_run.started = false;
    return g_run.status.load();
}

int engine_test_connect(uint16_t port, int rcvbuf) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string &data) {
    const int64_t end = now_ms() + 10000;
    size_t off = 0;
    while (off < data.size()) {
        // MSG_DONTWAIT turns a full send buffer into EAGAIN, which leads to wait_fd and its
        // deadline instead of an unbounded block.
        const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            off += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!wait_fd(fd, POLLOUT, end)) return false;
        } else {
            return false;
        }
    }
    return true;
}

std::string recv_exact(int fd, size_t n, int timeout_ms) {
    std::string out;
    out.resize(n);
    size_t got = 0;
    const int64_t end = now_ms() + timeout_ms;
    while (got < n && wait_fd(fd, POLLIN, end)) {
        const ssize_t r = ::recv(fd, out.data() + got, n - got, MSG_DONTWAIT);
        if (r > 0) {
            got += static_cast<size_t>(r);
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
            break;
        }
    }
    // Drops the zero bytes of the first resize that no data replaced.
    out.resize(got);
    return out;
}

bool recv_until_close(int fd, int timeout_ms, std::string *got) {
    const int64_t end = now_ms() + timeout_ms;
    char buf[16384];
    while (wait_fd(fd, POLLIN, end)) {
        const ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r > 0) {
            if (got) got->append(buf, static_cast<size_t>(r));
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
            return true;  // EOF or a reset: closed either way
        }
    }
    return false;
}

// Each run of 251 bytes starts 7 higher than the one before: k = 250 gives 250, k = 251 gives 0 +
// 7 = 7. offset is the place in the whole stream, so a piece from its middle can be checked alone.
std::string pattern_bytes(size_t n, size_t offset) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        const size_t k = offset + i;
        s[i] = static_cast<char>((k % 251) + (k / 251) * 7);
    }
    return s;
}

}  // namespace tarvel_test
