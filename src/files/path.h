// From a request target to a file beneath the root: decoding and
// normalising the target, and the canonical-path check used where a file
// cannot be opened beneath the root descriptor directly.
//
// Pure functions apart from the file-system lookups; safe from any thread.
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

// Joins the canonical root and a decoded path and resolves it (symbolic links
// included) with tarvel_realpath into out. Returns 0 when the result lies in
// the root, 403 when it lies outside (a link out of the root), 404 when it
// does not exist, 403 when access is denied.
int files_resolve_path(const char *root, const char *decoded, char *out, size_t out_cap);
