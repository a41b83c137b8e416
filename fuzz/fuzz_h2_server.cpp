// The bytes an HTTP/2 client sends behind the preface come from anyone: the
// server's session (src/h2 on nghttp2, with its limits and abuse
// accounting) must stay in bounds and end on any of them. Each input is fed
// in pieces of varying size; every request that completes is answered as
// the engine would (HEADERS, a body from the data source that defers once,
// trailers on every other one), and what the session writes is drained
// after each piece.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "h2/h2_server.h"

namespace {

struct Stream {
    int32_t id;
    bool answered = false;
    bool deferred_once = false;
    size_t sent = 0;
    size_t header_bytes = 0;
};

struct Sink {
    void *s = nullptr;
    const engine_h2_t *ops = nullptr;
    std::vector<Stream> streams;
    std::vector<int32_t> ready;
    Stream *find(int32_t id) {
        for (Stream &st : streams)
            if (st.id == id) return &st;
        return nullptr;
    }
    Stream &add(int32_t id) {
        if (Stream *st = find(id)) return *st;
        streams.push_back(Stream{id});
        return streams.back();
    }
};

int ev_header(void *user, int32_t id, const char *, size_t nlen, const char *, size_t vlen) {
    Stream &st = static_cast<Sink *>(user)->add(id);
    st.header_bytes += nlen + vlen;
    return st.header_bytes > 100000 ? -1 : 0;
}

void ev_headers_done(void *user, int32_t id, bool, bool end) {
    Sink &k = *static_cast<Sink *>(user);
    k.add(id);
    if (end) k.ready.push_back(id);
}

int ev_data(void *user, int32_t id, const char *, size_t len) {
    Sink &k = *static_cast<Sink *>(user);
    if (len > 0 && k.find(id) == nullptr) return -1;
    k.ops->consume(k.s, 0, len);  // the windows open as the engine takes bodies
    k.ops->consume(k.s, id, len);
    return 0;
}

void ev_data_end(void *user, int32_t id) { static_cast<Sink *>(user)->ready.push_back(id); }

void ev_closed(void *user, int32_t id, uint32_t) {
    Sink &k = *static_cast<Sink *>(user);
    for (size_t i = 0; i < k.streams.size(); i++)
        if (k.streams[i].id == id) {
            k.streams.erase(k.streams.begin() + static_cast<long>(i));
            return;
        }
}

ssize_t ev_body(void *user, int32_t id, char *buf, size_t len, bool *eof, bool *trailers) {
    Sink &k = *static_cast<Sink *>(user);
    Stream *st = k.find(id);
    if (!st) return -1;
    if (!st->deferred_once) {
        st->deferred_once = true;
        k.ready.push_back(-id);  // resumed after this piece
        return ENGINE_H2_DEFER;
    }
    static const char kBody[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    const size_t n = std::min(len, sizeof kBody - 1 - std::min(st->sent, sizeof kBody - 1));
    std::memcpy(buf, kBody + st->sent, n);
    st->sent += n;
    if (st->sent >= sizeof kBody - 1) {
        *eof = true;
        if (id % 4 == 1) {
            const engine_h2_nv_t t[] = {{"x-check", 7, "1", 1}};
            *trailers = k.ops->trailers(k.s, id, t, 1) == 0;
        }
    }
    return static_cast<ssize_t>(n);
}

const engine_h2_events_t kEvents{ev_header, ev_headers_done, ev_data, ev_data_end, ev_closed,
                                 ev_body};

h2_server_t *server() {
    static h2_server_t s = [] {
        h2_server_t v{};
        h2_server_config_t c{};
        c.max_streams = 16;
        c.max_header_list = 8192;
        h2_server_init(&v, &c);
        return v;
    }();
    s.ops.ctx = &s;
    return &s;
}

void drain(Sink &k) {
    for (int i = 0; i < 1000; i++) {
        const char *d = nullptr;
        if (k.ops->send(k.s, &d) <= 0) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    h2_server_t *srv = server();
    Sink k;
    k.ops = &srv->ops;
    k.s = srv->ops.open(srv->ops.ctx, &kEvents, &k);
    if (!k.s) return 0;
    bool ok = srv->ops.recv(k.s, kPreface, sizeof kPreface - 1) == 0;
    drain(k);
    // The first byte picks the piece size, so that frames split anywhere.
    const size_t piece = size > 0 ? 1 + data[0] % 97 : 1;
    size_t pos = size > 0 ? 1 : 0;
    while (ok && pos < size) {
        const size_t n = std::min(piece, size - pos);
        ok = srv->ops.recv(k.s, reinterpret_cast<const char *>(data + pos), n) == 0;
        pos += n;
        std::vector<int32_t> ready;
        ready.swap(k.ready);
        for (const int32_t id : ready) {
            if (id < 0) {
                srv->ops.resume(k.s, -id);
                continue;
            }
            Stream *st = k.find(id);
            if (!st || st->answered) continue;
            st->answered = true;
            const engine_h2_nv_t nv[] = {{":status", 7, "200", 3}, {"content-type", 12, "text/plain", 10}};
            if (srv->ops.answer(k.s, id, nv, 2, id % 3 != 0) != 0) srv->ops.reset(k.s, id, 2);
            if (id % 7 == 0) srv->ops.reset(k.s, id, 8);
        }
        (void)srv->ops.window(k.s, 1);
        drain(k);
    }
    if (size > 0 && data[0] == 0xFF) srv->ops.stalled(k.s);
    srv->ops.shutdown(k.s);
    drain(k);
    (void)srv->ops.alive(k.s);
    srv->ops.close(k.s);
    return 0;
}
