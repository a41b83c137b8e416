/*
 * Turns Linux socket, signal, file and directory calls into a small set of functions that report
 * failure by return value and errno. An outgoing connection goes from tarvel_resolve_tcp through
 * tarvel_socket_tcp, with the family found, to tarvel_connect_addr_timeout. A file transfer starts
 * in tarvel_file_send and drops to tarvel_file_send_copy and write_chunk when sendfile does not
 * support the descriptors. Both the connect and the copy path do their bounded waiting in
 * fdio_wait. The one piece of shared state is the signal callback, which tarvel_signal_setup
 * stores and posix_signal_handler loads when a signal arrives.
 */
#include "base/platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/clock.h"
#include "base/fdio.h"
#include "base/platform_internal.h"

namespace {

// Read from signal context, so it must be a lock-free atomic.
std::atomic<tarvel_signal_handler_t> g_signal_handler{nullptr};
// An atomic built on a lock could deadlock here: the signal may interrupt the very thread that
// holds that lock.
static_assert(std::atomic<tarvel_signal_handler_t>::is_always_lock_free);

void posix_signal_handler(int signo) {
    // The callback may clobber errno of whatever the signal interrupted.
    int saved = errno;
    tarvel_signal_handler_t handler = g_signal_handler.load();
    if (handler != nullptr) handler(signo);
    errno = saved;
}

// Writes all of buf to a possibly non-blocking fd. A full destination is
// waited on with poll, for at most stall_ms without progress.
// Returns the bytes written; *ok is false when the write ended early.
size_t write_chunk(int fd, const char *buf, size_t len, int stall_ms, bool *ok) {
    // stall_deadline is -1 while bytes are moving and is set only when the destination first
    // refuses some. With stall_ms 30000, a refusal at time 1000 sets it to 31000. If a write at
    // 20000 takes even one byte, it is cleared, and a refusal right after that sets 50000. So the
    // limit bounds each stall and not the whole transfer.
    size_t done = 0;
    int64_t stall_deadline = -1;
    while (done < len) {
        ssize_t n = write(fd, buf + done, len - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            stall_deadline = -1;
            continue;
        }
        if (n == 0) break;
        // An interrupted write took nothing, so it is repeated with the stall deadline left as it
        // was; signals cannot stretch the limit.
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) break;
        if (stall_deadline < 0) stall_deadline = clock_now_ms() + stall_ms;
        // Writable or an error: the next write tells.
        const int w = fdio_wait(fd, POLLOUT, stall_deadline);
        if (w <= 0) {
            // fdio_wait returning 0 is a result, not an error, so errno would still hold the
            // EAGAIN of the write. A caller would read that as a request to repeat.
            if (w == 0) errno = ETIMEDOUT;
            *ok = false;
            return done;
        }
    }
    *ok = done == len;
    return done;
}

}  // namespace

// ---- sockets, signals, system queries ----

int tarvel_socket_init(void) {
    return 0;
}

void tarvel_socket_cleanup(void) {}

int tarvel_socket_nonblock(int fd) {
    // F_SETFL replaces the whole set of status flags, so the present ones are read first and
    // O_NONBLOCK is added to them.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags == -1) return -1;
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1 ? -1 : 0;
}

int tarvel_socket_close(int fd) {
    return close(fd);
}

int tarvel_socket_shutdown(int fd) {
    return shutdown(fd, SHUT_RDWR);
}

ssize_t tarvel_socket_send(int fd, const void *buf, size_t len) {
    return send(fd, buf, len, MSG_NOSIGNAL);
}

ssize_t tarvel_socket_recv(int fd, void *buf, size_t len) {
    return recv(fd, buf, len, 0);
}

int tarvel_socket_poll_readable(int fd, int timeout_ms) {
    // poll skips negative descriptors, which would turn an unbounded wait on
    // "no descriptor" into a hang; answer as for any descriptor not open.
    if (fd < 0) return 1;
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
    if (r < 0) return -1;
    return r > 0 ? 1 : 0;
}

void tarvel_signal_setup(tarvel_signal_handler_t handler) {
    // The callback is stored before the handlers are installed, so a signal that arrives straight
    // after sigaction already finds it.
    g_signal_handler.store(handler);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = posix_signal_handler;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART lets interrupted calls such as a blocking read carry on. poll is not restarted by
    // it and still returns EINTR, so waits have to deal with that themselves.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

int tarvel_cpu_count(void) {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 4;
}

int tarvel_get_last_error(void) {
    // errno belongs to the calling thread and the next library call may change it, so this must be
    // read directly after the failure.
    return errno;
}

const char *tarvel_strerror(int err) {
    return strerror(err);
}

int tarvel_resolve_ipv4(const char *host, uint32_t *addr_be) {
    if (host == nullptr || addr_be == nullptr) {
        errno = EINVAL;
        return -1;
    }
    struct in_addr a;
    if (inet_pton(AF_INET, host, &a) == 1) {
        *addr_be = a.s_addr;
        return 0;
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &res);
    if (rc != 0 || res == nullptr) {
        // The lookup's own codes are not error numbers; keep the system's
        // one when it gave it, else say the name was not found.
        if (rc != EAI_SYSTEM) errno = ENOENT;
        if (res != nullptr) freeaddrinfo(res);
        return -1;
    }
    *addr_be = reinterpret_cast<const struct sockaddr_in *>(res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
    return 0;
}

int tarvel_resolve_tcp(const char *host, uint16_t port, struct sockaddr_storage *addr,
                       socklen_t *addr_len) {
    if (host == nullptr || addr == nullptr || addr_len == nullptr) {
        errno = EINVAL;
        return -1;
    }
    memset(addr, 0, sizeof *addr);
    // Both pointers look at the caller's one buffer, which is large enough for either family. The
    // memset before them leaves the fields not set below, such as the IPv6 flow label and scope,
    // at zero.
    auto *v4 = reinterpret_cast<struct sockaddr_in *>(addr);
    auto *v6 = reinterpret_cast<struct sockaddr_in6 *>(addr);
    if (inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        *addr_len = sizeof *v4;
        return 0;
    }
    if (inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        *addr_len = sizeof *v6;
        return 0;
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    // An empty host is treated as an unknown name without a lookup, and ends in ENOENT below.
    int rc = host[0] != '\0' ? getaddrinfo(host, nullptr, &hints, &res) : EAI_NONAME;
    const struct addrinfo *pick = nullptr;
    // The first IPv4 entry wins wherever it stands in the list; the first IPv6 entry is only held
    // in reserve. For a list of IPv6 A, IPv4 B, IPv6 C, A is held, then B replaces it and ends the
    // loop. The length checks ensure that the memcpy below copies exactly one address structure of
    // the chosen family.
    for (const struct addrinfo *ai = rc == 0 ? res : nullptr; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addrlen == sizeof *v4) {
            pick = ai;
            break;
        }
        if (pick == nullptr && ai->ai_family == AF_INET6 && ai->ai_addrlen == sizeof *v6) pick = ai;
    }
    // Reached when the lookup failed and also when it succeeded without a usable address; in the
    // second case rc is 0 and the list still has to be freed.
    if (pick == nullptr) {
        // The lookup's own codes are not error numbers; keep the system's
        // one when it gave it, else say the name was not found.
        if (rc != EAI_SYSTEM) errno = ENOENT;
        if (res != nullptr) freeaddrinfo(res);
        return -1;
    }
    // pick points into the list, so it must be copied and last used before freeaddrinfo. The
    // lookup was given no service, which leaves the port in the result at zero, and it is filled
    // in afterwards.
    memcpy(addr, pick->ai_addr, pick->ai_addrlen);
    *addr_len = static_cast<socklen_t>(pick->ai_addrlen);
    if (pick->ai_family == AF_INET)
        v4->sin_port = htons(port);
    else
        v6->sin6_port = htons(port);
    freeaddrinfo(res);
    return 0;
}

int tarvel_socket_tcp4(void) {
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

int tarvel_socket_tcp(int family) {
    return socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

int tarvel_connect_timeout(int fd, uint32_t addr_be, uint16_t port, int timeout_ms) {
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = addr_be;
    return tarvel_connect_addr_timeout(fd, reinterpret_cast<const struct sockaddr *>(&sa),
                                       sizeof sa, timeout_ms);
}

int tarvel_connect_addr_timeout(int fd, const struct sockaddr *addr, socklen_t addr_len,
                                int timeout_ms) {
    // The socket is made non-blocking for the attempt because a blocking connect could not be held
    // to timeout_ms. fd stays the caller's on every path: a failure or time-out here does not
    // close it.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags == -1) return -1;
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) return -1;

    int result = 0;
    int err = 0;
    // A connect that succeeds at once, as can happen with a local peer, skips the wait and goes
    // straight to restoring the flags.
    if (connect(fd, addr, addr_len) != 0) {
        // An interrupted non-blocking connect goes on in the background just
        // like one in progress.
        if (errno != EINPROGRESS && errno != EINTR) {
            err = errno;
            result = -1;
        } else {
            // The time-out becomes a fixed point in time, so a wait that resumes after a signal
            // does not start over. With 5000 ms at time 2000 the wait ends at 7000.
            const int64_t deadline = timeout_ms < 0 ? -1 : clock_now_ms() + timeout_ms;
            const int w = fdio_wait(fd, POLLOUT, deadline);
            if (w > 0) {
                // The pending error, not the poll flags, says whether the
                // connection stands.
                socklen_t len = sizeof err;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            } else {
                err = w == 0 ? ETIMEDOUT : errno;
            }
            if (err != 0) result = -1;
        }
    }
    // Clears O_NONBLOCK even if the caller had set it before. A failed connect takes precedence
    // over a failure to restore the flags, and errno is written last because this fcntl may have
    // changed it.
    if (fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1 && result == 0) return -1;
    if (result != 0) errno = err;
    return result;
}

// ---- files and directories ----

int tarvel_file_open(const char *path) {
    return open(path, O_RDONLY | O_CLOEXEC);
}

ssize_t tarvel_file_read(int fd, void *buf, size_t len) {
    return read(fd, buf, len);
}

int64_t tarvel_file_seek(int fd, int64_t offset, int origin) {
    int whence;
    switch (origin) {
        case 0:
            whence = SEEK_SET;
            break;
        case 1:
            whence = SEEK_CUR;
            break;
        case 2:
            whence = SEEK_END;
            break;
        default:
            errno = EINVAL;
            return -1;
    }
    return lseek(fd, static_cast<off_t>(offset), whence);
}

int tarvel_file_close(int fd) {
    return close(fd);
}

int tarvel_file_stat(const char *path, tarvel_stat_t *st) {
    return stat(path, st);
}

int tarvel_file_fstat(int fd, tarvel_stat_t *st) {
    return fstat(fd, st);
}

bool tarvel_stat_isreg(const tarvel_stat_t *st) {
    return S_ISREG(st->st_mode);
}

bool tarvel_stat_isdir(const tarvel_stat_t *st) {
    return S_ISDIR(st->st_mode);
}

int64_t tarvel_stat_size(const tarvel_stat_t *st) {
    return static_cast<int64_t>(st->st_size);
}

int64_t tarvel_stat_mtime(const tarvel_stat_t *st) {
    return static_cast<int64_t>(st->st_mtim.tv_sec);
}

// Counts bytes written to out_fd, not bytes read. A transfer that ends early after some progress
// returns that count instead of -1, so the caller can go on from offset plus the result.
ssize_t tarvel_file_send_copy(int out_fd, int in_fd, int64_t offset, size_t count, int stall_ms) {
    if (count == 0) return 0;
    if (lseek(in_fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(-1)) return -1;

    char buf[65536];
    size_t total = 0;
    while (total < count) {
        // Never reads past the requested range: for a count of 100000 the first read asks for
        // 65536 bytes and, if that is filled and written, the second for 34464.
        size_t want = count - total < sizeof buf ? count - total : sizeof buf;
        ssize_t n = read(in_fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) break;
        bool ok = false;
        total += write_chunk(out_fd, buf, static_cast<size_t>(n), stall_ms, &ok);
        if (!ok) break;
    }
    if (total == 0) return -1;
    return static_cast<ssize_t>(total);
}

ssize_t tarvel_file_send(int out_fd, int in_fd, int64_t offset, size_t count) {
    if (count == 0) return 0;
    // sendfile advances this local copy and leaves the file position of in_fd alone.
    off_t off = static_cast<off_t>(offset);
    ssize_t n = sendfile(out_fd, in_fd, &off, count);
    if (n >= 0) return n;
    // These two errors mean that sendfile cannot serve this pair of descriptors. Nothing has been
    // sent then, so the copy starts at the original offset. Other errors, EAGAIN among them, go to
    // the caller without any waiting.
    if (errno != EINVAL && errno != ENOSYS) return -1;
    return tarvel_file_send_copy(out_fd, in_fd, offset, count);
}

// The handle is overwritten without closing an earlier one, so a tarvel_dir_t in use must go
// through tarvel_dir_close first.
int tarvel_dir_open(tarvel_dir_t *dir, const char *path) {
    if (dir == nullptr || path == nullptr) return -1;
    dir->name[0] = '\0';
    dir->is_dir = false;
    dir->handle = opendir(path);
    return dir->handle != nullptr ? 0 : -1;
}

int tarvel_dir_next(tarvel_dir_t *dir) {
    if (dir == nullptr || dir->handle == nullptr) return -1;
    struct dirent *e = readdir(dir->handle);
    // The name and type of the previous entry stay in place when the listing ends.
    if (e == nullptr) return 1;
    size_t len = strnlen(e->d_name, sizeof dir->name - 1);
    memcpy(dir->name, e->d_name, len);
    dir->name[len] = '\0';
    dir->name[sizeof dir->name - 1] = '\0';
    // A symbolic link to a directory gives false, and so does a file system that reports no type
    // (DT_UNKNOWN). A caller that needs certainty has to use tarvel_file_stat.
    dir->is_dir = e->d_type == DT_DIR;
    return 0;
}

void tarvel_dir_close(tarvel_dir_t *dir) {
    if (dir == nullptr || dir->handle == nullptr) return;
    closedir(dir->handle);
    // A null handle makes a second close do nothing and makes tarvel_dir_next return -1.
    dir->handle = nullptr;
}

int tarvel_realpath(const char *path, char *out, size_t cap) {
    if (path == nullptr || out == nullptr || cap == 0) {
        errno = EINVAL;
        return 0;
    }
    char *resolved = realpath(path, nullptr);
    if (resolved == nullptr) return 0;
    size_t len = strlen(resolved);
    // A path that is cut still returns 1: with cap 5, "/home" is stored as "/hom".
    if (len > cap - 1) len = cap - 1;
    memcpy(out, resolved, len);
    out[len] = '\0';
    free(resolved);
    return 1;
}

int tarvel_mkdir(const char *path) {
    return mkdir(path, 0755);
}

bool tarvel_addr_text(const struct sockaddr *addr, char *out, size_t cap) {
    if (addr == nullptr) return false;
    if (addr->sa_family == AF_INET6) {
        const auto *a6 = reinterpret_cast<const sockaddr_in6 *>(addr);
        return inet_ntop(AF_INET6, &a6->sin6_addr, out, static_cast<socklen_t>(cap)) != nullptr;
    }
    // Asks for room for the longest address, 15 characters and the terminator, whatever the actual
    // one needs; the loop below can then write without checking.
    if (addr->sa_family != AF_INET || cap < INET_ADDRSTRLEN) return false;
    const auto *a4 = reinterpret_cast<const sockaddr_in *>(addr);
    // The address is in network byte order, so its bytes in memory are already in the order they
    // are printed on any machine.
    const auto *b = reinterpret_cast<const unsigned char *>(&a4->sin_addr.s_addr);
    char *p = out;
    for (int i = 0; i < 4; i++) {
        // Leading zeros are dropped but inner ones kept: 105 writes 1, then 10 % 10 = 0, then 5,
        // while 7 writes one digit. The fourth number is followed by the terminator in place of a
        // dot.
        unsigned v = b[i];
        if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
        if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
        *p++ = static_cast<char>('0' + v % 10);
        *p++ = i < 3 ? '.' : '\0';
    }
    return true;
}
