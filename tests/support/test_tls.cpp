/*
 * Gives the tests throwaway certificates, TLS servers to talk to, and ways to run child processes
 * and capture their output. TestPki creates a CA in a temporary directory and signs leaf files,
 * which make_server_ctx loads into a server context. TlsServer runs an accept thread plus one
 * thread per connection and hands the finished handshake to a handler; TlsFront is such a handler,
 * relaying the decrypted bytes to a plain local port. SServer drives the openssl command instead,
 * and run_self re-executes the test binary. Certificate files live only as long as their TestPki,
 * so it has to outlive their use.
 */
#include "test_tls.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "test_backend.h"

extern char **environ;

namespace tarvel_test {

namespace {

// Read from the steady clock, so a deadline built on it does not move when the wall clock is
// changed.
int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The context names issuer and subject because values such as "hash" and "keyid" are computed from
// those certificates. The public key therefore has to be in cert already. X509_add_ext stores a
// copy, so ext is freed here whether or not it was added.
bool add_ext(X509 *cert, X509 *issuer, int nid, const char *value) {
    X509V3_CTX v;
    X509V3_set_ctx_nodb(&v);
    X509V3_set_ctx(&v, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &v, nid, value);
    if (ext == nullptr) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for key, signed by issuer_key; issuer null makes it
// self-signed (the CA).
X509 *make_cert(EVP_PKEY *key, const std::string &cn, X509 *issuer, EVP_PKEY *issuer_key,
                const std::string &sans, int serial, long not_after_s = 86400) {
    X509 *x = X509_new();
    if (x == nullptr) return nullptr;
    // Keeps the start at least an hour before the end, even for an expired certificate. The
    // default 86400 gives -3600, an hour ago; a not_after_s of -60 gives -3660, so the certificate
    // was valid for one hour and ended a minute ago.
    const long not_before_s = std::min(-3600L, not_after_s - 3600);
    // Version numbers count from zero: 2 means X.509 v3, which extensions require. From here on ok
    // short-circuits, so the first failure skips the remaining steps.
    bool ok = X509_set_version(x, 2) == 1 &&
              ASN1_INTEGER_set(X509_get_serialNumber(x), serial) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(x), not_before_s) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(x), not_after_s) != nullptr &&
              X509_set_pubkey(x, key) == 1;
    X509_NAME *name = X509_get_subject_name(x);
    ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                          reinterpret_cast<const unsigned char *>(cn.c_str()), -1,
                                          -1, 0) == 1;
    // For a self-signed certificate the issuer name is copied from its own subject, so the CN must
    // be set before this.
    X509 *signer = issuer != nullptr ? issuer : x;
    ok = ok && X509_set_issuer_name(x, X509_get_subject_name(signer)) == 1;
    if (issuer == nullptr) {
        ok = ok && add_ext(x, signer, NID_basic_constraints, "critical,CA:TRUE") &&
             add_ext(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
             add_ext(x, signer, NID_subject_key_identifier, "hash");
    } else {
        // The authority key identifier is copied from the issuer's subject key identifier, which
        // the CA branch above adds for this purpose.
        ok = ok && add_ext(x, signer, NID_basic_constraints, "critical,CA:FALSE") &&
             add_ext(x, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
             add_ext(x, signer, NID_ext_key_usage, "serverAuth") &&
             add_ext(x, signer, NID_subject_key_identifier, "hash") &&
             add_ext(x, signer, NID_authority_key_identifier, "keyid");
        if (!sans.empty()) ok = ok && add_ext(x, signer, NID_subject_alt_name, sans.c_str());
    }
    // Signing comes last because the signature covers every field and extension set above.
    // X509_sign returns the signature's length, hence the test for more than 0.
    ok = ok && X509_sign(x, issuer_key, EVP_sha256()) > 0;
    if (!ok) {
        X509_free(x);
        return nullptr;
    }
    return x;
}

// Null arguments are skipped, so one function writes the CA file, the leaf with its chain, and the
// key file. cert goes before chain because a chain file is read with the server's own certificate
// first. The key is written unencrypted.
bool write_pem(const std::string &path, X509 *cert, X509 *chain, EVP_PKEY *key) {
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    bool ok = true;
    if (cert != nullptr) ok = PEM_write_X509(f, cert) == 1;
    if (ok && chain != nullptr) ok = PEM_write_X509(f, chain) == 1;
    if (ok && key != nullptr)
        ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // fclose stands first so that the file is closed even after a failed write, and so that an
    // error while flushing also counts as failure.
    return fclose(f) == 0 && ok;
}

}  // namespace

// ---- TestPki ----

TestPki::TestPki() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char tmpl[] = "/tmp/tarvel-tls-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    ca_key_ = EVP_EC_gen("P-256");
    if (ca_key_ == nullptr) return;
    X509 *ca = make_cert(ca_key_, "Tarvel Test CA", nullptr, ca_key_, "", serial_++);
    ca_file_ = dir_ + "/ca.pem";
    if (ca == nullptr || !write_pem(ca_file_, ca, nullptr, nullptr)) {
        X509_free(ca);
        return;
    }
    // Set only once ca.pem is on disk; after any earlier failure ca_cert_ does not receive the new
    // certificate.
    ca_cert_ = ca;
}

TestPki::~TestPki() {
    X509_free(ca_cert_);
    EVP_PKEY_free(ca_key_);
    if (!dir_.empty()) {
        std::error_code ec;
        // The error_code overload reports a failed removal without throwing out of the destructor.
        std::filesystem::remove_all(dir_, ec);
    }
}

// Both paths of the returned Leaf are filled in together, or neither is when a step fails. The
// certificate file holds the leaf followed by the CA.
TestPki::Leaf TestPki::issue(const std::string &common_name, const std::string &sans,
                             long not_after_s) {
    Leaf leaf;
    if (!ok()) return leaf;
    EVP_PKEY *key = EVP_EC_gen("P-256");
    if (key == nullptr) return leaf;
    // One number serves as certificate serial and as file name, so successive leaves neither share
    // a serial nor overwrite each other: serial 2 gives leaf2.pem and leaf2.key.
    int serial = serial_++;
    X509 *cert = make_cert(key, common_name, ca_cert_, ca_key_, sans, serial, not_after_s);
    std::string base = dir_ + "/leaf" + std::to_string(serial);
    if (cert != nullptr && write_pem(base + ".pem", cert, ca_cert_, nullptr) &&
        write_pem(base + ".key", nullptr, nullptr, key)) {
        leaf.cert_file = base + ".pem";
        leaf.key_file = base + ".key";
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    return leaf;
}

// Returns a context the caller owns, or null when a file cannot be loaded or a setting is refused.
// A version of 0 leaves that end of the range to the library; with both 0 the cipher list and
// security level stay untouched.
SSL_CTX *make_server_ctx(const TestPki::Leaf &leaf, int min_version, int max_version) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) return nullptr;
    bool ok = SSL_CTX_use_certificate_chain_file(ctx, leaf.cert_file.c_str()) == 1 &&
              SSL_CTX_use_PrivateKey_file(ctx, leaf.key_file.c_str(), SSL_FILETYPE_PEM) == 1;
    if (ok && (min_version != 0 || max_version != 0)) {
        // Old protocol versions are refused at the default security level.
        ok = SSL_CTX_set_cipher_list(ctx, "DEFAULT@SECLEVEL=0") == 1 &&
             SSL_CTX_set_min_proto_version(ctx, min_version) == 1 &&
             SSL_CTX_set_max_proto_version(ctx, max_version) == 1;
    }
    if (!ok) {
        // OpenSSL queues errors per thread, and a leftover entry could be mistaken for the failure
        // of a later call.
        ERR_clear_error();
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// ---- TlsServer ----

TlsServer::TlsServer(SSL_CTX *ctx, Handler handler, bool ipv6)
    : ctx_(ctx), handler_(std::move(handler)) {
    // The listener and port_ are set up before the thread starts, since accept_loop polls
    // listen_fd_ at once.
    listen_fd_ = listen_local(&port_, ipv6);
    acceptor_ = std::thread([this] { accept_loop(); });
}

TlsServer::~TlsServer() {
    // Workers create their SSL objects from ctx_, so they have to be joined before the server
    // frees the context it took over.
    stop();
    SSL_CTX_free(ctx_);
}

void TlsServer::accept_loop() {
    while (!stopping_.load()) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 50 ms limit lets the loop notice stopping_ without needing a connection to wake it.
        if (poll(&p, 1, 50) <= 0) continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        accepts_.fetch_add(1);
        // Each blocking receive or send on the connection gives up after 5 seconds, so a silent
        // peer cannot hold a worker in one call for ever.
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        std::lock_guard<std::mutex> lock(mu_);
        // A connection accepted while stop() is beginning is dropped instead of being served.
        if (stopping_.load()) {
            close(fd);
            break;
        }
        // Registered before the worker exists and under the lock serve() takes to remove it, so
        // the erase cannot come before the insert.
        live_.insert(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void TlsServer::serve(int fd) {
    // OpenSSL writes to the socket without suppressing SIGPIPE. With the signal blocked in this
    // thread, writing to a closed peer returns an error instead of ending the test process.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    // Without a context the server speaks plain TCP, and the handler gets a null ssl.
    if (ctx_ == nullptr) {
        handler_(nullptr, fd);
    } else if (SSL *ssl = SSL_new(ctx_)) {
        if (SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
            handshakes_.fetch_add(1);
            handler_(ssl, fd);
        }
        // SSL_set_fd does not hand over ownership of fd, so the descriptor is still open here and
        // is closed below.
        SSL_free(ssl);
    }
    ERR_clear_error();
    // Erasing and closing under one lock keeps stop() from shutting down a descriptor number that
    // has been closed and reused.
    std::lock_guard<std::mutex> lock(mu_);
    live_.erase(fd);
    close(fd);
}

void TlsServer::stop() {
    // Only the first call does the work; later ones, such as the destructor's after an explicit
    // stop(), return here.
    if (stopping_.exchange(true)) return;
    // Once the acceptor has ended, no new worker or live_ entry can appear, so the lists taken
    // below are complete.
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Wakes workers blocked on their sockets. The descriptors stay open, as serve() closes
        // them itself. A handler has to return once its socket fails, or the join below waits on.
        for (int fd : live_) shutdown(fd, SHUT_RDWR);
        // Moved out so the joins run without mu_, which each worker needs in order to finish.
        workers.swap(workers_);
    }
    for (auto &t : workers) t.join();
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
}

// ---- TlsFront ----

TlsFront::TlsFront(const TestPki::Leaf &leaf, uint16_t plain_port, bool notify, int slow_read_us)
    : plain_port_(plain_port),
      notify_(notify),
      slow_read_us_(slow_read_us),
      server_(make_server_ctx(leaf), [this](SSL *ssl, int fd) { relay(ssl, fd); }) {}

void TlsFront::relay(SSL *ssl, int fd) {
    if (SSL_session_reused(ssl) == 1) resumed_.fetch_add(1);
    const int plain = connect_local(plain_port_);
    if (plain < 0) return;
    char buf[16384];
    bool plain_closed = false;
    for (;;) {
        // Bytes already decrypted inside ssl do not make fd readable, so polling first could wait
        // while data is at hand.
        bool from_tls = SSL_pending(ssl) > 0;
        bool from_plain = false;
        if (!from_tls) {
            pollfd p[2] = {{fd, POLLIN, 0}, {plain, POLLIN, 0}};
            // Ten seconds without traffic in either direction also ends the relay.
            if (poll(p, 2, 10000) <= 0) break;
            // Any event counts, including hang-up and error; the read that follows then reports
            // the close.
            from_tls = p[0].revents != 0;
            from_plain = p[1].revents != 0;
        }
        if (from_plain) {
            const ssize_t n = recv(plain, buf, sizeof buf, 0);
            if (n <= 0) {
                plain_closed = true;
                break;
            }
            if (!ssl_write_all(ssl, std::string(buf, static_cast<size_t>(n)))) break;
        }
        if (from_tls) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            // Slows the intake from the TLS side: each read brings at most 16384 bytes, so a delay
            // of 1000 us caps it near 16 MB per second.
            if (slow_read_us_ > 0) usleep(static_cast<useconds_t>(slow_read_us_));
            if (!write_all(plain, std::string(buf, static_cast<size_t>(n)))) break;
        }
    }
    // close_notify is sent only when the plain side ended first and notify_ is set. Otherwise the
    // client sees the TCP connection end without it.
    if (plain_closed && notify_) SSL_shutdown(ssl);
    close(plain);
}

// Built once, on the first call. That call also changes the process environment, so it has to come
// before the code under test loads OpenSSL's default verify paths. Children that inherit the
// environment see the same CA file.
const TestPki::Leaf &local_leaf() {
    static TestPki pki;  // its files go at exit
    static const TestPki::Leaf leaf = [] {
        setenv("SSL_CERT_FILE", pki.ca_file().c_str(), 1);
        // Keeps a certificate directory inherited from the environment from adding other CAs.
        unsetenv("SSL_CERT_DIR");
        return pki.issue("localhost", "DNS:localhost,IP:127.0.0.1");
    }();
    return leaf;
}

// Reads byte by byte so that nothing after the blank line is consumed; a body stays available to
// the next SSL_read. An error or close before the blank line gives "", while reaching 65536 bytes
// returns what was read so far.
std::string ssl_read_head(SSL *ssl) {
    std::string out;
    char c;
    while (out.size() < 65536 && out.find("\r\n\r\n") == std::string::npos) {
        if (SSL_read(ssl, &c, 1) != 1) return {};
        out.push_back(c);
    }
    return out;
}

// Empty data succeeds without a call to SSL_write, which matters because writing zero bytes is not
// well defined there.
bool ssl_write_all(SSL *ssl, const std::string &data) {
    size_t off = 0;
    while (off < data.size()) {
        int n = SSL_write(ssl, data.data() + off, static_cast<int>(data.size() - off));
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// ---- SServer ----

SServer::SServer(std::vector<std::string> args) {
    // The port is chosen before s_server binds it, so another process can take it in between; up
    // to five ports are tried.
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
        uint16_t port = closed_port();
        char log_name[] = "/tmp/tarvel-sserver-XXXXXX";
        int log_fd = mkstemp(log_name);
        if (log_fd < 0) return;
        // The unlinked file lives on through its open descriptors and disappears with the last of
        // them.
        unlink(log_name);
        int in[2];
        // Close-on-exec keeps the child from inheriting the write end, so closing stdin_fd_ really
        // ends its input. The dup2 actions below clear the flag on the child's own 0, 1 and 2.
        if (pipe2(in, O_CLOEXEC) != 0) {
            close(log_fd);
            return;
        }
        std::vector<std::string> argv = {"openssl", "s_server", "-accept",
                                         "127.0.0.1:" + std::to_string(port)};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char *> cargv;
        // Pointers are taken only after argv is complete, since growing the vector could move the
        // strings.
        for (auto &a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, log_fd, 1);
        posix_spawn_file_actions_adddup2(&fa, log_fd, 2);
        pid_t pid = -1;
        int rc = posix_spawnp(&pid, "openssl", &fa, nullptr, cargv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        if (rc != 0) {
            close(in[1]);
            close(log_fd);
            return;
        }
        pid_ = pid;
        stdin_fd_ = in[1];
        // Up when it accepts a connection; gone when the port was taken (or
        // the options were refused).
        bool exited = false;
        for (int64_t deadline = now_ms() + 5000; now_ms() < deadline;) {
            int st;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                // The pid is reaped and may be reused, so it is forgotten before kill_and_reap()
                // could signal it.
                pid_ = -1;
                exited = true;
                break;
            }
            int fd = connect_local(port);
            if (fd >= 0) {
                close(fd);
                port_ = port;
                break;
            }
            usleep(20 * 1000);
        }
        if (port_ == 0) {
            // Ending the child first means the log read below is complete.
            kill_and_reap();
            char c[4096];
            log_.clear();
            for (off_t off = 0;;) {
                // The child shares this descriptor's file offset, so the log is read from explicit
                // positions starting at 0.
                ssize_t n = pread(log_fd, c, sizeof c, off);
                if (n <= 0) break;
                log_.append(c, static_cast<size_t>(n));
                off += n;
            }
            close(log_fd);
            // An early exit for any reason but a busy port, such as a refused option, would
            // repeat, so it gives up with the output in log_. A time-out goes on to the next
            // attempt.
            if (exited && log_.find("in use") == std::string::npos) return;  // not the port
            continue;
        }
        close(log_fd);
    }
}

SServer::~SServer() {
    kill_and_reap();
}

void SServer::kill_and_reap() {
    if (stdin_fd_ >= 0) close(stdin_fd_);
    stdin_fd_ = -1;
    // Also guards the calls below: kill() with -1 would signal every process this user may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int st;
    for (int64_t deadline = now_ms() + 3000; now_ms() < deadline;) {
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        usleep(10 * 1000);
    }
    // After 3 seconds of ignored SIGTERM the child is killed, and the blocking wait then leaves no
    // zombie.
    kill(pid_, SIGKILL);
    waitpid(pid_, &st, 0);
    pid_ = -1;
}

// ---- small helpers ----

int run_self(const std::vector<std::string> &args, const std::vector<std::string> &env,
             int timeout_ms, std::string *output) {
    // Runs this same test binary again with args. Returns its exit code, 128 + N when signal N
    // ended it (SIGABRT, 6, gives 134), or -1 when it could not start or timed out.
    char self[4096];
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) return -1;
    // readlink does not terminate the string; the size passed above left room for this byte.
    self[len] = '\0';
    char log_name[] = "/tmp/tarvel-self-XXXXXX";
    int log_fd = mkstemp(log_name);
    if (log_fd < 0) return -1;
    unlink(log_name);
    std::vector<std::string> argv = {self};
    argv.insert(argv.end(), args.begin(), args.end());
    // The caller's entries go before the inherited ones because getenv returns the first match, so
    // they override variables of the same name.
    std::vector<std::string> envv = env;
    for (char **e = environ; *e != nullptr; ++e) envv.emplace_back(*e);
    std::vector<char *> cargv, cenv;
    for (auto &a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto &e : envv) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, log_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, log_fd, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, self, &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    int result = -1;
    if (rc == 0) {
        int st = 0;
        bool done = false;
        for (int64_t deadline = now_ms() + timeout_ms; now_ms() < deadline;) {
            if (waitpid(pid, &st, WNOHANG) == pid) {
                done = true;
                break;
            }
            usleep(10 * 1000);
        }
        // result stays -1 here, so a time-out is not reported as death by SIGKILL (137).
        if (!done) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
        } else if (WIFEXITED(st)) {
            result = WEXITSTATUS(st);
        } else if (WIFSIGNALED(st)) {
            result = 128 + WTERMSIG(st);
        }
    }
    // Filled after a time-out too, with whatever the child had printed by then.
    if (output != nullptr) {
        output->clear();
        char c[4096];
        for (off_t off = 0;;) {
            ssize_t n = pread(log_fd, c, sizeof c, off);
            if (n <= 0) break;
            output->append(c, static_cast<size_t>(n));
            off += n;
        }
    }
    close(log_fd);
    return result;
}

int open_fd_count() {
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent *e = readdir(d)) {
        // Skips "." and "..", the entries that are not descriptors.
        if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    // With 0, 1 and 2 open the loop counts 4 entries and the result is 3.
    return n - 1;  // the directory's own descriptor
}

StderrCapture::StderrCapture() {
    char name[] = "/tmp/tarvel-stderr-XXXXXX";
    file_ = mkstemp(name);
    if (file_ < 0) return;
    unlink(name);
    // Text buffered before the capture goes to the real stderr, not into the file.
    fflush(stderr);
    saved_ = dup(2);
    // Redirecting the descriptor, not the stream, also catches direct writes to 2 and output of
    // children started meanwhile.
    dup2(file_, 2);
}

StderrCapture::~StderrCapture() {
    // Puts the real stderr back if the test never asked for the text.
    text();
}

std::string StderrCapture::text() {
    // The first call ends the capture and restores stderr; later calls find saved_ at -1 and
    // return the stored text.
    if (saved_ >= 0) {
        // Has to happen before the switch back, or buffered text would land on the real stderr and
        // be missing from the result.
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
        char c[4096];
        for (off_t off = 0;;) {
            ssize_t n = pread(file_, c, sizeof c, off);
            if (n <= 0) break;
            text_.append(c, static_cast<size_t>(n));
            off += n;
        }
    }
    if (file_ >= 0) close(file_);
    file_ = -1;
    return text_;
}

}  // namespace tarvel_test
