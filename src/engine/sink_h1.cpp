// The HTTP/1.1 answer sink: see sink_h1.h.
#include "engine/sink_h1.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "engine/engine.h"
#include "http/framing.h"
#include "http/syntax.h"
#include "http/request_check.h"

namespace {

// Turns an answer's head, body and trailers into HTTP/1.1 bytes and writes them without blocking,
// either to the socket or through a TLS layer when the record has one. The head picks the framing,
// and the later body, splice, end and mode calls follow it. Bytes counted as taken that could not
// go out wait in the record's held buffer, which is written before newer output so that the order
// on the wire stays right. An answer runs from begin through optional interim heads, one head and
// body pieces to the end. While bytes wait, the caller comes back through flush or repeats its
// call.
enum Framing : uint8_t { kNone, kLength, kChunked, kClose, kRaw, kPassChunks };

// Heads are formatted here; what the client cannot take at once is copied
// to the record's own buffer.
constexpr size_t kHeadCap = HTTP_ANSWER_HEAD_MAX + 32768;
// One buffer for each thread, shared by the interim head, the final head and the trailers. Its
// content is good only within one call, so whatever is not written by then has to be copied by
// hold.
thread_local char t_head[kHeadCap];
// Over TLS, small pieces are gathered into one record.
thread_local char t_record[16384];

engine_sink_h1_t *of(void *ctx) { return static_cast<engine_sink_h1_t *>(ctx); }

// Digits of v in base (10 or 16) at the end of buf[0, 24): where they begin.
char *digits(char *end, uint64_t v, unsigned base) {
    // The loop runs at least once, so 0 gives "0" and not an empty text, which matters for
    // Content-Length. A 64-bit value needs at most 20 decimal digits, so 24 bytes are enough.
    do {
        const unsigned d = static_cast<unsigned>(v % base);
        *--end = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
        v /= base;
    } while (v != 0);
    return end;
}

// A chunk's size line for n data bytes, into buf; its length.
int size_line(char (&buf)[24], size_t n) {
    // With n = 1000 the line is "3e8" and CR LF, 5 bytes. The longest is 16 hex digits and 2
    // bytes, so buf cannot overflow. No zero byte ends it: callers must use the returned length.
    char tmp[24];
    char *const end = tmp + sizeof tmp;
    const char *p = digits(end, n, 16);
    const size_t k = static_cast<size_t>(end - p);
    std::memcpy(buf, p, k);
    buf[k] = '\r';
    buf[k + 1] = '\n';
    return static_cast<int>(k + 2);
}

// An append-only text over a fixed buffer. A piece that does not fit is left out whole and clears
// ok, but a shorter one after it may still be added. The text is therefore usable only if ok still
// holds after the last put.
struct Text {
    char *p;
    size_t len, cap;
    bool ok = true;
    void put(std::string_view s) {
        // Written as a subtraction because len never passes cap, so it cannot wrap, while len +
        // s.size() could.
        if (s.size() > cap - len) {
            ok = false;
            return;
        }
        std::memcpy(p + len, s.data(), s.size());
        len += s.size();
    }
};

// The status line and the fields, without the blank line.
void format_fields(Text &t, const http_answer_head_t *h) {
    const int st = h->status >= 100 && h->status <= 999 ? h->status : 500;
    // The three digits are taken apart by division: 404 gives 404 / 100 = 4, 404 / 10 % 10 = 0 and
    // 404 % 10 = 4. The space after the code is written even when no reason follows, as the status
    // line's syntax requires.
    const char code[13] = {'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ',
                           static_cast<char>('0' + st / 100), static_cast<char>('0' + st / 10 % 10),
                           static_cast<char>('0' + st % 10), ' '};
    t.put(std::string_view(code, sizeof code));
    if (!h->reason.empty()) {
        t.put(h->reason);
    } else {
        const char *reason = http_reason(h->status);
        if (std::strcmp(reason, "Unknown") != 0) t.put(reason);
    }
    t.put("\r\n");
    for (int i = 0; i < h->fields.count; i++) {
        t.put(h->fields.items[i].name);
        t.put(": ");
        t.put(h->fields.items[i].value);
        t.put("\r\n");
    }
}

// Appends a copy of n bytes to what waits for the client. False means out of memory: the old
// buffer and its content are then still intact, but callers give the connection up since bytes
// would be missing from the stream.
bool hold(engine_sink_h1_t *s, const char *p, size_t n) {
    if (n == 0) return true;
    // The buffer starts over only when everything in it is out. After a partial write the sent
    // bytes stay in front of held_pos, and new bytes go behind held_len.
    if (s->held_pos > 0 && s->held_pos == s->held_len) s->held_pos = s->held_len = 0;
    if (s->held_len + n > s->held_cap) {
        // Doubling keeps many small appends from copying the buffer each time, and the sum covers
        // a piece larger than that. With 90 of 100 bytes used, 20 more give 200; 500 more give
        // 590.
        const size_t cap = std::max(s->held_len + n, s->held_cap * 2);
        char *nb = static_cast<char *>(std::realloc(s->held, cap));
        if (!nb) return false;
        s->held = nb;
        s->held_cap = cap;
    }
    std::memcpy(s->held + s->held_len, p, n);
    s->held_len += n;
    return true;
}

// One write of the pieces: the bytes taken, 0 when the client takes nothing
// now, -1 when it is gone. On a socket those are the bytes written; over TLS
// the record made of the pieces' first bytes is taken whole, its unsent rest
// held (a TLS write that must wait is retried with the same bytes).
ssize_t write_pieces(engine_sink_h1_t *s, const iovec *iov, int n) {
    // Callers must have nothing unsent in the held buffer when they come here, or these bytes
    // would overtake it.
    if (!s->io) {
        msghdr m{};
        m.msg_iov = const_cast<iovec *>(iov);
        m.msg_iovlen = static_cast<size_t>(n);
        for (;;) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error instead of SIGPIPE,
            // and MSG_DONTWAIT keeps the worker from blocking whatever mode the descriptor is in.
            const ssize_t r = ::sendmsg(s->fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (r >= 0) {
                s->bytes += r;
                return r;
            }
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
        }
    }
    const char *data = static_cast<const char *>(iov[0].iov_base);
    size_t len = iov[0].iov_len;
    // A single piece, or a first piece that fills a record by itself, is written from where it
    // lies. Otherwise the pieces are copied together, so that a short head and its body do not
    // become separate records.
    if (n > 1 && len < sizeof t_record) {
        size_t used = 0;
        for (int i = 0; i < n && used < sizeof t_record; i++) {
            const size_t k = std::min(iov[i].iov_len, sizeof t_record - used);
            std::memcpy(t_record + used, iov[i].iov_base, k);
            used += k;
        }
        data = t_record;
        len = used;
    }
    len = std::min(len, sizeof t_record);
    uint32_t want = 0;
    const ssize_t r = s->io->write(s->io->conn, data, len, &want);
    if (r == 0 || (r < 0 && r != IO_WAIT)) return -1;
    const size_t sent = r > 0 ? static_cast<size_t>(r) : 0;
    s->bytes += static_cast<ssize_t>(sent);
    // When the layer must wait, sent is 0 and the whole record is held. The caller still sees len
    // bytes taken and must not offer them again.
    if (!hold(s, data + sent, len - sent)) return -1;
    return static_cast<ssize_t>(len);  // the record is taken: its rest is held
}

// Writes what is held: 0 all out, WAIT, -1.
int push_held(engine_sink_h1_t *s) {
    // Each round moves held_pos by what was taken, so a WAIT in the middle resumes at the right
    // byte on the next call.
    while (s->held_pos < s->held_len) {
        if (s->io) {
            // The same bytes again (or more of them) until the layer takes them.
            const size_t len = std::min(s->held_len - s->held_pos, sizeof t_record);
            uint32_t want = 0;
            const ssize_t r = s->io->write(s->io->conn, s->held + s->held_pos, len, &want);
            if (r == IO_WAIT) return HTTP_SINK_WAIT;
            if (r <= 0) return -1;
            s->held_pos += static_cast<size_t>(r);
            s->bytes += r;
            continue;
        }
        const ssize_t r = ::send(s->fd, s->held + s->held_pos, s->held_len - s->held_pos,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return HTTP_SINK_WAIT;
        if (r <= 0) return -1;
        s->held_pos += static_cast<size_t>(r);
        s->bytes += r;
    }
    s->held_pos = s->held_len = 0;
    return 0;
}

// Writes the pieces; those before `optional` must be taken whole (what the
// client does not take is held), piece `optional` (if any) only as far as
// it goes. Returns the bytes taken of the optional piece, or -1.
ssize_t send_all(engine_sink_h1_t *s, iovec *iov, int n, int optional) {
    size_t total = 0;
    for (int i = 0; i < n; i++) total += iov[i].iov_len;
    if (total == 0) return 0;
    ssize_t r = write_pieces(s, iov, n);
    if (r < 0) return -1;
    size_t done = static_cast<size_t>(r);
    ssize_t taken = 0;
    // Spreads the count over the pieces in order. With a head of 200 bytes and an optional body of
    // 1000, 500 bytes taken means the head is out and 300 is returned; 120 taken means 80 head
    // bytes are held and 0 is returned. The optional piece has to be the last one, since anything
    // held behind its untaken rest would leave a gap.
    for (int i = 0; i < n; i++) {
        const size_t k = std::min(done, iov[i].iov_len);
        done -= k;
        if (i == optional) {
            taken = static_cast<ssize_t>(k);
            continue;  // the caller keeps the rest
        }
        if (k < iov[i].iov_len &&
            !hold(s, static_cast<const char *>(iov[i].iov_base) + k, iov[i].iov_len - k))
            return -1;
    }
    return taken;
}

int sink_interim(void *ctx, const http_answer_head_t *h) {
    engine_sink_h1_t *s = of(ctx);
    if (s->http10) return 0;  // an HTTP/1.0 client knows no interim answers
    Text t{t_head, 0, kHeadCap};
    format_fields(t, h);
    t.put("\r\n");
    if (!t.ok) return -1;
    s->head_bytes += static_cast<int64_t>(t.len);
    // Older bytes still wait, so this head queues behind them instead of being written ahead.
    if (s->held_len > s->held_pos) return hold(s, t.p, t.len) ? 0 : -1;
    iovec v{t.p, t.len};
    return send_all(s, &v, 1, -1) < 0 ? -1 : 0;
}

ssize_t sink_body(void *ctx, const char *p, size_t n);

// Chooses the framing, formats the head and tries to send the first body bytes with it in one
// write. The result is how many bytes of body were taken, which may be 0 though the head is taken;
// the caller then offers the rest to sink_body.
ssize_t sink_head(void *ctx, const http_answer_head_t *h, const char *body, size_t len) {
    engine_sink_h1_t *s = of(ctx);
    s->given = true;
    Text t{t_head, 0, kHeadCap};
    format_fields(t, h);
    const bool body_follows = h->body && !s->head_only;
    // After a 101 the connection no longer carries HTTP, so it gets no length or coding and cannot
    // be kept for another request. Body bytes passed along are not taken here.
    if (h->status == 101) {
        s->framing = kRaw;
        s->keep = false;
        t.put("Connection: upgrade\r\n");
    } else {
        // The length is stated even when no body follows, so an answer to a HEAD request can still
        // tell the size.
        if (h->length >= 0) {
            char num[24];
            char *const end = num + sizeof num;
            const char *p = digits(end, static_cast<uint64_t>(h->length), 10);
            t.put("Content-Length: ");
            t.put(std::string_view(p, static_cast<size_t>(end - p)));
            t.put("\r\n");
        }
        s->keep = s->keep_wanted && !h->close;
        bool coded = false;  // the fields name a transfer coding already
        for (int i = 0; i < h->fields.count && !coded; i++)
            coded = http_iequals(h->fields.items[i].name, "transfer-encoding");
        // The order of these cases matters. No body wins over all else, then a body that arrives
        // already chunked, then a known length. An unknown length is chunked only for an HTTP/1.1
        // client whose connection stays open; otherwise the closing of the connection marks the
        // end, which is why keep must be cleared there.
        if (!body_follows) {
            s->framing = kNone;
        } else if (h->chunked && !s->http10) {
            s->framing = kPassChunks;
            if (!coded) t.put("Transfer-Encoding: chunked\r\n");
        } else if (h->length >= 0) {
            s->framing = kLength;
        } else if (!s->http10 && s->keep) {
            s->framing = kChunked;
            if (!coded) t.put("Transfer-Encoding: chunked\r\n");
        } else {
            s->framing = kClose;
            s->keep = false;
        }
        if (!s->keep)
            t.put("Connection: close\r\n");
        else if (s->http10)
            t.put("Connection: keep-alive\r\n");
    }
    t.put("\r\n");
    if (!t.ok) return -1;
    s->head_bytes += static_cast<int64_t>(t.len);
    // Bytes behind a head that has no body belong to no answer: dropped.
    const size_t dropped = s->framing == kNone ? len : 0;
    if (s->framing == kNone || s->framing == kRaw) len = 0;
    // Part of an interim answer may still be waiting. The head joins it, and no body is taken
    // until sink_body has pushed both out.
    if (s->held_len > s->held_pos) {
        if (!hold(s, t.p, t.len)) return -1;
        return static_cast<ssize_t>(dropped);
    }
    if (s->framing == kChunked && len > 0) {
        char size[24];
        const int k = size_line(size, len);
        iovec v[4] = {{t.p, t.len},
                      {size, static_cast<size_t>(k)},
                      {const_cast<char *>(body), len},
                      {const_cast<char *>("\r\n"), 2}};
        // The chunk goes whole or not at all behind a head that is out.
        const ssize_t r = write_pieces(s, v, 4);
        if (r < 0) return -1;
        const size_t done = static_cast<size_t>(r);
        // The write stopped inside the head, so no byte of the chunk is out. Only the head's rest
        // is held, and the body stays with the caller, who may later send it in a chunk of another
        // size.
        if (done < t.len) return hold(s, t.p + done, t.len - done) ? 0 : -1;
        size_t off = done - t.len;
        const size_t chunk = static_cast<size_t>(k) + len + 2;
        // Exactly the head went out, so the chunk is not begun either.
        if (off == 0) return 0;
        // The rest of a chunk begun.
        char *pieces[3] = {size, const_cast<char *>(body), const_cast<char *>("\r\n")};
        const size_t lens[3] = {static_cast<size_t>(k), len, 2};
        // Once the size line has begun, it promises len bytes, so the rest must follow. For a head
        // of 150 bytes and a body of 1000, 400 bytes taken leaves off at 250: 5 cover the size
        // line, 245 the body, and the other 755 bytes and the CR LF are held.
        for (int i = 0; i < 3 && off < chunk; i++) {
            if (off >= lens[i]) {
                off -= lens[i];
                continue;
            }
            if (!hold(s, pieces[i] + off, lens[i] - off)) return -1;
            off = 0;
        }
        return static_cast<ssize_t>(len);
    }
    iovec v[2] = {{t.p, t.len}, {const_cast<char *>(body), len}};
    const ssize_t taken = send_all(s, v, len > 0 ? 2 : 1, len > 0 ? 1 : -1);
    return taken < 0 ? -1 : taken + static_cast<ssize_t>(dropped);
}

// Takes body bytes in the framing that sink_head chose. A positive result may be less than n, and
// the caller offers the rest again; with chunked framing it is n or nothing.
ssize_t sink_body(void *ctx, const char *p, size_t n) {
    engine_sink_h1_t *s = of(ctx);
    if (n == 0) return 0;
    if (s->framing == kNone) return static_cast<ssize_t>(n);  // no body belongs to the answer
    // Held bytes, such as the rest of the head or of the last chunk, must be out first. This also
    // bounds the buffer's growth, as no new piece is taken while an old one waits.
    const int r = push_held(s);
    if (r != 0) return r;
    if (s->framing == kChunked) {
        char size[24];
        const int k = size_line(size, n);
        iovec v[3] = {{size, static_cast<size_t>(k)},
                      {const_cast<char *>(p), n},
                      {const_cast<char *>("\r\n"), 2}};
        const ssize_t w = write_pieces(s, v, 3);
        if (w < 0) return -1;
        // Not even the size line has begun, so nothing binds the caller to this n.
        if (w == 0) return HTTP_SINK_WAIT;
        // The chunk is begun: what the client did not take of it is held.
        size_t off = static_cast<size_t>(w);
        const char *pieces[3] = {size, p, "\r\n"};
        const size_t lens[3] = {static_cast<size_t>(k), n, 2};
        for (int i = 0; i < 3; i++) {
            if (off >= lens[i]) {
                off -= lens[i];
                continue;
            }
            if (!hold(s, pieces[i] + off, lens[i] - off)) return -1;
            off = 0;
        }
        return static_cast<ssize_t>(n);
    }
    iovec v{const_cast<char *>(p), n};
    // Over TLS at most one record is taken for each call: of 50000 bytes, 16384 are reported, even
    // if the layer has to wait and they are held. On a plain socket only the bytes really written
    // are reported and none are held.
    if (s->io) {
        const ssize_t w = write_pieces(s, &v, 1);
        return w < 0 ? -1 : w == 0 ? HTTP_SINK_WAIT : w;
    }
    const ssize_t w = send_all(s, &v, 1, 0);
    return w < 0 ? -1 : w == 0 ? HTTP_SINK_WAIT : w;
}

// Moves body bytes from a pipe to the socket inside the kernel. They bypass the TLS layer and get
// no chunk size lines, so it may be used only when sink_mode reports HTTP_SINK_SPLICE.
ssize_t sink_splice(void *ctx, int pipe_fd, size_t n) {
    engine_sink_h1_t *s = of(ctx);
    const int r = push_held(s);
    if (r != 0) return r;
    for (;;) {
        const ssize_t k =
            ::splice(pipe_fd, nullptr, s->fd, nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (k > 0) {
            s->bytes += k;
            return k;
        }
        if (k < 0 && errno == EINTR) continue;
        // EAGAIN can mean an empty pipe as well as a full socket. A result of 0, a pipe with no
        // data and no writer left, is reported as a failure below.
        if (k < 0 && errno == EAGAIN) return HTTP_SINK_WAIT;
        return -1;
    }
}

int sink_flush(void *ctx) { return push_held(of(ctx)); }

int sink_end(void *ctx, const http_fields_t *trailers) {
    engine_sink_h1_t *s = of(ctx);
    // The ended flag makes the call repeatable: after a WAIT a second call only pushes what is
    // held and does not add another last chunk. Trailers are sent only with this framing, as the
    // others have no place for them.
    if (!s->ended && s->framing == kChunked) {
        Text t{t_head, 0, kHeadCap};
        t.put("0\r\n");
        for (int i = 0; trailers && i < trailers->count; i++) {
            t.put(trailers->items[i].name);
            t.put(": ");
            t.put(trailers->items[i].value);
            t.put("\r\n");
        }
        t.put("\r\n");
        if (!t.ok || !hold(s, t.p, t.len)) return -1;
    }
    s->ended = true;
    return push_held(s);
}

uint32_t sink_mode(const void *ctx) {
    const engine_sink_h1_t *s = static_cast<const engine_sink_h1_t *>(ctx);
    uint32_t m = s->keep ? HTTP_SINK_KEEP : 0;
    // Splicing needs framings whose body bytes go out unchanged, and a socket with no TLS in
    // between. The answer holds only after sink_head, since begin sets the framing to kNone.
    if (!s->io && (s->framing == kLength || s->framing == kClose || s->framing == kPassChunks))
        m |= HTTP_SINK_SPLICE;
    if (!s->http10) m |= HTTP_SINK_CHUNKS;
    if (s->framing == kRaw) m |= HTTP_SINK_RAW;
    return m;
}

// The first count covers bytes handed to the socket or the TLS layer, heads and chunk lines
// included, and leaves out held ones. The second grows when a head is formatted, so it can run
// ahead while the head still waits.
void sink_sent(const void *ctx, int64_t *bytes, int64_t *head_bytes) {
    const engine_sink_h1_t *s = static_cast<const engine_sink_h1_t *>(ctx);
    *bytes = s->bytes;
    *head_bytes = s->head_bytes;
}

// Gives both transports the manners of recv: a TLS layer that must wait becomes -1 with EAGAIN.
ssize_t sink_raw_read(void *ctx, void *buf, size_t n) {
    engine_sink_h1_t *s = of(ctx);
    if (!s->io) return ::recv(s->fd, buf, n, MSG_DONTWAIT);
    uint32_t want = 0;
    const ssize_t r = s->io->read(s->io->conn, buf, n, &want);
    if (r == IO_WAIT) {
        errno = EAGAIN;
        return -1;
    }
    return r;
}

ssize_t sink_raw_write(void *ctx, const void *buf, size_t n) {
    engine_sink_h1_t *s = of(ctx);
    // The 101 head may still be held and must reach the client before the first raw byte. WAIT and
    // failure become errno values here, as raw callers expect the manners of send.
    const int r = push_held(s);
    if (r == HTTP_SINK_WAIT) {
        errno = EAGAIN;
        return -1;
    }
    if (r < 0) {
        errno = EPIPE;
        return -1;
    }
    ssize_t k;
    if (!s->io) {
        k = ::send(s->fd, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    } else {
        uint32_t want = 0;
        k = s->io->write(s->io->conn, buf, n, &want);
        // Unlike in write_pieces, the bytes are not held: they stay with the caller, who has to
        // offer them again.
        if (k == IO_WAIT) {
            errno = EAGAIN;
            return -1;
        }
        if (k == 0) {
            errno = EPIPE;
            return -1;
        }
    }
    if (k > 0) s->bytes += k;
    return k;
}

// The entries are matched by position, so their order must follow the fields of http_sink_ops_t.
constexpr http_sink_ops_t kOps = {sink_interim, sink_head,  sink_body,     sink_splice,
                                  sink_end,     sink_flush, sink_mode,     sink_sent,
                                  sink_raw_read, sink_raw_write};

}  // namespace

void engine_sink_h1_begin(engine_sink_h1_t *s, int fd, const engine_client_io_t *io, bool http10,
                          bool keep, bool head_only) {
    s->fd = fd;
    s->io = io;
    s->http10 = http10;
    s->keep_wanted = keep;
    s->head_only = head_only;
    s->framing = kNone;
    s->keep = keep;
    s->given = s->ended = false;
    // The buffer and its capacity are kept, so the next answer on the connection reuses them.
    // Bytes still waiting would be forgotten, so the previous answer has to be flushed first. The
    // record's held and held_cap must already be valid, or null and 0, at the first begin.
    s->held_len = s->held_pos = 0;
    s->bytes = s->head_bytes = 0;
}

http_sink_t engine_sink_h1(engine_sink_h1_t *s) { return http_sink_t{&kOps, s}; }

void engine_sink_h1_free(engine_sink_h1_t *s) {
    std::free(s->held);
    // With the pointer and sizes cleared, a second free does nothing, and a later hold starts with
    // a fresh buffer.
    s->held = nullptr;
    s->held_cap = s->held_len = s->held_pos = 0;
}
