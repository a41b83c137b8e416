// The gateway's configuration generations: see generation.h.
#include "gateway/generation.h"

#include <errno.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "base/fdio.h"
#include "base/log.h"
#include "compress/encoder.h"
#include "gateway/acme.h"
#include "gateway/files_compress.h"
#include "gateway/auth.h"
#include "policy/verifier.h"
#include "policy/fleet.h"
#include "config/route_timing.h"
#include "proxy/healthcheck.h"
#include "proxy/preflight.h"
#include "proxy/proxy.h"
#include "proxy/resolve.h"
#include "tls/tls_server.h"

namespace {

// What a failure says, into the caller's buffer: after the program's name
// at the start, after "reload refused: " on a reload.
struct Why {
    char *text;
    size_t cap;
    int say(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
};
int Why::say(const char *fmt, ...) {
    if (cap > 0) {
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(text, cap, fmt, ap);
        va_end(ap);
    }
    return 2;
}

// The TLS options of the listeners; 0, or 2 with the reason.
int check_tls(const config_options_t &o, gateway_generation_t &g, Why &why) {
    for (int i = 0; i < o.listen_count; i++)
        if (o.listen_h2c[i] && o.no_h2) return why.say("an ,h2c listener cannot go with --no-h2");
    for (int i = 0; i < o.listen_count; i++) {
        if (o.listen_tls[i] && g.first_tls < 0) g.first_tls = i;
    }
    if (g.first_tls < 0) {
        if (o.tls_cert_count > 0 || o.redirect_https)
            return why.say("--tls-cert and --redirect-https need a listener with ,tls");
        if (gateway_acme_on(&o)) return why.say("--acme-email needs a listener with ,tls");
        return 0;
    }
    if (o.tls_cert_count == 0 && !gateway_acme_on(&o))
        return why.say("a ,tls listener needs --tls-cert CERT.pem,KEY.pem");
    if (gateway_acme_on(&o) && (o.acme_eab_kid[0] != '\0') != (o.acme_eab_key[0] != '\0'))
        return why.say("--acme-eab-kid and --acme-eab-hmac-key go together");
    gateway_https_init(&g.https, nullptr, o.hsts_seconds);
    g.https.redirect = o.redirect_https;
    return 0;
}

bool same_tls(const config_options_t &a, const config_options_t &b) {
    if (a.tls_cert_count != b.tls_cert_count || a.tls_min != b.tls_min ||
        std::strcmp(a.tls_client_ca, b.tls_client_ca) != 0)
        return false;
    for (int i = 0; i < a.tls_cert_count; i++)
        if (std::strcmp(a.tls_cert[i], b.tls_cert[i]) != 0 ||
            std::strcmp(a.tls_key[i], b.tls_key[i]) != 0)
            return false;
    return true;
}

// A TLS server for the options' certificates; null with the reason.
tls_server_t *new_tls_server(const gateway_generations_t &run, const config_options_t &o,
                             Why &why) {
    tls_server_config_t tc{};
    for (int i = 0; i < o.tls_cert_count; i++) {
        tc.cert_files[i] = o.tls_cert[i];
        tc.key_files[i] = o.tls_key[i];
    }
    tc.cert_count = o.tls_cert_count;
    // With ACME: the certificates it stored (or a placeholder) after those.
    std::vector<std::string> acme_files;
    std::string acme_err;
    if (!gateway_acme_tls_files(&o, o.tls_cert_count, TLS_MAX_CERTS, &acme_files, &acme_err)) {
        why.say("ACME: %s", acme_err.c_str());
        return nullptr;
    }
    for (size_t i = 0; i + 1 < acme_files.size(); i += 2, tc.cert_count++) {
        tc.cert_files[tc.cert_count] = acme_files[i].c_str();
        tc.key_files[tc.cert_count] = acme_files[i + 1].c_str();
    }
    tc.min_version = o.tls_min;
    tc.client_ca_file = o.tls_client_ca[0] ? o.tls_client_ca : nullptr;
    tc.h2 = run.h2_on;
    char err[1024];
    tls_server_t *server = tls_server_new(&tc, err, sizeof err);
    if (!server) why.say("TLS: %s", err);
    return server;
}

// A rule that an earlier one of the same host always takes first (its
// prefix begins with the earlier prefix) never gets a request: one warning
// line for each, at start, with --check and at a reload.
void warn_shadowed(const gateway_routes_t &rt) {
    for (int t = 0; t < rt.table_count; t++) {
        const gateway_table_t &table = *rt.tables[t];
        for (size_t i = 0; i < table.config.rule_count; i++) {
            const char *later = table.config.rules[i].prefix;
            const char *first = nullptr;
            for (int u = 0; u <= t && !first; u++) {
                const gateway_table_t &earlier = *rt.tables[u];
                if (std::strcmp(earlier.host, table.host) != 0) continue;
                const size_t n = u < t ? earlier.config.rule_count : i;
                for (size_t k = 0; k < n && !first; k++) {
                    const char *p = earlier.config.rules[k].prefix;
                    if (std::strncmp(later, p, std::strlen(p)) == 0) first = p;
                }
            }
            if (first)
                log_warn(
                    "route %s%s can never match: route %s%s, given before it, takes its "
                    "requests",
                    table.host, later, table.host, first);
        }
    }
}

static_assert(CONFIG_RETRY_CONNECT == PROXY_RETRY_CONNECT &&
                  CONFIG_RETRY_TIMEOUT == PROXY_RETRY_TIMEOUT &&
                  CONFIG_RETRY_502 == PROXY_RETRY_502 && CONFIG_RETRY_503 == PROXY_RETRY_503 &&
                  CONFIG_RETRY_504 == PROXY_RETRY_504 && CONFIG_RETRIES_MAX == PROXY_RETRIES_MAX,
              "retry_on= names the proxy's bits");

// The rule's own waits and retries: what an entry gives wins over what
// earlier entries gave; retry_on= alone allows one retry.
void add_route_waits(const config_route_t &r, proxy_route_opts_t &ro) {
    if (r.connect_timeout_ms > 0) ro.connect_timeout_ms = r.connect_timeout_ms;
    if (r.read_timeout_ms > 0) ro.read_timeout_ms = r.read_timeout_ms;
    if (r.send_timeout_ms > 0) ro.send_timeout_ms = r.send_timeout_ms;
    if (r.deadline_ms > 0) ro.deadline_ms = r.deadline_ms;
    if (r.h2_conns > 0) ro.h2_conns = r.h2_conns;
    if (r.retries_set) {
        ro.retries_set = true;
        ro.retries = r.retries;
    }
    if (r.retry_on != 0) {
        ro.retry_on = r.retry_on;
        if (!ro.retries_set) {
            ro.retries_set = true;
            ro.retries = 1;
        }
    }
}

// A rule's fleet limit: what an entry gives wins (a fleet_key= other than
// the client too); the burst is a second's worth unless given.
void add_route_fleet(const config_route_t &r, policy_fleet_rule_t &f, gateway_fleet_key_t &k) {
    const std::string_view key = r.fleet_key;
    if (key == "route") {
        k.by = GATEWAY_FLEET_BY_ROUTE;
    } else if (key.starts_with("header:") || key.starts_with("cookie:")) {
        k.by = key[0] == 'h' ? GATEWAY_FLEET_BY_HEADER : GATEWAY_FLEET_BY_COOKIE;
        std::snprintf(k.name, sizeof k.name, "%s", r.fleet_key + 7);
    }
    if (r.fleet_per_second > 0) f.per_second = r.fleet_per_second;
    if (r.fleet_burst > 0) f.burst = r.fleet_burst;
    if (f.per_second > 0 && f.burst == 0)
        f.burst = f.per_second >= 1 ? static_cast<uint32_t>(f.per_second + 0.5) : 1;
}

// The store of the fleet limits, set at the start: a reload that names
// another is told it needs a restart.
int setup_fleet_store(const config_options_t &o, Why &why) {
    static bool set = false;
    if (set) {
        if (std::strcmp(o.limit_store, policy_fleet_url()) != 0)
            log_warn("--limit-store 的变更在重启后生效 (仍用 '%s')", policy_fleet_url());
        return 0;
    }
    char err[512];
    if (!policy_fleet_configure(o.limit_store, o.limit_store_timeout_ms, err, sizeof err))
        return why.say("--limit-store: %s", err);
    set = true;
    return 0;
}

// The options of the rule of entry r, from all its entries.
void add_route_options(const config_options_t &o, const config_route_t &r, proxy_route_opts_t &ro,
                       bool *body_limits) {
    ro.host_client = ro.host_client || r.host_client;
    ro.encoded_slash_pass = ro.encoded_slash_pass || r.encoded_slash_pass;
    ro.keep_prefix = ro.keep_prefix || r.keep_prefix;
    ro.underscores_pass = ro.underscores_pass || r.underscores_pass;
    ro.upgrade_none = ro.upgrade_none || r.upgrade_none;
    if (r.compress != 0) {
        ro.compress = r.compress == 1 ? PROXY_COMPRESS_OFF : PROXY_COMPRESS_ON;
        ro.compress_codings = r.compress_codings;
    }
    for (int i = 0; i < r.upgrade_count; i++) {
        bool again = false;
        for (size_t k = 0; k < ro.upgrade_count; k++)
            again = again || std::strcmp(ro.upgrade_names[k], r.upgrade[i]) == 0;
        if (!again && ro.upgrade_count < PROXY_UPGRADE_NAMES)
            std::snprintf(ro.upgrade_names[ro.upgrade_count++], PROXY_UPGRADE_NAME_MAX, "%s",
                          r.upgrade[i]);
    }
    if (r.max_body > 0) ro.max_body = r.max_body;
    *body_limits = *body_limits || ro.max_body > 0;
    add_route_waits(r, ro);
    if (r.redirect_code != 0) {
        ro.redirect_code = r.redirect_code;
        std::snprintf(ro.redirect_url, sizeof ro.redirect_url, "%s", r.redirect_url);
    }
    // The options' parser kept each kind to 8 per rule.
    int n = 0;
    const config_header_t *h = config_route_header_items(&o, &r, 0, &n);
    for (int i = 0; i < n && ro.set_count < PROXY_ROUTE_HEADERS; i++)
        std::snprintf(ro.set_lines[ro.set_count++], PROXY_ROUTE_LINE_MAX, "%s: %s\r\n", h[i].name,
                      h[i].value);
    h = config_route_header_items(&o, &r, 1, &n);
    for (int i = 0; i < n && ro.remove_count < PROXY_ROUTE_HEADERS; i++)
        std::snprintf(ro.remove_names[ro.remove_count++], PROXY_ROUTE_NAME_MAX, "%s", h[i].name);
    h = config_route_header_items(&o, &r, 2, &n);
    for (int i = 0; i < n && ro.answer_count < PROXY_ROUTE_HEADERS; i++)
        std::snprintf(ro.answer_lines[ro.answer_count++], PROXY_ROUTE_LINE_MAX, "%s: %s\r\n",
                      h[i].name, h[i].value);
}

// The compression settings from the options.
void setup_compress(const config_options_t &o, compress_settings_t *s) {
    compress_settings_default(s);
    s->on = o.compress;
    for (int c = 1; c < HTTP_CODINGS; c++) s->level[c] = o.compress_level[c];
    s->min_length = o.compress_min_length;
    for (int i = 0; i < o.compress_type_count && i < COMPRESS_TYPES_MAX; i++)
        std::snprintf(s->types[s->type_count++], COMPRESS_TYPE_LEN, "%s", o.compress_types[i]);
    if (o.compress_prefer_count > 0) {
        s->nprefs = o.compress_prefer_count;
        for (int i = 0; i < s->nprefs; i++) s->prefs[i] = static_cast<http_coding_t>(o.compress_prefer[i]);
    }
}

// A whole file's compressed form into out_fd, at the level the
// generation's settings give its coding (ctx: those settings).
bool encode_file(void *ctx, http_coding_t c, const char *in, size_t n, int out_fd,
                 size_t *out_len) {
    const compress_settings_t &s = *static_cast<const compress_settings_t *>(ctx);
    compress_encoder_t *e = compress_encoder_take(c, s.level[c]);
    if (!e) return false;
    char out[65536];
    size_t total = 0;
    bool ok = true;
    for (;;) {
        size_t used = 0, produced = 0;
        const int r = compress_encoder_run(e, in, n, false, true, out, sizeof out, &used, &produced);
        if (r < 0) {
            ok = false;
            break;
        }
        in += used;
        n -= used;
        if (produced > 0 && fdio_write_all(out_fd, out, produced) != 0) {
            ok = false;
            break;
        }
        total += produced;
        if (r == 1) break;
    }
    if (ok) {
        compress_encoder_give(e);
        *out_len = total;
    } else {
        compress_encoder_free(e);
    }
    return ok;
}

// With --compress on, the sites' files without a precompressed sibling are
// compressed once, with the proxied answers' codings, order, lengths and
// types, and their forms kept in the run's cache.
void setup_files_compress(gateway_generation_t &g) {
    setup_compress(g.opts, &g.proxy.compress);
    const compress_settings_t &s = g.proxy.compress;
    files_compress_t fc;
    files_compress_init(&fc);
    if (s.on) {
        fc.codings = s.codings;
        fc.nprefs = 0;
        for (int i = 0; i < s.nprefs && i < HTTP_CODINGS; i++) fc.prefs[fc.nprefs++] = s.prefs[i];
        fc.min_length = s.min_length;
    }
    g.files_types.clear();
    for (int i = 0; i < s.type_count; i++) {
        if (i) g.files_types += ',';
        g.files_types += s.types[i];
    }
    fc.types = g.files_types.empty() ? nullptr : g.files_types.c_str();
    fc.encoder = files_encoder_t{&g.proxy.compress, encode_file};
    gateway_files_compress_attach(&g, fc);
}

// Reads the htpasswd files and sets up the auth services of the rules that
// have them: -1, or the number of the rule that failed (the reason in err).
int setup_auth(gateway_routes_t &rt, char *err, size_t err_cap) {
    for (int i = 0; i < rt.rule_count; i++) {
        const gateway_route_t route = gateway_routes_at(&rt, i);
        gateway_auth_t *a = route.table ? route.table->auth[route.rule] : nullptr;
        if (a && !gateway_auth_ready(a, &route.table->route_opts[route.rule], err, err_cap))
            return i;
    }
    return -1;
}

bool same_rule(const config_route_t &a, const config_route_t &b) {
    return std::strcmp(a.prefix, b.prefix) == 0 && std::strcmp(a.host, b.host) == 0;
}

// The routes into the generation's route tables. 0, or 2 with the reason.
int setup_proxy(gateway_generation_t &g, Why &why) {
    const config_options_t &o = g.opts;
    g.proxy.settings = proxy_settings_t{o.connect_timeout_ms, o.io_timeout_ms, o.backend_keepalive,
                                        o.tunnel_idle_timeout_ms};
    setup_compress(o, &g.proxy.compress);
    g.proxy.settings.compress = &g.proxy.compress;
    if (setup_fleet_store(o, why) != 0) return 2;
    for (int i = 0; i < o.trusted_count && i < GATEWAY_MAX_TRUSTED; i++) {
        if (gateway_parse_network(o.trusted[i], &g.proxy.trusted[g.proxy.trusted_count]))
            g.proxy.trusted_count++;
    }
    // The rules: each host and prefix once, where it first comes.
    std::vector<gateway_rule_spec_t> rules;
    std::vector<int> first_entry;
    try {
        first_entry.assign(static_cast<size_t>(o.route_count), -1);
        rules.reserve(static_cast<size_t>(o.route_count));
    } catch (const std::bad_alloc &) {
        return why.say("out of memory");
    }
    for (int i = 0; i < o.route_count; i++) {
        for (int k = 0; k < i && first_entry[i] < 0; k++)
            if (same_rule(o.routes[k], o.routes[i])) first_entry[i] = first_entry[k];
        if (first_entry[i] >= 0) continue;
        first_entry[i] = i;
        rules.push_back(gateway_rule_spec_t{o.routes[i].host, o.routes[i].prefix});
    }
    char err[256];
    if (!gateway_routes_build(&g.routes, rules.data(), static_cast<int>(rules.size()), err,
                              sizeof err))
        return why.say("routes refused: %s", err);
    for (int i = 0; i < o.route_count; i++) {
        const config_route_t &r = o.routes[i];
        healthcheck_config_t hc{};
        std::snprintf(hc.path, sizeof hc.path, "%s", r.check_path);
        hc.interval_ms = r.interval_ms;
        hc.timeout_ms = r.timeout_ms;
        hc.enabled = r.check;
        // A rule that answers with a redirect never contacts its backends.
        for (int k = 0; k < o.route_count && hc.enabled; k++)
            if (o.routes[k].redirect_code != 0 && same_rule(o.routes[k], r)) hc.enabled = false;
        proxy_backend_t *b =
            gateway_routes_add(&g.routes, r.host, r.prefix, r.url, r.pool, r.weight, &hc);
        if (!b) {
            gateway_routes_free(&g.routes);
            return why.say("route refused: %s%s=%s (at most %d backends for one prefix)", r.host,
                           r.prefix, r.url, PROXY_MAX_BACKENDS);
        }
        proxy_set_retry_after(b, r.retry_after_ms);
        if (r.proto != 0) proxy_set_backend_proto(b, r.proto == 1   ? PROXY_PROTO_HTTP1
                                                     : r.proto == 2 ? PROXY_PROTO_H2
                                                                    : PROXY_PROTO_AUTO);
        proxy_set_resolve_interval(b, static_cast<int>(r.resolve_s) * 1000);
        // A rule's options may come with any of its entries.
        const gateway_route_t route = gateway_routes_find(&g.routes, r.host, r.prefix);
        add_route_options(o, r, route.table->route_opts[route.rule], &g.proxy.body_limits);
        if (!gateway_auth_add_entry(&route.table->auth[route.rule], r)) {
            gateway_routes_free(&g.routes);
            return why.say("out of memory");
        }
        add_route_fleet(r, route.table->fleet[route.rule], route.table->fleet_key[route.rule]);
    }
    if (int bad = setup_auth(g.routes, err, sizeof err); bad >= 0) {
        const gateway_route_t route = gateway_routes_at(&g.routes, bad);
        std::string text = std::string(route.table->host) +
                           route.table->config.rules[route.rule].prefix + ": " + err;
        gateway_routes_free(&g.routes);
        return why.say("route %s", text.c_str());
    }
    warn_shadowed(g.routes);
    g.proxy.routes = &g.routes;
    g.has_proxy = true;
    return 0;
}

// The files of --root and of each --root HOST=DIR. 0, or 2 with the reason.
int setup_sites(gateway_generation_t &g, Why &why) {
    const config_options_t &o = g.opts;
    const char *cors = o.cors_origin[0] ? o.cors_origin : nullptr;
    if (o.root[0]) {
        char reason[160];
        if (files_site_open(&g.site, o.root, cors) != 0)
            return why.say("--root %s: %s", o.root,
                           files_root_reason(errno, reason, sizeof reason));
        g.has_site = true;
        g.sites.any = &g.site;
    }
    for (int i = 0; i < o.host_root_count; i++) {
        char reason[160];
        if (files_site_open(&g.host_sites[i], o.host_root_dir[i], cors) != 0)
            return why.say("--root %s=%s: %s", o.host_root_host[i], o.host_root_dir[i],
                           files_root_reason(errno, reason, sizeof reason));
        g.host_site_count = i + 1;
        g.sites.hosts[i] = o.host_root_host[i];
        g.sites.sites[i] = &g.host_sites[i];
        g.sites.count = i + 1;
    }
    return 0;
}

void close_sites(gateway_generation_t &g) {
    if (g.has_site) files_site_close(&g.site);
    g.has_site = false;
    for (int i = 0; i < g.host_site_count; i++) files_site_close(&g.host_sites[i]);
    g.host_site_count = 0;
    g.sites = gateway_sites_t{};
}

// The listeners' certificates at the start and for --check alike, so that
// --check fails on what the start refuses, with the same line. False (the
// reason in why, g destroyed) when they do not load; *server stays null
// without TLS listeners.
bool start_tls(const gateway_generations_t &run, gateway_generation_t *g, tls_server_t **server,
               Why &why) {
    if (g->first_tls < 0) return true;
    *server = new_tls_server(run, g->opts, why);
    if (*server) return true;
    gateway_generation_destroy(g);
    return false;
}

void free_generation(void *arg) {
    gateway_generation_destroy(static_cast<gateway_generation_t *>(arg));
}

void retire_later(void *arg) {
    gateway_generation_retire(static_cast<gateway_generation_t *>(arg));
}

// The admin listener behind the options' listeners: its requests go to the
// admin handler alone, and no other listener's reach it.
void add_admin_listener(const gateway_generations_t &run, engine_config_t &cfg) {
    const int li = cfg.listen_count++;
    cfg.listen[li] = run.admin_listen;
    cfg.listen_tls[li] = false;
    cfg.listen_h2c[li] = false;
    const uint32_t admin_bit = 1u << GATEWAY_HANDLER_ADMIN;
    for (int i = 0; i < cfg.listen_count; i++)
        cfg.listen_handlers[i] = i == li ? admin_bit : admin_bit - 1;
}

// The listeners of the options, and the admin listener behind them; each
// offers its requests to its own handlers only.
int apply_listeners(const gateway_generations_t &run, const config_options_t &o, int *index,
                    char *err, size_t cap) {
    engine_config_t cfg;
    run.program.engine_config(&o, &cfg);
    if (run.admin_listen[0] && cfg.listen_count < ENGINE_MAX_LISTEN) add_admin_listener(run, cfg);
    return engine_listen_update(cfg.listen, cfg.listen_tls, cfg.listen_handlers, cfg.listen_count,
                                index, err, cap, cfg.listen_h2c);
}

// The https port of redirects: the first TLS listener's.
void set_https_port(gateway_generation_t &g, int index) {
    if (g.first_tls < 0 || index < 0) return;
    const int port = engine_listener_port(index);
    if (port > 0) g.https.https_port.store(port, std::memory_order_relaxed);
}

bool same_backend(const proxy_backend_t &a, const proxy_backend_t &b) {
    return a.port == b.port && a.is_https == b.is_https && std::strcmp(a.host, b.host) == 0 &&
           std::strcmp(a.path, b.path) == 0;
}

}  // namespace

// ---- the run ----

int gateway_generations_init(gateway_generations_t *run, const config_options_t *opts, char *err,
                             size_t err_cap) {
    const config_options_t &o = *opts;
    Why why{err, err_cap};
    run->current = nullptr;
    run->stopped = false;
    run->admin_listen[0] = run->admin_token[0] = '\0';
    gateway_https_init(&run->https, nullptr, 0);
    // HTTP/2 and its limits are settled here, for the whole run.
    run->h2_on = !o.no_h2;
    h2_server_config_t hc{};
    hc.max_streams = o.h2_max_streams;
    hc.max_header_list = o.h2_max_header_list;
    hc.stream_window = o.h2_stream_window;
    hc.conn_window = o.h2_conn_window;
    h2_server_init(&run->h2, &hc);
    gateway_metrics_init(&run->metrics);
    run->acme = nullptr;
    run->acme_tokens = nullptr;
    if (gateway_acme_on(&o) && !(run->acme_tokens = acme_tokens_new()))
        return why.say("out of memory");
    // The cache of files' compressed forms lasts the run (a reload may turn
    // --compress on); it holds nothing until a form is made.
    if (!gateway_files_compress_start(static_cast<size_t>(o.compress_cache)))
        return why.say("no memory for the cache of compressed files");
    // The admin listener's options, read at the start only.
    const bool token_given = o.admin_token[0] || o.admin_token_file[0];
    if (!o.admin_listen[0]) {
        if (!token_given) return 0;
        return why.say("--admin-token and --admin-token-file need --admin-listen");
    }
    if (o.admin_token[0] && o.admin_token_file[0])
        return why.say("give --admin-token or --admin-token-file, not both");
    if (o.admin_token_file[0]) {
        char reason[1200];
        if (!gateway_admin_read_token(o.admin_token_file, run->admin_token, sizeof run->admin_token,
                                      reason, sizeof reason))
            return why.say("--admin-token-file: %s", reason);
    } else {
        std::snprintf(run->admin_token, sizeof run->admin_token, "%s", o.admin_token);
    }
    std::snprintf(run->admin_listen, sizeof run->admin_listen, "%s", o.admin_listen);
    run->metrics.proxy_handler = GATEWAY_HANDLER_PROXY;
    run->metrics.files_handler = GATEWAY_HANDLER_FILES;
    run->metrics.admin_listener = o.listen_count > 0 ? o.listen_count : 1;
    return 0;
}

int gateway_generations_start(gateway_generations_t *run, gateway_generation_t *g, char *err,
                              size_t err_cap) {
    Why why{err, err_cap};
    tls_server_t *server = nullptr;
    if (!start_tls(*run, g, &server, why)) return 2;
    if (server) {
        gateway_https_init(&run->https, server, 0);
        log_info("TLS: %s", tls_server_ktls_available()
                                ? "kernel TLS in use: the kernel encrypts what is sent"
                                : "kernel TLS not available here (no tls module): records are "
                                  "encrypted in user space");
    }
    run->current = g;
    return 0;
}

int gateway_generations_engine_config(gateway_generations_t *run, engine_config_t *cfg, char *err,
                                      size_t err_cap) {
    Why why{err, err_cap};
    gateway_generation_t *g = run->current;
    // Every handler is there from the start, so that a reload may bring in
    // what the first options left out (a status page, routes, a root).
    cfg->tls = &run->https.ops;
    cfg->h2 = run->h2_on ? &run->h2.ops : nullptr;
    cfg->tls_answer_header = g->https.hsts;
    engine_swap_handler_t *s = run->swaps;
    s[GATEWAY_HANDLER_REDIRECT].inner = gateway_redirect_handler(&g->https);
    s[GATEWAY_HANDLER_POLICY].inner = gateway_policy_handler(&g->policy);
    s[GATEWAY_HANDLER_STATUS].inner = gateway_status_handler(&g->status);
    s[GATEWAY_HANDLER_PROXY].inner = gateway_proxy_handler(&g->proxy);
    s[GATEWAY_HANDLER_FILES].inner = gateway_sites_handler(&g->sites);
    s[GATEWAY_HANDLER_ADMIN].inner = gateway_admin_handler(&g->admin);
    // Their per-worker calls take no ctx; requests get the generation's.
    for (int i = 0; i < GATEWAY_HANDLER_SLOTS; i++) s[i].inner.ctx = nullptr;
    gateway_generation_publish(run, g);
    for (int i = 0; i < GATEWAY_HANDLER_SLOTS; i++) run->handlers[i] = engine_swap_handler(&s[i]);
    const int slots = run->admin_listen[0] ? GATEWAY_HANDLER_SLOTS : GATEWAY_HANDLER_ADMIN;
    if (run->admin_listen[0] && cfg->listen_count >= ENGINE_MAX_LISTEN)
        return why.say("no room for the admin listener (16 listeners at most)");
    for (int i = 0; i < slots; i++) cfg->handlers[cfg->handler_count++] = &run->handlers[i];
    if (run->admin_listen[0]) {
        add_admin_listener(*run, *cfg);
        cfg->request_done = gateway_metrics_request_done;
        cfg->request_done_arg = &run->metrics;
    }
    cfg->started = gateway_generations_started;
    cfg->stopped = gateway_generations_stopped;
    cfg->started_arg = cfg->stopped_arg = cfg->reload_arg = run;
    // The routes' own body limits, from the generation the requests see.
    // What it found on the way (the route) goes on to the proxy handler in the
    // request's note.
    cfg->body_limit = [](void *arg, const http_request_t *req, const http_request_info_t *info,
                         uint64_t *found) {
        auto *swap = static_cast<engine_swap_handler_t *>(arg);
        return gateway_proxy_body_limit(
            static_cast<const gateway_proxy_t *>(swap->ctx.load(std::memory_order_acquire)), req,
            info->host, found);
    };
    cfg->body_limit_arg = &s[GATEWAY_HANDLER_PROXY];
    // Bodies of forwarded requests go on as they arrive.
    cfg->body_stream = [](void *arg, const http_request_t *req, const http_request_info_t *info) {
        auto *swap = static_cast<engine_swap_handler_t *>(arg);
        return gateway_proxy_streams(
            static_cast<const gateway_proxy_t *>(swap->ctx.load(std::memory_order_acquire)), req,
            info->host);
    };
    cfg->body_stream_arg = &s[GATEWAY_HANDLER_PROXY];
    // OPTIONS *: routes take every method; files only GET and HEAD.
    cfg->options_allow = [](void *arg) -> const char * {
        auto *swap = static_cast<engine_swap_handler_t *>(arg);
        return swap->ctx.load(std::memory_order_acquire)
                   ? "GET, HEAD, OPTIONS, POST, PUT, PATCH, DELETE"
                   : "GET, HEAD";
    };
    cfg->options_allow_arg = &s[GATEWAY_HANDLER_PROXY];
    // Request ids as the current generation's policy makes them.
    cfg->request_id = gateway_policy_request_id;
    cfg->request_id_arg = &s[GATEWAY_HANDLER_POLICY];
    cfg->request_id_answer = g->opts.request_id && g->opts.request_id_answer;
    cfg->max_connections_per_client = g->opts.max_connections_per_client;
    return 0;
}

// The checker starts once the workers run and stops after them; the pools
// go last, when no worker can use them any more.
void gateway_generations_started(void *arg) {
    gateway_generations_t &run = *static_cast<gateway_generations_t *>(arg);
    gateway_generation_t &g = *run.current;
    set_https_port(g, g.first_tls);
    gateway_generation_start_checkers(&g);
    gateway_acme_start(&run);
    if (g.has_proxy && !proxy_resolver_start())
        log_warn("backend names will not be looked up again: no thread for it");
}

void gateway_generations_stopped(void *arg, bool workers_joined) {
    gateway_generations_t &run = *static_cast<gateway_generations_t *>(arg);
    if (run.stopped || !run.current) return;
    run.stopped = true;
    gateway_generation_t &g = *run.current;
    gateway_generation_stop_checkers(&g);
    gateway_acme_stop(&run);
    proxy_resolver_stop();
    if (g.has_proxy && workers_joined) gateway_routes_free(&g.routes);
    g.has_proxy = false;
}

void gateway_generations_reload(gateway_generations_t *run) {
    gateway_admin_count_reload();
    gateway_generation_t *g = gateway_generation_new();
    if (!g) {
        log_warn("reload refused: out of memory");
        return;
    }
    char text[1024];
    Why why{text, sizeof text};
    if (run->program.reparse(&g->opts, text, sizeof text) != 0 ||
        gateway_generation_build(run, g, text, sizeof text) != 0) {
        log_warn("reload refused: %s", text);
        delete g;
        return;
    }
    const config_options_t &o = g->opts;
    // The certificates: read again when the files are the same (sessions
    // and ticket keys go on), else a new server.
    tls_server_t *new_server = nullptr;
    if (g->first_tls >= 0) {
        tls_server_t *running = run->https.server.load();
        if (running && same_tls(run->current->opts, o)) {
            char err[1024];
            if (tls_server_reload(running, err, sizeof err)) {
                log_info("SIGHUP: certificates reloaded");
            } else {
                log_warn("SIGHUP: certificates kept: %s", err);
                log_warn("reload refused: TLS: %s", err);
                gateway_generation_destroy(g);
                return;
            }
        } else if (!(new_server = new_tls_server(*run, o, why))) {
            log_warn("reload refused: %s", text);
            gateway_generation_destroy(g);
            return;
        }
    }
    int index[ENGINE_MAX_LISTEN];
    if (apply_listeners(*run, o, index, text, sizeof text) != 0) {
        log_warn("reload refused: %s", text);
        tls_server_free(new_server);
        gateway_generation_destroy(g);
        return;
    }
    set_https_port(*g, g->first_tls >= 0 ? index[g->first_tls] : -1);
    gateway_generation_t *old = run->current;
    // The old checkers record nothing more from here, so the health copied
    // is all they learnt; they finish their probes while the new ones run.
    gateway_generation_quiet_checkers(old);
    gateway_generation_carry_over(old, g);
    if (new_server) {
        std::unique_lock<std::mutex> installs(run->acme_mu);
        tls_server_t *was = run->https.server.exchange(new_server);
        installs.unlock();
        // Connections keep the certificates they began with, past the free.
        if (was)
            engine_defer([](void *s) { tls_server_free(static_cast<tls_server_t *>(s)); }, was);
    }
    // ACME turned on by this reload: its challenge table, before the
    // handlers see the generation (it lasts the run).
    if (gateway_acme_on(&o) && !run->acme_tokens && !(run->acme_tokens = acme_tokens_new()))
        log_warn("ACME: not started: out of memory");
    gateway_generation_publish(run, g);
    run->current = g;
    gateway_acme_reload(run, &old->opts, &o);
    run->program.apply_limits(&o, g->https.hsts);
    gateway_generation_start_checkers(g);
    gateway_generation_stop_checkers(old);
    gateway_generation_retire(old);
    log_info("reloaded: %d routes, %d listeners", o.route_count,
             o.listen_count > 0 ? o.listen_count : 1);
}

void gateway_generations_end(gateway_generations_t *run) {
    gateway_generations_stopped(run, true);  // start-up failed: nothing ran
    if (run->current) gateway_generation_destroy(run->current);
    run->current = nullptr;
    gateway_acme_stop(run);
    if (tls_server_t *s = run->https.server.exchange(nullptr)) tls_server_free(s);
    acme_tokens_free(run->acme_tokens);
    run->acme_tokens = nullptr;
    gateway_files_compress_end();
    policy_verifier_stop();  // the password checkers of basic authentication
}

// ---- one generation ----

gateway_generation_t *gateway_generation_new(void) {
    return new (std::nothrow) gateway_generation_t();
}

int gateway_generation_build(gateway_generations_t *run, gateway_generation_t *g, char *err,
                             size_t err_cap) {
    Why why{err, err_cap};
    const config_options_t &o = g->opts;
    if (const int r = setup_sites(*g, why)) {
        close_sites(*g);
        return r;
    }
    setup_files_compress(*g);
    if (const int r = check_tls(o, *g, why)) {
        close_sites(*g);
        return r;
    }
    if (o.route_count > 0) {
        if (const int r = setup_proxy(*g, why)) {
            close_sites(*g);
            return r;
        }
    }
    g->proxy.settings.tls_answer_header = g->https.hsts[0] ? g->https.hsts : nullptr;
    // The policy tells the client by the trusted networks even without routes.
    for (int i = 0; !g->has_proxy && i < o.trusted_count && i < GATEWAY_MAX_TRUSTED; i++) {
        if (gateway_parse_network(o.trusted[i], &g->proxy.trusted[g->proxy.trusted_count]))
            g->proxy.trusted_count++;
    }
    g->proxy.request_id_answer = o.request_id && o.request_id_answer;
    if (gateway_policy_build(&g->policy, &o, g->has_proxy ? &g->routes : nullptr, &g->proxy, err,
                             err_cap) != 0) {
        if (g->has_proxy) gateway_routes_free(&g->routes);
        g->has_proxy = false;
        close_sites(*g);
        return 2;
    }
    g->status = gateway_status_t{o.status_path, config_program_name(&o), CONFIG_VERSION,
                                 g->has_proxy ? &g->proxy : nullptr};
    if (g->policy.any || g->policy.request_id) g->status.policy = &g->policy;
    if (run->admin_listen[0]) {
        if (g->has_proxy) g->proxy.metrics = &run->metrics;
        g->admin = gateway_admin_t{&g->status, &run->metrics, run->admin_token,
                                   run->metrics.admin_listener, run->admin_listen};
    }
    return 0;
}

int gateway_generation_check(gateway_generations_t *run, gateway_generation_t *g, FILE *out) {
    const config_options_t &o = g->opts;
    const char *name = config_program_name(&o);  // not in g, which a refusal frees
    // The listeners' certificates as the start loads them: what it refuses
    // fails here as well, with the same line.
    char text[1024];
    Why why{text, sizeof text};
    tls_server_t *server = nullptr;
    if (!start_tls(*run, g, &server, why)) {
        std::fprintf(stderr, "%s: %s\n", name, text);
        return 2;
    }
    if (server) tls_server_free(server);
    // A rule that answers with a redirect never contacts its backends.
    std::vector<proxy_config_t *> configs;
    std::vector<const char *> labels;
    std::vector<uint8_t> skip;
    std::deque<std::string> names;  // the auth services' labels
    try {
        // The auth services are reached as backends are: their rows too.
        auto service = [&](const gateway_auth_t *a, std::string what) {
            if (!a || !a->service) return;
            names.push_back("(auth of " + what + ") ");
            configs.push_back(a->service);
            labels.push_back(names.back().c_str());
            skip.push_back(0);
        };
        for (int t = 0; g->has_proxy && t < g->routes.table_count; t++) {
            gateway_table_t &table = *g->routes.tables[t];
            configs.push_back(&table.config);
            labels.push_back(table.host);
            uint8_t redirects = 0;
            for (size_t r = 0; r < table.config.rule_count; r++)
                if (table.route_opts[r].redirect_code != 0) redirects |= uint8_t(1u << r);
            skip.push_back(redirects);
            for (size_t r = 0; r < table.config.rule_count; r++)
                if (!(redirects & (1u << r)))
                    service(table.auth[r], std::string(table.host) + table.config.rules[r].prefix);
        }
        if (g->policy.global_on) service(g->policy.global.auth, "every host");
        for (int h = 0; h < g->policy.host_count; h++)
            service(g->policy.hosts[h].auth, g->policy.hosts[h].name);
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "%s: out of memory\n", name);
        gateway_generation_destroy(g);
        return 2;
    }
    const int r =
        proxy_preflight_run_tables(configs.data(), labels.data(), skip.data(),
                                   static_cast<int>(configs.size()), o.connect_timeout_ms, out);
    gateway_acme_check(&o, out);
    gateway_generation_destroy(g);
    return r;
}

void gateway_generation_publish(gateway_generations_t *run, gateway_generation_t *g) {
    const config_options_t &o = g->opts;
    const bool tls = g->first_tls >= 0;
    engine_swap_handler_t *s = run->swaps;
    g->https.acme_tokens = gateway_acme_on(&o) ? run->acme_tokens : nullptr;
    s[GATEWAY_HANDLER_REDIRECT].ctx.store(tls ? &g->https : nullptr, std::memory_order_release);
    s[GATEWAY_HANDLER_POLICY].ctx.store(g->policy.any || g->policy.request_id ? &g->policy : nullptr,
                                        std::memory_order_release);
    s[GATEWAY_HANDLER_STATUS].ctx.store(o.status_path[0] ? &g->status : nullptr,
                                        std::memory_order_release);
    s[GATEWAY_HANDLER_PROXY].ctx.store(g->has_proxy ? &g->proxy : nullptr,
                                       std::memory_order_release);
    s[GATEWAY_HANDLER_FILES].ctx.store(g->sites.any || g->sites.count ? &g->sites : nullptr,
                                       std::memory_order_release);
    s[GATEWAY_HANDLER_ADMIN].ctx.store(run->admin_listen[0] ? &g->admin : nullptr,
                                       std::memory_order_release);
}

void gateway_generation_carry_over(gateway_generation_t *old, gateway_generation_t *g) {
    if (!old->has_proxy || !g->has_proxy) return;
    for (int t = 0; t < g->routes.table_count; t++) {
        gateway_table_t &to_table = *g->routes.tables[t];
        for (size_t nr = 0; nr < to_table.config.rule_count; nr++) {
            proxy_rule_t &to_rule = to_table.config.rules[nr];
            const gateway_route_t from =
                gateway_routes_find(&old->routes, to_table.host, to_rule.prefix);
            if (!from.table) continue;
            proxy_rule_t &from_rule = from.table->config.rules[from.rule];
            to_table.failed[nr].store(from.table->failed[from.rule].load());
            to_table.retried[nr].store(from.table->retried[from.rule].load());
            for (size_t nb = 0; nb < to_rule.backend_count; nb++) {
                proxy_backend_t &to = to_rule.backends[nb];
                for (size_t ob = 0; ob < from_rule.backend_count; ob++) {
                    proxy_backend_t &fb = from_rule.backends[ob];
                    if (!same_backend(fb, to)) continue;
                    proxy_backend_carry(&fb, &to);
                    to_table.served[nr][nb].store(from.table->served[from.rule][ob].load());
                    break;
                }
            }
        }
    }
}

void gateway_generation_start_checkers(gateway_generation_t *g) {
    if (!g->has_proxy) return;
    bool any = false;
    for (int t = 0; t < g->routes.table_count; t++) {
        gateway_table_t &table = *g->routes.tables[t];
        bool checks = false;
        for (size_t r = 0; r < table.config.rule_count && !checks; r++)
            for (size_t b = 0; b < table.config.rules[r].backend_count; b++)
                checks = checks || table.config.rules[r].backends[b].hc.enabled;
        if (!checks) continue;
        any = true;
        gateway_table_start_checker(&table);
    }
    if (!any && g->routes.table_count > 0) gateway_table_start_checker(g->routes.tables[0]);
}

void gateway_generation_quiet_checkers(gateway_generation_t *g) {
    for (int t = 0; g->has_proxy && t < g->routes.table_count; t++)
        gateway_table_quiet_checker(g->routes.tables[t]);
}

void gateway_generation_stop_checkers(gateway_generation_t *g) {
    for (int t = 0; g->has_proxy && t < g->routes.table_count; t++)
        gateway_table_stop_checker(g->routes.tables[t]);
}

// Once its own exchanges are over, and then once more every worker has
// moved on (the last one may still be on its way out of a step).
void gateway_generation_retire(gateway_generation_t *g) {
    if (g->proxy.tasks.load(std::memory_order_acquire) > 0) {
        engine_defer(retire_later, g);
        return;
    }
    engine_defer(free_generation, g);
}

void gateway_generation_destroy(gateway_generation_t *g) {
    gateway_generation_stop_checkers(g);
    if (g->has_proxy) gateway_routes_free(&g->routes);
    g->has_proxy = false;
    gateway_policy_free(&g->policy);
    close_sites(*g);
    delete g;
}
