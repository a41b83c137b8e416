// Incremental decoders for the tests of the compressing filter: gzip
// (zlib), br (libbrotli) and zstd, fed the coded bytes as they come.
#pragma once

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <string>
#include <string_view>

#include "http/coding.h"

namespace tarvel_test {

// Turns a coded byte stream back into plain bytes piece by piece, for the one coding fixed at
// construction. The state between pieces lives in the library's own decoder, so feed() can be
// called with cuts at any byte. Each call drains the output its input makes possible before it
// returns true, and ended() then tells whether the stream's own end was reached. A failed setup
// leaves ok_ false, and feed() refuses.
class Decoder {
   public:
    explicit Decoder(http_coding_t c) : c_(c) {
        if (c_ == HTTP_CODING_GZIP) {
            z_ = z_stream{};
            // 15 is the largest window, 32 KB, and the added 16 makes zlib expect a gzip header
            // and trailer.
            ok_ = inflateInit2(&z_, 15 + 16) == Z_OK;
        } else if (c_ == HTTP_CODING_BR) {
            br_ = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
            ok_ = br_ != nullptr;
        } else {
            zs_ = ZSTD_createDCtx();
            ok_ = zs_ != nullptr;
        }
    }
    ~Decoder() {
        if (c_ == HTTP_CODING_GZIP) inflateEnd(&z_);
        if (br_) BrotliDecoderDestroyInstance(br_);
        if (zs_) ZSTD_freeDCtx(zs_);
    }
    // A copy would hold the same decoder state and free it a second time.
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;

    // Decodes in and appends what it gives to out; false on bad input.
    bool feed(std::string_view in, std::string *out) {
        if (!ok_) return false;
        char buf[4096];
        if (c_ == HTTP_CODING_GZIP) {
            z_.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
            z_.avail_in = static_cast<uInt>(in.size());
            do {
                z_.next_out = reinterpret_cast<Bytef *>(buf);
                z_.avail_out = sizeof buf;
                const int r = inflate(&z_, Z_SYNC_FLUSH);
                if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) return false;
                out->append(buf, sizeof buf - z_.avail_out);
                if (r == Z_STREAM_END) ended_ = true;
                // Z_BUF_ERROR only says that no progress was possible. If a piece decodes to
                // exactly 4096 bytes, the full buffer forces one more round, which finds nothing
                // to do and leaves here with avail_out still at 4096.
                if (r == Z_BUF_ERROR && z_.avail_out != 0) break;
            } while (z_.avail_in > 0 || z_.avail_out == 0);
            return true;
        }
        if (c_ == HTTP_CODING_BR) {
            size_t avail_in = in.size();
            const uint8_t *next_in = reinterpret_cast<const uint8_t *>(in.data());
            for (;;) {
                size_t avail_out = sizeof buf;
                uint8_t *next_out = reinterpret_cast<uint8_t *>(buf);
                const BrotliDecoderResult r = BrotliDecoderDecompressStream(
                    br_, &avail_in, &next_in, &avail_out, &next_out, nullptr);
                out->append(buf, sizeof buf - avail_out);
                if (r == BROTLI_DECODER_RESULT_ERROR) return false;
                if (r == BROTLI_DECODER_RESULT_SUCCESS) ended_ = true;
                // Output waits in the decoder also when it asks for input.
                if (r != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT && !BrotliDecoderHasMoreOutput(br_))
                    return true;
            }
        }
        ZSTD_inBuffer ib{in.data(), in.size(), 0};
        for (;;) {
            ZSTD_outBuffer ob{buf, sizeof buf, 0};
            const size_t r = ZSTD_decompressStream(zs_, &ob, &ib);
            if (ZSTD_isError(r)) return false;
            out->append(buf, ob.pos);
            if (r == 0) ended_ = true;
            // Used-up input is not enough to stop: a full buffer may mean that more output waits
            // in the decoder. Only a call that leaves room in the buffer shows it has been
            // drained.
            if (ib.pos == ib.size && ob.pos < ob.size) return true;
        }
    }
    bool ended() const { return ended_; }

   private:
    http_coding_t c_;
    bool ok_ = false;
    bool ended_ = false;
    z_stream z_{};
    BrotliDecoderState *br_ = nullptr;
    ZSTD_DCtx *zs_ = nullptr;
};

}  // namespace tarvel_test
