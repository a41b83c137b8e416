/*
 * Gives tests real TCP endpoints on the loopback address: a threaded server around a handler,
 * client connections, reads bounded by a deadline, and a way to use up the process's descriptors.
 * One thread accepts connections and starts a worker for each; the worker runs the handler, then
 * takes the descriptor off the shared list and closes it. That list and the worker list are
 * guarded by mu_, and shutdown relies on ending the acceptor before the workers.
 */
#include "test_backend.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace tarvel_test {

namespace {

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// The port stays 0 in the zeroed address, so the kernel picks a free one and getsockname reads it
// back. On failure the result is -1 and *port is left untouched; otherwise the caller owns the
// descriptor.
int listen_local(uint16_t *port, bool ipv6) {
    int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (ipv6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    }
    auto *sa = reinterpret_cast<sockaddr *>(&ss);
    if (bind(fd, sa, len) != 0 || listen(fd, 128) != 0 || getsockname(fd, sa, &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                       : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    return fd;
}

bool ipv6_loopback_available() {
    uint16_t port = 0;
    int fd = listen_local(&port, true);
    if (fd < 0) return false;
    close(fd);
    return true;
}

TestServer::TestServer(Handler handler, bool ipv6) : handler_(std::move(handler)) {
    listen_fd_ = listen_local(&port_, ipv6);
    // Started last, because the loop reads listen_fd_ without a lock. If listening failed, poll
    // ignores the negative descriptor and the loop idles until stop().
    acceptor_ = std::thread([this] { accept_loop(); });
}

TestServer::~TestServer() {
    stop();
}

void TestServer::accept_loop() {
    while (!stopping_.load()) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The short wait bounds how long stop() can block in joining this thread.
        if (poll(&p, 1, 50) <= 0) continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        accepts_.fetch_add(1);
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_.load()) {
            close(fd);
            break;
        }
        conns_.push_back(fd);
        workers_.emplace_back([this, fd] {
            handler_(fd);
            // Close as soon as the handler is done, so the peer sees the end
            // of the connection; stop() closes what is still open.
            std::lock_guard<std::mutex> guard(mu_);
            // Erasing and closing under one lock keeps stop() from shutting down a number that was
            // already closed and reused. The handler must therefore leave fd open.
            for (auto it = conns_.begin(); it != conns_.end(); ++it) {
                if (*it == fd) {
                    conns_.erase(it);
                    close(fd);
                    break;
                }
            }
        });
    }
}

void TestServer::stop() {
    if (stopping_.exchange(true)) return;
    // Once the acceptor has ended, no connection or worker can be added behind the swap below.
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Shutdown wakes a handler blocked on the socket while keeping its descriptor number
        // taken.
        for (int fd : conns_) shutdown(fd, SHUT_RDWR);
        workers.swap(workers_);
    }
    // Joined without mu_, which each worker needs to finish; holding it here would deadlock.
    for (auto &t : workers) t.join();
    for (int fd : conns_) close(fd);
    conns_.clear();
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
}

std::string read_head(int fd, int timeout_ms) {
    std::string out;
    int64_t deadline = now_ms() + timeout_ms;
    char c[4096];
    while (out.find("\r\n\r\n") == std::string::npos) {
        int left = static_cast<int>(deadline - now_ms());
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) break;
        // Peek so bytes behind the head (a body) stay for the caller.
        ssize_t n = recv(fd, c, sizeof c, MSG_PEEK);
        if (n <= 0) break;
        std::string seen = out + std::string(c, static_cast<size_t>(n));
        size_t end = seen.find("\r\n\r\n");
        // Counts only the new bytes up to the blank line. With 10 bytes held, ending in CRLF, and
        // CRLF plus a body peeked, end is 8 and take is 8 + 4 - 10 = 2.
        size_t take = end == std::string::npos ? static_cast<size_t>(n) : end + 4 - out.size();
        n = recv(fd, c, take, 0);
        if (n <= 0) break;
        out.append(c, static_cast<size_t>(n));
    }
    return out;
}

// Returns whatever arrived, so a close, an error and a time-out look alike to the caller.
std::string read_all(int fd, int timeout_ms) {
    std::string out;
    int64_t deadline = now_ms() + timeout_ms;
    char c[65536];
    for (;;) {
        int left = static_cast<int>(deadline - now_ms());
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) break;
        ssize_t n = recv(fd, c, sizeof c, 0);
        if (n <= 0) break;
        out.append(c, static_cast<size_t>(n));
    }
    return out;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a vanished peer into false
// instead of a SIGPIPE.
bool write_all(int fd, const std::string &data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Nothing holds the port after the close, so it is only free at that moment; 0 means listening
// failed.
uint16_t closed_port() {
    uint16_t port = 0;
    int fd = listen_local(&port);
    if (fd >= 0) close(fd);
    return port;
}

int connect_local(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

DescriptorShortage::DescriptorShortage() {
    const int lowest = fcntl(2, F_DUPFD_CLOEXEC, 0);
    if (lowest < 0) return;
    close(lowest);
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    old_cur_ = lim.rlim_cur;
    // New descriptors must lie below the soft limit. If 0 to 6 are open, lowest is 7, and a limit
    // of 7 makes the next open fail while existing descriptors keep working.
    lim.rlim_cur = static_cast<rlim_t>(lowest);
    ok_ = setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

DescriptorShortage::~DescriptorShortage() {
    if (!ok_) return;
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = static_cast<rlim_t>(old_cur_);
    setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace tarvel_test
