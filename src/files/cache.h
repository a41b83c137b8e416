// Regular files a worker opened lately, by decoded path. An entry is used
// only while its path still names the very file that is open: on every use
// the caller looks the path up again beneath the root and compares identity
// (files_cache_still_names), so a file deleted, renamed away, replaced or
// swapped for a link is opened afresh, and one changed in place is served as
// it now is. Entries are dropped after FILES_CACHE_VALID_MS, so a change of
// permissions shows within about a second.
//
// Ownership: the cache owns the descriptors it holds. Threads: one cache per
// worker, used by that worker only.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#define FILES_CACHE_SLOTS 64
#define FILES_CACHE_VALID_MS 1000

struct files_cache_entry_t {
    int fd;  // -1 = free
    int64_t opened_ms;
    dev_t dev;  // identity of the open file
    ino_t ino;
    uint32_t hash;
    uint32_t len;
    char path[256];
};

struct files_cache_t {
    files_cache_entry_t slots[FILES_CACHE_SLOTS];
    int next;
};

void files_cache_init(files_cache_t *c);
// Closes every descriptor the cache holds.
void files_cache_clear(files_cache_t *c);
// The entry of path that is still young enough, or null.
files_cache_entry_t *files_cache_find(files_cache_t *c, std::string_view path, int64_t now_ms);
// true when the path (relative to root_fd) still names the entry's open
// regular file; *st is then its current state.
bool files_cache_still_names(const files_cache_entry_t *e, int root_fd, const char *rel,
                             struct stat *st);
// Closes the entry's descriptor and frees it.
void files_cache_drop(files_cache_entry_t *e);
// Keeps fd for path; false when the path is too long to keep (fd stays the caller's).
bool files_cache_put(files_cache_t *c, std::string_view path, int fd, const struct stat &st,
                     int64_t now_ms);
// Drops the entries that are too old.
void files_cache_expire(files_cache_t *c, int64_t now_ms);
