// Internals shared by the engine's files: the connection slots, the request
// in progress, the worker, and the one engine record.
//
// Connection slots live in a table indexed by descriptor. A slot's tag
// (arming sequence << 32 | state) decides ownership: whoever receives an
// event for an ARMED slot claims it by moving it to BUSY (the worker that got
// the event, or a sweep whose deadline passed), so exactly one thread acts on
// a connection at a time; everything else in the slot is touched only by the
// thread holding it BUSY, or through std::atomic_ref where marked.
//
// Arming takes no system call: an event that comes while the connection is
// not armed is noted in the slot's pending bits, and the arming that finds
// them has the kernel report the descriptor once more (EPOLL_CTL_MOD).
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/engine.h"
#include "engine/handler.h"
#include "engine/sink_h1.h"
#include "http/chunked.h"
#include "http/http.h"
#include "http/request_check.h"

namespace engine {

constexpr uint32_t kFree = 0, kBusy = 1, kArming = 2, kArmed = 3;
constexpr uint64_t kStopData = ~uint64_t{0};
constexpr uint64_t kTakenData = 0;  // an event a worker took out of its batch early
constexpr uint32_t kListenSeq = 0xFFFFFFFFu;
constexpr uint32_t kPeerSeq = 0xFFFFFFFEu;    // events of a task's own descriptor
constexpr uint32_t kClientSeq = 0xFFFFFFFDu;  // events of a client connection
constexpr uint32_t kWorkerSeq = 0xFFFFFFFCu;  // a descriptor a handler's worker state watches
constexpr uint32_t kClientEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;
constexpr uint32_t kPeerEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
constexpr uint32_t kHangup = EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr size_t kScratchCap = 16384 + 512;    // answer heads (a Location may be long)
constexpr int kLingerMs = 2000;
constexpr int kMaxWorkers = 512;
constexpr int kMaxGroups = 64;  // epoll instances, one per base worker at most
constexpr int kSweepMs = 100;

// What an arming waits for.
constexpr uint8_t kWantsNothing = 0, kWantsInput = 1, kWantsOutput = 2;

// A request body being read: Content-Length bytes, or chunked.
struct Body {
    char *buf;  // heap, one byte more than cap for a closing NUL
    size_t len, cap;
    int64_t want;  // Content-Length, or -1 for chunked
    uint64_t limit;
    http_chunked_t chunked;
};

// A request between two steps: its body still arriving, its answer still
// being written, or a handler's task waiting. Allocated only then, so an
// idle connection and a request answered at once cost none.
struct Pending {
    enum Phase : uint8_t { kBody, kOutput, kTask } phase;
    // For the access log line written when the request is over.
    int64_t t0;
    char method[HTTP_METHOD_MAX + 1];  // empty: not known
    bool keep;
    bool head_only;
    bool has_path;  // the request was parsed: method and path are known
    // Heap copies in one block (kept when the record is reused): the path,
    // NUL-ended ("" when not parsed), then the request line, the Referer and
    // the User-Agent values.
    char *path;
    size_t path_cap;
    uint32_t line_len, referer_len, agent_len;
    bool has_referer, has_agent;
    int status;
    int64_t bytes;
    int64_t head_bytes;  // of bytes, those of the answer's heads
    char backend_host[256];  // a copy: the handler's record may be gone by the log line
    int backend_port;
    char route[256];  // a copy, as backend_host: the matched prefix, empty when none
    int64_t backend_ms;
    int64_t bytes_in;  // for request_done: the head and body read
    int handler;       // for request_done: the handler that answered, -1: none
    bool cut;          // the answer stopped before its end
    bool logged;       // its access line is written
    char rid[ENGINE_REQUEST_ID_MAX];  // its id (rid_len 0: none)
    uint8_t rid_len;
    // kBody: the head (parsed again once the body is in) and the body so far.
    char *head;
    size_t head_len;
    Body body;
    uint64_t note;  // the body_limit hook's, for the handlers
    // kOutput: bytes still to send, then a file range.
    char *out;
    size_t out_len, out_pos;
    int file_fd;  // owned
    int64_t file_offset, file_left;
    // A body that streams to the handler (body.cpp), or null.
    struct BodyIn *in;
    bool may_stream;  // kBody: it streams once it proves long (its length is not known)
    // kTask
    engine_task_t *task;
    const engine_handler_t *task_handler;
    engine_wait_t wait;
};

struct Conn {
    uint64_t tag;        // through std::atomic_ref
    int64_t deadline;    // monotonic ms, through std::atomic_ref
    int64_t head_start;  // when the wait for the current head began
    char *leftover;      // bytes received behind the last request, or null
    uint32_t leftover_len;
    uint32_t seq;         // sequence of the latest arming
    uint32_t pending;     // events that came while not armed (through std::atomic_ref)
    uint8_t wants;        // through std::atomic_ref
    uint8_t out_reg;      // the registration includes EPOLLOUT
    uint8_t group;        // whose epoll the connection is in (through std::atomic_ref)
    uint8_t fresh;        // nothing answered yet: a time-out gets 408
    uint8_t linger;       // answered and closing: input is read and dropped
    uint8_t peer_closed;  // the client shut down its sending side
    uint8_t handshaking;  // a TLS handshake is under way
    uint8_t listener;     // index of the listener it came in on
    uint8_t h2c;          // its listener takes HTTP/2 by prior knowledge: not decided yet
    uint8_t h2_on;        // h2 is set (through std::atomic_ref: a reload's pass reads it)
    uint32_t offered;     // the handlers its requests are offered to (0: all), from its listener
    void *tls;            // the connection's TLS state (engine_tls_t), or null
    engine_client_io_t io;  // the TLS layer as handlers see it
    engine_sink_h1_t sink;  // where tasks write the answer of the current request
    socklen_t addr_len;
    union {
        sockaddr sa;
        sockaddr_in v4;
        sockaddr_in6 v6;
    } addr;
    Pending *rq;
    struct H2Conn *h2;  // the connection speaks HTTP/2 (h2_conn.cpp), or null
    // Of the slot of a task's own descriptor (through std::atomic_ref): the
    // client connection and arming whose task waits on it (seq << 32 | fd,
    // 0 when none yet), and the events that came while nobody could take them.
    uint64_t p_owner;
    uint32_t p_pending;
    uint8_t p_handler;  // which handler's task registered it (through std::atomic_ref)
    uint8_t counted;    // it is in its address's count (client_limit.cpp)
};

inline uint64_t make_tag(uint32_t seq, uint32_t state) {
    return static_cast<uint64_t>(seq) << 32 | state;
}

// One worker's buffers and the handlers' per-worker state.
struct Worker {
    http_request_t req;
    // What the parses into req wrote there, so that the next one clears only
    // that (http_parse_request_any_into). Whatever else writes req keeps to
    // it: scalar fields, the body, texts rewritten in place by no longer ones.
    http_request_extent_t req_extent{};
    http_request_info_t info;
    size_t len;  // bytes in buf
    char *buf;   // buf_cap bytes: twice the longest head (a whole head plus what follows it)
    size_t buf_cap;
    size_t pos;  // end of the current request in buf
    std::string_view head;  // the current request's head (in buf, or kept while its body came)
    char scratch[kScratchCap];
    char tls_head[kScratchCap + 256];  // a head with the TLS answer header added
    char bounce[16384];  // file bytes where sendfile cannot send them
    int64_t t0;          // when the current request's head was complete
    bool parsed;         // the parser took the current head
    int64_t body_limit = 0;  // the current request's body limit (its route's, or max_body)
    // The current request's id (engine_config_t::request_id); 0: none yet.
    char rid[ENGINE_REQUEST_ID_MAX];
    uint8_t rid_len = 0;
    uint64_t note = 0;       // what the body_limit hook left for the current request
    void *state[ENGINE_MAX_HANDLERS];
    // The current request's fields, in room the worker keeps for them (grown
    // only when a reload raises the limits).
    http_request_fields_t fields{};
    http_field_store_t field_store{};
};

// Room in w's field store for a head of head_len bytes with up to lines
// fields; false when memory ran out.
bool fields_fit(Worker &w, int lines, size_t head_len);
void fields_free(Worker &w);

// What engine_apply may change while the workers run: read at each use,
// relaxed (each value stands alone).
struct Limits {
    std::atomic<int> max_connections{0};
    std::atomic<int> header_timeout_ms{0};
    std::atomic<int> keepalive_timeout_ms{0};
    std::atomic<int> io_timeout_ms{0};
    std::atomic<int> drain_timeout_ms{0};
    std::atomic<int64_t> max_body{0};
    std::atomic<int> max_head{0};
    std::atomic<int> max_header_lines{0};
    std::atomic<bool> access_log{false};
    std::atomic<const char *> tls_answer_header{nullptr};  // the engine's own copy
};

// A listener: its socket stays in its slot for its life, and a slot is
// used again only once the workers are done with the socket before it.
struct Listener {
    std::atomic<int> fd{-1};
    std::atomic<bool> tls{false};
    std::atomic<bool> h2c{false};
    std::atomic<uint32_t> handlers{0};
    char spec[320];   // the address as configured (main thread only)
    char shown[80];   // as bound
};

struct Engine {
    const engine_config_t *cfg = nullptr;
    Limits lim;
    // Each worker has an epoll instance of its own (its group); a connection
    // stays in one group for its life, so its sockets are always written
    // from the same CPU.
    int epfd[kMaxGroups];
    int ngroups = 0;
    std::atomic<unsigned> next_group{0};  // for new connections, in turn
    bool groups_shared = false;  // more workers than groups: some wait on the same epoll
    // TLS handshakes under way in each group, one cache line each: a new TLS
    // connection skips a group that is behind the others (see accept_ready).
    struct alignas(64) GroupCount {
        std::atomic<int> n{0};
    };
    GroupCount group_handshakes[kMaxGroups];
    int stopfd = -1;  // in every epoll, level-triggered: wakes every worker at the end
    Listener listeners[ENGINE_MAX_LISTEN];
    std::atomic<int> nlisten{0};  // slots below it may be in use
    Conn *conns = nullptr;
    size_t conn_cap = 0;
    std::atomic<int> max_fd{0};
    std::atomic<int> open{0};
    std::atomic<bool> stopping{false};
    std::atomic<bool> running{false};  // the workers run: deferred work must wait for them
    std::atomic<uint64_t> requests{0};
    // One more at each engine_apply (a reload): HTTP/2 connections begun
    // before it announce their end (GOAWAY), so that clients come back to
    // what the reload made.
    std::atomic<uint32_t> generation{0};
    std::atomic<uint32_t> announced[kMaxGroups] = {};  // the generation each group has told
    std::atomic<int64_t> next_sweep[kMaxGroups] = {};
    bool pin = false;  // one base worker per CPU: each group runs on its own
    int group_cpu[kMaxGroups] = {};
    pthread_t threads[kMaxWorkers] = {};  // joinable; started and joined by the main thread
    int nthreads = 0;
    int64_t started_at = 0;  // wall clock
    // Deferred work (engine_defer): each worker publishes the epoch it saw
    // before each wait; what was deferred at epoch e may run once every
    // worker has published e or later.
    std::atomic<uint64_t> epoch{1};
    std::atomic<uint64_t> seen[kMaxWorkers] = {};
};

extern Engine g_engine;
extern thread_local int t_group;  // the group of this worker

inline int conn_group(const Conn &c) {
    return std::atomic_ref<uint8_t>(const_cast<uint8_t &>(c.group)).load(std::memory_order_relaxed);
}
// The connection's TLS handshake is over (done, failed, or the connection
// closed): its group has one fewer under way.
inline void handshake_over(Conn &c) {
    if (!c.handshaking) return;
    c.handshaking = 0;
    g_engine.group_handshakes[conn_group(c)].n.fetch_sub(1, std::memory_order_relaxed);
}
inline bool stopping() {
    return g_engine.stopping.load(std::memory_order_relaxed);
}
inline const Limits &limits() {
    return g_engine.lim;
}
inline int64_t lim_of(const std::atomic<int> &v) {
    return v.load(std::memory_order_relaxed);
}

// ---- slots (slots.cpp) ----
// Closes the connection and frees its slot (and anything in progress).
void close_conn(Conn &c, int fd);
// Hands the connection to epoll until it is readable or the deadline passes
// (add: first registration).
void arm(Conn &c, int fd, int64_t deadline, bool add);
// Until there is room to write, or the deadline passes.
void arm_output(Conn &c, int fd, int64_t deadline);
void arm_begin(Conn &c, int64_t deadline, uint8_t wants);
void arm_done(Conn &c, int fd, bool add, uint32_t relevant);
// Takes the slot for the event of arming seq; false when the event is stale
// or the sweeper took the slot first.
bool claim(Conn &c, uint32_t seq);
// Stops writing; when linger, reads and drops what still comes for a short
// while before the close (a close with unread input resets the answer away).
void finish(Conn &c, int fd, bool linger);
void drain_linger(Worker &w, Conn &c, int fd);
// Keeps what w.buf holds behind the current request (from w.pos) for the
// connection's next step; false when memory ran out (the connection is
// closed then).
bool keep_leftover(Worker &w, Conn &c, int fd);
// The request in progress is over and the connection goes on: the next
// request (buffered or awaited), or the close.
void next_request(Worker &w, Conn &c, int fd, bool keep);
void free_pending(Conn &c);
// The connection's record of a suspended request, made when needed (null
// when memory ran out), with what the access log needs of the request in w.
Pending *suspend(Worker &w, Conn &c, Pending::Phase phase, bool keep, bool head_only);

// ---- requests (request.cpp) ----
// Runs a claimed connection until it waits again or closes; events are what
// the claim was for (hang-ups are remembered).
void serve(Worker &w, int fd, Conn &c, uint32_t events);
// A body wait ran out: 408 and close.
void body_expired(Worker &w, Conn &c, int fd);

// ---- streamed request bodies (body.cpp) ----
// A body of unknown length streams only past this much: a shorter one goes
// on whole, with its length, as backends that take no chunked request
// bodies need.
constexpr size_t kStreamAfter = 256 * 1024;
// Whether the request in w, whose head ends at w.buf + head_len and whose
// body has not come whole with it, goes on with its body as a stream: 0 no,
// 1 at once, 2 once it proves long (past kStreamAfter).
int body_streams(Worker &w, size_t head_len, int64_t limit);
// Hands the request in w to the handlers with its body as a stream, read as
// its handler asks for it. The connection is handed on (false).
bool body_stream_begin(Worker &w, Conn &c, int fd, size_t head_len, bool keep, bool head_only,
                       int64_t limit);
// The body was read to its end (else the connection cannot go on).
bool body_in_done(const BodyIn *in);
// The suspended chunked body of the request in w (head parsed again, the
// head block taken from the record) goes on as a stream from here.
void body_stream_switch(Worker &w, Conn &c, int fd, char *head_block);
// Its last read found the socket empty (else the next request may wait there
// unreported).
bool body_in_drained(const BodyIn *in);
void body_in_free(BodyIn *in);

// ---- answers (output.cpp) ----
// Sends or starts sending the answer of the current request: the one in w,
// or, when c.rq is set, the suspended one (a task that ended). Returns true
// when the answer of the request in w left in full and the connection goes
// on with the next request in w.buf; false when the connection was handed
// on (waiting, on to its next request, closing or closed).
bool emit(Worker &w, Conn &c, int fd, engine_answer_t &a, const engine_handler_t *h);
// Writes what a suspended answer still has to send.
void output_resume(Worker &w, Conn &c, int fd);
// The client took nothing for the I/O time-out: the request is logged with
// what did reach it, and the connection closed.
void output_expired(Conn &c, int fd);
// The server's own short answer to the request in w.
bool emit_simple(Worker &w, Conn &c, int fd, int status, bool keep, bool head_only,
                 std::string_view extra = {});
engine_call_t make_call(Worker &w, const engine_handler_t *h, int hi);
// The answer to OPTIONS * (200, Allow, no body), formatted into buf.
void options_answer(char *buf, size_t cap, engine_answer_t &a, bool keep);

// The request checks of the head in w.head, which they parse into w.req and
// w.info: 0, or the status that refuses it. *limit gets its body limit.
int check_request(Worker &w, int64_t *limit);
// The checks of an HTTP/1.1 head (parsed into w.req already, w.parsed set),
// its fields going to w.fields. 0 or the status to answer.
int validate_head(Worker &w, const char *head, size_t hl);
// What follows the checks of a head, whatever its protocol (status: theirs):
// CONNECT refused, an absolute target served by its path, the body limit
// (the program's for the request, or max_body) and a length beyond it.
int request_limits(Worker &w, int status, int64_t *limit);
// The record handlers get for the HTTP/1.1 request in w (its fields, the
// route's note, the connection's sink made ready for its answer).
engine_request_t request_record(Worker &w, Conn &c, int fd, bool keep, bool head_only);
// Offers the request r to the handlers of the connection in order: the index
// of the one that took it (a filled in), or -1 when none did.
int offer(Worker &w, Conn &c, const engine_request_t &r, engine_answer_t &a);
// Over TLS, the configured answer header goes into a's head.
void add_tls_header(Worker &w, const Conn &c, engine_answer_t &a);

// ---- HTTP/2 (h2_conn.cpp) ----
// Whether buf[0..len) begins the HTTP/2 preface: 1 all of it, 0 a part of it
// (more is needed), -1 not.
int h2_preface(const char *buf, size_t len);
// The connection goes on as HTTP/2; w.buf[0..w.len) holds the first bytes.
void h2_begin(Worker &w, Conn &c, int fd);
// A claimed HTTP/2 connection: its client's events, or (pfd >= 0) a task's
// own descriptor.
void h2_serve(Worker &w, Conn &c, int fd, uint32_t events, int pfd);
// A sweep's claim: deadlines that passed (w null: the stop's sweep on the
// main thread, which only announces the end and closes idle sessions).
void h2_expire(Worker *w, Conn &c, int fd, bool force);
void h2_release(Conn &c);
// After a reload: the group's HTTP/2 connections that wait announce their
// end now (GOAWAY), not only at their next step.
void h2_announce(Worker &w);

// ---- tasks (task.cpp) ----
bool peer_register(const Conn &c, int pfd, int op);
// The request goes on as the answer's task; false: the connection was closed.
void task_begin(Worker &w, Conn &c, int fd, engine_answer_t &a, const engine_handler_t *h);
void task_arm(Conn &c, int fd);
// from_client: the events came from the client socket (marked for a task that
// waits on its own descriptor and the client's input at once).
void task_step(Worker &w, Conn &c, int fd, uint32_t events, bool from_client);
void peer_event(Worker &w, int pfd, uint32_t events);
int handler_index(const engine_handler_t *h);

// ---- time-outs (timeouts.cpp) ----
// Claims and expires every armed connection whose deadline has passed (all
// of them when close_all). A worker's sweep (w set) takes only its group's.
void sweep(bool close_all, Worker *w, bool force);
void maybe_sweep(Worker &w, int64_t now);

// ---- requests (request.cpp) ----
// The configured head limits, defaults filled in.
size_t head_limit();
// The current request's method token for the log; empty when not understood.
std::string_view request_method(const Worker &w);
// The current request's line as received, without its line end; empty when
// no head was taken.
std::string_view request_line(const Worker &w);
int header_lines_limit();

// ---- client I/O (conn_io.cpp): the socket, or its TLS layer ----
// As recv(2) without flags: -1 with EAGAIN when nothing can be read now.
// *drained (when given) tells whether bytes that came read the socket empty
// for now: the registration is edge-triggered, so what arrives later is
// reported anew, and the read that would only find "nothing yet" can wait
// for that report (a plain socket: less came than asked for; TLS: the
// layer's latest receive did, and it holds nothing of the socket's).
ssize_t io_recv(Conn &c, int fd, void *buf, size_t len, bool *drained = nullptr);
// As sendmsg(2) with MSG_NOSIGNAL (more: MSG_MORE); over TLS, up to one
// record of the pieces at a time through the worker's bounce buffer.
ssize_t io_sendv(Worker &w, Conn &c, int fd, const iovec *iov, int n, bool more);
// A TLS connection whose layer lets the kernel encrypt (kernel TLS): up to
// len bytes of file_fd from offset go from file to socket, as sendfile(2)
// (-1 with EAGAIN when they must wait). Else -1 with EOPNOTSUPP (or EINVAL
// or ENOSYS for a file sendfile cannot read): they go through io_sendv.
ssize_t io_sendfile_tls(Conn &c, int file_fd, int64_t offset, size_t len);
// Steps a TLS handshake; once done, the connection goes on as any other.
void tls_step(Worker &w, Conn &c, int fd);
// Frees the TLS state (a close notification is sent if it can be).
void tls_release(Conn &c);
// The connection is about to wait for a request with nothing under way: its
// TLS layer may give back its buffers until then.
inline void tls_idle(Conn &c) {
    if (c.tls && !c.handshaking && g_engine.cfg->tls->idle) g_engine.cfg->tls->idle(c.tls);
}

// ---- access log (access_log.cpp) ----
// What a request's access line says; the views need to live only for the call.
struct AccessNote {
    int64_t t0;             // monotonic: when its head was complete
    std::string_view line;  // the request line as received; empty: none
    std::string_view method;  // empty: not understood
    const char *path;         // what it was served by, or null
    bool has_referer, has_user_agent;
    std::string_view referer, user_agent;
    int status;
    int64_t bytes;       // everything sent
    int64_t head_bytes;  // of it, the answer heads
    const char *backend_host;  // null: not proxied
    int backend_port;
    const char *route;
    int64_t backend_ms;  // < 0: no answer head from the backend
    bool timeout;        // no request came: the head time-out's 408
    bool cut;            // the answer did not reach its end
    std::string_view request_id;  // empty: none
};
void log_access(const Conn &c, const AccessNote &note);
// A connection closes with its request's answer unfinished (the stop's
// drain time is over, the client went away, a write failed): the request's
// access line, marked cut, unless it is written already.
void log_unfinished(Conn &c);
// The 408 of a head that did not come in time.
void log_timeout(const Conn &c, int64_t bytes, int64_t head_bytes);
// The configuration's request_done hook, if any (handler -1: none).
void report_done(const Conn &c, int status, int64_t bytes_in, int64_t bytes_out, int64_t t0,
                 int handler);
// What the request in w brought in: its head and body (0 when not parsed).
int64_t request_bytes_in(const Worker &w);

// ---- workers (worker.cpp) ----
// Other events wait in this worker's batch.
bool events_waiting();
// The events of the worker's current batch still to come for the task
// descriptor pfd, taken out of the batch (0: none).
uint32_t batch_take_peer(int pfd);
// Starts one worker of group (joinable); false when none could be started.
bool start_worker(int group);
void accept_ready(int index);  // index into g_engine.listeners
// Adds fd to this worker's epoll (engine_worker_watch); false when it cannot.
bool worker_watch(int fd);
// The worker's buffer made large enough for the head limit in force
// (after each wait: it holds nothing then).
void worker_fit(Worker &w);

// ---- connections per client address (client_limit.cpp) ----
// The limit (0: none) and the connections the server takes, at the start.
void client_limit_setup(int limit, size_t connections);
// At accept: counts the address sa of c; false when it holds the most
// already (c is to be closed; logged at most once a second per address).
bool client_limit_take(Conn &c, const sockaddr *sa);
// At close: gives c's count back.
void client_limit_give(Conn &c);

// ---- memory given back (memory.cpp) ----
// Bounds the allocator's arenas: one for each of this many workers, and two
// the other threads share (called before the workers start).
void memory_setup(int workers);
// From a worker's sweep: once most of the connections of a flood are gone,
// the allocator's free pages go back to the system (now: monotonic ms).
void memory_maybe_trim(int64_t now);

// ---- deferred work (reload.cpp) ----
// Runs what is due (force: all of it, the workers have stopped); true when
// something still waits.
bool run_deferred(bool force);

}  // namespace engine
