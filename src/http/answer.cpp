// Answer heads: see answer.h.
#include "http/answer.h"

#include <time.h>

#include <cstdio>
#include <cstring>

#include "http/date.h"
#include "http/request_check.h"

namespace {

// "Date: ...\r\n" of the current second.
struct DateLine {
    // No real time is -1, so a thread's first call formats the line.
    time_t sec = -1;
    char text[48];
    size_t len = 0;
};
thread_local DateLine t_date;

// The view points into this thread's record and holds until a call in a later second rewrites it.
std::string_view date_line() {
    const time_t now = time(nullptr);
    if (now != t_date.sec) {
        t_date.sec = now;
        std::memcpy(t_date.text, "Date: ", 6);
        const int n = http_format_date(now, t_date.text + 6);
        std::memcpy(t_date.text + 6 + n, "\r\n", 2);
        t_date.len = 6 + static_cast<size_t>(n) + 2;
    }
    return {t_date.text, t_date.len};
}

}  // namespace

int http_answer_head(char *buf, size_t cap, const http_response_t &resp, std::string_view extra) {
    const int n = http_format_response_header(buf, cap, &resp);
    if (n < 4) return -1;
    // Drops the blank line's CR LF, which is put back after the added lines.
    size_t pos = static_cast<size_t>(n) - 2;  // in front of the blank line
    const std::string_view d = date_line();
    // The 2 is for that CR LF; with >= at least one byte of buf stays unused.
    if (pos + d.size() + extra.size() + 2 >= cap) return -1;
    std::memcpy(buf + pos, d.data(), d.size());
    pos += d.size();
    // An empty view may hold a null pointer, which memcpy must not get.
    if (!extra.empty()) std::memcpy(buf + pos, extra.data(), extra.size());
    pos += extra.size();
    std::memcpy(buf + pos, "\r\n", 2);
    return static_cast<int>(pos + 2);
}

int http_answer_simple(char *buf, size_t cap, int status, bool keep, bool head_only,
                       std::string_view extra) {
    char body[80];
    // For 404 this gives "404 Not Found\n", 14 bytes.
    const int bl = std::snprintf(body, sizeof body, "%d %s\n", status, http_reason(status));
    http_response_t r{};
    r.status_code = status;
    r.status_text = http_reason(status);
    r.content_type = "text/plain; charset=utf-8";
    // Set for head_only too: the head then states the length the body would have had.
    r.content_length = bl;
    r.keep_alive = keep;
    int n = http_answer_head(buf, cap, r, extra);
    if (n < 0) return -1;
    if (!head_only) {
        if (static_cast<size_t>(n + bl) >= cap) return -1;
        std::memcpy(buf + n, body, static_cast<size_t>(bl));
        n += bl;
    }
    return n;
}
