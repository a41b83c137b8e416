// The sending side of the kernel's TLS (the "tls" upper layer of a TCP
// socket) played in the process, for the tests of kernel TLS on machines
// whose kernel has no tls module. Loaded with LD_PRELOAD, it stands in for
// the calls the program makes: the upper layer and the sending keys
// (setsockopt), sends (send, sendto, sendmsg with a record type as a control
// message, sendfile), which it seals into records (AES-GCM-128 and
// ChaCha20-Poly1305, TLS 1.2 and 1.3) before they reach the socket, and the
// list of upper layers in /proc, which then names tls. It covers the
// program's side of the hand-over, not the kernel's own: a sealed record
// goes out whole (the call waits for room, at most a few seconds), and a
// call takes at most one record. Receiving keys are refused.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/tls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#define MAX_FD 4096
#define RECORD 16384

struct tx {
    int on;
    int v13;
    int chacha;
    unsigned char key[32];
    unsigned char iv[12];  // TLS 1.3 and ChaCha20: the nonce base; TLS 1.2 GCM: salt, explicit
    uint64_t seq;
};

static struct tx g_tx[MAX_FD];

static void *next(const char *name) { return dlsym(RTLD_NEXT, name); }

static uint64_t be64(const unsigned char *p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = v << 8 | p[i];
    return v;
}

static void put64(unsigned char *p, uint64_t v) {
    for (int i = 7; i >= 0; i--) {
        p[i] = (unsigned char)(v & 0xff);
        v >>= 8;
    }
}

static int is_tcp(int fd) {
    int proto = 0;
    socklen_t len = sizeof proto;
    return getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &proto, &len) == 0 && proto == IPPROTO_TCP;
}

static int take_keys(struct tx *t, const void *val, socklen_t len) {
    const struct tls_crypto_info *info = val;
    memset(t, 0, sizeof *t);
    t->v13 = info->version == TLS_1_3_VERSION;
    if (info->cipher_type == TLS_CIPHER_AES_GCM_128 &&
        len == sizeof(struct tls12_crypto_info_aes_gcm_128)) {
        const struct tls12_crypto_info_aes_gcm_128 *k = val;
        memcpy(t->key, k->key, sizeof k->key);
        memcpy(t->iv, k->salt, 4);
        memcpy(t->iv + 4, k->iv, 8);
        t->seq = be64(k->rec_seq);
    } else if (info->cipher_type == TLS_CIPHER_CHACHA20_POLY1305 &&
               len == sizeof(struct tls12_crypto_info_chacha20_poly1305)) {
        const struct tls12_crypto_info_chacha20_poly1305 *k = val;
        t->chacha = 1;
        memcpy(t->key, k->key, sizeof k->key);
        memcpy(t->iv, k->iv, 12);
        t->seq = be64(k->rec_seq);
    } else {
        return -1;
    }
    t->on = 1;
    return 0;
}

int setsockopt(int fd, int level, int name, const void *val, socklen_t len) {
    static int (*real)(int, int, int, const void *, socklen_t);
    if (!real) real = next("setsockopt");
    if (level == SOL_TCP && name == TCP_ULP && len >= 3 && memcmp(val, "tls", 3) == 0) {
        if (is_tcp(fd)) return 0;
        errno = EOPNOTSUPP;
        return -1;
    }
    if (level == SOL_TLS) {
        if (name == TLS_TX && fd >= 0 && fd < MAX_FD && take_keys(&g_tx[fd], val, len) == 0)
            return 0;
        errno = EINVAL;
        return -1;
    }
    return real(fd, level, name, val, len);
}

static ssize_t raw_send(int fd, const void *p, size_t n) {
    static ssize_t (*real)(int, const void *, size_t, int, const struct sockaddr *, socklen_t);
    if (!real) real = next("sendto");
    return real(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT, NULL, 0);
}

static int write_all(int fd, const unsigned char *p, size_t n) {
    for (int waits = 0; n > 0;) {
        const ssize_t w = raw_send(fd, p, n);
        if (w < 0 && (errno == EAGAIN || errno == EINTR) && waits++ < 500) {
            struct pollfd pf = {fd, POLLOUT, 0};
            poll(&pf, 1, 10);
            continue;
        }
        if (w < 0) return -1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

// Seals one record of type around len (at most RECORD) bytes and sends it.
static int seal(int fd, int type, const unsigned char *data, size_t len) {
    struct tx *t = &g_tx[fd];
    static __thread unsigned char rec[RECORD + 64];
    const int explicit_nonce = !t->v13 && !t->chacha;
    const size_t head = explicit_nonce ? 13 : 5;
    const size_t plain = t->v13 ? len + 1 : len;
    unsigned char *body = rec + head;
    unsigned char nonce[12], aad[13], seq[8];
    memcpy(body, data, len);
    if (t->v13) body[len] = (unsigned char)type;
    const size_t wire = head - 5 + plain + 16;
    rec[0] = t->v13 ? 23 : (unsigned char)type;
    rec[1] = 3;
    rec[2] = 3;
    rec[3] = (unsigned char)(wire >> 8);
    rec[4] = (unsigned char)(wire & 0xff);
    put64(seq, t->seq);
    memcpy(nonce, t->iv, 12);
    if (explicit_nonce) {
        memcpy(nonce + 4, seq, 8);  // any unique value: the record carries it
        memcpy(rec + 5, seq, 8);
    } else {
        for (int i = 0; i < 8; i++) nonce[4 + i] ^= seq[i];
    }
    size_t aad_len = 5;
    if (t->v13) {
        memcpy(aad, rec, 5);
    } else {
        memcpy(aad, seq, 8);
        aad[8] = (unsigned char)type;
        aad[9] = 3;
        aad[10] = 3;
        aad[11] = (unsigned char)(len >> 8);
        aad[12] = (unsigned char)(len & 0xff);
        aad_len = 13;
    }
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int out = 0;
    int ok = c != NULL &&
             EVP_EncryptInit_ex(c, t->chacha ? EVP_chacha20_poly1305() : EVP_aes_128_gcm(), NULL,
                                t->key, nonce) == 1 &&
             EVP_EncryptUpdate(c, NULL, &out, aad, (int)aad_len) == 1 &&
             EVP_EncryptUpdate(c, body, &out, body, (int)plain) == 1 &&
             EVP_EncryptFinal_ex(c, body + plain, &out) == 1 &&
             EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, body + plain) == 1;
    EVP_CIPHER_CTX_free(c);
    if (!ok) {
        errno = EIO;
        return -1;
    }
    t->seq++;
    return write_all(fd, rec, head + plain + 16);
}

static int sealing(int fd) { return fd >= 0 && fd < MAX_FD && g_tx[fd].on; }

static ssize_t seal_some(int fd, int type, const void *data, size_t len) {
    if (len > RECORD) len = RECORD;
    return seal(fd, type, data, len) == 0 ? (ssize_t)len : -1;
}

ssize_t sendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *to,
               socklen_t to_len) {
    static ssize_t (*real)(int, const void *, size_t, int, const struct sockaddr *, socklen_t);
    if (!real) real = next("sendto");
    if (sealing(fd) && len > 0) return seal_some(fd, 23, buf, len);
    return real(fd, buf, len, flags, to, to_len);
}

ssize_t send(int fd, const void *buf, size_t len, int flags) {
    return sendto(fd, buf, len, flags, NULL, 0);
}

ssize_t sendmsg(int fd, const struct msghdr *m, int flags) {
    static ssize_t (*real)(int, const struct msghdr *, int);
    if (!real) real = next("sendmsg");
    if (!sealing(fd)) return real(fd, m, flags);
    int type = 23;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(m); c != NULL; c = CMSG_NXTHDR((struct msghdr *)m, c)) {
        if (c->cmsg_level == SOL_TLS && c->cmsg_type == TLS_SET_RECORD_TYPE) type = *CMSG_DATA(c);
    }
    unsigned char buf[RECORD];
    size_t n = 0;
    for (size_t i = 0; i < m->msg_iovlen && n < sizeof buf; i++) {
        size_t k = m->msg_iov[i].iov_len;
        if (k > sizeof buf - n) k = sizeof buf - n;
        memcpy(buf + n, m->msg_iov[i].iov_base, k);
        n += k;
    }
    return n > 0 ? seal_some(fd, type, buf, n) : 0;
}

ssize_t sendfile(int out_fd, int in_fd, off_t *offset, size_t count) {
    static ssize_t (*real)(int, int, off_t *, size_t);
    if (!real) real = next("sendfile");
    if (!sealing(out_fd)) return real(out_fd, in_fd, offset, count);
    unsigned char buf[RECORD];
    if (count > sizeof buf) count = sizeof buf;
    const ssize_t r = offset ? pread(in_fd, buf, count, *offset) : read(in_fd, buf, count);
    if (r <= 0) return r;
    const ssize_t w = seal_some(out_fd, 23, buf, (size_t)r);
    if (w > 0 && offset) *offset += w;
    return w;
}

ssize_t sendfile64(int out_fd, int in_fd, off_t *offset, size_t count) {
    return sendfile(out_fd, in_fd, offset, count);
}

int close(int fd) {
    static int (*real)(int);
    if (!real) real = next("close");
    if (fd >= 0 && fd < MAX_FD) g_tx[fd].on = 0;
    return real(fd);
}

static int ulp_fd(const char *path);

// The list as a stream over a descriptor (C++ streams read the descriptor).
static FILE *ulp_list(const char *path) {
    const int fd = ulp_fd(path);
    return fd >= 0 ? fdopen(fd, "r") : NULL;
}

FILE *fopen(const char *path, const char *mode) {
    static FILE *(*real)(const char *, const char *);
    if (!real) real = next("fopen");
    FILE *f = ulp_list(path);
    return f ? f : real(path, mode);
}

FILE *fopen64(const char *path, const char *mode) {
    static FILE *(*real)(const char *, const char *);
    if (!real) real = next("fopen64");
    FILE *f = ulp_list(path);
    return f ? f : real(path, mode);
}

// The list as a descriptor: an in-memory file holding it.
static int ulp_fd(const char *path) {
    if (strcmp(path, "/proc/sys/net/ipv4/tcp_available_ulp") != 0) return -1;
    static const char names[] = "mptcp tls\n";
    const int fd = memfd_create("tcp_available_ulp", MFD_CLOEXEC);
    if (fd < 0) return -1;
    if (write(fd, names, sizeof names - 1) != (ssize_t)(sizeof names - 1) ||
        lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static int open_as(const char *name, const char *path, int flags, va_list ap) {
    int (*real)(const char *, int, ...) = next(name);
    const int fd = ulp_fd(path);
    if (fd >= 0) return fd;
    if (flags & (O_CREAT | O_TMPFILE)) return real(path, flags, va_arg(ap, mode_t));
    return real(path, flags);
}

int open(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const int fd = open_as("open", path, flags, ap);
    va_end(ap);
    return fd;
}

int open64(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const int fd = open_as("open64", path, flags, ap);
    va_end(ap);
    return fd;
}
