// The server's own short answers and the Retry-After line that goes with
// the refusals of a limit.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "http/answer.h"
#include "http/http.h"
#include "http/request_check.h"

namespace {

// The wanted body is built with http_reason itself, so this fixes the form of the line and not its
// wording, also for numbers such as 42 and 1000 that do not have three digits.
TEST(HttpAnswer, SimpleAnswerBodyIsStatusAndReason) {
    for (const int status : {200, 404, 429, 503, 599, 100, 999, 42, 1000}) {
        SCOPED_TRACE(status);
        char buf[1024];
        const int n = http_answer_simple(buf, sizeof buf, status, true, false, "X-A: 1\r\n");
        ASSERT_GT(n, 0);
        const std::string a(buf, static_cast<size_t>(n));
        const size_t blank = a.find("\r\n\r\n");
        ASSERT_NE(blank, std::string::npos);
        char want[96];
        std::snprintf(want, sizeof want, "%d %s\n", status, http_reason(status));
        EXPECT_EQ(a.substr(blank + 4), want);
        // The length counts the closing LF: "404 Not Found\n" makes 14.
        EXPECT_NE(a.find("\r\nContent-Length: " + std::to_string(std::string(want).size()) + "\r\n"),
                  std::string::npos)
            << a;
        // The caller's extra lines bring their own CR LF and stand last, right before the blank
        // line.
        EXPECT_NE(a.find("\r\nX-A: 1\r\n\r\n"), std::string::npos) << a;
        // Without the body for HEAD.
        EXPECT_EQ(http_answer_simple(buf, sizeof buf, status, true, true, "X-A: 1\r\n"),
                  static_cast<int>(blank + 4));
    }
}

// Rounding down would call a client back before the wait is over: 1001 ms gives 2, 3599001 ms
// gives 3600. Zero and negative waits are raised to 1, and a huge one stops at nine digits.
TEST(HttpAnswer, RetryAfterInWholeSecondsRoundedUp) {
    const struct {
        long long ms;
        const char *line;
    } rows[] = {{-5, "Retry-After: 1\r\n"},     {0, "Retry-After: 1\r\n"},
                {1, "Retry-After: 1\r\n"},      {1000, "Retry-After: 1\r\n"},
                {1001, "Retry-After: 2\r\n"},   {60000, "Retry-After: 60\r\n"},
                {3599001, "Retry-After: 3600\r\n"},
                {1LL << 62, "Retry-After: 999999999\r\n"}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.ms);
        char out[HTTP_RETRY_AFTER_MAX];
        const size_t n = http_retry_after_line(r.ms, out);
        EXPECT_EQ(std::string(out, n), r.line);
    }
}

}  // namespace
