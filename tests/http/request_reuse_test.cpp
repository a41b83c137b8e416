// A record parsed into again and again with the entries that clear only what
// the last parse wrote must come out, byte for byte, as the whole clearing
// and the same parse leave it, whatever came before: longer requests, texts
// cut or dropped, refused and unfinished heads, the fields entry, and what
// callers do to the record in between.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "http/http.h"
#include "http/message.h"

namespace {

// Two records that go through the same steps: `reused` with the cheap
// entries and its extent, `whole` with the entries that clear it whole.
struct Pair {
    http_request_t reused;
    http_request_t whole;
    http_request_extent_t extent{};

    // Both start out as the same leftover bytes of some other use.
    Pair() {
        memset(static_cast<void *>(&reused), 0x5a, sizeof reused);
        memset(static_cast<void *>(&whole), 0x5a, sizeof whole);
    }

    bool same() const { return memcmp(&reused, &whole, sizeof reused) == 0; }

    void parse(const std::string &head) {
        const int a = http_parse_request_any_into(head.data(), head.size(), &reused, &extent);
        const int b = http_parse_request_any(head.data(), head.size(), &whole);
        ASSERT_EQ(a, b) << head;
        ASSERT_TRUE(same()) << head;
    }

    // head as fields: "method target version" on the first line, then
    // "name:value" lines (the name up to the first colon, all of it without).
    void from_fields(const std::string &head) {
        std::vector<std::string_view> lines;
        std::string_view rest = head;
        while (!rest.empty()) {
            const size_t lf = rest.find('\n');
            lines.push_back(rest.substr(0, lf));
            rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
        }
        std::string_view line = lines.empty() ? std::string_view{} : lines[0];
        const size_t a = line.find(' ');
        const std::string_view method = line.substr(0, a);
        line = a == std::string_view::npos ? std::string_view{} : line.substr(a + 1);
        const size_t b = line.find(' ');
        const std::string_view target = line.substr(0, b);
        const std::string_view version =
            b == std::string_view::npos ? std::string_view{} : line.substr(b + 1);
        std::vector<http_field_t> items;
        for (size_t i = 1; i < lines.size(); ++i) {
            const size_t colon = lines[i].find(':');
            items.push_back({lines[i].substr(0, colon), colon == std::string_view::npos
                                                            ? std::string_view{}
                                                            : lines[i].substr(colon + 1)});
        }
        http_fields_t f{items.data(), static_cast<int>(items.size()),
                        static_cast<int>(items.size())};
        const int x = http_request_from_fields_into(method, target, version, &f, &reused, &extent);
        const int y = http_request_from_fields(method, target, version, &f, &whole);
        ASSERT_EQ(x, y) << head;
        ASSERT_TRUE(same()) << head;
    }

    // What the engine does between parses: a body attached and freed, the
    // scalar fields set, the path rewritten in place by a shorter one.
    void attach_and_free_body() {
        for (http_request_t *r : {&reused, &whole}) {
            r->body = static_cast<char *>(malloc(4));
            memcpy(r->body, "abc", 4);
            r->body_len = 3;
            r->content_length = 3;
            r->keep_alive = true;
            http_request_free(r);
        }
    }
    void shorten_path(size_t keep) {
        for (http_request_t *r : {&reused, &whole}) {
            const size_t n = strlen(r->path);
            if (keep < n) memset(r->path + keep, 0, 1);
            if (n > 1) r->path[0] = '/';
        }
    }
    // Anything written anywhere, after which the extent is set back.
    void scribble(size_t at, uint8_t byte) {
        reinterpret_cast<uint8_t *>(&reused)[at % sizeof reused] = byte;
        reinterpret_cast<uint8_t *>(&whole)[at % sizeof whole] = byte;
        extent = http_request_extent_t{};
    }
};

// A literal with the NULs in it.
template <size_t N>
std::string bytes(const char (&s)[N]) {
    return std::string(s, N - 1);
}

std::string header_lines(int n, const std::string &value) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "X-H" + std::to_string(i) + ": " + value + "\r\n";
    return s;
}

TEST(RequestReuse, EverySequenceLeavesTheWholeClearingsRecord) {
    const std::string big(1100, 'v');
    const std::string long_path(4000, 'p');
    const std::string heads[] = {
        // Long texts everywhere, then short ones over them.
        "GET /" + long_path + "?q=1 HTTP/1.1\r\n" + header_lines(32, std::string(900, 'w')) +
            "\r\n",
        "GET / HTTP/1.0\r\nHost: a\r\n\r\n",
        // The derived texts, cut where too long; a Content-Type that begins
        // with a NUL, which the repeated one does not wipe.
        "POST /u HTTP/1.1\r\nContent-Type: " + big + "\r\nIf-None-Match: " + big +
            "\r\nIf-Modified-Since: " + big + "\r\nRange: bytes=5-\r\nContent-Length: 12\r\n\r\n",
        "POST /u HTTP/1.1\r\n" + bytes("Content-Type: \0 a tail that stays") +
            "\r\nContent-Type: ab\r\n\r\n",
        "PUT /x HTTP/1.1\r\nContent-Type: a\r\n\r\n",
        // Values too long for a slot are dropped, names too long skipped,
        // more than 32 lines ignored.
        "GET /v HTTP/1.1\r\nX-Big: " + big + "\r\n" + std::string(70, 'n') + ": x\r\n" +
            header_lines(40, "y") + "\r\n",
        // Embedded NULs in names and values.
        bytes("GET /n HTTP/1.1\r\nconnection\0x: close\r\nX-A: b\0c\r\n\r\n"),
        // Refused, unfinished, an unknown method, a version too long.
        "GET  HTTP/1.1\r\n\r\n",
        "GET /no-line-end HTTP/1.1",
        "BREW /pot HTTP/1.1\r\nAccept-Encoding: gzip, br\r\n\r\n",
        "GET /z HTTP/1.1.1.1.1.1.1.1.1\r\nX: y\r\n\r\n",
        "GET /partial HTTP/1.1\r\nHost: a\r\nX-Cut: abc",
        "",
        "OPTIONS * HTTP/1.1\r\nAccept-Encoding: deflate\r\nConnection: keep-alive\r\n\r\n",
    };
    constexpr int k_kinds = sizeof heads / sizeof heads[0];

    // Every ordered pair, with the text entry.
    for (int i = 0; i < k_kinds; ++i) {
        for (int j = 0; j < k_kinds; ++j) {
            auto p = std::make_unique<Pair>();
            p->parse(heads[i]);
            p->parse(heads[j]);
            if (testing::Test::HasFatalFailure()) return;
        }
    }

    // Random sequences mixing both entries and what callers do in between.
    std::mt19937 rng(2718);
    for (int round = 0; round < 200; ++round) {
        auto p = std::make_unique<Pair>();
        for (int step = 0; step < 12; ++step) {
            const std::string &h = heads[rng() % k_kinds];
            switch (rng() % 6) {
                case 0:
                case 1:
                    p->parse(h);
                    break;
                case 2:
                    p->from_fields(h);
                    break;
                case 3:
                    p->attach_and_free_body();
                    break;
                case 4:
                    p->shorten_path(rng() % 64);
                    break;
                default:
                    p->scribble(rng(), static_cast<uint8_t>(rng() | 1));
                    break;
            }
            if (testing::Test::HasFatalFailure()) return;
        }
    }
}

TEST(RequestReuse, BadArgumentsTouchNothing) {
    auto p = std::make_unique<Pair>();
    p->parse("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
    const http_request_extent_t before = p->extent;
    const std::string head = "GET /b HTTP/1.1\r\n\r\n";
    EXPECT_EQ(http_parse_request_any_into(nullptr, 5, &p->reused, &p->extent), -2);
    EXPECT_EQ(http_parse_request_any_into(head.data(), 0, &p->reused, &p->extent), -2);
    EXPECT_EQ(http_parse_request_any_into(head.data(), head.size(), &p->reused, nullptr), -2);
    EXPECT_EQ(http_parse_request_any_into(head.data(), head.size(), nullptr, &p->extent), -2);
    http_fields_t none{nullptr, 0, 0};
    EXPECT_EQ(http_request_from_fields_into("GET", "/b", "HTTP/1.1", &none, &p->reused, nullptr),
              -2);
    EXPECT_EQ(memcmp(&before, &p->extent, sizeof before), 0);
    EXPECT_STREQ(p->reused.path, "/a");
}

}  // namespace
