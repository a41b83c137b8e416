// Reverse proxy: routing configuration, backend selection with passive
// health, the per-backend connection pool, and the request relay with
// failover.
//
// Ownership: the caller owns the proxy_config_t (it is large: static or heap
// storage). Records hold no heap memory; a pool slot may own a socket or a
// proxy_tls_t, released by the pool. Each backend owns its pool_lock from
// proxy_add_rule until proxy_pool_destroy / proxy_config_destroy.
//
// Threads: configuration calls run on one thread before forwarding and
// health checking start; afterwards rules and backends never change (a
// reload builds a new configuration and carries the state of the backends
// that stay over to it: proxy_backend_carry).
// proxy_match and proxy_forward may run on any number of threads at once.
// pool_lock guards the pool slots. The health fields (healthy, the two
// counters, last_check) and current_weight are shared by request threads and
// checker threads; every pick and every outcome update runs under one
// process-wide health lock inside this module, so each is indivisible. Read
// them from other threads only through proxy_backend_status. The trial state
// of backends without active checks (see proxy_set_retry_after) is kept
// inside this module under the same lock.
//
// Failure is reported by return values; operators learn of it from the log.
#pragma once

#include <pthread.h>
#include <sys/socket.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/io_wait.h"
#include "http/http.h"
#include "http/message.h"
#include "proxy/proxy_tls.h"

struct compress_settings_t;  // compress/filter.h

#define PROXY_MAX_RULES 8
#define PROXY_MAX_BACKENDS 8
#define PROXY_POOL_MAX 16
#define PROXY_POOL_DEFAULT 4
#define PROXY_POOL_IDLE_MS 30000
#define PROXY_RETRY_AFTER_MS 10000  // hold-down before a trial request

// Default bounds of backend waits (PROXY_CONNECT_TIMEOUT_MS, the TCP
// connect with the TLS handshake, comes from proxy/proxy_tls.h).
#define PROXY_IO_TIMEOUT_MS 60000  // each read from / write to a backend or client

struct healthcheck_config_t {
    char path[256];        // probe path; empty = "/health"
    uint32_t interval_ms;  // 0 = 5000
    int32_t timeout_ms;    // 0 = 2000
    bool enabled;
};

struct proxy_pool_conn_t {
    int fd;            // plain socket, -1 = none
    proxy_tls_t *tls;  // TLS handle (owns its socket), null = none
    time_t last_used;
    bool in_use;
};

// The protocol a backend is spoken to in.
enum proxy_proto_t : uint8_t {
    PROXY_PROTO_HTTP1 = 0,  // HTTP/1.1 (http://, https://)
    PROXY_PROTO_H2 = 1,     // HTTP/2: with prior knowledge on h2c://, by ALPN over https://
    PROXY_PROTO_AUTO = 2,   // https:// only: ALPN offers h2 and http/1.1, the answer decides
};

struct proxy_backend_t {
    char host[256];
    char path[256];  // prepended to forwarded paths; "" or begins with '/'
    uint16_t port;
    bool is_https;
    bool healthy;
    int32_t consecutive_failures;
    int32_t consecutive_successes;
    time_t last_check;
    proxy_pool_conn_t pool[PROXY_POOL_MAX];
    size_t pool_size;
    pthread_mutex_t pool_lock;
    uint32_t weight;
    int32_t current_weight;
    healthcheck_config_t hc;
    uint8_t proto;  // proxy_proto_t
};

struct proxy_rule_t {
    char prefix[256];
    proxy_backend_t backends[PROXY_MAX_BACKENDS];
    size_t backend_count;
};

struct proxy_config_t {
    proxy_rule_t rules[PROXY_MAX_RULES];
    size_t rule_count;
};

// ---- configuration ----

void proxy_init(proxy_config_t *config);
// Adds one backend; the first call for a prefix creates the rule. 1 added,
// 0 refused (null/empty argument, or a limit; limits are logged).
int proxy_add_rule(proxy_config_t *config, const char *prefix, const char *backend_url,
                   size_t pool_size, unsigned int weight, const healthcheck_config_t *hc);
// Clears the pool slots and initialises pool_lock; pool_size 0 -> 4, >16 -> 16.
void proxy_pool_init(proxy_backend_t *backend, size_t pool_size);
// The hold-down of a backend without active checks (hc.enabled false):
// once three failed requests have taken it out, the relay offers it one
// request (a trial) each time ms milliseconds have passed since its last
// failure, or since the last trial went out without an outcome. After a
// successful trial the next request may try it at once, so two successes
// in a row bring it back as usual. 0 means PROXY_RETRY_AFTER_MS. Backends
// with active checks get no trials: their checker brings them back.
void proxy_set_retry_after(proxy_backend_t *backend, uint32_t ms);
// The backend's protocol (proxy_proto_t): h2 on an http:// backend is h2c,
// auto there is HTTP/1.1 (nothing to negotiate without TLS).
void proxy_set_backend_proto(proxy_backend_t *backend, uint8_t proto);
// "http1", "h2c" (HTTP/2 without TLS), "h2" (over TLS) or "auto".
const char *proxy_backend_proto_name(const proxy_backend_t *backend);
// First rule in insertion order whose prefix begins path, or null.
proxy_rule_t *proxy_match(const proxy_config_t *config, const char *path);

// ---- selection and passive health ----

// Smooth weighted round robin over the healthy backends; null when the rule
// is null, empty or has no healthy backend.
proxy_backend_t *select_backend_sww(proxy_rule_t *rule);
// Records one outcome: 3 failures in a row take a backend out, 2 successes
// in a row bring it back.
void proxy_update_health(proxy_backend_t *backend, bool success);

// Outcomes of the checker's probes, as counted per backend.
enum proxy_check_outcome_t {
    PROXY_CHECK_OK = 0,      // 2xx
    PROXY_CHECK_STATUS = 1,  // another status, or no status line
    PROXY_CHECK_TIMEOUT = 2,
    PROXY_CHECK_CONNECT = 3,  // the connection could not be made
    PROXY_CHECK_ERROR = 4,    // closed without an answer, a send that failed
    PROXY_CHECK_OUTCOMES = 5
};

// A consistent copy of a backend's run-time state, for status pages.
struct proxy_backend_status_t {
    bool healthy;
    int32_t consecutive_failures;
    int32_t consecutive_successes;
    time_t last_check;
    int32_t current_weight;
    size_t pool_idle;    // in the shared slots
    size_t pool_in_use;  // handed out from the shared slots
    size_t kept_idle;    // kept by the threads for their own exchanges
    // Backends without active checks only (else 0, -1 and false).
    uint32_t retry_after_ms;   // the hold-down before a trial request
    int64_t next_trial_in_ms;  // until the next trial may go out; -1: the backend
                               // is in, or out with no trial to come
    bool trial_out;            // a trial went out and its outcome is not in yet
    bool drained;              // see proxy_set_drained
    uint64_t checks[PROXY_CHECK_OUTCOMES];  // the checker's probes by outcome
};
void proxy_backend_status(proxy_backend_t *backend, proxy_backend_status_t *out);

// ---- transitions and draining ----
//
// Each backend's latest health transitions (and drains) are kept in a ring
// beside the records, under the health lock; an entry is made at the first
// one, so a backend that never changes costs nothing.

#define PROXY_TRANSITIONS_KEPT 16
#define PROXY_CAUSE_MAX 96

struct proxy_transition_t {
    int64_t at_ms;     // wall clock, milliseconds since the epoch
    bool was_healthy;  // before
    bool healthy;      // after (the same for a drain or an undrain)
    char cause[PROXY_CAUSE_MAX];  // "3 failed requests: connection refused", "probe: status
                                  // 503", "2 successes", "drained", "undrained"
};
// Copies the backend's latest transitions, oldest first: at most cap of
// them (the newest ones). Returns how many were copied.
size_t proxy_backend_transitions(const proxy_backend_t *backend, proxy_transition_t *out,
                                 size_t cap);
// A drained backend gets no new requests: the relay's picks pass over it
// (select_backend_sww does not look), while its checks and its health go
// on. Requests under way finish. The change is kept as a transition. false
// when backend is null or memory ran out.
bool proxy_set_drained(proxy_backend_t *backend, bool drained);

// ---- connection pool ----

// Hands out an idle connection at most 30 s old, or opens a new one (outside
// the lock). Plain backend: socket in *fd_out, null in *tls_out; https: -1 and
// a handle. false when none could be had (outputs unchanged).
bool proxy_pool_acquire(proxy_backend_t *backend, int *fd_out, proxy_tls_t **tls_out);
// Gives a connection back: its own slot if it came from one, else the first
// empty slot, else it is closed.
void proxy_pool_release(proxy_backend_t *backend, int fd, proxy_tls_t *tls);
// Closes a connection that is not to be reused and empties the slot it was
// handed out from, if any.
void proxy_pool_discard(proxy_backend_t *backend, int fd, proxy_tls_t *tls);
// Closes every connection of the backend's pool and destroys pool_lock.
void proxy_pool_destroy(proxy_backend_t *backend);
// proxy_pool_destroy for every backend, and forgets their hold-downs and
// trial state; call after request handling and the health checker have
// stopped.
void proxy_config_destroy(proxy_config_t *config);
// A backend that stays across a reload: its run-time state goes from the
// running configuration's record to the new one's (which no request or
// checker uses yet): health, both counters, last_check, current_weight,
// the trial state, and the idle connections of its shared slots (as many
// as to's pool takes). Call with from's checker stopped or quiet
// (healthcheck_quiet) and to's not yet started; requests still
// running on from may go on updating it.
void proxy_backend_carry(proxy_backend_t *from, proxy_backend_t *to);

// ---- relay ----

#define PROXY_KEEPALIVE_DEFAULT 64
#define PROXY_KEEPALIVE_MAX 4096

// How forwarding waits and keeps connections; the caller's record, read
// when an exchange starts. A value that is not positive means its default
// (keepalive_per_backend: 0 keeps no idle connection, negative the default;
// above PROXY_KEEPALIVE_MAX is cut).
struct proxy_settings_t {
    int connect_timeout_ms;     // TCP connect with the TLS handshake
    int io_timeout_ms;          // each wait for a backend or the client
    int keepalive_per_backend;  // idle backend connections kept per backend and thread
    int tunnel_idle_timeout_ms;  // an upgraded connection with no bytes either way is closed
    // A header line (CR LF included) added to final answer heads for
    // clients over TLS (Strict-Transport-Security), unless the backend sent
    // that field; null: none. Must outlive the exchanges.
    const char *tls_answer_header = nullptr;
    // On-the-fly compression of answers (compress/filter.h); null: none.
    // Must outlive the exchanges.
    const compress_settings_t *compress = nullptr;
};
#define PROXY_TUNNEL_IDLE_DEFAULT_MS 3600000
#define PROXY_SETTINGS_DEFAULT                                                  \
    proxy_settings_t {                                                          \
        PROXY_CONNECT_TIMEOUT_MS, PROXY_IO_TIMEOUT_MS, PROXY_KEEPALIVE_DEFAULT, \
            PROXY_TUNNEL_IDLE_DEFAULT_MS                                        \
    }

// Options of one rule beyond its configuration record.
#define PROXY_ROUTE_HEADERS 8     // of each kind per rule
#define PROXY_ROUTE_NAME_MAX 64   // a header name, terminator included
#define PROXY_ROUTE_LINE_MAX 328  // "Name: value\r\n" with a 255-byte value, terminator included
#define PROXY_UPGRADE_NAMES 4      // upgrade= protocols per rule
#define PROXY_UPGRADE_NAME_MAX 32  // one of them, terminator included
struct proxy_route_opts_t {
    bool host_client;         // the backend gets the client's Host, not its own host:port
    bool encoded_slash_pass;  // %2F, %5C and %00 in a path pass (else 400)
    bool keep_prefix;         // strip=no: the backend gets the path with the rule's prefix
    int64_t max_body;         // the request body limit of the rule; 0: the global one
    // Whole header lines ("Name: value\r\n", checked: a token and a value
    // without control bytes) that the backend gets in place of the client's
    // lines of that name, names of client lines it never gets, and lines that
    // final answer heads to the client carry in place of the backend's.
    char set_lines[PROXY_ROUTE_HEADERS][PROXY_ROUTE_LINE_MAX];
    size_t set_count;
    char remove_names[PROXY_ROUTE_HEADERS][PROXY_ROUTE_NAME_MAX];
    size_t remove_count;
    char answer_lines[PROXY_ROUTE_HEADERS][PROXY_ROUTE_LINE_MAX];
    size_t answer_count;
    // redirect=CODE:URL: the rule answers this itself, with $path and $query
    // put in; 0: it forwards.
    int redirect_code;
    char redirect_url[1024];
    // upgrade=NAME...: the protocols an upgrade may switch to (lower case,
    // without a version); none named: websocket alone; upgrade_none: no
    // upgrade passes. h2c never does (RFC 9113 section 3.1 retired it).
    char upgrade_names[PROXY_UPGRADE_NAMES][PROXY_UPGRADE_NAME_MAX];
    size_t upgrade_count;
    bool upgrade_none;
    // underscores=pass: client header names with "_" reach the backend,
    // except those that read as a field the relay writes or trusts once "_"
    // is taken for "-" (else every such name is dropped).
    bool underscores_pass;
    // compress=: PROXY_COMPRESS_DEFAULT as the settings say, _OFF never,
    // _ON with compress_codings (bits of http_coding_t; 0: those of the
    // settings).
    uint8_t compress;
    uint32_t compress_codings;
    // The rule's own waits, in place of the settings' (0: the settings'):
    // the connect with its handshake; each wait for the answer head and
    // then between reads of the answer; each wait for room at the backend
    // while the request goes out; and the whole request, every attempt
    // together (0: none). See proxy_retry_t for what may be tried again.
    int connect_timeout_ms;
    int read_timeout_ms;
    int send_timeout_ms;
    int deadline_ms;
    // retries=N with retry_on=: at most N further attempts, and only after
    // the failures named in retry_on (PROXY_RETRY_* bits). Unset: the
    // relay's own failover, as for every rule without them.
    bool retries_set;
    int retries;
    uint32_t retry_on;
    // h2_conns=N: the HTTP/2 connections per backend and worker that its
    // streams are spread over (0: one, filled before another is made).
    int h2_conns;
};
#define PROXY_COMPRESS_DEFAULT 0
#define PROXY_COMPRESS_OFF 1
#define PROXY_COMPRESS_ON 2

// What a rule with retries= may try again after, within the rules that
// decide whether a request may be sent twice at all (a POST or PATCH that
// went out, or a body that began to stream, never is; a backend that let
// the request time out is not picked for it again).
enum proxy_retry_t : uint32_t {
    PROXY_RETRY_CONNECT = 1u << 0,  // the connect or the TLS handshake failed or timed out
    PROXY_RETRY_TIMEOUT = 1u << 1,  // a time-out before any answer byte came
    PROXY_RETRY_502 = 1u << 2,      // an answer 502, or none that could be used (closed
                                    // without one, a head that does not parse)
    PROXY_RETRY_503 = 1u << 3,      // an answer 503
    PROXY_RETRY_504 = 1u << 4,      // an answer 504
};
#define PROXY_RETRY_DEFAULT (PROXY_RETRY_CONNECT | PROXY_RETRY_TIMEOUT)
#define PROXY_RETRIES_MAX 8
// The bits of one retry_on= name ("connect", "timeout", "502", "503",
// "504"), or 0 when it names none.
uint32_t proxy_retry_bit(std::string_view name);
// Writes the names of the bits in on, joined by '|', into out; the length.
size_t proxy_retry_names(uint32_t on, char *out, size_t cap);

// The client's byte stream where it is not its socket (TLS): > 0 bytes, 0
// closed, IO_WAIT (*want POLLIN or POLLOUT), -1 failed (base/io_wait.h). No
// splice reaches such a client.
struct proxy_client_io_t {
    void *conn;
    ssize_t (*read)(void *conn, void *buf, size_t len, uint32_t *want);
    ssize_t (*write)(void *conn, const void *buf, size_t len, uint32_t *want);
};

// What the relay knows of a client's request beyond its record. Views are
// read while the exchange starts (it copies what it keeps; route excepted).
struct proxy_client_t {
    std::string_view head;    // the checked head as received, request line first and blank
                              // line included; empty: the record's stored headers stand in
    // The request's fields as the server handed them on (they stand in for
    // head when set), with the lines they came in; views valid for the call.
    const http_request_fields_t *fields;
    std::string_view method;  // the method token; empty: the record's
    std::string_view host;    // the Host, or the authority of an absolute target
    bool tls;                 // the request came over TLS
    bool http10;              // the client speaks HTTP/1.0: no interim answers, no chunks
    bool trusted;             // the peer may tell who the client is: its forwarding
                              // headers are kept and extended
    bool upgrade;             // Connection: upgrade with Upgrade: both go to the backend
                              // when Upgrade names a protocol the route lets through
    bool http2;               // the client speaks HTTP/2: its upgrade is an extended CONNECT,
                              // whose WebSocket handshake the gateway makes and checks
    const proxy_route_opts_t *route;  // null: the defaults; kept (not copied): it must
                                      // outlive the exchange
    const proxy_client_io_t *io;      // null: the client socket itself
    std::string_view cert_subject;    // a verified client certificate's subject, or empty
    // The body as it arrives (the record then has none), read only as the
    // backend takes it; null: the record's body. Such a request is never
    // sent twice once its body began to stream.
    const http_body_source_t *body = nullptr;
    // Where the answer goes (an event loop's exchange): the client's sink,
    // which frames it for the client's protocol. Null ops: the exchange
    // writes HTTP/1.1 to client_fd (or io) itself.
    http_sink_t sink{};
    // Whole header lines ("Name: value\r\n", checked by the caller) the
    // backend gets besides the route's own (copied at the start).
    std::string_view extra_lines{};
    // The request's id (1..64 token bytes; empty: none): it goes to the
    // backend as X-Request-ID in place of the client's, and with
    // request_id_answer into the answer's final head too.
    std::string_view request_id{};
    bool request_id_answer = false;
    // Further client lines that stay here: those these records remove
    // (remove_header=, as a route's own), where set (the gateway's own
    // password, fields an auth service's answer stands for).
    const proxy_route_opts_t *drops[2] = {nullptr, nullptr};
};

// What happened to one forwarded request.
struct proxy_result_t {
    bool client_written;             // at least one answer byte reached the client
    bool client_close;               // the client connection must be closed
    bool rejected;                   // refused before any backend was contacted (answer 400)
    bool timed_out;                  // the last failure was a time-out (answer 504)
    bool local_failure;              // the gateway itself ran out of descriptors or memory
                                     // for a backend connection (answer 503)
    int status;                      // status code of the relayed answer, 0 when none
    int attempts;                    // attempts made
    int64_t bytes;                   // answer bytes written to the client
    const proxy_backend_t *backend;  // backend that served the answer, or null
    // For the access log: of bytes, those of answer heads; and the time from
    // the start to the last final answer head a backend sent (-1: none came).
    int64_t head_bytes;
    int64_t head_ms;
    // The answer began and did not reach its end: the client went away, or
    // the backend failed or timed out in the middle of it.
    bool cut;
    // A streamed request body failed on the client's side before any answer
    // (400 bad chunked coding, 408 it stopped coming, 413 beyond its limit,
    // 0 none): what the client is answered. The backend is not blamed.
    int client_status;
    bool client_failed;  // the body failed so (client_status 0: the client went away)
    bool grpc;           // the request is a gRPC call (content type application/grpc*)
};

// A backend connect (socket or connect) that failed because the gateway
// itself ran out of descriptors or memory is no fault of the backend's: it
// is not held against the backend's health, no other backend is tried (it
// would fare no better), the request ends with local_failure set, a warning
// names the cause (at most one line a second), and it is counted here.
enum proxy_local_failure_t {
    PROXY_LOCAL_EMFILE = 0,  // the process's descriptor limit
    PROXY_LOCAL_ENFILE,      // the system's descriptor limit
    PROXY_LOCAL_ENOMEM,      // kernel memory
    PROXY_LOCAL_ENOBUFS,     // socket buffers
    PROXY_LOCAL_KINDS
};
// Such failures since the start, of one kind (any thread).
uint64_t proxy_local_failures(int kind);
// The kind's name: "emfile", "enfile", "enomem", "enobufs" ("" out of range).
const char *proxy_local_failure_name(int kind);

// Forwards one request to a backend of rule and streams the answer to
// client_fd (blocking or non-blocking; waits are bounded by the I/O
// time-out) on the calling thread, which drives the exchange below to its
// end. Returns 1 when an answer was relayed and both the request and the
// answer let the client connection stay open, else 0. When nothing was
// written to the client, nothing is sent to it: the caller answers (502,
// 504 after a time-out, 503 after a local failure). An answer whose head cannot be framed is never
// relayed (the attempt fails). A request that a backend took in full and then
// let time out is not sent to that backend again; others are still tried.
// result, when not null, is filled in. The settings are the defaults
// (PROXY_SETTINGS_DEFAULT).
int proxy_forward(int client_fd, const http_request_t *req, proxy_rule_t *rule,
                  const struct sockaddr *client_addr, proxy_result_t *result = nullptr);
// proxy_forward with the caller's settings (null: the defaults).
int proxy_forward_with(const proxy_settings_t *settings, int client_fd, const http_request_t *req,
                       proxy_rule_t *rule, const struct sockaddr *client_addr,
                       proxy_result_t *result = nullptr);

// ---- event-driven relay ----
//
// The same forwarding as proxy_forward (failover order, health, framing,
// reuse, time-outs, the client-goes-away and no-resend rules), driven by
// readiness instead of blocking: start and step do what can be done at once
// and then say which descriptor they wait for, so one thread can carry many
// exchanges. Plain and https backends alike: a TLS handshake, like a
// connect, goes on while the exchange waits.
//
// Threads: an exchange is stepped by one thread at a time, not necessarily
// the same one each time. Idle backend connections kept for the exchanges
// belong to the thread that gave them back (no lock): at most the settings'
// keepalive_per_backend per backend and thread, each for at most
// PROXY_POOL_IDLE_MS. They are apart from the shared pool above. The newest
// TLS session of each backend is kept for the process (under a lock), so
// that a new connection resumes it; each serves one connection.

#define PROXY_RELAY_BUF 65536  // bytes asked for in one read from a backend

struct proxy_exchange_t;

// What an exchange waits for: the backend connection (backend set) or the
// client socket; events are poll's bits, which are epoll's.
using proxy_exchange_wait_t = io_wait_t;

// Closes the idle backend connections of the calling thread, and frees the
// ended exchange records it keeps beyond a few (proxy_exchange_trim).
void proxy_exchange_drop_idle(void);
// Frees the calling thread's kept exchange records beyond a few.
void proxy_exchange_trim(void);
// Kept backend connections may stay in the caller's poller between
// exchanges (for input and hang-up). An event on one that no exchange waits
// for means the backend closed it or sent bytes that belong to no request:
// the caller reports it here, from any thread, and the connection is
// checked before it is used again. Without such a report a kept connection
// is reused unchecked (one whose request may not be sent twice is always
// checked); one that turns out dead is replaced once, as before.
void proxy_backend_event(int fd);

// A cleared exchange record (kept for reuse by the thread's free list), or
// null when memory ran out.
proxy_exchange_t *proxy_exchange_new(void);
// Ends an exchange wherever it is (its backend connection is closed, its
// body freed) and gives the record back.
void proxy_exchange_free(proxy_exchange_t *x);

// Starts forwarding req to a backend of rule with settings (copied; null:
// the defaults); the answer goes to client_fd, which must be non-blocking.
// client (null: the record alone) says what else is known of the request.
// The exchange takes req's body (req->body is null afterwards) and copies
// what else it needs: req and client may be reused at once.
//
// An upgrade (client->upgrade) that the backend answers with 101 becomes a
// tunnel: bytes go both ways until either side closes or none moved for the
// tunnel idle time-out. While it waits for both, the wait says so
// (client_input) and a step's events carry IO_EVENT_CLIENT when they came
// from the client socket.
// Returns -1 while the exchange waits (*wait says for what), else what
// proxy_forward would return, with *result filled in.
int proxy_exchange_start(proxy_exchange_t *x, const proxy_settings_t *settings, int client_fd,
                         http_request_t *req, const proxy_client_t *client, proxy_rule_t *rule,
                         const struct sockaddr *client_addr, int64_t now_ms,
                         proxy_exchange_wait_t *wait, proxy_result_t *result);
// proxy_exchange_start up to its first attempt: the request is copied
// (its body taken) and its head made, but no backend is contacted until
// proxy_exchange_release, so that the caller may first decide whether it
// goes on at all (authentication); proxy_exchange_free ends it unsent.
// Returns -1 while it is held, else 0 with *result filled in (refused).
int proxy_exchange_start_held(proxy_exchange_t *x, const proxy_settings_t *settings,
                              int client_fd, http_request_t *req, const proxy_client_t *client,
                              proxy_rule_t *rule, const struct sockaddr *client_addr,
                              int64_t now_ms, proxy_result_t *result);
// Lets a held exchange go, with lines (whole "Name: value\r\n" lines,
// checked by the caller; may be empty) added to its head; its time-outs
// count from now_ms. Results as for proxy_exchange_start.
int proxy_exchange_release(proxy_exchange_t *x, std::string_view lines, int64_t now_ms,
                           proxy_exchange_wait_t *wait, proxy_result_t *result);
// Advances the exchange after its descriptor became ready (events non-zero)
// or its deadline passed (events 0, now_ms at or after the deadline; earlier
// it waits again for the same thing). Results as for proxy_exchange_start.
int proxy_exchange_step(proxy_exchange_t *x, uint32_t events, int64_t now_ms,
                        proxy_exchange_wait_t *wait, proxy_result_t *result);
// What a waiting exchange has relayed so far, as a result would tell it, for
// an exchange that is about to be ended from outside (the server stops):
// status 0 when no answer byte reached the client, else cut is set.
void proxy_exchange_progress(const proxy_exchange_t *x, proxy_result_t *result);
