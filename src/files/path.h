// From a request target to a path beneath the root: decoding and
// normalising the target (files/open.h then opens it beneath the root).
//
// A pure function; safe from any thread.
// Failure is a status code to answer.
#pragma once

#include <cstddef>

// Turns a request target into a normalised path below the root: the query
// is dropped, percent-escapes decoded, "." and empty segments removed and
// ".." applied. out gets "/" or "/seg/seg" (no trailing slash);
// *trailing_slash tells whether the decoded target ended with "/" (true for
// "/"). Returns 0, or 400 (bad escape, decoded NUL, ".." above the root,
// result too long).
int files_decode_target(const char *target, char *out, size_t out_cap, bool *trailing_slash);
