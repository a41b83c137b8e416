// Internals of the proxy module, for the health checker and for tests.
#pragma once

#include "proxy.h"

// The one outcome-recording procedure behind proxy_update_health and the
// health checker's update: runs under the health lock. from_checker selects
// the "[hc] " form of the two log lines.
void proxy_health_record(proxy_backend_t *backend, bool success, bool from_checker);
