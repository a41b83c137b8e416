// The connection engine: listeners, worker threads with one epoll instance
// each, the connection slots and their states, the time-outs, and the
// graceful stop. It reads and checks requests and sends answers; what a
// request does is the business of the program's handlers (handler.h).
//
// Every wait is an event: a connection that waits for a head, a body, room
// to write an answer, or a handler's task costs a slot and its buffers, never
// a thread. Threads: the workers, and the calling thread, which waits for
// the stop; handlers must not block.
//
// Ownership: engine_run borrows the configuration and the handlers until it
// returns. Failure to start is logged and reported by the exit status.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "engine/handler.h"

#define ENGINE_MAX_LISTEN 16
#define ENGINE_MAX_HANDLERS 8
#define ENGINE_REQUEST_ID_MAX 64

// Access log forms: Apache's Combined Log Format, one JSON object a line,
// and the logger's own "access ..." info line.
#define ENGINE_ACCESS_COMBINED 0
#define ENGINE_ACCESS_JSON 1
#define ENGINE_ACCESS_TARVEL 2

// TLS for the listeners that ask for it, provided by the program: the
// engine holds no TLS code of its own. A connection's TLS state is made when
// it is accepted and freed when it is closed; every call is non-blocking and
// is made by the one worker that holds the connection at that moment.
struct engine_tls_t {
    void *ctx;
    void *(*accept)(void *ctx, int fd);  // null: the connection is dropped
    // 1 done, IO_WAIT (*want EPOLLIN or EPOLLOUT), -1 failed.
    int (*handshake)(void *conn, uint32_t *want);
    // > 0 bytes, 0 the peer closed, IO_WAIT, -1 failed (errno).
    ssize_t (*read)(void *conn, void *buf, size_t len, uint32_t *want);
    ssize_t (*write)(void *conn, const void *buf, size_t len, uint32_t *want);
    size_t (*pending)(const void *conn);  // decrypted bytes held
    const char *(*client_subject)(const void *conn);  // "" when none
    void (*close)(void *conn);
    // The protocol ALPN selected ("h2", "http/1.1"), "" when none; may be
    // null (never HTTP/2 then).
    const char *(*alpn)(const void *conn) = nullptr;
    // Whether a read would wait now: the socket's latest receive emptied it
    // and the layer holds none of its bytes. May be null (reads go on until
    // one waits).
    bool (*drained)(const void *conn) = nullptr;
    // The connection waits for a request with nothing under way (before its
    // first, between two, an HTTP/2 one with no stream open): the layer may
    // give back what it holds for traffic until the next read or write. May
    // be null.
    void (*idle)(void *conn) = nullptr;
    // Where the kernel encrypts what the connection sends (kernel TLS):
    // sends len bytes of file_fd from offset from file to socket (> 0
    // bytes, IO_WAIT, -1 failed), else -1 with EOPNOTSUPP (or with EINVAL or
    // ENOSYS for a file that cannot be sent so), and the engine encrypts
    // through write. May be null (always through write).
    ssize_t (*sendfile)(void *conn, int file_fd, int64_t offset, size_t len,
                        uint32_t *want) = nullptr;
};

// HTTP/2, provided by the program as a session codec (frames, HPACK, flow
// control): the engine holds none of it and links no library for it. With
// it, TLS listeners offer "h2" and listeners marked h2c take HTTP/2 by prior
// knowledge; each stream is a request that goes through the same checks
// and handlers as one over HTTP/1.1. A session is made when a connection
// turns to HTTP/2 and freed when it closes; its calls are made by the one
// worker that holds the connection, and the events it raises come back
// within those calls.
#define ENGINE_H2_DEFER (-3)  // body: no bytes yet (the engine resumes the stream)
struct engine_h2_nv_t {
    const char *name;  // lower case
    size_t name_len;
    const char *value;
    size_t value_len;
};
// What a session tells the engine (user: the engine's own, from open).
struct engine_h2_events_t {
    // A field of a stream's request head or trailers, decoded. 0 goes on;
    // -1 resets the stream.
    int (*header)(void *user, int32_t stream, const char *name, size_t name_len,
                  const char *value, size_t value_len);
    // A header block is complete (trailers: it came behind the body); end:
    // the client's side of the stream ended with it.
    void (*headers_done)(void *user, int32_t stream, bool trailers, bool end);
    // Request body bytes of stream; 0 goes on, -1 resets the stream.
    int (*data)(void *user, int32_t stream, const char *data, size_t len);
    // END_STREAM on a DATA frame: the body is complete.
    void (*data_end)(void *user, int32_t stream);
    // The stream is over (answered, reset by either side); code: its error code.
    void (*closed)(void *user, int32_t stream, uint32_t code);
    // Answer body bytes for stream: up to len into buf. Returns the count
    // (*eof set on the last ones; *trailers: trailing fields follow, which
    // the callee submits from within the call), ENGINE_H2_DEFER, or -1
    // (the stream is reset).
    ssize_t (*body)(void *user, int32_t stream, char *buf, size_t len, bool *eof,
                    bool *trailers);
};
struct engine_h2_t {
    void *ctx;
    // A server session whose SETTINGS are queued; null when memory ran out.
    void *(*open)(void *ctx, const engine_h2_events_t *events, void *user);
    // Client bytes (after TLS), all of them taken: 0, or -1 when the
    // connection must end (a protocol error or an abuse: GOAWAY is queued).
    int (*recv)(void *s, const char *data, size_t len);
    // The next bytes to send: > 0 with *data (valid until the next call on
    // s), 0 when nothing is queued, -1 failed.
    ssize_t (*send)(void *s, const char **data);
    // Queues a final answer: fields (":status" first); body: DATA follows
    // from events->body. 0, or -1.
    int (*answer)(void *s, int32_t stream, const engine_h2_nv_t *nv, size_t n, bool body);
    int (*trailers)(void *s, int32_t stream, const engine_h2_nv_t *nv, size_t n);
    // A stream whose body returned ENGINE_H2_DEFER has bytes again.
    void (*resume)(void *s, int32_t stream);
    void (*reset)(void *s, int32_t stream, uint32_t code);
    // GOAWAY: no streams after those begun; the session ends once they do.
    void (*shutdown)(void *s);
    // Whether the session still wants to read or has something to write;
    // neither: the connection may close.
    bool (*alive)(const void *s);
    // Bytes that stream may still send now (its window within the
    // connection's); 0 when the peer holds the window closed.
    int64_t (*window)(const void *s, int32_t stream);
    // Request body bytes the engine has taken: the connection's window
    // (stream 0) or the stream's opens by that much again. Bytes not
    // reported keep that window shut.
    void (*consume)(void *s, int32_t stream, size_t n);
    // The peer kept its windows shut past the I/O time-out while answers
    // waited: GOAWAY is queued, and the program may count it.
    void (*stalled)(void *s);
    void (*close)(void *s);
    // Queues an interim answer (":status" 1xx first) ahead of the final
    // one, as HEADERS without END_STREAM. 0, or -1. Null: none are sent.
    int (*interim)(void *s, int32_t stream, const engine_h2_nv_t *nv, size_t n);
};

// One finished request, as the access log saw it (request_done).
struct engine_request_summary_t {
    int status;           // 0 when there was no answer
    int64_t bytes_in;     // the head and the body read (0 when not understood)
    int64_t bytes_out;    // answer bytes written to the client
    int64_t duration_ms;  // from the complete head to the last byte out
    int handler;          // index into handlers of the one that took it; -1: none
    int listener;         // index of the listener it came in on
};

struct engine_config_t {
    const char *program;  // for log lines: "tarvel-gateway"
    const char *version;
    const char *listen[ENGINE_MAX_LISTEN];  // HOST:PORT, IPv6 as [ADDR]:PORT
    bool listen_tls[ENGINE_MAX_LISTEN];     // that listener speaks TLS (through tls)
    // That plain listener takes HTTP/2 by prior knowledge (through h2), and
    // HTTP/1.1 from clients that start without the HTTP/2 preface.
    bool listen_h2c[ENGINE_MAX_LISTEN];
    // Which handlers (bit i: handlers[i]) are offered the requests of each
    // listener; 0: every handler (an admin listener serves its own only).
    uint32_t listen_handlers[ENGINE_MAX_LISTEN];
    int listen_count;
    const engine_tls_t *tls;  // null: no TLS listeners
    const engine_h2_t *h2;    // null: HTTP/1.1 only (no "h2" offered, no h2c)
    // A header line (CR LF included) added to every answer head sent over
    // TLS, such as Strict-Transport-Security; null or empty: none.
    const char *tls_answer_header;
    int workers;  // 0 = processor count
    int max_connections;
    int header_timeout_ms;     // a head must be complete in this time; also each body wait
    int keepalive_timeout_ms;  // an idle keep-alive connection is closed
    int io_timeout_ms;         // each wait for room to write to a client
    int drain_timeout_ms;      // what requests in progress get at a stop
    int64_t max_body;          // larger request bodies get 413
    int max_head;              // longest request head; 0 = HTTP_HEAD_MAX (431 beyond)
    int max_header_lines;      // most header lines; 0 = HTTP_HEADER_LINES_MAX (431 beyond)
    bool access_log;
    // Where access lines go (each one write(2)) and in which form. 0:
    // standard error, where the log level gates them as info lines.
    int access_log_fd;
    int access_log_format;  // ENGINE_ACCESS_COMBINED, _JSON or _TARVEL
    const engine_handler_t *handlers[ENGINE_MAX_HANDLERS];  // tried in order
    int handler_count;
    // Called once the workers run (signals are blocked in every thread the
    // hook starts, as in the workers); may be null.
    void (*started)(void *arg);
    // Called once the workers have stopped, before the last log line
    // (workers_joined false: one is stuck and the process ends without it);
    // may be null.
    void (*stopped)(void *arg, bool workers_joined);
    // Called on SIGHUP (on the main thread, while the workers run); null:
    // SIGHUP is ignored.
    void (*reload)(void *arg);
    // Called on the main thread when the stop signal arrives, before the
    // drain begins; may be null.
    void (*stopping)(void *arg);
    // Called on SIGUSR1 (on the main thread, while the workers run), after
    // logrotate moved the logs away; null: SIGUSR1 is ignored.
    void (*reopen_logs)(void *arg);
    // Called on the worker after each access log point (whether the log is
    // on or not); must not block. May be null.
    void (*request_done)(void *arg, const engine_request_summary_t *done);
    // The argument of started, and of each hook above whose own argument
    // (below) is null.
    void *started_arg;
    // Called on the worker once a request's head is parsed and checked,
    // before its body is read: the body limit of this request (413 beyond),
    // or a negative value for max_body. It may leave in *note (0 on entry)
    // what it found out on the way, which the handlers get as the request's
    // note, so that they need not find it out again. Must be cheap and must
    // not block. null: max_body for every request.
    int64_t (*body_limit)(void *arg, const http_request_t *req, const http_request_info_t *info,
                          uint64_t *note) = nullptr;
    void *body_limit_arg = nullptr;
    // Called on the worker for a checked head whose body has not come with
    // it: true hands the request on at once with its body as a stream
    // (engine_request_t::body) instead of reading it whole first. Must be
    // cheap and must not block. null: bodies are read whole.
    bool (*body_stream)(void *arg, const http_request_t *req,
                        const http_request_info_t *info) = nullptr;
    void *body_stream_arg = nullptr;
    // Called on the worker for each "OPTIONS *" (which the engine answers
    // itself, 200 with Allow, as no handler has that target): the value of
    // the Allow line, the methods the server takes. Must be cheap and must
    // not block. null: "GET, HEAD".
    const char *(*options_allow)(void *arg) = nullptr;
    void *options_allow_arg = nullptr;
    // Each hook's own argument; null: started_arg.
    void *stopped_arg = nullptr;
    void *reload_arg = nullptr;
    void *stopping_arg = nullptr;
    void *reopen_logs_arg = nullptr;
    void *request_done_arg = nullptr;
    // Called on the worker for each request before it is offered to the
    // handlers: writes the request's id (at most ENGINE_REQUEST_ID_MAX
    // bytes, no NUL needed) into out and returns its length, 0 for none.
    // The id goes to the handlers (engine_request_t::request_id), at the end
    // of its access line, and behind the log lines written while a handler
    // or its task works on the request. Must be cheap and must not block.
    // null: no ids.
    size_t (*request_id)(void *arg, const engine_request_t *r, char *out) = nullptr;
    void *request_id_arg = nullptr;
    // The answers the engine sends from a head it was given (a handler's
    // own, the engine's, not those a task writes through the sink) carry
    // "X-Request-ID: ID" for a request with an id. Read at the start.
    bool request_id_answer = false;
    // New connections beyond this many open ones from one client address
    // are closed as they are accepted (one log line a second at most per
    // address); 0: no limit. Read at the start.
    int max_connections_per_client = 0;
};

// The argument a hook is called with: its own, else started_arg.
inline void *engine_hook_arg(const engine_config_t *config, void *own) {
    return own != nullptr ? own : config->started_arg;
}

// Runs until SIGINT or SIGTERM and a graceful stop: no new connections, idle
// ones closed, requests in progress get the drain time (a second signal cuts
// it short). SIGINT and SIGTERM are blocked in every thread and read from a
// signalfd, so the stop does not depend on which thread the kernel picks.
// Announces each listener on stdout as "listening on ADDR:PORT". Returns the
// exit status: 0 after a stop, 1 when start-up failed, 2 when a listen
// address was refused.
int engine_run(const engine_config_t *config);

// The port listener index is bound to (its configured port, or the one the
// kernel picked for port 0); 0 before engine_run has bound it, or once the
// listener is closed. Any thread.
int engine_listener_port(int index);

// ---- while the engine runs (the reload hook, on the main thread) ----
//
// A listener's index is its place in engine_config_t::listen at the start;
// one opened by engine_listen_update takes the lowest index free then.

// Takes the settings of config that may change while the workers run:
// max_connections, the time-outs, max_body, max_head, max_header_lines,
// access_log and tls_answer_header (copied). Each is read where it is used:
// a wait already armed, or a body already being read, keeps the value it
// began with. The rest of config (workers, handlers, tls, hooks) stays as
// engine_run got it.
void engine_apply(const engine_config_t *config);

// Makes the listeners these count addresses (with tls[i]: TLS; handlers[i]
// as engine_config_t::listen_handlers; either may be null). A running
// listener whose address is in the list stays with its socket (the same
// text and kind first, then the same host with the port the kernel gave a
// port-0 listener, then the same text; its TLS flag and handlers follow);
// new ones are opened and announced on stdout as at the start; the others
// stop accepting at once and are closed once no worker can use them, while
// the connections accepted on them go on. index_out (may be null) gets each
// listener's index. When a new address cannot be had nothing changes: 2
// (the address is refused) or 1, with one line in err; else 0.
// h2c[i] (may be null) marks the listeners that take HTTP/2 by prior
// knowledge, as engine_config_t::listen_h2c.
int engine_listen_update(const char *const *listen, const bool *tls, const uint32_t *handlers,
                         int count, int *index_out, char *err, size_t err_cap,
                         const bool *h2c = nullptr);

// Runs fn(arg) on the main thread once every worker has finished what it
// was doing at this call (the batch of events it was working through), so
// that memory a worker may have reached before a swap is freed only when
// none can still read it. Called from the hooks (main thread); without
// running workers fn runs at once, and what is left at the stop runs after
// the workers have ended.
void engine_defer(void (*fn)(void *), void *arg);
