// Backend URLs come from operators' command lines and config files: any text
// must yield a backend whose fields are terminated and whose port is set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/log.h"
#include "proxy/proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = (log_set_level(LOG_LEVEL_ERROR), true);
    (void)quiet;
    static auto config = std::make_unique<proxy_config_t>();
    proxy_init(config.get());
    std::string url(reinterpret_cast<const char *>(data), size);
    url = url.c_str();  // the URL is C text: stop at an embedded NUL
    if (proxy_add_rule(config.get(), "/p", url.c_str(), 0, 1, nullptr) == 1) {
        const proxy_backend_t &b = config->rules[0].backends[0];
        if (memchr(b.host, 0, sizeof b.host) == nullptr) abort();
        if (memchr(b.path, 0, sizeof b.path) == nullptr) abort();
        if (b.port == 0) abort();
        if (b.path[0] != 0 && b.path[0] != '/') abort();
    } else if (!url.empty()) {
        abort();
    }
    proxy_config_destroy(config.get());
    return 0;
}
