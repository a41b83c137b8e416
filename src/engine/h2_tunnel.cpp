// Extended CONNECT (RFC 8441): a stream that asks for a protocol with
// :protocol goes to the handlers as the HTTP/1.1 upgrade it stands for (a
// GET with Connection: upgrade and Upgrade, and for a WebSocket a
// Sec-WebSocket-Key of its own, which HTTP/2 clients do not send). A
// handler that switches it (101) gets the stream's DATA as the client's
// bytes and gives its own as DATA, through the sink (HTTP_SINK_RAW); the
// client sees the switch as its 200. See h2_internal.h.
#include <errno.h>
#include <sys/random.h>

#include <algorithm>
#include <cstring>

#include "engine/h2_internal.h"

namespace engine {
namespace h2 {

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Sixteen random bytes in base64 (24 characters, RFC 6455 section 4.1).
bool make_key(char out[25]) {
    unsigned char r[18] = {};
    size_t got = 0;
    while (got < 16) {
        const ssize_t n = getrandom(r + got, 16 - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    size_t k = 0;
    for (size_t i = 0; i < 18; i += 3) {
        const uint32_t v = uint32_t{r[i]} << 16 | uint32_t{r[i + 1]} << 8 | r[i + 2];
        out[k++] = kBase64[v >> 18 & 63];
        out[k++] = kBase64[v >> 12 & 63];
        out[k++] = kBase64[v >> 6 & 63];
        out[k++] = kBase64[v & 63];
    }
    out[22] = out[23] = '=';  // 16 bytes: two of padding
    out[24] = '\0';
    return true;
}

bool is_websocket(std::string_view p) {
    constexpr std::string_view kWs = "websocket";
    if (p.size() != kWs.size()) return false;
    for (size_t i = 0; i < p.size(); i++)
        if ((p[i] | 0x20) != kWs[i]) return false;
    return true;
}

}  // namespace

bool tunnel_head(Stream &st) {
    st.tunnel = false;
    if (st.protocol.empty()) return false;
    // :protocol belongs to CONNECT alone, which then names its target as
    // other requests do (RFC 8441 section 4).
    if (st.method != "CONNECT" || st.path.empty() || st.authority.empty()) {
        st.bad = true;
        return false;
    }
    for (const char ch : st.protocol) {
        const unsigned char u = static_cast<unsigned char>(ch);
        if (u <= 0x20 || u >= 0x7f || ch == ',') {
            st.bad = true;
            return false;
        }
    }
    st.ws_key[0] = '\0';
    if (is_websocket(st.protocol) && !make_key(st.ws_key)) {
        st.bad = true;
        return false;
    }
    st.tunnel = true;
    return true;
}

ssize_t tunnel_read(Stream &st, void *buf, size_t n) {
    if (!st.raw) {
        errno = EPIPE;
        return -1;
    }
    if (st.in_pos < st.in_len) {
        const size_t k = std::min(n, st.in_len - st.in_pos);
        std::memcpy(buf, st.in + st.in_pos, k);
        st.in_pos += k;
        if (st.in_pos == st.in_len) st.in_pos = st.in_len = 0;
        // The client's window opens as the bytes go on.
        ops().consume(st.h->s, st.id, k);
        return static_cast<ssize_t>(k);
    }
    if (st.in_end || st.closed || !st.in_open) return 0;
    st.in_news = false;
    errno = EAGAIN;
    return -1;
}

ssize_t tunnel_write(Stream &st, const void *buf, size_t n) {
    if (!st.raw || st.closed || st.body_done) {
        errno = EPIPE;
        return -1;
    }
    const size_t k = std::min(n, room(st));
    if (k == 0) {
        errno = EAGAIN;
        return -1;
    }
    if (!put_out(st, static_cast<const char *>(buf), k)) {
        errno = ENOMEM;
        return -1;
    }
    st.bytes += static_cast<int64_t>(k);
    wake(*st.h, st);
    return static_cast<ssize_t>(k);
}

}  // namespace h2
}  // namespace engine
