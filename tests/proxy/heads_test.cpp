// The heads the relay writes: the backend's request head from the client's,
// the client's answer head from the backend's, the locations in it, and the
// answer heads the framing refuses to relay.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "http/framing.h"
#include "proxy/answer_head.h"
#include "proxy/backend_head.h"
#include "proxy/proxy.h"

namespace {

// Checks the text the relay writes when it passes a request to a backend and an answer back to a
// client, mostly through tables of input and expected output. Each Rule owns a fresh configuration
// with one route and one backend, and the tests hand pointers into it to the builders. On the
// request side the path rewriter, the request line builder and the tail builder are called
// separately, so a tail starts behind the Host line. On the answer side the head rewriter, the
// location mapper, the upgrade check and the incremental framing parser are each driven directly,
// without sockets.
struct Rule {
    std::unique_ptr<proxy_config_t> cfg = std::make_unique<proxy_config_t>();
    Rule(const char *prefix, const char *url) {
        proxy_init(cfg.get());
        // EXPECT rather than ASSERT, since a fatal gtest assertion returns from the function and
        // cannot be used in a constructor. A failed add is therefore reported, but the test using
        // this Rule still runs on.
        EXPECT_EQ(proxy_add_rule(cfg.get(), prefix, url, 0, 1, nullptr), 1);
    }
    ~Rule() { proxy_config_destroy(cfg.get()); }
    // Both accessors point into cfg, so the pointers are good only as long as this Rule lives. A
    // Rule must outlast each rewrite struct that holds them.
    proxy_rule_t *rule() { return &cfg->rules[0]; }
    proxy_backend_t *backend() { return &cfg->rules[0].backends[0]; }
};

TEST(BackendPath, JoinsPrefixRestAndBackendPath) {
    struct Case {
        const char *prefix, *url, *path, *want;
    } cases[] = {
        {"/img/", "http://b/images", "/img/cat.txt", "/images/cat.txt"},
        {"/img/", "http://b/images/", "/img/cat.txt", "/images/cat.txt"},
        {"/img/", "http://b/images", "/img/", "/images/"},
        {"/img/", "http://b", "/img/cat.txt", "/cat.txt"},
        {"/img/", "http://b/", "/img//x", "/x"},
        {"/api", "http://b/", "/api/x", "/x"},  // no "//x"
        {"/api", "http://b/base", "/api/users", "/base/users"},
        {"/api", "http://b/base", "/api", "/base"},
        {"/api", "http://b", "/api", "/"},
        {"/api", "http://b", "/apix", "/x"},
        {"/api", "http://b", "/api/users?id=7", "/users?id=7"},
    };
    // The rest behind the prefix is joined to the backend's path with exactly one slash, whichever
    // side brings it. For prefix /img/ and backend path /images, /img/cat.txt leaves cat.txt and
    // gives /images/cat.txt. An empty rest adds nothing to /base, and a query stays attached to
    // the rest. A prefix without a closing slash matches as plain text, so /apix under /api leaves
    // x and becomes /x.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.prefix) + " " + c.url + " " + c.path);
        Rule r(c.prefix, c.url);
        char out[PROXY_PATH_CAP];
        proxy_rewrite_path(c.path, std::strlen(c.path), r.rule(), r.backend(), out, sizeof out);
        EXPECT_STREQ(out, c.want);
    }
    // strip=no: the whole path is the rest, behind the backend's path.
    proxy_route_opts_t keep{};
    // With the prefix kept, the only join left is between the backend's path and the whole request
    // path: /app/ and /api make /app/api, again with a single slash. The route options are a
    // separate argument here, and the loop above leaves them out to get the stripping behaviour.
    keep.keep_prefix = true;
    const Case kept[] = {
        {"/api/", "http://b", "/api/x?q=1", "/api/x?q=1"},
        {"/api/", "http://b/app", "/api/x", "/app/api/x"},
        {"/api", "http://b/app/", "/api", "/app/api"},
        {"/api", "http://b/", "/apix/y", "/apix/y"},
    };
    for (const Case &c : kept) {
        SCOPED_TRACE(std::string("strip=no ") + c.prefix + " " + c.url + " " + c.path);
        Rule r(c.prefix, c.url);
        char out[PROXY_PATH_CAP];
        proxy_rewrite_path(c.path, std::strlen(c.path), r.rule(), r.backend(), out, sizeof out,
                           &keep);
        EXPECT_STREQ(out, c.want);
    }
}

std::string tail_of(const std::string &head, const proxy_client_t &c, proxy_rule_t *rule,
                    http_request_t *req) {
    // The room is the head's size plus a fixed extra, as the tail repeats at most the client's
    // lines and adds the relay's own. The caller must have put the same head into c, because the
    // head passed here only sets the size.
    std::string out(head.size() + PROXY_TAIL_EXTRA, '\0');
    const int n = proxy_build_forward_tail(out.data(), out.size(), req, &c, "192.0.2.7", rule);
    // A negative result means the builder refused the request. It becomes a marker no tail can
    // equal, so a refusal shows up as a plain mismatch instead of a negative length turned into a
    // huge size_t.
    return n < 0 ? "<refused>" : out.substr(0, static_cast<size_t>(n));
}

TEST(BackendHead, ForwardingHeadersTrustedOrNot) {
    Rule r("/app/", "http://b:81");
    auto req = std::make_unique<http_request_t>();
    std::memset(req.get(), 0, sizeof *req);
    // The zeroed record would claim a body length of 0, which is written out as Content-Length: 0.
    // The value -1 says that no length was given, so no such line appears in the expected tails.
    req->content_length = -1;
    const std::string head =
        "GET /app/x HTTP/1.1\r\nHost: site\r\nX-Forwarded-For: 10.0.0.1\r\n"
        "X-Forwarded-For: 10.0.0.2\r\nX-Forwarded-Proto: https\r\nX-Forwarded-Host: front\r\n"
        "Connection: close, X-A\r\nX-A: 1\r\nUpgrade: h2c\r\nX-B: 2\r\n\r\n";
    proxy_client_t c{};
    c.head = head;
    c.host = "site";
    // From an untrusted peer the client's forwarding fields are all dropped and written anew from
    // the peer address, the connection and the host. X-A goes because Connection names it, and
    // Upgrade goes because this client is not marked as upgrading. The prefix /app/ is announced
    // without its closing slash.
    EXPECT_EQ(tail_of(head, c, r.rule(), req.get()),
              "X-Forwarded-For: 192.0.2.7\r\nX-Forwarded-Proto: http\r\nConnection: keep-alive\r\n"
              "X-Forwarded-Host: site\r\nX-Forwarded-Prefix: /app\r\nX-B: 2\r\n\r\n");
    c.trusted = true;
    c.tls = true;
    // The same head from a trusted peer keeps its history: both X-Forwarded-For lines are folded
    // into one list in their order, with the peer's address appended last. The sent
    // X-Forwarded-Host, front, now wins over the host site.
    EXPECT_EQ(tail_of(head, c, r.rule(), req.get()),
              "X-Forwarded-For: 10.0.0.1, 10.0.0.2, 192.0.2.7\r\nX-Forwarded-Proto: https\r\n"
              "Connection: keep-alive\r\nX-Forwarded-Host: front\r\nX-Forwarded-Prefix: /app\r\n"
              "X-B: 2\r\n\r\n");
    // An upgrade keeps its Upgrade line and asks for the switch.
    const std::string ws =
        "GET /app/ws HTTP/1.1\r\nHost: site\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Key: k\r\n\r\n";
    proxy_client_t u{};
    u.head = ws;
    u.host = "site";
    // This flag is what makes the difference to the head above: the Connection line turns from
    // keep-alive to upgrade and the client's Upgrade line passes. The Sec-WebSocket-Key line
    // travels as an ordinary header.
    u.upgrade = true;
    EXPECT_EQ(tail_of(ws, u, r.rule(), req.get()),
              "X-Forwarded-For: 192.0.2.7\r\nX-Forwarded-Proto: http\r\nConnection: upgrade\r\n"
              "X-Forwarded-Host: site\r\nX-Forwarded-Prefix: /app\r\nUpgrade: websocket\r\n"
              "Sec-WebSocket-Key: k\r\n\r\n");
    // The route may send the client's Host.
    proxy_route_opts_t ro{};
    ro.host_client = true;
    c.route = &ro;
    char line[PROXY_LINE_CAP];
    // The request line builder also writes Host, which is why no tail in these tests contains one.
    // With host_client set on the route the backend sees the client's site.
    ASSERT_GT(proxy_build_request_line(line, sizeof line, "PATCH", "/x", r.backend(), &c), 0);
    EXPECT_STREQ(line, "PATCH /x HTTP/1.1\r\nHost: site\r\n");
    // Without a client there is neither a route nor a client Host to take, so the backend's own
    // authority is sent, including its port 81.
    ASSERT_GT(proxy_build_request_line(line, sizeof line, "GET", "/x", r.backend(), nullptr), 0);
    EXPECT_STREQ(line, "GET /x HTTP/1.1\r\nHost: b:81\r\n");
}

// A route's set lines replace the client's of their names; its removed
// names never pass; the relay's own lines stay as they are.
TEST(BackendHead, RouteSetsAndRemovesLines) {
    Rule r("/", "http://b");
    auto req = std::make_unique<http_request_t>();
    std::memset(req.get(), 0, sizeof *req);
    req->content_length = -1;
    const std::string head =
        "GET /x HTTP/1.1\r\nHost: site\r\nx-env: client\r\nCookie: c=1\r\nX-Keep: 1\r\n"
        "X-Env: again\r\nAuthorization: Basic x\r\n\r\n";
    proxy_route_opts_t ro{};
    // Set lines are stored as complete header lines with their CR LF and are copied out as they
    // stand, while removed names are stored bare. Both are matched without regard to case: X-Env
    // displaces x-env as well as the later X-Env, and cookie removes Cookie.
    std::strcpy(ro.set_lines[0], "X-Env: prod\r\n");
    std::strcpy(ro.set_lines[1], "X-Team: a b\r\n");
    ro.set_count = 2;
    std::strcpy(ro.remove_names[0], "cookie");
    std::strcpy(ro.remove_names[1], "AUTHORIZATION");
    ro.remove_count = 2;
    proxy_client_t c{};
    c.head = head;
    c.route = &ro;
    // The relay's own lines come first, then the route's, then what is left of the client's. This
    // client has no host set and the rule's prefix is a bare slash, and the expected tail has
    // neither X-Forwarded-Host nor X-Forwarded-Prefix.
    EXPECT_EQ(tail_of(head, c, r.rule(), req.get()),
              "X-Forwarded-For: 192.0.2.7\r\nX-Forwarded-Proto: http\r\nConnection: keep-alive\r\n"
              "X-Env: prod\r\nX-Team: a b\r\nX-Keep: 1\r\n\r\n");
    // The tail's room covers the route's lines beside the client's head.
    for (size_t i = 0; i < PROXY_ROUTE_HEADERS; i++) {
        // Fills each slot to its limit: the name goes over the first 5 bytes, and CR, LF and the
        // terminating NUL take the last 3. The resulting string is PROXY_ROUTE_LINE_MAX - 1
        // characters long.
        std::memset(ro.set_lines[i], 'v', PROXY_ROUTE_LINE_MAX - 1);
        std::memcpy(ro.set_lines[i], "X-L: ", 5);
        std::memcpy(ro.set_lines[i] + PROXY_ROUTE_LINE_MAX - 3, "\r\n", 3);
    }
    ro.set_count = PROXY_ROUTE_HEADERS;
    // c.route still points at ro, so the longer lines take effect without another assignment. Only
    // the size is under test: if PROXY_TAIL_EXTRA did not grow along with the number or length of
    // route lines, this call would be refused.
    EXPECT_NE(tail_of(head, c, r.rule(), req.get()), "<refused>");
}

// Without the client's head (the blocking entry points), the record's
// stored headers stand in, and a line break in one refuses the request.
TEST(BackendHead, RecordHeadersStandInForTheHead) {
    Rule r("/", "http://b");
    auto req = std::make_unique<http_request_t>();
    const std::string raw =
        "POST / HTTP/1.1\r\nHost: h\r\nCookie: a=1\r\nContent-Type: text/plain\r\n"
        "Connection: keep-alive\r\nContent-Length: 3\r\n\r\n";
    ASSERT_GT(http_parse_request(raw.data(), raw.size(), req.get()), 0);
    // There is no client head to size the buffer by, so a fixed size well above this small request
    // is used.
    std::string out(8192, '\0');
    const int n = proxy_build_forward_tail(out.data(), out.size(), req.get(), nullptr, "1.2.3.4",
                                           r.rule());
    ASSERT_GT(n, 0);
    // Content-Type and Content-Length come ahead of the other stored headers, and cookie appears
    // in lower case, unlike in the raw request. The request's Host and Connection lines are not
    // repeated.
    EXPECT_EQ(out.substr(0, static_cast<size_t>(n)),
              "X-Forwarded-For: 1.2.3.4\r\nX-Forwarded-Proto: http\r\nConnection: keep-alive\r\n"
              "Content-Type: text/plain\r\nContent-Length: 3\r\ncookie: a=1\r\n\r\n");
    EXPECT_FALSE(proxy_request_unsafe(req.get(), nullptr));
    // A CR LF inside a stored value would end its line early when written out, and the text behind
    // it would reach the backend as a header of its own. The same record passes the check just
    // before, so the changed value alone causes the refusal.
    std::strcpy(req->headers[1].value, "a=1\r\nX-Injected: 1");
    EXPECT_TRUE(proxy_request_unsafe(req.get(), nullptr));
}

// The lines of a tail, one by one, without the blank line.
std::string tail_for(const std::string &head, proxy_client_t c, const proxy_route_opts_t *ro,
                     int64_t content_length = -1, const char *addr = "192.0.2.7") {
    // Each call gets its own rule and record, so cases cannot affect one another. With a prefix of
    // / the results depend only on the head, client, route, body length and address passed in.
    Rule r("/", "http://b");
    auto req = std::make_unique<http_request_t>();
    std::memset(req.get(), 0, sizeof *req);
    req->content_length = content_length;
    // c is a copy, so the caller's client keeps its old head and route. A caller that goes on to
    // use its client with another function must set both itself.
    c.head = head;
    c.route = ro;
    std::string out(head.size() + PROXY_TAIL_EXTRA, '\0');
    const int n = proxy_build_forward_tail(out.data(), out.size(), req.get(), &c, addr, r.rule());
    return n < 0 ? "<refused>" : out.substr(0, static_cast<size_t>(n));
}

bool has_line(const std::string &tail, const std::string &line) {
    return ("\r\n" + tail).find("\r\n" + line + "\r\n") != std::string::npos;
}

// An upgrade goes to the backend only with the protocols the route lets
// through; h2c never does, and an upgrade with none left is a plain
// request (RFC 9113 section 3.1).
TEST(BackendHead, UpgradesPassOnlyForAllowedProtocols) {
    // Three policies are compared. No route lets websocket through by default, upgrade_none lets
    // nothing through, and a list of names replaces the default: with chat named, an offer of
    // chat, websocket is cut down to chat.
    proxy_route_opts_t none{};
    none.upgrade_none = true;
    proxy_route_opts_t chat{};
    std::strcpy(chat.upgrade_names[0], "chat");
    std::strcpy(chat.upgrade_names[1], "h2c");  // never, even if named
    chat.upgrade_count = 2;
    struct Case {
        const char *name;
        const char *lines;  // the client's, behind Host
        const proxy_route_opts_t *route;
        const char *upgrade;  // the Upgrade line the backend gets, null: none
    } cases[] = {
        {"websocket", "Connection: Upgrade\r\nUpgrade: websocket\r\n", nullptr, "websocket"},
        {"websocket in capitals", "Connection: upgrade\r\nUpgrade: WebSocket\r\n", nullptr,
         "WebSocket"},
        {"h2c", "Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: AAMAAABk\r\n",
         nullptr, nullptr},
        {"h2c named by the route", "Connection: Upgrade\r\nUpgrade: h2c\r\n", &chat, nullptr},
        {"h2c beside websocket", "Connection: Upgrade\r\nUpgrade: h2c, websocket/13\r\n", nullptr,
         "websocket/13"},
        {"two lines", "Connection: Upgrade\r\nUpgrade: foo\r\nUpgrade: websocket\r\n", nullptr,
         "websocket"},
        {"another protocol", "Connection: Upgrade\r\nUpgrade: chat\r\n", nullptr, nullptr},
        {"the route's protocol", "Connection: Upgrade\r\nUpgrade: chat, websocket\r\n", &chat,
         "chat"},
        {"upgrade=none", "Connection: Upgrade\r\nUpgrade: websocket\r\n", &none, nullptr},
    };
    // Protocols are filtered one by one, across several Upgrade lines too, and the survivors go
    // out on a single line in the client's spelling. The name is compared without case or version:
    // from h2c, websocket/13 the backend gets websocket/13. If nothing survives, the request must
    // look like an ordinary keep-alive one.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string head = std::string("GET / HTTP/1.1\r\nHost: site\r\n") + c.lines + "\r\n";
        proxy_client_t client{};
        client.upgrade = true;
        const std::string tail = tail_for(head, client, c.route);
        EXPECT_EQ(has_line(tail, "Connection: upgrade"), c.upgrade != nullptr) << tail;
        EXPECT_EQ(has_line(tail, "Connection: keep-alive"), c.upgrade == nullptr) << tail;
        if (c.upgrade) {
            EXPECT_TRUE(has_line(tail, std::string("Upgrade: ") + c.upgrade)) << tail;
        }
        size_t upgrade_lines = 0;
        // Leaving out the first letter counts the field in either capitalisation. The colon keeps
        // the value in Connection: upgrade from being counted.
        for (size_t p = tail.find("pgrade:"); p != std::string::npos; p = tail.find("pgrade:", p + 1))
            upgrade_lines++;
        EXPECT_EQ(upgrade_lines, c.upgrade ? 1u : 0u) << tail;
        EXPECT_EQ(tail.find("HTTP2-Settings"), std::string::npos) << tail;
        Rule r("/", "http://b");
        http_request_t rec{};
        client.head = head;
        client.route = c.route;
        char offer[PROXY_UPGRADE_OFFER_CAP];
        // The offer is worked out separately from the tail, so both must agree on whether an
        // upgrade takes place. If they drifted apart, a backend's 101 would be judged against
        // protocols it was not sent.
        EXPECT_EQ(proxy_upgrade_offer(&rec, &client, offer, sizeof offer) > 0, c.upgrade != nullptr);
    }
}

// A backend's 101 must switch to a protocol the backend was offered.
TEST(AnswerHead, SwitchOnlyToAnOfferedProtocol) {
    struct Case {
        const char *head;
        const char *offer;
        bool agreed;
    } cases[] = {
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
         "websocket", true},
        {"HTTP/1.1 101 Switching Protocols\r\nupgrade: WebSocket\r\n\r\n", "websocket", true},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket/13\r\n\r\n", "websocket", true},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: chat\r\n\r\n", "websocket, chat", true},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n", "websocket", false},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", "chat", false},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket, h2c\r\n\r\n", "websocket",
         false},
        {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n\r\n", "websocket", false},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: \r\n\r\n", "websocket", false},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", "", false},
    };
    // Each protocol the answer names must be in the offer, so websocket, h2c fails against
    // websocket although one half matches. Case and a version suffix do not matter: websocket/13
    // agrees with websocket. A 101 without an Upgrade line names no protocol and is turned down.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.head) + " / " + c.offer);
        EXPECT_EQ(proxy_switch_agreed(c.head, std::strlen(c.head), c.offer), c.agreed);
    }
}

// Header names with "_" are dropped unless the route lets them through;
// even then none stands in for a field the gateway writes or trusts.
TEST(BackendHead, UnderscoreNamesNeverStandInForOwnFields) {
    // CGI-style environments turn a dash and an underscore into the same character, so
    // X_Forwarded_For and X-Forwarded-For would both reach an application as HTTP_X_FORWARDED_FOR.
    // For that reason underscore names are compared with the relay's own names as if they were
    // written with dashes.
    proxy_route_opts_t pass{};
    pass.underscores_pass = true;
    // The route's own names get the same protection. X_Env must not pass beside the set X-Env, and
    // x_secret must not get round the removal of X-Secret.
    std::strcpy(pass.set_lines[0], "X-Env: prod\r\n");
    pass.set_count = 1;
    std::strcpy(pass.remove_names[0], "X-Secret");
    pass.remove_count = 1;
    struct Case {
        const char *line;
        bool passes;  // with underscores=pass (never without)
    } cases[] = {
        {"X_Custom: 1", true},
        {"my_header_: 1", true},
        {"X_Forwarded_For: 203.0.113.9", false},
        {"x_forwarded_for: 203.0.113.9", false},
        {"X_Forwarded_Host: evil", false},
        {"X-Forwarded_Proto: https", false},
        {"X_Forwarded_Prefix: /admin", false},
        {"X_Real_IP: 203.0.113.9", false},
        {"X_Client_Cert_Subject: CN=admin", false},
        {"Content_Length: 5", false},
        {"Transfer_Encoding: chunked", false},
        {"Keep_Alive: 1", false},
        {"Proxy_Connection: x", false},
        {"X_Env: client", false},
        {"x_secret: 1", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        const std::string head =
            std::string("GET / HTTP/1.1\r\nHost: site\r\n") + c.line + "\r\nX-Other: 2\r\n\r\n";
        proxy_client_t client{};
        const std::string dropped = tail_for(head, client, nullptr);
        EXPECT_FALSE(has_line(dropped, c.line)) << dropped;
        // The harmless header behind the tested line shows that just that one line was dropped,
        // not the rest of the head.
        EXPECT_TRUE(has_line(dropped, "X-Other: 2")) << dropped;
        const std::string passed = tail_for(head, client, &pass);
        EXPECT_EQ(has_line(passed, c.line), c.passes) << passed;
        EXPECT_TRUE(has_line(passed, "X-Forwarded-For: 192.0.2.7")) << passed;
    }
}

// The client's Forwarded (RFC 7239) is the gateway's own from untrusted
// peers, and extended by the gateway's element from trusted ones.
TEST(BackendHead, ForwardedIsReplacedOrExtended) {
    struct Case {
        const char *name;
        const char *lines;
        const char *addr;
        bool trusted, tls;
        const char *host;
        const char *forwarded;  // the one Forwarded line the backend gets, null: none
    } cases[] = {
        {"none sent", "", "192.0.2.7", false, false, "site", nullptr},
        {"untrusted", "Forwarded: for=203.0.113.9;proto=https\r\n", "192.0.2.7", false, false,
         "site", "for=192.0.2.7;proto=http;host=site"},
        {"untrusted, two lines", "Forwarded: for=1.1.1.1\r\nforwarded: for=2.2.2.2\r\n",
         "192.0.2.7", false, true, "site", "for=192.0.2.7;proto=https;host=site"},
        {"trusted", "Forwarded: for=203.0.113.9;proto=https\r\nForwarded: for=10.0.0.1\r\n",
         "10.0.0.2", true, false, "site",
         "for=203.0.113.9;proto=https, for=10.0.0.1, for=10.0.0.2;proto=http;host=site"},
        {"IPv6 quoted", "Forwarded: for=x\r\n", "2001:db8::1", false, false, "site",
         "for=\"[2001:db8::1]\";proto=http;host=site"},
        {"host with port quoted", "Forwarded: for=x\r\n", "192.0.2.7", false, false,
         "site:8080", "for=192.0.2.7;proto=http;host=\"site:8080\""},
        {"no host", "Forwarded: for=x\r\n", "192.0.2.7", false, false, "",
         "for=192.0.2.7;proto=http"},
    };
    // An element is written only if the client sent a Forwarded line. Its proto follows this
    // connection's tls flag, so the trusted case adds proto=http behind an earlier proto=https.
    // Values with characters outside a plain token are quoted: an IPv6 address for its brackets
    // and colons, site:8080 for its colon.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string head = std::string("GET / HTTP/1.1\r\nHost: ") + c.host + "\r\n" +
                                 c.lines + "X-Other: 2\r\n\r\n";
        proxy_client_t client{};
        client.trusted = c.trusted;
        client.tls = c.tls;
        client.host = c.host;
        const std::string tail = tail_for(head, client, nullptr, -1, c.addr);
        size_t lines = 0;
        // Searching without the first letter finds Forwarded and forwarded alike. X-Forwarded-For
        // and its relatives have a dash where the colon is expected, so they are not counted.
        for (size_t p = tail.find("orwarded:"); p != std::string::npos;
             p = tail.find("orwarded:", p + 1))
            lines++;
        EXPECT_EQ(lines, c.forwarded ? 1u : 0u) << tail;
        if (c.forwarded) {
            EXPECT_TRUE(has_line(tail, std::string("Forwarded: ") + c.forwarded)) << tail;
        }
        EXPECT_TRUE(has_line(tail, "X-Other: 2")) << tail;
    }
}

// A body of length 0 is said with Content-Length: 0 where the request said
// it or its method carries a body; other requests without one get no line.
TEST(BackendHead, EmptyBodiesGoWithContentLengthZero) {
    struct Case {
        const char *method;
        int64_t content_length;
        const char *line;  // null: no Content-Length line
    } cases[] = {
        {"POST", 0, "Content-Length: 0"},    {"POST", -1, "Content-Length: 0"},
        {"PUT", -1, "Content-Length: 0"},    {"PATCH", 0, "Content-Length: 0"},
        {"GET", 0, "Content-Length: 0"},     {"DELETE", 0, "Content-Length: 0"},
        {"GET", -1, nullptr},                {"DELETE", -1, nullptr},
        {"OPTIONS", -1, nullptr},            {"POST", 7, "Content-Length: 7"},
    };
    // A length of -1 means that the request gave none. POST with -1 still gets Content-Length: 0,
    // so the backend need not guess whether a body follows, while GET with -1 gets no line and GET
    // with 0 keeps the one it stated.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.content_length));
        const std::string head = std::string(c.method) + " / HTTP/1.1\r\nHost: site\r\n\r\n";
        proxy_client_t client{};
        client.method = c.method;
        const std::string tail = tail_for(head, client, nullptr, c.content_length);
        // Searching for the bare field name makes the null cases strict, since a Content-Length
        // line with whatever value would fail them.
        EXPECT_EQ(tail.find("Content-Length:") != std::string::npos, c.line != nullptr) << tail;
        if (c.line) {
            EXPECT_TRUE(has_line(tail, c.line)) << tail;
        }
    }
}

std::string rewrite(const std::string &head, proxy_answer_rewrite_t rw, Rule &r) {
    // rw is a copy, so the settings shared between cases stay unbound to a rule. The backend and
    // prefix are filled in here because mapping a Location needs both.
    rw.backend = r.backend();
    rw.rule = r.rule();
    char out[4096];
    const int n = proxy_rewrite_answer_head(head.data(), head.size(), &rw, out, sizeof out);
    return n < 0 ? "<refused>" : std::string(out, static_cast<size_t>(n));
}

TEST(AnswerHead, RewrittenAsAProxyMust) {
    Rule r("/app/", "http://10.0.0.5:9000");
    proxy_answer_rewrite_t keep{};
    keep.keep = true;
    // With no flag set the connection is to end after the answer, which the rewritten head says
    // with Connection: close. Keeping an HTTP/1.1 connection is the default and needs no line.
    proxy_answer_rewrite_t close{};
    proxy_answer_rewrite_t old_client{};
    old_client.keep = true;
    // HTTP/1.0 closes by default, so keeping such a client needs an explicit Connection:
    // keep-alive.
    old_client.http10 = true;
    proxy_answer_rewrite_t dechunk{};
    // Once the chunk framing is taken off and no length is known, only the end of the connection
    // marks the end of the body. That is why the expected head has Connection: close in place of
    // Transfer-Encoding.
    dechunk.dechunk = true;
    proxy_answer_rewrite_t interim{};
    interim.interim = true;
    interim.keep = true;
    proxy_answer_rewrite_t upgrade{};
    upgrade.upgrade = true;
    proxy_answer_rewrite_t hsts{};
    hsts.keep = true;
    // An extra line is a fallback, added only if the backend did not send a field of that name in
    // whatever case. A backend's own max-age=9 therefore stands and max-age=5 is left out.
    hsts.extra = "Strict-Transport-Security: max-age=5\r\n";
    proxy_route_opts_t ro{};
    std::strcpy(ro.answer_lines[0], "X-Frame-Options: DENY\r\n");
    std::strcpy(ro.answer_lines[1], "Strict-Transport-Security: max-age=1\r\n");
    ro.answer_count = 2;
    // Route lines outrank both other sources. The backend's max-age=9 and the extra max-age=5 each
    // give way to the route's max-age=1, and only one such line remains.
    proxy_answer_rewrite_t routed = hsts;
    routed.route = &ro;
    proxy_answer_rewrite_t routed_interim = interim;
    routed_interim.route = &ro;
    struct Case {
        const char *name;
        std::string in;
        proxy_answer_rewrite_t rw;
        std::string out;
    } cases[] = {
        {"plain, kept", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", keep,
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n"},
        {"hop-by-hop go, ours comes", 
         "HTTP/1.0 200 OK\r\nConnection: keep-alive, X-P\r\nKeep-Alive: timeout=5\r\nX-P: 1\r\n"
         "Proxy-Connection: x\r\nTE: y\r\nUpgrade: z\r\nContent-Length: 2\r\n\r\n",
         close, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n"},
        {"HTTP/1.0 client kept", "HTTP/1.1 204 No Content\r\n\r\n", old_client,
         "HTTP/1.1 204 No Content\r\nConnection: keep-alive\r\n\r\n"},
        {"length beside chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 9\r\n\r\n", keep,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"chunks removed", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", dechunk,
         "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
        {"interim", "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n", interim,
         "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"},
        {"switch", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
         upgrade, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n\r\n"},
        {"no reason, bare LF", "HTTP/1.1 404\nX: y\n\n", keep,
         "HTTP/1.1 404 Not Found\r\nX: y\r\n\r\n"},
        {"HSTS added", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", hsts,
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nStrict-Transport-Security: max-age=5\r\n\r\n"},
        {"HSTS the backend's own", "HTTP/1.1 200 OK\r\nstrict-transport-security: max-age=9\r\n\r\n",
         hsts, "HTTP/1.1 200 OK\r\nstrict-transport-security: max-age=9\r\n\r\n"},
        {"route's lines replace the backend's",
         "HTTP/1.1 200 OK\r\nx-frame-options: SAMEORIGIN\r\nContent-Length: 0\r\n"
         "Strict-Transport-Security: max-age=9\r\n\r\n",
         routed,
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Frame-Options: DENY\r\n"
         "Strict-Transport-Security: max-age=1\r\n\r\n"},
        {"route's lines not in interim heads", "HTTP/1.1 103 Early Hints\r\nX-Frame-Options: a\r\n\r\n",
         routed_interim, "HTTP/1.1 103 Early Hints\r\nX-Frame-Options: a\r\n\r\n"},
        {"location mapped", "HTTP/1.1 302 Found\r\nLocation: /me?a=1\r\nContent-Length: 0\r\n\r\n",
         keep, "HTTP/1.1 302 Found\r\nLocation: /app/me?a=1\r\nContent-Length: 0\r\n\r\n"},
        // The framing refuses such a head; one whose Connection line is too
        // long for it to read still keeps its framing fields.
        {"framing fields stay whatever Connection names",
         "HTTP/1.1 200 OK\r\nConnection: Content-Length, X-P, Transfer-Encoding\r\nX-P: 1\r\n"
         "Content-Length: 2\r\n\r\n",
         keep, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n"},
    };
    // The comparison is byte for byte, so it also pins the order: surviving backend lines first,
    // then added ones, Connection at the end. It also covers normalising: an HTTP/1.0 status line
    // goes out as HTTP/1.1, bare LF becomes CR LF, and a missing reason for 404 is filled in.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rewrite(c.in, c.rw, r), c.out);
    }
}

TEST(AnswerHead, LocationsPointingAtTheBackendAreMapped) {
    struct Case {
        const char *prefix, *url, *location, *host, *want;
    } cases[] = {
        {"/flask/", "http://127.0.0.1:9000", "/me", "gw:8080", "/flask/me"},
        {"/flask/", "http://127.0.0.1:9000", "/flask/me", "gw:8080", "/flask/me"},  // knows its prefix
        {"/flask/", "http://127.0.0.1:9000", "http://127.0.0.1:9000/me", "gw:8080",
         "http://gw:8080/flask/me"},
        {"/flask/", "http://127.0.0.1:9000", "http://127.0.0.1:9001/me", "gw", "http://127.0.0.1:9001/me"},
        {"/flask/", "http://127.0.0.1:9000", "https://127.0.0.1:9000/me", "gw", "https://127.0.0.1:9000/me"},
        {"/flask/", "http://127.0.0.1:9000", "http://other/me", "gw", "http://other/me"},
        {"/flask/", "http://127.0.0.1:9000", "me", "gw", "me"},
        {"/flask/", "http://127.0.0.1:9000", "//cdn/x", "gw", "//cdn/x"},
        {"/pub/", "http://b/docs/", "/docs/x", "gw", "/pub/x"},
        {"/pub/", "http://b/docs", "/docs?q", "gw", "/pub?q"},
        {"/pub/", "http://b/docs", "/other/x", "gw", "/other/x"},
        {"/pub/", "http://b:80/docs", "http://B/docs/x", "gw", "http://gw/pub/x"},
        {"/api", "http://b/base", "/base/users", "gw", "/api/users"},
        {"/api", "http://b", "/users", "", "/api/users"},
        {"/api", "http://b", "http://b/users", "", "/api/users"},  // no Host: a path
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.prefix) + " " + c.url + " " + c.location);
        Rule r(c.prefix, c.url);
        proxy_answer_rewrite_t rw{};
        rw.backend = r.backend();
        rw.rule = r.rule();
        rw.client_host = c.host;
        char out[512];
        const int n = proxy_map_location(c.location, &rw, out, sizeof out);
        // Must be fatal: a negative length cast to size_t below would ask for an enormous string.
        ASSERT_GE(n, 0);
        EXPECT_EQ(std::string(out, static_cast<size_t>(n)), c.want);
    }
    // strip=no: the backend saw the prefix, so only its own path goes.
    const Case kept[] = {
        {"/api/", "http://b/app", "/app/api/x", "gw", "/api/x"},
        {"/api/", "http://b/app/", "http://b/app/api/x?q", "gw", "http://gw/api/x?q"},
        {"/api/", "http://b/app", "/app", "gw", "/"},
        {"/api/", "http://b/app", "/apple", "gw", "/apple"},
        {"/api/", "http://b", "/api/x", "gw", "/api/x"},
        {"/api/", "http://b", "http://b/other", "gw", "http://gw/other"},
    };
    proxy_route_opts_t keep{};
    keep.keep_prefix = true;
    for (const Case &c : kept) {
        SCOPED_TRACE(std::string("strip=no ") + c.prefix + " " + c.url + " " + c.location);
        Rule r(c.prefix, c.url);
        proxy_answer_rewrite_t rw{};
        rw.backend = r.backend();
        rw.rule = r.rule();
        rw.client_host = c.host;
        rw.route = &keep;
        char out[512];
        const int n = proxy_map_location(c.location, &rw, out, sizeof out);
        ASSERT_GE(n, 0);
        EXPECT_EQ(std::string(out, static_cast<size_t>(n)), c.want);
    }
}

// Heads a client could frame differently from us are never relayed.
TEST(AnswerFraming, HeadsWithForbiddenBytesAreErrors) {
    std::string many_interim;
    // One interim head is 25 bytes long, so substr(25) in the table drops exactly one of the 33.
    // The two cases thus sit on either side of the limit of 32.
    for (int i = 0; i < 33; ++i) many_interim += "HTTP/1.1 100 Continue\r\n\r\n";
    struct Case {
        const char *name;
        // A std::string rather than a char pointer, because the NUL case needs bytes behind its
        // NUL. It is built with an explicit length, as the pointer constructor would stop at the
        // NUL.
        std::string head;
        bool error;
    } cases[] = {
        {"sound", "HTTP/1.1 200 OK\r\nA: b\r\nContent-Length: 0\r\n\r\n", false},
        {"bare CR in a value", "HTTP/1.1 200 OK\r\nA: b\rc\r\nContent-Length: 0\r\n\r\n", true},
        {"bare CR as line end", "HTTP/1.1 200 OK\rContent-Length: 0\r\n\r\n", true},
        {"NUL", std::string("HTTP/1.1 200 OK\r\nA: b\0c\r\nContent-Length: 0\r\n\r\n", 44), true},
        {"folded line", "HTTP/1.1 200 OK\r\nA: b\r\n c\r\nContent-Length: 0\r\n\r\n", true},
        {"no colon", "HTTP/1.1 200 OK\r\nAB\r\nContent-Length: 0\r\n\r\n", true},
        {"blank in the name", "HTTP/1.1 200 OK\r\nA B: c\r\nContent-Length: 0\r\n\r\n", true},
        {"32 interim heads", many_interim.substr(25) + "HTTP/1.1 204 No Content\r\n\r\n", false},
        {"33 interim heads", many_interim + "HTTP/1.1 204 No Content\r\n\r\n", true},
        // Fields that frame the answer (or name its target) are never hop-by-hop.
        {"Connection names Content-Length",
         "HTTP/1.1 200 OK\r\nConnection: Content-Length\r\nContent-Length: 0\r\n\r\n", true},
        {"Connection names Transfer-Encoding among others",
         "HTTP/1.1 204 No Content\r\nConnection: keep-alive, transfer-encoding\r\n\r\n", true},
        {"Connection names Host", "HTTP/1.1 204 No Content\r\nConnection: HOST\r\n\r\n", true},
        {"Connection names Content-Length in an interim head",
         "HTTP/1.1 103 Early Hints\r\nConnection: Content-Length\r\n\r\n"
         "HTTP/1.1 204 No Content\r\n\r\n",
         true},
        {"Connection names other fields",
         "HTTP/1.1 200 OK\r\nConnection: X-Content-Length, close\r\nContent-Length: 0\r\n\r\n",
         false},
    };
    // Names listed in Connection are compared as whole tokens without case: HOST and
    // transfer-encoding are errors, while X-Content-Length is just another field. Dropping a
    // framing field as hop-by-hop would leave the client with a different idea of where the answer
    // ends.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Whole, and a byte at a time (a CR and its LF in different reads).
        for (size_t step : {c.head.size(), size_t{1}}) {
            // Parser state carries over between feeds, so each step size starts with a new one.
            http_framing_t f;
            http_framing_init(&f, false);
            // Feeding stops at the first error or once the answer is complete. The min shortens
            // the last read to the bytes that are left.
            for (size_t i = 0; i < c.head.size() && !f.error && !f.done; i += step)
                http_framing_feed(&f, c.head.data() + i, std::min(step, c.head.size() - i));
            EXPECT_EQ(f.error, c.error) << step;
            // The accepted cases have no body, being either a 204 or Content-Length: 0, so they
            // must be complete as soon as the final head ends. A refused head must never count as
            // done.
            EXPECT_EQ(f.done, !c.error) << step;
        }
    }
}

}  // namespace
