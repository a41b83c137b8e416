// Request heads as the server takes them: finding the end of a head in the
// bytes a client sent, and the strict checks of RFC 9112 on top of what the
// parser records (framing, Host, methods, versions, conditionals).
//
// Nothing here allocates, logs or keeps state: every call is safe from any
// thread. Failure is a status code to answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/http.h"
#include "http/message.h"

#define HTTP_HEAD_MAX 16384   // request line + header lines + blank line, by default
#define HTTP_TARGET_MAX 4095  // longest request target
#define HTTP_HEADER_LINES_MAX 100  // header lines of a head of HTTP_HEAD_MAX bytes
#define HTTP_METHOD_MAX 32    // longest method token taken

// Looks for the end of a request head in buf[0..len) (empty lines in front
// of the request line are skipped and counted in *start). Returns 1 with
// *head_len set (offset behind the blank line), 0 when more bytes are needed,
// or the status that refuses the head already: 400 (a CR that does not end a
// line), 414 (target too long), 431 (head too large or too many header lines).
int http_scan_head(const char *buf, size_t len, size_t *start, size_t *head_len);
// http_scan_head with the server's own limits: a head of at most max_head
// bytes and max_lines header lines.
int http_scan_head_within(const char *buf, size_t len, size_t max_head, int max_lines,
                          size_t *start, size_t *head_len);

// What validation learns from the raw head beyond the parsed record. Views
// point into the head passed to http_validate_request; values are trimmed
// of surrounding blanks. An empty view with its has_ flag false means absent.
struct http_request_info_t {
    int version_minor;       // 0 or 1 (HTTP/1.x)
    bool keep_alive;         // what the request allows
    bool absolute_form;      // the target was absolute (http://host/path): target is its path
    bool asterisk_form;      // OPTIONS * (when taken): a question to the server itself
    bool upgrade;            // an HTTP/1.1 request with Upgrade, named in Connection
    bool chunked;            // Transfer-Encoding: chunked
    bool expect_continue;    // Expect: 100-continue
    int64_t content_length;  // -1 when absent
    bool has_if_match, has_if_none_match, has_if_modified_since, has_if_unmodified_since;
    bool has_if_range, has_range;
    std::string_view method;  // the method token, whether the record's table knows it or not
    std::string_view target;  // origin form: the path and query (for an absolute target, the
                              // part from its path on, which may begin with '?')
    std::string_view host;    // the Host value, or the authority of an absolute target
    std::string_view if_match, if_none_match, if_modified_since, if_unmodified_since;
    std::string_view if_range, range;
    // For the access log: the Referer and User-Agent values (the last line of each).
    bool has_referer, has_user_agent;
    std::string_view referer, user_agent;
};

// Validates a request head head[0..head_len) (request line first, blank line
// included) that http_parse_request turned into req (null when the parser
// refused it). Returns 0 when the request may be acted on, else the status to
// answer: 400 (malformed line, target not origin-form or with a control byte
// or a "#", bad header name or value, bad or conflicting Content-Length,
// missing or repeated Host in HTTP/1.1, a Host that is no host[:port], Transfer-Encoding
// with Content-Length or in HTTP/1.0), 414, 501 (CONNECT, a method token
// longer than HTTP_METHOD_MAX, Transfer-Encoding other than chunked), 505
// (HTTP version other than 1.x). Every other method token is taken: the
// record's method is HTTP_UNKNOWN for those its table lacks, when parsed
// with http_parse_request_any. Targets are origin form or absolute form
// (http or https); with asterisk_ok, "OPTIONS *" is taken as well (RFC 9112
// section 3.2.4) and marked in info, for a caller that answers it itself,
// as no resource has that target. info is filled in either case.
int http_validate_request(const http_request_t *req, const char *head, size_t head_len,
                          http_request_info_t *info, bool asterisk_ok = false);

// Room a caller lends for the fields of one request head: items and lines
// of cap entries, names of names_cap bytes for the lowered names of a text
// head (its length is enough).
struct http_field_store_t {
    http_field_t *items;
    std::string_view *lines;
    int cap;
    char *names;
    size_t names_cap;
};

// http_validate_request that also hands on the head's fields in the same
// pass over its lines: *out's values and lines are views into head, its
// names the lowered copies in store->names. More header lines than the
// store holds give 431. out is complete only when 0 is returned.
int http_validate_request_head(const http_request_t *req, const char *head, size_t head_len,
                               http_request_info_t *info, bool asterisk_ok,
                               http_field_store_t *store, http_request_fields_t *out);

// The checks of http_validate_request for a request that came as fields
// rather than text (HTTP/2): the method token and the target as a request
// line's, then every field's name and value, framing, Host and the
// conditionals as for header lines; the version counts as 1.1 (a Host field
// is required). fields' names are lower case. Same results as
// http_validate_request; info's views point into method, target and fields.
int http_check_request_fields(std::string_view method, std::string_view target,
                              const http_fields_t *fields, http_request_info_t *info,
                              bool asterisk_ok = false);

// Reason phrase of a status code ("Not Found"); "Unknown" for others.
const char *http_reason(int status);
