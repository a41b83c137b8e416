// Unit tests of the server core's internal helpers: head scanning and
// validation, the chunked decoder, target resolution, dates, validators and
// ranges, and option/config parsing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "http.h"
#include "server.h"
#include "server_internal.h"

namespace {

// Joins the request line, the header lines and the closing blank line. Each header line must bring
// its own CR LF, and an empty string gives a head without headers. Host is the default because
// HTTP/1.1 requests are refused without it.
std::string req(const std::string &line, const std::string &headers = "Host: x\r\n") {
    return line + "\r\n" + headers + "\r\n";
}

// Scans, parses and validates a whole head the way the server does.
int check(const std::string &head, server_request_info_t *info) {
    size_t start = 0, len = 0;
    // Gives 1 for a complete head, 0 when more bytes are needed, and otherwise the HTTP status to
    // refuse with. start lies after leading blank lines, so parsing and validation work on the
    // part from start to len.
    int s = server_scan_head(head.data(), head.size(), &start, &len);
    // An incomplete head becomes -1, because 0 is what validation returns for an accepted request.
    if (s != 1) return s == 0 ? -1 : s;
    http_request_t r;
    int pr = http_parse_request(head.data() + start, len - start, &r);
    // A head that does not parse is still handed on, as null beside the raw text, so that the
    // validator chooses the status.
    return server_validate_request(pr >= 0 ? &r : nullptr, head.data() + start, len - start, info);
}

// Holds the limits and the refusals of the validator. Status 0 means accepted, -1 incomplete, and
// other values are the HTTP status sent back.
TEST(ServerValidate, StatusTable) {
    std::string lines33;
    // Makes the lines X-0 to X-32. The "32 lines" case takes them from X-2 on, which is 31 lines,
    // and Host makes 32, the most that is accepted. The case with all 33 has no Host either, yet
    // expects 431, so the count is reported ahead of the missing header.
    for (int i = 0; i < 33; i++) lines33 += "X-" + std::to_string(i) + ": v\r\n";
    // "/" and 4094 letters make a target of 4095 bytes, the longest accepted; one more gives 414.
    // The NUL case passes the length 17 explicitly, since a plain C string would end at the NUL. A
    // bare CR is refused even while the head is unfinished, where otherwise more bytes would be
    // awaited. Two equal Content-Length lines are accepted, two different ones are not, as they
    // leave the end of the body in doubt.
    struct Case {
        const char *name;
        std::string head;
        int status;
    } cases[] = {
        {"plain", req("GET /a HTTP/1.1"), 0},
        {"leading blank line", "\r\n" + req("GET /a HTTP/1.1"), 0},
        {"bare LF lines", "GET /a HTTP/1.1\nHost: x\n\n", 0},
        {"incomplete", "GET /a HTTP/1.1\r\nHost: x\r\n", -1},
        {"absolute form", req("GET http://x/a HTTP/1.1"), 400},
        {"asterisk", req("OPTIONS * HTTP/1.1"), 400},
        {"control in target", req("GET /a\x01 HTTP/1.1"), 400},
        {"two blanks", req("GET  /a HTTP/1.1"), 400},
        {"no version", req("GET /a"), 400},
        {"bad version", req("GET /a HTTP/x.1"), 400},
        {"version 2", req("GET /a HTTP/2.0"), 505},
        {"unknown method", req("PATCH /a HTTP/1.1"), 501},
        {"lower-case method", req("get /a HTTP/1.1"), 501},
        {"target 4095", req("GET /" + std::string(4094, 'a') + " HTTP/1.1"), 0},
        {"target 4096", req("GET /" + std::string(4095, 'a') + " HTTP/1.1"), 414},
        {"32 lines", req("GET / HTTP/1.1", "Host: x\r\n" + lines33.substr(lines33.find("X-2:"))),
         0},
        {"33 lines", req("GET / HTTP/1.1", lines33), 431},
        {"head over 16 KiB",
         req("GET / HTTP/1.1", "Host: x\r\nX: " + std::string(16400, 'v') + "\r\n"), 431},
        {"name with blank", req("GET / HTTP/1.1", "Host: x\r\nX Y: 1\r\n"), 400},
        {"blank before colon", req("GET / HTTP/1.1", "Host: x\r\nX : 1\r\n"), 400},
        {"folded line", req("GET / HTTP/1.1", "Host: x\r\nX: 1\r\n 2\r\n"), 400},
        {"no colon", req("GET / HTTP/1.1", "Host: x\r\nXY\r\n"), 400},
        {"NUL in value", req("GET / HTTP/1.1", std::string("Host: x\r\nX: a\0b\r\n", 17)), 400},
        {"bare CR in value", req("GET / HTTP/1.1", "Host: x\r\nX: a\rb\r\n"), 400},
        {"bare CR, head unfinished", "GET / HTTP/1.1\r\nX: a\rb\r\n", 400},
        {"DEL in value", req("GET / HTTP/1.1", "Host: x\r\nX: a\x7f\r\n"), 400},
        {"tab in value", req("GET / HTTP/1.1", "Host: x\r\nX: a\tb\r\n"), 0},
        {"length letters", req("POST / HTTP/1.1", "Host: x\r\nContent-Length: 1a\r\n"), 400},
        {"length sign", req("POST / HTTP/1.1", "Host: x\r\nContent-Length: +1\r\n"), 400},
        {"length list", req("POST / HTTP/1.1", "Host: x\r\nContent-Length: 1, 1\r\n"), 400},
        {"two lengths",
         req("POST / HTTP/1.1", "Host: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n"), 400},
        {"same length twice",
         req("POST / HTTP/1.1", "Host: x\r\nContent-Length: 2\r\nContent-Length: 2\r\n"), 0},
        {"chunked", req("POST / HTTP/1.1", "Host: x\r\nTransfer-Encoding: Chunked\r\n"), 0},
        {"gzip coding", req("POST / HTTP/1.1", "Host: x\r\nTransfer-Encoding: gzip\r\n"), 501},
        {"chunked twice",
         req("POST / HTTP/1.1",
             "Host: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"),
         501},
        {"chunked and length",
         req("POST / HTTP/1.1", "Host: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n"),
         400},
        {"chunked in 1.0", req("POST / HTTP/1.0", "Transfer-Encoding: chunked\r\n"), 400},
        {"1.1 without Host", req("GET / HTTP/1.1", ""), 400},
        {"two Hosts", req("GET / HTTP/1.1", "Host: a\r\nHost: b\r\n"), 400},
        {"1.0 without Host", req("GET / HTTP/1.0", ""), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server_request_info_t info;
        EXPECT_EQ(check(c.head, &info), c.status);
    }
}

TEST(ServerValidate, InfoFields) {
    // A length of -1 means that no Content-Length was given, which is also the case for a chunked
    // body. Without a Connection header 1.1 keeps the connection and 1.0 does not. The header's
    // words are compared without regard to case, and "close" counts anywhere in the list.
    struct Case {
        std::string head;
        bool keep;
        int64_t length;
        bool chunked, expect;
    } cases[] = {
        {req("GET / HTTP/1.1"), true, -1, false, false},
        {req("GET / HTTP/1.1", "Host: x\r\nConnection: keep-alive, Close\r\n"), false, -1, false,
         false},
        {req("GET / HTTP/1.1", "Host: x\r\nConnection: Upgrade\r\n"), true, -1, false, false},
        {req("GET / HTTP/1.0", ""), false, -1, false, false},
        {req("GET / HTTP/1.0", "Connection: Keep-Alive\r\n"), true, -1, false, false},
        {req("POST / HTTP/1.1", "Host: x\r\nContent-Length: 12 \r\nExpect: 100-continue\r\n"), true,
         12, false, true},
        {req("POST / HTTP/1.1", "Host: x\r\nTransfer-Encoding: chunked\r\n"), true, -1, true,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.head);
        server_request_info_t info;
        ASSERT_EQ(check(c.head, &info), 0);
        EXPECT_EQ(info.keep_alive, c.keep);
        EXPECT_EQ(info.content_length, c.length);
        EXPECT_EQ(info.chunked, c.chunked);
        EXPECT_EQ(info.expect_continue, c.expect);
    }
    server_request_info_t info;
    const std::string head =
        req("GET / HTTP/1.1", "Host: x\r\nRange:  bytes=1-2 \r\nIf-None-Match: \"a\"\r\n");
    ASSERT_EQ(check(head, &info), 0);  // the views point into head
    // The blanks around a value are not part of it, but the quotes of an entity tag are.
    EXPECT_EQ(info.range, "bytes=1-2");
    EXPECT_EQ(info.if_none_match, "\"a\"");
}

// Decodes in pieces split at `split`, through an output block of out_cap.
int decode_split(const std::string &in, size_t split, size_t out_cap, uint64_t limit,
                 std::string *out, size_t *consumed) {
    server_chunked_t d;
    // The limit applies to the decoded bytes of the whole body, not to a single chunk.
    server_chunked_init(&d, limit);
    std::vector<char> block(out_cap);
    size_t pos = 0;
    out->clear();
    int r = SERVER_CHUNKED_MORE;
    // Feeds the bytes before the split and then the rest, with the same decoder state. A split of
    // 0 or of the full length makes one of the two rounds empty, which amounts to feeding
    // everything at once.
    for (size_t end : {split, in.size()}) {
        while (pos < end) {
            size_t used = 0, produced = 0;
            // One call may stop with input left because the output block is full, so both counts
            // are needed: used moves the input on and produced says how much of the block to keep.
            r = server_chunked_decode(&d, in.data() + pos, end - pos, block.data(), block.size(),
                                      &used, &produced);
            pos += used;
            out->append(block.data(), produced);
            // Stops at the end of the body or at an error, with consumed at the place the decoder
            // reached, even if input remains.
            if (r != SERVER_CHUNKED_MORE) {
                *consumed = pos;
                return r;
            }
            // No progress means that the decoder waits for more input; without this check the loop
            // would never end.
            if (used == 0 && produced == 0) break;
        }
    }
    *consumed = pos;
    return r;
}

TEST(ServerChunked, EverySplitPointAndOutputSize) {
    // The sizes are hexadecimal: 5 for "hello", B (11) for ", chunked w" and 4 for "orld", 20
    // bytes in all. The extension, the blank after a size and the trailer line must be accepted
    // without reaching the output.
    const std::string body =
        "5;ext=1\r\nhello\r\nB\r\n, chunked w\r\n4 \r\norld\r\n0\r\nX-T: 1\r\n\r\n";
    const std::string next = "GET / HTTP/1.1\r\n";
    const std::string in = body + next;
    // An output of 1 byte makes the decoder stop and resume within a chunk's data, while the
    // splits make it resume within size lines, line ends and the trailer.
    for (size_t out_cap : {1, 3, 64}) {
        for (size_t split = 0; split <= in.size(); split++) {
            SCOPED_TRACE("split " + std::to_string(split) + " out " + std::to_string(out_cap));
            std::string out;
            size_t consumed = 0;
            ASSERT_EQ(decode_split(in, split, out_cap, 1 << 20, &out, &consumed),
                      SERVER_CHUNKED_DONE);
            EXPECT_EQ(out, "hello, chunked world");
            EXPECT_EQ(consumed, body.size());  // the next request stays unread
        }
    }
}

TEST(ServerChunked, RefusesMalformedAndOversized) {
    // The limit is 10 decoded bytes. "b" announces 11 and is refused before any data arrives; 6
    // and 5 are each allowed but add up to 11; "a" is exactly 10 and passes. Sixteen f digits must
    // give "too large", so the sum must not wrap around. The 17-digit size has the value 10 but is
    // refused for its number of digits.
    struct Case {
        const char *name;
        std::string in;
        int result;
    } cases[] = {
        {"no size", "\r\nabc\r\n0\r\n\r\n", SERVER_CHUNKED_BAD},
        {"not hex", "g\r\n", SERVER_CHUNKED_BAD},
        {"bare LF after size", "3\nabc\r\n0\r\n\r\n", SERVER_CHUNKED_BAD},
        {"data longer than size", "3\r\nabcd\r\n0\r\n\r\n", SERVER_CHUNKED_BAD},
        {"17 hex digits", "0000000000000000a\r\n", SERVER_CHUNKED_BAD},
        {"control in extension", "3;\x01\r\n", SERVER_CHUNKED_BAD},
        {"bare CR in trailer", "0\r\nX: a\rb\r\n\r\n", SERVER_CHUNKED_BAD},
        {"over the limit", "b\r\n", SERVER_CHUNKED_TOO_LARGE},
        {"sum over the limit", "6\r\nabcdef\r\n5\r\n", SERVER_CHUNKED_TOO_LARGE},
        {"huge size", "ffffffffffffffff\r\n", SERVER_CHUNKED_TOO_LARGE},
        {"exactly the limit", "a\r\n0123456789\r\n0\r\n\r\n", SERVER_CHUNKED_DONE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        size_t consumed;
        // A split at the full length feeds the input in one piece, so the result does not depend
        // on where pieces end.
        EXPECT_EQ(decode_split(c.in, c.in.size(), 64, 10, &out, &consumed), c.result);
    }
}

// Found by fuzzing: a size line of more than 16 digits returned without
// telling what had been consumed and produced, leaving the caller's counts
// unset.
TEST(ServerChunked, ReportsProgressOnEveryResult) {
    // A good chunk of 2 bytes, followed by a size line of 17 zeros.
    const std::string in = "2\r\nab\r\n00000000000000000\r\n";
    server_chunked_t d;
    server_chunked_init(&d, 1024);
    char out[64];
    // Values that no correct call could report here, so an output left untouched is noticed.
    size_t used = 12345, produced = 12345;
    EXPECT_EQ(server_chunked_decode(&d, in.data(), in.size(), out, sizeof out, &used, &produced),
              SERVER_CHUNKED_BAD);
    // The chunk decoded before the bad line is still delivered and counted.
    EXPECT_EQ(produced, 2u);
    EXPECT_EQ(std::string(out, 2), "ab");
    // The zeros start at offset 7, after "2", "ab" and their line ends. Sixteen digits are taken,
    // so used is 23 and points at the seventeenth.
    EXPECT_EQ(used, in.find("0000") + 16);  // the byte that made it bad is not consumed
}

TEST(ServerPaths, DecodeTarget) {
    // The query is cut off before dots are resolved, so ".." in it has no effect. Percent codes
    // are decoded first, so "%2e%2e" climbs like "..": "/a/%2e%2e/b" gives "/b". A path that
    // climbs above the root gets 400 and is not clamped to "/". slash tells that the target named
    // a directory, by a final slash or a final "..", since the decoded path itself no longer ends
    // in one.
    struct Case {
        const char *target;
        int status;
        const char *path;
        bool slash;
    } cases[] = {
        {"/", 0, "/", true},
        {"/a/b.txt?x=1/../..", 0, "/a/b.txt", false},
        {"/a//./b/", 0, "/a/b", true},
        {"/a/b/..", 0, "/a", true},
        {"/a%20b", 0, "/a b", false},
        {"/a%2Fb", 0, "/a/b", false},
        {"/a/%2e%2e/b", 0, "/b", false},
        {"/..", 400, "", false},
        {"/a/../../etc/passwd", 400, "", false},
        {"/%2e%2e/etc", 400, "", false},
        {"/a%00b", 400, "", false},
        {"/a%zz", 400, "", false},
        {"/a%4", 400, "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        char out[4096];
        bool slash = false;
        ASSERT_EQ(server_decode_target(c.target, out, sizeof out, &slash), c.status);
        if (c.status == 0) {
            EXPECT_STREQ(out, c.path);
            EXPECT_EQ(slash, c.slash);
        }
    }
}

// Works on a real directory tree, because the symlink cases need links that the file system can
// follow. The root is a subdirectory of base_, which leaves room for files just outside it.
class ResolveTest : public ::testing::Test {
   protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tarvel-core-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        root_ = base_ + "/www";
        ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root_ + "/d").c_str(), 0755), 0);
        write(root_ + "/d/f.txt");
        write(base_ + "/secret.txt");
        write(base_ + "/www2");  // shares the root's name as a prefix
        // A relative link is resolved from the directory that holds it, so this one leads out of
        // the root to base_.
        ASSERT_EQ(symlink("../secret.txt", (root_ + "/out").c_str()), 0);
        ASSERT_EQ(symlink("d/f.txt", (root_ + "/in").c_str()), 0);
        ASSERT_EQ(symlink("../www2", (root_ + "/sibling").c_str()), 0);
    }
    void TearDown() override {
        // Removes base_ and not just the root, as the files outside the root belong to the test
        // too. rm does not follow the symlinks it deletes.
        std::string cmd = "rm -rf '" + base_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    static void write(const std::string &p) {
        FILE *f = std::fopen(p.c_str(), "w");
        // A failed ASSERT returns only from this helper; SetUp goes on, but the test is marked as
        // failed.
        ASSERT_NE(f, nullptr);
        std::fputs("x", f);
        std::fclose(f);
    }
    std::string base_, root_;
};

TEST_F(ResolveTest, StaysInsideTheRoot) {
    // A link is judged by where it ends: "/in" stays below the root and gives the path of its
    // target, while "/out" gets 403. "/sibling" ends at a path that begins with the root's path as
    // text, so a plain prefix comparison would let it through; the match has to end at a path
    // separator. A file used as a directory counts as missing.
    struct Case {
        const char *decoded;
        int status;
        std::string resolved;
    } cases[] = {
        {"/d/f.txt", 0, root_ + "/d/f.txt"},
        {"/in", 0, root_ + "/d/f.txt"},
        {"/", 0, root_},
        {"/out", 403, ""},
        {"/sibling", 403, ""},
        {"/missing", 404, ""},
        {"/d/f.txt/x", 404, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.decoded);
        char out[4096];
        ASSERT_EQ(server_resolve_path(root_.c_str(), c.decoded, out, sizeof out), c.status);
        if (c.status == 0) {
            EXPECT_EQ(out, c.resolved);
        }
    }
}

TEST(ServerDates, FormatAndParseTheThreeForms) {
    char buf[32];
    // 29 is the length of the text without its terminating zero, which the 32 bytes of buf also
    // have to hold.
    ASSERT_EQ(server_format_http_date(784111777, buf), 29);
    EXPECT_STREQ(buf, "Sun, 06 Nov 1994 08:49:37 GMT");
    server_format_http_date(0, buf);
    EXPECT_STREQ(buf, "Thu, 01 Jan 1970 00:00:00 GMT");
    // 2000 is a leap year although it is divisible by 100, because it is also divisible by 400.
    server_format_http_date(951782400, buf);  // leap day
    EXPECT_STREQ(buf, "Tue, 29 Feb 2000 00:00:00 GMT");
    int64_t t = 0;
    // The three forms that HTTP/1.1 recipients must accept. The second has a two-digit year, where
    // 94 has to become 1994, and the third pads the day with a blank instead of a zero.
    for (const char *s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                          "Sun Nov  6 08:49:37 1994"}) {
        SCOPED_TRACE(s);
        ASSERT_TRUE(server_parse_http_date(s, &t));
        EXPECT_EQ(t, 784111777);
    }
    // An unknown month, an hour above 23 or a zone other than GMT makes the whole date invalid;
    // nothing is guessed or corrected.
    for (const char *s : {"", "yesterday", "Sun, 06 Foo 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 25:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 UTC"}) {
        SCOPED_TRACE(s);
        EXPECT_FALSE(server_parse_http_date(s, &t));
    }
}

TEST(ServerFiles, RangeTable) {
    // For a file of 100 bytes, with last counted as part of the range. "bytes=-10" asks for the
    // final ten: 100 - 10 = 90, so 90 to 99. A suffix longer than the file starts at 0, and an end
    // past the file is cut to 99. 416 is for a well-formed range that holds no byte of the file;
    // 200 means that the header is ignored and the whole file is sent, as for bad syntax, other
    // units and lists of ranges.
    struct Case {
        const char *value;
        int status;
        int64_t first, last;
    } cases[] = {
        {"bytes=0-9", 206, 0, 9},     {"bytes=5-", 206, 5, 99},      {"bytes=-10", 206, 90, 99},
        {"bytes=-500", 206, 0, 99},   {"bytes=90-500", 206, 90, 99}, {"BYTES = 1-1", 200, 0, 0},
        {"Bytes=1-1", 206, 1, 1},     {"bytes=100-", 416, 0, 0},     {"bytes=-0", 416, 0, 0},
        {"bytes=0-1,5-6", 200, 0, 0}, {"bytes=5-1", 200, 0, 0},      {"items=0-1", 200, 0, 0},
        {"bytes=a-b", 200, 0, 0},     {"bytes=", 200, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        int64_t first = 0, last = 0;
        ASSERT_EQ(server_parse_range(c.value, 100, &first, &last), c.status);
        // The bounds mean something only with 206; the zeros in the other rows are fillers.
        if (c.status == 206) {
            EXPECT_EQ(first, c.first);
            EXPECT_EQ(last, c.last);
        }
    }
    int64_t f, l;
    EXPECT_EQ(server_parse_range("bytes=-5", 0, &f, &l), 416);  // nothing to give of an empty file
}

TEST(ServerFiles, ConditionalOrder) {
    const std::string etag = "\"abc\"";
    const int64_t mtime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
    const char *at = "Sun, 06 Nov 1994 08:49:37 GMT";
    const char *before = "Sat, 05 Nov 1994 08:49:37 GMT";
    // If-None-Match compares weakly, so W/"abc" matches the tag, while If-Match needs a strong
    // match and fails on the same value. If-None-Match decides alone when If-Modified-Since is
    // there too. A stale If-Range drops the range and sends the whole file. A range counts only
    // for GET, and after the conditions: "bytes=50-" is beyond this file of 10 bytes, yet a
    // matching tag gives 304 and not 416.
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> headers;
        bool get;
        int status;
    } cases[] = {
        {"none", {}, true, 200},
        {"inm match", {{"inm", "\"x\", W/\"abc\""}}, true, 304},
        {"inm star", {{"inm", "*"}}, true, 304},
        {"inm other", {{"inm", "\"x\""}}, true, 200},
        {"inm beats ims", {{"inm", "\"x\""}, {"ims", at}}, true, 200},
        {"ims same", {{"ims", at}}, true, 304},
        {"ims earlier", {{"ims", before}}, true, 200},
        {"ims garbage", {{"ims", "soon"}}, true, 200},
        {"if-match fails", {{"im", "\"x\""}}, true, 412},
        {"if-match weak fails", {{"im", "W/\"abc\""}}, true, 412},
        {"if-match ok, range", {{"im", "\"abc\""}, {"range", "bytes=0-0"}}, true, 206},
        {"ius earlier", {{"ius", before}}, true, 412},
        {"range on HEAD", {{"range", "bytes=0-0"}}, false, 200},
        {"if-range tag ok", {{"range", "bytes=0-0"}, {"ir", "\"abc\""}}, true, 206},
        {"if-range tag stale", {{"range", "bytes=0-0"}, {"ir", "\"x\""}}, true, 200},
        {"if-range date ok", {{"range", "bytes=0-0"}, {"ir", at}}, true, 206},
        {"if-range date stale", {{"range", "bytes=0-0"}, {"ir", before}}, true, 200},
        {"unsatisfiable", {{"range", "bytes=50-"}}, true, 416},
        {"304 before range", {{"inm", "\"abc\""}, {"range", "bytes=50-"}}, true, 304},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server_request_info_t info{};
        // Bound by reference, so the strings that info is given belong to the table and outlive
        // the call. Each value is set together with its has_ flag, which tells an absent header
        // from an empty one.
        for (const auto &[k, v] : c.headers) {
            if (k == "inm") info.has_if_none_match = true, info.if_none_match = v;
            if (k == "ims") info.has_if_modified_since = true, info.if_modified_since = v;
            if (k == "im") info.has_if_match = true, info.if_match = v;
            if (k == "ius") info.has_if_unmodified_since = true, info.if_unmodified_since = v;
            if (k == "ir") info.has_if_range = true, info.if_range = v;
            if (k == "range") info.has_range = true, info.range = v;
        }
        // Starts at -1, which is no valid position in a file.
        int64_t first = -1, last = -1;
        EXPECT_EQ(server_evaluate_file(&info, c.get, etag, mtime, 10, &first, &last), c.status);
    }
}

TEST(ServerOptions, ValuesAndErrors) {
    server_options_t o;
    server_options_default(&o);
    char err[512];
    EXPECT_EQ(o.max_connections, 10000);
    EXPECT_EQ(o.header_timeout_ms, 10000);
    EXPECT_EQ(o.keepalive_timeout_ms, 60000);
    // 8 << 20 is 8388608 bytes, or 8 MiB.
    EXPECT_EQ(o.max_body, 8 << 20);
    EXPECT_EQ(o.drain_timeout_ms, 10000);
    EXPECT_TRUE(o.access_log);
    // The rows are applied in order to one and the same options struct, so the checks after the
    // loop see their combined effect. A bare IPv6 address with a port is refused because its last
    // colon would be ambiguous. A line break in the CORS origin is refused, as it would begin a
    // new header line.
    struct Case {
        const char *name;
        const char *value;
        bool ok;
    } cases[] = {
        {"listen", "127.0.0.1:0", true},
        {"listen", "[::1]:8080", true},
        {"listen", "::1:8080", false},
        {"listen", "127.0.0.1", false},
        {"listen", "127.0.0.1:70000", false},
        {"workers", "0", false},
        {"workers", "4", true},
        {"max-body", "-1", false},
        {"header-timeout", "soon", false},
        {"log-level", "debug", true},
        {"log-level", "loud", false},
        {"no-access-log", nullptr, true},
        {"no-access-log", "1", false},
        {"root", nullptr, false},
        {"cors-origin", "https://a.example", true},
        {"cors-origin", "a\r\nX: y", false},
        {"status-path", "/_status", true},
        {"status-path", "status", false},
        {"bogus", "1", false},
        {"config", "x", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + (c.value ? c.value : "(none)"));
        // Emptied for every row, so that the text of an earlier error is not shown for this one.
        err[0] = '\0';
        int r = server_apply_option(&o, c.name, c.value, err, sizeof err);
        EXPECT_EQ(r == SERVER_ARGS_OK, c.ok) << err;
        if (!c.ok) {
            // The message must stay on one line even when the refused value contains line breaks.
            EXPECT_EQ(std::string(err).find('\n'), std::string::npos);
        }
    }
    // The refused rows must leave no trace: workers is still 4, the log level is the one set by
    // "debug" and not by "loud", and only the two valid addresses are counted.
    EXPECT_EQ(o.workers, 4);
    EXPECT_EQ(o.log_level, 3);
    EXPECT_FALSE(o.access_log);
    EXPECT_EQ(o.listen_count, 2);
}

TEST(ServerOptions, Routes) {
    server_route_t r;
    char err[512];
    // The prefix ends at the first "="; the later ones belong to the options, which follow the URL
    // and are separated by commas.
    ASSERT_EQ(server_parse_route(
                  "/api/=https://h:8443/base,weight=3,pool=2,check=/hz,interval=700,timeout=90", &r,
                  err, sizeof err),
              SERVER_ARGS_OK)
        << err;
    EXPECT_STREQ(r.prefix, "/api/");
    EXPECT_STREQ(r.url, "https://h:8443/base");
    EXPECT_EQ(r.weight, 3u);
    EXPECT_EQ(r.pool, 2u);
    EXPECT_TRUE(r.check);
    EXPECT_STREQ(r.check_path, "/hz");
    EXPECT_EQ(r.interval_ms, 700u);
    EXPECT_EQ(r.timeout_ms, 90);
    // Every entry breaks one rule, for example a prefix without a leading slash, a scheme other
    // than http or https, a port of 0 or above 65535, a pool of 17, or an option without a value.
    for (const char *bad : {"/api", "api=http://h", "/a=ftp://h", "/a=http://", "/a=http://h:0",
                            "/a=http://h:99999", "/a=http://h,weight=0", "/a=http://h,pool=17",
                            "/a=http://h,check=hz", "/a=http://h,bogus=1", "/a=http://h,weight"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(server_parse_route(bad, &r, err, sizeof err), SERVER_ARGS_ERROR);
    }
    // The proxy's limits: 8 prefixes, 8 backends each.
    server_options_t o;
    server_options_default(&o);
    // Fills the eight places for prefixes, /p0 to /p7, with one backend each, so the ninth prefix
    // must fail.
    for (int i = 0; i < 8; i++) {
        std::string v = "/p" + std::to_string(i) + "=http://127.0.0.1:1";
        ASSERT_EQ(server_apply_option(&o, "route", v.c_str(), err, sizeof err), SERVER_ARGS_OK);
    }
    EXPECT_EQ(server_apply_option(&o, "route", "/p8=http://127.0.0.1:1", err, sizeof err),
              SERVER_ARGS_ERROR);
    // Starts at 1 because /p0 already has a backend: seven more make eight, and the ninth is
    // refused. The same prefix is added to its existing route and takes no new place, or these
    // calls would fail as well.
    for (int i = 1; i < 8; i++)
        ASSERT_EQ(server_apply_option(&o, "route", "/p0=http://127.0.0.1:2", err, sizeof err),
                  SERVER_ARGS_OK);
    EXPECT_EQ(server_apply_option(&o, "route", "/p0=http://127.0.0.1:2", err, sizeof err),
              SERVER_ARGS_ERROR);
}

TEST(ServerOptions, ConfigFileThenCommandLine) {
    char path[] = "/tmp/tarvel-conf-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Mixes the accepted spellings: CR LF and LF line ends, leading blanks, an "=" between name
    // and value, a flag without a value and an empty line. A "#" begins a comment at the start of
    // a line or after a blank; inside a word, as in the last line, it belongs to the value.
    const std::string text =
        "# gateway\n"
        "listen 127.0.0.1:0\r\n"
        "  route /api/=http://127.0.0.1:9000,weight=2   # two shares\n"
        "route = /b=http://127.0.0.1:9001\n"
        "no-access-log\n"
        "\n"
        "workers 3\n"
        "cors-origin https://x.example#frag\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    server_options_t o;
    server_options_default(&o);
    char err[512];
    std::string cfg = std::string("--config=") + path;
    // Covers both ways to give a value, as the next argument and after "=". The workers option
    // stands before the config option on purpose, to show that the order of the arguments does not
    // let the file win.
    const char *argv[] = {"prog", "--workers", "5", cfg.c_str(), "--listen", "[::1]:0"};
    int r = server_parse_args(&o, 6, const_cast<char **>(argv), err, sizeof err);
    // Removed before the result is checked, so that a failure does not leave the file behind.
    unlink(path);
    ASSERT_EQ(r, SERVER_ARGS_OK) << err;
    EXPECT_EQ(o.workers, 5);  // the command line comes after the file
    // Options that can be repeated are added up and not replaced, with the file's entries first.
    ASSERT_EQ(o.listen_count, 2);
    EXPECT_STREQ(o.listen[0], "127.0.0.1:0");
    EXPECT_STREQ(o.listen[1], "[::1]:0");
    ASSERT_EQ(o.route_count, 2);
    EXPECT_STREQ(o.routes[0].url, "http://127.0.0.1:9000");
    // Also shows that the comment after the value was removed before the weight was read.
    EXPECT_EQ(o.routes[0].weight, 2u);
    EXPECT_STREQ(o.routes[1].prefix, "/b");
    EXPECT_FALSE(o.access_log);
    EXPECT_STREQ(o.cors_origin, "https://x.example#frag");

    // The text is passed in directly and "f.conf" serves only as a label in messages. The error is
    // on the second line, hence the expected start "f.conf:2: ".
    const char *bad = "listen 127.0.0.1:0\nworkers lots\n";
    EXPECT_EQ(server_apply_config_text(&o, bad, std::strlen(bad), "f.conf", err, sizeof err),
              SERVER_ARGS_ERROR);
    EXPECT_EQ(std::string(err).rfind("f.conf:2: ", 0), 0u) << err;
    // A config text may not name another config file, so files cannot include each other in a
    // loop.
    const char *nested = "config other.conf\n";
    EXPECT_EQ(server_apply_config_text(&o, nested, std::strlen(nested), "f.conf", err, sizeof err),
              SERVER_ARGS_ERROR);

    // A config file that was asked for but cannot be read is an error and is not skipped.
    const char *missing[] = {"prog", "--config", "/nonexistent/tarvel.conf"};
    EXPECT_EQ(server_parse_args(&o, 3, const_cast<char **>(missing), err, sizeof err),
              SERVER_ARGS_ERROR);
    // The option is the last argument, so there is nothing left to take as its value; the parser
    // must not read past the given count.
    const char *novalue[] = {"prog", "--root"};
    EXPECT_EQ(server_parse_args(&o, 2, const_cast<char **>(novalue), err, sizeof err),
              SERVER_ARGS_ERROR);
    const char *positional[] = {"prog", "stray"};
    EXPECT_EQ(server_parse_args(&o, 2, const_cast<char **>(positional), err, sizeof err),
              SERVER_ARGS_ERROR);
}

}  // namespace
