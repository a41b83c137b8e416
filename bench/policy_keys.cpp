// What the rate-limit table costs: the bytes of a table of 1,000,000 keys
// (as the table counts them, and as the process's resident memory grows
// once every key is in), and the time of one take, from one thread and from
// several at once over keys spread as a flood's would be.
//
//   policy_keys [KEYS] [THREADS]
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "policy/bucket.h"

namespace {

long resident_kib() {
    FILE *f = std::fopen("/proc/self/statm", "r");
    long size = 0, rss = 0;
    if (f) {
        if (std::fscanf(f, "%ld %ld", &size, &rss) != 2) rss = 0;
        std::fclose(f);
    }
    return rss * (sysconf(_SC_PAGESIZE) / 1024);
}

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int main(int argc, char **argv) {
    const size_t keys = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
    const long before = resident_kib();
    std::vector<uint64_t> k(keys);
    for (size_t i = 0; i < keys; i++) k[i] = policy_bucket_key(7, std::to_string(i));
    const long with_keys_vector = resident_kib();
    policy_buckets_t *t = policy_buckets_new(keys);
    if (!t) {
        std::fprintf(stderr, "out of memory\n");
        return 1;
    }
    const policy_rate_t rate{20, 1000, 40};
    double t0 = now_s();
    size_t taken = 0;
    for (size_t i = 0; i < keys; i++) taken += policy_bucket_take(t, k[i], rate, 1000, nullptr);
    const double fill = now_s() - t0;
    const long after = resident_kib();
    std::printf("table: %zu keys held at most, %zu bytes (%.1f bytes per key)\n",
                policy_buckets_capacity(t), policy_buckets_bytes(t),
                static_cast<double>(policy_buckets_bytes(t)) / static_cast<double>(policy_buckets_capacity(t)));
    std::printf("resident growth for the table with %zu keys in: %ld KiB (%.1f bytes per key)\n", keys,
                after - with_keys_vector,
                static_cast<double>(after - with_keys_vector) * 1024.0 / static_cast<double>(keys));
    std::printf("first take of each key: %.1f ns (taken %zu; the key list took %ld KiB)\n",
                fill * 1e9 / static_cast<double>(keys), taken, with_keys_vector - before);
    // Every key again, more than once, from several threads at once.
    const size_t rounds = 4;
    std::atomic<size_t> total{0};
    t0 = now_s();
    std::vector<std::thread> ts;
    for (int w = 0; w < threads; w++) {
        ts.emplace_back([&, w] {
            size_t n = 0;
            for (size_t r = 0; r < rounds; r++)
                for (size_t i = static_cast<size_t>(w); i < keys; i += static_cast<size_t>(threads))
                    n += policy_bucket_take(t, k[(i * 7919) % keys], rate,
                                            2000 + static_cast<int64_t>(r), nullptr);
            total.fetch_add(n);
        });
    }
    for (auto &th : ts) th.join();
    const double dt = now_s() - t0;
    const double ops = static_cast<double>(rounds * keys);
    std::printf("%d threads: %.1f ns per take, %.1f M takes/s in all\n", threads,
                dt * 1e9 * threads / ops, ops / dt / 1e6);
    policy_buckets_free(t);
    return 0;
}
