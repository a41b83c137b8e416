// The compressing answer filter in a filter chain, fed a body cut at
// boundaries the input chooses, with flushes between some pieces (the relay
// waiting for its backend): after each flush the output so far decodes to
// the body so far, and at the end to the whole body, for each coding.
#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "compress/filter.h"
#include "http/message.h"

namespace {

// Collects the coded stream from its first byte, across every flush, because each check decodes it
// from the beginning with a fresh decoder. It outlives a single input, so it must be cleared
// before each one.
std::string g_out;
int s_interim(void *, const http_answer_head_t *) { return 0; }
ssize_t s_head(void *, const http_answer_head_t *, const char *b, size_t n) {
    g_out.append(b, n);
    return static_cast<ssize_t>(n);
}
// A short count makes the caller offer the rest again: 2500 bytes offered in full each time would
// go in as 1000, 1000 and 500.
ssize_t s_body(void *, const char *p, size_t n) {
    // Takes at most 1000 bytes a call: the chain holds the rest.
    const size_t k = n < 1000 ? n : 1000;
    g_out.append(p, k);
    return static_cast<ssize_t>(k);
}
int s_end(void *, const http_fields_t *) { return 0; }
int s_flush(void *) { return 0; }
uint32_t s_mode(const void *) { return HTTP_SINK_KEEP; }
void s_sent(const void *, int64_t *a, int64_t *b) { *a = *b = 0; }
constexpr http_sink_ops_t kOps = {s_interim, s_head, s_body, nullptr, s_end,
                                  s_flush,   s_mode, s_sent, nullptr, nullptr};

// Decodes the whole of coded; false when it is no complete stream.
bool decode(http_coding_t c, const std::string &coded, std::string *out, bool complete) {
    char buf[8192];
    if (c == HTTP_CODING_GZIP) {
        z_stream z{};
        // Window bits of 15 allow the largest window, and adding 16 makes zlib accept only the
        // gzip wrapper.
        if (inflateInit2(&z, 15 + 16) != Z_OK) return false;
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(coded.data()));
        z.avail_in = static_cast<uInt>(coded.size());
        int r;
        // A full output block may hide more data inside zlib even with no input left, so the loop
        // goes round again. If nothing was pending, that extra call gives Z_BUF_ERROR, which is
        // why a partial stream accepts it below.
        do {
            z.next_out = reinterpret_cast<Bytef *>(buf);
            z.avail_out = sizeof buf;
            r = inflate(&z, Z_SYNC_FLUSH);
            out->append(buf, sizeof buf - z.avail_out);
        } while (r == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
        inflateEnd(&z);
        return complete ? r == Z_STREAM_END : (r == Z_OK || r == Z_BUF_ERROR || r == Z_STREAM_END);
    }
    if (c == HTTP_CODING_BR) {
        BrotliDecoderState *d = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
        size_t ai = coded.size();
        const uint8_t *ni = reinterpret_cast<const uint8_t *>(coded.data());
        BrotliDecoderResult r;
        // The output block is renewed each round while ai and ni carry on through the input.
        // Needing more input ends the loop, since all of it was given at the start.
        do {
            size_t ao = sizeof buf;
            uint8_t *no = reinterpret_cast<uint8_t *>(buf);
            r = BrotliDecoderDecompressStream(d, &ai, &ni, &ao, &no, nullptr);
            out->append(buf, sizeof buf - ao);
        } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT || BrotliDecoderHasMoreOutput(d));
        BrotliDecoderDestroyInstance(d);
        return complete ? r == BROTLI_DECODER_RESULT_SUCCESS : r != BROTLI_DECODER_RESULT_ERROR;
    }
    ZSTD_DCtx *d = ZSTD_createDCtx();
    ZSTD_inBuffer ib{coded.data(), coded.size(), 0};
    size_t r;
    for (;;) {
        ZSTD_outBuffer ob{buf, sizeof buf, 0};
        r = ZSTD_decompressStream(d, &ob, &ib);
        if (ZSTD_isError(r)) break;
        out->append(buf, ob.pos);
        // Used-up input alone is not enough to stop: a filled block can mean that decoded bytes
        // are still waiting.
        if (ib.pos == ib.size && ob.pos < ob.size) break;
    }
    ZSTD_freeDCtx(d);
    return !ZSTD_isError(r) && (!complete || r == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    const http_coding_t coding = static_cast<http_coding_t>(1 + data[0] % 3);
    uint32_t rng = data[1] * 2654435761u + data[2];
    const std::string_view body(reinterpret_cast<const char *>(data + 3), size - 3);
    compress_settings_t s;
    compress_settings_default(&s);
    s.on = true;
    s.min_length = 0;
    // The quotient picks the level and the remainder the coding, so one byte varies both. With
    // 200, the coding is 1 + 2 = 3 and the level is 66 modulo the number of levels; a top level of
    // 9 would give 6.
    s.level[coding] = data[0] / 3 % (compress_max_level(coding) + 1);
    http_accept_codings_t acc;
    http_accept_codings_init(&acc);
    http_accept_codings_add(&acc, http_coding_name(coding));
    static http_filter_chain_t chain;  // large: kept, its buffers reused
    // The callbacks write to g_out, so the sink needs no context. The chain is static and must be
    // set up again for each input.
    http_filter_chain_init(&chain, http_sink_t{&kOps, nullptr});
    compress_filter_t cf;
    http_filter_chain_add(&chain, compress_filter_request(&cf, &s, 0, &acc, false));
    const http_sink_t sink = http_filter_sink(&chain);
    http_field_t items[4] = {{"Content-Type", "text/plain"}};
    const http_answer_head_t h{200, {}, {items, 1, 4}, -1, true, false, false};
    g_out.clear();
    if (sink.ops->head(sink.ctx, &h, nullptr, 0) < 0) abort();
    if (!cf.enc) abort();  // a text/plain answer to a client that asks for the coding
    size_t at = 0;
    while (at < body.size()) {
        // The generator is seeded from the input alone, so a failing input replays the same cuts
        // and flushes. Pieces run from 1 to 40000 bytes, capped at what is left, and a separate
        // bit decides on the flush.
        rng = rng * 1103515245u + 12345u;
        const size_t n = std::min<size_t>(body.size() - at, 1 + (rng >> 8) % 40000);
        for (size_t off = 0; off < n;) {
            const ssize_t k = sink.ops->body(sink.ctx, body.data() + at + off, n - off);
            // Taking nothing counts as a failure too, otherwise this loop could spin forever.
            if (k <= 0) abort();
            off += static_cast<size_t>(k);
        }
        at += n;
        if ((rng >> 4) & 1) {
            cf.flush = true;
            if (sink.ops->flush(sink.ctx) != 0) abort();
            std::string so_far;
            // at already includes the current piece: after pieces of 300 and 50 bytes, the output
            // must decode to the first 350. The stream is still open, so its end is not required.
            if (!decode(coding, g_out, &so_far, false) || so_far != body.substr(0, at)) abort();
        }
    }
    // Ending comes before the last decode, which insists on a finished stream. An empty body skips
    // the loop but must still pass both steps.
    if (sink.ops->end(sink.ctx, nullptr) != 0) abort();
    std::string all;
    if (!decode(coding, g_out, &all, true) || all != body) abort();
    compress_filter_release(&cf);
    return 0;
}
