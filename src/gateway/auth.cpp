// Basic and forward authentication of a route's requests: see auth.h.
#include "gateway/auth.h"

#include <openssl/crypto.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "base/log.h"
#include "http/answer.h"
#include "http/syntax.h"
#include "policy/htpasswd.h"
#include "policy/verifier.h"

namespace {

// Counts for the whole process, not per route; they run on when a configuration is replaced. The
// index is one of the GATEWAY_AUTH_ outcomes.
std::atomic<uint64_t> g_counts[GATEWAY_AUTH_OUTCOMES];

void tally(int outcome) {
    // Relaxed order is enough: each counter stands alone and no other data is published through
    // it. The index is not checked here, so callers must pass a valid outcome.
    g_counts[outcome].fetch_add(1, std::memory_order_relaxed);
}

constexpr size_t kHeadCap = 8192;  // the service's answer fields kept
constexpr size_t kBodyCap = 8192;  // and its body
constexpr size_t kLinesCap = 2048; // lines for the backend (auth_copy=)
constexpr int64_t kVerifyWaitMs = 10000;  // a check queued longer than this: 503
// Each key has exactly one slot it can be in, so a newer answer pushes out an older one that falls
// on the same slot, and the cache never grows.
constexpr size_t kCacheSlots = 1024;

// Splits NAME|NAME... into names.
int split_names(const char *text, char (*out)[64], int cap) {
    // "a|b" gives two names and "a|" just one, since nothing is left after the bar. Names are cut
    // to 63 characters, and those beyond cap are dropped without an error.
    int n = 0;
    std::string_view v(text);
    while (!v.empty() && n < cap) {
        const size_t bar = v.find('|');
        const std::string_view name = v.substr(0, bar);
        std::snprintf(out[n++], 64, "%.*s", static_cast<int>(name.size()), name.data());
        if (bar == std::string_view::npos) break;
        v.remove_prefix(bar + 1);
    }
    return n;
}

bool add_remove(proxy_route_opts_t *ro, std::string_view name) {
    // A name already listed, in any letter case, takes no second place and counts as success.
    // False thus means one thing: the list is full.
    for (size_t i = 0; i < ro->remove_count; i++)
        if (http_iequals(ro->remove_names[i], name)) return true;
    if (ro->remove_count >= PROXY_ROUTE_HEADERS) return false;
    std::snprintf(ro->remove_names[ro->remove_count++], PROXY_ROUTE_NAME_MAX, "%.*s",
                  static_cast<int>(name.size()), name.data());
    return true;
}

int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    // Anything outside the standard alphabet, the '-' and '_' of the URL variant included, makes
    // b64_decode fail as a whole.
    return -1;
}

// Base64 (with or without padding) into out; the length, or -1.
int b64_decode(std::string_view in, char *out, size_t cap) {
    while (!in.empty() && in.back() == '=') in.remove_suffix(1);
    size_t n = 0;
    uint32_t acc = 0;
    int bits = 0;
    for (const char c : in) {
        const int v = b64_value(c);
        if (v < 0) return -1;
        // Old bits may run out at the top of acc; that does no harm, as the type is unsigned and
        // no more than the lowest 13 bits are still wanted.
        acc = acc << 6 | static_cast<uint32_t>(v);
        bits += 6;
        // A byte is taken as soon as eight bits are there. For "TW" the values 19 and 22 make 12
        // bits: the upper eight are 77, which is 'M', and four stay behind.
        if (bits >= 8) {
            bits -= 8;
            if (n >= cap) return -1;
            out[n++] = static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // A rest of six bits means one lone character after the last group of four, which cannot
    // encode a byte. Rests of two or four bits are normal for unpadded input and are ignored.
    if (bits >= 6) return -1;  // one character too many
    return static_cast<int>(n);
}

std::string_view field_value(const http_request_fields_t *f, std::string_view name) {
    // No fields, no such field and an empty field all give an empty view, so callers cannot tell
    // them apart. The view points into the request's own data.
    if (f == nullptr) return {};
    const http_field_t *x = http_fields_find(&f->fields, name);
    return x ? x->value : std::string_view{};
}

// ---- the service's answer, as the exchange hands it on ----

struct Capture {
    // Status of the last head seen. forward_done reads it only when the exchange says that
    // something was written.
    int status;
    bool overflow;  // more than kept: it cannot be passed on as it came
    char head[kHeadCap];  // "Name: value\r\n" lines
    size_t head_len;
    char body[kBodyCap];
    size_t body_len;
    int64_t bytes;
};

int cap_interim(void *, const http_answer_head_t *) {
    // Interim answers such as 100 and 103 are taken and dropped; what counts is the final one.
    return 0;
}

ssize_t cap_body(void *ctx, const char *p, size_t n) {
    Capture *c = static_cast<Capture *>(ctx);
    // body_len does not go above kBodyCap, so the subtraction cannot wrap. With 8000 bytes held
    // and 500 coming, 192 are kept and overflow is set.
    const size_t take = std::min(n, kBodyCap - c->body_len);
    if (take > 0) std::memcpy(c->body + c->body_len, p, take);
    c->body_len += take;
    if (take < n) c->overflow = true;
    c->bytes += static_cast<int64_t>(n);
    // Reports all of n as taken even when part was dropped. A smaller number would read as a sink
    // that is full, and the exchange would wait for room that does not come.
    return static_cast<ssize_t>(n);
}

ssize_t cap_head(void *ctx, const http_answer_head_t *h, const char *body, size_t len) {
    Capture *c = static_cast<Capture *>(ctx);
    c->status = h->status;
    c->head_len = 0;
    for (int i = 0; i < h->fields.count; i++) {
        const http_field_t &f = h->fields.items[i];
        // Name, ": ", value and CRLF. Lines are stored whole or not at all, and answer_passed
        // depends on each one ending in CRLF.
        const size_t need = f.name.size() + 2 + f.value.size() + 2;
        if (c->head_len + need > kHeadCap) {
            // A field without room is left out, but later and shorter ones may still be kept. The
            // flag tells forward_done that a denial can no longer be passed on whole.
            c->overflow = true;
            continue;
        }
        char *p = c->head + c->head_len;
        std::memcpy(p, f.name.data(), f.name.size());
        std::memcpy(p + f.name.size(), ": ", 2);
        if (!f.value.empty()) std::memcpy(p + f.name.size() + 2, f.value.data(), f.value.size());
        std::memcpy(p + need - 2, "\r\n", 2);
        c->head_len += need;
    }
    c->bytes += 64 + static_cast<int64_t>(c->head_len);
    // Body bytes that arrived together with the head take the same way as later ones, so the limit
    // and the count hold for both.
    if (len > 0) cap_body(ctx, body, len);
    return static_cast<ssize_t>(len);
}

int cap_end(void *, const http_fields_t *) {
    // Trailers are dropped; nothing here reads them.
    return 0;
}
int cap_flush(void *) {
    return 0;
}
uint32_t cap_mode(const void *) {
    return HTTP_SINK_KEEP;
}
void cap_sent(const void *ctx, int64_t *bytes, int64_t *head_bytes) {
    const Capture *c = static_cast<const Capture *>(ctx);
    *bytes = c->bytes;
    *head_bytes = 0;
}
ssize_t cap_raw(void *, void *, size_t) {
    // There is no client connection behind this sink, so reading or writing raw bytes through it
    // fails as on a closed pipe.
    errno = EPIPE;
    return -1;
}
ssize_t cap_raw_write(void *, const void *, size_t) {
    errno = EPIPE;
    return -1;
}

// Filled by position, so the entries must keep the order of http_sink_ops_t's members. The context
// that goes with the table is the Capture inside the wait record.
constexpr http_sink_ops_t kCaptureOps = {cap_interim, cap_head,  cap_body, nullptr,      cap_end,
                                         cap_flush,   cap_mode,  cap_sent, cap_raw,      cap_raw_write};

// The value of the first line named name in lines ("Name: value\r\n"...).
std::string_view line_value(std::string_view lines, std::string_view name) {
    while (!lines.empty()) {
        const size_t eol = lines.find("\r\n");
        const std::string_view line = lines.substr(0, eol);
        // Moves on past the CRLF, or to the end when the last line has none, so the loop ends for
        // any input.
        lines.remove_prefix(eol == std::string_view::npos ? lines.size() : eol + 2);
        const size_t colon = line.find(':');
        // The name is compared in any letter case, and the first match wins even when its value is
        // empty.
        if (colon != std::string_view::npos && http_iequals(line.substr(0, colon), name))
            return http_trim_blanks(line.substr(colon + 1));
    }
    return {};
}

}  // namespace

// ---- allowing answers remembered (auth_cache=) ----

struct gateway_auth_cache_t {
    struct Slot {
        policy_credentials_t key;
        // Time of storing, in the same clock as the engine's now. The cache is created zeroed, so
        // all slots start empty.
        int64_t at_ms;  // 0: empty
        char lines[kLinesCap];
        size_t len;
    };
    std::mutex locks[16];  // by slot: the workers seldom meet on one
    Slot slots[kCacheSlots];
    // A number of this cache's own, mixed into each key by cache_key_of.
    uint64_t scope;
};

namespace {

// The cache key of a request: false when it has none of the key fields
// (such requests are not cached: they would all share one answer).
bool cache_key_of(const gateway_auth_t *a, const http_request_fields_t *f,
                  policy_credentials_t *out) {
    char buf[8192];
    size_t n = 0;
    // Tells a request with at least one key field from one with none; the separators alone would
    // make a key that looks valid.
    bool any = false;
    for (int i = 0; i < a->cache_key_count; i++) {
        std::string_view v = field_value(f, a->cache_key[i]);
        any = any || !v.empty();
        v = v.substr(0, sizeof buf / GATEWAY_AUTH_NAMES - 1);
        if (!v.empty()) std::memcpy(buf + n, v.data(), v.size());
        n += v.size();
        // The separator is written for missing fields too. Thus "ab" with "c" and "a" with "bc"
        // give different keys, and a value cannot slip into its neighbour's place.
        buf[n++] = '\n';
    }
    if (!any) return false;
    policy_credentials_of(a->cache->scope, "forward", std::string_view(buf, n), out);
    return true;
}

bool cache_find(const gateway_auth_t *a, const policy_credentials_t *k, int64_t now,
                char *lines, size_t *len) {
    gateway_auth_cache_t *c = a->cache;
    uint32_t h;
    // The first four bytes of the digest choose the slot; the digest is already spread evenly, so
    // no further hashing is needed.
    std::memcpy(&h, k->digest, sizeof h);
    // The lock follows from the slot number, not from h itself, so two keys that share a slot
    // share its lock as well.
    std::lock_guard<std::mutex> l(c->locks[h % kCacheSlots % 16]);
    const auto &s = c->slots[h % kCacheSlots];
    // With a cache_ms of 5000, an answer stored at 100000 is used up to 104999 and ignored from
    // 105000 on. The full digest is compared because different keys land on one slot.
    if (s.at_ms == 0 || now - s.at_ms >= a->cache_ms ||
        CRYPTO_memcmp(s.key.digest, k->digest, sizeof k->digest) != 0)
        return false;
    // Copied out under the lock, as another worker may overwrite the slot right after. The
    // caller's buffer must hold kLinesCap bytes.
    std::memcpy(lines, s.lines, s.len);
    *len = s.len;
    return true;
}

void cache_put(const gateway_auth_t *a, const policy_credentials_t *k, int64_t now,
               std::string_view lines) {
    gateway_auth_cache_t *c = a->cache;
    uint32_t h;
    std::memcpy(&h, k->digest, sizeof h);
    std::lock_guard<std::mutex> l(c->locks[h % kCacheSlots % 16]);
    auto &s = c->slots[h % kCacheSlots];
    s.key = *k;
    // Zero marks an empty slot, so a clock at zero is stored as 1.
    s.at_ms = now > 0 ? now : 1;
    s.len = std::min(lines.size(), sizeof s.lines);
    if (s.len > 0) std::memcpy(s.lines, lines.data(), s.len);
}

}  // namespace

// One request's check while it waits. Two stages may follow each other: first the password job,
// then the service's exchange, with a null pointer for a stage that is absent or over. The record
// owns both and gateway_auth_end releases them; cap is the exchange's sink, so the record must
// stay at its address while x lives.
struct gateway_auth_wait_t {
    const gateway_auth_t *auth;
    // Copied from the request, because gateway_auth_step is not given the request again.
    bool keep, head_only;
    // The password check under way (null: none or done).
    policy_verify_job_t *job;
    // False when the job checks the decoy in place of a user; its result then cannot let the
    // request in.
    bool user_known;
    int64_t job_deadline;
    // The auth service's exchange (null: none); held while the password
    // check is under way.
    proxy_exchange_t *x;
    int64_t deadline;  // of the service's answer
    // Whether cache_key was filled, that is, there is a cache and the request had a key field.
    bool keyed;
    policy_credentials_t cache_key;
    Capture cap;
    // The lines for the backend. Views handed out by gateway_auth_step point here and end with
    // gateway_auth_end.
    char lines[kLinesCap];
    size_t lines_len;
};

namespace {

// Holds the lines when gateway_auth_begin passes a request at once and no wait record is left to
// hold them. The next check on the same thread may overwrite it, so the view has to be used before
// that.
thread_local char t_lines[kLinesCap];

int answer_401(const engine_call_t *call, const gateway_auth_wait_t *w, engine_answer_t *ans,
               int outcome) {
    // Of w only auth, keep and head_only are read, so gateway_auth_begin can pass a record on its
    // stack before a real one exists.
    tally(outcome);
    return engine_answer_simple(call, ans, 401, w->keep, w->head_only, w->auth->challenge);
}

int answer_503(const engine_call_t *call, bool keep, bool head_only, engine_answer_t *ans,
               int outcome) {
    // Takes keep and head_only by themselves because it is also used when no wait record could be
    // allocated.
    tally(outcome);
    return engine_answer_simple(call, ans, 503, keep, head_only, "Retry-After: 1\r\n");
}

// The service's 401, 403 or 3xx to the client, as it came.
int answer_passed(const engine_call_t *call, gateway_auth_wait_t *w, engine_answer_t *ans) {
    const Capture &c = w->cap;
    const std::string_view head(c.head, c.head_len);
    // As large as the captured head, and lines are copied from there at most once, so they fit
    // without a check.
    char extra[kHeadCap];
    size_t n = 0;
    std::string_view lines = head;
    std::string_view type;
    while (!lines.empty()) {
        const size_t eol = lines.find("\r\n");
        // cap_head ends each stored line with CRLF, so eol is found for every line and eol + 2
        // takes the line with its end.
        const std::string_view line = lines.substr(0, eol + 2);
        lines.remove_prefix(eol + 2);
        const std::string_view name = line.substr(0, line.find(':'));
        if (http_iequals(name, "content-type")) {
            // The 3 stands for the colon and the CRLF. "Content-Type: a/b" with its CRLF is 19
            // bytes and the name 12, which leaves four: " a/b", trimmed to "a/b".
            type = http_trim_blanks(line.substr(name.size() + 1, line.size() - name.size() - 3));
            // Kept out of extra because http_answer_head writes the type from resp; copied as
            // well, it would appear twice.
            continue;
        }
        // Our own Date, and the framing of our own answer.
        if (http_iequals(name, "date") || http_iequals(name, "content-length")) continue;
        std::memcpy(extra + n, line.data(), line.size());
        n += line.size();
    }
    char ctype[256];
    const size_t tl = std::min(type.size(), sizeof ctype - 1);
    if (tl > 0) std::memcpy(ctype, type.data(), tl);
    // content_type is handed on as a terminated string, which a view into the captured head is
    // not. A type longer than 255 bytes is cut.
    ctype[tl] = '\0';
    http_response_t resp{};
    resp.status_code = c.status;
    resp.status_text = http_reason(c.status);
    resp.content_type = type.empty() ? "text/plain; charset=utf-8" : ctype;
    resp.content_length = static_cast<int64_t>(c.body_len);
    resp.keep_alive = w->keep;
    const int hl = http_answer_head(call->scratch, call->scratch_cap, resp, std::string_view(extra, n));
    const size_t body = w->head_only ? 0 : c.body_len;
    // Head and body have to fit the scratch buffer together. If they do not, a 503 goes out, since
    // a shortened body would contradict its Content-Length.
    if (hl < 0 || static_cast<size_t>(hl) + body > call->scratch_cap)
        return answer_503(call, w->keep, w->head_only, ans, GATEWAY_AUTH_FORWARD_FAILED);
    // The body is copied behind the head, not pointed to: it lies in the wait record, which
    // gateway_auth_begin frees before it returns.
    std::memcpy(call->scratch + hl, c.body, body);
    tally(GATEWAY_AUTH_FORWARD_DENIED);
    ans->status = c.status;
    ans->head = call->scratch;
    ans->head_len = static_cast<size_t>(hl) + body;
    ans->keep = w->keep;
    return 1;
}

// What the service's finished exchange came to.
int forward_done(const engine_call_t *call, gateway_auth_wait_t *w, const proxy_result_t &res,
                 int64_t now, engine_answer_t *ans, std::string_view *lines) {
    // The exchange goes first and is cleared in w, so gateway_auth_end does not free it again. The
    // captured answer lives in w and can still be read.
    proxy_exchange_free(w->x);
    w->x = nullptr;
    // The "client" of this exchange is the capture. With nothing written there is no status, and 0
    // leads to the 503 below.
    const int st = res.client_written ? w->cap.status : 0;
    if (st >= 200 && st <= 299) {
        const gateway_auth_t *a = w->auth;
        size_t n = 0;
        const std::string_view head(w->cap.head, w->cap.head_len);
        for (int i = 0; i < a->copy_count; i++) {
            const std::string_view v = line_value(head, a->copy[i]);
            // A line the service did not send is not made up. The client's own line of that name
            // does not reach the backend either, because gateway_auth_ready put the name on the
            // route's remove list.
            if (v.empty()) continue;
            const size_t nl = std::strlen(a->copy[i]);
            if (n + nl + 2 + v.size() + 2 > sizeof w->lines) break;
            std::memcpy(w->lines + n, a->copy[i], nl);
            std::memcpy(w->lines + n + nl, ": ", 2);
            std::memcpy(w->lines + n + nl + 2, v.data(), v.size());
            n += nl + 2 + v.size();
            std::memcpy(w->lines + n, "\r\n", 2);
            n += 2;
        }
        w->lines_len = n;
        // Allowing answers alone are stored; a denial is asked for anew each time, so a user who
        // logs in is not held back by an old one.
        if (w->keyed) cache_put(a, &w->cache_key, now, std::string_view(w->lines, n));
        tally(GATEWAY_AUTH_FORWARD_ALLOWED);
        *lines = std::string_view(w->lines, n);
        return GATEWAY_AUTH_PASS;
    }
    // These answers mean something to the client: a challenge, a refusal, or the way to a login
    // page. Others, such as 404 or 500, and those too large to keep whole, end as a 503.
    if ((st == 401 || st == 403 || (st >= 300 && st <= 399)) && !w->cap.overflow) {
        answer_passed(call, w, ans);
        return GATEWAY_AUTH_ANSWERED;
    }
    // At most one line a second, however many requests fail so.
    static std::atomic<int64_t> last_line{0};
    int64_t last = last_line.load(std::memory_order_relaxed);
    // The exchange of last for now lets one of several threads through; the others find the value
    // changed and skip the line. The limit is shared by all auth services.
    if (now - last >= 1000 && last_line.compare_exchange_strong(last, now)) {
        if (st != 0)
            log_warn("auth service %s answered %d: 503 to the client", w->auth->url, st);
        else
            log_warn("auth service %s: no answer%s: 503 to the client", w->auth->url,
                     res.timed_out ? " in time" : "");
    }
    answer_503(call, w->keep, w->head_only, ans,
               res.timed_out ? GATEWAY_AUTH_FORWARD_TIMEOUT : GATEWAY_AUTH_FORWARD_FAILED);
    return GATEWAY_AUTH_ANSWERED;
}

// The service's exchange waits: for it, but no longer than its deadline.
int forward_wait(gateway_auth_wait_t *w, const proxy_exchange_wait_t &xw, io_wait_t *wait) {
    *wait = xw;
    // The exchange's own time limits start again as it makes progress; this cap keeps the whole
    // answer within timeout_ms.
    if (wait->deadline > w->deadline) wait->deadline = w->deadline;
    return GATEWAY_AUTH_WAIT;
}

// Lets the held service exchange go.
int forward_go(const engine_call_t *call, gateway_auth_wait_t *w, int64_t now,
               engine_answer_t *ans, io_wait_t *wait, std::string_view *lines) {
    // The time starts here and not in forward_start, so waiting for the password check does not
    // use it up.
    w->deadline = now + w->auth->timeout_ms;
    proxy_exchange_wait_t xw{};
    proxy_result_t res{};
    const int r = proxy_exchange_release(w->x, {}, now, &xw, &res);
    // -1 means still under way. Any other result has ended the exchange, and res says how.
    if (r == -1) return forward_wait(w, xw, wait);
    return forward_done(call, w, res, now, ans, lines);
}

// Starts the request to the auth service, held (it goes when released).
bool forward_start(const engine_call_t *call, const engine_request_t *r, gateway_auth_wait_t *w,
                   const proxy_client_t *client) {
    const gateway_auth_t *a = w->auth;
    thread_local std::unique_ptr<http_request_t> t_req;
    if (!t_req) t_req.reset(new (std::nothrow) http_request_t{});
    http_request_t *req = t_req.get();
    // Stored in w before anything can fail, so that the caller's gateway_auth_end frees it when
    // this returns false.
    w->x = proxy_exchange_new();
    if (req == nullptr || w->x == nullptr) return false;
    *req = http_request_t{};
    // The service is asked with a GET whatever the client's method was; the real method and path
    // travel in the two X-Forwarded lines below.
    req->method = HTTP_GET;
    // The rule's prefix is all of this path: the service gets its URL's own.
    std::snprintf(req->path, sizeof req->path, "%s", a->service->rules[0].prefix);
    std::snprintf(req->version, sizeof req->version, "HTTP/1.1");
    req->content_length = -1;
    req->keep_alive = true;
    char extra[sizeof r->req->path + 128];
    const std::string_view method = r->info->method;
    const int n = std::snprintf(extra, sizeof extra, "X-Forwarded-Method: %.*s\r\nX-Forwarded-Uri: %s\r\n",
                                static_cast<int>(method.size()), method.data(), r->req->path);
    // Cut-off lines would tell the service a wrong path, so a text that does not fit fails the
    // start, and the client gets a 503.
    if (n < 0 || static_cast<size_t>(n) >= sizeof extra) return false;
    w->cap = Capture{};
    proxy_client_t c{};
    c.fields = client->fields;
    c.head = client->head;
    c.method = "GET";
    c.host = client->host;
    c.tls = client->tls;
    c.trusted = client->trusted;
    // The options built by gateway_auth_ready for the service, not the route's own: their remove
    // list takes out the client's versions of the X-Forwarded lines added here.
    c.route = &a->service_opts;
    c.cert_subject = client->cert_subject;
    c.sink = http_sink_t{&kCaptureOps, &w->cap};
    c.extra_lines = std::string_view(extra, static_cast<size_t>(n));
    proxy_result_t res{};
    // Held means the service is not asked before forward_go releases the exchange. With a password
    // check under way, it hears nothing of a request whose password turns out wrong.
    const int ret = proxy_exchange_start_held(w->x, &a->service_settings, r->client_fd, req, &c,
                                              &a->service->rules[0], r->client_addr,
                                              call->now_ms, &res);
    // Anything but -1 means the exchange ended before it was released; that counts as a failure.
    return ret == -1;
}

}  // namespace

uint64_t gateway_auth_count(int outcome) {
    // A number out of range gives 0 here and an empty name in gateway_auth_outcome_name, so a
    // caller may probe for the end of the list.
    return outcome >= 0 && outcome < GATEWAY_AUTH_OUTCOMES
               ? g_counts[outcome].load(std::memory_order_relaxed)
               : 0;
}

const char *gateway_auth_outcome_name(int outcome) {
    // Indexed by outcome, so the order must be that of the GATEWAY_AUTH_ constants. The array's
    // size does not show a missing or swapped name.
    static const char *const kNames[GATEWAY_AUTH_OUTCOMES] = {
        "basic_ok",          "basic_remembered", "basic_missing",  "basic_wrong",
        "basic_busy",        "forward_allowed",  "forward_cached", "forward_denied",
        "forward_failed",    "forward_timeout"};
    return outcome >= 0 && outcome < GATEWAY_AUTH_OUTCOMES ? kNames[outcome] : "";
}

bool gateway_auth_add_entry(gateway_auth_t **slot, const config_route_t &r) {
    const bool any = r.auth_basic[0] || r.auth_realm[0] || r.auth_pass || r.auth_url[0] ||
                     r.auth_timeout_ms || r.auth_copy[0] || r.auth_cache_s || r.auth_cache_key[0];
    // An entry without auth options leaves the slot as it is; a slot still null means the route
    // has no authentication.
    if (!any) return true;
    if (*slot == nullptr) {
        *slot = new (std::nothrow) gateway_auth_t{};
        if (*slot == nullptr) return false;
    }
    // Several entries may fill one record. A later value replaces an earlier one, an option left
    // out changes nothing, and a list is replaced whole, not added to. pass_authorization is
    // different: once set by an entry, it stays set.
    gateway_auth_t *a = *slot;
    if (r.auth_basic[0]) std::snprintf(a->basic_path, sizeof a->basic_path, "%s", r.auth_basic);
    if (r.auth_realm[0]) std::snprintf(a->realm, sizeof a->realm, "%s", r.auth_realm);
    a->pass_authorization = a->pass_authorization || r.auth_pass;
    if (r.auth_url[0]) std::snprintf(a->url, sizeof a->url, "%s", r.auth_url);
    if (r.auth_timeout_ms) a->timeout_ms = r.auth_timeout_ms;
    if (r.auth_copy[0]) a->copy_count = split_names(r.auth_copy, a->copy, GATEWAY_AUTH_NAMES);
    if (r.auth_cache_s) a->cache_ms = r.auth_cache_s * 1000;
    if (r.auth_cache_key[0])
        a->cache_key_count = split_names(r.auth_cache_key, a->cache_key, GATEWAY_AUTH_NAMES);
    return true;
}

// Run once after the last gateway_auth_add_entry and before requests use the record: it loads the
// files, builds the service's rule and extends the route's remove list. On false the record may be
// half built, a state gateway_auth_free accepts.
bool gateway_auth_ready(gateway_auth_t *a, proxy_route_opts_t *ro, char *err, size_t err_cap) {
    if (!a->basic_path[0] && !a->url[0]) {
        std::snprintf(err, err_cap, "auth options without auth_basic= or auth=");
        return false;
    }
    if (a->basic_path[0]) {
        if (!a->realm[0]) std::snprintf(a->realm, sizeof a->realm, "restricted");
        // Built once, as a whole header line, so that answer_401 can add it to each answer
        // unchanged.
        std::snprintf(a->challenge, sizeof a->challenge,
                      "WWW-Authenticate: Basic realm=\"%s\", charset=\"UTF-8\"\r\n", a->realm);
        a->basic = policy_htpasswd_load(a->basic_path, err, err_cap);
        if (a->basic == nullptr) return false;
        log_info("htpasswd %s: %d users, %d refused", a->basic_path,
                 policy_htpasswd_count(a->basic), policy_htpasswd_refused(a->basic));
        if (!policy_verifier_start()) {
            std::snprintf(err, err_cap, "the password checkers could not be started");
            return false;
        }
        // The password is meant for the gateway, so the backend does not get to see it unless
        // auth_pass asks for that. Without room on the list the configuration fails instead of
        // letting the line through.
        if (!a->pass_authorization && !add_remove(ro, "authorization")) {
            std::snprintf(err, err_cap, "no room for the Authorization line among remove_header=");
            return false;
        }
    }
    if (a->url[0]) {
        a->service = new (std::nothrow) proxy_config_t;
        if (a->service == nullptr) {
            std::snprintf(err, err_cap, "out of memory");
            return false;
        }
        proxy_init(a->service);
        // A prefix the request to the service is made of wholly: its path is the URL's.
        if (proxy_add_rule(a->service, "/auth", a->url, 0, 1, nullptr) != 1) {
            std::snprintf(err, err_cap, "auth=%s is no backend URL", a->url);
            return false;
        }
        if (a->timeout_ms <= 0) a->timeout_ms = GATEWAY_AUTH_TIMEOUT_MS;
        a->service_settings = PROXY_SETTINGS_DEFAULT;
        // These limit connecting and each wait for data. The limit for the whole answer is the
        // deadline forward_go sets from the same number.
        a->service_settings.connect_timeout_ms = a->timeout_ms;
        a->service_settings.io_timeout_ms = a->timeout_ms;
        // What only the gateway tells the service, and what a GET has no use for.
        for (std::string_view n : {"x-forwarded-method", "x-forwarded-uri", "expect"})
            add_remove(&a->service_opts, n);
        // Header names with underscores are treated on the way to the service as they are on the
        // way to the backend.
        a->service_opts.underscores_pass = ro->underscores_pass;
        for (int i = 0; i < a->copy_count; i++) {
            // The client's own lines of these names must not reach the backend, which would take
            // them for the service's word. So a full list is an error here as well.
            if (!add_remove(ro, a->copy[i])) {
                std::snprintf(err, err_cap, "no room for auth_copy=%s among remove_header=",
                              a->copy[i]);
                return false;
            }
        }
        if (a->cache_ms > 0) {
            // Without auth_cache_key= the answer is remembered per Cookie and Authorization value,
            // the two fields that usually carry a login.
            if (a->cache_key_count == 0) {
                std::snprintf(a->cache_key[0], 64, "cookie");
                std::snprintf(a->cache_key[1], 64, "authorization");
                a->cache_key_count = 2;
            }
            for (int i = 0; i < a->cache_key_count; i++)
                for (char *p = a->cache_key[i]; *p; p++) *p = http_lower_ascii(*p);
            a->cache = new (std::nothrow) gateway_auth_cache_t{};
            if (a->cache == nullptr) {
                std::snprintf(err, err_cap, "out of memory");
                return false;
            }
            static std::atomic<uint64_t> scopes{0};
            // Counts up from 1, so no two caches in the process have the same scope, and one
            // request has a different key in each.
            a->cache->scope = scopes.fetch_add(1, std::memory_order_relaxed) + 1;
        }
    }
    return true;
}

// No wait record may still refer to this one: gateway_auth_step reads its settings through
// w->auth, and a running exchange uses the service's rule. A null pointer and a half-built record
// are both accepted.
void gateway_auth_free(gateway_auth_t *a) {
    if (a == nullptr) return;
    policy_htpasswd_free(a->basic);
    if (a->service) {
        proxy_config_destroy(a->service);
        delete a->service;
    }
    delete a->cache;
    delete a;
}

namespace {

void json_text(std::string &j, std::string_view s) {
    j += '"';
    for (const char c : s) {
        // Without the cast, bytes from 0x80 up could be negative and be taken for control
        // characters; this way UTF-8 goes through unchanged.
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            j += '\\';
            j += c;
        } else if (u < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", u);
            j += esc;
        } else {
            j += c;
        }
    }
    j += '"';
}

void json_names(std::string &j, const char (*names)[64], int n) {
    j += '[';
    for (int i = 0; i < n; i++) {
        if (i) j += ',';
        json_text(j, names[i]);
    }
    j += ']';
}

}  // namespace

void gateway_auth_json(std::string &j, const gateway_auth_t *a) {
    // Both forms begin with a comma, so the text must be added to an object that already has a
    // member.
    if (a == nullptr) {
        j += ",\"auth\":null";
        return;
    }
    // Used for numbers and flags alone. Paths, realms and URLs go through json_text, which has no
    // length limit and escapes quotes.
    char num[128];
    j += ",\"auth\":{\"basic\":";
    if (a->basic) {
        j += "{\"file\":";
        json_text(j, a->basic_path);
        j += ",\"realm\":";
        json_text(j, a->realm);
        std::snprintf(num, sizeof num, ",\"users\":%d,\"refused\":%d,\"pass_authorization\":%s}",
                      policy_htpasswd_count(a->basic), policy_htpasswd_refused(a->basic),
                      a->pass_authorization ? "true" : "false");
        j += num;
    } else {
        j += "null";
    }
    j += ",\"forward\":";
    if (a->service) {
        j += "{\"url\":";
        json_text(j, a->url);
        std::snprintf(num, sizeof num, ",\"timeout_ms\":%d,\"cache_s\":%d,\"copy\":", a->timeout_ms,
                      a->cache_ms / 1000);
        j += num;
        json_names(j, a->copy, a->copy_count);
        j += ",\"cache_key\":";
        // Without a cache the list is shown empty, even if key names were configured, because they
        // are not in use then.
        json_names(j, a->cache_key, a->cache ? a->cache_key_count : 0);
        j += '}';
    } else {
        j += "null";
    }
    j += '}';
}

// Three results are possible. PASS gives the backend's extra lines in *lines, ANSWERED has filled
// in the answer, and WAIT hands the record out in *out, to be taken on by gateway_auth_step and
// freed with gateway_auth_end. In the first two cases *out stays null and there is nothing to
// free.
int gateway_auth_begin(const engine_call_t *call, const engine_request_t *r,
                       const gateway_auth_t *a, const proxy_client_t *client,
                       engine_answer_t *answer, gateway_auth_wait_t **out, io_wait_t *wait,
                       std::string_view *lines) {
    *out = nullptr;
    *lines = {};
    const int64_t now = call->now_ms;
    // The basic check: done at once (remembered, or a cheap hash), or queued.
    policy_verify_job_t *job = nullptr;
    bool user_known = false;
    if (a->basic) {
        gateway_auth_wait_t w0{};
        w0.auth = a;
        w0.keep = r->keep;
        w0.head_only = r->head_only;
        std::string_view cred = field_value(r->fields, "authorization");
        const size_t sp = cred.find(' ');
        // No credentials and credentials of another scheme are counted alike as missing; the 401
        // tells the client which scheme to use.
        if (cred.empty() || sp == std::string_view::npos ||
            !http_iequals(cred.substr(0, sp), "basic")) {
            answer_401(call, &w0, answer, GATEWAY_AUTH_BASIC_MISSING);
            return GATEWAY_AUTH_ANSWERED;
        }
        // Holds the password in clear, so each way out of this block wipes it first. A new return
        // has to do the same.
        char plain[POLICY_USER_MAX + 1024];
        const int pl = b64_decode(http_trim_blanks(cred.substr(sp + 1)), plain, sizeof plain);
        const std::string_view up = pl > 0 ? std::string_view(plain, static_cast<size_t>(pl))
                                           : std::string_view{};
        // The first colon separates the two, so a password may contain more: "bob:a:b" is user
        // "bob" with password "a:b". An empty user name is refused.
        const size_t colon = up.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            OPENSSL_cleanse(plain, sizeof plain);
            answer_401(call, &w0, answer, GATEWAY_AUTH_BASIC_WRONG);
            return GATEWAY_AUTH_ANSWERED;
        }
        const std::string_view user = up.substr(0, colon), pass = up.substr(colon + 1);
        const policy_htpasswd_entry_t *e = policy_htpasswd_find(a->basic, user);
        policy_credentials_t key{};
        policy_credentials_of(policy_htpasswd_id(a->basic), user, pass, &key);
        user_known = e != nullptr;
        // Both conditions are needed: a remembered password does not help a user who is no longer
        // in the loaded file.
        if (e != nullptr && policy_credentials_known(&key, now)) {
            tally(GATEWAY_AUTH_BASIC_REMEMBERED);
        } else {
            // An unknown user is checked against a decoy. When that is slow, a job is queued as
            // for a real user, so the time taken does not give the name away; gateway_auth_step
            // then refuses by user_known.
            const policy_htpasswd_entry_t *against = e ? e : policy_htpasswd_decoy(a->basic);
            // A cheap hash is computed right here. A slow one would hold up the other connections
            // of this worker, so it goes to the checkers' threads.
            if (!against->slow) {
                const bool ok = e != nullptr && policy_password_matches(against->hash, pass);
                OPENSSL_cleanse(plain, sizeof plain);
                if (!ok) {
                    answer_401(call, &w0, answer, GATEWAY_AUTH_BASIC_WRONG);
                    return GATEWAY_AUTH_ANSWERED;
                }
                policy_credentials_remember(&key, now);
                tally(GATEWAY_AUTH_BASIC_OK);
            } else {
                // The job gets the key to remember on success, or null for the decoy, whose
                // success must not be remembered. The submit has to come before the wipe, since
                // pass points into plain.
                job = policy_verify_submit(against->hash, pass, e ? &key : nullptr);
                OPENSSL_cleanse(plain, sizeof plain);
                if (job == nullptr) {
                    answer_503(call, r->keep, r->head_only, answer, GATEWAY_AUTH_BASIC_BUSY);
                    return GATEWAY_AUTH_ANSWERED;
                }
            }
        }
        // For the remembered password, the one path that arrives here with plain still filled.
        OPENSSL_cleanse(plain, sizeof plain);
    }
    // The forward check: a cached answer, or the service asked.
    policy_credentials_t ck{};
    bool keyed = false;
    if (a->service && a->cache) {
        keyed = cache_key_of(a, r->fields, &ck);
        size_t n = 0;
        // With a password job under way the cache is not asked yet, as a hit would let the request
        // pass before the password is known. gateway_auth_step looks again once the job is done.
        if (keyed && !job && cache_find(a, &ck, now, t_lines, &n)) {
            tally(GATEWAY_AUTH_FORWARD_CACHED);
            *lines = std::string_view(t_lines, n);
            return GATEWAY_AUTH_PASS;
        }
    }
    // Basic authentication alone, and already passed: no record is needed.
    if (!job && !a->service) return GATEWAY_AUTH_PASS;
    // Allocated without zeroing, so each field must be set before it is read. Those not set below
    // follow later: cap in forward_start, deadline in forward_go.
    gateway_auth_wait_t *w = new (std::nothrow) gateway_auth_wait_t;
    if (w != nullptr) {
        w->auth = a;
        w->keep = r->keep;
        w->head_only = r->head_only;
        w->job = job;
        w->user_known = user_known;
        w->job_deadline = now + kVerifyWaitMs;
        w->x = nullptr;
        w->keyed = keyed;
        w->cache_key = ck;
        w->lines_len = 0;
    }
    // The exchange is prepared even while a password job runs, because the request's fields and
    // the client's data are at hand only in this call.
    if (w == nullptr || (a->service && !forward_start(call, r, w, client))) {
        // With a record, gateway_auth_end releases the job and the exchange together; without one
        // the job has no other owner and is released by itself.
        if (w) gateway_auth_end(w);
        else policy_verify_release(job);
        answer_503(call, r->keep, r->head_only, answer, GATEWAY_AUTH_FORWARD_FAILED);
        return GATEWAY_AUTH_ANSWERED;
    }
    if (job) {
        *wait = io_wait_t{};
        wait->fd = policy_verify_fd(job);
        wait->events = EPOLLIN;
        wait->deadline = w->job_deadline;
        wait->backend = true;
        // Set for this first wait alone; the later waits on the same descriptor in
        // gateway_auth_step leave it unset.
        wait->fd_new = true;
        *out = w;
        return GATEWAY_AUTH_WAIT;
    }
    const int g = forward_go(call, w, now, answer, wait, lines);
    if (g == GATEWAY_AUTH_WAIT) {
        *out = w;
        return g;
    }
    if (g == GATEWAY_AUTH_PASS) {
        // The lines lie in w, which is freed just below, so they move to the thread's buffer of
        // the same size and the view is set anew.
        if (!lines->empty()) std::memcpy(t_lines, lines->data(), lines->size());
        *lines = std::string_view(t_lines, lines->size());
    }
    gateway_auth_end(w);
    return g;
}

int gateway_auth_step(const engine_call_t *call, gateway_auth_wait_t *w, uint32_t events,
                      int64_t now, engine_answer_t *answer, io_wait_t *wait,
                      std::string_view *lines) {
    *lines = {};
    if (w->job) {
        const int res = policy_verify_result(w->job);
        // Negative means the job is not finished. A wake-up without a result waits again, with the
        // same deadline as before.
        if (res < 0) {
            // Gives up only on a wake-up without events after the deadline; when the descriptor
            // reports something, the job gets another look.
            if (events == 0 && now >= w->job_deadline) {
                policy_verify_release(w->job);
                w->job = nullptr;
                answer_503(call, w->keep, w->head_only, answer, GATEWAY_AUTH_BASIC_BUSY);
                return GATEWAY_AUTH_ANSWERED;
            }
            *wait = io_wait_t{};
            wait->fd = policy_verify_fd(w->job);
            wait->events = EPOLLIN;
            wait->deadline = w->job_deadline;
            wait->backend = true;
            return GATEWAY_AUTH_WAIT;
        }
        policy_verify_release(w->job);
        w->job = nullptr;
        // 1 is a match. user_known is tested as well because a password could happen to match the
        // decoy.
        if (res != 1 || !w->user_known) {
            answer_401(call, w, answer, GATEWAY_AUTH_BASIC_WRONG);
            return GATEWAY_AUTH_ANSWERED;
        }
        tally(GATEWAY_AUTH_BASIC_OK);
        if (!w->x) return GATEWAY_AUTH_PASS;
        if (w->keyed) {
            size_t n = 0;
            // Another request with the same key may have filled the cache during the password
            // check. The held exchange is then not released, and gateway_auth_end frees it without
            // the service having been asked.
            if (cache_find(w->auth, &w->cache_key, now, w->lines, &n)) {
                tally(GATEWAY_AUTH_FORWARD_CACHED);
                *lines = std::string_view(w->lines, n);
                return GATEWAY_AUTH_PASS;
            }
        }
        return forward_go(call, w, now, answer, wait, lines);
    }
    if (!w->x) return GATEWAY_AUTH_PASS;
    // Out of time: an empty result marked as timed out goes to forward_done, which frees the
    // exchange and answers 503.
    if (events == 0 && now >= w->deadline) {
        proxy_result_t res{};
        res.timed_out = true;
        return forward_done(call, w, res, now, answer, lines);
    }
    proxy_exchange_wait_t xw{};
    proxy_result_t res{};
    const int r = proxy_exchange_step(w->x, events, now, &xw, &res);
    if (r == -1) return forward_wait(w, xw, wait);
    return forward_done(call, w, res, now, answer, lines);
}

// Can be called at any stage, also when the client goes away in the middle: it lets go of the job
// and frees an exchange still running. The gateway_auth_t that w->auth points to belongs to the
// configuration and is left alone.
void gateway_auth_end(gateway_auth_wait_t *w) {
    if (w == nullptr) return;
    policy_verify_release(w->job);
    if (w->x) proxy_exchange_free(w->x);
    delete w;
}
