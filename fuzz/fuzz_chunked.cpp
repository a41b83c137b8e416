// Chunked request bodies come from clients and are decoded incrementally as
// bytes arrive: any input, cut at any points, must decode to the same bytes
// and the same outcome as in one piece, within the body limit. Counting the
// data without copying it (as the proxy's framing does) must come to the
// same outcome, end and size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/chunked.h"
#include "http/request_check.h"

namespace {

struct Outcome {
    int status;
    size_t consumed;
    std::string body;
};

// Feeds in[0..len) in pieces of `step` bytes (0: all at once) into an output
// window of out_cap bytes.
Outcome decode(const char *in, size_t len, size_t step, size_t out_cap, uint64_t limit) {
    http_chunked_t d;
    http_chunked_init(&d, limit);
    Outcome o{HTTP_CHUNKED_MORE, 0, {}};
    char out[4096];
    if (out_cap > sizeof out) out_cap = sizeof out;
    size_t pos = 0;
    while (pos < len) {
        size_t avail = len - pos;
        if (step != 0 && avail > step) avail = step;
        size_t used = 0, produced = 0;
        o.status = http_chunked_decode(&d, in + pos, avail, out, out_cap, &used, &produced);
        if (used > avail || produced > out_cap) abort();
        o.body.append(out, produced);
        pos += used;
        if (o.status != HTTP_CHUNKED_MORE) break;
        if (used == 0 && produced == 0) abort();  // no progress: would spin
    }
    o.consumed = pos;
    if (o.body.size() > limit) abort();
    return o;
}

// The same in pieces of `step` bytes without an output block; the body is
// only counted (its size goes into body).
Outcome count(const char *in, size_t len, size_t step, uint64_t limit) {
    http_chunked_t d;
    http_chunked_init(&d, limit);
    Outcome o{HTTP_CHUNKED_MORE, 0, {}};
    size_t pos = 0, total = 0;
    while (pos < len) {
        size_t avail = len - pos;
        if (step != 0 && avail > step) avail = step;
        size_t used = 0, counted = 0;
        o.status = http_chunked_decode(&d, in + pos, avail, nullptr, 0, &used, &counted);
        if (used > avail) abort();
        if (o.status == HTTP_CHUNKED_MORE && used != avail) abort();  // took everything
        total += counted;
        pos += used;
        if (o.status != HTTP_CHUNKED_MORE) break;
    }
    o.consumed = pos;
    o.body.assign(total, 'x');
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const size_t step = data[0] % 17;  // 0 = one piece
    const size_t out_cap = 1 + data[1] % 64;
    const char *in = reinterpret_cast<const char *>(data + 2);
    const size_t len = size - 2;
    const uint64_t limit = 1024;

    Outcome whole = decode(in, len, 0, sizeof(char[4096]), limit);
    Outcome split = decode(in, len, step, out_cap, limit);
    if (whole.status != split.status || whole.body != split.body) abort();
    if (whole.status == HTTP_CHUNKED_DONE && whole.consumed != split.consumed) abort();
    Outcome counted = count(in, len, step, limit);
    if (counted.status != whole.status || counted.body.size() != whole.body.size()) abort();
    if (whole.status != HTTP_CHUNKED_MORE && counted.consumed != whole.consumed) abort();
    return 0;
}
