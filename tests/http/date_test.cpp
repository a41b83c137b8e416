// HTTP dates in the three forms.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "http/date.h"

namespace {

TEST(HttpDate, FormatAndParseTheThreeForms) {
    char buf[32];
    // The result is the length without the NUL; the fixed form takes 29 characters, so 32 bytes
    // hold it.
    ASSERT_EQ(http_format_date(784111777, buf), 29);
    EXPECT_STREQ(buf, "Sun, 06 Nov 1994 08:49:37 GMT");
    http_format_date(0, buf);
    EXPECT_STREQ(buf, "Thu, 01 Jan 1970 00:00:00 GMT");
    // 2000 is divisible by 400 and so has a 29 February, unlike 1900.
    http_format_date(951782400, buf);  // leap day
    EXPECT_STREQ(buf, "Tue, 29 Feb 2000 00:00:00 GMT");
    int64_t t = 0;
    // One instant in three spellings: the two-digit year 94 must come out as 1994, and the last
    // form names no zone.
    for (const char *s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                          "Sun Nov  6 08:49:37 1994"}) {
        SCOPED_TRACE(s);
        ASSERT_TRUE(http_parse_date(s, &t));
        EXPECT_EQ(t, 784111777);
    }
    for (const char *s : {"", "yesterday", "Sun, 06 Foo 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 25:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 UTC"}) {
        SCOPED_TRACE(s);
        EXPECT_FALSE(http_parse_date(s, &t));
    }
}

}  // namespace
