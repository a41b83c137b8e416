// Allow and deny sets: see cidr.h.
#include "policy/cidr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/errbuf.h"

namespace {

using u128 = unsigned __int128;

u128 join(uint64_t hi, uint64_t lo) {
    return static_cast<u128>(hi) << 64 | lo;
}

// Reads the bytes most significant first (network order), so comparing two values as numbers
// compares the addresses in order. The sorting, merging and searching below all rely on this.
u128 value_of(const unsigned char *b) {
    u128 v = 0;
    for (int i = 0; i < 16; i++) v = v << 8 | b[i];
    return v;
}

policy_addr_t from_bytes(const unsigned char *b16, int family) {
    const u128 v = value_of(b16);
    return policy_addr_t{static_cast<uint64_t>(v >> 64), static_cast<uint64_t>(v), family};
}

policy_addr_t from_v4(const unsigned char *b4) {
    unsigned char b[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    std::memcpy(b + 12, b4, 4);
    return from_bytes(b, AF_INET);
}

bool push(policy_cidr_set_t *set, u128 first, u128 last) {
    // Grows by doubling: capacity is the next power of two of count.
    const size_t n = set->count;
    if ((n & (n - 1)) == 0) {
        const size_t cap = n == 0 ? 16 : n * 2;
        // The first push allocates 16 entries, so the powers of two 1, 2, 4 and 8 need no growth;
        // at 16 the array goes to 32, at 32 to 64.
        if (n == 0 || cap > 16) {
            void *p = std::realloc(set->ranges, cap * sizeof *set->ranges);
            // A failed realloc leaves the old array in place, still owned by the set, which is why
            // the result goes through p first.
            if (!p) return false;
            set->ranges = static_cast<policy_cidr_range_t *>(p);
        }
    }
    set->ranges[n] = policy_cidr_range_t{static_cast<uint64_t>(first >> 64),
                                         static_cast<uint64_t>(first),
                                         static_cast<uint64_t>(last >> 64),
                                         static_cast<uint64_t>(last)};
    set->count = n + 1;
    set->networks++;
    return true;
}

// Turns one ADDR[/BITS] item into a range and pushes it. Without a slash the prefix is the full
// length, so the range holds a single address.
bool add_network(policy_cidr_set_t *set, std::string_view item, char *err, size_t cap) {
    const size_t slash = item.find('/');
    const std::string addr(item.substr(0, slash));
    policy_addr_t a{};
    if (!policy_addr_parse(addr, &a)) {
        errbuf_set(err, cap, "'%.*s' is no network (ADDR or ADDR/BITS, IPv4 or IPv6)",
                   static_cast<int>(std::min<size_t>(item.size(), 200)), item.data());
        return false;
    }
    const int max_bits = a.family == AF_INET ? 32 : 128;
    int bits = max_bits;
    if (slash != std::string_view::npos) {
        const std::string b(item.substr(slash + 1));
        char *end = nullptr;
        const long v = std::strtol(b.c_str(), &end, 10);
        // *end catches trailing or non-numeric characters, and the range check also catches
        // numbers too large for long, which strtol clamps.
        if (b.empty() || *end != '\0' || v < 0 || v > max_bits) {
            errbuf_set(err, cap, "'%.*s': the prefix length must be 0..%d",
                       static_cast<int>(std::min<size_t>(item.size(), 200)), item.data(),
                       max_bits);
            return false;
        }
        bits = static_cast<int>(v);
    }
    // An IPv4 prefix counts from bit 96 of the mapped form: /8 becomes 104, leaving 24 host bits.
    if (a.family == AF_INET) bits += 96;
    const u128 v = join(a.hi, a.lo);
    // Shifting a 128-bit value by 128 is undefined, hence the separate case for a single address.
    // A prefix of 0 gives a mask of all ones, the whole space, IPv4 included.
    const u128 host_mask = bits >= 128 ? 0 : (~static_cast<u128>(0)) >> bits;
    if (!push(set, v & ~host_mask, v | host_mask)) {
        errbuf_set(err, cap, "out of memory");
        return false;
    }
    return true;
}

bool is_separator(char ch) {
    return ch == '|' || ch == ',' || ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n';
}

bool add_file(policy_cidr_set_t *set, const std::string &path, char *err, size_t cap, int depth);

// Stops at the first bad item; networks pushed before it stay in the set.
bool add_text(policy_cidr_set_t *set, std::string_view text, char *err, size_t cap, int depth) {
    size_t i = 0;
    while (i < text.size()) {
        if (is_separator(text[i])) {
            i++;
            continue;
        }
        if (text[i] == '#') {
            while (i < text.size() && text[i] != '\n') i++;
            continue;
        }
        size_t j = i;
        while (j < text.size() && !is_separator(text[j]) && text[j] != '#') j++;
        const std::string_view item = text.substr(i, j - i);
        if (item[0] == '@') {
            if (!add_file(set, std::string(item.substr(1)), err, cap, depth)) return false;
        } else if (!add_network(set, item, err, cap)) {
            return false;
        }
        i = j;
    }
    return true;
}

bool add_file(policy_cidr_set_t *set, const std::string &path, char *err, size_t cap, int depth) {
    // Text from the caller comes in at depth 0 and a file's text at depth 1, so an '@' item inside
    // a file ends here. That also rules out files that name each other in a loop.
    if (depth > 0) {
        errbuf_set(err, cap, "%s: a list file cannot name another", path.c_str());
        return false;
    }
    FILE *f = path.empty() ? nullptr : std::fopen(path.c_str(), "re");
    if (!f) {
        errbuf_set(err, cap, "cannot read the network list '%s': %s", path.c_str(),
                   std::strerror(errno));
        return false;
    }
    // The file is read whole before parsing, so an item that straddles two chunks is not split.
    std::string text;
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    if (!add_text(set, text, err, cap, depth + 1)) {
        // Which file the bad line came from.
        char inner[512];
        // err is both the source of the old message and the target of the new one, so the old text
        // is copied out before it is overwritten.
        std::snprintf(inner, sizeof inner, "%s", err);
        errbuf_set(err, cap, "%s: %s", path.c_str(), inner);
        return false;
    }
    return true;
}

}  // namespace

policy_addr_t policy_addr_of(const struct sockaddr *sa) {
    if (!sa) return policy_addr_t{};
    if (sa->sa_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(sa);
        return from_v4(reinterpret_cast<const unsigned char *>(&v4->sin_addr));
    }
    if (sa->sa_family == AF_INET6) {
        const in6_addr &a6 = reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a6)) return from_v4(a6.s6_addr + 12);
        return from_bytes(a6.s6_addr, AF_INET6);
    }
    return policy_addr_t{};
}

bool policy_addr_parse(std::string_view text, policy_addr_t *out) {
    char s[64];
    // inet_pton needs a terminated string, so the text is copied; 64 bytes leave room for 63
    // characters and the terminator.
    if (text.empty() || text.size() >= sizeof s) return false;
    std::memcpy(s, text.data(), text.size());
    s[text.size()] = '\0';
    unsigned char b[16];
    if (inet_pton(AF_INET, s, b) == 1) {
        *out = from_v4(b);
        return true;
    }
    if (inet_pton(AF_INET6, s, b) == 1) {
        in6_addr a6;
        // The bytes are copied into a real in6_addr because the macro reads its argument as that
        // type.
        std::memcpy(&a6, b, 16);
        *out = IN6_IS_ADDR_V4MAPPED(&a6) ? from_v4(b + 12) : from_bytes(b, AF_INET6);
        return true;
    }
    return false;
}

void policy_addr_text(const policy_addr_t &a, char *out, size_t cap) {
    unsigned char b[16];
    const u128 v = join(a.hi, a.lo);
    for (int i = 0; i < 16; i++) b[i] = static_cast<unsigned char>(v >> (8 * (15 - i)));
    const char *r = nullptr;
    if (a.family == AF_INET) r = inet_ntop(AF_INET, b + 12, out, static_cast<socklen_t>(cap));
    if (a.family == AF_INET6) r = inet_ntop(AF_INET6, b, out, static_cast<socklen_t>(cap));
    // Family 0, or a buffer too small for inet_ntop, gives "-"; with cap below 2 nothing is
    // written here.
    if (!r && cap >= 2) std::memcpy(out, "-", 2);
}

bool policy_cidr_add(policy_cidr_set_t *set, std::string_view text, char *err, size_t cap) {
    return add_text(set, text, err, cap, 0);
}

// Sorts by first address, then merges in one pass within the same array. k never exceeds i, so a
// write never overtakes an unread range. Look-ups need this to have run, as they assume sorted,
// disjoint ranges.
bool policy_cidr_finish(policy_cidr_set_t *set) {
    policy_cidr_range_t *r = set->ranges;
    const size_t n = set->count;
    std::sort(r, r + n, [](const policy_cidr_range_t &a, const policy_cidr_range_t &b) {
        return join(a.first_hi, a.first_lo) < join(b.first_hi, b.first_lo);
    });
    size_t k = 0;
    for (size_t i = 0; i < n; i++) {
        if (k > 0) {
            policy_cidr_range_t &prev = r[k - 1];
            const u128 last = join(prev.last_hi, prev.last_lo);
            const u128 first = join(r[i].first_hi, r[i].first_lo);
            if (last == ~static_cast<u128>(0) || first <= last + 1) {
                // The maximum matters when a range lies inside the previous one: a /24 within a /8
                // must not shorten it.
                const u128 end = std::max(last, join(r[i].last_hi, r[i].last_lo));
                prev.last_hi = static_cast<uint64_t>(end >> 64);
                prev.last_lo = static_cast<uint64_t>(end);
                continue;
            }
        }
        r[k++] = r[i];
    }
    set->count = k;
    return true;
}

bool policy_cidr_contains(const policy_cidr_set_t *set, const policy_addr_t &a) {
    // An address of family 0 may hold the value 0, which a set containing ::/0 would otherwise
    // match.
    if (a.family == 0 || set->count == 0) return false;
    const u128 v = join(a.hi, a.lo);
    // The last range that begins at or below v.
    size_t lo = 0, hi = set->count;
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (join(set->ranges[mid].first_hi, set->ranges[mid].first_lo) <= v)
            lo = mid + 1;
        else
            hi = mid;
    }
    // lo is now the number of ranges that begin at or below v; 0 means v lies before the first.
    if (lo == 0) return false;
    const policy_cidr_range_t &r = set->ranges[lo - 1];
    return v <= join(r.last_hi, r.last_lo);
}

// Leaves the set empty with a null pointer, so it can be freed again or filled anew.
void policy_cidr_free(policy_cidr_set_t *set) {
    std::free(set->ranges);
    *set = policy_cidr_set_t{};
}
