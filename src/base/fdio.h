// Descriptor I/O with deadlines: the one wait for readiness and the one
// send-everything over a plain socket, for every layer that blocks on a
// descriptor for a bounded time.
//
// Deadlines are monotonic milliseconds (clock_now_ms in base/clock.h). Both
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
