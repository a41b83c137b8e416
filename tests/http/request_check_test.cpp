// Request head scanning and strict validation.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "http/http.h"
#include "http/request_check.h"

namespace {

// Each header line must bring its own CR LF; only the request line's and the final blank line are
// added. The default Host lets an HTTP/1.1 head pass, so a row that gives its own headers has to
// repeat it unless its absence is the point.
std::string req(const std::string &line, const std::string &headers = "Host: x\r\n") {
    return line + "\r\n" + headers + "\r\n";
}

// Scans, parses and validates a whole head the way the server does.
int check(const std::string &head, http_request_info_t *info) {
    size_t start = 0, len = 0;
    int s = http_scan_head(head.data(), head.size(), &start, &len);
    // The scan gives 1 for a complete head, 0 for one that needs more bytes, and otherwise the
    // status to refuse it with. Since 0 means "accepted" from the validator, an unfinished head is
    // turned into -1 to keep the two apart.
    if (s != 1) return s == 0 ? -1 : s;
    http_request_t r;
    // Start skips a blank line before the request, and len is counted from the beginning of the
    // buffer, so the head itself is len - start bytes long.
    int pr = http_parse_request_any(head.data() + start, len - start, &r);
    // A failed parse is passed on as a null request together with the raw bytes, so that the
    // validator still picks the status. The views in info point into head, so a caller that reads
    // them must keep the string alive.
    return http_validate_request(pr >= 0 ? &r : nullptr, head.data() + start, len - start, info);
}

// The sizes stand on both sides of each limit: a target of "/" and 4094 letters is 4095 bytes and
// passes, one letter more gives 414. A bare CR is refused even in an unfinished head, with 400 and
// not -1, so no further bytes are waited for. Equal Content-Length lines pass, but differing ones,
// or a length next to chunked, are refused because the end of the body would be ambiguous.
TEST(RequestCheck, StatusTable) {
    std::string lines101;
    // These are X-0 to X-100. The row of 100 lines cuts them at "X-2:", which leaves 99, and puts
    // Host in front; the colon keeps the search from depending on names such as X-20. The row of
    // 101 uses them all and has no Host, so it also shows that 431 comes before the 400 for a
    // missing Host.
    for (int i = 0; i < 101; i++) lines101 += "X-" + std::to_string(i) + ": v\r\n";
    struct Case {
        const char *name;
        // A std::string and not a C string, because one row holds a NUL byte. That row gives its
        // length, 17, by hand; it must be counted again if the text changes, or the head is cut or
        // read past the literal.
        std::string head;
        // 0 is an accepted head, -1 one that is not complete yet, and anything else the status of
        // the refusal.
        int status;
    } cases[] = {
        {"plain", req("GET /a HTTP/1.1"), 0},
        {"leading blank line", "\r\n" + req("GET /a HTTP/1.1"), 0},
        {"bare LF lines", "GET /a HTTP/1.1\nHost: x\n\n", 0},
        {"incomplete", "GET /a HTTP/1.1\r\nHost: x\r\n", -1},
        {"absolute form", req("GET http://x/a HTTP/1.1"), 0},
        {"absolute form, https, bare query", req("GET HTTPS://x:8443?q HTTP/1.1"), 0},
        {"absolute form, other scheme", req("GET ftp://x/a HTTP/1.1"), 400},
        {"absolute form, user info", req("GET http://u@x/a HTTP/1.1"), 400},
        {"absolute form, no authority", req("GET http:///a HTTP/1.1"), 400},
        {"absolute form, authority not a host", req("GET http://a\"b/x HTTP/1.1"), 400},
        {"absolute form, authority not ASCII", req("GET http://a\x94" "b/x HTTP/1.1"), 400},
        {"authority form", req("CONNECT x:443 HTTP/1.1"), 400},
        {"CONNECT", req("CONNECT /x HTTP/1.1"), 501},
        {"asterisk", req("OPTIONS * HTTP/1.1"), 400},
        {"control in target", req("GET /a\x01 HTTP/1.1"), 400},
        {"two blanks", req("GET  /a HTTP/1.1"), 400},
        {"no version", req("GET /a"), 400},
        {"bad version", req("GET /a HTTP/x.1"), 400},
        {"version 2", req("GET /a HTTP/2.0"), 505},
        {"PATCH", req("PATCH /a HTTP/1.1"), 0},
        {"any token", req("PROPFIND /a HTTP/1.1"), 0},
        {"lower-case method", req("get /a HTTP/1.1"), 0},
        {"method not a token", req("GE(T /a HTTP/1.1"), 400},
        {"method of 33 bytes", req(std::string(33, 'M') + " /a HTTP/1.1"), 501},
        {"target 4095", req("GET /" + std::string(4094, 'a') + " HTTP/1.1"), 0},
        {"target 4096", req("GET /" + std::string(4095, 'a') + " HTTP/1.1"), 414},
        {"100 lines", req("GET / HTTP/1.1", "Host: x\r\n" + lines101.substr(lines101.find("X-2:"))),
         0},
        {"101 lines", req("GET / HTTP/1.1", lines101), 431},
        {"head over 16 KiB",
         req("GET / HTTP/1.1", "Host: x\r\nX: " + std::string(16400, 'v') + "\r\n"), 431},
        {"name with blank", req("GET / HTTP/1.1", "Host: x\r\nX Y: 1\r\n"), 400},
        {"blank before colon", req("GET / HTTP/1.1", "Host: x\r\nX : 1\r\n"), 400},
        {"folded line", req("GET / HTTP/1.1", "Host: x\r\nX: 1\r\n 2\r\n"), 400},
        {"no colon", req("GET / HTTP/1.1", "Host: x\r\nXY\r\n"), 400},
        {"NUL in value", req("GET / HTTP/1.1", std::string("Host: x\r\nX: a\0b\r\n", 17)), 400},
        {"bare CR in value", req("GET / HTTP/1.1", "Host: x\r\nX: a\rb\r\n"), 400},
        {"bare CR, head unfinished", "GET / HTTP/1.1\r\nX: a\rb\r\n", 400},
        {"DEL in value", req("GET / HTTP/1.1", "Host: x\r\nX: a\x7f\r\n"), 400},
        {"tab in value", req("GET / HTTP/1.1", "Host: x\r\nX: a\tb\r\n"), 0},
        {"length letters", req("POST / HTTP/1.1", "Host: x\r\nContent-Length: 1a\r\n"), 400},
        {"length sign", req("POST / HTTP/1.1", "Host: x\r\nContent-Length: +1\r\n"), 400},
        {"length list", req("POST / HTTP/1.1", "Host: x\r\nContent-Length: 1, 1\r\n"), 400},
        {"two lengths",
         req("POST / HTTP/1.1", "Host: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n"), 400},
        {"same length twice",
         req("POST / HTTP/1.1", "Host: x\r\nContent-Length: 2\r\nContent-Length: 2\r\n"), 0},
        {"chunked", req("POST / HTTP/1.1", "Host: x\r\nTransfer-Encoding: Chunked\r\n"), 0},
        {"gzip coding", req("POST / HTTP/1.1", "Host: x\r\nTransfer-Encoding: gzip\r\n"), 501},
        {"chunked twice",
         req("POST / HTTP/1.1",
             "Host: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"),
         501},
        {"chunked and length",
         req("POST / HTTP/1.1", "Host: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n"),
         400},
        {"chunked in 1.0", req("POST / HTTP/1.0", "Transfer-Encoding: chunked\r\n"), 400},
        {"1.1 without Host", req("GET / HTTP/1.1", ""), 400},
        {"two Hosts", req("GET / HTTP/1.1", "Host: a\r\nHost: b\r\n"), 400},
        {"Host with port", req("GET / HTTP/1.1", "Host: a.example:8080\r\n"), 0},
        {"Host IPv6", req("GET / HTTP/1.1", "Host: [::1]:8080\r\n"), 0},
        {"Host with path", req("GET / HTTP/1.1", "Host: a/b\r\n"), 400},
        {"Host with blank", req("GET / HTTP/1.1", "Host: a b\r\n"), 400},
        {"Host with bad port", req("GET / HTTP/1.1", "Host: a:8x\r\n"), 400},
        {"1.0 without Host", req("GET / HTTP/1.0", ""), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        http_request_info_t info;
        EXPECT_EQ(check(c.head, &info), c.status);
    }
}

// Without a Connection line, HTTP/1.1 keeps the connection and HTTP/1.0 closes it. The options are
// read as a list without regard to case, so "keep-alive, Close" closes, and one that says nothing
// about persistence, such as Upgrade, leaves the default.
TEST(RequestCheck, InfoFields) {
    struct Case {
        std::string head;
        bool keep;
        // -1 means that no length was given, which differs from a length of 0; a chunked body has
        // -1 as well.
        int64_t length;
        bool chunked, expect;
    } cases[] = {
        {req("GET / HTTP/1.1"), true, -1, false, false},
        {req("GET / HTTP/1.1", "Host: x\r\nConnection: keep-alive, Close\r\n"), false, -1, false,
         false},
        {req("GET / HTTP/1.1", "Host: x\r\nConnection: Upgrade\r\n"), true, -1, false, false},
        {req("GET / HTTP/1.0", ""), false, -1, false, false},
        {req("GET / HTTP/1.0", "Connection: Keep-Alive\r\n"), true, -1, false, false},
        {req("POST / HTTP/1.1", "Host: x\r\nContent-Length: 12 \r\nExpect: 100-continue\r\n"), true,
         12, false, true},
        {req("POST / HTTP/1.1", "Host: x\r\nTransfer-Encoding: chunked\r\n"), true, -1, true,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.head);
        http_request_info_t info;
        // The fields are compared only for an accepted head, so a refused one ends the test here
        // instead of failing on values that mean nothing.
        ASSERT_EQ(check(c.head, &info), 0);
        EXPECT_EQ(info.keep_alive, c.keep);
        EXPECT_EQ(info.content_length, c.length);
        EXPECT_EQ(info.chunked, c.chunked);
        EXPECT_EQ(info.expect_continue, c.expect);
    }
    http_request_info_t info;
    const std::string head =
        req("GET / HTTP/1.1", "Host: x\r\nRange:  bytes=1-2 \r\nIf-None-Match: \"a\"\r\n");
    ASSERT_EQ(check(head, &info), 0);  // the views point into head
    // Blanks around a value are cut off, but the quotes of an entity tag belong to it and stay.
    EXPECT_EQ(info.range, "bytes=1-2");
    EXPECT_EQ(info.if_none_match, "\"a\"");
    EXPECT_FALSE(info.has_referer);
    EXPECT_FALSE(info.has_user_agent);
    // The access log's views; an empty value is there, unlike an absent one.
    const std::string logged =
        req("GET / HTTP/1.1", "Host: x\r\nUser-Agent: curl/8 (x)\r\nReferer:\r\n");
    // The same info is filled a second time, so the flags that were false above have to turn true
    // here.
    ASSERT_EQ(check(logged, &info), 0);
    EXPECT_TRUE(info.has_user_agent);
    EXPECT_EQ(info.user_agent, "curl/8 (x)");
    EXPECT_TRUE(info.has_referer);
    EXPECT_EQ(info.referer, "");
}

// Method, host, target form and upgrade as the relay and the router read them.
TEST(RequestCheck, MethodHostTargetAndUpgrade) {
    struct Case {
        std::string head;
        // Views are enough for the wanted values, since the literals behind them live as long as
        // the program.
        std::string_view method, host, target;
        bool absolute, upgrade;
    } cases[] = {
        {req("PATCH /a?b HTTP/1.1", "Host: h:81\r\n"), "PATCH", "h:81", "/a?b", false, false},
        {req("GET http://auth:82/p?q HTTP/1.1", "Host: other\r\n"), "GET", "auth:82", "/p?q",
         true, false},
        {req("GET http://auth HTTP/1.1", "Host: auth\r\n"), "GET", "auth", "", true, false},
        {req("GET /ws HTTP/1.1", "Host: h\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n"),
         "GET", "h", "/ws", false, true},
        {req("GET /ws HTTP/1.1", "Host: h\r\nUpgrade: websocket\r\n"), "GET", "h", "/ws", false,
         false},  // not named in Connection
        {req("GET /ws HTTP/1.0", "Connection: upgrade\r\nUpgrade: websocket\r\n"), "GET", "",
         "/ws", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.head);
        http_request_info_t info;
        ASSERT_EQ(check(c.head, &info), 0);
        EXPECT_EQ(info.method, c.method);
        // An HTTP/1.0 request may come without Host; its host is then empty and the request is
        // still accepted.
        EXPECT_EQ(info.host, c.host);
        EXPECT_EQ(info.target, c.target);
        EXPECT_EQ(info.absolute_form, c.absolute);
        EXPECT_EQ(info.upgrade, c.upgrade);
    }
}

// A fragment is no part of a request target (RFC 9112 section 3.2), in
// either form of target, wherever it stands.
TEST(RequestCheck, FragmentInTargetIsRefused) {
    // The last row is the counterpart: "%23" passes, so the check looks at the raw bytes of the
    // target and not at the decoded path.
    struct Case {
        const char *line;
        int status;
    } cases[] = {
        {"GET /a#b HTTP/1.1", 400},
        {"GET /a?q=1#b HTTP/1.1", 400},
        {"GET /# HTTP/1.1", 400},
        {"GET http://x/a#b HTTP/1.1", 400},
        {"GET /a%23b HTTP/1.1", 0},  // an encoded one is data
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        http_request_info_t info;
        // The head gets a valid Host from req, so only the target can be the cause of a 400.
        EXPECT_EQ(check(req(c.line), &info), c.status);
    }
}

// Every status the server writes itself, and those a backend's status line
// may leave without a reason, have their registered phrase.
TEST(RequestCheck, ReasonPhrases) {
    // The last rows are numbers without a phrase, among them 0 and a negative one. They get the
    // text "Unknown" and not a null pointer, so callers can print the result as it is.
    struct Case {
        int status;
        const char *reason;
    } cases[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {200, "OK"},
        {201, "Created"},
        {204, "No Content"},
        {206, "Partial Content"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {408, "Request Timeout"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Content Too Large"},
        {414, "URI Too Long"},
        {416, "Range Not Satisfiable"},
        {421, "Misdirected Request"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {299, "Unknown"},
        {0, "Unknown"},
        {-1, "Unknown"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        // The texts are compared here; EXPECT_EQ on two char pointers would compare addresses.
        EXPECT_STREQ(http_reason(c.status), c.reason);
    }
}

// "OPTIONS *" is a target only for a caller that answers it itself.
TEST(RequestCheck, AsteriskFormOnlyWhenTaken) {
    // Both the method and the whole target count: GET with "*" is refused, and so is OPTIONS with
    // anything behind the asterisk. The HTTP version makes no difference.
    struct Case {
        std::string line;
        int status;  // with asterisk_ok
    } cases[] = {
        {"OPTIONS * HTTP/1.1", 0},
        {"OPTIONS * HTTP/1.0", 0},
        {"GET * HTTP/1.1", 400},
        {"OPTIONS *x HTTP/1.1", 400},
        {"OPTIONS ** HTTP/1.1", 400},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        const std::string head = req(c.line);
        http_request_t r;
        // The scan is left out, as these heads are complete and have no blank line in front. The
        // one parse result serves both validations below, so only the last argument differs
        // between them.
        const int pr = http_parse_request_any(head.data(), head.size(), &r);
        http_request_info_t info;
        EXPECT_EQ(http_validate_request(pr >= 0 ? &r : nullptr, head.data(), head.size(), &info,
                                        true),
                  c.status);
        // This is read after a refusal too, and info starts without values, so the validator has
        // to set the flag even when it returns 400.
        EXPECT_EQ(info.asterisk_form, c.status == 0);
        if (c.status == 0) {
            EXPECT_EQ(info.target, "*");
        }
        // Without the last argument the asterisk is not taken, and the very heads accepted above
        // now give 400.
        EXPECT_EQ(http_validate_request(pr >= 0 ? &r : nullptr, head.data(), head.size(), &info),
                  400);
        // For the accepted rows the first call left this true in the same info, so the second call
        // must clear it and not only leave it alone.
        EXPECT_FALSE(info.asterisk_form);
    }
}

}  // namespace
