// The backend request head: see backend_head.h.
#include "proxy/backend_head.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string_view>

#include "proxy/proxy_internal.h"

namespace {

bool has_line_break(const char *s, size_t cap) {
    for (size_t i = 0; i < cap && s[i] != '\0'; ++i) {
        if (s[i] == '\r' || s[i] == '\n') return true;
    }
    return false;
}

// Appends to a fixed buffer; ok turns false (and stays) once a piece does not fit.
struct HeadWriter {
    char *out;
    size_t cap;
    size_t len = 0;
    bool ok = true;
    void put(std::string_view v) {
        if (!ok || v.size() >= cap - len) {
            ok = false;
            return;
        }
        memcpy(out + len, v.data(), v.size());
        len += v.size();
    }
    void put(long long v) {
        char digits[24];
        char *end = digits + sizeof digits, *p = end;
        const bool neg = v < 0;
        unsigned long long u =
            neg ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        do {
            *--p = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0);
        if (neg) *--p = '-';
        put(std::string_view(p, static_cast<size_t>(end - p)));
    }
};

}  // namespace

bool proxy_request_unsafe(const http_request_t *req) {
    return has_line_break(req->path, sizeof req->path) ||
           has_line_break(req->content_type, sizeof req->content_type);
}

void proxy_rewrite_path(const char *req_path, size_t path_len, const proxy_rule_t *rule,
                        const proxy_backend_t *backend, char *out, size_t cap) {
    size_t prefix_len = strnlen(rule->prefix, sizeof rule->prefix);
    if (prefix_len > path_len) prefix_len = path_len;
    const char *rest = req_path + prefix_len;
    const size_t rest_len = path_len - prefix_len;
    const size_t base_len = strnlen(backend->path, sizeof backend->path);
    if (base_len > 0) {
        proxy_copy_text(out, cap, backend->path, base_len);
        const size_t used = strlen(out);
        proxy_copy_text(out + used, cap - used, rest, rest_len);
    } else if (rest_len > 0 && rest[0] == '/') {
        proxy_copy_text(out, cap, rest, rest_len);
    } else if (rest_len > 0) {
        // A prefix that ends inside a segment ("/api/" for "/api/users", or
        // "/api" for "/apix") leaves a rest without its slash; a target in
        // origin form must begin with one.
        out[0] = '/';
        proxy_copy_text(out + 1, cap - 1, rest, rest_len);
    } else {
        proxy_copy_text(out, cap, "/", 1);
    }
}

void proxy_client_address_text(const struct sockaddr *addr, char *out, size_t cap) {
    const char *text = nullptr;
    if (addr != nullptr && addr->sa_family == AF_INET) {
        text = inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(addr)->sin_addr, out,
                         static_cast<socklen_t>(cap));
    } else if (addr != nullptr && addr->sa_family == AF_INET6) {
        text = inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr, out,
                         static_cast<socklen_t>(cap));
    }
    if (text == nullptr) proxy_copy_text(out, cap, "unknown", 7);
}

int proxy_build_backend_head(char *head, size_t cap, http_method_t method, const char *path,
                             const proxy_backend_t *backend, const char *addr,
                             const char *content_type, int64_t content_length) {
    if (cap == 0) return -1;
    HeadWriter w{head, cap};
    w.put(http_method_str(method));
    w.put(" ");
    w.put(path);
    w.put(" HTTP/1.1\r\nHost: ");
    w.put(backend->host);
    w.put(":");
    w.put(static_cast<long long>(backend->port));
    w.put("\r\nX-Forwarded-For: ");
    w.put(addr);
    w.put(backend->is_https ? "\r\nX-Forwarded-Proto: https\r\n"
                            : "\r\nX-Forwarded-Proto: http\r\n");
    w.put("Connection: keep-alive\r\n");
    if (content_type[0] != '\0') {
        w.put("Content-Type: ");
        w.put(content_type);
        w.put("\r\n");
    }
    if (content_length > 0) {
        w.put("Content-Length: ");
        w.put(static_cast<long long>(content_length));
        w.put("\r\n");
    }
    w.put("\r\n");
    if (!w.ok) return -1;
    head[w.len] = '\0';
    return static_cast<int>(w.len);
}
