// Validators and ranges of file answers: see conditional.h.
#include "files/conditional.h"

#include <algorithm>
#include <cstdint>

#include "http/date.h"
#include "http/syntax.h"

namespace {

// One entity tag at the start of s: optional W/ and a quoted opaque tag (a
// bare token is taken up to the next comma, for lenient clients).
std::string_view take_etag(std::string_view &s, bool *weak) {
    *weak = false;
    size_t i = 0;
    if (s.size() >= 2 && s[0] == 'W' && s[1] == '/') {
        *weak = true;
        i = 2;
    }
    size_t end;
    if (i < s.size() && s[i] == '"') {
        // The closing quote is sought from behind the opening one, so a comma inside a quoted tag
        // stays part of it. An unclosed tag takes the rest of the list.
        size_t q = s.find('"', i + 1);
        end = q == std::string_view::npos ? s.size() : q + 1;
    } else {
        end = s.find(',', i);
        if (end == std::string_view::npos) end = s.size();
    }
    std::string_view tag = http_trim_blanks(s.substr(i, end - i));
    s.remove_prefix(end);
    return tag;
}

}  // namespace

bool files_etag_list_match(std::string_view list, std::string_view etag, bool weak) {
    list = http_trim_blanks(list);
    if (list == "*") return true;
    bool etag_weak = etag.starts_with("W/");
    // The opaque part keeps its quotes, as do the quoted tags from take_etag, so the two compare
    // directly.
    std::string_view opaque = etag_weak ? etag.substr(2) : etag;
    while (!list.empty()) {
        // With separators skipped, take_etag starts on a character it must consume, so each pass
        // shortens the list and the loop ends.
        while (!list.empty() && (list[0] == ',' || list[0] == ' ' || list[0] == '\t'))
            list.remove_prefix(1);
        if (list.empty()) break;
        bool tag_weak;
        std::string_view tag = take_etag(list, &tag_weak);
        if (tag.empty()) continue;
        // For the file's tag "a", a listed W/"a" matches weakly but not strongly.
        if (weak ? tag == opaque : (!tag_weak && !etag_weak && tag == opaque)) return true;
    }
    return false;
}

int files_parse_range(std::string_view value, int64_t size, int64_t *first, int64_t *last) {
    value = http_trim_blanks(value);
    if (value.size() < 6 || !http_iequals(value.substr(0, 6), "bytes=")) return 200;
    std::string_view spec = http_trim_blanks(value.substr(6));
    if (spec.find(',') != std::string_view::npos) return 200;  // several ranges: whole file
    size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return 200;
    std::string_view a = http_trim_blanks(spec.substr(0, dash)),
                     b = http_trim_blanks(spec.substr(dash + 1));
    int64_t x = 0, y = 0;
    if (a.empty()) {
        if (!http_parse_digits(b, &y)) return 200;
        // A suffix counts bytes from the end: with size 1000, "-200" gives 800 to 999, and "-5000"
        // gives the whole file, 0 to 999. A suffix of no bytes, or of an empty file, has nothing
        // to send.
        if (y == 0 || size == 0) return 416;
        *first = y >= size ? 0 : size - y;
        *last = size - 1;
        return 206;
    }
    if (!http_parse_digits(a, &x)) return 200;
    if (!b.empty()) {
        if (!http_parse_digits(b, &y)) return 200;
        if (y < x) return 200;  // an invalid range is ignored
    } else {
        // An open end is cut to the last byte below: "900-" of 1000 bytes gives 900 to 999.
        y = INT64_MAX;
    }
    // An empty file ends here for every start, so size - 1 below is never negative.
    if (x >= size) return 416;
    *first = x;
    *last = std::min(y, size - 1);
    return 206;
}

int files_evaluate(const http_request_info_t *info, bool is_get, std::string_view etag,
                   int64_t mtime, int64_t size, int64_t *first, int64_t *last) {
    int64_t date;
    // A present If-Match hides If-Unmodified-Since, even when it matches. A date that does not
    // parse leaves its condition ignored.
    if (info->has_if_match) {
        if (!files_etag_list_match(info->if_match, etag, false)) return 412;
    } else if (info->has_if_unmodified_since && http_parse_date(info->if_unmodified_since, &date) &&
               mtime > date) {
        return 412;
    }
    if (info->has_if_none_match) {
        // Weak comparison is enough here, since a 304 sends no bytes to be joined with others.
        if (files_etag_list_match(info->if_none_match, etag, true)) return 304;
    } else if (info->has_if_modified_since && http_parse_date(info->if_modified_since, &date) &&
               mtime <= date) {
        return 304;
    }
    if (!is_get || !info->has_range) return 200;
    if (info->has_if_range) {
        std::string_view v = info->if_range;
        if (v.starts_with("\"") || v.starts_with("W/")) {
            // The client will join this range to bytes it already holds, so only an identical
            // strong tag will do; otherwise the whole file goes.
            if (v.starts_with("W/") || etag.starts_with("W/") || v != etag) return 200;
        } else if (!http_parse_date(v, &date) || date != mtime) {
            return 200;
        }
    }
    return files_parse_range(info->range, size, first, last);
}
