// The socket BIO and the reading of OpenSSL results: see tls_socket.h.
#include "tls/tls_socket.h"

#include <linux/tls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

// The BIO's data: the descriptor shifted up by kFdShift bits, and under it
// whether the last receive found the socket empty (took less than it asked
// for, or nothing), the kernel TLS state of the sending side, and the record
// type of the control message the next write is (0 for application data).
constexpr intptr_t kDrained = 1;
constexpr intptr_t kKernelTx = 2;    // the kernel encrypts what is sent
constexpr intptr_t kKernelLost = 4;  // it took keys once and refused new ones
constexpr int kTypeShift = 4;        // 8 bits of record type
constexpr intptr_t kTypeMask = intptr_t{0xff} << kTypeShift;
constexpr int kFdShift = 12;

intptr_t bio_word(BIO *b) { return reinterpret_cast<intptr_t>(BIO_get_data(b)); }

void bio_set_word(BIO *b, intptr_t w) { BIO_set_data(b, reinterpret_cast<void *>(w)); }

int bio_fd(BIO *b) { return static_cast<int>(bio_word(b) >> kFdShift); }

void bio_set_state(BIO *b, int fd, bool drained) {
    bio_set_word(b, (static_cast<intptr_t>(fd) << kFdShift) | (drained ? kDrained : 0));
}

void bio_set_drained(BIO *b, bool drained) {
    bio_set_word(b, (bio_word(b) & ~kDrained) | (drained ? kDrained : 0));
}

// ---- kernel TLS (sending side) ----
//
// OpenSSL hands the keys of a direction to the BIO (BIO_CTRL_SET_KTLS) once
// they are in use, and asks it afterwards whether the kernel took them
// (BIO_get_ktls_send). Its own socket BIO cannot be used here (it writes
// with write(2), which raises SIGPIPE), and it would not know which receive
// emptied the socket; so this BIO takes the controls itself: it puts the
// "tls" upper layer on the socket and gives the kernel the sending keys.
// From then on what is written is plain text that the kernel seals into
// records, and a record of another type than application data (an alert, a
// ticket) is sent with that type as a control message. The receiving side
// is declined: OpenSSL keeps opening records in user space, so that every
// receive is still this BIO's own and its drained state stays exact.
//
// The numbers of OpenSSL's internal controls (include/internal/bio.h), the
// same in every OpenSSL 3 release.
constexpr int kCtrlSetKtls = 72;           // num: 1 sending, 0 receiving; ptr: keys
constexpr int kCtrlSetKtlsCtrlMsg = 74;    // num: the record type of the next write
constexpr int kCtrlClearKtlsCtrlMsg = 75;  // back to application data

// The length of the kernel's record for the keys of cipher type (the
// first member of what OpenSSL passes), 0 for one this build cannot name.
size_t crypto_info_len(const void *keys) {
    switch (static_cast<const tls_crypto_info *>(keys)->cipher_type) {
        case TLS_CIPHER_AES_GCM_128:
            return sizeof(tls12_crypto_info_aes_gcm_128);
        case TLS_CIPHER_AES_GCM_256:
            return sizeof(tls12_crypto_info_aes_gcm_256);
        case TLS_CIPHER_AES_CCM_128:
            return sizeof(tls12_crypto_info_aes_ccm_128);
        case TLS_CIPHER_CHACHA20_POLY1305:
            return sizeof(tls12_crypto_info_chacha20_poly1305);
        default:
            return 0;
    }
}

// 1 when the kernel took the sending keys, 0 when OpenSSL is to go on
// encrypting itself. Keys that come once the kernel has some (a key update)
// must replace them: when the kernel refuses, nothing sent from then on
// could be right, and every later write fails.
long set_kernel_tx(BIO *b, long sending, const void *keys) {
    if (sending == 0 || keys == nullptr) return 0;
    const size_t len = crypto_info_len(keys);
    const int fd = bio_fd(b);
    const intptr_t w = bio_word(b);
    bool ok = len > 0;
    if (ok && (w & kKernelTx) == 0)
        ok = setsockopt(fd, SOL_TCP, TCP_ULP, "tls", sizeof "tls") == 0 || errno == EEXIST;
    ok = ok && setsockopt(fd, SOL_TLS, TLS_TX, keys, static_cast<socklen_t>(len)) == 0;
    if (ok) {
        bio_set_word(b, w | kKernelTx);
        return 1;
    }
    if ((w & kKernelTx) != 0) bio_set_word(b, w | kKernelLost);
    return 0;
}

// One control message of the given record type: data is its whole body.
ssize_t send_record(int fd, int type, const char *data, size_t len, int flags) {
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(unsigned char))] = {};
    iovec iov{const_cast<char *>(data), len};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = space;
    m.msg_controllen = sizeof space;
    cmsghdr *cm = CMSG_FIRSTHDR(&m);
    cm->cmsg_level = SOL_TLS;
    cm->cmsg_type = TLS_SET_RECORD_TYPE;
    cm->cmsg_len = CMSG_LEN(sizeof(unsigned char));
    *CMSG_DATA(cm) = static_cast<unsigned char>(type);
    return sendmsg(fd, &m, flags);
}

bool would_block(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS;
}

// kFlags: the flags of the BIO's mode, beside MSG_NOSIGNAL.
template <int kFlags>
int bio_write(BIO *b, const char *data, int len) {
    BIO_clear_retry_flags(b);
    const intptr_t w = bio_word(b);
    if ((w & kKernelLost) != 0) {
        errno = EIO;
        return -1;
    }
    const int type = static_cast<int>((w & kTypeMask) >> kTypeShift);
    ssize_t n;
    do {
        n = type != 0 ? send_record(bio_fd(b), type, data, static_cast<size_t>(len),
                                    MSG_NOSIGNAL | kFlags)
                      : send(bio_fd(b), data, static_cast<size_t>(len), MSG_NOSIGNAL | kFlags);
    } while (n < 0 && errno == EINTR);
    // A control message stays one until it is out whole (OpenSSL marks the
    // rest again before it writes it).
    if (type != 0 && n == len) bio_set_word(b, bio_word(b) & ~kTypeMask);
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
    bio_set_drained(b, n > 0 ? n < len : blocked);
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

long bio_ctrl(BIO *b, int cmd, long num, void *ptr) {
    switch (cmd) {
        case kCtrlSetKtls:
            return set_kernel_tx(b, num, ptr);
        case BIO_CTRL_GET_KTLS_SEND:
            return (bio_word(b) & (kKernelTx | kKernelLost)) == kKernelTx;
        case kCtrlSetKtlsCtrlMsg:
            bio_set_word(b, (bio_word(b) & ~kTypeMask) |
                                ((static_cast<intptr_t>(num) & 0xff) << kTypeShift));
            return 0;
        case kCtrlClearKtlsCtrlMsg:
            bio_set_word(b, bio_word(b) & ~kTypeMask);
            return 0;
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
