// tarvel-gateway serving HTTPS, end to end against real TLS peers: curl,
// openssl s_client, Python's ssl module and the sslscan scanner. The
// certificates are made for the run with the openssl command: an EC P-256
// CA with leaves for localhost (and 127.0.0.1), other.test, *.wild.test and
// an RSA one for rsa.test; client certificates from a client CA and from a
// CA the gateway does not know.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "test_backend.h"
#include "test_process.h"
#include "tls/tls_server.h"

namespace {

using namespace tarvel_test;

TempDir *g_certs = nullptr;  // made once for the suite

std::string cert(const std::string &name) {
    return g_certs->file(name + ".pem");
}
std::string key(const std::string &name) {
    return g_certs->file(name + ".key");
}

// NAME.pem and NAME.key in dir: a CA when ca is empty, else a leaf signed by
// ca with the subject alternative names in san (may be empty).
bool make_cert(const TempDir &dir, const std::string &name, const std::string &subject,
               const std::string &ca, const std::string &san, bool rsa = false) {
    const std::string cnf = dir.write("req.cnf", "[req]\ndistinguished_name=dn\n[dn]\n");
    std::vector<std::string> argv = {"openssl", "req", "-config", cnf, "-x509", "-nodes",
                                     "-days", "2", "-subj", subject,
                                     "-keyout", dir.file(name + ".key"),
                                     "-out", dir.file(name + ".pem")};
    if (rsa) {
        argv.insert(argv.end(), {"-newkey", "rsa:2048"});
    } else {
        argv.insert(argv.end(), {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"});
    }
    if (ca.empty()) {
        argv.insert(argv.end(), {"-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                 "keyUsage=critical,keyCertSign"});
    } else {
        argv.insert(argv.end(), {"-CA", g_certs->file(ca + ".pem"), "-CAkey",
                                 g_certs->file(ca + ".key"), "-addext",
                                 "basicConstraints=critical,CA:FALSE"});
        if (!san.empty()) argv.insert(argv.end(), {"-addext", "subjectAltName=" + san});
    }
    RunResult r = run_command(argv, 20000);
    if (r.status != 0) ADD_FAILURE() << "openssl req for " << name << ": " << r.err;
    return r.status == 0;
}

class Https : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        g_certs = new TempDir();
        const TempDir &d = *g_certs;
        ok_ = make_cert(d, "ca", "/CN=Tarvel Test CA", "", "") &&
              make_cert(d, "localhost", "/O=Tarvel/CN=localhost", "ca",
                        "DNS:localhost,IP:127.0.0.1") &&
              make_cert(d, "other", "/CN=other.test", "ca", "DNS:other.test") &&
              make_cert(d, "wild", "/CN=wildcard", "ca", "DNS:*.wild.test") &&
              make_cert(d, "rsa", "/CN=rsa.test", "ca", "DNS:rsa.test", true) &&
              make_cert(d, "client-ca", "/CN=Tarvel Client CA", "", "") &&
              make_cert(d, "alice", "/O=Tarvel/CN=alice", "client-ca", "") &&
              make_cert(d, "stranger-ca", "/CN=Stranger CA", "", "") &&
              make_cert(d, "mallory", "/O=Tarvel/CN=mallory", "stranger-ca", "");
    }
    static void TearDownTestSuite() {
        delete g_certs;
        g_certs = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(ok_) << "certificates could not be made"; }

    static bool ok_;
};
bool Https::ok_ = false;

// A gateway with a plain listener (first) and a TLS one, the localhost
// certificate first, then other, wild and rsa.
struct Gateway {
    std::unique_ptr<Process> p;
    uint16_t plain = 0, tls = 0;

    explicit Gateway(std::vector<std::string> extra) {
        std::vector<std::string> args = {"--listen", "127.0.0.1:0,tls", "--workers", "2",
                                         "--io-timeout", "3000", "--header-timeout", "2000"};
        for (const char *c : {"localhost", "other", "wild", "rsa"})
            args.insert(args.end(), {"--tls-cert", cert(c) + "," + key(c)});
        args.insert(args.end(), extra.begin(), extra.end());
        p = start_program("tarvel-gateway", args);
        std::vector<uint16_t> ports = p->listen_ports(2);
        if (ports.size() == 2) {
            plain = ports[0];
            tls = ports[1];
        }
    }
    bool up() const { return tls != 0; }
    std::string https(std::string_view path) const {
        return "https://localhost:" + std::to_string(tls) + std::string(path);
    }
    std::string resolve() const { return "localhost:" + std::to_string(tls) + ":127.0.0.1"; }
};

// openssl s_client to 127.0.0.1:port trusting the test CA, stdin from input
// (a request ending in "Connection: close": it reads up to the close), or
// /dev/null when input is empty.
RunResult s_client(uint16_t port, std::vector<std::string> args, const std::string &input = "") {
    std::vector<std::string> argv = {"sh", "-c", "f=$1; shift; exec openssl s_client \"$@\" < \"$f\"",
                                     "sh", input.empty() ? "/dev/null" : input,
                                     "-connect", "127.0.0.1:" + std::to_string(port),
                                     "-CAfile", cert("ca")};
    if (!input.empty()) argv.push_back("-ign_eof");
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, 8000);
}

// The "subject=..." line s_client prints for the server's certificate.
std::string subject_of(const RunResult &r) {
    size_t at = r.out.find("\nsubject=");
    if (at == std::string::npos) return "";
    at += 9;
    return r.out.substr(at, r.out.find('\n', at) - at);
}

std::string pattern_bytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    unsigned x = seed;
    for (char &c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

std::string read_file(const std::string &path) {
    std::string out;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

// Whether the kernel offers its tls upper layer protocol.
bool kernel_has_tls() {
    std::ifstream in("/proc/sys/net/ipv4/tcp_available_ulp");
    std::string name;
    while (in >> name) {
        if (name == "tls") return true;
    }
    return false;
}

// Files and a proxied route over TLS, byte for byte, on one kept-alive
// connection; HSTS on TLS answers only.
TEST_F(Https, FilesAndProxyByteForByte) {
    TempDir root;
    const std::string small = pattern_bytes(1024, 1), big = pattern_bytes(5 * 1000 * 1000, 2);
    root.write("small.bin", small);
    root.write("big.bin", big);
    RecordingBackend be([](const BackendRequest &req) {
        return http_answer(200, "got " + std::to_string(req.body.size()));
    });
    Gateway gw({"--root", root.path(), "--route",
                "/api/=http://127.0.0.1:" + std::to_string(be.port()), "--hsts", "600"});
    ASSERT_TRUE(gw.up()) << gw.p->err();

    // Three answers on one connection (curl reuses it: one connect in all).
    TempDir out;
    RunResult r = run_curl({"--cacert", cert("ca"), "--resolve", gw.resolve(), "-w",
                            "%{http_code} %{num_connects} [%header{strict-transport-security}]\n",
                            gw.https("/small.bin"), "-o", out.file("s"), gw.https("/big.bin"), "-o",
                            out.file("b"), gw.https("/api/get?x=1"), "-o", out.file("a")},
                           15000);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "200 1 [max-age=600]\n200 0 [max-age=600]\n200 0 [max-age=600]\n");
    EXPECT_TRUE(read_file(out.file("s")) == small);
    EXPECT_TRUE(read_file(out.file("b")) == big) << read_file(out.file("b")).size();
    EXPECT_EQ(read_file(out.file("a")), "got 0");
    ASSERT_EQ(be.count(), 1u);
    EXPECT_EQ(be.requests()[0].request_line(), "GET /get?x=1 HTTP/1.1");
    EXPECT_EQ(be.requests()[0].header("x-forwarded-proto"), "https");

    // A 1 MiB upload through the proxy.
    const std::string up = pattern_bytes(1 << 20, 3);
    const std::string up_file = out.write("up.bin", up);
    r = run_curl({"--cacert", cert("ca"), "--resolve", gw.resolve(), "--data-binary",
                  "@" + up_file, "-H", "Content-Type: application/octet-stream", gw.https("/api/up")},
                 10000);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "got 1048576");
    ASSERT_EQ(be.count(), 2u);
    EXPECT_TRUE(be.requests()[1].body == up);

    // Several requests sent at once in one TLS record: each is answered, in
    // order, on the same connection, over TLS 1.2 and 1.3.
    const char *py = R"(
import socket, ssl, sys
ctx = ssl.create_default_context(cafile=sys.argv[2])
ctx.maximum_version = getattr(ssl.TLSVersion, sys.argv[3])
s = ctx.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=5),
                    server_hostname='localhost')
req = b'GET /small.bin HTTP/1.1\r\nHost: localhost\r\n\r\n'
s.sendall(req * 3 + b'GET /api/k HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n')
data = b''
while True:
    b = s.recv(65536)
    if not b: break
    data += b
print(s.version(), data.count(b'HTTP/1.1 200 '), data.count(b'Strict-Transport-Security: max-age=600\r\n'), data.endswith(b'got 0'))
)";
    for (const char *v : {"TLSv1_2", "TLSv1_3"}) {
        SCOPED_TRACE(v);
        r = run_command({"/usr/bin/python3", "-c", py, std::to_string(gw.tls), cert("ca"), v});
        std::string want = v == std::string("TLSv1_2") ? "TLSv1.2" : "TLSv1.3";
        EXPECT_EQ(r.out, want + " 4 4 True\n") << r.err;
    }

    // Requests in separate records sent together, the first one proxied: the
    // records behind it are read as well, not left in the socket.
    const char *py2 = R"(
import socket, ssl, sys
ctx = ssl.create_default_context(cafile=sys.argv[2])
s = ctx.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=5),
                    server_hostname='localhost')
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)  # one segment for all three records
s.sendall(b'GET /api/first HTTP/1.1\r\nHost: localhost\r\n\r\n')
s.sendall(b'GET /small.bin HTTP/1.1\r\nHost: localhost\r\n\r\n')
s.sendall(b'GET /api/last HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n')
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 0)
data = b''
try:
    while True:
        b = s.recv(65536)
        if not b: break
        data += b
except socket.timeout:
    pass
print(data.count(b'HTTP/1.1 200 '))
)";
    r = run_command({"/usr/bin/python3", "-c", py2, std::to_string(gw.tls), cert("ca")}, 15000);
    EXPECT_EQ(r.out, "3\n") << r.err;

    // What comes after a read that emptied the socket is still read: a head
    // in two records apart, a body in pieces, a request that comes only once
    // the one before is answered, and one that comes with the close.
    const char *py3 = R"(
import socket, ssl, sys, time
ctx = ssl.create_default_context(cafile=sys.argv[2])
s = ctx.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=5),
                    server_hostname='localhost')
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
data = b''
def answers(n):
    global data
    while data.count(b'HTTP/1.1 200 ') < n:
        b = s.recv(65536)
        if not b: break
        data += b
s.sendall(b'GET /small.bin HTTP/1.1\r\nHo')
time.sleep(0.05)
s.sendall(b'st: localhost\r\n\r\n')
answers(1)
s.sendall(b'POST /api/up HTTP/1.1\r\nHost: localhost\r\nContent-Length: 9\r\n\r\nabc')
for piece in (b'def', b'ghi'):
    time.sleep(0.05)
    s.sendall(piece)
answers(2)
time.sleep(0.1)
s.sendall(b'GET /small.bin HTTP/1.1\r\nHost: localhost\r\n\r\n')
answers(3)
time.sleep(0.1)
s.sendall(b'GET /api/end HTTP/1.1\r\nHost: localhost\r\n\r\n')
raw = socket.fromfd(s.fileno(), socket.AF_INET, socket.SOCK_STREAM)  # TCP's end, no TLS alert
raw.shutdown(socket.SHUT_WR)
raw.close()
answers(4)
print(data.count(b'HTTP/1.1 200 '), data.count(b'got 9'), data.endswith(b'got 0'))
)";
    r = run_command({"/usr/bin/python3", "-c", py3, std::to_string(gw.tls), cert("ca")}, 15000);
    EXPECT_EQ(r.out, "4 1 True\n") << r.err;

    // A connection that waits (its buffers given back) before its first
    // request and between two still gets each answer whole, a large one too.
    const char *py4 = R"(
import socket, ssl, sys, time
ctx = ssl.create_default_context(cafile=sys.argv[2])
s = ctx.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=5),
                    server_hostname='localhost')
def answer():
    data = b''
    while b'\r\n\r\n' not in data:
        b = s.recv(65536)
        if not b: return b''
        data += b
    head, _, body = data.partition(b'\r\n\r\n')
    n = [l for l in head.lower().split(b'\r\n') if l.startswith(b'content-length:')]
    n = int(n[0].split(b':')[1]) if n else 0
    while len(body) < n:
        b = s.recv(65536)
        if not b: break
        body += b
    return body
out = []
for name in ('big.bin', 'small.bin', 'big.bin'):
    time.sleep(0.2)
    s.sendall(b'GET /' + name.encode() + b' HTTP/1.1\r\nHost: localhost\r\n\r\n')
    out.append(str(answer() == open(sys.argv[3] + '/' + name, 'rb').read()))
print(' '.join(out))
)";
    r = run_command(
        {"/usr/bin/python3", "-c", py4, std::to_string(gw.tls), cert("ca"), root.path()}, 15000);
    EXPECT_EQ(r.out, "True True True\n") << r.err;

    // The plain listener: no HSTS, and the backend hears http.
    r = run_curl({"-o", "/dev/null", "-w", "%{http_code} [%header{strict-transport-security}]\n",
                  "http://127.0.0.1:" + std::to_string(gw.plain) + "/small.bin", "-o", "/dev/null",
                  "http://127.0.0.1:" + std::to_string(gw.plain) + "/api/plain"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "200 []\n200 []\n");
    EXPECT_EQ(be.requests().back().header("x-forwarded-proto"), "http");
    expect_clean_exit(*gw.p);
}

// The server name picks the certificate: exactly, then by wildcard (one
// label), else the first one.
// --help and the log at start say whether kernel TLS is used, as the TLS
// server's probe finds it.
TEST_F(Https, HelpAndStartLogSayWhetherKernelTlsIsUsed) {
    const bool kernel = tls_server_ktls_available();
    const RunResult help = run_command({program_path("tarvel-gateway"), "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find(kernel ? "TLS listeners: kernel TLS is in use on this machine"
                                   : "TLS listeners: kernel TLS is not available on this machine "
                                     "(no tls module): records are encrypted in user space."),
              std::string::npos)
        << help.out;
    Gateway gw({});
    ASSERT_TRUE(gw.up()) << gw.p->err();
    EXPECT_TRUE(gw.p->wait_err(kernel ? "TLS: kernel TLS in use"
                                      : "TLS: kernel TLS not available here (no tls module): "
                                        "records are encrypted in user space",
                               3000))
        << gw.p->err();
}

// Where the kernel has its tls module, files over TLS (HTTP/1.1) go from
// file to socket with the kernel sealing the records: the same bytes, over
// TLS 1.3 and 1.2, and each connection counted as one with kernel TLS.
TEST_F(Https, KernelTlsSendsFiles) {
    if (!kernel_has_tls()) GTEST_SKIP() << "kernel has no tls module";
    TempDir root;
    const std::string big = pattern_bytes(3 * 1000 * 1000, 3);
    root.write("big.bin", big);
    // Three listeners: the plain one, the TLS one, the admin listener.
    Gateway gw({"--root", root.path(), "--admin-listen", "127.0.0.1:0"});
    const std::vector<uint16_t> ports = gw.p->listen_ports(3);
    ASSERT_EQ(ports.size(), 3u) << gw.p->err();
    gw.tls = ports[1];
    const std::vector<std::vector<std::string>> versions = {{"--tlsv1.3"},
                                                            {"--tlsv1.2", "--tls-max", "1.2"}};
    for (const std::vector<std::string> &version : versions) {
        SCOPED_TRACE(version[0]);
        TempDir out;
        std::vector<std::string> args = {"--http1.1", "--cacert", cert("ca"), "--resolve",
                                         gw.resolve(), gw.https("/big.bin"), "-o", out.file("b")};
        args.insert(args.begin(), version.begin(), version.end());
        const RunResult r = run_curl(args, 15000);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(out.file("b")) == big) << read_file(out.file("b")).size();
    }
    const HttpResponse m = http_exchange(ports[2], request_text("GET", "/metrics"));
    EXPECT_NE(m.body.find("\ntarvel_tls_kernel_connections_total 2\n"), std::string::npos)
        << m.body;
}

TEST_F(Https, ServerNamePicksTheCertificate) {
    Gateway gw({});
    ASSERT_TRUE(gw.up()) << gw.p->err();
    struct Case {
        const char *name;  // null: no SNI
        const char *subject;
    } cases[] = {
        {"localhost", "O = Tarvel, CN = localhost"},
        {"other.test", "CN = other.test"},
        {"OTHER.test", "CN = other.test"},
        {"a.wild.test", "CN = wildcard"},
        {"b.a.wild.test", "O = Tarvel, CN = localhost"},
        {"wild.test", "O = Tarvel, CN = localhost"},
        {"unknown.test", "O = Tarvel, CN = localhost"},
        {nullptr, "O = Tarvel, CN = localhost"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "no SNI");
        std::vector<std::string> args = {"-verify_return_error"};
        if (c.name) {
            args.insert(args.end(), {"-servername", c.name});
        } else {
            args.push_back("-noservername");
        }
        RunResult r = s_client(gw.tls, args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(subject_of(r), c.subject) << r.out;
        EXPECT_NE(r.out.find("Verify return code: 0 (ok)"), std::string::npos) << r.out;
    }
    expect_clean_exit(*gw.p);
}

// Which versions, suites and protocols a client gets. A refusal must be the
// server's (an alert it sent), not the client's own.
TEST_F(Https, VersionsSuitesAndAlpn) {
    Gateway any({}), only13({"--tls-min", "1.3"});
    ASSERT_TRUE(any.up()) << any.p->err();
    ASSERT_TRUE(only13.up()) << only13.p->err();
    const std::string old_ok = "DEFAULT@SECLEVEL=0";  // lets the client offer TLS 1.0 and 1.1
    struct Case {
        bool min13;
        std::vector<std::string> args;
        const char *want;  // a line of the output; null: refused
    } cases[] = {
        {false, {"-tls1", "-cipher", old_ok}, nullptr},
        {false, {"-tls1_1", "-cipher", old_ok}, nullptr},
        {false, {"-tls1_2"}, "New, TLSv1.2, Cipher is ECDHE-ECDSA-AES128-GCM-SHA256"},
        {false, {"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"},
         "New, TLSv1.2, Cipher is ECDHE-ECDSA-CHACHA20-POLY1305"},
        {false, {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA"}, nullptr},     // CBC
        {false, {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-SHA384"}, nullptr},  // CBC
        {false, {"-tls1_2", "-servername", "rsa.test", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"},
         "New, TLSv1.2, Cipher is ECDHE-RSA-AES256-GCM-SHA384"},
        {false, {"-tls1_2", "-servername", "rsa.test", "-cipher", "AES128-GCM-SHA256"},
         nullptr},  // RSA key exchange
        {false, {"-tls1_2", "-servername", "rsa.test", "-cipher", "ECDHE-RSA-AES128-SHA"}, nullptr},
        {false, {"-tls1_3"}, "New, TLSv1.3, Cipher is TLS_AES_128_GCM_SHA256"},
        {false, {"-alpn", "h2,http/1.1"}, "ALPN protocol: h2"},
        {false, {"-alpn", "http/1.1,h2"}, "ALPN protocol: h2"},  // the server's order
        {false, {"-alpn", "http/1.1"}, "ALPN protocol: http/1.1"},
        {false, {"-alpn", "spdy/3"}, "No ALPN negotiated"},
        {true, {"-tls1_2"}, nullptr},
        {true, {"-tls1_3"}, "New, TLSv1.3, Cipher is TLS_AES_128_GCM_SHA256"},
    };
    for (const Case &c : cases) {
        std::string label = c.min13 ? "tls-min 1.3:" : "";
        for (const std::string &a : c.args) label += " " + a;
        SCOPED_TRACE(label);
        RunResult r = s_client(c.min13 ? only13.tls : any.tls, c.args);
        if (c.want) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.out.find(std::string("\n") + c.want + "\n"), std::string::npos) << r.out;
        } else {
            EXPECT_NE(r.status, 0) << r.out;
            EXPECT_NE(r.err.find(" alert "), std::string::npos) << r.err;
            EXPECT_EQ(r.out.find("\nNew, TLS"), std::string::npos) << r.out;
        }
    }
    expect_clean_exit(*any.p);
    expect_clean_exit(*only13.p);
}

// Sessions resume by session id and by ticket (TLS 1.2), and by ticket in
// TLS 1.3.
TEST_F(Https, SessionsResume) {
    TempDir root;
    root.write("index.html", "hi\n");
    Gateway gw({"--root", root.path()});
    ASSERT_TRUE(gw.up()) << gw.p->err();
    auto count = [](const std::string &text, const std::string &what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
        return n;
    };
    // -reconnect: one new session, then five connections that resume it.
    for (bool ticket : {false, true}) {
        SCOPED_TRACE(ticket ? "TLS 1.2 ticket" : "TLS 1.2 session id");
        std::vector<std::string> args = {"-tls1_2", "-reconnect"};
        if (!ticket) args.push_back("-no_ticket");
        RunResult r = s_client(gw.tls, args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(count(r.out, "\nNew, TLSv1.2"), 1) << r.out;
        EXPECT_EQ(count(r.out, "\nReused, TLSv1.2"), 5) << r.out;
    }
    // TLS 1.3 tickets come after the handshake: the first client reads an
    // answer, so that it has them.
    TempDir t;
    const std::string req =
        t.write("req", "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    RunResult first = s_client(gw.tls, {"-tls1_3", "-sess_out", t.file("sess")}, req);
    EXPECT_NE(first.out.find("\nNew, TLSv1.3"), std::string::npos) << first.out << first.err;
    EXPECT_NE(first.out.find("HTTP/1.1 200 OK"), std::string::npos) << first.out;
    // A resumed connection gets a ticket of its own, so that a client that
    // uses each ticket once resumes again and again.
    std::string in = t.file("sess");
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE("resumption " + std::to_string(i + 1));
        const std::string out = t.file("sess" + std::to_string(i));
        RunResult again =
            s_client(gw.tls, {"-tls1_3", "-msg", "-sess_in", in, "-sess_out", out}, req);
        EXPECT_NE(again.out.find("\nReused, TLSv1.3"), std::string::npos) << again.out << again.err;
        EXPECT_NE(again.out.find("NewSessionTicket"), std::string::npos) << again.out;
        EXPECT_NE(again.out.find("HTTP/1.1 200 OK"), std::string::npos) << again.out;
        in = out;
    }
    expect_clean_exit(*gw.p);
}

// Clients that do not speak TLS, or stall in the handshake, are dropped
// without holding up the others.
TEST_F(Https, BadClientsAreDropped) {
    TempDir root;
    root.write("index.html", "hi\n");
    Gateway gw({"--root", root.path(), "--header-timeout", "500"});
    ASSERT_TRUE(gw.up()) << gw.p->err();
    auto served = [&] {
        RunResult r = run_curl({"--cacert", cert("ca"), "--resolve", gw.resolve(), gw.https("/")});
        return r.status == 0 && r.out == "hi\n";
    };

    // Plain HTTP on the TLS port: no HTTP answer, the connection closed.
    {
        HttpClient c(gw.tls);
        ASSERT_TRUE(c.send(request_text("GET", "/")));
        const std::string got = c.read_rest(3000);
        EXPECT_EQ(got.find("HTTP/1."), std::string::npos) << got;
        EXPECT_TRUE(c.wait_closed(100));
    }
    EXPECT_TRUE(served());

    // Half a ClientHello, then nothing: closed after the head time-out, and
    // other clients are served meanwhile.
    HttpClient stalled(gw.tls);
    const int64_t t0 = monotonic_ms();
    ASSERT_TRUE(stalled.send(std::string("\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03", 11) +
                             pattern_bytes(40, 4)));
    EXPECT_TRUE(served());
    EXPECT_TRUE(stalled.wait_closed(3000));
    const int64_t took = monotonic_ms() - t0;
    EXPECT_GE(took, 400);
    EXPECT_LT(took, 2500);
    EXPECT_TRUE(served());
    EXPECT_TRUE(gw.p->running());
    expect_clean_exit(*gw.p);
}

// --tls-client-ca: only clients with a certificate from that CA get in, and
// only the gateway says who they are.
TEST_F(Https, ClientCertificates) {
    RecordingBackend be("ok");
    Gateway gw({"--tls-client-ca", cert("client-ca"), "--route",
                "/=http://127.0.0.1:" + std::to_string(be.port())});
    ASSERT_TRUE(gw.up()) << gw.p->err();
    const std::string forged = "X-Client-Cert-Subject: CN=forged";
    struct Case {
        const char *name;
        const char *client;  // certificate name; null: none
        std::vector<std::string> extra;
        bool ok;
    } cases[] = {
        {"right CA", "alice", {}, true},
        {"right CA, TLS 1.2", "alice", {"--tls-max", "1.2"}, true},
        {"right CA, own header", "alice", {"-H", forged}, true},
        {"no certificate", nullptr, {}, false},
        {"no certificate, TLS 1.2", nullptr, {"--tls-max", "1.2"}, false},
        {"no certificate, own header", nullptr, {"-H", forged}, false},
        {"other CA", "mallory", {}, false},
        {"other CA, TLS 1.2", "mallory", {"--tls-max", "1.2"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--cacert", cert("ca"), "--resolve", gw.resolve()};
        if (c.client) args.insert(args.end(), {"--cert", cert(c.client), "--key", key(c.client)});
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.push_back(gw.https("/who"));
        const size_t before = be.count();
        RunResult r = run_curl(args);
        if (!c.ok) {
            EXPECT_NE(r.status, 0) << r.out;
            EXPECT_EQ(be.count(), before);
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "ok");
        ASSERT_EQ(be.count(), before + 1);
        const BackendRequest got = be.requests().back();
        EXPECT_EQ(got.header("x-client-cert-subject"), "CN=alice,O=Tarvel") << got.head;
        EXPECT_EQ(got.head.find("forged"), std::string::npos) << got.head;
    }
    // On the plain listener the header never comes through either.
    RunResult r = run_curl({"-H", forged, "-H", "x-client-cert-subject: CN=lower",
                            "http://127.0.0.1:" + std::to_string(gw.plain) + "/who"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ok");
    ASSERT_GE(be.count(), 1u);
    const BackendRequest got = be.requests().back();
    EXPECT_EQ(got.request_line(), "GET /who HTTP/1.1");
    for (const std::string &n : got.header_names()) EXPECT_NE(n, "x-client-cert-subject");
    expect_clean_exit(*gw.p);
}

// --redirect-https: plain listeners answer 308 to the same target on the
// TLS port; requests over TLS are served.
TEST_F(Https, RedirectToHttps) {
    TempDir root;
    root.write("a/b", "file\n");
    Gateway gw({"--root", root.path(), "--redirect-https", "--hsts", "600"});
    ASSERT_TRUE(gw.up()) << gw.p->err();
    const std::string tls = std::to_string(gw.tls);
    struct Case {
        const char *target, *host, *location;
    } cases[] = {
        {"/a/b?x=1&y=%20", "example.test:8080", "https://example.test:#/a/b?x=1&y=%20"},
        {"/", "example.test", "https://example.test:#/"},
        {"/a/b", "[::1]:8080", "https://[::1]:#/a/b"},
        {"http://front.test/a/b?q", "other", "https://front.test:#/a/b?q"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        HttpResponse r = http_exchange(
            gw.plain, std::string("GET ") + c.target + " HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n");
        EXPECT_EQ(r.status, 308) << r.head;
        std::string want = c.location;
        want.replace(want.find('#'), 1, tls);
        EXPECT_EQ(r.header("location"), want) << r.head;
        EXPECT_FALSE(r.has("strict-transport-security")) << r.head;
    }
    RunResult r = run_curl({"--http1.1", "--cacert", cert("ca"), "--resolve", gw.resolve(), "-i",
                            gw.https("/a/b")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Strict-Transport-Security: max-age=600\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\r\n\r\nfile\n"), std::string::npos) << r.out;
    expect_clean_exit(*gw.p);
}

// A request whose Host another certificate would serve than the one its
// connection's name (SNI) chose is misdirected: 421 (over HTTP/1.1 the
// connection closes; over HTTP/2 only the stream ends). Names one certificate covers go together, and so do requests
// without SNI.
TEST_F(Https, HostOfAnotherCertificateIsMisdirected) {
    TempDir root;
    root.write("x", "file\n");
    Gateway gw({"--root", root.path()});
    ASSERT_TRUE(gw.up()) << gw.p->err();
    const std::string to = "::127.0.0.1:" + std::to_string(gw.tls);
    struct Case {
        const char *sni;  // the name in the URL; "127.0.0.1": no SNI
        const char *host;
        int status;
    } cases[] = {
        {"other.test", "other.test", 200},
        {"other.test", "OTHER.test:443", 200},
        {"a.wild.test", "b.wild.test", 200},
        {"localhost", "unknown.test", 200},
        {"127.0.0.1", "other.test", 200},
        {"other.test", "a.wild.test", 421},
        {"other.test", "localhost", 421},
        {"other.test", "unknown.test", 421},
        {"a.wild.test", "rsa.test:8443", 421},
    };
    for (const char *version : {"--http1.1", "--http2"}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(version) + " " + c.sni + " / " + c.host);
            RunResult r = run_curl({version, "-k", "-o", "/dev/null", "-w",
                                    "%{http_version} %{http_code}", "--connect-to", to, "-H",
                                    std::string("Host: ") + c.host,
                                    std::string("https://") + c.sni + "/x"});
            EXPECT_EQ(r.out, std::string(version[6] == '2' ? "2 " : "1.1 ") +
                                 std::to_string(c.status))
                << r.err;
        }
    }
    expect_clean_exit(*gw.p);
}

// SIGHUP reads the certificate files again; a broken one keeps the old.
TEST_F(Https, SighupReloadsCertificates) {
    TempDir d;
    const std::string pem = d.write("cur.pem", read_file(cert("localhost")));
    const std::string keyf = d.write("cur.key", read_file(key("localhost")));
    auto p = start_program("tarvel-gateway", {"--listen", "127.0.0.1:0,tls", "--workers", "2",
                                              "--tls-cert", pem + "," + keyf});
    std::vector<uint16_t> ports = p->listen_ports(2);
    ASSERT_EQ(ports.size(), 2u) << p->err();
    const uint16_t port = ports[1];
    EXPECT_EQ(subject_of(s_client(port, {"-servername", "localhost"})),
              "O = Tarvel, CN = localhost");

    // A new certificate and key, renamed into place.
    ASSERT_TRUE(make_cert(d, "new", "/O=Tarvel/CN=localhost renewed", "ca", "DNS:localhost"));
    ASSERT_EQ(std::rename(d.file("new.key").c_str(), keyf.c_str()), 0);
    ASSERT_EQ(std::rename(d.file("new.pem").c_str(), pem.c_str()), 0);
    ASSERT_TRUE(p->signal(SIGHUP));
    EXPECT_TRUE(p->wait_err("SIGHUP: certificates reloaded", 3000)) << p->err();
    RunResult r = s_client(port, {"-servername", "localhost", "-verify_return_error"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(subject_of(r), "O = Tarvel, CN = localhost renewed") << r.out;

    // Garbage in the certificate file: the renewed one stays.
    d.write("cur.pem", "not a certificate\n");
    ASSERT_TRUE(p->signal(SIGHUP));
    EXPECT_TRUE(p->wait_err("SIGHUP: certificates kept: ", 3000)) << p->err();
    const std::string err = p->err();
    const size_t line = err.find("SIGHUP: certificates kept: ");
    ASSERT_NE(line, std::string::npos);
    EXPECT_NE(err.substr(line, err.find('\n', line) - line).find("cur.pem"), std::string::npos)
        << err.substr(line);
    EXPECT_EQ(subject_of(s_client(port, {"-servername", "localhost"})),
              "O = Tarvel, CN = localhost renewed");
    expect_clean_exit(*p);
}

// An independent scanner: no protocol before TLS 1.2 and no accepted suite
// that is not forward secret with an AEAD cipher, for the ECDSA and the RSA
// certificate.
TEST_F(Https, ScannerFindsOnlyModernSuites) {
    Gateway gw({});
    ASSERT_TRUE(gw.up()) << gw.p->err();
    for (const char *sni : {"localhost", "rsa.test"}) {
        SCOPED_TRACE(sni);
        RunResult r = run_command({"sslscan", "--no-colour", std::string("--sni-name=") + sni,
                                   "127.0.0.1:" + std::to_string(gw.tls)},
                                  30000);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // "TLSv1.0   disabled": the first line that begins with start.
        auto line_of = [&](const std::string &start) {
            size_t at = r.out.find("\n" + start);
            return at == std::string::npos ? std::string()
                                           : r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1);
        };
        for (const char *v : {"SSLv2 ", "SSLv3 ", "TLSv1.0 ", "TLSv1.1 "})
            EXPECT_NE(line_of(v).find(" disabled"), std::string::npos) << v << "\n" << r.out;
        for (const char *v : {"TLSv1.2 ", "TLSv1.3 "})
            EXPECT_NE(line_of(v).find(" enabled"), std::string::npos) << v << "\n" << r.out;
        EXPECT_NE(r.out.find("Session renegotiation not supported"), std::string::npos) << r.out;
        // "Accepted  TLSv1.2  128 bits  ECDHE-ECDSA-AES128-GCM-SHA256 Curve 25519 DHE 253"
        int suites = 0;
        size_t at = 0;
        while ((at = r.out.find('\n', at)) != std::string::npos) {
            const std::string line = r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1);
            at++;
            if (line.rfind("Accepted ", 0) != 0 && line.rfind("Preferred ", 0) != 0) continue;
            suites++;
            char version[16], name[64];
            int bits = 0;
            ASSERT_EQ(std::sscanf(line.c_str(), "%*s %15s %d bits %63s", version, &bits, name), 3)
                << line;
            const std::string v = version, n = name;
            const bool aead = n.find("GCM") != std::string::npos ||
                              n.find("CHACHA20-POLY1305") != std::string::npos ||
                              n.find("CHACHA20_POLY1305") != std::string::npos ||
                              n.find("CCM") != std::string::npos;
            const bool forward_secret =
                v == "TLSv1.3" || n.rfind("ECDHE-", 0) == 0 || n.rfind("DHE-", 0) == 0;
            EXPECT_TRUE(v == "TLSv1.2" || v == "TLSv1.3") << line;
            EXPECT_TRUE(aead && forward_secret) << line;
            EXPECT_GE(bits, 128) << line;
        }
        EXPECT_GE(suites, 4) << r.out;
    }
    expect_clean_exit(*gw.p);
}

}  // namespace
