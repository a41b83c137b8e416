// The gateway's static files by host: see sites.h.
#include "gateway/sites.h"

#include <cstring>

#include "gateway/routes.h"

namespace {

// The files handler whose calls a site's requests go through.
const engine_handler_t &files() {
    // Built on the first call and shared by the workers; C++ makes the initialisation of a local
    // static thread-safe.
    static const engine_handler_t h = files_handler(nullptr);
    return h;
}

int sites_handle(const engine_call_t *call, const engine_request_t *r, engine_answer_t *a) {
    const gateway_sites_t *s = static_cast<const gateway_sites_t *>(call->ctx);
    files_site_t *site = gateway_sites_pick(s, r->info->host);
    if (!site) return 0;
    // The copy lets the context be swapped for the chosen site without altering the caller's
    // record. The worker state in it is passed on unchanged, which works because
    // sites_worker_start got it from the files handler.
    engine_call_t c = *call;
    c.ctx = site;
    return files().handle(&c, r, a);
}

void *sites_worker_start(void *) {
    return files().worker_start ? files().worker_start(nullptr) : nullptr;
}

void sites_worker_stop(void *, void *state) {
    if (files().worker_stop) files().worker_stop(nullptr, state);
}

void sites_worker_tick(const engine_call_t *call, bool worked) {
    if (files().worker_tick) files().worker_tick(call, worked);
}

}  // namespace

files_site_t *gateway_sites_pick(const gateway_sites_t *s, std::string_view host) {
    if (s->count > 0) {
        char key[GATEWAY_HOST_MAX];
        const size_t n = gateway_host_key(host, key, sizeof key);
        const std::string_view k(key, n);
        files_site_t *best = nullptr;
        size_t best_len = 0;
        // A host that yields no key (n is 0) skips the loop and gets the general site.
        for (int i = 0; n && i < s->count; i++) {
            const std::string_view name = s->hosts[i];
            // An exact name ends the search at once, even after a wildcard has matched; among
            // wildcards the longest wins, whatever their order. "*.example.com" does not cover
            // "example.com", which is shorter than the suffix ".example.com".
            if (name == k) return s->sites[i];
            // "*.example.com" covers "a.example.com" and "a.b.example.com".
            if (name.starts_with("*.") && k.size() > name.size() - 1 &&
                k.ends_with(name.substr(1)) && name.size() > best_len) {
                best = s->sites[i];
                best_len = name.size();
            }
        }
        if (best) return best;
    }
    return s->any;
}

engine_handler_t gateway_sites_handler(gateway_sites_t *sites) {
    // Starting from the files handler's own record keeps the fields that are not replaced below.
    engine_handler_t h = files_handler(nullptr);
    h.name = "files";
    h.ctx = sites;
    h.worker_start = sites_worker_start;
    h.worker_stop = sites_worker_stop;
    h.worker_tick = sites_worker_tick;
    h.handle = sites_handle;
    return h;
}
