// The answer filter chain: see message.h.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "http/syntax.h"
#include "http/message.h"

namespace {

// Stands between an answer's producer and the next sink by offering the same sink operations. A
// head call copies the head, lets each filter edit it in order and records in body_on which
// filters want the body; it must come first, as it resets the state the later calls use. Body
// bytes then pass straight on, or through run_body one filter after another. What the sink refuses
// of the result waits in held and goes out before new input is taken. Once the end was asked for,
// flushing empties held and then passes the end on.
http_filter_chain_t *chain_of(void *ctx) {
    return static_cast<http_filter_chain_t *>(ctx);
}

// The chain's own copy of a head, which the filters may change.
bool run_heads(http_filter_chain_t *c, const http_answer_head_t *in, http_answer_head_t *out) {
    *out = *in;
    const int n = in->fields.count < HTTP_FIELDS_MAX ? in->fields.count : HTTP_FIELDS_MAX;
    for (int i = 0; i < n; i++) c->items[i] = in->fields.items[i];
    // Points the copy at the chain's own array, so edits do not reach the caller's field list and
    // there is room to add fields.
    out->fields = http_fields_t{c->items, n, HTTP_FIELDS_MAX};
    // The text space starts over with each head, so strings put there for an earlier head do not
    // outlast it.
    c->space = http_filter_space_t{c->text, 0, sizeof c->text};
    c->body_on = 0;
    c->ending = c->ended = false;
    c->trailers = nullptr;
    c->held_len = c->held_pos = 0;
    for (int i = 0; i < c->count; i++) {
        const http_answer_filter_t *f = c->filters[i];
        // Each filter sees the head as the ones before it left it.
        const int r = f->head(f->ctx, out, &c->space);
        if (r < 0) return false;
        if (r == HTTP_FILTER_ON && f->body && out->body) c->body_on |= 1u << i;
    }
    return true;
}

int chain_interim(void *ctx, const http_answer_head_t *head) {
    http_filter_chain_t *c = chain_of(ctx);
    http_answer_head_t h;
    if (!run_heads(c, head, &h)) return -1;
    // No body follows an interim head, so whatever the filters switched on for it is dropped.
    c->body_on = 0;
    return c->next.ops->interim(c->next.ctx, &h);
}

// Pushes the last stage's bytes the sink has not taken: 0 all out, WAIT, -1.
int push_held(http_filter_chain_t *c) {
    while (c->held_pos < c->held_len) {
        const ssize_t n =
            c->next.ops->body(c->next.ctx, c->held + c->held_pos, c->held_len - c->held_pos);
        // held_pos keeps its place, and the next push resumes behind the bytes already sent.
        if (n == HTTP_SINK_WAIT) return HTTP_SINK_WAIT;
        // A sink that takes 0 bytes counts as failed; going on would loop forever.
        if (n <= 0) return -1;
        c->held_pos += static_cast<size_t>(n);
    }
    c->held_len = c->held_pos = 0;
    return 0;
}

// The last stage's output: to the sink, and what it does not take to held.
bool emit(http_filter_chain_t *c, const char *p, size_t n) {
    if (n == 0) return true;
    // The sink is tried directly only while nothing is held, or new bytes would overtake older
    // ones.
    if (c->held_len == 0) {
        const ssize_t k = c->next.ops->body(c->next.ctx, p, n);
        if (k < 0 && k != HTTP_SINK_WAIT) return false;
        if (k > 0) {
            p += k;
            n -= static_cast<size_t>(k);
        }
        if (n == 0) return true;
    }
    if (c->held_len + n > c->held_cap) {
        // The extra stage buffer of room spares a realloc for small pieces that follow. If realloc
        // fails, the old block stays in held for http_filter_chain_free.
        const size_t cap = c->held_len + n + kHttpStageBuf;
        char *nb = static_cast<char *>(std::realloc(c->held, cap));
        if (!nb) return false;
        c->held = nb;
        c->held_cap = cap;
    }
    std::memcpy(c->held + c->held_len, p, n);
    c->held_len += n;
    return true;
}

// in through the body filters from index i on; every byte of in is taken.
bool run_body(http_filter_chain_t *c, int i, const char *in, size_t n, bool last) {
    while (i < c->count && !(c->body_on & (1u << i))) i++;
    if (i == c->count) return emit(c, in, n);
    const http_answer_filter_t *f = c->filters[i];
    // Each filter has its own slice of stage, because the recursive call below reads this output
    // while later filters write theirs.
    char *out = c->stage + static_cast<size_t>(i) * kHttpStageBuf;
    for (;;) {
        size_t used = 0, produced = 0;
        if (f->body(f->ctx, in, n, last, out, kHttpStageBuf, &used, &produced) != 0) return false;
        in += used;
        n -= used;
        if (produced > 0 && !run_body(c, i + 1, out, produced, false)) return false;
        // A filter that fills its buffer has more to give for the same input.
        if (n == 0 && produced < kHttpStageBuf) break;
        // Without progress the same call would repeat forever.
        if (used == 0 && produced == 0) return false;  // a filter that takes nothing
    }
    // The end travels as a separate empty call once all of this filter's output has been passed
    // on, which is why the call in the loop says false. Behind the last filter it reaches emit
    // with no bytes and does nothing.
    return !last || run_body(c, i + 1, nullptr, 0, true);
}

ssize_t chain_body(void *ctx, const char *p, size_t n) {
    http_filter_chain_t *c = chain_of(ctx);
    if (c->body_on == 0) return c->next.ops->body(c->next.ctx, p, n);
    // On WAIT nothing of p has been taken, so held does not grow while the sink is stuck.
    const int r = push_held(c);
    if (r != 0) return r;
    if (!c->stage) {
        c->stage = static_cast<char *>(std::malloc(HTTP_FILTERS_MAX * kHttpStageBuf));
        if (!c->stage) return -1;
    }
    // A piece at a time, so that what the sink cannot take stays small.
    const size_t k = n < kHttpStageBuf ? n : kHttpStageBuf;
    if (!run_body(c, 0, p, k, false)) return -1;
    // All k bytes count as taken even if their output sits in held; the caller goes on behind
    // them.
    return static_cast<ssize_t>(k);
}

ssize_t chain_head(void *ctx, const http_answer_head_t *head, const char *body, size_t len) {
    http_filter_chain_t *c = chain_of(ctx);
    http_answer_head_t h;
    if (!run_heads(c, head, &h)) return -1;
    if (c->body_on == 0) return c->next.ops->head(c->next.ctx, &h, body, len);
    // The head goes out alone, as the body bytes given with it must pass the filters first.
    const ssize_t r = c->next.ops->head(c->next.ctx, &h, nullptr, 0);
    if (r < 0) return r;
    if (len == 0) return 0;
    const ssize_t k = chain_body(ctx, body, len);
    // The head has gone out by now, so a sink that makes the body wait is reported as zero body
    // bytes taken.
    return k == HTTP_SINK_WAIT ? 0 : k;
}

ssize_t chain_splice(void *ctx, int pipe_fd, size_t n) {
    http_filter_chain_t *c = chain_of(ctx);
    // Spliced bytes bypass the filters; chain_mode withdraws the splice flag while a body filter
    // is on.
    return c->next.ops->splice(c->next.ctx, pipe_fd, n);
}

int chain_flush(void *ctx) {
    http_filter_chain_t *c = chain_of(ctx);
    int r = push_held(c);
    if (r != 0) return r;
    // The body filters' bytes for what they took so far (a compressor's
    // pending block): a body call with no input that is not the last.
    if (c->body_on != 0 && !c->ending && c->stage) {
        if (!run_body(c, 0, nullptr, 0, false)) return -1;
        r = push_held(c);
        if (r != 0) return r;
    }
    if (c->ending && !c->ended) {
        // Set before the call, so the end is passed on once; later flushes go to the sink's own
        // flush.
        c->ended = true;
        return c->next.ops->end(c->next.ctx, c->trailers);
    }
    return c->next.ops->flush(c->next.ctx);
}

int chain_end(void *ctx, const http_fields_t *trailers) {
    http_filter_chain_t *c = chain_of(ctx);
    if (c->body_on == 0) {
        c->ending = c->ended = true;
        return c->next.ops->end(c->next.ctx, trailers);
    }
    // A repeated end only resumes the flushing; the filters must not get their last call twice.
    if (c->ending) return chain_flush(ctx);
    c->ending = true;
    // Only the pointer is kept, and it is used when held has drained, so the trailers must live
    // until then.
    c->trailers = trailers;
    // An answer without body bytes gets here with no stage, yet a filter may still have closing
    // bytes to write.
    if (!c->stage) {
        c->stage = static_cast<char *>(std::malloc(HTTP_FILTERS_MAX * kHttpStageBuf));
        if (!c->stage) return -1;
    }
    if (!run_body(c, 0, nullptr, 0, true)) return -1;
    return chain_flush(ctx);
}

uint32_t chain_mode(const void *ctx) {
    const http_filter_chain_t *c = static_cast<const http_filter_chain_t *>(ctx);
    uint32_t m = c->next.ops->mode(c->next.ctx);
    if (c->body_on != 0) m &= ~HTTP_SINK_SPLICE;  // a filter sees every byte
    // A filter that may see bodies sees them without their coding.
    for (int i = 0; i < c->count; i++)
        if (c->filters[i]->body) m &= ~HTTP_SINK_CHUNKS;
    return m;
}

void chain_sent(const void *ctx, int64_t *bytes, int64_t *head_bytes) {
    const http_filter_chain_t *c = static_cast<const http_filter_chain_t *>(ctx);
    c->next.ops->sent(c->next.ctx, bytes, head_bytes);
}

ssize_t chain_raw_read(void *ctx, void *buf, size_t n) {
    http_filter_chain_t *c = chain_of(ctx);
    if (!c->next.ops->raw_read) {
        errno = ENOTSUP;
        return -1;
    }
    return c->next.ops->raw_read(c->next.ctx, buf, n);
}

ssize_t chain_raw_write(void *ctx, const void *buf, size_t n) {
    http_filter_chain_t *c = chain_of(ctx);
    if (!c->next.ops->raw_write) {
        errno = ENOTSUP;
        return -1;
    }
    return c->next.ops->raw_write(c->next.ctx, buf, n);
}

// Filled by position, so the order must match http_sink_ops_t.
constexpr http_sink_ops_t kChainOps = {chain_interim, chain_head,     chain_body,
                                       chain_splice,  chain_end,      chain_flush,
                                       chain_mode,    chain_sent,     chain_raw_read,
                                       chain_raw_write};

int add_field_head(void *ctx, http_answer_head_t *head, http_filter_space_t *) {
    const http_add_field_t *f = static_cast<const http_add_field_t *>(ctx);
    // Interim answers are left alone, except 101.
    if (head->status < 200 && head->status != 101) return HTTP_FILTER_DECLINE;
    http_fields_t &fl = head->fields;
    // A field already in the head wins, whatever its value.
    for (int i = 0; i < fl.count; i++)
        if (http_iequals(fl.items[i].name, f->name)) return HTTP_FILTER_DECLINE;
    if (!http_fields_add(&fl, f->name, f->value)) return -1;
    return HTTP_FILTER_DECLINE;
}

}  // namespace

std::string_view http_space_put(http_filter_space_t *sp, std::string_view s, bool *ok) {
    // len never exceeds cap, so the subtraction cannot wrap. ok is only ever cleared, so one check
    // can cover several puts.
    if (s.size() > sp->cap - sp->len) {
        *ok = false;
        return {};
    }
    char *p = sp->buf + sp->len;
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    sp->len += s.size();
    return std::string_view(p, s.size());
}

void http_filter_chain_init(http_filter_chain_t *c, http_sink_t next) {
    c->count = 0;
    c->next = next;
    c->body_on = 0;
    c->ending = c->ended = false;
    c->trailers = nullptr;
    c->held_len = c->held_pos = 0;
}

bool http_filter_chain_add(http_filter_chain_t *c, const http_answer_filter_t *f) {
    if (c->count >= HTTP_FILTERS_MAX) return false;
    // Keeps the pointer, so the filter must outlive the chain; filters run in the order they were
    // added.
    c->filters[c->count++] = f;
    return true;
}

void http_filter_chain_free(http_filter_chain_t *c) {
    std::free(c->stage);
    std::free(c->held);
    c->stage = c->held = nullptr;
    c->held_cap = c->held_len = c->held_pos = 0;
}

http_sink_t http_filter_sink(http_filter_chain_t *c) {
    // No filter: the chain stands aside.
    if (c->count == 0) return c->next;
    return http_sink_t{&kChainOps, c};
}

bool http_add_field_init(http_add_field_t *f, std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    // Name and value are views into line, and the filter's ctx is f itself, so the line must stay
    // alive and f must stay where it is.
    f->name = line.substr(0, colon);
    f->value = http_trim_blanks(line.substr(colon + 1));
    f->filter = http_answer_filter_t{f, add_field_head, nullptr};
    return true;
}

