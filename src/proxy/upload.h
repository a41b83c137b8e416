// A request body on its way to the backend as it arrives from the client:
// read from its source only when what was read before has gone out, so a
// backend that reads slowly holds the client back and the relay holds at
// most one buffer of it. A body of unknown length goes in chunks of the
// relay's own framing.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "http/message.h"
#include "proxy/transport.h"

#define PROXY_UPLOAD_BUF 65536  // body bytes read from the client at once

struct proxy_upload_t {
    const http_body_source_t *src;  // null: no streamed body
    char *buf;                      // made when first needed, kept with the exchange
    size_t len, off;                // bytes for the backend: buf[off, len)
    bool chunked;                   // framed in chunks (the length is not known)
    bool began;                     // the source was read: the request cannot be sent again
    bool ended;                     // the source gave its end, and its last chunk is in buf
    bool waits_client;              // the last pump waits for the client's body
    int status;                     // why the source failed
    uint64_t taken;                 // body bytes taken from the source
};

enum proxy_upload_result_t {
    PROXY_UPLOAD_DONE,         // the whole body is with the backend
    PROXY_UPLOAD_WAIT_BACKEND,  // the backend takes no more now (*want)
    PROXY_UPLOAD_WAIT_CLIENT,   // no body bytes now: wait for the client
    PROXY_UPLOAD_SEND_FAILED,   // the backend connection failed
    PROXY_UPLOAD_BODY_FAILED,   // the client's body failed (status)
    PROXY_UPLOAD_NO_MEMORY,
};

// Ready for a new exchange with src (null: none); the buffer stays.
void proxy_upload_reset(proxy_upload_t *u, const http_body_source_t *src);
// Moves body bytes from the source to the backend until one of them must
// be waited for, or the body is all sent.
proxy_upload_result_t proxy_upload_pump(proxy_upload_t *u, proxy_conn_t *conn, uint32_t *want);
// The whole body reached the backend.
inline bool proxy_upload_complete(const proxy_upload_t *u) {
    return u->ended && u->off == u->len;
}
void proxy_upload_release(proxy_upload_t *u);
