// The message model every protocol shares inside the server: a request or
// an answer is a head of fields (name/value views) and a body that streams.
// The codecs at a connection's edge (HTTP/1.1 text, HTTP/2 frames) turn
// bytes into this form and back; everything between them (the handlers, the
// relay, the answer filters) sees fields, never a protocol's wire text.
//
// Ownership: fields are views; whoever hands a head on says how long the
// bytes behind them live (for a call, as a rule). Nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#define HTTP_FIELDS_MAX 128  // fields of one head (HTTP/2 allows no more either)

// One field. Names are lower case wherever they came from (HTTP/2 sends them
// so; the HTTP/1.1 codec lowers them); values are trimmed of blanks at both
// ends.
struct http_field_t {
    std::string_view name;
    std::string_view value;
};

// An ordered list of fields in caller storage.
struct http_fields_t {
    http_field_t *items;
    int count;
    int cap;
};

// The first field named name (lower case), or null.
inline const http_field_t *http_fields_find(const http_fields_t *f, std::string_view name) {
    for (int i = 0; i < f->count; i++)
        if (f->items[i].name == name) return &f->items[i];
    return nullptr;
}

// Appends a field; false when the list is full.
inline bool http_fields_add(http_fields_t *f, std::string_view name, std::string_view value) {
    if (f->count >= f->cap) return false;
    f->items[f->count++] = {name, value};
    return true;
}

// ---- request bodies as they arrive ----
//
// A body source hands a request's body on in the pieces it comes in, so that
// it never has to sit whole in memory. The reader takes bytes when it has
// room for them; what it does not take stays with the client (its socket's
// buffer, or its HTTP/2 stream's window), which is the back-pressure. A
// source is read by the one thread that holds its request.

#define HTTP_BODY_END 0      // the body is complete
#define HTTP_BODY_FAILED (-1)  // *status says why: 400 bad framing, 413 beyond the limit,
                               // 0 the client went away or reset the stream
#define HTTP_BODY_WAIT (-2)  // nothing now: the client's next input wakes the reader

struct http_body_source_t {
    void *ctx;
    // Up to len body bytes into buf: > 0 the count, or one of the results above.
    int64_t (*read)(void *ctx, char *buf, size_t len, int *status);
    int64_t length;   // the body's length, -1 when it is known only at its end
    int64_t wait_ms;  // how long a wait for more of it may last
};

// ---- request heads ----

// A request's fields as its codec hands them on, with the line each came in
// where the request came as HTTP/1.1 text: the relay passes a client's lines
// on as they were written. lines[i] belongs to fields.items[i]; an empty
// line, or lines null, means the field is written as "name: value".
struct http_request_fields_t {
    http_fields_t fields;
    const std::string_view *lines;
};
