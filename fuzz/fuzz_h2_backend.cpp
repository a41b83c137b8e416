// The backend side of HTTP/2 (proxy/h2_backend.cpp) under bytes from a
// backend that may send anything: a session submits two requests (one with
// a body from a source that sometimes has nothing yet), then takes the
// input as the backend's frames in pieces, emptying the answers' buffers
// and writing its own output between them, as the relay does. A valid
// server preface (SETTINGS) is put in front of half of the inputs so that
// the fuzzer gets past it often.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "proxy/h2_backend.h"

namespace {

struct Source {
    int calls = 0;
};

int64_t read_source(void *ctx, char *buf, size_t len, int *status) {
    Source *s = static_cast<Source *>(ctx);
    *status = 0;
    const int k = s->calls++;
    if (k % 3 == 1) return HTTP_BODY_WAIT;
    if (k > 6) return HTTP_BODY_END;
    const size_t n = len < 1000 ? len : 1000;
    std::memset(buf, 'b', n);
    return static_cast<int64_t>(n);
}

void drain(proxy_h2_session_t *h) {
    const uint8_t *out = nullptr;
    for (int i = 0; i < 64 && proxy_h2_output(h, &out) > 0; i++) {
    }
}

void take(proxy_h2_stream_t *st) {
    if (st->head_ready) st->head_ready = false;
    st->interim_ready = false;
    if (st->len > st->off) proxy_h2_consume(st, (st->len - st->off + 1) / 2);
    proxy_h2_resume(st);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    proxy_h2_session_t h{};
    if (!proxy_h2_open(&h)) return 0;
    proxy_h2_stream_t a{}, b{};
    proxy_h2_stream_reset(&a);
    proxy_h2_stream_reset(&b);
    a.may_read = true;  // as within its exchange's step
    const std::string_view names[] = {":method", ":scheme", ":authority", ":path", "te"};
    const std::string_view values[] = {"POST", "http", "backend", "/x", "trailers"};
    Source src;
    const http_body_source_t body{&src, read_source, -1, 1000};
    proxy_h2_submit(&h, &a, names, values, 5, nullptr, 0, &body);
    proxy_h2_submit(&h, &b, names, values, 4, "abc", 3, nullptr);
    drain(&h);
    static const uint8_t kSettings[] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
    if (size > 0 && (data[0] & 1)) proxy_h2_recv(&h, reinterpret_cast<const char *>(kSettings),
                                                 sizeof kSettings, 1);
    // Pieces of a length the input's bytes choose.
    size_t pos = 1;
    while (pos < size && !h.failed) {
        const size_t piece = 1 + data[pos - 1] % 97;
        const size_t n = piece < size - pos ? piece : size - pos;
        if (proxy_h2_recv(&h, reinterpret_cast<const char *>(data + pos), n, 2) < 0) break;
        pos += n;
        take(&a);
        take(&b);
        drain(&h);
    }
    if (!a.closed) proxy_h2_cancel(&a, 8);
    drain(&h);
    proxy_h2_close(&h);
    proxy_h2_stream_free(&a);
    proxy_h2_stream_free(&b);
    return 0;
}
