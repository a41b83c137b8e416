// The answer head a client gets for a backend's head: the relay passes an
// answer's body on byte for byte, but its head as a proxy must (RFC 9110
// section 7.6): the status line in HTTP/1.1 with the backend's code and
// reason, the hop-by-hop fields removed (Connection and the fields it names
// but Content-Length and Transfer-Encoding, which frame the body; Keep-Alive,
// Proxy-Connection, TE, Upgrade outside a switch), Content-Length removed where Transfer-Encoding frames the body, and a Connection line of
// the gateway's own for the client connection where its default is not
// what happens ("close"; "keep-alive" for HTTP/1.0; "upgrade" for a switch). A Location or
// Content-Location that points at the backend's own address and path is
// turned into the gateway's: the client's scheme and Host, the route's prefix.
//
// Pure functions on caller-owned buffers; any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "proxy/proxy.h"

// How one head is rewritten.
struct proxy_answer_rewrite_t {
    bool interim;   // a 1xx head other than 101: no Connection line of ours
    bool keep;      // the client connection stays open after this answer
    bool http10;    // the client speaks HTTP/1.0 (keep-alive is then said)
    bool upgrade;   // a 101 to an upgrade: Upgrade passes, "Connection: upgrade"
    bool dechunk;   // the body reaches the client without its chunked coding
                    // (and so ends with the connection): Transfer-Encoding goes
    // Where locations point: the backend and rule the answer came through, and
    // the client's view (its scheme, and its Host; empty: paths only).
    const proxy_backend_t *backend;
    const proxy_rule_t *rule;
    std::string_view client_host;
    bool client_tls;
    // A line (CR LF included) added to a final head unless the head has the
    // field already; empty: none.
    std::string_view extra;
    // The rule's options (null: none): its answer lines go into final heads
    // (not 1xx, not 101) in place of the backend's lines of their names; with
    // keep_prefix a location under the backend's path maps to the path
    // without it (the prefix is in it already).
    const proxy_route_opts_t *route = nullptr;
};

// Rewrites the complete head head[0, len) (status line first, blank line
// included; one the answer framing accepted) into out[0, cap). Its length,
// or -1 when it does not fit.
int proxy_rewrite_answer_head(const char *head, size_t len, const proxy_answer_rewrite_t *rw,
                              char *out, size_t cap);

// The location value as the client should see it, into out[0, cap): mapped
// when it names the backend (absolute with the backend's scheme, host and
// port, or a path) and its path lies under the backend's path; else as it
// is. Its length, or -1 when it does not fit.
int proxy_map_location(std::string_view value, const proxy_answer_rewrite_t *rw, char *out,
                       size_t cap);

// Whether the 101 head head[0, len) switches to protocols the backend was
// offered (offer: the Upgrade list it was sent): its Upgrade lines name at
// least one protocol, and each one's name (without a version, letters
// without regard to case) is among the offered ones.
bool proxy_switch_agreed(const char *head, size_t len, std::string_view offer);
