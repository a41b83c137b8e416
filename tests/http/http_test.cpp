// Tests of the HTTP message layer. The same file builds against both builds
// of the module; TARVEL_LITE marks where the static server's build differs.
#include "http/http.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Copies the input so that its last byte sits right before a PROT_NONE page:
// any read past the end faults at once instead of reading stale memory.
class GuardedBuffer {
   public:
    // Lays out whole data pages followed by one guard page and pushes the data up against the
    // guard. With 4096-byte pages, 45 bytes take one data page: 8192 bytes are mapped, the guard
    // starts at 4096 and the data at 4051. Empty input gets no data page, so its pointer is the
    // guard itself, and reading even one byte faults.
    explicit GuardedBuffer(const std::string &data) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t data_pages = (data.size() + page - 1) / page;
        map_len_ = (data_pages + 1) * page;
        void *m =
            mmap(nullptr, map_len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) {
            // MAP_FAILED is not a null pointer, so it is turned into one here; the destructor
            // tells by null that there is nothing to unmap.
            map_ = nullptr;
            return;
        }
        map_ = static_cast<char *>(m);
        char *guard = map_ + data_pages * page;
        // On this return data_ is still null, so ok() reports the failure, while map_ is already
        // set and the destructor releases the mapping.
        if (mprotect(guard, page, PROT_NONE) != 0) return;
        data_ = guard - data.size();
        memcpy(data_, data.data(), data.size());
        len_ = data.size();
    }
    ~GuardedBuffer() {
        // One munmap over the full length covers the guard page too, whatever its protection.
        if (map_ != nullptr) munmap(map_, map_len_);
    }
    // A copy would unmap the same range a second time, so copying is ruled out.
    GuardedBuffer(const GuardedBuffer &) = delete;
    GuardedBuffer &operator=(const GuardedBuffer &) = delete;

    // True once the guard is in place and the data copied; data() and size() are of use after that
    // alone.
    bool ok() const { return data_ != nullptr; }
    const char *data() const { return data_; }
    size_t size() const { return len_; }

   private:
    // Start of the mapping, which this object owns. data_ points into the same mapping and must
    // not be released on its own.
    char *map_ = nullptr;
    size_t map_len_ = 0;
    char *data_ = nullptr;
    size_t len_ = 0;
};

// The record is large (about 39 KiB); keep it off the test's stack.
using RequestPtr = std::unique_ptr<http_request_t>;
// make_unique value-initialises the record, so it starts out as zeros; HttpRequestFree relies on
// that when it compares a new record with a zeroed one.
RequestPtr new_request() {
    return std::make_unique<http_request_t>();
}

// Parses `head` from a guarded copy, first filling the record with junk so
// the test also sees that the parser clears it.
int parse_guarded(const std::string &head, http_request_t *req) {
    // The copy is unmapped when this function returns, so a test can go on reading the record only
    // because its texts are arrays inside it.
    GuardedBuffer g(head);
    EXPECT_TRUE(g.ok());
    // A value no case expects, so a buffer that could not be set up cannot pass for a parse
    // result.
    if (!g.ok()) return INT_MIN;
    memset(static_cast<void *>(req), 0x5a, sizeof *req);
    return http_parse_request(g.data(), g.size(), req);
}

// Offset of the first byte in which a and b differ, or -1.
long first_difference(const void *a, const void *b, size_t n) {
    const auto *x = static_cast<const unsigned char *>(a);
    const auto *y = static_cast<const unsigned char *>(b);
    for (size_t i = 0; i < n; ++i) {
        if (x[i] != y[i]) return static_cast<long>(i);
    }
    return -1;
}

// A record of zero bytes but for the method, which is what a refused or
// incomplete head leaves.
RequestPtr zero_record(http_method_t method) {
    // memset covers the padding between fields as well, which matters because these records are
    // compared byte by byte.
    RequestPtr r = new_request();
    memset(static_cast<void *>(r.get()), 0, sizeof *r);
    r->method = method;
    return r;
}

// Taking both arrays by reference with one N makes the compiler insist on equal sizes, so the copy
// cannot run past dst.
template <size_t N>
void copy_visible(char (&dst)[N], const char (&src)[N]) {
    // The NUL is not copied; dst is zeroed beforehand and so already ends there. strnlen stops at
    // N, so a text without a NUL is copied whole instead of being read beyond its array.
    memcpy(dst, src, strnlen(src, N));
}

// A zeroed record that receives only what a reader of `r` can see: each text
// up to its NUL, the entries in use, the scalars. It equals `r` byte for byte
// exactly when every other byte of `r` (text tails, unused entries, padding)
// is zero.
RequestPtr visible_part(const http_request_t &r) {
    // Starts from zeros, so a byte that is not copied below stays zero and shows up as a
    // difference if the parsed record has something there. A field added to http_request_t must be
    // copied here too, or the comparison fails as soon as the parser sets it.
    RequestPtr e = zero_record(r.method);
    copy_visible(e->path, r.path);
    copy_visible(e->version, r.version);
    // Keeps the loop inside the array when the parser hands back a count out of range. The count
    // itself is copied uncut further down: for 40 the loop would stop at HTTP_MAX_HEADERS while
    // num_headers stays 40.
    const int n = r.num_headers < 0 ? 0 : r.num_headers > HTTP_MAX_HEADERS ? HTTP_MAX_HEADERS
                                                                           : r.num_headers;
    for (int i = 0; i < n; ++i) {
        copy_visible(e->headers[i].name, r.headers[i].name);
        copy_visible(e->headers[i].value, r.headers[i].value);
    }
    e->num_headers = r.num_headers;
    e->content_length = r.content_length;
    e->keep_alive = r.keep_alive;
    e->has_range = r.has_range;
    e->range_start = r.range_start;
    e->range_end = r.range_end;
    copy_visible(e->if_none_match, r.if_none_match);
    copy_visible(e->if_modified_since, r.if_modified_since);
    e->has_if_none_match = r.has_if_none_match;
    e->has_if_modified_since = r.has_if_modified_since;
    e->accept_gzip = r.accept_gzip;
#ifndef TARVEL_LITE
    // The lite record has no such field, so this line would not compile there.
    e->accept_br = r.accept_br;
#endif
    e->accept_deflate = r.accept_deflate;
    e->has_accept_encoding = r.has_accept_encoding;
    // Copies the pointer, not the bytes behind it. The two records then share a body, which works
    // because the copy is dropped without http_request_free.
    e->body = r.body;
    e->body_len = r.body_len;
    copy_visible(e->content_type, r.content_type);
    return e;
}

// ---- method names and the body ------------------------------------------

TEST(HttpMethodStr, NamesEveryValue) {
    const struct {
        // A plain integer rather than the enum, so the table can hold 999 and 0xffffffff, numbers
        // without a name that have to read "UNKNOWN" instead of indexing past a name table.
        uint32_t value;
        const char *name;
    } cases[] = {
        {HTTP_GET, "GET"},         {HTTP_HEAD, "HEAD"},     {HTTP_POST, "POST"},
        {HTTP_PUT, "PUT"},         {HTTP_DELETE, "DELETE"}, {HTTP_OPTIONS, "OPTIONS"},
        {HTTP_UNKNOWN, "UNKNOWN"}, {999, "UNKNOWN"},        {0xffffffffu, "UNKNOWN"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_STREQ(http_method_str(static_cast<http_method_t>(c.value)), c.name);
    }
}

TEST(HttpRequestFree, ReleasesOnlyTheBody) {
    // A null record must be accepted and ignored; a crash here would end the test run.
    http_request_free(nullptr);

    RequestPtr req = new_request();
    http_request_t before;
    memset(static_cast<void *>(&before), 0, sizeof before);
    // Without a body the call must not even reset the length, so the 7 is put into both records
    // and the whole of them compared.
    req->body_len = 7;  // no body: even body_len stays as it is
    before.body_len = 7;
    http_request_free(req.get());
    EXPECT_EQ(memcmp(req.get(), &before, sizeof before), 0);

    // Fills the record with a real request first, so that the check on path further down has
    // something that could be lost. The 18 is the head's length: 14 characters and two CR LF.
    ASSERT_GT(http_parse_request("GET / HTTP/1.1\r\n\r\n", 18, req.get()), 0);
    char *body = static_cast<char *>(malloc(10));
    ASSERT_NE(body, nullptr);
    // Nine digits and their NUL make the ten bytes allocated; body_len counts the nine.
    memcpy(body, "123456789", 10);
    req->body = body;
    req->body_len = 9;
    // The test does not free the block itself; that is left to this call, which must also clear
    // pointer and length.
    http_request_free(req.get());
    EXPECT_EQ(req->body, nullptr);
    EXPECT_EQ(req->body_len, 0u);
    EXPECT_STREQ(req->path, "/");  // nothing else touched
    // The second call finds a null body and must change nothing; that is what makes a repeated
    // release harmless.
    http_request_free(req.get());
    EXPECT_EQ(req->body, nullptr);
    EXPECT_EQ(req->body_len, 0u);
}

// ---- request line -------------------------------------------------------

struct RequestLineCase {
    const char *name;
    std::string head;
    // Bytes up to the end of the last complete line the parser took in, blank line included. "get
    // with host" gives 26 for the request line, 17 for the Host line and 2 for the blank line, 45
    // in all.
    int result;
    http_method_t method;
    const char *path;
    const char *version;
    int num_headers;
    // What the version alone decides, as no row sends a Connection line: HTTP/1.0 and an empty
    // version give false.
    bool keep_alive;
};

TEST(HttpParseRequest, AcceptsRequestLines) {
    // A version of 15 characters is stored and one of 21 leaves the field empty, yet the request
    // is accepted both times and the count still covers the line. The path ends at its first space
    // and the remainder becomes the version, spaces included: "GET /a b HTTP/1.1" gives "/a" and
    // "b HTTP/1.1".
    const RequestLineCase cases[] = {
        {"get with host", "GET /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n", 45, HTTP_GET,
         "/index.html", "HTTP/1.1", 1, true},
        {"bare LF endings", "GET /index.html HTTP/1.1\nHost: localhost\n\n", 42, HTTP_GET,
         "/index.html", "HTTP/1.1", 1, true},
        {"head 1.0", "HEAD /style.css HTTP/1.0\r\n\r\n", 28, HTTP_HEAD, "/style.css", "HTTP/1.0", 0,
         false},
        {"root path", "GET / HTTP/1.1\r\n\r\n", 18, HTTP_GET, "/", "HTTP/1.1", 0, true},
        {"query kept", "GET /search?q=test&page=1 HTTP/1.1\r\n\r\n", 38, HTTP_GET,
         "/search?q=test&page=1", "HTTP/1.1", 0, true},
        {"post", "POST /a HTTP/1.1\r\n\r\n", 20, HTTP_POST, "/a", "HTTP/1.1", 0, true},
        {"put", "PUT /a HTTP/1.1\r\n\r\n", 19, HTTP_PUT, "/a", "HTTP/1.1", 0, true},
        {"delete", "DELETE /a HTTP/1.1\r\n\r\n", 22, HTTP_DELETE, "/a", "HTTP/1.1", 0, true},
        {"options", "OPTIONS * HTTP/1.1\r\n\r\n", 22, HTTP_OPTIONS, "*", "HTTP/1.1", 0, true},
        // Cut before the blank line: the count covers the complete lines.
        {"no blank line", "GET /index.html HTTP/1.1\r\nHost: localhost\r\n", 43, HTTP_GET,
         "/index.html", "HTTP/1.1", 1, true},
        {"partial header line", "GET / HTTP/1.1\r\nHost: a\r\nX-Par", 25, HTTP_GET, "/", "HTTP/1.1",
         1, true},
        {"version too long", "GET / HTTP/1.1-and-far-more\r\n\r\n", 31, HTTP_GET, "/", "", 0,
         false},
        {"version of 15", "GET / HTTP/1.1xxxxxxx\r\n\r\n", 25, HTTP_GET, "/", "HTTP/1.1xxxxxxx", 0,
         true},
        {"no version", "GET /index.html \r\n\r\n", 20, HTTP_GET, "/index.html", "", 0, false},
        {"spaces stay in version", "GET /a HTTP/1.1 x\r\n\r\n", 21, HTTP_GET, "/a", "HTTP/1.1 x", 0,
         true},
        {"path up to first space", "GET /a b HTTP/1.1\r\n\r\n", 21, HTTP_GET, "/a", "b HTTP/1.1", 0,
         true},
    };
    RequestPtr req = new_request();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The same record serves all rows; parse_guarded overwrites it with junk before each
        // parse, so no row can pass on values of the one before.
        EXPECT_EQ(parse_guarded(c.head, req.get()), c.result);
        EXPECT_EQ(req->method, c.method);
        EXPECT_STREQ(req->path, c.path);
        EXPECT_STREQ(req->version, c.version);
        EXPECT_EQ(req->num_headers, c.num_headers);
        EXPECT_EQ(req->keep_alive, c.keep_alive);
        // The parser reports where the head ends and attaches no body, so both body fields are
        // empty after it.
        EXPECT_EQ(req->body, nullptr);
        EXPECT_EQ(req->body_len, 0u);
    }
}

TEST(HttpParseRequest, DefaultsAfterSuccess) {
    RequestPtr req = new_request();
    ASSERT_EQ(parse_guarded("GET / HTTP/1.1\r\n\r\n", req.get()), 18);
    // -1 says that no Content-Length came, which keeps it apart from a length of 0.
    EXPECT_EQ(req->content_length, -1);
    EXPECT_FALSE(req->has_range);
    EXPECT_EQ(req->range_start, 0);
    // The end is -1 both without a range and for an open one such as "bytes=100-", so has_range is
    // needed to tell them apart.
    EXPECT_EQ(req->range_end, -1);
    EXPECT_FALSE(req->has_if_none_match);
    EXPECT_FALSE(req->has_if_modified_since);
    EXPECT_STREQ(req->if_none_match, "");
    EXPECT_STREQ(req->if_modified_since, "");
    EXPECT_FALSE(req->accept_gzip);
#ifndef TARVEL_LITE
    EXPECT_FALSE(req->accept_br);
#endif
    EXPECT_FALSE(req->accept_deflate);
    EXPECT_FALSE(req->has_accept_encoding);
    EXPECT_STREQ(req->content_type, "");
    // Entries behind num_headers read as empty, too.
    for (int i = req->num_headers; i < HTTP_MAX_HEADERS; ++i) {
        EXPECT_STREQ(req->headers[i].name, "");
        EXPECT_STREQ(req->headers[i].value, "");
    }
}

TEST(HttpParseRequest, RefusesBadRequestLines) {
    // Two refusals with different meaning: -1 while no LF has arrived, so more bytes may still
    // complete the line, and -2 for a line that more bytes cannot mend. The method is no guide to
    // the request here: the row with an empty first line ends with HTTP_GET as well, so the result
    // has to be looked at first.
    const struct {
        const char *name;
        std::string head;
        int result;
        http_method_t method;  // what the otherwise all-zero record keeps
    } cases[] = {
        {"no LF", "GET /index.html HTTP/1.1", -1, HTTP_GET},
        {"only CR", "GET /index.html HTTP/1.1\r", -1, HTTP_GET},
        {"line too short", "GET\r\n", -2, HTTP_GET},
        {"nine characters", "GET /a HT\r\n\r\n", -2, HTTP_GET},
        {"empty line", "\r\nGET / HTTP/1.1\r\n\r\n", -2, HTTP_GET},
        {"empty path", "GET  HTTP/1.1\r\n", -2, HTTP_GET},
        {"unsupported method", "PATCH /api/resource HTTP/1.1\r\n\r\n", -2, HTTP_UNKNOWN},
        {"lower-case method", "get / HTTP/1.1\r\n\r\n", -2, HTTP_UNKNOWN},
        {"method without space", "GET\t/ HTTP/1.1\r\n\r\n", -2, HTTP_UNKNOWN},
        // The path must end at a space inside the request line, whatever follows.
        {"no space after path", "GET /index.html\r\nX-A: b c\r\n\r\n", -2, HTTP_GET},
        {"NUL before the space", std::string("GET /a\0b HTTP/1.1\r\n\r\n", 21), -2, HTTP_GET},
    };
    RequestPtr req = new_request();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_guarded(c.head, req.get()), c.result);
        EXPECT_EQ(req->method, c.method);
        // Every byte but the method's is zero, including content_length and
        // range_end, whose -1 defaults come only with an accepted line.
        EXPECT_EQ(first_difference(req.get(), zero_record(c.method).get(), sizeof *req), -1);
    }
}

// A reused record holds the bytes of earlier requests; after a parse none of
// them may remain, wherever they sit. The record is filled with a pattern
// that has no zero byte, then every byte a reader cannot see must be zero.
TEST(HttpParseRequest, ClearsEveryByteItDoesNotSet) {
    const std::string browser =
        "GET /articles/2024/05/a.html?ref=home HTTP/1.1\r\nHost: www.example.org\r\n"
        "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:126.0) Gecko/20100101 Firefox/126.0\r\n"
        "Accept-Encoding: gzip, deflate, br, zstd\r\nConnection: keep-alive\r\n"
        "Range: bytes=0-99\r\nIf-None-Match: \"5e8f-61a2b3c4d5e6f\"\r\n"
        "If-Modified-Since: Tue, 14 May 2024 08:12:31 GMT\r\n\r\n";
    std::string many = "GET / HTTP/1.1\r\n";
    // 40 lines against a table of 32: the parser stops early, and the entries it did fill must
    // still be clean behind their texts.
    for (int i = 0; i < 40; ++i) many += "X-Header-" + std::to_string(i) + ": vvvvv\r\n";
    // Two of the counts: the POST head is 30 + 47 + 19 + 2 = 98, so the five body bytes are not in
    // it. The skipped lines do count, although they store nothing: 16 + 69 + 15 + 1033 = 1133, and
    // the partial line at the end is left out.
    const struct {
        const char *name;
        std::string head;
        int result;
        http_method_t method;  // for a refused or incomplete head
    } cases[] = {
        {"browser GET", browser, static_cast<int>(browser.size()), HTTP_GET},
        {"POST head with body",
         "POST /api/v1/orders HTTP/1.1\r\nContent-Type: application/json; charset=utf-8\r\n"
         "Content-Length: 5\r\n\r\nhello",
         98, HTTP_GET},
        // The later, shorter value must not leave the tail of the earlier one.
        {"repeated texts", "GET / HTTP/1.1\r\nContent-Type: text/plain-long\r\nContent-Type: a\r\n"
         "If-None-Match: \"abcdef\"\r\nIf-None-Match: \"a\"\r\n\r\n",
         111, HTTP_GET},
        // Lines the parser looks at but does not store: a name of 64, no
        // colon, a value too long, a partial line at the end.
        {"skipped and partial lines",
         "GET / HTTP/1.1\r\n" + std::string(64, 'N') + ": v\r\nno colon here\r\nX-Big: " +
             std::string(1024, 'v') + "\r\nX-Partial-Name-That-Is-Cut",
         1133, HTTP_GET},
        {"32 of 40 headers", many, 646, HTTP_GET},
        {"refused: unsupported method", "PATCH /api/resource HTTP/1.1\r\nHost: a\r\n\r\n", -2,
         HTTP_UNKNOWN},
        {"refused: line too short", "GET /\r\nHost: a\r\n\r\n", -2, HTTP_GET},
        {"refused: no space after path", "GET /index.html\r\nX-A: b c\r\n\r\n", -2, HTTP_GET},
        {"incomplete: no LF yet", "GET /articles/2024/05/a.html HTTP/1.1", -1, HTTP_GET},
    };
    RequestPtr req = new_request();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        GuardedBuffer g(c.head);
        ASSERT_TRUE(g.ok());
        auto *bytes = reinterpret_cast<unsigned char *>(req.get());
        // The values run from 1 to 251, so none is zero. Repeating after 251 bytes, the pattern
        // also does not line up with fields whose size is a power of two.
        for (size_t i = 0; i < sizeof *req; ++i) bytes[i] = static_cast<unsigned char>(1 + i % 251);
        // Called directly and not through parse_guarded, which would replace this pattern with its
        // own junk.
        ASSERT_EQ(http_parse_request(g.data(), g.size(), req.get()), c.result);
        // For an accepted head the expected record is built from the parsed one, so this line
        // checks what was cleared, not whether the values are right; other tests do that. A
        // refused or incomplete head must leave zeros and the method.
        const RequestPtr expected = c.result < 0 ? zero_record(c.method) : visible_part(*req);
        EXPECT_EQ(first_difference(req.get(), expected.get(), sizeof *req), -1);
    }
}

TEST(HttpParseRequest, BadArgumentsLeaveTheRecordAlone) {
    RequestPtr req = new_request();
    memset(static_cast<void *>(req.get()), 0x5a, sizeof *req);
    const std::vector<unsigned char> junk(sizeof *req, 0x5a);
    // The arguments have to be checked before the record is cleared. A parser that cleared first
    // would still return -2 here but would fail the memcmp at the end. An empty input counts as a
    // bad argument, not as one that needs more bytes.
    EXPECT_EQ(http_parse_request(nullptr, 10, req.get()), -2);
    EXPECT_EQ(http_parse_request("GET / HTTP/1.1\r\n\r\n", 0, req.get()), -2);
    EXPECT_EQ(http_parse_request("GET / HTTP/1.1\r\n\r\n", 18, nullptr), -2);
    EXPECT_EQ(memcmp(req.get(), junk.data(), junk.size()), 0);
}

TEST(HttpParseRequest, PathLengthLimits) {
    const struct {
        size_t path_len;
        // For 4095 the count is the path, 15 for "GET ", " HTTP/1.1" and the CR LF, and 2 for the
        // blank line: 4112. From 4096 on the request is refused rather than its path cut, since a
        // shortened path would name another file.
        int result;
    } cases[] = {{4095, 4095 + 15 + 2}, {4096, -2}, {4195, -2}};
    RequestPtr req = new_request();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path_len);
        // The slash is part of the length, hence one letter less.
        const std::string path = "/" + std::string(c.path_len - 1, 'a');
        EXPECT_EQ(parse_guarded("GET " + path + " HTTP/1.1\r\n\r\n", req.get()), c.result);
        if (c.result > 0) {
            EXPECT_EQ(req->path, path);
        }
    }
}

// ---- header block -------------------------------------------------------

struct HeaderCase {
    const char *name;
    std::string headers;  // lines after "GET / HTTP/1.1\r\n", blank line added
    // Gets the parsed record. An ASSERT inside it leaves just this function, so it protects the
    // checks behind it in the same row, and the next row still runs.
    std::function<void(const http_request_t &)> check;
};

void run_header_cases(const std::vector<HeaderCase> &cases) {
    RequestPtr req = new_request();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row must end its own lines with CR LF; this adds the request line in front and the
        // blank line behind.
        const std::string head = "GET / HTTP/1.1\r\n" + c.headers + "\r\n";
        // Skipped lines are part of the count, so a row that stores one header out of four still
        // gives the full size. It holds as long as a row stays below 32 stored headers, where the
        // parser would stop early.
        ASSERT_EQ(parse_guarded(head, req.get()), static_cast<int>(head.size()));
        c.check(*req);
    }
}

TEST(HttpParseHeaders, StoresLines) {
    const std::string long_name(64, 'n');
    run_header_cases({
        {"lower-cased name, value after blanks", "X-CUSTOM:  \t value \t\r\n",
         [](const http_request_t &r) {
             ASSERT_EQ(r.num_headers, 1);
             EXPECT_STREQ(r.headers[0].name, "x-custom");
             // Blanks before the value are dropped and those behind it kept, so code that compares
             // values has to allow for a tail such as " \t".
             EXPECT_STREQ(r.headers[0].value, "value \t");
         }},
        {"name untrimmed, other bytes unchanged", "X_A-\xc3\x84 :v\r\n",
         [](const http_request_t &r) {
             ASSERT_EQ(r.num_headers, 1);
             // Lower-casing touches ASCII letters alone; the UTF-8 bytes pass unchanged. The blank
             // before the colon stays in the name, so such a line does not match a lookup for the
             // name without it.
             EXPECT_STREQ(r.headers[0].name, "x_a-\xc3\x84 ");
             EXPECT_STREQ(r.headers[0].value, "v");
         }},
        {"value keeps later colons", "Host: a:8080\r\n",
         [](const http_request_t &r) { EXPECT_STREQ(r.headers[0].value, "a:8080"); }},
        {"only one CR removed", "A: b\r\r\nC: d\re\r\n",
         [](const http_request_t &r) {
             ASSERT_EQ(r.num_headers, 2);
             // One CR belongs to the line ending. The second one, and one in the middle of a line,
             // are ordinary bytes of the value.
             EXPECT_STREQ(r.headers[0].value, "b\r");
             EXPECT_STREQ(r.headers[1].value, "d\re");
         }},
        {"repeated names stay separate", "X-Custom: value1\r\nX-Custom: value2\r\n",
         [](const http_request_t &r) {
             ASSERT_EQ(r.num_headers, 2);
             EXPECT_STREQ(r.headers[0].name, "x-custom");
             EXPECT_STREQ(r.headers[0].value, "value1");
             EXPECT_STREQ(r.headers[1].name, "x-custom");
             EXPECT_STREQ(r.headers[1].value, "value2");
         }},
        {"bad lines skipped",
         "no colon here\r\n: leading colon\r\n" + long_name + ": v\r\nA: 1\r\n",
         [](const http_request_t &r) {
             // Three of the four lines store nothing: one has no colon, one an empty name, one a
             // name of 64 characters. They are passed over without refusing the request.
             ASSERT_EQ(r.num_headers, 1);
             EXPECT_STREQ(r.headers[0].name, "a");
         }},
        {"63-character name kept", std::string(63, 'N') + ":v\r\n",
         [](const http_request_t &r) {
             ASSERT_EQ(r.num_headers, 1);
             // 63 characters are the longest name kept; a 64th makes the whole line drop out
             // instead of being cut.
             EXPECT_EQ(std::string(r.headers[0].name), std::string(63, 'n'));
         }},
        {"empty value stored", "X-Empty:\r\nX-Blank: \t \r\n",
         [](const http_request_t &r) {
             ASSERT_EQ(r.num_headers, 2);
             EXPECT_STREQ(r.headers[0].value, "");
             EXPECT_STREQ(r.headers[1].value, "");
         }},
        {"1023-character value kept", "X-Big: " + std::string(1023, 'v') + "\r\n",
         [](const http_request_t &r) {
             EXPECT_EQ(std::string(r.headers[0].value), std::string(1023, 'v'));
         }},
        {"longer value stored empty, still acted on",
         "Content-Length: 5" + std::string(1023, '0') + "\r\n",
         [](const http_request_t &r) {
             ASSERT_EQ(r.num_headers, 1);
             EXPECT_STREQ(r.headers[0].name, "content-length");
             EXPECT_STREQ(r.headers[0].value, "");
             // The value is a 5 and 1023 zeros, 1024 characters and one too many to store. The
             // number is taken from the emptied text, hence 0: neither INT64_MAX, which the digits
             // would give, nor -1, which would say that no such line came.
             EXPECT_EQ(r.content_length, 0);
         }},
        // A NUL makes the stored name read "content-length", but the name as
        // sent is longer and must not set the derived field.
        {"NUL inside a name", std::string("Content-Length\0x: 5\r\n", 21),
         [](const http_request_t &r) {
             ASSERT_EQ(r.num_headers, 1);
             EXPECT_EQ(r.content_length, -1);
         }},
    });
}

TEST(HttpParseHeaders, DerivedFields) {
    // Repeated lines meet in one set of fields, and the rows show three outcomes: a later
    // Content-Length or Connection replaces the earlier one, the Accept-Encoding flags add up, and
    // a Range without a dash replaces the start alone.
    run_header_cases({
        {"content length and type", "Content-Type: application/json\r\nContent-Length: 18\r\n",
         [](const http_request_t &r) {
             EXPECT_EQ(r.content_length, 18);
             EXPECT_STREQ(r.content_type, "application/json");
         }},
        {"last content length wins", "Content-Length: 1\r\nContent-Length: 2\r\n",
         [](const http_request_t &r) { EXPECT_EQ(r.content_length, 2); }},
        {"conditionals",
         "If-None-Match: \"abc123\"\r\nIf-Modified-Since: Wed, 21 Oct 2015 07:28:00 GMT\r\n",
         [](const http_request_t &r) {
             EXPECT_TRUE(r.has_if_none_match);
             EXPECT_TRUE(r.has_if_modified_since);
             EXPECT_STREQ(r.if_none_match, "\"abc123\"");
             EXPECT_STREQ(r.if_modified_since, "Wed, 21 Oct 2015 07:28:00 GMT");
         }},
        {"conditionals cut to 63",
         "If-None-Match: " + std::string(70, 'e') +
             "\r\nIf-Modified-Since: " + std::string(64, 'm') + "\r\n",
         [](const http_request_t &r) {
             // Unlike an oversized header value, which is stored empty, these two are cut to their
             // first 63 characters. A long tag therefore no longer equals the one the client sent.
             EXPECT_EQ(std::string(r.if_none_match), std::string(63, 'e'));
             EXPECT_EQ(std::string(r.if_modified_since), std::string(63, 'm'));
         }},
        {"empty conditional still flagged", "If-None-Match:\r\n",
         [](const http_request_t &r) {
             // The flag is what tells an empty header from a missing one; the text is "" in both
             // cases.
             EXPECT_TRUE(r.has_if_none_match);
             EXPECT_STREQ(r.if_none_match, "");
         }},
        {"gzip and deflate", "Accept-Encoding: gzip, deflate\r\n",
         [](const http_request_t &r) {
             EXPECT_TRUE(r.has_accept_encoding);
             EXPECT_TRUE(r.accept_gzip);
             EXPECT_TRUE(r.accept_deflate);
#ifndef TARVEL_LITE
             EXPECT_FALSE(r.accept_br);
#endif
         }},
        {"br alone", "Accept-Encoding: br\r\n",
         [](const http_request_t &r) {
             EXPECT_TRUE(r.has_accept_encoding);
             EXPECT_FALSE(r.accept_gzip);
             EXPECT_FALSE(r.accept_deflate);
#ifndef TARVEL_LITE
             EXPECT_TRUE(r.accept_br);
#endif
         }},
        {"flags accumulate", "Accept-Encoding: gzip\r\nAccept-Encoding: identity\r\n",
         [](const http_request_t &r) { EXPECT_TRUE(r.accept_gzip); }},
        {"flags are case-sensitive", "Accept-Encoding: GZIP, Deflate\r\n",
         [](const http_request_t &r) {
             EXPECT_TRUE(r.has_accept_encoding);
             // The header is seen, yet "GZIP" sets no flag, so such a client is treated as one
             // that named other codings.
             EXPECT_FALSE(r.accept_gzip);
             EXPECT_FALSE(r.accept_deflate);
         }},
        {"range", "Range: bytes=100-200\r\n",
         [](const http_request_t &r) {
             EXPECT_TRUE(r.has_range);
             EXPECT_EQ(r.range_start, 100);
             EXPECT_EQ(r.range_end, 200);
         }},
        {"open range", "Range: bytes=100-\r\n",
         [](const http_request_t &r) {
             EXPECT_TRUE(r.has_range);
             EXPECT_EQ(r.range_start, 100);
             EXPECT_EQ(r.range_end, -1);
         }},
        {"range list takes the first", "Range: bytes=0-99,200-299\r\n",
         [](const http_request_t &r) {
             // The rest of the list leaves no trace in the record: "200-299" is dropped without a
             // sign that it was there.
             EXPECT_EQ(r.range_start, 0);
             EXPECT_EQ(r.range_end, 99);
         }},
        {"suffix range", "Range: bytes=-500\r\n",
         [](const http_request_t &r) {
             // The text is read twice. The start is the number behind "=", sign included, so -500;
             // the end is the number behind the first dash, so 500. A negative start is thus the
             // mark of a suffix range, here the last 500 bytes.
             EXPECT_EQ(r.range_start, -500);
             EXPECT_EQ(r.range_end, 500);
         }},
        {"unit compared without case", "Range: BYTES=5-6\r\n",
         [](const http_request_t &r) {
             EXPECT_TRUE(r.has_range);
             EXPECT_EQ(r.range_end, 6);
         }},
        {"other unit stored only", "Range: items=0-5\r\n",
         [](const http_request_t &r) {
             EXPECT_EQ(r.num_headers, 1);
             // The unit is not bytes, so the line stays an ordinary header and the range fields
             // keep their defaults.
             EXPECT_FALSE(r.has_range);
             EXPECT_EQ(r.range_start, 0);
             EXPECT_EQ(r.range_end, -1);
         }},
        {"no dash keeps the earlier end", "Range: bytes=1-2\r\nRange: bytes=5\r\n",
         [](const http_request_t &r) {
             // The second line has no dash and sets the start to 5, while the 2 from the first
             // line remains. The end may therefore lie before the start, and code using the range
             // has to cope with that.
             EXPECT_EQ(r.range_start, 5);
             EXPECT_EQ(r.range_end, 2);
         }},
        {"trailing blank after dash is not the end", "Range: bytes=3- \r\n",
         [](const http_request_t &r) { EXPECT_EQ(r.range_end, 0); }},
        {"connection close", "Connection: close\r\n",
         [](const http_request_t &r) { EXPECT_FALSE(r.keep_alive); }},
        {"keep-alive must match whole", "Connection: keep-alive, Upgrade\r\n",
         [](const http_request_t &r) { EXPECT_FALSE(r.keep_alive); }},
        {"last connection wins", "Connection: close\r\nConnection: Keep-Alive\r\n",
         [](const http_request_t &r) { EXPECT_TRUE(r.keep_alive); }},
        {"empty connection closes", "Connection:\r\n",
         [](const http_request_t &r) { EXPECT_FALSE(r.keep_alive); }},
        // Stored, it reads "connection", so 1.1 does not default to keep-alive;
        // the name as sent is longer, so its value is not taken either.
        {"NUL inside a connection name", std::string("Connection\0x: keep-alive\r\n", 27),
         [](const http_request_t &r) {
             EXPECT_STREQ(r.headers[0].name, "connection");
             EXPECT_FALSE(r.keep_alive);
         }},
    });

    RequestPtr req = new_request();
    // The header outweighs the version, which alone would mean close for 1.0, and its value is
    // compared without regard to case.
    ASSERT_GT(parse_guarded("GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", req.get()), 0);
    EXPECT_TRUE(req->keep_alive);
}

TEST(HttpParseHeaders, DecimalConversion) {
    // The conversion skips leading white space, takes one sign and stops at the first other
    // character: "12abc" gives 12, "- 1" gives 0 because no digit follows the sign. Numbers out of
    // range end at INT64_MAX or INT64_MIN instead of wrapping round.
    const struct {
        const char *value;
        int64_t expected;
    } cases[] = {
        {"11", 11},
        {"+42", 42},
        {"-5", -5},
        {"\v\f 7", 7},
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {"- 1", 0},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", INT64_MAX},
        {"99999999999999999999999", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"-99999999999999999999999", INT64_MIN},
    };
    RequestPtr req = new_request();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        const std::string head =
            std::string("GET / HTTP/1.1\r\nContent-Length: ") + c.value + "\r\n\r\n";
        ASSERT_GT(parse_guarded(head, req.get()), 0);
        // -5 comes through as -5, so a negative content_length can also be something the client
        // sent, and -1 is not proof that the header was missing.
        EXPECT_EQ(req->content_length, c.expected);
    }
}

TEST(HttpParseHeaders, HeadEnds) {
    RequestPtr req = new_request();

    // The count points at the first body byte.
    const std::string post = "POST /api/upload HTTP/1.1\r\nContent-Length: 11\r\n\r\nhello world";
    // 27 bytes of request line, 20 of Content-Length and 2 of blank line make 49, the index of the
    // "h" in "hello world".
    EXPECT_EQ(parse_guarded(post, req.get()), 49);
    EXPECT_EQ(req->content_length, 11);
    EXPECT_EQ(req->body, nullptr);

    // Lines after the blank line are body, not headers.
    EXPECT_EQ(parse_guarded("GET / HTTP/1.1\r\nA: b\r\n\r\nC: d\r\n", req.get()), 24);
    EXPECT_EQ(req->num_headers, 1);
    EXPECT_EQ(parse_guarded("GET / HTTP/1.1\nA: b\n\nC: d\n", req.get()), 21);
    EXPECT_EQ(req->num_headers, 1);

    // At 32 entries the parser stops behind the 32nd line; the Connection
    // line further on is not looked at.
    std::string many = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 40; ++i) {
        many += "X-Header-" + std::to_string(i) + ": vvvvv\r\n";
        if (i == 35) many += "Connection: close\r\n";
    }
    many += "\r\n";
    // 16 for the request line, ten lines of 19 bytes with one-digit numbers and 22 lines of 20
    // with two digits: 16 + 190 + 440 = 646. With a full table the count is therefore not the end
    // of the head.
    EXPECT_EQ(parse_guarded(many, req.get()), 646);
    EXPECT_EQ(req->num_headers, 32);
    EXPECT_STREQ(req->headers[31].name, "x-header-31");
    // Comes from the version 1.1, as the close further on was not reached.
    EXPECT_TRUE(req->keep_alive);

    // Skipped lines do not count toward the 32.
    std::string skipped = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 40; ++i) skipped += "junk\r\n";
    skipped += "A: b\r\n\r\n";
    EXPECT_EQ(parse_guarded(skipped, req.get()), static_cast<int>(skipped.size()));
    EXPECT_EQ(req->num_headers, 1);
}

// Every strict prefix of a head is what a slow client delivers; each must
// ask for more (-1) before the first LF and give a count within the prefix
// after it, never reading past the end.
TEST(HttpParseRequest, EveryPrefix) {
    const std::string heads[] = {
        "GET /index.html HTTP/1.1\r\nHost: localhost\r\nAccept-Encoding: gzip, br\r\n"
        "Range: bytes=1-\r\nIf-None-Match: \"x\"\r\nConnection: keep-alive\r\n\r\n",
        "POST /api/upload HTTP/1.1\nContent-Type: text/plain\nContent-Length: 11\n\nhello world",
        "OPTIONS * HTTP/1.0\r\nX: \r\n\r\n",
    };
    RequestPtr req = new_request();
    for (const std::string &head : heads) {
        const size_t first_lf = head.find('\n');
        // k stops one short of the full head, and each prefix gets its own guard page directly
        // behind its last byte.
        for (size_t k = 0; k < head.size(); ++k) {
            SCOPED_TRACE(head.substr(0, k));
            const int r = parse_guarded(head.substr(0, k), req.get());
            if (k == 0) {
                // Nothing at all is a bad argument and not an incomplete head, so a caller has to
                // wait for the first byte before parsing.
                EXPECT_EQ(r, -2);
            } else if (k <= first_lf) {
                EXPECT_EQ(r, -1);
            } else {
                // The request line is complete and always counted; further lines count once their
                // own LF is there, so the result can be smaller than k.
                EXPECT_GE(r, static_cast<int>(first_lf + 1));
                EXPECT_LE(r, static_cast<int>(k));
                EXPECT_NE(req->path[0], '\0');
            }
        }
    }
}

#ifdef TARVEL_LITE
// The static server's record has no br flag; deflate follows gzip directly.
static_assert(offsetof(http_request_t, accept_deflate) ==
              offsetof(http_request_t, accept_gzip) + sizeof(bool));
#else
// The three flags have to lie next to each other in this order. A field put between them stops the
// build here rather than shifting the layout unnoticed.
static_assert(offsetof(http_request_t, accept_br) == offsetof(http_request_t, accept_gzip) + 1);
static_assert(offsetof(http_request_t, accept_deflate) == offsetof(http_request_t, accept_br) + 1);
#endif

// ---- response header ----------------------------------------------------

http_response_t response(int32_t status, const char *text, const char *type, int64_t length,
                         bool keep_alive) {
    // Clears the optional texts to null and has_range to false, so a test sets nothing but the
    // lines it is about.
    http_response_t r{};
    r.status_code = status;
    r.status_text = text;
    r.content_type = type;
    r.content_length = length;
    r.keep_alive = keep_alive;
    return r;
}

std::string format(const http_response_t &r, size_t cap = 4096, int *result = nullptr) {
    std::vector<char> buf(cap);
    const int n = http_format_response_header(buf.data(), buf.size(), &r);
    if (result != nullptr) *result = n;
    // A failed call gives the empty string, so a comparison with an expected header fails even if
    // the test does not ask for the result.
    return n < 0 ? std::string() : std::string(buf.data(), static_cast<size_t>(n));
}

const char *const k_partial_example =
    "HTTP/1.1 206 Partial Content\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n"
    "Accept-Ranges: bytes\r\nContent-Range: bytes 0-99/1000\r\nConnection: keep-alive\r\n"
    "Server: Tarvel/1.0\r\n\r\n";

http_response_t partial_example() {
    // Both ends of a range are included: 0 to 99 are 100 bytes, which is the content length, out
    // of 1000.
    http_response_t r = response(206, "Partial Content", "text/plain", 100, true);
    r.has_range = true;
    r.range_start = 0;
    r.range_end = 99;
    r.total_length = 1000;
    return r;
}

TEST(HttpFormatResponseHeader, WritesFullHeaders) {
    http_response_t ok = response(200, "OK", "text/html", 1234, true);
    http_response_t not_found = response(404, "Not Found", "text/html", 0, false);
    http_response_t no_type = response(200, "OK", nullptr, 5, false);
    http_response_t empty_type = response(200, "OK", "", 5, false);
    http_response_t ignored_range = response(200, "OK", "text/plain", 5, false);
    // Values that would show if the range line were written; has_range is left false, and that
    // alone must suppress it.
    ignored_range.range_start = 1;
    ignored_range.range_end = 2;
    ignored_range.total_length = 3;
    http_response_t optional = response(200, "OK", "text/plain", 5, true);
    optional.etag = "\"abc123\"";
    optional.last_modified = "Wed, 21 Oct 2015 07:28:00 GMT";
    optional.content_encoding = "gzip";
    http_response_t empty_optional = response(200, "OK", "text/plain", 5, true);
    // Set but empty must act like null for these three, whereas an empty content type is still
    // written as a line without a value.
    empty_optional.etag = "";
    empty_optional.last_modified = "";
    empty_optional.content_encoding = "";
    http_response_t negative = partial_example();
    // The formatter does not judge its input: signs and the extremes of 64 bits are written as
    // they are, which also tries the longest numbers it can meet.
    negative.status_code = -1;
    negative.content_length = INT64_MIN;
    negative.range_start = -7;
    negative.range_end = INT64_MAX;
    negative.total_length = -1;
    // A null reason leaves its separating space in place, so the status line reads "HTTP/1.1 200 "
    // before the CR LF.
    http_response_t no_reason = response(200, nullptr, "text/plain", 0, false);
#ifndef TARVEL_LITE
    // Copied from the response with the other optional lines, so the row also fixes where the CORS
    // line goes: behind Content-Encoding, before Connection.
    http_response_t cors = optional;
    cors.cors_origin = "*";
    http_response_t empty_cors = response(200, "OK", "text/plain", 5, true);
    empty_cors.cors_origin = "";
#endif

    const struct {
        const char *name;
        // Null selects the 206 example that is built after the table; the other entries point at
        // the locals above.
        const http_response_t *resp;
        const char *text;
    } cases[] = {
        {"200 keep-alive", &ok,
         "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 1234\r\n"
         "Accept-Ranges: bytes\r\nConnection: keep-alive\r\nServer: Tarvel/1.0\r\n\r\n"},
        {"404 close", &not_found,
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 0\r\n"
         "Accept-Ranges: bytes\r\nConnection: close\r\nServer: Tarvel/1.0\r\n\r\n"},
        {"206 example", nullptr, k_partial_example},
        {"default type", &no_type,
         "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 5\r\n"
         "Accept-Ranges: bytes\r\nConnection: close\r\nServer: Tarvel/1.0\r\n\r\n"},
        {"empty type written empty", &empty_type,
         "HTTP/1.1 200 OK\r\nContent-Type: \r\nContent-Length: 5\r\n"
         "Accept-Ranges: bytes\r\nConnection: close\r\nServer: Tarvel/1.0\r\n\r\n"},
        {"range fields ignored without has_range", &ignored_range,
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n"
         "Accept-Ranges: bytes\r\nConnection: close\r\nServer: Tarvel/1.0\r\n\r\n"},
        {"optional lines in order", &optional,
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n"
         "Accept-Ranges: bytes\r\nETag: \"abc123\"\r\nLast-Modified: Wed, 21 Oct 2015 07:28:00 "
         "GMT\r\n"
         "Content-Encoding: gzip\r\nConnection: keep-alive\r\nServer: Tarvel/1.0\r\n\r\n"},
        {"empty optional texts give no line", &empty_optional,
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n"
         "Accept-Ranges: bytes\r\nConnection: keep-alive\r\nServer: Tarvel/1.0\r\n\r\n"},
        {"negative and extreme numbers", &negative,
         "HTTP/1.1 -1 Partial Content\r\nContent-Type: text/plain\r\n"
         "Content-Length: -9223372036854775808\r\nAccept-Ranges: bytes\r\n"
         "Content-Range: bytes -7-9223372036854775807/-1\r\nConnection: keep-alive\r\n"
         "Server: Tarvel/1.0\r\n\r\n"},
        {"missing reason phrase", &no_reason,
         "HTTP/1.1 200 \r\nContent-Type: text/plain\r\nContent-Length: 0\r\n"
         "Accept-Ranges: bytes\r\nConnection: close\r\nServer: Tarvel/1.0\r\n\r\n"},
#ifndef TARVEL_LITE
        {"cors after the encoding", &cors,
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n"
         "Accept-Ranges: bytes\r\nETag: \"abc123\"\r\nLast-Modified: Wed, 21 Oct 2015 07:28:00 "
         "GMT\r\n"
         "Content-Encoding: gzip\r\nAccess-Control-Allow-Origin: *\r\nConnection: keep-alive\r\n"
         "Server: Tarvel/1.0\r\n\r\n"},
        {"empty cors gives no line", &empty_cors,
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n"
         "Accept-Ranges: bytes\r\nConnection: keep-alive\r\nServer: Tarvel/1.0\r\n\r\n"},
#endif
    };
    const http_response_t example = partial_example();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int n = 0;
        const std::string text = format(c.resp != nullptr ? *c.resp : example, 4096, &n);
        EXPECT_EQ(text, c.text);
        // The count leaves out the NUL, so it is the number of bytes to send.
        EXPECT_EQ(n, static_cast<int>(strlen(c.text)));
    }
}

// For every capacity the result is the length or -1, the buffer holds the
// header cut to capacity - 1 and a NUL, and nothing past capacity is written.
TEST(HttpFormatResponseHeader, CapacityBounds) {
    const http_response_t r = partial_example();
    const std::string full = k_partial_example;
    // Fixes the number used in the loop; if the example text changes, the test stops here and not
    // in a row of unclear failures.
    ASSERT_EQ(full.size(), 177u);
    // Runs across the limit: 177 characters need 178 bytes with their NUL, so capacity 177 still
    // gives -1 and 178 is the first that fits.
    for (size_t cap = 1; cap <= full.size() + 2; ++cap) {
        SCOPED_TRACE(cap);
        // The 16 extra bytes are ours, not the formatter's; a changed "#" among them proves a
        // write beyond the capacity it was given.
        std::vector<char> buf(cap + 16, '#');
        const int n = http_format_response_header(buf.data(), cap, &r);
        EXPECT_EQ(n, cap > full.size() ? 177 : -1);
        // With capacity 10 the call returns -1, yet the buffer holds the nine characters "HTTP/1.1
        // " and a NUL. A caller has to go by the result, as the cut text looks like the start of a
        // good header.
        const size_t kept = cap > full.size() ? full.size() : cap - 1;
        EXPECT_EQ(std::string(buf.data(), kept), full.substr(0, kept));
        EXPECT_EQ(buf[kept], '\0');
        for (size_t i = cap; i < buf.size(); ++i) ASSERT_EQ(buf[i], '#') << "byte " << i;
    }
    char small[10];
    const http_response_t ok = response(200, "OK", "text/html", 1234, true);
    EXPECT_EQ(http_format_response_header(small, sizeof small, &ok), -1);
}

TEST(HttpFormatResponseHeader, MissingArguments) {
    const http_response_t r = partial_example();
    char buf[8] = "keepme";
    EXPECT_EQ(http_format_response_header(nullptr, 1024, &r), -1);
    EXPECT_EQ(http_format_response_header(buf, sizeof buf, nullptr), -1);
    // Capacity 0 leaves no room even for the NUL, so nothing may be written; the text put into the
    // buffer beforehand shows whether that holds.
    EXPECT_EQ(http_format_response_header(buf, 0, &r), -1);
    EXPECT_STREQ(buf, "keepme");
}

// ---- media types --------------------------------------------------------

TEST(HttpMimeType, ByLastExtension) {
    // What follows the last dot of the file name decides, without regard to case: "backup.tar.gz"
    // is gzip, and the dot in "docs.old/README" belongs to a directory and does not count. The
    // extension must match as a whole, so "webmanifestxxxx" and "html\xff" fall back to
    // application/octet-stream, as does a name ending in a dot.
    const struct {
        const char *path;
        const char *type;
    } cases[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"page.htm", "text/html; charset=utf-8"},
        {"style.css", "text/css; charset=utf-8"},
        {"app.js", "application/javascript"},
        {"data.json", "application/json"},
        {"logo.png", "image/png"},
        {"photo.jpg", "image/jpeg"},
        {"photo.jpeg", "image/jpeg"},
        {"anim.gif", "image/gif"},
        {"icon.svg", "image/svg+xml"},
        {"favicon.ico", "image/x-icon"},
        {"font.woff2", "font/woff2"},
        {"font.woff", "font/woff"},
        {"font.ttf", "font/ttf"},
        {"notes.txt", "text/plain; charset=utf-8"},
        {"README.md", "text/markdown; charset=utf-8"},
        {"feed.xml", "application/xml"},
        {"doc.pdf", "application/pdf"},
        {"a.zip", "application/zip"},
        {"video.mp4", "video/mp4"},
        {"clip.webm", "video/webm"},
        {"music.mp3", "audio/mpeg"},
        {"sound.ogg", "audio/ogg"},
        {"app.wasm", "application/wasm"},
        {"site.webmanifest", "application/manifest+json"},
        {"Makefile", "application/octet-stream"},
        {"README", "application/octet-stream"},
        {"file.xyz", "application/octet-stream"},
        {"archive.7z", "application/octet-stream"},
        {"INDEX.HTML", "text/html; charset=utf-8"},
        {"Index.Html", "text/html; charset=utf-8"},
        {"Logo.PNG", "image/png"},
        {"backup.tar.gz", "application/gzip"},
        {"trailing.", "application/octet-stream"},
        {".html", "text/html; charset=utf-8"},
        {"/srv/www/assets/app.min.js", "application/javascript"},
        {"docs.old/README", "application/octet-stream"},
        {"x.webmanifestxxxx", "application/octet-stream"},
        {"x.webmanifestxxxxx", "application/octet-stream"},
        {"x.html\xff", "application/octet-stream"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_STREQ(http_mime_type(c.path), c.type);
    }
}

}  // namespace
