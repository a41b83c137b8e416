// The chunked transfer coding (RFC 9112 section 7.1), decoded incrementally
// from whatever bytes have arrived: request bodies, and answers relayed from
// backends.
//
// The state is a plain record owned by the caller; nothing is allocated or
// logged. Failure is a result code.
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
};

void http_chunked_init(http_chunked_t *d, uint64_t limit);
// Decodes in[0..in_len) incrementally: data bytes are copied to out (room
// out_cap); *in_used and *out_len tell what was consumed and produced. Stops
// early when out is full or the body ends (bytes behind the body are left
// unconsumed for the next message).
int http_chunked_decode(http_chunked_t *d, const char *in, size_t in_len, char *out,
                        size_t out_cap, size_t *in_used, size_t *out_len);
