// The socket BIO under every TLS connection and the reading of OpenSSL
// results, over socket pairs: a gone peer never raises SIGPIPE, waits and
// EOF are flagged as OpenSSL's own socket BIO flags them, and each kind of
// result maps to its status, category and errno.
#include "tls/tls_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

namespace {

// Owns both ends of a connected stream pair. An end is -1 when creation failed or after it was
// closed, so a test checks p.a before using the pair.
struct Pair {
    int a = -1, b = -1;
    Pair() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
            a = sv[0];
            b = sv[1];
        }
        // A BIO that waits after all fails the test instead of hanging it.
        const timeval tv{2, 0};
        for (int fd : {a, b}) {
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        }
    }
    ~Pair() {
        close_a();
        close_b();
    }
    // Resetting to -1 lets a test close an end early: the destructor then skips it and can't close
    // a descriptor that has since been given the same number.
    void close_a() {
        if (a >= 0) close(a);
        a = -1;
    }
    void close_b() {
        if (b >= 0) close(b);
        b = -1;
    }
};

// ORs the flag into the current ones, so the other status flags survive.
void nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Fills fd's way to its peer until a send would block.
void fill(int fd) {
    // A small send buffer keeps the number of rounds needed to fill it low.
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    char junk[4096] = {};
    // MSG_DONTWAIT ends the loop with -1 once the buffer is full even when fd itself is blocking,
    // as it is for the TLS_SOCKET_DONTWAIT runs.
    while (send(fd, junk, sizeof junk, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
}

// SIGPIPE's default action (the process ends) for the test's length.
struct DefaultSigpipe {
    struct sigaction old {};
    DefaultSigpipe() {
        struct sigaction sa {};
        // With the default action in place, a SIGPIPE raised by a write kills the test program, so
        // a test that gets to its end proves that none was delivered.
        sa.sa_handler = SIG_DFL;
        sigaction(SIGPIPE, &sa, &old);
        sigset_t set;
        sigemptyset(&set);
        // A blocked SIGPIPE would only stay pending and go unnoticed, so it is unblocked for this
        // thread.
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
    ~DefaultSigpipe() { sigaction(SIGPIPE, &old, nullptr); }
};

// The BIO tests run once per mode. For TLS_SOCKET_AS_IS they make the socket non-blocking
// themselves where a wait is expected; for TLS_SOCKET_DONTWAIT the socket stays blocking, so not
// waiting has to come from the BIO.
constexpr tls_socket_mode_t kModes[] = {TLS_SOCKET_AS_IS, TLS_SOCKET_DONTWAIT};
const char *mode_name(tls_socket_mode_t m) { return m == TLS_SOCKET_AS_IS ? "as is" : "no wait"; }

TEST(TlsSocketBio, WritesToAGonePeerFailWithEpipeAndNoSignal) {
    DefaultSigpipe sigpipe;
    for (tls_socket_mode_t mode : kModes) {
        SCOPED_TRACE(mode_name(mode));
        Pair p;
        ASSERT_GE(p.a, 0);
        BIO *bio = tls_socket_bio(p.a, mode);
        ASSERT_NE(bio, nullptr);
        p.close_b();
        // Cleared so that the EPIPE checked below can only come from this write.
        errno = 0;
        EXPECT_EQ(BIO_write(bio, "hello", 5), -1);
        EXPECT_EQ(errno, EPIPE);
        EXPECT_FALSE(BIO_should_retry(bio));
        // BIO_puts is a separate entry into the BIO, so it has to hold back the signal and fail in
        // the same way as BIO_write.
        EXPECT_EQ(BIO_puts(bio, "again"), -1);
        BIO_free(bio);
        // The pair was opened with SOCK_CLOEXEC, so an open descriptor reports FD_CLOEXEC here;
        // had BIO_free closed it, fcntl would return -1.
        EXPECT_EQ(fcntl(p.a, F_GETFD), FD_CLOEXEC) << "the descriptor stays the caller's";
    }
}

TEST(TlsSocketBio, WaitsAndEofAreFlaggedAsTheSocketBioFlagsThem) {
    for (tls_socket_mode_t mode : kModes) {
        SCOPED_TRACE(mode_name(mode));
        Pair p;
        ASSERT_GE(p.a, 0);
        // Without its own wait the BIO follows the socket's mode.
        if (mode == TLS_SOCKET_AS_IS) nonblocking(p.a);
        BIO *bio = tls_socket_bio(p.a, mode);
        ASSERT_NE(bio, nullptr);
        int fd = -1;
        EXPECT_EQ(BIO_get_fd(bio, &fd), p.a);
        EXPECT_EQ(fd, p.a);

        char buf[16];
        // Nothing has been sent yet, so this receive would block: the BIO must report -1 with the
        // read-retry flags, which OpenSSL turns into a "want read".
        EXPECT_EQ(BIO_read(bio, buf, sizeof buf), -1);
        EXPECT_TRUE(BIO_should_retry(bio) && BIO_should_read(bio));
        ASSERT_EQ(send(p.b, "ab", 2, MSG_NOSIGNAL), 2);
        EXPECT_EQ(BIO_read(bio, buf, sizeof buf), 2);
        // The retry flags of the failed read before must be gone after a successful one, or the
        // caller would wait although it has data.
        EXPECT_FALSE(BIO_should_retry(bio));
        EXPECT_FALSE(BIO_eof(bio));
        p.close_b();
        // End of file is 0 without a retry flag, unlike the -1 with one for an empty but open
        // socket; BIO_eof turns true only now.
        EXPECT_EQ(BIO_read(bio, buf, sizeof buf), 0);
        EXPECT_FALSE(BIO_should_retry(bio));
        EXPECT_TRUE(BIO_eof(bio));
        BIO_free(bio);

        Pair full;
        if (mode == TLS_SOCKET_AS_IS) nonblocking(full.a);
        bio = tls_socket_bio(full.a, mode);
        ASSERT_NE(bio, nullptr);
        // With the send buffer full, even a single byte finds no room, which gives the write-side
        // counterpart of the empty read above.
        fill(full.a);
        EXPECT_EQ(BIO_write(bio, "x", 1), -1);
        EXPECT_TRUE(BIO_should_retry(bio) && BIO_should_write(bio));
        BIO_free(bio);
    }
}

// Whether the last receive emptied the socket, as the poller's edge needs
// to know: a receive that got less than it asked for, or nothing, did; one
// that filled its buffer may have left more behind.
TEST(TlsSocketBio, TellsWhetherTheLastReceiveEmptiedTheSocket) {
    for (tls_socket_mode_t mode : kModes) {
        SCOPED_TRACE(mode_name(mode));
        Pair p;
        ASSERT_GE(p.a, 0);
        if (mode == TLS_SOCKET_AS_IS) nonblocking(p.a);
        BIO *bio = tls_socket_bio(p.a, mode);
        ASSERT_NE(bio, nullptr);
        EXPECT_FALSE(tls_socket_drained(bio)) << "before any receive";
        char buf[8];
        // The steps share one socket and depend on their order. Ten bytes are sent in the second
        // step and the 8-byte buffer takes eight, so the socket counts as not drained; the third
        // step sends nothing and gets the remaining two, which is less than 8 and so drained; the
        // fourth finds nothing and gets -1.
        struct Step {
            const char *name;
            const char *sent;
            int got;
            bool drained;
        } const steps[] = {
            {"less than asked for", "abc", 3, true},
            {"as much as asked for", "abcdefghij", 8, false},
            {"the rest", nullptr, 2, true},
            {"nothing there", nullptr, -1, true},
        };
        for (const Step &st : steps) {
            SCOPED_TRACE(st.name);
            if (st.sent != nullptr) {
                const auto len = static_cast<ssize_t>(strlen(st.sent));
                ASSERT_EQ(send(p.b, st.sent, static_cast<size_t>(len), MSG_NOSIGNAL), len);
            }
            EXPECT_EQ(BIO_read(bio, buf, sizeof buf), st.got);
            EXPECT_EQ(tls_socket_drained(bio), st.drained);
            int fd = -1;
            EXPECT_EQ(BIO_get_fd(bio, &fd), p.a) << "the descriptor is kept beside the state";
        }
        BIO_free(bio);
    }
}

// ---- the result table ----

struct Ctx {
    // Contexts shared by all connections of a test. Either is null when its setup failed, which
    // the tests assert on before making a Conn.
    SSL_CTX *client = nullptr;
    SSL_CTX *server = nullptr;
    Ctx() {
        EVP_PKEY *key = EVP_EC_gen("P-256");
        X509 *cert = X509_new();
        if (key != nullptr && cert != nullptr) {
            ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
            // Valid from an hour ago to an hour ahead, so the certificate is current whenever the
            // test runs.
            X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
            X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
            X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char *>("localhost"), -1,
                                       -1, 0);
            // Issuer equals subject and the certificate is signed with its own key, making it
            // self-signed. Signing comes last because the signature covers the fields set before
            // it.
            X509_set_issuer_name(cert, X509_get_subject_name(cert));
            X509_set_pubkey(cert, key);
            X509_sign(cert, key, EVP_sha256());
            server = SSL_CTX_new(TLS_server_method());
            if (server != nullptr &&
                (SSL_CTX_use_certificate(server, cert) != 1 ||
                 SSL_CTX_use_PrivateKey(server, key) != 1)) {
                SSL_CTX_free(server);
                server = nullptr;
            }
        }
        // The server context holds its own references to the certificate and key, so the local
        // ones are released on success and failure alike.
        X509_free(cert);
        EVP_PKEY_free(key);
        client = SSL_CTX_new(TLS_client_method());
        // No authority vouches for the self-signed certificate, so verification would end every
        // handshake.
        if (client != nullptr) SSL_CTX_set_verify(client, SSL_VERIFY_NONE, nullptr);
        // Errors left by the setup would otherwise be taken for those of the first call under
        // test.
        ERR_clear_error();
    }
    ~Ctx() {
        SSL_CTX_free(client);
        SSL_CTX_free(server);
    }
};

// A client on p.a and a server on p.b, both non-blocking, over the BIO.
struct Conn {
    // Destroyed after the destructor's body has run, so the SSL objects and their BIOs are freed
    // before the descriptors are closed.
    Pair p;
    SSL *client = nullptr;
    SSL *server = nullptr;
    explicit Conn(const Ctx &ctx) {
        // One thread drives both ends, so neither may block while waiting for the other. The
        // client's BIO relies on this mode.
        nonblocking(p.a);
        nonblocking(p.b);
        client = SSL_new(ctx.client);
        server = SSL_new(ctx.server);
        BIO *cb = tls_socket_bio(p.a, TLS_SOCKET_AS_IS);
        BIO *sb = tls_socket_bio(p.b, TLS_SOCKET_DONTWAIT);
        // The same BIO serves reading and writing, and SSL_set_bio takes over its single
        // reference, so SSL_free releases it.
        SSL_set_bio(client, cb, cb);
        SSL_set_bio(server, sb, sb);
        SSL_set_connect_state(client);
        SSL_set_accept_state(server);
    }
    ~Conn() {
        SSL_free(client);
        SSL_free(server);
    }
    // Alternates the two ends until both report 1 in the same round; an end that is already done
    // keeps returning 1. Results that only mean "waiting" are ignored, and the limit of 100 rounds
    // turns a stalled handshake into a false.
    bool handshake() {
        for (int round = 0; round < 100; ++round) {
            const int c = SSL_do_handshake(client);
            const int s = SSL_do_handshake(server);
            if (c == 1 && s == 1) return true;
        }
        return false;
    }
};

// One call's result, errno right after it, and the SSL it was made on.
struct Call {
    SSL *ssl;
    int r;
    int saved;
};

Call connect_call(SSL *ssl) {
    // SSL_get_error also consults the thread's error queue, so a leftover entry could change how
    // this result is classified.
    ERR_clear_error();
    errno = 0;
    const int r = SSL_connect(ssl);
    return Call{ssl, r, errno};
}

TEST(TlsStatus, EachResultMapsToItsStatusCategoryAndErrno) {
    const Ctx ctx;
    ASSERT_NE(ctx.client, nullptr);
    ASSERT_NE(ctx.server, nullptr);
    DefaultSigpipe sigpipe;
    struct Case {
        const char *name;
        std::function<Call(Conn &)> run;
        tls_status_t status;
        // An SSL_ERROR_ value, or -1 where either SSL_ERROR_SYSCALL or SSL_ERROR_SSL is accepted.
        int category;
        int err;  // errno after a failure; 0: not looked at
    };
    const Case cases[] = {
        {"a read that got bytes",
         [](Conn &c) {
             EXPECT_TRUE(c.handshake());
             EXPECT_EQ(SSL_write(c.server, "hi", 2), 2);
             char buf[8];
             ERR_clear_error();
             // Braced initialisers are evaluated left to right, so errno is read after SSL_read
             // has run; the order of Call's fields matters here.
             return Call{c.client, SSL_read(c.client, buf, sizeof buf), errno};
         },
         TLS_STATUS_OK, SSL_ERROR_NONE, 0},
        {"a client waiting for the server's hello",
         [](Conn &c) { return connect_call(c.client); }, TLS_STATUS_WANT_READ,
         SSL_ERROR_WANT_READ, 0},
        {"a client hello that finds no room",
         [](Conn &c) {
             // Filled before the first call, so the hello itself can't be sent and the client
             // wants to write rather than read.
             fill(c.p.a);
             return connect_call(c.client);
         },
         TLS_STATUS_WANT_WRITE, SSL_ERROR_WANT_WRITE, 0},
        {"the peer's close notification",
         [](Conn &c) {
             EXPECT_TRUE(c.handshake());
             // Sends the close notification while the socket stays open, so the client sees an
             // orderly end and not a failure.
             SSL_shutdown(c.server);
             char buf[8];
             ERR_clear_error();
             return Call{c.client, SSL_read(c.client, buf, sizeof buf), errno};
         },
         TLS_STATUS_CLOSED, SSL_ERROR_ZERO_RETURN, 0},
        {"a peer that went without a word",
         [](Conn &c) {
             connect_call(c.client);  // the hello goes out
             c.p.close_b();
             return connect_call(c.client);
         },
         TLS_STATUS_FAILED, -1, ECONNRESET},
        {"a peer that speaks plain HTTP",
         [](Conn &c) {
             const char *answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
             // Queued before the client starts, so a single connect call both sends the hello and
             // reads this answer. It isn't a TLS record, so the failure is a protocol error with
             // no system call behind it, and EPROTO is expected.
             EXPECT_GT(send(c.p.b, answer, strlen(answer), MSG_NOSIGNAL), 0);
             return connect_call(c.client);  // the hello goes out, the answer comes in
         },
         TLS_STATUS_FAILED, SSL_ERROR_SSL, EPROTO},
        {"a write's own system call failing",
         [](Conn &c) {
             EXPECT_TRUE(c.handshake());
             c.p.close_b();
             ERR_clear_error();
             errno = 0;
             const int r = SSL_write(c.client, "late", 4);
             return Call{c.client, r, errno};
         },
         TLS_STATUS_FAILED, SSL_ERROR_SYSCALL, EPIPE},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // A fresh connection per case, since most cases leave theirs closed, failed or half way
        // through a handshake.
        Conn c(ctx);
        ASSERT_NE(c.client, nullptr);
        const Call call = k.run(c);
        // Neither an SSL_ERROR_ value nor the table's -1, so a category that was never written
        // shows up.
        int category = -2;
        // Cleared so that the errno checked below is the one tls_status sets, not one left by the
        // call.
        errno = 0;
        EXPECT_EQ(tls_status(call.ssl, call.r, call.saved, &category), k.status);
        // A peer gone in the handshake reads as either category, by version.
        if (k.category >= 0) {
            EXPECT_EQ(category, k.category);
        } else {
            EXPECT_TRUE(category == SSL_ERROR_SYSCALL || category == SSL_ERROR_SSL) << category;
        }
        if (k.status == TLS_STATUS_FAILED) {
            EXPECT_EQ(errno, k.err) << strerror(errno);
        }
        EXPECT_EQ(ERR_peek_error(), 0u) << "the error queue is left empty";
        // The first call has left the error queue empty, so this also checks that the same result
        // gets the same status without the queue's entries.
        EXPECT_EQ(tls_status(call.ssl, call.r, call.saved, nullptr), k.status)
            << "the category is optional";
    }
}

// EAGAIN or EINTR left by the failed call must not reach the caller: its
// retry loop would go on.
TEST(TlsStatus, AFailureNeverLeavesARetryErrno) {
    const Ctx ctx;
    ASSERT_NE(ctx.client, nullptr);
    for (int saved : {0, EAGAIN, EINTR}) {
        SCOPED_TRACE(saved);
        Conn c(ctx);
        c.p.close_b();
        Call call = connect_call(c.client);
        // The loop's value is passed in place of call.saved, so the same failed connect is judged
        // with no errno, EAGAIN and EINTR in turn; each must come out as ECONNRESET.
        EXPECT_EQ(tls_status(call.ssl, call.r, saved, nullptr), TLS_STATUS_FAILED);
        EXPECT_EQ(errno, ECONNRESET);
    }
}

}  // namespace
