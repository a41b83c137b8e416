// HTTPS in front of the gateway: see https.h.
#include "gateway/https.h"

#include "http/answer.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// Joins the TLS server's connections to the engine's callback table and supplies a handler that
// runs in front of the others. gateway_https_init fills the table with the record as its context;
// ops_accept then makes a connection, and the engine hands that pointer back to the other ops
// until ops_close frees it. redirect_handle splits requests by r->tls: those over TLS get the
// certificate check, plain ones the ACME challenge first and the redirect second. A return of 0
// passes the request on to the next handler.
tls_conn_t *conn_of(void *c) { return static_cast<tls_conn_t *>(c); }

// Loads the server afresh for each connection, so a swapped server serves from the next accept on.
// The acquire pairs with the release store in gateway_https_init; a null server gives no
// connection.
void *ops_accept(void *ctx, int fd) {
    tls_server_t *s = static_cast<gateway_https_t *>(ctx)->server.load(std::memory_order_acquire);
    return s ? tls_conn_new(s, fd) : nullptr;
}
int ops_handshake(void *c, uint32_t *want) { return tls_conn_handshake(conn_of(c), want); }
ssize_t ops_read(void *c, void *buf, size_t len, uint32_t *want) {
    return tls_conn_read(conn_of(c), buf, len, want);
}
ssize_t ops_write(void *c, const void *buf, size_t len, uint32_t *want) {
    return tls_conn_write(conn_of(c), buf, len, want);
}
size_t ops_pending(const void *c) {
    return tls_conn_pending(static_cast<const tls_conn_t *>(c));
}
bool ops_drained(const void *c) {
    return tls_conn_drained(static_cast<const tls_conn_t *>(c));
}
const char *ops_subject(const void *c) {
    return tls_conn_client_subject(static_cast<const tls_conn_t *>(c));
}
void ops_close(void *c) { tls_conn_free(conn_of(c)); }
const char *ops_alpn(const void *c) { return tls_conn_alpn(static_cast<const tls_conn_t *>(c)); }
void ops_idle(void *c) { tls_conn_idle(conn_of(c)); }
ssize_t ops_sendfile(void *c, int file_fd, int64_t offset, size_t len, uint32_t *want) {
    return tls_conn_sendfile(conn_of(c), file_fd, offset, len, want);
}

// The Host without its port ("[::1]" stays bracketed).
std::string_view host_only(std::string_view host) {
    // An IPv6 address has colons of its own, so the cut is at the bracket: "[::1]:8443" gives
    // "[::1]". With no closing bracket the text comes back whole.
    if (!host.empty() && host[0] == '[') {
        const size_t close = host.find(']');
        return close == std::string_view::npos ? host : host.substr(0, close + 1);
    }
    // Without a colon find gives npos, and substr then keeps the whole host.
    return host.substr(0, host.find(':'));
}

// Over TLS: a request for a site whose certificate is not the one its
// connection's name (SNI) chose is misdirected (RFC 9110 15.5.20), so that
// no host is served under another host's certificate. Without SNI, or
// without a Host, the request goes on.
int misdirected(const engine_call_t *call, const engine_request_t *r, engine_answer_t *a) {
    const tls_conn_t *c = static_cast<const tls_conn_t *>(r->tls_conn);
    const char *sni = tls_conn_sni(c);
    const std::string_view host = host_only(r->info->host);
    if (!*sni || host.empty()) return 0;
    const std::string_view name(sni);
    bool same = name.size() == host.size();
    // Setting bit 0x20 folds the case of ASCII letters ('A' 0x41 becomes 0x61). The sizes were
    // compared first, so host[i] stays in range.
    for (size_t i = 0; same && i < name.size(); i++)
        same = (name[i] | 0x20) == (host[i] | 0x20);
    if (same || tls_conn_serves(c, host.data(), host.size())) return 0;
    // Keep is false here, so a retry has to open a new connection, where it can send the fitting
    // name.
    return engine_answer_simple(call, a, 421, false, r->head_only);
}

// An HTTP-01 challenge of the gateway's ACME client: the key authorization
// of a token it waits on, 404 for any other token.
int challenge(const engine_call_t *call, const engine_request_t *r, engine_answer_t *a,
              acme_tokens_t *tokens) {
    std::string_view token(r->req->path);
    // sizeof counts the closing NUL, hence the minus 1. The caller has checked the prefix, so the
    // cut stays within the path.
    token.remove_prefix(sizeof ACME_CHALLENGE_PREFIX - 1);
    token = token.substr(0, token.find('?'));
    http_response_t resp{};
    resp.status_code = 200;
    resp.status_text = "OK";
    resp.content_type = "application/octet-stream";
    resp.keep_alive = r->keep;
    char auth[512];
    const int len = acme_tokens_find(tokens, token.data(), token.size(), auth, sizeof auth);
    if (len < 0) return engine_answer_simple(call, a, 404, r->keep, r->head_only);
    resp.content_length = len;
    const int n = http_answer_head(call->scratch, call->scratch_cap, resp, {});
    // Head and body share the scratch buffer, the body right after the head, so their sum must
    // fit.
    if (n < 0 || static_cast<size_t>(n + len) > call->scratch_cap)
        return engine_answer_simple(call, a, 500, false, r->head_only);
    std::memcpy(call->scratch + n, auth, static_cast<size_t>(len));
    a->status = 200;
    a->keep = r->keep;
    a->head = call->scratch;
    a->head_len = static_cast<size_t>(n);
    // A HEAD request gets no body, but the head still carries the length a GET would have.
    if (!r->head_only) {
        a->body = call->scratch + n;
        a->body_len = static_cast<size_t>(len);
    }
    return 1;
}

int redirect_handle(const engine_call_t *call, const engine_request_t *r, engine_answer_t *a) {
    const gateway_https_t *h = static_cast<const gateway_https_t *>(call->ctx);
    if (r->tls) return misdirected(call, r, a);  // over TLS already
    if (h->acme_tokens && std::string_view(r->req->path).starts_with(ACME_CHALLENGE_PREFIX) &&
        (r->req->method == HTTP_GET || r->req->method == HTTP_HEAD))
        return challenge(call, r, a, h->acme_tokens);
    if (!h->redirect) return 0;
    const std::string_view host = host_only(r->info->host);
    if (host.empty()) return 0;
    char extra[4096 + 512];
    char port[16] = "";
    const int https_port = h->https_port.load(std::memory_order_relaxed);
    if (https_port != 443) std::snprintf(port, sizeof port, ":%d", https_port);
    const int n = std::snprintf(extra, sizeof extra, "Location: https://%.*s%s%s\r\n",
                                static_cast<int>(host.size()), host.data(), port, r->req->path);
    // snprintf returns the length it wanted, so a result of the buffer's size or more means a cut
    // Location; the request then goes on without a redirect.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof extra) return 0;
    // 308, unlike 301 or 302, has the client repeat the same method and body.
    return engine_answer_simple(call, a, 308, r->keep, r->head_only,
                                std::string_view(extra, static_cast<size_t>(n)));
}

}  // namespace

void gateway_https_init(gateway_https_t *h, tls_server_t *server, int max_age) {
    h->server.store(server, std::memory_order_release);
    // The initializers are positional and must follow the order of engine_tls_t's fields. The
    // context is h itself, so the record must stay at its address.
    h->ops = engine_tls_t{h,            ops_accept,  ops_handshake, ops_read,
                          ops_write,    ops_pending, ops_subject,   ops_close, ops_alpn,
                          ops_drained, ops_idle, ops_sendfile};
    h->hsts[0] = '\0';
    if (max_age > 0)
        std::snprintf(h->hsts, sizeof h->hsts, "Strict-Transport-Security: max-age=%d\r\n",
                      max_age);
    // Only a default: a port stored before this call is kept.
    if (h->https_port.load() == 0) h->https_port.store(443);
}

engine_handler_t gateway_redirect_handler(gateway_https_t *h) {
    engine_handler_t e{};
    e.name = "redirect-https";
    e.ctx = h;
    e.handle = redirect_handle;
    return e;
}
