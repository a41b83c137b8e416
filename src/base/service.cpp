// The pid file and the notify protocol: see service.h.
#include "base/service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/errbuf.h"
#include "base/fdio.h"

namespace {

// The first line of a small file, without its line end; false when it
// cannot be read.
bool read_line(const char *path, char *out, size_t cap) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n;
    do {
        // One byte is held back for the terminator, so out[n] stays inside the buffer even when
        // the read fills it. There is a single read, so a longer line arrives cut at cap - 1
        // bytes.
        n = ::read(fd, out, cap - 1);
    } while (n < 0 && errno == EINTR);
    // close may change errno, and the callers turn errno into their message, so the read's own
    // value is kept across it.
    const int saved = errno;
    ::close(fd);
    if (n < 0) {
        errno = saved;
        return false;
    }
    out[n] = '\0';
    // strcspn gives the index of the first CR or LF, or the string's length when there is none, so
    // the store is in bounds either way: "123\n" becomes "123".
    out[strcspn(out, "\r\n")] = '\0';
    return true;
}

}  // namespace

bool service_pid_file_write(const char *path, pid_t pid, char *err, size_t cap) {
    char tmp[4200];
    // snprintf returns the length it wanted, so a result of 4200 or more means the name was cut.
    // The pid in the name keeps two processes from sharing a temporary file, and the common prefix
    // keeps it in the directory of path, which rename needs to replace the file in one step.
    if (std::snprintf(tmp, sizeof tmp, "%s.%ld.tmp", path, static_cast<long>(pid)) >=
        static_cast<int>(sizeof tmp)) {
        errbuf_set(err, cap, "pid file %s: the name is too long", path);
        return false;
    }
    const int fd = ::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        errbuf_set(err, cap, "pid file %s: %s", tmp, strerror(errno));
        return false;
    }
    char text[32];
    const int len = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(pid));
    const bool written = fdio_write_all(fd, text, static_cast<size_t>(len)) == 0;
    const int saved = errno;
    // close stands first in the test so that the descriptor is released after a failed write too.
    // The message then takes the errno of the step that failed: the saved one for the write, the
    // current one for close.
    if (::close(fd) != 0 || !written) {
        errbuf_set(err, cap, "pid file %s: %s", tmp, strerror(written ? errno : saved));
        ::unlink(tmp);
        return false;
    }
    if (::rename(tmp, path) != 0) {
        errbuf_set(err, cap, "pid file %s: %s", path, strerror(errno));
        ::unlink(tmp);
        return false;
    }
    return true;
}

void service_pid_file_remove(const char *path, pid_t pid) {
    // An unreadable or malformed file reads as -1, which is no process's id, so it is left in
    // place.
    if (service_pid_file_read(path, nullptr, 0) == pid) ::unlink(path);
}

pid_t service_pid_file_read(const char *path, char *err, size_t cap) {
    char line[64];
    if (!read_line(path, line, sizeof line)) {
        errbuf_set(err, cap, "pid file %s: %s", path, strerror(errno));
        return -1;
    }
    char *end = nullptr;
    // strtol reports overflow only through errno and does not clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    const long v = std::strtol(line, &end, 10);
    // Refuses a line without digits, trailing text ("12x") and overflow. 0, 1 and negative numbers
    // are refused because kill would take 0 or a negative one as a group of processes, and 1 is
    // init. The upper bound lets the cast to pid_t keep the value.
    if (end == line || *end != '\0' || errno != 0 || v <= 1 || v > 0x3fffffff) {
        errbuf_set(err, cap, "pid file %s does not hold a process id", path);
        return -1;
    }
    return static_cast<pid_t>(v);
}

int service_signal_pid_file(const char *path, int sig, const char *program, char *err, size_t cap) {
    const pid_t pid = service_pid_file_read(path, err, cap);
    // err is already filled in by service_pid_file_read.
    if (pid < 0) return -1;
    if (program) {
        // A pid file left behind may name a process that took the number
        // over since; that one is not ours to signal.
        char proc[64], comm[64];
        std::snprintf(proc, sizeof proc, "/proc/%ld/comm", static_cast<long>(pid));
        if (!read_line(proc, comm, sizeof comm)) {
            errbuf_set(err, cap, "process %ld (from %s) is not running", static_cast<long>(pid),
                       path);
            return -1;
        }
        // The kernel keeps 15 bytes of the command name.
        if (std::strncmp(comm, program, 15) != 0) {
            errbuf_set(err, cap, "process %ld (from %s) is %s, not %s", static_cast<long>(pid),
                       path, comm, program);
            return -1;
        }
    }
    if (::kill(pid, sig) != 0) {
        errbuf_set(err, cap, "process %ld (from %s): %s", static_cast<long>(pid), path,
                   strerror(errno));
        return -1;
    }
    return 0;
}

int service_notify(const char *text) {
    const char *name = std::getenv("NOTIFY_SOCKET");
    if (!name || !*name) return 0;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const size_t len = std::strlen(name);
    // The name must be shorter than sun_path, so a path keeps its terminating zero from the
    // cleared struct.
    if ((name[0] != '/' && name[0] != '@') || len >= sizeof sa.sun_path) {
        errno = EINVAL;
        return -1;
    }
    std::memcpy(sa.sun_path, name, len);
    if (name[0] == '@') sa.sun_path[0] = '\0';  // the abstract namespace
    // A path's length counts its terminating zero. An abstract name's does not, since there each
    // byte counts as part of the name. With sun_path at offset 2, "/run/n" gives 2 + 6 + 1 = 9 and
    // "@n" gives 2 + 2 = 4.
    const socklen_t sa_len =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len + (name[0] == '@' ? 0 : 1));
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    ssize_t n;
    do {
        n = ::sendto(fd, text, std::strlen(text), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr *>(&sa), sa_len);
    } while (n < 0 && errno == EINTR);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return n >= 0 ? 1 : -1;
}
