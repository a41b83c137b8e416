// tarvel-gateway to HTTP/2 backends, end to end: nghttpd (nghttp2's server)
// as an h2c backend and over TLS with ALPN, behind HTTP/1.1 and HTTP/2
// clients (curl, nghttp), with answer trailers and uploads; and a Python
// gRPC service with its client (tests/apps/grpc/grpc_peer.py, Debian's
// python3-grpcio): unary, the three streaming kinds, a 4 MB message, a
// deadline, a cancelled call, a backend killed during a call, and no
// backend at all.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_process.h"

using namespace tarvel_test;

namespace {

const std::string kPython = "/usr/bin/python3";
const std::string kPeer = std::string(TARVEL_SOURCE_DIR) + "/tests/apps/grpc/grpc_peer.py";

// Calls fn(state, local address, inode) for each TCP socket of the
// kernel's tables (IPv4 and IPv6) that process pid holds, from /proc.
template <typename Fn>
void each_tcp_socket(pid_t pid, Fn fn) {
    std::set<std::string> inodes;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR *d = opendir(fds.c_str())) {
        while (dirent *e = readdir(d)) {
            char target[128];
            const ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            const std::string t(target);
            if (t.rfind("socket:[", 0) == 0) inodes.insert(t.substr(8, t.size() - 9));
        }
        closedir(d);
    }
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string sl, local, remote, state, queues, tr, retr, uid, timeout, inode;
            f >> sl >> local >> remote >> state >> queues >> tr >> retr >> uid >> timeout >> inode;
            if (inodes.count(inode) != 0) fn(state, local);
        }
    }
}

// The TCP ports process pid listens on (IPv4 and IPv6).
std::vector<uint16_t> listening_ports(pid_t pid) {
    std::vector<uint16_t> ports;
    each_tcp_socket(pid, [&](const std::string &state, const std::string &local) {
        if (state == "0A")
            ports.push_back(
                static_cast<uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
    });
    return ports;
}

// The TCP connections process pid holds open (established).
size_t established_count(pid_t pid) {
    size_t count = 0;
    each_tcp_socket(pid, [&](const std::string &state, const std::string &) {
        if (state == "01") count++;
    });
    return count;
}

// nghttpd on 127.0.0.1 (a kernel-picked port) serving dir; TLS with cert
// and key when given; extra options after the fixed ones.
struct Nghttpd {
    std::unique_ptr<Process> p;
    uint16_t port = 0;
    bool start(const std::string &dir, const std::vector<std::string> &extra,
               const std::string &key = "", const std::string &cert = "") {
        std::vector<std::string> argv = {"nghttpd", "-a", "127.0.0.1", "-d", dir};
        if (key.empty()) argv.push_back("--no-tls");
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back("0");
        if (!key.empty()) argv.insert(argv.end(), {key, cert});
        p = std::make_unique<Process>(argv);
        eventually(
            [&] {
                const auto ports = listening_ports(p->pid());
                if (!ports.empty()) port = ports[0];
                return port != 0;
            },
            5000);
        return port != 0;
    }
};

// A certificate for 127.0.0.1, self-signed: the gateway trusts it through
// SSL_CERT_FILE.
bool make_cert(const TempDir &dir) {
    const std::string cnf = dir.write("req.cnf", "[req]\ndistinguished_name=dn\n[dn]\n");
    RunResult r = run_command({"openssl", "req", "-config", cnf, "-x509", "-nodes", "-days", "2",
                               "-subj", "/CN=localhost", "-newkey", "ec", "-pkeyopt",
                               "ec_paramgen_curve:P-256", "-addext",
                               "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout",
                               dir.file("cert.key"), "-out", dir.file("cert.pem")},
                              20000);
    if (r.status != 0) ADD_FAILURE() << "openssl req: " << r.err;
    return r.status == 0;
}

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 7) % 256);
    return s;
}

// The gateway with a plain and an h2c listener in front of routes.
struct Gateway {
    std::unique_ptr<Process> p;
    uint16_t plain = 0, h2c = 0;
    bool start(const std::vector<std::string> &routes, const std::vector<std::string> &env = {}) {
        std::vector<std::string> args = {"--listen", "127.0.0.1:0,h2c", "--workers", "2",
                                         "--io-timeout", "5000", "--status-path", "/_status"};
        for (const std::string &r : routes) args.insert(args.end(), {"--route", r});
        p = start_program("tarvel-gateway", args, env);
        const std::vector<uint16_t> ports = p->listen_ports(2);
        if (ports.size() != 2) return false;
        plain = ports[0];
        h2c = ports[1];
        return true;
    }
    std::string url(bool h2, const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(h2 ? h2c : plain) + path;
    }
};

// A raw HTTP/1.1 request on a connection kept open, then a second one
// that closes it: the bytes of both answers as they came.
std::string raw_get(uint16_t port, const std::string &path, const std::string &extra) {
    HttpClient c(port);
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra;
    if (!c.send(req + "\r\n" + req + "Connection: close\r\n\r\n")) return "";
    return c.read_rest(5000);
}

// A port of 127.0.0.1 that nothing listens on (the kernel's pick, closed again).
uint16_t closed_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

class H2Backend : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        ASSERT_TRUE(make_cert(*dir_));
        dir_->write("site/a.txt", "hello h2\n");
        dir_->write("site/mid.bin", pattern(300000));
        ng_ = new Nghttpd;
        ASSERT_TRUE(ng_->start(dir_->file("site"), {"--trailer", "x-check: done", "--echo-upload"}));
        ngtls_ = new Nghttpd;
        ASSERT_TRUE(ngtls_->start(dir_->file("site"), {}, dir_->file("cert.key"),
                                  dir_->file("cert.pem")));
        gw_ = new Gateway;
        const std::string tls = "https://127.0.0.1:" + std::to_string(ngtls_->port);
        const std::string c = "h2c://127.0.0.1:" + std::to_string(ng_->port) + "/";
        ASSERT_TRUE(gw_->start({"/f/=h2c://127.0.0.1:" + std::to_string(closed_port()) + "/",
                                "/f/=" + c, "/c/=" + c,
                                "/tls/=" + tls + "/,proto=h2",
                                "/auto/=" + tls + "/,proto=auto"},
                               {"SSL_CERT_FILE=" + dir_->file("cert.pem")}));
    }
    static void TearDownTestSuite() {
        if (gw_ && gw_->p) expect_clean_exit(*gw_->p);
        delete gw_;
        delete ng_;
        delete ngtls_;
        delete dir_;
        gw_ = nullptr;
        ng_ = ngtls_ = nullptr;
        dir_ = nullptr;
    }
    static TempDir *dir_;
    static Nghttpd *ng_, *ngtls_;
    static Gateway *gw_;
};
TempDir *H2Backend::dir_ = nullptr;
Nghttpd *H2Backend::ng_ = nullptr;
Nghttpd *H2Backend::ngtls_ = nullptr;
Gateway *H2Backend::gw_ = nullptr;

// Files through h2c, TLS by proto=h2 and ALPN's choice, to both kinds of
// client; the body arrives whole.
TEST_F(H2Backend, AnswersReachBothKindsOfClient) {
    const struct {
        const char *path;
        size_t len;
    } files[] = {{"a.txt", 9}, {"mid.bin", 300000}};
    for (const char *route : {"/c/", "/tls/", "/auto/"}) {
        for (bool h2 : {false, true}) {
            for (const auto &f : files) {
                SCOPED_TRACE(std::string(route) + f.path + (h2 ? " h2" : " http/1.1"));
                std::vector<std::string> args = {"-o", dir_->file("out"), "-w", "%{http_code}"};
                if (h2) args.push_back("--http2-prior-knowledge");
                args.push_back(gw_->url(h2, std::string(route) + f.path));
                const RunResult r = run_curl(args, 10000);
                EXPECT_EQ(r.out, "200") << r.err;
                std::ifstream in(dir_->file("out"), std::ios::binary);
                const std::string got((std::istreambuf_iterator<char>(in)), {});
                EXPECT_EQ(got.size(), f.len);
                if (f.len == 300000) {
                    EXPECT_TRUE(got == pattern(300000));
                }
            }
        }
    }
}

// A backend that refuses connections is passed over for the next one: no
// request fails.
TEST_F(H2Backend, ConnectFailuresFailOver) {
    for (bool h2 : {false, true}) {
        for (int i = 0; i < 6; i++) {
            std::vector<std::string> args = {"-w", " %{http_code}"};
            if (h2) args.push_back("--http2-prior-knowledge");
            args.push_back(gw_->url(h2, "/f/a.txt"));
            EXPECT_EQ(run_curl(args).out, "hello h2\n 200");
        }
    }
}

// An upload streams to the backend and comes back (nghttpd echoes it).
TEST_F(H2Backend, UploadsStream) {
    const std::string body = pattern(700000);
    const std::string file = dir_->write("up.bin", body);
    for (bool h2 : {false, true}) {
        for (const char *how : {"--data-binary", "chunked"}) {
            SCOPED_TRACE(std::string(how) + (h2 ? " h2" : " http/1.1"));
            std::vector<std::string> args = {"-o", dir_->file("echo"), "-w", "%{http_code}",
                                             "--data-binary", "@" + file};
            if (std::string(how) == "chunked") args.insert(args.end(), {"-H", "Transfer-Encoding: chunked"});
            if (h2) args.push_back("--http2-prior-knowledge");
            args.push_back(gw_->url(h2, "/c/a.txt"));
            const RunResult r = run_curl(args, 10000);
            EXPECT_EQ(r.out, "200") << r.err;
            std::ifstream in(dir_->file("echo"), std::ios::binary);
            const std::string got((std::istreambuf_iterator<char>(in)), {});
            EXPECT_TRUE(got == body) << got.size();
        }
    }
}

// The backend's trailer reaches an HTTP/2 client, and an HTTP/1.1 client
// that said TE: trailers (in the chunked coding); other HTTP/1.1 clients
// get the answer without it.
TEST_F(H2Backend, TrailersEndToEnd) {
    const RunResult v = run_command({"nghttp", "-v", gw_->url(true, "/c/a.txt")}, 10000);
    const size_t trailer = v.out.find("x-check: done");
    ASSERT_NE(trailer, std::string::npos) << v.out;
    EXPECT_NE(v.out.find("END_STREAM", trailer), std::string::npos);
    const std::string with = raw_get(gw_->plain, "/c/a.txt", "TE: trailers\r\n");
    EXPECT_NE(with.find("Transfer-Encoding: chunked"), std::string::npos) << with;
    EXPECT_NE(with.find("0\r\nx-check: done\r\n\r\n"), std::string::npos) << with;
    const std::string without = raw_get(gw_->plain, "/c/a.txt", "");
    EXPECT_NE(without.find("hello h2"), std::string::npos) << without;
    EXPECT_EQ(without.find("x-check: done"), std::string::npos) << without;
}

// Many streams at once from HTTP/2 clients share each worker's connection
// to the backend (nghttpd takes 100 streams on one): the backend sees at
// most two connections per worker.
TEST_F(H2Backend, ManyStreamsShareFewConnections) {
    const RunResult load = run_command(
        {"h2load", "-n", "3000", "-c", "8", "-m", "16", gw_->url(true, "/c/a.txt")}, 30000);
    EXPECT_NE(load.out.find("3000 succeeded, 0 failed"), std::string::npos) << load.out;
    EXPECT_LE(established_count(ng_->p->pid()), 4u);  // two workers
}

// The status page and /metrics say how each backend is spoken to.
TEST_F(H2Backend, StatusShowsTheProtocol) {
    const RunResult r = run_curl({gw_->url(false, "/_status")});
    EXPECT_NE(r.out.find("\"proto\":\"h2c\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"proto\":\"h2\""), std::string::npos);
    EXPECT_NE(r.out.find("\"proto\":\"auto\""), std::string::npos);
}

// Streams share the worker's connections to a backend, and a backend that
// sends GOAWAY after ten streams on each of its connections loses no
// request: the streams above its last one go to a new connection. The
// backend sees far fewer connections than requests.
TEST(H2BackendGoaway, UnprocessedStreamsAreRetried) {
    Process backend({kPython, std::string(TARVEL_SOURCE_DIR) + "/tests/apps/h2backend/goaway.py", "10"});
    ASSERT_NE(backend.port(), 0);
    Gateway gw;
    ASSERT_TRUE(gw.start({"/=h2c://127.0.0.1:" + std::to_string(backend.port())}));
    const RunResult load = run_command({"h2load", "-n", "400", "-c", "4", "-m", "8",
                                        gw.url(true, "/load")},
                                       30000);
    EXPECT_NE(load.out.find("400 succeeded, 0 failed"), std::string::npos) << load.out;
    EXPECT_NE(load.out.find("status codes: 400 2xx"), std::string::npos) << load.out;
    for (int i = 0; i < 12; i++) {
        const RunResult r = run_curl({"-w", " %{http_code}", gw.url(false, "/one")});
        EXPECT_EQ(r.out, "ok 200") << r.err;
    }
    const std::string out = backend.out();
    size_t goaways = 0, conns = 0;
    for (size_t p = 0; (p = out.find("goaway", p)) != std::string::npos; p++) goaways++;
    for (size_t p = 0; (p = out.find("connection", p)) != std::string::npos; p++) conns++;
    EXPECT_GT(goaways, 0u);
    // Each connection carries up to ten streams, some of them refused ones
    // retried: far fewer connections than the 412 requests.
    EXPECT_LT(conns, 412u / 3) << out;
    expect_clean_exit(*gw.p);
}

// h2_conns=N spreads each worker's streams over N connections to the
// backend (two workers here: at most 2 N), and the status page says so.
TEST(H2BackendSpread, StreamsGoOverTheRoutesConnections) {
    TempDir dir;
    dir.write("site/a.txt", "spread\n");
    Nghttpd ng;
    ASSERT_TRUE(ng.start(dir.file("site"), {}));
    Gateway gw;
    ASSERT_TRUE(gw.start({"/s/=h2c://127.0.0.1:" + std::to_string(ng.port) + "/,h2_conns=3"}));
    const RunResult load = run_command(
        {"h2load", "-n", "2000", "-c", "8", "-m", "16", gw.url(true, "/s/a.txt")}, 30000);
    EXPECT_NE(load.out.find("2000 succeeded, 0 failed"), std::string::npos) << load.out;
    const size_t conns = established_count(ng.p->pid());
    EXPECT_GE(conns, 3u);
    EXPECT_LE(conns, 6u);
    EXPECT_NE(run_curl({gw.url(false, "/_status")}).out.find("\"h2_conns\":3"), std::string::npos);
    expect_clean_exit(*gw.p);
}

// An interim answer in the same read as the final head behind it, from an
// HTTP/1.1 and an HTTP/2 backend, reaches HTTP/1.1 and HTTP/2 clients
// ahead of it.
TEST(H2BackendInterim, OneReadWithTheFinalHead) {
    RecordingBackend h1([](const BackendRequest &) {
        return std::string("HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n") +
               http_answer(200, "ok");
    });
    Process h2({kPython, std::string(TARVEL_SOURCE_DIR) + "/tests/apps/h2backend/trailers.py"});
    ASSERT_NE(h2.port(), 0);
    Gateway gw;
    ASSERT_TRUE(gw.start({"/h1/=http://127.0.0.1:" + std::to_string(h1.port()) + "/",
                          "/h2/=h2c://127.0.0.1:" + std::to_string(h2.port()) + "/"}));
    for (const char *route : {"/h1/early", "/h2/early"}) {
        for (bool h2c : {false, true}) {
            SCOPED_TRACE(std::string(route) + (h2c ? " h2" : " http/1.1"));
            std::vector<std::string> args = {"-v"};
            if (h2c) args.push_back("--http2-prior-knowledge");
            args.push_back(gw.url(h2c, route));
            const RunResult r = run_curl(args, 10000);
            EXPECT_EQ(r.out, "ok");
            const size_t interim = r.err.find(h2c ? "< HTTP/2 103" : "< HTTP/1.1 103");
            const size_t final_head = r.err.find(h2c ? "< HTTP/2 200" : "< HTTP/1.1 200");
            EXPECT_NE(interim, std::string::npos) << r.err;
            EXPECT_LT(interim, final_head) << r.err;
            const size_t link = r.err.find("</s.css>; rel=preload", interim);
            EXPECT_LT(link, final_head) << r.err;
        }
    }
    expect_clean_exit(*gw.p);
}

// A request's trailer reaches an HTTP/2 backend as trailing HEADERS behind
// its body, short or long (trailers.py says what it got), from an HTTP/2
// client (nghttp) and an HTTP/1.1 one (chunked).
TEST(H2BackendRequestTrailers, ReachTheBackend) {
    Process backend(
        {kPython, std::string(TARVEL_SOURCE_DIR) + "/tests/apps/h2backend/trailers.py"});
    ASSERT_NE(backend.port(), 0);
    Gateway gw;
    ASSERT_TRUE(gw.start({"/=h2c://127.0.0.1:" + std::to_string(backend.port())}));
    TempDir dir;
    for (size_t len : {size_t{10}, size_t{300000}}) {
        SCOPED_TRACE(len);
        const std::string body = dir.write("body", pattern(len));
        const RunResult r = run_command({"nghttp", "-d", body, "--trailer", "x-sum: 42",
                                         "--trailer", "x-two: b", gw.url(true, "/t")},
                                        20000);
        EXPECT_EQ(r.out, std::to_string(len) + " trailers x-sum=42;x-two=b") << r.err;
    }
    // From an HTTP/1.1 client, a chunked body that streams (it is long) and
    // its trailer.
    HttpClient c(gw.plain);
    ASSERT_TRUE(c.send("POST /t HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"));
    char size[16];
    std::snprintf(size, sizeof size, "%x\r\n", 300000);
    ASSERT_TRUE(c.send(size + pattern(300000) + "\r\n"));
    ASSERT_TRUE(c.send("0\r\nx-sum: 42\r\nX-Two:  b \r\n\r\n"));
    const HttpResponse r = c.read(false, 10000);
    EXPECT_EQ(r.body, "300000 trailers x-sum=42;x-two=b");
    expect_clean_exit(*gw.p);
}

// ---- gRPC ----

std::unique_ptr<Process> grpc_service(uint16_t *port) {
    auto p = std::make_unique<Process>(std::vector<std::string>{kPython, kPeer, "serve"});
    *port = p->port();
    return p;
}

std::string grpc_call(uint16_t port, const std::string &name) {
    const RunResult r = run_command({kPython, kPeer, "call", std::to_string(port), name}, 60000);
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out + (r.err.empty() ? "" : " [" + r.err.substr(0, 300) + "]");
}

class Grpc : public ::testing::Test {
   protected:
    void SetUp() override {
        service_ = grpc_service(&service_port_);
        ASSERT_NE(service_port_, 0);
        const std::string b = "h2c://127.0.0.1:" + std::to_string(service_port_);
        ASSERT_TRUE(gw_.start({"/slow/=" + b + "/,deadline=300", "/=" + b}));
    }
    void TearDown() override {
        if (gw_.p) expect_clean_exit(*gw_.p);
    }
    std::unique_ptr<Process> service_;
    uint16_t service_port_ = 0;
    Gateway gw_;
};

TEST_F(Grpc, CallsOfEveryKind) {
    const struct {
        const char *call, *expect;
    } cases[] = {
        {"unary", "unary OK"},
        {"big", "big OK"},  // 4 MB each way
        {"server_stream", "server_stream OK"},
        {"client_stream", "client_stream OK"},
        {"bidi", "bidi OK"},  // 1,000 messages each way
        {"deadline", "deadline DEADLINE_EXCEEDED"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(grpc_call(gw_.h2c, c.call).rfind(c.expect, 0), 0u) << grpc_call(gw_.h2c, c.call);
    }
}

// A client that cancels its call: the backend's stream is reset, and the
// service sees the cancellation.
TEST_F(Grpc, CancelReachesTheBackend) {
    EXPECT_EQ(grpc_call(gw_.h2c, "cancel"), "cancel OK sent");
    EXPECT_TRUE(service_->wait_out("cancelled", 5000)) << service_->out();
}

// The backend dies during a call: UNAVAILABLE; with it gone, the next call
// gets the gateway's own trailers-only UNAVAILABLE, also over curl.
TEST_F(Grpc, LostBackendIsUnavailable) {
    EXPECT_EQ(grpc_call(gw_.h2c, "die").rfind("die UNAVAILABLE", 0), 0u);
    EXPECT_EQ(service_->wait(5000), 1);
    EXPECT_EQ(grpc_call(gw_.h2c, "unary").rfind("unary UNAVAILABLE", 0), 0u);
    const RunResult r = run_curl({"--http2-prior-knowledge", "-D", "-", "-o", "/dev/null", "-H",
                                  "content-type: application/grpc", "--data-binary", "x",
                                  gw_.url(true, "/t.T/Echo")});
    EXPECT_NE(r.out.find("HTTP/2 200"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("grpc-status: 14"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("content-type: application/grpc"), std::string::npos) << r.out;
}

// The gateway's own time-outs reach a gRPC client as DEADLINE_EXCEEDED in
// a trailers-only answer: the route's deadline=, and the call's
// grpc-timeout, whichever ends first.
TEST_F(Grpc, GatewayDeadlinesAreDeadlineExceeded) {
    TempDir dir;
    // One gRPC message (not compressed, 1 byte) for the service's Sleep.
    const std::string msg = dir.write("msg", std::string("\0\0\0\0\1z", 6));
    const struct {
        const char *path;
        const char *timeout;  // grpc-timeout, or null
    } cases[] = {{"/slow/t.T/Sleep", nullptr}, {"/t.T/Sleep", "200m"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<std::string> args = {"--http2-prior-knowledge", "-D", "-", "-o", "/dev/null",
                                         "-H", "content-type: application/grpc", "-H",
                                         "te: trailers", "--data-binary", "@" + msg};
        if (c.timeout) args.insert(args.end(), {"-H", std::string("grpc-timeout: ") + c.timeout});
        args.push_back(gw_.url(true, c.path));
        // The service answers OK after 5 s: status 4 is the gateway's.
        const RunResult r = run_curl(args, 10000);
        EXPECT_NE(r.out.find("HTTP/2 200"), std::string::npos) << r.out << r.err;
        EXPECT_NE(r.out.find("grpc-status: 4"), std::string::npos) << r.out;
    }
}

// The health of the rule at prefix on the status page: "true", "false" or
// "" when the page does not say.
std::string healthy_at(const Gateway &gw, const std::string &prefix) {
    const RunResult r = run_curl({gw.url(false, "/_status")});
    const size_t at = r.out.find("\"prefix\":\"" + prefix + "\"");
    const size_t h = at == std::string::npos ? at : r.out.find("\"healthy\":", at);
    if (h == std::string::npos) return "";
    return r.out.substr(h + 10, r.out.compare(h + 10, 4, "true") == 0 ? 4 : 5);
}

// Active checks by the gRPC health protocol: the service's answer takes the
// backend out (NOT_SERVING, or a service it does not know) and back
// (SERVING); --check sends the same call.
TEST_F(Grpc, HealthChecksFollowTheService) {
    const std::string b = "h2c://127.0.0.1:" + std::to_string(service_port_) + "/";
    Gateway gw;
    ASSERT_TRUE(gw.start({"/all/=" + b + ",check=grpc,interval=100,timeout=1000",
                          "/svc/=" + b + ",check=grpc:t.T,interval=100,timeout=1000",
                          "/none/=" + b + ",check=grpc:nope,interval=100,timeout=1000"}));
    EXPECT_TRUE(service_->wait_out("health check 't.T'", 5000)) << service_->out();
    EXPECT_TRUE(service_->wait_out("health check ''", 5000)) << service_->out();
    EXPECT_TRUE(eventually([&] { return healthy_at(gw, "/none/") == "false"; }, 5000));
    const struct {
        const char *set, *healthy;
    } steps[] = {{"health_not_serving", "false"}, {"health_serving", "true"}};
    for (const auto &s : steps) {
        SCOPED_TRACE(s.set);
        EXPECT_EQ(grpc_call(service_port_, s.set), std::string(s.set) + " OK");
        for (const char *prefix : {"/all/", "/svc/"})
            EXPECT_TRUE(eventually([&] { return healthy_at(gw, prefix) == s.healthy; }, 5000))
                << prefix << " " << healthy_at(gw, prefix);
    }
    EXPECT_EQ(healthy_at(gw, "/none/"), "false");
    expect_clean_exit(*gw.p);

    const RunResult check =
        run_command({program_path("tarvel-gateway"), "--check", "--route",
                     "/=" + b + ",check=grpc:t.T", "--route", "/n/=" + b + ",check=grpc:nope"},
                    20000);
    EXPECT_NE(check.out.find("SERVING (gRPC health t.T)"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("failed: grpc-status 5 (gRPC health nope)"), std::string::npos)
        << check.out;
}

// The gRPC health probe of an https backend goes over TLS with h2 by ALPN,
// the certificate checked as for requests.
TEST(GrpcHealthTls, ProbesOverTlsWithH2) {
    TempDir dir;
    ASSERT_TRUE(make_cert(dir));
    Process service({kPython, kPeer, "serve", dir.file("cert.key"), dir.file("cert.pem")});
    ASSERT_NE(service.port(), 0) << service.err();
    const std::string b = "https://127.0.0.1:" + std::to_string(service.port()) + "/";
    const std::vector<std::string> env = {"SSL_CERT_FILE=" + dir.file("cert.pem")};
    Gateway gw;
    ASSERT_TRUE(gw.start({"/t/=" + b + ",proto=h2,check=grpc:t.T,interval=100,timeout=2000"}, env));
    EXPECT_TRUE(service.wait_out("health check 't.T'", 5000)) << service.out() << service.err();
    EXPECT_EQ(healthy_at(gw, "/t/"), "true");
    const RunResult check = run_command(
        {program_path("tarvel-gateway"), "--check", "--route", "/=" + b + ",proto=h2,check=grpc"},
        20000, env);
    EXPECT_NE(check.out.find("SERVING (gRPC health \"\")"), std::string::npos) << check.out;
    expect_clean_exit(*gw.p);
}

// check=grpc asks for an HTTP/2 backend.
TEST(GrpcHealthConfig, NeedsAnHttp2Backend) {
    const RunResult r = run_command(
        {program_path("tarvel-gateway"), "--check", "--route", "/=http://127.0.0.1:1/,check=grpc"},
        10000);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("check=grpc needs an HTTP/2 backend"), std::string::npos) << r.err;
}

}  // namespace
