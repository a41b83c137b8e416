// The proxy handler takes the route the body-limit check found from the
// request's note: whatever the path's form, the answer is the one a match of
// its own would give, and a note found with another generation's routes is
// not taken.
#include "gateway/proxy_handler.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Gen {
    gateway_routes_t rt{};
    gateway_proxy_t proxy{};
    ~Gen() { gateway_routes_free(&rt); }
};

// Routes for every host, each answered by the gateway itself (nothing goes
// to a backend): a redirect to "https://<url_host>/$path", $path being what
// follows the prefix. The first has its own body limit, so that the
// body-limit check matches.
std::unique_ptr<Gen> generation(const std::vector<const char *> &prefixes, const char *url_host) {
    auto g = std::make_unique<Gen>();
    std::vector<gateway_rule_spec_t> specs;
    for (const char *p : prefixes) specs.push_back(gateway_rule_spec_t{"", p});
    char err[256];
    if (!gateway_routes_build(&g->rt, specs.data(), static_cast<int>(specs.size()), err,
                              sizeof err))
        return nullptr;
    for (const char *p : prefixes) {
        if (!gateway_routes_add(&g->rt, "", p, "http://127.0.0.1:1", 0, 1, nullptr)) return nullptr;
        const gateway_route_t r = gateway_routes_find(&g->rt, "", p);
        proxy_route_opts_t &ro = r.table->route_opts[r.rule];
        ro.redirect_code = 301;
        std::snprintf(ro.redirect_url, sizeof ro.redirect_url, "https://%s/$path", url_host);
    }
    g->rt.tables[0]->route_opts[0].max_body = 100;
    g->proxy.routes = &g->rt;
    g->proxy.body_limits = true;
    return g;
}

// What the handler answers for path: "declined", or the status and the
// Location line.
std::string answer(gateway_proxy_t *gp, const char *path, uint64_t note) {
    auto req = std::make_unique<http_request_t>();
    req->method = HTTP_GET;
    std::snprintf(req->path, sizeof req->path, "%s", path);
    req->content_length = -1;
    http_request_info_t info{};
    info.method = "GET";
    info.host = "example.com";
    info.version_minor = 1;
    engine_request_t r{req.get(), &info, "GET / HTTP/1.1\r\n\r\n", nullptr, -1, 0, nullptr,
                       true, false};
    r.note = note;
    char scratch[16384];
    engine_call_t call{gp, nullptr, scratch, sizeof scratch, 0};
    engine_answer_t a;
    engine_answer_init(&a);
    const engine_handler_t h = gateway_proxy_handler(gp);
    if (h.handle(&call, &r, &a) == 0) return "declined";
    const std::string head(a.head, a.head_len);
    const size_t at = head.find("Location: ");
    return std::to_string(a.status) +
           (at == std::string::npos ? "" : " " + head.substr(at, head.find("\r\n", at) - at));
}

// The note the body-limit check leaves for path.
uint64_t note_of(const gateway_proxy_t *gp, const char *path) {
    auto req = std::make_unique<http_request_t>();
    std::snprintf(req->path, sizeof req->path, "%s", path);
    uint64_t note = 0;
    gateway_proxy_body_limit(gp, req.get(), "example.com", &note);
    return note;
}

TEST(ProxyHandlerNote, TheCarriedMatchAnswersAsAMatchOfItsOwn) {
    auto g = generation({"/old/", "/other/"}, "new.example");
    ASSERT_NE(g, nullptr);
    struct Case {
        const char *path;
        const char *want;
    } cases[] = {
        {"/old/a/b", "301 Location: https://new.example/a/b"},
        {"/other/x", "301 Location: https://new.example/x"},
        {"/old/c/../d%7e", "301 Location: https://new.example/d~"},  // not in normal form
        {"/nowhere/x", "declined"},
        {"/old/../../up", "400"},     // above the root: judged by the raw path's route
        {"/../nowhere", "declined"},  // no route for it either way
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const uint64_t note = note_of(&g->proxy, c.path);
        EXPECT_NE(note, 0u);
        const std::string own = answer(&g->proxy, c.path, 0);
        EXPECT_EQ(answer(&g->proxy, c.path, note), own);
        EXPECT_EQ(own, c.want);
    }
    // Without a rule of its own limit the check looks at nothing.
    g->proxy.body_limits = false;
    EXPECT_EQ(note_of(&g->proxy, "/old/a"), 0u);
}

TEST(ProxyHandlerNote, ANoteOfAnotherGenerationIsNotTaken) {
    auto before = generation({"/old/", "/gone/"}, "before.example");
    auto after = generation({"/new/", "/old/"}, "after.example");
    ASSERT_NE(before, nullptr);
    ASSERT_NE(after, nullptr);
    // The request's head came in before a reload, its handler runs after it.
    for (const char *path : {"/new/x", "/old/x", "/gone/x"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(answer(&after->proxy, path, note_of(&before->proxy, path)),
                  answer(&after->proxy, path, 0));
    }
    EXPECT_EQ(answer(&after->proxy, "/new/x", note_of(&before->proxy, "/new/x")),
              "301 Location: https://after.example/x");
}

}  // namespace
