// The backend request head: see backend_head.h.
#include "proxy/backend_head.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "base/platform.h"
#include "http/request_check.h"
#include "http/syntax.h"
#include "proxy/head_writer.h"
#include "proxy/proxy_internal.h"

namespace {

// Stops at the terminator or after cap bytes, whichever comes first, so a field that fills its
// array is still read within bounds.
bool has_line_break(const char *s, size_t cap) {
    for (size_t i = 0; i < cap && s[i] != '\0'; ++i) {
        if (s[i] == '\r' || s[i] == '\n') return true;
    }
    return false;
}

using HeadWriter = proxy_head_writer_t;

// One header line of the client: its name, its value (blanks trimmed) and
// the line as it came (without its line end).
struct Line {
    // These are views into the client's head or the request record and hold only as long as those
    // do. raw stays empty for a record entry, which tells the last pass of
    // proxy_build_forward_tail to join name and value itself.
    std::string_view name, value, raw;
};

// The client's header lines: its fields as the server handed them on, or
// the record's entries. A caller that gives only the head text has it split
// into fields once here.
class Lines {
public:
    Lines(const http_request_t *req, const proxy_client_t *c) : req_(req) {
        if (c != nullptr && c->fields != nullptr) {
            fields_ = c->fields;
        } else if (c != nullptr && !c->head.empty()) {
            split(c->head);
        }
    }
    void reset() { index_ = 0; }
    bool next(Line *l) {
        if (fields_ == nullptr) {
            if (index_ >= req_->num_headers || index_ >= HTTP_MAX_HEADERS) return false;
            const http_header_t &h = req_->headers[index_++];
            l->name = std::string_view(h.name, strnlen(h.name, sizeof h.name));
            l->value = http_trim_blanks(std::string_view(h.value, strnlen(h.value, sizeof h.value)));
            l->raw = {};
            return true;
        }
        if (index_ >= fields_->fields.count) return false;
        const http_field_t &f = fields_->fields.items[index_];
        l->name = f.name;
        l->value = f.value;
        l->raw = fields_->lines != nullptr ? fields_->lines[index_] : std::string_view{};
        index_++;
        return true;
    }

private:
    struct Split {
        http_request_fields_t fields{};
        http_field_t items[HTTP_FIELDS_MAX];
        std::string_view lines[HTTP_FIELDS_MAX];
        std::string names;
    };
    // The fields of a checked head given as text.
    void split(std::string_view head) {
        own_.reset(new (std::nothrow) Split);
        if (!own_) return;  // no lines then: the record's stand in
        Split &s = *own_;
        s.names.resize(head.size());
        http_field_store_t store{s.items, s.lines, HTTP_FIELDS_MAX, s.names.data(), s.names.size()};
        http_request_info_t info;
        // Whatever the checks say, the lines they split before are the head's.
        http_validate_request_head(req_, head.data(), head.size(), &info, true, &store, &s.fields);
        fields_ = &s.fields;
    }
    const http_request_t *req_;
    const http_request_fields_t *fields_ = nullptr;
    int index_ = 0;
    std::unique_ptr<Split> own_;
};

// Fields the relay writes itself, and the hop-by-hop ones (RFC 9110
// section 7.6.1), which never pass. HTTP2-Settings belongs to the h2c
// upgrade, which never passes either (RFC 9113 section 3.1).
constexpr std::string_view kNeverForwarded[] = {
    "host",           "content-length",    "content-type",       "connection",
    "keep-alive",     "proxy-connection",  "te",                 "transfer-encoding",
    "expect",         "x-forwarded-for",   "x-forwarded-proto",  "x-forwarded-host",
    "x-forwarded-prefix", "x-client-cert-subject", "forwarded",  "http2-settings",
};

// Names that applications read as the client's address or the proxy's
// word although the relay does not write them; with "_" in place of "-"
// they are never let through (CGI-style servers fold "_" and "-" into one
// key, so X_Real_IP would stand for X-Real-IP).
constexpr std::string_view kTrustedElsewhere[] = {"x-real-ip"};

// The field names a Connection value lists.
struct Named {
    static constexpr int kMax = 32;
    std::string_view names[kMax];
    int count = 0;
    bool overflow = false;  // more than kMax: every unknown field is then dropped
    // Adds to what is already there, so several Connection lines build one list. Empty items are
    // skipped: "close, , X-Foo" adds two names.
    void add_list(std::string_view v) {
        while (!v.empty()) {
            const size_t comma = v.find(',');
            const std::string_view t = http_trim_blanks(v.substr(0, comma));
            if (!t.empty()) {
                if (count < kMax)
                    names[count++] = t;
                else
                    overflow = true;
            }
            if (comma == std::string_view::npos) break;
            v.remove_prefix(comma + 1);
        }
    }
    bool has(std::string_view name) const {
        for (int i = 0; i < count; i++)
            if (http_iequals(names[i], name)) return true;
        return false;
    }
};

// Compares without regard to case. A client's own X-Client-Cert-Subject is caught here, so it
// cannot stand beside the one taken from client->cert_subject.
bool never_forwarded(std::string_view name) {
    for (std::string_view n : kNeverForwarded)
        if (http_iequals(n, name)) return true;
    return false;
}

// name equals field when each "_" of name is read as "-" (letters without
// regard to case).
bool same_dashed(std::string_view name, std::string_view field) {
    if (name.size() != field.size()) return false;
    for (size_t i = 0; i < name.size(); i++) {
        const char c = name[i] == '_' ? '-' : http_lower_ascii(name[i]);
        if (c != http_lower_ascii(field[i])) return false;
    }
    return true;
}

// The part of the prefix a backend does not see, as applications expect
// it for their own URLs: without its last "/"; empty for "/".
std::string_view prefix_text(const proxy_rule_t *rule) {
    std::string_view p(rule->prefix, strnlen(rule->prefix, sizeof rule->prefix));
    // Takes off one slash at most: "/api/" gives "/api", and "/" gives an empty text, for which no
    // X-Forwarded-Prefix is written.
    if (!p.empty() && p.back() == '/') p.remove_suffix(1);
    return p;
}

// The name of a route's whole line "Name: value\r\n".
std::string_view line_name(const char *line) {
    const char *colon = std::strchr(line, ':');
    return colon ? std::string_view(line, static_cast<size_t>(colon - line)) : std::string_view{};
}

// Whether the route writes or removes the client's lines of this name.
bool route_takes(const proxy_route_opts_t *ro, std::string_view name) {
    if (ro == nullptr) return false;
    // The same bounds as in the loop that writes the set lines, so a client line dropped for a set
    // name always has its replacement in the head.
    for (size_t i = 0; i < ro->set_count && i < PROXY_ROUTE_HEADERS; i++)
        if (http_iequals(line_name(ro->set_lines[i]), name)) return true;
    for (size_t i = 0; i < ro->remove_count && i < PROXY_ROUTE_HEADERS; i++)
        if (http_iequals(std::string_view(ro->remove_names[i]), name)) return true;
    return false;
}

// A name with "_" may pass only where the route lets such names through,
// and never as a stand-in for a field the relay writes, removes, or that
// backends trust.
bool underscore_refused(std::string_view name, const proxy_route_opts_t *ro) {
    if (ro == nullptr || !ro->underscores_pass) return true;
    for (std::string_view n : kNeverForwarded)
        if (same_dashed(name, n)) return true;
    for (std::string_view n : kTrustedElsewhere)
        if (same_dashed(name, n)) return true;
    for (size_t i = 0; i < ro->set_count && i < PROXY_ROUTE_HEADERS; i++)
        if (same_dashed(name, line_name(ro->set_lines[i]))) return true;
    for (size_t i = 0; i < ro->remove_count && i < PROXY_ROUTE_HEADERS; i++)
        if (same_dashed(name, std::string_view(ro->remove_names[i]))) return true;
    return false;
}

// Whether the route lets an upgrade switch to the protocol named by token
// ("name" or "name/version").
bool upgrade_allowed(std::string_view token, const proxy_route_opts_t *ro) {
    const std::string_view name = token.substr(0, token.find('/'));
    if (name.empty() || http_iequals(name, "h2c")) return false;
    if (ro == nullptr || ro->upgrade_count == 0)
        return !(ro != nullptr && ro->upgrade_none) && http_iequals(name, "websocket");
    for (size_t i = 0; i < ro->upgrade_count && i < PROXY_UPGRADE_NAMES; i++)
        if (http_iequals(name, std::string_view(ro->upgrade_names[i]))) return true;
    return false;
}

// A longer Host is left out of Forwarded: the tail's room (PROXY_TAIL_EXTRA)
// holds it once besides X-Forwarded-Host.
constexpr size_t kForwardedHostMax = 300;

// A value as an RFC 7239 parameter value: a token as it is, anything else
// as a quoted string.
void put_forwarded_value(HeadWriter &w, std::string_view v) {
    bool token = !v.empty();
    for (char ch : v) token = token && http_is_tchar(static_cast<unsigned char>(ch));
    if (token) {
        w.put(v);
        return;
    }
    w.put("\"");
    for (size_t i = 0; i < v.size(); i++) {
        if (v[i] == '"' || v[i] == '\\') w.put("\\");
        w.put(v.substr(i, 1));
    }
    w.put("\"");
}

// The values of the client's lines of a list field, each followed by ", ",
// so that our own element comes last.
void put_their_list(HeadWriter &w, Lines &lines, std::string_view name) {
    Line l;
    lines.reset();
    while (lines.next(&l)) {
        if (!http_iequals(l.name, name) || l.value.empty()) continue;
        w.put(l.value);
        w.put(", ");
    }
}

// The methods whose requests carry a body: such a request without one says
// so with Content-Length: 0, as servers may ask for a length (411).
bool carries_body(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace

int proxy_upgrade_offer(const http_request_t *req, const proxy_client_t *client, char *out,
                        size_t cap) {
    if (cap == 0) return -1;
    out[0] = '\0';
    if (client == nullptr || !client->upgrade) return 0;
    HeadWriter w{out, cap};
    Lines lines(req, client);
    Line l;
    while (lines.next(&l)) {
        if (!http_iequals(l.name, "upgrade")) continue;
        for (std::string_view v = l.value; !v.empty();) {
            const size_t comma = v.find(',');
            const std::string_view t = http_trim_blanks(v.substr(0, comma));
            if (upgrade_allowed(t, client->route)) {
                if (w.len > 0) w.put(", ");
                w.put(t);
            }
            if (comma == std::string_view::npos) break;
            v.remove_prefix(comma + 1);
        }
    }
    return w.finish_text();
}

bool proxy_request_unsafe(const http_request_t *req, const proxy_client_t *client) {
    if (has_line_break(req->path, sizeof req->path) ||
        has_line_break(req->content_type, sizeof req->content_type))
        return true;
    if (client != nullptr && (client->fields != nullptr || !client->head.empty()))
        return false;  // checked by the server
    for (int i = 0; i < req->num_headers && i < HTTP_MAX_HEADERS; i++) {
        if (has_line_break(req->headers[i].name, sizeof req->headers[i].name) ||
            has_line_break(req->headers[i].value, sizeof req->headers[i].value))
            return true;
    }
    return false;
}

void proxy_rewrite_path(const char *req_path, size_t path_len, const proxy_rule_t *rule,
                        const proxy_backend_t *backend, char *out, size_t cap,
                        const proxy_route_opts_t *route) {
    const bool keep = route != nullptr && route->keep_prefix;
    // The prefix is cut by its length alone and not compared with the path; the caller must pass
    // the rule that matched.
    size_t prefix_len = keep ? 0 : strnlen(rule->prefix, sizeof rule->prefix);
    // A path may be shorter than the prefix: "/app" (4 bytes) under "/app/" (5) makes prefix_len 4
    // and rest empty. Without this the subtraction below would wrap around.
    if (prefix_len > path_len) prefix_len = path_len;
    std::string_view rest(req_path + prefix_len, path_len - prefix_len);
    std::string_view base(backend->path, strnlen(backend->path, sizeof backend->path));
    // Looks at the last byte really cut, not at the prefix's own end. In the case of "/app" under
    // "/app/" that byte is 'p', so a backend path "/v1" gives "/v1" without a slash added.
    const bool prefix_slash = keep || (prefix_len > 0 && rule->prefix[prefix_len - 1] == '/');
    HeadWriter w{out, cap};
    if (base.empty()) {
        if (rest.empty() || rest[0] != '/') w.put("/");
        w.put(rest);
    } else if (prefix_slash) {
        // The slash the prefix took goes back in, once.
        while (!base.empty() && base.back() == '/') base.remove_suffix(1);
        // A backend path of "/" is empty by now, so the slash put next is the only one. With
        // keep_prefix, "/a/b" behind "/v1/" becomes "/v1/a/b".
        w.put(base);
        w.put("/");
        while (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
        w.put(rest);
    } else {
        // Prefix "/app" and path "/app/x" leave "/x": behind "/v1" or "/v1/" both give "/v1/x".
        w.put(base);
        if (base.back() == '/' && !rest.empty() && rest[0] == '/') rest.remove_prefix(1);
        w.put(rest);
    }
    // The puts above are not checked one by one; a text that did not fit shows here as a negative
    // result.
    if (w.finish_text() < 0) {
        // Cannot happen with PROXY_PATH_CAP; never send a cut path.
        proxy_copy_text(out, cap, "/", 1);
    }
}

void proxy_client_address_text(const struct sockaddr *addr, char *out, size_t cap) {
    if (!tarvel_addr_text(addr, out, cap)) proxy_copy_text(out, cap, "unknown", 7);
}

// Runs anew for each attempt, since path and Host depend on the backend. It does not check method
// or path for line breaks; proxy_exchange_begin has called proxy_request_unsafe before.
int proxy_build_request_line(char *out, size_t cap, std::string_view method, const char *path,
                             const proxy_backend_t *backend, const proxy_client_t *client) {
    if (cap == 0) return -1;
    HeadWriter w{out, cap};
    w.put(method);
    w.put(" ");
    w.put(path);
    w.put(" HTTP/1.1\r\nHost: ");
    // An empty client Host falls back to the backend's. The exchange leaves it empty for a Host of
    // 256 bytes or more, so such a request still gets a Host line.
    const bool own_host = client != nullptr && client->route != nullptr &&
                          client->route->host_client && !client->host.empty();
    if (own_host) {
        w.put(client->host);
    } else {
        w.put(backend->host);
        w.put(":");
        w.put(static_cast<long long>(backend->port));
    }
    w.put("\r\n");
    return w.finish_text();
}

size_t proxy_forward_tail_room(const http_request_t *req, const proxy_client_t *client) {
    size_t n = sizeof req->headers;
    if (client != nullptr && client->fields != nullptr) {
        const http_request_fields_t &f = *client->fields;
        n = 0;
        for (int i = 0; i < f.fields.count; i++) {
            const std::string_view raw = f.lines != nullptr ? f.lines[i] : std::string_view{};
            n += (raw.empty() ? f.fields.items[i].name.size() + 2 + f.fields.items[i].value.size()
                              : raw.size()) +
                 2;
        }
    } else if (client != nullptr) {
        n = client->head.size();
    }
    if (client != nullptr) n += client->extra_lines.size();
    return n + PROXY_TAIL_EXTRA;
}

int proxy_build_forward_tail(char *out, size_t cap, const http_request_t *req,
                             const proxy_client_t *client, const char *addr,
                             const proxy_rule_t *rule) {
    if (cap == 0) return -1;
    const bool trusted = client != nullptr && client->trusted;
    const proxy_route_opts_t *ro = client != nullptr ? client->route : nullptr;
    // Upgrade passes only with the protocols the route lets through; with
    // none left the request goes as a plain one.
    char offer[PROXY_UPGRADE_OFFER_CAP];
    const bool upgrade = proxy_upgrade_offer(req, client, offer, sizeof offer) > 0;
    Lines lines(req, client);
    Line l;
    // What the first pass learns: the fields Connection names, and what a
    // trusted peer said about the client before us.
    Named named;
    std::string_view their_proto, their_host, content_type;
    bool their_chain = false, forwarded = false, their_forwarded = false;
    while (lines.next(&l)) {
        if (http_iequals(l.name, "connection")) named.add_list(l.value);
        if (http_iequals(l.name, "content-type")) content_type = l.value;
        if (http_iequals(l.name, "forwarded")) {
            forwarded = true;
            if (trusted && !l.value.empty()) their_forwarded = true;
        }
        if (!trusted) continue;
        if (http_iequals(l.name, "x-forwarded-proto") && their_proto.empty()) their_proto = l.value;
        if (http_iequals(l.name, "x-forwarded-host") && their_host.empty()) their_host = l.value;
        if (http_iequals(l.name, "x-forwarded-for") && !l.value.empty()) their_chain = true;
    }
    const std::string_view record_type(req->content_type,
                                       strnlen(req->content_type, sizeof req->content_type));
    if (!record_type.empty()) content_type = record_type;
    const std::string_view method = client != nullptr && !client->method.empty()
                                        ? client->method
                                        : std::string_view(http_method_str(req->method));
    const std::string_view scheme = client != nullptr && client->tls ? "https" : "http";

    HeadWriter w{out, cap};
    w.put("X-Forwarded-For: ");
    if (their_chain) {
        put_their_list(w, lines, "x-forwarded-for");
    }
    w.put(addr);
    w.put("\r\nX-Forwarded-Proto: ");
    if (!their_proto.empty())
        w.put(their_proto);
    else
        w.put(scheme);
    w.put(upgrade ? "\r\nConnection: upgrade\r\n" : "\r\nConnection: keep-alive\r\n");
    if (!content_type.empty()) {
        w.put("Content-Type: ");
        w.put(content_type);
        w.put("\r\n");
    }
    // A body of length 0 is said where the request said it, or where the
    // method carries one (a request without a length has no body).
    if (client != nullptr && client->body != nullptr && client->body->length < 0) {
        // A streamed body whose length is known only at its end.
        w.put("Transfer-Encoding: chunked\r\n");
    } else if (req->content_length > 0 || req->content_length == 0 ||
        carries_body(method)) {
        w.put("Content-Length: ");
        w.put(static_cast<long long>(req->content_length > 0 ? req->content_length : 0));
        w.put("\r\n");
    }
    const std::string_view host = !their_host.empty() ? their_host
                                  : client != nullptr ? client->host
                                                      : std::string_view{};
    if (!host.empty()) {
        w.put("X-Forwarded-Host: ");
        w.put(host);
        w.put("\r\n");
    }
    const std::string_view prefix = prefix_text(rule);
    if (!prefix.empty()) {
        w.put("X-Forwarded-Prefix: ");
        w.put(prefix);
        w.put("\r\n");
    }
    if (client != nullptr && !client->cert_subject.empty() &&
        client->cert_subject.find_first_of("\r\n") == std::string_view::npos) {
        // Who the TLS layer verified; never what a client wrote itself.
        w.put("X-Client-Cert-Subject: ");
        w.put(client->cert_subject);
        w.put("\r\n");
    }
    if (forwarded && !route_takes(ro, "forwarded")) {
        // The client's Forwarded (RFC 7239) is replaced by ours, or extended
        // by our element when the peer is trusted; applications read it
        // ahead of X-Forwarded-*.
        w.put("Forwarded: ");
        if (their_forwarded) put_their_list(w, lines, "forwarded");
        w.put("for=");
        const std::string_view a(addr);
        if (a.find(':') != std::string_view::npos) {
            w.put("\"[");
            w.put(a);
            w.put("]\"");
        } else {
            w.put(a);
        }
        w.put(";proto=");
        w.put(scheme);
        const std::string_view own_host = client != nullptr ? client->host : std::string_view{};
        if (!own_host.empty() && own_host.size() <= kForwardedHostMax) {
            w.put(";host=");
            put_forwarded_value(w, own_host);
        }
        w.put("\r\n");
    }
    // The gateway's id of the request, in place of what the client sent.
    const std::string_view rid = client != nullptr && client->request_id.size() <= 64
                                     ? client->request_id
                                     : std::string_view{};
    if (!rid.empty()) {
        w.put("X-Request-ID: ");
        w.put(rid);
        w.put("\r\n");
    }
    for (size_t i = 0; ro != nullptr && i < ro->set_count && i < PROXY_ROUTE_HEADERS; i++)
        w.put(ro->set_lines[i]);
    if (client != nullptr) w.put(client->extra_lines);
    lines.reset();
    bool upgrade_written = false;
    while (lines.next(&l)) {
        if (never_forwarded(l.name) || route_takes(ro, l.name)) continue;
        if (!rid.empty() && http_iequals(l.name, "x-request-id")) continue;
        if (l.name.find('_') != std::string_view::npos && underscore_refused(l.name, ro)) continue;
        if (http_iequals(l.name, "upgrade")) {
            // In place of the client's lines: the protocols that may pass.
            if (!upgrade || upgrade_written) continue;
            upgrade_written = true;
            w.put("Upgrade: ");
            w.put(std::string_view(offer));
            w.put("\r\n");
            continue;
        }
        if (named.has(l.name) || named.overflow) continue;
        if (!l.raw.empty()) {
            w.put(l.raw);
        } else {
            w.put(l.name);
            w.put(": ");
            w.put(l.value);
        }
        w.put("\r\n");
    }
    w.put("\r\n");
    return w.finish_text();
}
