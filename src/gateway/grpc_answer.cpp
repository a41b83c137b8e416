// gRPC answers of the gateway's own: see grpc_answer.h.
#include "gateway/grpc_answer.h"

#include <cstdio>

// Maps a failed forward to a gRPC status, then writes that status as a body-less HTTP 200 head
// into the call's scratch buffer. The first flag that holds decides: with rejected and timed_out
// both set, the result is 13, not 4.
int gateway_grpc_status(const proxy_result_t &res) {
    if (res.client_failed) return res.client_status == 413 ? 8 : res.client_status == 408 ? 4 : 13;
    if (res.local_failure) return 14;
    if (res.rejected) return 13;
    if (res.timed_out) return 4;
    return 14;
}

int gateway_grpc_failure(const engine_call_t *call, engine_answer_t *a, const proxy_result_t &res,
                         bool keep) {
    const int code = gateway_grpc_status(res);
    const char *message = code == 4   ? "deadline exceeded at the gateway"
                          : code == 8 ? "request too large"
                          : code == 13 ? "request refused by the gateway"
                                       : "no backend available";
    // The last %s is either empty or a whole header line with its own CRLF, so the blank line
    // still ends the head.
    const int n = std::snprintf(call->scratch, call->scratch_cap,
                                "HTTP/1.1 200 OK\r\nContent-Type: application/grpc\r\n"
                                "grpc-status: %d\r\ngrpc-message: %s\r\nContent-Length: 0\r\n%s\r\n",
                                code, message, keep ? "" : "Connection: close\r\n");
    a->status = 200;
    // snprintf returns the length it needed, so a cut-off head fails this test and head, head_len
    // and keep stay as the caller left them.
    if (n > 0 && static_cast<size_t>(n) < call->scratch_cap) {
        a->head = call->scratch;
        a->head_len = static_cast<size_t>(n);
        a->keep = keep;
    }
    return 1;
}
