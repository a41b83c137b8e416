// Answer heads: see answer.h.
#include "http/answer.h"

#include <time.h>

#include <cstdio>
#include <cstring>

#include "http/date.h"
#include "http/syntax.h"
#include "http/message.h"
#include "http/request_check.h"

namespace {

// "Date: ...\r\n" of the current second.
struct DateLine {
    // No ordinary clock reading equals -1, so the first call on a thread fills text before a view
    // of it is handed out.
    time_t sec = -1;
    char text[48];
    size_t len = 0;
};
thread_local DateLine t_date;

// The view points into the thread's own buffer. A call on the same thread in another second
// rewrites those bytes, so the caller copies them out before asking again.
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
    // A formatted head ends in CR LF CR LF, so a result below 4 counts as a failure. The test also
    // keeps the subtraction on the next line from wrapping round.
    if (n < 4) return -1;
    size_t pos = static_cast<size_t>(n) - 2;  // in front of the blank line
    const std::string_view d = date_line();
    // The sum is the length of the finished head, and one byte of buf must stay spare. A formatted
    // head of 100 bytes with a 37-byte Date line and no extra makes 137 bytes, so cap must be at
    // least 138.
    if (pos + d.size() + extra.size() + 2 >= cap) return -1;
    // This overwrites the CR LF of the old blank line, which is why a new one is written after
    // extra.
    std::memcpy(buf + pos, d.data(), d.size());
    pos += d.size();
    // An empty view may carry a null pointer, which memcpy must not be given even for a length of
    // 0.
    if (!extra.empty()) std::memcpy(buf + pos, extra.data(), extra.size());
    pos += extra.size();
    std::memcpy(buf + pos, "\r\n", 2);
    return static_cast<int>(pos + 2);
}

int http_answer_simple(char *buf, size_t cap, int status, bool keep, bool head_only,
                       std::string_view extra) {
    // The body "STATUS REASON\n", put together by hand: these answers are
    // what a flood gets back, and printf's parsing was a tenth of their cost.
    char body[80];
    const char *reason = http_reason(status);
    const size_t rl = std::strlen(reason);
    int bl;
    // The 5 bytes beside the reason are three digits, a space and the newline. A status without
    // exactly three digits, or a reason too long for body, goes to snprintf instead.
    if (status >= 100 && status <= 999 && rl + 5 <= sizeof body) {
        body[0] = static_cast<char>('0' + status / 100);
        body[1] = static_cast<char>('0' + status / 10 % 10);
        body[2] = static_cast<char>('0' + status % 10);
        body[3] = ' ';
        std::memcpy(body + 4, reason, rl);
        body[4 + rl] = '\n';
        bl = static_cast<int>(rl) + 5;
    } else {
        bl = std::snprintf(body, sizeof body, "%d %s\n", status, reason);
        if (bl < 0) return -1;
        // snprintf returns the length it wanted to write, not what it stored. A cut text holds 79
        // bytes and a terminator, so bl is brought down to match.
        if (static_cast<size_t>(bl) >= sizeof body) bl = static_cast<int>(sizeof body) - 1;
    }
    http_response_t r{};
    r.status_code = status;
    r.status_text = reason;
    r.content_type = "text/plain; charset=utf-8";
    // The length is set for head_only too, so such a head announces the same length as the answer
    // with its body.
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

size_t http_retry_after_line(int64_t ms, char *out) {
    // Adding 999 before the division rounds up: 1500 ms gives 2499 / 1000 = 2, and 1000 ms stays
    // 1.
    int64_t s = ms <= 0 ? 1 : (ms + 999) / 1000;
    if (s > 999999999) s = 999999999;
    char digits[10];
    size_t d = 0;
    // The digits come out lowest first and are copied back in reverse. The cap above holds them to
    // nine, so the line is at most 13 + 9 + 2 = 24 bytes, and no terminating zero is written.
    do {
        digits[d++] = static_cast<char>('0' + s % 10);
        s /= 10;
    } while (s > 0);
    std::memcpy(out, "Retry-After: ", 13);
    size_t n = 13;
    while (d > 0) out[n++] = digits[--d];
    out[n++] = '\r';
    out[n++] = '\n';
    return n;
}

bool http_answer_text_fields(std::string_view head, bool body, http_answer_head_t *out,
                             http_field_t *items, int cap) {
    // The shortest head accepted is as long as "HTTP/1.1 200", 12 bytes.
    if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0) return false;
    const size_t sp = head.find(' ');
    if (sp == std::string_view::npos || sp + 4 > head.size()) return false;
    int status = 0;
    for (const char ch : head.substr(sp + 1, 3)) {
        if (ch < '0' || ch > '9') return false;
        status = status * 10 + (ch - '0');
    }
    *out = http_answer_head_t{};
    out->status = status;
    out->fields = http_fields_t{items, 0, cap};
    // The length stays -1 when Content-Length is missing or its value does not parse. The field is
    // left out of items in either case, as the caller gets it through length.
    out->length = -1;
    out->body = body;
    size_t eol = head.find('\n');
    while (eol != std::string_view::npos && eol + 1 < head.size()) {
        const size_t start = eol + 1;
        eol = head.find('\n', start);
        // A last line without LF runs to the end of head; eol is then npos, which also ends the
        // loop.
        std::string_view line = head.substr(start, eol == std::string_view::npos ? eol : eol - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;  // the blank line
        const size_t colon = line.find(':');
        // A line without a colon, or with nothing in front of it, is passed over and does not fail
        // the head.
        if (colon == std::string_view::npos || colon == 0) continue;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = http_trim_blanks(line.substr(colon + 1));
        if (http_iequals(name, "content-length")) {
            int64_t n = 0;
            if (http_parse_digits(value, &n)) out->length = n;
            continue;
        }
        if (http_iequals(name, "connection") || http_iequals(name, "keep-alive") ||
            http_iequals(name, "transfer-encoding"))
            continue;
        // When items is full the call fails with out already partly filled, so out counts only
        // after true.
        if (!http_fields_add(&out->fields, name, value)) return false;
    }
    return true;
}
