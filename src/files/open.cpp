// Files beneath the root: see open.h.
#include "files/open.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files/open_internal.h"

namespace {

constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
constexpr int kStepFlags = O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
constexpr int kMaxLinks = 40;  // the kernel's MAXSYMLINKS

// The kernel's answer does not change while the process runs: ask it once.
std::atomic<bool> g_no_openat2{false};

class Fd {
   public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

   private:
    int fd_ = -1;
};

int status_of(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
        case ELOOP:
        case ENAMETOOLONG:
        case ENXIO:  // a socket
        case ENODEV:
            return -404;
        case EACCES:
        case EPERM:
        case EXDEV:
            return -403;
        default:
            return -500;
    }
}

// Hands fd over when it is something a file answer can be made of.
int finish(int fd, struct stat *st) {
    Fd f(fd);
    if (fstat(fd, st) != 0) return -500;
    if (!S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode)) return -404;
    return f.release();
}

// One resolution from the root. Only the current directory's descriptor is
// kept; the names that led there are kept too, so that ".." goes back by
// name from the root: openat(dir, "..") would leave the root if dir were
// moved out of it meanwhile.
class Walk {
   public:
    explicit Walk(int root_fd) : root_(root_fd) {}

    int run(const char *decoded, struct stat *st) {
        size_t dl = std::strlen(decoded);
        if (dl >= sizeof pend_) return -404;
        std::memcpy(pend_, decoded, dl);
        len_ = dl;
        char name[NAME_MAX + 1];
        while (true) {
            while (pos_ < len_ && pend_[pos_] == '/') pos_++;
            if (pos_ == len_) break;
            size_t start = pos_;
            while (pos_ < len_ && pend_[pos_] != '/') pos_++;
            size_t nl = pos_ - start;
            if (nl > NAME_MAX) return -404;
            std::memcpy(name, pend_ + start, nl);
            name[nl] = '\0';
            if (nl == 1 && name[0] == '.') continue;
            if (nl == 2 && name[0] == '.' && name[1] == '.') {
                int s = up();
                if (s) return s;
                continue;
            }
            // A trailing slash asks for a directory, as a middle step does.
            if (pos_ == len_) {
                int fd = ::openat(dir(), name, kReadFlags | O_NOFOLLOW);
                if (fd >= 0) return finish(fd, st);
                if (errno != ELOOP) return status_of(errno);
                int s = follow(name, true);
                if (s) return s;
                continue;
            }
            int fd = ::openat(dir(), name, kStepFlags);
            if (fd >= 0) {
                int s = descend(name, nl, fd);
                if (s) return s;
                continue;
            }
            if (errno != ENOTDIR && errno != ELOOP) return status_of(errno);
            int s = follow(name, false);
            if (s) return s;
        }
        int fd = ::openat(dir(), ".", kReadFlags);
        if (fd < 0) return status_of(errno);
        return finish(fd, st);
    }

   private:
    int dir() const { return cur_.get() >= 0 ? cur_.get() : root_; }

    int descend(const char *name, size_t nl, int fd) {
        cur_.reset(fd);
        if (here_len_ + 1 + nl >= sizeof here_) return -404;
        if (here_len_) here_[here_len_++] = '/';
        std::memcpy(here_ + here_len_, name, nl);
        here_len_ += nl;
        depth_++;
        return 0;
    }

    int up() {
        if (depth_ == 0) return -403;
        depth_--;
        while (here_len_ > 0 && here_[here_len_ - 1] != '/') here_len_--;
        if (here_len_ > 0) here_len_--;
        cur_.reset();
        Fd d;
        char name[NAME_MAX + 1];
        for (size_t i = 0; i < here_len_;) {
            size_t start = i;
            while (i < here_len_ && here_[i] != '/') i++;
            std::memcpy(name, here_ + start, i - start);
            name[i - start] = '\0';
            i++;
            int fd = ::openat(d.get() >= 0 ? d.get() : root_, name, kStepFlags);
            // What was a directory on the way down is gone or a link now.
            if (fd < 0) return status_of(errno);
            d.reset(fd);
        }
        cur_.reset(d.release());
        return 0;
    }

    // name in the current directory was not what it was opened as: a link
    // whose target takes its place in what is left to resolve. A name that
    // turns out to be no link is a file in the middle of the path, or (last)
    // a link swapped back meanwhile, tried again within the links' bound.
    int follow(const char *name, bool last) {
        if (++links_ > kMaxLinks) return -404;
        char target[PATH_MAX];
        ssize_t n = ::readlinkat(dir(), name, target, sizeof target);
        if (n < 0 && errno == EINVAL) {
            if (!last) return -404;
            std::memcpy(target, name, std::strlen(name));
            n = static_cast<ssize_t>(std::strlen(name));
        } else if (n < 0) {
            return status_of(errno);
        }
        if (n >= static_cast<ssize_t>(sizeof target)) return -404;
        const char *t = target;
        size_t tl = static_cast<size_t>(n);
        if (t[0] == '/') {
            size_t rl = 0;
            if (!root_path(&rl)) return -403;
            bool inside = rl == 1 || (tl >= rl && std::memcmp(t, root_path_, rl) == 0 &&
                                      (tl == rl || t[rl] == '/'));
            if (!inside) return -403;
            if (rl > 1) {
                t += rl;
                tl -= rl;
            }
            cur_.reset();
            here_len_ = 0;
            depth_ = 0;
        }
        size_t rest = len_ - pos_;
        if (tl + 1 + rest > sizeof pend_) return -404;
        std::memmove(pend_ + tl + 1, pend_ + pos_, rest);
        std::memcpy(pend_, t, tl);
        pend_[tl] = '/';
        // A link named last keeps its target last: no slash after it.
        len_ = rest ? tl + 1 + rest : tl;
        pos_ = 0;
        return 0;
    }

    // The root's path as the kernel would reach it now, for absolute links.
    // Whatever it says, the rest of the link is resolved beneath root_fd.
    bool root_path(size_t *rl) {
        if (root_path_len_ == 0) {
            char proc[64];
            std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", root_);
            ssize_t n = ::readlink(proc, root_path_, sizeof root_path_);
            if (n <= 0 || n >= static_cast<ssize_t>(sizeof root_path_) || root_path_[0] != '/')
                return false;
            root_path_len_ = static_cast<size_t>(n);
        }
        *rl = root_path_len_;
        return true;
    }

    int root_;
    Fd cur_;  // -1: the root itself
    int depth_ = 0;
    int links_ = 0;
    char here_[PATH_MAX];  // the names from the root to cur_, "a/b"
    size_t here_len_ = 0;
    char pend_[2 * PATH_MAX];  // what is left to resolve is pend_[pos_, len_)
    size_t pos_ = 0, len_ = 0;
    char root_path_[PATH_MAX];
    size_t root_path_len_ = 0;
};

}  // namespace

int files_open_walk(int root_fd, const char *decoded, struct stat *st) {
    Walk w(root_fd);
    return w.run(decoded, st);
}

int files_open_beneath(int root_fd, const char *decoded, struct stat *st) {
    if (!g_no_openat2.load(std::memory_order_relaxed)) {
        const char *rel = decoded + std::strspn(decoded, "/");
        if (*rel == '\0') rel = ".";
        open_how how{};
        how.flags = kReadFlags;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        for (int attempt = 0; attempt < 3; attempt++) {
            long fd = syscall(SYS_openat2, root_fd, rel, &how, sizeof how);
            if (fd >= 0) return finish(static_cast<int>(fd), st);
            const int e = errno;
            // EAGAIN: a rename raced a ".." step; the kernel asks to retry.
            if (e == EAGAIN || e == EINTR) continue;
            if (e == ENOSYS || e == EINVAL || e == E2BIG) {
                g_no_openat2.store(true, std::memory_order_relaxed);
                break;
            }
            // EXDEV: a step out of the root, or an absolute link, which the
            // kernel refuses even when it points inside; the walk tells.
            if (e == EXDEV) break;
            return status_of(e);
        }
    }
    return files_open_walk(root_fd, decoded, st);
}
