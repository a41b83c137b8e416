// Backend answers are read as a stream of whatever the backend sends: the
// framing reader must stay in bounds, never claim more bytes than it was
// given, stop taking bytes once an answer is complete, and reach the same
// verdict however the stream is cut into reads, and when the body bytes it
// allows are moved past it (as the event-driven relay splices them) instead
// of being fed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "proxy/proxy_internal.h"

namespace {

struct Verdict {
    size_t taken;
    bool done;
    bool error;
    int status;
    bool persistent;
};

Verdict run(const char *in, size_t len, size_t step, bool head_request, bool eof,
            bool skip = false) {
    http_framing_t f;
    http_framing_init(&f, head_request);
    size_t pos = 0;
    while (pos < len && !f.done && !f.error) {
        const uint64_t body = http_framing_body_left(&f);
        if (skip && body > 1) {
            // All but the last byte, as the splice leaves it to be fed.
            const size_t n = body - 1 < len - pos ? static_cast<size_t>(body - 1) : len - pos;
            http_framing_skip(&f, n);
            pos += n;
            continue;
        }
        size_t avail = len - pos;
        if (step != 0 && avail > step) avail = step;
        const size_t took = http_framing_feed(&f, in + pos, avail);
        if (took > avail) abort();
        pos += took;
        if (took < avail && !f.done && !f.error) abort();  // kept bytes back without a reason
    }
    if (f.done && http_framing_feed(&f, "x", 1) != 0) abort();
    if (eof && !f.done && !f.error) http_framing_eof(&f);
    return {pos, f.done, f.error, f.status, f.done && f.persistent};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const size_t step = data[0] & 0x1f;
    const bool head_request = (data[0] & 0x20) != 0;
    const bool eof = (data[0] & 0x40) != 0;
    const char *in = reinterpret_cast<const char *>(data + 1);
    const size_t len = size - 1;

    const Verdict whole = run(in, len, 0, head_request, eof);
    const Verdict split = run(in, len, step, head_request, eof);
    const Verdict skipped = run(in, len, step, head_request, eof, true);
    for (const Verdict &v : {split, skipped}) {
        if (whole.taken != v.taken || whole.done != v.done || whole.error != v.error ||
            whole.status != v.status || whole.persistent != v.persistent) {
            abort();
        }
    }
    if (whole.status < 0 || whole.status > 999) abort();
    return 0;
}
