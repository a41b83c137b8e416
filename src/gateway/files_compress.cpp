// Compressed forms of the gateway's files: see files_compress.h.
#include "gateway/files_compress.h"

#include <atomic>

#include "gateway/generation.h"

namespace {

// Set and cleared on the main thread outside the engine run; the metrics
// page reads it from a worker.
std::atomic<files_forms_t *> g_forms{nullptr};

}  // namespace

bool gateway_files_compress_start(size_t cache_bytes) {
    if (g_forms.load(std::memory_order_acquire)) return true;
    files_forms_t *c = files_forms_new(cache_bytes);
    if (!c) return false;
    g_forms.store(c, std::memory_order_release);
    return true;
}

void gateway_files_compress_end(void) {
    files_forms_free(g_forms.exchange(nullptr, std::memory_order_acq_rel));
}

files_forms_t *gateway_files_forms(void) { return g_forms.load(std::memory_order_acquire); }

void gateway_files_compress_attach(gateway_generation_t *g, const files_compress_t &cfg) {
    g->files_compress = cfg;
    g->files_compress.forms = gateway_files_forms();
    const files_compress_t *fc =
        g->files_compress.forms && g->files_compress.codings ? &g->files_compress : nullptr;
    if (g->has_site) g->site.compress = fc;
    for (int i = 0; i < g->host_site_count; i++) g->host_sites[i].compress = fc;
}
