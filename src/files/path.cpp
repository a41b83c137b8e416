// Request targets to paths beneath the root: see path.h.
#include "files/path.h"

#include <cstring>
#include <string_view>

#include "http/syntax.h"
#include "http/request_check.h"

// Works in two passes: the target is decoded into tmp, then tmp is split at "/" and its segments
// applied to out. The split has to come second, or "%2e%2e" would pass as a plain name.
int files_decode_target(const char *target, char *out, size_t out_cap, bool *trailing_slash) {
    char tmp[HTTP_TARGET_MAX + 1];
    size_t n = 0;
    for (const char *p = target; *p && *p != '?'; p++) {
        if (n >= sizeof tmp - 1) return 400;
        char ch = *p;
        if (ch == '%') {
            int hi = http_hex_value(p[1]);
            // p[2] is read only after p[1] proved a hex digit, so a target ending in "%" is not
            // read past its NUL.
            int lo = hi < 0 ? -1 : http_hex_value(p[2]);
            if (lo < 0) return 400;
            ch = static_cast<char>(hi * 16 + lo);
            if (ch == '\0') return 400;
            p += 2;
        }
        tmp[n++] = ch;
    }
    if (n == 0 || tmp[0] != '/') return 400;
    // Segments are applied after decoding, so an escaped "/" or ".." cannot
    // slip past the normalisation.
    size_t o = 0;
    size_t i = 0;
    while (i < n) {
        while (i < n && tmp[i] == '/') i++;
        size_t seg = i;
        while (i < n && tmp[i] != '/') i++;
        std::string_view s(tmp + seg, i - seg);
        if (s.empty() || s == ".") continue;
        if (s == "..") {
            // For "/a/b/../c", out holds "/a/b" (o = 4); the loop stops at o = 3, the decrement
            // leaves "/a", and "/c" follows.
            if (o == 0) return 400;
            while (o > 0 && out[o - 1] != '/') o--;
            o--;  // the '/' in front of the dropped segment
            continue;
        }
        // Room for the slash, the segment and the final NUL.
        if (o + 1 + s.size() + 1 > out_cap) return 400;
        out[o++] = '/';
        std::memcpy(out + o, s.data(), s.size());
        o += s.size();
    }
    if (o == 0) {
        if (out_cap < 2) return 400;
        out[o++] = '/';
    }
    out[o] = '\0';
    std::string_view last(tmp, n);
    *trailing_slash =
        last.back() == '/' || (o == 1) || last.ends_with("/.") || last.ends_with("/..");
    return 0;
}
