// The route items of a rule's own waits and retries: connect_timeout=MS,
// read_timeout=MS, send_timeout=MS, deadline=MS, retries=N and
// retry_on=NAME[|NAME...] (connect, timeout, 502, 503, 504).
#pragma once

#include <cstdint>
#include <string_view>

#include "config/options.h"

// The retry_on= names as bits; the proxy's PROXY_RETRY_* have the same values.
#define CONFIG_RETRY_CONNECT (1u << 0)
#define CONFIG_RETRY_TIMEOUT (1u << 1)
#define CONFIG_RETRY_502 (1u << 2)
#define CONFIG_RETRY_503 (1u << 3)
#define CONFIG_RETRY_504 (1u << 4)
#define CONFIG_RETRIES_MAX 8

// When key is one of these items: applies val to r and returns true, with
// *ok saying whether val was good. false for any other key (r untouched).
bool config_route_timing_item(std::string_view key, std::string_view val, config_route_t *r,
                              bool *ok);

// fleet_rate=N/s or N/m (N 1..1000000) and fleet_burst=N (1..1000000), as
// config_route_timing_item.
bool config_route_fleet_item(std::string_view key, std::string_view val, config_route_t *r,
                             bool *ok);
