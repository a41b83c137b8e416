// Sets of networks for allow and deny lists: IPv4 and IPv6 in one space
// (an IPv4 address is kept as its IPv4-mapped IPv6 form, ::ffff:a.b.c.d),
// each network a range of 128-bit values, the ranges sorted and merged, so
// that a look-up is one binary search: 1,000 networks cost about ten
// comparisons per request.
//
// Ownership: a set owns its ranges (policy_cidr_free). Threads: once built a
// set is read-only and any number of threads may look up in it at once.
// Failure is reported by return value, with one line in the caller's buffer.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

// A client address in the one space (IPv4 as ::ffff:a.b.c.d), high half
// first; family says how it is shown.
struct policy_addr_t {
    uint64_t hi, lo;
    int family;  // AF_INET or AF_INET6; 0: none
};

struct policy_cidr_range_t {
    uint64_t first_hi, first_lo;
    uint64_t last_hi, last_lo;
};

struct policy_cidr_set_t {
    policy_cidr_range_t *ranges;  // sorted, disjoint, not adjacent
    size_t count;
    size_t networks;  // as given, before merging (for the status page)
};

// The address of a socket address (an IPv4-mapped IPv6 peer counts as the
// IPv4 address it is); family 0 for any other kind.
policy_addr_t policy_addr_of(const struct sockaddr *sa);
// Parses a textual IPv4 or IPv6 address; false when it is none.
bool policy_addr_parse(std::string_view text, policy_addr_t *out);
// The address as text (IPv4 dotted); out_cap at least 46.
void policy_addr_text(const policy_addr_t &a, char *out, size_t out_cap);

// Adds the networks of text to set: "ADDR[/BITS]" items separated by '|'
// (or ',', blanks or line ends), and "@FILE" items naming a file of them,
// one or more a line, '#' beginning a comment. Call policy_cidr_finish once
// all are added. false with the reason in err.
bool policy_cidr_add(policy_cidr_set_t *set, std::string_view text, char *err, size_t err_cap);
// Sorts and merges the ranges; false when memory ran out.
bool policy_cidr_finish(policy_cidr_set_t *set);
// Whether a lies in one of the set's networks (false for family 0).
bool policy_cidr_contains(const policy_cidr_set_t *set, const policy_addr_t &a);
void policy_cidr_free(policy_cidr_set_t *set);
