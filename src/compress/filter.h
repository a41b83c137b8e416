// On-the-fly compression of answers: an answer filter (http/message.h) that
// picks a content coding for an answer as its head passes and then
// compresses its body chunk by chunk.
//
// An answer is compressed when the request accepts a coding the route
// offers (its Accept-Encoding read by http_accept_codings_*, the choice by
// http_coding_choose in the configured order), its media type is
// compressible (text/*, JSON, JavaScript, XML, SVG, wasm, and the configured
// types) and its length is at least the minimum or unknown. Never:
// answers with a Content-Encoding already, 1xx, 204, 304, 206, answers to
// HEAD and to requests with a Range, answers with Cache-Control:
// no-transform, and switches (101). A compressed answer loses its length
// (the sink frames it as of unknown length: chunked or HTTP/2 DATA), gets
// Content-Encoding and Vary: Accept-Encoding, loses Accept-Ranges (ranges of
// the identity bytes do not apply to it), and a strong ETag becomes weak
// (W/"..."): the bytes differ from the identity ones, while the validator
// still names the same resource state, so that If-None-Match with it gets
// 304 from a backend (weak comparison) and caches keep them apart by Vary.
// A 304 to a request that accepts a coding gets the weak ETag too.
// Answers of compressible types that stay uncompressed (the client accepts
// no coding) get Vary: Accept-Encoding as well.
//
// Streams stay streams: whenever the relay has handed on all the backend
// sent so far and is to wait for more, it sets flush and flushes the chain:
// what was compressed is flushed at once (a sync flush), so that every chunk
// a backend sends reaches the client decodable while a body that keeps
// coming is compressed in long blocks; at the body's end the stream is
// finished.
//
// Counters (answers, bytes in and out per coding) are process-wide relaxed
// atomics, added once per answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "compress/encoder.h"
#include "http/coding.h"
#include "http/message.h"

#define COMPRESS_TYPES_MAX 16     // configured media types beyond the built-in ones
#define COMPRESS_TYPE_LEN 128
#define COMPRESS_MIN_LENGTH_DEFAULT 1024

struct compress_settings_t {
    bool on;             // routes compress unless they say compress=off
    int level[HTTP_CODINGS];
    uint32_t codings;    // the codings offered (bits), identity aside
    http_coding_t prefs[3];  // the order among them, most wanted first
    int nprefs;
    int64_t min_length;  // a shorter answer of known length stays as it is
    char types[COMPRESS_TYPES_MAX][COMPRESS_TYPE_LEN];  // "type/subtype" or "type/*", lower case
    int type_count;
};

// Off, levels gzip 5, br 4, zstd 3, all three offered in the order br,
// zstd, gzip, 1024 bytes, no extra types.
void compress_settings_default(compress_settings_t *s);
// Whether a Content-Type value names a compressible media type.
bool compress_type_ok(const compress_settings_t *s, std::string_view content_type);

// One exchange's filter. Not value-initialised by the chain: set up by
// compress_filter_request for each request.
struct compress_filter_t {
    http_answer_filter_t filter;     // sees bodies
    http_answer_filter_t head_only;  // the request gets no coding: Vary and ETag only
    const compress_settings_t *settings = nullptr;
    http_coding_t coding = HTTP_CODING_IDENTITY;  // the request's, identity: none
    bool accepts = false;  // the request accepts a coding the route offers
    compress_encoder_t *enc = nullptr;  // the answer's, while it is compressed
    // Set by the relay before it waits for more of the body: the chain's
    // next call without input (its flush) flushes the encoder.
    bool flush = false;
    uint64_t in = 0, out = 0;            // its bytes so far
};

// The filter for a request whose answer the route may compress (codings:
// the route's set, 0 for the settings' own), or null when none is to run.
// accept: the request's Accept-Encoding; no_coding: the request is HEAD,
// has a Range or opens a tunnel (its answer is never compressed, but gets
// Vary where it would be).
const http_answer_filter_t *compress_filter_request(compress_filter_t *f,
                                                    const compress_settings_t *s,
                                                    uint32_t codings,
                                                    const http_accept_codings_t *accept,
                                                    bool no_coding);
// Gives back an encoder an answer cut short still holds.
void compress_filter_release(compress_filter_t *f);

struct compress_counts_t {
    uint64_t answers;
    uint64_t bytes_in;   // identity bytes taken
    uint64_t bytes_out;  // coded bytes written
};
// The process's counts for a coding since the start.
compress_counts_t compress_counts(http_coding_t c);
