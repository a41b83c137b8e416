// The traffic policy's options: see policy_options.h.
#include "config/policy_options.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "base/errbuf.h"
#include "http/syntax.h"

namespace {

// True when the text is one or more HTTP token characters. Empty text is refused first, since the
// loop alone would let it through.
bool token(std::string_view s) {
    if (s.empty()) return false;
    for (char ch : s)
        if (!http_is_tchar(static_cast<unsigned char>(ch))) return false;
    return true;
}

// A list item: ADDR[/BITS] (IPv4 or IPv6 text: hex digits, '.', ':', '/')
// or @FILE. The networks themselves are checked as the lists are built.
bool list_ok(std::string_view v) {
    if (v.empty()) return false;
    for (size_t i = 0; i < v.size();) {
        size_t j = v.find('|', i);
        if (j == std::string_view::npos) j = v.size();
        const std::string_view item = v.substr(i, j - i);
        if (item.empty()) return false;
        if (item[0] != '@') {
            // This is a character filter only, so "1.2.3" or "a:b/99" gets through here.
            for (char ch : item)
                if (!std::isxdigit(static_cast<unsigned char>(ch)) && ch != '.' && ch != ':' &&
                    ch != '/')
                    return false;
        } else if (item.size() == 1) {
            return false;
        }
        i = j + 1;
    }
    return true;
}

// Appends v to a '|' list in dst (cap bytes).
bool list_add(char *dst, size_t cap, std::string_view v) {
    const size_t have = std::strlen(dst);
    const size_t need = have + (have ? 1 : 0) + v.size();
    // Equality is refused too, as the terminator needs a byte. Nothing has been written yet, so a
    // refused item leaves the list as it was.
    if (need >= cap) return false;
    if (have) dst[have] = '|';
    std::memcpy(dst + have + (have ? 1 : 0), v.data(), v.size());
    dst[need] = '\0';
    return true;
}

// Checks a rate_key= value and writes the form config_rate_t::key keeps. out is touched only after
// every check has passed.
bool key_ok(std::string_view v, char *out, size_t cap) {
    std::string_view name;
    bool header = false;
    if (v == "route" || v == "client") {
        name = {};
    } else if (v.starts_with("header:")) {
        name = v.substr(7);
        header = true;
    } else if (v.starts_with("cookie:")) {
        name = v.substr(7);
    } else {
        return false;
    }
    // "route" and "client" also leave name empty, so the name is checked for the two prefixed
    // forms only.
    if ((v.starts_with("header:") || v.starts_with("cookie:")) &&
        (name.empty() || !token(name)))
        return false;
    if (v.size() >= cap) return false;
    // "client" is the default and is kept as the empty string, the same as no key given.
    const std::string_view kept = v == "client" ? std::string_view{} : v;
    for (size_t i = 0; i < kept.size(); i++) {
        const char ch = kept[i];
        // HTTP header names ignore case, so they are folded to one spelling; cookie names are
        // case-sensitive and stay as written.
        out[i] = header ? static_cast<char>(std::tolower(static_cast<unsigned char>(ch))) : ch;
    }
    out[kept.size()] = '\0';
    return true;
}

}  // namespace

// Reads N/s or N/m, N from 1 to 1000000000, so "100/m" gives count 100 and per_ms 60000. Sets only
// those two fields, and neither on failure; a count of 0 is refused because it stands for no
// limit.
bool config_parse_rate(std::string_view text, config_rate_t *rate) {
    const size_t slash = text.find('/');
    if (slash == std::string_view::npos) return false;
    int64_t n = 0;
    if (!http_parse_digits(text.substr(0, slash), &n) || n < 1 || n > 1000000000) return false;
    const std::string_view unit = text.substr(slash + 1);
    if (unit == "s")
        rate->per_ms = 1000;
    else if (unit == "m")
        rate->per_ms = 60000;
    else
        return false;
    rate->count = static_cast<uint32_t>(n);
    return true;
}

// Returns 0 when the item was taken, -1 when its value is bad and 1 when the key is none of the
// policy's, so the caller can try other keys. Repeated allow= and deny= items add up; the other
// keys overwrite.
int config_policy_route_item(std::string_view key, std::string_view val, config_route_t *r) {
    if (key == "allow" || key == "deny") {
        char *dst = key == "allow" ? r->allow : r->deny;
        return list_ok(val) && list_add(dst, sizeof r->allow, val) ? 0 : -1;
    }
    if (key == "rate") return config_parse_rate(val, &r->rate) ? 0 : -1;
    if (key == "burst") {
        int64_t n = 0;
        // 0 is refused because a stored burst of 0 means "same as count".
        if (!http_parse_digits(val, &n) || n < 1 || n > 1000000000) return -1;
        r->rate.burst = static_cast<uint32_t>(n);
        return 0;
    }
    if (key == "rate_key") return key_ok(val, r->rate.key, sizeof r->rate.key) ? 0 : -1;
    if (key == "rate_delay") {
        if (val != "on" && val != "off") return -1;
        r->rate.delay = val == "on";
        return 0;
    }
    return 1;
}

// Finds the host's policy or adds an empty one; null when the table is full or the name does not
// fit. The pointer goes into o itself, so it lives as long as the options do.
config_policy_t *config_policy_for(config_options_t *o, std::string_view host) {
    for (int i = 0; i < o->policy_count; i++)
        if (host == o->policies[i].host) return &o->policies[i];
    // The array has one slot more than the limit, so a count of 32 still leaves index 32 free.
    if (o->policy_count > CONFIG_MAX_POLICY_HOSTS) return nullptr;
    if (host.size() >= sizeof o->policies[0].host) return nullptr;
    config_policy_t &p = o->policies[o->policy_count++];
    p = config_policy_t{};
    std::memcpy(p.host, host.data(), host.size());
    p.host[host.size()] = '\0';
    return &p;
}

// Returns 1 for an option that is not handled here, otherwise CONFIG_ARGS_OK or CONFIG_ARGS_ERROR.
int config_apply_policy_option(config_options_t *o, std::string_view name, const char *value,
                               char *err, size_t cap) {
    if (name != "allow" && name != "deny" && name != "rate") return 1;
    std::string_view v = value ? value : "";
    // HOST= in front, as for --root HOST=DIR: networks hold no '='.
    char host[256] = "";
    const size_t eq = v.find('=');
    const size_t comma = v.find(',');
    // Only a '=' before the first comma ends a host. "example.com=10/s,burst=20" has one, while in
    // "10/s,burst=20" the '=' belongs to burst.
    if (eq != std::string_view::npos && (comma == std::string_view::npos || eq < comma)) {
        const std::string_view h = v.substr(0, eq);
        if (!config_host_name(h.data(), h.size(), host, sizeof host)) {
            errbuf_set(err, cap, "bad value for '--%.*s': '%.*s' is no host name",
                       static_cast<int>(name.size()), name.data(), static_cast<int>(h.size()),
                       h.data());
            return CONFIG_ARGS_ERROR;
        }
        v.remove_prefix(eq + 1);
    }
    config_policy_t *p = config_policy_for(o, host);
    if (!p) {
        errbuf_set(err, cap, "bad value for '--%.*s': policies for at most %d hosts",
                   static_cast<int>(name.size()), name.data(), CONFIG_MAX_POLICY_HOSTS);
        return CONFIG_ARGS_ERROR;
    }
    if (name == "allow" || name == "deny") {
        char *dst = name == "allow" ? p->allow : p->deny;
        // The check runs before the append, so a malformed list never reaches the stored one.
        // Giving the option again for the same host extends its list.
        if (!list_ok(v) || !list_add(dst, sizeof p->allow, v)) {
            errbuf_set(err, cap,
                       "bad value for '--%.*s': '%.200s' (networks ADDR[/BITS] or @FILE "
                       "separated by '|', at most %d bytes; more through @FILE)",
                       static_cast<int>(name.size()), name.data(), value, CONFIG_POLICY_LIST - 1);
            return CONFIG_ARGS_ERROR;
        }
        return CONFIG_ARGS_OK;
    }
    // Built apart from the policy, so a bad item late in the value leaves the host's earlier limit
    // unchanged.
    config_rate_t rate{};
    bool ok = true;
    // The bound is <= so that a trailing comma yields one last empty item, which fails for want of
    // a '='. "10/s,burst=20" gives items at 0 and 5, then i is 14 and the loop ends.
    for (size_t i = 0; ok && i <= v.size();) {
        size_t j = v.find(',', i);
        if (j == std::string_view::npos) j = v.size();
        const std::string_view item = v.substr(i, j - i);
        if (i == 0) {
            ok = config_parse_rate(item, &rate);
        } else {
            const size_t ieq = item.find('=');
            // A blank route lets these items go through the same checks as a route's. The names
            // are limited first, because config_policy_route_item would also take allow=, deny=
            // and rate=.
            config_route_t scratch{};
            ok = ieq != std::string_view::npos &&
                 (item.substr(0, ieq) == "burst" || item.substr(0, ieq) == "rate_key" ||
                  item.substr(0, ieq) == "rate_delay") &&
                 config_policy_route_item(item.substr(0, ieq), item.substr(ieq + 1), &scratch) == 0;
            if (ok && scratch.rate.burst) rate.burst = scratch.rate.burst;
            // Decided by the item's name, not by the key found: rate_key=client yields an empty
            // key, which must still replace an earlier one.
            if (ok && item.substr(0, ieq) == "rate_key")
                std::memcpy(rate.key, scratch.rate.key, sizeof rate.key);
            if (ok && item.substr(0, ieq) == "rate_delay") rate.delay = scratch.rate.delay;
        }
        i = j + 1;
    }
    if (!ok) {
        errbuf_set(err, cap,
                   "bad value for '--rate': '%.200s' ([HOST=]N/s|N/m[,burst=N]"
                   "[,rate_key=header:NAME|cookie:NAME|route][,rate_delay=on])",
                   value);
        return CONFIG_ARGS_ERROR;
    }
    // Replaces the whole limit, so a second --rate for a host drops the first one's burst, key and
    // delay.
    p->rate = rate;
    return CONFIG_ARGS_OK;
}
