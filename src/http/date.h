// HTTP dates (RFC 9110 section 5.6.7): the IMF-fixdate written in answers,
// and the three forms a client may send. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") of a Unix time into out
// (at least 30 bytes). Returns the length (29).
int http_format_date(int64_t t, char *out);
// Parses an HTTP date in IMF-fixdate, RFC 850 or asctime form. false when it
// is none of them.
bool http_parse_date(std::string_view text, int64_t *out);
