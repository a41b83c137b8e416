// Network lists come from configuration files and forwarding chains from
// any trusted proxy's clients: the list parser and the walk that finds the
// client must stay in bounds on any bytes, and a set must hold what it was
// given. The first byte picks the split between a list and a chain.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "policy/cidr.h"
#include "policy/client.h"

namespace {

bool trust_all_but_last_octet_odd(const void *, const policy_addr_t &a) {
    return (a.lo & 1) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const size_t split = data[0] % size;
    const std::string_view list(reinterpret_cast<const char *>(data + 1), split ? split - 1 : 0);
    const std::string_view chain(reinterpret_cast<const char *>(data + 1 + list.size()),
                                 size - 1 - list.size());
    policy_cidr_set_t set{};
    char err[256];
    // No @FILE items: a fuzzer must not read files by name.
    if (list.find('@') == std::string_view::npos && policy_cidr_add(&set, list, err, sizeof err) &&
        policy_cidr_finish(&set)) {
        for (size_t i = 0; i < set.count; i++) {
            const policy_cidr_range_t &r = set.ranges[i];
            policy_addr_t first{r.first_hi, r.first_lo, AF_INET6};
            policy_addr_t last{r.last_hi, r.last_lo, AF_INET6};
            if (!policy_cidr_contains(&set, first) || !policy_cidr_contains(&set, last)) abort();
        }
    }
    policy_cidr_free(&set);
    http_field_t items[2] = {{"x-forwarded-for", chain}, {"forwarded", chain}};
    http_request_fields_t fields{};
    fields.fields = http_fields_t{items, 2, 2};
    sockaddr_in6 peer{};
    peer.sin6_family = AF_INET6;
    peer.sin6_addr.s6_addr[15] = 2;  // ::2, trusted
    const policy_addr_t c = policy_client_addr(reinterpret_cast<const sockaddr *>(&peer), &fields,
                                               trust_all_but_last_octet_odd, nullptr);
    if (c.family != AF_INET && c.family != AF_INET6) abort();
    return 0;
}
