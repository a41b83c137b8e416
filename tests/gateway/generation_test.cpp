// The configuration generations: built from the options (or refused with the
// line a reload logs), published into the named handler slots, carried over
// to the next one for the backends that stay, retired, and the checkers of
// two generations of one backend side by side at a reload.
#include "gateway/generation.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_backend.h"

namespace {

using tarvel_test::TestServer;

struct Destroy {
    void operator()(gateway_generation_t *g) const { gateway_generation_destroy(g); }
};
using Gen = std::unique_ptr<gateway_generation_t, Destroy>;

// A run as the program's start makes it (value-initialized: zero).
std::unique_ptr<gateway_generations_t> new_run() {
    return std::make_unique<gateway_generations_t>();
}

// A generation from gateway options (argv without the program's name), as
// the start reads and builds one: null, with the reason in *why ("options:
// " first when the parser refused them).
Gen build(gateway_generations_t *run, std::vector<std::string> args, std::string *why) {
    Gen g(gateway_generation_new());
    if (!g) return nullptr;
    config_defaults(&g->opts, true);
    std::vector<char *> argv{const_cast<char *>("tarvel-gateway")};
    for (std::string &a : args) argv.push_back(a.data());
    char err[1024] = "";
    if (config_parse_args(&g->opts, static_cast<int>(argv.size()), argv.data(), err, sizeof err) !=
        CONFIG_ARGS_OK) {
        *why = std::string("options: ") + err;
        return nullptr;
    }
    if (gateway_generations_init(run, &g->opts, err, sizeof err) != 0 ||
        gateway_generation_build(run, g.get(), err, sizeof err) != 0) {
        *why = err;
        return nullptr;
    }
    return g;
}

Gen must_build(gateway_generations_t *run, std::vector<std::string> args) {
    std::string why;
    Gen g = build(run, std::move(args), &why);
    EXPECT_TRUE(g) << why;
    return g;
}

// The backends of the rule of prefix (every host), in the order given.
proxy_backend_t *backend(gateway_generation_t *g, const char *prefix, size_t i) {
    const gateway_route_t r = gateway_routes_find(&g->routes, "", prefix);
    if (!r.table || i >= r.table->config.rules[r.rule].backend_count) return nullptr;
    return &r.table->config.rules[r.rule].backends[i];
}

gateway_route_t route(gateway_generation_t *g, const char *prefix) {
    return gateway_routes_find(&g->routes, "", prefix);
}

proxy_backend_status_t status_of(proxy_backend_t *b) {
    proxy_backend_status_t s{};
    proxy_backend_status(b, &s);
    return s;
}

uint64_t checks_of(const proxy_backend_status_t &s) {
    uint64_t n = 0;
    for (uint64_t c : s.checks) n += c;
    return n;
}

size_t transitions_of(proxy_backend_t *b) {
    proxy_transition_t t[PROXY_TRANSITIONS_KEPT];
    return proxy_backend_transitions(b, t, PROXY_TRANSITIONS_KEPT);
}

// A connection in the backend's idle pool; the other end is returned, to
// see when the pool closes it.
int pooled_connection(proxy_backend_t *b) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    proxy_pool_release(b, sv[0], nullptr);
    return sv[1];
}

// Whether the other end of fd is closed (EOF within timeout_ms).
bool peer_closed(int fd, int timeout_ms = 2000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return false;
    char c;
    return read(fd, &c, 1) == 0;
}

bool wait_for(const std::function<bool()> &done, int timeout_ms = 10000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/tarvel-generation-XXXXXX";
        if (mkdtemp(tmpl)) path = tmpl;
        std::ofstream(path + "/file") << "x";
    }
    ~TempDir() {
        unlink((path + "/file").c_str());
        rmdir(path.c_str());
    }
};

TEST(Generation, BuiltFromOptionsOrRefusedWithTheReason) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string why;  // empty: built
    };
    const Case cases[] = {
        {"routes and a root",
         {"--route", "/api/=http://127.0.0.1:9001", "--route", "b.test/=http://127.0.0.1:9002",
          "--root", dir.path, "--root", "c.test=" + dir.path},
         ""},
        {"nothing but defaults", {}, ""},
        {"a root that is not there",
         {"--root", dir.path + "/none"},
         "--root " + dir.path + "/none: not a directory (No such file or directory)"},
        {"a root that is a file",
         {"--root", dir.path + "/file"},
         "--root " + dir.path + "/file: not a directory"},
        {"a host's root that is not there",
         {"--root", "c.test=" + dir.path + "/none"},
         "--root c.test=" + dir.path + "/none: not a directory (No such file or directory)"},
        {"a TLS listener without certificates",
         {"--listen", "127.0.0.1:0,tls"},
         "a ,tls listener needs --tls-cert CERT.pem,KEY.pem"},
        {"a redirect to https without a TLS listener",
         {"--redirect-https"},
         "--tls-cert and --redirect-https need a listener with ,tls"},
        {"h2c without HTTP/2",
         {"--listen", "127.0.0.1:0,h2c", "--no-h2"},
         "an ,h2c listener cannot go with --no-h2"},
        {"an admin token without the admin listener",
         {"--admin-token", "secret"},
         "--admin-token and --admin-token-file need --admin-listen"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto run = new_run();
        std::string why;
        Gen g = build(run.get(), c.args, &why);
        EXPECT_EQ(why, c.why);
        EXPECT_EQ(bool(g), c.why.empty());
    }
    // What a built one holds.
    auto run = new_run();
    Gen g = must_build(run.get(), cases[0].args);
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->has_proxy);
    EXPECT_EQ(g->routes.rule_count, 2);
    EXPECT_EQ(g->proxy.routes, &g->routes);
    EXPECT_EQ(g->sites.any, &g->site);
    EXPECT_EQ(g->sites.count, 1);
    EXPECT_EQ(g->first_tls, -1);
}

TEST(Generation, PublishedIntoTheNamedSlotsOfTheEngine) {
    TempDir dir;
    auto run = new_run();
    Gen g = must_build(run.get(), {"--route", "/api/=http://127.0.0.1:9001", "--root", dir.path,
                                   "--admin-listen", "127.0.0.1:0", "--admin-token", "t"});
    ASSERT_TRUE(g);
    char err[256];
    ASSERT_EQ(gateway_generations_start(run.get(), g.get(), err, sizeof err), 0) << err;
    engine_config_t cfg{};
    cfg.listen[0] = "127.0.0.1:0";
    cfg.listen_count = 1;
    ASSERT_EQ(gateway_generations_engine_config(run.get(), &cfg, err, sizeof err), 0) << err;
    // Every slot in its place, the admin handler last; the metrics and the
    // listener masks name the same slots.
    ASSERT_EQ(cfg.handler_count, GATEWAY_HANDLER_SLOTS);
    const char *names[GATEWAY_HANDLER_SLOTS] = {};
    names[GATEWAY_HANDLER_REDIRECT] = gateway_redirect_handler(&g->https).name;
    names[GATEWAY_HANDLER_POLICY] = gateway_policy_handler(&g->policy).name;
    names[GATEWAY_HANDLER_STATUS] = gateway_status_handler(&g->status).name;
    names[GATEWAY_HANDLER_PROXY] = gateway_proxy_handler(&g->proxy).name;
    names[GATEWAY_HANDLER_FILES] = gateway_sites_handler(&g->sites).name;
    names[GATEWAY_HANDLER_ADMIN] = gateway_admin_handler(&g->admin).name;
    for (int i = 0; i < GATEWAY_HANDLER_SLOTS; i++) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(cfg.handlers[i]->name, names[i]);
    }
    EXPECT_EQ(run->metrics.proxy_handler, GATEWAY_HANDLER_PROXY);
    EXPECT_EQ(run->metrics.files_handler, GATEWAY_HANDLER_FILES);
    ASSERT_EQ(cfg.listen_count, 2);
    EXPECT_EQ(cfg.listen_handlers[0], (1u << GATEWAY_HANDLER_ADMIN) - 1);
    EXPECT_EQ(cfg.listen_handlers[1], 1u << GATEWAY_HANDLER_ADMIN);
    EXPECT_EQ(run->metrics.admin_listener, 1);
    // Each hook its own argument.
    EXPECT_EQ(cfg.started_arg, run.get());
    EXPECT_EQ(engine_hook_arg(&cfg, cfg.request_done_arg), &run->metrics);
    EXPECT_EQ(engine_hook_arg(&cfg, cfg.reload_arg), run.get());
    EXPECT_EQ(cfg.body_limit_arg, &run->swaps[GATEWAY_HANDLER_PROXY]);

    // What the current generation has is published; a part it lacks leaves
    // its requests to the next handler.
    const auto ctx = [&](int slot) { return run->swaps[slot].ctx.load(); };
    EXPECT_EQ(ctx(GATEWAY_HANDLER_REDIRECT), nullptr);
    EXPECT_EQ(ctx(GATEWAY_HANDLER_STATUS), nullptr);
    EXPECT_EQ(ctx(GATEWAY_HANDLER_PROXY), &g->proxy);
    EXPECT_EQ(ctx(GATEWAY_HANDLER_FILES), &g->sites);
    EXPECT_EQ(ctx(GATEWAY_HANDLER_ADMIN), &g->admin);
    Gen next(gateway_generation_new());
    config_defaults(&next->opts, true);
    std::snprintf(next->opts.status_path, sizeof next->opts.status_path, "/_status");
    ASSERT_EQ(gateway_generation_build(run.get(), next.get(), err, sizeof err), 0) << err;
    gateway_generation_publish(run.get(), next.get());
    EXPECT_EQ(ctx(GATEWAY_HANDLER_STATUS), &next->status);
    EXPECT_EQ(ctx(GATEWAY_HANDLER_PROXY), nullptr);
    EXPECT_EQ(ctx(GATEWAY_HANDLER_FILES), nullptr);
    EXPECT_EQ(ctx(GATEWAY_HANDLER_ADMIN), &next->admin);
    run->current = nullptr;  // g and next go with the test
}

TEST(Generation, HealthPoolsAndCountersGoToTheBackendsThatStay) {
    auto run = new_run();
    Gen old = must_build(
        run.get(), {"--route", "/a/=http://127.0.0.1:9001", "--route", "/a/=http://127.0.0.1:9002",
                    "--route", "/gone/=http://127.0.0.1:9003"});
    ASSERT_TRUE(old);
    proxy_backend_t *kept = backend(old.get(), "/a/", 0);
    proxy_backend_t *gone = backend(old.get(), "/gone/", 0);
    ASSERT_TRUE(kept && gone);
    for (int i = 0; i < 3; i++) {
        proxy_update_health(kept, false);
        proxy_update_health(gone, false);
    }
    const int kept_peer = pooled_connection(kept);
    const int gone_peer = pooled_connection(gone);
    ASSERT_GE(kept_peer, 0);
    ASSERT_GE(gone_peer, 0);
    const gateway_route_t from = route(old.get(), "/a/");
    from.table->served[from.rule][0].store(7);
    from.table->failed[from.rule].store(2);

    // The same URL under the same prefix stays; a new URL, and an old URL
    // under another prefix, start afresh.
    Gen g = must_build(
        run.get(), {"--route", "/a/=http://127.0.0.1:9004", "--route", "/a/=http://127.0.0.1:9001",
                    "--route", "/new/=http://127.0.0.1:9003"});
    ASSERT_TRUE(g);
    gateway_generation_carry_over(old.get(), g.get());
    struct Case {
        const char *name;
        proxy_backend_t *b;
        bool healthy;
        int32_t failures;
        size_t idle;
        size_t transitions;
    };
    const Case cases[] = {
        {"carried", backend(g.get(), "/a/", 1), false, 3, 1, 1},
        {"new URL", backend(g.get(), "/a/", 0), true, 0, 0, 0},
        {"old URL, new prefix", backend(g.get(), "/new/", 0), true, 0, 0, 0},
        {"left behind", gone, false, 3, 1, 1},
        {"moved away", kept, false, 3, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.b);
        const proxy_backend_status_t s = status_of(c.b);
        EXPECT_EQ(s.healthy, c.healthy);
        EXPECT_EQ(s.consecutive_failures, c.failures);
        EXPECT_EQ(s.pool_idle, c.idle);
        EXPECT_EQ(transitions_of(c.b), c.transitions);
    }
    const gateway_route_t a = route(g.get(), "/a/"), fresh = route(g.get(), "/new/");
    EXPECT_EQ(a.table->served[a.rule][1].load(), 7u);
    EXPECT_EQ(a.table->served[a.rule][0].load(), 0u);
    EXPECT_EQ(a.table->failed[a.rule].load(), 2u);
    EXPECT_EQ(fresh.table->failed[fresh.rule].load(), 0u);

    // Retired (no workers run here: at once), the old one closes what it
    // kept; what moved stays open with the new one until it goes too.
    gateway_generation_retire(old.release());
    EXPECT_TRUE(peer_closed(gone_peer));
    EXPECT_FALSE(peer_closed(kept_peer, 50));
    g.reset();
    EXPECT_TRUE(peer_closed(kept_peer));
    close(kept_peer);
    close(gone_peer);
}

TEST(Generation, TheNextCheckersStartBeforeTheOldOnesEndAndTheirRecordsDoNotMix) {
    // The backend fails its checks until told, and answers slowly, so that
    // the old checker is in a probe when the reload comes.
    std::atomic<int> code{503};
    TestServer server([&](int fd) {
        tarvel_test::read_head(fd, 2000);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        tarvel_test::write_all(
            fd, "HTTP/1.1 " + std::to_string(code.load()) + " X\r\nContent-Length: 0\r\n\r\n");
    });
    const std::string rule = "/a/=http://127.0.0.1:" + std::to_string(server.port()) +
                             ",check=/health,interval=20,timeout=1000";
    auto run = new_run();
    Gen old = must_build(run.get(), {"--route", rule});
    ASSERT_TRUE(old);
    proxy_backend_t *was = backend(old.get(), "/a/", 0);
    gateway_generation_start_checkers(old.get());
    ASSERT_TRUE(wait_for([&] { return !status_of(was).healthy; }));
    // A probe is under way: taken by the backend, not yet recorded.
    ASSERT_TRUE(wait_for(
        [&] { return static_cast<uint64_t>(server.accepts()) > checks_of(status_of(was)); }));

    // The reload's order: the old checker quiet, the health copied, the new
    // checker started, and only then the old one joined.
    Gen g = must_build(run.get(), {"--route", rule});
    ASSERT_TRUE(g);
    proxy_backend_t *now = backend(g.get(), "/a/", 0);
    gateway_generation_quiet_checkers(old.get());
    const proxy_backend_status_t left = status_of(was);
    const size_t left_transitions = transitions_of(was);
    gateway_generation_carry_over(old.get(), g.get());
    code.store(200);
    gateway_generation_start_checkers(g.get());
    EXPECT_FALSE(status_of(now).healthy);  // carried: out until its checks bring it back
    ASSERT_TRUE(wait_for([&] { return status_of(now).healthy; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the old probe is over
    gateway_generation_stop_checkers(old.get());

    // The old copy kept what it had when it was told to end: the answers
    // that came to it later were not recorded there, and the new copy went
    // on from the health it left, with one transition more (the recovery).
    const proxy_backend_status_t after = status_of(was);
    EXPECT_FALSE(after.healthy);
    EXPECT_EQ(after.consecutive_failures, left.consecutive_failures);
    EXPECT_EQ(checks_of(after), checks_of(left));
    EXPECT_EQ(transitions_of(was), left_transitions);
    const proxy_backend_status_t s = status_of(now);
    EXPECT_GE(checks_of(s), checks_of(left) + 2);
    EXPECT_EQ(transitions_of(now), left_transitions + 1);
    gateway_generation_stop_checkers(g.get());
    server.stop();
}

}  // namespace
