// The request head a backend gets: the rewritten path, the client address
// text for X-Forwarded-For, the head itself, and the check that keeps a
// request's own line breaks out of it.
//
// Pure functions on caller-owned buffers; any thread. Failure is a result:
// a head that would not fit is never cut (-1).
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "http/http.h"
#include "proxy/proxy.h"

// The longest target the request parser accepts (4095) plus a backend path
// (255) plus the terminator: a rewritten path is never cut.
constexpr size_t PROXY_PATH_CAP = 4096 + 256;
// Request line, Host (255-character host), X-Forwarded-For, -Proto,
// Connection, Content-Type (1023) and Content-Length lines all fit.
constexpr size_t PROXY_HEAD_CAP = PROXY_PATH_CAP + 2048;

// true when the path or the content type carries CR or LF, which would let
// a client write header lines of its own into the backend's head.
bool proxy_request_unsafe(const http_request_t *req);

// req_path[0, path_len) without the rule's prefix, behind the backend's own
// path; "/" for nothing, and a rest without its leading slash gets one.
void proxy_rewrite_path(const char *req_path, size_t path_len, const proxy_rule_t *rule,
                        const proxy_backend_t *backend, char *out, size_t cap);

// Dotted IPv4 or IPv6 text of addr, "unknown" for another family or null.
void proxy_client_address_text(const struct sockaddr *addr, char *out, size_t cap);

// The head for backend into head[0, cap), NUL-terminated; its length, or -1
// when it does not fit.
int proxy_build_backend_head(char *head, size_t cap, http_method_t method, const char *path,
                             const proxy_backend_t *backend, const char *addr,
                             const char *content_type, int64_t content_length);
