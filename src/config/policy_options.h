// The traffic policy's options and route items (options.cpp applies them):
// --allow, --deny, --rate with an optional HOST= in front, and the route
// items allow=, deny=, rate=, burst=, rate_key=.
#pragma once

#include <string_view>

#include "config/options.h"

// Applies --allow, --deny or --rate (name without dashes). 1 when name is
// none of them; else CONFIG_ARGS_OK or CONFIG_ARGS_ERROR with err.
int config_apply_policy_option(config_options_t *opts, std::string_view name, const char *value,
                               char *err, size_t err_cap);
// One route item of the policy's (key=val); 1 when key is none of them,
// 0 taken, -1 a bad value.
int config_policy_route_item(std::string_view key, std::string_view val, config_route_t *r);
// "N/s" or "N/m" into rate's count and per_ms.
bool config_parse_rate(std::string_view text, config_rate_t *rate);
// The policy record of host ("" every host), made when missing; null when
// there are too many hosts.
config_policy_t *config_policy_for(config_options_t *opts, std::string_view host);
