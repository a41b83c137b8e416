// Accept-Encoding comes from any client: its reading must stay in bounds,
// give q values in range, and choose only an acceptable coding on offer,
// one no other offered coding beats.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/coding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint32_t offered = data[0] & 0x0e;  // gzip, br, zstd bits
    std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
    http_accept_codings_t a;
    http_accept_codings_init(&a);
    // '\n' separates lines, as several Accept-Encoding fields.
    while (true) {
        const size_t nl = rest.find('\n');
        http_accept_codings_add(&a, rest.substr(0, nl));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    int q[HTTP_CODINGS];
    for (int c = 0; c < HTTP_CODINGS; c++) {
        q[c] = http_accept_codings_q(&a, static_cast<http_coding_t>(c));
        if (q[c] < 0 || q[c] > 1000) abort();
    }
    const int got = http_coding_choose(&a, offered, kHttpCodingPrefs, 3);
    const uint32_t on = offered | 1u;
    if (got < -1 || got >= HTTP_CODINGS) abort();
    if (got == -1) {
        for (int c = 0; c < HTTP_CODINGS; c++)
            if ((on & (1u << c)) && q[c] > 0) abort();
        return 0;
    }
    if (!(on & (1u << got)) || q[got] <= 0) abort();
    for (int c = 0; c < HTTP_CODINGS; c++)
        if ((on & (1u << c)) && q[c] > q[got]) abort();
    return 0;
}
