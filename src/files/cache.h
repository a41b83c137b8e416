// Regular files a worker opened lately, by root and decoded path. An entry
// is used only while its path still names the very file that is open, as
// it is now. Two ways keep it so:
//
// - Watched (the usual case): the cache holds an inotify instance, and a
//   kept file has watches on itself and on every directory from the root
//   down to it. Anything that changes the file (written, truncated,
//   attributes, links) or any name on its path (created, deleted, renamed,
//   attributes) drops the entry when the instance is read
//   (files_cache_changes); until then the entry is used as it is, its state
//   kept from when it was checked, with no system call.
// - Checked: where no watch can be had (no inotify, the watch limit, a path
//   too deep or through a link, a network or user-space file system whose
//   changes need not pass through this kernel), the caller looks the path up again beneath
//   the root on every use and compares identity (files_cache_still_names),
//   so a file deleted, renamed away, replaced or swapped for a link is
//   opened afresh, and one changed in place is served as it now is; these
//   entries are dropped after FILES_CACHE_VALID_MS, so a change of
//   permissions shows within about a second.
//
// An entry holds the file's precompressed siblings too (files/siblings.h),
// kept and dropped with it: a watched entry also watches each regular file
// at a sibling's name, and its directory's watch reports names made,
// removed or moved beside the file, so a sibling that appears, goes or
// changes drops the entry; a checked entry looks up the siblings it holds
// on every use, and one that appears shows once the entry is reopened.
//
// A watched entry unused for FILES_CACHE_VALID_MS is dropped too, so that an
// idle worker holds no files open (and its owner may close the instance
// once the cache is empty).
//
// Ownership: the cache owns the descriptors it holds (and its inotify
// instance). Threads: one cache per worker, used by that worker only.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "files/siblings.h"

#define FILES_CACHE_SLOTS 64
#define FILES_CACHE_VALID_MS 1000
#define FILES_CACHE_DEPTH 8      // directories below the root a watched path may have
#define FILES_CACHE_WATCHES 256  // watches one cache holds at most

struct files_cache_entry_t {
    int fd;  // -1 = free
    int64_t opened_ms;
    int64_t used_ms;  // watched: when it was last found
    dev_t dev;  // identity of the open file
    ino_t ino;
    dev_t root_dev;  // identity of the root it was opened beneath
    ino_t root_ino;
    uint32_t hash;
    uint32_t len;
    // Watched: the file's watch, then its directories' from the root down
    // (nwd of them); its state as of the last check.
    bool watched;
    uint8_t nwd;
    int wd[FILES_CACHE_DEPTH + 2];
    struct stat st;
    // The siblings it holds, and the watches on the regular files at the
    // siblings' names (nswd of them).
    files_siblings_t sib;
    uint8_t nswd;
    int swd[HTTP_CODINGS];
    char path[256];
};

struct files_cache_watch_t {
    int wd;    // -1 = free
    int refs;  // entries that depend on it
};

struct files_cache_t {
    files_cache_entry_t slots[FILES_CACHE_SLOTS];
    int next;
    int notify_fd;  // the inotify instance, -1 when entries are checked
    files_cache_watch_t watches[FILES_CACHE_WATCHES];
};

void files_cache_init(files_cache_t *c);
// Closes every descriptor the cache holds (its inotify instance included).
void files_cache_clear(files_cache_t *c);
// Makes the inotify instance (non-blocking): its descriptor, which the
// caller has read when readable (files_cache_changes), or -1 when there is
// none (entries are checked then).
int files_cache_watch_begin(files_cache_t *c);
// Back to checked entries: the watched ones are dropped, the instance
// closed.
void files_cache_watch_end(files_cache_t *c);
// The cache holds no file.
bool files_cache_empty(const files_cache_t *c);
// Reads what the instance reports and drops the entries it concerns.
void files_cache_changes(files_cache_t *c);
// The root a path is looked up beneath: its descriptor and identity.
struct files_cache_root_t {
    int fd;
    dev_t dev;
    ino_t ino;
};

// The entry of path beneath root that is still in use: a watched one, or a
// checked one young enough; or null.
files_cache_entry_t *files_cache_find(files_cache_t *c, std::string_view path,
                                      const files_cache_root_t &root, int64_t now_ms);
// true when the path (relative to root_fd) still names the entry's open
// regular file; *st is then its current state.
bool files_cache_still_names(const files_cache_entry_t *e, int root_fd, const char *rel,
                             struct stat *st);
// Closes the entry's descriptors (its siblings' too, and its watches) and
// frees it.
void files_cache_drop(files_cache_t *c, files_cache_entry_t *e);
// Keeps fd, opened from path (decoded, beneath the root) with state st, and
// its siblings sib (their descriptors too): the entry, or null when the
// path is too long to keep (the descriptors stay the caller's). Watched
// when the watches can be had and the path and the siblings' names are
// still as found once they are there.
files_cache_entry_t *files_cache_put(files_cache_t *c, std::string_view path, int fd, const struct stat &st,
                     const files_siblings_t &sib, const files_cache_root_t &root,
                     int64_t now_ms);
// Drops the checked entries that are too old, and the watched ones unused
// for as long.
void files_cache_expire(files_cache_t *c, int64_t now_ms);
