// tarvel-gateway to HTTP/2 clients, end to end: curl (--http2 over TLS with
// ALPN, --http2-prior-knowledge on an ,h2c listener), nghttp, and Python's h2
// library (tests/apps/http2/h2client.py, run by Debian's python3) in front
// of the gateway, whose routes go to an HTTP/1.1 backend in Python
// (tests/apps/http2/backend.py). Files, the status page and proxied
// streams, many at once on one connection; flow control with small windows;
// uploads and their limits; a backend that dies under one stream; trailers;
// the mapping of header fields; the defences against abusive clients, each
// counted on the admin listener's /metrics; the graceful stop and the reload.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "test_process.h"

using namespace tarvel_test;

namespace {

const std::string kPython = "/usr/bin/python3";
const std::string kScripts = std::string(TARVEL_SOURCE_DIR) + "/tests/apps/http2/";

// i % 256 for i in [0, n): what the backend's /api/bytes?n=N sends.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(i % 256);
    return s;
}

std::string sha256_of_file(const std::string &path) {
    RunResult r = run_command({"sha256sum", path}, 20000);
    return r.out.substr(0, 64);
}

// The value of "key": in a flat piece of JSON (numbers, strings, null).
std::string json_field(const std::string &json, const std::string &key, size_t from = 0) {
    const std::string k = "\"" + key + "\": ";
    size_t p = json.find(k, from);
    if (p == std::string::npos) return "";
    p += k.size();
    if (json[p] == '"') {
        const size_t e = json.find('"', p + 1);
        return json.substr(p + 1, e - p - 1);
    }
    const size_t e = json.find_first_of(",}", p);
    return json.substr(p, e - p);
}

// One stream of an h2client.py fetch, from its JSON.
struct StreamResult {
    std::string path, status, len, reset, sha256, json;
};

std::vector<StreamResult> streams_of(const std::string &out) {
    std::vector<StreamResult> v;
    size_t p = 0;
    while ((p = out.find("{\"path\": ", p)) != std::string::npos) {
        size_t e = out.find("\"sha256\"", p);
        e = out.find('}', e);
        StreamResult s;
        s.json = out.substr(p, e - p + 1);
        s.path = json_field(s.json, "path");
        s.status = json_field(s.json, "status");
        s.len = json_field(s.json, "len");
        s.reset = json_field(s.json, "reset");
        s.sha256 = json_field(s.json, "sha256");
        v.push_back(s);
        p = e;
    }
    return v;
}

RunResult h2client(const std::vector<std::string> &args, int timeout_ms = 40000) {
    std::vector<std::string> argv = {kPython, kScripts + "h2client.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, timeout_ms);
}

// A self-signed certificate for localhost.
bool make_cert(const TempDir &dir) {
    const std::string cnf = dir.write("req.cnf", "[req]\ndistinguished_name=dn\n[dn]\n");
    RunResult r = run_command({"openssl", "req", "-config", cnf, "-x509", "-nodes", "-days", "2",
                               "-subj", "/CN=localhost", "-newkey", "ec", "-pkeyopt",
                               "ec_paramgen_curve:P-256", "-addext", "subjectAltName=DNS:localhost",
                               "-keyout", dir.file("cert.key"), "-out", dir.file("cert.pem")},
                              20000);
    if (r.status != 0) ADD_FAILURE() << "openssl req: " << r.err;
    return r.status == 0;
}

constexpr size_t kBig = 5 * 1000 * 1000;

// The backend and one gateway for the suite: plain, ,h2c, ,tls and admin
// listeners, files, the status page, and /api/ to the backend (its own
// route /api/small/ with a body limit).
struct World {
    TempDir dir;
    std::unique_ptr<Process> backend, gateway;
    uint16_t backend_port = 0, plain = 0, h2c = 0, tls = 0, admin = 0;

    std::vector<std::string> gateway_args() const {
        const std::string b = "http://127.0.0.1:" + std::to_string(backend_port);
        return {"--listen", "127.0.0.1:0,h2c", "--listen", "127.0.0.1:0,tls", "--tls-cert",
                dir.file("cert.pem") + "," + dir.file("cert.key"), "--root", dir.file("site"),
                "--status-path", "/_status", "--route",
                "/api/small/=" + b + "/api/,max_body=100000", "--route", "/api/=" + b + "/api/",
                "--admin-listen", "127.0.0.1:0", "--io-timeout", "3000", "--drain-timeout",
                "5000", "--no-access-log"};
    }

    bool start() {
        if (!make_cert(dir)) return false;
        dir.write("site/a.txt", "hello\n");
        dir.write("site/big.bin", pattern(kBig));
        dir.write("site/mid.bin", pattern(300000).substr(7) + "tail");
        backend = std::make_unique<Process>(std::vector<std::string>{kPython, kScripts + "backend.py"});
        backend_port = backend->port();
        if (backend_port == 0) return false;
        gateway = start_program("tarvel-gateway", gateway_args());
        const std::vector<uint16_t> ports = gateway->listen_ports(4);
        if (ports.size() != 4) return false;
        plain = ports[0];
        h2c = ports[1];
        tls = ports[2];
        admin = ports[3];
        return true;
    }

    std::string url(bool over_tls, const std::string &path) const {
        return over_tls ? "https://localhost:" + std::to_string(tls) + path
                        : "http://127.0.0.1:" + std::to_string(h2c) + path;
    }
    // The value of one sample of /metrics, or -1.
    long metric(const std::string &sample) const {
        RunResult r = run_curl({"http://127.0.0.1:" + std::to_string(admin) + "/metrics"});
        const size_t p = r.out.find("\n" + sample + " ");
        if (p == std::string::npos) return -1;
        return std::stol(r.out.substr(p + sample.size() + 2));
    }
};

World *g_world = nullptr;

class Http2 : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        g_world = new World();
        if (!g_world->start()) ADD_FAILURE() << "the backend or the gateway did not start";
    }
    static void TearDownTestSuite() {
        if (g_world->gateway) expect_clean_exit(*g_world->gateway);
        delete g_world;
        g_world = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(g_world->admin, 0) << "no gateway";
        w = g_world;
    }
    // curl over HTTP/2 (TLS with ALPN, or prior knowledge): the status, the
    // HTTP version and the body, on separate lines.
    RunResult curl2(bool over_tls, const std::vector<std::string> &args, const std::string &path) {
        std::vector<std::string> a = {over_tls ? "--http2" : "--http2-prior-knowledge", "-k",
                                      "-w", "\n%{http_code} %{http_version}"};
        a.insert(a.end(), args.begin(), args.end());
        a.push_back(w->url(over_tls, path));
        return run_curl(a, 20000);
    }
    World *w = nullptr;
};

TEST_F(Http2, FilesStatusAndProxyOverBothTransports) {
    struct Case {
        std::vector<std::string> args;
        std::string path, tail;  // the body's end, then "STATUS 2"
    };
    const std::vector<Case> cases = {
        {{}, "/a.txt", "hello\n\n200 2"},
        {{"-I"}, "/a.txt", "content-length: 6\r\n"},
        {{"-H", "Range: bytes=1-3"}, "/a.txt", "ell\n206 2"},
        {{}, "/nope", "\n404 2"},
        {{}, "/_status", "}]}\n\n200 2"},
        {{}, "/api/bytes?n=10", "\n200 2"},
        {{"-I"}, "/api/bytes?n=10", "content-length: 10\r\n"},
        {{"-X", "DELETE"}, "/api/echo", "\"method\": \"DELETE\"}\n200 2"},
    };
    for (const bool over_tls : {false, true}) {
        for (const Case &c : cases) {
            RunResult r = curl2(over_tls, c.args, c.path);
            EXPECT_EQ(r.status, 0) << c.path << " " << r.err;
            EXPECT_NE(r.out.find(c.tail), std::string::npos)
                << (over_tls ? "tls " : "h2c ") << c.path << ": " << r.out;
        }
        // A validator from the first answer brings 304, without a body.
        RunResult head = curl2(over_tls, {"-I"}, "/a.txt");
        const size_t e = head.out.find("etag: ");
        ASSERT_NE(e, std::string::npos) << head.out;
        const std::string etag = head.out.substr(e + 6, head.out.find('\r', e) - e - 6);
        RunResult nm = curl2(over_tls, {"-H", "If-None-Match: " + etag}, "/a.txt");
        EXPECT_NE(nm.out.find("\n304 2"), std::string::npos) << nm.out;
        EXPECT_EQ(nm.out.substr(0, 1), "\n") << "a 304 has no body: " << nm.out;
    }
    // HTTP/1.1 stays: on the h2c listener without the preface, and over TLS
    // when the client offers only http/1.1.
    RunResult h1 = run_curl({"-w", "\n%{http_version}", "http://127.0.0.1:" + std::to_string(w->h2c) + "/a.txt"});
    EXPECT_EQ(h1.out, "hello\n\n1.1");
    RunResult t1 = run_curl({"--http1.1", "-k", "-w", "\n%{http_version}", w->url(true, "/a.txt")});
    EXPECT_EQ(t1.out, "hello\n\n1.1");
    // A plain listener without ,h2c does not take the preface.
    RunResult no = run_curl({"--http2-prior-knowledge", "-o", "/dev/null", "-w", "%{http_code}",
                             "http://127.0.0.1:" + std::to_string(w->plain) + "/a.txt"});
    EXPECT_NE(no.out, "200");
}

TEST_F(Http2, ManyStreamsOnOneConnectionFilesAndProxied) {
    const std::string mid_sha = sha256_of_file(w->dir.file("site/mid.bin"));
    for (const bool over_tls : {false, true}) {
        std::vector<std::string> args = {"fetch", std::to_string(over_tls ? w->tls : w->h2c)};
        if (over_tls) args.push_back("--tls");
        for (int i = 0; i < 15; i++) {
            args.push_back("/mid.bin");
            args.push_back("/api/bytes?n=" + std::to_string(100000 + i));
            args.push_back("/a.txt");
            args.push_back("/api/headers");
        }
        RunResult r = h2client(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<StreamResult> st = streams_of(r.out);
        ASSERT_EQ(st.size(), 60u) << r.out.substr(0, 2000);
        for (size_t i = 0; i < st.size(); i++) {
            EXPECT_EQ(st[i].status, "200") << st[i].json;
            EXPECT_EQ(st[i].reset, "null") << st[i].json;
            const std::string want[] = {"", std::to_string(100000 + i / 4), "6", ""};
            if (i % 4 == 0) {
                EXPECT_EQ(st[i].sha256, mid_sha) << st[i].json;
            } else if (!want[i % 4].empty()) {
                EXPECT_EQ(st[i].len, want[i % 4]) << st[i].json;
            }
        }
        EXPECT_NE(r.out.find("\"goaway\": null"), std::string::npos) << r.out.substr(0, 300);
    }
}

TEST_F(Http2, LargeDownloadsUnderFlowControlAreByteIdentical) {
    const std::string big_sha = sha256_of_file(w->dir.file("site/big.bin"));
    // Small stream windows that the client opens as it reads: the answers
    // move only as fast as its WINDOW_UPDATEs let them.
    RunResult r = h2client({"fetch", std::to_string(w->h2c), "--window", "16384", "/big.bin",
                            "/api/bytes?n=" + std::to_string(kBig), "/a.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<StreamResult> st = streams_of(r.out);
    ASSERT_EQ(st.size(), 3u) << r.out;
    EXPECT_EQ(st[0].sha256, big_sha);
    EXPECT_EQ(st[1].sha256, big_sha) << "the backend's bytes are the same pattern";
    EXPECT_EQ(st[2].len, "6");
    // Over TLS on a connection that waited with no stream first (its
    // buffers given back meanwhile): the same bytes.
    r = h2client({"fetch", std::to_string(w->tls), "--tls", "--idle", "0.3", "/big.bin",
                  "/a.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    st = streams_of(r.out);
    ASSERT_EQ(st.size(), 2u) << r.out;
    EXPECT_EQ(st[0].sha256, big_sha);
    EXPECT_EQ(st[1].len, "6");
    // curl over TLS, to a file, compared byte for byte.
    const std::string got = w->dir.file("got.bin");
    for (const std::string path : {"/big.bin", "/api/bytes?n=5000000"}) {
        RunResult c = run_curl({"--http2", "-k", "-o", got, w->url(true, path)}, 30000);
        EXPECT_EQ(c.status, 0) << c.err;
        EXPECT_EQ(sha256_of_file(got), big_sha) << path;
    }
}

TEST_F(Http2, UploadsAndTheirLimits) {
    const std::string body = w->dir.write("up.bin", pattern(300000));
    const std::string sha = sha256_of_file(body);
    for (const bool over_tls : {false, true}) {
        RunResult r = curl2(over_tls, {"--data-binary", "@" + body}, "/api/echo");
        EXPECT_NE(r.out.find("{\"len\": 300000, \"sha256\": \"" + sha + "\""), std::string::npos)
            << r.out;
        // The route's own limit: a length beyond it, and a body without a
        // length that grows beyond it, get 413.
        RunResult big = curl2(over_tls, {"--data-binary", "@" + body}, "/api/small/echo");
        EXPECT_NE(big.out.find("\n413 2"), std::string::npos) << big.out;
    }
    RunResult r = h2client({"fetch", std::to_string(w->h2c), "--method", "POST", "--data",
                            "200000", "--no-length", "/api/small/echo", "/api/echo", "/api/echo"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<StreamResult> st = streams_of(r.out);
    ASSERT_EQ(st.size(), 3u) << r.out;
    EXPECT_EQ(st[0].status, "413") << st[0].json;
    EXPECT_EQ(st[1].status, "200") << st[1].json;
    EXPECT_EQ(st[2].status, "200") << st[2].json;
    EXPECT_NE(r.out.find("\"goaway\": null"), std::string::npos);
    // Many large uploads at once, more than a connection keeps before they
    // go on: the windows of all but the oldest wait, and every one completes.
    std::vector<std::string> many = {"fetch", std::to_string(w->h2c), "--method", "POST",
                                     "--data", "3000000"};
    for (int i = 0; i < 12; i++) many.push_back("/api/echo");
    r = h2client(many);
    ASSERT_EQ(r.status, 0) << r.err;
    st = streams_of(r.out);
    ASSERT_EQ(st.size(), 12u) << r.out;
    for (const StreamResult &s : st) EXPECT_EQ(s.status, "200") << s.json;
}

TEST_F(Http2, ABackendThatDiesFailsOnlyItsStream) {
    RunResult r = h2client({"fetch", std::to_string(w->h2c), "/api/die", "/a.txt",
                            "/api/bytes?n=200000", "/api/slow?ms=300"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<StreamResult> st = streams_of(r.out);
    ASSERT_EQ(st.size(), 4u) << r.out;
    // Its head had reached the client: the stream is reset.
    EXPECT_TRUE(st[0].reset != "null" || st[0].status == "502") << st[0].json;
    EXPECT_NE(st[0].len, "100000");
    EXPECT_EQ(st[1].len, "6");
    EXPECT_EQ(st[2].len, "200000");
    EXPECT_EQ(st[3].status, "200");
    EXPECT_NE(r.out.find("\"goaway\": null"), std::string::npos) << r.out;
}

TEST_F(Http2, TrailersInterimAnswersAndTheMappingOfFields) {
    RunResult r = h2client({"fetch", std::to_string(w->h2c), "/api/trailers"});
    std::vector<StreamResult> st = streams_of(r.out);
    ASSERT_EQ(st.size(), 1u) << r.out;
    EXPECT_EQ(st[0].len, "11");
    EXPECT_NE(st[0].json.find("\"trailers\": {\"x-checksum\": \"42\"}"), std::string::npos)
        << st[0].json;
    EXPECT_EQ(st[0].json.find("transfer-encoding"), std::string::npos) << st[0].json;
    // Interim answers stay with the relay: the client gets the final one.
    r = h2client({"fetch", std::to_string(w->h2c), "/api/early"});
    st = streams_of(r.out);
    ASSERT_EQ(st.size(), 1u) << r.out;
    EXPECT_EQ(st[0].status, "200") << st[0].json;
    EXPECT_EQ(st[0].len, "4") << st[0].json;
    // nghttp sees the trailer as a HEADERS frame behind the DATA.
    RunResult ng = run_command({"nghttp", "-v", w->url(false, "/api/trailers")}, 10000);
    EXPECT_NE(ng.out.find("x-checksum: 42"), std::string::npos) << ng.out;

    // :authority becomes Host (forwarded as X-Forwarded-Host), split cookies
    // one Cookie line.
    RunResult h = curl2(false, {"-H", "cookie: a=1", "-H", "cookie: b=2", "-H", "x-custom: yes"},
                        "/api/headers");
    EXPECT_EQ(h.out.find("GET /api/headers HTTP/1.1\r\n"), 0u) << h.out;
    EXPECT_NE(h.out.find("\nCookie: a=1; b=2\n"), std::string::npos) << h.out;
    EXPECT_NE(h.out.find("X-Forwarded-Host: 127.0.0.1:" + std::to_string(w->h2c)), std::string::npos)
        << h.out;
    EXPECT_NE(h.out.find("x-custom: yes"), std::string::npos) << h.out;

    // Connection-specific fields refuse the stream (PROTOCOL_ERROR), not the
    // connection: the stream beside it is answered.
    RunResult bad = h2client({"fetch", std::to_string(w->h2c), "--raw", "--header",
                              "connection:keep-alive", "/a.txt"});
    st = streams_of(bad.out);
    ASSERT_EQ(st.size(), 1u) << bad.out << bad.err;
    EXPECT_EQ(st[0].reset, "1") << st[0].json;
    RunResult te = h2client({"fetch", std::to_string(w->h2c), "--header", "te:trailers", "/a.txt"});
    st = streams_of(te.out);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0].status, "200") << st[0].json;
}

// HTTP/2 fields become the same head as HTTP/1.1 lines, so the same rules
// hold: names with "_" are dropped (x_forwarded_for would fold into
// X-Forwarded-For at CGI-style servers), the client's Forwarded is replaced.
TEST_F(Http2, ForgedForwardingFieldsAreDroppedAsOverHttp1) {
    RunResult h = curl2(false,
                        {"-H", "x_forwarded_for: 203.0.113.9", "-H", "x_client_cert_subject: CN=a",
                         "-H", "x_custom: 1", "-H", "forwarded: for=203.0.113.9;proto=https"},
                        "/api/headers");
    EXPECT_EQ(h.out.find("GET /api/headers HTTP/1.1\r\n"), 0u) << h.out;
    EXPECT_EQ(h.out.find("x_"), std::string::npos) << h.out;
    EXPECT_EQ(h.out.find("203.0.113.9"), std::string::npos) << h.out;
    EXPECT_NE(h.out.find("\nX-Forwarded-For: 127.0.0.1\n"), std::string::npos) << h.out;
    EXPECT_NE(h.out.find("\nForwarded: for=127.0.0.1;proto=http;host=\"127.0.0.1:" +
                         std::to_string(w->h2c) + "\"\n"),
              std::string::npos)
        << h.out;
}

// The backend's head is made from the stream's fields: :authority is the
// Host (a host field beside it stays out), te and expect stay with the hop,
// split cookies are one field again, ahead of the others as before, and the
// body's length is its Content-Length.
TEST_F(Http2, TheStreamsFieldsMakeTheBackendsHead) {
    RunResult r = h2client({"fetch", std::to_string(w->h2c), "--raw", "--body", "--method", "POST",
                            "--data", "5", "--header", "host:elsewhere", "--header", "te:trailers",
                            "--header", "expect:100-continue", "--header", "cookie:a=1",
                            "--header", "x-one:1", "--header", "cookie:b=2", "/api/headers"});
    std::vector<StreamResult> st = streams_of(r.out);
    ASSERT_EQ(st.size(), 1u) << r.out << r.err;
    EXPECT_EQ(st[0].status, "200") << st[0].json;
    const std::string head = json_field(st[0].json, "body");
    EXPECT_EQ(head.find("POST /api/headers HTTP/1.1\\r\\n"), 0u) << head;
    EXPECT_NE(head.find("\\nX-Forwarded-Host: localhost:" + std::to_string(w->h2c) + "\\n"),
              std::string::npos)
        << head;
    EXPECT_NE(head.find("\\nCookie: a=1; b=2\\nx-one: 1\\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\\nContent-Length: 5\\n"), std::string::npos) << head;
    for (const char *gone : {"elsewhere", "\\nte:", "\\nTE:", "xpect"})
        EXPECT_EQ(head.find(gone), std::string::npos) << gone << ": " << head;
}

TEST_F(Http2, AbusiveConnectionsGetGoawayAndAreCounted) {
    // A client that behaves, with a stream open on its own connection while
    // the first attacks run (2 s, within the 3 s I/O time-out the slow
    // reader needs): it is served whatever the others do.
    const std::vector<std::string> good_argv = {kPython, kScripts + "h2client.py", "fetch",
                                                std::to_string(w->h2c), "/api/slow?ms=2000",
                                                "/a.txt"};
    Process good(good_argv);
    struct Case {
        const char *mode, *kind;
    };
    const Case cases[] = {
        {"rapid_reset", "rapid_reset"},   {"continuation", "continuation_flood"},
        {"ping", "control_flood"},        {"settings", "control_flood"},
        {"empty_data", "control_flood"},  {"hpack_bomb", "hpack_bomb"},
        {"slow_reader", "slow_reader"},
    };
    for (const Case &c : cases) {
        const std::string sample = std::string("tarvel_h2_abuse_closed_total{kind=\"") + c.kind + "\"}";
        const long before = w->metric(sample);
        ASSERT_GE(before, 0) << sample;
        RunResult r = h2client({"attack", std::to_string(w->h2c), c.mode, "--timeout", "10"});
        EXPECT_EQ(r.status, 0) << c.mode << ": " << r.err;
        EXPECT_NE(r.out.find("\"code\": 11"), std::string::npos)
            << c.mode << ": GOAWAY with ENHANCE_YOUR_CALM expected: " << r.out;
        EXPECT_NE(r.out.find("\"closed\": true"), std::string::npos) << c.mode << ": " << r.out;
        EXPECT_EQ(w->metric(sample), before + 1) << c.mode;
        // Others are served as before, over both transports.
        EXPECT_NE(curl2(false, {}, "/a.txt").out.find("hello\n\n200 2"), std::string::npos) << c.mode;
    }
    EXPECT_NE(curl2(true, {}, "/a.txt").out.find("hello\n\n200 2"), std::string::npos);
    ASSERT_EQ(good.wait(20000), 0) << good.err();
    std::vector<StreamResult> st = streams_of(good.out());
    ASSERT_EQ(st.size(), 2u) << good.out();
    EXPECT_EQ(st[0].status, "200");
    EXPECT_EQ(st[1].status, "200");
    EXPECT_TRUE(w->gateway->running());
}

// What the server answers itself over HTTP/2, as over HTTP/1.1: OPTIONS with
// :path "*" gets 200 with Allow and no body, never a route's backend; a
// CONNECT (no :path, the stream left open for a tunnel) gets 501.
TEST_F(Http2, OptionsAsteriskAndConnectAreTheServersOwn) {
    for (const bool over_tls : {false, true}) {
        SCOPED_TRACE(over_tls ? "tls" : "h2c");
        std::vector<std::string> tls;
        if (over_tls) tls.push_back("--tls");
        const uint16_t port = over_tls ? w->tls : w->h2c;
        std::vector<std::string> args = {"fetch", std::to_string(port), "--raw", "--method",
                                         "OPTIONS", "*"};
        args.insert(args.end(), tls.begin(), tls.end());
        RunResult r = h2client(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<StreamResult> st = streams_of(r.out);
        ASSERT_EQ(st.size(), 1u) << r.out;
        EXPECT_EQ(st[0].status, "200") << st[0].json;
        EXPECT_EQ(st[0].len, "0") << st[0].json;
        EXPECT_NE(st[0].json.find("\"allow\": \"GET, HEAD, OPTIONS, POST, PUT, PATCH, DELETE\""),
                  std::string::npos)
            << st[0].json;
        EXPECT_NE(st[0].json.find("\"server\": \"Tarvel/1.0\""), std::string::npos) << st[0].json;

        args = {"fetch", std::to_string(port), "--raw", "--connect", "127.0.0.1:1"};
        args.insert(args.end(), tls.begin(), tls.end());
        r = h2client(args);
        ASSERT_EQ(r.status, 0) << r.err;
        st = streams_of(r.out);
        ASSERT_EQ(st.size(), 1u) << r.out;
        EXPECT_EQ(st[0].status, "501") << st[0].json;
    }
}

// A stop announces the end with GOAWAY and lets the streams begun finish.
TEST(Http2Stop, GoawayAndOpenStreamsFinishWithinTheDrainTime) {
    World own;
    ASSERT_TRUE(own.start());
    Process slow({"nghttp", "-v", own.url(false, "/api/slow?ms=1500")});
    Process slow_tls({"curl", "-sS", "--http2", "-k", "-w", "\n%{http_code} %{http_version}",
                      own.url(true, "/api/slow?ms=1500")});
    // Both streams are under way before the stop.
    ASSERT_TRUE(eventually([&] { return own.metric("tarvel_h2_streams_total") >= 2; }, 5000));
    own.gateway->signal(SIGTERM);
    EXPECT_EQ(slow.wait(10000), 0) << slow.err();
    EXPECT_NE(slow.out().find("recv GOAWAY"), std::string::npos) << slow.out();
    EXPECT_NE(slow.out().find(":status: 200"), std::string::npos) << slow.out();
    EXPECT_EQ(slow_tls.wait(10000), 0) << slow_tls.err();
    EXPECT_EQ(slow_tls.out(), "slow\n200 2");
    EXPECT_EQ(own.gateway->wait(10000), 0) << own.gateway->err();
    // New connections are refused once it has stopped listening.
    RunResult late = run_curl({"--http2-prior-knowledge", own.url(false, "/a.txt")});
    EXPECT_NE(late.status, 0);
}

// A stream the stop's drain time ends keeps its access line: the status, the
// bytes that went out, and " cut".
TEST(Http2Stop, StreamsTheDrainTimeEndsAreLoggedAsCut) {
    TempDir dir;
    dir.write("site/big.bin", pattern(kBig));
    auto gw = start_program("tarvel-gateway", {"--listen", "127.0.0.1:0,h2c", "--root",
                                               dir.file("site"), "--drain-timeout", "300"});
    const std::vector<uint16_t> ports = gw->listen_ports(2);
    ASSERT_EQ(ports.size(), 2u) << gw->err();
    Process slow({"curl", "-sS", "--http2-prior-knowledge", "--limit-rate", "100K", "-o",
                  "/dev/null", "http://127.0.0.1:" + std::to_string(ports[1]) + "/big.bin"});
    // Under way: the first hundred kilobytes take about a second.
    usleep(500 * 1000);
    ASSERT_TRUE(gw->signal(SIGTERM));
    EXPECT_EQ(gw->wait(10000), 0) << gw->err();
    slow.wait(10000);
    const std::string err = gw->err();
    const size_t at = err.find("\"GET /big.bin HTTP/2.0\" 200 ");
    ASSERT_NE(at, std::string::npos) << err;
    const std::string line = err.substr(at, err.find('\n', at) - at);
    EXPECT_TRUE(line.ends_with(" cut")) << line;
    const long long bytes = std::atoll(line.c_str() + line.find(" 200 ") + 5);
    EXPECT_GT(bytes, 0) << line;
    EXPECT_LT(bytes, static_cast<long long>(kBig)) << line;
}

// A reload makes a connection begun before it announce its end, idle as it
// is: GOAWAY, then the close.
TEST(Http2Reload, ConnectionsBegunBeforeAReloadEndWithGoaway) {
    World own;
    ASSERT_TRUE(own.start());
    const std::string flag = own.dir.file("reloaded");
    Process probe({kPython, kScripts + "h2client.py", "probe", std::to_string(own.h2c), flag});
    ASSERT_TRUE(probe.wait_out("ready", 10000)) << probe.err();
    own.gateway->signal(SIGHUP);
    ASSERT_TRUE(own.gateway->wait_err("reloaded: ", 10000)) << own.gateway->err();
    own.dir.write("reloaded", "");
    ASSERT_EQ(probe.wait(20000), 0) << probe.err();
    const std::string out = probe.out();
    EXPECT_NE(out.find("\"first\": 200"), std::string::npos) << out;
    EXPECT_NE(out.find("\"goaway\": {\"last_stream\": 1, \"code\": 0}"), std::string::npos) << out;
    EXPECT_NE(out.find("\"closed\": true"), std::string::npos) << out;
    // New connections are served as before.
    RunResult r = run_curl({"--http2-prior-knowledge", own.url(false, "/a.txt")});
    EXPECT_EQ(r.out, "hello\n");
    expect_clean_exit(*own.gateway);
}

}  // namespace
