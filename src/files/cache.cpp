// The per-worker cache of open files: see cache.h.
#include "files/cache.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// What changes a kept file: its bytes, its attributes (permissions, times,
// link count), its end.
constexpr uint32_t kFileEvents =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
// What changes a name on the way to it: a name made, removed or moved, the
// attributes of a name or of the directory itself, the directory's end.
constexpr uint32_t kDirEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// File systems whose files change where this kernel does not see it (other
// hosts, a user-space daemon): inotify reports only what passes through
// here, so their files are checked on every use instead.
bool changes_unseen(int fd) {
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0) return true;
    static constexpr unsigned long kUnseen[] = {
        0x6969,      // NFS
        0x517B,      // SMB
        0xFF534D42,  // CIFS
        0xFE534D42,  // SMB2
        0x65735546,  // FUSE
        0x00C36400,  // Ceph
        0x01021997,  // 9p
        0x5346414F,  // AFS
        0x6B414653,  // kAFS
        0x73757245,  // Coda
        0x7461636F,  // OCFS2
        0x01161970,  // GFS2
    };
    const unsigned long type = static_cast<unsigned long>(fs.f_type) & 0xFFFFFFFFul;
    for (unsigned long t : kUnseen)
        if (type == t) return true;
    return false;
}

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

files_cache_watch_t *watch_of(files_cache_t *c, int wd) {
    for (files_cache_watch_t &w : c->watches)
        if (w.wd == wd) return &w;
    return nullptr;
}

// A watch on path for one more entry: its descriptor, or -1.
int watch_add(files_cache_t *c, const char *path, uint32_t mask) {
    const int wd = inotify_add_watch(c->notify_fd, path, mask);
    if (wd < 0) return -1;
    if (files_cache_watch_t *w = watch_of(c, wd)) {
        w->refs++;
        return wd;
    }
    if (files_cache_watch_t *w = watch_of(c, -1)) {
        *w = files_cache_watch_t{wd, 1};
        return wd;
    }
    inotify_rm_watch(c->notify_fd, wd);  // no room: nothing else uses it
    return -1;
}

void watch_release(files_cache_t *c, int wd) {
    files_cache_watch_t *w = watch_of(c, wd);
    if (!w || --w->refs > 0) return;
    inotify_rm_watch(c->notify_fd, wd);
    *w = files_cache_watch_t{-1, 0};
}

void unwatch(files_cache_t *c, files_cache_entry_t &e) {
    for (int i = 0; i < e.nwd; i++) watch_release(c, e.wd[i]);
    for (int i = 0; i < e.nswd; i++) watch_release(c, e.swd[i]);
    e.nwd = 0;
    e.nswd = 0;
    e.watched = false;
}

// Watches what is at the names of the entry's siblings, its directory's
// watch already there: a regular file is watched like the file itself (an
// edit in place changes a sibling, or makes an older one usable); any other
// name is the directory's watch's concern. Then each name must still be as
// the siblings were found: the one kept open at its own name, the others
// missing, no file, or too old. A link at a sibling's name is not watched.
bool watch_siblings(files_cache_t *c, files_cache_entry_t &e, int root_fd) {
    const char *rel = e.path + 1;
    char sp[sizeof e.path + 8];
    char p[64 + sizeof sp];
    for (int i = 0; i < kFilesSiblingCount; i++) {
        const http_coding_t coding = kFilesSiblingCodings[i];
        const files_sibling_t &x = e.sib.of[coding];
        if (!files_sibling_path(rel, coding, sp, sizeof sp)) return false;
        struct stat before;
        if (fstatat(root_fd, sp, &before, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT && x.fd < 0) continue;
            return false;
        }
        if (S_ISLNK(before.st_mode)) return false;
        if (!S_ISREG(before.st_mode)) {
            if (x.fd >= 0) return false;
            continue;
        }
        if (e.nswd == sizeof e.swd / sizeof e.swd[0]) return false;
        std::snprintf(p, sizeof p, "/proc/self/fd/%d/%s", root_fd, sp);
        // Added to what the inode is watched for already, should it be one
        // on another entry's path.
        const int wd = watch_add(c, p, kFileEvents | IN_DONT_FOLLOW | IN_MASK_ADD);
        if (wd < 0) return false;
        e.swd[e.nswd++] = wd;
        struct stat now;
        if (fstatat(root_fd, sp, &now, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(now.st_mode) ||
            now.st_dev != before.st_dev || now.st_ino != before.st_ino)
            return false;
        if (x.fd >= 0 ? now.st_dev != x.st.st_dev || now.st_ino != x.st.st_ino ||
                            !files_sibling_usable(now, e.st)
                      : files_sibling_usable(now, e.st))
            return false;
        if (x.fd >= 0) e.sib.of[coding].st = now;
    }
    return true;
}

// name is what a sibling of the file named file would be called.
bool sibling_name(std::string_view file, std::string_view name) {
    if (name.size() <= file.size() || name.substr(0, file.size()) != file) return false;
    const std::string_view suffix = name.substr(file.size());
    for (int i = 0; i < kFilesSiblingCount; i++)
        if (suffix == http_coding_suffix(kFilesSiblingCodings[i])) return true;
    return false;
}

// Watches the entry's file and every directory from the root down to it,
// then checks that the path still names the file: whatever changes after
// that is reported. False when a watch cannot be had, the path is too deep,
// a component is a link (a link's target would need watches of its own), or
// the file lives where inotify does not see every change.
bool watch_entry(files_cache_t *c, files_cache_entry_t &e, int root_fd) {
    if (changes_unseen(e.fd)) return false;
    char p[64 + sizeof e.path];
    std::snprintf(p, sizeof p, "/proc/self/fd/%d", e.fd);
    int wd = watch_add(c, p, kFileEvents);
    if (wd < 0) return false;
    e.wd[e.nwd++] = wd;
    // The root through its descriptor (the link in /proc is followed), the
    // directories beneath it not followed: a link there is no directory.
    const int base = std::snprintf(p, sizeof p, "/proc/self/fd/%d", root_fd);
    if ((wd = watch_add(c, p, kDirEvents)) < 0) return false;
    e.wd[e.nwd++] = wd;
    for (uint32_t i = 1; i < e.len; i++) {
        if (e.path[i] != '/') continue;
        if (e.nwd == sizeof e.wd / sizeof e.wd[0]) return false;
        std::memcpy(p + base, e.path, i);
        p[base + i] = '\0';
        if ((wd = watch_add(c, p, kDirEvents | IN_DONT_FOLLOW)) < 0) return false;
        e.wd[e.nwd++] = wd;
    }
    struct stat st;
    const char *rel = e.path + 1;
    if (fstatat(root_fd, rel, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_dev != e.dev || st.st_ino != e.ino)
        return false;
    e.st = st;
    return watch_siblings(c, e, root_fd);
}

// Whether an event on watch wd about name ("" for the watched inode itself)
// concerns the entry: anything on its file or on a file at a sibling's
// name, or on a directory on its path that is about the directory itself or
// the next name on the path (in the file's own directory, a sibling's name
// too).
bool concerns(const files_cache_entry_t &e, int wd, const char *name) {
    if (e.wd[0] == wd) return true;
    for (int i = 0; i < e.nswd; i++)
        if (e.swd[i] == wd) return true;
    const std::string_view n(name);
    const char *p = e.path + 1;  // the name below the root
    const char *end = e.path + e.len;
    for (int k = 1; k < e.nwd && p < end; k++) {
        const char *slash = static_cast<const char *>(std::memchr(p, '/', end - p));
        const char *q = slash ? slash : end;
        const std::string_view next(p, static_cast<size_t>(q - p));
        if (e.wd[k] == wd && (n.empty() || n == next || (!slash && sibling_name(next, n))))
            return true;
        p = q + 1;
    }
    return false;
}

}  // namespace

void files_cache_init(files_cache_t *c) {
    for (files_cache_entry_t &e : c->slots) {
        e.fd = -1;
        e.watched = false;
        e.nwd = 0;
        e.nswd = 0;
        files_siblings_init(&e.sib);
    }
    for (files_cache_watch_t &w : c->watches) w = files_cache_watch_t{-1, 0};
    c->next = 0;
    c->notify_fd = -1;
}

void files_cache_drop(files_cache_t *c, files_cache_entry_t *e) {
    if (e->fd >= 0) ::close(e->fd);
    e->fd = -1;
    files_siblings_close(&e->sib);
    unwatch(c, *e);
}

void files_cache_clear(files_cache_t *c) {
    for (files_cache_entry_t &e : c->slots) files_cache_drop(c, &e);
    files_cache_watch_end(c);
}

bool files_cache_empty(const files_cache_t *c) {
    for (const files_cache_entry_t &e : c->slots)
        if (e.fd >= 0) return false;
    return true;
}

int files_cache_watch_begin(files_cache_t *c) {
    if (c->notify_fd < 0) c->notify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    return c->notify_fd;
}

void files_cache_watch_end(files_cache_t *c) {
    for (files_cache_entry_t &e : c->slots)
        if (e.watched) files_cache_drop(c, &e);
    if (c->notify_fd >= 0) ::close(c->notify_fd);
    c->notify_fd = -1;
    for (files_cache_watch_t &w : c->watches) w = files_cache_watch_t{-1, 0};
}

void files_cache_changes(files_cache_t *c) {
    if (c->notify_fd < 0) return;
    constexpr size_t kLargest = sizeof(inotify_event) + NAME_MAX + 1;
    alignas(inotify_event) char buf[16 * kLargest];
    for (;;) {
        const ssize_t n = ::read(c->notify_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (size_t off = 0; off + sizeof(inotify_event) <= static_cast<size_t>(n);) {
            const auto *ev = reinterpret_cast<const inotify_event *>(buf + off);
            off += sizeof(inotify_event) + ev->len;
            const bool all = (ev->mask & IN_Q_OVERFLOW) != 0;  // events were lost
            const char *name = ev->len ? ev->name : "";
            for (files_cache_entry_t &e : c->slots)
                if (e.fd >= 0 && e.watched && (all || concerns(e, ev->wd, name)))
                    files_cache_drop(c, &e);
            if (ev->mask & IN_IGNORED) {
                // The watch is gone (its inode or its file system went).
                if (files_cache_watch_t *w = watch_of(c, ev->wd)) *w = files_cache_watch_t{-1, 0};
            }
        }
        // Room was left for another event: the queue is empty.
        if (static_cast<size_t>(n) + kLargest <= sizeof buf) return;
    }
}

files_cache_entry_t *files_cache_find(files_cache_t *c, std::string_view p,
                                      const files_cache_root_t &root, int64_t now_ms) {
    const uint32_t h = hash_of(p);
    for (files_cache_entry_t &e : c->slots) {
        if (e.fd < 0 || e.hash != h || e.len != p.size() || e.root_ino != root.ino ||
            e.root_dev != root.dev || std::memcmp(e.path, p.data(), p.size()))
            continue;
        if (e.watched) {
            e.used_ms = now_ms;
            return &e;
        }
        if (now_ms - e.opened_ms < FILES_CACHE_VALID_MS) return &e;
        files_cache_drop(c, &e);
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

files_cache_entry_t *files_cache_put(files_cache_t *c, std::string_view p, int fd,
                                     const struct stat &st, const files_siblings_t &sib,
                                     const files_cache_root_t &root, int64_t now_ms) {
    if (p.size() >= sizeof c->slots[0].path || p.empty() || p[0] != '/') return nullptr;
    files_cache_entry_t &e = c->slots[c->next];
    c->next = (c->next + 1) % FILES_CACHE_SLOTS;
    files_cache_drop(c, &e);
    e.fd = fd;
    e.opened_ms = e.used_ms = now_ms;
    e.dev = st.st_dev;
    e.ino = st.st_ino;
    e.root_dev = root.dev;
    e.root_ino = root.ino;
    e.hash = hash_of(p);
    e.len = static_cast<uint32_t>(p.size());
    std::memcpy(e.path, p.data(), p.size());
    e.path[p.size()] = '\0';
    e.st = st;
    e.sib = sib;
    if (c->notify_fd >= 0) {
        e.watched = watch_entry(c, e, root.fd);
        if (!e.watched) unwatch(c, e);
    }
    return &e;
}

void files_cache_expire(files_cache_t *c, int64_t now_ms) {
    for (files_cache_entry_t &e : c->slots)
        if (e.fd >= 0 && now_ms - (e.watched ? e.used_ms : e.opened_ms) >= FILES_CACHE_VALID_MS)
            files_cache_drop(c, &e);
}
