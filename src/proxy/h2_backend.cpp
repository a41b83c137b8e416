// The client side of HTTP/2 towards a backend: see h2_backend.h.
#include "proxy/h2_backend.h"

#include <nghttp2/nghttp2.h>

#include <cstdlib>
#include <cstring>

namespace {

proxy_h2_session_t *of(void *user) { return static_cast<proxy_h2_session_t *>(user); }

// Null once proxy_h2_cancel or on_stream_close has cleared the stream's user data. nghttp2 may
// still report frames for such a stream, so each callback that uses this checks for null first.
proxy_h2_stream_t *stream_of(nghttp2_session *s, int32_t id) {
    return static_cast<proxy_h2_stream_t *>(nghttp2_session_get_stream_user_data(s, id));
}

// Runs inside nghttp2's callbacks, so a news handler must not feed, drain or delete the session
// from here; it can only note that the stream has something new.
void tell(proxy_h2_session_t *h, proxy_h2_stream_t *st) {
    if (h->news) h->news(h->user, st);
}

// Makes room for need bytes in all by doubling from 16 KiB: for need = 40000 an empty record goes
// 16384, 32768, 65536.
bool grow(proxy_h2_stream_t *st, size_t need) {
    if (st->cap >= need) return true;
    size_t cap = st->cap ? st->cap : 16384;
    while (cap < need) cap *= 2;
    // The result goes to a local first: when realloc fails the old block is still valid, and
    // st->data must keep pointing at it so that it can be freed.
    char *p = static_cast<char *>(std::realloc(st->data, cap));
    if (p == nullptr) return false;
    st->data = p;
    st->cap = cap;
    return true;
}

// Copies s into a stream's field text; its view there, or empty with over set.
std::string_view keep_text(char *&text, size_t &len, bool &over, const uint8_t *s, size_t n) {
    // The buffer has one fixed size and is never reallocated, because the views already handed out
    // point into it and a move would leave them dangling.
    if (text == nullptr) text = static_cast<char *>(std::malloc(PROXY_H2_FIELD_TEXT));
    // Compared against the room left, so that the sum cannot overflow: with 65000 bytes used, 536
    // remain and a value of 600 sets over. The flag then stays set until proxy_h2_stream_reset.
    if (text == nullptr || n > PROXY_H2_FIELD_TEXT - len) {
        over = true;
        return {};
    }
    std::memcpy(text + len, s, n);
    const std::string_view v(text + len, n);
    len += n;
    return v;
}

// The interim head in fields, copied aside (what does not fit is left out).
void save_interim(proxy_h2_stream_t *st) {
    // Without memory the interim head is simply lost; the stream itself goes on.
    if (st->itext == nullptr) st->itext = static_cast<char *>(std::malloc(PROXY_H2_INTERIM_TEXT));
    if (st->itext == nullptr) return;
    st->interim_saved = true;
    // The status still belongs to the interim head, since the next head's :status is only
    // delivered after on_begin_headers returns. A second save overwrites the first, so just the
    // latest skipped interim head is held.
    st->interim_status = st->status;
    st->interim_fields = http_fields_t{st->interim_items, 0, 16};
    size_t used = 0;
    for (int i = 0; i < st->fields.count; i++) {
        const http_field_t &f = st->fields.items[i];
        // Passes over a field that is too long and goes on, as a shorter one behind it may still
        // fit.
        if (f.name.size() + f.value.size() > PROXY_H2_INTERIM_TEXT - used) continue;
        std::memcpy(st->itext + used, f.name.data(), f.name.size());
        std::memcpy(st->itext + used + f.name.size(), f.value.data(), f.value.size());
        const std::string_view n(st->itext + used, f.name.size());
        const std::string_view v(st->itext + used + f.name.size(), f.value.size());
        if (!http_fields_add(&st->interim_fields, n, v)) break;
        used += f.name.size() + f.value.size();
    }
}

// Chooses which set of fields the coming on_header calls will fill, and empties it. A trailer gets
// its own text and list, so the final head's views stay readable while it arrives.
int on_begin_headers(nghttp2_session *, const nghttp2_frame *frame, void *user) {
    proxy_h2_session_t *h = of(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    proxy_h2_stream_t *st = stream_of(h->s, frame->hd.stream_id);
    if (st == nullptr) return 0;
    if (frame->headers.cat == NGHTTP2_HCAT_HEADERS && st->head_taken) {
        // Behind the final head: the trailer.
        st->ttext_len = 0;
        st->trailers.count = 0;
        return 0;
    }
    // A head that comes before an interim one was taken: that one is kept
    // aside for the caller.
    if (st->interim_ready) save_interim(st);
    // From here the shared text buffer is reused from its start, which invalidates every view of
    // the previous head. That is why save_interim has to run before these lines.
    st->interim_ready = false;
    st->text_len = 0;
    st->fields.count = 0;
    st->length = -1;
    return 0;
}

// The category alone does not tell: nghttp2 also files a final head under HCAT_HEADERS when an
// interim one preceded it. With 103, 200 and a trailer, the 200 finds head_taken false and counts
// as a head; the next HEADERS finds it true and is the trailer.
bool is_trailer(const proxy_h2_stream_t *st, const nghttp2_frame *frame) {
    return frame->headers.cat == NGHTTP2_HCAT_HEADERS && st->head_taken;
}

int on_header(nghttp2_session *, const nghttp2_frame *frame, const uint8_t *name, size_t nlen,
              const uint8_t *value, size_t vlen, uint8_t, void *user) {
    proxy_h2_session_t *h = of(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    proxy_h2_stream_t *st = stream_of(h->s, frame->hd.stream_id);
    if (st == nullptr) return 0;
    const std::string_view n(reinterpret_cast<const char *>(name), nlen);
    if (is_trailer(st, frame)) {
        // Pseudo-fields have no place in a trailer and are dropped.
        if (n.empty() || n[0] == ':') return 0;
        const std::string_view kn = keep_text(st->ttext, st->ttext_len, st->fields_over, name, nlen);
        const std::string_view kv =
            keep_text(st->ttext, st->ttext_len, st->fields_over, value, vlen);
        if (!st->fields_over) st->got_trailers = true;
        if (!st->fields_over && !http_fields_add(&st->trailers, kn, kv)) st->fields_over = true;
        return 0;
    }
    if (n == ":status") {
        int status = 0;
        // Builds the number digit by digit, "204" giving 2, 20, 204. nghttp2 has checked that the
        // value is a number before it calls here.
        for (size_t i = 0; i < vlen; i++) status = status * 10 + (value[i] - '0');
        st->status = status;
        return 0;
    }
    if (n.empty() || n[0] == ':') return 0;
    if (n == "content-length") {
        int64_t v = 0;
        // The bound is tested before each step, so v * 10 + 9 always fits in an int64_t.
        for (size_t i = 0; i < vlen && v < (INT64_MAX - 9) / 10; i++) v = v * 10 + (value[i] - '0');
        st->length = v;
        return 0;  // the client's side frames the body itself
    }
    const std::string_view kn = keep_text(st->text, st->text_len, st->fields_over, name, nlen);
    const std::string_view kv = keep_text(st->text, st->text_len, st->fields_over, value, vlen);
    // A full field list is treated like full text: fields_over marks the head as incomplete, and
    // it is for the caller to fail the stream.
    if (!st->fields_over && !http_fields_add(&st->fields, kn, kv)) st->fields_over = true;
    return 0;
}

// Called once a frame is complete, so for HEADERS all its fields have been through on_header, and
// for DATA all its bytes through on_data_chunk. Only here are the ready and ended flags raised, so
// a caller never sees half a head.
int on_frame_recv(nghttp2_session *, const nghttp2_frame *frame, void *user) {
    proxy_h2_session_t *h = of(user);
    switch (frame->hd.type) {
        case NGHTTP2_SETTINGS:
            // The ACK of our own SETTINGS carries no values and must not count as the backend's
            // settings. A later SETTINGS frame renews the limit.
            if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
                h->settings_seen = true;
                h->max_streams = nghttp2_session_get_remote_settings(
                    h->s, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
            }
            return 0;
        case NGHTTP2_PING:
            if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) h->ping_sent_ms = 0;
            return 0;
        case NGHTTP2_GOAWAY:
            // Stops new submissions through proxy_h2_can_submit; streams already open carry on,
            // and on_stream_close uses the last id to judge those above it.
            h->goaway = true;
            h->goaway_last = frame->goaway.last_stream_id;
            h->goaway_code = frame->goaway.error_code;
            return 0;
        case NGHTTP2_HEADERS:
            break;
        case NGHTTP2_DATA:
            if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
                if (proxy_h2_stream_t *st = stream_of(h->s, frame->hd.stream_id)) {
                    st->ended = true;
                    tell(h, st);
                }
            }
            return 0;
        default:
            return 0;
    }
    proxy_h2_stream_t *st = stream_of(h->s, frame->hd.stream_id);
    if (st == nullptr) return 0;
    const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (!is_trailer(st, frame)) {
        // 100 and 103 are interim and more heads follow. 101 is counted as a final head here.
        if (st->status >= 100 && st->status < 200 && st->status != 101) {
            st->interim_ready = true;
        } else {
            st->head_ready = true;
            st->head_taken = true;  // a HEADERS frame from now on is the trailer
        }
    }
    // A head that carries END_STREAM is an answer without a body, and a trailer always ends this
    // way too; the flag is set before the news so that the handler sees both at once.
    if (end) st->ended = true;
    tell(h, st);
    return 0;
}

int on_data_chunk(nghttp2_session *, uint8_t, int32_t id, const uint8_t *data, size_t len,
                  void *user) {
    proxy_h2_session_t *h = of(user);
    proxy_h2_stream_t *st = stream_of(h->s, id);
    if (st == nullptr) {
        // The bytes counted against the connection's window even though nobody will read them. If
        // they were not returned, abandoned streams would shrink the window for all the others.
        nghttp2_session_consume(h->s, id, len);  // a stream given up: its bytes go
        return 0;
    }
    // Everything was taken, so the space is used again from the start. No window is given back in
    // this function; proxy_h2_consume does that when the caller takes the bytes.
    if (st->off > 0 && st->off == st->len) st->off = st->len = 0;
    // This error makes nghttp2_session_mem_recv fail, and proxy_h2_recv then marks the whole
    // session failed, with every stream on it.
    if (!grow(st, st->len + len)) return NGHTTP2_ERR_CALLBACK_FAILURE;
    std::memcpy(st->data + st->len, data, len);
    st->len += len;
    st->received += len;
    tell(h, st);
    return 0;
}

int on_stream_close(nghttp2_session *, int32_t id, uint32_t code, void *user) {
    proxy_h2_session_t *h = of(user);
    proxy_h2_stream_t *st = stream_of(h->s, id);
    if (st == nullptr) return 0;
    // Balances the increment in proxy_h2_submit. A cancelled stream was already counted down and
    // has no record here, so it is not counted twice.
    h->open_streams--;
    st->closed = true;
    st->error = code;
    // Never processed: the backend refused it, or a GOAWAY's last stream
    // lies below it.
    if (code == NGHTTP2_REFUSED_STREAM || (h->goaway && id > h->goaway_last)) st->refused = true;
    // Cuts nghttp2's link to the record, but st->session stays set: proxy_h2_cancel and
    // proxy_h2_consume still need it to return the window of bytes left in the buffer.
    nghttp2_session_set_stream_user_data(h->s, id, nullptr);
    tell(h, st);
    return 0;
}

// The trailer the client sent behind the body, as trailing HEADERS (names
// in lower case; the connection's own fields and pseudo-headers left out):
// true when it is queued, and the last DATA is then not the stream's end.
bool submit_trailer(proxy_h2_session_t *h, const proxy_h2_stream_t *st) {
    const http_fields_t *t = st->src->trailers ? st->src->trailers(st->src->ctx) : nullptr;
    if (t == nullptr || t->count <= 0) return false;
    // Can be shared by all calls on a thread because nghttp2 copies names and values when the
    // trailer is submitted with NV_FLAG_NONE.
    static thread_local char names[PROXY_H2_FIELD_TEXT];
    nghttp2_nv nv[32];
    size_t n = 0, used = 0;
    for (int i = 0; i < t->count && n < sizeof nv / sizeof nv[0]; i++) {
        const std::string_view name = t->items[i].name, value = t->items[i].value;
        if (name.empty() || name[0] == ':' || name.size() > sizeof names - used) continue;
        char *low = names + used;
        for (size_t k = 0; k < name.size(); k++)
            low[k] = name[k] >= 'A' && name[k] <= 'Z' ? static_cast<char>(name[k] | 0x20) : name[k];
        const std::string_view lowered(low, name.size());
        if (lowered == "connection" || lowered == "keep-alive" || lowered == "te" ||
            lowered == "transfer-encoding" || lowered == "upgrade" || lowered == "content-length" ||
            lowered == "proxy-connection")
            continue;
        // Advanced only for a name that is kept, so the bytes of a skipped one are overwritten by
        // the next.
        used += name.size();
        nv[n++] = nghttp2_nv{reinterpret_cast<uint8_t *>(low),
                             reinterpret_cast<uint8_t *>(const_cast<char *>(value.data())),
                             name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
    }
    // When nothing is left or the submission fails, the result is false and read_body lets the
    // last DATA frame end the stream as usual.
    return n > 0 && nghttp2_submit_trailer(h->s, st->id, nv, n) == 0;
}

// nghttp2 calls this from within proxy_h2_output whenever the stream may send, with length already
// limited by the frame size and the windows. A deferred stream is not asked again until
// proxy_h2_resume.
ssize_t read_body(nghttp2_session *, int32_t, uint8_t *buf, size_t length, uint32_t *flags,
                  nghttp2_data_source *source, void *user) {
    proxy_h2_stream_t *st = static_cast<proxy_h2_stream_t *>(source->ptr);
    if (st->src == nullptr) {
        // A body in memory needs no waiting: 20000 bytes with a length of 16384 go out as 16384
        // and then 3616, the second call setting EOF.
        const size_t n = std::min(length, st->mem_len - st->mem_pos);
        std::memcpy(buf, st->mem + st->mem_pos, n);
        st->mem_pos += n;
        if (st->mem_pos == st->mem_len) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            st->request_ended = true;
        }
        return static_cast<ssize_t>(n);
    }
    // The stream stays parked without an END_STREAM, so the backend cannot mistake the cut body
    // for a whole one. proxy_h2_resume refuses it as well; the caller ends it with
    // proxy_h2_cancel.
    if (st->body_failed) return NGHTTP2_ERR_DEFERRED;
    if (!st->may_read) {
        // The flag is set before the news goes out, since proxy_h2_resume does nothing for a
        // stream that is not marked deferred.
        st->deferred = true;
        tell(of(user), st);
        return NGHTTP2_ERR_DEFERRED;
    }
    int status = 0;
    const int64_t r = st->src->read(st->src->ctx, reinterpret_cast<char *>(buf), length, &status);
    if (r == HTTP_BODY_WAIT) {
        st->deferred = true;
        return NGHTTP2_ERR_DEFERRED;
    }
    // Any result but a wait sets this, so an empty body or an immediate failure counts as begun
    // too.
    st->body_began = true;
    if (r == HTTP_BODY_FAILED) {
        st->body_failed = true;
        st->body_status = status;
        st->deferred = true;
        return NGHTTP2_ERR_DEFERRED;
    }
    if (r == HTTP_BODY_END) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        st->request_ended = true;
        // With a trailer queued, EOF ends the data but END_STREAM must travel on the trailing
        // HEADERS instead; a DATA frame that closed the stream would leave no room for them.
        if (submit_trailer(of(user), st)) *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        return 0;
    }
    return static_cast<ssize_t>(r);
}

// Built on first use and shared by all sessions; initialisation of a function's static is
// thread-safe, and nothing alters the table afterwards.
nghttp2_session_callbacks *callbacks() {
    static nghttp2_session_callbacks *cb = [] {
        nghttp2_session_callbacks *c = nullptr;
        if (nghttp2_session_callbacks_new(&c) != 0) return static_cast<nghttp2_session_callbacks *>(nullptr);
        nghttp2_session_callbacks_set_on_begin_headers_callback(c, on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(c, on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(c, on_frame_recv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(c, on_data_chunk);
        nghttp2_session_callbacks_set_on_stream_close_callback(c, on_stream_close);
        return c;
    }();
    return cb;
}

// With automatic updates off, every received body byte has to be returned through one of the
// consume calls, or the backend eventually stalls.
nghttp2_option *options() {
    static nghttp2_option *opt = [] {
        nghttp2_option *o = nullptr;
        if (nghttp2_option_new(&o) != 0) return static_cast<nghttp2_option *>(nullptr);
        // Windows open as the client's side takes the bytes, not as they come.
        nghttp2_option_set_no_auto_window_update(o, 1);
        return o;
    }();
    return opt;
}

}  // namespace

bool proxy_h2_open(proxy_h2_session_t *h) {
    // The caller sets user and news before opening; they are carried over the wipe. The old
    // session pointer is not, so a session still open must be closed first.
    void *const user = h->user;
    void (*const news)(void *, proxy_h2_stream_t *) = h->news;
    *h = proxy_h2_session_t{};
    h->user = user;
    h->news = news;
    h->goaway_last = -1;
    h->max_streams = 100;  // until the backend says
    if (callbacks() == nullptr || options() == nullptr) return false;
    // h becomes the callbacks' user pointer, so the record must not move while the session lives.
    if (nghttp2_session_client_new2(&h->s, callbacks(), h, options()) != 0) {
        h->s = nullptr;
        return false;
    }
    const nghttp2_settings_entry iv[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, PROXY_H2_STREAM_WINDOW},
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
    };
    // Stream 0 means the connection as a whole. 16 MiB holds 64 answers with full 256 KiB windows;
    // the protocol's default of 65535 bytes would let one slow reader hold up the rest. Both calls
    // only queue frames, which leave through proxy_h2_output.
    if (nghttp2_submit_settings(h->s, NGHTTP2_FLAG_NONE, iv, sizeof iv / sizeof iv[0]) != 0 ||
        nghttp2_session_set_local_window_size(h->s, NGHTTP2_FLAG_NONE, 0, PROXY_H2_CONN_WINDOW) !=
            0) {
        proxy_h2_close(h);
        return false;
    }
    return true;
}

void proxy_h2_close(proxy_h2_session_t *h) {
    if (h->s != nullptr) nghttp2_session_del(h->s);  // closes its streams: their records detach
    // A null session makes recv and output return -1 and can_submit false, and a second close does
    // nothing.
    h->s = nullptr;
}

// Neither cancels nor frees: the record must already be detached from its session. As the buffers
// are kept, a brand-new record has to be zeroed before its first reset.
void proxy_h2_stream_reset(proxy_h2_stream_t *st) {
    // Member by member: the field arrays (some 6 KiB) are read only up to
    // their counts, so they are left as they are. The buffers are kept.
    st->session = nullptr;
    st->id = 0;
    st->status = 0;
    st->head_ready = st->head_taken = st->interim_ready = st->interim_saved = false;
    st->interim_status = 0;
    st->interim_fields = http_fields_t{};
    st->ended = st->closed = false;
    st->error = 0;
    st->refused = st->got_trailers = false;
    st->length = -1;
    // The lists point into the record's own arrays, so a plain copy of the record would still
    // refer to the original.
    st->fields = http_fields_t{st->items, 0, HTTP_FIELDS_MAX};
    st->trailers = http_fields_t{st->trailer_items, 0, 32};
    st->text_len = st->ttext_len = 0;
    st->fields_over = false;
    st->len = st->off = 0;
    st->received = 0;
    st->mem = nullptr;
    st->mem_len = st->mem_pos = 0;
    st->src = nullptr;
    st->deferred = st->body_began = st->request_ended = st->body_failed = false;
    st->body_status = 0;
    st->wake = -1;
    st->lost = st->wake_sent = st->wake_waiting = st->wake_posted = st->may_read = false;
}

void proxy_h2_stream_free(proxy_h2_stream_t *st) {
    std::free(st->text);
    std::free(st->ttext);
    std::free(st->data);
    std::free(st->itext);
    // Cleared so that the record can be used again: keep_text and grow allocate afresh when they
    // find null and a zero capacity.
    st->text = st->ttext = st->data = st->itext = nullptr;
    st->cap = 0;
}

int32_t proxy_h2_submit(proxy_h2_session_t *h, proxy_h2_stream_t *st,
                        const std::string_view *names, const std::string_view *values, int n,
                        const char *mem, size_t mem_len, const http_body_source_t *src) {
    if (!proxy_h2_can_submit(h)) return -1;
    nghttp2_nv nv[HTTP_FIELDS_MAX + 8];
    if (n > static_cast<int>(sizeof nv / sizeof nv[0])) return -1;
    for (int i = 0; i < n; i++)
        nv[i] = nghttp2_nv{reinterpret_cast<uint8_t *>(const_cast<char *>(names[i].data())),
                           reinterpret_cast<uint8_t *>(const_cast<char *>(values[i].data())),
                           names[i].size(), values[i].size(), NGHTTP2_NV_FLAG_NONE};
    // Borrowed, not copied: the memory or source must last until the body has been sent or the
    // stream is over. Names and values, by contrast, are copied by nghttp2 during the call.
    st->mem = mem;
    st->mem_len = mem_len;
    st->src = src;
    nghttp2_data_provider body{};
    // nghttp2 holds this address as the body source and as the stream's user data, so the record
    // must stay where it is while the stream lives.
    body.source.ptr = st;
    body.read_callback = read_body;
    const bool has_body = src != nullptr || mem_len > 0;
    // Without a body the HEADERS frame itself carries END_STREAM, and read_body is never called to
    // set this.
    if (!has_body) st->request_ended = true;
    const int32_t id = nghttp2_submit_request(h->s, nullptr, nv, static_cast<size_t>(n),
                                              has_body ? &body : nullptr, st);
    if (id < 0) return -1;
    // Set only after success, so a record whose submission failed has no session and cancelling it
    // does nothing.
    st->session = h;
    st->id = id;
    h->open_streams++;
    return id;
}

void proxy_h2_resume(proxy_h2_stream_t *st) {
    if (st->session == nullptr || st->closed || !st->deferred || st->body_failed) return;
    // Cleared first, so that a repeated call is harmless and read_body can defer the stream anew.
    st->deferred = false;
    nghttp2_session_resume_data(st->session->s, st->id);
}

void proxy_h2_cancel(proxy_h2_stream_t *st, uint32_t code) {
    proxy_h2_session_t *h = st->session;
    if (h == nullptr) return;
    // Done before the reset so that on_stream_close finds no record: it then neither counts the
    // stream down again nor reports news to a caller that has given it up.
    nghttp2_session_set_stream_user_data(h->s, st->id, nullptr);
    if (!st->closed) {
        nghttp2_submit_rst_stream(h->s, NGHTTP2_FLAG_NONE, st->id, code);
        h->open_streams--;
    }
    // What it had not taken of its window goes back to the connection.
    if (st->len > st->off) nghttp2_session_consume_connection(h->s, st->len - st->off);
    st->off = st->len = 0;
    st->session = nullptr;
}

// n must not exceed the bytes waiting, len - off. Returning them may queue a WINDOW_UPDATE, so the
// caller should look for output afterwards.
void proxy_h2_consume(proxy_h2_stream_t *st, size_t n) {
    st->off += n;
    if (st->off == st->len) st->off = st->len = 0;
    // After proxy_h2_cancel there is no session, and the connection has already had its bytes
    // back.
    if (st->session != nullptr && n > 0) {
        nghttp2_session_consume(st->session->s, st->id, n);
    }
}

int proxy_h2_recv(proxy_h2_session_t *h, const char *p, size_t n, int64_t now_ms) {
    if (h->s == nullptr || h->failed) return -1;
    h->last_input_ms = now_ms;
    const ssize_t r = nghttp2_session_mem_recv(h->s, reinterpret_cast<const uint8_t *>(p), n);
    // No callback here pauses the session, so a short count is not a normal outcome and is treated
    // like an error. The failure is lasting: later calls return -1 without touching nghttp2.
    if (r < 0 || static_cast<size_t>(r) != n) {
        h->failed = true;
        return -1;
    }
    return 0;
}

ssize_t proxy_h2_output(proxy_h2_session_t *h, const uint8_t **out) {
    if (h->s == nullptr || h->failed) return -1;
    // May run read_body, so a source that is to be read needs may_read set before this call. Send
    // the chunk completely before asking for the next; repeat until 0.
    const ssize_t n = nghttp2_session_mem_send(h->s, out);
    if (n < 0) {
        h->failed = true;
        return -1;
    }
    return n;
}

// Looks at writing only. A stream with a deferred body adds nothing here until it is resumed.
bool proxy_h2_want_write(const proxy_h2_session_t *h) {
    return h->s != nullptr && nghttp2_session_want_write(h->s) != 0;
}

void proxy_h2_ping(proxy_h2_session_t *h, int64_t now_ms) {
    // One PING at a time: further calls keep the first one's time, so its age shows how long the
    // backend has been silent. The ACK in on_frame_recv clears it.
    if (h->s == nullptr || h->ping_sent_ms != 0) return;
    if (nghttp2_submit_ping(h->s, NGHTTP2_FLAG_NONE, nullptr) == 0) h->ping_sent_ms = now_ms;
}

bool proxy_h2_can_submit(const proxy_h2_session_t *h) {
    return h->s != nullptr && !h->failed && !h->goaway &&
           static_cast<uint32_t>(h->open_streams) < h->max_streams;
}
