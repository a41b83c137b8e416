// The chunked decoder, fed in every split and through every output size.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "http/chunked.h"

namespace {

// Decodes in pieces split at `split`, through an output block of out_cap.
int decode_split(const std::string &in, size_t split, size_t out_cap, uint64_t limit,
                 std::string *out, size_t *consumed) {
    http_chunked_t d;
    http_chunked_init(&d, limit);
    std::vector<char> block(out_cap);
    size_t pos = 0;
    out->clear();
    int r = HTTP_CHUNKED_MORE;
    for (size_t end : {split, in.size()}) {
        while (pos < end) {
            size_t used = 0, produced = 0;
            r = http_chunked_decode(&d, in.data() + pos, end - pos, block.data(), block.size(),
                                    &used, &produced);
            pos += used;
            out->append(block.data(), produced);
            if (r != HTTP_CHUNKED_MORE) {
                *consumed = pos;
                return r;
            }
            if (used == 0 && produced == 0) break;
        }
    }
    *consumed = pos;
    return r;
}

TEST(Chunked, EverySplitPointAndOutputSize) {
    const std::string body =
        "5;ext=1\r\nhello\r\nB\r\n, chunked w\r\n4 \r\norld\r\n0\r\nX-T: 1\r\n\r\n";
    const std::string next = "GET / HTTP/1.1\r\n";
    const std::string in = body + next;
    for (size_t out_cap : {1, 3, 64}) {
        for (size_t split = 0; split <= in.size(); split++) {
            SCOPED_TRACE("split " + std::to_string(split) + " out " + std::to_string(out_cap));
            std::string out;
            size_t consumed = 0;
            ASSERT_EQ(decode_split(in, split, out_cap, 1 << 20, &out, &consumed),
                      HTTP_CHUNKED_DONE);
            EXPECT_EQ(out, "hello, chunked world");
            EXPECT_EQ(consumed, body.size());  // the next request stays unread
        }
    }
}

TEST(Chunked, RefusesMalformedAndOversized) {
    struct Case {
        const char *name;
        std::string in;
        int result;
    } cases[] = {
        {"no size", "\r\nabc\r\n0\r\n\r\n", HTTP_CHUNKED_BAD},
        {"not hex", "g\r\n", HTTP_CHUNKED_BAD},
        {"bare LF after size", "3\nabc\r\n0\r\n\r\n", HTTP_CHUNKED_BAD},
        {"data longer than size", "3\r\nabcd\r\n0\r\n\r\n", HTTP_CHUNKED_BAD},
        {"17 hex digits", "0000000000000000a\r\n", HTTP_CHUNKED_BAD},
        {"control in extension", "3;\x01\r\n", HTTP_CHUNKED_BAD},
        {"bare CR in trailer", "0\r\nX: a\rb\r\n\r\n", HTTP_CHUNKED_BAD},
        {"over the limit", "b\r\n", HTTP_CHUNKED_TOO_LARGE},
        {"sum over the limit", "6\r\nabcdef\r\n5\r\n", HTTP_CHUNKED_TOO_LARGE},
        {"huge size", "ffffffffffffffff\r\n", HTTP_CHUNKED_TOO_LARGE},
        {"exactly the limit", "a\r\n0123456789\r\n0\r\n\r\n", HTTP_CHUNKED_DONE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        size_t consumed;
        EXPECT_EQ(decode_split(c.in, c.in.size(), 64, 10, &out, &consumed), c.result);
    }
}

// Behind the size only extensions and blanks, at every split point.
TEST(Chunked, SizeLineHoldsTheSizeAndExtensionsOnly) {
    struct Case {
        const char *line;  // without CR LF
        bool ok;
    } cases[] = {
        {"3", true},
        {"3  ", true},
        {"3;a", true},
        {"3 \t;a", true},
        {"3;a=b", true},
        {"3 ; a = b ; c", true},
        {"3;a \t", true},
        {"3;a=b ", true},
        {"3;a=\"x y;\\\"z\\\\\"", true},
        {"3;a=\"\" ;b", true},
        {"3;a=\"\xe4\"", true},
        {"3 4", false},
        {"3x", false},
        {"3,a", false},
        {"3;", false},
        {"3; ", false},
        {"3;;a", false},
        {"3;=b", false},
        {"3;a=", false},
        {"3;a b", false},
        {"3;a=b c", false},
        {"3;a=b=c", false},
        {"3;a@b", false},
        {"3;a=\"x", false},
        {"3;a=\"x\"y", false},
        {"3;a=\"x\\", false},
        {"3;a=\"\x01\"", false},
        {"3;a=\"\x7f\"", false},
    };
    for (const Case &c : cases) {
        const std::string in = std::string(c.line) + "\r\nabc\r\n0\r\n\r\n";
        for (size_t split = 0; split <= in.size(); split++) {
            SCOPED_TRACE(std::string(c.line) + " split " + std::to_string(split));
            std::string out;
            size_t consumed = 0;
            const int r = decode_split(in, split, 64, 1 << 20, &out, &consumed);
            ASSERT_EQ(r, c.ok ? HTTP_CHUNKED_DONE : HTTP_CHUNKED_BAD);
            if (c.ok) {
                EXPECT_EQ(out, "abc");
            }
        }
    }
}

// A relay passes the coding on unchanged: without an output block the data
// is only counted, with the same verdict and the same end at every split,
// and data moved on by other means is accounted for with skip.
TEST(Chunked, CountsWithoutCopyingAndSkipsData) {
    const std::string body =
        "5;ext=1\r\nhello\r\nB\r\n, chunked w\r\n4 \r\norld\r\n0\r\nX-T: 1\r\n\r\n";
    const std::string in = body + "GET / HTTP/1.1\r\n";
    for (size_t split = 0; split <= in.size(); split++) {
        SCOPED_TRACE(split);
        http_chunked_t d;
        http_chunked_init(&d, 1 << 20);
        size_t pos = 0, counted = 0;
        int r = HTTP_CHUNKED_MORE;
        for (size_t end : {split, in.size()}) {
            size_t used = 0, data = 0;
            r = http_chunked_decode(&d, in.data() + pos, end - pos, nullptr, 0, &used, &data);
            pos += used;
            counted += data;
            if (r != HTTP_CHUNKED_MORE) break;
            EXPECT_EQ(pos, end);  // nothing is held back for want of room
        }
        EXPECT_EQ(r, HTTP_CHUNKED_DONE);
        EXPECT_EQ(pos, body.size());
        EXPECT_EQ(counted, 20u);
    }

    http_chunked_t d;
    http_chunked_init(&d, 8);
    EXPECT_EQ(http_chunked_data_left(&d), 0u);
    const std::string head = "6\r\n";
    size_t used = 0, produced = 0;
    char out[8];
    ASSERT_EQ(http_chunked_decode(&d, head.data(), head.size(), out, sizeof out, &used, &produced),
              HTTP_CHUNKED_MORE);
    EXPECT_EQ(http_chunked_data_left(&d), 6u);
    http_chunked_skip(&d, 4);
    EXPECT_EQ(http_chunked_data_left(&d), 2u);
    // The skipped bytes count against the limit like decoded ones.
    const std::string rest = "ef\r\n3\r\n";
    EXPECT_EQ(http_chunked_decode(&d, rest.data(), rest.size(), out, sizeof out, &used, &produced),
              HTTP_CHUNKED_TOO_LARGE);
    EXPECT_EQ(std::string(out, produced), "ef");
}

// Found by fuzzing: a size line of more than 16 digits returned without
// telling what had been consumed and produced, leaving the caller's counts
// unset.
TEST(Chunked, ReportsProgressOnEveryResult) {
    const std::string in = "2\r\nab\r\n00000000000000000\r\n";
    http_chunked_t d;
    http_chunked_init(&d, 1024);
    char out[64];
    size_t used = 12345, produced = 12345;
    EXPECT_EQ(http_chunked_decode(&d, in.data(), in.size(), out, sizeof out, &used, &produced),
              HTTP_CHUNKED_BAD);
    EXPECT_EQ(produced, 2u);
    EXPECT_EQ(std::string(out, 2), "ab");
    EXPECT_EQ(used, in.find("0000") + 16);  // the byte that made it bad is not consumed
}

}  // namespace
