// Helpers for the reliability tests: resource counts of a running program,
// raw reads that tell a close from a time-out, keep-alive test backends, and
// certificates made with the OpenSSL API (so validity can lie in the past).
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "test_process.h"

namespace tarvel_test {

// Descriptors and threads of a process, from /proc.
struct ProcStats {
    int fds = -1;
    int threads = -1;
};

inline int count_entries(const std::string &dir) {
    std::error_code ec;
    int n = 0;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        ++n;
    return ec ? -1 : n;
}

inline ProcStats proc_stats(pid_t pid) {
    std::string base = "/proc/" + std::to_string(pid);
    return {count_entries(base + "/fd"), count_entries(base + "/task")};
}

inline std::string to_string(const ProcStats &s) {
    return "fds=" + std::to_string(s.fds) + " threads=" + std::to_string(s.threads);
}

// Waits (bounded) until the process holds no more descriptors and threads
// than in `base`; *now gets the last reading.
inline bool settles_to(pid_t pid, const ProcStats &base, ProcStats *now, int timeout_ms = 5000) {
    return eventually(
        [&] {
            *now = proc_stats(pid);
            return now->fds >= 0 && now->fds <= base.fds && now->threads <= base.threads;
        },
        timeout_ms);
}

// What arrived on a socket until the peer closed it or the time ran out.
struct RawRead {
    std::string data;
    bool closed = false;  // EOF or reset seen
    bool reset = false;
};

inline RawRead read_until_close(int fd, int timeout_ms) {
    RawRead r;
    int64_t deadline = monotonic_ms() + timeout_ms;
    char buf[65536];
    for (;;) {
        int left = static_cast<int>(deadline - monotonic_ms());
        if (left <= 0) return r;
        pollfd p{fd, POLLIN, 0};
        int rc = poll(&p, 1, left);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return r;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            r.data.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        r.closed = true;
        r.reset = n < 0;
        return r;
    }
}

// Reads up to `want` bytes (less on close or time-out).
inline std::string read_some(int fd, size_t want, int timeout_ms) {
    std::string out;
    int64_t deadline = monotonic_ms() + timeout_ms;
    char buf[65536];
    while (out.size() < want) {
        int left = static_cast<int>(deadline - monotonic_ms());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) break;
        ssize_t n = recv(fd, buf, std::min(sizeof buf, want - out.size()), 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Makes the kernel answer the next close with a reset instead of a FIN.
inline void arm_reset(int fd) {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

inline void set_io_timeouts(int fd, int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Writes `piece` over and over until the peer stops taking it or
// `timeout_ms` passes; true when the write failed (the peer went away).
inline bool stream_until_refused(int fd, const std::string &piece, int timeout_ms) {
    int64_t deadline = monotonic_ms() + timeout_ms;
    size_t off = 0;
    while (monotonic_ms() < deadline) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        if (p.revents & (POLLERR | POLLHUP)) return true;
        ssize_t n = send(fd, piece.data() + off, piece.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return true;
        off = (off + static_cast<size_t>(n)) % piece.size();
    }
    return false;
}

// ---- certificates ----

struct KeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509 *x) const { X509_free(x); }
};

// A certificate for `key`, issued by (issuer, issuer_key) or self-signed when
// issuer is null. Validity runs from now + not_before_s to now + not_after_s.
inline X509 *make_cert(EVP_PKEY *key, const char *cn, X509 *issuer, EVP_PKEY *issuer_key,
                       long not_before_s, long not_after_s, const char *sans, bool ca,
                       long serial) {
    X509 *x = X509_new();
    if (x == nullptr) return nullptr;
    bool ok = X509_set_version(x, 2) == 1 &&
              ASN1_INTEGER_set(X509_get_serialNumber(x), serial) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(x), not_before_s) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(x), not_after_s) != nullptr &&
              X509_set_pubkey(x, key) == 1;
    X509_NAME *name = X509_get_subject_name(x);
    ok = ok &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char *>(cn), -1, -1, 0) == 1;
    ok = ok && X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name) == 1;
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    auto add = [&](int nid, const char *value) {
        X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        bool added = ext != nullptr && X509_add_ext(x, ext, -1) == 1;
        X509_EXTENSION_free(ext);
        return added;
    };
    ok = ok && add(NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    if (ca) ok = ok && add(NID_key_usage, "critical,keyCertSign,cRLSign");
    if (sans != nullptr) ok = ok && add(NID_subject_alt_name, sans);
    ok = ok && X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256()) > 0;
    if (!ok) {
        X509_free(x);
        return nullptr;
    }
    return x;
}

inline bool write_pem(const std::string &path, X509 *cert, EVP_PKEY *key) {
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    bool ok = cert ? PEM_write_X509(f, cert) == 1
                   : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    return std::fclose(f) == 0 && ok;
}

}  // namespace tarvel_test
