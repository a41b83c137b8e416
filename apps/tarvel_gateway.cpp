// tarvel-gateway: static files, the reverse proxy and the health checker.
// Handlers in order: the status page (with --status-path), the routes (with
// --route), the files of --root; a request none takes gets 404.
#include <cstdio>
#include <cstring>

#include "files/handler.h"
#include "gateway/proxy_handler.h"
#include "gateway/status.h"
#include "program.h"
#include "proxy/healthcheck.h"
#include "proxy/proxy.h"

namespace {

config_options_t g_opts;
proxy_config_t g_proxy_config;
gateway_proxy_t g_proxy;
gateway_status_t g_status;
files_site_t g_site;
healthcheck_manager_t g_checker;
bool g_checker_started = false;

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
    if (g_proxy.config) g_checker_started = healthcheck_start(&g_checker, g_proxy.config);
}

void stopped(void *, bool workers_joined) {
    if (g_checker_started) healthcheck_stop(&g_checker);
    g_checker_started = false;
    if (g_proxy.config && workers_joined) proxy_config_destroy(g_proxy.config);
    g_proxy.config = nullptr;
}

}  // namespace

int main(int argc, char **argv) {
    if (const int r = program_parse(&g_opts, true, argc, argv); r >= 0) return r;
    const config_options_t &o = g_opts;
    if (o.root[0] &&
        files_site_open(&g_site, o.root, o.cors_origin[0] ? o.cors_origin : nullptr) != 0) {
        std::fprintf(stderr, "%s: --root %s: not a directory\n", config_program_name(&o), o.root);
        return 2;
    }
    if (o.route_count > 0) {
        if (const int r = setup_proxy(o)) return r;
    }
    engine_config_t cfg;
    program_engine_config(o, &cfg);
    engine_handler_t status{}, proxy{}, files{};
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
    const int exit_status = engine_run(&cfg);
    if (g_proxy.config) stopped(nullptr, true);  // start-up failed: nothing ran
    files_site_close(&g_site);
    return exit_status;
}
