// The policy module's parts on their own: network sets (IPv4, IPv6, merged
// ranges, list files), the token buckets (burst, refill, bounded table) and
// who the client of a request is behind trusted proxies.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include "policy/bucket.h"
#include "policy/cidr.h"
#include "policy/client.h"
#include "policy/request_id.h"

namespace {

policy_addr_t addr(const char *text) {
    policy_addr_t a{};
    EXPECT_TRUE(policy_addr_parse(text, &a)) << text;
    return a;
}

struct Set {
    policy_cidr_set_t s{};
    ~Set() { policy_cidr_free(&s); }
    bool add(const std::string &text) {
        char err[256];
        if (!policy_cidr_add(&s, text, err, sizeof err)) {
            last_err = err;
            return false;
        }
        return policy_cidr_finish(&s);
    }
    bool has(const char *a) { return policy_cidr_contains(&s, addr(a)); }
    std::string last_err;
};

TEST(CidrSet, MembershipTable) {
    Set set;
    ASSERT_TRUE(set.add("10.0.0.0/8|192.168.1.0/24, 203.0.113.7 2001:db8::/32|::1|0.0.0.0/32"));
    struct Case {
        const char *addr;
        bool in;
    } cases[] = {
        {"10.0.0.0", true},       {"10.255.255.255", true}, {"11.0.0.0", false},
        {"9.255.255.255", false}, {"192.168.1.77", true},   {"192.168.2.1", false},
        {"203.0.113.7", true},    {"203.0.113.8", false},   {"2001:db8::1", true},
        {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", true},   {"2001:db9::", false},
        {"::1", true},            {"::2", false},           {"0.0.0.0", true},
        // An IPv4-mapped IPv6 address is the IPv4 address it maps.
        {"::ffff:10.1.2.3", true}, {"::ffff:11.1.2.3", false},
        // And a bare IPv6 ::a01:203 is not 10.1.2.3.
        {"::a01:203", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.addr);
        EXPECT_EQ(set.has(c.addr), c.in);
    }
}

TEST(CidrSet, OverlapsMergeAndEverythingFits) {
    Set set;
    ASSERT_TRUE(set.add("10.0.0.0/9|10.128.0.0/9|10.1.0.0/16|10.0.0.0/8|0.0.0.0/0|::/0"));
    EXPECT_EQ(set.s.networks, 6u);
    // 0.0.0.0/0 is ::ffff:0:0/96 inside ::/0: one range is left.
    EXPECT_EQ(set.s.count, 1u);
    EXPECT_TRUE(set.has("1.2.3.4"));
    EXPECT_TRUE(set.has("ffff::1"));
}

TEST(CidrSet, ThousandNetworksFromAFile) {
    char path[] = "/tmp/tarvel-cidr-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string text = "# office and partners\n";
    for (int i = 0; i < 1000; i++)
        text += std::to_string(i % 200 + 1) + "." + std::to_string(i / 200) + ".0.0/16  # n\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    Set set;
    ASSERT_TRUE(set.add(std::string("@") + path + "|2001:db8::/48")) << set.last_err;
    unlink(path);
    EXPECT_EQ(set.s.networks, 1001u);
    EXPECT_TRUE(set.has("1.0.5.5"));
    EXPECT_TRUE(set.has("200.4.255.255"));
    EXPECT_FALSE(set.has("200.5.0.0"));
    EXPECT_FALSE(set.has("201.0.0.1"));
    EXPECT_TRUE(set.has("2001:db8:0:1::"));
}

TEST(CidrSet, RefusesWhatIsNoNetwork) {
    for (const char *bad : {"10.0.0.0/33", "::/129", "10.0.0", "example.com", "1.2.3.4/",
                            "1.2.3.4/x", "@/nonexistent/list"}) {
        SCOPED_TRACE(bad);
        Set set;
        EXPECT_FALSE(set.add(bad));
        EXPECT_FALSE(set.last_err.empty());
    }
}

TEST(Buckets, BurstThenRefillAtTheRate) {
    policy_buckets_t *t = policy_buckets_new(1024);
    ASSERT_NE(t, nullptr);
    const policy_rate_t rate{10, 1000, 5};  // 10/s, burst 5
    const uint64_t k = policy_bucket_key(1, "client-a");
    int64_t now = 1000, retry = 0;
    for (int i = 0; i < 5; i++) EXPECT_TRUE(policy_bucket_take(t, k, rate, now, &retry)) << i;
    EXPECT_FALSE(policy_bucket_take(t, k, rate, now, &retry));
    EXPECT_EQ(retry, 100);  // one token in 100 ms
    // Another key, and the same key under another rule, have their own.
    EXPECT_TRUE(policy_bucket_take(t, policy_bucket_key(1, "client-b"), rate, now, nullptr));
    EXPECT_TRUE(policy_bucket_take(t, policy_bucket_key(2, "client-a"), rate, now, nullptr));
    now += 99;
    EXPECT_FALSE(policy_bucket_take(t, k, rate, now, nullptr));
    now += 1;
    EXPECT_TRUE(policy_bucket_take(t, k, rate, now, nullptr));
    EXPECT_FALSE(policy_bucket_take(t, k, rate, now, nullptr));
    // Over 3 s at 10/s: 30 tokens come, at most 5 are held.
    int passed = 0;
    for (int ms = 0; ms < 3000; ms += 10)
        passed += policy_bucket_take(t, k, rate, now + ms, nullptr) ? 1 : 0;
    EXPECT_GE(passed, 29);
    EXPECT_LE(passed, 31);
    // A long pause fills the bucket to its burst, no more.
    now += 60000;
    passed = 0;
    for (int i = 0; i < 20; i++) passed += policy_bucket_take(t, k, rate, now, nullptr) ? 1 : 0;
    EXPECT_EQ(passed, 5);
    // Per minute: 2/m without a burst holds 2.
    const policy_rate_t slow{2, 60000, 0};
    const uint64_t s = policy_bucket_key(3, "x");
    EXPECT_TRUE(policy_bucket_take(t, s, slow, now, nullptr));
    EXPECT_TRUE(policy_bucket_take(t, s, slow, now, nullptr));
    EXPECT_FALSE(policy_bucket_take(t, s, slow, now, &retry));
    EXPECT_EQ(retry, 30000);
    policy_buckets_free(t);
}

TEST(Buckets, TableStaysWithinItsBoundUnderManyKeys) {
    policy_buckets_t *t = policy_buckets_new(4096);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(policy_buckets_capacity(t), 4096u);
    EXPECT_LE(policy_buckets_bytes(t), 4096u * 16 + 4096);
    const policy_rate_t rate{1, 60000, 1};
    // 100,000 keys pass through a table of 4,096: each newcomer gets its
    // token; the table does not grow.
    int passed = 0;
    for (int i = 0; i < 100000; i++)
        passed += policy_bucket_take(t, policy_bucket_key(1, std::to_string(i)), rate, 5000, nullptr);
    EXPECT_EQ(passed, 100000);
    EXPECT_LE(policy_buckets_bytes(t), 4096u * 16 + 4096);
    // A key used a moment ago is still there (the least recent go first).
    const uint64_t hot = policy_bucket_key(1, "hot");
    EXPECT_TRUE(policy_bucket_take(t, hot, rate, 6000, nullptr));
    for (int i = 0; i < 3; i++)
        policy_bucket_take(t, policy_bucket_key(1, "n" + std::to_string(i)), rate, 6001, nullptr);
    EXPECT_FALSE(policy_bucket_take(t, hot, rate, 6002, nullptr));
    policy_buckets_free(t);
}

// One table for all workers: four threads taking from one key at the same
// moment get exactly its burst between them, whoever wins each race.
TEST(Buckets, OneLimitForAllThreads) {
    policy_buckets_t *t = policy_buckets_new(1024);
    ASSERT_NE(t, nullptr);
    const policy_rate_t rate{1, 60000, 1000};  // a burst of 1000, nothing refills
    const uint64_t k = policy_bucket_key(9, "shared");
    std::atomic<int> taken{0};
    std::vector<std::thread> ts;
    for (int w = 0; w < 4; w++)
        ts.emplace_back([&] {
            int n = 0;
            for (int i = 0; i < 1000; i++) n += policy_bucket_take(t, k, rate, 100, nullptr) ? 1 : 0;
            taken.fetch_add(n);
        });
    for (auto &th : ts) th.join();
    EXPECT_EQ(taken.load(), 1000);
    policy_buckets_free(t);
}

// rate_delay: past the burst, up to burst more wait on credit, each later
// than the one before by one token's time; beyond them, refusals.
TEST(Buckets, WaitOnCreditUpToTheBurst) {
    policy_buckets_t *t = policy_buckets_new(64);
    ASSERT_NE(t, nullptr);
    const policy_rate_t rate{10, 1000, 3};  // 10/s, burst 3
    const uint64_t k = policy_bucket_key(4, "k");
    int64_t ms = -1;
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(policy_bucket_take_or_wait(t, k, rate, 0, true, &ms), POLICY_BUCKET_TAKEN);
    for (int i = 1; i <= 3; i++) {
        EXPECT_EQ(policy_bucket_take_or_wait(t, k, rate, 0, true, &ms), POLICY_BUCKET_WAIT);
        EXPECT_EQ(ms, 100 * i);
    }
    EXPECT_EQ(policy_bucket_take_or_wait(t, k, rate, 0, true, &ms), POLICY_BUCKET_REFUSED);
    EXPECT_EQ(ms, 100);  // room among those waiting in a token's time
    // 150 ms later one and a half tokens are paid back: one more may wait.
    EXPECT_EQ(policy_bucket_take_or_wait(t, k, rate, 150, true, &ms), POLICY_BUCKET_WAIT);
    EXPECT_EQ(ms, 250);
    EXPECT_EQ(policy_bucket_take_or_wait(t, k, rate, 150, true, &ms), POLICY_BUCKET_REFUSED);
    // Without may_wait the same bucket simply refuses.
    EXPECT_FALSE(policy_bucket_take(t, k, rate, 150, &ms));
    policy_buckets_free(t);
}

// Fields as the engine hands them on (names lower case).
struct Fields {
    http_field_t items[8];
    http_request_fields_t f{};
    Fields(std::initializer_list<std::pair<const char *, const char *>> l) {
        int n = 0;
        for (auto &p : l) items[n++] = http_field_t{p.first, p.second};
        f.fields = http_fields_t{items, n, 8};
    }
};

bool trusted_loopback(const void *, const policy_addr_t &a) {
    policy_addr_t lo{}, v6{};
    policy_addr_parse("127.0.0.1", &lo);
    policy_addr_parse("::1", &v6);
    return (a.hi == lo.hi && a.lo == lo.lo) || (a.hi == v6.hi && a.lo == v6.lo);
}

TEST(ClientIdentity, LastUntrustedHopOfTheChain) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &peer.sin_addr);
    sockaddr_in other = peer;
    inet_pton(AF_INET, "192.0.2.50", &other.sin_addr);
    struct Case {
        const char *name;
        const sockaddr_in *peer;
        Fields fields;
        const char *client;
    } cases[] = {
        {"no chain", &peer, Fields{}, "127.0.0.1"},
        {"one hop", &peer, Fields{{"x-forwarded-for", "198.51.100.1"}}, "198.51.100.1"},
        {"the rightmost untrusted", &peer,
         Fields{{"x-forwarded-for", "203.0.113.9, 198.51.100.1"}}, "198.51.100.1"},
        {"trusted hops skipped", &peer,
         Fields{{"x-forwarded-for", "198.51.100.1, 127.0.0.1,::1"}}, "198.51.100.1"},
        {"over two fields", &peer,
         Fields{{"x-forwarded-for", "198.51.100.1"}, {"x-forwarded-for", "127.0.0.1"}},
         "198.51.100.1"},
        {"IPv6 in brackets with a port", &peer, Fields{{"x-forwarded-for", "[2001:db8::7]:4711"}},
         "2001:db8::7"},
        {"garbage ends the walk", &peer, Fields{{"x-forwarded-for", "198.51.100.1, junk"}},
         "127.0.0.1"},
        {"all trusted: the first", &peer, Fields{{"x-forwarded-for", "::1, 127.0.0.1"}}, "::1"},
        {"Forwarded when no X-Forwarded-For", &peer,
         Fields{{"forwarded", "for=198.51.100.2;proto=https, for=\"[2001:db8::8]:80\""}},
         "2001:db8::8"},
        {"an untrusted peer is the client", &other,
         Fields{{"x-forwarded-for", "198.51.100.1"}}, "192.0.2.50"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const policy_addr_t got = policy_client_addr(reinterpret_cast<const sockaddr *>(c.peer),
                                                     &c.fields.f, trusted_loopback, nullptr);
        char text[64];
        policy_addr_text(got, text, sizeof text);
        EXPECT_STREQ(text, c.client);
    }
}

TEST(RequestIds, RandomHexAndSaneIncomingOnes) {
    char a[33], b[33];
    EXPECT_EQ(policy_request_id_new(a), 32u);
    EXPECT_EQ(policy_request_id_new(b), 32u);
    EXPECT_STRNE(a, b);
    for (char ch : std::string(a)) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(policy_request_id_sane("abc-123_DEF.x"));
    EXPECT_TRUE(policy_request_id_sane(std::string(64, 'a')));
    EXPECT_FALSE(policy_request_id_sane(std::string(65, 'a')));
    EXPECT_FALSE(policy_request_id_sane(""));
    EXPECT_FALSE(policy_request_id_sane("a b"));
    EXPECT_FALSE(policy_request_id_sane("a/b"));
    EXPECT_FALSE(policy_request_id_sane("a\"b"));
}

}  // namespace
