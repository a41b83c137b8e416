// HTTP message layer: the parsed request record, the request parser, the
// response header formatter and the media-type table.
//
// Ownership: records are caller-owned storage. The parser copies every piece
// of text into the record, so a record never points into the buffer it was
// parsed from. The only heap block a record can own is its body, attached by
// the caller (malloc'd, body_len + 1 bytes with a trailing NUL) and released
// by http_request_free.
//
// Threads: nothing here keeps state; calls on different records may run on
// different threads at once. One thread at a time uses a given record.
//
// Failure is reported by return value only; nothing here logs or sets errno.
//
// Two builds come from one source: the gateway's full build, and the static
// server's build (TARVEL_LITE defined), whose request record has no accept_br
// and whose response record has no cors_origin.
#pragma once

#include <cstddef>
#include <cstdint>

#define HTTP_MAX_HEADERS 32

enum http_method_t : uint32_t {
    HTTP_GET = 0,
    HTTP_HEAD = 1,
    HTTP_POST = 2,
    HTTP_PUT = 3,
    HTTP_DELETE = 4,
    HTTP_OPTIONS = 5,
    HTTP_UNKNOWN = 6,
};

// One stored header line. name is lower-cased (A-Z only) and untrimmed;
// value has the blanks after the colon removed, trailing blanks kept.
struct http_header_t {
    char name[64];
    char value[1024];
};

struct http_request_t {
    http_method_t method;
    char path[4096];  // target as sent, query included, not decoded
    char version[16];  // e.g. "HTTP/1.1"; empty when absent or too long
    http_header_t headers[HTTP_MAX_HEADERS];
    int32_t num_headers;
    int64_t content_length;  // -1 when absent
    bool keep_alive;
    bool has_range;
    int64_t range_start;  // 0 when no range
    int64_t range_end;  // inclusive; -1 = to the end / no range
    char if_none_match[64];
    char if_modified_since[64];
    bool has_if_none_match;
    bool has_if_modified_since;
    bool accept_gzip;
#ifndef TARVEL_LITE
    bool accept_br;
#endif
    bool accept_deflate;
    bool has_accept_encoding;
    char *body;  // owned by the record, or null
    size_t body_len;
    char content_type[1024];
};

// Name of a method in constant storage; "UNKNOWN" for HTTP_UNKNOWN and for any
// value outside 0..5.
const char *http_method_str(http_method_t method);

// Frees the body the record owns (if any) and sets body/body_len to null/0.
// A null record, or a record without a body, is left unchanged.
void http_request_free(http_request_t *req);

// Parses one request head from buf[0..len).
// Returns the number of bytes consumed (offset of the first byte behind the
// head), -1 when buf holds no LF yet (read more, call again with the whole
// buffer), -2 when the request is refused (bad arguments, malformed request
// line, unsupported method). A positive result alone does not prove that the
// blank line ending the head was seen. The record is cleared first (except on
// bad arguments); a body attached earlier must be freed before.
int http_parse_request(const char *buf, size_t len, http_request_t *req);
// http_parse_request for a server that takes every method token: a method
// outside the table gives HTTP_UNKNOWN in the record instead of -2, and the
// target, version and headers are parsed as for the others. The token itself
// is the caller's to read (it begins the buffer).
int http_parse_request_any(const char *buf, size_t len, http_request_t *req);

// What the parses into one reused record have written there, so that the
// next parse clears those bytes only and not the whole record: every byte of
// the record outside the covered parts is zero. Covered are the header slots
// below headers (a slot's whole name, value[0, value[i]) of its value),
// path[0, path), content_type[0, content_type), and always every other field
// (the scalars and the short texts, which are cleared whole each time).
//
// An all-zero record (known false) covers nothing yet: the next parse clears
// the whole record and starts it. Code that writes into a reused record by
// other means than the entries below must keep within what is covered (a
// text rewritten in place by one no longer than it, any scalar field, the
// body) or set the record back to all zero.
struct http_request_extent_t {
    bool known;
    uint8_t headers;
    uint16_t path;
    uint16_t content_type;
    uint16_t value[HTTP_MAX_HEADERS];
};

// http_parse_request_any for a record parsed into again and again: the same
// result and, byte for byte, the same record as the whole clearing followed
// by http_parse_request_any leaves, but the clearing covers what *extent says
// an earlier parse wrote, and *extent then says what this one wrote. extent
// belongs to req; on bad arguments neither is touched.
int http_parse_request_any_into(const char *buf, size_t len, http_request_t *req,
                                http_request_extent_t *extent);

// Description of one response; borrows the caller's strings. Start from an
// all-zero record. Optional texts count as absent when null or empty.
struct http_response_t {
    int32_t status_code;
    const char *status_text;
    const char *content_type;  // null = "application/octet-stream"
    int64_t content_length;
    bool keep_alive;
    bool has_range;
    int64_t range_start;
    int64_t range_end;
    int64_t total_length;
    const char *etag;
    const char *last_modified;
    const char *content_encoding;
#ifndef TARVEL_LITE
    const char *cors_origin;
#endif
};

// Writes the status line and header block, closed by the blank line, into
// buf (NUL-terminated). Returns the length written without the NUL, or -1
// when an argument is missing or the header does not fit; the buffer is then
// not to be sent.
int http_format_response_header(char *buf, size_t buf_size, const http_response_t *resp);

// Media type by the extension after the last '.', case-insensitive; static
// text, "application/octet-stream" when unknown.
const char *http_mime_type(const char *path);
