// The gateway's status page: see status.h.
#include "gateway/status.h"

#include <time.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "acme/acme.h"
#include "compress/filter.h"
#include "gateway/auth.h"
#include "gateway/policy_handler.h"
#include "http/answer.h"
#include "policy/fleet.h"

namespace {

// A null or empty configured path matches nothing, which turns the page off. Otherwise the
// request's path must equal it up to its end or its query: with "/_status", both "/_status" and
// "/_status?x=1" match, while "/_status/" and "/_statusx" do not.
bool is_status_path(const char *sp, const char *path) {
    if (!sp || !*sp) return false;
    const size_t n = std::strlen(sp);
    // Reading path[n] stays within the string, because the comparison before it has already shown
    // that path holds at least n characters.
    return std::strncmp(path, sp, n) == 0 && (path[n] == '\0' || path[n] == '?');
}

void json_string(std::string &out, const char *s) {
    out += '"';
    for (; *s; s++) {
        // With a signed char, bytes from 0x80 up would be negative, fall below 0x20 and be escaped
        // as control characters.
        unsigned char u = static_cast<unsigned char>(*s);
        if (u == '"' || u == '\\') {
            out += '\\';
            out += static_cast<char>(u);
        } else if (u < 0x20) {
            // Holds the backslash, the u, four digits and the terminator: 7 bytes.
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", u);
            out += esc;
        } else {
            out += static_cast<char>(u);
        }
    }
    out += '"';
}

// The certificates of automatic HTTPS, by name: what is served, its issuer,
// the last and next renewal, the failures since the last success, the next
// attempt and the last error (times in Unix seconds, 0: none). Nothing
// without an ACME client.
void json_certificates(std::string &j) {
    // The list is this function's own copy, so the emptiness test and the loop see the same
    // entries.
    const std::vector<acme_name_report_t> reports = acme_reports();
    // The "certificates" member is then left out altogether, not written as an empty list, so
    // readers must treat it as optional.
    if (reports.empty()) return;
    j += ",\"certificates\":[";
    for (size_t i = 0; i < reports.size(); i++) {
        const acme_name_report_t &r = reports[i];
        j += i ? ",{\"name\":" : "{\"name\":";
        json_string(j, r.name.c_str());
        j += ",\"issuer\":";
        if (r.issuer.empty())
            j += "null";
        else
            json_string(j, r.issuer.c_str());
        // Only numbers go through this buffer. The name, issuer and error have no fixed length and
        // are appended by json_string, so they cannot be cut off here.
        char num[256];
        std::snprintf(num, sizeof num,
                      ",\"not_after\":%lld,\"last_renewal\":%lld,\"next_renewal\":%lld,"
                      "\"failures\":%llu,\"next_attempt\":%lld,\"last_error\":",
                      r.not_after, r.stored_at, r.renew_at,
                      static_cast<unsigned long long>(r.failures), r.next_attempt);
        j += num;
        if (r.last_error.empty())
            j += "null";
        else
            json_string(j, r.last_error.c_str());
        j += '}';
    }
    j += ']';
}

// The store of the fleet limits and what it decided, or null without one.
void json_fleet_store(std::string &j) {
    // Unlike the certificates, this member is present in both cases, as null or as an object.
    if (!policy_fleet_enabled()) {
        j += ",\"limit_store\":null";
        return;
    }
    policy_fleet_stats_t st{};
    policy_fleet_stats(&st);
    j += ",\"limit_store\":{\"url\":";
    json_string(j, policy_fleet_url());
    // Room for the fixed text and six counters of up to 20 digits each; the URL, whose length is
    // not bounded here, has already been appended.
    char num[320];
    std::snprintf(num, sizeof num,
                  ",\"deadline_ms\":%d,\"store_allowed\":%llu,\"store_refused\":%llu,"
                  "\"local_allowed\":%llu,\"local_refused\":%llu,\"fallbacks\":%llu,"
                  "\"connects\":%llu}",
                  policy_fleet_deadline_ms(), static_cast<unsigned long long>(st.store_allowed),
                  static_cast<unsigned long long>(st.store_refused),
                  static_cast<unsigned long long>(st.local_allowed),
                  static_cast<unsigned long long>(st.local_refused),
                  static_cast<unsigned long long>(st.fallbacks),
                  static_cast<unsigned long long>(st.connects));
    j += num;
}

// The figures ahead of the rules, up to and including the rules' opening '['.
// The on-the-fly compression settings, and what was compressed so far.
void json_compress(std::string &j, const compress_settings_t &s) {
    // This object ends with a comma and has none in front, unlike the other members. json_head
    // writes the comma before it and "rules" follows directly, so the commas still fit when there
    // is no proxy and the object is left out.
    char num[256];
    j += "\"compress\":{\"on\":";
    j += s.on ? "true" : "false";
    std::snprintf(num, sizeof num,
                  ",\"levels\":{\"gzip\":%d,\"br\":%d,\"zstd\":%d},\"min_length\":%lld,"
                  "\"prefer\":[",
                  s.level[HTTP_CODING_GZIP], s.level[HTTP_CODING_BR], s.level[HTTP_CODING_ZSTD],
                  static_cast<long long>(s.min_length));
    j += num;
    for (int i = 0; i < s.nprefs; i++) {
        if (i) j += ',';
        j += '"';
        // Coding names are appended without escaping, so they must not contain a quote or
        // backslash.
        j += http_coding_name(s.prefs[i]);
        j += '"';
    }
    j += "],\"types\":[";
    for (int i = 0; i < s.type_count; i++) {
        if (i) j += ',';
        json_string(j, s.types[i]);
    }
    j += "],\"codings\":{";
    // Starts at 1, so the coding with value 0 gets no entry; the comma test c > 1 below relies on
    // that start.
    for (int c = 1; c < HTTP_CODINGS; c++) {
        const compress_counts_t k = compress_counts(static_cast<http_coding_t>(c));
        // The name is copied into a std::string because %s needs a terminated string; the
        // temporary lives until snprintf has returned.
        std::snprintf(num, sizeof num, "%s\"%s\":{\"answers\":%llu,\"bytes_in\":%llu,"
                      "\"bytes_out\":%llu}",
                      c > 1 ? "," : "", std::string(http_coding_name(static_cast<http_coding_t>(c))).c_str(),
                      static_cast<unsigned long long>(k.answers),
                      static_cast<unsigned long long>(k.bytes_in),
                      static_cast<unsigned long long>(k.bytes_out));
        j += num;
    }
    j += "}},";
}

// Opens the page's outer object and leaves the "rules" list open. The caller must append the
// rules, then the closing bracket, the remaining members and the last brace.
void json_head(std::string &j, const gateway_status_t &gs) {
    engine_stats_t es;
    engine_stats(&es);
    char num[256];
    // "keepalive_in_pool_idle" is a constant that tells readers how to take each backend's
    // "pool_idle": it includes the kept connections, as json_backend adds them in. Program and
    // version are inserted unescaped, so they must be plain text that fits the buffer.
    std::snprintf(num, sizeof num,
                  "{\"program\":\"%s\",\"version\":\"%s\",\"uptime_s\":%lld,\"connections\":%d,"
                  "\"requests\":%llu,\"backend_keepalive\":%d,\"keepalive_in_pool_idle\":true",
                  gs.program, gs.version, static_cast<long long>(time(nullptr) - es.started_at),
                  es.open_connections, static_cast<unsigned long long>(es.requests),
                  gs.proxy ? gs.proxy->settings.keepalive_per_backend : PROXY_KEEPALIVE_DEFAULT);
    j += num;
    json_fleet_store(j);
    j += ',';
    if (gs.proxy) json_compress(j, gs.proxy->compress);
    j += "\"rules\":[";
}

// The interval of the checker's passes over a rule: its first backend's.
uint32_t rule_interval_ms(const proxy_rule_t &rule) {
    // The first backend speaks for the whole rule: if it leaves the interval at 0 and the second
    // asks for 1000, both are shown with 5000. A rule without backends also gives 5000.
    const uint32_t ms = rule.backend_count > 0 ? rule.backends[0].hc.interval_ms : 0;
    return ms ? ms : 5000;
}

// Backend bi of rule ri: its address, weight, health, pool and check (with
// the interval in force, the rule's), or without a check its hold-down and
// when its next trial is due.
// Transitions as the admin page shows them: time (RFC 3339, UTC), the
// states before and after, and why.
void json_transitions(std::string &j, const proxy_backend_t &b) {
    // The history is copied into a local array first, so the text is built from that copy and not
    // from the backend's live record.
    proxy_transition_t t[PROXY_TRANSITIONS_KEPT];
    const size_t n = proxy_backend_transitions(&b, t, PROXY_TRANSITIONS_KEPT);
    j += ",\"transitions\":[";
    for (size_t i = 0; i < n; i++) {
        // at_ms counts milliseconds since the Unix epoch: 1700000000123 splits into 1700000000
        // seconds and 123 ms, shown as 2023-11-14T22:13:20.123Z.
        const time_t sec = static_cast<time_t>(t[i].at_ms / 1000);
        tm utc{};
        // gmtime_r fills the local record; gmtime would share one static buffer among the workers
        // that build pages at the same time.
        gmtime_r(&sec, &utc);
        char at[64];
        std::snprintf(at, sizeof at, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                      utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                      static_cast<int>(t[i].at_ms % 1000));
        char num[160];
        std::snprintf(num, sizeof num, "%s{\"time\":\"%s\",\"from\":\"%s\",\"to\":\"%s\",\"cause\":",
                      i ? "," : "", at, t[i].was_healthy ? "healthy" : "unhealthy",
                      t[i].healthy ? "healthy" : "unhealthy");
        j += num;
        json_string(j, t[i].cause);
        j += '}';
    }
    j += ']';
}

// Health, failure counts and pool use come from the one copy in st. The address, weight, pool size
// and check settings are read from the backend itself, and the served counter is loaded
// separately, so it may be slightly newer than st.
void json_backend(std::string &j, gateway_table_t &t, size_t ri, size_t bi, bool admin) {
    proxy_backend_t &b = t.config.rules[ri].backends[bi];
    proxy_backend_status_t st{};
    proxy_backend_status(&b, &st);
    char num[256];
    j += "{\"host\":";
    json_string(j, b.host);
    j += ",\"path\":";
    json_string(j, b.path);
    std::snprintf(num, sizeof num,
                  ",\"port\":%u,\"https\":%s,\"weight\":%u,\"healthy\":%s,"
                  "\"consecutive_failures\":%d,\"consecutive_successes\":%d,",
                  b.port, b.is_https ? "true" : "false", b.weight, st.healthy ? "true" : "false",
                  st.consecutive_failures, st.consecutive_successes);
    j += num;
    // The protocol it is spoken to in: http1, h2c, h2 or auto (ALPN decides).
    j += "\"proto\":\"";
    j += proxy_backend_proto_name(&b);
    j += "\",";
    // "pool_idle" is a sum that contains "pool_kept_idle": 3 idle in the pool and 2 kept idle show
    // as 5 and 2, so a reader must not add the two.
    std::snprintf(num, sizeof num,
                  "\"last_check\":%lld,\"current_weight\":%d,\"pool_size\":%zu,"
                  "\"pool_idle\":%zu,\"pool_kept_idle\":%zu,\"pool_in_use\":%zu,"
                  "\"served\":%llu,",
                  static_cast<long long>(st.last_check), st.current_weight, b.pool_size,
                  st.pool_idle + st.kept_idle, st.kept_idle, st.pool_in_use,
                  static_cast<unsigned long long>(t.served[ri][bi].load()));
    j += num;
    // Whether a checker thread probes it now, and how: what is configured
    // and what is done are not always the same.
    const bool runs = b.hc.enabled && t.checking[ri].load(std::memory_order_relaxed);
    // "over" is null whenever no checker runs, even for an https backend. The quotes are part of
    // the other two values so that null stays a bare JSON null.
    std::snprintf(num, sizeof num, "\"check\":{\"enabled\":%s,\"runs\":%s,\"over\":%s,\"path\":",
                  b.hc.enabled ? "true" : "false", runs ? "true" : "false",
                  !runs        ? "null"
                  : b.is_https ? "\"tls\""
                               : "\"http\"");
    j += num;
    // An unset path is shown as /health, and below an unset timeout as 2000 ms, so the page never
    // shows an empty or zero setting.
    json_string(j, b.hc.path[0] ? b.hc.path : "/health");
    std::snprintf(num, sizeof num, ",\"interval_ms\":%u,\"timeout_ms\":%d}",
                  rule_interval_ms(t.config.rules[ri]),
                  b.hc.timeout_ms ? b.hc.timeout_ms : 2000);
    j += num;
    // This depends on the configuration, not on "runs": a backend whose check is enabled but not
    // running at the moment does not get these members.
    if (!b.hc.enabled) {
        // Taken out by its requests, it is offered one again after the hold-down.
        std::snprintf(num, sizeof num,
                      ",\"retry_after_ms\":%u,\"next_trial_in_ms\":", st.retry_after_ms);
        j += num;
        // A negative value means no trial is scheduled; 0 is a real value and is printed as a
        // number.
        if (st.next_trial_in_ms < 0) {
            j += "null";
        } else {
            std::snprintf(num, sizeof num, "%lld", static_cast<long long>(st.next_trial_in_ms));
            j += num;
        }
        j += st.trial_out ? ",\"trial_out\":true" : ",\"trial_out\":false";
    }
    // Drain state and history appear only in the admin view; status_handle passes false, so the
    // status path never shows them.
    if (admin) {
        j += st.drained ? ",\"drained\":true" : ",\"drained\":false";
        json_transitions(j, b);
    }
    j += '}';
}

// A list of the route's header lines ("Name: value" without the line end).
void json_lines(std::string &j, const char *key, const char (*lines)[PROXY_ROUTE_LINE_MAX],
                size_t count) {
    // The key is appended unescaped; callers pass literals.
    j += ",\"";
    j += key;
    j += "\":[";
    // Bounded by the array size as well as by the count, so a count that is too large cannot read
    // past the stored lines.
    for (size_t i = 0; i < count && i < PROXY_ROUTE_HEADERS; i++) {
        if (i) j += ',';
        std::string_view l(lines[i]);
        // Lines are stored ready to send: "X-A: 1\r\n" is listed as "X-A: 1". A line without that
        // ending is listed whole.
        if (l.ends_with("\r\n")) l.remove_suffix(2);
        // json_string reads up to a terminator, and the shortened view no longer ends at one,
        // hence the copy.
        json_string(j, std::string(l).c_str());
    }
    j += ']';
}

// The rule's waits in force (its own or the settings'; deadline null:
// none) and its retries (null: the relay's own failover).
void json_waits(std::string &j, const proxy_route_opts_t &ro, const proxy_settings_t &s) {
    // Each wait is the first positive value among the route's own, the server-wide setting and the
    // built-in constant. Read and send share the io setting: a route with read 0 and send 3000
    // under an io setting of 15000 shows 15000 and 3000.
    char num[256];
    const int connect = s.connect_timeout_ms > 0 ? s.connect_timeout_ms : PROXY_CONNECT_TIMEOUT_MS;
    const int io = s.io_timeout_ms > 0 ? s.io_timeout_ms : PROXY_IO_TIMEOUT_MS;
    std::snprintf(num, sizeof num,
                  ",\"connect_timeout_ms\":%d,\"read_timeout_ms\":%d,\"send_timeout_ms\":%d",
                  ro.connect_timeout_ms > 0 ? ro.connect_timeout_ms : connect,
                  ro.read_timeout_ms > 0 ? ro.read_timeout_ms : io,
                  ro.send_timeout_ms > 0 ? ro.send_timeout_ms : io);
    j += num;
    if (ro.deadline_ms > 0) {
        std::snprintf(num, sizeof num, ",\"deadline_ms\":%d", ro.deadline_ms);
        j += num;
    } else {
        j += ",\"deadline_ms\":null";
    }
    // retries_set tells an explicit zero from no setting: the first gives an object with count 0,
    // the second null.
    if (!ro.retries_set) {
        j += ",\"retries\":null";
        return;
    }
    char names[64];
    // An empty set of retry conditions stands for the default set, which is named in full here.
    proxy_retry_names(ro.retry_on != 0 ? ro.retry_on : uint32_t{PROXY_RETRY_DEFAULT}, names,
                      sizeof names);
    std::snprintf(num, sizeof num, ",\"retries\":{\"count\":%d,\"on\":\"%s\"}", ro.retries, names);
    j += num;
}

// The rule's fleet limit (fleet_rate=), or null.
// What it counts by is named when it is not the client.
void json_fleet_rule(std::string &j, const policy_fleet_rule_t &f, const gateway_fleet_key_t &k) {
    // A rate of zero or less means no limit, and the key is then not looked at.
    if (f.per_second <= 0) {
        j += ",\"fleet_limit\":null";
        return;
    }
    char num[128];
    // Four significant digits, in exponent form when large: 100000 prints as 1e+05, which is still
    // a valid JSON number.
    std::snprintf(num, sizeof num, ",\"fleet_limit\":{\"per_second\":%.4g,\"burst\":%u",
                  f.per_second, f.burst);
    j += num;
    // Indexed by k.by, so the order must follow the GATEWAY_FLEET_BY_ values. The test below keeps
    // the index inside the table and leaves out the client case; a header key reads like
    // "header:X-Tenant".
    static const char *const kBy[] = {"", "header:", "cookie:", "route"};
    if (k.by > GATEWAY_FLEET_BY_CLIENT && k.by <= GATEWAY_FLEET_BY_ROUTE) {
        j += ",\"key\":";
        json_string(j, (std::string(kBy[k.by]) + k.name).c_str());
    }
    j += '}';
}

// The rule's options, as the route items name them.
void json_options(std::string &j, const proxy_route_opts_t &ro, const proxy_settings_t &s) {
    // Opens the "options" object, which is closed by whichever of the three compress branches at
    // the end is taken. A member added after those branches would fall outside the object.
    j += ",\"options\":{\"host\":";
    j += ro.host_client ? "\"client\"" : "\"backend\"";
    j += ",\"encoded_slash\":";
    j += ro.encoded_slash_pass ? "\"pass\"" : "\"refuse\"";
    j += ",\"strip\":";
    // Inverted on purpose: the record stores whether the prefix is kept, the page says whether it
    // is stripped.
    j += ro.keep_prefix ? "false" : "true";
    char num[64];
    // Zero or less means the route sets no limit of its own and is shown as null.
    if (ro.max_body > 0) {
        std::snprintf(num, sizeof num, ",\"max_body\":%lld", static_cast<long long>(ro.max_body));
        j += num;
    } else {
        j += ",\"max_body\":null";
    }
    json_lines(j, "set_header", ro.set_lines, ro.set_count);
    j += ",\"remove_header\":[";
    for (size_t i = 0; i < ro.remove_count && i < PROXY_ROUTE_HEADERS; i++) {
        if (i) j += ',';
        json_string(j, ro.remove_names[i]);
    }
    j += ']';
    json_lines(j, "answer_header", ro.answer_lines, ro.answer_count);
    if (ro.redirect_code != 0) {
        std::snprintf(num, sizeof num, ",\"redirect\":{\"code\":%d,\"url\":", ro.redirect_code);
        j += num;
        json_string(j, ro.redirect_url);
        j += "}";
    } else {
        j += ",\"redirect\":null";
    }
    // The protocols an upgrade may switch to, as the relay applies them.
    j += ",\"upgrade\":[";
    // With no names given, websocket is the default; upgrade_none makes the list empty. Once names
    // are given only those count, so websocket appears only if it is among them. The default needs
    // no comma, since the loop below then runs zero times.
    if (ro.upgrade_count == 0 && !ro.upgrade_none) j += "\"websocket\"";
    for (size_t i = 0; i < ro.upgrade_count && i < PROXY_UPGRADE_NAMES; i++) {
        if (i) j += ',';
        json_string(j, ro.upgrade_names[i]);
    }
    j += "],\"underscores\":";
    j += ro.underscores_pass ? "\"pass\"" : "\"drop\"";
    json_waits(j, ro, s);
    // h2_conns=: the HTTP/2 connections per backend and worker.
    j += ",\"h2_conns\":";
    // An unset value is shown as the one connection it amounts to.
    j += std::to_string(ro.h2_conns > 0 ? ro.h2_conns : 1);
    // compress=: as --compress says (null), off, or on with its codings
    // (empty: the configured ones).
    j += ",\"compress\":";
    if (ro.compress == PROXY_COMPRESS_DEFAULT) {
        j += "null}";
        return;
    }
    if (ro.compress == PROXY_COMPRESS_OFF) {
        j += "\"off\"}";
        return;
    }
    j += "[";
    bool first = true;
    for (int c = 1; c < HTTP_CODINGS; c++) {
        // Bit c of the mask stands for coding c, so a mask of 6 lists codings 1 and 2, and a mask
        // of 0 leaves an empty list.
        if (!(ro.compress_codings & (1u << c))) continue;
        // A flag is needed, not a test on c, because the first coding listed may be any of them.
        if (!first) j += ',';
        first = false;
        j += '"';
        j += http_coding_name(static_cast<http_coding_t>(c));
        j += '"';
    }
    j += "]}";
}


// Rule ri of a table: its host, prefix, number among all rules, failed
// requests, the interval of its checks, its options and every backend.
void json_rule(std::string &j, gateway_table_t &t, size_t ri, bool admin,
               const proxy_settings_t &s) {
    // Writes one element of the "rules" list; the comma between elements is the caller's job. The
    // counters are atomics loaded one by one while requests go on, so they need not belong to the
    // same instant.
    const proxy_rule_t &rule = t.config.rules[ri];
    j += "{\"host\":";
    if (t.host[0])
        json_string(j, t.host);
    else
        j += "null";
    j += ",\"prefix\":";
    json_string(j, rule.prefix);
    char num[256];
    // The number is computed as gateway_route_number does it: rule 2 of a table whose first rule
    // is 8 has number 10.
    std::snprintf(num, sizeof num,
                  ",\"number\":%d,\"failed_requests\":%llu,\"retried_attempts\":%llu,"
                  "\"check_interval_ms\":%u",
                  t.first_rule + static_cast<int>(ri),
                  static_cast<unsigned long long>(t.failed[ri].load()),
                  static_cast<unsigned long long>(t.retried[ri].load()), rule_interval_ms(rule));
    j += num;
    json_options(j, t.route_opts[ri], s);
    // The pointer is null for a rule without authentication and is passed on as it is.
    gateway_auth_json(j, t.auth[ri]);
    json_fleet_rule(j, t.fleet[ri], t.fleet_key[ri]);
    j += ",\"backends\":[";
    for (size_t bi = 0; bi < rule.backend_count; bi++) {
        if (bi) j += ',';
        json_backend(j, t, ri, bi, admin);
    }
    j += "]}";
}

// The hosts in the order their rules are listed, with how many each has.
void json_hosts(std::string &j, const gateway_routes_t &rt) {
    // Neighbouring tables with the same host are merged into one entry: a host with 10 rules fills
    // tables of 8 and 2 and is listed once with 10. This relies on the tables being grouped by
    // host; otherwise a name would be listed twice.
    j += ",\"hosts\":[";
    // Null means no group has been started, which is different from "", the group of routes
    // without a host, shown as null. The pointer borrows the table's own name and copies nothing.
    const char *last = nullptr;
    int rules = 0;
    bool first = true;
    auto flush = [&]() {
        if (!last) return;
        if (!first) j += ',';
        first = false;
        j += "{\"host\":";
        if (*last)
            json_string(j, last);
        else
            j += "null";
        j += ",\"rules\":" + std::to_string(rules) + "}";
    };
    for (int t = 0; t < rt.table_count; t++) {
        const gateway_table_t &table = *rt.tables[t];
        if (!last || std::strcmp(last, table.host) != 0) {
            flush();
            last = table.host;
            rules = 0;
        }
        rules += static_cast<int>(table.config.rule_count);
    }
    // The loop writes a group only when the next one begins, so the last is written here. Without
    // tables this does nothing and the list stays empty.
    flush();
    j += ']';
}

// JSON view of every rule and backend as the selection and the checker see them.
int status_handle(const engine_call_t *call, const engine_request_t *r, engine_answer_t *a) {
    const gateway_status_t &gs = *static_cast<const gateway_status_t *>(call->ctx);
    // Returning 0 passes the request on. The path is tested before the method, so a POST to
    // another path still reaches its own handler.
    if (!is_status_path(gs.path, r->req->path)) return 0;
    const bool keep = r->keep, head_only = r->head_only;
    if (r->req->method != HTTP_GET && r->req->method != HTTP_HEAD)
        return engine_answer_simple(call, a, 405, keep, head_only, "Allow: GET, HEAD\r\n");
    // The state is null when the worker could not allocate its buffer at start; the request then
    // gets a 500 and the connection is not kept.
    if (!call->state) return engine_answer_simple(call, a, 500, false, head_only);
    // The answer's body will point into this string, not at a copy, so it must stay unchanged
    // until the engine is done with the answer. The next page built by the same worker overwrites
    // it.
    std::string &j = *static_cast<std::string *>(call->state);
    gateway_status_json(j, &gs, false);
    http_response_t resp{};
    resp.status_code = 200;
    resp.status_text = "OK";
    resp.content_type = "application/json";
    // Set for HEAD too, which must announce the length a GET would have; only the body is left out
    // below.
    resp.content_length = static_cast<int64_t>(j.size());
    resp.keep_alive = keep;
    const int n =
        http_answer_head(call->scratch, call->scratch_cap, resp, "Cache-Control: no-store\r\n");
    // A negative length means the head could not be written to the scratch buffer, so nothing of
    // it is used.
    if (n < 0) return engine_answer_simple(call, a, 500, false, head_only);
    a->status = 200;
    a->keep = keep;
    a->head = call->scratch;
    a->head_len = static_cast<size_t>(n);
    if (!head_only) {
        a->body = j.data();
        a->body_len = j.size();
    }
    return 1;
}

// A failed allocation returns null instead of throwing; status_handle checks for that on each
// request.
void *status_worker_start(void *) {
    std::string *s = new (std::nothrow) std::string;
    return s;
}

// The state may be null if the start failed; deleting null does nothing.
void status_worker_stop(void *, void *state) {
    delete static_cast<std::string *>(state);
}

}  // namespace

void gateway_status_json(std::string &j, const gateway_status_t *status, bool admin) {
    const gateway_status_t &gs = *status;
    // The worker's string is reused from page to page; without this the new page would be appended
    // to the last one.
    j.clear();
    json_head(j, gs);
    // Without a proxy there are no routes: the "rules" list stays empty and "hosts" is left out.
    const gateway_routes_t *rt = gs.proxy ? gs.proxy->routes : nullptr;
    // Kept outside both loops, because the rules of all tables form one list and the comma must
    // also appear between tables.
    bool first = true;
    for (int t = 0; rt && t < rt->table_count; t++) {
        for (size_t ri = 0; ri < rt->tables[t]->config.rule_count; ri++) {
            if (!first) j += ',';
            first = false;
            // The proxy cannot be null here, since rt was taken from it.
            json_rule(j, *rt->tables[t], ri, admin, status->proxy->settings);
        }
    }
    // Closes the list that json_head opened; the members after it each begin with their own comma.
    j += ']';
    if (rt) json_hosts(j, *rt);
    if (gs.policy) {
        j += ",\"policy\":";
        gateway_policy_json(j, gs.policy);
    }
    json_certificates(j);
    j += "}\n";
}

// The handler keeps only the pointer to status, so the record must outlive it. What
// status_worker_start returns comes back to status_handle as call->state, one buffer per worker,
// so building a page needs no lock on it.
engine_handler_t gateway_status_handler(gateway_status_t *status) {
    engine_handler_t h{};
    h.name = "status";
    h.ctx = status;
    h.worker_start = status_worker_start;
    h.worker_stop = status_worker_stop;
    h.handle = status_handle;
    return h;
}
