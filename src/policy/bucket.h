// Token buckets for rate limits, keyed by a 64-bit keyed hash of what the
// rule counts by (the client's address, a header's or cookie's value, the
// route), in one table the whole gateway shares, so that a limit of N/s
// holds for the gateway whatever the number of workers.
//
// Memory: the table is bounded. It is made of sets of 8 entries; a key
// lives in the set its hash picks, and a new key that finds its set full
// takes the place of the entry used least recently (LRU within the set).
// An entry is 16 bytes (the hash, the tokens, the time of the last use):
// a table of N keys takes 16 N bytes, and its locks 1 byte per set. A key
// pushed out comes back with a full bucket: under a flood of more keys than
// the table holds, the keys seen least recently get their burst again.
//
// Threads: any thread may take from a table at once. A set is guarded by a
// one-byte spin lock (4096 of them, by set number) held for a few dozen
// instructions; keys spread over the sets by their hash, so workers meet on
// a lock only when they count the same key or keys of neighbouring sets at
// the same moment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct policy_buckets_t;

// A rule's rate: count tokens per per_ms milliseconds, at most burst held
// (burst 0: count). A bucket holds burst * per_ms units in 31 bits: bursts
// beyond 2,147,483 (per second) or 35,791 (per minute) are cut to that.
struct policy_rate_t {
    uint32_t count;
    uint32_t per_ms;  // 1000 (N/s) or 60000 (N/m)
    uint32_t burst;
};

// A table for at least keys keys (rounded up to a power of two of sets);
// null when memory ran out.
policy_buckets_t *policy_buckets_new(size_t keys);
void policy_buckets_free(policy_buckets_t *t);
// The bytes the table holds (entries and locks).
size_t policy_buckets_bytes(const policy_buckets_t *t);
// The keys it holds at most.
size_t policy_buckets_capacity(const policy_buckets_t *t);

// The key of a rule's bucket: the rule's number and what it counts by.
uint64_t policy_bucket_key(uint32_t rule, std::string_view what);

// Takes one token from key's bucket at now (monotonic ms). true: taken.
// false: the bucket is empty; *retry_ms (may be null) gets the time until
// one token is there again (at least 1).
bool policy_bucket_take(policy_buckets_t *t, uint64_t key, const policy_rate_t &rate,
                        int64_t now, int64_t *retry_ms);

// The same, where a request over the limit may wait for its token (nginx's
// limit_req without nodelay): with may_wait, an empty bucket lends up to
// burst tokens, each paid back at the rate, so at most burst requests of a
// key wait at once and none longer than burst / rate.
#define POLICY_BUCKET_TAKEN 0
#define POLICY_BUCKET_WAIT 1     // taken on credit: *ms until its token is there
#define POLICY_BUCKET_REFUSED 2  // *ms until one could be had (at least 1)
int policy_bucket_take_or_wait(policy_buckets_t *t, uint64_t key, const policy_rate_t &rate,
                               int64_t now, bool may_wait, int64_t *ms);
