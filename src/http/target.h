// Request targets as a router and a proxy must see them: the path in its
// normal form (RFC 3986 section 6.2.2), so that no spelling of a path
// reaches what another spelling may not.
//
// Pure functions on caller-owned buffers; any thread.
#pragma once

#include <cstddef>
#include <string_view>

// Set in *encoded when the path holds %2F, %5C or %00: a "/", "\" or NUL
// that backends read in different ways.
#define HTTP_PATH_ENCODED_SEPARATOR 1u

// Writes target (an origin-form path with its query) into out[0, cap) with
// the percent-encoded unreserved characters decoded (%2e is "."; hex digits
// of the other escapes in upper case), then the dot segments of the path
// removed (RFC 3986 section 5.2.4). The query is kept as it is. Returns the
// length, or -1 when the path climbs above the root, has a malformed escape,
// has a segment that is "." or ".." with parameters (";x", "%3Bx": servlet
// containers read "..;x" as ".."), or does not fit.
int http_normalize_path(std::string_view target, char *out, size_t cap, unsigned *encoded);
