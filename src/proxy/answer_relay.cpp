// The exchange's answer on its way to the client's sink (its head as
// fields through the proxy's filters, its body without the backend's chunks
// where the client's protocol frames it itself), and the tunnel an upgrade
// turns the connection into. See exchange_internal.h.
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/clock.h"
#include "base/log.h"
#include "http/syntax.h"
#include "proxy/exchange_internal.h"

namespace exchange {

// What the client's sink has written so far, for the access log.
void ex_sink_count(proxy_exchange_t *x) {
    const http_sink_t &o = x->ao.out;
    o.ops->sent(o.ctx, &x->a.bytes, &x->a.head_bytes);
}

// The answer's end to the sink (with the trailer of a chunked body), then
// what it still holds: 0 all out, HTTP_SINK_WAIT, -1 the client is gone.
int ex_sink_end(proxy_exchange_t *x) {
    const http_sink_t &o = x->ao.out;
    int r;
    if (!x->sink_ended) {
        x->sink_ended = true;
        r = o.ops->end(o.ctx, x->dechunk ? proxy_answer_out_trailers(&x->ao) : nullptr);
    } else {
        r = o.ops->flush(o.ctx);
    }
    ex_sink_count(x);
    return r;
}


// A complete head in buf[hstart, pos), for the client's sink: an interim
// one goes now, a final one (or a 101) with the body bytes read behind it.
bool ex_head_fields(proxy_exchange_t *x) {
    const int status = x->fr.status;
    proxy_answer_out_t *o = &x->ao;
    o->rw = proxy_answer_rewrite_t{};
    o->rw.backend = x->b;
    o->rw.rule = x->rule;
    o->rw.client_host = x->client_host;
    o->rw.client_tls = x->client_tls;
    o->rw.route = x->route;
    const char *head = x->buf + x->hstart;
    const size_t len = x->pos - x->hstart;
    // Only the switch the client asked for, to a protocol it offered, where
    // the client's connection can carry it.
    if (status == 101 && (!x->upgrade || !proxy_switch_agreed(head, len, x->upgrade_offer) ||
                          o->out.ops->raw_read == nullptr))
        return false;
    // An HTTP/1.1 client takes a chunked body as the backend sent it.
    const bool raw_chunks = (o->out.ops->mode(o->out.ctx) & HTTP_SINK_CHUNKS) != 0;
    if (!proxy_answer_out_parse(o, head, len, &x->fr, raw_chunks)) return false;
    if (status == 101 && x->ws_accept[0] != '\0') {
        // The handshake is the gateway's: the backend's proof of it.
        bool proven = false;
        for (int i = 0; i < o->head.fields.count; i++) {
            const http_field_t &f = o->head.fields.items[i];
            if (http_iequals(f.name, "sec-websocket-accept"))
                proven = http_trim_blanks(f.value) == std::string_view(x->ws_accept);
        }
        if (!proven) return false;
    }
    if (status < 200 && status != 101) {
        if (o->out.ops->interim(o->out.ctx, &o->head) < 0) return false;
        ex_sink_count(x);
        if (x->a.head_bytes > 0) x->a.client_written = true;
        return true;
    }
    // The sink frames the body for its client: a chunked one is relayed
    // without its chunks.
    x->dechunk = x->fr.state == HTTP_FRAME_CHUNKED && !raw_chunks;
    if (x->dechunk) {
        if (x->dbuf == nullptr) x->dbuf = static_cast<char *>(malloc(PROXY_RELAY_BUF));
        if (x->dbuf == nullptr) return false;
        http_chunked_init(&x->dechunker, UINT64_MAX);
        x->no_splice = true;
    }
    x->head_pending = true;
    x->result.head_ms = clock_now_ms() - x->started_ms;
    x->out = nullptr;
    x->out_len = x->out_off = 0;
    return true;
}

// The data of the chunked bytes in[0, n) into dbuf (*len of them); the
// syntax between is kept for the trailer behind the last chunk.
bool ex_dechunk_fields(proxy_exchange_t *x, const char *in, size_t n, size_t *len) {
    size_t used_all = 0, produced_all = 0;
    while (used_all < n) {
        const uint64_t data_left = http_chunked_data_left(&x->dechunker);
        const size_t give =
            data_left > 0 ? static_cast<size_t>(std::min<uint64_t>(n - used_all, data_left))
                          : n - used_all;
        size_t used = 0, produced = 0;
        const int r = http_chunked_decode(&x->dechunker, in + used_all, give,
                                          x->dbuf + produced_all, data_left > 0 ? give : 0,
                                          &used, &produced);
        if (r == HTTP_CHUNKED_BAD || r == HTTP_CHUNKED_TOO_LARGE) return false;
        proxy_answer_out_tail(&x->ao, in + used_all, used, produced > 0);
        used_all += used;
        produced_all += produced;
        if (r == HTTP_CHUNKED_DONE || (used == 0 && produced == 0)) break;
    }
    *len = produced_all;
    return true;
}

// Gives the sink a head that waits and the body bytes in out: 1 all taken
// and out, 0 wait for room, -1 the client is gone.
int ex_sink_out(proxy_exchange_t *x) {
    const http_sink_t &o = x->ao.out;
    if (x->head_pending) {
        x->head_pending = false;
        const ssize_t n = o.ops->head(o.ctx, &x->ao.head, x->out2, x->out2_len);
        if (n < 0) return -1;
        x->a.client_written = true;
        const uint32_t mode = o.ops->mode(o.ctx);
        x->client_keep = (mode & HTTP_SINK_KEEP) != 0;
        if ((mode & HTTP_SINK_SPLICE) == 0) x->no_splice = true;
        x->out = x->out2 ? x->out2 + n : nullptr;
        x->out_len = x->out2_len - static_cast<size_t>(n);
        x->out_off = 0;
        x->out2 = nullptr;
        x->out2_len = 0;
    }
    while (x->out_off < x->out_len) {
        const ssize_t n = o.ops->body(o.ctx, x->out + x->out_off, x->out_len - x->out_off);
        if (n == HTTP_SINK_WAIT) {
            ex_sink_count(x);
            return 0;
        }
        if (n <= 0) return -1;
        x->out_off += static_cast<size_t>(n);
    }
    const int r = o.ops->flush(o.ctx);
    ex_sink_count(x);
    return r == 0 ? 1 : r == HTTP_SINK_WAIT ? 0 : -1;
}

// ---- tunnel: an upgraded connection, bytes both ways ----

void ex_ws_expect(proxy_exchange_t *x, const proxy_client_t *c) {
    if (c->fields == nullptr) return;
    const http_field_t *key = http_fields_find(&c->fields->fields, "sec-websocket-key");
    if (key == nullptr || key->value.empty() || key->value.size() > 64) return;
    // RFC 6455 section 4.2.2: base64 of the SHA-1 of the key and this GUID.
    static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    char text[64 + kGuid.size()];
    std::memcpy(text, key->value.data(), key->value.size());
    std::memcpy(text + key->value.size(), kGuid.data(), kGuid.size());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(text, key->value.size() + kGuid.size(), digest, &len, EVP_sha1(), nullptr) !=
            1 ||
        len != 20)
        return;
    static_assert(sizeof x->ws_accept > 28, "base64 of 20 bytes and a NUL");
    EVP_EncodeBlock(reinterpret_cast<unsigned char *>(x->ws_accept), digest, 20);
}

int ex_tunnel_end(proxy_exchange_t *x, int64_t now) {
    ex_close_backend(x);
    x->a.ok = true;
    x->a.client_keep = false;
    log_debug("代理完成: %s -> 后端 %s:%d%s, 转发 %zd bytes", x->path, x->b->host, x->b->port,
              x->rpath, static_cast<ssize_t>(x->a.bytes));
    return ex_attempt_over(x, true, now);
}

// Moves what can be moved each way, then waits for what would move more.
int ex_tunnel(proxy_exchange_t *x, int64_t now) {
    x->phase = Phase::kTunnel;
    uint32_t up_want = POLLOUT;
    for (bool moved = true; moved;) {
        moved = false;
        // Backend to client.
        while (x->out_off < x->out_len) {
            const ssize_t n =
                x->sink_mode ? x->ao.out.ops->raw_write(x->ao.out.ctx, x->out + x->out_off,
                                                        x->out_len - x->out_off)
                : x->has_io  ? ex_io_write(x, x->out + x->out_off, x->out_len - x->out_off)
                             : send(x->client_fd, x->out + x->out_off, x->out_len - x->out_off,
                                    MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                x->out_off += static_cast<size_t>(n);
                x->a.bytes += n;
                moved = true;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            x->c_eof = true;  // the client is gone
            return ex_tunnel_end(x, now);
        }
        if (x->out_off == x->out_len && !x->b_eof) {
            uint32_t want = 0;
            const ssize_t n = proxy_conn_read(&x->conn, x->buf, sizeof x->buf, &want);
            if (n > 0) {
                x->received += static_cast<uint64_t>(n);
                x->out = x->buf;
                x->out_len = static_cast<size_t>(n);
                x->out_off = 0;
                moved = true;
            } else if (n != PROXY_CONN_WAIT) {
                x->b_eof = true;
            }
        }
        // Client to backend.
        while (x->up_off < x->up_len) {
            iovec iov{x->up + x->up_off, x->up_len - x->up_off};
            uint32_t want = 0;
            const ssize_t n = proxy_conn_writev(&x->conn, &iov, 1, &want);
            if (n > 0) {
                x->up_off += static_cast<size_t>(n);
                moved = true;
                continue;
            }
            if (n == PROXY_CONN_WAIT) {
                up_want = want;
                break;
            }
            return ex_tunnel_end(x, now);  // the backend is gone
        }
        if (x->up_off == x->up_len && !x->c_eof) {
            ssize_t n;
            if (x->sink_mode) {
                n = x->ao.out.ops->raw_read(x->ao.out.ctx, x->up, kUpBuf);
            } else if (x->has_io) {
                uint32_t want = 0;
                n = x->io.read(x->io.conn, x->up, kUpBuf, &want);
                if (n == IO_WAIT) {
                    n = -1;
                    errno = EAGAIN;
                }
            } else {
                n = recv(x->client_fd, x->up, kUpBuf, MSG_DONTWAIT);
            }
            if (n > 0) {
                x->up_len = static_cast<size_t>(n);
                x->up_off = 0;
                moved = true;
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                x->c_eof = true;
            }
        }
        if (moved) x->tunnel_deadline = now + x->tunnel_idle_ms;
    }
    // Either side's close ends the tunnel, once what it sent is passed on.
    if ((x->b_eof && x->out_off == x->out_len) || (x->c_eof && x->up_off == x->up_len))
        return ex_tunnel_end(x, now);
    if (x->out_off < x->out_len)
        return ex_wait(x, Phase::kTunnel, x->client_fd, POLLOUT, x->tunnel_deadline);
    if (x->up_off < x->up_len)
        return ex_wait(x, Phase::kTunnel, x->conn.fd, up_want, x->tunnel_deadline);
    ex_wait(x, Phase::kTunnel, x->conn.fd, POLLIN, x->tunnel_deadline);
    x->wait.client_input = true;
    return kWait;
}

// The 101 has reached the client: from here on bytes pass both ways as they
// are. Bytes the backend sent behind its head are the first ones.
int ex_tunnel_begin(proxy_exchange_t *x, int64_t now) {
    if (x->up == nullptr) x->up = static_cast<char *>(malloc(kUpBuf));
    if (x->up == nullptr) return ex_bad_answer(x, now);
    x->up_len = x->up_off = 0;
    x->c_eof = x->b_eof = false;
    x->out = x->buf + x->pos;
    x->out_len = x->rd - x->pos;
    x->out_off = 0;
    x->rd = x->pos = x->hstart = 0;
    x->tunnel_deadline = now + x->tunnel_idle_ms;
    if (x->out_len > 0) {
        // buf is read into again once these are out: keep them at its start.
        memmove(x->buf, x->out, x->out_len);
        x->out = x->buf;
    }
    return ex_tunnel(x, now);
}

}  // namespace exchange
