// The compressing answer filter: see filter.h.
#include "compress/filter.h"

#include <atomic>
#include <cstring>

#include "http/syntax.h"

namespace {

// Threads share these sums. Each is a total of its own that orders no other data, so relaxed
// additions are enough.
struct Counts {
    std::atomic<uint64_t> answers{0}, bytes_in{0}, bytes_out{0};
};
Counts g_counts[HTTP_CODINGS];

compress_filter_t *of(void *ctx) { return static_cast<compress_filter_t *>(ctx); }

// Adds the answer's bytes to the totals of its coding. It reads the coding from the encoder, so it
// has to run before the encoder is given back. Clearing in and out keeps the same bytes from being
// added twice.
void count_out(compress_filter_t *f) {
    if (!f->enc) return;
    Counts &c = g_counts[compress_encoder_coding(f->enc)];
    c.bytes_in.fetch_add(f->in, std::memory_order_relaxed);
    c.bytes_out.fetch_add(f->out, std::memory_order_relaxed);
    f->in = f->out = 0;
}

// The field's value where the name matches, without regard to case.
const http_field_t *find(const http_fields_t &fl, std::string_view name) {
    // Stops at the first match. any_has looks at every field of the name instead, because a list
    // such as Cache-Control may be spread over several fields.
    for (int i = 0; i < fl.count; i++)
        if (http_iequals(fl.items[i].name, name)) return &fl.items[i];
    return nullptr;
}

bool any_has(const http_fields_t &fl, std::string_view name, std::string_view token) {
    for (int i = 0; i < fl.count; i++)
        if (http_iequals(fl.items[i].name, name) && http_list_has(fl.items[i].value, token))
            return true;
    return false;
}

// Vary: Accept-Encoding, added to the list that is there, if it is not in it.
bool add_vary(http_fields_t &fl, http_filter_space_t *sp) {
    // All Vary fields are checked before one is changed. If none covers Accept-Encoding, the last
    // one is extended.
    http_field_t *vary = nullptr;
    for (int i = 0; i < fl.count; i++) {
        if (!http_iequals(fl.items[i].name, "vary")) continue;
        if (http_list_has(fl.items[i].value, "accept-encoding") ||
            http_list_has(fl.items[i].value, "*"))
            return true;
        vary = &fl.items[i];
    }
    if (!vary || vary->value.empty()) {
        if (vary) {
            vary->value = "Accept-Encoding";
            return true;
        }
        return http_fields_add(&fl, "Vary", "Accept-Encoding");
    }
    bool ok = true;
    // The two puts must follow each other directly, since the new value is a single view over both
    // pieces. ", Accept-Encoding" is 17 bytes, so "Origin" becomes a view of 6 + 17 = 23.
    const std::string_view a = http_space_put(sp, vary->value, &ok);
    http_space_put(sp, ", Accept-Encoding", &ok);
    if (!ok) return false;
    vary->value = std::string_view(a.data(), vary->value.size() + 17);
    return true;
}

// A strong ETag made weak: W/ in front of the same tag.
bool weaken_etag(http_fields_t &fl, http_filter_space_t *sp) {
    for (int i = 0; i < fl.count; i++) {
        http_field_t &e = fl.items[i];
        // A tag that is already weak is passed over, so a second run changes nothing.
        if (!http_iequals(e.name, "etag") || e.value.starts_with("W/") || e.value.empty())
            continue;
        bool ok = true;
        // The prefix and the tag are again put side by side and viewed as one: "abc" with its
        // quotes is 5 bytes, and the weak form 7.
        const std::string_view w = http_space_put(sp, "W/", &ok);
        http_space_put(sp, e.value, &ok);
        if (!ok) return false;
        e.value = std::string_view(w.data(), e.value.size() + 2);
    }
    return true;
}

void remove_named(http_fields_t &fl, std::string_view name) {
    for (int i = 0; i < fl.count;) {
        if (http_iequals(fl.items[i].name, name)) {
            // The later fields move down one place, which keeps their order. i stays where it is,
            // because the next field now stands at that index.
            for (int k = i + 1; k < fl.count; k++) fl.items[k - 1] = fl.items[k];
            fl.count--;
        } else {
            i++;
        }
    }
}

// Decides on the answer and edits its head. HTTP_FILTER_ON means that enc is held and
// compress_body is to follow. HTTP_FILTER_DECLINE leaves the body alone, though Vary or the ETag
// may have changed by then. -1 means a field could not be written.
int compress_head(void *ctx, http_answer_head_t *h, http_filter_space_t *sp) {
    compress_filter_t *f = of(ctx);
    compress_filter_release(f);  // an earlier answer on the same filter ended short
    const int st = h->status;
    http_fields_t &fl = h->fields;
    if (st < 200 || st == 204 || st == 206) return HTTP_FILTER_DECLINE;
    if (find(fl, "content-encoding") || any_has(fl, "cache-control", "no-transform"))
        return HTTP_FILTER_DECLINE;
    if (st == 304) {
        // The representation a cache holds may be the compressed one.
        if (f->accepts && !weaken_etag(fl, sp)) return -1;
        return HTTP_FILTER_DECLINE;
    }
    const http_field_t *type = find(fl, "content-type");
    if (!type || !compress_type_ok(f->settings, type->value)) return HTTP_FILTER_DECLINE;
    // A negative length means unknown and passes. With a minimum of 1024, 1023 bytes are declined
    // and 1024 go on.
    if (h->length >= 0 && h->length < f->settings->min_length) return HTTP_FILTER_DECLINE;
    // From here the answer is one that a client's Accept-Encoding changes.
    if (!add_vary(fl, sp)) return -1;
    // Comes after add_vary on purpose: an answer left uncompressed for this client still differs
    // for others.
    if (f->coding == HTTP_CODING_IDENTITY || !h->body) return HTTP_FILTER_DECLINE;
    f->enc = compress_encoder_take(f->coding, f->settings->level[f->coding]);
    if (!f->enc) return HTTP_FILTER_DECLINE;  // no memory for it: the answer goes as it is
    if (!weaken_etag(fl, sp) || !http_fields_add(&fl, "Content-Encoding",
                                                 http_coding_name(f->coding))) {
        // The encoder was already taken, so it has to go back before the failure is returned.
        compress_filter_release(f);
        return -1;
    }
    remove_named(fl, "accept-ranges");
    // The coded size is not known until the stream ends.
    h->length = -1;
    f->in = f->out = 0;
    f->flush = false;
    g_counts[f->coding].answers.fetch_add(1, std::memory_order_relaxed);
    return HTTP_FILTER_ON;
}

// Returns 0 both when the work is done and when the output filled first; *used and *produced carry
// the progress. Once the end is written enc is null, and a further call returns -1.
int compress_body(void *ctx, const char *in, size_t in_len, bool last, char *out, size_t out_cap,
                  size_t *used, size_t *produced) {
    compress_filter_t *f = of(ctx);
    *used = *produced = 0;
    if (!f->enc) return -1;
    // The relay waits for the backend: what it sent so far goes out.
    const bool flush = in_len == 0 && !last && f->flush;
    const int r = compress_encoder_run(f->enc, in, in_len, flush, last, out, out_cap, used,
                                       produced);
    if (r < 0) return -1;
    // The request stays set until the flush is complete, so one that fills the output is resumed
    // by the next call without input.
    if (flush && r == 1) f->flush = false;
    f->in += *used;
    f->out += *produced;
    if (last && r == 1) {
        // Counted first, because compress_encoder_give may free the encoder or hand it on.
        count_out(f);
        compress_encoder_give(f->enc);
        f->enc = nullptr;
    }
    return 0;
}

// Runs compress_head for its edits alone. compress_filter_request picks this filter only when
// coding is identity, so compress_head returns before it takes an encoder.
int head_only(void *ctx, http_answer_head_t *h, http_filter_space_t *sp) {
    compress_head(ctx, h, sp);
    return HTTP_FILTER_DECLINE;
}

}  // namespace

void compress_settings_default(compress_settings_t *s) {
    *s = compress_settings_t{};
    for (int c = 0; c < HTTP_CODINGS; c++)
        s->level[c] = compress_default_level(static_cast<http_coding_t>(c));
    s->codings = http_coding_bit(HTTP_CODING_GZIP) | http_coding_bit(HTTP_CODING_BR) |
                 http_coding_bit(HTTP_CODING_ZSTD);
    for (int i = 0; i < 3; i++) s->prefs[i] = kHttpCodingPrefs[i];
    s->nprefs = 3;
    s->min_length = COMPRESS_MIN_LENGTH_DEFAULT;
}

bool compress_type_ok(const compress_settings_t *s, std::string_view ct) {
    // The built-in types come first, so the configured list can add types but not remove any.
    if (http_coding_compressible(ct, {})) return true;
    // Parameters are cut off before comparing: "font/ttf; x=1" becomes "font/ttf". Without a
    // semicolon the whole value is used.
    const std::string_view t = http_trim_blanks(ct.substr(0, ct.find(';')));
    const size_t slash = t.find('/');
    if (slash == std::string_view::npos || slash == 0) return false;
    const std::string_view major = t.substr(0, slash);
    for (int i = 0; i < s->type_count; i++) {
        const std::string_view k = s->types[i];
        if (k.ends_with("/*") ? http_iequals(major, k.substr(0, k.size() - 2))
                              : http_iequals(t, k))
            return true;
    }
    return false;
}

const http_answer_filter_t *compress_filter_request(compress_filter_t *f,
                                                    const compress_settings_t *s,
                                                    uint32_t codings,
                                                    const http_accept_codings_t *accept,
                                                    bool no_coding) {
    // f->enc must be null or a held encoder at this point, also on the first use of f.
    compress_filter_release(f);
    // Both filters carry the address of f, and the returned pointer lies inside it, so f must stay
    // in place while the answer passes. The settings are kept by pointer and have to live as long.
    f->filter = http_answer_filter_t{f, compress_head, compress_body};
    f->head_only = http_answer_filter_t{f, head_only, nullptr};
    f->settings = s;
    // The route's own set replaces the settings' set when it is not 0. Bit 0 is cleared, so a set
    // of binary 0111 is offered as 0110.
    const uint32_t offered = (codings ? codings : s->codings) & ~1u;
    const int c = http_coding_choose(accept, offered, s->prefs, s->nprefs);
    f->accepts = c > 0;
    // accepts records what the client can take, while coding also respects no_coding. A HEAD
    // request that accepts a coding thus has accepts true and coding identity, and gets head_only.
    f->coding = c > 0 && !no_coding ? static_cast<http_coding_t>(c) : HTTP_CODING_IDENTITY;
    return f->coding == HTTP_CODING_IDENTITY ? &f->head_only : &f->filter;
}

// Does nothing without an encoder, so it can be called repeatedly. The bytes of an answer cut
// short are still added to the totals.
void compress_filter_release(compress_filter_t *f) {
    if (!f->enc) return;
    count_out(f);
    compress_encoder_give(f->enc);
    f->enc = nullptr;
}

compress_counts_t compress_counts(http_coding_t c) {
    if (c >= HTTP_CODINGS) return {};
    const Counts &k = g_counts[c];
    // The three values are loaded one after another, so while answers are passing they may belong
    // to slightly different moments.
    return {k.answers.load(std::memory_order_relaxed), k.bytes_in.load(std::memory_order_relaxed),
            k.bytes_out.load(std::memory_order_relaxed)};
}
