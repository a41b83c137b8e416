// Probe answers come from whatever listens on a backend's port: the status
// reader must stay in bounds and in range on any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "proxy/healthcheck_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    int code = healthcheck_parse_status(reinterpret_cast<const char *>(data), size);
    if (code < -1 || code > 999) abort();
    return 0;
}
