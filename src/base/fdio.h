// Descriptor I/O: the one wait for readiness, the one send-everything over a
// plain socket with deadlines, for every layer that blocks on a descriptor
// for a bounded time, and the one write-everything for the files and pipes
// that logs and pid files go to.
//
// Deadlines are monotonic milliseconds (clock_now_ms in base/clock.h). The
// calls keep no state and are safe from any thread; failures are results,
// with errno set.
#pragma once

#include <cstddef>
#include <cstdint>

// Waits until fd reports any of events (or an error or hang-up, which the
// next call on it reveals) or deadline_ms passes; a deadline that has passed
// still looks once. A negative deadline waits without bound. EINTR waits on.
// 1 ready, 0 the deadline passed, -1 poll failed (a negative fd: EBADF).
int fdio_wait(int fd, short events, int64_t deadline_ms);

// Sends every byte over a socket, blocking or not, without SIGPIPE
// (MSG_NOSIGNAL). Each wait for room is bounded by timeout_ms (negative: no
// bound). 0, or -1 with errno: ETIMEDOUT when a wait ran out, EINVAL for
// null data with a length. A length of 0 sends nothing and returns 0.
int fdio_send_all(int fd, const void *data, size_t len, int timeout_ms);

// Writes every byte with write(2), repeating after EINTR and after a short
// write, for descriptors that block (a file, a pipe, a terminal). 0, or -1
// when a write failed (errno as it left it) or took nothing.
int fdio_write_all(int fd, const void *data, size_t len);
