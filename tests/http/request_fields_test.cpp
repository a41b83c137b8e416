// Requests as fields: the fields of a text head handed on in the checks'
// own pass, and the checks and the record for a request that came as fields
// (HTTP/2), which must come to what the same request as HTTP/1.1 text does.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "http/http.h"
#include "http/request_check.h"

namespace {

struct Store {
    http_field_t items[HTTP_FIELDS_MAX];
    std::string_view lines[HTTP_FIELDS_MAX];
    // Names come out in lower case (COOKIE as cookie), so they cannot be views into the head and
    // need bytes of their own.
    char names[4096];
    // The result points at this object's arrays, so the Store must outlive it. A smaller cap makes
    // the same arrays look shorter; one above HTTP_FIELDS_MAX would promise entries that are not
    // there.
    http_field_store_t store(int cap = HTTP_FIELDS_MAX) {
        return http_field_store_t{items, lines, cap, names, sizeof names};
    }
};

TEST(RequestFields, TextHeadHandsOnItsFields) {
    const std::string head =
        "GET /a HTTP/1.1\r\nHost: x\r\nX-Custom:   spaced out  \r\nCOOKIE: a=1\r\n"
        "Accept:\r\n\r\n";
    auto s = std::make_unique<Store>();
    http_field_store_t st = s->store();
    http_request_info_t info;
    http_request_fields_t f{};
    http_request_t rec{};
    ASSERT_EQ(http_validate_request_head(&rec, head.data(), head.size(), &info, false, &st, &f), 0);
    // The name is lowered and the value trimmed at both ends, while the line stays as it was sent,
    // without its CRLF: "X-Custom:   spaced out  " gives the value "spaced out" but keeps all its
    // spaces in the line.
    struct Want {
        const char *name, *value, *line;
    } want[] = {
        {"host", "x", "Host: x"},
        {"x-custom", "spaced out", "X-Custom:   spaced out  "},
        {"cookie", "a=1", "COOKIE: a=1"},
        {"accept", "", "Accept:"},
    };
    // Stops the test on another count, since the loop below reads four entries whatever was
    // filled.
    ASSERT_EQ(f.fields.count, 4);
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(want[i].line);
        EXPECT_EQ(f.fields.items[i].name, want[i].name);
        EXPECT_EQ(f.fields.items[i].value, want[i].value);
        EXPECT_EQ(f.lines[i], want[i].line);
        // Values and lines are views into the head, never copies.
        EXPECT_GE(f.fields.items[i].value.data(), head.data());
        // The lower bound is checked on the value and the upper one on the line. Accept's empty
        // value has to pass too, so it must point into the head rather than be a null view.
        EXPECT_LE(f.lines[i].data() + f.lines[i].size(), head.data() + head.size());
    }
    EXPECT_EQ(http_fields_find(&f.fields, "cookie")->value, "a=1");
    EXPECT_EQ(info.host, "x");
    // More lines than the store holds: refused as a head too large.
    http_field_store_t small = s->store(2);
    EXPECT_EQ(http_validate_request_head(&rec, head.data(), head.size(), &info, false, &small, &f),
              431);
    // The status is http_validate_request's.
    const std::string bad = "GET /a HTTP/1.1\r\nHost: x\r\nBad Name: 1\r\n\r\n";
    EXPECT_EQ(http_validate_request_head(&rec, bad.data(), bad.size(), &info, false, &st, &f), 400);
}

// One request as fields and as the HTTP/1.1 text of the same request.
struct FieldCase {
    const char *name;
    // A null target stands for one that is too long; the test puts the real text in before use, as
    // text_of cannot take a null.
    const char *method, *target;
    std::vector<std::pair<std::string, std::string>> fields;
    // 0 means accepted. Otherwise it is the HTTP status in the table of field_cases, and the
    // return value of http_request_from_fields in the record test, where an empty target gives -2.
    int status;
};

// Nothing is escaped or checked, so a bad name or a control byte reaches the parser as it stands:
// {"x a", "1"} becomes the line "x a: 1".
std::string text_of(const FieldCase &c) {
    std::string t = std::string(c.method) + " " + c.target + " HTTP/1.1\r\n";
    for (const auto &f : c.fields) t += f.first + ": " + f.second + "\r\n";
    return t + "\r\n";
}

// The list points into room, and its entries at the strings of c, so both must stay alive and
// unchanged while it is used. room.data() is taken after the last push_back, because growing the
// vector moves the items.
http_fields_t fields_of(const FieldCase &c, std::vector<http_field_t> &room) {
    room.clear();
    for (const auto &f : c.fields) room.push_back({f.first, f.second});
    return http_fields_t{room.data(), static_cast<int>(room.size()), static_cast<int>(room.size())};
}

const std::vector<FieldCase> &field_cases() {
    static const std::vector<FieldCase> cases = {
        {"plain", "GET", "/a?q=1", {{"host", "x"}, {"user-agent", "t"}}, 0},
        {"no host", "GET", "/a", {{"accept", "*/*"}}, 400},
        {"two hosts", "GET", "/a", {{"host", "x"}, {"host", "y"}}, 400},
        {"host not a host", "GET", "/a", {{"host", "a b"}}, 400},
        {"absolute target", "GET", "https://x:8443/a", {{"host", "y"}}, 0},
        {"asterisk", "OPTIONS", "*", {{"host", "x"}}, 0},
        {"asterisk of another method", "GET", "*", {{"host", "x"}}, 400},
        {"fragment", "GET", "/a#b", {{"host", "x"}}, 400},
        {"control in target", "GET", "/a\x7f", {{"host", "x"}}, 400},
        {"target too long", "GET", nullptr, {{"host", "x"}}, 414},
        {"method not a token", "G(T", "/a", {{"host", "x"}}, 400},
        {"CONNECT", "CONNECT", "/a", {{"host", "x"}}, 501},
        {"method too long", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "/a", {{"host", "x"}}, 501},
        {"any token", "PROPFIND", "/a", {{"host", "x"}}, 0},
        {"length", "POST", "/a", {{"host", "x"}, {"content-length", "12"}}, 0},
        {"length not digits", "POST", "/a", {{"host", "x"}, {"content-length", "1x"}}, 400},
        {"lengths that differ", "POST", "/a",
         {{"host", "x"}, {"content-length", "1"}, {"content-length", "2"}}, 400},
        {"chunked beside a length", "POST", "/a",
         {{"host", "x"}, {"transfer-encoding", "chunked"}, {"content-length", "2"}}, 400},
        {"other coding", "POST", "/a", {{"host", "x"}, {"transfer-encoding", "gzip"}}, 501},
        {"control in value", "GET", "/a", {{"host", "x"}, {"x-a", "1\x01"}}, 400},
        {"tab in value", "GET", "/a", {{"host", "x"}, {"x-a", "1\t2"}}, 0},
        {"name not a token", "GET", "/a", {{"host", "x"}, {"x a", "1"}}, 400},
        {"conditionals and range", "GET", "/a",
         {{"host", "x"}, {"if-none-match", "\"e\""}, {"if-modified-since", "Sun, 06 Nov 1994"},
          {"range", "bytes=0-9"}, {"if-range", "\"e\""}, {"referer", "r"}},
         0},
        {"expect", "POST", "/a", {{"host", "x"}, {"expect", "100-continue"}}, 0},
    };
    return cases;
}

TEST(RequestFields, ChecksOnFieldsAgreeWithTheText) {
    // The slash makes this HTTP_TARGET_MAX + 1 bytes, one too many, hence 414. It is declared
    // outside the loop because c.target points into it.
    const std::string long_target = "/" + std::string(HTTP_TARGET_MAX, 'a');
    // Each case is copied, since the target may be filled in and the shared table is const.
    for (FieldCase c : field_cases()) {
        SCOPED_TRACE(c.name);
        if (!c.target) c.target = long_target.c_str();
        std::vector<http_field_t> room;
        const http_fields_t f = fields_of(c, room);
        http_request_info_t a, b;
        EXPECT_EQ(http_check_request_fields(c.method, c.target, &f, &a, true), c.status);
        const std::string text = text_of(c);
        http_request_t rec{};
        // When the parser refuses the text, the validation gets a null record and must still find
        // the expected status from the bytes alone.
        const int pr = http_parse_request_any(text.data(), text.size(), &rec);
        EXPECT_EQ(http_validate_request(pr >= 0 ? &rec : nullptr, text.data(), text.size(), &b, true),
                  c.status);
        if (c.status != 0) continue;
        // What the checks found is the same, field for field.
        EXPECT_EQ(a.method, b.method);
        EXPECT_EQ(a.target, b.target);
        EXPECT_EQ(a.host, b.host);
        // The fields entry is told no version, so it has to arrive by itself at what the text's
        // HTTP/1.1 gives.
        EXPECT_EQ(a.version_minor, b.version_minor);
        EXPECT_EQ(a.keep_alive, b.keep_alive);
        EXPECT_EQ(a.absolute_form, b.absolute_form);
        EXPECT_EQ(a.asterisk_form, b.asterisk_form);
        EXPECT_EQ(a.content_length, b.content_length);
        EXPECT_EQ(a.expect_continue, b.expect_continue);
        EXPECT_EQ(a.has_if_none_match, b.has_if_none_match);
        EXPECT_EQ(a.if_none_match, b.if_none_match);
        EXPECT_EQ(a.if_modified_since, b.if_modified_since);
        EXPECT_EQ(a.has_range, b.has_range);
        EXPECT_EQ(a.range, b.range);
        EXPECT_EQ(a.if_range, b.if_range);
        EXPECT_EQ(a.referer, b.referer);
        EXPECT_EQ(a.user_agent, b.user_agent);
    }
}

TEST(RequestFields, RecordFromFieldsIsTheParsersRecord) {
    std::string many;
    const std::vector<FieldCase> cases = {
        {"plain", "GET", "/a?q=1", {{"host", "x"}}, 0},
        {"the record's own fields", "HEAD", "/f",
         {{"host", "x"},
          {"range", "bytes=5-"},
          {"if-none-match", "\"abc\""},
          {"if-modified-since", "Sun, 06 Nov 1994 08:49:37 GMT"},
          {"accept-encoding", "gzip, br"},
          {"content-type", "text/plain"},
          {"content-length", "42"},
          {"connection", "keep-alive"}},
         0},
        {"unknown method", "PATCH", "/p", {{"host", "x"}, {"cookie", "a=1; b=2"}}, 0},
        {"value too long to keep", "GET", "/", {{"host", "x"}, {"x-long", std::string(1100, 'v')}}, 0},
        {"name too long to keep", "GET", "/", {{"host", "x"}, {std::string(64, 'n'), "1"}}, 0},
        {"empty target", "GET", "", {{"host", "x"}}, -2},
    };
    std::vector<FieldCase> all = cases;
    FieldCase lots{"more fields than the record keeps", "GET", "/", {}, 0};
    // Three fields more than the record has room for, so both entries must drop the same ones. The
    // Content-Length added after them must leave no trace in either record.
    for (int i = 0; i < HTTP_MAX_HEADERS + 3; i++)
        lots.fields.push_back({"x-" + std::to_string(i), std::to_string(i)});
    lots.fields.push_back({"content-length", "7"});  // past the record's room: not seen
    all.push_back(lots);
    for (const FieldCase &c : all) {
        SCOPED_TRACE(c.name);
        std::vector<http_field_t> room;
        const http_fields_t f = fields_of(c, room);
        auto a = std::make_unique<http_request_t>();
        auto b = std::make_unique<http_request_t>();
        // Leftover bytes stand in for an earlier use, while b starts out zeroed. Whatever the
        // fields entry fails to clear shows up in the memcmp below.
        std::memset(a.get(), 0x5a, sizeof *a);
        const int r = http_request_from_fields(c.method, c.target, "HTTP/1.1", &f, a.get());
        EXPECT_EQ(r, c.status);
        // A refused request has no record to compare, so the text is not parsed for it.
        if (r != 0) continue;
        const std::string text = text_of(c);
        ASSERT_GT(http_parse_request_any(text.data(), text.size(), b.get()), 0);
        // Compares every byte, including padding and the unused tails of the arrays, which a
        // comparison member by member would miss.
        EXPECT_EQ(std::memcmp(a.get(), b.get(), sizeof *a), 0)
            << a->path << " " << a->num_headers << "/" << b->num_headers << " "
            << a->content_length << "/" << b->content_length;
    }
}

}  // namespace
