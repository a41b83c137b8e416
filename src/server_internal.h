// Internals of the server core, for unit tests and fuzz targets: head
// scanning, request validation, the chunked body decoder, target-to-path
// resolution, HTTP dates, and the conditional/range evaluation of file
// answers. Nothing here allocates, logs or keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http.h"

#define SERVER_HEAD_MAX 16384   // request line + header lines + blank line
#define SERVER_TARGET_MAX 4095  // longest request target
#define SERVER_HEADER_LINES_MAX 32

// Looks for the end of a request head in buf[0..len) (empty lines in front
// of the request line are skipped and counted in *head_len). Returns 1 with
// *head_len set (offset behind the blank line), 0 when more bytes are needed,
// or the status that refuses the head already: 400 (a CR that does not end a
// line), 414 (target too long), 431 (head too large or too many header lines).
int server_scan_head(const char *buf, size_t len, size_t *start, size_t *head_len);

// What validation learns from the raw head beyond the parsed record. Views
// point into the head passed to server_validate_request; values are trimmed
// of surrounding blanks. An empty view with its has_ flag false means absent.
struct server_request_info_t {
    int version_minor;       // 0 or 1 (HTTP/1.x)
    bool keep_alive;         // what the request allows
    bool chunked;            // Transfer-Encoding: chunked
    bool expect_continue;    // Expect: 100-continue
    int64_t content_length;  // -1 when absent
    bool has_if_match, has_if_none_match, has_if_modified_since, has_if_unmodified_since;
    bool has_if_range, has_range;
    std::string_view target;
    std::string_view if_match, if_none_match, if_modified_since, if_unmodified_since;
    std::string_view if_range, range;
};

// Validates a request head head[0..head_len) (request line first, blank line
// included) that http_parse_request turned into req (null when the parser
// refused it). Returns 0 when the request may be acted on, else the status to
// answer: 400 (malformed line, target not origin-form or with a control byte,
// bad header name or value, bad or conflicting Content-Length, missing or
// repeated Host in HTTP/1.1, Transfer-Encoding with Content-Length or in
// HTTP/1.0), 414, 431, 501 (unknown method, Transfer-Encoding other than
// chunked), 505 (HTTP version other than 1.x). info is filled in either case.
int server_validate_request(const http_request_t *req, const char *head, size_t head_len,
                            server_request_info_t *info);

// ---- chunked request bodies ----

#define SERVER_CHUNKED_MORE 0          // consumed everything given (or out is full): call again
#define SERVER_CHUNKED_DONE 1          // last chunk and trailer consumed
#define SERVER_CHUNKED_BAD (-1)        // malformed: 400
#define SERVER_CHUNKED_TOO_LARGE (-2)  // decoded size beyond the limit: 413

struct server_chunked_t {
    uint32_t state;
    uint32_t line_len;  // bytes of the current size or trailer line
    uint32_t trailer_lines;
    uint64_t chunk_left;  // data bytes left in the current chunk
    uint64_t total;       // data bytes decoded so far
    uint64_t limit;
};

void server_chunked_init(server_chunked_t *d, uint64_t limit);
// Decodes in[0..in_len) incrementally: data bytes are copied to out (room
// out_cap); *in_used and *out_len tell what was consumed and produced. Stops
// early when out is full or the body ends (bytes behind the body are left
// unconsumed for the next request).
int server_chunked_decode(server_chunked_t *d, const char *in, size_t in_len, char *out,
                          size_t out_cap, size_t *in_used, size_t *out_len);

// ---- static files ----

// Turns a request target into a normalised path below the root: the query
// is dropped, percent-escapes decoded, "." and empty segments removed and
// ".." applied. out gets "/" or "/seg/seg" (no trailing slash);
// *trailing_slash tells whether the decoded target ended with "/" (true for
// "/"). Returns 0, or 400 (bad escape, decoded NUL, ".." above the root,
// result too long).
int server_decode_target(const char *target, char *out, size_t out_cap, bool *trailing_slash);

// Joins the canonical root and a decoded path and resolves it (symbolic links
// included) with tarvel_realpath into out. Returns 0 when the result lies in
// the root, 403 when it lies outside (a link out of the root), 404 when it
// does not exist, 403 when access is denied.
int server_resolve_path(const char *root, const char *decoded, char *out, size_t out_cap);

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") of a Unix time into out
// (at least 30 bytes). Returns the length (29).
int server_format_http_date(int64_t t, char *out);
// Parses an HTTP date in IMF-fixdate, RFC 850 or asctime form. false when it
// is none of them.
bool server_parse_http_date(std::string_view text, int64_t *out);

// True when the If-None-Match / If-Match style list (or "*") holds etag;
// weak selects the weak comparison (W/ prefixes ignored), else a weak tag
// never matches.
bool server_etag_list_match(std::string_view list, std::string_view etag, bool weak);

// Byte range of a file answer: parses a Range value against size. Returns
// 200 (no usable single range: absent, malformed, another unit or a list),
// 206 with *first/*last set, or 416 (not satisfiable).
int server_parse_range(std::string_view value, int64_t size, int64_t *first, int64_t *last);

// Decides a GET or HEAD of a file in the order of RFC 9110: If-Match,
// If-Unmodified-Since, If-None-Match, If-Modified-Since, then Range (GET
// only) with If-Range. Returns 200, 206 (*first/*last), 304, 412 or 416.
int server_evaluate_file(const server_request_info_t *info, bool is_get, std::string_view etag,
                         int64_t mtime, int64_t size, int64_t *first, int64_t *last);

// Reason phrase of a status code ("Not Found"); "Unknown" for others.
const char *server_reason(int status);
