// The encoders (each coding's output decodes to its input after every
// flush, also in small output buffers and after reuse) and the compressing
// answer filter in a filter chain: which answers it leaves alone, the head
// of those it compresses (Content-Encoding, no length, Vary, weak ETag),
// and the bytes the sink gets.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "compress/encoder.h"
#include "compress/filter.h"
#include "decode.h"
#include "http/message.h"

using tarvel_test::Decoder;

namespace {

// The encoder test runs its whole sequence once for each of these. Identity has no place here, as
// Decoder takes whatever is neither gzip nor br for zstd.
constexpr http_coding_t kCodings[] = {HTTP_CODING_GZIP, HTTP_CODING_BR, HTTP_CODING_ZSTD};

// Builds JSON-like text with many repeats, which compresses well, from a fixed seed. The output of
// mt19937 is set by the C++ standard, so the same n and seed give the same bytes on every run. The
// 13 in the loop must match the number of words.
std::string sample_text(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    const char *words[] = {"{\"id\":", "\"name\":", "\"item\"", ",", "}", "[", "]", "alpha",
                           "beta", " ", "\n", "data: ", "0123456789"};
    std::string s;
    while (s.size() < n) {
        s += words[rng() % 13];
        if (rng() % 7 == 0) s += static_cast<char>(rng() % 256);  // some noise
    }
    // The last word can run past n, so the text is cut to exactly n bytes.
    s.resize(n);
    return s;
}

// Runs one piece through an encoder with an output buffer of out_cap bytes.
bool run(compress_encoder_t *e, std::string_view in, bool flush, bool end, size_t out_cap,
         std::string *coded) {
    std::vector<char> out(out_cap);
    for (;;) {
        // Both counts start at zero for every call, as they tell what this call alone took and
        // wrote. The coded bytes are saved and the used input dropped before the next round, which
        // can then write over out from its start.
        size_t used = 0, produced = 0;
        const int r = compress_encoder_run(e, in.data(), in.size(), flush, end, out.data(),
                                           out.size(), &used, &produced);
        if (r < 0) return false;
        coded->append(out.data(), produced);
        in.remove_prefix(used);
        // A result of 1 ends the piece, and input left over at that point counts as a failure. Any
        // other result that is not negative means another round with an empty output buffer.
        if (r == 1) return in.empty();
    }
}

TEST(CompressEncoder, EveryFlushDecodesToTheInputSoFar) {
    const std::string input = sample_text(200000, 7);
    for (const http_coding_t c : kCodings) {
        SCOPED_TRACE(std::string(http_coding_name(c)));
        compress_encoder_t *e = compress_encoder_take(c, compress_default_level(c));
        ASSERT_NE(e, nullptr);
        // The second stream runs on the same encoder, reset by the thread's spares.
        for (int stream = 0; stream < 2; stream++) {
            // Seeds 11 and 12 cut the same input at different places in the two streams.
            std::mt19937 rng(11 + stream);
            Decoder d(c);
            std::string coded, decoded;
            size_t at = 0;
            while (at < input.size()) {
                // Pieces are 1 to 16384 bytes long, so the 200000 bytes take at least 13 flushes.
                // The output buffer below is 1 to 3000 bytes, often far smaller than the piece.
                const size_t n = std::min<size_t>(input.size() - at, 1 + rng() % 16384);
                // Marks where the new coded bytes begin, as the decoder keeps its state and must
                // get each byte once.
                const size_t before = coded.size();
                ASSERT_TRUE(run(e, std::string_view(input).substr(at, n), true, false,
                                1 + rng() % 3000, &coded));
                at += n;
                ASSERT_TRUE(d.feed(std::string_view(coded).substr(before), &decoded));
                // The exact size is the point of the test: after each flush the decoder must have
                // all the input so far, with nothing held back in the encoder.
                ASSERT_EQ(decoded.size(), at) << "a flushed piece is not decodable yet";
            }
            // A flush with nothing new writes nothing.
            const size_t before = coded.size();
            ASSERT_TRUE(run(e, "", true, false, 64, &coded));
            EXPECT_EQ(coded.size(), before);
            // Ends the stream through a 7-byte buffer, so that closing bytes which do not fit must
            // come out over several calls.
            ASSERT_TRUE(run(e, "", false, true, 7, &coded));
            // The empty flush added nothing, so the bytes from before onwards are just those of
            // the end.
            ASSERT_TRUE(d.feed(std::string_view(coded).substr(before), &decoded));
            EXPECT_TRUE(d.ended());
            EXPECT_EQ(decoded, input);
            RecordProperty(std::string("memory_") + std::string(http_coding_name(c)),
                           std::to_string(compress_encoder_memory(e)));
            std::printf("%s level %d: %zu bytes of encoder memory, %zu -> %zu bytes\n",
                        std::string(http_coding_name(c)).c_str(), compress_encoder_level(e),
                        compress_encoder_memory(e), input.size(), coded.size());
            compress_encoder_give(e);
            // Taking the same coding and level right after giving the encoder back is what lets
            // the next round meet a used one. The last round also takes one, which codes nothing
            // and is freed after the loop.
            e = compress_encoder_take(c, compress_default_level(c));
            ASSERT_NE(e, nullptr);
        }
        compress_encoder_free(e);
    }
}

// ---- the filter in a chain, over a sink that keeps what it gets ----

struct Kept {
    int status = 0;
    // Starts at -2, which no test expects, so a head that never reached the sink shows up. -1
    // stands for an unknown length.
    int64_t length = -2;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    bool ended = false;
    bool streamed = true;  // after each piece and the flush behind it, the body so far decodes

    // Gives the first field whose name matches in exact case. A missing field and an empty one
    // both give "", so tests for absence use has().
    std::string field(std::string_view name) const {
        for (const auto &f : fields)
            if (f.first == name) return f.second;
        return "";
    }
    bool has(std::string_view name) const {
        for (const auto &f : fields)
            if (f.first == name) return true;
        return false;
    }
};

Kept *kept(void *ctx) { return static_cast<Kept *>(ctx); }
int k_interim(void *, const http_answer_head_t *) { return 0; }
// Copies names and values into strings, because Kept is read after pass() has dropped the chain
// and the field array. Fields from an earlier head are cleared, while body bytes are added to what
// is there.
ssize_t k_head(void *ctx, const http_answer_head_t *h, const char *body, size_t len) {
    Kept *k = kept(ctx);
    k->status = h->status;
    k->length = h->length;
    k->fields.clear();
    for (int i = 0; i < h->fields.count; i++)
        k->fields.emplace_back(std::string(h->fields.items[i].name),
                               std::string(h->fields.items[i].value));
    k->body.append(body, len);
    return static_cast<ssize_t>(len);
}
// Takes all it is offered, so a short count seen by pass() does not start in this sink.
ssize_t k_body(void *ctx, const char *p, size_t n) {
    kept(ctx)->body.append(p, n);
    return static_cast<ssize_t>(n);
}
int k_end(void *ctx, const http_fields_t *) {
    kept(ctx)->ended = true;
    return 0;
}
int k_flush(void *) { return 0; }
uint32_t k_mode(const void *) { return HTTP_SINK_KEEP | HTTP_SINK_CHUNKS; }
void k_sent(const void *, int64_t *b, int64_t *h) { *b = *h = 0; }
// The entries are matched by position, so their order must follow the members of http_sink_ops_t.
constexpr http_sink_ops_t kKeptOps = {k_interim, k_head, k_body, nullptr, k_end,
                                      k_flush,   k_mode, k_sent, nullptr, nullptr};

// The defaults describe an answer that gets compressed if it is long enough and the client accepts
// a coding: 200, JSON, known length, with a body. Each case changes only what it is about.
struct Answer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> fields = {
        {"Content-Type", "application/json"}};
    bool has_length = true;
    bool body = true;
};

// Sends an answer with body through a chain with the compressing filter
// for a request with this Accept-Encoding; pieces: the body calls.
Kept pass(const compress_settings_t &s, const Answer &a, std::string_view accept,
          const std::vector<std::string> &pieces, bool no_coding = false, uint32_t codings = 0) {
    Kept k;
    http_filter_chain_t chain;
    // The chain keeps a pointer to k through the sink, so k must outlive all calls on the chain.
    // Calls go in at http_filter_sink(), pass the filter and land in k.
    http_filter_chain_init(&chain, http_sink_t{&kKeptOps, &k});
    compress_filter_t cf;
    http_accept_codings_t acc;
    http_accept_codings_init(&acc);
    // An empty accept adds nothing, which stands for a request without the Accept-Encoding field.
    if (!accept.empty()) http_accept_codings_add(&acc, accept);
    http_filter_chain_add(&chain, compress_filter_request(&cf, &s, codings, &acc, no_coding));
    const http_sink_t sink = http_filter_sink(&chain);
    std::vector<http_field_t> items;
    for (const auto &f : a.fields) items.push_back({f.first, f.second});
    // Leaves 8 free places behind the fields in use, for those a filter adds. The default answer
    // has 1 field in an array of 9. The resize must come before items.data() is taken, as it can
    // move the array.
    items.resize(items.size() + 8);
    http_answer_head_t h{};
    h.status = a.status;
    h.fields = http_fields_t{items.data(), static_cast<int>(a.fields.size()),
                             static_cast<int>(items.size())};
    size_t total = 0;
    for (const auto &p : pieces) total += p.size();
    h.length = a.has_length ? static_cast<int64_t>(total) : -1;
    h.body = a.body;
    EXPECT_GE(sink.ops->head(sink.ctx, &h, nullptr, 0), 0);
    http_coding_t coding = HTTP_CODING_IDENTITY;
    http_coding_from_name(k.field("Content-Encoding"), &coding);
    std::unique_ptr<Decoder> d;
    // A Content-Encoding alone does not prove that the filter did the coding. The case with the
    // field already set sends plain sample text under it and keeps its length, and decoding that
    // as gzip would fail.
    if (coding != HTTP_CODING_IDENTITY && k.length == -1) d = std::make_unique<Decoder>(coding);
    std::string sent, decoded;
    size_t fed = 0;
    for (const auto &p : pieces) {
        for (size_t at = 0; at < p.size();) {
            // The filter may take less than it is offered, so the loop goes on from the first byte
            // not taken. An empty piece makes no body call but is still flushed.
            const ssize_t n = sink.ops->body(sink.ctx, p.data() + at, p.size() - at);
            EXPECT_GT(n, 0);
            // Without this a result of 0 would repeat the same call for ever.
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        // As the relay does before it waits for more of the body.
        cf.flush = true;
        EXPECT_EQ(sink.ops->flush(sink.ctx), 0);
        sent += p;
        if (d) {
            // Feeds only the bytes that reached the sink since the last flush.
            EXPECT_TRUE(d->feed(std::string_view(k.body).substr(fed), &decoded));
            fed = k.body.size();
            // Once false it stays false, so one late piece is enough to fail. Without a decoder it
            // stays true and proves nothing.
            k.streamed = k.streamed && decoded == sent;
        }
    }
    // The end must pass through the filter before its release, since the last coded bytes are
    // written only then.
    EXPECT_EQ(sink.ops->end(sink.ctx, nullptr), 0);
    compress_filter_release(&cf);
    http_filter_chain_free(&chain);
    return k;
}

compress_settings_t settings_on() {
    compress_settings_t s;
    compress_settings_default(&s);
    s.on = true;
    return s;
}

// Decodes a whole body in one go and also requires the stream's own end, so a body cut short fails
// even if all its text came out.
std::string decode_all(http_coding_t c, const std::string &coded) {
    Decoder d(c);
    std::string out;
    EXPECT_TRUE(d.feed(coded, &out));
    EXPECT_TRUE(d.ended());
    return out;
}

TEST(CompressFilter, AnswersThatStayAsTheyAre) {
    const compress_settings_t s = settings_on();
    const std::string body = sample_text(5000, 3);
    struct Case {
        const char *what;
        Answer a;
        const char *accept;
        bool no_coding;  // HEAD, a Range, a tunnel
        // True where the answer itself could be compressed and only the request stands in the way.
        // Another client could get a coded form of it, so caches must still be told.
        bool vary;       // still gets Vary: Accept-Encoding
        size_t len;      // of the body
    };
    Answer coded;
    coded.fields.push_back({"Content-Encoding", "gzip"});
    Answer no_content;
    no_content.status = 204;
    no_content.body = false;
    Answer partial;
    partial.status = 206;
    partial.fields.push_back({"Content-Range", "bytes 0-99/5000"});
    Answer no_transform;
    // The odd capitals and the directive in second place check that the value is searched as a
    // list, without regard to case.
    no_transform.fields.push_back({"Cache-Control", "public, No-Transform"});
    Answer png;
    png.fields = {{"Content-Type", "image/png"}};
    Answer untyped;
    untyped.fields = {};
    Answer interim_like;
    interim_like.status = 101;
    const Case cases[] = {
        {"Content-Encoding already", coded, "gzip, br", false, false, body.size()},
        {"204", no_content, "gzip", false, false, 0},
        {"206", partial, "gzip", false, false, 100},
        {"no-transform", no_transform, "gzip", false, false, body.size()},
        {"image/png", png, "gzip", false, false, body.size()},
        {"no Content-Type", untyped, "gzip", false, false, body.size()},
        {"101", interim_like, "gzip", false, false, body.size()},
        {"shorter than the minimum", Answer{}, "gzip", false, false, 1023},
        {"the client accepts none", Answer{}, "", false, true, body.size()},
        {"gzip;q=0 and identity", Answer{}, "gzip;q=0, br;q=0, zstd;q=0", false, true,
         body.size()},
        {"HEAD, Range or a tunnel", Answer{}, "gzip", true, true, body.size()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string b = body.substr(0, c.len);
        // Sent in two halves, 511 and 512 bytes for the 1023-byte case, so the full size is known
        // at the start only from the length in the head.
        const Kept k = pass(s, c.a, c.accept, {b.substr(0, b.size() / 2), b.substr(b.size() / 2)},
                            c.no_coding);
        EXPECT_EQ(k.body, c.a.body ? b : "");
        EXPECT_EQ(k.length, static_cast<int64_t>(c.len));
        // The size check guards the index: the untyped answer has no fields and the PNG one has a
        // single field. The 206 has a second field, but its name is Content-Range, so "" is
        // expected.
        EXPECT_EQ(k.field("Content-Encoding"), c.a.fields.size() > 1 &&
                                                       c.a.fields[1].first == "Content-Encoding"
                                                   ? "gzip"
                                                   : "");
        EXPECT_EQ(k.has("Vary"), c.vary);
        EXPECT_TRUE(k.ended);
    }
    // A 304 keeps its fields but for a weak ETag where a coding was accepted.
    Answer nm;
    nm.status = 304;
    nm.body = false;
    nm.fields = {{"ETag", "\"v1\""}};
    // A client that accepts gzip would have got the weak form of the tag with the compressed 200,
    // so the 304 has to name the same one.
    EXPECT_EQ(pass(s, nm, "gzip", {}).field("ETag"), "W/\"v1\"");
    EXPECT_EQ(pass(s, nm, "", {}).field("ETag"), "\"v1\"");
}

TEST(CompressFilter, TheChosenCodingAndTheHeadOfACompressedAnswer) {
    const compress_settings_t s = settings_on();
    const std::string body = sample_text(60000, 5);
    const uint32_t gzip_only = http_coding_bit(HTTP_CODING_GZIP);
    struct Case {
        const char *accept;
        uint32_t route;  // 0: every configured coding
        http_coding_t want;
    } cases[] = {
        {"gzip", 0, HTTP_CODING_GZIP},
        {"gzip, deflate, br", 0, HTTP_CODING_BR},
        {"br;q=0.5, gzip", 0, HTTP_CODING_GZIP},
        {"zstd, gzip", 0, HTTP_CODING_ZSTD},
        {"*", 0, HTTP_CODING_BR},
        {"gzip, br, zstd", gzip_only, HTTP_CODING_GZIP},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.accept);
        Answer a;
        a.fields = {{"Content-Type", "text/html; charset=utf-8"},
                    {"ETag", "\"abc\""},
                    {"Vary", "Origin"},
                    {"Accept-Ranges", "bytes"}};
        std::vector<std::string> pieces;
        // Cuts 60000 bytes into 9 pieces, eight of 7000 and a last one of 4000, each followed by a
        // flush in pass().
        for (size_t at = 0; at < body.size(); at += 7000) pieces.push_back(body.substr(at, 7000));
        const Kept k = pass(s, a, c.accept, pieces, false, c.route);
        EXPECT_EQ(k.field("Content-Encoding"), http_coding_name(c.want));
        // The coded size is not known when the head goes out, so the plain length must not be sent
        // on.
        EXPECT_EQ(k.length, -1);
        EXPECT_EQ(k.field("ETag"), "W/\"abc\"");
        EXPECT_EQ(k.field("Vary"), "Origin, Accept-Encoding");
        // Byte ranges would count in the plain body, not in the coded bytes this client gets.
        EXPECT_FALSE(k.has("Accept-Ranges"));
        EXPECT_LT(k.body.size(), body.size());
        EXPECT_TRUE(k.streamed);
        EXPECT_EQ(decode_all(c.want, k.body), body);
    }
    // Weak tags stay, Vary with the field already (or *) stays, unknown
    // lengths and the configured types are compressed.
    compress_settings_t extra = s;
    // Works on a copy, so the shared settings stay as they are. An entry counts only together with
    // type_count.
    std::snprintf(extra.types[0], sizeof extra.types[0], "font/*");
    extra.type_count = 1;
    Answer a;
    // With no length in the head the filter cannot tell that the body is short, so even the 4
    // bytes of "tiny" are compressed.
    a.has_length = false;
    a.fields = {{"Content-Type", "font/woff"}, {"ETag", "W/\"w\""}, {"Vary", "accept-encoding"}};
    const Kept k = pass(extra, a, "gzip", {"tiny"});
    EXPECT_EQ(k.field("Content-Encoding"), "gzip");
    EXPECT_EQ(k.field("ETag"), "W/\"w\"");
    EXPECT_EQ(k.field("Vary"), "accept-encoding");
    EXPECT_EQ(decode_all(HTTP_CODING_GZIP, k.body), "tiny");
}

TEST(CompressFilter, CompressibleTypes) {
    const compress_settings_t s = settings_on();
    // These cover capitals, a parameter after the type, and the +json and +xml endings, all under
    // the default settings.
    for (const char *t : {"text/plain", "TEXT/HTML;charset=utf-8", "application/json",
                          "application/problem+json", "application/javascript",
                          "text/javascript", "application/xml", "application/atom+xml",
                          "image/svg+xml", "application/wasm", "text/event-stream"})
        EXPECT_TRUE(compress_type_ok(&s, t)) << t;
    for (const char *t : {"image/png", "application/octet-stream", "video/mp4", "json", "",
                          "application/zip", "font/woff2"})
        EXPECT_FALSE(compress_type_ok(&s, t)) << t;
}

}  // namespace
