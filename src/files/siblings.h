// Precompressed forms of a file: for a file F, the files F.br, F.zst and
// F.gz beside it, which the handler sends instead of F when the client
// accepts their coding. A sibling counts when it is a regular file, opened
// beneath the root exactly as F is (files_open_beneath: no link out of the
// root), and not older than F (its modification time at least F's), so that
// a stale one left behind by an edit of F is never sent.
//
// The static server (TARVEL_LITE) looks for .zst and .gz only; the gateway
// for .br, .zst and .gz.
//
// Nothing here keeps state; safe from any thread. The caller owns the
// descriptors a files_siblings_t holds (files_siblings_close).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "http/coding.h"

// One coding's sibling: open when usable, with its state.
struct files_sibling_t {
    int fd;  // -1: none usable
    struct stat st;
};

struct files_siblings_t {
    uint32_t offered;                  // http_coding_bit of each usable sibling
    files_sibling_t of[HTTP_CODINGS];  // by coding; identity's entry unused
};

// The codings this build looks for, and how many.
extern const http_coding_t kFilesSiblingCodings[];
extern const int kFilesSiblingCount;

// No sibling.
void files_siblings_init(files_siblings_t *s);
// Closes the siblings' descriptors; none is left.
void files_siblings_close(files_siblings_t *s);
// Opens the usable siblings of decoded (a normalised path, as
// files_open_beneath takes it) whose file has state f, beneath root_fd. A
// sibling that is missing, refused, no regular file or older than F is
// left out. The result's descriptors are the caller's.
void files_siblings_open(int root_fd, const char *decoded, const struct stat &f,
                         files_siblings_t *s);
// The path of decoded's sibling for coding c (decoded with its suffix), in
// buf; false when it does not fit.
bool files_sibling_path(const char *decoded, http_coding_t c, char *buf, size_t cap);
// Whether a sibling of this state may be sent for a file of state f:
// a regular file not older than it.
bool files_sibling_usable(const struct stat &sib, const struct stat &f);
// For siblings kept open while every use looks the names up again: true
// when each usable sibling's name still leads, beneath root_fd, to the very
// file that is open, and it is still usable beside f (its state is then
// refreshed). rel is decoded relative to the root ("a/b").
bool files_siblings_still_named(files_siblings_t *s, int root_fd, const char *rel,
                                const struct stat &f);
