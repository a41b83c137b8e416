// The values of the compression options (--compress-level, --compress-types,
// --compress-prefer and a route's compress=), parsed for options.cpp.
#pragma once

#include <cstdint>
#include <string_view>

struct config_options_t;

// "gzip=5,br=4,zstd=3" (any of them, in any order): the levels by coding.
// false when a coding or level is out of its range (gzip 1..9, br 0..9,
// zstd 1..19).
bool config_compress_levels(std::string_view v, config_options_t *o);
// "text/csv,application/x-ndjson,font/*": the types beyond the built-in ones.
bool config_compress_types(std::string_view v, config_options_t *o);
// "br,zstd,gzip": the order, each coding at most once.
bool config_compress_prefer(std::string_view v, config_options_t *o);
// One coding token of a route's compress= list ("gzip", "br", "zstd") into
// the set; false when it is none.
bool config_compress_coding(std::string_view token, uint32_t *set);
