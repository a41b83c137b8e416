// Text helpers for HTTP syntax (RFC 9110 section 5.6): tokens, comma lists,
// digits and case-insensitive comparison, for every module that reads heads
// (the parser, the server's validation, the proxy's framing, the files).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

constexpr char http_lower_ascii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Case-insensitive equality for ASCII letters; other bytes compare exactly.
constexpr bool http_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (http_lower_ascii(a[i]) != http_lower_ascii(b[i])) return false;
    }
    return true;
}

// Without leading and trailing spaces and tabs.
constexpr std::string_view http_trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// v in decimal at the end of buf: the view of its digits there.
constexpr std::string_view http_decimal(char (&buf)[20], uint64_t v) {
    char *const end = buf + sizeof buf;
    char *p = end;
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    return std::string_view(p, static_cast<size_t>(end - p));
}

// The value of a hexadecimal digit, or -1.
// Splits the next line off rest (rest moves past its LF) and returns it
// without its line end (LF or CR LF); the rest whole when it has no LF.
constexpr std::string_view http_next_line(std::string_view &rest) {
    const size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

constexpr int http_hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A token character of RFC 9110 section 5.6.2.
constexpr bool http_is_tchar(unsigned char ch) {
    if (ch >= '0' && ch <= '9') return true;
    if ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'z') return true;
    for (char t : std::string_view("!#$%&'*+-.^_`|~"))
        if (ch == static_cast<unsigned char>(t)) return true;
    return false;
}

// Decimal digits only; saturates at INT64_MAX. false when empty or not all digits.
constexpr bool http_parse_digits(std::string_view s, int64_t *out) {
    if (s.empty()) return false;
    int64_t v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return false;
        int d = ch - '0';
        v = v > (INT64_MAX - d) / 10 ? INT64_MAX : v * 10 + d;
    }
    *out = v;
    return true;
}

// The "close" and "keep-alive" tokens of a Connection value (a comma list;
// case-insensitive). Sets the flags it finds, leaves the others.
constexpr void http_connection_tokens(std::string_view value, bool *close, bool *keep_alive) {
    while (!value.empty()) {
        const size_t comma = value.find(',');
        const std::string_view token = http_trim_blanks(value.substr(0, comma));
        if (http_iequals(token, "close")) *close = true;
        if (http_iequals(token, "keep-alive")) *keep_alive = true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
}

// Whether a comma list (a Connection value, say) holds token, letters
// compared without regard to case.
constexpr bool http_list_has(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        const size_t comma = value.find(',');
        if (http_iequals(http_trim_blanks(value.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}
