// The socket BIO and the reading of OpenSSL results: see tls_socket.h.
#include "tls/tls_socket.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

namespace {

// The BIO's data: the descriptor shifted up by one bit, and in that bit
// whether the last receive found the socket empty (took less than it asked
// for, or nothing).
constexpr intptr_t kDrained = 1;

int bio_fd(BIO *b) {
    return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)) >> 1);
}

void bio_set_state(BIO *b, int fd, bool drained) {
    BIO_set_data(b, reinterpret_cast<void *>((static_cast<intptr_t>(fd) << 1) |
                                             (drained ? kDrained : 0)));
}

bool would_block(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS;
}

// kFlags: the flags of the BIO's mode, beside MSG_NOSIGNAL.
template <int kFlags>
int bio_write(BIO *b, const char *data, int len) {
    BIO_clear_retry_flags(b);
    ssize_t n;
    do {
        n = send(bio_fd(b), data, static_cast<size_t>(len), MSG_NOSIGNAL | kFlags);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && would_block(errno)) BIO_set_retry_write(b);
    return static_cast<int>(n);
}

template <int kFlags>
int bio_read(BIO *b, char *data, int len) {
    BIO_clear_retry_flags(b);
    const int fd = bio_fd(b);
    ssize_t n;
    do {
        n = recv(fd, data, static_cast<size_t>(len), kFlags);
    } while (n < 0 && errno == EINTR);
    const bool blocked = n < 0 && would_block(errno);
    // Less than asked for, or nothing yet: the socket is empty for now, and
    // what arrives next makes it readable anew (not so after its end or a
    // failure, which no later event reports).
    bio_set_state(b, fd, n > 0 ? n < len : blocked);
    if (blocked) BIO_set_retry_read(b);
    // The record layer tells a TCP close without close_notify from a
    // transient failure by asking BIO_eof.
    if (n == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
    return static_cast<int>(n);
}

template <int kFlags>
int bio_puts(BIO *b, const char *s) {
    return bio_write<kFlags>(b, s, static_cast<int>(strnlen(s, INT_MAX)));
}

long bio_ctrl(BIO *b, int cmd, long, void *ptr) {
    switch (cmd) {
        case BIO_C_GET_FD:
            if (!BIO_get_init(b)) return -1;
            if (ptr != nullptr) *static_cast<int *>(ptr) = bio_fd(b);
            return bio_fd(b);
        case BIO_CTRL_EOF:
            return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_GET_CLOSE:
            return BIO_NOCLOSE;
        case BIO_CTRL_SET_CLOSE:
            return 1;
        default:
            return 0;
    }
}

int bio_create(BIO *b) {
    bio_set_state(b, -1, false);
    BIO_set_init(b, 0);
    return 1;
}

int bio_destroy(BIO *b) {
    if (b == nullptr) return 0;
    bio_set_state(b, -1, false);
    BIO_set_init(b, 0);
    return 1;
}

template <int kFlags>
BIO_METHOD *make_method() {
    const int index = BIO_get_new_index();
    if (index == -1) return nullptr;
    BIO_METHOD *m = BIO_meth_new(index | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 kFlags != 0 ? "tarvel socket (no wait)" : "tarvel socket");
    if (m == nullptr) return nullptr;
    if (!BIO_meth_set_write(m, bio_write<kFlags>) || !BIO_meth_set_read(m, bio_read<kFlags>) ||
        !BIO_meth_set_puts(m, bio_puts<kFlags>) || !BIO_meth_set_ctrl(m, bio_ctrl) ||
        !BIO_meth_set_create(m, bio_create) || !BIO_meth_set_destroy(m, bio_destroy)) {
        BIO_meth_free(m);
        return nullptr;
    }
    return m;
}

// Made once for the process and never freed: every BIO made from one refers
// to it until it is freed itself.
const BIO_METHOD *method_of(tls_socket_mode_t mode) {
    if (mode == TLS_SOCKET_DONTWAIT) {
        static BIO_METHOD *const dontwait = make_method<MSG_DONTWAIT>();
        return dontwait;
    }
    static BIO_METHOD *const as_is = make_method<0>();
    return as_is;
}

// The errno for a failed TLS call that is not to be repeated: the system
// call's own where it left one, else one that names the kind of failure.
// Never EAGAIN or EINTR, which would keep a caller's retry loop going.
int failure_errno(int category, int saved) {
    switch (category) {
        case SSL_ERROR_SYSCALL:
            return saved != 0 && saved != EAGAIN && saved != EWOULDBLOCK && saved != EINTR
                       ? saved
                       : ECONNRESET;
        case SSL_ERROR_SSL:
            return ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING
                       ? ECONNRESET
                       : EPROTO;
        default:
            return EIO;
    }
}

}  // namespace

BIO *tls_socket_bio(int fd, tls_socket_mode_t mode) {
    const BIO_METHOD *m = method_of(mode);
    if (m == nullptr) return nullptr;
    BIO *b = BIO_new(m);
    if (b == nullptr) return nullptr;
    bio_set_state(b, fd, false);
    BIO_set_init(b, 1);
    return b;
}

bool tls_socket_drained(BIO *b) {
    return b != nullptr && (reinterpret_cast<intptr_t>(BIO_get_data(b)) & kDrained) != 0;
}

tls_status_t tls_status(SSL *ssl, int r, int saved_errno, int *category) {
    if (r > 0) {
        if (category != nullptr) *category = SSL_ERROR_NONE;
        return TLS_STATUS_OK;
    }
    const int err = SSL_get_error(ssl, r);
    if (category != nullptr) *category = err;
    tls_status_t st;
    switch (err) {
        case SSL_ERROR_ZERO_RETURN:
            st = TLS_STATUS_CLOSED;
            break;
        case SSL_ERROR_WANT_READ:
            st = TLS_STATUS_WANT_READ;
            break;
        case SSL_ERROR_WANT_WRITE:
            st = TLS_STATUS_WANT_WRITE;
            break;
        default:
            // Read before the queue is cleared: it names the failure.
            errno = failure_errno(err, saved_errno);
            st = TLS_STATUS_FAILED;
            break;
    }
    // A want-read or want-write leaves nothing there as a rule: looking
    // costs less than clearing every slot.
    if (ERR_peek_error() != 0) ERR_clear_error();
    return st;
}
