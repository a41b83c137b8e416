// A streamed request body on its way to the backend: see upload.h.
#include "proxy/upload.h"

#include <sys/uio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Room before the data for a chunk's size line, and after it for its CRLF
// (or, with the last data, the whole closing chunk).
constexpr size_t kChunkHead = 18;  // 16 hex digits and CRLF, at most
constexpr size_t kChunkTail = 2 + 5;

// "SIZE\r\n" ending right before data (buf + kChunkHead); returns where it begins.
size_t put_size_line(char *buf, size_t n) {
    char text[kChunkHead + 1];
    const int k = std::snprintf(text, sizeof text, "%zx\r\n", n);
    const size_t start = kChunkHead - static_cast<size_t>(k);
    std::memcpy(buf + start, text, static_cast<size_t>(k));
    return start;
}

}  // namespace

void proxy_upload_reset(proxy_upload_t *u, const http_body_source_t *src) {
    char *const buf = u->buf;
    *u = proxy_upload_t{};
    u->buf = buf;
    u->src = src;
    u->chunked = src != nullptr && src->length < 0;
}

void proxy_upload_release(proxy_upload_t *u) {
    std::free(u->buf);
    u->buf = nullptr;
}

proxy_upload_result_t proxy_upload_pump(proxy_upload_t *u, proxy_conn_t *conn, uint32_t *want) {
    u->waits_client = false;
    if (u->buf == nullptr) {
        u->buf = static_cast<char *>(std::malloc(kChunkHead + PROXY_UPLOAD_BUF + kChunkTail));
        if (u->buf == nullptr) return PROXY_UPLOAD_NO_MEMORY;
    }
    for (;;) {
        while (u->off < u->len) {
            const iovec v{u->buf + u->off, u->len - u->off};
            const ssize_t n = proxy_conn_writev(conn, &v, 1, want);
            if (n > 0) {
                u->off += static_cast<size_t>(n);
                continue;
            }
            if (n == PROXY_CONN_WAIT) return PROXY_UPLOAD_WAIT_BACKEND;
            return PROXY_UPLOAD_SEND_FAILED;
        }
        if (u->ended) return PROXY_UPLOAD_DONE;
        char *data = u->buf + kChunkHead;
        int status = 0;
        const int64_t r = u->src->read(u->src->ctx, data, PROXY_UPLOAD_BUF, &status);
        if (r == HTTP_BODY_WAIT) {
            u->waits_client = true;
            return PROXY_UPLOAD_WAIT_CLIENT;
        }
        // Whatever the source gave, it cannot give again.
        u->began = true;
        if (r == HTTP_BODY_FAILED) {
            u->status = status;
            return PROXY_UPLOAD_BODY_FAILED;
        }
        if (r == HTTP_BODY_END) {
            u->ended = true;
            if (u->chunked) {
                std::memcpy(u->buf, "0\r\n\r\n", 5);
                u->off = 0;
                u->len = 5;
            } else {
                u->off = u->len = 0;
            }
            continue;
        }
        const size_t n = static_cast<size_t>(r);
        u->taken += n;
        if (u->chunked) {
            u->off = put_size_line(u->buf, n);
            std::memcpy(data + n, "\r\n", 2);
            u->len = kChunkHead + n + 2;
        } else {
            u->off = kChunkHead;
            u->len = kChunkHead + n;
        }
    }
}
