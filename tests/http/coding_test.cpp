// Choosing a content coding from Accept-Encoding.
#include "http/coding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "http/http.h"
#include "http/message.h"

namespace {

// What is on offer is a set of bits, one for each coding. Identity has no bit here, yet it can
// still be chosen, even with an offer of 0, unless the client refuses it.
constexpr uint32_t kAll = http_coding_bit(HTTP_CODING_GZIP) | http_coding_bit(HTTP_CODING_BR) |
                          http_coding_bit(HTTP_CODING_ZSTD);
constexpr uint32_t kGzip = http_coding_bit(HTTP_CODING_GZIP);

// Feeds the lines one by one into the same state, as a request with several Accept-Encoding lines
// would, and then chooses by the server's default order. The result is an int and not an
// http_coding_t because -1 stands for "nothing acceptable".
int choose(const std::vector<const char *> &lines, uint32_t offered = kAll) {
    http_accept_codings_t a;
    http_accept_codings_init(&a);
    for (const char *l : lines) http_accept_codings_add(&a, l);
    return http_coding_choose(&a, offered, kHttpCodingPrefs, 3);
}

// An empty list of lines means the field is absent, which is not the same input as one line with
// an empty value.
struct Case {
    std::vector<const char *> lines;
    uint32_t offered;
    int want;
};

// The highest q wins and the server's order, br before zstd before gzip, only breaks ties.
// Identity is special: unnamed, it is the last resort, so "gzip;q=0.001" still gives gzip; named,
// it competes by its q, so "identity, gzip;q=0.5" gives identity. It is refused by its own q=0, or
// by "*;q=0" when it is not named.
TEST(AcceptEncoding, ChoosesByQThenByTheServersOrder) {
    const int id = HTTP_CODING_IDENTITY, gz = HTTP_CODING_GZIP, br = HTTP_CODING_BR,
              zs = HTTP_CODING_ZSTD;
    const Case cases[] = {
        {{}, kAll, id},                                     // no line: identity
        {{""}, kAll, id},                                   // empty: identity only
        {{"gzip, deflate, br, zstd"}, kAll, br},            // a browser's line
        {{"gzip, deflate, br, zstd"}, kGzip, gz},           // only gzip on offer
        {{"gzip, zstd"}, kAll, zs},                         // zstd before gzip
        {{"gzip;q=1, br;q=0.5"}, kAll, gz},                 // the higher q wins
        {{"br;q=0"}, kAll, id},                             // q=0 refuses
        {{"br;q=0, *"}, kAll, zs},                          // * stands for the rest
        {{"*"}, kAll, br},
        {{"*;q=0"}, kAll, -1},                              // nothing acceptable: 406
        {{"*;q=0, identity"}, kAll, id},                    // identity named: acceptable
        {{"identity;q=0"}, kAll, -1},
        {{"identity;q=0, gzip"}, kAll, gz},
        {{"identity;q=0, gzip"}, 0, -1},                    // gzip not on offer
        {{"identity, gzip;q=0.5"}, kAll, id},               // identity preferred
        {{"GZIP"}, kAll, gz},                               // tokens ignore case
        {{"x-gzip"}, kAll, gz},
        {{"gzip; Q=0.8 , br ;q=0.9"}, kAll, br},            // blanks, Q
        {{"gzip;q=0.8", "br;q=0.9"}, kAll, br},             // several lines
        {{"br;q=0", "br;q=0.4"}, kAll, br},                 // named twice: the highest
        {{"gzip;q=2, br"}, kAll, br},                       // a bad q skips its member
        {{"gzip;q=0.1234"}, kAll, id},                      // four decimals: skipped
        {{"gzip;q=.5"}, kAll, id},
        {{"gzip;level=1;q=0.3"}, kAll, gz},                 // other parameters pass
        {{"compress, deflate"}, kAll, id},                  // codings we do not have
        {{",,gzip,,"}, kAll, gz},                           // empty members
        {{"gzip;q=0.001"}, kAll, gz},                       // least wanted still beats identity
        {{"g zip"}, kAll, id},
    };
    for (const Case &c : cases) {
        std::string shown;
        // The brackets keep no line at all apart from one empty line in a failure message: nothing
        // against "[]".
        for (const char *l : c.lines) shown += std::string("[") + l + "]";
        EXPECT_EQ(choose(c.lines, c.offered), c.want) << shown << " offered " << c.offered;
    }
}

// All three codings have q=1 and all are on offer, so the list passed in decides alone. A list may
// be shorter than the offer: with gzip_first, br and zstd are on offer too, but gzip is chosen.
TEST(AcceptEncoding, TheServersOrderCanBeChanged) {
    http_accept_codings_t a;
    http_accept_codings_init(&a);
    http_accept_codings_add(&a, "gzip, br, zstd");
    const http_coding_t gzip_first[] = {HTTP_CODING_GZIP};
    EXPECT_EQ(http_coding_choose(&a, kAll, gzip_first, 1), HTTP_CODING_GZIP);
    const http_coding_t zstd_br[] = {HTTP_CODING_ZSTD, HTTP_CODING_BR};
    EXPECT_EQ(http_coding_choose(&a, kAll, zstd_br, 2), HTTP_CODING_ZSTD);
}

TEST(AcceptEncoding, ReadsEveryLineOfARequestOrFieldList) {
    static http_request_t req;
    std::memset(&req, 0, sizeof req);
    const char head[] =
        "GET / HTTP/1.1\r\nHost: a\r\nAccept-Encoding: gzip;q=0.5\r\nX: y\r\n"
        "accept-encoding: br;q=0.2\r\n\r\n";
    // The size of the array includes the literal's closing NUL, which is no part of the head.
    ASSERT_GT(http_parse_request(head, sizeof head - 1, &req), 0);
    http_accept_codings_t a;
    // There is no http_accept_codings_init before this call, so it has to set up the state itself.
    // The second line is found although its name is in lower case.
    http_accept_codings_of_request(&a, &req);
    // q is kept as a whole number of thousandths, so 0.5 reads as 500 and the three decimals the
    // syntax allows fit exactly.
    EXPECT_EQ(http_accept_codings_q(&a, HTTP_CODING_GZIP), 500);
    EXPECT_EQ(http_accept_codings_q(&a, HTTP_CODING_BR), 200);
    EXPECT_EQ(http_coding_choose(&a, kAll, kHttpCodingPrefs, 3), HTTP_CODING_GZIP);

    http_field_t items[] = {{"accept-encoding", "zstd;q=0"}, {"accept-encoding", "*;q=0.3"}};
    const http_fields_t fields{items, 2, 2};
    // The state still holds the request's values and must start afresh here. If gzip kept its 500
    // from above, it would beat the 300 that br gets from "*", and the choice below would be gzip.
    http_accept_codings_of_fields(&a, &fields);
    EXPECT_EQ(http_accept_codings_q(&a, HTTP_CODING_ZSTD), 0);
    // br is not named in the list and takes the q of "*", while zstd keeps its own q=0 although
    // "*" comes later.
    EXPECT_EQ(http_accept_codings_q(&a, HTTP_CODING_BR), 300);
    EXPECT_EQ(http_coding_choose(&a, kAll, kHttpCodingPrefs, 3), HTTP_CODING_BR);
}

// Names are matched without regard to case, and a coding the server does not have is reported by
// false. The suffix includes its dot.
TEST(AcceptEncoding, NamesAndSuffixes) {
    http_coding_t c;
    ASSERT_TRUE(http_coding_from_name("Br", &c));
    EXPECT_EQ(c, HTTP_CODING_BR);
    EXPECT_FALSE(http_coding_from_name("deflate", &c));
    EXPECT_EQ(http_coding_name(HTTP_CODING_ZSTD), "zstd");
    EXPECT_EQ(http_coding_suffix(HTTP_CODING_GZIP), ".gz");
    EXPECT_EQ(http_coding_suffix(HTTP_CODING_IDENTITY), "");
}

}  // namespace

namespace {

TEST(HttpCoding, CompressibleMediaTypes) {
    const struct {
        const char *type, *extra;
        bool yes;
    } cases[] = {
        {"text/html; charset=utf-8", "", true},
        {"TEXT/CSS", "", true},
        {"application/json", "", true},
        {"application/manifest+json", "", true},
        {"application/atom+xml", "", true},
        {"application/javascript", "", true},
        {"text/javascript", "", true},
        {"application/xml", "", true},
        {"image/svg+xml", "", true},
        {"application/wasm", "", true},
        {"image/png", "", false},
        {"application/octet-stream", "", false},
        {"application/gzip", "", false},
        {"+json", "", false},
        {"", "", false},
        {"application/octet-stream", "font/ttf, application/octet-stream", true},
        {"font/ttf", "font/*", true},
        {"font/ttf", "image/*", false},
        {"application/pdf", "application/pdf;q=1 text/x", true},
        {"application/pdfx", "application/pdf", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " / " + c.extra);
        EXPECT_EQ(http_coding_compressible(c.type, c.extra), c.yes);
    }
}

}  // namespace
