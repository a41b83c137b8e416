// A backend's answer on its way to the client's sink: the head parsed into
// fields, the proxy's filters (hop-by-hop fields, locations, the route's
// answer lines, the TLS line), and the chain's own rules (a filter that
// declines costs nothing more; one that changes the body's length makes it
// unknown).
#include "proxy/answer_out.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/framing.h"
#include "proxy/proxy.h"

namespace {

// A sink that records what it is given; room bounds each body call.
struct Recorder {
    // The capabilities the sink reports through get_mode(). Relay::give() reads HTTP_SINK_CHUNKS
    // from them to choose whether a chunked body keeps its coding, so a test changes this before
    // the head is given.
    uint32_t mode = HTTP_SINK_KEEP | HTTP_SINK_SPLICE | HTTP_SINK_CHUNKS;
    size_t room = SIZE_MAX;
    int status = 0;
    // Starts at -2 because -1 already means a body of unknown length, so a head that never arrived
    // cannot pass for one.
    int64_t length = -2;
    bool body_flag = false;
    std::vector<std::pair<std::string, std::string>> fields, trailers;
    std::vector<int> interims;
    std::string body;
    int ends = 0;

    // get_mode() gets its context as const while the other callbacks get it mutable; the cast lets
    // one helper serve both. It holds because sink() hands out a non-const Recorder.
    static Recorder &of(const void *ctx) { return *static_cast<Recorder *>(const_cast<void *>(ctx)); }
    static int interim(void *ctx, const http_answer_head_t *h) {
        of(ctx).interims.push_back(h->status);
        return 0;
    }
    // Returns how many of the body bytes given along with the head were taken. The head is already
    // recorded if put() then answers HTTP_SINK_WAIT. Fields are cleared first, so a second head
    // would replace the first, not add to it.
    static ssize_t head(void *ctx, const http_answer_head_t *h, const char *b, size_t n) {
        Recorder &r = of(ctx);
        r.status = h->status;
        r.length = h->length;
        r.body_flag = h->body;
        r.fields.clear();
        for (int i = 0; i < h->fields.count; i++)
            r.fields.emplace_back(h->fields.items[i].name, h->fields.items[i].value);
        return n > 0 ? put(ctx, b, n) : 0;
    }
    static ssize_t put(void *ctx, const char *p, size_t n) {
        Recorder &r = of(ctx);
        const size_t k = std::min(n, r.room);
        // An empty input lands here as well as a lack of room, which is why head() calls put()
        // only when n > 0.
        if (k == 0) return HTTP_SINK_WAIT;
        r.body.append(p, k);
        return static_cast<ssize_t>(k);
    }
    static int end(void *ctx, const http_fields_t *t) {
        Recorder &r = of(ctx);
        r.ends++;
        // The trailer list may be null, as when the filter chain test ends its answer without one;
        // the loop then runs zero times.
        for (int i = 0; t && i < t->count; i++)
            r.trailers.emplace_back(t->items[i].name, t->items[i].value);
        return 0;
    }
    static int flush(void *) { return 0; }
    static uint32_t get_mode(const void *ctx) { return of(ctx).mode; }
    static void sent(const void *, int64_t *b, int64_t *h) { *b = *h = 0; }
    // The entries are matched by position, so their order has to follow the members of
    // http_sink_ops_t.
    static constexpr http_sink_ops_t kOps = {interim, head, put, nullptr, end, flush,
                                             get_mode, sent, nullptr, nullptr};
    // The sink carries a bare pointer to this recorder, which must therefore stay in place and
    // outlive whatever holds the sink. The tests declare it before the relay or chain for that
    // reason.
    http_sink_t sink() { return http_sink_t{&kOps, this}; }
    std::string field(const std::string &name) const {
        std::string all;
        for (const auto &f : fields) {
            if (strcasecmp(f.first.c_str(), name.c_str()) != 0) continue;
            if (!all.empty()) all += "|";
            all += f.second;
        }
        return all;
    }
};

// Owns a configuration with a single rule and its backend. Relay points into it, at rules[0] and
// backends[0], so it has to live as long as an answer is being rewritten.
struct Rule {
    std::unique_ptr<proxy_config_t> cfg = std::make_unique<proxy_config_t>();
    Rule(const char *prefix, const char *url) {
        proxy_init(cfg.get());
        EXPECT_EQ(proxy_add_rule(cfg.get(), prefix, url, 0, 1, nullptr), 1);
    }
    // Runs before the unique_ptr releases the memory, so the configuration's contents are torn
    // down while its storage still exists.
    ~Rule() { proxy_config_destroy(cfg.get()); }
};

// The answer out record for one answer head, given to its sink.
struct Relay {
    std::unique_ptr<proxy_answer_out_t> o = std::make_unique<proxy_answer_out_t>();
    Rule rule{"/api/", "http://127.0.0.1:9/app"};
    proxy_route_opts_t ro{};
    http_framing_t fr{};
    Relay(Recorder &rec, std::string_view tls_line) {
        proxy_answer_out_begin(o.get(), rec.sink(), tls_line);
    }
    // The record is freed in the destructor's body, before the members go, so the rule and route
    // options its rewrite settings point to still exist at that moment.
    ~Relay() { proxy_answer_out_free(o.get()); }
    // Feeds head, then gives it (and body) to the chain: what head() returned.
    ssize_t give(const std::string &head, const std::string &body = "") {
        http_framing_init(&fr, false);
        // The framing parser is only wanted for the head here; body bytes reach the sink through
        // give()'s second argument instead.
        fr.stop_after_head = true;
        http_framing_feed(&fr, head.data(), head.size());
        EXPECT_TRUE(fr.head_ended && !fr.error) << head;
        // Rewrite settings start empty for each head, then get everything the filters need: the
        // backend and rule to map locations, the host the client asked for, and the route's own
        // answer lines.
        o->rw = proxy_answer_rewrite_t{};
        o->rw.backend = &rule.cfg->rules[0].backends[0];
        o->rw.rule = &rule.cfg->rules[0];
        o->rw.client_host = "gw.example";
        o->rw.route = &ro;
        const bool raw = (o->out.ops->mode(o->out.ctx) & HTTP_SINK_CHUNKS) != 0;
        // A head that fails to parse gives -9, which the callers notice because they require 0 or
        // at least 0.
        if (!proxy_answer_out_parse(o.get(), head.data(), head.size(), &fr, raw)) return -9;
        // 101 is below 200 but final, so it goes on to head(); 103, for example, goes to
        // interim(), and any body argument is then left out.
        if (fr.status < 200 && fr.status != 101)
            return o->out.ops->interim(o->out.ctx, &o->head);
        return o->out.ops->head(o->out.ctx, &o->head, body.data(), body.size());
    }
};

// Fields are compared as a whole list, so order, spelling and letter case of the names count.
// Content-Length never appears among the expected fields: it is seen only through the length,
// which is -1 for the chunked answer.
TEST(AnswerOut, ProxyFiltersRewriteTheHeadAsFields) {
    struct Case {
        const char *name;
        const char *head;
        const char *tls_line;
        const char *route_line;  // the route's answer_header=, or ""
        std::vector<std::pair<std::string, std::string>> want;
        int64_t length;
    };
    const Case cases[] = {
        {"hop-by-hop fields and those Connection names go",
         "HTTP/1.1 200 OK\r\nConnection: close, X-Private\r\nX-Private: 1\r\nKeep-Alive: t=5\r\n"
         "Proxy-Connection: x\r\nTE: trailers\r\nUpgrade: h2c\r\nContent-Length: 2\r\n"
         "X-Ok: y\r\n\r\n",
         "", "", {{"X-Ok", "y"}}, 2},
        {"the TLS line is added once",
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "Strict-Transport-Security: max-age=1\r\n",
         "", {{"Strict-Transport-Security", "max-age=1"}}, 0},
        {"not where the backend says it itself",
         "HTTP/1.1 200 OK\r\nstrict-transport-security: max-age=9\r\nContent-Length: 0\r\n\r\n",
         "Strict-Transport-Security: max-age=1\r\n", "",
         {{"strict-transport-security", "max-age=9"}}, 0},
        {"nor where the route says it",
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "Strict-Transport-Security: max-age=1\r\n",
         "Strict-Transport-Security: max-age=2\r\n",
         {{"Strict-Transport-Security", "max-age=2"}}, 0},
        {"the route's line replaces the backend's of its name",
         "HTTP/1.1 200 OK\r\nx-frame-options: SAMEORIGIN\r\nX-Ok: y\r\nX-Frame-Options: ALLOW\r\n"
         "Content-Length: 0\r\n\r\n",
         "", "X-Frame-Options: DENY\r\n", {{"X-Ok", "y"}, {"X-Frame-Options", "DENY"}}, 0},
        {"a location at the backend becomes the gateway's",
         "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:9/app/next?a=1\r\n"
         "Content-Location: /elsewhere\r\nContent-Length: 0\r\n\r\n",
         "", "",
         {{"Location", "http://gw.example/api/next?a=1"}, {"Content-Location", "/elsewhere"}}, 0},
        {"a chunked body passes in its coding",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "", "",
         {{"Transfer-Encoding", "chunked"}}, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Recorder rec;
        Relay relay(rec, c.tls_line);
        if (*c.route_line) {
            std::strcpy(relay.ro.answer_lines[0], c.route_line);
            // The count is what makes the line above take effect; cases with an empty route_line
            // leave it at 0.
            relay.ro.answer_count = 1;
        }
        ASSERT_GE(relay.give(c.head), 0);
        EXPECT_EQ(rec.fields, c.want);
        EXPECT_EQ(rec.length, c.length);
    }
}

TEST(AnswerOut, InterimHeadsGetNeitherRouteLinesNorTheTlsLine) {
    Recorder rec;
    Relay relay(rec, "Strict-Transport-Security: max-age=1\r\n");
    std::strcpy(relay.ro.answer_lines[0], "X-Frame-Options: DENY\r\n");
    relay.ro.answer_count = 1;
    ASSERT_EQ(relay.give("HTTP/1.1 103 Early Hints\r\nLink: </a>\r\nConnection: x\r\n\r\n"), 0);
    EXPECT_EQ(rec.interims, std::vector<int>{103});
    EXPECT_EQ(rec.status, 0);  // no final head yet
}

TEST(AnswerOut, ChunkedBodyToASinkThatFramesItselfLosesItsCodingButKeepsTheTrailer) {
    Recorder rec;
    rec.mode = HTTP_SINK_KEEP;  // an HTTP/2 stream: no chunks
    Relay relay(rec, "");
    ASSERT_EQ(relay.give("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"), 0);
    // The same head keeps its Transfer-Encoding in the table above, where the recorder offers
    // HTTP_SINK_CHUNKS. Without that bit the field goes, while the length stays unknown.
    EXPECT_TRUE(rec.fields.empty());
    EXPECT_EQ(rec.length, -1);
    // What the relay keeps of the chunk syntax between the data.
    proxy_answer_out_tail(relay.o.get(), "5\r\n", 3, false);
    // The last argument tells body data (true) from the chunk syntax around it (false).
    proxy_answer_out_tail(relay.o.get(), "hello", 5, true);
    proxy_answer_out_tail(relay.o.get(), "\r\n0\r\nX-Sum: 7\r\nConnection: x\r\n\r\n", 33, false);
    const http_fields_t *t = proxy_answer_out_trailers(relay.o.get());
    ASSERT_NE(t, nullptr);
    // The Connection line is dropped from the trailer as it is from a head, leaving X-Sum alone.
    ASSERT_EQ(t->count, 1);
    EXPECT_EQ(t->items[0].name, "X-Sum");
    EXPECT_EQ(t->items[0].value, "7");
}

// Filters of the chain itself: one that declines at the head is never
// called for the body; one that sees it may change it (and its length).
struct Counting {
    int heads = 0, bodies = 0;
    bool decline;
    http_answer_filter_t f;
    // f stores this object's address as its context, so a Counting must not be copied or moved
    // once built.
    explicit Counting(bool d) : decline(d), f{this, head, body} {}
    static int head(void *ctx, http_answer_head_t *h, http_filter_space_t *) {
        Counting &c = *static_cast<Counting *>(ctx);
        c.heads++;
        if (c.decline) return HTTP_FILTER_DECLINE;
        // The added "!" makes the body one byte longer than announced, so the old length can no
        // longer stand.
        h->length = -1;  // the body changes
        return HTTP_FILTER_ON;
    }
    // Upper case, and a "!" at the end.
    static int body(void *ctx, const char *in, size_t n, bool last, char *out, size_t cap,
                    size_t *used, size_t *produced) {
        Counting &c = *static_cast<Counting *>(ctx);
        c.bodies++;
        // Bounded by the input and by the room in out; used and produced report this count, so the
        // caller knows which input is still to be offered.
        const size_t k = std::min(n, cap);
        for (size_t i = 0; i < k; i++) out[i] = static_cast<char>(std::toupper(in[i]));
        *used = k;
        *produced = k;
        // k < cap implies k == n, so the mark can only follow the very last input byte. It raises
        // produced but not used, as no input stands behind it.
        if (last && k < cap) out[(*produced)++] = '!';
        return 0;
    }
};

TEST(FilterChain, DecliningFilterCostsNothingFurtherAndABodyFilterReframes) {
    for (const bool decline : {true, false}) {
        SCOPED_TRACE(decline ? "declines" : "sees the body");
        Recorder rec;
        rec.room = 3;  // the sink takes little at a time
        auto chain = std::make_unique<http_filter_chain_t>();
        http_filter_chain_init(chain.get(), rec.sink());
        Counting f(decline);
        ASSERT_TRUE(http_filter_chain_add(chain.get(), &f.f));
        const http_sink_t s = http_filter_sink(chain.get());
        http_field_t items[1] = {{"X-A", "1"}};
        // The length of 5 is a marker to follow: it must reach the recorder unchanged when the
        // filter declines, and as -1 when the filter stays on.
        const http_answer_head_t h{200, {}, {items, 1, 1}, 5, true, false, false};
        std::string in = "hello world";
        // Only the first two bytes travel with the head; the loop sends the rest from wherever the
        // returned count says the sink stopped.
        ssize_t n = s.ops->head(s.ctx, &h, in.data(), 2);
        ASSERT_GE(n, 0);
        size_t off = static_cast<size_t>(n);
        for (int guard = 0; off < in.size() && guard < 100; guard++) {
            n = s.ops->body(s.ctx, in.data() + off, in.size() - off);
            // A wait means nothing was taken, so off stays and the same bytes are offered again.
            // The guard of 100 rounds keeps a chain that never moves from hanging the test.
            if (n == HTTP_SINK_WAIT) {
                rec.room += 3;  // room comes
                continue;
            }
            ASSERT_GT(n, 0);
            off += static_cast<size_t>(n);
        }
        // With the limit lifted, output still held in the chain can drain: end() may first answer
        // HTTP_SINK_WAIT, and flush() is then repeated until the answer is complete.
        rec.room = SIZE_MAX;
        int r = s.ops->end(s.ctx, nullptr);
        while (r == HTTP_SINK_WAIT) r = s.ops->flush(s.ctx);
        ASSERT_EQ(r, 0);
        EXPECT_EQ(f.heads, 1);
        // The recorder must see a single end, however many flushes it took.
        EXPECT_EQ(rec.ends, 1);
        if (decline) {
            EXPECT_EQ(f.bodies, 0);
            EXPECT_EQ(rec.body, in);
            EXPECT_EQ(rec.length, 5);
            // With no filter on the body, the recorder's splice ability still shows through the
            // chain.
            EXPECT_NE(s.ops->mode(s.ctx) & HTTP_SINK_SPLICE, 0u);
        } else {
            EXPECT_GT(f.bodies, 0);
            EXPECT_EQ(rec.body, "HELLO WORLD!");
            EXPECT_EQ(rec.length, -1);
            // Both bits vanish although the recorder offers them: the filter has to see the plain
            // body bytes, which splicing would carry past it and chunk syntax would mix with
            // framing.
            EXPECT_EQ(s.ops->mode(s.ctx) & (HTTP_SINK_SPLICE | HTTP_SINK_CHUNKS), 0u);
        }
        http_filter_chain_free(chain.get());
    }
}

}  // namespace
