// An exchange's attempt through an HTTP/2 backend: one session on the
// attempt's own connection, one stream for the request. The head the relay
// made (the same decisions as for HTTP/1.1: forwarding fields, the route's
// lines, the hop-by-hop ones gone) is written as HTTP/2 fields (RFC 9113
// section 8: no connection-specific fields, Host as :authority, TE only as
// "trailers"); the body goes from the client's source as the stream's
// window lets it; the answer goes to the client's sink as its head, its
// DATA and its trailer. See h2_exchange.h.
#include "proxy/h2_exchange.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/clock.h"
#include "base/log.h"
#include "http/syntax.h"
#include "proxy/exchange_internal.h"

namespace {

// Connection-specific fields (RFC 9113 section 8.2.2) and those HTTP/2
// says otherwise (Host as :authority; TE is written apart).
constexpr std::string_view kNotInH2[] = {"connection",        "keep-alive", "proxy-connection",
                                         "transfer-encoding", "upgrade",    "te",
                                         "host",              "http2-settings"};

bool not_in_h2(std::string_view name) {
    for (const std::string_view n : kNotInH2)
        if (http_iequals(n, name)) return true;
    return false;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && http_iequals(s.substr(0, prefix.size()), prefix);
}

// The value of the client's field name (lower case), from its fields or
// the record's headers; empty when absent.
std::string_view client_field(const http_request_t *req, const proxy_client_t *c,
                              std::string_view name) {
    if (c != nullptr && c->fields != nullptr) {
        const http_field_t *f = http_fields_find(&c->fields->fields, name);
        return f ? f->value : std::string_view{};
    }
    for (int i = 0; i < req->num_headers && i < HTTP_MAX_HEADERS; i++) {
        const http_header_t &h = req->headers[i];
        if (http_iequals(std::string_view(h.name, strnlen(h.name, sizeof h.name)), name))
            return http_trim_blanks(std::string_view(h.value, strnlen(h.value, sizeof h.value)));
    }
    return {};
}

}  // namespace

int64_t proxy_grpc_timeout_ms(std::string_view v) {
    if (v.size() < 2 || v.size() > 9) return -1;
    int64_t n = 0;
    for (size_t i = 0; i + 1 < v.size(); i++) {
        if (v[i] < '0' || v[i] > '9') return -1;
        n = n * 10 + (v[i] - '0');
    }
    switch (v.back()) {
        case 'H':
            return n * 3600000;
        case 'M':
            return n * 60000;
        case 'S':
            return n * 1000;
        case 'm':
            return n;
        case 'u':
            return (n + 999) / 1000;
        case 'n':
            return (n + 999999) / 1000000;
        default:
            return -1;
    }
}

void proxy_h2x_free(proxy_h2x_t *h) {
    if (h == nullptr) return;
    proxy_h2_close(&h->sess);
    proxy_h2_stream_free(&h->st);
    std::free(h->lower);
    delete h;
}

namespace exchange {

void ex_h2_note_request(proxy_exchange_t *x, const http_request_t *req, const proxy_client_t *c) {
    const std::string_view type(req->content_type, strnlen(req->content_type, sizeof req->content_type));
    x->grpc = starts_with_nocase(type, "application/grpc");
    x->te_trailers = http_list_has(client_field(req, c, "te"), "trailers");
    x->h2_refusals = 0;
    if (!x->grpc) return;
    const int64_t ms = proxy_grpc_timeout_ms(client_field(req, c, "grpc-timeout"));
    if (ms < 0) return;
    const int64_t at = x->started_ms + std::max<int64_t>(ms, 1);
    if (x->deadline_at == 0 || at < x->deadline_at) x->deadline_at = at;
}

bool ex_h2_speaks(const proxy_exchange_t *x) {
    const proxy_backend_t *b = x->b;
    if (b->proto == PROXY_PROTO_HTTP1) return false;
    if (!b->is_https) return b->proto == PROXY_PROTO_H2;
    return proxy_conn_alpn_h2(&x->conn);
}

namespace {

proxy_h2x_t *h2_of(proxy_exchange_t *x) { return x->h2; }

void h2_clear(proxy_exchange_t *x, proxy_h2x_t *h);
int h2_submit(proxy_exchange_t *x, proxy_h2x_t *h, int64_t now);

// The request head the relay made, as HTTP/2 fields.
bool build_fields(proxy_exchange_t *x, proxy_h2x_t *h) {
    const std::string_view head(x->head, x->head_len);
    const std::string_view tail(x->tail, x->tail_len);
    const size_t need = head.size() + tail.size() + 64;
    if (h->lower_cap < need) {
        char *p = static_cast<char *>(std::realloc(h->lower, need));
        if (p == nullptr) return false;
        h->lower = p;
        h->lower_cap = need;
    }
    size_t used = 0;
    h->n = 0;
    constexpr int kCap = HTTP_FIELDS_MAX + 8;
    const auto add = [&](std::string_view name, std::string_view value) {
        if (h->n >= kCap) return false;
        h->names[h->n] = name;
        h->values[h->n] = value;
        h->n++;
        return true;
    };
    std::string_view authority;
    // The request line and Host come first; the pseudo-fields are made of them.
    std::string_view rest = head;
    const std::string_view line = http_next_line(rest);
    const size_t sp1 = line.find(' ');
    const size_t sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 <= sp1) return false;
    const std::string_view method = line.substr(0, sp1);
    const std::string_view path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    add(":method", method);
    add(":scheme", x->b->is_https ? "https" : "http");
    const size_t authority_at = static_cast<size_t>(h->n);
    add(":authority", "");
    add(":path", path);
    bool te = false;
    for (int part = 0; part < 2; part++) {
        std::string_view lines = part == 0 ? rest : tail;
        for (std::string_view l = http_next_line(lines); !l.empty(); l = http_next_line(lines)) {
            const size_t colon = l.find(':');
            if (colon == std::string_view::npos || colon == 0) continue;
            const std::string_view name = l.substr(0, colon);
            const std::string_view value = http_trim_blanks(l.substr(colon + 1));
            if (http_iequals(name, "host")) {
                if (authority.empty()) authority = value;
                continue;
            }
            if (http_iequals(name, "te")) te = te || http_list_has(value, "trailers");
            if (not_in_h2(name)) continue;
            char *low = h->lower + used;
            for (size_t i = 0; i < name.size(); i++) low[i] = http_lower_ascii(name[i]);
            used += name.size();
            if (!add(std::string_view(low, name.size()), value)) return false;
        }
    }
    h->values[authority_at] = authority;
    if (te || x->te_trailers || x->grpc) add("te", "trailers");
    return true;
}

int h2_failed(proxy_exchange_t *x, int64_t now, const char *why) {
    log_warn("后端 %s:%d HTTP/2 失败: %s", x->b->host, x->b->port, why);
    proxy_h2x_t *h = x->h2;
    if (x->grpc && h != nullptr && h->head_given && !h->ending) {
        // A gRPC call whose backend failed in the middle of its answer ends
        // with UNAVAILABLE in its trailer, as gRPC reads a lost peer, rather
        // than with a reset stream, which it would read as an internal error.
        http_field_t items[2] = {{"grpc-status", "14"},
                                 {"grpc-message", "the backend failed during the call"}};
        const http_fields_t trailers{items, 2, 2};
        const http_sink_t &out = x->ao.out;
        h->ending = true;
        x->sink_ended = true;
        (void)out.ops->end(out.ctx, &trailers);
        ex_sink_count(x);
    }
    return ex_read_failed(x, false, now);
}

// The backend did not process the request (it refused the stream, or a
// GOAWAY's last stream lies below it): it may go to another connection, as
// after a failed connect, unless its body began to stream (nothing of it
// is kept). The backend is not to blame: it may be going away in good order.
constexpr int kRefusalsPerBackend = 3;

int h2_refused(proxy_exchange_t *x, int64_t now) {
    log_warn("后端 %s:%d 未处理请求 (HTTP/2 stream refused)", x->b->host, x->b->port);
    const bool began = x->upl.began;
    ex_close_backend(x);
    if (!began && x->h2_refusals++ < kRefusalsPerBackend) {
        // A backend that closes connections in good order takes the request
        // on a new one; only one that keeps refusing costs a pick.
        x->round = 1;
        return ex_open(x, now);
    }
    x->a = proxy_attempt_t{};
    x->a.request_sent = began;
    x->a.cause = "stream refused";
    x->fail_bit = PROXY_RETRY_CONNECT;
    return ex_attempt_over(x, false, now);
}

// Writes what the session has for the backend: false when the connection failed.
bool h2_write(proxy_exchange_t *x, proxy_h2x_t *h) {
    h->write_blocked = false;
    // A shared connection writes for all its streams (its watch asks for
    // room while output waits); one that broke tells its streams.
    // A request whose body is still to be read writes now: its source is
    // read only within this step.
    if (h->pc != nullptr) {
        const proxy_h2_stream_t &st = h->st;
        const bool reads_body = st.src != nullptr && !st.request_ended && !st.body_failed;
        const int64_t now = clock_now_ms();
        return (reads_body ? proxy_h2_pool_flush(h->pc, now) : proxy_h2_pool_flush_soon(h->pc, now)) ||
               st.lost;
    }
    for (;;) {
        if (h->wlen == 0) {
            const ssize_t n = proxy_h2_output(&h->sess, &h->wp);
            if (n < 0) return false;
            if (n == 0) return true;
            h->wlen = static_cast<size_t>(n);
        }
        const iovec v{const_cast<uint8_t *>(h->wp), h->wlen};
        uint32_t want = 0;
        const ssize_t n = proxy_conn_writev(&x->conn, &v, 1, &want);
        if (n > 0) {
            h->wp += n;
            h->wlen -= static_cast<size_t>(n);
            continue;
        }
        if (n == PROXY_CONN_WAIT) {
            h->write_blocked = true;
            h->write_want = want;
            return true;
        }
        return false;
    }
}

// Reads what the backend sent into the session: 1 read all there is, 0 the
// backend closed, -1 failed.
int h2_read(proxy_exchange_t *x, proxy_h2x_t *h, int64_t now) {
    if (h->pc != nullptr) {
        // The worker read a shared connection's input already; what woke
        // the exchange is taken (when it was written: a step for the
        // client's sake finds nothing there otherwise).
        if (h->st.wake_sent) {
            uint64_t n;
            (void)!read(h->st.wake, &n, sizeof n);
            h->st.wake_sent = false;
        }
        return 1;
    }
    for (;;) {
        uint32_t want = 0;
        const ssize_t n = proxy_conn_read(&x->conn, x->buf, sizeof x->buf, &want);
        if (n > 0) {
            if (proxy_h2_recv(&h->sess, x->buf, static_cast<size_t>(n), now) < 0) return -1;
            continue;
        }
        if (n == PROXY_CONN_WAIT) return 1;
        return n == 0 ? 0 : -1;
    }
}

// The final head for the sink. false when it cannot be relayed.
bool give_head(proxy_exchange_t *x, proxy_h2x_t *h, bool *wait) {
    proxy_h2_stream_t &st = h->st;
    proxy_answer_out_t *o = &x->ao;
    const http_sink_t &out = o->out;
    o->rw = proxy_answer_rewrite_t{};
    o->rw.backend = x->b;
    o->rw.rule = x->rule;
    o->rw.client_host = x->client_host;
    o->rw.client_tls = x->client_tls;
    o->rw.route = x->route;
    http_answer_head_t &hd = o->head;
    hd = http_answer_head_t{};
    hd.status = st.status;
    const int n = std::min(st.fields.count, HTTP_FIELDS_MAX);
    for (int i = 0; i < n; i++) o->items[i] = st.fields.items[i];
    hd.fields = http_fields_t{o->items, n, HTTP_FIELDS_MAX};
    const bool no_body = x->method == HTTP_HEAD || st.status == 204 || st.status == 304;
    // An HTTP/1.1 client that takes trailers gets the body in chunks, so
    // that they can follow it.
    const bool h1_client = (out.ops->mode(out.ctx) & HTTP_SINK_CHUNKS) != 0;
    hd.length = st.length;
    if (st.ended && st.length < 0) hd.length = static_cast<int64_t>(st.len);
    if (h1_client && x->te_trailers && !(st.ended && !st.got_trailers)) hd.length = -1;
    if (no_body) hd.length = x->method == HTTP_HEAD ? st.length : -1;
    hd.body = !no_body && hd.length != 0;
    if (!hd.body && !no_body) hd.length = 0;
    x->result.head_ms = clock_now_ms() - x->started_ms;
    x->fr.status = st.status;
    const char *data = st.data + st.off;
    const size_t len = st.len - st.off;
    const ssize_t taken = out.ops->head(out.ctx, &hd, data, len);
    if (taken < 0) return false;
    x->a.client_written = true;
    h->head_given = true;
    const uint32_t mode = out.ops->mode(out.ctx);
    x->client_keep = (mode & HTTP_SINK_KEEP) != 0;
    proxy_h2_consume(&st, static_cast<size_t>(taken));
    *wait = false;
    return true;
}

// Hands the sink what the stream holds: 1 all of it given, 0 wait for the
// client's room, -1 the client is gone.
int h2_deliver(proxy_exchange_t *x, proxy_h2x_t *h) {
    proxy_h2_stream_t &st = h->st;
    const http_sink_t &out = x->ao.out;
    while (st.len > st.off) {
        const ssize_t n = out.ops->body(out.ctx, st.data + st.off, st.len - st.off);
        if (n == HTTP_SINK_WAIT) {
            ex_sink_count(x);
            return 0;
        }
        if (n <= 0) return -1;
        proxy_h2_consume(&st, static_cast<size_t>(n));
    }
    const int r = out.ops->flush(out.ctx);
    ex_sink_count(x);
    return r == 0 ? 1 : r == HTTP_SINK_WAIT ? 0 : -1;
}

// A body still to come from the client: its input wakes the exchange. The
// session may read the source outside the exchange's steps too (a shared
// connection writes when the backend opens its window), so this does not
// wait for the source to have said "nothing now".
bool body_open(const proxy_h2x_t *h) {
    const proxy_h2_stream_t &st = h->st;
    return st.src != nullptr && !st.request_ended && !st.body_failed && !st.closed;
}

int h2_wait(proxy_exchange_t *x, proxy_h2x_t *h, int64_t now) {
    if (h->pc != nullptr) {
        // The stream's wake descriptor: its news, or its connect's end.
        const bool connecting = proxy_h2_pool_state(h->pc) == PROXY_H2_LINK_CONNECTING;
        x->phase = Phase::kH2;
        x->wait.fd = h->st.wake;
        x->wait.events = POLLIN;
        x->wait.deadline = ex_deadline(x, Phase::kH2, now + (connecting ? x->connect_ms : x->read_ms));
        x->wait.backend = true;
        x->wait.fd_new = !h->wake_registered;
        h->wake_registered = true;
        x->wait.client_input = body_open(h);
        h->st.wake_waiting = true;
        return kWait;
    }
    uint32_t events = POLLIN;
    if (h->write_blocked) events |= h->write_want;
    ex_wait(x, Phase::kH2, x->conn.fd, events, now + x->read_ms);
    // A body that waits for the client wakes the exchange with its input.
    x->wait.client_input = body_open(h);
    return kWait;
}

int h2_done(proxy_exchange_t *x, int64_t now) {
    x->a.ok = true;
    x->a.status = x->fr.status;
    x->a.client_keep = x->client_keep;
    log_debug("代理完成: %s -> 后端 %s:%d%s (h2)", x->path, x->b->host, x->b->port, x->rpath);
    ex_close_backend(x);
    return ex_attempt_over(x, true, now);
}

// Moves everything that can move: the backend's bytes in, the answer to
// the client, the request out; then waits for what would move more.
int h2_pump_in(proxy_exchange_t *x, int64_t now);

int h2_pump(proxy_exchange_t *x, int64_t now) {
    proxy_h2x_t *h = h2_of(x);
    h->st.wake_waiting = false;
    h->st.wake_posted = false;
    h->st.may_read = true;
    const int r = h2_pump_in(x, now);
    h->st.may_read = false;
    return r;
}

int h2_pump_in(proxy_exchange_t *x, int64_t now) {
    proxy_h2x_t *h = h2_of(x);
    proxy_h2_stream_t &st = h->st;
    x->phase = Phase::kH2;
    {
        proxy_h2_resume(&st);
        if (!h2_write(x, h)) return h2_failed(x, now, "write failed");
        if (st.request_ended || st.body_began) x->a.request_sent = true;
        if (st.body_began) x->upl.began = true;
        if (st.body_failed) {
            // The client's body broke off: the backend's stream is cancelled.
            proxy_h2_cancel(&st, 8 /* CANCEL */);
            (void)h2_write(x, h);
            return ex_body_failed(x, st.body_status);
        }
        const int rd = h2_read(x, h, now);
        // A GOAWAY that came before the connection failed tells what it did not process.
        if (h->s->goaway && !st.head_taken && st.id > h->s->goaway_last)
            return h2_refused(x, now);
        if (st.closed && st.refused && !h->head_given) return h2_refused(x, now);
        if (st.lost && !h->head_given) {
            // A shared connection that never stood, or that stopped
            // answering PINGs, fails the request over like a failed connect.
            const int state = proxy_h2_pool_state(h->pc);
            const char *cause = proxy_h2_pool_cause(h->pc);
            const bool timed_out = cause != nullptr && std::strcmp(cause, "connect time-out") == 0;
            if (state == PROXY_H2_LINK_FAILED ||
                (cause != nullptr && std::strcmp(cause, "no PING answer") == 0))
                return ex_connect_failed(x, timed_out, now, cause);
        }
        if (st.lost) return h2_failed(x, now, "connection lost");
        if (rd < 0) return h2_failed(x, now, h->s->failed ? "protocol error" : "read failed");
        if (st.fields_over) return h2_failed(x, now, "a head too large");
        if (st.head_taken) x->received = 1;
        if (st.interim_saved) {
            // One that came in the same read as the head behind it.
            st.interim_saved = false;
            if (!h->head_given && st.interim_status != 101) {
                http_answer_head_t &hd = x->ao.head;
                hd = http_answer_head_t{};
                hd.status = st.interim_status;
                hd.fields = st.interim_fields;
                if (x->ao.out.ops->interim(x->ao.out.ctx, &hd) < 0) return ex_client_gone(x, now);
                ex_sink_count(x);
            }
        }
        if (st.interim_ready) {
            st.interim_ready = false;
            if (!h->head_given && st.status != 101) {
                http_answer_head_t &hd = x->ao.head;
                hd = http_answer_head_t{};
                hd.status = st.status;
                hd.fields = st.fields;
                if (x->ao.out.ops->interim(x->ao.out.ctx, &hd) < 0) return ex_client_gone(x, now);
                ex_sink_count(x);
            }
        }
        if (st.head_ready && !h->head_given) {
            st.head_ready = false;
            if (st.status == 101 || st.status < 200) return h2_failed(x, now, "a bad status");
            if (x->route->retries_set && st.status >= 502 && st.status <= 504 &&
                ex_retry_status(x, st.status, now)) {
                x->fr.status = st.status;
                return ex_answer_dropped(x, now);
            }
            bool wait = false;
            if (!give_head(x, h, &wait)) return ex_client_gone(x, now);
        }
        if (h->head_given) {
            const int d = h2_deliver(x, h);
            if (d < 0) return ex_client_gone(x, now);
            if (d == 0) {
                // Bytes for the backend (its window updates) go before the wait.
                if (!h2_write(x, h)) return h2_failed(x, now, "write failed");
                return ex_wait(x, Phase::kH2, x->client_fd, POLLOUT, now + x->io_ms);
            }
            if (st.ended && st.off == st.len) {
                // Trailers go where the client takes them: HTTP/2, or an
                // HTTP/1.1 client that said TE: trailers.
                const http_sink_t &out = x->ao.out;
                const bool h1_client = (out.ops->mode(out.ctx) & HTTP_SINK_CHUNKS) != 0;
                const bool pass = st.got_trailers && (!h1_client || x->te_trailers);
                int r = h->ending ? out.ops->flush(out.ctx)
                                  : out.ops->end(out.ctx, pass ? &st.trailers : nullptr);
                h->ending = true;
                x->sink_ended = true;
                ex_sink_count(x);
                if (r == HTTP_SINK_WAIT)
                    return ex_wait(x, Phase::kH2, x->client_fd, POLLOUT, now + x->io_ms);
                if (r < 0) return ex_client_gone(x, now);
                return h2_done(x, now);
            }
        }
        if (st.closed && !st.ended) {
            if (st.refused && !h->head_given) return h2_refused(x, now);
            return h2_failed(x, now, "stream reset");
        }
        if (h->s->goaway && !st.head_taken && st.id > h->s->goaway_last)
            return h2_refused(x, now);
        if (rd == 0) return h2_failed(x, now, "connection closed");
        // Window updates for what the sink took, and more of the body.
        if (!h2_write(x, h)) return h2_failed(x, now, "write failed");
    }
    // Everything was read to the socket's end: what comes next is reported anew.
    return h2_wait(x, h, now);
}

}  // namespace

int ex_h2_begin(proxy_exchange_t *x, int64_t now) {
    if (!x->sink_mode) {
        // The blocking drivers write HTTP/1.1 text themselves: they relay
        // only HTTP/1.1 answers.
        ex_close_backend(x);
        x->a = proxy_attempt_t{};
        x->a.backend_failed = true;
        x->a.cause = "HTTP/2 backend without a sink";
        return ex_attempt_over(x, false, now);
    }
    if (x->h2 == nullptr) {
        x->h2 = new (std::nothrow) proxy_h2x_t{};
        if (x->h2 == nullptr) return ex_local_failure(x, PROXY_LOCAL_ENOMEM, ENOMEM, now);
    }
    proxy_h2x_t *h = x->h2;
    proxy_h2_close(&h->sess);
    h->sess.user = h;
    h->sess.news = nullptr;
    h->s = &h->sess;
    h->pc = nullptr;
    h2_clear(x, h);
    if (!proxy_h2_open(&h->sess)) return ex_local_failure(x, PROXY_LOCAL_ENOMEM, ENOMEM, now);
    return h2_submit(x, h, now);
}

bool ex_h2_mux_open(proxy_exchange_t *x, int64_t now, int *ret) {
    if (!x->sink_mode) return false;
    if (x->h2 == nullptr) {
        x->h2 = new (std::nothrow) proxy_h2x_t{};
        if (x->h2 == nullptr) return false;
    }
    proxy_h2x_t *h = x->h2;
    h2_clear(x, h);
    h->pc = proxy_h2_pool_attach(x->b, &h->st, now, x->connect_ms, x->read_ms, &h->wake_registered,
                                 x->route->h2_conns);
    if (h->pc == nullptr) return false;
    h->wake_registered = !h->wake_registered;
    h->s = proxy_h2_pool_session(h->pc);
    log_debug("HTTP/2 共享连接: %s:%d", x->b->host, x->b->port);
    *ret = h2_submit(x, h, now);
    return true;
}

namespace {

void h2_clear(proxy_exchange_t *x, proxy_h2x_t *h) {
    h->wp = nullptr;
    h->wlen = 0;
    h->write_blocked = false;
    h->head_given = false;
    h->ending = false;
    proxy_h2_stream_reset(&h->st);
    x->sink_ended = false;
    x->client_keep = false;
    x->received = 0;
    http_framing_init(&x->fr, x->method == HTTP_HEAD);
}

int h2_submit(proxy_exchange_t *x, proxy_h2x_t *h, int64_t now) {
    if (!build_fields(x, h)) return ex_local_failure(x, PROXY_LOCAL_ENOMEM, ENOMEM, now);
    const int32_t id = proxy_h2_submit(h->s, &h->st, h->names, h->values, h->n,
                                       x->upl.src ? nullptr : x->body,
                                       x->upl.src ? 0 : x->body_len, x->upl.src);
    if (id < 0) return h2_failed(x, now, "the request was refused");
    return h2_pump(x, now);
}

}  // namespace

int ex_h2_step(proxy_exchange_t *x, bool expired, int64_t now) {
    if (expired) {
        // The client took nothing for the I/O time-out, or the stream was
        // quiet both ways for the read time-out (or the deadline came).
        if (!x->wait.backend) return ex_client_gone(x, now);
        if (x->h2 != nullptr && x->h2->pc != nullptr &&
            proxy_h2_pool_state(x->h2->pc) == PROXY_H2_LINK_CONNECTING)
            return ex_connect_failed(x, true, now, "connect time-out");
        return ex_read_failed(x, true, now);
    }
    return h2_pump(x, now);
}

void ex_h2_close(proxy_exchange_t *x) {
    proxy_h2x_t *h = x->h2;
    if (h == nullptr) return;
    if (h->pc != nullptr) {
        proxy_h2_pool_detach(h->pc, &h->st, h->wake_registered);
        h->pc = nullptr;
        h->s = &h->sess;
        return;
    }
    if (h->sess.s == nullptr) return;
    if (h->st.session != nullptr && !h->st.closed && x->conn.fd >= 0) {
        // The backend learns that nobody waits for the answer any more.
        proxy_h2_cancel(&h->st, 8 /* CANCEL */);
        const uint8_t *p = nullptr;
        if (h->wlen == 0) {
            const ssize_t n = proxy_h2_output(&h->sess, &p);
            if (n > 0) {
                const iovec v{const_cast<uint8_t *>(p), static_cast<size_t>(n)};
                uint32_t want = 0;
                (void)proxy_conn_writev(&x->conn, &v, 1, &want);
            }
        }
    }
    h->st.session = nullptr;
    proxy_h2_close(&h->sess);
}

}  // namespace exchange
