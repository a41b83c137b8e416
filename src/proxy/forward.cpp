// proxy_forward and proxy_relay_backend: blocking drivers of the exchange,
// which run it to its end on the calling thread. See proxy.h.
#include <fcntl.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <cerrno>
#include <climits>

#include "base/clock.h"
#include "base/fdio.h"
#include "base/log.h"
#include "proxy/proxy.h"
#include "proxy/proxy_internal.h"
#include "proxy/proxy_tls.h"

namespace {

// A blocking client socket is written to without blocking all the same
// (each send is MSG_DONTWAIT, full sockets are waited for), but never
// spliced to: a splice into it could block the thread past every time-out.
bool may_block(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags < 0 || (flags & O_NONBLOCK) == 0;
}

// Waits for what the exchange waits for, up to its deadline, and steps it,
// until it ends.
int drive(proxy_exchange_t *x, int ret, proxy_exchange_wait_t *w, proxy_result_t *result) {
    while (ret == -1) {
        pollfd p{w->fd, static_cast<short>(w->events), 0};
        int n;
        int64_t now;
        do {
            now = clock_now_ms();
            const int64_t left = w->deadline > now ? w->deadline - now : 0;
            n = poll(&p, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
        } while (n < 0 && errno == EINTR);
        now = clock_now_ms();
        // A poll that fails ends the wait as its deadline would.
        const uint32_t events = n > 0 ? static_cast<uint32_t>(p.revents) : 0;
        ret = proxy_exchange_step(x, events, events != 0 || now >= w->deadline ? now : w->deadline,
                                  w, result);
    }
    return ret;
}

int run(const proxy_exchange_opts_t &opts, int client_fd, const http_request_t *req,
        const proxy_rule_t *rule, const struct sockaddr *client_addr, proxy_result_t *result,
        proxy_attempt_t *attempt) {
    proxy_exchange_t *x = proxy_exchange_new();
    if (x == nullptr) return 0;
    proxy_exchange_wait_t w{};
    int ret = proxy_exchange_begin(x, &opts, client_fd, req, const_cast<proxy_rule_t *>(rule),
                                   client_addr, clock_now_ms(), &w, result);
    ret = drive(x, ret, &w, result);
    if (attempt != nullptr) *attempt = *proxy_exchange_attempt(x);
    proxy_exchange_free(x);
    return ret;
}

}  // namespace

int send_all_fd(int fd, const void *data, size_t len) {
    return fdio_send_all(fd, data, len, PROXY_IO_TIMEOUT_MS);
}

int proxy_send_all_tls(proxy_tls_t *t, const void *data, size_t len) {
    if (len == 0) return 0;
    if (t == nullptr || data == nullptr) return -1;
    const char *p = static_cast<const char *>(data);
    size_t off = 0;
    while (off < len) {
        const ssize_t n = proxy_tls_write(t, p + off, len - off);
        if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) {
            errno = EPIPE;
            return -1;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return -1;
        const short events = SSL_want_read(t->ssl) ? POLLIN : POLLOUT;
        const int w = fdio_wait(t->fd, events, clock_now_ms() + PROXY_IO_TIMEOUT_MS);
        if (w == 0) errno = ETIMEDOUT;
        if (w <= 0) return -1;
    }
    return 0;
}

bool proxy_relay_backend(int client_fd, const http_request_t *req, const proxy_rule_t *rule,
                         proxy_backend_t *backend, const struct sockaddr *client_addr,
                         proxy_attempt_t *attempt) {
    proxy_attempt_t local;
    proxy_attempt_t *a = attempt != nullptr ? attempt : &local;
    *a = proxy_attempt_t{};
    if (req == nullptr || rule == nullptr || backend == nullptr) return false;
    const proxy_exchange_opts_t opts{nullptr, backend, true, may_block(client_fd), nullptr};
    return run(opts, client_fd, req, rule, client_addr, nullptr, a) == 1;
}

int proxy_forward_with(const proxy_settings_t *settings, int client_fd, const http_request_t *req,
                       proxy_rule_t *rule, const struct sockaddr *client_addr,
                       proxy_result_t *result) {
    proxy_result_t local;
    proxy_result_t *r = result != nullptr ? result : &local;
    *r = proxy_result_t{};
    const proxy_exchange_opts_t opts{settings, nullptr, true, may_block(client_fd), nullptr};
    return run(opts, client_fd, req, rule, client_addr, r, nullptr);
}

int proxy_forward(int client_fd, const http_request_t *req, proxy_rule_t *rule,
                  const struct sockaddr *client_addr, proxy_result_t *result) {
    return proxy_forward_with(nullptr, client_fd, req, rule, client_addr, result);
}
