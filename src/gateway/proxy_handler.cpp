// The gateway's proxy handler: see proxy_handler.h.
#include "gateway/proxy_handler.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "gateway/auth.h"
#include "gateway/fleet_wait.h"
#include "gateway/grpc_answer.h"
#include "gateway/h2_watch.h"
#include "gateway/metrics.h"
#include "gateway/policy_handler.h"
#include "http/answer.h"
#include "http/target.h"
#include "proxy/backend_head.h"
#include "proxy/h2_pool.h"

namespace {

// A forward in progress, as the engine steps it.
struct Forward {
    engine_task_t task;  // first: the engine knows the record by it
    gateway_proxy_t *proxy;
    proxy_exchange_t *x;
    gateway_auth_wait_t *auth;  // the authentication under way; x is held meanwhile
    gateway_route_t route;
    bool keep;
    bool head_only;
    int64_t t0;        // when the handler took the request
    int64_t bytes_in;  // its head and body
    gateway_fleet_wait_t *fleet;     // waiting for the rule's fleet limit (the exchange is held)
    gateway_proxy_t *pending_proxy;  // the record it began on, before it is a task
};

// Spent records, kept for reuse by the thread that ended them.
constexpr size_t kFreeMax = 16;
thread_local Forward *t_free[kFreeMax];
thread_local size_t t_free_n = 0;

Forward *forward_new() {
    if (t_free_n > 0) return t_free[--t_free_n];
    return new (std::nothrow) Forward{};
}

void forward_release(Forward *f) {
    if (f->auth) gateway_auth_end(f->auth);
    f->auth = nullptr;
    if (f->fleet) gateway_fleet_drop(f->fleet);
    f->fleet = nullptr;
    if (f->x) proxy_exchange_free(f->x);
    f->x = nullptr;
    // The last use of the record it began on: a reload may free it now.
    if (f->proxy) f->proxy->tasks.fetch_sub(1, std::memory_order_release);
    f->proxy = nullptr;
    f->pending_proxy = nullptr;
    if (t_free_n < kFreeMax)
        t_free[t_free_n++] = f;
    else
        delete f;
}

// Idle backend connections belong to the worker that gave them back and
// are checked only when reused; a worker closes its own after a second
// without work, and at the pool's age limit in any case, so that connections
// the backend has closed do not stay open.
constexpr int kIdleDropMs = 1000;

struct IdleDropper {
    int64_t last_work = 0;
    int64_t last_drop = 0;
    bool dropped = true;
};

// ---- the request's note: what the body-limit check found ----
//
// When some rule has its own max_body, the body-limit check puts the path in
// its normal form and matches it before the body is read; the note carries
// what it found to the handler, so that neither is done twice. Bits 0-7:
// the path's encoded flags; 8-15: the rule; 16-23: the table's index; 24: a
// route matched; 25: the path is its normal form already; 26: it has none;
// 32-62: the stamp of the record it was matched with; 63: a note.
constexpr uint64_t kNote = 1ull << 63;
constexpr uint64_t kNoteMatched = 1ull << 24;
constexpr uint64_t kNoteNormal = 1ull << 25;
constexpr uint64_t kNoteBadPath = 1ull << 26;
static_assert(GATEWAY_MAX_TABLES <= 256 && PROXY_MAX_RULES <= 256, "a table and a rule in 8 bits");

uint32_t stamp_of(const gateway_proxy_t *gp) {
    uint32_t s = gp->stamp.load(std::memory_order_acquire);
    if (s != 0) return s;
    static std::atomic<uint32_t> next{0};
    const uint32_t mine = (next.fetch_add(1, std::memory_order_relaxed) & 0x7FFFFFFFu) + 1;
    // Another thread may have stamped it first: its stamp stands.
    return gp->stamp.compare_exchange_strong(s, mine, std::memory_order_acq_rel) ? mine : s;
}

// What a request's note says, when it was found with gp's routes.
struct Found {
    bool known;     // the note holds the match: neither is done again
    bool bad_path;  // the path has no normal form
    bool normal;    // the path is its normal form already
    unsigned encoded;
    gateway_route_t route;  // table null: no route matched
};

Found found_of(const gateway_proxy_t *gp, uint64_t note) {
    Found f{};
    if (!(note & kNote) || static_cast<uint32_t>((note >> 32) & 0x7FFFFFFFu) != stamp_of(gp))
        return f;
    f.known = true;
    f.bad_path = (note & kNoteBadPath) != 0;
    f.normal = (note & kNoteNormal) != 0;
    f.encoded = static_cast<unsigned>(note & 0xFF);
    if (note & kNoteMatched) {
        const int t = static_cast<int>((note >> 16) & 0xFF);
        const size_t rule = static_cast<size_t>((note >> 8) & 0xFF);
        gateway_table_t *table = t < gp->routes->table_count ? gp->routes->tables[t] : nullptr;
        if (!table || rule >= table->config.rule_count) return Found{};
        f.route = gateway_route_t{table, rule};
    }
    return f;
}

// What a finished forward came to: the answer to log, and our own 502 /
// 503 / 504 / 400 when nothing reached the client.
// Counts a request of a route that the handler answered (a filled in).
void count(const engine_call_t *call, gateway_proxy_t *gp, const gateway_route_t &route,
           const engine_answer_t *a, int64_t t0, int64_t bytes_in) {
    if (!gp->metrics) return;
    const int64_t out = a->bytes_sent + static_cast<int64_t>(a->head_len + a->body_len);
    gateway_metrics_count(gp->metrics, gateway_route_number(route), a->status, bytes_in, out,
                          call->now_ms - t0);
}

int64_t bytes_in_of(const engine_request_t *r) {
    const int64_t body = r->req->content_length > 0 ? r->req->content_length : 0;
    return static_cast<int64_t>(r->head_size > 0 ? r->head_size : r->head.size()) + body;
}

void outcome(const engine_call_t *call, gateway_proxy_t *gp, const gateway_route_t &route,
             const proxy_result_t &res, int r, bool keep, bool head_only, engine_answer_t *a,
             int64_t t0, int64_t bytes_in) {
    gateway_table_t *table = route.table;
    const size_t ri = route.rule;
    const proxy_rule_t *rule = &table->config.rules[ri];
    const proxy_backend_t *b = res.backend;
    a->route = rule->prefix;
    if (res.attempts > 1)
        table->retried[ri].fetch_add(static_cast<uint64_t>(res.attempts - 1),
                                     std::memory_order_relaxed);
    if (b) {
        a->backend_host = b->host;
        a->backend_port = b->port;
        a->backend_ms = res.head_ms;
    }
    if (!res.client_written && res.grpc) {
        // A gRPC client reads our failure from grpc-status, not a page.
        if (!res.rejected && !res.client_failed && !res.local_failure)
            table->failed[ri].fetch_add(1, std::memory_order_relaxed);
        gateway_grpc_failure(call, a, res, keep && !res.client_close);
        count(call, gp, route, a, t0, bytes_in);
        return;
    }
    if (!res.client_written) {
        if (res.client_failed) {
            // The client's body broke off or went wrong: its own fault, and
            // the connection cannot go on behind a body not read to its end.
            engine_answer_simple(call, a, res.client_status ? res.client_status : 400, false,
                                 head_only);
            count(call, gp, route, a, t0, bytes_in);
            return;
        }
        if (res.local_failure) {
            // The gateway's own descriptors or memory ran out: a moment
            // later they may be there again.
            engine_answer_simple(call, a, 503, keep && !res.client_close, head_only,
                                 "Retry-After: 1\r\n");
            count(call, gp, route, a, t0, bytes_in);
            return;
        }
        if (!res.rejected) table->failed[ri].fetch_add(1, std::memory_order_relaxed);
        const int status = res.rejected ? 400 : res.timed_out ? 504 : 502;
        engine_answer_simple(call, a, status, keep && !res.client_close, head_only);
        count(call, gp, route, a, t0, bytes_in);
        return;
    }
    if (b) {
        const size_t bi = static_cast<size_t>(b - rule->backends);
        if (bi < PROXY_MAX_BACKENDS) table->served[ri][bi].fetch_add(1, std::memory_order_relaxed);
    }
    a->status = res.status;
    a->bytes_sent = res.bytes;
    a->head_bytes = res.head_bytes;
    a->cut = res.cut;
    a->keep = r == 1 && keep && !res.client_close;
    count(call, gp, route, a, t0, bytes_in);
}

int fleet_verdict(const engine_call_t *call, Forward *f, const policy_fleet_answer_t &v,
                  int64_t now, engine_answer_t *a);

int forward_step(const engine_call_t *call, engine_task_t *task, uint32_t events,
                 engine_answer_t *a) {
    Forward *f = reinterpret_cast<Forward *>(task);
    gateway_h2_watch(call);
    proxy_exchange_wait_t wt{};
    proxy_result_t res{};
    const int64_t now = events ? call->now_ms : std::max(call->now_ms, a->wait.deadline);
    if (f->fleet) {
        // The eventfd is registered for output too (it always has room):
        // only its input, or the deadline, ends the wait.
        if (events != 0 && !gateway_fleet_answered(f->fleet)) {
            a->wait.fd_new = false;
            return 0;
        }
        const policy_fleet_answer_t v = gateway_fleet_end(f->fleet, now);
        f->fleet = nullptr;
        return fleet_verdict(call, f, v, now, a);
    }
    int r;
    if (f->auth) {
        std::string_view lines;
        const int g = gateway_auth_step(call, f->auth, events, now, a, &wt, &lines);
        if (g == GATEWAY_AUTH_WAIT) {
            a->wait = wt;
            return 0;
        }
        if (g == GATEWAY_AUTH_ANSWERED) {
            a->task = nullptr;
            a->route = f->route.table->config.rules[f->route.rule].prefix;
            count(call, f->proxy, f->route, a, f->t0, f->bytes_in);
            forward_release(f);
            return 1;
        }
        r = proxy_exchange_release(f->x, lines, now, &wt, &res);
        gateway_auth_end(f->auth);
        f->auth = nullptr;
    } else {
        r = proxy_exchange_step(f->x, events, now, &wt, &res);
    }
    if (r == -1) {
        a->wait = wt;
        return 0;
    }
    a->task = nullptr;
    outcome(call, f->proxy, f->route, res, r, f->keep, f->head_only, a, f->t0, f->bytes_in);
    forward_release(f);
    return 1;
}

void forward_cancel(engine_task_t *task) {
    forward_release(reinterpret_cast<Forward *>(task));
}

// A forward ended from outside (the stop's drain time ran out): what it
// relayed, for its access line.
void forward_progress(const engine_task_t *task, engine_answer_t *a) {
    const Forward *f = reinterpret_cast<const Forward *>(task);
    if (!f->x) return;
    proxy_result_t res{};
    proxy_exchange_progress(f->x, &res);
    a->route = f->route.table->config.rules[f->route.rule].prefix;
    if (res.backend) {
        a->backend_host = res.backend->host;
        a->backend_port = res.backend->port;
        a->backend_ms = res.head_ms;
    }
    a->status = res.status;
    a->bytes_sent = res.bytes;
    a->head_bytes = res.head_bytes;
    a->cut = res.cut;
}

constexpr engine_task_ops_t kForwardOps = {forward_step, forward_cancel, forward_progress};

// ---- fleet limits ----
//
// A rule with fleet_rate= holds its exchange (the request taken and made,
// no backend contacted) while the limit is asked; the verdict lets it go
// on or answers 429 with Retry-After. The limit comes before the rule's
// authentication: what the checks need is taken aside (gateway_auth_hold)
// and they run once the limit has let the request through, on the same
// held exchange.

// Hands the forward to the engine as a task that waits for wt.
// What a request that goes on as a task carries: filled before it waits.
void forward_fill(Forward *f, gateway_proxy_t *gp, proxy_exchange_t *x, const gateway_route_t &route,
                  const engine_request_t *r, int64_t t0, int64_t bytes_in) {
    f->x = x;
    f->pending_proxy = gp;
    f->route = route;
    f->keep = r->keep;
    f->head_only = r->head_only;
    f->t0 = t0;
    f->bytes_in = bytes_in;
}

int forward_as_task(Forward *f, const io_wait_t &wt, engine_answer_t *a) {
    if (!f->proxy) {
        f->proxy = f->pending_proxy;
        f->proxy->tasks.fetch_add(1, std::memory_order_relaxed);
    }
    f->task.ops = &kForwardOps;
    a->task = &f->task;
    a->wait = wt;
    return 0;
}

// Returns what a task step returns (0 it goes on as a task, 1 over).
int fleet_verdict(const engine_call_t *call, Forward *f, const policy_fleet_answer_t &v,
                  int64_t now, engine_answer_t *a) {
    gateway_proxy_t *gp = f->proxy ? f->proxy : f->pending_proxy;
    if (v.verdict != POLICY_FLEET_ALLOW) {
        char extra[HTTP_RETRY_AFTER_MAX];
        const size_t n = http_retry_after_line(v.retry_after_ms, extra);
        a->task = nullptr;
        engine_answer_simple(call, a, 429, f->keep, f->head_only, std::string_view(extra, n));
        a->route = f->route.table->config.rules[f->route.rule].prefix;
        count(call, gp, f->route, a, f->t0, f->bytes_in);
        forward_release(f);
        return 1;
    }
    proxy_exchange_wait_t wt{};
    proxy_result_t res{};
    std::string_view lines;
    if (f->auth) {
        // Through the limit: now the rule's authentication.
        const int g = gateway_auth_resume(call, f->auth, now, a, &wt, &lines);
        if (g == GATEWAY_AUTH_WAIT) return forward_as_task(f, wt, a);
        if (g == GATEWAY_AUTH_ANSWERED) {
            a->task = nullptr;
            a->route = f->route.table->config.rules[f->route.rule].prefix;
            count(call, gp, f->route, a, f->t0, f->bytes_in);
            forward_release(f);
            return 1;
        }
    }
    const int r = proxy_exchange_release(f->x, lines, now, &wt, &res);
    gateway_auth_end(f->auth);
    f->auth = nullptr;
    if (r == -1) return forward_as_task(f, wt, a);
    a->task = nullptr;
    outcome(call, gp, f->route, res, r, f->keep, f->head_only, a, f->t0, f->bytes_in);
    forward_release(f);
    return 1;
}

// The held start of a forward under a fleet limit (and the rule's
// authentication, ga, after it): 1, as a handler returns.
int fleet_start(const engine_call_t *call, const engine_request_t *r, engine_answer_t *a,
                Forward *f, const proxy_client_t &client, proxy_rule_t *rule,
                const policy_fleet_rule_t &limit, std::string_view key, const gateway_auth_t *ga) {
    gateway_proxy_t *gp = f->pending_proxy;
    proxy_result_t res{};
    const int ret = proxy_exchange_start_held(f->x, &gp->settings, r->client_fd, r->req, &client,
                                              rule, r->client_addr, call->now_ms, &res);
    if (ret != -1) {
        outcome(call, gp, f->route, res, ret, f->keep, f->head_only, a, f->t0, f->bytes_in);
        forward_release(f);
        return 1;
    }
    policy_fleet_answer_t v{};
    io_wait_t wt{};
    const int got = gateway_fleet_begin(call, &limit, key, &f->fleet, &wt, &v);
    if (ga && got != POLICY_FLEET_REFUSE &&
        gateway_auth_hold(call, r, ga, &client, a, &f->auth) == GATEWAY_AUTH_ANSWERED) {
        a->route = rule->prefix;
        count(call, gp, f->route, a, f->t0, f->bytes_in);
        forward_release(f);
        return 1;
    }
    if (got == POLICY_FLEET_PENDING) {
        forward_as_task(f, wt, a);
        return 1;
    }
    fleet_verdict(call, f, v, call->now_ms, a);
    return 1;
}

// What a rule's redirect= answers for the normalized target: its URL with
// $path (the path as it would be forwarded, less its first "/") and $query
// (without "?"; "?$query" is left out whole when there is none) put in, and
// the rule's answer lines. 400 for a Location
// that would hold a control byte, 500 for one too long.
int answer_redirect(const engine_call_t *call, const engine_request_t *r, engine_answer_t *a,
                    const proxy_rule_t *rule, const proxy_route_opts_t *ro,
                    std::string_view target) {
    const size_t q = target.find('?');
    std::string_view path = target.substr(0, q);
    const std::string_view query = q == std::string_view::npos ? "" : target.substr(q + 1);
    if (!ro->keep_prefix) path.remove_prefix(std::min(path.size(), std::strlen(rule->prefix)));
    while (!path.empty() && path[0] == '/') path.remove_prefix(1);
    char extra[8192 + PROXY_ROUTE_HEADERS * PROXY_ROUTE_LINE_MAX];
    size_t n = 0;
    bool fits = true;
    auto put = [&](std::string_view v) {
        if (v.size() > sizeof extra - n) {
            fits = false;
            return;
        }
        std::memcpy(extra + n, v.data(), v.size());
        n += v.size();
    };
    put("Location: ");
    for (std::string_view url = ro->redirect_url; !url.empty();) {
        if (url.starts_with("$path")) {
            put(path);
            url.remove_prefix(5);
        } else if (url.starts_with("?$query")) {
            // No "?" hangs at the end of a Location for a request without a query.
            if (!query.empty()) {
                put("?");
                put(query);
            }
            url.remove_prefix(7);
        } else if (url.starts_with("$query")) {
            put(query);
            url.remove_prefix(6);
        } else {
            put(url.substr(0, 1));
            url.remove_prefix(1);
        }
    }
    for (size_t i = 10; i < n; i++) {
        const unsigned char u = static_cast<unsigned char>(extra[i]);
        if (u < 0x20 || u == 0x7f)
            return engine_answer_simple(call, a, 400, false, r->head_only);
    }
    put("\r\n");
    for (size_t i = 0; i < ro->answer_count && i < PROXY_ROUTE_HEADERS; i++)
        put(ro->answer_lines[i]);
    if (!fits) return engine_answer_simple(call, a, 500, r->keep, r->head_only);
    return engine_answer_simple(call, a, ro->redirect_code, r->keep, r->head_only,
                                std::string_view(extra, n));
}

// The host's auth lines and the route's, in one piece (valid until the
// next call on this thread).
std::string_view joined_lines(std::string_view host, std::string_view route) {
    if (host.empty()) return route;
    if (route.empty()) return host;
    thread_local char t_joined[4096];
    const size_t n = std::min(route.size(), sizeof t_joined - host.size());
    std::memcpy(t_joined, host.data(), host.size());
    std::memcpy(t_joined + host.size(), route.data(), n);
    return std::string_view(t_joined, host.size() + n);
}

// Whether an HTTP/2 client's extended CONNECT can become its tunnel here:
// the route lets the protocol through, and its backends speak HTTP/1.1
// (the upgrade the request stands for is an HTTP/1.1 one).
bool tunnel_carried(const http_request_t *req, const proxy_client_t *client,
                    const proxy_rule_t *rule) {
    char offer[PROXY_UPGRADE_OFFER_CAP];
    if (proxy_upgrade_offer(req, client, offer, sizeof offer) <= 0) return false;
    for (size_t i = 0; i < rule->backend_count && i < PROXY_MAX_BACKENDS; i++)
        if (rule->backends[i].proto != PROXY_PROTO_HTTP1) return false;
    return true;
}

int proxy_handle(const engine_call_t *call, const engine_request_t *r, engine_answer_t *a) {
    gateway_proxy_t *gp = static_cast<gateway_proxy_t *>(call->ctx);
    gateway_h2_watch(call);
    http_request_t *req = r->req;
    // Routed and forwarded in its normal form, so that no spelling of a path
    // reaches past its route's prefix.
    const Found found = found_of(gp, r->note);
    char norm[sizeof req->path];
    const char *normal = norm;
    unsigned encoded = found.encoded;
    int nl;
    if (found.known && found.bad_path) {
        nl = -1;
    } else if (found.known && found.normal) {
        normal = req->path;
        nl = static_cast<int>(std::strlen(req->path));
    } else {
        encoded = 0;
        nl = http_normalize_path(req->path, norm, sizeof norm, &encoded);
    }
    const int64_t t0 = call->now_ms, bytes_in = bytes_in_of(r);
    if (nl < 0) {
        const gateway_route_t raw = gateway_routes_match(gp->routes, r->info->host, req->path);
        if (!raw.table) return 0;  // not ours to judge
        engine_answer_simple(call, a, 400, false, r->head_only);
        count(call, gp, raw, a, t0, bytes_in);
        return 1;
    }
    const gateway_route_t route =
        found.known ? found.route : gateway_routes_match(gp->routes, r->info->host, normal);
    if (!route.table) return 0;
    proxy_rule_t *rule = &route.table->config.rules[route.rule];
    const proxy_route_opts_t *ro = &route.table->route_opts[route.rule];
    if ((encoded & HTTP_PATH_ENCODED_SEPARATOR) && !ro->encoded_slash_pass) {
        engine_answer_simple(call, a, 400, r->keep, r->head_only);
        count(call, gp, route, a, t0, bytes_in);
        return 1;
    }
    if (ro->redirect_code != 0) {
        answer_redirect(call, r, a, rule, ro, std::string_view(normal, static_cast<size_t>(nl)));
        a->route = rule->prefix;
        count(call, gp, route, a, t0, bytes_in);
        return 1;
    }
    if (normal != req->path) std::memcpy(req->path, norm, static_cast<size_t>(nl) + 1);
    proxy_client_t client{};
    client.fields = r->fields;
    if (!r->fields) client.head = r->head;
    client.method = r->info->method;
    client.host = r->info->host;
    client.http10 = r->info->version_minor == 0;
    client.upgrade = r->info->upgrade;
    client.http2 = r->http2;
    client.trusted = gp->trusted_count > 0 && gateway_trusts(gp, r->client_addr);
    client.route = ro;
    client.body = r->body;
    client.sink = r->sink;
    client.request_id = r->request_id;
    client.request_id_answer = gp->request_id_answer;
    // What the policy's authentication keeps from the backend, and adds.
    const gateway_policy_note_t *note = gateway_policy_note();
    client.drops[0] = note->drops[0];
    client.drops[1] = note->drops[1];
    client.extra_lines = std::string_view(note->lines, note->lines_len);
    proxy_client_io_t io{};
    if (r->io) {
        io = proxy_client_io_t{r->io->conn, r->io->read, r->io->write};
        client.io = &io;
        client.tls = r->tls;
        if (r->io->client_subject) client.cert_subject = r->io->client_subject;
    }
    if (r->http2 && r->info->upgrade && !tunnel_carried(req, &client, rule)) {
        // An extended CONNECT the route does not let through, or to
        // backends spoken to in HTTP/2: refused as a plain CONNECT is.
        engine_answer_simple(call, a, 501, r->keep, r->head_only);
        a->route = rule->prefix;
        count(call, gp, route, a, t0, bytes_in);
        return 1;
    }
    proxy_result_t res{};
    int ret = 0;  // no record to carry the exchange: nothing reached the client (502)
    const policy_fleet_rule_t &limit = route.table->fleet[route.rule];
    const gateway_auth_t *ga = route.table->auth[route.rule];
    char fleet_key[POLICY_FLEET_KEY_MAX + 1];
    // A request without the header or cookie the limit counts by is not limited by it.
    const size_t fleet_key_len =
        limit.per_second > 0
            ? gateway_fleet_request_key(route.table->fleet_key[route.rule], gp, route, r, fleet_key)
            : 0;
    if (fleet_key_len > 0) {
        // The fleet limit first, then the authentication, on one held exchange.
        Forward *f = forward_new();
        proxy_exchange_t *x = f ? proxy_exchange_new() : nullptr;
        if (x) {
            forward_fill(f, gp, x, route, r, t0, bytes_in);
            return fleet_start(call, r, a, f, client, rule, limit,
                               std::string_view(fleet_key, fleet_key_len), ga);
        }
        if (f) forward_release(f);
        outcome(call, gp, route, res, ret, r->keep, r->head_only, a, t0, bytes_in);
        return 1;
    }
    gateway_auth_wait_t *auth = nullptr;
    if (ga) {
        io_wait_t awt{};
        std::string_view lines;
        const int g = gateway_auth_begin(call, r, ga, &client, a, &auth, &awt, &lines);
        if (g == GATEWAY_AUTH_ANSWERED) {
            a->route = rule->prefix;
            count(call, gp, route, a, t0, bytes_in);
            return 1;
        }
        if (g == GATEWAY_AUTH_WAIT) {
            // The request is copied aside and waits, held, for the verdict.
            Forward *f = forward_new();
            proxy_exchange_t *x = f ? proxy_exchange_new() : nullptr;
            ret = x ? proxy_exchange_start_held(x, &gp->settings, r->client_fd, req, &client, rule,
                                                r->client_addr, call->now_ms, &res)
                    : 0;
            if (ret == -1) {
                forward_fill(f, gp, x, route, r, t0, bytes_in);
                f->auth = auth;
                forward_as_task(f, awt, a);
                return 1;
            }
            gateway_auth_end(auth);
            if (x) proxy_exchange_free(x);
            if (f) forward_release(f);
            outcome(call, gp, route, res, ret, r->keep, r->head_only, a, t0, bytes_in);
            return 1;
        }
        client.extra_lines = joined_lines(client.extra_lines, lines);
    }
    Forward *f = forward_new();
    proxy_exchange_t *x = f ? proxy_exchange_new() : nullptr;
    if (x) {
        // While this request waits for its backend, the worker carries
        // other connections.
        proxy_exchange_wait_t wt{};
        ret = proxy_exchange_start(x, &gp->settings, r->client_fd, req, &client, rule,
                                   r->client_addr, call->now_ms, &wt, &res);
        if (ret == -1) {
            forward_fill(f, gp, x, route, r, t0, bytes_in);
            forward_as_task(f, wt, a);
            return 1;
        }
        proxy_exchange_free(x);
    }
    if (f) forward_release(f);
    outcome(call, gp, route, res, ret, r->keep, r->head_only, a, t0, bytes_in);
    return 1;
}

void *proxy_worker_start(void *) {
    IdleDropper *d = new (std::nothrow) IdleDropper{};
    return d;
}

void proxy_worker_stop(void *, void *state) {
    proxy_exchange_drop_idle();
    proxy_h2_pool_drop_all();
    gateway_fleet_worker_stop();
    delete static_cast<IdleDropper *>(state);
    while (t_free_n > 0) delete t_free[--t_free_n];
}

void proxy_worker_tick(const engine_call_t *call, bool worked) {
    gateway_fleet_tick(call);
    // Shared HTTP/2 backend connections: PINGs, and the close of dead and idle ones.
    gateway_h2_watch(call);
    proxy_h2_pool_tick(call->now_ms);
    IdleDropper *d = static_cast<IdleDropper *>(call->state);
    if (!d) return;
    const int64_t now = call->now_ms;
    if (d->last_drop == 0) d->last_drop = now;
    if ((!d->dropped && now - d->last_work >= kIdleDropMs) ||
        now - d->last_drop >= PROXY_POOL_IDLE_MS) {
        proxy_exchange_drop_idle();
        d->dropped = true;
        d->last_drop = now;
    }
    if (worked) {
        d->last_work = now;
        d->dropped = false;
    }
}

void proxy_peer_event(void *, int fd) {
    proxy_backend_event(fd);
}

void proxy_worker_event(const engine_call_t *call, int fd) {
    gateway_h2_watch(call);
    if (proxy_h2_pool_event(fd, call->now_ms)) return;
    gateway_fleet_event(call, fd);
}

// What the batch's exchanges queued for shared HTTP/2 connections: one
// write per connection.
void proxy_worker_batch_end(const engine_call_t *call) {
    gateway_h2_watch(call);
    proxy_h2_pool_batch_end(call->now_ms);
}

}  // namespace

bool gateway_parse_network(const char *text, gateway_network_t *out) {
    *out = gateway_network_t{};
    char addr[64];
    const char *slash = std::strchr(text, '/');
    const size_t n = slash ? static_cast<size_t>(slash - text) : std::strlen(text);
    if (n == 0 || n >= sizeof addr) return false;
    std::memcpy(addr, text, n);
    addr[n] = '\0';
    int max_bits;
    if (inet_pton(AF_INET, addr, out->addr) == 1) {
        out->family = AF_INET;
        max_bits = 32;
    } else if (inet_pton(AF_INET6, addr, out->addr) == 1) {
        out->family = AF_INET6;
        max_bits = 128;
    } else {
        return false;
    }
    out->bits = max_bits;
    if (slash) {
        char *end = nullptr;
        const long b = std::strtol(slash + 1, &end, 10);
        if (end == slash + 1 || *end != '\0' || b < 0 || b > max_bits) return false;
        out->bits = static_cast<int>(b);
    }
    return true;
}

bool gateway_trusts(const gateway_proxy_t *proxy, const struct sockaddr *addr) {
    if (!addr) return false;
    const unsigned char *bytes = nullptr;
    int family = addr->sa_family;
    unsigned char mapped[4];
    if (family == AF_INET) {
        bytes = reinterpret_cast<const unsigned char *>(
            &reinterpret_cast<const sockaddr_in *>(addr)->sin_addr);
    } else if (family == AF_INET6) {
        const in6_addr &a6 = reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr;
        bytes = a6.s6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a6)) {
            // An IPv4 peer on a dual-stack listener is judged as IPv4.
            std::memcpy(mapped, a6.s6_addr + 12, 4);
            bytes = mapped;
            family = AF_INET;
        }
    } else {
        return false;
    }
    for (int i = 0; i < proxy->trusted_count; i++) {
        const gateway_network_t &n = proxy->trusted[i];
        if (n.family != family) continue;
        const int full = n.bits / 8, rest = n.bits % 8;
        if (std::memcmp(bytes, n.addr, static_cast<size_t>(full)) != 0) continue;
        if (rest != 0) {
            const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
            if ((bytes[full] & mask) != (n.addr[full] & mask)) continue;
        }
        return true;
    }
    return false;
}

int64_t gateway_proxy_body_limit(const gateway_proxy_t *proxy, const http_request_t *req,
                                 std::string_view host, uint64_t *note) {
    if (!proxy || !proxy->routes || !proxy->body_limits) return -1;
    uint64_t found = kNote | static_cast<uint64_t>(stamp_of(proxy)) << 32;
    char norm[sizeof req->path];
    unsigned encoded = 0;
    const int nl = http_normalize_path(req->path, norm, sizeof norm, &encoded);
    if (nl < 0) {
        if (note) *note = found | kNoteBadPath;
        return -1;
    }
    found |= encoded & 0xFF;
    if (std::strcmp(norm, req->path) == 0) found |= kNoteNormal;
    const gateway_route_t route = gateway_routes_match(proxy->routes, host, norm);
    if (route.table) {
        found |= kNoteMatched | static_cast<uint64_t>(route.table->index) << 16 |
                 static_cast<uint64_t>(route.rule) << 8;
    }
    if (note) *note = found;
    if (!route.table) return -1;
    const int64_t own = route.table->route_opts[route.rule].max_body;
    return own > 0 ? own : -1;
}

bool gateway_proxy_streams(const gateway_proxy_t *proxy, const http_request_t *req,
                           std::string_view host) {
    if (!proxy || !proxy->routes) return false;
    char norm[sizeof req->path];
    unsigned encoded = 0;
    if (http_normalize_path(req->path, norm, sizeof norm, &encoded) < 0) return false;
    const gateway_route_t route = gateway_routes_match(proxy->routes, host, norm);
    // A redirect answers without the body: it is read whole (and dropped) first.
    return route.table && route.table->route_opts[route.rule].redirect_code == 0;
}

engine_handler_t gateway_proxy_handler(gateway_proxy_t *proxy) {
    engine_handler_t h{};
    h.name = "proxy";
    h.ctx = proxy;
    h.worker_start = proxy_worker_start;
    h.worker_stop = proxy_worker_stop;
    h.worker_tick = proxy_worker_tick;
    h.handle = proxy_handle;
    h.peer_event = proxy_peer_event;
    h.worker_event = proxy_worker_event;
    h.worker_batch_end = proxy_worker_batch_end;
    return h;
}
