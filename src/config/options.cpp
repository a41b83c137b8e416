// Options of both programs, the configuration file and --help: see options.h.
#include "config/options.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/errbuf.h"
#include "base/log.h"
#include "config/compress_options.h"
#include "config/option_table.h"
#include "config/route_timing.h"
#include "engine/listener.h"
#include "config/policy_options.h"
#include "http/syntax.h"

namespace {

// The proxy's PROXY_MAX_RULES and PROXY_MAX_BACKENDS, the room for a
// backend's host and path, and the checker's interval when none is given
// (its headers are not part of the static server's build).
constexpr int kMaxRuleBackends = 8;
// Counted without the terminator and, for IPv6, with the brackets: 255 bytes pass, 256 are
// refused.
constexpr size_t kBackendHostMax = 255;
// The path is measured from its leading '/', so a URL without a path counts 0.
constexpr size_t kBackendPathMax = 255;
// apply_route compares a later backend's interval= with this when the rule's first entry gave
// none. It must stay equal to the default the checker really uses, or the comparison refuses the
// wrong values.
constexpr uint32_t kCheckIntervalDefaultMs = 5000;

using OptionDef = config_option_def_t;

// Looks a name up by exact, case-sensitive match, without its dashes. For the static server a
// gateway-only option gives null just as a misspelt one does, so both end in the same "unknown
// option" message.
const OptionDef *find_option(std::string_view name, bool gateway) {
    for (const OptionDef &o : std::span(kConfigOptions, kConfigOptionCount))
        if (name == o.name && (gateway || !o.gateway_only)) return &o;
    return nullptr;
}

// Reads a decimal number within lo..hi, both ends included. A null text is refused, and *out is
// written only on success, so a caller's earlier value survives a bad one.
bool parse_int_range(const char *v, int64_t lo, int64_t hi, int64_t *out) {
    int64_t n;
    if (!v || !http_parse_digits(v, &n) || n < lo || n > hi) return false;
    *out = n;
    return true;
}

// Copies s with a terminator, or refuses it whole: a path or URL cut short would name something
// else. dst is untouched on refusal.
bool copy_whole(char *dst, size_t cap, std::string_view s) {
    // A text of exactly cap bytes is refused because the terminator needs a byte: with cap 4,
    // "abc" fits and "abcd" does not.
    if (s.size() >= cap) return false;
    // An empty view may have a null pointer, which memcpy must not be given even for zero bytes.
    if (!s.empty()) std::memcpy(dst, s.data(), s.size());
    dst[s.size()] = '\0';
    return true;
}

// Refuses control bytes, CR and LF among them, which could end a header line early and begin
// another. Tab is refused too, while blanks and bytes from 0x80 up pass; callers that need a
// single word look for blanks themselves.
bool safe_header_text(std::string_view s) {
    for (char ch : s) {
        unsigned char u = static_cast<unsigned char>(ch);
        if (u < 0x20 || u == 0x7f) return false;
    }
    return true;
}

// Like safe_header_text but for paths: the text must begin with '/', and a blank is refused as
// well, since it would end the target in a request line.
bool safe_path_text(std::string_view s) {
    if (s.empty() || s[0] != '/') return false;
    for (char ch : s) {
        unsigned char u = static_cast<unsigned char>(ch);
        if (u <= 0x20 || u == 0x7f) return false;
    }
    return true;
}

// What is wrong with the backend part of a route, or null when nothing:
// http:// or https://, a host (a name or an IPv4 address, or an IPv6 address
// in brackets), an optional port 1..65535, an optional path, no blank and no
// control byte; host (brackets included) and path at most 255 bytes each,
// as the proxy's backend record holds them.
const char *route_url_problem(std::string_view url) {
    // Two texts, so that an IPv6 address written without brackets gets a hint of its own instead
    // of the general form.
    constexpr const char *kForm =
        "the backend must be http://HOST[:PORT][/PATH], https://... or h2c://HOST:PORT[/PATH]";
    constexpr const char *kIpv6 = "an IPv6 backend address goes in brackets: http://[ADDR][:PORT]";
    std::string_view rest;
    if (url.starts_with("http://"))
        rest = url.substr(7);
    else if (url.starts_with("https://"))
        rest = url.substr(8);
    else if (url.starts_with("h2c://"))
        rest = url.substr(6);  // HTTP/2 without TLS, by prior knowledge
    else
        return kForm;
    // Tested on the whole URL before it is split, so neither host nor path can bring in a blank or
    // a control byte.
    if (!safe_header_text(url) || url.find(' ') != std::string_view::npos) return kForm;
    const size_t slash = rest.find('/');
    const std::string_view hostport = rest.substr(0, slash);
    const std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
    std::string_view host = hostport, after;  // after: ":PORT" or empty
    if (hostport.starts_with('[')) {
        // From "[::1]:8080" this takes host "[::1]" and after ":8080". The search for the closing
        // bracket comes first because the address itself is full of colons.
        const size_t close = hostport.find(']');
        if (close == std::string_view::npos) return kIpv6;
        host = hostport.substr(0, close + 1);
        after = hostport.substr(close + 1);
        // inet_pton needs a terminated string without the brackets. host has at least "[" and "]"
        // here, so the length minus 2 cannot wrap.
        const std::string addr(host.substr(1, host.size() - 2));
        in6_addr a;
        // Whatever follows the bracket must be nothing or a port, so "[::1]80" is refused.
        if ((!after.empty() && after[0] != ':') || inet_pton(AF_INET6, addr.c_str(), &a) != 1)
            return kIpv6;
    } else {
        const size_t colon = hostport.find(':');
        if (colon != std::string_view::npos) {
            // A second colon means an IPv6 address without brackets. "::1:80" could be an address
            // or an address with a port, so it is refused instead of split by guess.
            if (hostport.find(':', colon + 1) != std::string_view::npos) return kIpv6;
            host = hostport.substr(0, colon);
            after = hostport.substr(colon);
        }
        // A bracket inside a name or after it is a malformed address; the bracketed form is
        // handled above only when it comes first.
        if (host.find_first_of("[]") != std::string_view::npos) return kForm;
    }
    int64_t port = 0;
    if (host.empty() || (!after.empty() &&
                         (!http_parse_digits(after.substr(1), &port) || port < 1 || port > 65535)))
        return kForm;
    if (host.size() > kBackendHostMax) return "the backend's host is longer than 255 bytes";
    if (path.size() > kBackendPathMax) return "the backend's path is longer than 255 bytes";
    return nullptr;
}

// A header field name or protocol name in HTTP's token syntax: at least one byte, and only
// letters, digits and the signs in kExtra. The letter ranges are spelt out so that the locale has
// no say.
bool is_token(std::string_view s) {
    constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
    if (s.empty()) return false;
    for (char ch : s) {
        const bool alnum = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') ||
                           (ch >= 'A' && ch <= 'Z');
        if (!alnum && kExtra.find(ch) == std::string_view::npos) return false;
    }
    return true;
}

// Compares without regard to case by lowering only the name given. The names in the list must
// therefore be written in lower case, or they match nothing.
bool is_named(std::string_view name, std::initializer_list<std::string_view> names) {
    for (std::string_view n : names) {
        if (n.size() != name.size()) continue;
        bool same = true;
        for (size_t i = 0; i < n.size() && same; i++)
            same = std::tolower(static_cast<unsigned char>(name[i])) == n[i];
        if (same) return true;
    }
    return false;
}

// Fields a route may not set or remove: the framing and hop-by-hop ones,
// and those the relay writes itself (Host among them: the backend's, or
// the client's with host=client).
bool relay_field(std::string_view name) {
    // add_route_header has already stored the name when this is asked, so a match makes the caller
    // refuse the item and with it the route. The rule covers remove_header= as well as
    // set_header=.
    return is_named(name, {"host", "content-length", "content-type", "transfer-encoding",
                           "connection", "keep-alive", "proxy-connection", "te", "trailer",
                           "upgrade", "expect", "x-forwarded-for", "x-forwarded-proto",
                           "x-forwarded-host", "x-forwarded-prefix", "x-client-cert-subject"});
}

// Fields a route may not put into answer heads: the framing and
// hop-by-hop ones.
bool answer_framing_field(std::string_view name) {
    // A shorter list than relay_field's: content-type, for one, may be set on an answer but not on
    // a forwarded request.
    return is_named(name, {"content-length", "transfer-encoding", "connection", "keep-alive",
                           "proxy-connection", "te", "trailer", "upgrade"});
}

// NAME:VALUE (value_needed) or NAME into the route's next header slot.
bool add_route_header(std::string_view val, bool value_needed, config_header_t *list, int *count) {
    // The count is checked before list[*count] is touched, which keeps the slot written below
    // inside the array.
    if (*count >= CONFIG_ROUTE_HEADERS) return false;
    const size_t colon = val.find(':');
    // Refuses both mismatches at once: a set without a colon, and a remove with one. "X-A:1" is
    // right for set_header= and wrong for remove_header=.
    if ((colon == std::string_view::npos) == value_needed) return false;
    // The split is at the first colon, so a value may hold more of them, as a URL does. No blank
    // is trimmed from the name; "X-A :1" fails the token test.
    std::string_view name = val.substr(0, colon);
    std::string_view value = value_needed ? val.substr(colon + 1) : std::string_view{};
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    for (char ch : value) {
        const unsigned char u = static_cast<unsigned char>(ch);
        // Unlike safe_header_text this lets a tab stand inside a value, as HTTP does. CR, LF and
        // NUL are refused.
        if ((u < 0x20 && u != '\t') || u == 0x7f) return false;
    }
    config_header_t &h = list[*count];
    // A failure here may leave the slot partly filled. The count does not move, so the slot is not
    // part of the list.
    if (!is_token(name) || !copy_whole(h.name, sizeof h.name, name) ||
        !copy_whole(h.value, sizeof h.value, value))
        return false;
    ++*count;
    return true;
}

// upgrade=NAME[+NAME...] or upgrade=none into the entry. h2c is refused:
// its upgrade was retired (RFC 9113 section 3.1), and a tunnel to a backend
// speaking HTTP/2 would reach past the route.
bool add_upgrades(std::string_view val, config_route_t *r) {
    if (val == "none") {
        r->upgrade_none = true;
        // "none" after names in the same entry is refused here, and names after "none" just below,
        // so the order of two upgrade= items does not matter. Entries of one rule are compared in
        // apply_route.
        return r->upgrade_count == 0;
    }
    if (val.empty() || r->upgrade_none) return false;
    for (;;) {
        const size_t plus = val.find('+');
        const std::string_view name = val.substr(0, plus);
        // The length test leaves room for the terminator in lower, which has the same size as a
        // stored name.
        if (!is_token(name) || name.size() >= sizeof r->upgrade[0] ||
            is_named(name, {"h2c", "none"}))
            return false;
        char lower[sizeof r->upgrade[0]];
        // Names are kept in lower case so that the strcmp tests here and in apply_route find
        // repeats: "websocket+WebSocket" takes one slot.
        for (size_t i = 0; i < name.size(); i++)
            lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
        lower[name.size()] = '\0';
        bool known = false;
        for (int i = 0; i < r->upgrade_count; i++) known = known || std::strcmp(r->upgrade[i], lower) == 0;
        if (!known) {
            // Tested only for a name not yet stored, so repeating a known one is fine even when
            // the entry is full.
            if (r->upgrade_count >= CONFIG_ROUTE_UPGRADES) return false;
            // The copied length includes the terminator written above.
            std::memcpy(r->upgrade[r->upgrade_count++], lower, name.size() + 1);
        }
        if (plus == std::string_view::npos) break;
        val.remove_prefix(plus + 1);
        // Without this a trailing '+' would reach the token test as an empty name; both ways
        // refuse it.
        if (val.empty()) return false;  // a trailing '+'
    }
    return true;
}

// NAME|NAME... of header names (tokens), at most 8.
bool field_name_list(std::string_view val, bool request_names = false) {
    // Checks a list joined by '|' without storing it; the callers copy the text as it was given.
    // The separator is '|' because a comma already ends a route item.
    if (val.empty()) return false;
    int n = 0;
    for (;;) {
        const size_t bar = val.find('|');
        const std::string_view name = val.substr(0, bar);
        // auth_cache_key= may name the request's own :method, :path, :host too.
        const bool own = request_names && (name == ":method" || name == ":path" || name == ":host");
        // An empty name, as in "a||b", fails the token test. Each name is at most 63 bytes, and
        // the count is raised last, so the ninth name is the one refused.
        if ((!own && !is_token(name)) || name.size() >= 64 || ++n > 8) return false;
        if (bar == std::string_view::npos) return true;
        val.remove_prefix(bar + 1);
    }
}

// The auth_basic=, auth= and companion items of a route.
bool apply_auth_item(std::string_view key, std::string_view val, config_route_t *r) {
    // Returns false for an unknown key as well as for a bad value. Numbers are stored before the
    // result is known; a false result makes the caller refuse the whole route.
    int64_t n = 0;
    if (key == "auth_basic") return !val.empty() && safe_header_text(val) &&
                                    copy_whole(r->auth_basic, sizeof r->auth_basic, val);
    // A quote or backslash would need escaping inside the quoted string in which HTTP sends a
    // realm, so both are refused here.
    if (key == "auth_realm")
        return !val.empty() && safe_header_text(val) && val.find('"') == std::string_view::npos &&
               val.find('\\') == std::string_view::npos &&
               copy_whole(r->auth_realm, sizeof r->auth_realm, val);
    if (key == "auth_pass") {
        // Anything but "yes" stores false, and the next line then refuses what is neither word, so
        // "true" is an error and not a silent no.
        r->auth_pass = val == "yes";
        return val == "yes" || val == "no";
    }
    if (key == "auth")
        return (val.starts_with("http://") || val.starts_with("https://")) &&
               safe_header_text(val) && val.find(' ') == std::string_view::npos &&
               copy_whole(r->auth_url, sizeof r->auth_url, val);
    if (key == "auth_timeout") {
        // One millisecond to ten minutes. 0 is refused, so it cannot be used to mean "no limit".
        const bool ok = http_parse_digits(val, &n) && n >= 1 && n <= 600000;
        r->auth_timeout_ms = static_cast<int32_t>(n);
        return ok;
    }
    if (key == "auth_copy")
        return field_name_list(val) && copy_whole(r->auth_copy, sizeof r->auth_copy, val);
    if (key == "auth_cache") {
        // Up to one day. 0 is accepted here, unlike for auth_timeout=.
        const bool ok = http_parse_digits(val, &n) && n >= 0 && n <= 86400;
        r->auth_cache_s = static_cast<int32_t>(n);
        return ok;
    }
    // The only list in which :method, :path and :host may stand beside header names, hence the
    // true.
    if (key == "auth_cache_key")
        return field_name_list(val, true) &&
               copy_whole(r->auth_cache_key, sizeof r->auth_cache_key, val);
    return false;
}

// check=grpc or check=grpc:SERVICE: the gRPC health protocol (a service name
// of printable bytes, at most 200).
bool grpc_check_text(std::string_view v) {
    // Also asked by config_parse_route about the stored check text, to tell a gRPC check from a
    // path. The two cannot be confused, since a path begins with '/'.
    if (v == "grpc") return true;
    // 5 is the length of "grpc:", so the whole text may have 205 bytes.
    if (!v.starts_with("grpc:") || v.size() > 5 + 200) return false;
    for (char ch : v.substr(5)) {
        const unsigned char u = static_cast<unsigned char>(ch);
        if (u <= 0x20 || u >= 0x7f) return false;
    }
    return true;
}

// One KEY=VALUE item after a route's URL; false when the key is unknown or
// the value out of range.
bool apply_route_item(std::string_view item, config_route_t *r, config_route_headers_t *h) {
    // The split is at the first '=', so a value may contain more: "set_header=X-A:b=c" has the
    // value "X-A:b=c".
    size_t ieq = item.find('=');
    if (ieq == std::string_view::npos) return false;
    std::string_view key = item.substr(0, ieq);
    std::string_view val = item.substr(ieq + 1);
    int64_t n = 0;
    bool ok = false;
    // The timing, fleet and policy parsers are asked first. Each tells whether the key is its own,
    // and if so its verdict is final; only keys that none of them claims reach the chain below. A
    // key added here must not be one they claim.
    if (config_route_timing_item(key, val, r, &ok)) return ok;
    if (config_route_fleet_item(key, val, r, &ok)) return ok;
    // 1 means the key is not a policy key, 0 that it was taken; any other result is a refused
    // value.
    if (const int pr = config_policy_route_item(key, val, r); pr != 1) return pr == 0;
    if (key == "proto") {
        // The backend's protocol: see config_route_t::proto.
        ok = val == "http1" || val == "h2" || val == "auto";
        // 0 is what an entry without proto= holds. A bad word stores it too, but ok is false then
        // and the route is refused. The 2 for h2 is what the check=grpc test in config_parse_route
        // looks for.
        r->proto = val == "http1" ? 1 : val == "h2" ? 2 : val == "auto" ? 3 : 0;
    } else if (key == "h2_conns") {
        // In the numeric items the value is stored whether or not it is in range. That is harmless
        // because ok is the result and config_parse_route gives up on the first false, before
        // apply_route counts the entry.
        ok = http_parse_digits(val, &n) && n >= 1 && n <= 16;
        r->h2_conns = static_cast<uint8_t>(n);
    } else if (key == "weight") {
        ok = http_parse_digits(val, &n) && n >= 1 && n <= 1000;
        r->weight = static_cast<uint32_t>(n);
    } else if (key == "pool") {
        ok = http_parse_digits(val, &n) && n >= 1 && n <= 16;
        r->pool = static_cast<uint32_t>(n);
    } else if (key == "check") {
        // One item serves both kinds of check: a path beginning with '/', or the grpc form. The
        // text is kept as given and told apart later.
        ok = (safe_path_text(val) || grpc_check_text(val)) &&
             copy_whole(r->check_path, sizeof r->check_path, val);
        r->check = ok;
    } else if (key == "interval") {
        // Up to one day in milliseconds. apply_route later compares the value with that of the
        // rule's first entry.
        ok = http_parse_digits(val, &n) && n >= 1 && n <= 86400000;
        r->interval_ms = static_cast<uint32_t>(n);
    } else if (key == "timeout") {
        ok = http_parse_digits(val, &n) && n >= 1 && n <= 3600000;
        r->timeout_ms = static_cast<int32_t>(n);
    } else if (key == "retry_after") {
        ok = http_parse_digits(val, &n) && n >= 1 && n <= 86400000;
        r->retry_after_ms = static_cast<uint32_t>(n);
    } else if (key == "resolve") {
        ok = http_parse_digits(val, &n) && n >= 1 && n <= 86400;
        r->resolve_s = static_cast<uint32_t>(n);
    } else if (key == "host") {
        // Both words are accepted so that the default can be written out; only "client" sets the
        // flag. The yes/no style items below work the same way.
        ok = val == "client" || val == "backend";
        r->host_client = val == "client";
    } else if (key == "encoded_slash") {
        ok = val == "pass" || val == "refuse";
        r->encoded_slash_pass = val == "pass";
    } else if (key == "strip") {
        ok = val == "yes" || val == "no";
        r->keep_prefix = val == "no";
    } else if (key == "max_body") {
        // 0 is accepted, and the upper end is 2^40 bytes, 1 TiB.
        ok = http_parse_digits(val, &n) && n >= 0 && n <= (int64_t{1} << 40);
        r->max_body = n;
    } else if (key == "set_header" || key == "remove_header") {
        const bool set = key == "set_header";
        config_header_t *list = set ? h->set_header : h->remove_header;
        int *count = set ? &h->set_header_count : &h->remove_header_count;
        // The order of the two tests matters: add_route_header raises the count only on success,
        // so list[*count - 1] is the header just added. After a failure the count may be 0, and &&
        // keeps the index from becoming -1.
        ok = add_route_header(val, set, list, count) && !relay_field(list[*count - 1].name);
    } else if (key == "answer_header") {
        ok = add_route_header(val, true, h->answer_header, &h->answer_header_count) &&
             !answer_framing_field(h->answer_header[h->answer_header_count - 1].name);
    } else if (key == "compress") {
        // Cleared first, so a second compress= item replaces the codings of the first and does not
        // add to them.
        r->compress_codings = 0;
        ok = val == "off" || val == "on";
        // Runs only when the value is neither "off" nor "on". "br+gzip" sets two bits and ends
        // with ok true; "br+" leaves rest empty after the '+', so ok stays false and the item is
        // refused.
        for (std::string_view rest = val; !ok && !rest.empty();) {
            const size_t plus = rest.find('+');
            if (!config_compress_coding(rest.substr(0, plus), &r->compress_codings)) break;
            if (plus == std::string_view::npos) ok = true;
            rest = plus == std::string_view::npos ? std::string_view{} : rest.substr(plus + 1);
        }
        // 1 is off and 2 is on, leaving 0 for an entry that does not say. "on" leaves
        // compress_codings at 0, while a list of names sets their bits.
        r->compress = val == "off" ? 1 : 2;
    } else if (key == "underscores") {
        ok = val == "pass" || val == "drop";
        r->underscores_pass = val == "pass";
    } else if (key == "upgrade") {
        ok = add_upgrades(val, r);
    } else if (key.starts_with("auth")) {
        ok = apply_auth_item(key, val, r);
    } else if (key == "redirect") {
        const size_t colon = val.find(':');
        ok = colon != std::string_view::npos &&
             http_parse_digits(val.substr(0, colon), &n) &&
             (n == 301 || n == 302 || n == 303 || n == 307 || n == 308);
        // Left empty when the code was bad, so the substr is not taken from a missing colon.
        const std::string_view url = ok ? val.substr(colon + 1) : std::string_view{};
        ok = ok && !url.empty() && safe_header_text(url) &&
             url.find(' ') == std::string_view::npos &&
             copy_whole(r->redirect_url, sizeof r->redirect_url, url);
        r->redirect_code = static_cast<int>(n);
    }
    return ok;
}

// The option being applied, for the message of a value it refuses.
struct Applying {
    // The strings are the caller's and are only borrowed while one option is applied; err has room
    // for cap bytes.
    const char *name;
    const char *value;
    char *err;
    size_t cap;

    // Returns the error code so that a refusing function can write the message and leave in one
    // statement. what describes the values that are accepted.
    int bad(const char *what) const {
        char shown[256];
        // The value comes from the user and goes into a message, so an escaped copy is shown,
        // bounded by the 256 bytes of shown.
        log_escape(value, shown, sizeof shown);
        errbuf_set(err, cap, "bad value for '--%s': '%s' (%s)", name, shown, what);
        return CONFIG_ARGS_ERROR;
    }
};

// Options that set one int within a range.
struct IntOption {
    // The field is a pointer to a member, so one function can set any int of the options. hi has
    // to fit an int, because apply_int narrows after the range test.
    std::string_view name;
    int config_options_t::*field;
    int64_t lo, hi;
    const char *what;
};

constexpr const char kMilliseconds[] = "milliseconds, 1..86400000";

// config_apply_option searches this table before its own branches, so a name listed here needs no
// branch there, and one added there would not be reached. Options with 64-bit fields, such as
// max-body, cannot be listed. The last text is what the error message shows; keep it in step with
// lo and hi.
constexpr IntOption kIntOptions[] = {
    {"workers", &config_options_t::workers, 1, 1024, "1..1024"},
    {"max-connections", &config_options_t::max_connections, 1, 1000000, "1..1000000"},
    {"header-timeout", &config_options_t::header_timeout_ms, 1, 86400000, kMilliseconds},
    {"keepalive-timeout", &config_options_t::keepalive_timeout_ms, 1, 86400000, kMilliseconds},
    {"drain-timeout", &config_options_t::drain_timeout_ms, 1, 86400000, kMilliseconds},
    {"connect-timeout", &config_options_t::connect_timeout_ms, 1, 86400000, kMilliseconds},
    {"io-timeout", &config_options_t::io_timeout_ms, 1, 86400000, kMilliseconds},
    {"limit-store-timeout", &config_options_t::limit_store_timeout_ms, 1, 10000, "1..10000"},
    {"backend-keepalive", &config_options_t::backend_keepalive, 0, 4096, "0..4096"},
    {"max-header-size", &config_options_t::max_header_size, 4096, 1048576, "4096..1048576"},
    {"hsts", &config_options_t::hsts_seconds, 0, 2000000000, "seconds, 0..2000000000"},
    {"tunnel-idle-timeout", &config_options_t::tunnel_idle_timeout_ms, 1, 86400000 * 7,
     kMilliseconds},
    {"h2-max-streams", &config_options_t::h2_max_streams, 1, 10000, "1..10000"},
    {"h2-max-header-list", &config_options_t::h2_max_header_list, 1024, 16777216,
     "1024..16777216"},
    {"h2-stream-window", &config_options_t::h2_stream_window, 1024, 2147483647,
     "1024..2147483647"},
    {"h2-conn-window", &config_options_t::h2_conn_window, 65535, 2147483647,
     "65535..2147483647"},
    {"max-connections-per-client", &config_options_t::max_connections_per_client, 0, 1000000,
     "0..1000000"},
    {"rate-keys", &config_options_t::rate_keys, 64, 100000000, "64..100000000"},
};

int apply_int(config_options_t *o, const IntOption &io, const Applying &a) {
    int64_t v = 0;
    // A refused value leaves the field as it was, the default or what an earlier option set.
    if (!parse_int_range(a.value, io.lo, io.hi, &v)) return a.bad(io.what);
    o->*io.field = static_cast<int>(v);
    return CONFIG_ARGS_OK;
}

// ADDR[/BITS] with an IPv4 or IPv6 address.
bool network_ok(std::string_view text) {
    const size_t slash = text.find('/');
    const std::string addr(text.substr(0, slash));
    // 16 bytes hold either address form. The bytes are not used further; only whether inet_pton
    // accepts the text matters.
    unsigned char bytes[16];
    int max_bits;
    if (inet_pton(AF_INET, addr.c_str(), bytes) == 1) {
        max_bits = 32;
    } else if (inet_pton(AF_INET6, addr.c_str(), bytes) == 1) {
        max_bits = 128;
    } else {
        return false;
    }
    // An address without a slash stands for itself and needs no length.
    if (slash == std::string_view::npos) return true;
    int64_t bits = 0;
    return http_parse_digits(text.substr(slash + 1), &bits) && bits <= max_bits;
}

int apply_trusted(config_options_t *o, const Applying &a) {
    // Networks are added to those already there, so the option may be repeated. An empty item
    // between commas fails network_ok, but a comma at the very end leaves rest empty and simply
    // ends the loop.
    for (std::string_view rest = a.value; !rest.empty();) {
        const size_t comma = rest.find(',');
        const std::string_view item = http_trim_blanks(rest.substr(0, comma));
        if (!network_ok(item)) return a.bad("networks such as 10.0.0.0/8,::1");
        if (o->trusted_count >= CONFIG_MAX_TRUSTED) return a.bad("at most 32 networks");
        // The text is stored as written, without surrounding blanks, not the parsed address. The
        // count goes up only after the copy, so a refused item is not counted.
        if (!copy_whole(o->trusted[o->trusted_count], sizeof o->trusted[0], item))
            return a.bad("networks such as 10.0.0.0/8,::1");
        o->trusted_count++;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return CONFIG_ARGS_OK;
}

int apply_listen(config_options_t *o, const Applying &a) {
    std::string_view value = a.value;
    bool tls = false, h2c = false;
    // More than 4 bytes are required, so a bare ",tls" is not taken for a suffix with nothing
    // before it and goes on to the address check as it stands. Only one suffix is removed:
    // ",h2c,tls" leaves an address ending in ",h2c".
    if (value.size() > 4 && value.substr(value.size() - 4) == ",tls") {
        // A gateway-only form of an option both programs have, so the table's flag cannot express
        // it and it is tested here.
        if (!o->gateway) return a.bad("tarvel-http serves plain HTTP only");
        tls = true;
        value.remove_suffix(4);
    } else if (value.size() > 4 && value.substr(value.size() - 4) == ",h2c") {
        if (!o->gateway) return a.bad("tarvel-http serves HTTP/1.1 only");
        h2c = true;
        value.remove_suffix(4);
    }
    // The address is now a view that may stop before the suffix, and engine_split_listen takes a
    // terminated string, so it needs a copy of its own.
    const std::string addr(value);
    std::string_view host;
    uint16_t port;
    bool v6;
    // Called for its verdict only; host, port and v6 are dropped and the text is what gets stored.
    if (!engine_split_listen(addr.c_str(), &host, &port, &v6))
        return a.bad(o->gateway ? "expected HOST:PORT or [ADDR]:PORT, with ,tls for HTTPS or ,h2c"
                                : "expected HOST:PORT or [ADDR]:PORT");
    if (o->listen_count >= CONFIG_MAX_LISTEN) return a.bad("too many listen addresses (16)");
    if (!copy_whole(o->listen[o->listen_count], sizeof o->listen[0], addr))
        return a.bad("too long");
    // The three arrays run in parallel: the flags belong to the address at the same index. The
    // count is raised last, once all of them are filled.
    o->listen_tls[o->listen_count] = tls;
    o->listen_h2c[o->listen_count] = h2c;
    o->listen_count++;
    return CONFIG_ARGS_OK;
}

int apply_tls_cert(config_options_t *o, const Applying &a) {
    const std::string_view v = a.value;
    const size_t comma = v.find(',');
    // Both names must be there. The split is at the first comma, so the key's name may contain one
    // and the certificate's may not.
    if (comma == std::string_view::npos || comma == 0 || comma + 1 == v.size())
        return a.bad("CERT.pem,KEY.pem");
    if (o->tls_cert_count >= CONFIG_MAX_CERTS) return a.bad("at most 16 certificates");
    const int i = o->tls_cert_count;
    // Certificate and key share an index. If the key is too long, the certificate has already been
    // copied, but the slot stays uncounted.
    if (!copy_whole(o->tls_cert[i], sizeof o->tls_cert[i], v.substr(0, comma)) ||
        !copy_whole(o->tls_key[i], sizeof o->tls_key[i], v.substr(comma + 1)))
        return a.bad("too long");
    o->tls_cert_count++;
    return CONFIG_ARGS_OK;
}

// Whether two entries name one rule: the same host and prefix.
bool same_rule(const config_route_t &a, const config_route_t &b) {
    // A route without a host has the empty string there, so it matches only others without one.
    // Hosts compare by strcmp because config_host_name has stored them in lower case; prefixes
    // keep their case.
    return std::strcmp(a.prefix, b.prefix) == 0 && std::strcmp(a.host, b.host) == 0;
}

// Parses the entry straight into the first free slot of routes, then checks it against the earlier
// entries of the same rule. The slot becomes part of the list only when route_count is raised at
// the end, so every refusal before that leaves the list as it was.
int apply_route(config_options_t *o, const Applying &a) {
    if (o->route_count >= CONFIG_MAX_ROUTES) return a.bad("too many routes (1024)");
    config_route_t &r = o->routes[o->route_count];
    // The headers are gathered apart from the entry and moved to the shared pool at the end, so an
    // entry itself holds only counts and a start index.
    config_route_headers_t h;
    // The message is already in err, so it is passed on without going through bad().
    if (config_parse_route(a.value, &r, &h, a.err, a.cap) != CONFIG_ARGS_OK)
        return CONFIG_ARGS_ERROR;
    // The proxy's limit on one rule, checked here so that a refused route
    // stops start-up before anything runs.
    int same = 0;
    // Counts the earlier entries only, so with 8 of them the new one would be the ninth.
    for (int i = 0; i < o->route_count; i++) same += same_rule(o->routes[i], r);
    if (same >= kMaxRuleBackends) return a.bad("at most 8 backends for one prefix");
    // One checker pass covers a rule's backends, paced by the first one's
    // interval: a later backend cannot ask for another.
    for (int i = 0; i < o->route_count && r.interval_ms != 0; i++) {
        // The loop runs only when the new entry gives an interval, and it ends at the first entry
        // of the same rule, by break or by the error. Entries in between are not asked, since they
        // passed this same test.
        const config_route_t &first = o->routes[i];
        if (!same_rule(first, r)) continue;
        // If the rule's first entry gave no interval, 5000 is in force: a second backend with
        // interval=5000 is accepted, one with interval=2000 is refused.
        const uint32_t in_force = first.interval_ms ? first.interval_ms : kCheckIntervalDefaultMs;
        if (r.interval_ms == in_force) break;
        // Sized for the fixed words together with a host and a prefix; snprintf cuts the text if
        // it should still be longer.
        char what[700];
        std::snprintf(what, sizeof what,
                      "interval=%u, but the rule's first backend sets the rule's interval: %u ms "
                      "for %s%s",
                      r.interval_ms, in_force, r.host, r.prefix);
        return a.bad(what);
    }
    // A rule's upgrade protocols come from all its entries: 4 at most, and
    // "none" beside none of them.
    const char *names[CONFIG_ROUTE_UPGRADES + 1];
    // names holds pointers into the new entry and the stored ones; nothing is copied, and they are
    // used only within this call.
    int upgrades = 0;
    bool none = r.upgrade_none, many = false;
    auto add_names = [&](const config_route_t &e) {
        for (int k = 0; k < e.upgrade_count; k++) {
            bool again = false;
            for (int m = 0; m < upgrades; m++) again = again || std::strcmp(names[m], e.upgrade[k]) == 0;
            if (again) continue;
            // Only a name not yet seen gets here. When the array is full it sets many and is not
            // stored, so a fifth different protocol is reported while repeats cost nothing.
            if (upgrades == CONFIG_ROUTE_UPGRADES) many = true;
            else names[upgrades++] = e.upgrade[k];
        }
    };
    // The new entry goes first, then the earlier ones of its rule, so names ends up holding the
    // union for the whole rule.
    add_names(r);
    for (int i = 0; i < o->route_count; i++) {
        if (!same_rule(o->routes[i], r)) continue;
        none = none || o->routes[i].upgrade_none;
        add_names(o->routes[i]);
    }
    if (many) return a.bad("at most 4 upgrade= protocols for one prefix");
    // Catches a mix spread over two entries, in either order. Within one entry add_upgrades has
    // refused it already.
    if (none && upgrades > 0) return a.bad("upgrade=none beside upgrade=NAME for one prefix");
    // A rule's headers come from all its entries: 8 of each kind at most.
    int sets = h.set_header_count, removes = h.remove_header_count,
        answers = h.answer_header_count;
    // The new entry's counts are the start, and those of the rule's earlier entries are added.
    // Five set_header= items on one backend and four on another make 9 and are refused, though
    // each entry alone is within the limit.
    for (int i = 0; i < o->route_count; i++) {
        const config_route_t &e = o->routes[i];
        if (!same_rule(e, r)) continue;
        sets += e.set_header_count;
        removes += e.remove_header_count;
        answers += e.answer_header_count;
    }
    if (sets > CONFIG_ROUTE_HEADERS || removes > CONFIG_ROUTE_HEADERS ||
        answers > CONFIG_ROUTE_HEADERS)
        return a.bad("at most 8 set_header=, 8 remove_header= and 8 answer_header= for one prefix");
    // A second limit, on the pool shared by all routes. It is tested before anything is copied, so
    // the writes below stay inside route_headers.
    const int items = h.set_header_count + h.remove_header_count + h.answer_header_count;
    if (o->route_header_count + items > CONFIG_MAX_ROUTE_HEADERS)
        return a.bad("at most 512 header items in all routes");
    // The entry's headers lie together from here in the order set, remove, answer.
    // config_route_header_items computes its positions from that order, so the three loops must
    // not be swapped without changing it.
    r.header_first = o->route_header_count;
    config_header_t *pool = o->route_headers + o->route_header_count;
    for (int i = 0; i < h.set_header_count; i++) *pool++ = h.set_header[i];
    for (int i = 0; i < h.remove_header_count; i++) *pool++ = h.remove_header[i];
    for (int i = 0; i < h.answer_header_count; i++) *pool++ = h.answer_header[i];
    o->route_header_count += items;
    // Raised last: from here on the entry counts for later routes of the same rule.
    o->route_count++;
    return CONFIG_ARGS_OK;
}

// --root DIR, or --root HOST=DIR (gateway only) for the requests of HOST.
int apply_root(config_options_t *o, const Applying &a) {
    std::string_view v = a.value;
    const size_t eq = v.find('=');
    const size_t slash = v.find('/');
    // Decides between the two forms. A '/' before the '=' means the '=' belongs to a directory
    // name, as in "/srv/a=b"; "example.com=/srv/a" has its '=' first and names a host. With no
    // slash at all, slash is npos and so not less than eq. The static server takes the text as a
    // directory in every case.
    if (!o->gateway || eq == std::string_view::npos || eq == 0 || slash < eq) {
        if (v.empty() || !copy_whole(o->root, sizeof o->root, v)) return a.bad("a directory");
        return CONFIG_ARGS_OK;
    }
    char host[256];
    // host receives the name in lower case, so the search below finds a host given earlier in
    // another spelling.
    if (!config_host_name(v.data(), eq, host, sizeof host))
        return a.bad("DIR or HOST=DIR, HOST a host name without a port");
    int i = 0;
    while (i < o->host_root_count && std::strcmp(o->host_root_host[i], host) != 0) i++;
    // i gets this far only if the host was not found and the table is full. Giving a known host
    // another directory still works then.
    if (i == CONFIG_MAX_HOST_ROOTS) return a.bad("at most 32 roots for hosts");
    // Writes to the row found or to the first free one, so for a known host the later directory
    // replaces the earlier.
    if (eq + 1 == v.size() ||
        !copy_whole(o->host_root_dir[i], sizeof o->host_root_dir[i], v.substr(eq + 1)))
        return a.bad("HOST=DIR with a directory");
    std::memcpy(o->host_root_host[i], host, sizeof host);
    // A new host is counted only after both its directory and its name are in place.
    if (i == o->host_root_count) o->host_root_count++;
    return CONFIG_ARGS_OK;
}

int apply_log_level(config_options_t *o, const Applying &a) {
    // The names must match exactly and in lower case; the level is left as it was when none does.
    std::string_view l = a.value;
    if (l == "error")
        o->log_level = LOG_LEVEL_ERROR;
    else if (l == "warn")
        o->log_level = LOG_LEVEL_WARN;
    else if (l == "info")
        o->log_level = LOG_LEVEL_INFO;
    else if (l == "debug")
        o->log_level = LOG_LEVEL_DEBUG;
    else
        return a.bad("error, warn, info or debug");
    return CONFIG_ARGS_OK;
}

}  // namespace

// Gives the parser of a route's auth items to other files, in the form 0 for taken and -1 for
// refused. An unknown key is -1 too; there is no separate result for a key that is not an auth
// one.
int config_auth_route_item(std::string_view key, std::string_view val, config_route_t *r) {
    return apply_auth_item(key, val, r) ? 0 : -1;
}

// The name for messages and --help, chosen by the gateway flag, which config_defaults sets; call
// that first.
const char *config_program_name(const config_options_t *o) {
    return o->gateway ? "tarvel-gateway" : "tarvel-http";
}

// Has to run before any option is applied, since the lists grow from counts that are zeroed here
// and values not given keep what is set here.
void config_defaults(config_options_t *o, bool gateway) {
    // Everything but the route entries, which are filled one by one as they
    // are given (and only those below route_count are read): a program
    // without routes never touches their pages.
    constexpr size_t kRoutesAt = offsetof(config_options_t, routes);
    constexpr size_t kRoutesEnd = kRoutesAt + sizeof o->routes;
    // Clears the bytes before routes, and the next line those after it. The entries between keep
    // whatever they held; config_parse_route resets each one before filling it. The struct is
    // cleared as plain bytes, so it must not gain members with constructors.
    std::memset(static_cast<void *>(o), 0, kRoutesAt);
    std::memset(reinterpret_cast<char *>(o) + kRoutesEnd, 0, sizeof *o - kRoutesEnd);
    o->gateway = gateway;
    // Only the static server gets a default directory. The gateway's root stays empty, so it
    // serves no files unless told to.
    if (!gateway) std::strcpy(o->root, ".");
    o->workers = 0;
    o->max_connections = CONFIG_DEFAULT_MAX_CONNECTIONS;
    o->header_timeout_ms = CONFIG_DEFAULT_HEADER_TIMEOUT_MS;
    o->keepalive_timeout_ms = CONFIG_DEFAULT_KEEPALIVE_TIMEOUT_MS;
    o->max_body = CONFIG_DEFAULT_MAX_BODY;
    o->drain_timeout_ms = CONFIG_DEFAULT_DRAIN_TIMEOUT_MS;
    o->log_level = LOG_LEVEL_INFO;
    o->access_log = true;
    o->connect_timeout_ms = CONFIG_DEFAULT_CONNECT_TIMEOUT_MS;
    o->limit_store_timeout_ms = 50;
    o->io_timeout_ms = CONFIG_DEFAULT_IO_TIMEOUT_MS;
    o->backend_keepalive = CONFIG_DEFAULT_BACKEND_KEEPALIVE;
    o->max_header_size = CONFIG_DEFAULT_MAX_HEADER_SIZE;
    o->tunnel_idle_timeout_ms = CONFIG_DEFAULT_TUNNEL_IDLE_TIMEOUT_MS;
    // Stored as 12 for TLS 1.2 and 13 for 1.3, the same numbers --tls-min sets.
    o->tls_min = 12;
    o->h2_max_streams = CONFIG_DEFAULT_H2_MAX_STREAMS;
    o->h2_max_header_list = CONFIG_DEFAULT_H2_MAX_HEADER_LIST;
    o->h2_stream_window = CONFIG_DEFAULT_H2_STREAM_WINDOW;
    o->h2_conn_window = CONFIG_DEFAULT_H2_CONN_WINDOW;
    o->rate_keys = CONFIG_DEFAULT_RATE_KEYS;
    // The index is the coding's number, as config_compress_levels uses it. These must be set
    // before --compress-level is applied, because a list that names one coding keeps the others.
    o->compress_level[1] = 5;  // gzip
    o->compress_level[2] = 4;  // br
    o->compress_level[3] = 3;  // zstd
    o->compress_min_length = 1024;
    // 64 shifted by 20 is 67108864 bytes, the default --help states. The shift is done in 64 bits,
    // like the field.
    o->compress_cache = int64_t{64} << 20;
    std::strcpy(o->acme_ca, CONFIG_DEFAULT_ACME_CA);
    std::strcpy(o->acme_dir, CONFIG_DEFAULT_ACME_DIR);
}

// Checks a host name of len bytes, which need not be terminated, and writes it in lower case with
// a terminator. A port, an address in brackets or an empty name is refused. out is written only
// after all checks have passed.
bool config_host_name(const char *text, size_t len, char *out, size_t cap) {
    std::string_view h(text, len);
    // The dot of a fully qualified name is dropped, so "example.com." and "example.com" are stored
    // alike. Only one is removed; a second fails as an empty label.
    if (!h.empty() && h.back() == '.') h.remove_suffix(1);
    // "*." is allowed only at the front, and the labels after it are checked like any other name.
    // A bare "*" is refused, since '*' is not a label byte.
    std::string_view labels = h.starts_with("*.") ? h.substr(2) : h;
    // 253 is the longest a DNS name may be in text form and is counted without the "*."; the room
    // in out is counted with it.
    if (labels.empty() || labels.size() > 253 || h.size() >= cap) return false;
    size_t label = 0;
    for (char ch : labels) {
        const bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                           (ch >= '0' && ch <= '9');
        if (ch == '.') {
            // label counts the bytes since the last dot, so 0 at a dot means a leading dot or two
            // in a row.
            if (label == 0) return false;
            label = 0;
        } else if (alnum || ch == '-' || ch == '_') {
            // DNS allows 63 bytes in a label. The underscore is accepted beside the hyphen,
            // although strict host names have none.
            if (++label > 63) return false;
        } else {
            return false;
        }
    }
    // The loop tests a label only when its dot comes, so the last one is tested here.
    if (label == 0) return false;
    for (size_t i = 0; i < h.size(); i++)
        out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(h[i])));
    out[h.size()] = '\0';
    return true;
}

const config_header_t *config_route_header_items(const config_options_t *o,
                                                 const config_route_t *r, int kind, int *count) {
    // The three kinds lie one after another from header_first: kind 0 set, 1 remove, 2 answer, as
    // apply_route stored them. With header_first 5, two sets and one remove, the answers begin at
    // 8. The pointer goes into o's pool; when the count is 0 it must not be read.
    int first = r->header_first;
    if (kind > 0) first += r->set_header_count;
    if (kind > 1) first += r->remove_header_count;
    *count = kind == 0 ? r->set_header_count
                       : kind == 1 ? r->remove_header_count : r->answer_header_count;
    return o->route_headers + first;
}

int config_parse_route(const char *text, config_route_t *r, config_route_headers_t *h, char *err,
                       size_t cap) {
    *r = config_route_t{};
    *h = config_route_headers_t{};
    // Null is treated as an empty text and refused just below, so the later messages can print
    // text without asking again.
    std::string_view s = text ? text : "";
    // The first '=' ends the prefix, so a prefix cannot contain one. Those further on belong to
    // the URL or the items. The test of eq for 0 also makes prefix[0] valid.
    size_t eq = s.find('=');
    if (eq == std::string_view::npos || eq == 0) {
        errbuf_set(err, cap, "bad route '%s': expected [HOST]PREFIX=URL", text ? text : "");
        return CONFIG_ARGS_ERROR;
    }
    std::string_view prefix = s.substr(0, eq);
    // A prefix may begin with the host whose requests it takes.
    if (prefix[0] != '/') {
        // "shop.example.com/api/" is split at the first slash into the host and the prefix
        // "/api/", and the slash stays with the prefix. Without a slash there would be no prefix
        // left, so that is refused.
        const size_t slash = prefix.find('/');
        if (slash == std::string_view::npos ||
            !config_host_name(prefix.data(), slash, r->host, sizeof r->host)) {
            errbuf_set(err, cap,
                       "bad route '%s': the prefix must begin with '/' or with a host name and '/' "
                       "(no port)",
                       text);
            return CONFIG_ARGS_ERROR;
        }
        prefix.remove_prefix(slash);
    }
    // Also catches blanks and control bytes in the prefix, and one too long for its field.
    if (!safe_path_text(prefix) || !copy_whole(r->prefix, sizeof r->prefix, prefix)) {
        errbuf_set(err, cap, "bad route '%s': the prefix must begin with '/' (at most 255 bytes)",
                   text);
        return CONFIG_ARGS_ERROR;
    }
    std::string_view rest = s.substr(eq + 1);
    size_t comma = rest.find(',');
    // The URL ends at the first comma, so a backend path cannot contain one; what follows is read
    // as items.
    std::string_view url = rest.substr(0, comma);
    const char *problem = route_url_problem(url);
    // The parts are checked before the whole is copied, so the message names the most exact reason
    // there is.
    if (!problem && !copy_whole(r->url, sizeof r->url, url)) problem = "the backend is too long";
    if (problem) {
        errbuf_set(err, cap, "bad route '%s': %s", text, problem);
        return CONFIG_ARGS_ERROR;
    }
    bool codings = false;  // compress=br,gzip: the codings go on after the comma
    while (comma != std::string_view::npos) {
        // comma counts from the start of rest, so it is used to cut rest before the next one is
        // looked for. A trailing comma leaves an empty item, which apply_route_item refuses for
        // want of an '='.
        rest.remove_prefix(comma + 1);
        comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        // In "compress=br,gzip,weight=2" the item "gzip" has no '=' and follows a list of codings,
        // so it is added to the set. The continue skips the assignment at the end of the loop,
        // which keeps codings true for a further name. "weight=2" has an '=' and goes the usual
        // way.
        if (codings && item.find('=') == std::string_view::npos &&
            config_compress_coding(item, &r->compress_codings))
            continue;
        if (!apply_route_item(item, r, h)) {
            // The item is a view into the middle of text, and the message needs a terminated
            // string.
            std::string it(item);
            errbuf_set(err, cap,
                       "bad route '%s': bad item '%s' (proto=http1|h2|auto, h2_conns=1..16, "
                       "weight=1..1000, pool=1..16, check=/PATH|grpc[:SERVICE], interval=MS, "
                       "timeout=MS, retry_after=MS, resolve=SECONDS, "
                       "host=client|backend, encoded_slash=pass|refuse, strip=yes|no, "
                       "max_body=BYTES, set_header=NAME:VALUE, remove_header=NAME, "
                       "answer_header=NAME:VALUE, redirect=CODE:URL, upgrade=NAME[+NAME]|none "
                       "(not h2c), underscores=pass|drop, compress=off|on|CODING[+CODING], "
                       "auth_basic=FILE, auth_realm=TEXT, "
                       "auth_pass=yes|no, auth=URL, auth_timeout=MS, auth_copy=NAME|NAME, "
                       "auth_cache=SECONDS, auth_cache_key=NAME|:method|:path|:host, "
                       "connect_timeout=MS, read_timeout=MS, "
                       "send_timeout=MS, deadline=MS, retries=0..8, "
                       "retry_on=connect|timeout|502|503|504, fleet_rate=N/s|N/m, fleet_burst=N, "
                       "fleet_key=header:NAME|cookie:NAME|route, "
                       "allow=CIDR|..., deny=CIDR|..., rate=N/s|N/m, burst=N, "
                       "rate_key=header:NAME|cookie:NAME|route, rate_delay=on|off)",
                       text, it.c_str());
            return CONFIG_ARGS_ERROR;
        }
        // "compress=on" and "compress=off" leave the set at 0, so a bare name after them is an
        // error and not a continuation.
        codings = item.starts_with("compress=") && r->compress_codings != 0;
    }
    if (r->check && grpc_check_text(r->check_path) && !url.starts_with("h2c://") && r->proto != 2) {
        errbuf_set(err, cap,
                   "bad route '%s': check=grpc needs an HTTP/2 backend (h2c:// or proto=h2)", text);
        return CONFIG_ARGS_ERROR;
    }
    // The entry repeats the counts because h belongs to the caller and does not outlive the
    // parsing; together with header_first they find the headers in the pool.
    r->set_header_count = h->set_header_count;
    r->remove_header_count = h->remove_header_count;
    r->answer_header_count = h->answer_header_count;
    return CONFIG_ARGS_OK;
}

// Applies one option, from the command line or from a file, in the form name without dashes and
// value or null. Settings with one value are overwritten, list options add an entry. On failure
// the message is in err.
int config_apply_option(config_options_t *o, const char *name, const char *value, char *err,
                        size_t cap) {
    const OptionDef *def = find_option(name, o->gateway);
    // These three act on the program run, not on the options, and config_parse_args deals with
    // them itself. They are in the table for --help, so they are turned away here by name.
    if (!def || std::strcmp(name, "help") == 0 || std::strcmp(name, "version") == 0 ||
        std::strcmp(name, "config") == 0) {
        errbuf_set(err, cap, "unknown option '--%s'", name);
        return CONFIG_ARGS_ERROR;
    }
    if (def->arg && !value) {
        errbuf_set(err, cap, "option '--%s' needs a value (%s)", name, def->arg);
        return CONFIG_ARGS_ERROR;
    }
    // After these two tests value is non-null exactly when the option takes one. The branches
    // below rely on that and read it without asking.
    if (!def->arg && value) {
        errbuf_set(err, cap, "option '--%s' takes no value", name);
        return CONFIG_ARGS_ERROR;
    }
    const Applying a{name, value, err, cap};
    std::string_view n = name;
    // The table comes before the branches, so plain numbers are settled here and the chain below
    // is left with the rest.
    for (const IntOption &io : kIntOptions)
        if (n == io.name) return apply_int(o, io, a);
    if (n == "listen") return apply_listen(o, a);
    if (n == "trust-forwarded") return apply_trusted(o, a);
    if (n == "tls-cert") return apply_tls_cert(o, a);
    if (n == "tls-min") {
        if (std::strcmp(value, "1.2") != 0 && std::strcmp(value, "1.3") != 0)
            return a.bad("1.2 or 1.3");
        // The text is one of the two words by now, so what is not "1.3" is "1.2".
        o->tls_min = std::strcmp(value, "1.3") == 0 ? 13 : 12;
        return CONFIG_ARGS_OK;
    }
    if (n == "tls-client-ca") {
        if (!*value || !copy_whole(o->tls_client_ca, sizeof o->tls_client_ca, value))
            return a.bad("a PEM file of CA certificates");
        return CONFIG_ARGS_OK;
    }
    if (n == "pid-file") {
        if (!*value || !copy_whole(o->pid_file, sizeof o->pid_file, value)) return a.bad("a file");
        return CONFIG_ARGS_OK;
    }
    // A flag can only be switched on; no value reaches this point, and no option takes it back.
    if (n == "check" || n == "reload") {
        (n == "check" ? o->check : o->reload) = true;
        return CONFIG_ARGS_OK;
    }
    if (n == "redirect-https") {
        o->redirect_https = true;
        return CONFIG_ARGS_OK;
    }
    if (n == "no-h2") {
        o->no_h2 = true;
        return CONFIG_ARGS_OK;
    }
    if (n == "request-id" || n == "request-id-answer") {
        (n == "request-id" ? o->request_id : o->request_id_answer) = true;
        return CONFIG_ARGS_OK;
    }
    // 1 means the option is not one of the policy ones and the search goes on. Any other result is
    // final, with err already filled on a refusal.
    if (const int pr = config_apply_policy_option(o, n, value, err, cap); pr != 1) return pr;
    if (n == "route") return apply_route(o, a);
    if (n == "compress") {
        // Checked before it is stored, so a word such as "yes" is an error and not a silent off.
        if (std::strcmp(value, "on") != 0 && std::strcmp(value, "off") != 0) return a.bad("on or off");
        o->compress = std::strcmp(value, "on") == 0;
        return CONFIG_ARGS_OK;
    }
    // The compression parsers only return true or false, so the text that tells the accepted
    // values is given here.
    if (n == "compress-level")
        return config_compress_levels(value, o) ? CONFIG_ARGS_OK
                                                : a.bad("gzip=1..9, br=0..9, zstd=1..19");
    if (n == "compress-types")
        return config_compress_types(value, o) ? CONFIG_ARGS_OK
                                               : a.bad("at most 16 TYPE/SUBTYPE or TYPE/*");
    if (n == "compress-prefer")
        return config_compress_prefer(value, o) ? CONFIG_ARGS_OK
                                                : a.bad("br, zstd, gzip, each once");
    if (n == "acme-email" || n == "acme-ca" || n == "acme-ca-root" || n == "acme-dir") {
        char *field = n == "acme-email" ? o->acme_email
                      : n == "acme-ca"  ? o->acme_ca
                      : n == "acme-dir" ? o->acme_dir
                                        : o->acme_ca_root;
        const size_t room = n == "acme-email" ? sizeof o->acme_email : sizeof o->acme_ca;
        if (!*value || !copy_whole(field, room, value)) return a.bad("a non-empty value");
        return CONFIG_ARGS_OK;
    }
    if (n == "acme-eab-kid" || n == "acme-eab-hmac-key") {
        // What is stored is the text as given; for the MAC key that is the place to read it from,
        // a file or env:NAME, and nothing is read here.
        char *field = n == "acme-eab-kid" ? o->acme_eab_kid : o->acme_eab_key;
        const size_t room = n == "acme-eab-kid" ? sizeof o->acme_eab_kid : sizeof o->acme_eab_key;
        if (!*value || !copy_whole(field, room, value)) return a.bad("a non-empty value");
        return CONFIG_ARGS_OK;
    }
    if (n == "acme-challenge") {
        const std::string_view v(value);
        if (v == "auto") o->acme_challenge = CONFIG_ACME_CHALLENGE_AUTO;
        else if (v == "http-01") o->acme_challenge = CONFIG_ACME_CHALLENGE_HTTP01;
        else if (v == "tls-alpn-01") o->acme_challenge = CONFIG_ACME_CHALLENGE_TLSALPN01;
        else return a.bad("http-01, tls-alpn-01 or auto");
        return CONFIG_ARGS_OK;
    }
    if (n == "acme-domain") {
        if (o->acme_domain_count >= CONFIG_MAX_ACME_DOMAINS) return a.bad("at most 64 names");
        // The name is written straight into the next free slot and counted only if it passes, so a
        // refused one is overwritten by the next.
        char *out = o->acme_domain[o->acme_domain_count];
        // config_host_name accepts a leading "*.", so the wildcard has to be refused on its own,
        // after the copy.
        if (!config_host_name(value, std::strlen(value), out, sizeof o->acme_domain[0]) ||
            out[0] == '*')
            return a.bad("a host name (no wildcard)");
        o->acme_domain_count++;
        return CONFIG_ARGS_OK;
    }
    if (n == "compress-cache") {
        int64_t v = 0;
        // The field has 64 bits, so this cannot go into the int table; the same holds for
        // compress-min-length and max-body. 2^40 is 1 TiB.
        if (!parse_int_range(value, 0, int64_t{1} << 40, &v)) return a.bad("bytes, 0..2^40");
        o->compress_cache = v;
        return CONFIG_ARGS_OK;
    }
    if (n == "compress-min-length") {
        int64_t v = 0;
        if (!parse_int_range(value, 0, int64_t{1} << 40, &v)) return a.bad("bytes, 0..2^40");
        o->compress_min_length = v;
        return CONFIG_ARGS_OK;
    }
    if (n == "admin-listen") {
        std::string_view host;
        uint16_t port;
        bool v6;
        // The address is split only to see whether it is well formed; the text itself is stored.
        // There is one admin listener, so a later value replaces an earlier one.
        if (!engine_split_listen(value, &host, &port, &v6) ||
            !copy_whole(o->admin_listen, sizeof o->admin_listen, value))
            return a.bad("expected HOST:PORT or [ADDR]:PORT");
        return CONFIG_ARGS_OK;
    }
    if (n == "admin-token") {
        const std::string_view v = value;
        // The token is compared as the one word after "Bearer", so blanks and tabs are refused
        // along with the control bytes.
        if (v.empty() || v.find_first_of(" \t") != std::string_view::npos ||
            !safe_header_text(v) || !copy_whole(o->admin_token, sizeof o->admin_token, v))
            return a.bad("one word of at most 255 bytes");
        return CONFIG_ARGS_OK;
    }
    if (n == "admin-token-file") {
        if (!*value || !copy_whole(o->admin_token_file, sizeof o->admin_token_file, value))
            return a.bad("a file");
        return CONFIG_ARGS_OK;
    }
    if (n == "log-level") return apply_log_level(o, a);
    if (n == "root") {
        return apply_root(o, a);
    } else if (n == "max-body") {
        int64_t v = 0;
        if (!parse_int_range(value, 0, INT64_C(1) << 40, &v)) return a.bad("bytes");
        o->max_body = v;
    } else if (n == "no-access-log") {
        o->access_log = false;
    } else if (n == "access-log") {
        // "-" passes as an ordinary text here; it stands for standard output.
        if (!*value || !copy_whole(o->access_log_path, sizeof o->access_log_path, value))
            return a.bad("a file name, or - for standard output");
    } else if (n == "access-log-format") {
        const std::string_view f = value;
        if (f == "combined")
            o->access_log_format = CONFIG_ACCESS_COMBINED;
        else if (f == "json")
            o->access_log_format = CONFIG_ACCESS_JSON;
        else if (f == "tarvel")
            o->access_log_format = CONFIG_ACCESS_TARVEL;
        else
            return a.bad("combined, json or tarvel");
    } else if (n == "error-log") {
        // "-" is refused outright, unlike for --access-log, so that it is not taken for a file of
        // that name.
        if (!*value || std::strcmp(value, "-") == 0 ||
            !copy_whole(o->error_log_path, sizeof o->error_log_path, value))
            return a.bad("a file name");
    } else if (n == "cors-origin") {
        // The value becomes part of an answer head, so control bytes such as CR and LF are
        // refused.
        if (!*value || !safe_header_text(value) ||
            !copy_whole(o->cors_origin, sizeof o->cors_origin, value))
            return a.bad("an origin such as https://example.com");
    } else if (n == "limit-store") {
        if (std::strncmp(value, "redis://", 8) != 0 || !value[8] ||
            !copy_whole(o->limit_store, sizeof o->limit_store, value))
            return a.bad("redis://HOST:PORT[/DB]");
    } else if (n == "status-path") {
        // A '?' would begin a query, which is not part of a path.
        if (!safe_path_text(value) || std::strchr(value, '?') ||
            !copy_whole(o->status_path, sizeof o->status_path, value))
            return a.bad("a path beginning with '/'");
    }
    // The common end of the last chain. A name that is in the table but has no branch also arrives
    // here and is accepted without effect, so a new option needs both.
    return CONFIG_ARGS_OK;
}

// Applies a configuration text line by line through config_apply_option, so files and command line
// obey the same rules. It stops at the first bad line; options from the lines before it stay
// applied. origin is only used in messages.
int config_apply_text(config_options_t *o, const char *text, size_t len, const char *origin,
                      char *err, size_t cap) {
    std::string_view rest(text, len);
    int line_no = 0;
    // config_apply_option writes its message here and not into err, because the final message puts
    // origin and line number before it.
    char msg[1024];
    while (!rest.empty()) {
        line_no++;
        size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        // The rest is cut off before the line is worked on, so the continue for blank lines cannot
        // loop forever. A last line without a newline is handled like the others.
        rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
        // Lets files with CRLF line ends be read; otherwise the CR would become part of the value.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // '#' begins a comment at the start of a line or after a blank.
        for (size_t i = 0; i < line.size(); i++) {
            // A '#' inside a word stays, so "/srv/a#b" is kept whole, while "/srv/a #b" ends
            // before the blank. There is no way to quote a value that needs " #".
            if (line[i] == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
                line = line.substr(0, i);
                break;
            }
        }
        line = http_trim_blanks(line);
        if (line.empty()) continue;
        // The name ends at a blank, a tab or '='. "workers 4", "workers=4" and "workers = 4" all
        // give "workers" and "4": in the last, val is "= 4" until the sign and the blank after it
        // are removed.
        size_t ne = 0;
        while (ne < line.size() && line[ne] != ' ' && line[ne] != '\t' && line[ne] != '=') ne++;
        std::string name(line.substr(0, ne));
        std::string_view val = http_trim_blanks(line.substr(ne));
        // Only one '=' is removed, and only at the front, so a route's own '=' signs are
        // untouched.
        if (!val.empty() && val[0] == '=') val = http_trim_blanks(val.substr(1));
        std::string value(val);
        // Refusing config keeps files from including one another, in a circle perhaps. The others
        // are actions for a single run, not settings.
        if (name == "config" || name == "help" || name == "version" || name == "check" ||
            name == "reload") {
            errbuf_set(err, cap, "%s:%d: '%s' is not allowed in a configuration file", origin,
                       line_no, name.c_str());
            return CONFIG_ARGS_ERROR;
        }
        // An empty value is passed as null: right for a flag, and for an option that takes a value
        // it gives the "needs a value" message. A file therefore cannot set an option to an empty
        // text.
        if (config_apply_option(o, name.c_str(), value.empty() ? nullptr : value.c_str(), msg,
                                sizeof msg) != CONFIG_ARGS_OK) {
            errbuf_set(err, cap, "%s:%d: %s", origin, line_no, msg);
            return CONFIG_ARGS_ERROR;
        }
    }
    return CONFIG_ARGS_OK;
}

namespace {

// Reads the whole file into memory and hands it to config_apply_text, with the path as the origin
// shown in messages.
int apply_config_file(config_options_t *o, const char *path, char *err, size_t cap) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // errno is read right after the failed call, before another one can change it; the read
        // error below is likewise reported before the close.
        errbuf_set(err, cap, "cannot read configuration file '%s': %s", path, strerror(errno));
        return CONFIG_ARGS_ERROR;
    }
    std::string text;
    char chunk[8192];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        // A read interrupted by a signal has delivered nothing and is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            errbuf_set(err, cap, "cannot read configuration file '%s': %s", path, strerror(errno));
            ::close(fd);
            return CONFIG_ARGS_ERROR;
        }
        if (n == 0) break;
        text.append(chunk, static_cast<size_t>(n));
        // Tested after every chunk, so a huge file or an endless device is given up after little
        // more than 1 MiB. Exactly 1048576 bytes are still accepted.
        if (text.size() > (1u << 20)) {
            errbuf_set(err, cap, "configuration file '%s' is larger than 1 MiB", path);
            ::close(fd);
            return CONFIG_ARGS_ERROR;
        }
    }
    ::close(fd);
    return config_apply_text(o, text.data(), text.size(), path, err, cap);
}

// Prints to standard output for the program that opts->gateway names; config_defaults must have
// set it.
void print_help(const config_options_t *opts) {
    const bool gateway = opts->gateway;
    std::printf("Usage: %s [OPTION]...\n", config_program_name(opts));
    if (gateway)
        std::printf(
            "HTTP/1.1 and HTTP/2 gateway: static files, reverse proxy with weighted backends and "
            "health checks.\n\n");
    else
        std::printf("HTTP/1.1 static file server.\n\n");
    if (gateway)
        std::printf(
            "Options of --config files come first, then the command line's: there a\n"
            "single-valued option overrides the file's value, and a repeatable one (--listen,\n"
            "--tls-cert, --trust-forwarded) replaces the file's whole set of it; --route\n"
            "entries are added after the file's.\n\n");
    else
        std::printf(
            "Options of --config files come first, then the command line's: there an option\n"
            "overrides the file's value, and --listen replaces the file's whole set of\n"
            "listeners.\n\n");
    for (const OptionDef &o : std::span(kConfigOptions, kConfigOptionCount)) {
        // Left out rather than marked, since find_option would not know the name in this program
        // either.
        if (o.gateway_only && !gateway) continue;
        std::string left = std::string("  --") + o.name;
        if (o.arg) left += std::string(" ") + o.arg;
        const char *help = o.help;
        // The one text that differs between the programs; the table has null there, so without
        // this printf would be given a null string.
        if (std::strcmp(o.name, "root") == 0)
            help = gateway ? "serve static files from DIR for requests no route matches;\n"
                             "                           default none (such requests get 404);\n"
                             "                           --root HOST=DIR (repeatable) serves HOST's\n"
                             "                           requests from DIR (HOST as in --route)"
                           : "serve static files from DIR; default .";
        // The help column begins at 27. A left part of 26 still leaves one blank before it; a
        // longer one gets a line to itself, and the help starts on the next, after 27 blanks. "
        // --workers N" has 13 bytes and is padded, while the form of --route is far too long.
        if (left.size() > 26) {
            std::printf("%s\n%27s%s\n", left.c_str(), "", help);
        } else {
            std::printf("%-27s%s\n", left.c_str(), help);
        }
    }
    if (opts->help_note) std::printf("\n%s\n", opts->help_note);
}

// A repeatable option on the command line replaces what the files gave of
// it: the files' values go before its first command-line value is applied.
// Routes are joined instead.
void drop_files_set(config_options_t *o, std::string_view name, unsigned *dropped) {
    // counts and kNames run in parallel, and bit i of *dropped belongs to the pair at i. A new
    // repeatable option has to be added to both, and to the bound of the loop.
    int *counts[] = {&o->listen_count, &o->tls_cert_count, &o->trusted_count};
    constexpr std::string_view kNames[] = {"listen", "tls-cert", "trust-forwarded"};
    for (unsigned i = 0; i < 3; i++) {
        // The bit lets the set be emptied once only. With a file that has two listen lines and
        // "--listen A --listen B" on the command line, A empties the file's two, and B is then
        // added beside A.
        if (name != kNames[i] || (*dropped & (1u << i))) continue;
        *dropped |= 1u << i;
        *counts[i] = 0;
    }
}

}  // namespace

// Expects options already filled by config_defaults. Returns CONFIG_ARGS_EXIT when --help or
// --version has printed its text and the program should end without an error.
int config_parse_args(config_options_t *o, int argc, char **argv, char *err, size_t cap) {
    // First pass: recognise every option, run --help/--version, read the
    // configuration files; the second pass applies the rest in order.
    unsigned dropped = 0;  // the repeatable options whose file values are gone
    // Two passes make the command line win wherever --config stands in it: files are applied in
    // the first, the other options in the second. Both passes split the arguments in the same way,
    // or a value could be taken for an option.
    for (int pass = 0; pass < 2; pass++) {
        for (int i = 1; i < argc; i++) {
            std::string_view a = argv[i];
            // A single dash, a bare word and "--" alone are all refused; there are no positional
            // arguments.
            if (!a.starts_with("--") || a.size() == 2) {
                errbuf_set(err, cap, "unexpected argument '%s' (see --help)", argv[i]);
                return CONFIG_ARGS_ERROR;
            }
            std::string name(a.substr(2));
            const char *value = nullptr;
            size_t eq = name.find('=');
            if (eq != std::string::npos) {
                // Points into argv and not into name, which is cut on the next line and goes away
                // at the end of the round. "--workers=4" has its '=' at 7 in name, so the value
                // begins at byte 10 of the argument.
                value = argv[i] + 2 + eq + 1;
                name.resize(eq);
            }
            // In the first pass this also finds a misspelt option before any command-line setting
            // is applied.
            const OptionDef *def = find_option(name, o->gateway);
            if (!def) {
                errbuf_set(err, cap, "unknown option '--%s' (see --help)", name.c_str());
                return CONFIG_ARGS_ERROR;
            }
            // Only an option that takes a value looks at the next argument. A value given to a
            // flag with '=' is not noticed here; config_apply_option refuses it in the second
            // pass.
            if (def->arg && !value) {
                if (i + 1 >= argc) {
                    errbuf_set(err, cap, "option '--%s' needs a value (%s)", name.c_str(),
                               def->arg);
                    return CONFIG_ARGS_ERROR;
                }
                // The next argument is taken whatever it looks like, so "--root --workers" makes
                // "--workers" the directory. Raising i keeps it from being read as an option.
                value = argv[++i];
            }
            if (pass == 0) {
                // Handled in the order of the arguments: a --config before --help is read first,
                // and an error in it is reported instead of the help.
                if (name == "help") {
                    print_help(o);
                    return CONFIG_ARGS_EXIT;
                }
                if (name == "version") {
                    std::printf("%s %s\n", config_program_name(o), CONFIG_VERSION);
                    return CONFIG_ARGS_EXIT;
                }
                // Several --config options are applied in their order, each on top of the one
                // before. Lists from the files add up, because drop_files_set runs only for the
                // command line.
                if (name == "config" && apply_config_file(o, value, err, cap) != CONFIG_ARGS_OK)
                    return CONFIG_ARGS_ERROR;
            } else if (name != "config") {
                // Must come before the option is applied, or the value just added would be emptied
                // along with the files' ones.
                drop_files_set(o, name, &dropped);
                if (config_apply_option(o, name.c_str(), value, err, cap) != CONFIG_ARGS_OK)
                    return CONFIG_ARGS_ERROR;
            }
        }
    }
    return CONFIG_ARGS_OK;
}
