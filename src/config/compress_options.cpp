// The compression options' values: see compress_options.h.
#include "config/compress_options.h"

#include <cstring>

#include "config/options.h"
#include "http/coding.h"
#include "http/syntax.h"

namespace {

// The items of a comma list, blanks trimmed; false as soon as f refuses one.
template <class F>
bool each_item(std::string_view v, F f) {
    // An empty or blank list is refused before f sees anything, so an option given without items
    // is an error rather than an empty setting.
    if (http_trim_blanks(v).empty()) return false;
    while (true) {
        const size_t comma = v.find(',');
        // With no comma left, substr takes the whole remainder, so the last item needs no case of
        // its own. "a,b" calls f with "a", then "b"; after a trailing comma f gets an empty item
        // and decides about it.
        if (!f(http_trim_blanks(v.substr(0, comma)))) return false;
        if (comma == std::string_view::npos) return true;
        v.remove_prefix(comma + 1);
    }
}

bool coding_of(std::string_view t, http_coding_t *c) {
    // identity is refused by name and again by its parsed value, so no other spelling the lookup
    // maps to it gets through: these options name real compressions only.
    return t != "identity" && http_coding_from_name(t, c) && *c != HTTP_CODING_IDENTITY;
}

}  // namespace

bool config_compress_levels(std::string_view v, config_options_t *o) {
    int levels[4];
    // Work starts from a copy of the levels in force, so codings the list leaves out keep theirs
    // and a refused list changes nothing. With 5, 4, 3 in force for gzip, br, zstd, "br=6" gives
    // 5, 6, 3.
    std::memcpy(levels, o->compress_level, sizeof levels);
    const bool ok = each_item(v, [&levels](std::string_view item) {
        const size_t eq = item.find('=');
        http_coding_t c;
        int64_t n = 0;
        if (eq == std::string_view::npos || !coding_of(http_trim_blanks(item.substr(0, eq)), &c) ||
            !http_parse_digits(http_trim_blanks(item.substr(eq + 1)), &n))
            return false;
        // br has a level 0 of its own; for gzip and zstd the range begins at 1, so "gzip=0" is
        // refused rather than taken as a way to turn gzip off.
        const int64_t lo = c == HTTP_CODING_BR ? 0 : 1;
        const int64_t hi = c == HTTP_CODING_GZIP ? 9 : c == HTTP_CODING_BR ? 9 : 19;
        if (n < lo || n > hi) return false;
        // The coding's number is the index into the levels. A coding named twice keeps the later
        // level.
        levels[c] = static_cast<int>(n);
        return true;
    });
    if (ok) std::memcpy(o->compress_level, levels, sizeof levels);
    return ok;
}

bool config_compress_types(std::string_view v, config_options_t *o) {
    char types[CONFIG_COMPRESS_TYPES][sizeof o->compress_types[0]];
    int n = 0;
    const bool ok = each_item(v, [&](std::string_view t) {
        const size_t slash = t.find('/');
        // Both sides of the slash must be non-empty, the text needs room for its terminator, and
        // the count is tested before a row is written.
        if (slash == std::string_view::npos || slash == 0 || slash + 1 == t.size() ||
            t.size() >= sizeof types[0] || n >= CONFIG_COMPRESS_TYPES)
            return false;
        const bool any = t.substr(slash + 1) == "*";  // type/*
        for (size_t i = 0; i < t.size(); i++) {
            const unsigned char ch = static_cast<unsigned char>(t[i]);
            if (i == slash || (any && i == slash + 1)) continue;
            if (ch == '*' || ch == '/' || !http_is_tchar(ch)) return false;
        }
        char *dst = types[n++];
        // Types are stored in lower case: "Text/CSV" becomes "text/csv".
        for (size_t i = 0; i < t.size(); i++)
            dst[i] = (t[i] >= 'A' && t[i] <= 'Z') ? static_cast<char>(t[i] + 32) : t[i];
        dst[t.size()] = '\0';
        return true;
    });
    if (!ok) return false;
    // Whole rows are copied, but only the first n were filled; compress_type_count tells how many
    // hold a type. A later list replaces an earlier one.
    std::memcpy(o->compress_types, types, sizeof types);
    o->compress_type_count = n;
    return true;
}

bool config_compress_prefer(std::string_view v, config_options_t *o) {
    int n = 0;
    uint32_t seen = 0;
    const bool ok = each_item(v, [&](std::string_view t) {
        http_coding_t c;
        // The bit set refuses a coding named a second time: in "br,gzip,br" the third item finds
        // its bit already in seen.
        if (!coding_of(t, &c) || (seen & http_coding_bit(c)) || n >= 3) return false;
        seen |= http_coding_bit(c);
        o->compress_prefer[n++] = static_cast<uint8_t>(c);
        return true;
    });
    if (ok) o->compress_prefer_count = n;
    return ok;
}

bool config_compress_coding(std::string_view token, uint32_t *set) {
    http_coding_t c;
    // On success the bit is added to what set already holds, so a caller collects a list by
    // calling this once for each token, starting from 0.
    if (!coding_of(token, &c)) return false;
    *set |= http_coding_bit(c);
    return true;
}
