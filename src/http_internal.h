// Text helpers for HTTP syntax, shared by the modules that read heads (the
// parser, the server's validation, the proxy's answer framing).
#pragma once

#include <cstddef>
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

// The value of a hexadecimal digit, or -1.
constexpr int http_hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
