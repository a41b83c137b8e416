// What matching a request to its route costs: one route, and 500 routes over
// 50 hosts, where the request's host has nine other prefixes before its own
// (two of its tables walked), as bench/run.sh's tarvel-gateway-500 target
// has them. Each iteration is what the proxy handler does per request: the
// path's normal form, then the match by host and path.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "gateway/routes.h"
#include "http/target.h"

namespace {

struct Routes {
    gateway_routes_t rt{};
    char hosts[500][32], prefixes[500][16];
    int n = 0;
    void add(const char *host, char letter, int i) {
        std::snprintf(hosts[n], sizeof hosts[n], "%s", host);
        if (letter)
            std::snprintf(prefixes[n], sizeof prefixes[n], "/%c%d/", letter, i);
        else
            std::snprintf(prefixes[n], sizeof prefixes[n], "/api/");
        n++;
    }
    explicit Routes(bool many) {
        char host[32];
        for (int h = 1; many && h < 50; h++) {
            std::snprintf(host, sizeof host, "h%d.example", h);
            for (int p = 0; p < 10; p++) add(host, 'p', p);
        }
        for (int p = 0; many && p < 9; p++) add("127.0.0.1", 'd', p);
        add(many ? "127.0.0.1" : "", 0, 0);
        std::vector<gateway_rule_spec_t> specs;
        for (int i = 0; i < n; i++) specs.push_back(gateway_rule_spec_t{hosts[i], prefixes[i]});
        char err[256];
        gateway_routes_build(&rt, specs.data(), n, err, sizeof err);
        for (const auto &s : specs)
            gateway_routes_add(&rt, s.host, s.prefix, "http://127.0.0.1:1", 0, 1, nullptr);
    }
    ~Routes() { gateway_routes_free(&rt); }
};

void BM_route_match(benchmark::State &state) {
    Routes routes(state.range(0) != 0);
    const char path[] = "/api/1k.bin";
    char norm[4096];
    for (auto _ : state) {
        unsigned encoded = 0;
        http_normalize_path(path, norm, sizeof norm, &encoded);
        gateway_route_t r = gateway_routes_match(&routes.rt, "127.0.0.1:8080", norm);
        benchmark::DoNotOptimize(r);
    }
    state.SetLabel(state.range(0) ? "500 routes over 50 hosts" : "1 route");
}
BENCHMARK(BM_route_match)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
