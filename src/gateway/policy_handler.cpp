// The gateway's traffic policy: see policy_handler.h.
#include "gateway/policy_handler.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/errbuf.h"
#include "http/target.h"
#include "policy/client.h"
#include "policy/request_id.h"

namespace {

// Applies allow lists, deny lists and rate limits at up to three levels: global, host and route.
// gateway_policy_build turns the options into rule sets and one shared bucket table; policy_handle
// then answers 403 or 429, or returns 0 to let the request go on. A wait imposed by a rate limit
// travels through a thread-local value, which gateway_policy_take_delay must collect on the same
// thread. The rules' counters are atomics that requests raise and the metrics and JSON writers
// read.
constexpr uint32_t kHostRule = 1;     // hosts' bucket rules: 1 + their index
// The rule's number goes into the bucket key, so the same client has separate buckets at each
// level: global is 0, the first host 1, route 7 is 107. Host numbers must stay below 100 to remain
// apart from the routes'.
constexpr uint32_t kRouteRule = 100;  // routes': 100 + their number

// The delay the policy gave the request being offered on this thread.
thread_local int64_t t_delay_ms = 0;

// An empty text adds nothing and succeeds, which leaves the list at zero networks, meaning no
// restriction. On failure the parser's reason is wrapped with the list and the rule it belongs to.
bool add_list(policy_cidr_set_t *set, const char *text, const char *what, const char *name,
              char *err, size_t cap) {
    if (!text[0]) return true;
    char inner[512];
    if (!policy_cidr_add(set, text, inner, sizeof inner)) {
        errbuf_set(err, cap, "%s list of %s: %s", what, name, inner);
        return false;
    }
    return true;
}

// Copies a configured limit into the rule; a count of 0 means no limit and leaves the rule as it
// was. It returns a bool so that it fits the caller's chain of steps.
bool set_rate(gateway_policy_rules_t *r, const config_rate_t &c) {
    if (c.count == 0) return true;
    r->rate = policy_rate_t{c.count, c.per_ms, c.burst};
    r->delay = c.delay;
    const std::string_view k = c.key;
    if (k.empty()) {
        r->key = GATEWAY_RATE_CLIENT;
    } else if (k == "route") {
        r->key = GATEWAY_RATE_ROUTE;
    } else {
        // Both "header:" and "cookie:" are 7 characters long, so "header:X-Key" leaves "X-Key".
        // Whatever is not a header is taken as a cookie, so the key must have been checked before
        // it gets here.
        r->key = k.starts_with("header:") ? GATEWAY_RATE_HEADER : GATEWAY_RATE_COOKIE;
        std::snprintf(r->key_name, sizeof r->key_name, "%s", c.key + 7);
    }
    return true;
}

// Completes both lists once their networks have been added. If the first fails the second is not
// tried; the caller then frees the whole policy.
bool finish(gateway_policy_rules_t *r, char *err, size_t cap) {
    if (!policy_cidr_finish(&r->allow) || !policy_cidr_finish(&r->deny)) {
        errbuf_set(err, cap, "out of memory");
        return false;
    }
    return true;
}

// Routes are stored by number, with empty slots for those without a policy; this tells the filled
// slots from the gaps.
bool has_rules(const gateway_policy_rules_t &r) {
    return r.allow.networks > 0 || r.deny.networks > 0 || r.rate.count > 0;
}

void free_rules(gateway_policy_rules_t *r) {
    policy_cidr_free(&r->allow);
    policy_cidr_free(&r->deny);
}

struct Trust {
    const gateway_proxy_t *proxy;
};

// The callback through which policy_client_addr asks whether an address is one of the configured
// proxies. With none configured the answer is no.
bool trusts(const void *ctx, const policy_addr_t &a) {
    const gateway_proxy_t *gp = static_cast<const Trust *>(ctx)->proxy;
    if (!gp || gp->trusted_count == 0) return false;
    sockaddr_in6 s6{};
    s6.sin6_family = AF_INET6;
    // Unpacks the two 64-bit halves into network byte order, highest byte first: a hi starting
    // 0x2001 gives bytes 0x20 and 0x01.
    for (int i = 0; i < 8; i++) s6.sin6_addr.s6_addr[i] = static_cast<uint8_t>(a.hi >> (56 - 8 * i));
    for (int i = 0; i < 8; i++)
        s6.sin6_addr.s6_addr[8 + i] = static_cast<uint8_t>(a.lo >> (56 - 8 * i));
    return gateway_trusts(gp, reinterpret_cast<const sockaddr *>(&s6));
}

}  // namespace

// Finds the client the same way policy_handle does, so the text names the address the rules were
// applied to. Returns the text's length without its NUL.
size_t gateway_policy_client_text(const gateway_proxy_t *gp, const engine_request_t *r, char *out,
                                  size_t cap) {
    const Trust t{gp};
    const policy_addr_t client = policy_client_addr(r->client_addr, r->fields, trusts, &t);
    policy_addr_text(client, out, cap);
    return std::strlen(out);
}

namespace {

// Picks one host rule: an exact name wins at once, otherwise the longest matching wildcard. The
// Host is brought into key form first and compared byte by byte, so the configured names must
// already have that form.
const gateway_policy_rules_t *host_rules(const gateway_policy_t *p, std::string_view host) {
    if (p->host_count == 0) return nullptr;
    char key[GATEWAY_HOST_MAX];
    const size_t n = gateway_host_key(host, key, sizeof key);
    if (n == 0) return nullptr;
    const std::string_view h(key, n);
    const gateway_policy_rules_t *best = nullptr;
    size_t best_len = 0;
    for (int i = 0; i < p->host_count; i++) {
        const std::string_view name = p->hosts[i].name;
        if (name == h) return &p->hosts[i];
        // "*.example.com" covers "a.example.com" and "a.b.example.com".
        if (name.starts_with("*.") && h.size() > name.size() - 1 &&
            h.ends_with(name.substr(1)) && name.size() > best_len) {
            // The dot is part of the suffix and something must stand before it, so "example.com"
            // itself does not match "*.example.com". For "x.b.example.com" the rule
            // "*.b.example.com" (15) beats "*.example.com" (13).
            best = &p->hosts[i];
            best_len = name.size();
        }
    }
    return best;
}

// Matches the normalized path against the routing table and looks up the rules by route number. A
// path that cannot be normalized gets no route rules, while the global and host levels still
// apply.
const gateway_policy_rules_t *route_rules(const gateway_policy_t *p, const engine_request_t *r) {
    if (!p->routes || !p->table) return nullptr;
    char norm[sizeof r->req->path];
    unsigned encoded = 0;
    if (http_normalize_path(r->req->path, norm, sizeof norm, &encoded) < 0) return nullptr;
    const gateway_route_t route = gateway_routes_match(p->table, r->info->host, norm);
    const int number = gateway_route_number(route);
    if (number < 0 || number >= p->routes_len) return nullptr;
    const gateway_policy_rules_t *rules = &p->routes[number];
    // An empty slot counts as no level, which lets policy_handle leave early.
    return has_rules(*rules) ? rules : nullptr;
}

// The value of cookie name in the request's Cookie fields; false when none.
bool cookie_value(const http_request_fields_t *f, std::string_view name, std::string_view *out) {
    for (int i = 0; f && i < f->fields.count; i++) {
        if (f->fields.items[i].name != "cookie") continue;
        std::string_view v = f->fields.items[i].value;
        while (!v.empty()) {
            // Takes one pair at a time: "a=1; b=2" gives "a=1" and leaves " b=2", whose leading
            // space is stripped in the next round.
            const size_t semi = v.find(';');
            std::string_view pair = v.substr(0, semi);
            v = semi == std::string_view::npos ? std::string_view{} : v.substr(semi + 1);
            while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
            const size_t eq = pair.find('=');
            // Names must match exactly, case included, and the first match wins. A pair without
            // "=" is passed over. The value points into the request and is not copied.
            if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
                *out = pair.substr(eq + 1);
                return true;
            }
        }
    }
    return false;
}

// What the level's bucket is kept by; false when the request has none of
// it (no such header or cookie): the limit does not apply to it.
bool bucket_what(const gateway_policy_rules_t &l, const engine_request_t *r,
                 const policy_addr_t &client, char *buf, std::string_view *what) {
    switch (l.key) {
        case GATEWAY_RATE_CLIENT:
            // The raw 16 bytes of the address go into the caller's buffer and what points at them,
            // so buf must live until the bucket key has been made.
            std::memcpy(buf, &client.hi, 8);
            std::memcpy(buf + 8, &client.lo, 8);
            *what = std::string_view(buf, 16);
            return true;
        case GATEWAY_RATE_ROUTE:
            *what = {};
            // An empty text leaves the rule's number alone in the key, so all clients of the rule
            // share one bucket.
            return true;
        case GATEWAY_RATE_HEADER: {
            const http_field_t *f =
                r->fields ? http_fields_find(&r->fields->fields, l.key_name) : nullptr;
            if (!f) return false;
            *what = f->value;
            return true;
        }
        default:
            return cookie_value(r->fields, l.key_name, what);
    }
}

int answer(const engine_call_t *call, const engine_request_t *r, engine_answer_t *a, int status,
           int64_t retry_ms) {
    char extra[160];
    int n = 0;
    if (status == 429) {
        // Rounds up to whole seconds and gives at least 1: 1500 ms becomes 2, and 0 ms becomes 1.
        // Rounding down would invite a retry that comes too early.
        const long long s = (retry_ms + 999) / 1000;
        n = std::snprintf(extra, sizeof extra, "Retry-After: %lld\r\n", s < 1 ? 1 : s);
    }
    // For other statuses n is still 0, so the view is empty and the unset buffer is not read.
    return engine_answer_simple(call, a, status, r->keep, r->head_only,
                                std::string_view(extra, static_cast<size_t>(n)));
}

// Checks the lists of all levels before touching a bucket, so a client refused by a route's list
// uses up nothing of the global or host limits.
int policy_handle(const engine_call_t *call, const engine_request_t *r, engine_answer_t *a) {
    const gateway_policy_t *p = static_cast<const gateway_policy_t *>(call->ctx);
    if (!p->any) return 0;
    // From the widest level to the narrowest; a null entry is a level without rules for this
    // request.
    const gateway_policy_rules_t *levels[3] = {
        p->global_on ? &p->global : nullptr, host_rules(p, r->info->host), route_rules(p, r)};
    if (!levels[0] && !levels[1] && !levels[2]) return 0;
    const Trust t{p->proxy};
    const policy_addr_t client = policy_client_addr(r->client_addr, r->fields, trusts, &t);
    for (const gateway_policy_rules_t *l : levels) {
        if (!l) continue;
        const gateway_policy_rules_t &m = *l;
        // Deny comes before allow, so an address in both lists is refused.
        if (l->deny.count && policy_cidr_contains(&l->deny, client)) {
            m.denied.fetch_add(1, std::memory_order_relaxed);
            return answer(call, r, a, 403, 0);
        }
        // An allow list applies only when it has networks. Levels add up: a client in the global
        // list but outside the route's is still refused.
        if (l->allow.networks && !policy_cidr_contains(&l->allow, client)) {
            m.not_allowed.fetch_add(1, std::memory_order_relaxed);
            return answer(call, r, a, 403, 0);
        }
    }
    for (const gateway_policy_rules_t *l : levels) {
        if (!l || l->rate.count == 0 || !p->buckets) continue;
        const gateway_policy_rules_t &m = *l;
        char buf[16];
        std::string_view what;
        if (!bucket_what(*l, r, client, buf, &what)) continue;
        int64_t ms = 0;
        // The rule's number and the text from bucket_what together name the bucket; ms comes back
        // as the time to wait or to retry after.
        const int v = policy_bucket_take_or_wait(p->buckets, policy_bucket_key(l->number, what),
                                                 l->rate, call->now_ms, l->delay, &ms);
        if (v == POLICY_BUCKET_REFUSED) {
            m.limited.fetch_add(1, std::memory_order_relaxed);
            // The request is answered now, so a wait set by an earlier level must not linger.
            t_delay_ms = 0;
            return answer(call, r, a, 429, ms);
        }
        if (v == POLICY_BUCKET_WAIT) {
            m.delayed.fetch_add(1, std::memory_order_relaxed);
            // Waits at several levels overlap, so the longest counts and not their sum: 200 ms and
            // 500 ms give 500 ms.
            if (ms > t_delay_ms) t_delay_ms = ms;
        }
        // Counted per level: a request the global limit let by and the route refused is "passed"
        // in one and "limited" in the other. Delayed requests count as passed too.
        m.passed.fetch_add(1, std::memory_order_relaxed);
    }
    return 0;
}

void json_text(std::string &out, const char *s) {
    out += '"';
    for (const char *c = s; *c; c++) {
        if (*c == '"' || *c == '\\') out += '\\';
        // Control characters are dropped, as JSON strings may not hold them raw. The cast keeps
        // bytes from 0x80 up, which a signed char would make negative, from being dropped with
        // them.
        if (static_cast<unsigned char>(*c) < 0x20) continue;
        out += *c;
    }
    out += '"';
}

void rules_json(std::string &out, const gateway_policy_rules_t &l) {
    char buf[512];
    out += "{\"level\":";
    json_text(out, l.kind);
    out += ",\"name\":";
    json_text(out, l.name);
    std::snprintf(buf, sizeof buf,
                  ",\"allow_networks\":%zu,\"deny_networks\":%zu,\"denied\":%" PRIu64
                  ",\"not_allowed\":%" PRIu64,
                  l.allow.networks, l.deny.networks, l.denied.load(std::memory_order_relaxed),
                  l.not_allowed.load(std::memory_order_relaxed));
    out += buf;
    if (l.rate.count) {
        // Indexed by l.key, so the order must follow the GATEWAY_RATE_ values. For headers and
        // cookies key_name completes the text, as in "header:X-Key".
        static const char *const kKeys[] = {"client", "header:", "cookie:", "route"};
        // A burst of 0 is shown as the count itself: 100 per minute without a burst gives "100/m"
        // and 100. Any period other than 1000 ms is written as "m".
        std::snprintf(buf, sizeof buf,
                      ",\"rate\":\"%u/%s\",\"burst\":%u,\"rate_key\":\"%s%s\",\"rate_delay\":%s"
                      ",\"limited\":%" PRIu64 ",\"passed\":%" PRIu64 ",\"delayed\":%" PRIu64,
                      l.rate.count, l.rate.per_ms == 1000 ? "s" : "m",
                      l.rate.burst ? l.rate.burst : l.rate.count, kKeys[l.key], l.key_name,
                      l.delay ? "true" : "false", l.limited.load(std::memory_order_relaxed),
                      l.passed.load(std::memory_order_relaxed),
                      l.delayed.load(std::memory_order_relaxed));
        out += buf;
    }
    out += '}';
}

// Calls fn for the global rules, the hosts' and then the routes' that have rules, so the metrics
// and the JSON list the levels in the same order.
template <typename Fn>
void each_level(const gateway_policy_t *p, Fn fn) {
    if (p->global_on) fn(p->global);
    for (int i = 0; i < p->host_count; i++) fn(p->hosts[i]);
    for (int i = 0; p->routes && i < p->routes_len; i++)
        if (has_rules(p->routes[i])) fn(p->routes[i]);
}

}  // namespace

// Fills a fresh record: it adds to the lists and to host_count without clearing them. Returns 0,
// or 2 with the reason in err after freeing what it had built.
int gateway_policy_build(gateway_policy_t *p, const config_options_t *o,
                         const gateway_routes_t *routes, const gateway_proxy_t *proxy, char *err,
                         size_t cap) {
    // Both pointers are kept, not copied, so the routes and the proxy settings must outlive the
    // policy.
    p->table = routes;
    p->proxy = proxy;
    p->request_id = o->request_id;
    p->request_id_answer = o->request_id && o->request_id_answer;
    bool rates = false;
    for (int i = 0; i < o->policy_count; i++) {
        const config_policy_t &c = o->policies[i];
        gateway_policy_rules_t *r;
        // A policy without a host is the global one; the others take the next free host slot and a
        // number from it.
        if (!c.host[0]) {
            r = &p->global;
            p->global_on = true;
            r->kind = "global";
            std::snprintf(r->name, sizeof r->name, "*");
            r->number = 0;
        } else {
            if (p->host_count >= CONFIG_MAX_POLICY_HOSTS) continue;
            r = &p->hosts[p->host_count];
            r->kind = "host";
            std::snprintf(r->name, sizeof r->name, "%s", c.host);
            r->number = kHostRule + static_cast<uint32_t>(p->host_count);
            p->host_count++;
        }
        if (!add_list(&r->allow, c.allow, "the allow", r->name, err, cap) ||
            !add_list(&r->deny, c.deny, "the deny", r->name, err, cap) || !set_rate(r, c.rate) ||
            !finish(r, err, cap)) {
            gateway_policy_free(p);
            return 2;
        }
        rates = rates || r->rate.count > 0;
    }
    bool any_route = false;
    for (int i = 0; i < o->route_count; i++) {
        const config_route_t &c = o->routes[i];
        if (!c.allow[0] && !c.deny[0] && c.rate.count == 0) continue;
        const gateway_route_t rt = routes ? gateway_routes_find(routes, c.host, c.prefix)
                                          : gateway_route_t{};
        // The routing table decides the number, so the rules sit where route_rules will look for
        // them. A negative number means the route is not in the table, and the entry is skipped.
        const int number = gateway_route_number(rt);
        if (number < 0) continue;
        if (!p->routes) {
            p->routes_len = routes->rule_count;
            // Made at the first route that has a policy, with a slot for each rule of the table so
            // the route number can index it. The empty parentheses zero the slots, which marks the
            // unused ones.
            p->routes = new (std::nothrow) gateway_policy_rules_t[p->routes_len]();
            if (!p->routes) {
                errbuf_set(err, cap, "out of memory");
                gateway_policy_free(p);
                return 2;
            }
        }
        gateway_policy_rules_t &r = p->routes[number];
        r.kind = "route";
        std::snprintf(r.name, sizeof r.name, "%s%s", c.host, c.prefix);
        r.number = kRouteRule + static_cast<uint32_t>(number);
        // The lists are not finished here but in the loop below, after all route entries have
        // added their networks.
        if (!add_list(&r.allow, c.allow, "the allow", r.name, err, cap) ||
            !add_list(&r.deny, c.deny, "the deny", r.name, err, cap) || !set_rate(&r, c.rate)) {
            gateway_policy_free(p);
            return 2;
        }
        rates = rates || r.rate.count > 0;
        any_route = true;
    }
    for (int i = 0; p->routes && i < p->routes_len; i++) {
        if (!finish(&p->routes[i], err, cap)) {
            gateway_policy_free(p);
            return 2;
        }
    }
    // Without a rate there is no table, and policy_handle then skips its second loop.
    if (rates) {
        // Zero or a negative setting falls back to 65536 keys.
        p->buckets = policy_buckets_new(static_cast<size_t>(o->rate_keys > 0 ? o->rate_keys : 65536));
        if (!p->buckets) {
            errbuf_set(err, cap, "out of memory for the rate-limit table");
            gateway_policy_free(p);
            return 2;
        }
    }
    // Set last, once every step has succeeded; until then policy_handle lets requests through
    // untouched.
    p->any = p->global_on || p->host_count > 0 || any_route;
    return 0;
}

// Frees the lists of each rule set before the array that holds the route rules. The pointers are
// cleared, so a second call finds no routes and no buckets.
void gateway_policy_free(gateway_policy_t *p) {
    free_rules(&p->global);
    for (auto &h : p->hosts) free_rules(&h);
    for (int i = 0; p->routes && i < p->routes_len; i++) free_rules(&p->routes[i]);
    delete[] p->routes;
    p->routes = nullptr;
    p->routes_len = 0;
    policy_buckets_free(p->buckets);
    p->buckets = nullptr;
    p->any = false;
}

engine_handler_t gateway_policy_handler(gateway_policy_t *p) {
    engine_handler_t h{};
    h.name = "policy";
    h.ctx = p;
    h.handle = policy_handle;
    return h;
}

// Hands over the wait and clears it, so the next request on this thread does not inherit it.
int64_t gateway_policy_take_delay(void) {
    const int64_t d = t_delay_ms;
    t_delay_ms = 0;
    return d;
}

// Writes the request's id to out and returns its length, or 0 when ids are off. The id is not
// NUL-terminated here, so callers must use the length.
size_t gateway_policy_request_id(void *arg, const engine_request_t *r, char *out) {
    // Comes before the early return, so a wait left by an earlier request is dropped even when ids
    // are off.
    t_delay_ms = 0;
    const auto *s = static_cast<const engine_swap_handler_t *>(arg);
    // arg is the swappable handler and not the policy, so the policy in force is loaded for each
    // request.
    const auto *p = static_cast<const gateway_policy_t *>(s->ctx.load(std::memory_order_acquire));
    if (!p || !p->request_id) return 0;
    // An incoming id is kept only if the direct peer is a trusted proxy; from others a new one is
    // made.
    if (r->fields && p->proxy && p->proxy->trusted_count > 0 &&
        gateway_trusts(p->proxy, r->client_addr)) {
        const http_field_t *f = http_fields_find(&r->fields->fields, "x-request-id");
        if (f && policy_request_id_sane(f->value)) {
            // Copies without a bound of its own, so policy_request_id_sane must also limit the
            // length to what out can hold.
            std::memcpy(out, f->value.data(), f->value.size());
            return f->value.size();
        }
    }
    return policy_request_id_new(out);
}

void gateway_policy_metrics(std::string &out, const gateway_policy_t *p) {
    if (!p) return;
    bool first = true;
    auto line = [&](const char *metric, const gateway_policy_rules_t &l, const char *why,
                    uint64_t v) {
        char buf[96];
        out += metric;
        out += "{level=\"";
        out += l.kind;
        out += "\",rule=\"";
        for (const char *c = l.name; *c; c++) {
            if (*c == '"' || *c == '\\') out += '\\';
            out += *c;
        }
        out += "\"";
        if (why) {
            out += ",reason=\"";
            out += why;
            out += "\"";
        }
        std::snprintf(buf, sizeof buf, "} %" PRIu64 "\n", v);
        out += buf;
    };
    // The header waits for the first level, so a policy without levels prints none. Each level
    // shows only the reasons it can refuse for: a rule with just a deny list gives one line.
    each_level(p, [&](const gateway_policy_rules_t &l) {
        if (first) {
            out +=
                "# HELP tarvel_policy_refused_total Requests a policy rule refused (403: deny "
                "list or outside the allow list; 429: over the rate).\n"
                "# TYPE tarvel_policy_refused_total counter\n";
            first = false;
        }
        if (l.deny.networks) line("tarvel_policy_refused_total", l, "deny", l.denied.load());
        if (l.allow.networks) line("tarvel_policy_refused_total", l, "allow", l.not_allowed.load());
        if (l.rate.count) line("tarvel_policy_refused_total", l, "rate", l.limited.load());
    });
    // The second metric needs its own header and its own pass, as the samples of a metric must
    // stay together.
    first = true;
    each_level(p, [&](const gateway_policy_rules_t &l) {
        if (!l.rate.count || !l.delay) return;
        if (first) {
            out +=
                "# HELP tarvel_policy_delayed_total Requests a rate limit with rate_delay=on held "
                "back for their turn.\n"
                "# TYPE tarvel_policy_delayed_total counter\n";
            first = false;
        }
        line("tarvel_policy_delayed_total", l, nullptr, l.delayed.load());
    });
}

// Appends one JSON object. A null policy gives request_id false, rate_keys 0 and an empty rules
// array, so the shape is the same with or without a policy.
void gateway_policy_json(std::string &out, const gateway_policy_t *p) {
    out += "{\"request_id\":";
    out += p && p->request_id ? "true" : "false";
    out += ",\"rate_keys\":";
    out += std::to_string(p && p->buckets ? policy_buckets_capacity(p->buckets) : 0);
    out += ",\"rules\":[";
    bool first = true;
    if (p)
        each_level(p, [&](const gateway_policy_rules_t &l) {
            if (!first) out += ',';
            first = false;
            rules_json(out, l);
        });
    out += "]}";
}
