// Descriptor I/O with deadlines: see fdio.h.
#include "base/fdio.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/clock.h"

// Waits for descriptors and pushes whole buffers through them, resuming after signals and partial
// transfers. fdio_wait returns 1 when poll reports something, 0 at the deadline and -1 with errno;
// a negative deadline means no limit. fdio_send_all tries the socket first and waits only when it
// is full.
int fdio_wait(int fd, short events, int64_t deadline_ms) {
    // poll skips negative descriptors: an unbounded wait would never end.
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    for (;;) {
        int timeout = -1;
        bool capped = false;
        if (deadline_ms >= 0) {
            const int64_t left = deadline_ms - clock_now_ms();
            if (left <= 0) {
                // A passed deadline still polls once, so a ready descriptor is reported.
                timeout = 0;
            } else if (left > INT_MAX) {
                timeout = INT_MAX;
                // poll takes an int; a longer wait runs in slices, and a capped slice's end is no
                // time-out.
                capped = true;
            } else {
                timeout = static_cast<int>(left);
            }
        }
        pollfd p{fd, events, 0};
        const int r = poll(&p, 1, timeout);
        if (r > 0) return 1;
        if (r == 0 && !capped) return 0;
        if (r < 0 && errno != EINTR) return -1;
    }
}

int fdio_send_all(int fd, const void *data, size_t len, int timeout_ms) {
    if (len == 0) return 0;
    if (data == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const char *p = static_cast<const char *>(data);
    size_t off = 0;
    while (off < len) {
        // Never blocks in the kernel, so a blocking socket is bounded too.
        const ssize_t n = send(fd, p + off, len - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) {
            errno = EPIPE;
            return -1;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        // Each wait gets a fresh deadline, so timeout_ms bounds a stall, not the whole send.
        const int w = fdio_wait(fd, POLLOUT, timeout_ms < 0 ? -1 : clock_now_ms() + timeout_ms);
        if (w == 0) errno = ETIMEDOUT;
        if (w <= 0) return -1;
    }
    return 0;
}

// Has no deadline: on a non-blocking descriptor, EAGAIN is returned as failure.
int fdio_write_all(int fd, const void *data, size_t len) {
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        const ssize_t n = ::write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}
