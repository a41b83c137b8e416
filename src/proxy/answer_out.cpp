// A backend's answer as fields for the client's sink: see answer_out.h.
#include "proxy/answer_out.h"

#include <cstring>

#include "http/syntax.h"

namespace {

// Takes a backend's answer apart and sends it through a chain of filters to the client's sink.
// Begin sets up the chain, whose three head filters edit the field list in place; compress may
// then add one more, and o->out is the sink that heads the result. Parse fills o->head from the
// raw head, as views into the caller's buffer. While a chunked body passes, tail keeps the framing
// bytes since the last data, from which trailers reads the closing fields. The filters get the
// proxy_answer_out_t itself as their context, so it must stay at its address while the chain is in
// use.
proxy_answer_out_t *of(void *ctx) { return static_cast<proxy_answer_out_t *>(ctx); }

bool final_head(const http_answer_head_t *h) { return h->status >= 200; }

// Closes the gap by shifting the later fields down, so their order holds. The next field then sits
// at i: a loop that removes must look at i again, not step on.
void remove_at(http_fields_t &f, int i) {
    for (int k = i + 1; k < f.count; k++) f.items[k - 1] = f.items[k];
    f.count--;
}

constexpr std::string_view kHopByHop[] = {"connection", "keep-alive", "proxy-connection", "te"};

// The fields of one hop: those the backend's Connection names (but the
// framing fields, which frame the body relayed behind this head), Keep-Alive,
// Proxy-Connection, TE, and Upgrade outside a switch.
int hop_head(void *, http_answer_head_t *h, http_filter_space_t *) {
    http_fields_t &f = h->fields;
    // Collected in a pass of its own, because a Connection line may come after the fields it
    // names. The views point at the header text, not at the items, so they stay good while
    // remove_at shifts the items.
    std::string_view named[32];
    int n_named = 0;
    for (int i = 0; i < f.count; i++) {
        if (!http_iequals(f.items[i].name, "connection")) continue;
        for (std::string_view v = f.items[i].value; !v.empty();) {
            const size_t comma = v.find(',');
            const std::string_view t = http_trim_blanks(v.substr(0, comma));
            const bool frames =
                http_iequals(t, "content-length") || http_iequals(t, "transfer-encoding");
            if (!t.empty() && !frames && n_named < 32) named[n_named++] = t;
            if (comma == std::string_view::npos) break;
            v.remove_prefix(comma + 1);
        }
    }
    for (int i = 0; i < f.count;) {
        const std::string_view name = f.items[i].name;
        const bool is_upgrade = http_iequals(name, "upgrade");
        bool drop = is_upgrade && h->status != 101;
        for (const std::string_view hop : kHopByHop) drop = drop || http_iequals(name, hop);
        // Upgrade is exempt here: a 101 says "Connection: upgrade", which would otherwise drop the
        // very field the switch needs.
        for (int k = 0; k < n_named && !is_upgrade && !drop; k++)
            drop = http_iequals(named[k], name);
        if (drop)
            remove_at(f, i);
        else
            i++;
    }
    return HTTP_FILTER_DECLINE;
}

// Locations that point at the backend, as the client is to see them.
int locations_head(void *ctx, http_answer_head_t *h, http_filter_space_t *sp) {
    proxy_answer_out_t *o = of(ctx);
    http_fields_t &f = h->fields;
    for (int i = 0; i < f.count; i++) {
        const std::string_view name = f.items[i].name;
        if (!http_iequals(name, "location") && !http_iequals(name, "content-location")) continue;
        // Each mapped value is written behind what the space already holds, and sp->len moves past
        // it, so that Location and Content-Location in one head don't overwrite each other. The
        // field then points into sp->buf. A value that does not fit fails the head.
        const int n =
            proxy_map_location(f.items[i].value, &o->rw, sp->buf + sp->len, sp->cap - sp->len);
        if (n < 0) return -1;
        f.items[i].value = std::string_view(sp->buf + sp->len, static_cast<size_t>(n));
        sp->len += static_cast<size_t>(n);
    }
    return HTTP_FILTER_DECLINE;
}

// A route's line "Name: value\r\n" as a field.
http_field_t route_field(const char *line) {
    std::string_view l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
    const size_t colon = l.find(':');
    if (colon == std::string_view::npos) return {};
    return {l.substr(0, colon), http_trim_blanks(l.substr(colon + 1))};
}

// The route's answer lines, in place of the backend's of their names.
int route_head(void *ctx, http_answer_head_t *h, http_filter_space_t *) {
    const proxy_route_opts_t *ro = of(ctx)->rw.route;
    if (ro == nullptr || ro->answer_count == 0 || !final_head(h)) return HTTP_FILTER_DECLINE;
    http_fields_t &f = h->fields;
    const size_t n = ro->answer_count < PROXY_ROUTE_HEADERS ? ro->answer_count : PROXY_ROUTE_HEADERS;
    // Removal is finished before the first line is added; in one loop, a route with two lines of
    // the same name would lose its first to its second.
    for (int i = 0; i < f.count;) {
        bool ours = false;
        for (size_t k = 0; k < n && !ours; k++)
            ours = http_iequals(route_field(ro->answer_lines[k]).name, f.items[i].name);
        if (ours)
            remove_at(f, i);
        else
            i++;
    }
    for (size_t k = 0; k < n; k++) {
        const http_field_t rf = route_field(ro->answer_lines[k]);
        if (!rf.name.empty() && !http_fields_add(&f, rf.name, rf.value)) return -1;
    }
    return HTTP_FILTER_DECLINE;
}

}  // namespace

void proxy_answer_out_begin(proxy_answer_out_t *o, http_sink_t sink, std::string_view tls_line,
                            std::string_view id_line) {
    // The compress filter of the answer before is let go first, while o->cf still describes it.
    proxy_answer_out_release(o);
    o->sink = sink;
    // Blank until the caller fills it in: locations_head hands rw to proxy_map_location, which
    // reads the backend and rule without a null check, so both must be set before a head with a
    // location passes.
    o->rw = proxy_answer_rewrite_t{};
    o->hop = http_answer_filter_t{o, hop_head, nullptr};
    o->locations = http_answer_filter_t{o, locations_head, nullptr};
    o->route = http_answer_filter_t{o, route_head, nullptr};
    http_filter_chain_init(&o->chain, sink);
    http_filter_chain_add(&o->chain, &o->hop);
    http_filter_chain_add(&o->chain, &o->locations);
    http_filter_chain_add(&o->chain, &o->route);
    if (!tls_line.empty() && http_add_field_init(&o->tls_line, tls_line))
        http_filter_chain_add(&o->chain, &o->tls_line.filter);
    if (!id_line.empty() && http_add_field_init(&o->id_line, id_line))
        http_filter_chain_add(&o->chain, &o->id_line.filter);
    o->out = http_filter_sink(&o->chain);
    o->tail_len = 0;
    o->tail_over = false;
    o->trailers = http_fields_t{o->trailer_items, 0, PROXY_TRAILER_FIELDS};
}

void proxy_answer_out_free(proxy_answer_out_t *o) {
    proxy_answer_out_release(o);
    http_filter_chain_free(&o->chain);
}

void proxy_answer_out_compress(proxy_answer_out_t *o, const compress_settings_t *s,
                               uint32_t codings, const http_accept_codings_t *accept,
                               bool no_coding) {
    const http_answer_filter_t *f = compress_filter_request(&o->cf, s, codings, accept, no_coding);
    // The sink is fetched again because the chain has grown. With no filter, or when it can't be
    // added, o->out stays as it was and the answer goes out uncompressed.
    if (f && http_filter_chain_add(&o->chain, f)) o->out = http_filter_sink(&o->chain);
}

void proxy_answer_out_release(proxy_answer_out_t *o) { compress_filter_release(&o->cf); }

bool proxy_answer_out_parse(proxy_answer_out_t *o, const char *head, size_t len,
                            const http_framing_t *fr, bool raw_chunks) {
    std::string_view rest(head, len);
    const std::string_view status_line = http_next_line(rest);
    http_answer_head_t &h = o->head;
    h.status = fr->status;
    // In "HTTP/1.1 200 OK" the code ends at 12 and the reason starts at 13; a line of 13
    // characters or fewer has none.
    h.reason = status_line.size() > 13 ? status_line.substr(13) : std::string_view{};
    h.fields = http_fields_t{o->items, 0, HTTP_FIELDS_MAX};
    for (std::string_view line = http_next_line(rest); !line.empty(); line = http_next_line(rest)) {
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, colon);
        // The sink frames the body itself; a coding other than chunked
        // stays with the body it was applied to.
        if (http_iequals(name, "content-length")) continue;
        // Plain chunked goes, since the chunks are taken off before the sink. It stays when
        // raw_chunks passes them on as they came, for the client must then undo them.
        if (http_iequals(name, "transfer-encoding") && !fr->te_other &&
            !(raw_chunks && fr->chunked))
            continue;
        if (!http_fields_add(&h.fields, name, http_trim_blanks(line.substr(colon + 1))))
            return false;
    }
    const bool no_body = fr->head_request || h.status < 200 || h.status == 204 ||
                         h.status == 304;
    // -1 stands for a length not known beforehand; Content-Length counts only where no transfer
    // coding overrides it. An answer to HEAD with Content-Length 500 keeps length 500, yet body is
    // false.
    h.length = fr->has_length && !fr->chunked && !fr->te_other ? fr->length : -1;
    h.body = !no_body && h.length != 0;
    h.chunked = raw_chunks && fr->chunked && !no_body;
    h.close = fr->close_delimited;
    o->tail_len = 0;
    o->tail_over = false;
    o->trailers.count = 0;
    return true;
}

// Called with data true when body bytes pass, which forgets the framing gathered so far: what
// remains at the end is the stretch behind the last data. An overflow from an earlier chunk's
// framing is forgotten with it.
void proxy_answer_out_tail(proxy_answer_out_t *o, const char *in, size_t n, bool data) {
    if (data) {
        o->tail_len = 0;
        o->tail_over = false;
        return;
    }
    if (o->tail_over) return;
    // Compared by subtraction, as tail_len never exceeds the array and the sum could wrap. A piece
    // goes in whole or not at all.
    if (n > sizeof o->tail - o->tail_len) {
        o->tail_over = true;  // a trailer too long to pass on is dropped
        return;
    }
    std::memcpy(o->tail + o->tail_len, in, n);
    o->tail_len += n;
}

// The fields returned are views into o->tail, good until the next tail bytes or the next answer.
// Null when there are none or the tail ran over.
const http_fields_t *proxy_answer_out_trailers(proxy_answer_out_t *o) {
    o->trailers.count = 0;
    if (o->tail_over) return nullptr;
    // The CR LF behind the last data, the last chunk's size line, then the
    // field lines up to the blank line.
    std::string_view t(o->tail, o->tail_len);
    bool size_line = true;
    while (!t.empty()) {
        const size_t e = t.find("\r\n");
        if (e == std::string_view::npos) break;
        const std::string_view line = t.substr(0, e);
        t.remove_prefix(e + 2);
        if (line.empty()) {
            // In "\r\n0\r\nX-Sum: 5\r\n\r\n" the first empty line ends the last data and is
            // skipped, "0" is the size line, X-Sum is added, and the second empty line ends the
            // trailer.
            if (size_line) continue;
            break;
        }
        if (size_line) {
            size_line = false;
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) continue;
        const std::string_view name = line.substr(0, colon);
        if (http_iequals(name, "content-length") || http_iequals(name, "transfer-encoding"))
            continue;
        bool hop = false;
        for (const std::string_view h : kHopByHop) hop = hop || http_iequals(name, h);
        if (hop) continue;
        // A full list keeps the trailers already added, where proxy_answer_out_parse would fail
        // the whole head.
        if (!http_fields_add(&o->trailers, name, http_trim_blanks(line.substr(colon + 1)))) break;
    }
    return o->trailers.count > 0 ? &o->trailers : nullptr;
}
