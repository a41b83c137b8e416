// Options, routes and the configuration file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <memory>
#include <vector>

#include "config/options.h"

namespace {

// Applies a long run of options to one config_options_t, so accepted values pile up and refused
// ones are mixed in between. The checks after the loop then prove two things at once: what each
// accepted text turned into, and that a refused text left the earlier value alone. For example,
// log_level is still 3 although "loud" came after "debug".
TEST(ConfigOptions, ValuesAndErrors) {
    auto o_holder = std::make_unique<config_options_t>();  // large
    config_options_t &o = *o_holder;
    config_defaults(&o, true);
    char err[512];
    EXPECT_EQ(o.max_connections, 10000);
    EXPECT_EQ(o.header_timeout_ms, 10000);
    EXPECT_EQ(o.keepalive_timeout_ms, 60000);
    // 8 << 20 is 8 * 1048576 = 8388608, so the default body limit is 8 MiB.
    EXPECT_EQ(o.max_body, 8 << 20);
    EXPECT_EQ(o.drain_timeout_ms, 10000);
    EXPECT_TRUE(o.access_log);
    EXPECT_EQ(o.h2_max_streams, 100);
    EXPECT_EQ(o.h2_max_header_list, 65536);
    // 65535 is the initial flow-control window that HTTP/2 itself prescribes. The table below
    // refuses 65534 for the connection window, one less than that.
    EXPECT_EQ(o.h2_stream_window, 65535);
    EXPECT_EQ(o.h2_conn_window, 1048576);
    EXPECT_FALSE(o.no_h2);
    // The order of the rows matters, because all of them act on the same struct. Moving an
    // accepted "listen" row changes which index the checks below must look at, and adding one
    // changes listen_count.
    struct Case {
        const char *name;
        // Null stands for an option given without a value. Flags such as no-h2 need it that way
        // and refuse "1", while options such as root and access-log refuse null.
        const char *value;
        // Several refusals sit right at a limit: 2147483648 is 2^31, one more than the largest
        // window HTTP/2 allows, and port 70000 does not fit in 16 bits. "::1:8080" is refused
        // because without brackets the port cannot be told from the address.
        bool ok;
    } cases[] = {
        {"listen", "127.0.0.1:0", true},
        {"listen", "[::1]:8080", true},
        {"listen", "::1:8080", false},
        {"listen", "127.0.0.1", false},
        {"listen", "127.0.0.1:70000", false},
        {"listen", "127.0.0.1:0,h2c", true},
        {"listen", "127.0.0.1:0,h2", false},
        {"h2-max-streams", "0", false},
        {"h2-max-streams", "250", true},
        {"h2-max-header-list", "512", false},
        {"h2-max-header-list", "131072", true},
        {"h2-stream-window", "2147483648", false},
        {"h2-stream-window", "1048576", true},
        {"h2-conn-window", "65534", false},
        {"h2-conn-window", "16777216", true},
        {"no-h2", nullptr, true},
        {"workers", "0", false},
        {"workers", "4", true},
        {"max-body", "-1", false},
        {"header-timeout", "soon", false},
        {"log-level", "debug", true},
        {"log-level", "loud", false},
        {"no-access-log", nullptr, true},
        {"no-access-log", "1", false},
        {"access-log-format", "xml", false},
        {"access-log-format", "json", true},
        {"access-log", nullptr, false},
        {"access-log", "", false},
        {"access-log", "/var/log/tarvel/access.log", true},
        {"error-log", "-", false},
        {"error-log", "/var/log/tarvel/error.log", true},
        {"root", nullptr, false},
        {"cors-origin", "https://a.example", true},
        {"cors-origin", "a\r\nX: y", false},
        {"status-path", "/_status", true},
        {"status-path", "status", false},
        {"admin-listen", "127.0.0.1:0", true},
        {"admin-listen", "127.0.0.1:0,tls", false},
        {"admin-token", "s3cret", true},
        {"admin-token", "two words", false},
        {"admin-token", "a\r\nX: y", false},
        {"admin-token-file", "/etc/tarvel/admin.token", true},
        {"bogus", "1", false},
        {"config", "x", false},
    };
    for (const Case &c : cases) {
        // The null check is needed because appending a null char pointer to a std::string is
        // undefined behaviour.
        SCOPED_TRACE(std::string(c.name) + " " + (c.value ? c.value : "(none)"));
        // Cleared for each row, so that a message left by an earlier refusal is not taken for this
        // row's message in the checks below.
        err[0] = '\0';
        int r = config_apply_option(&o, c.name, c.value, err, sizeof err);
        EXPECT_EQ(r == CONFIG_ARGS_OK, c.ok) << err;
        if (!c.ok) {
            // A refusal has to fit on one line of output. The rows whose value contains "\r\n" are
            // the telling ones: a message that quoted such a value as it stands would carry the
            // line break along.
            EXPECT_EQ(std::string(err).find('\n'), std::string::npos);
        }
    }
    EXPECT_EQ(o.workers, 4);
    EXPECT_EQ(o.log_level, 3);
    // no-access-log was applied before the access-log path, and the log is still off here: naming
    // a path does not switch it on again.
    EXPECT_FALSE(o.access_log);
    // Three of the eight "listen" rows are accepted, and the refused ones between them take no
    // slot. The listener with the h2c suffix is therefore at index 2.
    EXPECT_EQ(o.listen_count, 3);
    EXPECT_FALSE(o.listen_h2c[1]);
    EXPECT_TRUE(o.listen_h2c[2]);
    // The ",h2c" suffix has been cut from the stored address and lives on only in the listen_h2c
    // flag of the same index.
    EXPECT_STREQ(o.listen[2], "127.0.0.1:0");
    EXPECT_EQ(o.h2_max_streams, 250);
    EXPECT_EQ(o.h2_max_header_list, 131072);
    EXPECT_EQ(o.h2_stream_window, 1048576);
    EXPECT_EQ(o.h2_conn_window, 16777216);
    EXPECT_TRUE(o.no_h2);
    EXPECT_STREQ(o.admin_listen, "127.0.0.1:0");
    EXPECT_STREQ(o.admin_token, "s3cret");
    EXPECT_EQ(o.access_log_format, CONFIG_ACCESS_JSON);
    EXPECT_STREQ(o.access_log_path, "/var/log/tarvel/access.log");
    EXPECT_STREQ(o.error_log_path, "/var/log/tarvel/error.log");
    // HTTP/2 is the gateway's: the static server refuses ,h2c and the h2 options.
    config_defaults(&o, false);
    // The same text was accepted in the table above, where config_defaults had been called with
    // true. The second argument of config_defaults therefore decides which options are taken
    // later, not just the starting values.
    EXPECT_NE(config_apply_option(&o, "listen", "127.0.0.1:0,h2c", err, sizeof err), CONFIG_ARGS_OK);
    EXPECT_NE(config_apply_option(&o, "h2-max-streams", "10", err, sizeof err), CONFIG_ARGS_OK);
    // Both programs take the log options; the default form is combined.
    config_defaults(&o, false);
    // The table left this field at CONFIG_ACCESS_JSON, so the check also shows that
    // config_defaults resets a struct that has been used before.
    EXPECT_EQ(o.access_log_format, CONFIG_ACCESS_COMBINED);
    // "-" is accepted as an access log path, while the table above shows error-log refusing it.
    EXPECT_EQ(config_apply_option(&o, "access-log", "-", err, sizeof err), CONFIG_ARGS_OK);
    EXPECT_EQ(config_apply_option(&o, "access-log-format", "tarvel", err, sizeof err),
              CONFIG_ARGS_OK);
    EXPECT_EQ(o.access_log_format, CONFIG_ACCESS_TARVEL);
}

// Checks how a route entry picks the protocol for its backend, by the URL scheme or by a proto=
// item. config_parse_route works on a single entry and needs no options struct, so both loops
// reuse the same r and h.
TEST(ConfigOptions, RouteBackendProtocols) {
    config_route_t r;
    config_route_headers_t h;
    char err[512];
    const struct {
        const char *route;
        uint8_t proto;
    } good[] = {{"/g/=h2c://127.0.0.1:50051", 0},
                {"/g/=h2c://[::1]:50051/base", 0},
                {"/g/=https://h,proto=h2", 2},
                {"/g/=https://h,proto=auto", 3},
                {"/g/=http://h,proto=http1", 1}};
    for (const auto &c : good) {
        SCOPED_TRACE(c.route);
        ASSERT_EQ(config_parse_route(c.route, &r, &h, err, sizeof err), CONFIG_ARGS_OK) << err;
        EXPECT_EQ(r.proto, c.proto);
    }
    for (const char *bad : {"/g/=h2://h", "/g/=h2c://", "/g/=http://h,proto=h3",
                            "/g/=http://h,proto="}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(config_parse_route(bad, &r, &h, err, sizeof err), CONFIG_ARGS_ERROR);
    }
}

// Goes from one entry to the whole table. The first part parses single entries with
// config_parse_route, which keeps nothing between calls. The second part adds entries through
// config_apply_option, where limits that span several entries come into play: backends for one
// rule, and routes in total.
TEST(ConfigOptions, Routes) {
    config_route_t r;
    config_route_headers_t h;
    char err[512];
    ASSERT_EQ(config_parse_route(
                  "/api/=https://h:8443/base,weight=3,pool=2,check=/hz,interval=700,timeout=90,"
                  "retry_after=250",
                  &r, &h, err, sizeof err),
              CONFIG_ARGS_OK)
        << err;
    EXPECT_STREQ(r.prefix, "/api/");
    EXPECT_STREQ(r.url, "https://h:8443/base");
    EXPECT_EQ(r.weight, 3u);
    EXPECT_EQ(r.pool, 2u);
    // One check= item fills two fields: the flag that turns checks on and the path to ask for.
    EXPECT_TRUE(r.check);
    EXPECT_STREQ(r.check_path, "/hz");
    EXPECT_EQ(r.interval_ms, 700u);
    EXPECT_EQ(r.timeout_ms, 90);
    EXPECT_EQ(r.retry_after_ms, 250u);
    // Each text breaks one rule: no "=", no "/" in front of it, an unknown scheme, an empty host,
    // a port outside 1 to 65535, a number out of range, a check path without its slash, an unknown
    // item, or an item without a value. The number in retry_after takes no unit, so "1s" fails.
    for (const char *bad : {"/api", "api=http://h", "/a=ftp://h", "/a=http://", "/a=http://h:0",
                            "/a=http://h:99999", "/a=http://h,weight=0", "/a=http://h,pool=17",
                            "/a=http://h,check=hz", "/a=http://h,bogus=1", "/a=http://h,weight",
                            "/a=http://h,retry_after=0", "/a=http://h,retry_after=1s"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(config_parse_route(bad, &r, &h, err, sizeof err), CONFIG_ARGS_ERROR);
    }
    // Backend URLs as the proxy's record holds them: IPv6 addresses in
    // brackets, host and path at most 255 bytes each.
    const std::string h255(255, 'h'), p255 = "/" + std::string(254, 'p');
    // The long rows sit on both sides of the limit. The accepted one has a host of 255 "h" and a
    // path of "/" plus 254 "p", which is 255 bytes too. One more "h" makes a host of 256 bytes and
    // one more "p" a path of 256, and each is refused with its own message.
    struct UrlCase {
        std::string url;
        const char *refusal;  // a piece of the message; null: accepted
    } urls[] = {
        {"http://[::1]:9000", nullptr},
        {"http://[::1]", nullptr},
        {"https://[2001:db8::1]/base", nullptr},
        {"http://" + h255 + ":1" + p255, nullptr},
        {"http://[::1", "in brackets"},
        {"http://[::1]x", "in brackets"},
        {"http://[::1]x:80", "in brackets"},
        {"http://[zz::1]:80", "in brackets"},
        {"http://[127.0.0.1]:80", "in brackets"},
        {"http://[]:80", "in brackets"},
        {"http://::1:80", "in brackets"},
        {"http://[::1]:", "http://HOST[:PORT][/PATH]"},
        {"http://[::1]:0", "http://HOST[:PORT][/PATH]"},
        {"http://h]:80", "http://HOST[:PORT][/PATH]"},
        {"http://" + h255 + "h", "host is longer than 255 bytes"},
        {"http://h" + p255 + "p", "path is longer than 255 bytes"},
    };
    for (const UrlCase &c : urls) {
        SCOPED_TRACE(c.url);
        // The item after the URL shows where the URL ends: at the first comma, even when it holds
        // brackets or has the full length. If the URL swallowed the item, the weight check below
        // would fail.
        const std::string text = "/a=" + c.url + ",weight=2";
        err[0] = '\0';
        const int got = config_parse_route(text.c_str(), &r, &h, err, sizeof err);
        if (!c.refusal) {
            EXPECT_EQ(got, CONFIG_ARGS_OK) << err;
            // The URL is stored exactly as written, with the brackets of an IPv6 address kept.
            EXPECT_EQ(r.url, c.url);
            EXPECT_EQ(r.weight, 2u);
        } else {
            EXPECT_EQ(got, CONFIG_ARGS_ERROR);
            // Every refusal returns the same code, so only the message tells whether the entry
            // failed for the intended reason.
            EXPECT_NE(std::string(err).find(c.refusal), std::string::npos) << err;
        }
    }

    // Hosts in front of the prefix: lower case, no trailing dot, "*." for
    // subdomains; no port, no empty label.
    struct HostCase {
        // The host is the part before the first "/", so "/plain/" has an empty one. A text with no
        // "/" before the "=" is refused even if it looks like a good host name. "*" is accepted
        // only as a whole first label with more labels behind it.
        const char *text;
        const char *host;  // null: refused
        const char *prefix;
    } hosts[] = {
        {"Shop.Example.COM/api/=http://h", "shop.example.com", "/api/"},
        {"shop.example.com./=http://h", "shop.example.com", "/"},
        {"*.example.com/=http://h", "*.example.com", "/"},
        {"10.0.0.1/x/=http://h", "10.0.0.1", "/x/"},
        {"/plain/=http://h", "", "/plain/"},
        {"shop.example.com:8080/=http://h", nullptr, nullptr},
        {"shop..example.com/=http://h", nullptr, nullptr},
        {"*/=http://h", nullptr, nullptr},
        {"a.*.example.com/=http://h", nullptr, nullptr},
        {"shop.example.com=http://h", nullptr, nullptr},
        {"sh op/=http://h", nullptr, nullptr},
    };
    for (const HostCase &c : hosts) {
        SCOPED_TRACE(c.text);
        const int got = config_parse_route(c.text, &r, &h, err, sizeof err);
        // Stops the test on a mismatch, because the checks below would otherwise read the fields
        // of an entry that was not accepted.
        ASSERT_EQ(got == CONFIG_ARGS_OK, c.host != nullptr) << err;
        if (!c.host) continue;
        EXPECT_STREQ(r.host, c.host);
        EXPECT_STREQ(r.prefix, c.prefix);
    }

    // Any number of prefixes (1024 entries), 8 backends for one prefix of
    // one host.
    auto o_holder = std::make_unique<config_options_t>();  // large
    config_options_t &o = *o_holder;
    config_defaults(&o, true);
    // Twenty different prefixes, /p0 to /p19, with one backend each. They show that the limit of 8
    // counts backends of one rule and not routes as a whole.
    for (int i = 0; i < 20; i++) {
        std::string v = "/p" + std::to_string(i) + "=http://127.0.0.1:1";
        ASSERT_EQ(config_apply_option(&o, "route", v.c_str(), err, sizeof err), CONFIG_ARGS_OK);
    }
    // /p0 already has one backend from the loop above, and these seven bring it to 8. The next one
    // is the ninth and must be refused. The same URL is given each time, so repeated backends are
    // counted and not merged.
    for (int i = 1; i < 8; i++)
        ASSERT_EQ(config_apply_option(&o, "route", "/p0=http://127.0.0.1:2", err, sizeof err),
                  CONFIG_ARGS_OK);
    EXPECT_EQ(config_apply_option(&o, "route", "/p0=http://127.0.0.1:2", err, sizeof err),
              CONFIG_ARGS_ERROR);
    for (int i = 0; i < 8; i++)  // another host's /p0/ is another rule
        ASSERT_EQ(config_apply_option(&o, "route", "a.example/p0=http://127.0.0.1:2", err,
                                      sizeof err),
                  CONFIG_ARGS_OK);
    // Starts at 20 + 7 + 8 = 35 entries and fills the table. Each entry gets a host of its own,
    // made from the current count, so the limit of 8 backends never interferes. The loop ends only
    // because each accepted entry raises route_count; the ASSERT leaves the test if one is
    // refused.
    while (o.route_count < CONFIG_MAX_ROUTES) {
        std::string v = "h" + std::to_string(o.route_count) + ".example/=http://127.0.0.1:1";
        ASSERT_EQ(config_apply_option(&o, "route", v.c_str(), err, sizeof err), CONFIG_ARGS_OK);
    }
    // The table is full now, so even a rule that has no backend yet is refused.
    EXPECT_EQ(config_apply_option(&o, "route", "/last=http://127.0.0.1:1", err, sizeof err),
              CONFIG_ARGS_ERROR);
    // Roots for hosts.
    EXPECT_EQ(config_apply_option(&o, "root", "Shop.example=/srv/shop", err, sizeof err),
              CONFIG_ARGS_OK);
    // The host is the one from the call before once both are in lower case, so the new directory
    // replaces the old one and no second entry is made.
    EXPECT_EQ(config_apply_option(&o, "root", "shop.example=/srv/shop2", err, sizeof err),
              CONFIG_ARGS_OK);
    // The value has a "=", but the text before it is "./a", a path and not a host. The whole value
    // is then the general root. "bad host" below has no slash, so it is read as a host and refused
    // for its space.
    EXPECT_EQ(config_apply_option(&o, "root", "./a=b", err, sizeof err), CONFIG_ARGS_OK);
    EXPECT_EQ(config_apply_option(&o, "root", "bad host=/x", err, sizeof err), CONFIG_ARGS_ERROR);
    ASSERT_EQ(o.host_root_count, 1);
    EXPECT_STREQ(o.host_root_host[0], "shop.example");
    EXPECT_STREQ(o.host_root_dir[0], "/srv/shop2");
    EXPECT_STREQ(o.root, "./a=b");
}

// The rule options that change what passes: what each item keeps, and
// what is refused before anything starts.
TEST(ConfigOptions, RouteHeaderPathRedirectAndBodyItems) {
    config_route_t r;
    config_route_headers_t h;
    char err[768];
    ASSERT_EQ(config_parse_route("/api/=http://h,strip=no,max_body=1048576,"
                                 "set_header=X-Env: prod ,set_header=X-Team:a\tb,"
                                 "remove_header=Cookie,answer_header=X-Frame-Options:DENY,"
                                 "redirect=308:https://new.example/$path?$query",
                                 &r, &h, err, sizeof err),
              CONFIG_ARGS_OK)
        << err;
    // The field has the opposite sense of the item: strip=no sets keep_prefix, strip=yes clears
    // it.
    EXPECT_TRUE(r.keep_prefix);
    EXPECT_EQ(r.max_body, 1048576);
    ASSERT_EQ(h.set_header_count, 2);
    EXPECT_STREQ(h.set_header[0].name, "X-Env");
    // The blanks around the value are trimmed: ": prod " gives "prod". A tab inside a value stays,
    // as the check of the second header shows.
    EXPECT_STREQ(h.set_header[0].value, "prod");
    EXPECT_STREQ(h.set_header[1].value, "a\tb");
    ASSERT_EQ(h.remove_header_count, 1);
    EXPECT_STREQ(h.remove_header[0].name, "Cookie");
    ASSERT_EQ(h.answer_header_count, 1);
    EXPECT_STREQ(h.answer_header[0].value, "DENY");
    EXPECT_EQ(r.redirect_code, 308);
    // The item is split at its first colon only, so the colon in the URL survives. $path and
    // $query are stored as plain text and not filled in at this stage.
    EXPECT_STREQ(r.redirect_url, "https://new.example/$path?$query");
    ASSERT_EQ(config_parse_route("/a=http://h,strip=yes", &r, &h, err, sizeof err), CONFIG_ARGS_OK);
    EXPECT_FALSE(r.keep_prefix);
    // r still held 308 from the call before. Finding 0 shows that config_parse_route starts each
    // entry from a clean record, so callers may reuse one.
    EXPECT_EQ(r.redirect_code, 0);
    // Apart from bad syntax and control characters, the list covers headers that a rule may not
    // touch, such as Host, Content-Length, Connection and Transfer-Encoding. They are written in
    // mixed case on purpose, because the comparison must ignore case. The "\x01w" escape ends
    // before the "w", since "w" is not a hex digit.
    for (const char *bad : {
             "/a=http://h,strip=maybe", "/a=http://h,max_body=-1", "/a=http://h,max_body=1k",
             "/a=http://h,set_header=X-A", "/a=http://h,set_header=:v",
             "/a=http://h,set_header=X A:v", "/a=http://h,set_header=X-A:v\x01w",
             "/a=http://h,set_header=X-A:v\rw", "/a=http://h,set_header=Host:x",
             "/a=http://h,set_header=content-length:1", "/a=http://h,set_header=Connection:close",
             "/a=http://h,set_header=Transfer-Encoding:chunked",
             "/a=http://h,set_header=X-Forwarded-For:1.2.3.4", "/a=http://h,remove_header=X-A:v",
             "/a=http://h,remove_header=Host", "/a=http://h,answer_header=Content-Length:0",
             "/a=http://h,answer_header=connection:close", "/a=http://h,answer_header=X-A",
             "/a=http://h,redirect=300:/x", "/a=http://h,redirect=301", "/a=http://h,redirect=301:",
             "/a=http://h,redirect=301:/a b", "/a=http://h,redirect=x:/y"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(config_parse_route(bad, &r, &h, err, sizeof err), CONFIG_ARGS_ERROR);
    }
    // 8 of each kind for a rule, counted over all its entries; and the
    // configuration file takes the same items.
    auto o_holder = std::make_unique<config_options_t>();  // large
    config_options_t &o = *o_holder;
    config_defaults(&o, true);
    // Both /a entries belong to one rule and bring four set_header items each, which uses up its 8
    // exactly. /b has one item of each kind, so a mix-up between the kinds would show in the
    // lookups below.
    const std::string file =
        "route /a=http://h:1,set_header=A1:v,set_header=A2:v,set_header=A3:v,set_header=A4:v\n"
        "route /a=http://h:2,set_header=A5:v,set_header=A6:v,set_header=A7:v,set_header=A8:v\n"
        "route /b=http://h:3,set_header=B:v,answer_header=X:y,remove_header=Z\n";
    ASSERT_EQ(config_apply_text(&o, file.data(), file.size(), "gw.conf", err, sizeof err),
              CONFIG_ARGS_OK)
        << err;
    EXPECT_EQ(o.routes[2].answer_header_count, 1);
    int n = 0;
    // The third argument selects the kind of item: 2 gives the answer_header items and 1 the
    // remove_header items. The number found comes back through n, so check n before reading
    // items[0].
    const config_header_t *items = config_route_header_items(&o, &o.routes[2], 2, &n);
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(items[0].name, "X");
    items = config_route_header_items(&o, &o.routes[2], 1, &n);
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(items[0].name, "Z");
    // 4 + 4 items are already there for /a, so this one would be the ninth, although its own entry
    // has only one.
    EXPECT_EQ(config_apply_option(&o, "route", "/a=http://h:4,set_header=A9:v", err, sizeof err),
              CONFIG_ARGS_ERROR);
    EXPECT_NE(std::string(err).find("at most 8 set_header="), std::string::npos) << err;
    // The kinds are counted apart: a rule whose set_header items are used up can still take an
    // answer_header item.
    EXPECT_EQ(config_apply_option(&o, "route", "/a=http://h:4,answer_header=A9:v", err, sizeof err),
              CONFIG_ARGS_OK)
        << err;
}

// upgrade= names the protocols a rule lets an upgrade switch to (never
// h2c), underscores= whether header names with "_" pass; both are rule
// options, so they add up over a rule's entries.
TEST(ConfigOptions, UpgradeAndUnderscoreItems) {
    config_route_t r;
    config_route_headers_t h;
    char err[768];
    // Names joined by "+" and a repeated upgrade= add up: two from the first item and one from the
    // second make three. They are stored in lower case, in the order given.
    ASSERT_EQ(config_parse_route("/a=http://h,upgrade=WebSocket+chat,upgrade=x-proto,"
                                 "underscores=pass",
                                 &r, &h, err, sizeof err),
              CONFIG_ARGS_OK)
        << err;
    ASSERT_EQ(r.upgrade_count, 3);
    EXPECT_STREQ(r.upgrade[0], "websocket");
    EXPECT_STREQ(r.upgrade[1], "chat");
    EXPECT_STREQ(r.upgrade[2], "x-proto");
    EXPECT_FALSE(r.upgrade_none);
    EXPECT_TRUE(r.underscores_pass);
    ASSERT_EQ(config_parse_route("/a=http://h,upgrade=none,underscores=drop", &r, &h, err,
                                 sizeof err),
              CONFIG_ARGS_OK);
    // "none" is a state of its own and not a name in the list, so the count stays 0. A count of 0
    // alone does not tell whether upgrades were forbidden or not mentioned.
    EXPECT_TRUE(r.upgrade_none);
    EXPECT_EQ(r.upgrade_count, 0);
    EXPECT_FALSE(r.underscores_pass);
    // h2c is refused in any case and at any place in the list. Empty names around a "+" are
    // errors, "none" cannot be combined with a name in either order, and five names are one too
    // many.
    for (const char *bad :
         {"/a=http://h,upgrade=h2c", "/a=http://h,upgrade=websocket+H2C", "/a=http://h,upgrade=",
          "/a=http://h,upgrade=a+", "/a=http://h,upgrade=+a", "/a=http://h,upgrade=a b",
          "/a=http://h,upgrade=none+a", "/a=http://h,upgrade=none,upgrade=a",
          "/a=http://h,upgrade=a,upgrade=none", "/a=http://h,upgrade=a+b+c+d+e",
          "/a=http://h,upgrade=a/1", "/a=http://h,underscores=yes"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(config_parse_route(bad, &r, &h, err, sizeof err), CONFIG_ARGS_ERROR);
    }
    auto o_holder = std::make_unique<config_options_t>();  // large
    config_options_t &o = *o_holder;
    config_defaults(&o, true);
    ASSERT_EQ(config_apply_option(&o, "route", "/a=http://h:1,upgrade=a+b", err, sizeof err),
              CONFIG_ARGS_OK);
    // "b" is already in the rule, so it counts once: a, b, c and d make four. Adding up the two
    // lists without that would give five and refuse this entry.
    ASSERT_EQ(config_apply_option(&o, "route", "/a=http://h:2,upgrade=b+c+d", err, sizeof err),
              CONFIG_ARGS_OK)
        << err;
    // The entry has only one name, but it would be the fifth different one of the rule.
    EXPECT_EQ(config_apply_option(&o, "route", "/a=http://h:3,upgrade=e", err, sizeof err),
              CONFIG_ARGS_ERROR);
    EXPECT_NE(std::string(err).find("at most 4 upgrade="), std::string::npos) << err;
    // "none" contradicts the names that earlier entries gave the same rule, so the conflict is
    // found across entries as well. For /b below, which has no names yet, it is accepted.
    EXPECT_EQ(config_apply_option(&o, "route", "/a=http://h:3,upgrade=none", err, sizeof err),
              CONFIG_ARGS_ERROR);
    EXPECT_EQ(config_apply_option(&o, "route", "/b=http://h:3,upgrade=none", err, sizeof err),
              CONFIG_ARGS_OK)
        << err;
}

// A rule's own waits, retries and fleet limit as route items; the store of
// the fleet limits as an option.
TEST(ConfigOptions, RouteWaitRetryAndFleetItems) {
    config_route_t r;
    config_route_headers_t h;
    char err[768];
    ASSERT_EQ(config_parse_route("/a=http://h,connect_timeout=200,read_timeout=3000,"
                                 "send_timeout=4000,deadline=9000,retries=2,"
                                 "retry_on=connect|503|timeout,fleet_rate=60/m,fleet_burst=7",
                                 &r, &h, err, sizeof err),
              CONFIG_ARGS_OK)
        << err;
    EXPECT_EQ(r.connect_timeout_ms, 200);
    EXPECT_EQ(r.read_timeout_ms, 3000);
    EXPECT_EQ(r.send_timeout_ms, 4000);
    EXPECT_EQ(r.deadline_ms, 9000);
    EXPECT_TRUE(r.retries_set);
    EXPECT_EQ(r.retries, 2);
    // Each word sets one bit: bits 0, 1 and 3 give 1 + 2 + 8 = 11. Bit 2 belongs to none of the
    // three words used here and must stay clear.
    EXPECT_EQ(r.retry_on, (1u << 0) | (1u << 1) | (1u << 3));
    // The rate is kept per second whatever unit was written: 60/m is 60 / 60 = 1.0, and 5/s below
    // stays 5.0.
    EXPECT_DOUBLE_EQ(r.fleet_per_second, 1.0);
    EXPECT_EQ(r.fleet_burst, 7u);
    ASSERT_EQ(config_parse_route("/a=http://h,retries=0,fleet_rate=5/s", &r, &h, err, sizeof err),
              CONFIG_ARGS_OK);
    // retries=0 is a real setting, and retries alone could not tell it from an entry without the
    // item. retries_set makes that difference.
    EXPECT_TRUE(r.retries_set);
    EXPECT_EQ(r.retries, 0);
    EXPECT_EQ(r.retry_on, 0u);
    EXPECT_DOUBLE_EQ(r.fleet_per_second, 5.0);
    EXPECT_STREQ(r.fleet_key, "");
    // Only the first element spells out std::pair, because the type of the list is deduced from it
    // and the other braces have no type of their own. The rows show that a header name is put in
    // lower case, a cookie name keeps its case, and "client" is stored as the empty default.
    for (const auto &[item, kept] : {std::pair{"fleet_key=header:X-Tenant", "header:x-tenant"},
                                     {"fleet_key=cookie:Sid", "cookie:Sid"},
                                     {"fleet_key=route", "route"},
                                     {"fleet_key=client", ""}}) {
        SCOPED_TRACE(item);
        // The joined string lives only until the end of this statement. r.fleet_key is read after
        // that, so it must not point into the text that was parsed.
        ASSERT_EQ(config_parse_route((std::string("/a=http://h,fleet_rate=5/s,") + item).c_str(),
                                     &r, &h, err, sizeof err),
                  CONFIG_ARGS_OK)
            << err;
        EXPECT_STREQ(r.fleet_key, kept);
    }
    for (const char *bad : {"/a=http://h,fleet_key=header:", "/a=http://h,fleet_key=ip",
                            "/a=http://h,fleet_key=cookie:a b"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(config_parse_route(bad, &r, &h, err, sizeof err), CONFIG_ARGS_ERROR);
    }
    // 86400001 is one millisecond more than a day. Zero is refused for waits, rates and bursts,
    // although retries=0 was fine above. A rate needs a unit, and "/h" is not one of them.
    for (const char *bad :
         {"/a=http://h,read_timeout=0", "/a=http://h,send_timeout=86400001",
          "/a=http://h,deadline=1s", "/a=http://h,retries=9", "/a=http://h,retries=-1",
          "/a=http://h,retry_on=", "/a=http://h,retry_on=500", "/a=http://h,retry_on=connect|",
          "/a=http://h,retry_on=|503", "/a=http://h,fleet_rate=10", "/a=http://h,fleet_rate=10/h",
          "/a=http://h,fleet_rate=0/s", "/a=http://h,fleet_burst=0"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(config_parse_route(bad, &r, &h, err, sizeof err), CONFIG_ARGS_ERROR);
    }
    auto o_holder = std::make_unique<config_options_t>();  // large
    config_options_t &o = *o_holder;
    config_defaults(&o, true);
    EXPECT_STREQ(o.limit_store, "");
    // The wait for the store has a default even while no store is set, so the two options can be
    // given in either order.
    EXPECT_EQ(o.limit_store_timeout_ms, 50);
    ASSERT_EQ(config_apply_option(&o, "limit-store", "redis://10.0.0.9:6379/2", err, sizeof err),
              CONFIG_ARGS_OK)
        << err;
    EXPECT_STREQ(o.limit_store, "redis://10.0.0.9:6379/2");
    ASSERT_EQ(config_apply_option(&o, "limit-store-timeout", "20", err, sizeof err),
              CONFIG_ARGS_OK);
    EXPECT_EQ(o.limit_store_timeout_ms, 20);
    EXPECT_EQ(config_apply_option(&o, "limit-store", "http://h:1", err, sizeof err),
              CONFIG_ARGS_ERROR);
    EXPECT_EQ(config_apply_option(&o, "limit-store-timeout", "0", err, sizeof err),
              CONFIG_ARGS_ERROR);
}

// The traffic policy's options and route items: what they keep, and what
// they refuse.
TEST(ConfigOptions, PolicyOptionsAndItems) {
    auto o_holder = std::make_unique<config_options_t>();  // large
    config_options_t &o = *o_holder;
    config_defaults(&o, true);
    char err[768];
    EXPECT_EQ(o.rate_keys, 65536);
    EXPECT_EQ(o.policy_count, 0);
    // As in the first table, all rows act on one struct. Here they also have to find their way to
    // the right policy: a value may start with a host and "=", and without one it belongs to the
    // policy with the empty host.
    struct Case {
        const char *name;
        const char *value;
        bool ok;
    } cases[] = {
        {"allow", "10.0.0.0/8|2001:db8::/32", true},
        {"allow", "192.168.0.0/16", true},  // adds up with the first
        {"deny", "@/etc/tarvel/deny.txt", true},
        {"deny", "shop.example.com=198.51.100.7", true},
        {"allow", "*.example.com=::1", true},
        {"allow", "", false},
        {"allow", "10.0.0.0/8||10.1.0.0/16", false},
        {"allow", "bad host!=10.0.0.1", false},
        {"deny", "@", false},
        {"rate", "20/s,burst=40", true},
        {"rate", "api.example.com=100/m,rate_key=header:X-Api-Key", true},
        {"rate", "shop.example.com=5/s,rate_key=cookie:session,burst=10", true},
        {"rate", "20", false},
        {"rate", "20/h", false},
        {"rate", "0/s", false},
        {"rate", "20/s,burst=0", false},
        {"rate", "20/s,rate_key=ip", false},
        {"rate", "20/s,rate_key=header:", false},
        {"rate", "20/s,weight=2", false},
        {"max-connections-per-client", "64", true},
        {"max-connections-per-client", "-1", false},
        {"rate-keys", "1000000", true},
        {"rate-keys", "10", false},
        {"request-id", nullptr, true},
        {"request-id-answer", nullptr, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + (c.value ? c.value : "(none)"));
        EXPECT_EQ(config_apply_option(&o, c.name, c.value, err, sizeof err) == CONFIG_ARGS_OK,
                  c.ok)
            << err;
    }
    // One record for each host, in the order the hosts were first accepted: the empty one, shop,
    // the wildcard, then api. The rate row for shop comes last of all but finds the record that
    // its deny row made. The refused "bad host!" leaves no record behind.
    ASSERT_EQ(o.policy_count, 4);
    EXPECT_STREQ(o.policies[0].host, "");
    // The second allow option is appended to the first with "|", the same separator that is used
    // within one value.
    EXPECT_STREQ(o.policies[0].allow, "10.0.0.0/8|2001:db8::/32|192.168.0.0/16");
    EXPECT_STREQ(o.policies[0].deny, "@/etc/tarvel/deny.txt");
    EXPECT_EQ(o.policies[0].rate.count, 20u);
    // A rate is kept as a count for a span in milliseconds: "/s" gives 1000, and "/m" gives 60000
    // for the api host below.
    EXPECT_EQ(o.policies[0].rate.per_ms, 1000u);
    EXPECT_EQ(o.policies[0].rate.burst, 40u);
    EXPECT_STREQ(o.policies[0].rate.key, "");
    EXPECT_STREQ(o.policies[1].host, "shop.example.com");
    EXPECT_STREQ(o.policies[1].deny, "198.51.100.7");
    EXPECT_STREQ(o.policies[1].rate.key, "cookie:session");
    EXPECT_STREQ(o.policies[2].host, "*.example.com");
    EXPECT_STREQ(o.policies[3].host, "api.example.com");
    EXPECT_EQ(o.policies[3].rate.per_ms, 60000u);
    // Header names compare without regard to case, so the key is kept in lower case. The rate of
    // the first policy named no key and has an empty one.
    EXPECT_STREQ(o.policies[3].rate.key, "header:x-api-key");
    EXPECT_EQ(o.max_connections_per_client, 64);
    EXPECT_EQ(o.rate_keys, 1000000);
    EXPECT_TRUE(o.request_id);
    EXPECT_TRUE(o.request_id_answer);

    config_route_t r;
    config_route_headers_t h;
    // The address lists use "|" inside, because a comma would start the next item of the route.
    // Unlike in the rate option, rate=, burst= and rate_key= are items on an equal footing here,
    // and each can be refused by itself.
    ASSERT_EQ(config_parse_route("/admin/=http://h,allow=10.0.0.0/8|::1,deny=10.9.0.0/16,"
                                 "rate=5/m,burst=2,rate_key=route",
                                 &r, &h, err, sizeof err),
              CONFIG_ARGS_OK)
        << err;
    EXPECT_STREQ(r.allow, "10.0.0.0/8|::1");
    EXPECT_STREQ(r.deny, "10.9.0.0/16");
    EXPECT_EQ(r.rate.count, 5u);
    EXPECT_EQ(r.rate.per_ms, 60000u);
    EXPECT_EQ(r.rate.burst, 2u);
    EXPECT_STREQ(r.rate.key, "route");
    for (const char *bad : {"/a=http://h,allow=", "/a=http://h,allow=x.y", "/a=http://h,rate=1",
                            "/a=http://h,burst=-1", "/a=http://h,rate_key=cookie:a b"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(config_parse_route(bad, &r, &h, err, sizeof err), CONFIG_ARGS_ERROR);
    }
}

// The first backend of a rule paces the checks of all its backends; a later
// one may repeat that interval or leave it out, not ask for another.
TEST(ConfigOptions, OneCheckIntervalForARule) {
    struct Case {
        // All but the last are set up first and must be accepted. In the refused row with three
        // routes, the middle one leaves its interval out, so the third is still measured against
        // the 700 of the first and not against its neighbour.
        std::vector<const char *> routes;  // the last one decides
        bool ok;
    } cases[] = {
        {{"/a=http://h:1,interval=700", "/a=http://h:2,interval=700"}, true},
        {{"/a=http://h:1,interval=700", "/a=http://h:2"}, true},
        {{"/a=http://h:1", "/a=http://h:2,interval=5000"}, true},  // the default
        {{"/a=http://h:1,interval=700", "/b=http://h:2,interval=900"}, true},
        {{"/a=http://h:1,interval=700", "/a=http://h:2,check=/hz,interval=900"}, false},
        {{"/a=http://h:1", "/a=http://h:2,interval=900"}, false},
        {{"/a=http://h:1,interval=700", "/a=http://h:2", "/a=http://h:3,interval=900"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.routes.back());
        // Each case needs a struct of its own. Routes left over from the case before would belong
        // to the same /a rule and would set its interval already.
        auto o_holder = std::make_unique<config_options_t>();  // large
        config_options_t &o = *o_holder;
        config_defaults(&o, true);
        char err[512] = "";
        // Written as i + 1 < size() and not i < size() - 1, since size() is unsigned and the
        // subtraction would wrap round for an empty list.
        for (size_t i = 0; i + 1 < c.routes.size(); i++)
            ASSERT_EQ(config_apply_option(&o, "route", c.routes[i], err, sizeof err),
                      CONFIG_ARGS_OK)
                << err;
        const int got = config_apply_option(&o, "route", c.routes.back(), err, sizeof err);
        EXPECT_EQ(got == CONFIG_ARGS_OK, c.ok) << err;
        if (!c.ok) {
            EXPECT_NE(std::string(err).find("the rule's first backend sets the rule's interval"),
                      std::string::npos)
                << err;
            // A refused route must not stay in the table: with three routes in the case, two are
            // left.
            EXPECT_EQ(o.route_count, static_cast<int>(c.routes.size()) - 1);
        }
    }
}

// Runs a file and a command line through config_parse_args together, then checks the error paths:
// a bad line in a text, a config option inside a file, a file that does not exist, an option
// without its value and a stray word.
TEST(ConfigOptions, ConfigFileThenCommandLine) {
    // mkstemp writes the name it chose over the XXXXXX, so this has to be a writable array and not
    // a pointer to a literal.
    char path[] = "/tmp/tarvel-conf-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Each line has its own quirk: a comment line, a CRLF ending, leading blanks with a comment at
    // the end, "=" between name and value, a flag without a value, an empty line. In the last line
    // the "#" follows the value without a blank.
    const std::string text =
        "# gateway\n"
        "listen 127.0.0.1:0\r\n"
        "  route /api/=http://127.0.0.1:9000,weight=2,retry_after=500   # two shares\n"
        "route = /b=http://127.0.0.1:9001\n"
        "no-access-log\n"
        "\n"
        "workers 3\n"
        "cors-origin https://x.example#frag\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    auto o_holder = std::make_unique<config_options_t>();  // large
    config_options_t &o = *o_holder;
    config_defaults(&o, true);
    char err[512];
    std::string cfg = std::string("--config=") + path;
    // Both spellings are used, "--name value" and "--name=value". --workers stands before --config
    // and must win all the same, so the order is file first, then command line, wherever --config
    // appears.
    const char *argv[] = {"prog", "--workers", "5", cfg.c_str(), "--listen", "[::1]:0"};
    int r = config_parse_args(&o, 6, const_cast<char **>(argv), err, sizeof err);
    // The file has been read by now. Removing it before the first ASSERT on the result keeps a
    // failure there from leaving it behind.
    unlink(path);
    ASSERT_EQ(r, CONFIG_ARGS_OK) << err;
    EXPECT_EQ(o.workers, 5);  // the command line comes after the file
    ASSERT_EQ(o.listen_count, 1);  // and its listeners replace the file's
    EXPECT_STREQ(o.listen[0], "[::1]:0");
    ASSERT_EQ(o.route_count, 2);
    EXPECT_STREQ(o.routes[0].url, "http://127.0.0.1:9000");
    EXPECT_EQ(o.routes[0].weight, 2u);
    // This was the last item before the blanks and the comment, so it parses only if both have
    // been cut off.
    EXPECT_EQ(o.routes[0].retry_after_ms, 500u);
    // In "route = /b=..." the first "=" separates the option from its value. Only the second one
    // belongs to the route.
    EXPECT_STREQ(o.routes[1].prefix, "/b");
    EXPECT_EQ(o.routes[1].retry_after_ms, 0u);
    EXPECT_FALSE(o.access_log);
    // A "#" starts a comment at the beginning of a line or after a blank. Here it directly follows
    // other text and stays part of the value.
    EXPECT_STREQ(o.cors_origin, "https://x.example#frag");

    const char *bad = "listen 127.0.0.1:0\nworkers lots\n";
    EXPECT_EQ(config_apply_text(&o, bad, std::strlen(bad), "f.conf", err, sizeof err),
              CONFIG_ARGS_ERROR);
    EXPECT_EQ(std::string(err).rfind("f.conf:2: ", 0), 0u) << err;
    // A file may not pull in another one. The table of the first test shows the same refusal when
    // "config" is passed to config_apply_option.
    const char *nested = "config other.conf\n";
    EXPECT_EQ(config_apply_text(&o, nested, std::strlen(nested), "f.conf", err, sizeof err),
              CONFIG_ARGS_ERROR);

    const char *missing[] = {"prog", "--config", "/nonexistent/tarvel.conf"};
    EXPECT_EQ(config_parse_args(&o, 3, const_cast<char **>(missing), err, sizeof err),
              CONFIG_ARGS_ERROR);
    const char *novalue[] = {"prog", "--root"};
    EXPECT_EQ(config_parse_args(&o, 2, const_cast<char **>(novalue), err, sizeof err),
              CONFIG_ARGS_ERROR);
    const char *positional[] = {"prog", "stray"};
    EXPECT_EQ(config_parse_args(&o, 2, const_cast<char **>(positional), err, sizeof err),
              CONFIG_ARGS_ERROR);
}

// On the command line a single-valued option overrides the file's value and
// a repeatable one replaces the file's whole set; routes join, the file's
// first. Whatever the command line does not name stays as the file has it.
TEST(ConfigOptions, CommandLineReplacesTheFilesSet) {
    char path[] = "/tmp/tarvel-conf-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text =
        "listen 127.0.0.1:8001\n"
        "listen 127.0.0.1:8002,tls\n"
        "tls-cert a.pem,a.key\n"
        "trust-forwarded 10.0.0.0/8\n"
        "route /f/=http://127.0.0.1:9001\n"
        "workers 3\n"
        "pid-file /run/tarvel/file.pid\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    // Apart from args, the fields hold the full expected result, including what args does not
    // mention. That is how a case notices when an option on the command line disturbs another
    // one's set.
    struct Case {
        std::vector<const char *> args;  // after the --config
        std::vector<const char *> listen;
        std::vector<const char *> certs;
        std::vector<const char *> trusted;
        std::vector<const char *> routes;  // prefixes in order
        int workers;
        const char *pid_file;
    };
    // The first case is the file alone, as a baseline. The last one mixes two repeatable options:
    // the first --trust-forwarded drops the file's network, and the second one, with --tls-cert
    // options in between, must add to the new set and not start it again. So each option has to
    // remember for itself whether it has been replaced.
    const Case cases[] = {
        {{},
         {"127.0.0.1:8001", "127.0.0.1:8002"},
         {"a.pem"},
         {"10.0.0.0/8"},
         {"/f/"},
         3,
         "/run/tarvel/file.pid"},
        {{"--listen", "[::1]:0", "--listen=127.0.0.1:0,tls", "--workers", "5", "--route",
          "/c/=http://127.0.0.1:9002", "--pid-file", "/tmp/cmd.pid"},
         {"[::1]:0", "127.0.0.1:0"},
         {"a.pem"},
         {"10.0.0.0/8"},
         {"/f/", "/c/"},
         5,
         "/tmp/cmd.pid"},
        {{"--trust-forwarded", "192.168.0.0/16", "--tls-cert", "b.pem,b.key", "--tls-cert",
          "c.pem,c.key", "--trust-forwarded", "::1"},
         {"127.0.0.1:8001", "127.0.0.1:8002"},
         {"b.pem", "c.pem"},
         {"192.168.0.0/16", "::1"},
         {"/f/"},
         3,
         "/run/tarvel/file.pid"},
    };
    const std::string cfg = std::string("--config=") + path;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "file only" : c.args[0]);
        // argv only borrows its pointers. cfg is declared outside the loop and the arguments are
        // literals, so they stay valid through the call.
        std::vector<const char *> argv = {"prog", cfg.c_str()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto o_holder = std::make_unique<config_options_t>();  // large
        config_options_t &o = *o_holder;
        config_defaults(&o, true);
        char err[512] = "";
        ASSERT_EQ(config_parse_args(&o, static_cast<int>(argv.size()),
                                    const_cast<char **>(argv.data()), err, sizeof err),
                  CONFIG_ARGS_OK)
            << err;
        ASSERT_EQ(o.listen_count, static_cast<int>(c.listen.size()));
        // The expected addresses have no ",tls", because the suffix is stored as a flag in
        // listen_tls and not in the text.
        for (size_t i = 0; i < c.listen.size(); i++) EXPECT_STREQ(o.listen[i], c.listen[i]);
        EXPECT_TRUE(o.listen_tls[1]);  // each case's second listener has ,tls
        ASSERT_EQ(o.tls_cert_count, static_cast<int>(c.certs.size()));
        // The option names two files separated by a comma, and tls_cert holds only the first of
        // them.
        for (size_t i = 0; i < c.certs.size(); i++) EXPECT_STREQ(o.tls_cert[i], c.certs[i]);
        ASSERT_EQ(o.trusted_count, static_cast<int>(c.trusted.size()));
        for (size_t i = 0; i < c.trusted.size(); i++) EXPECT_STREQ(o.trusted[i], c.trusted[i]);
        ASSERT_EQ(o.route_count, static_cast<int>(c.routes.size()));
        for (size_t i = 0; i < c.routes.size(); i++) EXPECT_STREQ(o.routes[i].prefix, c.routes[i]);
        EXPECT_EQ(o.workers, c.workers);
        EXPECT_STREQ(o.pid_file, c.pid_file);
    }
    unlink(path);

    // Actions belong on the command line, never in a file.
    char err[512];
    auto o_holder = std::make_unique<config_options_t>();  // large
    config_options_t &o = *o_holder;
    config_defaults(&o, true);
    for (const char *line : {"check\n", "reload\n"}) {
        EXPECT_EQ(config_apply_text(&o, line, std::strlen(line), "f.conf", err, sizeof err),
                  CONFIG_ARGS_ERROR)
            << line;
        EXPECT_NE(std::string(err).find("not allowed"), std::string::npos) << err;
    }
    // A refused action must leave its flag unset, or the program would still carry it out.
    EXPECT_FALSE(o.check || o.reload);
}

// The compression options and a route's compress=, with what they refuse.
TEST(ConfigOptions, CompressionOptionsAndRouteItem) {
    auto o_holder = std::make_unique<config_options_t>();  // large
    config_options_t &o = *o_holder;
    config_defaults(&o, true);
    char err[512];
    EXPECT_FALSE(o.compress);
    // The index stands for the coding: 1 is gzip, 2 is br and 3 is zstd, as the changed levels
    // below confirm. compress_prefer uses the same numbers.
    EXPECT_EQ(o.compress_level[1], 5);
    EXPECT_EQ(o.compress_level[2], 4);
    EXPECT_EQ(o.compress_level[3], 3);
    EXPECT_EQ(o.compress_min_length, 1024);
    EXPECT_EQ(o.compress_prefer_count, 0);
    // Level ranges differ by coding: br=0 is accepted while gzip=0 is not, and br=10 is refused
    // while zstd=19 passes. In a type, "*" may only stand for the whole part after the slash, so
    // "a/b*" fails.
    struct Case {
        const char *name, *value;
        bool ok;
    } cases[] = {
        {"compress", "on", true},         {"compress", "yes", false},
        {"compress-level", "gzip=9,br=0,zstd=19", true},
        {"compress-level", "gzip=0", false}, {"compress-level", "br=10", false},
        {"compress-level", "deflate=3", false}, {"compress-level", "gzip", false},
        {"compress-types", "text/csv, Font/*", true}, {"compress-types", "csv", false},
        {"compress-types", "a/b*", false}, {"compress-min-length", "0", true},
        {"compress-min-length", "-1", false}, {"compress-prefer", "gzip,br", true},
        {"compress-prefer", "gzip,gzip", false}, {"compress-prefer", "identity", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(config_apply_option(&o, c.name, c.value, err, sizeof err) == CONFIG_ARGS_OK, c.ok)
            << c.name << "=" << c.value << ": " << err;
    EXPECT_TRUE(o.compress);
    EXPECT_EQ(o.compress_level[1], 9);
    EXPECT_EQ(o.compress_level[2], 0);
    EXPECT_EQ(o.compress_level[3], 19);
    ASSERT_EQ(o.compress_type_count, 2);
    EXPECT_STREQ(o.compress_types[1], "font/*");
    EXPECT_EQ(o.compress_min_length, 0);
    // "gzip,gzip" and "identity" were refused after this list was set, and the list is unchanged.
    ASSERT_EQ(o.compress_prefer_count, 2);
    EXPECT_EQ(o.compress_prefer[0], 1);  // gzip
    EXPECT_EQ(o.compress_prefer[1], 2);  // br
    struct Route {
        const char *text;
        bool ok;
        // 1 is off and 2 is on. Naming codings switches compression on as well.
        uint8_t mode;
        // One bit for each coding, at the position of its number: gzip is 1 << 1 = 2 and br is 1
        // << 2 = 4, together 0x6, and zstd is 1 << 3 = 0x8. A plain "on" names no coding and
        // leaves 0. In "compress=br,gzip" the bare name after the comma continues the list, but
        // after "compress=on" or without compress= it is an unknown item.
        uint32_t codings;
    } routes[] = {
        {"/a/=http://b:1,compress=off", true, 1, 0},
        {"/a/=http://b:1,compress=on", true, 2, 0},
        {"/a/=http://b:1,compress=br+gzip", true, 2, 0x6},
        {"/a/=http://b:1,compress=br,gzip,weight=2", true, 2, 0x6},
        {"/a/=http://b:1,compress=zstd", true, 2, 0x8},
        {"/a/=http://b:1,compress=lzma", false, 0, 0},
        {"/a/=http://b:1,gzip", false, 0, 0},
        {"/a/=http://b:1,compress=on,gzip", false, 0, 0},
    };
    for (const Route &r : routes) {
        config_route_t out;
        config_route_headers_t h;
        EXPECT_EQ(config_parse_route(r.text, &out, &h, err, sizeof err) == CONFIG_ARGS_OK, r.ok)
            << r.text << ": " << err;
        // out has no initial value and the expected fields of a refused row are only fillers, so
        // neither is compared.
        if (!r.ok) continue;
        EXPECT_EQ(out.compress, r.mode) << r.text;
        EXPECT_EQ(out.compress_codings, r.codings) << r.text;
    }
}

}  // namespace

// The authentication items of a route: auth_basic= and auth= with their
// companions; names lists are tokens joined by "|".
TEST(ConfigOptions, AuthItems) {
    config_route_t r;
    config_route_headers_t h;
    char err[768];
    // The URL has a "=" of its own in its query, so an item is split only at the first one. The
    // realm may contain a blank.
    ASSERT_EQ(config_parse_route("/a=http://h,auth_basic=/etc/tarvel/users,auth_realm=Staging area,"
                                 "auth_pass=yes,auth=http://127.0.0.1:9/verify?x=1,"
                                 "auth_timeout=250,auth_copy=X-User|X-Email,auth_cache=30,"
                                 "auth_cache_key=Cookie",
                                 &r, &h, err, sizeof err),
              CONFIG_ARGS_OK)
        << err;
    EXPECT_STREQ(r.auth_basic, "/etc/tarvel/users");
    EXPECT_STREQ(r.auth_realm, "Staging area");
    EXPECT_TRUE(r.auth_pass);
    EXPECT_STREQ(r.auth_url, "http://127.0.0.1:9/verify?x=1");
    EXPECT_EQ(r.auth_timeout_ms, 250);
    // The list is checked for its syntax but stored as one string, with the "|" still in it.
    // Whoever uses it has to split it.
    EXPECT_STREQ(r.auth_copy, "X-User|X-Email");
    // The cache time is in seconds, while auth_timeout just before it is in milliseconds.
    EXPECT_EQ(r.auth_cache_s, 30);
    EXPECT_STREQ(r.auth_cache_key, "Cookie");
    // Besides header names, the cache key takes the words :method, :path and :host, which stand
    // for parts of the request. The list below shows that :query is not one of them, and that
    // auth_copy, which copies headers, does not take such words at all.
    ASSERT_EQ(config_parse_route("/a=http://h,auth=http://v/,auth_cache_key=Cookie|:method|:path|:host",
                                 &r, &h, err, sizeof err),
              CONFIG_ARGS_OK)
        << err;
    EXPECT_STREQ(r.auth_cache_key, "Cookie|:method|:path|:host");
    // A quote is refused in the realm because the realm is sent as a quoted string in HTTP's basic
    // authentication challenge. Nine names are too many for auth_copy, an empty name after the
    // last "|" is an error, and 86401 is one second more than a day.
    for (const char *bad :
         {"/a=http://h,auth_basic=", "/a=http://h,auth_realm=a\"b", "/a=http://h,auth_pass=1",
          "/a=http://h,auth=ftp://x/", "/a=http://h,auth=/verify", "/a=http://h,auth_timeout=0",
          "/a=http://h,auth_copy=", "/a=http://h,auth_copy=X-User|", "/a=http://h,auth_copy=a b",
          "/a=http://h,auth_copy=a|b|c|d|e|f|g|h|i", "/a=http://h,auth_cache=x",
          "/a=http://h,auth_cache=86401", "/a=http://h,auth_whatever=1",
          "/a=http://h,auth_cache_key=:query", "/a=http://h,auth_copy=:path"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(config_parse_route(bad, &r, &h, err, sizeof err), CONFIG_ARGS_ERROR);
    }
}
