// Answer heads as the server sends them: the formatter's head with a Date
// line and any further lines the formatter has no field for, and the short
// answers the server makes itself ("404 Not Found\n").
//
// The Date line is kept per thread and formatted at most once a second.
// Every call is safe from any thread; nothing is allocated. Failure (the
// head does not fit) is -1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/http.h"

// Formats resp into buf and puts the Date line, then extra (whole lines,
// each ending in CR LF), in front of the blank line. Length, or -1.
int http_answer_head(char *buf, size_t cap, const http_response_t &resp, std::string_view extra);

// An answer of the server's own: status line, Content-Type text/plain, the
// Date, extra lines, and (unless head_only) the body "STATUS REASON\n".
// Length of head and body in buf, or -1.
int http_answer_simple(char *buf, size_t cap, int status, bool keep, bool head_only,
                       std::string_view extra = {});

// "Retry-After: N\r\n" for a wait of ms milliseconds: N whole seconds,
// rounded up, at least 1 (and at most 999999999), into out (at least
// HTTP_RETRY_AFTER_MAX bytes); the length. Without printf: it goes with
// every 429 and 503 of a limit.
#define HTTP_RETRY_AFTER_MAX 32
size_t http_retry_after_line(int64_t ms, char *out);

// The head this server formatted (status line to blank line, as the
// functions above make it) as fields, for a protocol that frames answers
// itself: the status, Content-Length as the length (-1 without one), the
// other fields but those of one hop (Connection, Keep-Alive,
// Transfer-Encoding) in items[0, cap). body tells whether bytes follow.
// false when it is no such head or has more fields than cap.
struct http_answer_head_t;
struct http_field_t;
bool http_answer_text_fields(std::string_view head, bool body, http_answer_head_t *out,
                             http_field_t *items, int cap);
