// End-to-end tests of file serving, request limits and validation,
// keep-alive, pipelining, time-outs, signals and options. Each test runs
// against both programs: tarvel-http and tarvel-gateway with --root.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <stdio.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_process.h"

using namespace tarvel_test;

namespace {

// Turns off Nagle's algorithm, so a small send goes out without waiting for the acknowledgement of
// the one before it. The split-request test needs this for its two pieces to reach the server
// separately.
void set_nodelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Byte i of the file is the letter at place i of the alphabet, so the expected body of a range can
// be read off its numbers: bytes 0-4 are "abcde" and bytes 23-25 are "xyz". The length, 26, is
// repeated as a literal in the HEAD and range tests.
constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz";
// 2015-10-21 07:28:00 UTC
constexpr time_t kMtime = 1445412480;
// The same instant as kMtime in the form HTTP headers use. The two must change together: Site
// stamps files with the number, while the tests compare Last-Modified and build If-Modified-Since
// from the text.
constexpr std::string_view kMtimeText = "Wed, 21 Oct 2015 07:28:00 GMT";
// 8 MiB (8388608 bytes). The stop and cut-download tests rely on this not draining into socket
// buffers, so that a client which has read only the head still has a transfer in progress.
constexpr size_t kBigSize = 8 << 20;

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool is_imf_fixdate(const std::string &s) {
    // Names are compared by exact case, as HTTP dates require, and a weekday is accepted by its
    // form without being matched against the day of the month.
    static constexpr std::string_view kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static constexpr std::string_view kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The length test comes first because the fixed offsets below depend on it. The layout is
    // weekday 0-2, ", " 3-4, day 5-6, month 8-10, year 12-15, hour 17-18, minute 20-21, second
    // 23-24 and " GMT" from 25 to 28, which makes 29 characters.
    if (s.size() != 29 || s.substr(3, 2) != ", " || s.substr(25) != " GMT") return false;
    if (std::find(std::begin(kDays), std::end(kDays), s.substr(0, 3)) == std::end(kDays) ||
        std::find(std::begin(kMonthNames), std::end(kMonthNames), s.substr(8, 3)) ==
            std::end(kMonthNames))
        return false;
    // These are the digit places of day, year, hour, minute and second. The cast matters because
    // isdigit is undefined for negative values, which a plain char can hold when a header carries
    // a byte above 0x7f.
    for (size_t i : {5, 6, 12, 13, 14, 15, 17, 18, 20, 21, 23, 24})
        if (!isdigit(static_cast<unsigned char>(s[i]))) return false;
    return s[7] == ' ' && s[11] == ' ' && s[16] == ' ' && s[19] == ':' && s[22] == ':';
}

// A server-made answer: the status, a short text body naming it, a Date line.
void expect_server_answer(const HttpResponse &r, int code) {
    // A fatal assertion leaves only the function it stands in. On a wrong status the checks below
    // are skipped, but the calling test carries on after this helper.
    ASSERT_EQ(r.status, code) << r.head << r.body;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(is_imf_fixdate(r.header("date"))) << r.header("date");
    std::string status_line = r.head.substr(0, r.head.find("\r\n"));
    // sizeof counts the literal's closing NUL, so sizeof - 1 is 9, the length of "HTTP/1.1 ". From
    // "HTTP/1.1 404 Not Found" this leaves "404 Not Found", and the body must be that text plus a
    // newline.
    EXPECT_EQ(r.body, status_line.substr(sizeof "HTTP/1.1 " - 1) + "\n");
}

// The files every test serves. base/www is the root, so base/secret.txt sits
// just outside it.
struct Site {
    TempDir base;
    // A separate tree that the links below point into. Both secret files contain the word
    // "secret", which is what the tests search answers for to detect a byte from outside the root.
    TempDir outside;
    std::string root;

    Site() {
        root = base.file("www");
        base.write("secret.txt", "secret\n");
        outside.write("secret.txt", "secret\n");
        base.write("www/index.html", "<h1>home</h1>\n");
        base.write("www/style.css", "body{}\n");
        base.write("www/data.json", "{\"a\":1}\n");
        base.write("www/app.mjs", "export {};\n");
        // The extension is one without a type of its own, so this file also covers the
        // application/octet-stream fallback.
        base.write("www/letters.qqq", kLetters);
        base.write("www/hello world.txt", "spaced\n");
        // The name is the UTF-8 bytes E4 BD A0 E5 A5 BD followed by .txt. The test asks for it
        // percent-encoded, with upper-case digits in the first half and lower-case in the second,
        // so both hex forms must decode.
        base.write("www/\xe4\xbd\xa0\xe5\xa5\xbd.txt", "utf-8 name\n");
        base.write("www/sub/index.html", "sub index\n");
        // This directory has content but no index.html, so a request for "/noindex/" has no page
        // to send and must not turn into a listing with status 200.
        base.write("www/noindex/a.txt", "a\n");
        base.write("www/big.bin", std::string(kBigSize, 'b'));
        // One link leads straight to a file outside the root and the next to a whole directory
        // outside. They are different cases for the server: the last path component is the link in
        // the first, an intermediate one in the second.
        symlink(outside.file("secret.txt").c_str(), (root + "/link.txt").c_str());
        symlink(outside.path().c_str(), (root + "/linkdir").c_str());
        // The first entry is the access time, the second the modification time. Nanoseconds are
        // zero so the file's time is exactly the whole second that kMtimeText names. The other
        // files keep the time at which they were written.
        timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
        for (const char *f : {"index.html", "letters.qqq"})
            utimensat(AT_FDCWD, (root + "/" + f).c_str(), times, 0);
    }
};

// The parameter is the program's name. The served files are shared by the whole suite, while each
// test gets a process of its own: SetUp starts it, a test may replace it through start() with
// other options, and TearDown checks that whichever one is left in proc_ ends properly.
class ServerTest : public ::testing::TestWithParam<std::string> {
   protected:
    // Built once for the suite, because the 8 MiB file makes it costly to repeat. A test that
    // writes here must use a name no other test reads, as EtagFollowsTheFile does with
    // changing.txt.
    static void SetUpTestSuite() { site_ = new Site(); }
    static void TearDownTestSuite() {
        delete site_;
        site_ = nullptr;
    }

    void SetUp() override { start(); }
    void TearDown() override {
        if (proc_) expect_clean_exit(*proc_);
    }

    // (Re)starts the program under test on 127.0.0.1:0 with short time-outs.
    void start(std::vector<std::string> extra = {}) {
        // The running program is checked for a clean exit before it is replaced, so a shutdown
        // failure shows in the test that restarts and is not lost with the old process.
        if (proc_) expect_clean_exit(*proc_);
        proc_.reset();
        // The short time-outs keep the time-out tests quick, and their values are relied on below:
        // 500 ms for a request head and 1000 ms for an idle connection.
        std::vector<std::string> args = {"--root",    site_->root, "--header-timeout",    "500",
                                         "--workers", "4",         "--keepalive-timeout", "1000"};
        // A test's own options come after the defaults and may repeat them. The pinning test
        // passes --workers a second time and needs the later value to win over the 4 above.
        args.insert(args.end(), extra.begin(), extra.end());
        proc_ = start_program(GetParam(), args);
        port_ = proc_->port();
        // Port 0 means the program did not come up. The assertion ends start() only, so a test
        // that restarts the program goes on with its next line after the failure is recorded.
        ASSERT_NE(port_, 0) << proc_->err();
    }

    // The extra text is made of complete header lines, each with its own CRLF, such as "Range:
    // bytes=1-3\r\n".
    HttpResponse get(std::string_view target, std::string_view extra = "") {
        return http_exchange(port_, request_text("GET", target, extra));
    }

    // Static because it outlives the fixture objects, which GoogleTest creates anew for each test.
    // SetUpTestSuite and TearDownTestSuite own what it points to.
    static Site *site_;
    std::unique_ptr<Process> proc_;
    // This changes with each start(), since the program listens on a port the kernel picks. A
    // client has to be made after the restart it is meant for.
    uint16_t port_ = 0;
};

Site *ServerTest::site_ = nullptr;

TEST_P(ServerTest, ServesFilesWithTypeAndValidators) {
    // A null type means the content type is not checked in that row. Those rows are about finding
    // the file by its decoded name.
    struct Case {
        const char *target;
        int status;
        const char *type;
        std::string body;
    };
    // The rows cover three steps of turning a target into a file. The query is dropped, so
    // "/style.css?v=3&x=1" is style.css. Escapes are decoded, so %73 is "s" and %20 a space. A
    // target ending in a slash gets that directory's index.html.
    const Case cases[] = {
        {"/index.html", 200, "text/html; charset=utf-8", "<h1>home</h1>\n"},
        {"/style.css", 200, "text/css; charset=utf-8", "body{}\n"},
        {"/data.json", 200, "application/json", "{\"a\":1}\n"},
        {"/app.mjs", 200, "text/javascript", "export {};\n"},
        {"/letters.qqq", 200, "application/octet-stream", std::string(kLetters)},
        {"/style.css?v=3&x=1", 200, "text/css; charset=utf-8", "body{}\n"},
        {"/hello%20world.txt", 200, nullptr, "spaced\n"},
        {"/%E4%BD%A0%e5%a5%bd.txt", 200, nullptr, "utf-8 name\n"},
        {"/%73tyle.css", 200, "text/css; charset=utf-8", "body{}\n"},
        {"/", 200, "text/html; charset=utf-8", "<h1>home</h1>\n"},
        {"/sub/", 200, "text/html; charset=utf-8", "sub index\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        HttpResponse r = get(c.target);
        ASSERT_EQ(r.status, c.status) << r.head;
        if (c.type) {
            EXPECT_EQ(r.header("content-type"), c.type);
        }
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.header("content-length"), std::to_string(c.body.size()));
        EXPECT_EQ(r.header("accept-ranges"), "bytes");
        EXPECT_EQ(r.header("server"), "Tarvel/1.0");
        EXPECT_TRUE(is_imf_fixdate(r.header("last-modified"))) << r.header("last-modified");
        std::string etag = r.header("etag");
        // Only the closing quote and a minimum length are required here, so this check would take
        // a tag with or without the W/ prefix.
        EXPECT_TRUE(etag.size() >= 2 && etag.back() == '"') << etag;
        // No --cors-origin was given, so even the gateway, which accepts that option, must leave
        // the header out.
        EXPECT_FALSE(r.has("access-control-allow-origin"));
    }
    EXPECT_EQ(get("/index.html").header("last-modified"), kMtimeText);

    // HEAD: the same head, no body; the next response on the connection
    // shows that no body bytes were sent.
    HttpClient c(port_);
    // Both requests go out together. If the server sent the 26 bytes of the file after the HEAD
    // answer, they would stand where the next status line is expected and the second read would
    // not yield a 200 with the CSS body.
    ASSERT_TRUE(c.send(request_text("HEAD", "/letters.qqq") + request_text("GET", "/style.css")));
    // The argument tells the reader that no body follows. Without it the client would take
    // Content-Length: 26 at its word and swallow part of the next answer.
    HttpResponse head = c.read(true);
    ASSERT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), "26");
    EXPECT_EQ(head.header("etag"), get("/letters.qqq").header("etag"));
    HttpResponse next = c.read();
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, "body{}\n");
}

TEST_P(ServerTest, EtagFollowsTheFile) {
    site_->base.write("www/changing.txt", "one");
    std::string first = get("/changing.txt").header("etag");
    EXPECT_EQ(get("/changing.txt").header("etag"), first);
    // The new content differs in length as well (5 bytes against 3), so the tag has more than the
    // modification time to change by when both writes fall close together.
    site_->base.write("www/changing.txt", "three");
    HttpResponse r = get("/changing.txt");
    EXPECT_EQ(r.body, "three");
    EXPECT_NE(r.header("etag"), first);
}

TEST_P(ServerTest, AnswersErrorsItself) {
    struct Case {
        std::string request;
        int status;
    };
    // The bodies are declared empty for POST and PUT, so nothing is left on the connection to
    // interfere with the 405. In the last row a trailing slash after a plain file names a
    // directory that does not exist, hence 404 and not the file.
    const Case cases[] = {
        {request_text("GET", "/missing.html"), 404},
        {request_text("POST", "/index.html", "Content-Length: 0\r\n"), 405},
        {request_text("PUT", "/index.html", "Content-Length: 0\r\n"), 405},
        {request_text("DELETE", "/index.html"), 405},
        {request_text("OPTIONS", "/index.html"), 405},
        {request_text("GET", "/style.css/"), 404},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        HttpResponse r = http_exchange(port_, c.request);
        expect_server_answer(r, c.status);
        // A 405 must name the methods that are allowed. The order and spacing of the list are left
        // open by searching for the two names.
        if (c.status == 405) {
            EXPECT_NE(r.header("allow").find("GET"), std::string::npos) << r.head;
            EXPECT_NE(r.header("allow").find("HEAD"), std::string::npos) << r.head;
        }
    }
    HttpResponse r = get("/noindex/");
    // Either status is accepted; what counts is that a directory without an index is refused.
    EXPECT_TRUE(r.status == 403 || r.status == 404) << r.head;
}

TEST_P(ServerTest, DirectoryWithoutSlashRedirects) {
    for (const char *target : {"/sub", "/sub?x=1"}) {
        SCOPED_TRACE(target);
        HttpResponse r = get(target);
        EXPECT_TRUE(r.status == 301 || r.status == 308) << r.head;
        std::string loc = r.header("location");
        // The query is cut off first, then everything before "/sub", so both an absolute URL and a
        // bare path pass: "/sub/?x=1" becomes "/sub/". A Location without "/sub" makes find return
        // npos, and substr then throws, which also fails the test.
        EXPECT_EQ(loc.substr(0, loc.find('?')).substr(loc.find("/sub")), "/sub/") << loc;
    }
}

TEST_P(ServerTest, NeverLeavesTheRoot) {
    // The same escape is tried at different stages of decoding: plain dots, %2e for the dots, and
    // %2f for the slash, which turns one path segment into several once decoded. %00 decodes to
    // NUL, where a C string path would end, so "/index.html%00.css" must not be served as
    // index.html. The last two go out through links.
    const char *targets[] = {
        "/../secret.txt",
        "/%2e%2e/secret.txt",
        "/sub/%2e%2e/%2e%2e/secret.txt",
        "/sub/..%2f..%2fsecret.txt",
        "/%2e%2e%2fsecret.txt",
        "/index.html%00.css",
        "/%00",
        "/link.txt",
        "/linkdir/secret.txt",
    };
    for (const char *t : targets) {
        SCOPED_TRACE(t);
        HttpResponse r = get(t);
        EXPECT_TRUE(r.status == 400 || r.status == 403 || r.status == 404) << r.head;
        // Several targets contain the word themselves, so a refusal that echoed the path back
        // would fail here as well as one that leaked the file.
        EXPECT_EQ(r.body.find("secret"), std::string::npos);
    }
}

TEST_P(ServerTest, ConditionalRequests) {
    std::string etag = get("/index.html").header("etag");
    ASSERT_FALSE(etag.empty());
    // If-None-Match uses the weak comparison, in which W/"x" and "x" are equal. Building the weak
    // form by a plain prefix presumes the server's own tag is sent without W/.
    std::string weak = "W/" + etag;
    struct Case {
        std::string headers;
        int status;
    };
    // The file is dated 21 October 2015. An equal or later If-Modified-Since gives 304, an earlier
    // one 200, and a date that cannot be parsed is ignored, which also gives 200. In a list of
    // tags, one match is enough.
    const Case cases[] = {
        {"If-None-Match: " + etag + "\r\n", 304},
        {"If-None-Match: \"other\", " + etag + "\r\n", 304},
        {"If-None-Match: *\r\n", 304},
        {"If-None-Match: " + weak + "\r\n", 304},
        {"If-None-Match: \"other\"\r\n", 200},
        {"If-Modified-Since: " + std::string(kMtimeText) + "\r\n", 304},
        {"If-Modified-Since: Thu, 21 Jan 2016 07:28:00 GMT\r\n", 304},
        {"If-Modified-Since: Tue, 21 Oct 2014 07:28:00 GMT\r\n", 200},
        {"If-Modified-Since: not a date\r\n", 200},
        // If-None-Match decides; If-Modified-Since is then not looked at.
        {"If-None-Match: \"other\"\r\nIf-Modified-Since: " + std::string(kMtimeText) + "\r\n", 200},
        {"If-None-Match: " + etag + "\r\nIf-Modified-Since: Tue, 21 Oct 2014 07:28:00 GMT\r\n",
         304},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.headers);
        HttpClient cl(port_);
        ASSERT_TRUE(cl.send(request_text("GET", "/index.html", c.headers) +
                            request_text("GET", "/style.css")));
        HttpResponse r = cl.read();
        ASSERT_EQ(r.status, c.status) << r.head;
        // The tag is expected on the 304 as well as on the 200, so a client can go on using it for
        // its stored copy.
        EXPECT_EQ(r.header("etag"), etag);
        if (c.status == 200) {
            EXPECT_EQ(r.body, "<h1>home</h1>\n");
        }
        // A 304 carries no body: the next answer follows its head directly.
        EXPECT_EQ(cl.read().body, "body{}\n");
    }
}

TEST_P(ServerTest, ByteRanges) {
    struct Case {
        const char *range;
        int status;
        // Null where the answer is a plain 200, which must then carry no Content-Range header.
        const char *content_range;
        std::string body;
    };
    // With 26 bytes the last position is 25. "20-" runs to 25, "-3" starts at 26 - 3 = 23, and an
    // end of 100 is pulled back to 25. A start of 26 is one past the end, so nothing can be sent
    // and the answer is 416 with the size after the slash. Two ranges in one request get the whole
    // file.
    const Case cases[] = {
        {"bytes=0-4", 206, "bytes 0-4/26", "abcde"},
        {"bytes=20-", 206, "bytes 20-25/26", "uvwxyz"},
        {"bytes=-3", 206, "bytes 23-25/26", "xyz"},
        {"bytes=24-100", 206, "bytes 24-25/26", "yz"},
        {"bytes=25-25", 206, "bytes 25-25/26", "z"},
        {"bytes=26-", 416, "bytes */26", ""},
        {"bytes=30-40", 416, "bytes */26", ""},
        {"bytes=0-1,4-5", 200, nullptr, std::string(kLetters)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.range);
        HttpResponse r = get("/letters.qqq", std::string("Range: ") + c.range + "\r\n");
        ASSERT_EQ(r.status, c.status) << r.head;
        if (c.content_range) {
            EXPECT_EQ(r.header("content-range"), c.content_range);
        }
        // A 416 carries the server's own text and not file bytes, so the empty body in those rows
        // is not compared.
        if (c.status == 416) {
            expect_server_answer(r, 416);
        } else {
            EXPECT_EQ(r.body, c.body);
            EXPECT_EQ(r.header("accept-ranges"), "bytes");
        }
        if (c.status == 200) {
            EXPECT_FALSE(r.has("content-range"));
        }
    }
}

TEST_P(ServerTest, RefusesMalformedAndOversizedRequests) {
    std::string many_lines, big_head;
    // About 1100 bytes in total, far below 16 KiB, so it is the number of lines that trips the
    // limit here.
    for (int i = 0; i < 101; ++i) many_lines += "X-H" + std::to_string(i) + ": v\r\n";
    // The reverse case: only 20 lines, but 20170 bytes of them (10 of 1008 and 10 of 1009), which
    // is past 16384. It is the size that trips the limit.
    for (int i = 0; i < 20; ++i)
        big_head += "X-B" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
    struct Case {
        const char *name;
        std::string request;
        int status;
    };
    // The rows sit on both sides of several rules. A tab in a value is allowed while other control
    // bytes are not. Content-Length may be repeated if the values agree, but 1 and 2 together
    // leave the end of the body unclear. A chunk size may be followed by an extension after a
    // semicolon, but not by a second number.
    const Case cases[] = {
        {"target too long", request_text("GET", "/" + std::string(5000, 'a')), 414},
        {"101 header lines", request_text("GET", "/index.html", many_lines), 431},
        {"head over 16 KiB", request_text("GET", "/index.html", big_head), 431},
        {"absolute form", request_text("GET", "http://127.0.0.1/index.html"), 200},
        {"asterisk", request_text("GET", "*"), 400},
        {"control byte in target", request_text("GET", "/index\x01.html"), 400},
        {"DEL in target", request_text("GET", "/index\x7f.html"), 400},
        {"bad percent escape", request_text("GET", "/index%zz.html"), 400},
        {"space in name", request_text("GET", "/", "Bad Name: x\r\n"), 400},
        {"space before colon", request_text("GET", "/", "X-Bad : x\r\n"), 400},
        {"non-token name", request_text("GET", "/", "X(y): x\r\n"), 400},
        {"control byte in value", request_text("GET", "/", "X-V: a\x01z\r\n"), 400},
        {"NUL in value", request_text("GET", "/", std::string("X-V: a\0z\r\n", 9)), 400},
        {"bare CR in value", request_text("GET", "/", "X-V: a\rz\r\n"), 400},
        {"tab in value", request_text("GET", "/", "X-V: a\tz\r\n"), 200},
        {"length not digits", request_text("GET", "/", "Content-Length: abc\r\n"), 400},
        {"negative length", request_text("GET", "/", "Content-Length: -1\r\n"), 400},
        {"signed length", request_text("GET", "/", "Content-Length: +1\r\n"), 400},
        {"two lengths",
         request_text("GET", "/", "Content-Length: 1\r\nContent-Length: 2\r\n") + "ab", 400},
        {"same length twice",
         request_text("GET", "/", "Content-Length: 3\r\nContent-Length: 3\r\n") + "abc", 200},
        {"unknown coding", request_text("GET", "/", "Transfer-Encoding: gzip\r\n"), 501},
        {"chunk size and a stray number",
         request_text("GET", "/", "Transfer-Encoding: chunked\r\n") + "3 4\r\nabc\r\n0\r\n\r\n",
         400},
        {"chunk extensions",
         request_text("GET", "/", "Transfer-Encoding: chunked\r\n") +
             "3 ; a = \"b c\"\r\nabc\r\n0\r\n\r\n",
         200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HttpResponse r = http_exchange(port_, c.request);
        // Accepted requests return a file, so the shape of a server-made answer does not apply to
        // them.
        if (c.status == 200) {
            EXPECT_EQ(r.status, 200) << r.head;
        } else {
            expect_server_answer(r, c.status);
        }
    }
    // Still serving after all that.
    EXPECT_EQ(get("/index.html").status, 200);
}

TEST_P(ServerTest, KeepAliveAsRequestAndVersionAllow) {
    struct Case {
        const char *name;
        std::string request;
        bool stays_open;
    };
    // HTTP/1.1 keeps the connection unless told to close it, and HTTP/1.0 closes it unless asked
    // to keep it. The four rows are the default and the exception for each version.
    const Case cases[] = {
        {"1.1 default", request_text("GET", "/style.css"), true},
        {"1.1 close", request_text("GET", "/style.css", "Connection: close\r\n"), false},
        {"1.0 default", request_text("GET", "/style.css", "", "HTTP/1.0"), false},
        {"1.0 keep-alive",
         request_text("GET", "/style.css", "Connection: keep-alive\r\n", "HTTP/1.0"), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HttpClient cl(port_);
        ASSERT_TRUE(cl.send(c.request));
        HttpResponse r = cl.read();
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "body{}\n");
        if (c.stays_open) {
            EXPECT_NE(r.header("connection"), "close");
            // The header alone would not prove that the connection lives on, so the same request
            // is sent over it again and has to be answered.
            ASSERT_TRUE(cl.send(c.request));
            EXPECT_EQ(cl.read().body, "body{}\n");
        } else {
            EXPECT_EQ(r.header("connection"), "close");
            EXPECT_TRUE(cl.wait_closed(3000));
        }
    }
}

TEST_P(ServerTest, IdleKeepAliveConnectionIsClosed) {
    HttpClient cl(port_);
    ASSERT_TRUE(cl.send(request_text("GET", "/style.css")));
    ASSERT_EQ(cl.read().status, 200);
    // --keepalive-timeout is 1000 ms.
    EXPECT_TRUE(cl.wait_closed(5000));
}

// A client that sends its requests and then shuts down its sending side is
// answered and closed at once, not kept until the keep-alive time-out.
TEST_P(ServerTest, HalfClosedClientIsClosedAfterItsAnswers) {
    // With 30 seconds of keep-alive, a close within the 2 seconds allowed below cannot come from
    // the idle time-out and must come from the server noticing the end of input.
    start({"--keepalive-timeout", "30000"});
    for (int requests : {1, 2}) {
        SCOPED_TRACE(requests);
        HttpClient cl(port_);
        std::string raw;
        for (int i = 0; i < requests; ++i) raw += request_text("GET", "/style.css");
        ASSERT_TRUE(cl.send(raw));
        // This closes the sending direction alone. The server reads end of input, possibly while
        // it still owes answers, and the client can still receive them.
        ASSERT_EQ(shutdown(cl.fd(), SHUT_WR), 0);
        for (int i = 0; i < requests; ++i) ASSERT_EQ(cl.read().status, 200) << i;
        EXPECT_TRUE(cl.wait_closed(2000));
    }
}

TEST_P(ServerTest, PipelinedRequestsAnsweredInOrder) {
    HttpClient cl(port_);
    // The five requests differ in how their answers end: a body, none for HEAD, an error text and
    // a partial body. A mistake in the length of one would show up as a wrong start of the next.
    ASSERT_TRUE(cl.send(request_text("GET", "/style.css") + request_text("HEAD", "/index.html") +
                        request_text("GET", "/missing") + request_text("GET", "/data.json") +
                        request_text("GET", "/letters.qqq", "Range: bytes=0-2\r\n")));
    HttpResponse r = cl.read();
    EXPECT_EQ(r.body, "body{}\n");
    // This is the answer to the HEAD request, so the reader must be told that no body follows
    // despite its Content-Length.
    r = cl.read(true);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(cl.read().status, 404);
    EXPECT_EQ(cl.read().body, "{\"a\":1}\n");
    r = cl.read();
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, "abc");
}

TEST_P(ServerTest, ManyPipelinedAndTrickledRequests) {
    // Every fourth request, counting from the third, is for a missing file. Its 404 must neither
    // close the connection nor upset the order of the answers after it.
    const char *files[] = {"/style.css", "/data.json", "/missing", "/letters.qqq"};
    const char *bodies[] = {"body{}\n", "{\"a\":1}\n", "404 Not Found\n",
                            "abcdefghijklmnopqrstuvwxyz"};
    std::string all;
    for (int i = 0; i < 200; ++i) all += request_text("GET", files[i % 4]);
    HttpClient cl(port_);
    ASSERT_TRUE(cl.send(all));
    for (int i = 0; i < 200; ++i) {
        HttpResponse r = cl.read();
        ASSERT_EQ(r.body, bodies[i % 4]) << i;
    }
    // One byte per segment: the head is put together across reads.
    std::string req = request_text("GET", "/letters.qqq", "Range: bytes=1-3\r\n");
    // One millisecond per byte keeps the whole head well inside the 500 ms of --header-timeout,
    // which runs over the complete head.
    for (char ch : req) {
        ASSERT_TRUE(cl.send(std::string(1, ch)));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    HttpResponse r = cl.read();
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, "bcd");
}

// Requests that arrive in pieces, or behind the previous one, just as the
// server takes up the connection again: none is left unanswered.
TEST_P(ServerTest, SplitRequestsFromManyClientsAreNeverLost) {
    const char *files[] = {"/style.css", "/data.json", "/letters.qqq"};
    const std::string bodies[] = {"body{}\n", "{\"a\":1}\n", std::string(kLetters)};
    constexpr int kClients = 8, kRequests = 120;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kClients; ++t) {
        threads.emplace_back([&, t] {
            HttpClient cl(port_);
            set_nodelay(cl.fd());  // each piece leaves at once
            for (int i = 0; i < kRequests; ++i) {
                // The starting point shifts with the client number, so the eight clients ask for
                // different files at the same step, and two successive answers on one connection
                // differ. An answer that is lost or out of order is therefore noticed.
                const int k = (t + i) % 3;
                const std::string req = request_text("GET", files[k]);
                // The remainder lies between 0 and size - 2, so the cut lies between 1 and size -
                // 1 and neither piece is empty. With t = 2 and i = 3 the sum is 23, which puts the
                // cut at 24 for a request longer than 24 bytes. The position wanders through the
                // head as i grows.
                const size_t cut = 1 + static_cast<size_t>(i * 7 + t) % (req.size() - 1);
                if (!cl.send(req.substr(0, cut))) return;
                // A third of the requests pause between the pieces, from 50 microseconds for the
                // first client to 400 for the last, so the second piece arrives at varying moments
                // of the server's own work.
                if (i % 3 == 1) std::this_thread::sleep_for(std::chrono::microseconds(50 * (t + 1)));
                // True for 24 of the 120 rounds. The rest of this request and a complete second
                // one leave in a single send, so the server may read the second while it is busy
                // with the first.
                if (i % 5 == 4) {
                    // The next request rides behind this one.
                    const std::string next = request_text("GET", files[(k + 1) % 3]);
                    if (!cl.send(req.substr(cut) + next)) return;
                    if (cl.read(false, 5000).body != bodies[k]) return;
                    if (cl.read(false, 5000).body != bodies[(k + 1) % 3]) return;
                    good.fetch_add(2);
                    continue;
                }
                if (!cl.send(req.substr(cut))) return;
                if (cl.read(false, 5000).body != bodies[k]) return;
                good.fetch_add(1);
            }
        });
    }
    for (std::thread &th : threads) th.join();
    // Each client sends 120 requests and 24 riding behind them, so the sum is 8 * 144 = 1152. A
    // client returns at its first failed send or wrong body, which leaves the count short.
    EXPECT_EQ(good.load(), kClients * (kRequests + kRequests / 5));
}

TEST_P(ServerTest, RequestBodyIsNeverReadAsTheNextRequest) {
    // Bodies that look like requests themselves.
    const std::string inner = request_text("GET", "/data.json");
    std::string chunked = request_text("GET", "/style.css", "Transfer-Encoding: chunked\r\n");
    char size[16];
    // A chunk starts with its length in hexadecimal: 60 bytes of inner text would give "3c" and
    // CRLF.
    snprintf(size, sizeof size, "%zx\r\n", inner.size());
    // The CRLF after the inner text ends the chunk's data, and "0" with an empty line ends the
    // whole body. The real second request must begin right after that.
    chunked += size + inner + "\r\n0\r\n\r\n";
    struct Case {
        const char *name;
        std::string first;
        int status;
    };
    const Case cases[] = {
        {"refused POST",
         request_text("POST", "/index.html",
                      "Content-Length: " + std::to_string(inner.size()) + "\r\n") +
             inner,
         405},
        {"GET with a body",
         request_text("GET", "/style.css",
                      "Content-Length: " + std::to_string(inner.size()) + "\r\n") +
             inner,
         200},
        {"chunked GET", chunked, 200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HttpClient cl(port_);
        // The request hidden in the body is for data.json and the true second one for letters.qqq,
        // so the body of the next answer tells which of the two the server took up.
        ASSERT_TRUE(cl.send(c.first + request_text("GET", "/letters.qqq")));
        HttpResponse r = cl.read();
        EXPECT_EQ(r.status, c.status) << r.head;
        // Either the connection ends here or the next answer is the second
        // request's, never one for the body.
        HttpResponse next = cl.read(false, 3000);
        // Status 0 stands for no further answer. That is acceptable only if the server has in fact
        // closed the connection, which the other branch checks.
        if (next.status != 0) {
            EXPECT_EQ(next.body, kLetters);
        } else {
            EXPECT_TRUE(cl.wait_closed(1000));
        }
    }
}

TEST_P(ServerTest, SlowHeadGets408ThenClose) {
    // Stalled after part of the head.
    {
        HttpClient cl(port_);
        // The empty line that would end the head is missing, so the request stays incomplete.
        ASSERT_TRUE(cl.send("GET /index.html HTTP/1.1\r\nHost: x\r\n"));
        HttpResponse r = cl.read(false, 5000);
        expect_server_answer(r, 408);
        EXPECT_TRUE(cl.wait_closed(3000));
    }
    // A byte every 100 ms never completes the head: the time-out covers
    // the whole head, not each read.
    {
        HttpClient cl(port_);
        ASSERT_TRUE(cl.send("GET /index.html HTTP/1.1\r\nX-Slow: "));
        // An upper bound for the loop, ten times the header time-out, so a server that never
        // reacts fails the test without hanging it.
        int64_t deadline = monotonic_ms() + 5000;
        while (monotonic_ms() < deadline && cl.send("a")) {
            pollfd p{cl.fd(), POLLIN, 0};
            // The socket becomes readable when the answer or the close arrives. Sending stops
            // there, because more bytes to a connection the server has closed can provoke a reset,
            // and a reset can discard the 408 before it is read.
            if (poll(&p, 1, 100) > 0) break;
        }
        HttpResponse r = cl.read(false, 1000);
        expect_server_answer(r, 408);
    }
}

TEST_P(ServerTest, BodyOverLimitIs413) {
    // The limit holds for the body of a GET too, although serving a file has no use for one. 5000
    // bytes against 1000 is refused even though the file exists.
    start({"--max-body", "1000"});
    HttpResponse r =
        http_exchange(port_, request_text("GET", "/index.html", "Content-Length: 5000\r\n") +
                                 std::string(5000, 'x'));
    expect_server_answer(r, 413);
}

TEST_P(ServerTest, ListensOnIpv6AndSeveralAddresses) {
    if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback";
    start({"--listen", "[::1]:0"});
    auto ports = proc_->listen_ports(2);
    ASSERT_EQ(ports.size(), 2u) << proc_->out();
    EXPECT_NE(proc_->out().find("listening on [::1]:" + std::to_string(ports[1])),
              std::string::npos)
        << proc_->out();
    HttpClient v6(ports[1], true);
    ASSERT_TRUE(v6.send(request_text("GET", "/style.css")));
    EXPECT_EQ(v6.read().body, "body{}\n");
    EXPECT_EQ(get("/style.css").body, "body{}\n");
}

TEST_P(ServerTest, AccessLogLinePerRequest) {
    // By default a Combined Log Format line on standard error.
    ASSERT_EQ(get("/index.html?q=1").status, 200);
    EXPECT_TRUE(proc_->wait_err("\"GET /index.html?q=1 HTTP/1.1\" 200 ", 3000)) << proc_->err();
    EXPECT_TRUE(contains_pattern(proc_->err(), "127.0.0.1 - - [#/")) << proc_->err();

    // The logger's own form, as it has always been.
    start({"--access-log-format", "tarvel"});
    ASSERT_EQ(get("/index.html?q=1").status, 200);
    ASSERT_EQ(get("/missing").status, 404);
    // Each request may be logged by another worker, after its answer went out:
    // wait for both lines, not only the last one asked for.
    EXPECT_TRUE(proc_->wait_err("access 127.0.0.1 GET /missing 404 ", 3000)) << proc_->err();
    EXPECT_TRUE(proc_->wait_err("access 127.0.0.1 GET /index.html?q=1 200 ", 3000)) << proc_->err();
    std::string err = proc_->err();
    EXPECT_TRUE(contains_pattern(err, "access 127.0.0.1 GET /index.html?q=1 200 # #ms")) << err;
    EXPECT_TRUE(contains_pattern(err, "[INFO] access ")) << err;

    start({"--no-access-log"});
    ASSERT_EQ(get("/index.html").status, 200);
    // A missing line cannot be waited for. The program is stopped first, so whatever it was going
    // to write is in standard error before the search.
    ASSERT_TRUE(proc_->signal(SIGTERM));
    EXPECT_EQ(proc_->wait(10000), 0);
    EXPECT_EQ(proc_->err().find("GET /index.html"), std::string::npos) << proc_->err();
}

TEST_P(ServerTest, GracefulStopFinishesTransferInProgress) {
    // A connection that is open but has nothing under way must not hold up the stop. It is
    // expected to be closed by the time the process has ended.
    HttpClient idle(port_);
    ASSERT_TRUE(idle.send(request_text("GET", "/style.css")));
    ASSERT_EQ(idle.read().status, 200);

    HttpClient cl(port_);
    ASSERT_TRUE(cl.send(request_text("GET", "/big.bin")));
    // Only the head is read: the rest of the file is still on its way.
    HttpResponse head = cl.read(true);
    ASSERT_EQ(head.status, 200);
    ASSERT_TRUE(proc_->signal(SIGTERM));
    // The signal has been sent, yet the rest of the body must arrive in full: the right length and
    // nothing but 'b'.
    std::string body = cl.read_rest(20000);
    EXPECT_EQ(body.size(), kBigSize);
    EXPECT_EQ(body.find_first_not_of('b'), std::string::npos);
    EXPECT_EQ(proc_->wait(15000), 0) << proc_->err();
    EXPECT_TRUE(idle.wait_closed(1000));
    // New connections are refused once it has stopped.
    int fd = connect_local(port_);
    // A connection that did succeed is closed before the check, so the descriptor does not leak
    // when the test fails.
    if (fd >= 0) close(fd);
    EXPECT_LT(fd, 0);
}

TEST_P(ServerTest, DrainTimeOutBoundsTheStop) {
    // Half a second is all the transfer gets after the signal, so the stop must cut it off.
    start({"--drain-timeout", "500"});
    // A client that stops reading holds its transfer open.
    HttpClient cl(port_, false, 4096);
    ASSERT_TRUE(cl.send(request_text("GET", "/big.bin")));
    ASSERT_EQ(cl.read(true).status, 200);
    ASSERT_TRUE(proc_->signal(SIGTERM));
    // Cutting a transfer at the end of the drain time still counts as an orderly stop, with exit
    // code 0.
    EXPECT_EQ(proc_->wait(10000), 0) << proc_->err();
    std::string rest = cl.read_rest(5000);
    EXPECT_TRUE(cl.wait_closed(100));
    EXPECT_LT(rest.size(), kBigSize);
}

TEST_P(ServerTest, ConnectionsPastTheLimitAreClosed) {
    start({"--max-connections", "2"});
    // Both clients are served once before the third one connects. A connect can succeed in the
    // kernel before the program accepts it, so only an answer shows that a client has been
    // admitted and takes up one of the two places.
    HttpClient a(port_), b(port_);
    ASSERT_TRUE(a.send(request_text("GET", "/style.css")));
    ASSERT_EQ(a.read().status, 200);
    ASSERT_TRUE(b.send(request_text("GET", "/style.css")));
    ASSERT_EQ(b.read().status, 200);
    {
        HttpClient over(port_);
        // The result is ignored, because the server may have closed the connection already and a
        // failed send is as good as a successful one here.
        over.send(request_text("GET", "/style.css"));
        EXPECT_EQ(over.read(false, 3000).status, 0);
    }
    // The two admitted ones are still served; a freed slot is reused.
    ASSERT_TRUE(a.send(request_text("GET", "/style.css", "Connection: close\r\n")));
    EXPECT_EQ(a.read().status, 200);
    EXPECT_TRUE(a.wait_closed(3000));
    // The client can see the close before the server has counted the place as free, so the request
    // is repeated until it succeeds or 3 seconds have passed.
    EXPECT_TRUE(eventually([&] { return get("/style.css").status == 200; }, 3000));
}

TEST_P(ServerTest, SilentConnectionIsClosed) {
    HttpClient cl(port_);
    // --header-timeout is 500 ms; a 408 before the close is allowed.
    std::string got = cl.read_rest(5000);
    // rfind with position 0 looks only at the very start, so this asks whether the text begins
    // with that status line.
    EXPECT_TRUE(got.empty() || got.rfind("HTTP/1.1 408 ", 0) == 0) << got;
    EXPECT_TRUE(cl.wait_closed(100));
}

TEST_P(ServerTest, SigintStopsIdleServer) {
    ASSERT_TRUE(proc_->signal(SIGINT));
    EXPECT_EQ(proc_->wait(10000), 0) << proc_->err();
}

TEST_P(ServerTest, ConfigFileAndCommandLine) {
    TempDir dir;
    // The file mixes the forms the parser must take: a comment line, an empty line, an indented
    // comment, options with a value, and a switch with a comment behind it. Names are written
    // without the leading dashes.
    std::string conf = dir.write("tarvel.conf",
                                 "# test configuration\n"
                                 "\n"
                                 "root " +
                                     site_->root +
                                     "\n"
                                     "   # indented comment\n"
                                     "header-timeout 500\n"
                                     "no-access-log # keep stderr quiet\n");
    // The program that SetUp started has to go before proc_ is overwritten. start() is bypassed
    // because it would pass --root and the time-outs on the command line, and here they must come
    // from the file.
    expect_clean_exit(*proc_);
    proc_ = start_program(GetParam(), {"--config", conf});
    port_ = proc_->port();
    ASSERT_NE(port_, 0) << proc_->err();
    EXPECT_EQ(get("/style.css").body, "body{}\n");
    ASSERT_TRUE(proc_->signal(SIGTERM));
    EXPECT_EQ(proc_->wait(10000), 0);
    EXPECT_EQ(proc_->err().find("GET /style.css"), std::string::npos) << proc_->err();

    // A bad line in the file stops start-up like a bad option.
    std::string bad = dir.write("bad.conf", "root " + site_->root + "\nworkers many\n");
    RunResult r =
        run_command({program_path(GetParam()), "--listen", "127.0.0.1:0", "--config", bad});
    EXPECT_EQ(r.status, 2) << r.err;
}

// The CPU lists of the program's threads, from /proc.
std::vector<std::string> thread_cpu_lists(pid_t pid) {
    std::vector<std::string> lists;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    // Linux keeps one directory per thread here, the main thread's included. "Cpus_allowed_list:"
    // is 18 characters long, so the value is searched from offset 18 past the tab: a thread bound
    // to one CPU gives "3", an unbound one something like "0-7" or "0,2".
    for (const auto &task : std::filesystem::directory_iterator(dir)) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("Cpus_allowed_list:", 0) == 0)
                lists.push_back(line.substr(line.find_first_not_of(" \t", 18)));
    }
    return lists;
}

// One worker per allowed CPU: each worker keeps to a CPU of its own. Any
// other count leaves the placement to the kernel.
TEST_P(ServerTest, WorkersArePinnedWhenThereIsOnePerCpu) {
    cpu_set_t allowed;
    // The test reads its own CPU set. A child process inherits it, so this is also the number of
    // CPUs the program under test may use.
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    const int n = CPU_COUNT(&allowed);
    // With a single CPU an unbound thread would also list just one, and the two cases could not be
    // told apart. The upper bound limits how many workers are started.
    if (n < 2 || n > 64) GTEST_SKIP() << n << " CPUs";
    for (int workers : {n, n + 1}) {
        start({"--workers", std::to_string(workers)});
        ASSERT_EQ(get("/style.css").body, "body{}\n");
        std::set<std::string> single;
        int pinned = 0;
        for (const std::string &list : thread_cpu_lists(proc_->pid())) {
            // A dash or comma means more than one CPU, so this thread is not pinned. With at least
            // two CPUs allowed, that is the case for each thread that was left alone.
            if (list.find_first_of("-,") != std::string::npos) continue;
            pinned++;
            single.insert(list);
            EXPECT_TRUE(CPU_ISSET(std::stoi(list), &allowed)) << list;
        }
        if (workers == n) {
            // Exactly n threads are bound, so the threads that are not workers must stay unbound.
            // The set then shows that no two share a CPU.
            EXPECT_EQ(pinned, n);
            EXPECT_EQ(single.size(), static_cast<size_t>(n));
        } else {
            EXPECT_EQ(pinned, 0);
        }
    }
}

TEST_P(ServerTest, OptionsAndExitCodes) {
    std::string prog = program_path(GetParam());
    RunResult v = run_command({prog, "--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_NE(v.out.find(GetParam() + " 1.0.0"), std::string::npos) << v.out;
    RunResult h = run_command({prog, "--help"});
    EXPECT_EQ(h.status, 0);
    for (const char *opt : {"--listen", "--root", "--header-timeout", "--max-body", "--config"})
        EXPECT_NE((h.out + h.err).find(opt), std::string::npos) << opt;

    // Rows cover an unknown option, values of the wrong type or range, an address without a port,
    // a file that does not exist, and an option whose value is missing.
    const std::vector<std::vector<std::string>> bad = {
        {"--bogus"},
        {"--workers", "abc"},
        {"--workers", "0"},
        {"--listen", "127.0.0.1:99999"},
        {"--listen", "nohost"},
        {"--header-timeout", "-5"},
        {"--max-body", "lots"},
        {"--log-level", "loud"},
        {"--config", site_->base.file("missing.conf")},
        {"--header-timeout"},
    };
    for (const auto &args : bad) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        // These arguments are valid by themselves, so the appended ones are the sole cause of a
        // refusal. Appending also keeps the bare "--header-timeout" last, where no following
        // argument can be taken as its value.
        std::vector<std::string> argv = {prog, "--listen", "127.0.0.1:0", "--root", site_->root};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult r = run_command(argv);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        // The error must be exactly one line, with no usage text behind it.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// OPTIONS * asks the server itself (RFC 9110 section 9.3.7): 200 with the
// methods its files take, no body, and the connection goes on. No other
// method has that target.
TEST_P(ServerTest, OptionsAsteriskIsAnsweredByTheServer) {
    HttpClient cl(port_);
    // Sent twice on one connection to show that the first answer did not close it. The GET after
    // the loop then shows that ordinary requests still work there.
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(cl.send(request_text("OPTIONS", "*")));
        const HttpResponse r = cl.read();
        EXPECT_EQ(r.head.substr(0, r.head.find("\r\n")), "HTTP/1.1 200 OK") << r.head;
        EXPECT_EQ(r.header("allow"), "GET, HEAD");
        EXPECT_EQ(r.header("content-length"), "0");
        EXPECT_EQ(r.body, "");
    }
    ASSERT_TRUE(cl.send(request_text("GET", "/style.css")));
    EXPECT_EQ(cl.read().body, "body{}\n");
    const HttpResponse old = http_exchange(port_, request_text("OPTIONS", "*", "", "HTTP/1.0"));
    EXPECT_EQ(old.status, 200) << old.head;
    EXPECT_EQ(old.header("allow"), "GET, HEAD");
    for (const char *method : {"GET", "HEAD", "POST", "DELETE"}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(http_exchange(port_, request_text(method, "*"), std::string(method) == "HEAD")
                      .status,
                  400);
    }
    // The log writes the size of an empty body as "-" and not as 0.
    EXPECT_TRUE(proc_->wait_err("\"OPTIONS * HTTP/1.1\" 200 - ", 3000)) << proc_->err();
}

// A download that does not reach its end still has its access line: the
// status, the bytes that went out, and "cut" behind the user agent. The
// client that goes away, then the stop whose drain time ends a download.
TEST_P(ServerTest, CutDownloadsAreLoggedAsCut) {
    {
        HttpClient cl(port_, false, 4096);
        // The query does not affect which file is served. It marks this download, so that its line
        // can be found among the others in the log.
        ASSERT_TRUE(cl.send(request_text("GET", "/big.bin?gone", "User-Agent: leaver\r\n")));
        ASSERT_EQ(cl.read(true).status, 200);
    }  // closed with the rest unread
    ASSERT_TRUE(proc_->wait_err("\"GET /big.bin?gone HTTP/1.1\"", 5000)) << proc_->err();
    std::string line = combined_line(proc_->err(), "/big.bin?gone");
    EXPECT_NE(line.find("\" 200 "), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with("\"leaver\" cut")) << line;
    // The count must be that of the bytes sent before the cut: more than none, since the head had
    // arrived with the transfer under way, and less than the full file.
    EXPECT_GT(combined_bytes(line), 0) << line;
    EXPECT_LT(combined_bytes(line), static_cast<long long>(kBigSize)) << line;
    // A download that ends whole is not marked.
    ASSERT_EQ(get("/big.bin?whole").body.size(), kBigSize);
    ASSERT_TRUE(proc_->wait_err("\"GET /big.bin?whole HTTP/1.1\"", 3000)) << proc_->err();
    line = combined_line(proc_->err(), "/big.bin?whole");
    // Without a User-Agent header the last field is "-" in quotes, and the line must stop right
    // there, with no "cut" after it.
    EXPECT_TRUE(line.ends_with("\"-\"")) << line;
    EXPECT_EQ(combined_bytes(line), static_cast<long long>(kBigSize)) << line;

    for (const char *format : {"json", "combined"}) {
        SCOPED_TRACE(format);
        start({"--drain-timeout", "300", "--access-log-format", format});
        HttpClient cl(port_, false, 4096);
        ASSERT_TRUE(cl.send(request_text("GET", "/big.bin?stop")));
        ASSERT_EQ(cl.read(true).status, 200);
        ASSERT_TRUE(proc_->signal(SIGTERM));
        EXPECT_EQ(proc_->wait(10000), 0) << proc_->err();
        const std::string err = proc_->err();
        if (std::string(format) == "json") {
            const size_t at = err.find("\"target\":\"/big.bin?stop\"");
            ASSERT_NE(at, std::string::npos) << err;
            // Takes the text from the target up to the end of its line, so the status and the mark
            // are looked for in this request's object and not in another's.
            const std::string obj = err.substr(at, err.find('\n', at) - at);
            EXPECT_NE(obj.find("\"status\":200,"), std::string::npos) << obj;
            EXPECT_TRUE(obj.ends_with(",\"cut\":true}")) << obj;
        } else {
            line = combined_line(err, "/big.bin?stop");
            EXPECT_TRUE(line.ends_with("\"-\" cut")) << err;
            EXPECT_LT(combined_bytes(line), static_cast<long long>(kBigSize)) << line;
        }
        // This process has ended and its exit code has been checked. With proc_ empty, neither the
        // next start() nor TearDown tries to stop it a second time.
        proc_.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, ServerTest, ::testing::Values("tarvel-http", "tarvel-gateway"),
                         [](const ::testing::TestParamInfo<std::string> &p) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so the program names with their dashes cannot be used
                             // directly.
                             return p.param == "tarvel-http" ? std::string("Http")
                                                             : std::string("Gateway");
                         });

// Bytes whose every position differs from its neighbours, so a body cut short,
// padded or shifted never compares equal.
std::string pattern(size_t n, char seed) {
    std::string s(n, '\0');
    // Successive letters are 7 apart, modulo 26, so pattern(7, 4) is "ELSZGNU". A different seed
    // gives a different first letter, which keeps old and new content of a file distinguishable
    // from the first byte.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 7 + seed) % 26);
    return s;
}

// Files changed under a running server. One worker, so every request meets the
// open files that worker kept from the requests before; each test has a root
// of its own to change freely.
class FileChangeTest : public ::testing::TestWithParam<std::string> {
   protected:
    void SetUp() override {
        root_ = base_.file("www");
        base_.write("www/ok.txt", "ok\n");
        outside_.write("secret.txt", "secret outside\n");
        // It has the same name as the files the directory tests serve. When such a directory is
        // swapped for a link to this one, the path leads to a real file, and a server that
        // followed it would send the word "secret".
        outside_.write("f.txt", "secret outside dir\n");
        proc_ = start_program(GetParam(), {"--root", root_, "--workers", "1"});
        port_ = proc_->port();
        ASSERT_NE(port_, 0) << proc_->err();
    }
    void TearDown() override {
        if (proc_) expect_clean_exit(*proc_);
    }

    // One answer for method target, with GET /ok.txt right behind it on the
    // same connection: that one arriving intact shows the first answer's
    // framing held (no body longer or shorter than its Content-Length).
    HttpResponse fetch(const std::string &target, std::string_view method = "GET") {
        HttpClient cl(port_);
        // EXPECT is used because the function returns a value; the ASSERT macros compile only in
        // functions that return void.
        EXPECT_TRUE(cl.send(request_text(method, target) + request_text("GET", "/ok.txt")));
        HttpResponse r = cl.read(method == "HEAD");
        HttpResponse next = cl.read();
        // After a refusal the server may close the connection, so a missing second answer is
        // tolerated there. After a 200 or 206 it must arrive, and if it arrives at all it must be
        // correct.
        if (r.status == 200 || r.status == 206 || next.status != 0) {
            EXPECT_EQ(next.status, 200) << target << "\n" << r.head << next.head;
            EXPECT_EQ(next.body, "ok\n") << target;
        }
        return r;
    }

    // A 200 with exactly these bytes and a length that matches them.
    void expect_file(const std::string &target, const std::string &content) {
        HttpResponse r = fetch(target);
        ASSERT_EQ(r.status, 200) << target << "\n" << r.head;
        EXPECT_EQ(r.header("content-length"), std::to_string(content.size())) << target;
        EXPECT_EQ(r.body.size(), content.size()) << target;
        // Comparing inside EXPECT_TRUE keeps tens of thousands of bytes out of the failure
        // message; the target and the size check above say what went wrong.
        EXPECT_TRUE(r.body == content) << target;
    }

    // Refused, and none of the bytes outside the root.
    void expect_refused(const std::string &target) {
        HttpResponse r = fetch(target);
        EXPECT_TRUE(r.status == 403 || r.status == 404) << target << "\n" << r.head;
        EXPECT_EQ(r.body.find("secret"), std::string::npos) << target << "\n" << r.body;
    }

    std::string in_root(const std::string &rel) const { return root_ + "/" + rel; }

    // Members are destroyed in reverse order, so the process handle goes before the two
    // directories it was started on.
    TempDir base_;
    TempDir outside_;
    std::string root_;
    std::unique_ptr<Process> proc_;
    uint16_t port_ = 0;
};

TEST_P(FileChangeTest, ChangesToAServedFileShowAtOnce) {
    const std::string old_body = pattern(100, 1);
    const std::string big = pattern(40000, 2);  // past the one-write size
    struct Case {
        const char *name;
        std::string before;
        // Changes the file at path (full path; backup and temp names beside it).
        std::function<void(const std::string &path)> change;
        int status;  // 200, or 0 for refused (403 or 404, no outside bytes)
        std::string after;
        // Runs after the file is written but before it is first requested, for cases where a
        // second name must already exist when the server opens the file.
        std::function<void(const std::string &path)> prepare = nullptr;
    };
    // Truncates and refills the existing file, so the inode stays the same. A worker that keeps
    // the file open sees the new bytes through its old descriptor, and a length remembered from
    // before would be wrong.
    auto write_at = [](const std::string &p, const std::string &content) {
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        f.write(content.data(), static_cast<std::streamsize>(content.size()));
    };
    // The opposite of write_at: the name passes to a new inode in one step, while the old one
    // lives on in whoever has it open. Noticing this takes a look at the name, not at the open
    // file.
    auto replace_by_rename = [&](const std::string &p, const std::string &content) {
        write_at(p + ".new", content);
        ASSERT_EQ(rename((p + ".new").c_str(), p.c_str()), 0);
    };
    // rename acts on the link itself and does not follow it, so the served name turns from a file
    // into a symbolic link with no moment in between when it is missing.
    auto link_over = [](const std::string &target, const std::string &p) {
        ASSERT_EQ(symlink(target.c_str(), (p + ".lnk").c_str()), 0);
        ASSERT_EQ(rename((p + ".lnk").c_str(), p.c_str()), 0);
    };
    const std::string secret = outside_.file("secret.txt");
    // The file's second name, outside the root.
    auto alias_of = [&](const std::string &p) {
        // For ".../www/f8.txt" this is "alias-f8.txt" in the outside directory. It is used for a
        // hard link, which works only if both temporary directories are on the same file system.
        return outside_.file("alias-" + p.substr(p.rfind('/') + 1));
    };
    const Case cases[] = {
        {"deleted", old_body, [](const std::string &p) { ASSERT_EQ(unlink(p.c_str()), 0); }, 404,
         ""},
        {"renamed to another name in the root", old_body,
         [](const std::string &p) { ASSERT_EQ(rename(p.c_str(), (p + ".bak").c_str()), 0); }, 404,
         ""},
        {"replaced by rename", old_body,
         [&](const std::string &p) { replace_by_rename(p, "new content\n"); }, 200,
         "new content\n"},
        {"replaced by rename, old kept as a backup (as editors do)", old_body,
         [&](const std::string &p) {
             ASSERT_EQ(rename(p.c_str(), (p + "~").c_str()), 0);
             write_at(p, "edited\n");
         },
         200, "edited\n"},
        // The second name is there before the file is first served.
        {"replaced by rename, old linked under a second name", old_body,
         [&](const std::string &p) { replace_by_rename(p, "relinked\n"); }, 200, "relinked\n",
         [](const std::string &p) { ASSERT_EQ(link(p.c_str(), (p + ".old").c_str()), 0); }},
        {"rewritten in place, longer", old_body,
         [&](const std::string &p) { write_at(p, pattern(300, 3)); }, 200, pattern(300, 3)},
        {"rewritten in place, shorter", old_body,
         [&](const std::string &p) { write_at(p, pattern(7, 4)); }, 200, pattern(7, 4)},
        {"rewritten in place, emptied", old_body, [&](const std::string &p) { write_at(p, ""); },
         200, ""},
        {"rewritten in place, small to large", old_body,
         [&](const std::string &p) { write_at(p, big); }, 200, big},
        {"rewritten in place, large to small", big,
         [&](const std::string &p) { write_at(p, pattern(50, 5)); }, 200, pattern(50, 5)},
        // Through a name in a directory the server has no reason to look at.
        {"rewritten in place through a second link outside the root", old_body,
         [&](const std::string &p) { write_at(alias_of(p), pattern(60, 6)); }, 200,
         pattern(60, 6),
         [&](const std::string &p) { ASSERT_EQ(link(p.c_str(), alias_of(p).c_str()), 0); }},
        {"swapped for a link inside the root", old_body,
         [&](const std::string &p) { link_over(in_root("ok.txt"), p); }, 200, "ok\n"},
        {"deleted, then a link outside made", old_body,
         [&](const std::string &p) {
             ASSERT_EQ(unlink(p.c_str()), 0);
             ASSERT_EQ(symlink(secret.c_str(), p.c_str()), 0);
         },
         0, ""},
        {"swapped by rename for a link outside", old_body,
         [&](const std::string &p) { link_over(secret, p); }, 0, ""},
        {"swapped for a relative link out", old_body,
         [&](const std::string &p) { link_over("../../" + outside_.path() + "/secret.txt", p); }, 0,
         ""},
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a file name of its own, so what the worker kept open for one case cannot
        // influence the next.
        const std::string rel = "f" + std::to_string(i++) + ".txt";
        base_.write("www/" + rel, c.before);
        if (c.prepare) c.prepare(in_root(rel));
        // Twice: the second answer comes from the worker's open file.
        expect_file("/" + rel, c.before);
        expect_file("/" + rel, c.before);
        c.change(in_root(rel));
        if (c.status == 200) {
            // There is no waiting between the change and this request: the first answer after the
            // change must already be the new one.
            expect_file("/" + rel, c.after);
        } else if (c.status == 0) {
            expect_refused("/" + rel);
        } else {
            EXPECT_EQ(fetch("/" + rel).status, c.status);
        }
    }
}

TEST_P(FileChangeTest, LinksInsideTheRootServedOthersRefused) {
    base_.write("www/real/f.txt", "inside\n");
    const std::string secret = outside_.file("secret.txt");
    // The rule is where a link ends up, not how it is written: an absolute path, a relative one
    // and a link to a directory are all fine as long as they stay under the root.
    ASSERT_EQ(symlink(in_root("real/f.txt").c_str(), in_root("abs.txt").c_str()), 0);
    ASSERT_EQ(symlink("real/f.txt", in_root("rel.txt").c_str()), 0);
    ASSERT_EQ(symlink("real", in_root("dirlink").c_str()), 0);
    ASSERT_EQ(symlink(secret.c_str(), in_root("out.txt").c_str()), 0);
    ASSERT_EQ(symlink(outside_.path().c_str(), in_root("outdir").c_str()), 0);
    // At the file system's root ".." leads back to the root itself, so surplus steps do no harm
    // and the link reaches /etc/passwd however deep the temporary directory lies.
    ASSERT_EQ(symlink("../../../../../../../../../../../etc/passwd", in_root("up.txt").c_str()), 0);
    // The first pass makes the worker look the names up afresh, and the second meets whatever it
    // kept. The verdict must be the same both times.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        for (const char *t : {"/abs.txt", "/rel.txt", "/dirlink/f.txt", "/real/f.txt"}) {
            SCOPED_TRACE(t);
            expect_file(t, "inside\n");
        }
        for (const char *t : {"/out.txt", "/outdir/secret.txt", "/outdir/f.txt", "/up.txt"}) {
            SCOPED_TRACE(t);
            expect_refused(t);
        }
    }
}

// A change to a directory above a served file: the worker may serve the file
// it opened for up to a second (it reopens every file after that), but never
// bytes from outside the root, and the change shows within that second.
TEST_P(FileChangeTest, DirectorySwappedAfterUse) {
    struct Case {
        const char *name;
        std::function<void(const std::string &dir)> change;
        bool refused;
        std::string after;
    };
    const Case cases[] = {
        {"swapped for a link outside",
         [&](const std::string &d) {
             ASSERT_EQ(rename(d.c_str(), (d + ".old").c_str()), 0);
             ASSERT_EQ(symlink(outside_.path().c_str(), d.c_str()), 0);
         },
         true, ""},
        {"replaced by a new directory",
         [&](const std::string &d) {
             ASSERT_EQ(rename(d.c_str(), (d + ".old").c_str()), 0);
             // write takes a path relative to the base directory. Cutting the base path and its
             // slash turns "<base>/www/d1" into "www/d1", and the file is then created in a new
             // directory of the old name.
             base_.write(d.substr(base_.path().size() + 1) + "/f.txt", "new dir\n");
         },
         false, "new dir\n"},
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = "d" + std::to_string(i++);
        base_.write("www/" + dir + "/f.txt", "old dir\n");
        expect_file("/" + dir + "/f.txt", "old dir\n");
        expect_file("/" + dir + "/f.txt", "old dir\n");
        c.change(in_root(dir));
        bool shown = eventually(
            [&] {
                HttpResponse r = fetch("/" + dir + "/f.txt");
                // This runs at each attempt, not just the last, so a single answer with outside
                // bytes fails the test even if the later ones are right.
                EXPECT_EQ(r.body.find("secret"), std::string::npos) << r.body;
                if (c.refused) return r.status == 403 || r.status == 404;
                return r.status == 200 && r.body == c.after;
            },
            3000);
        EXPECT_TRUE(shown);
        if (c.refused) {
            expect_refused("/" + dir + "/f.txt");
        } else {
            expect_file("/" + dir + "/f.txt", c.after);
        }
    }
}

// A directory on the way to the file is swapped again and again for a link
// to a directory outside the root while clients fetch through it: an answer
// may find the file or not, but never carries a byte from outside.
TEST_P(FileChangeTest, DirectorySwappedForALinkOutsideWhileFetched) {
    base_.write("www/race/f.txt", "inside\n");
    const std::string dir = in_root("race"), link = in_root("race.link");
    ASSERT_EQ(symlink(outside_.path().c_str(), link.c_str()), 0);
    std::atomic<bool> done{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        const int64_t end = monotonic_ms() + 2000;
        while (monotonic_ms() < end) {
            // RENAME_EXCHANGE swaps the two names in one atomic step, so "race" exists at every
            // moment, as the real directory or as the link. A missing name would make the server's
            // task easier.
            if (renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0)
                swaps.fetch_add(1);
        }
        done.store(true);
    });
    std::vector<std::thread> clients;
    // A client counts an answer as found only with the exact inside content. A refusal is not
    // counted, and whatever remains, such as a dropped connection with status 0, lands in other
    // and must not happen.
    std::atomic<int> found{0}, outside{0}, other{0};
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&] {
            while (!done.load()) {
                HttpClient cl(port_);
                if (!cl.send(request_text("GET", "/race/f.txt"))) continue;
                HttpResponse r = cl.read();
                if (r.body.find("secret") != std::string::npos) outside.fetch_add(1);
                if (r.status == 200 && r.body == "inside\n")
                    found.fetch_add(1);
                else if (r.status != 403 && r.status != 404)
                    other.fetch_add(1);
            }
        });
    }
    // The swapper sets done when its 2 seconds are over, and the clients loop until they see it,
    // so they can be joined after it.
    swapper.join();
    for (std::thread &c : clients) c.join();
    EXPECT_EQ(outside.load(), 0);
    EXPECT_EQ(other.load(), 0);
    EXPECT_GT(found.load(), 0);
    // Without a minimum number of swaps the test could pass with hardly any race, for instance
    // where the file system does not support the exchange.
    EXPECT_GT(swaps.load(), 100);
}

TEST_P(FileChangeTest, UnreadableAfterUseIsRefusedWithinASecond) {
    // Permission bits do not stop the superuser from opening a file, so the 403 would not come
    // about.
    if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
    base_.write("www/locked.txt", "readable\n");
    expect_file("/locked.txt", "readable\n");
    expect_file("/locked.txt", "readable\n");
    ASSERT_EQ(chmod(in_root("locked.txt").c_str(), 0), 0);
    // The worker's open file stays readable until it is reopened, after a second.
    EXPECT_TRUE(eventually([&] { return fetch("/locked.txt").status == 403; }, 3000));
    // Asked once more to show that the refusal stays and the old open file is not used again.
    EXPECT_EQ(fetch("/locked.txt").status, 403);
}

TEST_P(FileChangeTest, BodiesAroundTheOneWriteSize) {
    // 16384 and 16385 bytes lie on either side of the limit up to which head and body go out in
    // one write. Both ways of sending must give the same kind of answer.
    const std::string at = pattern(16384, 6), over = pattern(16385, 7);
    base_.write("www/at.bin", at);
    base_.write("www/over.bin", over);
    for (int pass = 0; pass < 2; ++pass) {  // opened, then kept
        SCOPED_TRACE(pass);
        expect_file("/at.bin", at);
        expect_file("/over.bin", over);
        for (const auto &[t, len] : {std::pair{"/at.bin", 16384}, std::pair{"/over.bin", 16385}}) {
            SCOPED_TRACE(t);
            HttpResponse h = fetch(t, "HEAD");
            ASSERT_EQ(h.status, 200) << h.head;
            EXPECT_EQ(h.header("content-length"), std::to_string(len));
            EXPECT_TRUE(h.body.empty());
        }
    }
}

TEST_P(FileChangeTest, RangesOfSmallAndBoundaryFiles) {
    const std::string small = pattern(40, 8), over = pattern(16385, 9);
    base_.write("www/small.bin", small);
    base_.write("www/over.bin", over);
    struct Case {
        const char *target;
        const char *range;
        int64_t first, last, total;
    };
    // What is sent and what the file holds fall on different sides of 16384 here: bytes 1-16384
    // and 0-16383 of the 16385-byte file are both 16384 long. The last row is the short tail of 5
    // bytes, 16380 to 16384.
    const Case cases[] = {
        {"/small.bin", "bytes=3-9", 3, 9, 40},
        {"/small.bin", "bytes=-1", 39, 39, 40},
        {"/over.bin", "bytes=1-16384", 1, 16384, 16385},
        {"/over.bin", "bytes=0-16383", 0, 16383, 16385},
        {"/over.bin", "bytes=16380-", 16380, 16384, 16385},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + c.range);
        // The total doubles as the key to the file: 40 is the small one, 16385 the other. A new
        // file in the table needs its own branch here.
        const std::string &all = c.total == 40 ? small : over;
        for (int pass = 0; pass < 2; ++pass) {
            HttpClient cl(port_);
            ASSERT_TRUE(
                cl.send(request_text("GET", c.target, std::string("Range: ") + c.range + "\r\n") +
                        request_text("GET", "/ok.txt")));
            HttpResponse r = cl.read();
            ASSERT_EQ(r.status, 206) << r.head;
            EXPECT_EQ(r.header("content-range"), "bytes " + std::to_string(c.first) + "-" +
                                                     std::to_string(c.last) + "/" +
                                                     std::to_string(c.total));
            // Both ends are included, so 3-9 is 9 - 3 + 1 = 7 bytes.
            const size_t n = static_cast<size_t>(c.last - c.first + 1);
            EXPECT_EQ(r.header("content-length"), std::to_string(n));
            EXPECT_TRUE(r.body == all.substr(static_cast<size_t>(c.first), n));
            EXPECT_EQ(cl.read().body, "ok\n");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, FileChangeTest,
                         ::testing::Values("tarvel-http", "tarvel-gateway"),
                         [](const ::testing::TestParamInfo<std::string> &p) {
                             return p.param == "tarvel-http" ? std::string("Http")
                                                             : std::string("Gateway");
                         });

TEST(ServerCors, OnlyTheGatewayWritesTheOrigin) {
    // Declared before the process, so the files outlive it when the test ends.
    Site site;
    auto gw = start_program("tarvel-gateway",
                            {"--root", site.root, "--cors-origin", "https://app.example"});
    ASSERT_NE(gw->port(), 0) << gw->err();
    HttpResponse r = http_exchange(gw->port(), request_text("GET", "/style.css"));
    EXPECT_EQ(r.header("access-control-allow-origin"), "https://app.example");
    expect_clean_exit(*gw);

    // tarvel-http does not know this option and must refuse to start with exit code 2, the same as
    // for other bad arguments.
    RunResult http = run_command({program_path("tarvel-http"), "--listen", "127.0.0.1:0",
                                  "--cors-origin", "https://app.example"});
    EXPECT_EQ(http.status, 2) << http.err;
}

// The other tests speak HTTP through the helpers of this suite. curl is an independent client, so
// a misreading shared by server and helpers would show here.
TEST(ServerCurl, CurlSeesTheSameFile) {
    Site site;
    auto p = start_program("tarvel-http", {"--root", site.root});
    ASSERT_NE(p->port(), 0) << p->err();
    std::string base = "http://127.0.0.1:" + std::to_string(p->port());
    // curl discards the body and prints the status and the byte count, so the expected text is
    // "200 8388608".
    RunResult r =
        run_curl({"-o", "/dev/null", "-w", "%{http_code} %{size_download}", base + "/big.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("200 " + std::to_string(kBigSize)), std::string::npos) << r.out;
    // -r sends a Range header for bytes 2 to 4, which are "cde" in the alphabet file.
    RunResult ranged = run_curl({"-r", "2-4", base + "/letters.qqq"});
    EXPECT_EQ(ranged.out, "cde");
    expect_clean_exit(*p);
}

}  // namespace
