// A record parsed into again and again with the entries that clear only what
// the last parse wrote must equal, byte for byte, the record the whole
// clearing and the same parse leave, with the same result, for any sequence
// of requests and whatever callers may do to the record in between.
//
// The input is a sequence of steps separated by "\n--\n"; a step's first
// byte says what it is, the rest is its text:
//   0-2  parse the text as a request head
//   3    make the record of the text as fields (the first line
//        "method target version", then "name:value" lines)
//   4    attach a body and free it, set keep_alive and content_length
//   5    cut the path in place to as many bytes as the text has
//   6    write the text over the fields cleared whole each time (not the
//        path, the header slots, content_type)
//   7    write the text anywhere in the record, then forget the extent
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "http/http.h"
#include "http/message.h"

namespace {

struct Pair {
    http_request_t reused;
    http_request_t whole;
    http_request_extent_t extent;
};

void check_same(const Pair &p) {
    if (memcmp(&p.reused, &p.whole, sizeof p.reused) != 0) abort();
}

void parse(Pair &p, std::string_view text) {
    const int a = http_parse_request_any_into(text.data(), text.size(), &p.reused, &p.extent);
    const int b = http_parse_request_any(text.data(), text.size(), &p.whole);
    if (a != b) abort();
    check_same(p);
}

void from_fields(Pair &p, std::string_view text) {
    http_field_t items[HTTP_FIELDS_MAX];
    int count = 0;
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    std::string_view rest = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
    while (!rest.empty() && count < HTTP_FIELDS_MAX) {
        const size_t e = rest.find('\n');
        const std::string_view l = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 1);
        const size_t colon = l.find(':');
        items[count++] = {l.substr(0, colon), colon == std::string_view::npos
                                                  ? std::string_view{}
                                                  : l.substr(colon + 1)};
    }
    const size_t a = line.find(' ');
    const std::string_view method = line.substr(0, a);
    line = a == std::string_view::npos ? std::string_view{} : line.substr(a + 1);
    const size_t b = line.find(' ');
    const std::string_view target = line.substr(0, b);
    const std::string_view version =
        b == std::string_view::npos ? std::string_view{} : line.substr(b + 1);
    http_fields_t f{items, count, HTTP_FIELDS_MAX};
    const int x = http_request_from_fields_into(method, target, version, &f, &p.reused, &p.extent);
    const int y = http_request_from_fields(method, target, version, &f, &p.whole);
    if (x != y) abort();
    check_same(p);
}

// The record's fixed fields, outside its texts and header slots.
struct Span {
    size_t from, to;
};
constexpr size_t k_headers_end =
    offsetof(http_request_t, headers) + sizeof(http_request_t::headers);
constexpr Span k_fixed[] = {
    {0, offsetof(http_request_t, path)},
    {offsetof(http_request_t, version), offsetof(http_request_t, headers)},
    {k_headers_end, offsetof(http_request_t, content_type)},
};

void write_over(Pair &p, size_t at, std::string_view text) {
    uint8_t *r = reinterpret_cast<uint8_t *>(&p.reused);
    uint8_t *w = reinterpret_cast<uint8_t *>(&p.whole);
    for (size_t i = 0; i < text.size(); ++i) {
        r[(at + i) % sizeof p.reused] = static_cast<uint8_t>(text[i]);
        w[(at + i) % sizeof p.whole] = static_cast<uint8_t>(text[i]);
    }
}

void step(Pair &p, std::string_view s) {
    if (s.empty()) return;
    const unsigned op = static_cast<unsigned char>(s[0]) % 8;
    const std::string_view text = s.substr(1);
    switch (op) {
        case 0:
        case 1:
        case 2:
            parse(p, text);
            return;
        case 3:
            from_fields(p, text);
            return;
        case 4:
            for (http_request_t *r : {&p.reused, &p.whole}) {
                r->body = static_cast<char *>(malloc(text.size() + 1));
                if (r->body == nullptr) abort();
                memcpy(r->body, text.data(), text.size());
                r->body[text.size()] = '\0';
                r->body_len = text.size();
                r->content_length = static_cast<int64_t>(text.size());
                r->keep_alive = text.size() % 2 == 0;
                http_request_free(r);
            }
            return;
        case 5:
            for (http_request_t *r : {&p.reused, &p.whole}) {
                if (text.size() < strnlen(r->path, sizeof r->path)) r->path[text.size()] = '\0';
            }
            return;
        case 6: {
            // Not the body pointer: nothing would free what it then names.
            const Span sp = k_fixed[text.size() % 3];
            uint8_t *r = reinterpret_cast<uint8_t *>(&p.reused);
            uint8_t *w = reinterpret_cast<uint8_t *>(&p.whole);
            for (size_t i = 0; i < text.size() && sp.from + i < sp.to; ++i) {
                const size_t at = sp.from + i;
                if (at >= offsetof(http_request_t, body) &&
                    at < offsetof(http_request_t, body) + sizeof(char *))
                    continue;
                r[at] = w[at] = static_cast<uint8_t>(text[i]);
            }
            return;
        }
        default: {
            size_t at = 0;
            for (char c : text.substr(0, 4)) at = at * 256 + static_cast<unsigned char>(c);
            write_over(p, at, text.size() > 4 ? text.substr(4) : text);
            // The body pointer may now name anything: it is dropped, not freed.
            p.reused.body = p.whole.body = nullptr;
            p.extent = http_request_extent_t{};
            return;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static auto p = std::make_unique<Pair>();
    // Leftovers of some other use, the same in both.
    memset(static_cast<void *>(&p->reused), 0xa5, sizeof p->reused);
    memset(static_cast<void *>(&p->whole), 0xa5, sizeof p->whole);
    p->extent = http_request_extent_t{};

    std::string_view in(reinterpret_cast<const char *>(data), size);
    constexpr std::string_view k_sep = "\n--\n";
    while (!in.empty()) {
        const size_t e = in.find(k_sep);
        step(*p, in.substr(0, e));
        in = e == std::string_view::npos ? std::string_view{} : in.substr(e + k_sep.size());
    }
    return 0;
}
