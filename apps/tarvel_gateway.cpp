// tarvel-gateway: static files, the reverse proxy and the health checker.
// Handlers in order: the status page (with --status-path), the routes (with
// --route), the files of --root; a request none takes gets 404. With
// --admin-listen, one more listener whose requests go to the admin handler
// alone, which no other listener's requests reach.
#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "files/handler.h"
#include "gateway/admin.h"
#include "gateway/https.h"
#include "gateway/metrics.h"
#include "gateway/proxy_handler.h"
#include "gateway/status.h"
#include "program.h"
#include "proxy/healthcheck.h"
#include "proxy/preflight.h"
#include "proxy/proxy.h"
#include "proxy/resolve.h"
#include "tls/tls_server.h"

namespace {

config_options_t g_opts;
proxy_config_t g_proxy_config;
gateway_proxy_t g_proxy;
gateway_status_t g_status;
files_site_t g_site;
healthcheck_manager_t g_checker;
bool g_checker_started = false;
gateway_https_t g_https;
int g_first_tls = -1;  // index of the first TLS listener
gateway_metrics_t g_metrics;
gateway_status_t g_admin_status;
gateway_admin_t g_admin;
char g_admin_token[256];
engine_handler_t g_admin_handler;

// The TLS listeners' certificates. 0, or the exit status.
int setup_tls(const config_options_t &o) {
    for (int i = 0; i < o.listen_count; i++) {
        if (o.listen_tls[i] && g_first_tls < 0) g_first_tls = i;
    }
    if (g_first_tls < 0) {
        if (o.tls_cert_count > 0 || o.redirect_https) {
            std::fprintf(stderr, "%s: --tls-cert and --redirect-https need a listener with ,tls\n",
                         config_program_name(&o));
            return 2;
        }
        return 0;
    }
    if (o.tls_cert_count == 0) {
        std::fprintf(stderr, "%s: a ,tls listener needs --tls-cert CERT.pem,KEY.pem\n",
                     config_program_name(&o));
        return 2;
    }
    tls_server_config_t tc{};
    for (int i = 0; i < o.tls_cert_count; i++) {
        tc.cert_files[i] = o.tls_cert[i];
        tc.key_files[i] = o.tls_key[i];
    }
    tc.cert_count = o.tls_cert_count;
    tc.min_version = o.tls_min;
    tc.client_ca_file = o.tls_client_ca[0] ? o.tls_client_ca : nullptr;
    char err[1024];
    tls_server_t *server = tls_server_new(&tc, err, sizeof err);
    if (!server) {
        std::fprintf(stderr, "%s: TLS: %s\n", config_program_name(&o), err);
        return 2;
    }
    gateway_https_init(&g_https, server, o.hsts_seconds);
    log_info("TLS: %s", tls_server_ktls_available()
                            ? "kernel TLS available"
                            : "kernel TLS not available here (no tls module): records are "
                              "encrypted in user space");
    return 0;
}

// SIGHUP: the log files are opened again, and the certificates read again;
// a file that fails keeps the old ones.
void reload(void *) {
    program_reopen_logs();
    gateway_admin_count_reload();
    if (!g_https.server) {
        log_info("SIGHUP: nothing to reload");
        return;
    }
    char err[1024];
    if (tls_server_reload(g_https.server, err, sizeof err)) {
        log_info("SIGHUP: certificates reloaded");
    } else {
        log_warn("SIGHUP: certificates kept: %s", err);
    }
}

// The backend proxy_add_rule added last: the last one of the rule with
// exactly this prefix.
proxy_backend_t *added_backend(proxy_config_t *c, const char *prefix) {
    for (size_t i = 0; i < c->rule_count; i++) {
        proxy_rule_t &rule = c->rules[i];
        if (std::strcmp(rule.prefix, prefix) == 0 && rule.backend_count > 0)
            return &rule.backends[rule.backend_count - 1];
    }
    return nullptr;
}

// The routes into the proxy configuration. 0, or the exit status.
int setup_proxy(const config_options_t &o) {
    proxy_init(&g_proxy_config);
    g_proxy.settings = proxy_settings_t{o.connect_timeout_ms, o.io_timeout_ms, o.backend_keepalive,
                                        o.tunnel_idle_timeout_ms};
    for (int i = 0; i < o.trusted_count && i < GATEWAY_MAX_TRUSTED; i++) {
        if (gateway_parse_network(o.trusted[i], &g_proxy.trusted[g_proxy.trusted_count]))
            g_proxy.trusted_count++;
    }
    for (int i = 0; i < o.route_count; i++) {
        const config_route_t &r = o.routes[i];
        healthcheck_config_t hc{};
        std::snprintf(hc.path, sizeof hc.path, "%s", r.check_path);
        hc.interval_ms = r.interval_ms;
        hc.timeout_ms = r.timeout_ms;
        hc.enabled = r.check;
        if (!proxy_add_rule(&g_proxy_config, r.prefix, r.url, r.pool, r.weight, &hc)) {
            std::fprintf(
                stderr, "%s: route refused: %s=%s (at most %d prefixes with %d backends each)\n",
                config_program_name(&o), r.prefix, r.url, PROXY_MAX_RULES, PROXY_MAX_BACKENDS);
            proxy_config_destroy(&g_proxy_config);
            return 2;
        }
        proxy_set_retry_after(added_backend(&g_proxy_config, r.prefix), r.retry_after_ms);
        proxy_set_resolve_interval(added_backend(&g_proxy_config, r.prefix),
                                   static_cast<int>(r.resolve_s) * 1000);
        // A rule's options may come with any of its entries.
        for (size_t k = 0; k < g_proxy_config.rule_count; k++) {
            if (std::strcmp(g_proxy_config.rules[k].prefix, r.prefix) != 0) continue;
            proxy_route_opts_t &ro = g_proxy.route_opts[k];
            ro.host_client = ro.host_client || r.host_client;
            ro.encoded_slash_pass = ro.encoded_slash_pass || r.encoded_slash_pass;
        }
    }
    g_proxy.config = &g_proxy_config;
    return 0;
}

// The checker starts once the workers run and stops after them; the pools
// go last, when no worker can use them any more.
void started(void *) {
    if (g_first_tls >= 0) g_https.https_port = engine_listener_port(g_first_tls);
    if (g_proxy.config) g_checker_started = healthcheck_start(&g_checker, g_proxy.config);
    if (g_proxy.config && !proxy_resolver_start())
        log_warn("backend names will not be looked up again: no thread for it");
}

void stopped(void *, bool workers_joined) {
    if (g_checker_started) healthcheck_stop(&g_checker);
    g_checker_started = false;
    proxy_resolver_stop();
    if (g_proxy.config && workers_joined) proxy_config_destroy(g_proxy.config);
    g_proxy.config = nullptr;
}

// The admin listener goes behind the others, its handler behind every
// other handler; each listener's requests are offered to its own handlers
// only. 0, or the exit status.
int setup_admin(const config_options_t &o, engine_config_t *cfg) {
    const bool token_given = o.admin_token[0] || o.admin_token_file[0];
    if (!o.admin_listen[0]) {
        if (!token_given) return 0;
        std::fprintf(stderr, "%s: --admin-token and --admin-token-file need --admin-listen\n",
                     config_program_name(&o));
        return 2;
    }
    if (o.admin_token[0] && o.admin_token_file[0]) {
        std::fprintf(stderr, "%s: give --admin-token or --admin-token-file, not both\n",
                     config_program_name(&o));
        return 2;
    }
    if (o.admin_token_file[0]) {
        char err[1200];
        if (!gateway_admin_read_token(o.admin_token_file, g_admin_token, sizeof g_admin_token,
                                      err, sizeof err)) {
            std::fprintf(stderr, "%s: --admin-token-file: %s\n", config_program_name(&o), err);
            return 2;
        }
    } else {
        std::snprintf(g_admin_token, sizeof g_admin_token, "%s", o.admin_token);
    }
    if (cfg->listen_count >= ENGINE_MAX_LISTEN || cfg->handler_count >= ENGINE_MAX_HANDLERS) {
        std::fprintf(stderr, "%s: no room for the admin listener (16 listeners at most)\n",
                     config_program_name(&o));
        return 2;
    }
    gateway_metrics_init(&g_metrics);
    for (int i = 0; i < cfg->handler_count; i++) {
        if (std::strcmp(cfg->handlers[i]->name, "proxy") == 0) g_metrics.proxy_handler = i;
        if (std::strcmp(cfg->handlers[i]->name, "files") == 0) g_metrics.files_handler = i;
    }
    if (g_proxy.config) g_proxy.metrics = &g_metrics;
    const int li = cfg->listen_count++;
    cfg->listen[li] = o.admin_listen;
    cfg->listen_tls[li] = false;
    g_metrics.admin_listener = li;
    g_admin_status = gateway_status_t{"", cfg->program, cfg->version,
                                      g_proxy.config ? &g_proxy : nullptr};
    g_admin = gateway_admin_t{&g_admin_status, &g_metrics, g_admin_token, li};
    g_admin_handler = gateway_admin_handler(&g_admin);
    const int hi = cfg->handler_count++;
    cfg->handlers[hi] = &g_admin_handler;
    const uint32_t admin_bit = 1u << hi;
    // With no other handler the public listeners' mask is 0 (every
    // handler), and the admin handler turns their requests away itself.
    for (int i = 0; i < cfg->listen_count; i++)
        cfg->listen_handlers[i] = i == li ? admin_bit : admin_bit - 1;
    // The other hooks do not look at their argument.
    cfg->request_done = gateway_metrics_request_done;
    cfg->started_arg = &g_metrics;
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const char *note = tls_server_ktls_available()
                           ? "TLS listeners: kernel TLS is available on this machine."
                           : "TLS listeners: kernel TLS is not available on this machine (no tls "
                             "module): records are encrypted in user space.";
    if (const int r = program_parse(&g_opts, true, argc, argv, note); r >= 0) return r;
    const config_options_t &o = g_opts;
    if (o.root[0] &&
        files_site_open(&g_site, o.root, o.cors_origin[0] ? o.cors_origin : nullptr) != 0) {
        std::fprintf(stderr, "%s: --root %s: not a directory\n", config_program_name(&o), o.root);
        return 2;
    }
    if (const int r = setup_tls(o)) return r;
    if (o.route_count > 0) {
        if (const int r = setup_proxy(o)) {
            if (g_https.server) tls_server_free(g_https.server);
            return r;
        }
    }
    if (o.check) {  // the backends, and nothing that listens
        const int r = proxy_preflight_run(g_proxy.config, o.connect_timeout_ms, stdout);
        if (g_proxy.config) stopped(nullptr, true);
        files_site_close(&g_site);
        if (g_https.server) tls_server_free(g_https.server);
        return r;
    }
    engine_config_t cfg;
    program_engine_config(o, &cfg);
    engine_handler_t redirect{}, status{}, proxy{}, files{};
    if (g_https.server) {
        cfg.tls = &g_https.ops;
        cfg.tls_answer_header = g_https.hsts;
        g_proxy.settings.tls_answer_header = g_https.hsts[0] ? g_https.hsts : nullptr;
    }
    if (o.redirect_https && g_https.server) {
        redirect = gateway_redirect_handler(&g_https);
        cfg.handlers[cfg.handler_count++] = &redirect;
    }
    if (o.status_path[0]) {
        g_status = gateway_status_t{o.status_path, cfg.program, cfg.version,
                                    g_proxy.config ? &g_proxy : nullptr};
        status = gateway_status_handler(&g_status);
        cfg.handlers[cfg.handler_count++] = &status;
    }
    if (g_proxy.config) {
        proxy = gateway_proxy_handler(&g_proxy);
        cfg.handlers[cfg.handler_count++] = &proxy;
    }
    if (o.root[0]) {
        files = files_handler(&g_site);
        cfg.handlers[cfg.handler_count++] = &files;
    }
    cfg.started = started;
    cfg.stopped = stopped;
    cfg.reload = reload;
    if (const int r = setup_admin(o, &cfg)) {
        if (g_proxy.config) stopped(nullptr, true);
        files_site_close(&g_site);
        if (g_https.server) tls_server_free(g_https.server);
        return r;
    }
    const int exit_status = program_run(o, &cfg);
    if (g_proxy.config) stopped(nullptr, true);  // start-up failed: nothing ran
    files_site_close(&g_site);
    if (g_https.server) tls_server_free(g_https.server);
    return exit_status;
}
