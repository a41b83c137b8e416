// The client of a request: see client.h.
#include "policy/client.h"

#include <string_view>

#include "http/syntax.h"

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// An X-Forwarded-For element: an address, IPv6 perhaps in brackets, perhaps
// with a port.
bool parse_xff(std::string_view v, policy_addr_t *out) {
    v = trim(v);
    if (policy_addr_parse(v, out)) return true;
    if (v.size() > 2 && v.front() == '[') {
        const size_t close = v.find(']');
        return close != std::string_view::npos && policy_addr_parse(v.substr(1, close - 1), out);
    }
    const size_t colon = v.find(':');
    return colon != std::string_view::npos && v.find(':', colon + 1) == std::string_view::npos &&
           policy_addr_parse(v.substr(0, colon), out);
}

// The for= of a Forwarded element ("for=192.0.2.1;proto=https",
// for="[2001:db8::1]:4711"); false when it has none that is an address.
bool parse_forwarded(std::string_view elem, policy_addr_t *out) {
    while (!elem.empty()) {
        const size_t semi = elem.find(';');
        std::string_view pair = trim(elem.substr(0, semi));
        elem = semi == std::string_view::npos ? std::string_view{} : elem.substr(semi + 1);
        if (pair.size() < 4) continue;
        const bool is_for = (pair[0] == 'f' || pair[0] == 'F') && (pair[1] == 'o' || pair[1] == 'O') &&
                            (pair[2] == 'r' || pair[2] == 'R') && pair[3] == '=';
        if (!is_for) continue;
        std::string_view v = pair.substr(4);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return parse_xff(v, out);
    }
    return false;
}

// Walks the elements of the fields named name, right to left over all of
// them. Returns whether any element was seen; *client is what the walk
// came to.
bool walk(const http_request_fields_t *fields, std::string_view name, bool forwarded,
          policy_trusts_fn trusts, const void *ctx, policy_addr_t *client) {
    bool seen = false;
    const http_fields_t &f = fields->fields;
    for (int i = f.count - 1; i >= 0; i--) {
        if (f.items[i].name != name) continue;
        std::string_view v = f.items[i].value;
        while (true) {
            const size_t comma = v.rfind(',');
            const std::string_view elem = comma == std::string_view::npos ? v : v.substr(comma + 1);
            if (!trim(elem).empty()) {
                policy_addr_t a{};
                const bool ok = forwarded ? parse_forwarded(elem, &a) : parse_xff(elem, &a);
                if (!ok) return true;
                seen = true;
                *client = a;
                if (!trusts(ctx, a)) return true;
            }
            if (comma == std::string_view::npos) break;
            v = v.substr(0, comma);
        }
    }
    return seen;
}

}  // namespace

policy_addr_t policy_client_addr(const struct sockaddr *peer, const http_request_fields_t *fields,
                                 policy_trusts_fn trusts, const void *ctx) {
    policy_addr_t client = policy_addr_of(peer);
    if (!fields || !trusts || client.family == 0 || !trusts(ctx, client)) return client;
    if (walk(fields, "x-forwarded-for", false, trusts, ctx, &client)) return client;
    walk(fields, "forwarded", true, trusts, ctx, &client);
    return client;
}
