// The TLS server against OpenSSL clients in the test, over socket pairs:
// both sides run non-blocking in one loop, bounded by a number of rounds.
#include "tls/tls_server.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tls/tls_internal.h"

namespace {

// ---- certificates made here ----

struct Files {
    // Stays empty when mkdtemp failed. The destructor then removes nothing, and the fixture's
    // SetUp stops the test on it.
    std::string dir;
    Files() {
        // mkdtemp writes the chosen name over the six X in place, so this has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/tarvel-tlsd-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) dir = tmpl;
    }
    ~Files() {
        // With an error_code, remove_all reports a failure here instead of throwing, which in a
        // destructor would end the process.
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
    std::string path(const std::string &name) const { return dir + "/" + name; }
};

// Builds an extension from its text form in OpenSSL config syntax, where a leading "critical,"
// sets the critical flag. False when the text does not parse or the extension cannot be added.
// X509_add_ext stores a copy, so ext is freed on both paths; freeing null is a no-op.
bool add_ext(X509 *x, X509 *issuer, int nid, const char *value) {
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, issuer, x, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    const bool ok = ext != nullptr && X509_add_ext(x, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// Writes the certificates in the given order, then the key if there is one. Callers pass the leaf
// before its CA, the order a chain file needs. ASSERT_NE returns from this function alone, so a
// caller goes on after a failed open.
void write_pem(const std::string &path, const std::vector<X509 *> &certs, EVP_PKEY *key) {
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    for (X509 *x : certs) PEM_write_X509(f, x);
    if (key != nullptr) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
    // fopen creates the file with the umask's mode. KeyReadableByOthersIsLogged expects no warning
    // for a key it leaves alone, so keys have to start out private.
    chmod(path.c_str(), 0600);
}

// A CA that issues server and client certificates into files.
class Ca {
   public:
    // Makes a self-signed root: the null issuer tells make() to sign with the key just generated.
    // key_ must therefore be set before make() runs. The Files object is held by reference and has
    // to outlive this one.
    Ca(const Files &files, const std::string &name) : files_(files) {
        key_ = EVP_EC_gen("P-256");
        cert_ = make(key_, "Tarvel " + name + " CA", "", nullptr, nullptr);
        file = files.path(name + "-ca.pem");
        write_pem(file, {cert_}, nullptr);
    }
    ~Ca() {
        X509_free(cert_);
        EVP_PKEY_free(key_);
    }
    // <base>.pem (leaf, CA) and <base>.key; eku "serverAuth" or "clientAuth".
    void issue(const std::string &base, const std::string &cn, const std::string &sans,
               const char *eku = "serverAuth", bool rsa = false) {
        // A new key pair for each leaf. The RSA kind is there for suites and key mismatches that a
        // P-256 key cannot produce.
        EVP_PKEY *key = rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
        X509 *x = make(key, cn, sans, cert_, eku);
        ASSERT_NE(x, nullptr);
        // The chain goes to one file and the key to another, so tests can swap, damage or mismatch
        // them separately. After that the files are the whole result, and x and key are freed.
        write_pem(files_.path(base + ".pem"), {x, cert_}, nullptr);
        write_pem(files_.path(base + ".key"), {}, key);
        X509_free(x);
        EVP_PKEY_free(key);
    }
    // Path of the CA certificate in PEM; a test hands it to make_server as client_ca to have
    // client certificates checked against this CA.
    std::string file;

   private:
    // Returns a certificate the caller owns, or null when an extension or the signature fails.
    // With a null issuer it is a self-signed CA; otherwise a leaf signed with key_. Signing comes
    // last because the signature covers the fields set before it.
    X509 *make(EVP_PKEY *key, const std::string &cn, const std::string &sans, X509 *issuer,
               const char *eku) {
        X509 *x = X509_new();
        // The field counts from zero: 2 means X.509 version 3, the version that may carry
        // extensions.
        X509_set_version(x, 2);
        // Serial numbers must differ within one issuer. The CA itself takes 1, its first leaf 2,
        // the next 3.
        ASN1_INTEGER_set(X509_get_serialNumber(x), serial_++);
        // Both times are offsets from now in seconds: valid since an hour ago, until a day ahead.
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400);
        X509_set_pubkey(x, key);
        X509_NAME *name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("Tarvel Test"), -1, -1,
                                   0);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0);
        // For a root the signer is x itself, so the issuer name is copied from x's own subject.
        // The O and CN entries above must be in place before this copy.
        X509 *signer = issuer != nullptr ? issuer : x;
        X509_set_issuer_name(x, X509_get_subject_name(signer));
        bool ok;
        // A CA may sign certificates and revocation lists. A leaf may not; it gets one extended
        // purpose, and alternative names when sans is not empty, so "cn-only" has just its common
        // name to match.
        if (issuer == nullptr) {
            ok = add_ext(x, signer, NID_basic_constraints, "critical,CA:TRUE") &&
                 add_ext(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        } else {
            ok = add_ext(x, signer, NID_basic_constraints, "critical,CA:FALSE") &&
                 add_ext(x, signer, NID_ext_key_usage, eku) &&
                 (sans.empty() || add_ext(x, signer, NID_subject_alt_name, sans.c_str()));
        }
        // X509_sign returns the signature's length, and 0 on failure, hence the test for <= 0.
        if (!ok || X509_sign(x, issuer != nullptr ? key_ : key, EVP_sha256()) <= 0) {
            X509_free(x);
            return nullptr;
        }
        return x;
    }

    // A reference, so the directory object must be declared before the Ca that uses it.
    const Files &files_;
    EVP_PKEY *key_ = nullptr;
    X509 *cert_ = nullptr;
    int serial_ = 1;
};

// ---- the server under test ----

struct ServerFree {
    // Lets a unique_ptr release the C handle. The pointer does not call it for null, so a server
    // that failed to load needs no special case.
    void operator()(tls_server_t *s) const { tls_server_free(s); }
};
using ServerPtr = std::unique_ptr<tls_server_t, ServerFree>;

// bases: files <base>.pem / <base>.key in files.
ServerPtr make_server(const Files &files, const std::vector<std::string> &bases,
                      int min_version = 12, const std::string &client_ca = "",
                      std::string *err_out = nullptr, bool h2 = false) {
    // These own the path strings that cfg points into. Both vectors are filled before the first
    // c_str() is taken, because a growing vector moves its strings and would leave earlier
    // pointers dangling. They live until tls_server_new has returned.
    std::vector<std::string> certs, keys;
    for (const auto &b : bases) {
        certs.push_back(files.path(b + ".pem"));
        keys.push_back(files.path(b + ".key"));
    }
    // Value-initialised, so the slots past cert_count and the fields not set below are zero or
    // null.
    tls_server_config_t cfg{};
    for (size_t i = 0; i < bases.size(); ++i) {
        cfg.cert_files[i] = certs[i].c_str();
        cfg.key_files[i] = keys[i].c_str();
    }
    cfg.cert_count = static_cast<int>(bases.size());
    // Written as 12 for TLS 1.2 and 13 for TLS 1.3; a test passes 11 and expects a refusal.
    cfg.min_version = min_version;
    // Null rather than an empty path means that no client certificate is asked for.
    cfg.client_ca_file = client_ca.empty() ? nullptr : client_ca.c_str();
    cfg.h2 = h2;
    // Starts as an empty string, so *err_out gets valid text even if nothing was written to it.
    char err[512] = "";
    ServerPtr s(tls_server_new(&cfg, err, sizeof err));
    if (err_out != nullptr) *err_out = err;
    return s;
}

// ---- a client and one connection ----

struct ClientOpts {
    std::string sni{};
    // Equal values pin the connection to one version, e.g. min = max = TLS1_2_VERSION.
    int min = 0, max = 0;             // TLS1_x_VERSION, 0 = library bound
    const char *ciphers = nullptr;    // TLS 1.2 list
    // Each name follows a byte with its length: h2 then http/1.1 is "\x02h2\x08http/1.1", 3 + 9 =
    // 12 bytes.
    std::string alpn{};               // wire format
    // Borrowed: SSL_set_session takes a reference of its own, so the caller still frees this one.
    SSL_SESSION *session = nullptr;   // to resume
    // When this is set, files must be set too, since Conn looks both paths up through it.
    std::string cert_base{};          // client certificate files
    const Files *files = nullptr;
    bool no_ticket = false;
    bool tcp = false;  // over TCP on 127.0.0.1 (kernel TLS needs it), else a socket pair
};

// A connected pair over TCP on 127.0.0.1, both ends non-blocking: [0] the
// accepted end, [1] the client's.
bool tcp_pair(int fds[2]) {
    const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and bind lets the kernel pick a free one. getsockname then writes
    // the real port into a, and the connect below uses it.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bool ok = l >= 0 && bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
              listen(l, 1) == 0 && getsockname(l, reinterpret_cast<sockaddr *>(&a), &len) == 0;
    const int c = ok ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    // One thread can connect before it accepts, because the kernel completes the TCP handshake
    // into the listener's backlog. The socket is still blocking here, so connect returns with the
    // connection made; O_NONBLOCK follows later.
    ok = c >= 0 && connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    const int srv = ok ? accept4(l, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC) : -1;
    // The listener has done its work. Closing it does not touch a connection already accepted.
    if (l >= 0) close(l);
    // Small records go at once, as from the engine's sockets.
    const int one = 1;
    if (srv >= 0) setsockopt(srv, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (c >= 0) setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A valid srv implies a valid c, so fcntl is not reached with -1. On failure both ends are
    // closed and fds is left as it was, which keeps Conn's -1 entries and stops its destructor
    // from closing them again.
    if (srv < 0 || fcntl(c, F_SETFL, O_NONBLOCK) != 0) {
        if (srv >= 0) close(srv);
        if (c >= 0) close(c);
        return false;
    }
    fds[0] = srv;
    fds[1] = c;
    return true;
}

// Whether the kernel offers its tls upper layer protocol.
bool kernel_has_tls() {
    // A list of names separated by white space. If the file cannot be opened, the first read fails
    // and the answer is false.
    std::ifstream in("/proc/sys/net/ipv4/tcp_available_ulp");
    std::string name;
    while (in >> name) {
        if (name == "tls") return true;
    }
    return false;
}

// The client's outcome. The server's is kept in its own terms in Conn::srv: 1 done, -1 failed,
// TLS_WAIT in between.
enum Side { WAITING, DONE, FAILED };

// Owns both sockets, the client with its context, and the server's end. One thread plays both
// peers in turn, so neither side may block: a step that cannot go on returns, and the other side
// gets its chance. If the sockets cannot be made, the constructor returns early and server and
// client stay null.
class Conn {
   public:
    Conn(tls_server_t *s, const ClientOpts &o) {
        // Process-wide. OpenSSL writes to its socket without MSG_NOSIGNAL, so a write to a peer
        // that has gone would otherwise kill the test program instead of returning an error.
        signal(SIGPIPE, SIG_IGN);
        // The two calls report success in opposite ways, true against 0; each branch is turned so
        // that the condition holds on failure.
        if (o.tcp ? !tcp_pair(fds_)
                  : socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds_) != 0)
            return;
        tcp_ = o.tcp;
        ctx_ = SSL_CTX_new(TLS_client_method());
        // OpenSSL's default security level keeps versions below TLS 1.2 from being offered. Level
        // 0 lets the client really offer them, so that the refusal under test comes from the
        // server.
        if (o.min != 0 && o.min < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx_, 0);
        if (o.min != 0) SSL_CTX_set_min_proto_version(ctx_, o.min);
        if (o.max != 0) SSL_CTX_set_max_proto_version(ctx_, o.max);
        if (o.ciphers != nullptr) SSL_CTX_set_cipher_list(ctx_, o.ciphers);
        // Without tickets a TLS 1.2 client can still resume by session ID, which needs the
        // server's cache.
        if (o.no_ticket) SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET);
        if (!o.cert_base.empty()) {
            SSL_CTX_use_certificate_chain_file(ctx_, o.files->path(o.cert_base + ".pem").c_str());
            SSL_CTX_use_PrivateKey_file(ctx_, o.files->path(o.cert_base + ".key").c_str(),
                                        SSL_FILETYPE_PEM);
        }
        // SSL_new copies the context's settings, so the options, versions, ciphers and certificate
        // have to be set above this line.
        client = SSL_new(ctx_);
        SSL_set_fd(client, fds_[1]);
        // handshake() calls SSL_do_handshake, which needs to be told the role; SSL_connect would
        // imply it.
        SSL_set_connect_state(client);
        // With an empty name the server name extension is not sent at all.
        if (!o.sni.empty()) SSL_set_tlsext_host_name(client, o.sni.c_str());
        if (!o.alpn.empty())
            SSL_set_alpn_protos(client, reinterpret_cast<const unsigned char *>(o.alpn.data()),
                                static_cast<unsigned>(o.alpn.size()));
        if (o.session != nullptr) SSL_set_session(client, o.session);
        // The server's end is created here, before a handshake step has run. Tests that build a
        // Conn, change the server's certificates and then call handshake() rely on this point to
        // fix which set it uses.
        server = tls_conn_new(s, fds_[0]);
    }
    // The server's end goes before the sockets are closed, so its close notification still has an
    // open descriptor to leave through.
    ~Conn() {
        tls_conn_free(server);
        // As after a clean close: a session is dropped from a connection
        // freed without one.
        if (client != nullptr) SSL_set_shutdown(client, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        SSL_free(client);
        SSL_CTX_free(ctx_);
        for (int fd : fds_) {
            if (fd >= 0) close(fd);
        }
        // OpenSSL's error queue belongs to the thread, not to the connection. Entries left behind
        // would confuse the next connection's SSL_get_error.
        ERR_clear_error();
    }
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;

    int server_fd() const { return fds_[0]; }
    int client_fd() const { return fds_[1]; }

    // Both sides step until the server is done or failed and the client has
    // an outcome too (or the rounds run out). The server's last result.
    int handshake() {
        // Steps do not block, so this may spin; the bound turns a stalled handshake into a
        // TLS_WAIT result instead of a hang.
        for (int round = 0; round < 2000; ++round) {
            if (srv == TLS_WAIT) {
                uint32_t want = 0;
                srv = tls_conn_handshake(server, &want);
                if (srv == TLS_WAIT) {
                    // While it waits, the server must ask for exactly one event. Zero, or both at
                    // once, fails the test.
                    EXPECT_TRUE(want == EPOLLIN || want == EPOLLOUT);
                }
            }
            // Leaves at once when the server fails, possibly before the client has noticed. After
            // a failure cli may thus still be WAITING, so tests compare it with DONE rather than
            // expect FAILED.
            if (srv == -1) break;
            if (cli == WAITING) {
                const int r = SSL_do_handshake(client);
                if (r == 1) {
                    cli = DONE;
                } else {
                    const int e = SSL_get_error(client, r);
                    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) cli = FAILED;
                }
            }
            // The server being done is not enough: in a full TLS 1.2 handshake its last message is
            // still waiting for the client to read it. In TLS 1.3 it is the client that can finish
            // first.
            if (srv == 1 && cli != WAITING) break;
        }
        ERR_clear_error();
        return srv;
    }

    // Server writes text; the client reads it (and whatever came before it,
    // such as tickets). What the client read.
    std::string server_says(const std::string &text) {
        uint32_t want;
        // One write has to take the whole text, so this suits short strings. server_sends_file
        // deals with partial writes.
        EXPECT_EQ(tls_conn_write(server, text.data(), text.size(), &want),
                  static_cast<ssize_t>(text.size()));
        std::string got;
        char buf[256];
        // Stops at the expected length or after 200 rounds. If bytes are missing, the short result
        // makes the caller's comparison fail.
        for (int round = 0; round < 200 && got.size() < text.size(); ++round) {
            const int n = SSL_read(client, buf, sizeof buf);
            if (n > 0) got.append(buf, static_cast<size_t>(n));
            if (n <= 0) client_waits();
        }
        ERR_clear_error();
        return got;
    }

    // The server's read of what the client sent, waiting a little for it.
    ssize_t server_reads(char *buf, size_t len) {
        // Waits about 300 times 10 ms, 3 seconds, at most. The first result other than TLS_WAIT is
        // returned as it is: a byte count, 0 at the end of the stream, or an error.
        uint32_t want = 0;
        ssize_t n = TLS_WAIT;
        for (int round = 0; round < 300 && n == TLS_WAIT; ++round) {
            n = tls_conn_read(server, buf, len, &want);
            if (n == TLS_WAIT) {
                pollfd p{fds_[0], POLLIN, 0};
                poll(&p, 1, 10);
            }
        }
        return n;
    }

    // Frees the server's end (its close notification goes out); the
    // client's read that gets it.
    int server_closes() {
        tls_conn_free(server);
        // Keeps the destructor from freeing the same connection again.
        server = nullptr;
        char buf[64];
        int r = -1;
        // A negative result is taken as "nothing yet" and retried. The loop ends on 0, the close,
        // or on a positive count if data was still queued, which callers expecting 0 would see as
        // a failure.
        for (int round = 0; round < 300 && r < 0; ++round) {
            r = SSL_read(client, buf, sizeof buf);
            if (r < 0) client_waits();
        }
        return r;
    }

    // Over TCP, bytes sent take a moment to arrive: a bounded wait for them.
    void client_waits() const {
        // On a socket pair, written bytes are readable by the time the write returns, so waiting
        // would gain nothing.
        if (!tcp_) return;
        pollfd p{fds_[1], POLLIN, 0};
        poll(&p, 1, 10);
    }

    // The server sends data (a file, file_fd, holding the same bytes): with
    // sendfile where the kernel seals its records, else by writes; the
    // client reads in turn. What the client got.
    std::string server_sends_file(const std::string &data, int file_fd) {
        // Sending and receiving alternate in one thread. The data is larger than what the socket
        // may hold, so the client has to drain it between sends or the server would stay in
        // TLS_WAIT.
        std::string got;
        size_t sent = 0;
        char buf[16384];
        for (int round = 0; round < 100000 && got.size() < data.size(); ++round) {
            if (sent < data.size()) {
                uint32_t want = 0;
                // Both ways start at the same offset, sent, and may take fewer bytes than offered;
                // the next round goes on from there. TLS_WAIT leaves sent unchanged, so the same
                // range is offered again.
                const ssize_t n =
                    tls_conn_ktls_send(server)
                        ? tls_conn_sendfile(server, file_fd, static_cast<int64_t>(sent),
                                            data.size() - sent, &want)
                        : tls_conn_write(server, data.data() + sent, data.size() - sent, &want);
                if (n > 0) {
                    sent += static_cast<size_t>(n);
                } else if (n != TLS_WAIT) {
                    ADD_FAILURE() << "send failed: " << strerror(errno);
                    break;
                }
            }
            const int r = SSL_read(client, buf, sizeof buf);
            if (r > 0) got.append(buf, static_cast<size_t>(r));
            // Waits only after the last byte is sent. Earlier, an empty read just means that it is
            // the server's turn.
            if (r <= 0 && sent == data.size()) client_waits();
        }
        ERR_clear_error();
        return got;
    }

    // The common name of the certificate the server showed.
    std::string served_cn() const {
        // A borrowed pointer, with nothing to free. In a resumed TLS connection no certificate is
        // sent and OpenSSL takes it from the session, so the name is available there too.
        X509 *peer = SSL_get0_peer_certificate(client);
        if (peer == nullptr) return "";
        char cn[256] = "";
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
        return cn;
    }

    // A test may free this itself, but must then set it to null, since the destructor frees what
    // it finds here.
    tls_conn_t *server = nullptr;
    SSL *client = nullptr;
    // Kept between calls: once it is 1 or -1, handshake() no longer steps the server.
    int srv = TLS_WAIT;
    Side cli = WAITING;

   private:
    int fds_[2] = {-1, -1};
    bool tcp_ = false;
    SSL_CTX *ctx_ = nullptr;
};

// Each test gets a new directory, CA and set of leaves, so it may overwrite files freely. Most
// leaves carry their base name as the common name or part of it, and served_cn() can tell which
// file was used.
class TlsServerTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_FALSE(files.dir.empty());
        ca.issue("first", "first.test", "DNS:first.test");
        ca.issue("wild", "wild", "DNS:*.example.com");
        ca.issue("exact", "exact", "DNS:a.example.com,DNS:other.test");
        ca.issue("cn-only", "CN.Only.Test", "");
        ca.issue("rsa", "rsa.test", "DNS:rsa.test", "serverAuth", true);
    }
    // Declared before ca, which writes into the directory from its constructor and keeps a
    // reference. Destruction runs in reverse, so the directory goes last.
    Files files;
    Ca ca{files, "server"};
};

// Collects what is written to standard error while it lives.
class StderrTap {
   public:
    // Points descriptor 2 at a file, so output that bypasses stdio is caught as well. The flush
    // sends earlier buffered text to the old target. fclose drops just f's own descriptor; 2 stays
    // open on the file.
    explicit StderrTap(const std::string &path) {
        fflush(stderr);
        saved_ = dup(2);
        FILE *f = fopen(path.c_str(), "w+");
        dup2(fileno(f), 2);
        fclose(f);
        path_ = path;
    }
    // The first call restores standard error before it reads the file. Later calls, the
    // destructor's among them, find saved_ at -1 and merely read again.
    std::string text() {
        if (saved_ >= 0) {
            fflush(stderr);
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
        }
        std::ifstream in(path_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    ~StderrTap() { text(); }

   private:
    int saved_ = -1;
    std::string path_;
};

// ---- tests ----

TEST_F(TlsServerTest, ServerNamePicksTheCertificate) {
    // The wildcard comes before the exact name: exact names still win.
    ServerPtr s = make_server(files, {"first", "wild", "exact", "cn-only", "rsa"});
    ASSERT_TRUE(s);
    // The rows fix the matching rules. Case and a trailing dot do not count ("A.Example.COM." gets
    // "exact"). A wildcard covers one label: b.example.com matches, x.y.example.com and
    // example.com do not. A common name serves when there are no alternative names. Without a
    // match, or without a name, the first certificate is shown.
    struct Case {
        const char *sni;
        const char *cn;
    } cases[] = {
        {"a.example.com", "exact"},     {"A.Example.COM.", "exact"},  {"b.example.com", "wild"},
        {"x.y.example.com", "first.test"}, {"example.com", "first.test"},
        {"cn.only.test", "CN.Only.Test"}, {"rsa.test", "rsa.test"},  {"other.test", "exact"},
        {"unknown.org", "first.test"},  {"", "first.test"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sni);
        Conn conn(s.get(), ClientOpts{.sni = c.sni});
        ASSERT_EQ(conn.handshake(), 1);
        EXPECT_EQ(conn.cli, DONE);
        EXPECT_EQ(conn.served_cn(), c.cn);
        // The reported name is the client's own spelling, capitals and trailing dot included,
        // although matching ignores both.
        EXPECT_STREQ(tls_conn_sni(conn.server), c.sni);
        EXPECT_FALSE(tls_conn_resumed(conn.server));
        EXPECT_STREQ(tls_conn_client_subject(conn.server), "");
    }
}

TEST_F(TlsServerTest, VersionsAndCipherSuites) {
    ServerPtr s12 = make_server(files, {"first", "rsa"});
    ServerPtr s13 = make_server(files, {"first"}, 13);
    ASSERT_TRUE(s12 && s13);
    // The row without forward secrecy asks for rsa.test on purpose: its suite needs an RSA key, so
    // with that certificate the refusal is due to the suite and not to a missing key. version is
    // not read where ok is false.
    struct Case {
        const char *name;
        tls_server_t *server;
        const char *sni;
        int min, max;
        const char *ciphers;
        bool ok;
        int version;
    } cases[] = {
        {"1.1 only", s12.get(), "", TLS1_1_VERSION, TLS1_1_VERSION, "DEFAULT@SECLEVEL=0", false, 0},
        {"1.0 to 1.1", s12.get(), "", TLS1_VERSION, TLS1_1_VERSION, "DEFAULT@SECLEVEL=0", false, 0},
        {"1.3 only", s12.get(), "", TLS1_3_VERSION, TLS1_3_VERSION, nullptr, true, TLS1_3_VERSION},
        {"1.2 only", s12.get(), "", TLS1_2_VERSION, TLS1_2_VERSION, nullptr, true, TLS1_2_VERSION},
        {"any", s12.get(), "", 0, 0, nullptr, true, TLS1_3_VERSION},
        {"1.2 RSA", s12.get(), "rsa.test", TLS1_2_VERSION, TLS1_2_VERSION, nullptr, true,
         TLS1_2_VERSION},
        {"1.2 only, min 1.3", s13.get(), "", TLS1_2_VERSION, TLS1_2_VERSION, nullptr, false, 0},
        {"any, min 1.3", s13.get(), "", 0, 0, nullptr, true, TLS1_3_VERSION},
        {"1.2 no forward secrecy", s12.get(), "rsa.test", TLS1_2_VERSION, TLS1_2_VERSION,
         "AES128-GCM-SHA256", false, 0},
        {"1.2 CBC", s12.get(), "", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256",
         false, 0},
        {"1.2 ChaCha20", s12.get(), "", TLS1_2_VERSION, TLS1_2_VERSION,
         "ECDHE-ECDSA-CHACHA20-POLY1305", true, TLS1_2_VERSION},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Conn conn(c.server, ClientOpts{.sni = c.sni, .min = c.min, .max = c.max,
                                       .ciphers = c.ciphers});
        const int r = conn.handshake();
        if (!c.ok) {
            EXPECT_EQ(r, -1);
            EXPECT_NE(conn.cli, DONE);
            continue;
        }
        ASSERT_EQ(r, 1);
        EXPECT_EQ(SSL_version(conn.client), c.version);
        if (c.version == TLS1_2_VERSION) {
            // The server's order: AES-128-GCM first when the client offers all.
            const char *suite = SSL_CIPHER_get_name(SSL_get_current_cipher(conn.client));
            // strstr returning suite itself means that the name starts with "ECDHE-".
            EXPECT_TRUE(strstr(suite, "ECDHE-") == suite) << suite;
            // With a list of its own the client leaves the server no such choice, so the
            // preference is checked just for the default offer.
            if (c.ciphers == nullptr) {
                EXPECT_NE(strstr(suite, "AES128-GCM"), nullptr) << suite;
            }
        }
        EXPECT_EQ(SSL_get_current_compression(conn.client), nullptr);
    }
}

// "h2" only from a server made with it, and then before "http/1.1" in any
// order the client gives them.
TEST_F(TlsServerTest, AlpnSelectsH2OnlyWhenOfferedThenHttp11) {
    // The explicit lengths leave out the literal's final zero byte: "\x08http/1.1" is 1 + 8 = 9.
    struct Case {
        std::string offer;
        const char *plain, *with_h2;  // selected without and with h2
    } cases[] = {
        {std::string("\x08http/1.1", 9), "http/1.1", "http/1.1"},
        {std::string("\x02h2\x08http/1.1", 12), "http/1.1", "h2"},
        {std::string("\x08http/1.1\x02h2", 12), "http/1.1", "h2"},
        {"", "", ""},
        {std::string("\x02h2", 3), "", "h2"},
        {std::string("\x06spdy/1\x08http/1.0", 16), "", ""},
    };
    for (const bool h2 : {false, true}) {
        ServerPtr s = make_server(files, {"first"}, 12, "", nullptr, h2);
        ASSERT_TRUE(s);
        for (const Case &c : cases) {
            const char *want = h2 ? c.with_h2 : c.plain;
            SCOPED_TRACE(std::string(h2 ? "h2: " : "") + want);
            Conn conn(s.get(), ClientOpts{.alpn = c.offer});
            // Holds for offers with nothing in common as well: the handshake completes with no
            // protocol selected instead of failing.
            ASSERT_EQ(conn.handshake(), 1);
            EXPECT_EQ(conn.cli, DONE);
            const unsigned char *proto = nullptr;
            unsigned len = 0;
            SSL_get0_alpn_selected(conn.client, &proto, &len);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(proto), len), want);
            EXPECT_STREQ(tls_conn_alpn(conn.server), want);
        }
    }
}

TEST_F(TlsServerTest, BytesThatAreNotTlsFailTheHandshake) {
    ServerPtr s = make_server(files, {"first"});
    ASSERT_TRUE(s);
    // Explicit lengths are needed where the bytes include zeros, which would end a string built
    // from the bare literal.
    const std::string cases[] = {
        "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n",
        "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
        std::string("\x16\x03\x01\x00\x00", 5),           // an empty handshake record
        std::string("\x80\x2e\x01\x00\x02\x00\x15", 7),   // an SSL 2 hello
        std::string(600, '\0'),
        "",  // the peer closes at once
    };
    for (const std::string &bytes : cases) {
        SCOPED_TRACE(bytes.substr(0, 8));
        Conn conn(s.get(), ClientOpts{});
        ASSERT_EQ(send(conn.client_fd(), bytes.data(), bytes.size(), 0),
                  static_cast<ssize_t>(bytes.size()));
        // Ends the stream behind the bytes. A server still hoping for the rest of a message then
        // reads the end and fails, instead of returning TLS_WAIT until the rounds run out.
        shutdown(conn.client_fd(), SHUT_WR);
        int r = TLS_WAIT;
        uint32_t want;
        for (int round = 0; round < 100 && r == TLS_WAIT; ++round)
            r = tls_conn_handshake(conn.server, &want);
        EXPECT_EQ(r, -1);
        EXPECT_EQ(ERR_peek_error(), 0u);  // the queue is left empty
    }
}

TEST_F(TlsServerTest, SessionsResume) {
    ServerPtr s = make_server(files, {"first", "wild"});
    ASSERT_TRUE(s);
    // shift_s moves the server's ticket clock. One period plus 60 s is just past one rotation, and
    // the previous key still opens the ticket. Two periods plus 60 s is past two, so the ticket is
    // refused and a full handshake takes place.
    struct Case {
        const char *name;
        int version;
        bool no_ticket;  // resumes from the server's session cache
        bool reload;     // between the two connections
        int64_t shift_s;
        bool resumed;
    } cases[] = {
        {"1.3 ticket", TLS1_3_VERSION, false, false, 0, true},
        {"1.2 ticket", TLS1_2_VERSION, false, false, 0, true},
        {"1.2 session id", TLS1_2_VERSION, true, false, 0, true},
        {"1.3 ticket after a reload", TLS1_3_VERSION, false, true, 0, true},
        {"1.2 ticket one rotation later", TLS1_2_VERSION, false, false,
         TLS_TICKET_PERIOD_S + 60, true},
        {"1.3 ticket two rotations later", TLS1_3_VERSION, false, false,
         2 * TLS_TICKET_PERIOD_S + 60, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClientOpts o{.sni = "b.example.com", .min = c.version, .max = c.version,
                     .no_ticket = c.no_ticket};
        SSL_SESSION *session = nullptr;
        {
            Conn first(s.get(), o);
            ASSERT_EQ(first.handshake(), 1);
            // TLS 1.3 tickets follow the handshake, and the client takes them in while reading.
            // Without this exchange the session fetched next would hold no ticket.
            ASSERT_EQ(first.server_says("hello"), "hello");  // tickets come before it
            // Takes a reference of its own, so the session survives the connection that ends with
            // this block. It is freed at the end of the case.
            session = SSL_get1_session(first.client);
        }
        ASSERT_NE(session, nullptr);
        if (c.reload) {
            char err[256];
            // The certificates are loaded anew, yet the ticket from before must still resume: a
            // reload keeps the ticket keys.
            ASSERT_TRUE(tls_server_reload(s.get(), err, sizeof err)) << err;
        }
        tls_server_shift_ticket_clock(s.get(), c.shift_s);
        // The session's own lifetime is not what is tested here.
        if (c.shift_s != 0) SSL_SESSION_set_time(session, time(nullptr));
        o.session = session;
        Conn second(s.get(), o);
        ASSERT_EQ(second.handshake(), 1);
        EXPECT_EQ(second.server_says("again"), "again");
        // Both ends are asked, since they have to agree. A refused ticket is not an error: the
        // handshake and the data above succeed either way.
        EXPECT_EQ(tls_conn_resumed(second.server), c.resumed);
        EXPECT_EQ(SSL_session_reused(second.client) == 1, c.resumed);
        EXPECT_EQ(second.served_cn(), "wild");
        SSL_SESSION_free(session);
    }
}

TEST_F(TlsServerTest, ClientCertificates) {
    // The name becomes part of the CA's file name, so these two do not overwrite each other's or
    // the fixture's file.
    Ca clients(files, "clients");
    Ca stranger(files, "stranger");
    clients.issue("alice", "alice", "", "clientAuth");
    stranger.issue("mallory", "mallory", "", "clientAuth");
    ca.issue("server-eku", "server-eku", "", "serverAuth");  // right CA, wrong purpose
    ServerPtr required = make_server(files, {"first"}, 12, clients.file);
    ServerPtr open = make_server(files, {"first"});
    ASSERT_TRUE(required && open);
    // Version 0 leaves both bounds to the library, which gives TLS 1.3. The subject is printed
    // with the last entry first: make() adds O before CN, and the text reads "CN=alice,O=Tarvel
    // Test".
    struct Case {
        const char *name;
        tls_server_t *server;
        const char *cert;
        int version;
        bool ok;
        const char *subject;
    } cases[] = {
        {"1.3 verified", required.get(), "alice", 0, true, "CN=alice,O=Tarvel Test"},
        {"1.2 verified", required.get(), "alice", TLS1_2_VERSION, true, "CN=alice,O=Tarvel Test"},
        {"1.3 none", required.get(), "", 0, false, ""},
        {"1.2 none", required.get(), "", TLS1_2_VERSION, false, ""},
        {"1.3 other CA", required.get(), "mallory", 0, false, ""},
        {"1.2 other CA", required.get(), "mallory", TLS1_2_VERSION, false, ""},
        {"server purpose", required.get(), "server-eku", 0, false, ""},
        {"not asked for", open.get(), "alice", 0, true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Conn conn(c.server, ClientOpts{.min = c.version, .max = c.version, .cert_base = c.cert,
                                       .files = &files});
        const int r = conn.handshake();
        // Judged by the server's result alone. A TLS 1.3 client can consider itself done before
        // the server has looked at its certificate and refused it.
        EXPECT_EQ(r, c.ok ? 1 : -1);
        if (r == 1) {
            EXPECT_STREQ(tls_conn_client_subject(conn.server), c.subject);
        }
    }
}

TEST_F(TlsServerTest, ReloadKeepsTheOldSetUntilTheNewOneLoads) {
    ca.issue("live", "old.test", "DNS:old.test");
    ServerPtr s = make_server(files, {"live"});
    ASSERT_TRUE(s);
    // A new connection at each call, so the answer shows the set in force at that moment.
    auto served = [&] {
        Conn conn(s.get(), ClientOpts{});
        return conn.handshake() == 1 ? conn.served_cn() : std::string("failed");
    };
    EXPECT_EQ(served(), "old.test");

    // Begun before the reload, finished after it: still the old certificate.
    Conn pending(s.get(), ClientOpts{});
    const std::string cert = files.path("live.pem"), key = files.path("live.key");
    // Issued under another base name, so that the live certificate and key can be replaced one at
    // a time and the half-changed state can be tested.
    ca.issue("next", "new.test", "DNS:new.test");
    std::filesystem::copy_file(files.path("next.pem"), cert,
                               std::filesystem::copy_options::overwrite_existing);
    char err[512] = "";
    // New certificate, old key: refused, old set kept.
    EXPECT_FALSE(tls_server_reload(s.get(), err, sizeof err));
    // The certificate file is sound by itself; it is the key that does not fit, and the message
    // has to name the key's file.
    EXPECT_NE(strstr(err, key.c_str()), nullptr) << err;
    EXPECT_EQ(served(), "old.test");
    // A broken certificate file.
    { std::ofstream(cert) << "-----BEGIN CERTIFICATE-----\nnot base64\n"; }
    // Emptied so that the next check sees this reload's message and not the one before.
    err[0] = '\0';
    EXPECT_FALSE(tls_server_reload(s.get(), err, sizeof err));
    EXPECT_NE(strstr(err, cert.c_str()), nullptr) << err;
    EXPECT_EQ(served(), "old.test");
    // Both files good again.
    std::filesystem::copy_file(files.path("next.pem"), cert,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(files.path("next.key"), key,
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(tls_server_reload(s.get(), err, sizeof err)) << err;
    EXPECT_EQ(served(), "new.test");

    // The first handshake step comes after three reloads, one of them successful, yet the
    // connection keeps the set it was created with.
    ASSERT_EQ(pending.handshake(), 1);
    EXPECT_EQ(pending.served_cn(), "old.test");
    // The connection outlives its server.
    s.reset();
    EXPECT_EQ(pending.server_says("still here"), "still here");
}

TEST_F(TlsServerTest, InstallAddsOrReplacesACertificateForItsNames) {
    ServerPtr s = make_server(files, {"first"});
    ASSERT_TRUE(s);
    auto served = [&](const char *sni) {
        Conn conn(s.get(), ClientOpts{.sni = sni});
        return conn.handshake() == 1 ? conn.served_cn() : std::string("failed");
    };
    // Begun before the install, finished after it: the set it began with.
    Conn pending(s.get(), ClientOpts{.sni = "issued.test"});
    ca.issue("issued", "issued.test", "DNS:issued.test");
    char err[512] = "";
    // A key that is not the certificate's: refused, nothing changes.
    EXPECT_FALSE(tls_server_install(s.get(), files.path("issued.pem").c_str(),
                                    files.path("first.key").c_str(), err, sizeof err));
    // No certificate for that name has been taken in, so the first one still answers, as it does
    // for unknown names.
    EXPECT_EQ(served("issued.test"), "first.test");
    ASSERT_TRUE(tls_server_install(s.get(), files.path("issued.pem").c_str(),
                                   files.path("issued.key").c_str(), err, sizeof err))
        << err;
    EXPECT_EQ(served("issued.test"), "issued.test");
    EXPECT_EQ(served("other.org"), "first.test");
    // The same file again (renewed): in place of the first one, and a reload
    // reads it with the others.
    const std::string renewed = files.path("issued.pem");
    // Same alternative name but another common name, which is how served() tells the renewed
    // certificate from the first.
    ca.issue("renewed", "renewed", "DNS:issued.test");
    std::filesystem::copy_file(files.path("renewed.pem"), renewed,
                               std::filesystem::copy_options::overwrite_existing);
    // The certificate path is the same and the key path is new. The entry is replaced as a pair,
    // and the reload below must read the key from its new path, or the two would not match.
    ASSERT_TRUE(tls_server_install(s.get(), renewed.c_str(), files.path("renewed.key").c_str(), err,
                                   sizeof err))
        << err;
    EXPECT_EQ(served("issued.test"), "renewed");
    ASSERT_TRUE(tls_server_reload(s.get(), err, sizeof err)) << err;
    EXPECT_EQ(served("issued.test"), "renewed");
    ASSERT_EQ(pending.handshake(), 1);
    EXPECT_EQ(pending.served_cn(), "first.test");
}

TEST_F(TlsServerTest, NewNamesTheFileThatFails) {
    { std::ofstream(files.path("garbage.pem")) << "hello\n"; }
    // A good key next to the bad certificate, so that the certificate is the only thing to
    // complain about.
    std::filesystem::copy_file(files.path("first.key"), files.path("garbage.key"));
    // A P-256 certificate with an RSA key: each file is well formed, but they do not belong
    // together, and the key is the one to be named.
    std::filesystem::copy_file(files.path("first.pem"), files.path("mixed.pem"));
    std::filesystem::copy_file(files.path("rsa.key"), files.path("mixed.key"));
    struct Case {
        std::vector<std::string> bases;
        std::string ca;
        const char *must_name;
    } cases[] = {
        {{"first", "missing"}, "", "missing.pem"},
        {{"garbage"}, "", "garbage.pem"},
        {{"mixed"}, "", "mixed.key"},
        {{"first"}, files.path("no-ca.pem"), "no-ca.pem"},
        {{"first"}, files.path("garbage.pem"), "garbage.pem"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.must_name);
        std::string err;
        EXPECT_FALSE(make_server(files, c.bases, 12, c.ca, &err));
        EXPECT_NE(err.find(c.must_name), std::string::npos) << err;
        // The message has to stay on one line, whatever the cause.
        EXPECT_EQ(err.find('\n'), std::string::npos);
    }
    std::string err;
    // Here no file is at fault, so some text is all that is asked for. The call after it passes no
    // certificates, which is refused as well.
    EXPECT_FALSE(make_server(files, {"first"}, 11, "", &err));
    EXPECT_FALSE(err.empty());
    EXPECT_FALSE(make_server(files, {}, 12, "", &err));
}

TEST_F(TlsServerTest, KeyReadableByOthersIsLogged) {
    // Mode 644 opens the key to group and others, 640 to the group alone; both must be reported.
    // first.key keeps 0600 and must not appear in the log.
    chmod(files.path("wild.key").c_str(), 0644);
    chmod(files.path("exact.key").c_str(), 0640);
    std::string log;
    {
        StderrTap tap(files.path("stderr.txt"));
        ServerPtr s = make_server(files, {"first", "wild", "exact"});
        EXPECT_TRUE(s);
        // Restores standard error here, before the log is examined.
        log = tap.text();
    }
    EXPECT_NE(log.find("wild.key is readable by group or others (mode 644)"), std::string::npos)
        << log;
    EXPECT_NE(log.find("exact.key is readable"), std::string::npos) << log;
    EXPECT_EQ(log.find("first.key"), std::string::npos) << log;
    EXPECT_NE(log.find("[WARN]"), std::string::npos) << log;
}

TEST_F(TlsServerTest, DataBothWaysAndTheEnds) {
    ServerPtr s = make_server(files, {"first"});
    ASSERT_TRUE(s);
    for (bool notify : {true, false}) {
        SCOPED_TRACE(notify ? "close_notify" : "EOF");
        Conn conn(s.get(), ClientOpts{});
        ASSERT_EQ(conn.handshake(), 1);
        uint32_t want = 0;
        char buf[64];
        // Nothing has been sent yet: the read must report a wait, and for input alone.
        EXPECT_EQ(tls_conn_read(conn.server, buf, sizeof buf, &want), TLS_WAIT);
        EXPECT_EQ(want, static_cast<uint32_t>(EPOLLIN));
        ASSERT_EQ(SSL_write(conn.client, "ping pong", 9), 9);
        ASSERT_EQ(tls_conn_read(conn.server, buf, 4, &want), 4);
        EXPECT_EQ(std::string(buf, 4), "ping");
        // Four of the nine bytes were taken. The other five are already decrypted inside the
        // connection, and the socket would not poll readable for them, so a caller has to ask for
        // this count.
        EXPECT_EQ(tls_conn_pending(conn.server), 5u);
        ASSERT_EQ(tls_conn_read(conn.server, buf, sizeof buf, &want), 5);
        EXPECT_EQ(conn.server_says("answer"), "answer");
        if (notify) {
            SSL_shutdown(conn.client);
        } else {
            shutdown(conn.client_fd(), SHUT_WR);
        }
        // A close notification and a bare end of the stream look the same to the caller: 0, not an
        // error.
        EXPECT_EQ(tls_conn_read(conn.server, buf, sizeof buf, &want), 0);
        // The server's close_notify reaches the client; the socket stays open.
        tls_conn_free(conn.server);
        conn.server = nullptr;
        EXPECT_EQ(SSL_read(conn.client, buf, sizeof buf), 0);
        EXPECT_EQ(SSL_get_error(conn.client, 0), SSL_ERROR_ZERO_RETURN);
        // Sent past TLS on the raw socket, just to show that the descriptor is still open after
        // tls_conn_free. Closing it is left to its owner, here Conn.
        EXPECT_EQ(send(conn.server_fd(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT), 1);
    }
}

// Bytes that take many records, in a file.
struct BigFile {
    // The same bytes as the file behind fd, so a test can send from either and compare with this.
    std::string data;
    int fd = -1;
    BigFile(const Files &files, size_t size) : data(size, '\0') {
        // A fixed seed gives the same bytes in each run, and varied ones, so a lost, repeated or
        // misplaced block shows in the comparison. The unsigned arithmetic wraps by definition.
        // The byte comes from the upper half because the low bits of such a generator repeat
        // quickly.
        unsigned x = 7;
        for (char &ch : data) {
            x = x * 1103515245u + 12345u;
            ch = static_cast<char>(x >> 16);
        }
        const std::string path = files.path("big.bin");
        std::ofstream(path, std::ios::binary) << data;
        // The temporary stream above was flushed and closed at the end of its statement, so the
        // file is complete here. fd stays negative on failure, which the tests check first.
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    ~BigFile() {
        if (fd >= 0) close(fd);
    }
};

// Where the kernel cannot take the keys (a socket that is not TCP; TCP on a
// kernel without the tls module), a server that asks for kernel TLS goes on
// in user space: the same bytes both ways, and the close notification.
TEST_F(TlsServerTest, AskingForKernelTlsWhereItCannotBeHadStaysInUserSpace) {
    // The switch is on just while this server is made and off again before anything else, so it
    // does not carry over to other tests.
    tls_server_ask_ktls_always(true);
    ServerPtr s = make_server(files, {"first"});
    tls_server_ask_ktls_always(false);
    ASSERT_TRUE(s);
    const BigFile file(files, 300 * 1000);
    ASSERT_GE(file.fd, 0);
    struct Case {
        const char *name;
        bool tcp;
        int max;
    };
    std::vector<Case> cases = {{"pair, TLS 1.3", false, 0}, {"pair, TLS 1.2", false, TLS1_2_VERSION}};
    // Over TCP the fallback can be seen only on a kernel without the module. With it, kernel TLS
    // would really start and the checks below would not hold.
    if (!kernel_has_tls())
        cases.insert(cases.end(), {{"TCP, TLS 1.3", true, 0}, {"TCP, TLS 1.2", true, TLS1_2_VERSION}});
    const uint64_t before = tls_server_ktls_connections();
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Conn conn(s.get(), ClientOpts{.max = k.max, .tcp = k.tcp});
        ASSERT_EQ(conn.handshake(), 1);
        EXPECT_FALSE(tls_conn_ktls_send(conn.server));
        uint32_t want = 0;
        // Cleared so that the EOPNOTSUPP check cannot pass on a value left by an earlier call.
        errno = 0;
        EXPECT_EQ(tls_conn_sendfile(conn.server, file.fd, 0, 100, &want), -1);
        EXPECT_EQ(errno, EOPNOTSUPP);
        // Takes the write path, as tls_conn_ktls_send is false. Comparing inside EXPECT_TRUE keeps
        // 300,000 bytes out of a failure message.
        EXPECT_TRUE(conn.server_sends_file(file.data, file.fd) == file.data);
        ASSERT_EQ(SSL_write(conn.client, "ping", 4), 4);
        char buf[16];
        EXPECT_EQ(conn.server_reads(buf, sizeof buf), 4);
        const int r = conn.server_closes();
        EXPECT_EQ(r, 0);
        EXPECT_EQ(SSL_get_error(conn.client, r), SSL_ERROR_ZERO_RETURN);
    }
    EXPECT_EQ(tls_server_ktls_connections(), before);
}

// Where the kernel has its tls module, it seals what the server sends from
// the end of the handshake on: writes and files (sendfile) arrive whole,
// TLS 1.3 tickets and the close notification go as records of their own
// type, and what the client sends is still read. A TLS 1.3 key update the
// client asks for leaves the server's sending keys as they are.
TEST_F(TlsServerTest, KernelTlsSealsWritesAndFiles) {
    if (!kernel_has_tls()) GTEST_SKIP() << "kernel has no tls module";
    EXPECT_TRUE(tls_server_ktls_available());
    ServerPtr s = make_server(files, {"first"});
    ASSERT_TRUE(s);
    const BigFile file(files, 300 * 1000);
    ASSERT_GE(file.fd, 0);
    struct Case {
        const char *name;
        int max;
        const char *ciphers;
    };
    // The suite lists name both the RSA and the ECDSA form; "first" has a P-256 key, so the ECDSA
    // one applies. max 0 leaves the version open, which gives TLS 1.3.
    for (const Case &k : {Case{"TLS 1.3", 0, nullptr},
                          Case{"TLS 1.2 AES-GCM", TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256:"
                                                                  "ECDHE-ECDSA-AES128-GCM-SHA256"},
                          Case{"TLS 1.2 ChaCha20", TLS1_2_VERSION,
                               "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305"}}) {
        SCOPED_TRACE(k.name);
        const uint64_t before = tls_server_ktls_connections();
        Conn conn(s.get(), ClientOpts{.max = k.max, .ciphers = k.ciphers, .tcp = true});
        ASSERT_EQ(conn.handshake(), 1);
        EXPECT_TRUE(tls_conn_ktls_send(conn.server));
        // One more than before this connection: the counter goes up once for it, by the end of the
        // handshake.
        EXPECT_EQ(tls_server_ktls_connections(), before + 1);
        EXPECT_EQ(conn.server_says("answer"), "answer");
        EXPECT_TRUE(conn.server_sends_file(file.data, file.fd) == file.data);
        if (k.max == 0) {
            // This only queues the message; it travels with the SSL_write below, and the server
            // meets it while reading "ping". TLS 1.2 has no key updates, hence the condition.
            ASSERT_EQ(SSL_key_update(conn.client, SSL_KEY_UPDATE_REQUESTED), 1);
        }
        ASSERT_EQ(SSL_write(conn.client, "ping", 4), 4);
        char buf[16];
        EXPECT_EQ(conn.server_reads(buf, sizeof buf), 4);
        // Written after the server has seen the key update request, so it shows that the client
        // can still open what the server seals.
        EXPECT_EQ(conn.server_says("after"), "after");
        const int r = conn.server_closes();
        EXPECT_EQ(r, 0);
        EXPECT_EQ(SSL_get_error(conn.client, r), SSL_ERROR_ZERO_RETURN);
    }
}

TEST_F(TlsServerTest, ReloadWhileOtherThreadsHandshake) {
    ServerPtr s = make_server(files, {"first", "wild"});
    ASSERT_TRUE(s);
    std::atomic<int> done{0}, failed{0};
    std::vector<std::thread> threads;
    // Three threads of 30 connections make the 90 expected below. Odd rounds ask for the wildcard
    // name and even ones for none, so both certificates are used while they are being replaced.
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 30; ++i) {
                Conn conn(s.get(), ClientOpts{.sni = i % 2 ? "b.example.com" : ""});
                if (conn.handshake() == 1 && conn.server_says("x") == "x") {
                    done.fetch_add(1);
                } else {
                    failed.fetch_add(1);
                }
            }
        });
    }
    for (int i = 0; i < 20; ++i) {
        char err[256];
        EXPECT_TRUE(tls_server_reload(s.get(), err, sizeof err)) << err;
    }
    // The threads use s and the counters by reference, so they must have ended before the totals
    // are read and before s goes away.
    for (auto &t : threads) t.join();
    EXPECT_EQ(done.load(), 90);
    EXPECT_EQ(failed.load(), 0);
}

}  // namespace

// The record buffers a connection gives back while it waits are taken again
// by the next read or write, and never while they hold bytes: a record read
// ahead behind a short read, and the rest of a record the socket had no room
// for, both still come out whole.
TEST_F(TlsServerTest, BuffersGivenBackWhileIdleLoseNothing) {
    ServerPtr s = make_server(files, {"first"});
    ASSERT_TRUE(s);
    Conn conn(s.get(), ClientOpts{});
    ASSERT_EQ(conn.handshake(), 1);  // its waits gave the buffers back already
    tls_conn_idle(conn.server);
    // A null connection has to be accepted without effect.
    tls_conn_idle(nullptr);
    uint32_t want = 0;
    char buf[64];

    // Two records in one receive; the first read takes part of the first.
    ASSERT_EQ(SSL_write(conn.client, "first|", 6), 6);
    ASSERT_EQ(SSL_write(conn.client, "second", 6), 6);
    // Takes "fir" and leaves "st|" decrypted, with the second record behind it. Giving the buffers
    // back now must lose neither.
    ASSERT_EQ(tls_conn_read(conn.server, buf, 3, &want), 3);
    tls_conn_idle(conn.server);
    std::string got(buf, 3);
    // The expected total is 6 + 6 = 12 bytes. Everything was sent beforehand, so a read that
    // returns nothing here means lost data and ends the test.
    for (int round = 0; round < 10 && got.size() < 12; ++round) {
        const ssize_t n = tls_conn_read(conn.server, buf, sizeof buf, &want);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<size_t>(n));
        tls_conn_idle(conn.server);
    }
    EXPECT_EQ(got, "first|second");
    EXPECT_EQ(tls_conn_read(conn.server, buf, sizeof buf, &want), TLS_WAIT);
    tls_conn_idle(conn.server);

    // An answer far larger than the socket holds, given back at every wait.
    std::string answer(3 << 20, '\0');
    // i * 7 alone repeats every 256 bytes. Adding the 4096-byte block number makes neighbouring
    // blocks differ: offset 0 holds 0 and offset 4096 holds 1, so a skipped or doubled block is
    // noticed.
    for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<char>(i * 7 + i / 4096);
    size_t sent = 0;
    std::string heard;
    for (int round = 0; round < 100000 && heard.size() < answer.size(); ++round) {
        if (sent < answer.size()) {
            const ssize_t n = tls_conn_write(conn.server, answer.data() + sent,
                                             std::min<size_t>(answer.size() - sent, 65536), &want);
            if (n > 0) {
                sent += static_cast<size_t>(n);
            } else {
                // The only permitted reason for no progress is a full socket. sent does not move,
                // so the next write offers the same bytes at the same length, as OpenSSL requires
                // when a write is retried.
                ASSERT_EQ(n, TLS_WAIT);
                // Called while part of a sealed record may still be unsent, the case in which the
                // write buffer must be kept.
                tls_conn_idle(conn.server);
            }
        }
        char in[16384];
        // Each read makes room in the socket, which lets the server's next write go on.
        const int n = SSL_read(conn.client, in, sizeof in);
        if (n > 0) heard.append(in, static_cast<size_t>(n));
    }
    ERR_clear_error();
    EXPECT_EQ(sent, answer.size());
    EXPECT_TRUE(heard == answer) << heard.size() << " of " << answer.size() << " bytes";

    // And the next request after the connection waited again.
    tls_conn_idle(conn.server);
    // Shows that both directions work again after the last give-back: this record needs a read
    // buffer, and the answer below a write buffer.
    ASSERT_EQ(SSL_write(conn.client, "again", 5), 5);
    ASSERT_EQ(tls_conn_read(conn.server, buf, sizeof buf, &want), 5);
    EXPECT_EQ(std::string(buf, 5), "again");
    EXPECT_EQ(conn.server_says("done"), "done");
}
