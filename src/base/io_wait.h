// How a non-blocking step says what it waits for: one vocabulary for the
// engine's tasks, the proxy's exchanges and the byte streams under them (a
// TLS connection, an HTTP/2 stream's io), so that a wait passes from one
// layer to the next as it is.
//
// Events are epoll(7)'s bits (EPOLLIN, EPOLLOUT, EPOLLRDHUP, EPOLLHUP,
// EPOLLERR). Linux gives poll(2) the same ones, so a caller that waits with
// poll passes them through unchanged.
#pragma once

#include <poll.h>
#include <sys/epoll.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

static_assert(POLLIN == EPOLLIN && POLLOUT == EPOLLOUT && POLLRDHUP == EPOLLRDHUP &&
                  POLLHUP == EPOLLHUP && POLLERR == EPOLLERR,
              "poll and epoll report readiness with the same bits");

// A byte-stream call that must wait returns this, with *want EPOLLIN or
// EPOLLOUT.
constexpr int IO_WAIT = -2;

// A byte stream that is not the socket itself (TLS, a stream of a shared
// connection): > 0 bytes, 0 closed, IO_WAIT (*want), -1 failed (errno).
typedef ssize_t (*io_stream_write_fn)(void *conn, const void *buf, size_t len, uint32_t *want);

// One write on such a stream in the shape of a non-blocking send: bytes
// taken, or -1 with errno EAGAIN (it must wait), EPIPE (the stream is
// closed) or the stream's own.
inline ssize_t io_stream_write(io_stream_write_fn write, void *conn, const void *buf, size_t len) {
    uint32_t want = 0;
    const ssize_t r = write(conn, buf, len, &want);
    if (r == IO_WAIT) {
        errno = EAGAIN;
        return -1;
    }
    if (r == 0) {
        errno = EPIPE;
        return -1;
    }
    return r;
}

// Marks a step's events that came from the client socket during a wait with
// client_input (a bit no poller reports).
constexpr uint32_t IO_EVENT_CLIENT = 1u << 28;

// What a task waits for before its next step. A backend wait with fd -1
// waits for its deadline alone (a timer: the step comes with events 0 at
// the deadline, or a little after it).
struct io_wait_t {
    int fd;             // the task's own descriptor (its backend) or the client socket
    uint32_t events;    // EPOLLIN or EPOLLOUT
    int64_t deadline;   // monotonic milliseconds (clock_now_ms)
    bool backend;       // fd is the task's own descriptor, not the client's
    bool fd_new;        // fd was never handed out for waiting before: add it
                        // to the poller rather than modify it
    bool client_input;  // (backend waits) input or a hang-up of the client ends the wait too
};
