// TLS peers for tests: a private CA with leaf certificates made at test
// time (files in a temp dir removed on destruction), an in-test TLS server on
// 127.0.0.1:0, and `openssl s_server` as an outside peer.
//
// Every wait is bounded: server sockets carry 5 s send and receive time-outs,
// stop() (and the destructors) shut live connections down and join every
// thread, and an s_server child is killed and reaped.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace tarvel_test {

class TestPki {
   public:
    struct Leaf {
        std::string cert_file;  // PEM: the leaf, then the issuing CA
        std::string key_file;
    };

    TestPki();  // a new CA; ok() is false when anything failed
    ~TestPki();
    TestPki(const TestPki &) = delete;
    TestPki &operator=(const TestPki &) = delete;

    bool ok() const { return ca_cert_ != nullptr; }
    const std::string &ca_file() const { return ca_file_; }
    // A server certificate signed by this CA; sans as in OpenSSL config,
    // e.g. "DNS:localhost,IP:127.0.0.1". It is valid until not_after_s
    // seconds from now (negative: it has expired), from an hour before then
    // at the latest. Empty paths on failure.
    Leaf issue(const std::string &common_name, const std::string &sans, long not_after_s = 86400);

   private:
    std::string dir_;
    std::string ca_file_;
    X509 *ca_cert_ = nullptr;
    EVP_PKEY *ca_key_ = nullptr;
    int serial_ = 1;
};

// A server context for leaf; versions are TLS1_x_VERSION values, 0 = the
// library's bound. Null on failure.
SSL_CTX *make_server_ctx(const TestPki::Leaf &leaf, int min_version = 0, int max_version = 0);

// Accepts on 127.0.0.1:0 (ipv6: [::1]:0); each connection runs on its own thread: with a
// context the handshake runs first (the handler is not called when it
// fails), without one the handler gets the raw socket and ssl is null. The
// connection thread closes the socket after the handler returns. SIGPIPE is
// blocked on connection threads, so a server write to a gone client fails
// with EPIPE instead of ending the test.
class TlsServer {
   public:
    using Handler = std::function<void(SSL *ssl, int fd)>;

    TlsServer(SSL_CTX *ctx, Handler handler, bool ipv6 = false);  // takes ownership of ctx
    ~TlsServer();
    TlsServer(const TlsServer &) = delete;
    TlsServer &operator=(const TlsServer &) = delete;

    uint16_t port() const { return port_; }
    int accepts() const { return accepts_.load(); }
    int handshakes() const { return handshakes_.load(); }
    void stop();

   private:
    void accept_loop();
    void serve(int fd);

    SSL_CTX *ctx_;
    Handler handler_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepts_{0};
    std::atomic<int> handshakes_{0};
    std::thread acceptor_;
    std::mutex mu_;
    std::set<int> live_;
    std::vector<std::thread> workers_;
};

// A TLS face for a plain server on 127.0.0.1: each TLS connection gets a
// plain connection of its own to plain_port, and bytes go both ways. When
// the plain side closes, so does the front: with a close notification, or
// with a bare TCP close when notify is false. slow_read_us pauses after each
// read from the TLS side (a backend that takes its request in slowly).
class TlsFront {
   public:
    TlsFront(const TestPki::Leaf &leaf, uint16_t plain_port, bool notify = true,
             int slow_read_us = 0);
    uint16_t port() const { return server_.port(); }
    int handshakes() const { return server_.handshakes(); }
    int resumed() const { return resumed_.load(); }  // handshakes that resumed a session
    void stop() { server_.stop(); }

   private:
    void relay(SSL *ssl, int fd);

    uint16_t plain_port_;
    bool notify_;
    int slow_read_us_;
    std::atomic<int> resumed_{0};
    TlsServer server_;  // last: its threads use the members above
};

// A leaf for localhost and 127.0.0.1 from a CA made once for the process;
// the first call points SSL_CERT_FILE at that CA (and clears SSL_CERT_DIR),
// so call it before the first TLS client context is made.
const TestPki::Leaf &local_leaf();

// Reads through ssl until "\r\n\r\n" (head only, bounded by the socket's
// receive time-out); empty on EOF or failure.
std::string ssl_read_head(SSL *ssl);
bool ssl_write_all(SSL *ssl, const std::string &data);

// `openssl s_server` on 127.0.0.1 at a free port (retried when taken).
class SServer {
   public:
    explicit SServer(std::vector<std::string> args);  // after the -accept option
    ~SServer();
    SServer(const SServer &) = delete;
    SServer &operator=(const SServer &) = delete;

    uint16_t port() const { return port_; }          // 0 when it did not come up
    const std::string &log() const { return log_; }  // its output when it failed

   private:
    void kill_and_reap();

    pid_t pid_ = -1;
    uint16_t port_ = 0;
    int stdin_fd_ = -1;
    std::string log_;
};

// Runs this test binary again with args and extra "NAME=value" environment
// entries; its exit code, 128 + N when killed by signal N, -1 when it could
// not run or was killed after timeout_ms. Its output goes to *output.
int run_self(const std::vector<std::string> &args, const std::vector<std::string> &env,
             int timeout_ms, std::string *output);

// Descriptors open in this process (entries of /proc/self/fd).
int open_fd_count();

// Collects what is written to standard error between construction and text().
class StderrCapture {
   public:
    StderrCapture();
    ~StderrCapture();
    std::string text();  // stops the capture

   private:
    int saved_ = -1;
    int file_ = -1;
    std::string text_;
};

}  // namespace tarvel_test
