// Request ids: see request_id.h.
#include "policy/request_id.h"

#include <sys/random.h>

#include <cstdint>
#include <ctime>

#include "http/syntax.h"

namespace {

// xoshiro256**: fast and well mixed; each thread's seeded from getrandom.
struct Rng {
    // Must not be all zero: from that state the generator would give zeros for ever.
    uint64_t s[4];
    bool seeded = false;

    // k must lie in 1..63, as a shift by 64 is undefined; the calls here use 7, 45.
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    uint64_t next() {
        // The output is taken from the state before it advances.
        const uint64_t r = rotl(s[1] * 5, 7) * 9;
        const uint64_t t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotl(s[3], 45);
        return r;
    }
    void seed() {
        if (getrandom(s, sizeof s, 0) != static_cast<ssize_t>(sizeof s)) {
            timespec ts;
            clock_gettime(CLOCK_MONOTONIC, &ts);
            // The address of the thread's own generator sets apart threads that read the same
            // nanosecond; the loop then spreads this one value over four words, splitmix64 style.
            uint64_t x = static_cast<uint64_t>(ts.tv_nsec) ^ reinterpret_cast<uintptr_t>(this);
            for (uint64_t &v : s) {
                x += 0x9e3779b97f4a7c15ull;
                uint64_t z = x;
                z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
                z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
                v = z ^ (z >> 31);
            }
        }
        seeded = true;
    }
};
thread_local Rng t_rng;

}  // namespace

size_t policy_request_id_new(char *out) {
    if (!t_rng.seeded) t_rng.seed();
    static const char kHex[] = "0123456789abcdef";
    for (int half = 0; half < 2; half++) {
        uint64_t v = t_rng.next();
        for (int i = 0; i < 16; i++) {
            // The lowest four bits go out first: 0x1f gives "f1" and then fourteen zeros.
            out[half * 16 + i] = kHex[v & 15];
            v >>= 4;
        }
    }
    out[32] = '\0';
    return 32;
}

bool policy_request_id_sane(std::string_view id) {
    if (id.empty() || id.size() > POLICY_REQUEST_ID_MAX) return false;
    for (char ch : id)
        if (!http_is_tchar(static_cast<unsigned char>(ch))) return false;
    return true;
}
