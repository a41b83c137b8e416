// Normal forms of request paths: see target.h.
#include "http/target.h"

#include <cstring>

#include "http/syntax.h"

namespace {

constexpr bool unreserved(unsigned char c) {
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// "." or ".." with parameters behind (";x", also written "%3B"): servlet
// containers cut the parameters and take what is left as a dot segment,
// so "/pub/..;/x" would reach "/x" behind a route for "/pub/".
bool dot_with_parameters(std::string_view seg) {
    size_t dots = 0;
    while (dots < seg.size() && dots < 3 && seg[dots] == '.') ++dots;
    if (dots == 0 || dots > 2 || dots == seg.size()) return false;
    const std::string_view rest = seg.substr(dots);
    return rest[0] == ';' || (rest.size() >= 3 && rest[0] == '%' && rest[1] == '3' &&
                              (rest[2] == 'B' || rest[2] == 'b'));
}

}  // namespace

int http_normalize_path(std::string_view target, char *out, size_t cap, unsigned *encoded) {
    *encoded = 0;
    const size_t q = target.find('?');
    const std::string_view path = target.substr(0, q);
    const std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q);
    if (path.empty() || path[0] != '/' || cap == 0) return -1;
    // Decoding, and the dot segments, in one pass: out holds the output
    // path so far; each segment is decoded into place, then kept, dropped
    // (".") or takes the last kept one away ("..").
    size_t len = 0;
    size_t i = 0;
    while (i < path.size()) {
        // path[i] is a '/': one segment follows, up to the next '/'.
        size_t end = path.find('/', i + 1);
        if (end == std::string_view::npos) end = path.size();
        const size_t seg_start = len;
        if (len + 1 > cap - 1) return -1;
        out[len++] = '/';
        for (size_t k = i + 1; k < end; ++k) {
            unsigned char c = static_cast<unsigned char>(path[k]);
            if (len + 3 > cap - 1) return -1;
            if (c != '%') {
                out[len++] = static_cast<char>(c);
                continue;
            }
            if (k + 2 >= end) return -1;  // a cut escape
            const int hi = http_hex_value(path[k + 1]), lo = http_hex_value(path[k + 2]);
            if (hi < 0 || lo < 0) return -1;
            const unsigned char v = static_cast<unsigned char>(hi * 16 + lo);
            if (unreserved(v)) {
                out[len++] = static_cast<char>(v);
            } else {
                if (v == '/' || v == '\\' || v == 0) *encoded |= HTTP_PATH_ENCODED_SEPARATOR;
                static constexpr char kHex[] = "0123456789ABCDEF";
                out[len++] = '%';
                out[len++] = kHex[v >> 4];
                out[len++] = kHex[v & 15];
            }
            k += 2;
        }
        const std::string_view seg(out + seg_start + 1, len - seg_start - 1);
        if (dot_with_parameters(seg)) return -1;
        const bool last = end == path.size();
        if (seg == ".") {
            // "/a/." is "/a/": the slash stays when it ends the path.
            len = seg_start + (last ? 1 : 0);
        } else if (seg == "..") {
            if (seg_start == 0) return -1;  // above the root
            // Back to the slash in front of the segment before.
            size_t back = seg_start;
            while (back > 0 && out[back - 1] != '/') --back;
            len = back > 0 ? back - 1 : 0;
            if (last) out[len++] = '/';
        }
        i = end;
    }
    if (len == 0) out[len++] = '/';
    if (len + query.size() > cap - 1) return -1;
    if (!query.empty()) std::memcpy(out + len, query.data(), query.size());
    len += query.size();
    out[len] = '\0';
    return static_cast<int>(len);
}
