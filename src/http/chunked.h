// The chunked transfer coding (RFC 9112 section 7.1), read incrementally
// from whatever bytes have arrived. The one reader of its syntax: request
// bodies are decoded with it, and the proxy frames chunked backend answers
// with it (counting the data, which it relays with the coding unchanged).
//
// Rules: a chunk size of 1 to 16 hex digits, then only chunk extensions
// (*( BWS ";" BWS name [ BWS "=" BWS value ] ), names and token values,
// quoted values with backslash escapes) and blanks before the CR: "3 4" or
// "3;" is malformed; the size line at most 4096 bytes;
// CRLF after each size line, after each chunk's data and after each trailer
// line (a bare LF is malformed); at most HTTP_HEADER_LINES_MAX trailer lines
// of at most HTTP_HEAD_MAX bytes each, without control bytes other than tab.
//
// The state is a plain record owned by the caller and used by one thread at
// a time; nothing is allocated or logged. Failure is a result code; bytes
// behind the last chunk and trailer are never consumed.
#pragma once

#include <cstddef>
#include <cstdint>

#define HTTP_CHUNKED_MORE 0          // consumed everything given (or out is full): call again
#define HTTP_CHUNKED_DONE 1          // last chunk and trailer consumed
#define HTTP_CHUNKED_BAD (-1)        // malformed: 400
#define HTTP_CHUNKED_TOO_LARGE (-2)  // decoded size beyond the limit: 413

struct http_chunked_t {
    uint32_t state;
    uint32_t line_len;  // bytes of the current size or trailer line
    uint32_t trailer_lines;
    uint64_t chunk_left;  // data bytes left in the current chunk
    uint64_t total;       // data bytes decoded so far
    uint64_t limit;
    // Set after init by a reader that keeps the trailer: its lines go to
    // keep[0, keep_len) as they came, each with its CRLF; keep_over when
    // they did not fit (what did not is left out).
    char *keep;
    uint32_t keep_cap, keep_len;
    bool keep_over;
};

// limit bounds the decoded size (UINT64_MAX: no bound but the arithmetic's).
void http_chunked_init(http_chunked_t *d, uint64_t limit);
// Decodes in[0..in_len) incrementally: data bytes are copied to out (room
// out_cap); *in_used and *out_len tell what was consumed and produced. Stops
// early when out is full or the body ends (bytes behind the body are left
// unconsumed for the next message); on BAD or TOO_LARGE the byte at fault is
// not consumed. A null out takes the data without copying it (out_cap is not
// looked at) and *out_len counts it.
int http_chunked_decode(http_chunked_t *d, const char *in, size_t in_len, char *out, size_t out_cap,
                        size_t *in_used, size_t *out_len);
// Data bytes of the current chunk still to come; 0 outside chunk data.
uint64_t http_chunked_data_left(const http_chunked_t *d);
// Accounts for n data bytes of the current chunk that were moved on without
// passing through http_chunked_decode (at most http_chunked_data_left).
void http_chunked_skip(http_chunked_t *d, uint64_t n);
