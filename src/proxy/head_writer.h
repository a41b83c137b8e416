// Appending the pieces of a head to a fixed buffer, for the heads the proxy
// writes: nothing is ever cut, a piece that does not fit makes the whole
// head fail instead.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

struct proxy_head_writer_t {
    char *out;
    size_t cap;
    size_t len = 0;
    bool ok = true;  // false (and stays) once a piece did not fit

    void put(std::string_view v) {
        if (v.empty()) return;
        if (!ok || v.size() > cap - len) {
            ok = false;
            return;
        }
        std::memcpy(out + len, v.data(), v.size());
        len += v.size();
    }
    void put(long long v) {
        char digits[24];
        char *end = digits + sizeof digits, *p = end;
        const bool neg = v < 0;
        unsigned long long u =
            neg ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        do {
            *--p = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0);
        if (neg) *--p = '-';
        put(std::string_view(p, static_cast<size_t>(end - p)));
    }
    // The length written, or -1 when something did not fit.
    int finish() const { return ok ? static_cast<int>(len) : -1; }
    // The same, with a NUL behind the text (which must fit as well).
    int finish_text() {
        if (!ok || len >= cap) return -1;
        out[len] = '\0';
        return static_cast<int>(len);
    }
};
