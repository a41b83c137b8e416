// Precompressed siblings of a file: see siblings.h.
#include "files/siblings.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "files/open.h"

#ifdef TARVEL_LITE
// The static server has no brotli reading in its request record, and sends
// what its own Accept-Encoding reading finds: zstd and gzip.
const http_coding_t kFilesSiblingCodings[] = {HTTP_CODING_ZSTD, HTTP_CODING_GZIP};
#else
const http_coding_t kFilesSiblingCodings[] = {HTTP_CODING_BR, HTTP_CODING_ZSTD, HTTP_CODING_GZIP};
#endif
// Computed here because the header declares the array without a length; users of the array loop up
// to this count.
const int kFilesSiblingCount =
    static_cast<int>(sizeof kFilesSiblingCodings / sizeof kFilesSiblingCodings[0]);

// Overwrites the descriptors without closing them, so a struct that still holds open ones goes
// through files_siblings_close first. The mark is -1 because 0 is a valid descriptor.
void files_siblings_init(files_siblings_t *s) {
    s->offered = 0;
    for (files_sibling_t &x : s->of) x.fd = -1;
}

void files_siblings_close(files_siblings_t *s) {
    for (files_sibling_t &x : s->of) {
        if (x.fd >= 0) ::close(x.fd);
        x.fd = -1;
    }
    s->offered = 0;
}

bool files_sibling_path(const char *decoded, http_coding_t c, char *buf, size_t cap) {
    const std::string_view suffix = http_coding_suffix(c);
    const size_t dl = std::strlen(decoded);
    // The >= keeps a byte for the NUL: a 5-byte path with a 3-byte suffix needs cap 9. A coding
    // without a suffix is refused, since its path would be the file's own.
    if (suffix.empty() || dl + suffix.size() >= cap) return false;
    std::memcpy(buf, decoded, dl);
    std::memcpy(buf + dl, suffix.data(), suffix.size());
    buf[dl + suffix.size()] = '\0';
    return true;
}

bool files_sibling_usable(const struct stat &sib, const struct stat &f) {
    if (!S_ISREG(sib.st_mode)) return false;
    // Whole seconds decide unless they are equal; then nanoseconds do, and an equal time counts as
    // usable.
    if (sib.st_mtim.tv_sec != f.st_mtim.tv_sec) return sib.st_mtim.tv_sec > f.st_mtim.tv_sec;
    return sib.st_mtim.tv_nsec >= f.st_mtim.tv_nsec;
}

void files_siblings_open(int root_fd, const char *decoded, const struct stat &f,
                         files_siblings_t *s) {
    files_siblings_init(s);
    char path[PATH_MAX + 8];
    for (int i = 0; i < kFilesSiblingCount; i++) {
        const http_coding_t c = kFilesSiblingCodings[i];
        if (!files_sibling_path(decoded, c, path, sizeof path)) continue;
        files_sibling_t &x = s->of[c];
        // x.st may be written even when the sibling is then rejected, so only fd >= 0 or the
        // offered bit says that st means anything.
        const int fd = files_open_beneath(root_fd, path, &x.st);
        if (fd < 0) continue;
        if (!files_sibling_usable(x.st, f)) {
            ::close(fd);
            continue;
        }
        x.fd = fd;
        s->offered |= http_coding_bit(c);
    }
}

// Siblings that were not usable at opening are skipped, so one that appears later goes unnoticed
// here. On false nothing is closed, and entries before the failing one may already carry refreshed
// state.
bool files_siblings_still_named(files_siblings_t *s, int root_fd, const char *rel,
                                const struct stat &f) {
    char path[PATH_MAX + 8];
    for (int i = 0; i < kFilesSiblingCount; i++) {
        const http_coding_t c = kFilesSiblingCodings[i];
        files_sibling_t &x = s->of[c];
        if (x.fd < 0) continue;
        struct stat st;
        // Links are followed, as for the file itself: only the very file
        // that was opened beneath the root passes.
        if (!files_sibling_path(rel, c, path, sizeof path) || fstatat(root_fd, path, &st, 0) != 0 ||
            st.st_dev != x.st.st_dev || st.st_ino != x.st.st_ino || !files_sibling_usable(st, f))
            return false;
        x.st = st;
    }
    return true;
}
