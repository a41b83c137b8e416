// In-test TCP servers on 127.0.0.1 (or ::1) with a kernel-picked port. Each accepted
// connection is handed to the handler on its own thread; stop() (and the
// destructor) shuts the listener, wakes blocked handlers by shutting their
// sockets down, and joins every thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvel_test {

class TestServer {
   public:
    // The handler owns nothing: the server closes the socket after it returns.
    using Handler = std::function<void(int fd)>;

    explicit TestServer(Handler handler, bool ipv6 = false);  // ipv6: on ::1
    ~TestServer();
    TestServer(const TestServer &) = delete;
    TestServer &operator=(const TestServer &) = delete;

    uint16_t port() const { return port_; }
    int accepts() const { return accepts_.load(); }
    void stop();

   private:
    void accept_loop();

    Handler handler_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepts_{0};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<std::thread> workers_;
    std::vector<int> conns_;
};

// Reads one request head (up to the blank line) from fd, waiting at most
// timeout_ms in all; returns what was read (empty on EOF/time-out).
std::string read_head(int fd, int timeout_ms = 5000);
// Reads until EOF or timeout_ms passes.
std::string read_all(int fd, int timeout_ms = 5000);
// Writes all of data (MSG_NOSIGNAL); false when the peer is gone.
bool write_all(int fd, const std::string &data);
// A listening socket on 127.0.0.1 (ipv6: ::1) with a kernel-picked port
// (stored in *port), or -1.
int listen_local(uint16_t *port, bool ipv6 = false);
// Whether a socket can listen on ::1 here.
bool ipv6_loopback_available();
// A port on 127.0.0.1 on which nothing listens (bound, then closed).
uint16_t closed_port();
// Connects to 127.0.0.1:port; -1 on failure.
int connect_local(uint16_t port);

// While it lives, the process's descriptor limit is its lowest free
// descriptor: every descriptor below is taken, so the next socket() fails
// with EMFILE. The destructor puts the old limit back. ok() says whether
// the limit was lowered.
class DescriptorShortage {
   public:
    DescriptorShortage();
    ~DescriptorShortage();
    DescriptorShortage(const DescriptorShortage &) = delete;
    DescriptorShortage &operator=(const DescriptorShortage &) = delete;
    bool ok() const { return ok_; }

   private:
    uint64_t old_cur_ = 0;
    bool ok_ = false;
};

}  // namespace tarvel_test
