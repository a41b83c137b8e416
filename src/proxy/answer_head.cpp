// Answer heads for the client: see answer_head.h.
#include "proxy/answer_head.h"

#include <cstring>

#include "http/syntax.h"
#include "http/request_check.h"
#include "proxy/head_writer.h"

namespace {

using Writer = proxy_head_writer_t;

// Upgrade is not listed here because it has to pass on a 101; the rewrite loop decides on it
// separately.
constexpr std::string_view kHopByHop[] = {"connection", "keep-alive", "proxy-connection", "te"};

bool hop_by_hop(std::string_view name) {
    for (std::string_view n : kHopByHop)
        if (http_iequals(n, name)) return true;
    return false;
}

bool starts_with_nocase(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && http_iequals(s.substr(0, p.size()), p);
}

// Whether authority names the backend: its host (letters without regard to
// case) and its port, written or implied by the scheme.
bool is_backend_authority(std::string_view authority, const proxy_backend_t *b) {
    // The host is compared as a prefix, so what follows it must be nothing or a colon. For host
    // "app", the authority "app2:80" leaves "2:80" and is refused.
    const std::string_view host(b->host, strnlen(b->host, sizeof b->host));
    if (!starts_with_nocase(authority, host)) return false;
    std::string_view port = authority.substr(host.size());
    const int implied = b->is_https ? 443 : 80;
    if (port.empty()) return b->port == implied;
    if (port[0] != ':') return false;
    port.remove_prefix(1);
    int64_t n = 0;
    // "app:" with nothing after the colon means the scheme's port, the same as "app".
    if (port.empty()) return b->port == implied;
    return http_parse_digits(port, &n) && n == b->port;
}

// The name of a route's whole line "Name: value\r\n".
std::string_view line_name(const char *line) {
    // A line without a colon gives an empty name.
    const char *colon = std::strchr(line, ':');
    return colon ? std::string_view(line, static_cast<size_t>(colon - line)) : std::string_view{};
}

// Whether a final head gets the route's line for this name instead.
bool route_answers(const proxy_answer_rewrite_t *rw, std::string_view name) {
    // Both the loop that drops backend lines and the check for the extra line ask this, so it must
    // use the same conditions as the block that writes the route's lines. Otherwise a field could
    // vanish or appear twice.
    const proxy_route_opts_t *ro = rw->route;
    if (ro == nullptr || rw->interim || rw->upgrade) return false;
    for (size_t i = 0; i < ro->answer_count && i < PROXY_ROUTE_HEADERS; i++)
        if (http_iequals(line_name(ro->answer_lines[i]), name)) return true;
    return false;
}

}  // namespace

// Reduces the value to a path, finds which part of it the client's prefix replaces, then writes
// origin, head_part and tail_part. With prefix "/api/" and backend path "/v1/", "/v1/users?p=2"
// becomes "/api/users?p=2". A value that fits none of the cases is written unchanged.
int proxy_map_location(std::string_view value, const proxy_answer_rewrite_t *rw, char *out,
                       size_t cap) {
    Writer w{out, cap};
    const proxy_backend_t *b = rw->backend;
    std::string_view path = value;
    bool absolute = false;
    // Only the backend's own scheme is recognised. An absolute URL with another scheme does not
    // start with "/" and so leaves unchanged further down.
    const std::string_view scheme = b->is_https ? "https://" : "http://";
    if (starts_with_nocase(value, scheme)) {
        const std::string_view rest = value.substr(scheme.size());
        const size_t end = rest.find_first_of("/?#");
        if (!is_backend_authority(rest.substr(0, end), b)) {
            w.put(value);  // another site
            return w.finish();
        }
        path = end == std::string_view::npos ? std::string_view("/") : rest.substr(end);
        // This empty view makes the check for relative values below return the original text.
        if (path[0] != '/') path = value.substr(value.size());  // a bare query: no path to map
        absolute = true;
    }
    const std::string_view prefix(rw->rule->prefix,
                                  strnlen(rw->rule->prefix, sizeof rw->rule->prefix));
    const std::string_view base(b->path, strnlen(b->path, sizeof b->path));
    // Where the prefix leads on the backend: its path, with the one "/" that
    // a prefix ending in "/" gives back.
    const bool prefix_slash = !prefix.empty() && prefix.back() == '/';
    // For prefix "/api/", both "/v1" and "/v1/" reduce to "/v1" here, so the cases below need not
    // care how the backend path was written.
    std::string_view bare = base;
    while (prefix_slash && !bare.empty() && bare.back() == '/') bare.remove_suffix(1);
    auto begins = [&](std::string_view s, std::string_view p) {
        return s.size() >= p.size() && s.compare(0, p.size(), p) == 0;
    };
    std::string_view head_part, tail_part;
    const bool keep = rw->route != nullptr && rw->route->keep_prefix;
    // The character after kept is tested below, so that "/v1" matches "/v1/x" and "/v1?x" but not
    // "/v10".
    std::string_view kept = base;  // with keep_prefix: what the backend put in front
    while (!kept.empty() && kept.back() == '/') kept.remove_suffix(1);
    if (path.empty() || path[0] != '/' || begins(path, "//")) {
        w.put(value);  // relative, or a network path: not the backend's
        return w.finish();
    } else if (keep && begins(path, kept) &&
               (path.size() == kept.size() || path[kept.size()] == '/' ||
                path[kept.size()] == '?' || path[kept.size()] == '#')) {
        // The path went with its prefix: only the backend's own path goes.
        tail_part = path.substr(kept.size());
        // Gives a bare match its root: with kept "/v1", "/v1" becomes "/" and "/v1?x" becomes
        // "/?x".
        if (tail_part.empty() || tail_part[0] != '/') head_part = "/";
    } else if (keep) {
        w.put(value);  // outside what the route reaches
        return w.finish();
    } else if (base.empty() && begins(path, prefix)) {
        // The application builds its URLs with the prefix already
        // (X-Forwarded-Prefix): only the address changes.
        tail_part = path;
    } else if (prefix_slash && begins(path, bare) && path.substr(bare.size(), 1) == "/") {
        // The prefix ends in a slash already, so the one after bare is skipped: "/api/" and
        // "users", not "/api//users".
        head_part = prefix;
        tail_part = path.substr(bare.size() + 1);
    } else if (prefix_slash && begins(path, bare) &&
               (path.size() == bare.size() || path[bare.size()] == '?' ||
                path[bare.size()] == '#')) {
        // The value had no slash after the backend's path, so the prefix loses its own: "/v1?x"
        // becomes "/api?x".
        head_part = prefix.substr(0, prefix.size() - 1);  // the backend's path itself
        tail_part = path.substr(bare.size());
    } else if (!prefix_slash && begins(path, base)) {
        head_part = prefix;
        tail_part = path.substr(base.size());
    } else {
        w.put(value);  // outside what the route reaches
        return w.finish();
    }
    // A relative value stays relative. An absolute one with no client_host known is reduced to its
    // path, which the client resolves against the address it used.
    if (absolute && !rw->client_host.empty()) {
        w.put(rw->client_tls ? "https://" : "http://");
        w.put(rw->client_host);
    }
    w.put(head_part);
    w.put(tail_part);
    return w.finish();
}

int proxy_rewrite_answer_head(const char *head, size_t len, const proxy_answer_rewrite_t *rw,
                              char *out, size_t cap) {
    std::string_view rest(head, len);
    const std::string_view status_line = http_next_line(rest);
    if (status_line.size() < 12) return -1;
    Writer w{out, cap};
    w.put("HTTP/1.1 ");
    w.put(status_line.substr(9, 3));
    if (status_line.size() > 13) {
        w.put(status_line.substr(12));
    } else {
        int code = 0;
        for (char c : status_line.substr(9, 3)) code = code * 10 + (c - '0');
        w.put(" ");
        const char *reason = http_reason(code);
        if (std::strcmp(reason, "Unknown") != 0) w.put(reason);
    }
    w.put("\r\n");
    // First pass: the fields Connection names, and whether
    // Transfer-Encoding frames the body (Content-Length then goes).
    std::string_view named[32];
    int n_named = 0;
    bool has_te = false;
    for (std::string_view r = rest;;) {
        const std::string_view line = http_next_line(r);
        if (line.empty()) break;
        const size_t colon = line.find(':');
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = http_trim_blanks(line.substr(colon + 1));
        if (http_iequals(name, "transfer-encoding")) has_te = true;
        if (!http_iequals(name, "connection")) continue;
        for (std::string_view v = value; !v.empty();) {
            const size_t comma = v.find(',');
            const std::string_view t = http_trim_blanks(v.substr(0, comma));
            // The framing fields stay whatever Connection says: the body
            // relayed behind this head is framed by them (the framing refuses
            // such heads; a Connection line too long for it to read ends up
            // here).
            const bool frames = http_iequals(t, "content-length") ||
                                http_iequals(t, "transfer-encoding");
            if (!t.empty() && !frames && n_named < 32) named[n_named++] = t;
            if (comma == std::string_view::npos) break;
            v.remove_prefix(comma + 1);
        }
    }
    for (;;) {
        const std::string_view line = http_next_line(rest);
        if (line.empty()) break;
        const size_t colon = line.find(':');
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = http_trim_blanks(line.substr(colon + 1));
        const bool is_upgrade = http_iequals(name, "upgrade");
        if (hop_by_hop(name) || (is_upgrade && !rw->upgrade)) continue;
        if (http_iequals(name, "transfer-encoding") && rw->dechunk) continue;
        if (http_iequals(name, "content-length") && (has_te || rw->dechunk)) continue;
        bool listed = false;
        for (int i = 0; i < n_named && !is_upgrade; i++) listed = listed || http_iequals(named[i], name);
        if (listed || route_answers(rw, name)) continue;
        if (http_iequals(name, "location") || http_iequals(name, "content-location")) {
            w.put(name);
            w.put(": ");
            if (w.ok) {
                const int n = proxy_map_location(value, rw, w.out + w.len, w.cap - w.len);
                if (n < 0) return -1;
                w.len += static_cast<size_t>(n);
            }
            w.put("\r\n");
            continue;
        }
        w.put(line);
        w.put("\r\n");
    }
    if (rw->route != nullptr && !rw->interim && !rw->upgrade) {
        for (size_t i = 0; i < rw->route->answer_count && i < PROXY_ROUTE_HEADERS; i++)
            w.put(rw->route->answer_lines[i]);
    }
    if (!rw->extra.empty() && !rw->interim) {
        // Unless the backend (or the route) says it itself.
        const std::string_view field = rw->extra.substr(0, rw->extra.find(':'));
        bool has = route_answers(rw, field);
        std::string_view r(head, len);
        http_next_line(r);  // the status line
        for (std::string_view line = http_next_line(r); !line.empty(); line = http_next_line(r)) {
            if (line.size() > field.size() && line[field.size()] == ':' &&
                http_iequals(line.substr(0, field.size()), field))
                has = true;
        }
        if (!has) w.put(rw->extra);
    }
    if (rw->upgrade) {
        w.put("Connection: upgrade\r\n");
    } else if (!rw->interim && !rw->keep) {
        w.put("Connection: close\r\n");
    } else if (!rw->interim && rw->http10) {
        w.put("Connection: keep-alive\r\n");
    }
    w.put("\r\n");
    return w.finish();
}

bool proxy_switch_agreed(const char *head, size_t len, std::string_view offer) {
    std::string_view rest(head, len);
    http_next_line(rest);  // the status line
    bool named = false;
    for (std::string_view line = http_next_line(rest); !line.empty(); line = http_next_line(rest)) {
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || !http_iequals(line.substr(0, colon), "upgrade"))
            continue;
        for (std::string_view v = line.substr(colon + 1); !v.empty();) {
            const size_t comma = v.find(',');
            const std::string_view t = http_trim_blanks(v.substr(0, comma));
            if (!t.empty()) {
                // A switch to a protocol the client did not ask for would
                // hand its connection to something no route allowed.
                const std::string_view name = t.substr(0, t.find('/'));
                bool offered = false;
                for (std::string_view o = offer; !o.empty() && !offered;) {
                    const size_t oc = o.find(',');
                    const std::string_view ot = http_trim_blanks(o.substr(0, oc));
                    offered = !name.empty() && http_iequals(ot.substr(0, ot.find('/')), name);
                    if (oc == std::string_view::npos) break;
                    o.remove_prefix(oc + 1);
                }
                if (!offered) return false;
                named = true;
            }
            if (comma == std::string_view::npos) break;
            v.remove_prefix(comma + 1);
        }
    }
    return named;
}
