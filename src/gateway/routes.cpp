// The gateway's route tables: see routes.h.
#include "gateway/routes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "gateway/auth.h"

namespace {

// Null and "" compare equal, since both stand for a rule without a host. The comparison is
// otherwise exact and case-sensitive.
bool same_host(const char *a, const char *b) {
    return std::strcmp(a ? a : "", b ? b : "") == 0;
}

// Binary search, so it relies on rt->hosts being sorted by name, as gateway_routes_build leaves
// it. lower_bound gives the first entry not less than name, which may be a different host, hence
// the equality check at the end.
const gateway_host_t *find_host(const gateway_routes_t *rt, std::string_view name) {
    const gateway_host_t *begin = rt->hosts, *end = rt->hosts + rt->host_count;
    const gateway_host_t *it = std::lower_bound(
        begin, end, name,
        [](const gateway_host_t &h, std::string_view n) { return std::string_view(h.name) < n; });
    return it != end && std::string_view(it->name) == name ? it : nullptr;
}

// The first rule of tables [first, first + count) whose prefix path begins with.
gateway_route_t match_in(const gateway_routes_t *rt, int first, int count, const char *path) {
    // Table order decides between tables: a match in an earlier one wins without the later ones
    // being looked at. A count of 0 gives a null table, the "no match" value callers test for.
    for (int t = first; t < first + count; t++) {
        gateway_table_t *table = rt->tables[t];
        if (proxy_rule_t *rule = proxy_match(&table->config, path))
            return gateway_route_t{table, static_cast<size_t>(rule - table->config.rules)};
    }
    return gateway_route_t{nullptr, 0};
}

// The braces zero the table before the config and the checker are initialised. Returns null when
// memory runs out, and the caller then undoes the whole build.
gateway_table_t *new_table(const char *host, int first_rule) {
    gateway_table_t *t = new (std::nothrow) gateway_table_t{};
    if (!t) return nullptr;
    std::snprintf(t->host, sizeof t->host, "%s", host);
    t->first_rule = first_rule;
    proxy_init(&t->config);
    healthcheck_manager_init(&t->checker);
    return t;
}

}  // namespace

bool gateway_routes_build(gateway_routes_t *rt, const gateway_rule_spec_t *rules, int count,
                          char *err, size_t err_cap) {
    // Wipes rt without freeing anything, so tables it still holds must go through
    // gateway_routes_free first. The zeroes also leave any_count at 0 when no rule is host-less.
    std::memset(static_cast<void *>(rt), 0, sizeof *rt);
    // The hosts in the order they first come, host-less ones last.
    const char *order[GATEWAY_MAX_RULES + 1];
    int host_n = 0;
    bool any = false;
    for (int i = 0; i < count; i++) {
        const char *h = rules[i].host ? rules[i].host : "";
        if (!*h) {
            any = true;
            continue;
        }
        int k = 0;
        while (k < host_n && !same_host(order[k], h)) k++;
        if (k == host_n) {
            if (host_n == GATEWAY_MAX_RULES) break;
            order[host_n++] = h;
        }
    }
    // The extra slot in order is for this entry, so it fits even after GATEWAY_MAX_RULES named
    // hosts.
    if (any) order[host_n++] = "";
    // One pass over all rules per host keeps a host's tables adjacent, so a first index and a
    // count describe them. Rules a:/x, b:/y, a:/z give table 0 with /x and /z for a, then table 1
    // with /y for b.
    for (int k = 0; k < host_n; k++) {
        const int first = rt->table_count;
        gateway_table_t *table = nullptr;
        for (int i = 0; i < count; i++) {
            if (!same_host(rules[i].host, order[k])) continue;
            if (!table || table->planned == PROXY_MAX_RULES) {
                if (rt->table_count == GATEWAY_MAX_TABLES) {
                    std::snprintf(err, err_cap,
                                  "too many route tables: at most %d of %d prefixes each, "
                                  "the routes of each host filling their own",
                                  GATEWAY_MAX_TABLES, PROXY_MAX_RULES);
                    // Works on a half-built rt, because table_count covers just the tables already
                    // stored.
                    gateway_routes_free(rt);
                    return false;
                }
                // rule_count is still the number of rules planned before this table, so it becomes
                // the number of the table's first rule. In the a, b, a example above, b's table
                // starts at 2: numbers follow the grouping by host, not the order of the input.
                table = new_table(order[k], rt->rule_count);
                if (!table) {
                    std::snprintf(err, err_cap, "out of memory for the route tables");
                    gateway_routes_free(rt);
                    return false;
                }
                table->index = rt->table_count;
                rt->tables[rt->table_count++] = table;
            }
            // The rule itself is made with its first backend (gateway_routes_add).
            std::snprintf(table->plan[table->planned++], GATEWAY_PREFIX_MAX, "%s", rules[i].prefix);
            rt->rule_count++;
        }
        if (!*order[k]) {
            rt->any_first = first;
            rt->any_count = rt->table_count - first;
        } else {
            gateway_host_t &h = rt->hosts[rt->host_count++];
            std::snprintf(h.name, sizeof h.name, "%s", order[k]);
            h.first = first;
            h.count = rt->table_count - first;
        }
    }
    // Sorting moves the host entries alone; their first and count still index rt->tables, which
    // stays in place.
    std::sort(rt->hosts, rt->hosts + rt->host_count,
              [](const gateway_host_t &a, const gateway_host_t &b) {
                  return std::strcmp(a.name, b.name) < 0;
              });
    return true;
}

// Sees rules already made in a table's config, not prefixes that are merely planned. A null host
// finds the host-less rules.
gateway_route_t gateway_routes_find(const gateway_routes_t *rt, const char *host,
                                    const char *prefix) {
    for (int t = 0; t < rt->table_count; t++) {
        gateway_table_t *table = rt->tables[t];
        if (!same_host(table->host, host)) continue;
        for (size_t r = 0; r < table->config.rule_count; r++)
            if (std::strcmp(table->config.rules[r].prefix, prefix) == 0)
                return gateway_route_t{table, r};
    }
    return gateway_route_t{nullptr, 0};
}

// The plan decides which table a prefix belongs to; a host and prefix that were not given to
// gateway_routes_build yield null, as does a backend proxy_add_rule refuses.
proxy_backend_t *gateway_routes_add(gateway_routes_t *rt, const char *host, const char *prefix,
                                    const char *url, size_t pool, unsigned weight,
                                    const healthcheck_config_t *hc) {
    for (int t = 0; t < rt->table_count; t++) {
        gateway_table_t *table = rt->tables[t];
        if (!same_host(table->host, host)) continue;
        for (int p = 0; p < table->planned; p++) {
            if (std::strcmp(table->plan[p], prefix) != 0) continue;
            if (!proxy_add_rule(&table->config, prefix, url, pool, weight, hc)) return nullptr;
            const gateway_route_t r = gateway_routes_find(rt, host, prefix);
            if (!r.table) return nullptr;
            proxy_rule_t &rule = r.table->config.rules[r.rule];
            // The backend just added is the last of its rule. The lookup above walks the tables in
            // the same order as this loop, so it lands in the same table.
            return &rule.backends[rule.backend_count - 1];
        }
    }
    return nullptr;
}

// Numbers count planned rules, so a table with fewer rules made than planned leaves a gap. With 3
// planned and 2 made in the first table, number 2 passes it, falls below the next table's
// first_rule of 3, and gives a null table.
gateway_route_t gateway_routes_at(const gateway_routes_t *rt, int number) {
    if (number < 0) return gateway_route_t{nullptr, 0};
    for (int t = 0; t < rt->table_count; t++) {
        gateway_table_t *table = rt->tables[t];
        const int n = static_cast<int>(table->config.rule_count);
        if (number < table->first_rule + n)
            return number >= table->first_rule
                       ? gateway_route_t{table, static_cast<size_t>(number - table->first_rule)}
                       : gateway_route_t{nullptr, 0};
    }
    return gateway_route_t{nullptr, 0};
}

// Reduces a Host value to the form used for lookup: "Example.COM.:8080" becomes "example.com" and
// returns 11. A result of 0 means no usable name, and out is then untouched; a name that doesn't
// fit with its NUL is rejected, not cut short.
size_t gateway_host_key(std::string_view host, char *out, size_t cap) {
    if (host.empty() || host[0] == '[') return 0;  // none, or an IPv6 literal: no route names one
    const size_t colon = host.find(':');
    if (colon != std::string_view::npos) host = host.substr(0, colon);
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (host.empty() || host.size() >= cap) return 0;
    for (size_t i = 0; i < host.size(); i++) {
        const char ch = host[i];
        out[i] = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
    }
    out[host.size()] = '\0';
    return host.size();
}

// An exact host goes before wildcards, and both before the host-less rules.
gateway_route_t gateway_routes_match(const gateway_routes_t *rt, std::string_view host,
                                     const char *path) {
    if (rt->host_count > 0) {
        // "*." and the host, so that each wildcard candidate is a view of it.
        char key[GATEWAY_HOST_MAX + 2];
        const size_t n = gateway_host_key(host, key + 2, sizeof key - 2);
        const gateway_host_t *h = n ? find_host(rt, std::string_view(key + 2, n)) : nullptr;
        // The longest wildcard first: "*.b.example.com" before "*.example.com".
        for (size_t dot = 3; !h && n && dot + 1 < n + 2; dot++) {
            if (key[dot] != '.') continue;
            const char was = key[dot - 1];
            key[dot - 1] = '*';
            h = find_host(rt, std::string_view(key + dot - 1, n + 3 - dot));
            key[dot - 1] = was;
        }
        if (h) {
            // The search for a host has ended here: if none of its rules fits the path, shorter
            // wildcards are not tried and the host-less rules decide.
            const gateway_route_t r = match_in(rt, h->first, h->count, path);
            if (r.table) return r;
        }
    }
    return match_in(rt, rt->any_first, rt->any_count, path);
}

void gateway_table_start_checker(gateway_table_t *t) {
    t->checker_started = healthcheck_start_tls(&t->checker, &t->config);
    if (!t->checker_started) return;
    for (size_t i = 0; i < t->checker.thread_count && i < HEALTHCHECK_MAX_THREADS; i++) {
        const proxy_rule_t *rule = t->checker.threads[i].rule;
        // The range check comes before the subtraction, so that only a rule inside this table's
        // array is turned into an index of checking.
        if (rule >= t->config.rules && rule < t->config.rules + PROXY_MAX_RULES)
            t->checking[rule - t->config.rules].store(true, std::memory_order_relaxed);
    }
}

// Leaves checker_started set, so gateway_table_stop_checker still stops the checker afterwards.
void gateway_table_quiet_checker(gateway_table_t *t) {
    for (std::atomic<bool> &c : t->checking) c.store(false, std::memory_order_relaxed);
    if (t->checker_started) healthcheck_quiet(&t->checker);
}

void gateway_table_stop_checker(gateway_table_t *t) {
    for (std::atomic<bool> &c : t->checking) c.store(false, std::memory_order_relaxed);
    if (t->checker_started) healthcheck_stop(&t->checker);
    // Clearing the flag makes a repeated call harmless: healthcheck_stop is not called again.
    t->checker_started = false;
}

void gateway_routes_free(gateway_routes_t *rt) {
    for (int t = 0; t < rt->table_count; t++) {
        gateway_table_t *table = rt->tables[t];
        // The checker was started on this table's config and its threads point at rules in it, so
        // it is stopped before the config is destroyed.
        gateway_table_stop_checker(table);
        proxy_config_destroy(&table->config);
        for (gateway_auth_t *&a : table->auth) {
            gateway_auth_free(a);
            a = nullptr;
        }
        delete table;
        rt->tables[t] = nullptr;
    }
    // With the counts at 0, a second call does nothing and lookups find no route.
    rt->table_count = rt->rule_count = rt->host_count = rt->any_first = rt->any_count = 0;
}

