// Normal forms of request paths: no spelling of a path may reach past what
// another spelling reaches.
#include "http/target.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(NormalizePath, Table) {
    struct Case {
        const char *in;
        const char *out;  // null: refused
        bool encoded_separator;
    } cases[] = {
        {"/", "/", false},
        {"/a/b?x=1", "/a/b?x=1", false},
        {"/a/./b", "/a/b", false},
        {"/a/../b", "/b", false},
        {"/a/b/..", "/a/", false},
        {"/a/.", "/a/", false},
        {"/a/%2e%2E/b", "/b", false},  // encoded dots are dots
        {"/a/%2e/b", "/a/b", false},
        {"/%7Euser/%41", "/~user/A", false},  // unreserved decoded
        {"/a%2fb", "/a%2Fb", true},           // a slash stays encoded, and is told
        {"/a/..%2f..%2fetc", "/a/..%2F..%2Fetc", true},
        {"/a%5cb", "/a%5Cb", true},
        {"/a%00b", "/a%00b", true},
        {"/a%20b", "/a%20b", false},
        {"/a//b", "/a//b", false},  // empty segments are the backend's business
        {"/x?a/../b", "/x?a/../b", false},  // the query is left alone
        {"/..", nullptr, false},
        {"/a/../..", nullptr, false},
        {"/%2e%2e/x", nullptr, false},
        {"/a%zz", nullptr, false},
        {"/a%2", nullptr, false},
        {"x", nullptr, false},
        // Servlet containers cut ";parameters" off a segment before they
        // look for dot segments, so "..;" climbs there: such segments are
        // refused, while parameters on other segments stay as they are.
        {"/pub/..;/x", nullptr, false},
        {"/pub/..;x/y", nullptr, false},
        {"/pub/.;x/y", nullptr, false},
        {"/pub/.;", nullptr, false},
        {"/pub/%2e%2e;/x", nullptr, false},
        {"/pub/%2E;a=b/x", nullptr, false},
        {"/pub/..%3B/x", nullptr, false},
        {"/pub/.%3bx", nullptr, false},
        {"/a;b/c", "/a;b/c", false},
        {"/pub/a..;b", "/pub/a..;b", false},
        {"/pub/...;x", "/pub/...;x", false},
        {"/pub/x?..;", "/pub/x?..;", false},
        {"/pub/;x", "/pub/;x", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        char out[256];
        unsigned enc = 0;
        const int n = http_normalize_path(c.in, out, sizeof out, &enc);
        if (!c.out) {
            EXPECT_EQ(n, -1);
            continue;
        }
        ASSERT_GE(n, 0);
        EXPECT_EQ(std::string(out, static_cast<size_t>(n)), c.out);
        EXPECT_EQ((enc & HTTP_PATH_ENCODED_SEPARATOR) != 0, c.encoded_separator);
    }
    char small[4];
    unsigned enc = 0;
    EXPECT_EQ(http_normalize_path("/abcdef", small, sizeof small, &enc), -1);  // never cut
}

}  // namespace
