// Validators, conditionals and ranges of file answers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "files/conditional.h"
#include "http/request_check.h"

namespace {

// Two tables check how a file answer gets its status. files_parse_range turns a Range value and a
// file size into 206 with bounds, 416, or 200 for the whole file. files_evaluate comes before that
// in a request: it weighs the preconditions and reaches the range only when none of them has
// settled the answer.
TEST(FilesConditional, RangeTable) {
    struct Case {
        const char *value;
        // 200 means that the range is ignored: more than one range, another unit, bounds in
        // reverse and text that can't be read all lead to the whole file. 416 is for a well-formed
        // range that covers no byte.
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
        // With a size of 100 the last byte is 99, and both bounds are inclusive. "-10" counts from
        // the end, 100 - 10 = 90 up to 99. Bounds too large are cut: "-500" starts at 0 and
        // "90-500" ends at 99.
        ASSERT_EQ(files_parse_range(c.value, 100, &first, &last), c.status);
        if (c.status == 206) {
            EXPECT_EQ(first, c.first);
            EXPECT_EQ(last, c.last);
        }
    }
    int64_t f, l;
    EXPECT_EQ(files_parse_range("bytes=-5", 0, &f, &l), 416);  // nothing to give of an empty file
}

TEST(FilesConditional, ConditionalOrder) {
    const std::string etag = "\"abc\"";
    const int64_t mtime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
    const char *at = "Sun, 06 Nov 1994 08:49:37 GMT";
    const char *before = "Sat, 05 Nov 1994 08:49:37 GMT";
    struct Case {
        const char *name;
        // The short keys are mapped to the request's fields in the loop below.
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
        // Zeroed for each row, so no header carries over from the row before.
        http_request_info_t info{};
        for (const auto &[k, v] : c.headers) {
            // Presence is a flag beside the text, so both must be set; the comma operator keeps
            // them under the one if.
            if (k == "inm") info.has_if_none_match = true, info.if_none_match = v;
            if (k == "ims") info.has_if_modified_since = true, info.if_modified_since = v;
            if (k == "im") info.has_if_match = true, info.if_match = v;
            if (k == "ius") info.has_if_unmodified_since = true, info.if_unmodified_since = v;
            if (k == "ir") info.has_if_range = true, info.if_range = v;
            if (k == "range") info.has_range = true, info.range = v;
        }
        int64_t first = -1, last = -1;
        // The size is 10, which puts "bytes=50-" past the end. If-None-Match accepts the weak
        // W/"abc" while If-Match does not, and with If-None-Match present a matching date is
        // ignored.
        EXPECT_EQ(files_evaluate(&info, c.get, etag, mtime, 10, &first, &last), c.status);
    }
}

}  // namespace
