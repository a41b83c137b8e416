// A rule's own waits and retries as route items (config/route_timing.h).
#include "config/route_timing.h"

#include <cstdint>
#include <string_view>

#include "http/syntax.h"

namespace {

// Matches a route item's key, checks its value and stores the result in the caller's
// config_route_t. The two entry points report alike: the return value says whether the key was
// recognised, *ok whether its value was acceptable. *ok is left unwritten when they return false,
// so read it only after true. A refused value can still have changed the route's field, so *ok
// decides whether r is usable.
constexpr int64_t kMaxWaitMs = 86400000;  // as --connect-timeout and --io-timeout

struct RetryName {
    std::string_view name;
    uint32_t bit;
};
constexpr RetryName kRetryNames[] = {
    {"connect", CONFIG_RETRY_CONNECT}, {"timeout", CONFIG_RETRY_TIMEOUT}, {"502", CONFIG_RETRY_502},
    {"503", CONFIG_RETRY_503},         {"504", CONFIG_RETRY_504},
};

// NAME[|NAME...], each known once at least; 0 when any is not.
uint32_t retry_bits(std::string_view val) {
    uint32_t bits = 0;
    for (;;) {
        const size_t bar = val.find('|');
        const std::string_view name = val.substr(0, bar);
        uint32_t bit = 0;
        for (const RetryName &n : kRetryNames)
            if (n.name == name) bit = n.bit;
        // An empty name matches nothing, so "", "502|" and "502||503" are all refused; a repeated
        // name just sets its bit again.
        if (bit == 0) return 0;
        bits |= bit;
        if (bar == std::string_view::npos) return bits;
        val.remove_prefix(bar + 1);
    }
}

bool wait_ms(std::string_view val, int32_t *out) {
    int64_t n = 0;
    // Zero is refused, and the upper bound keeps the cast to int32_t lossless; on failure *out
    // keeps its earlier value.
    if (!http_parse_digits(val, &n) || n < 1 || n > kMaxWaitMs) return false;
    *out = static_cast<int32_t>(n);
    return true;
}

}  // namespace

bool config_route_timing_item(std::string_view key, std::string_view val, config_route_t *r,
                              bool *ok) {
    if (key == "connect_timeout") {
        *ok = wait_ms(val, &r->connect_timeout_ms);
    } else if (key == "read_timeout") {
        *ok = wait_ms(val, &r->read_timeout_ms);
    } else if (key == "send_timeout") {
        *ok = wait_ms(val, &r->send_timeout_ms);
    } else if (key == "deadline") {
        *ok = wait_ms(val, &r->deadline_ms);
    } else if (key == "retries") {
        int64_t n = 0;
        *ok = http_parse_digits(val, &n) && n >= 0 && n <= CONFIG_RETRIES_MAX;
        r->retries = static_cast<int32_t>(n);
        // Lets an explicit retries=0 be told apart from no retries item.
        r->retries_set = *ok;
    } else if (key == "retry_on") {
        r->retry_on = retry_bits(val);
        *ok = r->retry_on != 0;
    } else {
        return false;
    }
    return true;
}

bool config_route_fleet_item(std::string_view key, std::string_view val, config_route_t *r,
                             bool *ok) {
    int64_t n = 0;
    if (key == "fleet_rate") {
        const size_t slash = val.find('/');
        // Without a slash per is empty and matches neither unit, so a bare "100" is refused.
        const std::string_view per = slash == std::string_view::npos ? "" : val.substr(slash + 1);
        *ok = http_parse_digits(val.substr(0, slash), &n) && n >= 1 && n <= 1000000 &&
              (per == "s" || per == "m");
        // Kept as a double because per-minute rates can be fractional: 90/m becomes 1.5 per
        // second.
        r->fleet_per_second = per == "m" ? static_cast<double>(n) / 60.0 : static_cast<double>(n);
    } else if (key == "fleet_burst") {
        *ok = http_parse_digits(val, &n) && n >= 1 && n <= 1000000;
        r->fleet_burst = static_cast<uint32_t>(n);
    } else {
        return false;
    }
    return true;
}
