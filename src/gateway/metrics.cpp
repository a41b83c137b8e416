// The gateway's counters and their Prometheus text: see metrics.h.
#include "gateway/metrics.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "acme/acme.h"
#include "compress/filter.h"
#include "gateway/files_compress.h"
#include "gateway/auth.h"
#include "h2/h2_server.h"
#include "tls/tls_server.h"
#include "policy/fleet.h"

namespace {

// Counts finished requests in fixed arrays of atomics and renders them, with figures fetched from
// other modules, as Prometheus text. Requests come in through gateway_metrics_count, either
// directly with a rule's number or from gateway_metrics_request_done, which sorts the rest into
// the pseudo-routes. gateway_metrics_text builds the page family by family: family writes a
// header, then sample writes one line per label set. gateway_metrics_init must run before the
// first count, as it zeroes the arrays. These bounds are the inclusive upper limits of the latency
// buckets in milliseconds, in rising order.
constexpr int64_t kBucketMs[GATEWAY_LATENCY_BUCKETS] = {5,   10,   25,   50,   100,  250,
                                                        500, 1000, 2500, 5000, 10000};
// The same bounds in seconds for the "le" label, index by index: kBucketMs[2] is 25 and pairs with
// "0.025". Change both tables together.
constexpr const char *kBucketText[GATEWAY_LATENCY_BUCKETS] = {
    "0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "5", "10"};
// Indexed by the class gateway_metrics_count works out: 404 gives 404 / 100 - 1 = 3, "4xx". The
// last entry takes statuses outside 100 to 599.
constexpr const char *kClassText[GATEWAY_STATUS_CLASSES] = {"1xx", "2xx", "3xx",
                                                            "4xx", "5xx", "none"};
// Indexed by outcome number alongside proxy_backend_status_t::checks, so the order must follow the
// proxy's own numbering.
constexpr const char *kCheckText[PROXY_CHECK_OUTCOMES] = {"ok", "bad_status", "timeout",
                                                          "connect_failed", "error"};

// One counter for the whole process, outside gateway_metrics_t, so gateway_metrics_init does not
// reset it.
std::atomic<uint64_t> g_reloads{0};

// A label value: backslash, double quote and line feed escaped.
void label(std::string &out, const char *name, const char *value) {
    // Writes name="value" without a separator; callers put the commas between labels. The value
    // must end in NUL. A raw line feed would end the sample's line early, so it becomes a
    // backslash and an n.
    out += name;
    out += "=\"";
    for (const char *p = value; *p; p++) {
        if (*p == '\\' || *p == '"') {
            out += '\\';
            out += *p;
        } else if (*p == '\n') {
            out += "\\n";
        } else {
            out += *p;
        }
    }
    out += '"';
}

// The text format wants a metric's samples together under one header, so callers write this once
// and then loop over routes or backends. The help text goes out unescaped and must hold no line
// feed or backslash.
void family(std::string &out, const char *name, const char *type, const char *help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// name{labels} value
void sample(std::string &out, const char *name, const std::string &labels, uint64_t v) {
    char num[32];
    // The longest 64-bit value has 20 digits; with the space, the line feed and the NUL that is 23
    // bytes of the 32.
    std::snprintf(num, sizeof num, " %" PRIu64 "\n", v);
    out += name;
    // Without labels the braces are left out too, giving "name value".
    if (!labels.empty()) {
        out += '{';
        out += labels;
        out += '}';
    }
    out += num;
}

// What on-the-fly compression did, by coding.
void compress_families(std::string &out) {
    struct Family {
        const char *name, *help;
        // A pointer to member lets one loop read a different counter for each family.
        uint64_t compress_counts_t::*field;
    } const families[] = {
        {"tarvel_compress_answers_total", "Proxied answers compressed on the fly, by coding.",
         &compress_counts_t::answers},
        {"tarvel_compress_bytes_in_total", "Bytes of compressed answers before their coding.",
         &compress_counts_t::bytes_in},
        {"tarvel_compress_bytes_out_total", "Bytes of compressed answers in their coding.",
         &compress_counts_t::bytes_out},
    };
    for (const Family &f : families) {
        family(out, f.name, "counter", f.help);
        // Starts at 1, so coding number 0 gets no sample.
        for (int c = 1; c < HTTP_CODINGS; c++) {
            const http_coding_t coding = static_cast<http_coding_t>(c);
            sample(out, f.name, "coding=\"" + std::string(http_coding_name(coding)) + "\"",
                   compress_counts(coding).*f.field);
        }
    }
}

// A row to print: slot indexes gateway_metrics_t::routes, while name and host are borrowed from
// the routing tables and hold only as long as these do. Where just the labels are wanted,
// backend_families passes slot 0.
struct Route {
    int slot;
    const char *name;
    const char *host;  // "" for the routes of every host
};

// The route's labels: its host (when it has one) and its prefix.
void route_labels(std::string &l, const Route &r) {
    // A route of one host gives host="a.com",route="/api"; a null or empty host leaves
    // route="/api" alone.
    if (r.host && *r.host) {
        label(l, "host", r.host);
        l += ',';
    }
    label(l, "route", r.name);
}

// The routes to show: every rule, then the two pseudo-routes.
std::vector<Route> routes_of(const gateway_routes_t *rt) {
    std::vector<Route> out;
    // A null rt skips the loop and leaves just the two pseudo-routes.
    for (int t = 0; rt && t < rt->table_count; t++) {
        const gateway_table_t &table = *rt->tables[t];
        // Rules are numbered across all tables: in a table whose first_rule is 3, the second rule
        // has slot 4. The slot must equal the number its requests were counted under.
        for (size_t ri = 0; ri < table.config.rule_count; ri++)
            out.push_back(Route{table.first_rule + static_cast<int>(ri),
                                table.config.rules[ri].prefix, table.host});
    }
    out.push_back(Route{GATEWAY_ROUTE_FILES, "files", ""});
    out.push_back(Route{GATEWAY_ROUTE_NONE, "none", ""});
    return out;
}

// Relaxed suffices, as each counter stands alone; figures read while workers count may differ by a
// few requests from one another.
uint64_t get(const std::atomic<uint64_t> &a) {
    return a.load(std::memory_order_relaxed);
}

// Goes over the routes once per metric instead of once per route, which keeps each family's
// samples together. Zero counters are written as well, so a series exists before its first
// request.
void request_families(std::string &out, const gateway_metrics_t *m,
                      const std::vector<Route> &routes) {
    const int n = static_cast<int>(routes.size());
    family(out, "tarvel_requests_total", "counter",
           "Requests answered, by route and status class.");
    for (int i = 0; i < n; i++) {
        const gateway_route_metrics_t &r = m->routes[routes[i].slot];
        for (int c = 0; c < GATEWAY_STATUS_CLASSES; c++) {
            std::string l;
            route_labels(l, routes[i]);
            l += ',';
            label(l, "class", kClassText[c]);
            sample(out, "tarvel_requests_total", l, get(r.classes[c]));
        }
    }
    family(out, "tarvel_request_duration_seconds", "histogram",
           "Time from a complete request head to the last answer byte, by route.");
    for (int i = 0; i < n; i++) {
        const gateway_route_metrics_t &r = m->routes[routes[i].slot];
        std::string rl;
        route_labels(rl, routes[i]);
        // The stored buckets each hold their own requests, while the format wants running totals.
        // Stored 2, 1, 0 come out as 2 for 0.005, 3 for 0.01 and 3 for 0.025.
        uint64_t cum = 0;
        // Runs one step past the bounds: the extra bucket holds what exceeded the last bound and
        // completes the "+Inf" total.
        for (int b = 0; b <= GATEWAY_LATENCY_BUCKETS; b++) {
            cum += get(r.buckets[b]);
            std::string l = rl + ",";
            label(l, "le", b < GATEWAY_LATENCY_BUCKETS ? kBucketText[b] : "+Inf");
            sample(out, "tarvel_request_duration_seconds_bucket", l, cum);
        }
        char num[64];
        // sample writes whole numbers only, so the sum in seconds is put together by hand, with
        // the closing brace in num: 1234 ms gives "} 1.234".
        std::snprintf(num, sizeof num, "} %.3f\n", static_cast<double>(get(r.duration_ms)) / 1000);
        out += "tarvel_request_duration_seconds_sum{" + rl + num;
        // The count is the running total and not a second read, so it equals the "+Inf" bucket
        // even while workers go on counting.
        sample(out, "tarvel_request_duration_seconds_count", rl, cum);
    }
    family(out, "tarvel_received_bytes_total", "counter",
           "Request bytes read from clients (heads and bodies), by route.");
    for (int i = 0; i < n; i++) {
        std::string l;
        route_labels(l, routes[i]);
        sample(out, "tarvel_received_bytes_total", l, get(m->routes[routes[i].slot].bytes_in));
    }
    family(out, "tarvel_sent_bytes_total", "counter", "Answer bytes sent to clients, by route.");
    for (int i = 0; i < n; i++) {
        std::string l;
        route_labels(l, routes[i]);
        sample(out, "tarvel_sent_bytes_total", l, get(m->routes[routes[i].slot].bytes_out));
    }
}

// One backend as read at the start of backend_families; the backend families all print from this
// copy, so one page does not show two readings of the same backend.
struct BackendRow {
    std::string labels;  // route="...",backend="host:port"
    proxy_backend_status_t st;
    uint64_t served;
    bool checked;  // a checker thread probes it now
    const char *proto;  // proxy_backend_proto_name
};

// Works in two passes: first a row per backend of each rule, then one family after another over
// those rows. With no routes even the headers are left out.
void backend_families(std::string &out, const gateway_routes_t *rt) {
    if (!rt) return;
    std::vector<BackendRow> rows;
    for (int t = 0; t < rt->table_count; t++) {
        gateway_table_t &table = *rt->tables[t];
        for (size_t ri = 0; ri < table.config.rule_count; ri++) {
            proxy_rule_t &rule = table.config.rules[ri];
            // The second bound keeps bi within the fixed per-rule arrays, whatever backend_count
            // says.
            for (size_t bi = 0; bi < rule.backend_count && bi < PROXY_MAX_BACKENDS; bi++) {
                proxy_backend_t &b = rule.backends[bi];
                // The reference holds only until the next emplace_back may move the rows, so it is
                // not kept beyond this round.
                BackendRow &row = rows.emplace_back();
                char addr[300];
                std::snprintf(addr, sizeof addr, "%s:%u", b.host, b.port);
                route_labels(row.labels, Route{0, rule.prefix, table.host});
                row.labels += ',';
                label(row.labels, "backend", addr);
                row.st = proxy_backend_status_t{};
                proxy_backend_status(&b, &row.st);
                row.served = get(table.served[ri][bi]);
                // Both must hold: checks configured for the backend, and the rule's flag saying
                // that a checker runs at present.
                row.checked = b.hc.enabled && table.checking[ri].load(std::memory_order_relaxed);
                row.proto = proxy_backend_proto_name(&b);
            }
        }
    }
    const int n = static_cast<int>(rows.size());
    family(out, "tarvel_backend_healthy", "gauge", "1 when the backend is healthy, else 0.");
    for (int i = 0; i < n; i++)
        sample(out, "tarvel_backend_healthy", rows[i].labels, rows[i].st.healthy);
    family(out, "tarvel_backend_drained", "gauge",
           "1 when the backend is drained (it gets no new requests), else 0.");
    for (int i = 0; i < n; i++)
        sample(out, "tarvel_backend_drained", rows[i].labels, rows[i].st.drained);
    family(out, "tarvel_backend_checked", "gauge",
           "1 while active checks probe the backend (plain or over TLS), else 0.");
    for (int i = 0; i < n; i++)
        sample(out, "tarvel_backend_checked", rows[i].labels, rows[i].checked);
    family(out, "tarvel_backend_protocol", "gauge",
           "1 for the protocol the backend is spoken to in (http1, h2c, h2, auto).");
    for (int i = 0; i < n; i++) {
        // The protocol is text, which a sample's value cannot carry, so it goes into a label and
        // the value is always 1.
        std::string l = rows[i].labels + ",";
        label(l, "protocol", rows[i].proto);
        sample(out, "tarvel_backend_protocol", l, 1);
    }
    family(out, "tarvel_backend_served_total", "counter", "Answers relayed from the backend.");
    for (int i = 0; i < n; i++)
        sample(out, "tarvel_backend_served_total", rows[i].labels, rows[i].served);
    family(out, "tarvel_pool_idle_connections", "gauge",
           "Idle connections to the backend: the shared slots and the workers' own.");
    // Adds the two places where idle connections wait: 2 in the shared slots and 3 kept by workers
    // show as 5.
    for (int i = 0; i < n; i++)
        sample(out, "tarvel_pool_idle_connections", rows[i].labels,
               rows[i].st.pool_idle + rows[i].st.kept_idle);
    family(out, "tarvel_pool_busy_connections", "gauge",
           "Connections handed out from the backend's shared slots.");
    for (int i = 0; i < n; i++)
        sample(out, "tarvel_pool_busy_connections", rows[i].labels, rows[i].st.pool_in_use);
    family(out, "tarvel_health_checks_total", "counter",
           "Active health-check probes of the backend, by outcome.");
    for (int i = 0; i < n; i++) {
        // Each outcome gets its line, zeros included, so the sum over the label is the number of
        // probes.
        for (int o = 0; o < PROXY_CHECK_OUTCOMES; o++) {
            std::string l = rows[i].labels + ",";
            label(l, "outcome", kCheckText[o]);
            sample(out, "tarvel_health_checks_total", l, rows[i].st.checks[o]);
        }
    }
    family(out, "tarvel_route_failed_total", "counter",
           "Requests of the route that got the gateway's own 502 or 504.");
    // These counters belong to a rule and not to a backend, so they come straight from the tables;
    // taken from rows they would repeat for each backend.
    for (int t = 0; t < rt->table_count; t++) {
        const gateway_table_t &table = *rt->tables[t];
        for (size_t ri = 0; ri < table.config.rule_count; ri++) {
            std::string l;
            route_labels(l, Route{0, table.config.rules[ri].prefix, table.host});
            sample(out, "tarvel_route_failed_total", l, get(table.failed[ri]));
        }
    }
    family(out, "tarvel_route_retried_attempts_total", "counter",
           "Attempts beyond each request's first on the route (failover and retries=).");
    for (int t = 0; t < rt->table_count; t++) {
        const gateway_table_t &table = *rt->tables[t];
        for (size_t ri = 0; ri < table.config.rule_count; ri++) {
            std::string l;
            route_labels(l, Route{0, table.config.rules[ri].prefix, table.host});
            sample(out, "tarvel_route_retried_attempts_total", l, get(table.retried[ri]));
        }
    }
}

}  // namespace

// Clears with plain stores, so it belongs before the workers start: a count added meanwhile could
// be lost.
void gateway_metrics_init(gateway_metrics_t *m) {
    for (gateway_route_metrics_t &r : m->routes) {
        for (auto &c : r.classes) c.store(0, std::memory_order_relaxed);
        for (auto &b : r.buckets) b.store(0, std::memory_order_relaxed);
        r.duration_ms.store(0, std::memory_order_relaxed);
        r.bytes_in.store(0, std::memory_order_relaxed);
        r.bytes_out.store(0, std::memory_order_relaxed);
    }
    // -1 matches no real index, so until the caller fills these in no request is left out or given
    // to the files route.
    m->proxy_handler = m->files_handler = m->admin_listener = -1;
}

// Adds one finished request to its route: one status class, one latency bucket, and the sums. The
// additions are separate, so a page made in between can show the class without the bucket.
void gateway_metrics_count(gateway_metrics_t *m, int route, int status, int64_t bytes_in,
                           int64_t bytes_out, int64_t duration_ms) {
    // The route indexes a fixed array, so numbers outside it are dropped, as is the count when
    // there is no record.
    if (!m || route < 0 || route >= GATEWAY_ROUTE_SLOTS) return;
    gateway_route_metrics_t &r = m->routes[route];
    // 204 gives index 1, "2xx"; 0 or 600 gives the last index, "none".
    const int cls = status >= 100 && status < 600 ? status / 100 - 1 : GATEWAY_STATUS_CLASSES - 1;
    r.classes[cls].fetch_add(1, std::memory_order_relaxed);
    // A negative duration would turn into a huge unsigned number in the sum, so it counts as 0.
    if (duration_ms < 0) duration_ms = 0;
    // Finds the first bound that is not below the duration: 25 ms lands in bucket 2, 26 ms in
    // bucket 3, and 10001 ms in bucket 11, past the last bound.
    int b = 0;
    while (b < GATEWAY_LATENCY_BUCKETS && duration_ms > kBucketMs[b]) b++;
    r.buckets[b].fetch_add(1, std::memory_order_relaxed);
    r.duration_ms.fetch_add(static_cast<uint64_t>(duration_ms), std::memory_order_relaxed);
    // The guard keeps a negative size from wrapping around in the unsigned sum.
    if (bytes_in > 0)
        r.bytes_in.fetch_add(static_cast<uint64_t>(bytes_in), std::memory_order_relaxed);
    if (bytes_out > 0)
        r.bytes_out.fetch_add(static_cast<uint64_t>(bytes_out), std::memory_order_relaxed);
}

// Sorts a request the engine has finished: those of the admin listener are dropped, those of the
// proxy are left to its own count, the files handler's go to "files", the rest to "none".
void gateway_metrics_request_done(void *arg, const engine_request_summary_t *d) {
    gateway_metrics_t *m = static_cast<gateway_metrics_t *>(arg);
    if (!m || d->listener == m->admin_listener) return;
    // The test for 0 or more matters: without it a request no handler took (a negative index)
    // would match an unset proxy_handler of -1 and go uncounted.
    if (d->handler >= 0 && d->handler == m->proxy_handler) return;  // counted by rule
    // The same guard against -1 keeps unhandled requests out of "files" when there is no files
    // handler.
    const int route = d->handler >= 0 && d->handler == m->files_handler ? GATEWAY_ROUTE_FILES
                                                                        : GATEWAY_ROUTE_NONE;
    gateway_metrics_count(m, route, d->status, d->bytes_in, d->bytes_out, d->duration_ms);
}

// HTTP/2: connections and streams, and the connections closed for abusing
// the protocol, by kind.
void h2_families(std::string &out) {
    h2_stats_t st;
    // One reading serves the three families below.
    h2_stats(&st);
    family(out, "tarvel_h2_connections_total", "counter", "HTTP/2 connections since the start.");
    sample(out, "tarvel_h2_connections_total", "", st.connections);
    family(out, "tarvel_h2_streams_total", "counter", "HTTP/2 streams (requests) begun.");
    sample(out, "tarvel_h2_streams_total", "", st.streams);
    family(out, "tarvel_h2_abuse_closed_total", "counter",
           "HTTP/2 connections closed with GOAWAY for abusing the protocol, by kind.");
    for (int k = 0; k < H2_ABUSE_COUNT; k++)
        sample(out, "tarvel_h2_abuse_closed_total",
               std::string("kind=\"") + h2_abuse_name(k) + "\"", st.abuse[k]);
}

// The cache of compressed files, while there is one: forms sent from it,
// forms made, asked for while being made, dropped for the bound, and what
// it holds.
// Automatic HTTPS: each name's certificate and its failed attempts (none
// without a running ACME client).
void acme_families(std::string &out) {
    // The three families print from this one list, so they agree on the names. An empty list
    // writes no headers either.
    const std::vector<acme_name_report_t> reports = acme_reports();
    if (reports.empty()) return;
    family(out, "tarvel_acme_certificate_not_after_seconds", "gauge",
           "The notAfter of each name's certificate (Unix time), 0 while it has none.");
    // sample takes an unsigned value, so a time of zero or less is written as 0 instead of
    // wrapping around.
    for (const acme_name_report_t &r : reports)
        sample(out, "tarvel_acme_certificate_not_after_seconds", "name=\"" + r.name + "\"",
               static_cast<uint64_t>(r.not_after > 0 ? r.not_after : 0));
    family(out, "tarvel_acme_failures", "gauge",
           "Failed attempts at each name's certificate since its last success.");
    for (const acme_name_report_t &r : reports)
        sample(out, "tarvel_acme_failures", "name=\"" + r.name + "\"", r.failures);
    family(out, "tarvel_acme_next_attempt_seconds", "gauge",
           "When the next attempt after a failure is due (Unix time), 0 when none is.");
    for (const acme_name_report_t &r : reports)
        sample(out, "tarvel_acme_next_attempt_seconds", "name=\"" + r.name + "\"",
               static_cast<uint64_t>(r.next_attempt > 0 ? r.next_attempt : 0));
}

// Writes nothing while there is no cache. The figures are taken in one call, then listed in a
// table that gives each its type: totals are counters, while bytes and forms held can fall and are
// gauges.
void files_forms_families(std::string &out) {
    const files_forms_t *c = gateway_files_forms();
    if (!c) return;
    files_forms_stats_t st;
    files_forms_stats(c, &st);
    // The rows copy the figures when the array is built, so this must come after files_forms_stats
    // has filled st.
    const struct {
        const char *name, *type, *help;
        uint64_t v;
    } rows[] = {
        {"tarvel_files_compressed_hits_total", "counter",
         "File answers sent compressed from the cache of compressed files.", st.hits},
        {"tarvel_files_compressed_misses_total", "counter",
         "Compressed forms of files made (not found in the cache).", st.misses},
        {"tarvel_files_compressed_busy_total", "counter",
         "Compressed forms asked for while another worker made them (sent uncompressed).",
         st.busy},
        {"tarvel_files_compressed_evictions_total", "counter",
         "Compressed forms dropped from the cache for its bound.", st.evictions},
        {"tarvel_files_compressed_bytes", "gauge", "Bytes of compressed forms held.", st.bytes},
        {"tarvel_files_compressed_forms", "gauge", "Compressed forms held.", st.forms},
    };
    for (const auto &r : rows) {
        family(out, r.name, r.type, r.help);
        sample(out, r.name, "", r.v);
    }
}

// The fleet limits (fleet_rate=): who decided and what, and the takes the
// store did not answer in time or at all.
void fleet_families(std::string &out) {
    // The two labels make four fixed series; summing over verdict tells how many requests the
    // store and the local bucket each decided.
    policy_fleet_stats_t st{};
    policy_fleet_stats(&st);
    family(out, "tarvel_fleet_limit_total", "counter",
           "Requests of rules with fleet_rate=, by who decided (the store, or the local bucket "
           "in its stead) and the verdict.");
    sample(out, "tarvel_fleet_limit_total", "decided=\"store\",verdict=\"allowed\"",
           st.store_allowed);
    sample(out, "tarvel_fleet_limit_total", "decided=\"store\",verdict=\"refused\"",
           st.store_refused);
    sample(out, "tarvel_fleet_limit_total", "decided=\"local\",verdict=\"allowed\"",
           st.local_allowed);
    sample(out, "tarvel_fleet_limit_total", "decided=\"local\",verdict=\"refused\"",
           st.local_refused);
    family(out, "tarvel_fleet_store_fallbacks_total", "counter",
           "Takes that fell back to the local bucket: the store was down, slow or refused.");
    sample(out, "tarvel_fleet_store_fallbacks_total", "", st.fallbacks);
}

void gateway_admin_count_reload(void) {
    g_reloads.fetch_add(1, std::memory_order_relaxed);
}

// Makes the whole page in one go on the calling thread. m must not be null, as request_families
// reads it unchecked; routes may be null, which leaves the pseudo-routes and the figures not tied
// to a backend.
void gateway_metrics_text(std::string &out, const gateway_metrics_t *m,
                          const gateway_routes_t *routes) {
    // The page replaces what out held, while the helpers below only append, so the clearing comes
    // first.
    out.clear();
    request_families(out, m, routes_of(routes));
    engine_stats_t es;
    engine_stats(&es);
    family(out, "tarvel_open_connections", "gauge", "Open client connections.");
    sample(out, "tarvel_open_connections", "", static_cast<uint64_t>(es.open_connections));
    backend_families(out, routes);
    family(out, "tarvel_local_resource_failures_total", "counter",
           "Backend connections the gateway could not make for want of its own descriptors or "
           "memory (answered 503; not held against the backend), by kind.");
    // One series per kind, with the kind's number as the index for both its name and its count.
    for (int k = 0; k < PROXY_LOCAL_KINDS; k++)
        sample(out, "tarvel_local_resource_failures_total",
               std::string("kind=\"") + proxy_local_failure_name(k) + "\"",
               proxy_local_failures(k));
    compress_families(out);
    family(out, "tarvel_auth_total", "counter",
           "Authentication outcomes of routes with auth_basic= or auth= since the start: "
           "basic_* for htpasswd checks, forward_* for the auth service's answers.");
    for (int k = 0; k < GATEWAY_AUTH_OUTCOMES; k++)
        sample(out, "tarvel_auth_total",
               std::string("outcome=\"") + gateway_auth_outcome_name(k) + "\"",
               gateway_auth_count(k));
    family(out, "tarvel_reloads_total", "counter", "Reloads since the start.");
    sample(out, "tarvel_reloads_total", "", get(g_reloads));
    h2_families(out);
    files_forms_families(out);
    family(out, "tarvel_tls_kernel_connections_total", "counter",
           "TLS connections whose records the kernel seals (kernel TLS) since the start.");
    sample(out, "tarvel_tls_kernel_connections_total", "", tls_server_ktls_connections());
    fleet_families(out);
    acme_families(out);
}
