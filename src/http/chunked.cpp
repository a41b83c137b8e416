// The chunked transfer coding: see chunked.h.
#include "http/chunked.h"

#include <algorithm>
#include <cstring>

#include "http/syntax.h"
#include "http/request_check.h"

namespace {

// Decodes a chunked body byte by byte as a state machine whose whole position lives in
// http_chunked_t, so input may be cut anywhere between calls. A size line leads to the data, its
// CR LF and the next size line; a size of zero leads to the trailer lines and the final blank
// line. For "5\r\nhello\r\n0\r\n\r\n" the states run from kSize through kData back to kSize, then
// by kTrailerStart and kFinalLf to kDone. http_chunked_init must come first. A caller may move
// data bytes itself, using http_chunked_data_left and http_chunked_skip to keep the count in step.
enum ChunkState : uint32_t {
    kSize,
    // The rest of a size line: [ BWS ";" BWS name [ BWS "=" BWS value ] ]...
    // then blanks and CR.
    kSizeBlank,   // blanks after the size, a value or a quoted value
    kExtStart,    // after ';': blanks, then a name
    kExtName,     // in a name
    kExtNameEnd,  // blanks after a name: '=', ';' or the end
    kExtEquals,   // after '=': blanks, then a token or a quoted string
    kExtToken,    // in a token value
    kExtQuoted,   // in a quoted value
    kExtEscape,   // after a backslash in a quoted value
    kSizeLf,
    kData,
    kDataCr,
    kDataLf,
    kTrailerStart,
    kTrailerLine,
    kTrailerLf,
    kFinalLf,
    kDone,
};

// Bounds a whole size line: the digits and the extension bytes share line_len, which goes back to
// 0 at the LF.
constexpr uint32_t kChunkLineMax = 4096;
constexpr uint32_t kTrailerLineMax = HTTP_HEAD_MAX;
// Lies outside the values of ChunkState, so ext_next can return it in place of a state.
constexpr uint32_t kBadByte = UINT32_MAX;

bool is_blank(unsigned char u) {
    return u == ' ' || u == '\t';
}

// A byte of a quoted string's text (RFC 9110 section 5.6.4): HTAB, SP,
// visible characters other than '"' and '\\', and obs-text.
bool is_qdtext(unsigned char u) {
    return u == '\t' || u == ' ' || u == 0x21 || (u >= 0x23 && u <= 0x5b) ||
           (u >= 0x5d && u <= 0x7e) || u >= 0x80;
}

// The state after byte u of a size line behind the size (CR aside), or
// kBadByte when u has no place there.
uint32_t ext_next(uint32_t state, unsigned char u) {
    const bool tchar = http_is_tchar(u);
    switch (state) {
        case kSizeBlank:
            if (is_blank(u)) return kSizeBlank;
            return u == ';' ? kExtStart : kBadByte;
        case kExtStart:
            if (is_blank(u)) return kExtStart;
            return tchar ? kExtName : kBadByte;
        case kExtName:
        case kExtNameEnd:
            // Only kExtName takes another name byte. Once a blank has ended the name, "a b" is
            // refused, while "a =b" and "a ;b" go on.
            if (tchar && state == kExtName) return kExtName;
            if (is_blank(u)) return kExtNameEnd;
            if (u == '=') return kExtEquals;
            return u == ';' ? kExtStart : kBadByte;
        case kExtEquals:
            if (is_blank(u)) return kExtEquals;
            if (u == '"') return kExtQuoted;
            return tchar ? kExtToken : kBadByte;
        case kExtToken:
            if (tchar) return kExtToken;
            // A blank ends the value, and kSizeBlank then takes only more blanks, ';' or the CR,
            // so "a=b c" is refused.
            if (is_blank(u)) return kSizeBlank;
            return u == ';' ? kExtStart : kBadByte;
        case kExtQuoted:
            // The closing quote also leads to kSizeBlank, so a value cannot go on directly after
            // it, as in "a=\"b\"c".
            if (u == '"') return kSizeBlank;
            if (u == '\\') return kExtEscape;
            return is_qdtext(u) ? kExtQuoted : kBadByte;
        case kExtEscape:
            // Any escaped byte returns to the quoted text, so an escaped quote does not close the
            // value. Control bytes other than HTAB are refused even when escaped.
            return u == '\t' || (u >= 0x20 && u != 0x7f) ? kExtQuoted : kBadByte;
        default:
            return kBadByte;
    }
}

// Where a size line may end: not inside a name's '=', a quoted value or
// right after ';'.
bool ext_may_end(uint32_t state) {
    // "5;a" and "5;a=b" may end here, "5;" and "5;a=" may not. In the other states the CR goes to
    // ext_next, which has no place for it and returns kBadByte.
    return state == kSizeBlank || state == kExtName || state == kExtNameEnd || state == kExtToken;
}

}  // namespace

namespace {

// A trailer byte for a reader that keeps them.
void keep_byte(http_chunked_t *d, char ch) {
    if (d->keep == nullptr) return;
    // A full buffer does not stop the decoding: further bytes are dropped and keep_over tells the
    // reader that its copy is incomplete.
    if (d->keep_len < d->keep_cap)
        d->keep[d->keep_len++] = ch;
    else
        d->keep_over = true;
}

}  // namespace

// Overwrites the whole record, keep and its capacity included, so a reader that wants the trailers
// sets these after this call. limit counts the data of all chunks together, not the framing.
void http_chunked_init(http_chunked_t *d, uint64_t limit) {
    *d = http_chunked_t{};
    d->state = kSize;
    d->limit = limit;
}

// Returns MORE until the body ends or fails. in_used may be less than in_len, and the caller then
// passes the rest again. With a null out the data is only checked and counted, and out_len still
// tells how many data bytes went by.
int http_chunked_decode(http_chunked_t *d, const char *in, size_t in_len, char *out, size_t out_cap,
                        size_t *in_used, size_t *out_len) {
    size_t i = 0, o = 0;
    int result = HTTP_CHUNKED_MORE;
    while (i < in_len && result == HTTP_CHUNKED_MORE) {
        char ch = in[i];
        switch (d->state) {
            case kSize: {
                int h = http_hex_value(ch);
                if (h >= 0) {
                    // Leading zeros count as well, so a size of 17 digits is refused whatever its
                    // value. Sixteen hex digits fill 64 bits exactly, so the next multiplication
                    // cannot overflow.
                    if (++d->line_len > 16) {
                        result = HTTP_CHUNKED_BAD;  // more than 64 bits of size
                        break;
                    }
                    d->chunk_left = d->chunk_left * 16 + static_cast<uint64_t>(h);
                    // total never exceeds limit, because each size is checked here before its data
                    // is taken, so the subtraction cannot wrap. With limit 100 and total 90, size
                    // "a" (10) passes and "b" (11) is too large.
                    if (d->chunk_left > d->limit - d->total) {
                        result = HTTP_CHUNKED_TOO_LARGE;
                        break;
                    }
                } else if (d->line_len == 0) {
                    // A size line needs at least one digit; without this test an empty line would
                    // read as size 0 and end the body.
                    result = HTTP_CHUNKED_BAD;
                    break;
                } else if (ch == ';') {
                    d->state = kExtStart;
                } else if (ch == ' ' || ch == '\t') {
                    d->state = kSizeBlank;
                } else if (ch == '\r') {
                    d->state = kSizeLf;
                } else {
                    result = HTTP_CHUNKED_BAD;
                    break;
                }
                i++;
                break;
            }
            case kSizeBlank:
            case kExtStart:
            case kExtName:
            case kExtNameEnd:
            case kExtEquals:
            case kExtToken:
            case kExtQuoted:
            case kExtEscape: {
                const uint32_t next = ch == '\r' && ext_may_end(d->state)
                                          ? static_cast<uint32_t>(kSizeLf)
                                          : ext_next(d->state, static_cast<unsigned char>(ch));
                // A failing byte is not consumed, so in_used stops in front of it.
                if (next == kBadByte || ++d->line_len > kChunkLineMax) {
                    result = HTTP_CHUNKED_BAD;
                    break;
                }
                d->state = next;
                i++;
                break;
            }
            case kSizeLf:
                if (ch != '\n') {
                    result = HTTP_CHUNKED_BAD;
                    break;
                }
                i++;
                d->line_len = 0;
                // kData is entered only with bytes left to take, so each pass through that state
                // makes progress or returns for lack of room.
                d->state = d->chunk_left == 0 ? kTrailerStart : kData;
                break;
            case kData: {
                // Takes as much as the chunk and the input both hold, in one copy. With 10 bytes
                // left in the chunk, 6 in the input and room for 4, n becomes 4.
                size_t n = std::min<uint64_t>(d->chunk_left, in_len - i);
                if (out != nullptr) {
                    const size_t room = out_cap - o;
                    // Room is asked for only when a data byte is waiting, so the framing after a
                    // chunk is still consumed with out full. The caller empties out and calls
                    // again from in_used.
                    if (room == 0) {
                        *in_used = i;
                        *out_len = o;
                        return HTTP_CHUNKED_MORE;
                    }
                    n = std::min(n, room);
                    std::memcpy(out + o, in + i, n);
                }
                i += n;
                o += n;
                d->chunk_left -= n;
                d->total += n;
                // chunk_left is 0 again from here on, which the next size line relies on when it
                // builds its number.
                if (d->chunk_left == 0) d->state = kDataCr;
                break;
            }
            case kDataCr:
                if (ch != '\r') {
                    result = HTTP_CHUNKED_BAD;
                    break;
                }
                i++;
                d->state = kDataLf;
                break;
            case kDataLf:
                if (ch != '\n') {
                    result = HTTP_CHUNKED_BAD;
                    break;
                }
                i++;
                d->state = kSize;
                break;
            case kTrailerStart:
                // A CR at the start of a line opens the final blank line, which is not passed to
                // keep_byte.
                if (ch == '\r') {
                    i++;
                    d->state = kFinalLf;
                    break;
                }
                if (++d->trailer_lines > HTTP_HEADER_LINES_MAX) {
                    result = HTTP_CHUNKED_BAD;
                    break;
                }
                d->line_len = 0;
                // The byte is not consumed here: the loop meets it again in kTrailerLine, where it
                // is checked and kept as the first of its line.
                d->state = kTrailerLine;
                break;
            case kTrailerLine: {
                unsigned char u = static_cast<unsigned char>(ch);
                if (ch == '\r') {
                    d->state = kTrailerLf;
                } else if ((u < 0x20 && u != '\t') || u == 0x7f ||
                           ++d->line_len > kTrailerLineMax) {
                    result = HTTP_CHUNKED_BAD;
                    break;
                }
                // The CR is kept too, and the LF in the next state, so keep holds whole lines
                // ending in CR LF.
                keep_byte(d, ch);
                i++;
                break;
            }
            case kTrailerLf:
                if (ch != '\n') {
                    result = HTTP_CHUNKED_BAD;
                    break;
                }
                keep_byte(d, '\n');
                i++;
                d->state = kTrailerStart;
                break;
            case kFinalLf:
                if (ch != '\n') {
                    result = HTTP_CHUNKED_BAD;
                    break;
                }
                i++;
                d->state = kDone;
                // Ends the loop right behind the last LF, so bytes that follow the body stay
                // unconsumed for the caller.
                result = HTTP_CHUNKED_DONE;
                break;
            default:
                result = HTTP_CHUNKED_DONE;
                break;
        }
    }
    *in_used = i;
    *out_len = o;
    return result;
}

// Zero means that the next byte belongs to the framing and has to go through http_chunked_decode.
uint64_t http_chunked_data_left(const http_chunked_t *d) {
    return d->state == kData ? d->chunk_left : 0;
}

// Accounts for data that the caller took past the decoder. Outside kData it does nothing, and n is
// cut to the current chunk, so framing bytes cannot be skipped.
void http_chunked_skip(http_chunked_t *d, uint64_t n) {
    if (d->state != kData) return;
    if (n > d->chunk_left) n = d->chunk_left;
    d->chunk_left -= n;
    d->total += n;
    // Makes the same step as the decoder at the end of a chunk, so the next decode call expects
    // the CR behind the data.
    if (d->chunk_left == 0) d->state = kDataCr;
}
