// Validators, conditionals and byte ranges of file answers (RFC 9110
// sections 8.8, 13 and 14). Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "http/request_check.h"

// True when the If-None-Match / If-Match style list (or "*") holds etag;
// weak selects the weak comparison (W/ prefixes ignored), else a weak tag
// never matches.
bool files_etag_list_match(std::string_view list, std::string_view etag, bool weak);

// Byte range of a file answer: parses a Range value against size. Returns
// 200 (no usable single range: absent, malformed, another unit or a list),
// 206 with *first/*last set, or 416 (not satisfiable).
int files_parse_range(std::string_view value, int64_t size, int64_t *first, int64_t *last);

// Decides a GET or HEAD of a file in the order of RFC 9110: If-Match,
// If-Unmodified-Since, If-None-Match, If-Modified-Since, then Range (GET
// only) with If-Range. Returns 200, 206 (*first/*last), 304, 412 or 416.
int files_evaluate(const http_request_info_t *info, bool is_get, std::string_view etag,
                   int64_t mtime, int64_t size, int64_t *first, int64_t *last);
