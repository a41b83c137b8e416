// Listening sockets: see listener.h.
#include "engine/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/log.h"
#include "http/syntax.h"

// Host and port of a listen address; host without brackets.
bool engine_split_listen(std::string_view s, std::string_view *host, uint16_t *port, bool *v6) {
    size_t colon;
    *v6 = false;
    // For "[::1]:8080" the closing bracket is at 4, so the host is the three characters "::1" and
    // colon becomes 5. The size test comes before s[close + 1] is read, so "[::1]" with no port is
    // refused without reading past the end.
    if (!s.empty() && s[0] == '[') {
        size_t close = s.find(']');
        if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':')
            return false;
        *host = s.substr(1, close - 1);
        *v6 = true;
        colon = close + 1;
    } else {
        colon = s.rfind(':');
        if (colon == std::string_view::npos) return false;
        *host = s.substr(0, colon);
        // The split is at the last colon, so "::1:8080" would give the host "::1"; a colon left in
        // the host means the brackets are missing.
        if (host->find(':') != std::string_view::npos) return false;  // IPv6 needs brackets
    }
    int64_t p;
    // The range test has to precede the 16-bit cast, or 65536 would wrap to port 0. Port 0 itself
    // passes. On false, *host and *v6 may already have been written.
    if (host->empty() || !http_parse_digits(s.substr(colon + 1), &p) || p > 65535) return false;
    *port = static_cast<uint16_t>(p);
    return true;
}

namespace {

// The reason a listener cannot be had: into err when the caller gives one,
// else the log.
void failed(char *err, size_t err_cap, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void failed(char *err, size_t err_cap, const char *fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (err && err_cap > 0)
        std::snprintf(err, err_cap, "%s", line);
    else
        log_error("%s", line);
}

}  // namespace

// Binds one listen address; its bound form goes into shown.
int engine_open_listener(const char *spec, char *shown, size_t cap, char *err, size_t err_cap) {
    std::string_view host_sv;
    uint16_t port;
    bool v6;
    if (!engine_split_listen(spec, &host_sv, &port, &v6)) {
        failed(err, err_cap, "bad listen address: %s", spec);
        return -2;
    }
    // getaddrinfo needs a terminated string, and the view ends in the middle of spec.
    std::string host(host_sv);
    char port_text[8];
    std::snprintf(port_text, sizeof port_text, "%u", port);
    addrinfo hints{};
    // A bracketed host must be a numeric IPv6 address and is never looked up as a name; an
    // unbracketed one may resolve to either family.
    hints.ai_family = v6 ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV | (v6 ? AI_NUMERICHOST : 0);
    addrinfo *res = nullptr;
    int gr = getaddrinfo(host.c_str(), port_text, &hints, &res);
    if (gr != 0 || !res) {
        failed(err, err_cap, "listen address %s: %s", spec, gai_strerror(gr));
        return -2;
    }
    // Only the first address found is tried, even when a name resolves to several.
    int fd = socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        failed(err, err_cap, "socket for %s: %s", spec, strerror(errno));
        freeaddrinfo(res);
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set before bind, so that "[::]:80" leaves the same port free for an IPv4 listener.
    if (res->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(fd, res->ai_addr, res->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
        // The message is made before the cleanup calls, which may change errno.
        failed(err, err_cap, "listen on %s: %s", spec, strerror(errno));
        freeaddrinfo(res);
        ::close(fd);
        return -1;
    }
    freeaddrinfo(res);
    sockaddr_storage ss;
    socklen_t sl = sizeof ss;
    // Asks the socket rather than reusing port, since for port 0 the kernel picks the number
    // during bind.
    getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &sl);
    char text[INET6_ADDRSTRLEN];
    // Goes by the bound family, not v6: "localhost" may have resolved to ::1, which needs brackets
    // in shown.
    if (ss.ss_family == AF_INET6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        std::snprintf(shown, cap, "[%s]:%u", text, ntohs(a->sin6_port));
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        std::snprintf(shown, cap, "%s:%u", text, ntohs(a->sin_port));
    }
    return fd;
}
