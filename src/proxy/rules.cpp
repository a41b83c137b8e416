// Routing rules: backend URLs, rules and the first-match lookup. See proxy.h.
#include "proxy/proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>

#include "base/clock.h"
#include "base/fdio.h"
#include "base/log.h"
#include "base/platform.h"
#include "proxy/proxy_internal.h"
#include "proxy/proxy_tls.h"

// ---- configuration ----

void proxy_init(proxy_config_t *config) {
    if (config == nullptr) return;
    // With rule_count zeroed, proxy_match finds nothing and proxy_add_rule starts filling at
    // rules[0].
    memset(config, 0, sizeof *config);
}

// Sets every slot to empty without closing what it held and sets up the mutex anew, so it belongs
// to a backend record no thread is using yet.
void proxy_pool_init(proxy_backend_t *backend, size_t pool_size) {
    if (backend == nullptr) return;
    memset(backend->pool, 0, sizeof backend->pool);
    backend->pool_size = 0;
    memset(&backend->pool_lock, 0, sizeof backend->pool_lock);
    // Zero asks for the default size, and a size above PROXY_POOL_MAX is cut to it, so pool_size
    // stays within the fixed slot array.
    if (pool_size == 0) {
        backend->pool_size = PROXY_POOL_DEFAULT;
    } else if (pool_size > PROXY_POOL_MAX) {
        backend->pool_size = PROXY_POOL_MAX;
    } else {
        backend->pool_size = pool_size;
    }
    pthread_mutex_init(&backend->pool_lock, nullptr);
    for (auto &slot : backend->pool) {
        // The memset left 0 here, which is a valid descriptor; -1 marks the slot as holding no
        // connection.
        slot.fd = -1;
        slot.tls = nullptr;
        slot.in_use = false;
        slot.last_used = 0;
    }
}

void parse_backend_url(const char *backend_url, proxy_backend_t *backend, size_t pool_size) {
    if (backend == nullptr) return;
    const char *url = backend_url != nullptr ? backend_url : "";
    backend->is_https = false;
    backend->proto = PROXY_PROTO_HTTP1;
    backend->port = 80;
    backend->host[0] = '\0';
    backend->path[0] = '\0';

    if (strncmp(url, "http://", 7) == 0) {
        url += 7;
    } else if (strncmp(url, "https://", 8) == 0) {
        // proto stays HTTP/1.1 here; HTTP/2 over TLS has to be chosen afterwards with
        // proxy_set_backend_proto.
        backend->is_https = true;
        url += 8;
    } else if (strncmp(url, "h2c://", 6) == 0) {
        backend->proto = PROXY_PROTO_H2;
        url += 6;
    }

    char hostpart[256];
    const char *slash = strchr(url, '/');
    if (slash != nullptr) {
        // Cutting the path off first keeps a ':' inside it from being taken for the start of a
        // port.
        proxy_copy_text(hostpart, sizeof hostpart, url, static_cast<size_t>(slash - url));
        proxy_copy_text(backend->path, sizeof backend->path, slash, strlen(slash));
    } else {
        proxy_copy_text(hostpart, sizeof hostpart, url, strlen(url));
    }

    const uint16_t default_port = backend->is_https ? 443 : 80;
    // An IPv6 literal keeps its brackets (the Host line needs them); only a
    // ':' behind the closing one starts a port.
    char *colon = strrchr(hostpart, ':');
    if (hostpart[0] == '[') {
        char *close = strchr(hostpart, ']');
        // For "[::1]:9000" this is the colon before 9000. For "[::1]" it is null, discarding the
        // colon strrchr found inside the address.
        colon = close != nullptr && close[1] == ':' ? close + 1 : nullptr;
    }
    if (colon != nullptr) {
        proxy_copy_text(backend->host, sizeof backend->host, hostpart,
                  static_cast<size_t>(colon - hostpart));
        long value = strtol(colon + 1, nullptr, 10);
        auto port = static_cast<uint16_t>(static_cast<unsigned long>(value));
        // strtol gives 0 when no digits follow the colon, as in "host:", and the scheme's default
        // port is used then.
        backend->port = port != 0 ? port : default_port;
    } else {
        proxy_copy_text(backend->host, sizeof backend->host, hostpart, strlen(hostpart));
        backend->port = default_port;
    }

    proxy_pool_init(backend, pool_size);
}

// Call it after parse_backend_url, which resets proto. A value above PROXY_PROTO_AUTO is ignored
// and the earlier choice stays.
void proxy_set_backend_proto(proxy_backend_t *backend, uint8_t proto) {
    if (backend == nullptr || proto > PROXY_PROTO_AUTO) return;
    // Auto is settled by ALPN during the TLS handshake; a plain connection has no such step, so it
    // falls back to HTTP/1.1.
    if (proto == PROXY_PROTO_AUTO && !backend->is_https) proto = PROXY_PROTO_HTTP1;
    backend->proto = proto;
}

// Returns string literals, which the caller must not free. backend must not be null.
const char *proxy_backend_proto_name(const proxy_backend_t *backend) {
    switch (backend->proto) {
        case PROXY_PROTO_H2:
            return backend->is_https ? "h2" : "h2c";
        case PROXY_PROTO_AUTO:
            return "auto";
        default:
            return "http1";
    }
}

namespace {

void fill_backend(proxy_backend_t *b, const char *backend_url, size_t pool_size,
                  unsigned int weight, const healthcheck_config_t *hc) {
    parse_backend_url(backend_url, b, pool_size);
    // A new backend counts as healthy from the start, before any check has run.
    b->healthy = true;
    b->consecutive_failures = 0;
    b->consecutive_successes = 0;
    b->last_check = 0;
    b->weight = weight;
    b->current_weight = 0;
    // Without settings, hc keeps what the record already held, which is zeros in a config fresh
    // from proxy_init.
    if (hc != nullptr) b->hc = *hc;
}

}  // namespace

// Adds a backend to the rule with exactly this prefix, or appends a new rule when there is none.
// Returns 1 when added, 0 when an argument is missing or empty or a table is full.
int proxy_add_rule(proxy_config_t *config, const char *prefix, const char *backend_url,
                   size_t pool_size, unsigned int weight, const healthcheck_config_t *hc) {
    if (config == nullptr || prefix == nullptr || prefix[0] == '\0' || backend_url == nullptr ||
        backend_url[0] == '\0') {
        return 0;
    }
    const unsigned int w = weight != 0 ? weight : 1;

    for (size_t i = 0; i < config->rule_count; ++i) {
        proxy_rule_t *rule = &config->rules[i];
        if (strcmp(rule->prefix, prefix) != 0) continue;
        if (rule->backend_count >= PROXY_MAX_BACKENDS) {
            log_error("后端数量超过上限 %d", PROXY_MAX_BACKENDS);
            return 0;
        }
        proxy_backend_t *b = &rule->backends[rule->backend_count];
        fill_backend(b, backend_url, pool_size, w, hc);
        log_info("追加后端: %s -> %s://%s:%d%s (weight=%u)", rule->prefix,
                 b->is_https ? "https" : "http", b->host, b->port, b->path, w);
        // Raised only once the record is filled, so entries below backend_count are complete.
        rule->backend_count++;
        return 1;
    }

    if (config->rule_count >= PROXY_MAX_RULES) {
        log_error("代理规则数量超过上限 %d", PROXY_MAX_RULES);
        return 0;
    }
    proxy_rule_t *rule = &config->rules[config->rule_count];
    proxy_copy_text(rule->prefix, sizeof rule->prefix, prefix, strlen(prefix));
    rule->backend_count = 0;
    proxy_backend_t *b = &rule->backends[0];
    fill_backend(b, backend_url, pool_size, w, hc);
    rule->backend_count = 1;
    log_info("添加代理规则: %s -> %s://%s:%d%s (weight=%u)", rule->prefix,
             b->is_https ? "https" : "http", b->host, b->port, b->path, w);
    // Counted last, when the rule already has its prefix and first backend.
    config->rule_count++;
    return 1;
}

// Rules are tried in the order they were added, not by length: with "/" added before "/api", a
// request for "/api/users" gets the "/" rule. More specific prefixes must therefore be added
// first.
proxy_rule_t *proxy_match(const proxy_config_t *config, const char *path) {
    if (config == nullptr || path == nullptr) return nullptr;
    for (size_t i = 0; i < config->rule_count; ++i) {
        const proxy_rule_t *rule = &config->rules[i];
        // A path shorter than the prefix fails here, as its terminator differs from the prefix's
        // next character.
        if (strncmp(rule->prefix, path, strlen(rule->prefix)) == 0) {
            // The result points into config->rules, so it is valid only as long as config is.
            return const_cast<proxy_rule_t *>(rule);
        }
    }
    return nullptr;
}
