// How a program plugs into the engine: handlers that decide what a request
// does. The engine reads and checks each request (head and body), offers it
// to the program's handlers in order, and sends what the first one that takes
// it answers; a request no handler takes gets 404. An answer is bytes to send
// (a head, a body in memory, a range of an open file) or a task: work that
// waits on other descriptors (a backend) and that the engine steps whenever
// what it waits for is ready, on whichever worker of the connection's group
// gets the event.
//
// Ownership: an answer's memory parts are borrowed only until the call that
// produced them returns (the engine copies what it cannot send at once); an
// owned file descriptor and a task pass to the engine, which closes the one
// and ends the other with its ops. Per-worker state belongs to the worker
// that made it and is used by that worker only.
//
// Threads: every call runs on a worker thread and must not wait: a handler
// that has to wait for a peer answers with a task. Calls that take a
// worker's state are made by that worker only; a handler's ctx is shared by
// all workers and is read-only once the engine runs (or guards itself).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/io_wait.h"
#include "http/http.h"
#include "http/message.h"
#include "http/request_check.h"

struct engine_task_t;

// A client connection's byte stream where it is not the socket itself (TLS).
// The calls do not block: > 0 bytes, 0 closed, IO_WAIT when it must wait
// (*want: EPOLLIN or EPOLLOUT), -1 failed (base/io_wait.h).
struct engine_client_io_t {
    void *conn;
    ssize_t (*read)(void *conn, void *buf, size_t len, uint32_t *want);
    ssize_t (*write)(void *conn, const void *buf, size_t len, uint32_t *want);
    const char *client_subject;  // a verified client certificate's subject, or ""
};

// What a task waits for before its next step; a step's events carry
// IO_EVENT_CLIENT when they came from the client socket during a wait on
// the task's own descriptor with client_input.
using engine_wait_t = io_wait_t;

// What a request came to. Start from engine_answer_init.
struct engine_answer_t {
    int status;  // for the access log; 0 when there was no answer
    bool keep;   // the client connection may stay open afterwards
    // Bytes to send, in this order; each part may be absent.
    const char *head;
    size_t head_len;
    const char *body;
    size_t body_len;
    int file_fd;  // -1 = no file part
    int64_t file_offset;
    int64_t file_count;
    bool file_owned;     // the engine closes file_fd when done
    int64_t bytes_sent;  // bytes a task already wrote to the client itself
    int64_t head_bytes;  // of bytes_sent, those of answer heads (the rest is body)
    // Logged with the request when set.
    const char *backend_host;
    int backend_port;
    const char *route;   // the matched route prefix (lives as long as the engine runs)
    int64_t backend_ms;  // until the backend's answer head; < 0 when none came
    // The answer stopped before its end (a task's client went away, or its
    // peer failed in the middle of it): the access line says so.
    bool cut;
    // Set: the request goes on as this task, which waits for wait.
    engine_task_t *task;
    engine_wait_t wait;
    // A task that may hand its request back (set with task by the handler
    // that starts it): the engine keeps what it needs to offer the request
    // again. Only for a request without a body (req->body_len 0, no body
    // source) whose task writes nothing to the client before it hands back.
    bool may_pass = false;
    // Set by such a task's last step (returning 1) instead of an answer: the
    // request is offered to the handlers after the task's own, as if that
    // handler had left it (with the same id); the rest of the answer is not
    // looked at.
    bool pass = false;
};

inline void engine_answer_init(engine_answer_t *a) {
    *a = engine_answer_t{};
    a->file_fd = -1;
}

// What a handler is given with each call.
struct engine_call_t {
    void *ctx;      // the handler's
    void *state;    // the handler's state for this worker (null when it keeps none)
    char *scratch;  // the worker's buffer for answer heads and short bodies
    size_t scratch_cap;
    int64_t now_ms;
};

// One request as the engine hands it to a handler.
struct engine_request_t {
    // Parsed; a body read in full is attached, content_length set. The
    // worker parses its next request into the same record and clears only
    // what the parse wrote: a handler may set scalar fields, and rewrite a
    // text in place by one no longer than it, but writes nothing further.
    http_request_t *req;
    const http_request_info_t *info;  // what the checks found; views valid during the call
    std::string_view head;            // the head as received: request line to blank line
    const struct sockaddr *client_addr;
    int client_fd;   // non-blocking
    int listener;    // index of the listener the connection came in on
    // The connection's TLS layer (null: plain): what is written to the
    // client, or read from it, goes through these rather than the socket.
    const struct engine_client_io_t *io;
    bool keep;       // the connection may stay open after the answer
    bool head_only;  // HEAD: an answer without body bytes
    bool tls = false;    // it came over TLS
    bool http2 = false;  // it is a stream of an HTTP/2 connection (io is the stream's)
    // The connection's TLS state as the program's engine_tls_t made it
    // (null: plain), for what the program asks of it (the server name).
    void *tls_conn = nullptr;
    // What the body_limit hook left for this request (engine.h); 0: none.
    uint64_t note = 0;
    // Set when the program has the body stream (engine_config_t::body_stream):
    // the body as it arrives, read by the handler or its task (req has none
    // then). A request answered before its body is all read closes its
    // connection once the answer is out.
    const http_body_source_t *body = nullptr;
    // The request's fields, names lower case, with the lines they came in
    // over HTTP/1.1 (head stays for what needs the bytes as received; it is
    // empty for a stream of an HTTP/2 connection); views valid during the call.
    const http_request_fields_t *fields = nullptr;
    // The head's bytes: as received, or for an HTTP/2 stream as many as the
    // same request takes as HTTP/1.1 text (what byte counts report).
    size_t head_size = 0;
    // Where a task writes its answer (head as fields, body, end): the
    // connection's HTTP/1.1 writer or the stream's HTTP/2 one. What waits
    // for room in it waits for output at the client (a wait that is not on a
    // descriptor of the task's own).
    http_sink_t sink{};
    // The request's id (engine_config_t::request_id); empty: none.
    std::string_view request_id{};
};

// A task is a record of the handler's whose first member is an
// engine_task_t. Its ops are called on worker threads, one at a time.
struct engine_task_ops_t {
    // Advances the task: events are what was reported on the descriptor it
    // waits for, 0 when its deadline passed. Returns 0 when it waits again
    // (answer->wait says for what; answer->task stays set) or 1 when it is
    // over (answer filled in as a handler fills it, answer->task null).
    int (*step)(const engine_call_t *call, engine_task_t *task, uint32_t events,
                engine_answer_t *answer);
    // Ends the task wherever it is (the client went away, the server stops)
    // and releases it.
    void (*cancel)(engine_task_t *task);
    // Called just before cancel: what the task's answer has come to so far
    // (status, bytes_sent, head_bytes, the backend fields), for the access
    // line of a request that ends cut short; status 0 when nothing was
    // answered yet. May be null (the line then tells only what the engine
    // saw).
    void (*progress)(const engine_task_t *task, engine_answer_t *answer) = nullptr;
};

struct engine_task_t {
    const engine_task_ops_t *ops;
};

struct engine_handler_t {
    const char *name;
    void *ctx;
    // Per-worker state: made when a worker starts, ended when it stops (both
    // may be null).
    void *(*worker_start)(void *ctx);
    void (*worker_stop)(void *ctx, void *state);
    // Called by each worker after every wait for events (worked: events came).
    void (*worker_tick)(const engine_call_t *call, bool worked);
    // Takes the request (1, *answer filled in) or leaves it to the next
    // handler (0, *answer untouched).
    int (*handle)(const engine_call_t *call, const engine_request_t *r, engine_answer_t *answer);
    // An event on a descriptor that one of this handler's tasks waited on
    // before and that no task waits on now (an idle kept connection that
    // closed, or sent bytes nobody asked for). May be null.
    void (*peer_event)(void *ctx, int fd);
    // A descriptor that this worker watches for the handler's state
    // (engine_worker_watch) is readable; called on that worker, before the
    // connections' events of the same wait. May be null.
    void (*worker_event)(const engine_call_t *call, int fd) = nullptr;
    // Called by each worker when it has served a wait's events, before it
    // waits again: output that the handler gathered while serving them
    // (for a descriptor of its own) goes out together here. May be null.
    void (*worker_batch_end)(const engine_call_t *call) = nullptr;
};

// Has the calling worker's wait report fd as well (readable, level-
// triggered), to the handler's worker_event on this worker, so that what fd
// tells is known before any request that came after it is served. From a
// handler's call on a worker thread (worker_tick, handle); closing fd (in
// worker_stop at the latest) ends the watch. False when this worker shares
// its wait with others (more workers than epoll groups) or epoll refused:
// the handler then does without.
bool engine_worker_watch(const engine_call_t *call, int fd);
// For a descriptor watched so: whether it is reported when writable too
// (while output for it waits), as well as readable. False when it is not
// watched by this worker.
bool engine_worker_watch_out(const engine_call_t *call, int fd, bool out);
// Reports fd, the descriptor a task of this worker waits on (a wait with
// backend set), as readable among the events of the worker's next wait, as
// if that wait had said so but with no system call (the wait then does not
// block): for a handler that learns itself, on the same worker, that the
// task has news. False when this worker shares its wait with others or its
// posts are full: the handler then makes fd readable itself.
bool engine_worker_post(const engine_call_t *call, int fd);

// A handler whose ctx a reload may swap. Each request is offered to inner
// with the ctx current when it is offered (acquire); while it is null the
// requests go to the next handler. Per-worker calls and peer events get
// inner.ctx as it was given; a task's steps get the call of the swap
// handler, so tasks keep what they need in their own records. The old ctx
// may be freed with engine_defer once no task of its own needs it.
struct engine_swap_handler_t {
    engine_handler_t inner;
    std::atomic<void *> ctx;
};
// The handler for s, which must outlive the engine run.
engine_handler_t engine_swap_handler(engine_swap_handler_t *s);

// The server's own short answer (http_answer_simple: "404 Not Found\n"),
// formatted into the call's scratch buffer. Returns 1, what a handler that
// takes the request returns.
int engine_answer_simple(const engine_call_t *call, engine_answer_t *a, int status, bool keep,
                         bool head_only, std::string_view extra = {});

// Figures for status pages; safe from any thread.
struct engine_stats_t {
    int open_connections;
    uint64_t requests;
    int64_t started_at;  // wall clock, seconds
};
void engine_stats(engine_stats_t *out);
