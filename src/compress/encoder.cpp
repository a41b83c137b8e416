// Streaming encoders for gzip, br and zstd: see encoder.h.
#include "compress/encoder.h"

#include <brotli/encode.h>
#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getCParams, ZSTD_createCCtx_advanced
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr int kGzipWindowBits = 15;  // 32 KiB window; + 16: the gzip wrapper
constexpr int kGzipMemLevel = 8;
constexpr int kBrotliWindow = 18;    // 256 KiB
constexpr int kZstdWindowLog = 19;   // 512 KiB
// The level's search tables stay near the window: a high level does not
// bring tables of tens of megabytes.
constexpr unsigned kZstdHashLogMax = 16;
// Both caps are upper limits: zs_start keeps a level's own value when it is smaller.
constexpr unsigned kZstdChainLogMax = 16;

// Every block an encoder's library asks for carries its size in front, so
// that what it holds can be told and brotli's blocks can be kept.
constexpr size_t kHead = 16;

// One free block: block is the start malloc returned, and size includes the kHead bytes in front.
struct Spare {
    void *block;
    size_t size;
};

// The calling thread's free blocks, by exact size (an encoder of one
// coding and level asks for the same sizes each time).
struct BlockCache {
    // The list is bounded twice, by the number of blocks and by their total bytes. free_counted
    // checks both before it keeps a block.
    static constexpr int kMax = 24;
    static constexpr size_t kBytesMax = 4u << 20;
    Spare items[kMax];
    int count = 0;
    size_t bytes = 0;
    // Runs as the thread ends and frees the blocks no encoder holds at that time.
    ~BlockCache() {
        for (int i = 0; i < count; i++) std::free(items[i].block);
    }
};
thread_local BlockCache t_blocks;

}  // namespace

// Just one of z, br and zs is in use, chosen by coding. The libraries are given this struct's
// address as their allocator argument, so it must not move while one of them holds memory.
struct compress_encoder_t {
    http_coding_t coding;
    int level;
    size_t memory;  // bytes held from the library
    bool started;   // input taken since the stream began
    bool dirty;     // input taken since the last complete flush
    bool finished;  // the end is written
    bool flushing;  // a flush or the end is under way (the library wants the same operation)
    z_stream z;
    BrotliEncoderState *br;
    ZSTD_CCtx *zs;
};

namespace {

// Gets a block of n + kHead bytes, from the thread's list if one of exactly that size is there,
// else from malloc. The full size is written into the head and added to e->memory, and the library
// gets the address behind the head: a request for 1000 bytes takes 1016 and returns block + 16.
// Stepping 16 bytes on keeps the alignment malloc gave.
void *alloc_counted(compress_encoder_t *e, size_t n, bool cache) {
    const size_t want = n + kHead;
    void *b = nullptr;
    if (cache) {
        BlockCache &c = t_blocks;
        for (int i = 0; i < c.count; i++) {
            if (c.items[i].size != want) continue;
            b = c.items[i].block;
            c.bytes -= want;
            // The last entry fills the gap, as the order of the list carries no meaning.
            c.items[i] = c.items[--c.count];
            break;
        }
    }
    if (!b) b = std::malloc(want);
    if (!b) return nullptr;
    *static_cast<size_t *>(b) = want;
    e->memory += want;
    return static_cast<char *>(b) + kHead;
}

// Undoes alloc_counted: steps back kHead bytes to find the block's start and its size. p must have
// come from alloc_counted for the same encoder, or the size read and the total would be wrong.
void free_counted(compress_encoder_t *e, void *p, bool cache) {
    if (!p) return;
    void *b = static_cast<char *>(p) - kHead;
    const size_t size = *static_cast<size_t *>(b);
    e->memory -= size;
    BlockCache &c = t_blocks;
    // A block that would break either limit goes back to malloc's heap. With 4,000,000 bytes kept,
    // one of 262,160 would make 4,262,160, above the 4,194,304 allowed, so it is freed.
    if (cache && c.count < BlockCache::kMax && c.bytes + size <= BlockCache::kBytesMax) {
        c.items[c.count++] = Spare{b, size};
        c.bytes += size;
        return;
    }
    std::free(b);
}

voidpf z_alloc(voidpf op, uInt items, uInt size) {
    // The product is formed in size_t, as two uInt factors could wrap at 32 bits.
    return alloc_counted(static_cast<compress_encoder_t *>(op), size_t{items} * size, false);
}
void z_free(voidpf op, voidpf p) { free_counted(static_cast<compress_encoder_t *>(op), p, false); }
// Brotli alone uses the thread's list, because its state is torn down and rebuilt for each stream.
// zlib and zstd keep their memory through a reset and would gain little from it.
void *br_alloc(void *op, size_t n) { return alloc_counted(static_cast<compress_encoder_t *>(op), n, true); }
void br_free(void *op, void *p) { free_counted(static_cast<compress_encoder_t *>(op), p, true); }
void *zs_alloc(void *op, size_t n) { return alloc_counted(static_cast<compress_encoder_t *>(op), n, false); }
void zs_free(void *op, void *p) { free_counted(static_cast<compress_encoder_t *>(op), p, false); }

// Makes a fresh brotli state, both for a new encoder and for each reset. The parameters have to be
// set before the first input. On failure e->br is null, which compress_encoder_free skips.
bool br_start(compress_encoder_t *e) {
    e->br = BrotliEncoderCreateInstance(br_alloc, br_free, e);
    if (!e->br) return false;
    BrotliEncoderSetParameter(e->br, BROTLI_PARAM_QUALITY, static_cast<uint32_t>(e->level));
    BrotliEncoderSetParameter(e->br, BROTLI_PARAM_LGWIN, kBrotliWindow);
    BrotliEncoderSetParameter(e->br, BROTLI_PARAM_MODE, BROTLI_MODE_TEXT);
    return true;
}

// On false e->zs may already be set, when a parameter was refused after the context was made.
// compress_encoder_new then releases it through compress_encoder_free.
bool zs_start(compress_encoder_t *e) {
    const ZSTD_customMem mem{zs_alloc, zs_free, e};
    e->zs = ZSTD_createCCtx_advanced(mem);
    if (!e->zs) return false;
    // The zeros stand for an unknown input size and no dictionary, so these are the level's
    // general parameters. They serve as the base for the caps: a windowLog of 21 becomes 19, one
    // of 18 stays 18.
    const ZSTD_compressionParameters cp = ZSTD_getCParams(e->level, 0, 0);
    const unsigned wlog = std::min<unsigned>(cp.windowLog, kZstdWindowLog);
    // Parameters set explicitly take precedence over those the level implies, so the level sets
    // the strategy while the caps hold the tables down.
    return !ZSTD_isError(ZSTD_CCtx_setParameter(e->zs, ZSTD_c_compressionLevel, e->level)) &&
           !ZSTD_isError(ZSTD_CCtx_setParameter(e->zs, ZSTD_c_windowLog, static_cast<int>(wlog))) &&
           !ZSTD_isError(ZSTD_CCtx_setParameter(
               e->zs, ZSTD_c_hashLog, static_cast<int>(std::min(cp.hashLog, kZstdHashLogMax)))) &&
           !ZSTD_isError(ZSTD_CCtx_setParameter(
               e->zs, ZSTD_c_chainLog, static_cast<int>(std::min(cp.chainLog, kZstdChainLogMax))));
}

// Like run_br and run_zstd, returns 1 when the operation is complete, 0 when it must be called
// again and -1 on failure, with the progress in *used and *produced.
int run_gzip(compress_encoder_t *e, const char *in, size_t in_len, int op, char *out,
             size_t out_cap, size_t *used, size_t *produced) {
    z_stream &z = e->z;
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in));
    // zlib counts in 32 bits, so one call is offered at most UINT32_MAX bytes each way. The sums
    // after deflate measure against that limited amount: with 100 bytes offered and 30 left over,
    // *used is 70. Anything beyond the limit stays unused, and the result is 0.
    z.avail_in = static_cast<uInt>(std::min<size_t>(in_len, UINT32_MAX));
    z.next_out = reinterpret_cast<Bytef *>(out);
    z.avail_out = static_cast<uInt>(std::min<size_t>(out_cap, UINT32_MAX));
    const int r = deflate(&z, op);
    *used = in_len - z.avail_in - (in_len - std::min<size_t>(in_len, UINT32_MAX));
    *produced = out_cap - z.avail_out - (out_cap - std::min<size_t>(out_cap, UINT32_MAX));
    // Under Z_FINISH this is the sole sign that the trailer is out. A finish that gets as far as
    // the last line therefore returns 0 and is called again.
    if (r == Z_STREAM_END) return 1;
    // Z_BUF_ERROR only says that no progress was possible with this input and output space. The
    // stream is still usable, so it is not a failure.
    if (r != Z_OK && r != Z_BUF_ERROR) return -1;
    if (*used < in_len) return 0;
    if (op == Z_NO_FLUSH) return 1;
    // A flush or finish is complete once the output was not filled.
    return z.avail_out != 0 && op == Z_SYNC_FLUSH ? 1 : 0;
}

int run_br(compress_encoder_t *e, const char *in, size_t in_len, BrotliEncoderOperation op,
           char *out, size_t out_cap, size_t *used, size_t *produced) {
    // The library moves these counts and pointers on as it works, and the difference from the
    // original lengths is the progress.
    size_t avail_in = in_len, avail_out = out_cap;
    const uint8_t *next_in = reinterpret_cast<const uint8_t *>(in);
    uint8_t *next_out = reinterpret_cast<uint8_t *>(out);
    if (!BrotliEncoderCompressStream(e->br, op, &avail_in, &next_in, &avail_out, &next_out,
                                     nullptr))
        return -1;
    *used = in_len - avail_in;
    *produced = out_cap - avail_out;
    // Brotli may have taken all the input and still hold output that did not fit, so both must be
    // settled before the call counts as done.
    if (avail_in > 0 || BrotliEncoderHasMoreOutput(e->br)) return 0;
    if (op == BROTLI_OPERATION_FINISH) return BrotliEncoderIsFinished(e->br) ? 1 : 0;
    return 1;
}

int run_zstd(compress_encoder_t *e, const char *in, size_t in_len, ZSTD_EndDirective op,
             char *out, size_t out_cap, size_t *used, size_t *produced) {
    ZSTD_inBuffer ib{in, in_len, 0};
    ZSTD_outBuffer ob{out, out_cap, 0};
    const size_t left = ZSTD_compressStream2(e->zs, &ob, &ib, op);
    if (ZSTD_isError(left)) return -1;
    *used = ib.pos;
    *produced = ob.pos;
    // Input left over means the output filled, whatever the operation was.
    if (ib.pos < in_len) return 0;
    // For ZSTD_e_continue the returned value is only a hint about the next input. For a flush or
    // end it is the least number of bytes still to be written, so just 0 means complete.
    if (op == ZSTD_e_continue) return 1;
    return left == 0 ? 1 : 0;
}

}  // namespace

int compress_default_level(http_coding_t c) {
    return c == HTTP_CODING_GZIP ? 5 : c == HTTP_CODING_BR ? 4 : c == HTTP_CODING_ZSTD ? 3 : 0;
}

int compress_max_level(http_coding_t c) {
    return c == HTTP_CODING_GZIP   ? COMPRESS_LEVEL_MAX_GZIP
           : c == HTTP_CODING_BR   ? COMPRESS_LEVEL_MAX_BR
           : c == HTTP_CODING_ZSTD ? COMPRESS_LEVEL_MAX_ZSTD
                                   : 0;
}

compress_encoder_t *compress_encoder_new(http_coding_t coding, int level) {
    if (coding == HTTP_CODING_IDENTITY || coding >= HTTP_CODINGS) return nullptr;
    // The braces zero every field. compress_encoder_free depends on it: a null br or zs tells it
    // that library was never started.
    compress_encoder_t *e = new (std::nothrow) compress_encoder_t{};
    if (!e) return nullptr;
    e->coding = coding;
    // Brotli's scale begins at 0. For zlib 0 would mean no compression, and for zstd its default
    // level, so those begin at 1. A br level of 11 becomes 9, and a gzip level of 0 becomes 1.
    const int lo = coding == HTTP_CODING_BR ? 0 : 1;
    e->level = std::clamp(level, lo, compress_max_level(coding));
    bool ok = false;
    if (coding == HTTP_CODING_GZIP) {
        e->z.zalloc = z_alloc;
        e->z.zfree = z_free;
        e->z.opaque = e;
        ok = deflateInit2(&e->z, e->level, Z_DEFLATED, kGzipWindowBits + 16, kGzipMemLevel,
                          Z_DEFAULT_STRATEGY) == Z_OK;
        if (!ok) e->coding = HTTP_CODING_IDENTITY;  // nothing to end
    } else if (coding == HTTP_CODING_BR) {
        ok = br_start(e);
    } else {
        ok = zs_start(e);
    }
    if (!ok) {
        compress_encoder_free(e);
        return nullptr;
    }
    return e;
}

void compress_encoder_free(compress_encoder_t *e) {
    if (!e) return;
    if (e->coding == HTTP_CODING_GZIP) deflateEnd(&e->z);
    if (e->br) BrotliEncoderDestroyInstance(e->br);
    if (e->zs) ZSTD_freeCCtx(e->zs);
    // Must come last: while the libraries shut down they call the free hooks, which still update
    // e->memory.
    delete e;
}

// Only the stream's state is cleared; coding and level stay. For zstd the session-only reset also
// keeps the parameters zs_start set.
bool compress_encoder_reset(compress_encoder_t *e) {
    e->started = e->dirty = e->finished = e->flushing = false;
    if (e->coding == HTTP_CODING_GZIP) return deflateReset(&e->z) == Z_OK;
    if (e->coding == HTTP_CODING_ZSTD)
        return !ZSTD_isError(ZSTD_CCtx_reset(e->zs, ZSTD_reset_session_only));
    // Brotli cannot begin again: a new state, from the thread's blocks.
    BrotliEncoderDestroyInstance(e->br);
    e->br = nullptr;
    // The old state was destroyed first, so its blocks are in the thread's list, as far as the
    // limits allow, when the new one asks for the same sizes.
    return br_start(e);
}

http_coding_t compress_encoder_coding(const compress_encoder_t *e) { return e->coding; }
int compress_encoder_level(const compress_encoder_t *e) { return e->level; }
// The count includes the kHead bytes in front of each block.
size_t compress_encoder_memory(const compress_encoder_t *e) { return e->memory; }

int compress_encoder_run(compress_encoder_t *e, const char *in, size_t in_len, bool flush,
                         bool end, char *out, size_t out_cap, size_t *used, size_t *produced) {
    *used = *produced = 0;
    if (e->finished) return 1;
    // A flush with nothing new since the last one has nothing to write.
    if (!end && in_len == 0 && (!flush || (!e->dirty && !e->flushing))) return 1;
    // Without room no operation can complete, so the caller is told to call again and the library
    // is not entered.
    if (out_cap == 0) return 0;
    int r;
    if (e->coding == HTTP_CODING_GZIP) {
        // end outranks flush when both are set, since finishing the stream also writes out all
        // that was taken.
        r = run_gzip(e, in, in_len, end ? Z_FINISH : flush ? Z_SYNC_FLUSH : Z_NO_FLUSH, out,
                     out_cap, used, produced);
    } else if (e->coding == HTTP_CODING_BR) {
        r = run_br(e, in, in_len,
                   end     ? BROTLI_OPERATION_FINISH
                   : flush ? BROTLI_OPERATION_FLUSH
                           : BROTLI_OPERATION_PROCESS,
                   out, out_cap, used, produced);
    } else {
        r = run_zstd(e, in, in_len, end ? ZSTD_e_end : flush ? ZSTD_e_flush : ZSTD_e_continue,
                     out, out_cap, used, produced);
    }
    if (r < 0) return -1;
    if (*used > 0) e->started = e->dirty = true;
    // Remembers an operation cut off by a full output. Say 100 bytes are taken with flush and the
    // output fills: the result is 0 and flushing is set. The next call, without input, passes the
    // check above and goes on. Once it returns 1, dirty and flushing are both false, and a further
    // empty flush returns at once.
    e->flushing = (flush || end) && r == 0;
    if (r == 1 && (flush || end)) e->dirty = false;
    if (r == 1 && end) e->finished = true;
    return r;
}

// ---- the thread's spare encoders ----

namespace {

// The encoders in items belong to this list until compress_encoder_take hands one out. The limit
// covers all codings and levels together.
struct Spares {
    static constexpr int kMax = 4;
    compress_encoder_t *items[kMax];
    int count = 0;
    ~Spares() {
        for (int i = 0; i < count; i++) compress_encoder_free(items[i]);
    }
};
thread_local Spares t_spares;

}  // namespace

compress_encoder_t *compress_encoder_take(http_coding_t coding, int level) {
    Spares &s = t_spares;
    // Starts at the end, where compress_encoder_give adds. Coding and level must both match,
    // because a reset changes neither.
    for (int i = s.count - 1; i >= 0; i--) {
        compress_encoder_t *e = s.items[i];
        if (e->coding != coding || e->level != level) continue;
        // The last entry fills the gap. If the match is the last entry itself, it is copied onto
        // itself and the count drops.
        s.items[i] = s.items[--s.count];
        return e;
    }
    return compress_encoder_new(coding, level);
}

void compress_encoder_give(compress_encoder_t *e) {
    if (!e) return;
    Spares &s = t_spares;
    // The count is tested first, so an encoder that will not be kept is not reset for nothing.
    // Resetting here, not on taking, means that whatever the list holds is ready for a new stream.
    // A failed reset leads to the free below.
    if (s.count < Spares::kMax && compress_encoder_reset(e)) {
        s.items[s.count++] = e;
        return;
    }
    compress_encoder_free(e);
}
