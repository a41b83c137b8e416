// Internals of the proxy module, shared by its files, the health checker and
// tests.
#pragma once

#include <pthread.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "http/chunked.h"
#include "http/framing.h"
#include "http/http.h"
#include "proxy/proxy.h"

// The one outcome-recording procedure behind proxy_update_health and the
// health checker's update: runs under the health lock. from_checker selects
// the "[hc] " form of the two log lines. cause says what went wrong with a
// failure ("connection refused", "status 503"; null: not known); a change of
// health is kept as a transition with it.
void proxy_health_record(proxy_backend_t *backend, bool success, bool from_checker,
                         const char *cause = nullptr);
// Counts one of the checker's probes (proxy_check_outcome_t).
void proxy_health_count_check(const proxy_backend_t *backend, int outcome);

// The gateway's own shortage behind a connect's or socket's errno (EMFILE,
// ENFILE, ENOMEM, ENOBUFS): its proxy_local_failure_t kind, or -1.
int proxy_local_kind(int err);
// Counts one such failure on the way to backend and, at most once a second
// (now in ms, any clock), logs a warning that names it; any thread.
void proxy_note_local_failure(int kind, int err, const proxy_backend_t *backend, int64_t now);

// Fills host, path, port, is_https and the pool fields of one backend; any
// text yields a backend. An IPv6 host keeps its brackets ("[::1]"), and
// without a port the scheme's is taken.
void parse_backend_url(const char *backend_url, proxy_backend_t *backend, size_t pool_size);

// The smooth weighted round robin pick over every backend of the rule,
// healthy or not; null only for a null or empty rule.
proxy_backend_t *select_backend_sww_all(proxy_rule_t *rule);

// fdio_send_all with each wait for room bounded by PROXY_IO_TIMEOUT_MS:
// every byte or -1 (errno ETIMEDOUT when a wait ran out).
int send_all_fd(int fd, const void *data, size_t len);
// The same over a TLS connection, its waits through fdio_wait. 0, or -1
// (errno ETIMEDOUT on time-out).
int proxy_send_all_tls(proxy_tls_t *t, const void *data, size_t len);

// What one relay through one backend came to.
struct proxy_attempt_t {
    bool ok;              // a complete answer reached the client
    bool backend_failed;  // counts as a failure of the backend
    bool client_gone;     // writing to the client failed; the backend did its part
    bool request_sent;    // head and body were fully sent
    bool timed_out;       // the failure was a time-out
    bool rejected;        // refused before contacting the backend (CR/LF in the request)
    bool local_failure;   // the gateway's own descriptors or memory ran out on the connect
    bool client_written;  // at least one answer byte reached the client
    bool client_keep;     // the answer lets the client connection stay open
    int status;           // final status code of the relayed answer, 0 when none
    int64_t bytes;        // answer bytes written to the client
    int64_t head_bytes;   // of them, those of answer heads (for the access log)
    const char *cause;    // why it failed, in a few words (static text), or null
};

// Folds one attempt's outcome into the request's result and the backend's
// health. true when the request is finished (served, or not to be tried
// again); *ret is then what the forwarding returns. *spent collects the
// backends at which this request timed out after it was sent (bit i:
// backends[i] of rule); they are not picked for it again.
bool proxy_conclude_attempt(proxy_result_t *r, const char *method, bool idempotent,
                            bool keep_alive, const proxy_rule_t *rule, proxy_backend_t *b,
                            const proxy_attempt_t &a, bool ok, uint32_t *spent, int *ret);

// Why a connect failed, from its errno, in a few words (static text).
const char *proxy_connect_cause(int err);

// One attempt through backend, the exchange driven to its end on the
// calling thread with the default settings: a kept connection of this
// thread (one that turns out dead before the first answer byte is replaced
// once by a new one) or a new one, rewritten head and body, answer streamed
// to client_fd until its framing ends it. The connection is kept when the
// answer allows it, else closed. The backend's health is not touched.
// attempt, when not null, is filled in. true = one complete answer relayed.
bool proxy_relay_backend(int client_fd, const http_request_t *req, const proxy_rule_t *rule,
                         proxy_backend_t *backend, const struct sockaddr *client_addr,
                         proxy_attempt_t *attempt = nullptr);

// How an exchange is started by the blocking drivers (proxy_exchange_start
// is the event loop's form: settings given, the body taken, a non-blocking
// client).
struct proxy_exchange_opts_t {
    const proxy_settings_t *settings;  // null: the defaults
    proxy_backend_t *only;             // one attempt through this backend, no failover,
                                       // no health update; null: the rule's failover
    bool borrow_body;      // req's body stays the caller's and must outlive the exchange
    bool client_blocking;  // client_fd may block: never spliced to
    const proxy_client_t *client;  // null: the record alone
    bool hold = false;     // copy and prepare only: proxy_exchange_release starts it
};
int proxy_exchange_begin(proxy_exchange_t *x, const proxy_exchange_opts_t *opts, int client_fd,
                         const http_request_t *req, proxy_rule_t *rule,
                         const struct sockaddr *client_addr, int64_t now_ms,
                         proxy_exchange_wait_t *wait, proxy_result_t *result);
// The last attempt of an exchange (for the one-backend form).
const proxy_attempt_t *proxy_exchange_attempt(const proxy_exchange_t *x);

// ---- shared between the proxy's files ----

// Copies at most cap - 1 bytes of src[0..len) and terminates.
inline void proxy_copy_text(char *dst, size_t cap, const char *src, size_t len) {
    if (len > cap - 1) len = cap - 1;
    if (len > 0) std::memcpy(dst, src, len);
    dst[len] = '\0';
}

// Records given back, kept for reuse by one thread; what is left is freed
// with the list.
template <class T, size_t N>
struct ProxyFreeList {
    T *items[N];
    size_t count = 0;
    ProxyFreeList() = default;
    ProxyFreeList(const ProxyFreeList &) = delete;
    ProxyFreeList &operator=(const ProxyFreeList &) = delete;
    ~ProxyFreeList() {
        while (count > 0) delete items[--count];
    }
};

// Holds a backend's pool_lock for its scope.
struct PoolLock {
    explicit PoolLock(proxy_backend_t *b) : m(&b->pool_lock) { pthread_mutex_lock(m); }
    ~PoolLock() { pthread_mutex_unlock(m); }
    PoolLock(const PoolLock &) = delete;
    PoolLock &operator=(const PoolLock &) = delete;
    pthread_mutex_t *m;
};

// A pick that passes over the backends in skip (bit i: backends[i]). A
// healthy_only pick first hands out a trial that is due (see
// proxy_set_retry_after), then picks among the healthy backends.
proxy_backend_t *proxy_pick_skipping(proxy_rule_t *rule, bool healthy_only, uint32_t skip);
// Drops the backend's hold-down and trial state (proxy_config_destroy).
void proxy_health_forget(const proxy_backend_t *backend);
// proxy_backend_carry's part under the health lock: the health fields,
// current_weight and the trial state.
void proxy_health_carry(const proxy_backend_t *from, proxy_backend_t *to);
// proxy_backend_status's part under the health lock: the health fields,
// current_weight, the trial state, the drained flag and the check counts
// into out (cleared by the caller).
void proxy_health_status(const proxy_backend_t *backend, proxy_backend_status_t *out);
// Adds the shared slots that are handed out and those that are idle to
// *in_use and *idle, under the pool lock.
void proxy_pool_count(proxy_backend_t *b, size_t *in_use, size_t *idle);

// The shared slots as the exchanges' second tier of idle connections (plain
// ones only): what a thread's own store cannot keep is put into an empty
// slot (false when there is none), and a thread whose store has none takes
// one out (its descriptor, or -1). The slot is emptied either way: the
// connection is the taker's until it gives it back.
bool proxy_pool_put_idle(proxy_backend_t *b, int fd);
int proxy_pool_take_idle(proxy_backend_t *b);
