// Streaming encoders for the content codings the gateway applies to answers
// as they pass: gzip (zlib with its gzip wrapper), br (libbrotli) and zstd
// (libzstd), behind one interface. Input goes in as it comes; a flush puts
// everything taken so far into the output (a sync flush: the client can
// decode it at once), and the end closes the stream.
//
// Memory per encoder is bounded by the window and level chosen here. What
// the libraries allocate (counted through their allocator hooks, at the
// default levels, input in pieces of up to 16 KiB as the filter chain hands
// them on; compress_encoder_memory):
//   gzip level 5: windowBits 15, memLevel 8: 268,176 bytes (262 KiB);
//   br level 4:   lgwin 18 (a 256 KiB ring buffer): about 1.3 MB (1,341,784
//                 bytes at most in the tests; quality 10 and 11 are refused:
//                 their memory grows with the input);
//   zstd level 3: windowLog 19 (512 KiB), hash and chain tables capped at
//                 2^16 entries: 1,828,289 bytes (1.74 MiB), most of it the
//                 window and the stream's input and output buffers.
// One encoder serves one answer at a time.
//
// An encoder is used by one thread at a time. Each thread keeps up to 4
// spent ones (compress_encoder_take / _give), so that an answer does not
// make a new encoder of a megabyte each time: gzip and zstd are reset in
// place; brotli has no reset, so its state is made anew, with its blocks
// (up to 4 MiB) kept by the thread's free list so that no fresh pages are
// touched. A worker's spares thus hold at most about 11 MB when idle.
#pragma once

#include <cstddef>
#include <cstdint>

#include "http/coding.h"

struct compress_encoder_t;

#define COMPRESS_LEVEL_MAX_GZIP 9
#define COMPRESS_LEVEL_MAX_BR 9
#define COMPRESS_LEVEL_MAX_ZSTD 19
// The levels used when none is configured: gzip 5, br 4, zstd 3.
int compress_default_level(http_coding_t c);
// The highest level taken for a coding (0 for identity).
int compress_max_level(http_coding_t c);

// A new encoder for gzip, br or zstd at level (clamped to the coding's
// range); null for identity or when memory runs out.
compress_encoder_t *compress_encoder_new(http_coding_t coding, int level);
void compress_encoder_free(compress_encoder_t *e);
// Ready for a new stream with the same coding and level; false when it
// cannot be (the encoder is then to be freed).
bool compress_encoder_reset(compress_encoder_t *e);
http_coding_t compress_encoder_coding(const compress_encoder_t *e);
int compress_encoder_level(const compress_encoder_t *e);
// Bytes the encoder holds from the library (after its first input, where a
// library allocates lazily).
size_t compress_encoder_memory(const compress_encoder_t *e);

// Takes in[0, in_len) and writes out[0, out_cap): *used and *produced say
// how far. flush: everything taken is to be decodable from the output; end:
// the stream ends behind in. Returns 1 when the call's work is done (all of
// in taken, and the flush or end complete), 0 when the output filled first
// (call again with the rest of in and the same flags), -1 on a failure.
// After the end, a call produces nothing and returns 1.
int compress_encoder_run(compress_encoder_t *e, const char *in, size_t in_len, bool flush,
                         bool end, char *out, size_t out_cap, size_t *used, size_t *produced);

// An encoder from the calling thread's spares (reset), or a new one.
compress_encoder_t *compress_encoder_take(http_coding_t coding, int level);
// Back to the calling thread's spares (reset there), or freed when they are full.
void compress_encoder_give(compress_encoder_t *e);
