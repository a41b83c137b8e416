// The gRPC health probe: one grpc.health.v1.Health/Check call on an HTTP/2
// connection of the checker's own. See healthcheck_internal.h.
#include <errno.h>
#include <nghttp2/nghttp2.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/clock.h"
#include "base/log.h"
#include "proxy/healthcheck_internal.h"

namespace {

constexpr std::string_view kPrefix = "grpc";
constexpr size_t kServiceMax = 200;
constexpr size_t kAnswerMax = 64;  // a HealthCheckResponse is 2 bytes

// State shared by the callbacks, run and judge. It lives on the stack of healthcheck_grpc_exchange
// and the session holds a plain pointer to it, so it must outlive the session.
struct Call {
    const healthcheck_io_t *io;
    // -1 matches no real stream id, so the callbacks ignore frames until the request is submitted.
    int32_t stream = -1;
    int http_status = 0;
    int grpc_status = -1;  // -1: none came
    bool closed = false;
    uint32_t close_code = 0;
    uint8_t answer[kAnswerMax];
    size_t answer_len = 0;
    bool answer_over = false;
    // The request's message: the 5-byte gRPC prefix and the encoded
    // HealthCheckRequest (field 1, service).
    uint8_t request[5 + 3 + kServiceMax];
    size_t request_len = 0;
    size_t request_off = 0;
};

Call *of(void *user) {
    return static_cast<Call *>(user);
}

// Runs once per header field, for the response headers and the trailers alike, so grpc-status is
// found in either. Only values made wholly of digits get past the loop; a repeated field
// overwrites the earlier one.
int on_header(nghttp2_session *, const nghttp2_frame *frame, const uint8_t *name, size_t nlen,
              const uint8_t *value, size_t vlen, uint8_t, void *user) {
    Call *c = of(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id != c->stream) return 0;
    const std::string_view n(reinterpret_cast<const char *>(name), nlen);
    const std::string_view v(reinterpret_cast<const char *>(value), vlen);
    int num = 0;
    for (char ch : v) {
        // The bound on num stops a long run of digits before the multiplication could overflow
        // int.
        if (ch < '0' || ch > '9' || num > 100000) return 0;
        num = num * 10 + (ch - '0');
    }
    if (v.empty()) return 0;
    if (n == ":status") c->http_status = num;
    if (n == "grpc-status") c->grpc_status = num;
    return 0;
}

int on_data(nghttp2_session *, uint8_t, int32_t id, const uint8_t *data, size_t len, void *user) {
    Call *c = of(user);
    if (id != c->stream) return 0;
    // answer_len never exceeds the array, so this subtraction cannot wrap as a sum might. A chunk
    // that does not fit is dropped whole, and answer_over makes judge refuse the answer.
    if (len > sizeof c->answer - c->answer_len) {
        c->answer_over = true;
        return 0;
    }
    std::memcpy(c->answer + c->answer_len, data, len);
    c->answer_len += len;
    return 0;
}

// Ends the loop in run. nghttp2 can call it while receiving or while sending, whichever finishes
// the stream.
int on_close(nghttp2_session *, int32_t id, uint32_t code, void *user) {
    Call *c = of(user);
    if (id != c->stream) return 0;
    c->closed = true;
    c->close_code = code;
    return 0;
}

// nghttp2 pulls the request body through this, perhaps in several pieces: request_off remembers
// where the next one starts. The EOF flag ends our side of the stream.
ssize_t read_request(nghttp2_session *, int32_t, uint8_t *buf, size_t len, uint32_t *flags,
                     nghttp2_data_source *src, void *) {
    Call *c = static_cast<Call *>(src->ptr);
    const size_t n = std::min(len, c->request_len - c->request_off);
    std::memcpy(buf, c->request + c->request_off, n);
    c->request_off += n;
    if (c->request_off == c->request_len) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
}

// The field 1 of a HealthCheckResponse (ServingStatus), or -1 when the
// message does not hold one; 0 (UNKNOWN) when it is empty, as protobuf reads it.
int serving_status(const uint8_t *p, size_t n) {
    if (n < 5 || p[0] != 0) return -1;  // compressed or cut short
    // Big-endian length. For a SERVING answer, 00 00 00 00 02 08 01, it is 2, which equals n - 5;
    // more or fewer bytes than one message are refused.
    const uint32_t len = uint32_t{p[1]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 8 | p[4];
    if (len != n - 5) return -1;
    int status = 0;
    for (size_t i = 5; i < n;) {
        const uint8_t tag = p[i++];
        if ((tag & 7) != 0) return -1;  // only varints are expected here
        uint64_t v = 0;
        int shift = 0;
        // Varint: seven bits per byte, lowest group first, high bit set while more follow. The
        // limit on shift keeps it below the width of v.
        while (i < n && shift < 64) {
            v |= uint64_t{p[i] & 0x7fu} << shift;
            shift += 7;
            if ((p[i++] & 0x80) == 0) break;
        }
        // Other field numbers are read and skipped, and the last field 1 wins. Large values become
        // -1 before the cast, which could otherwise cut them down to a valid status.
        if (tag >> 3 == 1) status = v > 100 ? -1 : static_cast<int>(v);
    }
    return status;
}

const char *status_name(int s) {
    switch (s) {
        case 0:
            return "UNKNOWN";
        case 2:
            return "NOT_SERVING";
        case 3:
            return "SERVICE_UNKNOWN";
        default:
            return "not SERVING";
    }
}

// What the frames came to, once the stream is closed.
bool judge(const Call &c, healthcheck_probe_t *probe) {
    // Stored before the tests, so a failed probe reports the HTTP status too.
    probe->status = c.http_status;
    // A reset after grpc-status arrived is not a failure by itself: the status already given
    // decides.
    if (c.close_code != 0 && c.grpc_status < 0)
        return healthcheck_probe_failed(probe, PROXY_CHECK_ERROR, "stream reset (%u)",
                                        c.close_code);
    // Tested before grpc-status, so a plain 503 is reported as "status 503" and not as a missing
    // grpc-status.
    if (c.http_status != 200)
        return healthcheck_probe_failed(probe, PROXY_CHECK_STATUS, "status %d", c.http_status);
    if (c.grpc_status < 0)
        return healthcheck_probe_failed(probe, PROXY_CHECK_STATUS, "no grpc-status");
    if (c.grpc_status != 0)
        return healthcheck_probe_failed(probe, PROXY_CHECK_STATUS, "grpc-status %d", c.grpc_status);
    const int s = c.answer_over ? -1 : serving_status(c.answer, c.answer_len);
    if (s < 0) return healthcheck_probe_failed(probe, PROXY_CHECK_STATUS, "not a health answer");
    if (s != 1) return healthcheck_probe_failed(probe, PROXY_CHECK_STATUS, "%s", status_name(s));
    probe->outcome = PROXY_CHECK_OK;
    return true;
}

// Frees the session on every return path of healthcheck_grpc_exchange.
struct SessionFree {
    nghttp2_session *s;
    ~SessionFree() { nghttp2_session_del(s); }
};

// Sends what the session has, then takes what comes, until the stream is
// closed: false with *probe saying why otherwise.
bool run(nghttp2_session *s, Call &c, int64_t deadline, int timeout_ms,
         healthcheck_probe_t *probe) {
    uint8_t in[16384];
    while (!c.closed) {
        // Drains all queued output before reading: first the preface, SETTINGS and the request, on
        // later rounds replies such as the SETTINGS acknowledgement. The bytes belong to the
        // session and last only until the next mem_send, so each piece is written out at once.
        for (;;) {
            const uint8_t *out = nullptr;
            const ssize_t n = nghttp2_session_mem_send(s, &out);
            if (n < 0)
                return healthcheck_probe_failed(probe, PROXY_CHECK_ERROR, "HTTP/2: %s",
                                                nghttp2_strerror(n));
            if (n == 0) break;
            if (!c.io->send(c.io->ctx, out, static_cast<size_t>(n), deadline)) {
                if (errno == ETIMEDOUT)
                    return healthcheck_probe_failed(probe, PROXY_CHECK_TIMEOUT,
                                                    "time-out after %d ms", timeout_ms);
                return healthcheck_probe_failed(probe, PROXY_CHECK_ERROR, "send failed");
            }
        }
        // Sending may have closed the stream; a recv now could wait until the deadline for bytes
        // that need not come.
        if (c.closed) break;
        const ssize_t n = c.io->recv(c.io->ctx, in, sizeof in, deadline);
        if (n < 0 && errno == ETIMEDOUT)
            return healthcheck_probe_failed(probe, PROXY_CHECK_TIMEOUT, "time-out after %d ms",
                                            timeout_ms);
        if (n <= 0)
            return healthcheck_probe_failed(probe, PROXY_CHECK_ERROR, "closed without an answer");
        // Runs on_header, on_data and on_close for the frames completed by these bytes.
        const ssize_t r = nghttp2_session_mem_recv(s, in, static_cast<size_t>(n));
        if (r < 0)
            return healthcheck_probe_failed(probe, PROXY_CHECK_ERROR, "HTTP/2: %s",
                                            nghttp2_strerror(r));
    }
    return true;
}

}  // namespace

// "grpc" gives "", "grpc:db" gives "db", while "grpcs" and "/health" are refused. *service points
// into check, so it is valid only as long as check is.
bool healthcheck_grpc_target(const char *check, const char **service) {
    const std::string_view c(check);
    if (!c.starts_with(kPrefix)) return false;
    if (c.size() == kPrefix.size()) {
        *service = check + c.size();
        return true;
    }
    if (c[kPrefix.size()] != ':') return false;
    *service = check + kPrefix.size() + 1;
    return true;
}

// An empty name passes. Spaces, control characters and non-ASCII bytes do not. The size limit is
// also what keeps the encoded name inside Call::request.
bool healthcheck_grpc_service_ok(std::string_view service) {
    if (service.size() > kServiceMax) return false;
    for (char ch : service) {
        const unsigned char u = static_cast<unsigned char>(ch);
        if (u <= 0x20 || u >= 0x7f) return false;
    }
    return true;
}

bool healthcheck_grpc_exchange(const proxy_backend_t *backend, const char *service, bool tls,
                               const healthcheck_io_t *io, int timeout_ms,
                               healthcheck_probe_t *probe) {
    const std::string_view svc(service);
    if (!healthcheck_grpc_service_ok(svc))
        return healthcheck_probe_failed(probe, PROXY_CHECK_ERROR, "bad service");
    Call c;
    c.io = io;
    // HealthCheckRequest { string service = 1; }, behind the gRPC prefix.
    size_t m = 0;
    // An empty name is left out, as protobuf does with default values: the message is then 0 bytes
    // and the request just the prefix.
    if (!svc.empty()) {
        // Tag 0x0a is field 1, length-delimited. Writing starts at offset 5 because the prefix
        // needs m, known only afterwards.
        c.request[5 + m++] = 0x0a;
        size_t len = svc.size();
        // Varint length: 5 is one byte, 200 becomes c8 01. The longest message is thus 1 + 2 + 200
        // = 203 bytes.
        while (len >= 0x80) {
            c.request[5 + m++] = static_cast<uint8_t>(len | 0x80);
            len >>= 7;
        }
        c.request[5 + m++] = static_cast<uint8_t>(len);
        std::memcpy(c.request + 5 + m, svc.data(), svc.size());
        m += svc.size();
    }
    c.request[0] = 0;
    // m is at most 203, so the upper length bytes are zero.
    c.request[1] = c.request[2] = 0;
    c.request[3] = static_cast<uint8_t>(m >> 8);
    c.request[4] = static_cast<uint8_t>(m);
    c.request_len = 5 + m;

    nghttp2_session_callbacks *cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0)
        return healthcheck_probe_failed(probe, PROXY_CHECK_ERROR, "no HTTP/2 session");
    nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_close);
    nghttp2_session *s = nullptr;
    const int made = nghttp2_session_client_new(&s, cbs, &c);
    // The session has its own copy of the callbacks, so they are freed here whether or not it was
    // made.
    nghttp2_session_callbacks_del(cbs);
    if (made != 0) return healthcheck_probe_failed(probe, PROXY_CHECK_ERROR, "no HTTP/2 session");
    SessionFree own{s};

    char authority[300];
    // A colon in the host means an IPv6 literal, which needs brackets to set the port apart: "::1"
    // and 443 give "[::1]:443".
    const bool v6 = std::strchr(backend->host, ':') != nullptr;
    std::snprintf(authority, sizeof authority, v6 ? "[%s]:%u" : "%s:%u", backend->host,
                  static_cast<unsigned>(backend->port));
    auto nv = [](const char *n, const char *v) {
        return nghttp2_nv{reinterpret_cast<uint8_t *>(const_cast<char *>(n)),
                          reinterpret_cast<uint8_t *>(const_cast<char *>(v)), std::strlen(n),
                          std::strlen(v), NGHTTP2_NV_FLAG_NONE};
    };
    // Pseudo-headers must precede the ordinary ones. gRPC requires "te: trailers", since its
    // status normally comes in the trailers.
    const nghttp2_nv head[] = {
        nv(":method", "POST"),
        nv(":scheme", tls ? "https" : "http"),
        nv(":path", "/grpc.health.v1.Health/Check"),
        nv(":authority", authority),
        nv("content-type", "application/grpc"),
        nv("te", "trailers"),
        nv("user-agent", "tarvel-healthcheck"),
    };
    nghttp2_data_provider body{};
    body.source.ptr = &c;
    body.read_callback = read_request;
    // SETTINGS must be the first frame a client sends, so it is queued before the request. Nothing
    // is written until run.
    nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, nullptr, 0);
    // The id must be in c.stream before run, as the callbacks compare every frame's stream with
    // it.
    c.stream = nghttp2_submit_request(s, nullptr, head, sizeof head / sizeof head[0], &body, &c);
    if (c.stream < 0) return healthcheck_probe_failed(probe, PROXY_CHECK_ERROR, "no HTTP/2 stream");
    // One deadline for the whole exchange, shared by each send and recv, so a slow trickle of
    // bytes cannot extend it.
    const int64_t deadline = clock_now_ms() + timeout_ms;
    if (!run(s, c, deadline, timeout_ms, probe)) {
        log_debug("[hc] gRPC 探测失败: %s:%d (%s)", backend->host, backend->port, probe->cause);
        return false;
    }
    const bool ok = judge(c, probe);
    log_debug("[hc] %s:%d -> gRPC health %s (%s)", backend->host, backend->port,
              ok ? "SERVING" : probe->cause, ok ? "healthy" : "unhealthy");
    return ok;
}
