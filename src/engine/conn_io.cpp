// Client I/O: the socket itself, or the TLS layer the program provides for
// the listeners that speak TLS (the engine holds no TLS code of its own).
#include <errno.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "engine/engine_internal.h"

namespace engine {

ssize_t io_recv(Conn &c, int fd, void *buf, size_t len, bool *drained) {
    if (drained) *drained = false;
    if (!c.tls) {
        const ssize_t n = ::recv(fd, buf, len, 0);
        if (drained && n > 0) *drained = static_cast<size_t>(n) < len;
        return n;
    }
    // A TLS read gives one record at a time. Like a recv, this takes all
    // there is (up to len): a record left in the socket behind a request
    // would not be reported again by the edge-triggered registration. It
    // stops without the read that would only learn "nothing more" once the
    // layer says the socket's latest receive emptied it and nothing of it
    // is held.
    const engine_tls_t &t = *g_engine.cfg->tls;
    char *p = static_cast<char *>(buf);
    size_t got = 0;
    while (got < len) {
        if (got > 0 && t.drained && t.drained(c.tls)) {
            if (drained) *drained = true;
            break;
        }
        uint32_t want = 0;
        const ssize_t n = t.read(c.tls, p + got, len - got, &want);
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        if (got > 0) {
            // The close or the failure comes next time; a wait for input
            // means the socket is empty now.
            if (drained) *drained = n == IO_WAIT && want == EPOLLIN;
            return static_cast<ssize_t>(got);
        }
        if (n == IO_WAIT) {
            errno = EAGAIN;
            return -1;
        }
        return n;
    }
    return static_cast<ssize_t>(got);
}

ssize_t io_sendv(Worker &w, Conn &c, int fd, const iovec *iov, int n, bool more) {
    if (!c.tls) {
        msghdr m{};
        m.msg_iov = const_cast<iovec *>(iov);
        m.msg_iovlen = static_cast<size_t>(n);
        return ::sendmsg(fd, &m, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    }
    // One record of up to 16 KiB: small pieces (a head and a short body)
    // are gathered so that they go as one.
    const char *data = static_cast<const char *>(iov[0].iov_base);
    size_t len = iov[0].iov_len;
    if (len < sizeof w.bounce && n > 1) {
        size_t used = 0;
        for (int i = 0; i < n && used < sizeof w.bounce; i++) {
            const size_t k = std::min(iov[i].iov_len, sizeof w.bounce - used);
            std::memcpy(w.bounce + used, iov[i].iov_base, k);
            used += k;
        }
        data = w.bounce;
        len = used;
    }
    return io_stream_write(g_engine.cfg->tls->write, c.tls, data, len);
}

ssize_t io_sendfile_tls(Conn &c, int file_fd, int64_t offset, size_t len) {
    const engine_tls_t &t = *g_engine.cfg->tls;
    if (!t.sendfile) {
        errno = EOPNOTSUPP;
        return -1;
    }
    uint32_t want = 0;
    const ssize_t r = t.sendfile(c.tls, file_fd, offset, len, &want);
    if (r == IO_WAIT) {
        errno = EAGAIN;
        return -1;
    }
    return r;
}

void tls_release(Conn &c) {
    if (!c.tls) return;
    handshake_over(c);
    g_engine.cfg->tls->close(c.tls);
    c.tls = nullptr;
    c.io = engine_client_io_t{};
}

}  // namespace engine
