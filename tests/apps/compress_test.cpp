// End-to-end tests of on-the-fly compression in tarvel-gateway: real
// clients decode each coding (curl --compressed, Python's gzip, brotli and
// zstandard, headless Chromium for br and gzip), HTTP/2 clients get the
// same, a stream of server-sent events reaches the client event by event,
// and what stays uncompressed arrives byte for byte (with --compress off,
// a route's compress=off, HEAD and Range requests).
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_backend.h"
#include "test_process.h"

using namespace tarvel_test;

namespace {

// Checks a gateway process placed in front of serve(), a scripted backend whose answer depends on
// the path alone. Bodies come from json_body(), which backend and tests both call, so a decoded
// answer can be compared without a stored copy. The Compress tests share one backend and one
// gateway, whose routes differ only in their compress setting. The remaining tests start a gateway
// of their own because they need other flags or counters that begin at zero. Python clients report
// as "key value" lines, which lines_of() turns into a map.
const std::string kPython = "/usr/bin/python3";
const std::string kClient = TARVEL_SOURCE_DIR "/tests/apps/compress/client.py";

// Must give the same text on each call: serve() sends it and the tests compare against a fresh
// copy. The names are scattered, not counted up: i = 1 gives "item 919" and i = 2 gives "item
// 838", and they repeat after 1000 items.
std::string json_body() {
    std::string s = "{\"items\":[";
    // The Chromium test looks for this count in the page's text, so change both together.
    for (int i = 0; i < 2000; i++) {
        if (i) s += ',';
        s += "{\"id\":" + std::to_string(i) + ",\"name\":\"item " + std::to_string(i * 7919 % 1000) +
             "\",\"tags\":[\"a\",\"b\"]}";
    }
    return s + "]}";
}

// The fetch is relative, so the page tests the route it was loaded from: /api/page.html fetches
// /api/data.json and /gz/page.html fetches /gz/data.json. Success over br leaves "result br 2000"
// in the paragraph; "waiting" means the fetch had not finished.
const char kPage[] =
    "<!doctype html><html><body><p id=\"r\">waiting</p><script>\n"
    "fetch('data.json').then(r => r.json().then(j => {\n"
    "  document.getElementById('r').textContent = 'result ' +\n"
    "      (r.headers.get('content-encoding') || 'none') + ' ' + j.items.length;\n"
    "})).catch(e => { document.getElementById('r').textContent = 'failed ' + e; });\n"
    "</script></body></html>\n";

// Wall-clock time since the epoch, so a stamp sent in an event means the same to a client in
// another process.
int64_t wall_ms() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Widened before the multiplication, which would overflow where time_t has 32 bits.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The backend: a JSON answer, a page that fetches it, a small one, a PNG,
// and a stream of three events a second apart. One request a connection.
void serve(int fd) {
    const std::string head = read_head(fd);
    if (head.empty()) return;
    // For "GET /data.json HTTP/1.1" the spaces are at 3 and 14, so the path is the 14 - 3 - 1 = 10
    // characters from 4. The names compared below lack /api/, /gz/ and /off/, so the gateway has
    // to take a route's prefix off.
    const size_t sp = head.find(' ');
    const std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
    // Each line in extra must bring its own CRLF, because the blank line that ends the head
    // follows directly. A HEAD request gets the length of the body but not the body.
    auto answer = [&](const std::string &type, const std::string &body,
                      const std::string &extra = "") {
        write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: " + type +
                          "\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n" + extra + "\r\n" +
                          (head.starts_with("HEAD") ? "" : body));
    };
    if (path == "/data.json") {
        // A strong tag, so the tests can tell whether the gateway weakened it or passed it on
        // unchanged.
        answer("application/json", json_body(), "ETag: \"v1\"\r\n");
    } else if (path == "/page.html") {
        answer("text/html; charset=utf-8", kPage);
    } else if (path == "/small.json") {
        // These 11 bytes are far below the gateway's minimum length of 1024.
        answer("application/json", "{\"ok\":true}");
    } else if (path == "/image.png") {
        // Well over the minimum length and very compressible, so only the content type can be the
        // reason it stays uncoded.
        answer("image/png", std::string(5000, 'p'));
    } else if (path == "/events") {
        // The head goes out before any event exists, with chunked coding because the total length
        // is not known yet.
        write_all(fd,
                  "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: "
                  "no-cache\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
        for (int i = 0; i < 3; i++) {
            if (i) std::this_thread::sleep_for(std::chrono::seconds(1));
            // Stamped after the sleep and just before the write, so the measured delay does not
            // include the pause.
            const std::string ev =
                "data: " + std::to_string(i) + " " + std::to_string(wall_ms()) + "\n\n";
            char size[16];
            // Chunk sizes are hexadecimal: an event with a 13-digit stamp has 23 bytes and is
            // announced as "17".
            std::snprintf(size, sizeof size, "%zx\r\n", ev.size());
            // Once a write fails the remaining events are pointless, and the pauses between them
            // would only hold up the backend.
            if (!write_all(fd, size + ev + "\r\n")) return;
        }
        write_all(fd, "0\r\n\r\n");
    } else {
        write_all(fd, http_answer(404, "none"));
    }
}

// Splits at the first space, so a value may contain spaces: "same 1" becomes m["same"] = "1".
// Lines without a space are dropped, and the last line of a repeated key wins. Callers read with
// at(), which throws when a key is missing and so fails the test.
std::map<std::string, std::string> lines_of(const std::string &out) {
    std::map<std::string, std::string> m;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
        const size_t s = l.find(' ');
        if (s != std::string::npos) m[l.substr(0, s)] = l.substr(s + 1);
    }
    return m;
}

class Compress : public ::testing::Test {
   protected:
    // The backend comes first because its port is part of the gateway's routes. Both objects live
    // until TearDownTestSuite, which deletes them.
    static void SetUpTestSuite() {
        backend = new TestServer(serve);
        const std::string b = "http://127.0.0.1:" + std::to_string(backend->port());
        gateway = start_program("tarvel-gateway",
                                {"--listen", "127.0.0.1:0,h2c", "--route", "/api/=" + b,
                                 "--route", "/gz/=" + b + ",compress=gzip", "--route",
                                 "/off/=" + b + ",compress=off", "--compress", "on",
                                 "--status-path", "/_status", "--workers", "2"})
                      .release();
        // The order matters: the plain listener's port is first, the h2c one second. With any
        // other count both stay 0, and SetUp then fails each test with the gateway's own error
        // output.
        const std::vector<uint16_t> ports = gateway->listen_ports(2);
        if (ports.size() == 2) {
            plain = ports[0];
            h2c = ports[1];
        }
    }
    // The gateway ends before the backend it forwards to is deleted.
    static void TearDownTestSuite() {
        expect_clean_exit(*gateway);
        delete gateway;
        delete backend;
    }
    void SetUp() override { ASSERT_NE(plain, 0) << gateway->err(); }

    static std::string url(const std::string &path) {
        return "http://127.0.0.1:" + std::to_string(plain) + path;
    }

    static TestServer *backend;
    static Process *gateway;
    static uint16_t plain, h2c;
};
TestServer *Compress::backend = nullptr;
Process *Compress::gateway = nullptr;
uint16_t Compress::plain = 0;
uint16_t Compress::h2c = 0;

TEST_F(Compress, EachCodingDecodedByCurlAndPython) {
    const std::string want = json_body();
    for (const char *coding : {"gzip", "br", "zstd"}) {
        SCOPED_TRACE(coding);
        // curl asks for what it can decode; the header line narrows it to one.
        const RunResult c = run_curl({"--compressed", "-H", std::string("Accept-Encoding: ") + coding,
                                      "-D", "-", url("/api/data.json")});
        ASSERT_EQ(c.status, 0) << c.err;
        // With -D - curl writes the head to the same output as the decoded body, so the first
        // blank line separates them and the body starts 4 bytes later.
        const size_t end = c.out.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos);
        const std::string head = c.out.substr(0, end);
        EXPECT_NE(head.find(std::string("Content-Encoding: ") + coding), std::string::npos) << head;
        EXPECT_NE(head.find("Vary: Accept-Encoding"), std::string::npos) << head;
        // The coded bytes are no longer the ones the backend tagged, so "v1" may only be passed on
        // as a weak tag.
        EXPECT_NE(head.find("ETag: W/\"v1\""), std::string::npos) << head;
        // The backend's length counts uncompressed bytes and would be wrong for the coded body.
        EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
        EXPECT_EQ(c.out.substr(end + 4), want);
        // The last argument is the compress=off route, which gives the same JSON uncoded.
        const RunResult p = run_command(
            {kPython, kClient, "get", url("/api/data.json"), coding, url("/off/data.json")}, 20000);
        // Exit status 77 means that the client could not run the check here. The skip leaves the
        // whole test, so the codings after this one are not tried either.
        if (p.status == 77) GTEST_SKIP() << p.err;
        ASSERT_EQ(p.status, 0) << p.err;
        const auto m = lines_of(p.out);
        EXPECT_EQ(m.at("content-encoding"), coding);
        EXPECT_EQ(m.at("same"), "1");
        EXPECT_LT(std::stoul(m.at("coded")), want.size() / 3);
    }
}

TEST_F(Compress, AnswersThatArriveAsTheBackendSentThem) {
    // vary is true where another request for the same URL could get a coded answer, so a cache has
    // to keep the forms apart. It is false where the route, the size or the type rules coding out
    // for every client.
    struct Case {
        const char *what;
        std::string method, path, extra;
        bool vary;  // Vary: Accept-Encoding is still added
    } cases[] = {
        {"route compress=off", "GET", "/off/data.json", "", false},
        {"HEAD", "HEAD", "/api/data.json", "", true},
        {"Range", "GET", "/api/data.json", "Range: bytes=0-99\r\n", true},
        {"shorter than the minimum", "GET", "/api/small.json", "", false},
        {"image/png", "GET", "/api/image.png", "", false},
        {"no Accept-Encoding", "GET", "/api/data.json", "", true},
        {"gzip refused", "GET", "/api/data.json", "Accept-Encoding: gzip;q=0, br;q=0, zstd;q=0\r\n",
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string extra = c.extra;
        // Each case offers all three codings unless it brings its own header. The exception is
        // found by its what text, so rewording that label would change what the case sends.
        if (std::string(c.what) != "no Accept-Encoding" && extra.find("Accept-Encoding") == std::string::npos)
            extra += "Accept-Encoding: gzip, br, zstd\r\n";
        const bool head = c.method == "HEAD";
        const HttpResponse r = http_exchange(plain, request_text(c.method, c.path, extra), head);
        // This holds for the Range case too: the backend ignores Range and answers 200 with the
        // full body, which is why that case is compared with all of json_body() below.
        ASSERT_EQ(r.status, 200) << r.head;
        EXPECT_FALSE(r.has("content-encoding")) << r.head;
        EXPECT_TRUE(r.has("content-length")) << r.head;
        EXPECT_EQ(r.header("vary") == "Accept-Encoding", c.vary) << r.head;
        // A HEAD answer announces a length but carries no body to measure.
        if (!head) {
            EXPECT_EQ(r.body.size(), std::stoul(r.header("content-length")));
        }
        if (c.path == "/api/data.json" && !head) {
            EXPECT_EQ(r.body, json_body());
        }
    }
}

TEST(CompressOff, AnswersAreByteForByteTheBackendsOwn) {
    TestServer backend(serve);
    // No --compress flag is given, so this also pins down that compression is off by default.
    auto gw = start_program("tarvel-gateway",
                            {"--route", "/api/=http://127.0.0.1:" + std::to_string(backend.port())});
    ASSERT_NE(gw->port(), 0) << gw->err();
    const HttpResponse r = http_exchange(
        gw->port(), request_text("GET", "/api/data.json", "Accept-Encoding: gzip, br, zstd\r\n"));
    ASSERT_EQ(r.status, 200);
    EXPECT_FALSE(r.has("content-encoding"));
    EXPECT_FALSE(r.has("vary"));
    EXPECT_EQ(r.header("etag"), "\"v1\"");
    EXPECT_EQ(r.body, json_body());
    expect_clean_exit(*gw);
}

TEST_F(Compress, Http2ClientsGetTheSame) {
    for (const char *coding : {"br", "gzip", "zstd"}) {
        SCOPED_TRACE(coding);
        const RunResult p = run_command({kPython, kClient, "h2", std::to_string(h2c),
                                         "/api/data.json", coding, "/off/data.json"},
                                        20000);
        if (p.status == 77) GTEST_SKIP() << p.err;
        ASSERT_EQ(p.status, 0) << p.err << p.out;
        const auto m = lines_of(p.out);
        EXPECT_EQ(m.at("status"), "200");
        EXPECT_EQ(m.at("content-encoding"), coding);
        EXPECT_EQ(m.at("content-length"), "-");
        EXPECT_EQ(m.at("same"), "1");
    }
}

// One event a second: each reaches the client decoded within 100 ms of
// its sending, so long before the next one is sent.
TEST_F(Compress, EventStreamsArriveEventByEvent) {
    for (const char *coding : {"gzip", "br", "zstd"}) {
        SCOPED_TRACE(coding);
        const RunResult p = run_command({kPython, kClient, "sse", url("/api/events"), coding, "3"},
                                        20000);
        if (p.status == 77) GTEST_SKIP() << p.err;
        ASSERT_EQ(p.status, 0) << p.err << p.out;
        std::printf("%s", p.out.c_str());
        // Matches the client's own output line, with a space after the name and no colon.
        EXPECT_NE(p.out.find(std::string("content-encoding ") + coding), std::string::npos);
        EXPECT_NE(p.out.find("events 3"), std::string::npos) << p.out;
        std::istringstream in(p.out);
        int events = 0;
        for (std::string l; std::getline(in, l);) {
            const size_t at = l.find(" delay_ms ");
            if (at == std::string::npos) continue;
            events++;
            // " delay_ms " is 10 characters long, so the number starts at at + 10. An event held
            // back until the next one would show about 1000 here.
            EXPECT_LT(std::stol(l.substr(at + 10)), 100) << l;
        }
        // Without this count, output with no delay lines at all would pass the loop unnoticed.
        EXPECT_EQ(events, 3);
    }
}

TEST_F(Compress, HeadlessChromiumDecodesBrAndGzip) {
    // A separate probe, so that a machine without a working browser skips the test instead of
    // failing it.
    const RunResult probe = run_command({"chromium", "--version"}, 20000);
    if (probe.status != 0) GTEST_SKIP() << "chromium cannot start here: " << probe.err;
    struct Case {
        const char *path, *coding;
    } cases[] = {{"/api/page.html", "br"}, {"/gz/page.html", "gzip"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // The virtual time budget gives the page's fetch time to finish before the DOM is dumped.
        const RunResult d = run_command({"chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                         "--virtual-time-budget=5000", "--dump-dom", url(c.path)},
                                        60000);
        // A bad exit status alone does not skip: if a DOM was dumped, it is still checked.
        if (d.status != 0 && d.out.empty()) GTEST_SKIP() << "chromium cannot start here: " << d.err;
        EXPECT_NE(d.out.find(std::string("result ") + c.coding + " 2000"), std::string::npos)
            << d.out;
    }
}

TEST_F(Compress, StatusPageShowsTheSettingsAndCounts) {
    // Makes at least one gzip answer, so the nonzero count checked at the end does not depend on
    // which tests ran before.
    const HttpResponse a = http_exchange(
        plain, request_text("GET", "/gz/data.json", "Accept-Encoding: gzip\r\n"));
    ASSERT_EQ(a.header("content-encoding"), "gzip");
    const HttpResponse r = http_exchange(plain, request_text("GET", "/_status"));
    ASSERT_EQ(r.status, 200);
    // Compared as literal text, so a changed default or a reordered field fails here.
    EXPECT_NE(r.body.find("\"compress\":{\"on\":true,\"levels\":{\"gzip\":5,\"br\":4,\"zstd\":3},"
                          "\"min_length\":1024,\"prefer\":[\"br\",\"zstd\",\"gzip\"]"),
              std::string::npos)
        << r.body;
    // The route list of /gz/, followed by the setting of /off/.
    EXPECT_NE(r.body.find("\"compress\":[\"gzip\"]"), std::string::npos);
    EXPECT_NE(r.body.find("\"compress\":\"off\""), std::string::npos);
    // The gateway is shared with the other tests, so no exact counts can be expected.
    EXPECT_TRUE(contains_pattern(r.body, "\"gzip\":{\"answers\":#,\"bytes_in\":#"));
    EXPECT_EQ(r.body.find("\"gzip\":{\"answers\":0,"), std::string::npos) << r.body;
}

// A fresh gateway starts its counters at zero, which makes exact values possible.
TEST(CompressMetrics, AnswersAndBytesPerCoding) {
    TestServer backend(serve);
    auto gw = start_program(
        "tarvel-gateway", {"--admin-listen", "127.0.0.1:0", "--compress", "on", "--route",
                           "/api/=http://127.0.0.1:" + std::to_string(backend.port())});
    const std::vector<uint16_t> ports = gw->listen_ports(2);
    ASSERT_EQ(ports.size(), 2u) << gw->err();
    // One gzip and two zstd answers, so counts booked under the wrong coding would show.
    for (const char *coding : {"gzip", "zstd", "zstd"}) {
        const HttpResponse r = http_exchange(
            ports[0], request_text("GET", "/api/data.json",
                                   std::string("Accept-Encoding: ") + coding + "\r\n"));
        ASSERT_EQ(r.header("content-encoding"), coding);
    }
    const HttpResponse m = http_exchange(ports[1], request_text("GET", "/metrics"));
    ASSERT_EQ(m.status, 200);
    EXPECT_NE(m.body.find("tarvel_compress_answers_total{coding=\"gzip\"} 1\n"), std::string::npos)
        << m.body;
    EXPECT_NE(m.body.find("tarvel_compress_answers_total{coding=\"zstd\"} 2\n"), std::string::npos);
    // A coding that was never used must still be listed, with the value 0.
    EXPECT_NE(m.body.find("tarvel_compress_answers_total{coding=\"br\"} 0\n"), std::string::npos);
    // Bytes in are counted before compression: two zstd answers make twice the JSON's size.
    const std::string in = "tarvel_compress_bytes_in_total{coding=\"zstd\"} " +
                           std::to_string(2 * json_body().size()) + "\n";
    EXPECT_NE(m.body.find(in), std::string::npos) << m.body;
    // The compressed size depends on the compressor, so only the presence of a number is checked.
    EXPECT_TRUE(contains_pattern(m.body, "tarvel_compress_bytes_out_total{coding=\"gzip\"} #"));
    expect_clean_exit(*gw);
}

// With --compress on the gateway's own files are compressed too, once: the
// second request of a form comes from the cache, a Range gets the file's
// own bytes, and --compress off leaves files as they are.
TEST(CompressFiles, FormsMadeOnceFromTheCache) {
    TempDir root;
    std::string js;
    // Stops at the first line that reaches 8000 bytes, well over the minimum length.
    for (int i = 0; js.size() < 8000; i++) js += "function f" + std::to_string(i) + "() { return 1; }\n";
    root.write("app.js", js);
    auto gw = start_program("tarvel-gateway", {"--admin-listen", "127.0.0.1:0", "--root",
                                               root.path(), "--compress", "on"});
    const std::vector<uint16_t> ports = gw->listen_ports(2);
    ASSERT_EQ(ports.size(), 2u) << gw->err();
    // Identical requests: the first has to compress the file, the second should find the result in
    // the cache.
    for (int i = 0; i < 2; i++) {
        const RunResult c = run_curl({"--compressed", "-H", "Accept-Encoding: gzip", "-D", "-",
                                      "http://127.0.0.1:" + std::to_string(ports[0]) + "/app.js"});
        ASSERT_EQ(c.status, 0) << c.err;
        const size_t end = c.out.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos);
        const std::string head = c.out.substr(0, end);
        EXPECT_NE(head.find("Content-Encoding: gzip"), std::string::npos) << head;
        EXPECT_NE(head.find("Vary: Accept-Encoding"), std::string::npos) << head;
        EXPECT_NE(head.find("-gzip\"\r\n"), std::string::npos) << head;  // the file's tag, coded
        EXPECT_EQ(c.out.substr(end + 4), js);
    }
    const HttpResponse ranged = http_exchange(
        ports[0], request_text("GET", "/app.js", "Accept-Encoding: gzip\r\nRange: bytes=0-9\r\n"));
    EXPECT_EQ(ranged.status, 206);
    EXPECT_EQ(ranged.header("content-encoding"), "");
    // Both ends of a byte range are included, so 0-9 is 10 bytes.
    EXPECT_EQ(ranged.body, js.substr(0, 10));
    const HttpResponse m = http_exchange(ports[1], request_text("GET", "/metrics"));
    // One miss and one hit from the two curl requests, so the Range request must have counted as
    // neither.
    EXPECT_NE(m.body.find("tarvel_files_compressed_misses_total 1\n"), std::string::npos) << m.body;
    EXPECT_NE(m.body.find("tarvel_files_compressed_hits_total 1\n"), std::string::npos) << m.body;
    expect_clean_exit(*gw);

    // No admin listener this time, so there is only one port to wait for.
    auto off = start_program("tarvel-gateway", {"--root", root.path()});
    const std::vector<uint16_t> p = off->listen_ports(1);
    ASSERT_EQ(p.size(), 1u) << off->err();
    const HttpResponse plain =
        http_exchange(p[0], request_text("GET", "/app.js", "Accept-Encoding: gzip\r\n"));
    EXPECT_EQ(plain.header("content-encoding"), "");
    // Without compression there is a single form of the file, and nothing for a cache to tell
    // apart.
    EXPECT_EQ(plain.header("vary"), "");
    EXPECT_EQ(plain.body, js);
    expect_clean_exit(*off);
}

}  // namespace
