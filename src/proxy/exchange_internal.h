// The exchange's record and the steps its two files share: exchange.cpp
// (picks, connections, the request, failover) and answer_relay.cpp (the
// answer handed to the client's sink, and the tunnel after a 101). See
// proxy.h.
#pragma once

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "http/chunked.h"
#include "http/framing.h"
#include "http/request_check.h"
#include "proxy/answer_out.h"
#include "proxy/backend_head.h"
#include "proxy/h2_exchange.h"
#include "proxy/proxy.h"
#include "proxy/proxy_internal.h"
#include "proxy/transport.h"
#include "proxy/upload.h"

namespace exchange {

enum class Phase : uint8_t {
    kConnect,
    kHandshake,
    kSend,
    kUpload,
    kRecv,
    kClient,
    kSplice,
    kTunnel,
    kH2,  // an HTTP/2 attempt (h2_exchange.cpp)
    kDone
};

// Client-to-backend bytes of a tunnel in one step.
constexpr size_t kUpBuf = 16 * 1024;

// Once a step has spliced this much of one answer, the worker moves on.
constexpr size_t kSpliceStepBytes = 128 * 1024;
// The pipe holds this much (the kernel's default is 64 KiB): fewer calls per
// answer. Where the per-user pipe limits refuse it, the default stays.
constexpr int kPipeBytes = 256 * 1024;

constexpr int kWait = -1;

}  // namespace exchange

struct proxy_exchange_t {
    // How it waits and keeps connections.
    int connect_ms;
    int io_ms;
    int keepalive;
    // The rule's own waits (see proxy_route_opts_t): each wait for the
    // answer, each wait for room at the backend, and the end of the whole
    // request (0: none).
    int read_ms;
    int send_ms;
    int64_t deadline_at;
    uint32_t fail_bit;      // the last failed attempt, as retry_on names it (0: none of them)
    bool retry_status;      // the final answer's status asks for another attempt
    proxy_backend_t *only;  // one attempt through this backend, no failover
    bool client_blocking;
    // The request, as far as the relay needs it.
    http_method_t method;
    bool idempotent;  // may be sent again after it went out (RFC 9110 section 9.2.2)
    char method_text[HTTP_METHOD_MAX + 1];
    bool keep_alive;
    int64_t content_length;
    const char *body;
    char *owned_body;  // body, when the exchange took it
    size_t body_len;
    size_t path_len;
    char path[sizeof(http_request_t::path)];
    // The rule's options: the caller's record, which outlives the exchange.
    const proxy_route_opts_t *route;
    char addr[64];
    // What the client's view needs: its scheme and Host for locations, its
    // version for interim answers and chunks.
    bool client_tls;
    bool client_http10;
    bool has_io;
    proxy_client_io_t io;  // the client's TLS layer, when has_io
    bool upgrade;
    char upgrade_offer[PROXY_UPGRADE_OFFER_CAP];  // the protocols the backend was offered
    // The Sec-WebSocket-Accept a 101 must bring where the gateway made the
    // WebSocket handshake itself (an HTTP/2 client's extended CONNECT);
    // empty: none to check.
    char ws_accept[32];
    char client_host[256];  // empty when absent or longer
    int tunnel_idle_ms;
    const char *tls_answer_header;
    char id_line[96];  // "X-Request-ID: ...\r\n" for the answer (empty: none)
    const compress_settings_t *compress;
    // The head lines after the request line and Host, the same for every
    // attempt (heap: they grow with the client's head; kept with the record).
    char *tail = nullptr;
    size_t tail_cap = 0;
    size_t tail_len = 0;
    bool held = false;  // started held: no attempt until proxy_exchange_release
    proxy_rule_t *rule;
    int client_fd;
    bool body_matches;
    // Failover.
    proxy_result_t result;
    size_t picks;      // healthy picks made
    bool last_resort;  // the pick over all backends was made
    uint32_t spent;    // backends not to be picked again (see proxy_conclude_attempt)
    // The current attempt.
    proxy_backend_t *b;
    proxy_attempt_t a;
    int round;  // 0: a kept connection may be used; 1: the one retry on a new one
    proxy_conn_t conn;
    int64_t connect_deadline;  // of the TCP connect and the handshake together
    int tls_category;          // the handshake's last SSL_get_error category
    bool reused;
    bool registered;
    // The caller's poller may be edge-triggered: a readiness it reported is
    // not reported again, so the exchange keeps what it was told.
    bool b_input;  // input or a hang-up was reported and not read to EAGAIN yet
    bool b_hup;    // the backend's hang-up (or an error) was reported
    bool may_retry;
    bool pooled_post;
    exchange::Phase phase;
    size_t head_len;
    size_t sent;  // of line, tail and body together
    uint64_t received;
    // The answer: buf[0, rd) read, [0, pos) of it taken by the framing;
    // [hstart, pos) is a head not complete yet, held back. What is to go to
    // the client next is out[out_off, out_len) (a rewritten head, body bytes
    // in buf, or body bytes without their chunks in dbuf).
    size_t rd;
    size_t pos;
    size_t hstart;
    bool last_short;  // the last read left the socket empty (proxy_conn_read_drained)
    const char *out;
    size_t out_len;
    size_t out_off;
    // A second part that goes out with the first in one write: the body
    // bytes read with the head they follow.
    const char *out2;
    size_t out2_len;
    bool client_keep;  // what the final head told the client
    bool dechunk;      // an HTTP/1.0 client gets the body without its chunks
    http_chunked_t dechunker;
    char *dbuf = nullptr;  // PROXY_RELAY_BUF bytes, made when first needed
    // A tunnel after a 101: client bytes for the backend in up[up_off, up_len).
    char *up = nullptr;  // kUpBuf bytes, made when first needed
    size_t up_len;
    size_t up_off;
    bool c_eof;
    bool b_eof;
    int64_t tunnel_deadline;
    proxy_exchange_wait_t wait;
    // Body bytes go backend -> pipe -> client without a copy through buf.
    int pipe_fd[2] = {-1, -1};
    size_t in_pipe = 0;      // spliced from the backend, not yet to the client
    size_t step_bytes = 0;   // spliced in this step
    bool no_splice = false;  // the kernel refused: copy
    http_framing_t fr;
    char rpath[PROXY_PATH_CAP];
    char head[PROXY_LINE_CAP];  // the request line and Host of the current attempt
    // A rewritten answer head (locations may grow; the route may add lines).
    char ohead[HTTP_ANSWER_HEAD_MAX + 8192 + PROXY_ROUTE_HEADERS * PROXY_ROUTE_LINE_MAX];
    char buf[PROXY_RELAY_BUF];
    int64_t started_ms = 0;  // for the access log's time to the answer head
    // The answer goes to the client's sink as fields and body bytes (else
    // as HTTP/1.1 text written here).
    bool sink_mode = false;
    bool head_pending = false;  // a parsed final head waits for the sink, with out2
    bool sink_ended = false;    // the sink has had the answer's end
    proxy_answer_out_t ao;
    proxy_upload_t upl{};  // a body that streams from the client
    // An HTTP/2 backend: the attempt's session and stream (made when first
    // needed, kept with the record).
    proxy_h2x_t *h2 = nullptr;
    bool grpc = false;         // the request's content type is application/grpc*
    bool te_trailers = false;  // the client said TE: trailers
    int h2_refusals = 0;       // streams of this request that backends did not process
    ~proxy_exchange_t() {
        proxy_h2x_free(h2);
        proxy_upload_release(&upl);
        proxy_answer_out_free(&ao);
        if (pipe_fd[0] >= 0) close(pipe_fd[0]);
        if (pipe_fd[1] >= 0) close(pipe_fd[1]);
        free(tail);
        free(dbuf);
        free(up);
    }
};

namespace exchange {

// In exchange.cpp.
int ex_wait(proxy_exchange_t *x, Phase phase, int fd, uint32_t events, int64_t deadline);
void ex_close_backend(proxy_exchange_t *x);
int ex_attempt_over(proxy_exchange_t *x, bool ok, int64_t now);
int ex_bad_answer(proxy_exchange_t *x, int64_t now);
int ex_client_gone(proxy_exchange_t *x, int64_t now);
int ex_read_failed(proxy_exchange_t *x, bool timed_out, int64_t now);
int ex_open(proxy_exchange_t *x, int64_t now);
int ex_connect_failed(proxy_exchange_t *x, bool timed_out, int64_t now,
                      const char *cause = nullptr);
int ex_local_failure(proxy_exchange_t *x, int kind, int err, int64_t now);
int ex_body_failed(proxy_exchange_t *x, int status);
int ex_answer_dropped(proxy_exchange_t *x, int64_t now);
// Writes to the client through its TLS layer: what send would return.
ssize_t ex_io_write(proxy_exchange_t *x, const char *p, size_t n);

// In retry.cpp.
// The rule's waits and deadline over the settings' (x->route set).
void ex_route_waits(proxy_exchange_t *x);
// A wait's deadline within the request's own (tunnels and the client's
// body have their own bounds and are not cut by it).
int64_t ex_deadline(const proxy_exchange_t *x, Phase phase, int64_t deadline);
// After an attempt that failed without finishing the request: whether the
// rule lets another go out (its retries= and retry_on=, the deadline).
bool ex_may_go_on(proxy_exchange_t *x, int64_t now);
// A final answer with this status, nothing of it relayed yet: whether it is
// dropped for another attempt (sets retry_status).
bool ex_retry_status(proxy_exchange_t *x, int status, int64_t now);

// In answer_relay.cpp.
// What the client's sink has written so far, for the access log.
void ex_sink_count(proxy_exchange_t *x);
// The answer's end to the sink, then what it still holds: 0 all out,
// HTTP_SINK_WAIT, -1 the client is gone.
int ex_sink_end(proxy_exchange_t *x);
// A complete head in buf[hstart, pos) for the sink; false when the answer
// cannot be relayed.
bool ex_head_fields(proxy_exchange_t *x);
// The data of chunked bytes into dbuf, the syntax kept for the trailer.
bool ex_dechunk_fields(proxy_exchange_t *x, const char *in, size_t n, size_t *len);
// Gives the sink a waiting head and the body bytes in out: 1 all taken and
// out, 0 wait for room, -1 the client is gone.
int ex_sink_out(proxy_exchange_t *x);
// The 101 has reached the client: bytes pass both ways from here on.
int ex_tunnel_begin(proxy_exchange_t *x, int64_t now);
// Notes in x->ws_accept what a 101 is to bring for an HTTP/2 client's
// WebSocket (the key the request goes on with, in c's fields).
void ex_ws_expect(proxy_exchange_t *x, const proxy_client_t *c);
int ex_tunnel(proxy_exchange_t *x, int64_t now);
int ex_tunnel_end(proxy_exchange_t *x, int64_t now);

}  // namespace exchange
