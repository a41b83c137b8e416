// Content codings (RFC 9110 section 8.4) and the choice of one from a
// request's Accept-Encoding (section 12.5.3).
//
// The request record's accept_* flags stay what they are (plain substring
// checks of the field); this is the proper reading: codings with their q
// values, "*", identity refused or not, over every Accept-Encoding line of
// a request. Nothing here allocates or keeps state.
#pragma once

#include <cstdint>
#include <string_view>

struct http_request_t;  // http/http.h
struct http_fields_t;   // http/message.h

enum http_coding_t : uint8_t {
    HTTP_CODING_IDENTITY = 0,
    HTTP_CODING_GZIP = 1,
    HTTP_CODING_BR = 2,
    HTTP_CODING_ZSTD = 3,
};
#define HTTP_CODINGS 4

// A set of codings: bit 1 << coding.
constexpr uint32_t http_coding_bit(http_coding_t c) { return 1u << c; }

// The coding's token as sent in Content-Encoding ("" for identity), and the
// suffix its precompressed file carries (".gz", ".br", ".zst"; "" for identity).
std::string_view http_coding_name(http_coding_t c);
std::string_view http_coding_suffix(http_coding_t c);
// A coding from its token, case-insensitively ("x-gzip" is gzip); false
// for a token this server has no coding for.
bool http_coding_from_name(std::string_view token, http_coding_t *c);

// What a request's Accept-Encoding lines say, as q values in thousandths
// (0..1000), or -1 where a coding is not named.
struct http_accept_codings_t {
    bool present;                 // at least one Accept-Encoding line came
    int16_t q[HTTP_CODINGS];      // by coding; identity's own entry included
    int16_t star;                 // "*": every coding not named
};

// Starts an empty reading (no line seen yet).
void http_accept_codings_init(http_accept_codings_t *a);
// Adds one Accept-Encoding line's value. A member that does not parse (a bad
// q, stray text) is skipped; a coding named twice keeps its highest q.
void http_accept_codings_add(http_accept_codings_t *a, std::string_view value);
// Every Accept-Encoding line of a request record, or of a field list
// (names in lower case).
void http_accept_codings_of_request(http_accept_codings_t *a, const http_request_t *req);
void http_accept_codings_of_fields(http_accept_codings_t *a, const http_fields_t *fields);

// The q value a coding gets (0 refused); identity is acceptable unless
// "identity;q=0", or "*;q=0" without an identity entry, refuses it. Without
// any Accept-Encoding line only identity is chosen (a coding is then
// acceptable by the RFC, but a server sends one only to a client that asked).
int http_accept_codings_q(const http_accept_codings_t *a, http_coding_t c);

// The coding to answer with: among the offered set (identity always counts
// as offered) the one with the highest q, ties broken by prefs (the
// server's order, most preferred first; codings not in it come after,
// identity last). -1 when nothing offered is acceptable, identity included:
// the answer is then 406.
int http_coding_choose(const http_accept_codings_t *a, uint32_t offered,
                       const http_coding_t *prefs, int nprefs);

// The server's default order: br, zstd, gzip.
extern const http_coding_t kHttpCodingPrefs[3];

// Whether answers of a media type are worth compressing: text/*, JSON,
// JavaScript, XML, SVG and wasm ("+json" and "+xml" suffixes included), or
// a type of extra, a list of types separated by commas or blanks, where
// "type/*" names a whole top-level type. Parameters ("; charset=...") are
// ignored; the comparison ignores case.
bool http_coding_compressible(std::string_view media_type, std::string_view extra);
