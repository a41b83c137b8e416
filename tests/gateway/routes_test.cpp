// The route tables: rules spread over as many tables as a host needs, in
// order, and the lookup by host then path.
#include "gateway/routes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct Tables {
    gateway_routes_t rt{};
    std::vector<std::string> texts;  // the specs point into it
    ~Tables() { gateway_routes_free(&rt); }
};

// Rules as "host prefix" pairs ("-" for every host), each with one backend.
std::unique_ptr<Tables> build(const std::vector<std::pair<std::string, std::string>> &rules) {
    auto t = std::make_unique<Tables>();
    std::vector<gateway_rule_spec_t> specs;
    for (const auto &[h, p] : rules)
        specs.push_back(gateway_rule_spec_t{h == "-" ? "" : h.c_str(), p.c_str()});
    char err[256];
    if (!gateway_routes_build(&t->rt, specs.data(), static_cast<int>(specs.size()), err,
                              sizeof err))
        return nullptr;
    for (const auto &s : specs)
        if (!gateway_routes_add(&t->rt, s.host, s.prefix, "http://127.0.0.1:1", 0, 1, nullptr))
            return nullptr;
    return t;
}

// The number of the rule a request for host and path gets (-1: none).
int number(const Tables &t, std::string_view host, const char *path) {
    return gateway_route_number(gateway_routes_match(&t.rt, host, path));
}

TEST(RouteTables, AHostsRulesFillTablesInOrder) {
    // 20 rules of one host, the catch-all last: three tables, and the first
    // matching rule wins across them.
    std::vector<std::pair<std::string, std::string>> rules;
    for (int i = 0; i < 19; i++) rules.emplace_back("a.test", "/a/" + std::to_string(i) + "/");
    rules.emplace_back("a.test", "/a/");
    rules.emplace_back("-", "/");
    rules.emplace_back("b.test", "/a/");
    auto t = build(rules);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->rt.table_count, 5);  // a.test: 3, b.test: 1, every host: 1
    EXPECT_EQ(t->rt.rule_count, 22);
    EXPECT_EQ(number(*t, "a.test", "/a/3/x"), 3);
    EXPECT_EQ(number(*t, "a.test", "/a/18/x"), 18);
    EXPECT_EQ(number(*t, "a.test", "/a/x"), 19);
    EXPECT_EQ(number(*t, "a.test", "/b"), 21);   // the routes of every host come last
    EXPECT_EQ(number(*t, "b.test", "/a/3/"), 20);
    EXPECT_EQ(number(*t, "c.test", "/a/3/"), 21);
    // Numbers lead back to the rules.
    for (int n = 0; n < t->rt.rule_count; n++) {
        const gateway_route_t r = gateway_routes_at(&t->rt, n);
        ASSERT_TRUE(r.table) << n;
        EXPECT_EQ(gateway_route_number(r), n);
    }
    EXPECT_FALSE(gateway_routes_at(&t->rt, 22).table);
    // Without a host-less rule, an unknown host matches nothing.
    auto only = build({{"a.test", "/"}});
    ASSERT_TRUE(only);
    EXPECT_EQ(number(*only, "b.test", "/"), -1);
    EXPECT_EQ(number(*only, "", "/"), -1);
}

TEST(RouteTables, HostKeys) {
    struct Case {
        const char *host;
        const char *key;  // "" none
    } cases[] = {
        {"Example.COM", "example.com"}, {"example.com:8080", "example.com"},
        {"example.com.", "example.com"}, {"[::1]:80", ""}, {"", ""}, {":80", ""},
    };
    for (const Case &c : cases) {
        char key[GATEWAY_HOST_MAX];
        const size_t n = gateway_host_key(c.host, key, sizeof key);
        EXPECT_EQ(std::string(key, n), c.key) << c.host;
    }
}

TEST(RouteTables, TooManyTablesAreRefused) {
    std::vector<std::pair<std::string, std::string>> rules;
    for (int i = 0; i <= GATEWAY_MAX_TABLES; i++) rules.emplace_back("h" + std::to_string(i), "/");
    EXPECT_FALSE(build(rules));
    rules.pop_back();
    EXPECT_TRUE(build(rules));
}

}  // namespace
