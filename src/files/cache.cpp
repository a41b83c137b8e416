// The per-worker cache of open files: see cache.h.
#include "files/cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace {

// Keeps a fixed set of open descriptors, found by a linear scan over path hash, length and bytes.
// New entries take the slots in turn, so the one put longest ago makes way first, however often it
// was used. A lookup checks age only: the caller must still run files_cache_still_names before
// using the descriptor. files_cache_init has to come first, because an fd of 0 or more counts as
// held and would be closed.
uint32_t hash_of(std::string_view p) {
    uint32_t h = 2166136261u;
    for (char ch : p) h = (h ^ static_cast<unsigned char>(ch)) * 16777619u;
    return h;
}

}  // namespace

void files_cache_init(files_cache_t *c) {
    for (files_cache_entry_t &e : c->slots) e.fd = -1;
    c->next = 0;
}

void files_cache_drop(files_cache_entry_t *e) {
    if (e->fd >= 0) ::close(e->fd);
    e->fd = -1;
}

void files_cache_clear(files_cache_t *c) {
    for (files_cache_entry_t &e : c->slots) files_cache_drop(&e);
}

files_cache_entry_t *files_cache_find(files_cache_t *c, std::string_view p, int64_t now_ms) {
    const uint32_t h = hash_of(p);
    for (files_cache_entry_t &e : c->slots) {
        if (e.fd < 0 || e.hash != h || e.len != p.size() || std::memcmp(e.path, p.data(), p.size()))
            continue;
        // An entry opened at 5000 is returned at 5999; at 6000 it is closed and the caller has to
        // open the file afresh.
        if (now_ms - e.opened_ms < FILES_CACHE_VALID_MS) return &e;
        files_cache_drop(&e);
        return nullptr;
    }
    return nullptr;
}

bool files_cache_still_names(const files_cache_entry_t *e, int root_fd, const char *rel,
                             struct stat *st) {
    // Links are followed here: whatever the path leads to now, only the very
    // file that was opened beneath the root passes the identity check.
    return fstatat(root_fd, rel, st, 0) == 0 && st->st_dev == e->dev && st->st_ino == e->ino &&
           S_ISREG(st->st_mode);
}

bool files_cache_put(files_cache_t *c, std::string_view p, int fd, const struct stat &st,
                     int64_t now_ms) {
    if (p.size() >= sizeof c->slots[0].path) return false;
    files_cache_entry_t &e = c->slots[c->next];
    c->next = (c->next + 1) % FILES_CACHE_SLOTS;
    // The slot's old descriptor must be closed before fd overwrites it, or it would leak.
    files_cache_drop(&e);
    e.fd = fd;
    e.opened_ms = now_ms;
    e.dev = st.st_dev;
    e.ino = st.st_ino;
    e.hash = hash_of(p);
    e.len = static_cast<uint32_t>(p.size());
    std::memcpy(e.path, p.data(), p.size());
    return true;
}

void files_cache_expire(files_cache_t *c, int64_t now_ms) {
    for (files_cache_entry_t &e : c->slots)
        if (e.fd >= 0 && now_ms - e.opened_ms >= FILES_CACHE_VALID_MS) files_cache_drop(&e);
}
