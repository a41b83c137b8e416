// The request head a backend gets: the rewritten path, the client address
// text for X-Forwarded-For, and the head itself in two parts: the request
// line with Host (per backend), then the lines that are the same for every
// attempt (the forwarding headers, Connection, the body's type and length,
// and the client's own header lines less the hop-by-hop ones).
//
// Pure functions on caller-owned buffers; any thread. Failure is a result:
// a head that would not fit is never cut (-1).
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/http.h"
#include "proxy/proxy.h"

// The longest target the request parser accepts (4095) plus a backend path
// (255) plus the terminator: a rewritten path is never cut.
constexpr size_t PROXY_PATH_CAP = 4096 + 256;
// The request line (method, rewritten path) and a Host line.
constexpr size_t PROXY_LINE_CAP = PROXY_PATH_CAP + 1024;
// What the lines of a head add beyond the client's own: forwarding headers
// (a 64-byte address, a 255-byte prefix, the Host again), Connection, a
// Content-Type of 1023 bytes and a Content-Length), our Forwarded element
// (the address, the scheme and a Host of at most 300 bytes, quoted), and the
// route's own lines.
constexpr size_t PROXY_TAIL_EXTRA = 4096 + 1024 + 96 + PROXY_ROUTE_HEADERS * PROXY_ROUTE_LINE_MAX;
// The protocols of an upgrade that go to the backend, as one list.
constexpr size_t PROXY_UPGRADE_OFFER_CAP = 256;

// true when the record would let a client write lines of its own into the
// backend's head: CR or LF in the path, the content type, or, for heads
// made from the record (no client head given), a stored header.
bool proxy_request_unsafe(const http_request_t *req, const proxy_client_t *client);

// req_path[0, path_len) without the rule's prefix, behind the backend's own
// path. A prefix that ends in "/" joins the rest to the backend's path with
// exactly one "/" (/img/ + cat.txt behind /images gives /images/cat.txt);
// otherwise the rest follows the path as it is, less a doubled "/" where the
// backend's path ends in one. "/" for nothing, and a rest without its
// leading slash gets one. A route with keep_prefix (strip=no) keeps the
// whole path as the rest: it follows the backend's path with one "/" between.
void proxy_rewrite_path(const char *req_path, size_t path_len, const proxy_rule_t *rule,
                        const proxy_backend_t *backend, char *out, size_t cap,
                        const proxy_route_opts_t *route = nullptr);

// Dotted IPv4 or IPv6 text of addr, "unknown" for another family or null.
void proxy_client_address_text(const struct sockaddr *addr, char *out, size_t cap);

// "METHOD PATH HTTP/1.1\r\nHost: ...\r\n" for backend into out[0, cap): the
// backend's host and port, or the client's Host where the route says so.
// Its length, or -1 when it does not fit.
int proxy_build_request_line(char *out, size_t cap, std::string_view method, const char *path,
                             const proxy_backend_t *backend, const proxy_client_t *client);

// The protocols of the client's Upgrade lines (client->upgrade set) that
// the route lets an upgrade switch to: websocket unless the route names
// others, never h2c. As they came, joined by ", ", into out[0, cap) with a
// terminator. Its length: 0 when none is left (the request then goes as a
// plain one, without Upgrade), -1 when they do not fit.
int proxy_upgrade_offer(const http_request_t *req, const proxy_client_t *client, char *out,
                        size_t cap);

// The rest of the head, blank line included: X-Forwarded-For (the client's
// address; behind the chain it sent when the peer is trusted),
// X-Forwarded-Proto (the client's scheme), Connection (keep-alive, or
// upgrade for an upgrade with protocols on offer), Content-Type and
// Content-Length as the record gives them (Content-Length: 0 for a length
// of 0, and for POST, PUT and PATCH without a body), X-Forwarded-Host,
// X-Forwarded-Prefix (the rule's prefix without its last "/"), Forwarded
// when the client sent one (RFC 7239: "for=ADDR;proto=SCHEME;host=HOST" of
// our own, behind the client's elements when the peer is trusted), then
// every header line of the client in its order except the hop-by-hop ones
// (Connection and the fields it names, Keep-Alive, Proxy-Connection, TE,
// Transfer-Encoding, HTTP2-Settings; Upgrade, which becomes one line with
// the offered protocols for an upgrade and goes otherwise), those written
// above, and names with "_" (unless the route passes them; even then those
// that read as a field written above, a hop-by-hop one, X-Real-IP or a
// route's set or removed name with "-" for "_"). The route's set lines
// (client->route) come after the forwarding headers; client lines of their
// names, and of the route's removed names, are left out. client null: the
// record's stored headers stand for the client's lines. Its length, or -1
// when it does not fit into out[0, cap) (client head length +
// PROXY_TAIL_EXTRA always does).
int proxy_build_forward_tail(char *out, size_t cap, const http_request_t *req,
                             const proxy_client_t *client, const char *addr,
                             const proxy_rule_t *rule);
// The room proxy_build_forward_tail always fits in: the client's lines (its
// fields', its head's, or the record's) and PROXY_TAIL_EXTRA.
size_t proxy_forward_tail_room(const http_request_t *req, const proxy_client_t *client);
