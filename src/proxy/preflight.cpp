// The gateway's preflight: see preflight.h.
#include "proxy/preflight.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/asn1.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/fdio.h"
#include "proxy/address.h"
#include "proxy/healthcheck.h"
#include "proxy/healthcheck_internal.h"
#include "proxy/transport.h"

namespace {

// Checks backends before the gateway serves and prints the findings as a table. Each backend goes
// through resolving, connecting, the TLS handshake with a look at the certificate, and the
// configured probe; a step that fails leaves the later columns at their preset texts or marks the
// backend unusable. Backends are checked in parallel, each thread filling its own row, and the
// printing starts only after all threads are joined. The exit value is the conjunction of the
// rows' usable flags.
constexpr const char *kProbePath = "/health";  // the checker's default
constexpr int kProbeTimeoutMs = 2000;

// The address as a table shows it: 192.0.2.1:80, [2001:db8::1]:443.
void format_address(const sockaddr_storage &sa, char *out, size_t cap) {
    // The question mark stays in place if the address cannot be turned into text.
    char ip[INET6_ADDRSTRLEN] = "?";
    if (sa.ss_family == AF_INET6) {
        const auto &a6 = reinterpret_cast<const sockaddr_in6 &>(sa);
        inet_ntop(AF_INET6, &a6.sin6_addr, ip, sizeof ip);
        std::snprintf(out, cap, "[%s]:%u", ip, ntohs(a6.sin6_port));
    } else {
        const auto &a4 = reinterpret_cast<const sockaddr_in &>(sa);
        inet_ntop(AF_INET, &a4.sin_addr, ip, sizeof ip);
        std::snprintf(out, cap, "%s:%u", ip, ntohs(a4.sin_port));
    }
}

// A connect to sa as the relay makes it (non-blocking, no delay), bounded
// by deadline. The socket, or -1 with errno.
int connect_to(const sockaddr_storage &sa, socklen_t len, int64_t deadline) {
    const int fd = socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A bare wrapper without TLS, needed only to ask whether the connect succeeded; the descriptor
    // stays this function's to return or close.
    proxy_conn_t c{fd, nullptr};
    if (connect(fd, reinterpret_cast<const sockaddr *>(&sa), len) == 0) return fd;
    // An interrupted connect goes on in the background just like one in progress, so both are
    // waited for; calling connect again would not be right.
    if (errno == EINPROGRESS || errno == EINTR) {
        const int w = fdio_wait(fd, POLLOUT, deadline);
        // Writability alone does not prove success, since a refused connect also makes the socket
        // ready, hence the second check.
        if (w == 1 && proxy_conn_connected(&c)) return fd;
        // A wait that runs out is not an error to the system, so errno is set here; the caller
        // tells a time-out from other failures by this value.
        if (w == 0) errno = ETIMEDOUT;
    }
    // close may overwrite errno, and the caller still has to report why the connect failed.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
}

// The handshake of the relay's TLS connections on a connected socket,
// bounded by deadline. Empty when it verified, else why not.
std::string handshake(proxy_conn_t *c, const proxy_backend_t *b, int64_t deadline) {
    if (!proxy_conn_tls_begin(c, b)) return "no TLS connection could be set up";
    // Each round either finishes, fails, or names the readiness it needs in want. The deadline is
    // absolute, so many short waits cannot stretch the handshake beyond it.
    for (;;) {
        uint32_t want = 0;
        int category = 0;
        const int r = proxy_conn_handshake(c, &want, &category);
        if (r == 1) return "";
        if (r == 0) {
            // A verification error is asked for first because it says more than errno, which may
            // be zero here.
            if (const char *v = proxy_conn_verify_error(c)) return v;
            return std::string("handshake: ") + (errno ? strerror(errno) : "refused");
        }
        const int w = fdio_wait(c->fd, static_cast<short>(want), deadline);
        if (w == 0) return "handshake timed out";
        if (w < 0) return std::string("handshake: ") + strerror(errno);
    }
}

// The peer's certificate, verified or not (a failed verification leaves
// only the chain it was sent).
X509 *peer_certificate(const proxy_conn_t *c) {
    if (X509 *x = SSL_get0_peer_certificate(c->ssl)) return x;
    STACK_OF(X509) *chain = SSL_get_peer_cert_chain(c->ssl);
    return chain && sk_X509_num(chain) > 0 ? sk_X509_value(chain, 0) : nullptr;
}

// Days until notAfter, or false when the certificate has expired.
bool days_left(X509 *x, int *days) {
    int d = 0, secs = 0;
    // A null start means the current time. The difference comes as days and seconds with the same
    // sign, so either being negative puts notAfter in the past. Only whole days are reported: 36
    // hours left gives 1, and 12 hours left gives 0 but still counts as valid.
    if (ASN1_TIME_diff(&d, &secs, nullptr, X509_get0_notAfter(x)) != 1) return false;
    if (d < 0 || secs < 0 || (d == 0 && secs == 0)) return false;
    *days = d;
    return true;
}

// The checker's probe over the TLS connection: the status code, or -1 with
// why.
int probe_over(proxy_conn_t *c, const proxy_backend_t *b, const char *path, int timeout_ms,
               std::string *why) {
    char request[1024];
    const int len = healthcheck_build_request(b, path, request, sizeof request);
    if (len < 0) {
        *why = "the probe request does not fit";
        return -1;
    }
    // One deadline covers sending and receiving together; it is not renewed after partial
    // progress.
    const int64_t deadline = clock_now_ms() + timeout_ms;
    size_t sent = 0;
    char answer[4096];
    size_t got = 0;
    // Runs until the whole request is out and the answer holds a line feed. The status line is all
    // that is needed, so the rest of the answer is left unread.
    while (sent < static_cast<size_t>(len) || !std::memchr(answer, '\n', got)) {
        uint32_t want = 0;
        ssize_t n;
        if (sent < static_cast<size_t>(len)) {
            iovec iov{request + sent, static_cast<size_t>(len) - sent};
            n = proxy_conn_writev(c, &iov, 1, &want);
            if (n > 0) sent += static_cast<size_t>(n);
        } else {
            // Stops at 4095 bytes without a line feed and lets the parser judge what has come.
            if (got + 1 >= sizeof answer) break;
            n = proxy_conn_read(c, answer + got, sizeof answer - 1 - got, &want);
            if (n > 0) got += static_cast<size_t>(n);
            // A close by the peer ends the loop without failing yet: bytes that came before it may
            // still hold a status, and only an empty answer is reported as closed.
            if (n == 0) break;
        }
        if (n == PROXY_CONN_FAILED) {
            *why = std::string(sent < static_cast<size_t>(len) ? "send: " : "receive: ") +
                   strerror(errno);
            return -1;
        }
        if (n == PROXY_CONN_WAIT && fdio_wait(c->fd, static_cast<short>(want), deadline) != 1) {
            *why = "no answer within " + std::to_string(timeout_ms) + " ms";
            return -1;
        }
    }
    if (got == 0) {
        *why = "closed without an answer";
        return -1;
    }
    const int code = healthcheck_parse_status(answer, got);
    if (code < 0) *why = "not an HTTP answer";
    return code;
}

template <size_t N>
void put(char (&dst)[N], std::string_view s) {
    // Longer text is cut so that the terminator always fits.
    const size_t n = std::min(s.size(), N - 1);
    std::memcpy(dst, s.data(), n);
    dst[n] = '\0';
}

}  // namespace

void proxy_preflight_backend(const proxy_rule_t *rule, proxy_backend_t *b, int connect_timeout_ms,
                             proxy_preflight_t *out) {
    *out = proxy_preflight_t{};
    std::snprintf(out->backend, sizeof out->backend, "%s %s://%s:%u%s", rule->prefix,
                  b->is_https ? "https" : "http", b->host, b->port, b->path);
    // The columns are preset so that each early return leaves a printable row; usable is false
    // from the clearing above until the very end.
    put(out->address, "-");
    put(out->connect, "-");
    put(out->tls, "-");
    put(out->expiry, "-");
    put(out->probe, b->hc.enabled ? "not sent" : "-");
    if (connect_timeout_ms <= 0) connect_timeout_ms = PROXY_CONNECT_TIMEOUT_MS;

    sockaddr_storage sa;
    socklen_t sa_len = 0;
    if (proxy_host_resolve(b->host, b->port, &sa, &sa_len) != 0) {
        put(out->address, "does not resolve");
        return;
    }
    format_address(sa, out->address, sizeof out->address);
    const int64_t start = clock_now_ms();
    // The handshake shares this deadline with the connect. With a limit of 5000 ms and a connect
    // that took 1200 ms, 3800 ms remain for it.
    const int64_t deadline = start + connect_timeout_ms;
    proxy_conn_t c = PROXY_CONN_NONE;
    c.fd = connect_to(sa, sa_len, deadline);
    if (c.fd < 0) {
        if (errno == ETIMEDOUT)
            std::snprintf(out->connect, sizeof out->connect, "failed: no connection within %d ms",
                          connect_timeout_ms);
        else
            std::snprintf(out->connect, sizeof out->connect, "failed: %s", strerror(errno));
        return;
    }
    std::snprintf(out->connect, sizeof out->connect, "%lld ms",
                  static_cast<long long>(clock_now_ms() - start));
    bool usable = true;
    if (b->is_https) {
        const std::string why = handshake(&c, b, deadline);
        if (why.empty())
            put(out->tls, SSL_get_version(c.ssl));
        else
            put(out->tls, "failed: " + why);
        usable = why.empty();
        // Looked at even after a failed handshake, so the table can show an expiry beside the
        // failure. ssl may be null when the TLS setup itself failed.
        if (X509 *x = c.ssl ? peer_certificate(&c) : nullptr) {
            int days = 0;
            if (days_left(x, &days)) {
                std::snprintf(out->expiry, sizeof out->expiry, "%d days", days);
            } else {
                put(out->expiry, "expired");
                // An expired certificate rules the backend out and also keeps the probe from being
                // sent.
                usable = false;
            }
        }
    }
    const char *service = nullptr;
    if (b->hc.enabled && usable && healthcheck_grpc_target(b->hc.path, &service)) {
        // The checker's gRPC health call, on a connection of its own.
        const int timeout = b->hc.timeout_ms > 0 ? b->hc.timeout_ms : kProbeTimeoutMs;
        healthcheck_probe_t probe{};
        usable = healthcheck_probe_grpc_why(b, service, timeout, &probe);
        // The temporary string behind c_str() lives until the end of this statement, which is long
        // enough for the call; the pointer must not be kept beyond it.
        std::snprintf(out->probe, sizeof out->probe, "%s (gRPC health %s)",
                      usable ? "SERVING" : ("failed: " + std::string(probe.cause)).c_str(),
                      service[0] ? service : "\"\"");
    } else if (b->hc.enabled && usable) {
        const char *path = b->hc.path[0] ? b->hc.path : kProbePath;
        const int timeout = b->hc.timeout_ms > 0 ? b->hc.timeout_ms : kProbeTimeoutMs;
        int code;
        std::string why;
        // The https probe goes over the connection just verified, while a plain backend is probed
        // on a separate one.
        if (b->is_https) {
            code = probe_over(&c, b, path, timeout, &why);
        } else {
            // The checker's own probe, on a connection of its own.
            char text[160];
            code = healthcheck_probe_status(b, path, timeout, text, sizeof text);
            why = text;
        }
        if (code >= 0)
            std::snprintf(out->probe, sizeof out->probe, "%d (GET %s)", code, path);
        else
            std::snprintf(out->probe, sizeof out->probe, "failed: %s (GET %s)", why.c_str(), path);
        // Any parsed status is shown, but only 2xx counts: a 301 or 503 appears in the table and
        // still makes the backend unusable.
        usable = code >= 200 && code <= 299;
    }
    // The returns above need no close, because they happen before a connection exists.
    proxy_conn_close(&c);
    out->usable = usable;
}

int proxy_preflight_run(proxy_config_t *config, int connect_timeout_ms, FILE *out) {
    // A null config becomes a count of 0, which prints the title line alone and returns 0.
    return proxy_preflight_run_tables(&config, nullptr, nullptr, config ? 1 : 0,
                                      connect_timeout_ms, out);
}

int proxy_preflight_run_tables(proxy_config_t *const *configs, const char *const *labels,
                               const uint8_t *skip, int count, int connect_timeout_ms,
                               FILE *out) {
    std::vector<proxy_preflight_t> rows;
    struct Job {
        const proxy_rule_t *rule;
        proxy_backend_t *backend;
        const char *label;
    };
    std::vector<Job> backends;
    for (int c = 0; c < count; c++) {
        proxy_config_t *config = configs[c];
        // Null configurations are passed over. The mask has eight bits, one for each of the
        // PROXY_MAX_RULES rules: a skip value of 5 leaves out rules 0 and 2.
        for (size_t i = 0; config && i < config->rule_count; i++)
            for (size_t k = 0; k < config->rules[i].backend_count; k++)
                if (!skip || !(skip[c] & (1u << i)))
                    backends.push_back(Job{&config->rules[i], &config->rules[i].backends[k],
                                       labels ? labels[c] : nullptr});
    }
    // Sized before any thread starts, because growing the vector later would move rows that
    // threads are writing. Row i belongs to backend i, so the order of the table does not depend
    // on which check ends first.
    rows.resize(backends.size());
    {
        std::vector<std::thread> threads;
        for (size_t i = 0; i < backends.size(); i++) {
            // i is captured by value since the loop goes on changing it; the references stay valid
            // because the threads are joined in this function.
            auto job = [&, i] {
                proxy_preflight_backend(backends[i].rule, backends[i].backend, connect_timeout_ms,
                                        &rows[i]);
                if (const char *l = backends[i].label; l && *l) {
                    // The label is put in front by way of a second buffer, as snprintf may not
                    // read from the array it writes to.
                    char named[sizeof rows[i].backend];
                    std::snprintf(named, sizeof named, "%s%s", l, rows[i].backend);
                    std::memcpy(rows[i].backend, named, sizeof named);
                }
            };
            try {
                threads.emplace_back(job);
            } catch (const std::system_error &) {
                job();  // no thread to be had: this one checks it
            }
        }
        for (std::thread &t : threads) t.join();
    }
    const char *titles[] = {"BACKEND", "ADDRESS", "CONNECT", "TLS", "CERTIFICATE", "PROBE"};
    size_t width[6];
    for (int k = 0; k < 6; k++) width[k] = std::strlen(titles[k]);
    auto cells = [](const proxy_preflight_t &r) {
        return std::vector<const char *>{r.backend, r.address, r.connect, r.tls, r.expiry, r.probe};
    };
    for (const proxy_preflight_t &r : rows) {
        const auto c = cells(r);
        // A column becomes as wide as its longest cell or its title, whichever is longer.
        for (int k = 0; k < 6; k++) width[k] = std::max(width[k], std::strlen(c[k]));
    }
    auto line = [&](const std::vector<const char *> &c) {
        // The first five columns are padded and followed by two spaces; the last is printed as it
        // is, so lines have no trailing padding.
        for (int k = 0; k < 5; k++) std::fprintf(out, "%-*s  ", static_cast<int>(width[k]), c[k]);
        std::fprintf(out, "%s\n", c[5]);
    };
    line({titles, titles + 6});
    bool all = true;
    for (const proxy_preflight_t &r : rows) {
        line(cells(r));
        // Every row is printed even after an unusable one; only the return value remembers it.
        all = all && r.usable;
    }
    std::fflush(out);
    return all ? 0 : 1;
}
