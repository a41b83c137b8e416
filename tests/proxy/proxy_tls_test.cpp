/*
 * Exercises a TLS client handle against local servers, first directly and then through the reverse
 * proxy's forwarding code. A shared fixture issues certificates from two private CAs and points
 * OpenSSL at one of them, so each case decides by its choice of certificate and host name whether
 * verification can succeed. A test typically starts a server whose callback plays the backend,
 * connects to its port, and then compares return values, errno, the captured stderr log and open
 * descriptor counts. The relay tests add a proxy rule for an https backend and hand the forwarder
 * one end of a socket pair in place of a client. Server callbacks run on other threads, so the
 * results they leave for a test are guarded by a mutex.
 */
#include "proxy/proxy_tls.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/http.h"
#include "base/log.h"
#include "base/platform.h"
#include "proxy/proxy.h"
#include "test_backend.h"
#include "test_tls.h"

namespace {

using tarvel_test::open_fd_count;
using tarvel_test::SServer;
using tarvel_test::StderrCapture;
using tarvel_test::TestPki;
using tarvel_test::TlsServer;

// Uses the steady clock, so a change of the system time can neither stretch nor cut short the
// deadlines and durations measured here.
int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Lets a unique_ptr own a handle, so a failed ASSERT that leaves the test early still closes it.
// Tests call reset() where the moment of closing matters.
struct TlsCloser {
    void operator()(proxy_tls_t *t) const { proxy_tls_close(t); }
};
using TlsPtr = std::unique_ptr<proxy_tls_t, TlsCloser>;

// Waits on the server side until the client has gone (or 5 s passed).
void wait_client_gone(SSL *ssl, int fd) {
    char c[256];
    if (ssl != nullptr) {
        // SSL_read also takes in the client's close_notify, which raw recv would see as plain
        // bytes. The data is thrown away; just the end of the connection matters.
        while (SSL_read(ssl, c, sizeof c) > 0) {
        }
        return;
    }
    pollfd p{fd, POLLIN, 0};
    // The 5 s limit applies to each poll, so it starts anew whenever the client sends something.
    while (poll(&p, 1, 5000) > 0 && recv(fd, c, sizeof c, 0) > 0) {
    }
}

// Reads through t until want bytes arrived, waiting with poll only when
// the handle has nothing buffered (EAGAIN): the way a relay must read.
std::string read_exactly(proxy_tls_t *t, size_t want, size_t chunk) {
    std::string out;
    char c[4096];
    // The deadline is checked between reads. On a blocking socket the read itself may wait longer,
    // so callers that need a hard limit set a receive time-out or non-blocking mode.
    int64_t deadline = now_ms() + 5000;
    while (out.size() < want && now_ms() < deadline) {
        // The chunk is capped at the buffer size. A small chunk takes part of a record and leaves
        // the rest in the handle; a chunk above want can return more bytes than asked for.
        ssize_t n = proxy_tls_read(t, c, std::min(chunk, sizeof c));
        if (n > 0) {
            out.append(c, static_cast<size_t>(n));
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{t->fd, POLLIN, 0};
            // A short wait, so that the loop gets back to its deadline check even when no data
            // comes.
            poll(&p, 1, 100);
        } else {
            // End of stream or a hard error returns what has arrived so far; the caller notices
            // the short string in its comparison.
            break;
        }
    }
    return out;
}

// Certificates are made once per suite and kept in static members, as issuing them for each test
// would be slow. ProxyTlsRelayTest inherits the static setup and teardown, so they run again for
// that suite and the pointers deleted after one suite are assigned anew before the other.
class ProxyTlsTest : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        pki_ = new TestPki;
        // The second CA is never put in the trust file. Its certificate for localhost has the
        // right name, so a refusal of it can be due to trust alone.
        foreign_ = new TestPki;
        name_cert_ = pki_->issue("localhost", "DNS:localhost");
        ip_cert_ = pki_->issue("127.0.0.1", "IP:127.0.0.1");
        ip6_cert_ = pki_->issue("::1", "IP:::1");
        wrong_cert_ = pki_->issue("other.test", "DNS:other.test");
        untrusted_cert_ = foreign_->issue("localhost", "DNS:localhost");
        // Trust exactly the private CA, the way an operator points OpenSSL
        // at a bundle.
        setenv("SSL_CERT_FILE", pki_->ca_file().c_str(), 1);
        // An inherited directory would add the CAs found in it to the trusted set.
        unsetenv("SSL_CERT_DIR");
    }
    static void TearDownTestSuite() {
        delete foreign_;
        delete pki_;
    }
    void SetUp() override {
        // The suite setup does not check its results, so each test does it here: a fatal failure
        // in SetUp keeps the test body from running. A leaf that could not be issued shows as an
        // empty file name.
        ASSERT_TRUE(pki_->ok() && foreign_->ok());
        ASSERT_FALSE(name_cert_.cert_file.empty() || ip_cert_.cert_file.empty() ||
                     ip6_cert_.cert_file.empty() || wrong_cert_.cert_file.empty() ||
                     untrusted_cert_.cert_file.empty());
        // The line for a successful handshake is logged at debug level, and tests look for it both
        // to be there and to be absent.
        log_set_level(LOG_LEVEL_DEBUG);
    }
    void TearDown() override { log_set_level(LOG_LEVEL_INFO); }

    static TestPki *pki_;
    static TestPki *foreign_;
    static TestPki::Leaf name_cert_, ip_cert_, ip6_cert_, wrong_cert_, untrusted_cert_;
};

TestPki *ProxyTlsTest::pki_ = nullptr;
TestPki *ProxyTlsTest::foreign_ = nullptr;
TestPki::Leaf ProxyTlsTest::name_cert_, ProxyTlsTest::ip_cert_, ProxyTlsTest::ip6_cert_,
    ProxyTlsTest::wrong_cert_, ProxyTlsTest::untrusted_cert_;

TEST_F(ProxyTlsTest, NullOrEmptyHostFailsSilently) {
    StderrCapture cap;
    EXPECT_EQ(proxy_tls_connect(nullptr, 443), nullptr);
    EXPECT_EQ(proxy_tls_connect("", 443), nullptr);
    // A missing host is treated as a caller's mistake and not as a backend failure, so it leaves
    // no log line, unlike the cases in RefusedConnections.
    EXPECT_EQ(cap.text(), "");
}

TEST_F(ProxyTlsTest, NullHandleCalls) {
    char c[4] = {};
    errno = 0;
    EXPECT_EQ(proxy_tls_read(nullptr, c, sizeof c), -1);
    // EAGAIN or EINTR would tell a caller to try again, and a loop like the one in read_exactly
    // would then keep polling a handle that can never deliver. Errno is cleared first, so a stale
    // value cannot satisfy the check.
    EXPECT_TRUE(errno != EAGAIN && errno != EINTR && errno != 0);
    errno = 0;
    EXPECT_EQ(proxy_tls_write(nullptr, c, sizeof c), -1);
    EXPECT_TRUE(errno != EAGAIN && errno != EINTR && errno != 0);
    // A handle that exists but has no descriptor and no session must fail in the same way as a
    // null one.
    proxy_tls_t empty{-1, nullptr, nullptr};
    EXPECT_EQ(proxy_tls_read(&empty, c, sizeof c), -1);
    EXPECT_EQ(proxy_tls_write(&empty, c, sizeof c), -1);
    // Closing null must do nothing; the tests for refused connections rely on it when they close
    // the null they expect.
    proxy_tls_close(nullptr);
}

// Every refused connection logs why and leaves no descriptor behind.
TEST_F(ProxyTlsTest, RefusedConnections) {
    // kNone starts no server, kTls starts one with the given certificate, and kPlain accepts TCP
    // but answers in clear text.
    enum Peer { kNone, kTls, kPlain };
    struct Case {
        const char *name;
        Peer peer;
        const TestPki::Leaf *cert;
        int max_version;  // 0: the library's highest
        const char *host;
        const char *message;  // {port} stands for the port
    };
    const Case cases[] = {
        {"unresolvable", kNone, nullptr, 0, "no-such-host.invalid",
         "代理 TLS: 无法解析主机 no-such-host.invalid"},
        {"closed port", kNone, nullptr, 0, "127.0.0.1", "代理 TLS: 连接后端失败 127.0.0.1:{port}"},
        {"untrusted CA", kTls, &untrusted_cert_, 0, "localhost",
         "代理 TLS: 握手失败 localhost:{port}, err="},
        {"wrong name", kTls, &wrong_cert_, 0, "localhost",
         "代理 TLS: 握手失败 localhost:{port}, err="},
        {"name-only certificate for an address", kTls, &name_cert_, 0, "127.0.0.1",
         "代理 TLS: 握手失败 127.0.0.1:{port}, err="},
        {"address certificate for a name", kTls, &ip_cert_, 0, "localhost",
         "代理 TLS: 握手失败 localhost:{port}, err="},
        {"certificate for another address", kTls, &ip_cert_, 0, "[::1]",
         "代理 TLS: 握手失败 [::1]:{port}, err="},
        {"TLS 1.1 only", kTls, &name_cert_, TLS1_1_VERSION, "localhost",
         "代理 TLS: 握手失败 localhost:{port}, err="},
        {"plain HTTP server", kPlain, nullptr, 0, "localhost",
         "代理 TLS: 握手失败 localhost:{port}, err="},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A colon in the host marks an IPv6 literal, with or without brackets. The server then has
        // to listen on the IPv6 loopback, and machines without one skip the case.
        const bool v6 = std::strchr(c.host, ':') != nullptr;
        if (v6 && !tarvel_test::ipv6_loopback_available()) continue;
        // Counted before the server starts and compared after the inner block has destroyed it, so
        // neither the server's own descriptors nor those of the log capture disturb the result.
        int fds_before = open_fd_count();
        std::string log;
        uint16_t port = 0;
        {
            std::unique_ptr<TlsServer> server;
            if (c.peer == kTls) {
                // A capped case also lowers the minimum: the TLS 1.1 case offers the range 1.0 to
                // 1.1. The server is then willing to talk, and the refusal has to come from the
                // client's own floor.
                SSL_CTX *ctx = tarvel_test::make_server_ctx(
                    *c.cert, c.max_version != 0 ? TLS1_VERSION : 0, c.max_version);
                ASSERT_NE(ctx, nullptr);
                server = std::make_unique<TlsServer>(ctx, wait_client_gone, v6);
            } else if (c.peer == kPlain) {
                // The null context gives the callback a raw connection. It waits for the client's
                // hello before it answers, so the HTTP text arrives where the client expects a TLS
                // record.
                server = std::make_unique<TlsServer>(nullptr, [](SSL *, int fd) {
                    char buf[512];
                    pollfd p{fd, POLLIN, 0};
                    if (poll(&p, 1, 5000) > 0) recv(fd, buf, sizeof buf, 0);
                    tarvel_test::write_all(fd,
                                           "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n"
                                           "Connection: close\r\n\r\n");
                });
            }
            // Without a server the port is one nobody listens on. The unresolvable host uses it
            // too, though that case must fail before any connection is made.
            port = server ? server->port() : tarvel_test::closed_port();
            StderrCapture cap;
            proxy_tls_t *t = proxy_tls_connect(c.host, port);
            log = cap.text();
            EXPECT_EQ(t, nullptr);
            // The expectation above does not stop the test, so a connection that was wrongly
            // accepted is closed here and does not also upset the descriptor count.
            proxy_tls_close(t);
            if (server && c.peer == kTls) {
                // The client must give up during the handshake, before the server can regard it as
                // finished; a check made after the handshake would show as 1 here.
                EXPECT_EQ(server->handshakes(), 0);
            }
        }
        std::string want = c.message;
        if (size_t at = want.find("{port}"); at != std::string::npos) {
            // The 6 is the length of "{port}": with port 40001, "localhost:{port}" becomes
            // "localhost:40001". A message without the marker, as for the unresolvable host, is
            // used unchanged.
            want.replace(at, 6, std::to_string(port));
        }
        EXPECT_NE(log.find(std::string("[ERROR] ") + want), std::string::npos) << log;
        EXPECT_EQ(log.find("握手成功"), std::string::npos) << log;
        EXPECT_EQ(open_fd_count(), fds_before);
    }
}

// A verified connection carries data both ways; the name goes out as SNI,
// an address does not; close sends close_notify and closes the socket.
TEST_F(ProxyTlsTest, VerifiedConnection) {
    struct Case {
        const char *name;
        const TestPki::Leaf *cert;
        const char *host;
        const char *sni;  // what the server saw; "" = none
    };
    const Case cases[] = {
        {"name", &name_cert_, "localhost", "localhost"},
        {"address", &ip_cert_, "127.0.0.1", ""},
        {"IPv6 address in brackets", &ip6_cert_, "[::1]", ""},
        {"bare IPv6 address", &ip6_cert_, "::1", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const bool v6 = std::strchr(c.host, ':') != nullptr;
        if (v6 && !tarvel_test::ipv6_loopback_available()) continue;
        int fds_before = open_fd_count();
        // These are written by the server's callback and read by the test. They are declared
        // outside the inner block so that they outlive the server that refers to them.
        std::mutex mu;
        std::string sni, got;
        bool close_notify = false;
        {
            TlsServer server(tarvel_test::make_server_ctx(*c.cert), [&](SSL *ssl, int) {
                const char *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
                char buf[256];
                int n = SSL_read(ssl, buf, sizeof buf);
                if (n > 0) SSL_write(ssl, buf, n);
                // Reading on after the echo is what takes in the client's close_notify; without it
                // SSL_get_shutdown below could not report that one was received.
                while (SSL_read(ssl, buf, sizeof buf) > 0) {
                }
                std::lock_guard<std::mutex> lock(mu);
                // OpenSSL returns null when the client sent no server name, which is stored as the
                // empty string that the address cases expect.
                sni = name != nullptr ? name : "";
                got.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
                close_notify = SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN;
            }, v6);
            StderrCapture cap;
            TlsPtr t(proxy_tls_connect(c.host, server.port()));
            std::string log = cap.text();
            ASSERT_NE(t, nullptr) << log;
            EXPECT_GE(t->fd, 0);
            char want[128];
            snprintf(want, sizeof want, "[DEBUG] 代理 TLS: 握手成功 %s:%d", c.host, server.port());
            EXPECT_NE(log.find(want), std::string::npos) << log;

            EXPECT_EQ(proxy_tls_write(t.get(), "ping", 4), 4);
            EXPECT_EQ(read_exactly(t.get(), 4, 4096), "ping");
            // The order matters: the callback stores its results after the client has closed, so
            // the handle goes first, then the server is stopped, and the results are read last.
            t.reset();
            server.stop();
            std::lock_guard<std::mutex> lock(mu);
            EXPECT_EQ(got, "ping");
            EXPECT_EQ(sni, c.sni);
            EXPECT_TRUE(close_notify);
        }
        EXPECT_EQ(open_fd_count(), fds_before);
    }
}

// What a read reports for each way the backend can end or pause.
TEST_F(ProxyTlsTest, ReadResults) {
    // kCloseNotify ends the TLS stream properly, kTcpClose ends the TCP stream without a TLS
    // alert, and kSilent keeps the connection open and sends no data.
    enum End { kCloseNotify, kTcpClose, kSilent };
    struct Case {
        const char *name;
        End end;
        bool nonblocking;
        ssize_t result;
        bool again;  // errno EAGAIN expected with -1
    };
    // A proper end reads as 0, like end of file. A bare TCP close must read as an error, since
    // otherwise a cut stream would look like a complete one.
    const Case cases[] = {
        {"close_notify", kCloseNotify, false, 0, false},
        {"TCP close without close_notify", kTcpClose, false, -1, false},
        {"nothing yet on a non-blocking socket", kSilent, true, -1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TlsServer server(tarvel_test::make_server_ctx(name_cert_), [&](SSL *ssl, int fd) {
            if (c.end == kCloseNotify) SSL_shutdown(ssl);
            // Closing the write side alone sends a FIN while the descriptor stays open, so the
            // client sees the end of the stream and not a reset.
            if (c.end == kTcpClose) shutdown(fd, SHUT_WR);
            // The session is passed on only in the close_notify case, where the read waits for the
            // client's own alert. The other cases wait on the raw socket.
            wait_client_gone(c.end == kCloseNotify ? ssl : nullptr, fd);
        });
        TlsPtr t(proxy_tls_connect("localhost", server.port()));
        ASSERT_NE(t, nullptr);
        timeval tv{5, 0};  // a wrong result must not hang the test
        setsockopt(t->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (c.nonblocking) {
            // Switched after connecting, so the handshake has already run and the mode affects
            // just the read under test.
            ASSERT_EQ(tarvel_socket_nonblock(t->fd), 0);
        }
        char buf[64];
        errno = 0;
        int64_t start = now_ms();
        ssize_t n = proxy_tls_read(t.get(), buf, sizeof buf);
        // Saved at once, because the expectations and later calls may change errno.
        int err = errno;
        EXPECT_EQ(n, c.result);
        if (n < 0 && c.again) {
            EXPECT_EQ(err, EAGAIN);
        } else if (n < 0) {
            EXPECT_TRUE(err != EAGAIN && err != EINTR && err != 0) << err;
        }
        if (c.nonblocking) {
            // The limit lies below the 5 s receive time-out set above, so a read that waited that
            // long would be noticed.
            EXPECT_LT(now_ms() - start, 4000);
        }
    }
}

// Bytes of a record already taken off the socket wait inside the handle
// while the socket itself has nothing: a reader must read first and poll
// only after EAGAIN.
TEST_F(ProxyTlsTest, BufferedBytesNeedNoPoll) {
    const std::string message = "hello, buffered world";
    TlsServer server(tarvel_test::make_server_ctx(name_cert_), [&](SSL *ssl, int fd) {
        tarvel_test::ssl_write_all(ssl, message);
        wait_client_gone(nullptr, fd);
    });
    TlsPtr t(proxy_tls_connect("localhost", server.port()));
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(tarvel_socket_nonblock(t->fd), 0);
    // Takes "h" out of a 21-byte message sent as one record. The other 20 bytes have been
    // decrypted with it and stay in the handle.
    std::string first = read_exactly(t.get(), 1, 1);
    ASSERT_EQ(first, message.substr(0, 1));
    pollfd p{t->fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 50), 0);  // the rest is not on the socket any more
    char buf[64];
    // Must return the remaining bytes although poll has just reported nothing, which is why a
    // relay that polls before reading would stall here.
    ssize_t n = proxy_tls_read(t.get(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_EQ(first + std::string(buf, static_cast<size_t>(n)), message);
}

TEST_F(ProxyTlsTest, HandshakeBoundedByConnectTimeout) {
    TlsServer silent(nullptr, wait_client_gone);  // accepts, never answers the hello
    StderrCapture cap;
    int64_t start = now_ms();
    // The TCP connection succeeds at once, so the 200 ms can only be used up waiting for the
    // server's answer to the hello.
    proxy_tls_t *t = proxy_tls_connect_within("127.0.0.1", silent.port(), 200);
    int64_t took = now_ms() - start;
    std::string log = cap.text();
    EXPECT_EQ(t, nullptr);
    proxy_tls_close(t);
    EXPECT_LT(took, 3000);  // far below the 5 s default: the setting was used
    char want[128];
    snprintf(want, sizeof want, "代理 TLS: 握手失败 127.0.0.1:%d, err=", silent.port());
    EXPECT_NE(log.find(want), std::string::npos) << log;
    // One accepted connection shows that the failure lay in the handshake and not in the TCP
    // connect, and that it was not tried a second time.
    EXPECT_EQ(silent.accepts(), 1);
}

// SIGPIPE keeps its default action here: if a write raised it, the test
// binary would die.
TEST_F(ProxyTlsTest, WriteToClosedBackendFailsWithoutSignal) {
    struct sigaction old {};
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &dfl, &old), 0);
    sigset_t pipe_set, old_mask;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    // A blocked SIGPIPE would merely stay pending and the test would pass without proving
    // anything, so it is unblocked for this thread. The old mask is kept for the end.
    ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &pipe_set, &old_mask), 0);

    // The callback returns immediately, so the server side closes right after the handshake.
    TlsServer server(tarvel_test::make_server_ctx(name_cert_), [](SSL *, int) {});
    TlsPtr t(proxy_tls_connect("localhost", server.port()));
    ASSERT_NE(t, nullptr);
    pollfd p{t->fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);  // the backend's FIN
    std::string chunk(16384, 'x');
    ssize_t n = 0;
    int err = 0;
    // The first write after the peer's close can still succeed, as the kernel accepts the bytes
    // before the peer answers with a reset. The pauses give that reset time to arrive; 100 rounds
    // of 10 ms allow about a second.
    for (int i = 0; i < 100 && n >= 0; ++i) {
        n = proxy_tls_write(t.get(), chunk.data(), chunk.size());
        err = errno;
        if (n >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(n, -1);
    EXPECT_TRUE(err == EPIPE || err == ECONNRESET) << err;
    t.reset();  // the close_notify on a dead socket must not signal either

    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGPIPE, &old, nullptr);
}

// The protocol floor must hold on its own, also where the system's OpenSSL
// configuration allows old versions: the refusals run again in a child
// whose configuration drops the security level to 0.
TEST_F(ProxyTlsTest, RefusalsHoldUnderPermissiveSystemConfig) {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/tarvel-tlsconf-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string conf = std::string(dir) + "/openssl.cnf";
    FILE *f = fopen(conf.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(
        "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = sys\n"
        "[sys]\nCipherString = DEFAULT@SECLEVEL=0\nMinProtocol = TLSv1\n",
        f);
    fclose(f);
    std::string out;
    // A new process is needed because OpenSSL reads its configuration when the library
    // initialises, which has already happened in this one.
    int rc = tarvel_test::run_self({"--gtest_filter=ProxyTlsTest.RefusedConnections"},
                                   {"OPENSSL_CONF=" + conf}, 60000, &out);
    unlink(conf.c_str());
    rmdir(dir);
    EXPECT_EQ(rc, 0) << out;
    // The exit code alone is not enough: a filter that matches nothing also exits with 0. The text
    // proves that the one test really ran.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// ---- against openssl s_server ----

TEST_F(ProxyTlsTest, OpensslServerVerifiedExchange) {
    // With -www, s_server answers a GET with an HTTP status page, which makes it a ready peer for
    // a request and an answer.
    SServer server({"-cert", name_cert_.cert_file, "-key", name_cert_.key_file, "-www", "-quiet"});
    ASSERT_NE(server.port(), 0) << server.log();
    TlsPtr t(proxy_tls_connect("localhost", server.port()));
    ASSERT_NE(t, nullptr);
    timeval tv{5, 0};
    // Keeps the read loop below from waiting for ever if the server neither answers nor closes.
    setsockopt(t->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string req = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_EQ(proxy_tls_write(t.get(), req.data(), req.size()), static_cast<ssize_t>(req.size()));
    std::string answer;
    char buf[4096];
    for (;;) {
        ssize_t n = proxy_tls_read(t.get(), buf, sizeof buf);
        // An HTTP/1.0 answer ends with the connection. How it ended does not matter here, since
        // just the status line is checked.
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
    }
    // Searching backwards from position 0 can match at the very start alone, so this is a prefix
    // test.
    EXPECT_EQ(answer.rfind("HTTP/1.0 200 ok", 0), 0u) << answer.substr(0, 200);
}

TEST_F(ProxyTlsTest, OpensslServerBelowTls12Refused) {
    // Current OpenSSL releases allow TLS 1.1 only at security level 0, so the server's level is
    // lowered. A build without the old version never gets a port, and the test is then skipped.
    SServer server({"-cert", name_cert_.cert_file, "-key", name_cert_.key_file, "-www", "-quiet",
                    "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
    if (server.port() == 0) GTEST_SKIP() << "s_server cannot offer TLS 1.1 here: " << server.log();
    StderrCapture cap;
    proxy_tls_t *t = proxy_tls_connect("localhost", server.port());
    std::string log = cap.text();
    EXPECT_EQ(t, nullptr);
    proxy_tls_close(t);
    char want[128];
    snprintf(want, sizeof want, "代理 TLS: 握手失败 localhost:%d, err=", server.port());
    EXPECT_NE(log.find(want), std::string::npos) << log;
}

// ---- through the relay ----

// A keep-alive https backend: answers every request head with a
// Content-Length answer and records the heads.
class HttpsBackend {
   public:
    HttpsBackend(const TestPki::Leaf &cert, std::string answer)
        : answer_(std::move(answer)),
          server_(tarvel_test::make_server_ctx(cert), [this](SSL *ssl, int) { serve(ssl); }) {}

    uint16_t port() const { return server_.port(); }
    int accepts() const { return server_.accepts(); }
    int handshakes() const { return server_.handshakes(); }
    // Returns a copy made under the lock, because a connection may be adding a head on a server
    // thread at the same time.
    std::vector<std::string> heads() {
        std::lock_guard<std::mutex> lock(mu_);
        return heads_;
    }

   private:
    void serve(SSL *ssl) {
        for (;;) {
            std::string head = tarvel_test::ssl_read_head(ssl);
            // An empty head means the client closed or the read failed, which ends this
            // connection.
            if (head.empty()) return;
            {
                std::lock_guard<std::mutex> lock(mu_);
                // Recorded before the answer is sent, so a test that has received the answer is
                // certain to find its request in heads().
                heads_.push_back(head);
            }
            if (!tarvel_test::ssl_write_all(ssl, answer_)) return;
        }
    }

    std::string answer_;
    std::mutex mu_;
    std::vector<std::string> heads_;
    TlsServer server_;  // last: its threads use the members above
};

// The config is allocated with new in add_rule. Its contents have to be released by
// proxy_config_destroy before the struct itself is deleted.
struct ConfigCloser {
    void operator()(proxy_config_t *c) const {
        proxy_config_destroy(c);
        delete c;
    }
};

// Adds a proxy configuration and forwarding settings to the inherited certificates. GoogleTest
// builds a new fixture object for each test, so a changed setting does not carry over to the next
// one.
class ProxyTlsRelayTest : public ProxyTlsTest {
   protected:
    // One rule "/api" with one https backend; null when it was refused.
    proxy_rule_t *add_rule(const std::string &url) {
        // Replaces and destroys any earlier configuration, so a rule returned by a previous call
        // must no longer be used. It also means that a backend's counters and kept connections
        // start afresh.
        config_.reset(new proxy_config_t);
        proxy_init(config_.get());
        healthcheck_config_t hc{};
        if (proxy_add_rule(config_.get(), "/api", url.c_str(), 4, 1, &hc) != 1) return nullptr;
        return proxy_match(config_.get(), "/api");
    }

    // Forwards one GET; what reached the client side of a socket pair.
    std::string forward(proxy_rule_t *rule, const std::string &target, size_t expect, int *ret,
                        proxy_result_t *result) {
        // HTTP/1.1 without a Connection header asks for a persistent connection, so a result that
        // demands closing the client side comes from the answer and not from the request.
        const std::string raw = "GET " + target + " HTTP/1.1\r\nHost: gateway.test\r\n\r\n";
        http_request_t req;
        EXPECT_GT(http_parse_request(raw.data(), raw.size(), &req), 0);
        // The forwarder writes to pair[0] and the test reads pair[1] after the call has returned.
        // Nobody drains the pair meanwhile, so an answer must fit into the socket buffer; the
        // largest used here is about 3 KB.
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_addr.s_addr = htonl(0x7f000001);
        peer.sin_port = htons(40000);
        *ret = proxy_forward_with(&settings_, pair[0], &req, rule,
                                  reinterpret_cast<sockaddr *>(&peer), result);
        std::string got;
        char buf[4096];
        pollfd p{pair[1], POLLIN, 0};
        while (got.size() < expect && poll(&p, 1, expect == 0 ? 0 : 2000) > 0) {
            // One call takes whatever is there, up to the buffer size, so bytes beyond the
            // expected length that came along show up in the comparison.
            ssize_t n = recv(pair[1], buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        close(pair[0]);
        close(pair[1]);
        return got;
    }

    std::unique_ptr<proxy_config_t, ConfigCloser> config_;
    proxy_settings_t settings_ = PROXY_SETTINGS_DEFAULT;
};

TEST_F(ProxyTlsRelayTest, AnswersRelayedAndConnectionReused) {
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Backend: tls\r\n\r\nhello";
    HttpsBackend backend(name_cert_, answer);
    proxy_rule_t *rule = add_rule("https://localhost:" + std::to_string(backend.port()));
    ASSERT_NE(rule, nullptr);
    ASSERT_TRUE(rule->backends[0].is_https);
    for (const char *target : {"/api/first", "/api/second?x=1"}) {
        SCOPED_TRACE(target);
        int ret = -1;
        proxy_result_t result{};
        // Passing the exact answer length lets forward() stop reading as soon as the whole answer
        // has come, without waiting for its poll to time out.
        EXPECT_EQ(forward(rule, target, answer.size(), &ret, &result), answer);
        EXPECT_EQ(ret, 1);
        EXPECT_EQ(result.status, 200);
    }
    // Two requests over one TCP connection and one handshake: the second went out on the
    // connection kept from the first.
    EXPECT_EQ(backend.accepts(), 1);
    EXPECT_EQ(backend.handshakes(), 1);
    std::vector<std::string> heads = backend.heads();
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_EQ(heads[0].rfind("GET /first HTTP/1.1\r\n", 0), 0u) << heads[0];
    // The rule's prefix is removed and the query kept: "/api/second?x=1" reaches the backend as
    // "/second?x=1".
    EXPECT_EQ(heads[1].rfind("GET /second?x=1 HTTP/1.1\r\n", 0), 0u) << heads[1];
    for (const std::string &h : heads) {
        // The scheme the client used, not the backend's.
        EXPECT_NE(h.find("\r\nX-Forwarded-Proto: http\r\n"), std::string::npos) << h;
    }
}

// A close that comes with the last bytes ends the answer at once over TLS as
// well: a close-delimited answer ended by the close notification is
// complete, a cut one is a failure, and neither waits out the I/O time-out.
TEST_F(ProxyTlsRelayTest, CloseThatComesWithTheLastBytesEndsTheAnswer) {
    // Long enough that a forward which waited for more data instead of acting on the close would
    // stand out through the timed_out flag.
    settings_.io_timeout_ms = 5000;
    // Promises 100 bytes but delivers the 7 of "partial", so the close leaves the answer
    // incomplete whether or not a notification precedes it.
    const std::string cut = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial";
    struct Case {
        const char *name;
        std::string answer;
        bool notify;  // a close notification before the TCP close
        bool complete;
    } cases[] = {
        {"close-delimited", "HTTP/1.1 200 OK\r\n\r\n" + std::string(3000, 't'), true, true},
        {"cut, with close notification", cut, true, false},
        {"cut, TCP close only", cut, false, false},
    };
    // Whether the close is read together with the last bytes or just after them depends on timing,
    // so each case is repeated.
    constexpr int kTries = 20;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tarvel_test::TlsServer server(tarvel_test::make_server_ctx(name_cert_),
                                      [&c](SSL *ssl, int fd) {
                                          if (tarvel_test::ssl_read_head(ssl).empty()) return;
                                          tarvel_test::ssl_write_all(ssl, c.answer);
                                          // The alert has to go out before the FIN, as nothing can
                                          // be sent once the write side is closed.
                                          if (c.notify) SSL_shutdown(ssl);
                                          shutdown(fd, SHUT_WR);
                                      });
        proxy_rule_t *rule = add_rule("https://localhost:" + std::to_string(server.port()));
        ASSERT_NE(rule, nullptr);
        for (int i = 0; i < kTries; ++i) {
            SCOPED_TRACE(i);
            int ret = -1;
            proxy_result_t result{};
            // The client hears of the close that ends a close-delimited answer.
            const std::string want =
                c.complete ? "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(3000, 't')
                           : c.answer;
            // For a cut answer the client still gets the head and the partial body exactly as
            // sent; that it is incomplete can be told only from the connection being closed.
            ASSERT_EQ(forward(rule, "/api/x", want.size(), &ret, &result), want);
            ASSERT_EQ(ret, 0);
            ASSERT_FALSE(result.timed_out);
            ASSERT_TRUE(result.client_close);
            // Bytes of the answer have already reached the client, so even a cut answer must not
            // lead to a second attempt.
            ASSERT_EQ(result.attempts, 1);
        }
        proxy_backend_status_t st{};
        proxy_backend_status(&rule->backends[0], &st);
        // The counters add up over all the tries of a case: 20 successes and 0 failures when
        // complete, the reverse when cut. They start at 0 because add_rule made a new
        // configuration.
        EXPECT_EQ(st.consecutive_successes, c.complete ? kTries : 0);
        EXPECT_EQ(st.consecutive_failures, c.complete ? 0 : kTries);
    }
}

// A close notification that came right behind a kept-alive answer (in the
// same segment, so read ahead with it and no longer on the socket) ends the
// kept connection: the next request goes on a new one, at the first try.
TEST_F(ProxyTlsRelayTest, CloseNotifyReadAheadWithAnAnswerIsNotReused) {
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    tarvel_test::TlsServer server(tarvel_test::make_server_ctx(name_cert_), [&](SSL *ssl, int fd) {
        if (tarvel_test::ssl_read_head(ssl).empty()) return;
        int on = 1;
        // Corking holds back partial segments, so the answer and the alert, which are two separate
        // writes, leave together when the option is cleared below.
        setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
        tarvel_test::ssl_write_all(ssl, answer);
        SSL_shutdown(ssl);
        on = 0;
        setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
        // The socket stays open until the gateway closes it (bounded).
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 3000);
    });
    proxy_rule_t *rule = add_rule("https://localhost:" + std::to_string(server.port()));
    ASSERT_NE(rule, nullptr);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        int ret = -1;
        proxy_result_t result{};
        ASSERT_EQ(forward(rule, "/api/x", answer.size(), &ret, &result), answer);
        EXPECT_EQ(result.status, 200);
        // A request sent on the ended connection would need another attempt, so 1 shows that the
        // gateway noticed the end before sending.
        EXPECT_EQ(result.attempts, 1);
        // Let the close notification be taken in with the answer.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One connection for each of the two requests, in contrast to the single one in
    // AnswersRelayedAndConnectionReused.
    EXPECT_EQ(server.accepts(), 2);
}

// The certificate has the right name but comes from the CA that is not trusted, so the relay must
// fail before the request, which may carry a client's private data, leaves the gateway. The
// backend's own records prove it: no finished handshake and no request head.
TEST_F(ProxyTlsRelayTest, UnverifiedBackendGetsNoRequest) {
    HttpsBackend backend(untrusted_cert_, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    proxy_rule_t *rule = add_rule("https://localhost:" + std::to_string(backend.port()));
    ASSERT_NE(rule, nullptr);
    int ret = -1;
    proxy_result_t result{};
    StderrCapture cap;
    std::string got = forward(rule, "/api/", 0, &ret, &result);
    std::string log = cap.text();
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(got, "");
    // With nothing written, the caller of the forwarder is still free to send the client an error
    // answer of its own.
    EXPECT_FALSE(result.client_written);
    EXPECT_EQ(backend.handshakes(), 0);
    EXPECT_TRUE(backend.heads().empty());
    EXPECT_NE(log.find("代理 TLS: 握手失败 localhost:"), std::string::npos) << log;
}

}  // namespace
