// Rate-limit buckets: see bucket.h.
#include "policy/bucket.h"

#include <sys/random.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr size_t kWays = 8;
constexpr size_t kLocks = 4096;

struct Entry {
    uint64_t key;    // 0: free
    int32_t tokens;  // what the bucket held at stamp, in 1/per_ms tokens (< 0: owed)
    uint32_t stamp;  // ms since the table began, of the last use
};
static_assert(sizeof(Entry) == 16, "an entry is 16 bytes");

struct alignas(64) Set {
    Entry e[kWays];
};

uint64_t seed_once() {
    uint64_t s = 0;
    if (getrandom(&s, sizeof s, 0) != sizeof s) s = reinterpret_cast<uintptr_t>(&s) ^ 0x9e3779b97f4a7c15ull;
    return s | 1;
}

uint64_t mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    x ^= x >> 31;
    return x;
}

}  // namespace

struct policy_buckets_t {
    Set *sets;
    size_t set_mask;
    int64_t epoch;  // the first now seen, so that stamps fit 32 bits
    std::atomic<uint8_t> locks[kLocks];
};

policy_buckets_t *policy_buckets_new(size_t keys) {
    size_t sets = 1;
    while (sets * kWays < keys) sets *= 2;
    auto *t = new (std::nothrow) policy_buckets_t{};
    if (!t) return nullptr;
    void *mem = std::aligned_alloc(64, sets * sizeof(Set));
    if (!mem) {
        delete t;
        return nullptr;
    }
    std::memset(mem, 0, sets * sizeof(Set));
    t->sets = static_cast<Set *>(mem);
    t->set_mask = sets - 1;
    t->epoch = -1;
    for (auto &l : t->locks) l.store(0, std::memory_order_relaxed);
    return t;
}

void policy_buckets_free(policy_buckets_t *t) {
    if (!t) return;
    std::free(t->sets);
    delete t;
}

size_t policy_buckets_bytes(const policy_buckets_t *t) {
    const size_t sets = t->set_mask + 1;
    return sets * sizeof(Set) + std::min(sets, kLocks);
}

size_t policy_buckets_capacity(const policy_buckets_t *t) {
    return (t->set_mask + 1) * kWays;
}

uint64_t policy_bucket_key(uint32_t rule, std::string_view what) {
    static const uint64_t seed = seed_once();
    // FNV-1a over the bytes, then a full mix with the process's secret
    // seed: a client cannot aim two keys at one bucket.
    uint64_t h = 0xcbf29ce484222325ull ^ seed ^ (static_cast<uint64_t>(rule) << 32);
    for (unsigned char ch : what) {
        h ^= ch;
        h *= 0x100000001b3ull;
    }
    h = mix(h ^ seed);
    return h != 0 ? h : 1;
}

int policy_bucket_take_or_wait(policy_buckets_t *t, uint64_t key, const policy_rate_t &rate,
                               int64_t now, bool may_wait, int64_t *ms) {
    if (ms) *ms = 0;
    if (rate.count == 0) return POLICY_BUCKET_TAKEN;
    int64_t epoch = std::atomic_ref<int64_t>(t->epoch).load(std::memory_order_relaxed);
    if (epoch < 0) {
        int64_t none = -1;
        std::atomic_ref<int64_t>(t->epoch).compare_exchange_strong(none, now,
                                                                  std::memory_order_relaxed);
        epoch = std::atomic_ref<int64_t>(t->epoch).load(std::memory_order_relaxed);
    }
    const uint32_t stamp = static_cast<uint32_t>(now - epoch);
    // Whole numbers: a token is per_ms units and each millisecond brings
    // count units, so refills are exact for every rate.
    const int64_t cap64 = static_cast<int64_t>(rate.burst ? rate.burst : rate.count) * rate.per_ms;
    const int64_t full = cap64 > INT32_MAX ? INT32_MAX : cap64;
    const int64_t one = rate.per_ms;
    const size_t si = static_cast<size_t>(key >> 17) & t->set_mask;
    Set &s = t->sets[si];
    std::atomic<uint8_t> &lock = t->locks[si & (kLocks - 1)];
    while (lock.exchange(1, std::memory_order_acquire) != 0) {
        while (lock.load(std::memory_order_relaxed) != 0) __builtin_ia32_pause();
    }
    Entry *e = nullptr;
    Entry *oldest = &s.e[0];
    uint32_t oldest_age = 0;
    for (Entry &x : s.e) {
        if (x.key == key) {
            e = &x;
            break;
        }
        const uint32_t age = x.key == 0 ? UINT32_MAX : stamp - x.stamp;
        if (age >= oldest_age) {
            oldest_age = age;
            oldest = &x;
        }
    }
    int64_t tokens;
    if (e) {
        // A stamp ahead of this thread's now (another thread's later clock
        // reading) counts as no time passed.
        const int32_t gone = static_cast<int32_t>(stamp - e->stamp);
        tokens = e->tokens;
        if (gone > 0) {
            tokens += static_cast<int64_t>(gone) * rate.count;
            if (tokens > full) tokens = full;
            e->stamp = stamp;
        }
    } else {
        e = oldest;
        e->key = key;
        e->stamp = stamp;
        tokens = full;
    }
    int verdict;
    if (tokens >= one) {
        tokens -= one;
        verdict = POLICY_BUCKET_TAKEN;
    } else if (may_wait && tokens - one >= -full) {
        // On credit: its token comes once what is owed is paid back.
        tokens -= one;
        verdict = POLICY_BUCKET_WAIT;
    } else {
        verdict = POLICY_BUCKET_REFUSED;
    }
    e->tokens = static_cast<int32_t>(tokens);
    lock.store(0, std::memory_order_release);
    if (ms && verdict == POLICY_BUCKET_WAIT) *ms = (-tokens + rate.count - 1) / rate.count;
    if (ms && verdict == POLICY_BUCKET_REFUSED) {
        // Until a token is there (or, waiting, room among those owed).
        const int64_t need = may_wait ? one - full - tokens : one - tokens;
        const int64_t wait = (need + rate.count - 1) / rate.count;
        *ms = wait < 1 ? 1 : wait;
    }
    return verdict;
}

bool policy_bucket_take(policy_buckets_t *t, uint64_t key, const policy_rate_t &rate,
                        int64_t now, int64_t *retry_ms) {
    int64_t ms = 0;
    const int v = policy_bucket_take_or_wait(t, key, rate, now, false, &ms);
    if (retry_ms && v != POLICY_BUCKET_TAKEN) *retry_ms = ms;
    return v == POLICY_BUCKET_TAKEN;
}
