// A backend's answer as the relay hands it to the client's sink: its head
// parsed once into fields (views into the relay's buffer), the body bytes
// without the backend's chunked coding, and the trailer behind its last
// chunk. Between the relay and the sink run the answer filters a proxy
// applies (RFC 9110 section 7.6): the hop-by-hop fields go (Connection and
// what it names, Keep-Alive, Proxy-Connection, TE, Upgrade outside a
// switch), locations that point at the backend are mapped to the gateway's,
// the route's answer lines replace the backend's lines of their names, and
// a configured line for TLS clients (Strict-Transport-Security) is added to
// final heads that lack it.
//
// The record is the exchange's, used by one thread at a time; nothing in it
// allocates per answer (its chain allocates only for a filter that sees
// bodies).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/chunked.h"
#include "http/framing.h"
#include "compress/filter.h"
#include "http/message.h"
#include "proxy/answer_head.h"

#define PROXY_TRAILER_CAP 8192  // a longer trailer is dropped
#define PROXY_TRAILER_FIELDS 32

struct proxy_answer_out_t {
    http_sink_t sink;  // the client's
    // Not value-initialised: its buffers are written before they are read,
    // and a new exchange need not clear them (http_filter_chain_init).
    http_filter_chain_t chain;
    http_sink_t out;   // the chain over sink: what the relay writes to
    proxy_answer_rewrite_t rw;  // where locations point, the route's lines
    http_answer_filter_t hop, locations, route;
    http_add_field_t tls_line;
    http_add_field_t id_line;
    compress_filter_t cf;  // last in the chain, where the route compresses
    // The parsed head.
    http_field_t items[HTTP_FIELDS_MAX];
    http_answer_head_t head;
    std::string_view named[32];  // the fields the backend's Connection names
    int n_named;
    // The raw chunked bytes since the last data byte (the last of them hold
    // the trailer), and the trailer's fields.
    char tail[PROXY_TRAILER_CAP];
    size_t tail_len;
    bool tail_over;
    http_field_t trailer_items[PROXY_TRAILER_FIELDS];
    http_fields_t trailers;
};

// Ready for an exchange whose client has sink; tls_line ("Name: value\r\n",
// empty: none) goes into final heads.
// id_line likewise (the request's X-Request-ID; it must outlive the exchange).
void proxy_answer_out_begin(proxy_answer_out_t *o, http_sink_t sink, std::string_view tls_line,
                            std::string_view id_line = {});
void proxy_answer_out_free(proxy_answer_out_t *o);
// Puts the compressing filter at the chain's end for a request whose
// answer the route may compress (see compress_filter_request).
void proxy_answer_out_compress(proxy_answer_out_t *o, const compress_settings_t *s,
                               uint32_t codings, const http_accept_codings_t *accept,
                               bool no_coding);
// Gives back what the exchange's last answer still holds (an encoder).
void proxy_answer_out_release(proxy_answer_out_t *o);
// Parses the complete head head[0, len) (one the framing fr accepted) into
// o->head: its fields without the framing ones, the length the framing
// found, whether a body follows, whether it ends with the backend's close. false when it has more fields than a head
// may hold.
// With raw_chunks a chunked body passes in its coding (head.chunked).
bool proxy_answer_out_parse(proxy_answer_out_t *o, const char *head, size_t len,
                            const http_framing_t *fr, bool raw_chunks);
// Keeps the chunk syntax bytes in[0, n) (those that gave no data) for the
// trailer; data bytes (data true) clear what was kept.
void proxy_answer_out_tail(proxy_answer_out_t *o, const char *in, size_t n, bool data);
// The trailer's fields among the kept bytes (null when there are none).
const http_fields_t *proxy_answer_out_trailers(proxy_answer_out_t *o);
