// Reverse proxy: configuration, selection and health, the pool, the answer
// framing and the relay against in-test backends on 127.0.0.1, plain and
// behind a TLS front.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/log.h"
#include "http/http.h"
#include "proxy/proxy.h"
#include "proxy/proxy_internal.h"
#include "test_backend.h"
#include "test_tls.h"

using namespace tarvel_test;

namespace {

// ---- helpers ----

int open_fd_count() {
    // Counts this process's descriptors by listing /proc/self/fd, so it needs Linux. Tests take
    // the count before and after a scope and compare. The number covers the entire process: a
    // socket that another thread opens or closes between the two readings would disturb the
    // comparison. -1 reports that the directory could not be opened.
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (dirent *e = readdir(d)) {
        // Leaves out "." and ".."; the entries that stand for descriptors are plain numbers.
        if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n - 1;  // the directory's own descriptor
}

// F_GETFD fails on a number that is not open and changes nothing on one that is, so the probe does
// not touch the connection. It tells that some descriptor has this number, not which: a number
// freed and taken again by another thread reads as open.
bool fd_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// Polls pred every few milliseconds for at most timeout_ms.
bool wait_until(const std::function<bool()> &pred, int timeout_ms = 5000) {
    // The wait is counted in sleeps, not read from a clock: 5000 means up to 1000 rounds of 5 ms,
    // and slow predicates or late wake-ups stretch it further.
    for (int waited = 0; waited < timeout_ms; waited += 5) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A last look after the final sleep, so that a condition which came true during it still
    // counts. With timeout_ms of 0 this is the sole check.
    return pred();
}

// Pairs proxy_init with proxy_config_destroy. The destroyed flag lets a test destroy the config
// early and look at descriptors afterwards without the destructor doing it again. destroy() leaves
// the struct's memory in place until the holder goes, which is why pool slots can still be read
// after it.
struct ConfigHolder {
    ConfigHolder() : cfg(std::make_unique<proxy_config_t>()) { proxy_init(cfg.get()); }
    ~ConfigHolder() {
        if (!destroyed) proxy_config_destroy(cfg.get());
    }
    void destroy() {
        proxy_config_destroy(cfg.get());
        destroyed = true;
    }
    proxy_config_t *operator->() { return cfg.get(); }
    proxy_config_t *get() { return cfg.get(); }
    std::unique_ptr<proxy_config_t> cfg;
    bool destroyed = false;
};

// The struct comes from new in make_req, so it still needs its own delete after http_request_free
// has dealt with its contents. The order matters: the contents are reached through the struct.
struct ReqDeleter {
    void operator()(http_request_t *r) const {
        http_request_free(r);
        delete r;
    }
};
using Req = std::unique_ptr<http_request_t, ReqDeleter>;

Req make_req(http_method_t method, const std::string &path, bool keep_alive = true,
             const std::string &body = "", const std::string &content_type = "") {
    // Builds a request as if it had been parsed. A missing body is expressed as content_length -1
    // with a null body, not as a length of 0. Path and content type are cut silently by snprintf
    // if they outgrow their fields, so a test with a long target depends on r->path having room
    // for it.
    Req r(new http_request_t{});
    r->method = method;
    snprintf(r->path, sizeof r->path, "%s", path.c_str());
    snprintf(r->version, sizeof r->version, "HTTP/1.1");
    r->content_length = body.empty() ? -1 : static_cast<int64_t>(body.size());
    r->keep_alive = keep_alive;
    snprintf(r->content_type, sizeof r->content_type, "%s", content_type.c_str());
    if (!body.empty()) {
        // The body comes from malloc, not new, because C code takes it over: http_request_free, or
        // an exchange that moves it out and leaves req->body null. The extra byte holds a
        // terminator that body_len does not count.
        r->body = static_cast<char *>(malloc(body.size() + 1));
        memcpy(r->body, body.data(), body.size());
        r->body[body.size()] = '\0';
        r->body_len = body.size();
    }
    return r;
}

// The address is a label: the clients are socket pairs, so nothing is sent to it. The relay tests
// look for it in X-Forwarded-For, and the port stays 0.
sockaddr_in client_v4() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.7", &a.sin_addr);
    return a;
}

// The settings every relay driver of this file passes.
proxy_settings_t g_settings = PROXY_SETTINGS_DEFAULT;

// Replaces the global settings for a scope. The destructor goes back to the defaults, not to the
// previous value, so two guards must not be nested: the inner one would end the outer one's
// settings too. Relay threads read g_settings without a lock, so a guard has to be in place before
// they start and outlive them.
struct SettingsGuard {
    explicit SettingsGuard(proxy_settings_t s) { g_settings = s; }
    ~SettingsGuard() { g_settings = PROXY_SETTINGS_DEFAULT; }
};

// Changes the two time-outs, in milliseconds. The third field, the number of idle backend
// connections a thread keeps, stays at its default.
struct TimeoutGuard : SettingsGuard {
    TimeoutGuard(int connect_ms, int io_ms)
        : SettingsGuard({connect_ms, io_ms, PROXY_KEEPALIVE_DEFAULT, 0}) {}
};

// Closes the calling thread's kept backend connections, so none outlives
// its test.
struct IdleGuard {
    // Kept connections belong to the thread that made them, so the guard works for the thread it
    // is destroyed on. A worker thread that relays needs a guard of its own.
    ~IdleGuard() { proxy_exchange_drop_idle(); }
};

bool read_exact(int fd, std::string *out, size_t n, int timeout_ms = 5000) {
    char buf[65536];
    // Reads until *out holds n bytes in total, so bytes already in it count towards n. timeout_ms
    // bounds each wait for more data, not the whole read. A time-out, an error and the end of the
    // stream all give false, with what has arrived so far left in *out.
    while (out->size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        // Asks for no more than is still missing, so that bytes of a following request on the same
        // connection stay in the socket for the next read_head.
        size_t want = std::min(sizeof buf, n - out->size());
        ssize_t r = recv(fd, buf, want, 0);
        if (r <= 0) return false;
        out->append(buf, static_cast<size_t>(r));
    }
    return true;
}

size_t content_length_of(const std::string &head) {
    // Searches a lower-cased copy, because header names are case-insensitive. The line break in
    // front of the name keeps names that merely end in it, such as X-Content-Length, from
    // matching.
    std::string lower = head;
    for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    // 17 is the length of the searched text: 2 for the line break, 14 for the name, 1 for the
    // colon. strtoul skips the blank that follows and stops at the CR. A missing header gave 0
    // above, the same as an empty body.
    return static_cast<size_t>(strtoul(lower.c_str() + at + 17, nullptr, 10));
}

// An HTTP backend that reads requests one after another on each connection
// and lets the test script the answer. The responder returns false to close.
class HttpBackend {
   public:
    // One request as it came off the wire. The head includes its closing blank line; the body is
    // as long as the Content-Length said, and empty without one.
    struct Seen {
        std::string head;
        std::string body;
    };
    // conn: 0-based connection number; index: request number on that connection.
    using Responder = std::function<bool(int fd, const Seen &req, int conn, int index)>;

    // Members are initialised in the order of their declaration, not of this list, so server_ is
    // built after respond_, the counter, the mutex and the list. That matters because serve() uses
    // all of them and may be called as soon as the server runs.
    explicit HttpBackend(Responder respond)
        : respond_(std::move(respond)), server_([this](int fd) { serve(fd); }) {}

    // Answers every request with the same text, keeping the connection.
    static Responder fixed(std::string answer, bool keep = true) {
        // The answer is captured by value, since the responder lives on after the call that made
        // it. A write that fails ends the connection even when keep is true.
        return [answer, keep](int fd, const Seen &, int, int) {
            return write_all(fd, answer) && keep;
        };
    }

    uint16_t port() const { return server_.port(); }
    int accepts() const { return server_.accepts(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
    // The same server behind a TLS front (made on first use; the options
    // count then).
    std::string https_url(bool notify = true, int slow_read_us = 0) {
        // The front is given the plain server's port, so requests that come in over TLS reach the
        // same responder and land in the same seen_ list. A later call with other options gets the
        // front already made, so a test that wants special options must use a fresh backend and
        // ask for them first.
        if (!front_)
            front_ = std::make_unique<TlsFront>(local_leaf(), port(), notify, slow_read_us);
        return "https://localhost:" + std::to_string(front_->port());
    }
    TlsFront *front() { return front_.get(); }
    std::vector<Seen> seen() {
        // Hands out a copy taken under the lock, because connections being served at the same time
        // append to the list.
        std::lock_guard<std::mutex> lock(mu_);
        return seen_;
    }
    size_t requests() {
        std::lock_guard<std::mutex> lock(mu_);
        return seen_.size();
    }
    void stop() {
        // The front talks to the server, so it is stopped first, the same order as in destruction.
        if (front_) front_->stop();
        server_.stop();
    }

   private:
    void serve(int fd) {
        // Numbers connections from 0 in the order in which serving them begins. Responders use it
        // to treat the first connection apart from later ones.
        const int conn = conns_.fetch_add(1);
        for (int index = 0;; ++index) {
            Seen s;
            // An empty head means that no further request came on this connection, which is how a
            // kept connection ends.
            s.head = read_head(fd, 10000);
            if (s.head.empty()) break;
            size_t len = content_length_of(s.head);
            if (len > 0 && !read_exact(fd, &s.body, len)) break;
            {
                // Recorded before the responder runs, so whoever has received an answer can count
                // on finding its request in seen(). Requests that the responder drops without an
                // answer are recorded as well.
                std::lock_guard<std::mutex> lock(mu_);
                seen_.push_back(s);
            }
            if (!respond_(fd, s, conn, index)) break;
        }
        // The server closes the socket only when it stops; the peer must see
        // the close now.
        shutdown(fd, SHUT_RDWR);
    }

    Responder respond_;
    std::atomic<int> conns_{0};
    std::mutex mu_;
    std::vector<Seen> seen_;
    TestServer server_;                // stopped before the members it uses go
    std::unique_ptr<TlsFront> front_;  // last: gone first, it talks to server_
};

// Framed by its length, so the relay can keep both connections after it. In that case the client
// gets the text unchanged, and tests compare it byte for byte.
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
// Compressed, then chunked: the chunks frame it.
constexpr char kGzipChunkedText[] =
    "HTTP/1.1 200 OK\r\nContent-Encoding: x\r\nTransfer-Encoding: gzip\r\n"
    "Transfer-Encoding: chunked\r\n\r\n6\r\n\x1f\x8b\x08\0\0\xff\r\n0\r\n\r\n";
// The text has NUL bytes in it, so its length must be given: building the string from the pointer
// alone would stop at the first one. The -1 drops the array's own terminator.
const std::string kGzipChunked(kGzipChunkedText, sizeof kGzipChunkedText - 1);

// ret is what the relay returned: 1 for an answer after which the client's connection stays, 0
// when that connection must end or no whole answer was relayed, -1 while an exchange still waits.
// A run that could not be set up or did not finish therefore also shows as -1.
struct Exchange {
    int ret = -1;
    proxy_result_t result{};
    std::string answer;   // what the client received
    int backend_fd = -1;  // the last backend connection an exchange waited on
};

// Runs one proxy_forward on a fresh client connection (a socket pair) and
// collects what the client received until the proxy side is closed.
Exchange forward(proxy_rule_t *rule, const http_request_t *req) {
    Exchange ex;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return ex;
    // Drains the client end while the relay runs on this thread. Without it, an answer larger than
    // the socket buffers would leave the relay waiting for room that nobody makes.
    std::thread reader([&] { ex.answer = read_all(sv[1], 20000); });
    sockaddr_in addr = client_v4();
    ex.ret = proxy_forward_with(&g_settings, sv[0], req, rule, reinterpret_cast<sockaddr *>(&addr),
                                &ex.result);
    // This close is what ends the reader's loop, so it has to come before the join. After the join
    // ex.answer is complete and no longer shared, and the far end can go.
    close(sv[0]);
    reader.join();
    close(sv[1]);
    return ex;
}

// One answer relayed whole on the first attempt by the given backend.
void expect_whole_answer(const Exchange &ex, int ret, const std::string &answer, int status,
                         const proxy_backend_t *backend) {
    EXPECT_EQ(ex.ret, ret);
    // Compared inside EXPECT_TRUE so that a mismatch prints two sizes instead of hundreds of
    // kilobytes of body.
    EXPECT_TRUE(ex.answer == answer) << ex.answer.size() << " bytes, want " << answer.size();
    EXPECT_EQ(ex.result.status, status);
    EXPECT_EQ(ex.result.attempts, 1);
    EXPECT_TRUE(ex.result.client_written);
    // For a whole answer the two results mirror each other: ret 0 means the client's connection
    // ends with it, 1 that it stays. The byte count is that of the text the client got, head
    // included, so where the relay rewrites the head it is the rewritten length that counts.
    EXPECT_EQ(ex.result.client_close, ret == 0);
    EXPECT_EQ(ex.result.bytes, static_cast<int64_t>(answer.size()));
    EXPECT_EQ(ex.result.backend, backend);
}

proxy_backend_status_t status_of(proxy_backend_t *b) {
    // A snapshot: two calls in one expression can see different states, since the backend's
    // numbers may change in between.
    proxy_backend_status_t st{};
    proxy_backend_status(b, &st);
    return st;
}

// ---- configuration ----

TEST(ProxyConfig, ParsesBackendUrls) {
    struct Case {
        const char *url;
        const char *host;
        uint16_t port;
        const char *path;
        bool https;
    } cases[] = {
        {"http://10.0.0.5", "10.0.0.5", 80, "", false},
        {"https://backend", "backend", 443, "", true},
        {"https://backend:8443/base", "backend", 8443, "/base", true},
        {"backend:9000/app", "backend", 9000, "/app", false},
        {"http://backend:0/", "backend", 80, "/", false},
        {"http://backend:/", "backend", 80, "/", false},
        {"http://backend:abc/", "backend", 80, "/", false},
        {"https://backend:0", "backend", 443, "", true},
        {"http://backend:65536", "backend", 80, "", false},
        {"http://backend:73616", "backend", 8080, "", false},  // 65536 + 8080
        {"http://backend/x?y=1", "backend", 80, "/x?y=1", false},
        {"HTTP://backend", "HTTP", 80, "//backend", false},  // scheme is case-sensitive
        // An IPv6 literal keeps its brackets; its colons start no port.
        {"http://[::1]:9000", "[::1]", 9000, "", false},
        {"http://[::1]", "[::1]", 80, "", false},
        {"https://[2001:db8::1]/p:1", "[2001:db8::1]", 443, "/p:1", true},
        {"http://[::ffff:127.0.0.1]:81/", "[::ffff:127.0.0.1]", 81, "/", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        auto b = std::make_unique<proxy_backend_t>();
        parse_backend_url(c.url, b.get(), 0);
        EXPECT_STREQ(b->host, c.host);
        EXPECT_EQ(b->port, c.port);
        EXPECT_STREQ(b->path, c.path);
        EXPECT_EQ(b->is_https, c.https);
        // The 0 passed as pool size asks for the default, which is 4 slots.
        EXPECT_EQ(b->pool_size, 4u);
        // The backend was parsed on its own and belongs to no config, so its pool has to be
        // destroyed by hand.
        proxy_pool_destroy(b.get());
    }
    // Long parts are cut to 255 characters.
    auto b = std::make_unique<proxy_backend_t>();
    // The slash belongs to the path: of the 300 letters after it 254 are kept, 255 characters in
    // all.
    std::string url = "http://" + std::string(300, 'h') + "/" + std::string(300, 'p');
    parse_backend_url(url.c_str(), b.get(), 0);
    EXPECT_EQ(strlen(b->host), 255u);
    EXPECT_EQ(strlen(b->path), 255u);
    proxy_pool_destroy(b.get());
}

// The protocol a backend is spoken to in: its scheme's, or the route's
// proto= over it (auto needs TLS to choose; h2 on http:// is h2c).
TEST(ProxyConfig, BackendProtocols) {
    const struct {
        const char *url;
        int proto;  // -1: none given
        const char *name;
        uint16_t port;
    } cases[] = {
        {"http://b", -1, "http1", 80},
        {"https://b", -1, "http1", 443},
        {"h2c://b:50051/x", -1, "h2c", 50051},
        {"h2c://b", -1, "h2c", 80},
        {"http://b", PROXY_PROTO_H2, "h2c", 80},
        {"http://b", PROXY_PROTO_AUTO, "http1", 80},
        {"https://b", PROXY_PROTO_H2, "h2", 443},
        {"https://b", PROXY_PROTO_AUTO, "auto", 443},
        {"h2c://b", PROXY_PROTO_HTTP1, "http1", 80},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.url) + " " + std::to_string(c.proto));
        auto b = std::make_unique<proxy_backend_t>();
        parse_backend_url(c.url, b.get(), 0);
        // The override comes after the parsing, so it changes the protocol while the port stays
        // the scheme's: https with h2 is still 443. The -1 that stands for no override has to be
        // filtered out here, because the cast would turn it into 255.
        if (c.proto >= 0) proxy_set_backend_proto(b.get(), static_cast<uint8_t>(c.proto));
        EXPECT_STREQ(proxy_backend_proto_name(b.get()), c.name);
        EXPECT_EQ(b->port, c.port);
        EXPECT_STREQ(b->host, "b");
        proxy_pool_destroy(b.get());
    }
}

TEST(ProxyConfig, AddRuleAppendsRefusesAndMatches) {
    ConfigHolder cfg;
    // A null or empty prefix and an empty URL are each refused with 0 and leave no half-made rule
    // behind.
    EXPECT_EQ(proxy_add_rule(cfg.get(), nullptr, "http://a", 0, 1, nullptr), 0);
    EXPECT_EQ(proxy_add_rule(cfg.get(), "", "http://a", 0, 1, nullptr), 0);
    EXPECT_EQ(proxy_add_rule(cfg.get(), "/api", "", 0, 1, nullptr), 0);
    EXPECT_EQ(cfg->rule_count, 0u);

    healthcheck_config_t hc{};
    snprintf(hc.path, sizeof hc.path, "/ping");
    hc.enabled = true;
    // The same prefix given twice makes one rule with two backends, not two rules.
    ASSERT_EQ(proxy_add_rule(cfg.get(), "/api", "http://a:1", 0, 0, nullptr), 1);
    ASSERT_EQ(proxy_add_rule(cfg.get(), "/api", "http://b:2", 16, 3, &hc), 1);
    EXPECT_EQ(cfg->rule_count, 1u);
    // The reference is used across many later proxy_add_rule calls, so it counts on the rules
    // staying where they are while more are added.
    proxy_rule_t &api = cfg->rules[0];
    EXPECT_EQ(api.backend_count, 2u);
    EXPECT_EQ(api.backends[0].weight, 1u);  // weight 0 is stored as 1
    EXPECT_TRUE(api.backends[0].healthy);
    EXPECT_FALSE(api.backends[0].hc.enabled);
    EXPECT_EQ(api.backends[1].pool_size, 16u);
    EXPECT_TRUE(api.backends[1].hc.enabled);
    EXPECT_STREQ(api.backends[1].hc.path, "/ping");
    // Fills slots 2 to 7. The ninth backend is refused and the count stays at 8. A pool size of 17
    // is stored as 16, the upper bound; it is not an error.
    for (int i = 2; i < PROXY_MAX_BACKENDS; ++i) {
        ASSERT_EQ(proxy_add_rule(cfg.get(), "/api", "http://c", 17, 1, nullptr), 1);
    }
    EXPECT_EQ(api.backends[2].pool_size, 16u);
    EXPECT_EQ(proxy_add_rule(cfg.get(), "/api", "http://d", 0, 1, nullptr), 0);
    EXPECT_EQ(api.backend_count, 8u);

    ASSERT_EQ(proxy_add_rule(cfg.get(), "/api/admin", "http://e", 0, 1, nullptr), 1);
    ASSERT_EQ(proxy_add_rule(cfg.get(), "/static", "http://f", 0, 1, nullptr), 1);
    // Rules 0 to 2 exist, so /r3 to /r7 fill the table up to 8 and the next new prefix is refused.
    for (int i = 3; i < PROXY_MAX_RULES; ++i) {
        std::string p = "/r" + std::to_string(i);
        ASSERT_EQ(proxy_add_rule(cfg.get(), p.c_str(), "http://g", 0, 1, nullptr), 1);
    }
    EXPECT_EQ(proxy_add_rule(cfg.get(), "/ninth", "http://h", 0, 1, nullptr), 0);
    EXPECT_EQ(cfg->rule_count, 8u);

    struct Match {
        const char *path;
        int rule;  // -1 = none
    } matches[] = {
        {"/api/admin/items", 0}, {"/api", 0},   {"/apix", 0}, {"/static", 2},
        {"/staticfiles", 2},     {"/stat", -1}, {"/", -1},
    };
    // Matching is by plain prefix, in the order in which the rules were added, and the first hit
    // wins. /api/admin/items therefore gets rule 0, although rule 1 has the longer prefix, and
    // /apix matches /api, since no segment boundary is asked for.
    for (const Match &m : matches) {
        SCOPED_TRACE(m.path);
        proxy_rule_t *r = proxy_match(cfg.get(), m.path);
        EXPECT_EQ(r, m.rule < 0 ? nullptr : &cfg->rules[m.rule]);
    }
    EXPECT_EQ(proxy_match(cfg.get(), nullptr), nullptr);
    EXPECT_EQ(proxy_match(nullptr, "/api"), nullptr);
}

// ---- selection and health ----

TEST(ProxySelect, SmoothWeightedRoundRobin) {
    struct Case {
        const char *name;
        std::vector<unsigned> weights;
        std::vector<bool> healthy;
        std::vector<int> picks;
    } cases[] = {
        {"5,1,1", {5, 1, 1}, {true, true, true}, {0, 0, 1, 0, 2, 0, 0}},
        {"1,1", {1, 1}, {true, true}, {0, 1, 0, 1}},
        {"2,1", {2, 1}, {true, true}, {0, 1, 0, 0, 1, 0}},
        {"1,1,1 middle down", {1, 1, 1}, {true, false, true}, {0, 2, 0, 2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ConfigHolder cfg;
        for (unsigned w : c.weights) proxy_add_rule(cfg.get(), "/", "http://x", 1, w, nullptr);
        proxy_rule_t *rule = &cfg->rules[0];
        for (size_t i = 0; i < c.healthy.size(); ++i) rule->backends[i].healthy = c.healthy[i];
        // Each pick adds every healthy backend's weight to its score, takes the highest score, the
        // first one on a tie, and subtracts the sum of the weights from it. For 5,1,1 the scores
        // go 5,1,1 (pick 0), -2,1,1, then 3,2,2 (pick 0), -4,2,2, then 1,3,3 (pick 1), 1,-4,3, and
        // so on until all are 0 after seven picks.
        for (int want : c.picks) {
            proxy_backend_t *b = select_backend_sww(rule);
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(b - rule->backends, want);
        }
        // A full cycle returns every score to where it started; a backend
        // that is out keeps its score untouched.
        for (size_t i = 0; i < c.weights.size(); ++i)
            EXPECT_EQ(rule->backends[i].current_weight, 0);
    }

    ConfigHolder cfg;
    proxy_add_rule(cfg.get(), "/", "http://x", 1, 2, nullptr);
    proxy_add_rule(cfg.get(), "/", "http://y", 1, 1, nullptr);
    proxy_rule_t *rule = &cfg->rules[0];
    // With none healthy the normal selection gives null and moves no score. The other one ignores
    // health but uses the same scores: weights 2 and 1 give 2 and 1, backend 0 wins and pays the
    // sum of 3, which leaves -1 and 1.
    rule->backends[0].healthy = rule->backends[1].healthy = false;
    EXPECT_EQ(select_backend_sww(rule), nullptr);
    EXPECT_EQ(rule->backends[0].current_weight, 0);
    EXPECT_EQ(select_backend_sww_all(rule), &rule->backends[0]);
    EXPECT_EQ(rule->backends[0].current_weight, -1);
    EXPECT_EQ(rule->backends[1].current_weight, 1);
    EXPECT_EQ(select_backend_sww(nullptr), nullptr);
    // A rule without backends gives null from both selections, as a null rule does from the first.
    proxy_rule_t empty{};
    EXPECT_EQ(select_backend_sww(&empty), nullptr);
    EXPECT_EQ(select_backend_sww_all(&empty), nullptr);
}

TEST(ProxyHealth, Thresholds) {
    struct Case {
        const char *name;
        bool start_healthy;
        std::vector<bool> outcomes;
        bool healthy;
        int failures;
        int successes;
    } cases[] = {
        {"two failures stay", true, {false, false}, true, 2, 0},
        {"third failure falls", true, {false, false, false}, false, 3, 0},
        {"counting goes on", true, {false, false, false, false}, false, 4, 0},
        {"one success not enough", false, {true}, false, 0, 1},
        {"two successes recover", false, {true, true}, true, 0, 2},
        {"success resets failures", true, {false, true}, true, 0, 1},
        {"failure resets successes", true, {false, true, false}, true, 1, 0},
    };
    // Three failures in a row take a backend out and two successes in a row bring it back. Each
    // outcome clears the opposite counter, so failure, success, failure ends at 1 failure and 0
    // successes. The counter keeps rising past the threshold: a fourth failure reads 4.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto b = std::make_unique<proxy_backend_t>();
        parse_backend_url("http://h:1", b.get(), 1);
        b->healthy = c.start_healthy;
        // last_check has whole seconds, and the updates may cross a second boundary, so the value
        // is bracketed by two readings instead of compared with one.
        const time_t before = time(nullptr);
        for (bool ok : c.outcomes) proxy_update_health(b.get(), ok);
        const time_t after = time(nullptr);
        proxy_backend_status_t st = status_of(b.get());
        EXPECT_EQ(st.healthy, c.healthy);
        EXPECT_EQ(st.consecutive_failures, c.failures);
        EXPECT_EQ(st.consecutive_successes, c.successes);
        EXPECT_GE(st.last_check, before);
        EXPECT_LE(st.last_check, after);
        proxy_pool_destroy(b.get());
    }
}

// ---- trial requests to a backend without checks that its requests took out ----

constexpr uint32_t kHoldMs = 200;

// Which backend (index) each of n healthy picks of the relay gives.
std::string relay_picks(proxy_rule_t *rule, int n) {
    // Not a mere look: each pick moves the round-robin scores and may use up a trial that is due.
    // The result names the backends by digit, so "0111" is backend 0 once and then backend 1 three
    // times; "-" means that no backend was found.
    std::string s;
    for (int i = 0; i < n; ++i) {
        // The second argument asks for healthy backends, which here includes a trial that is due.
        // The third is a bit mask of the backends to pass over, as a request does with those it
        // already spent: 1u leaves out backend 0, 2u backend 1.
        proxy_backend_t *b = proxy_pick_skipping(rule, true, 0);
        s += b != nullptr ? static_cast<char>('0' + (b - rule->backends)) : '-';
    }
    return s;
}

void fall(proxy_backend_t *b) {
    // Three failures are the threshold. The assertion ends this helper alone; the calling test
    // carries on after a failed one.
    for (int i = 0; i < 3; ++i) proxy_update_health(b, false);
    ASSERT_FALSE(status_of(b).healthy);
}

bool trial_due(proxy_backend_t *b) {
    // next_trial_in_ms counts down to 0 when a trial is due and is -1 when none is planned, so for
    // a healthy backend this waits its full second (5 times 200 ms) and gives false. Looking at
    // the status does not hand out the trial.
    return wait_until([&] { return status_of(b).next_trial_in_ms == 0; }, 5 * kHoldMs);
}

TEST(ProxyTrial, HoldDownThenOneTrialThenBackAfterTwoSuccesses) {
    ConfigHolder cfg;
    proxy_add_rule(cfg.get(), "/", "http://a:1", 1, 1, nullptr);
    proxy_add_rule(cfg.get(), "/", "http://b:2", 1, 1, nullptr);
    proxy_rule_t *rule = &cfg->rules[0];
    proxy_backend_t *a = &rule->backends[0];
    // Backend 0 gets the short hold-down, while backend 1 keeps the default, which shows that the
    // setting is per backend.
    proxy_set_retry_after(a, kHoldMs);
    EXPECT_EQ(status_of(a).retry_after_ms, kHoldMs);
    EXPECT_EQ(status_of(a).next_trial_in_ms, -1);
    EXPECT_EQ(status_of(&rule->backends[1]).retry_after_ms, PROXY_RETRY_AFTER_MS);

    // Taken before the fall, so the time measured further down is no shorter than the real age of
    // the hold-down. If it exceeds kHoldMs, a trial could rightly have been due during the six
    // picks and the run says nothing, hence the assertion on it.
    const int64_t fell_at = clock_now_ms();
    fall(a);
    proxy_backend_status_t st = status_of(a);
    EXPECT_GT(st.next_trial_in_ms, 0);
    EXPECT_LE(st.next_trial_in_ms, kHoldMs);
    EXPECT_FALSE(st.trial_out);
    // Before the hold-down: not even one request.
    EXPECT_EQ(relay_picks(rule, 6), "111111");
    ASSERT_LT(clock_now_ms() - fell_at, kHoldMs) << "too slow to tell";

    ASSERT_TRUE(trial_due(a));
    // The selection itself never hands out trials.
    EXPECT_EQ(select_backend_sww(rule), &rule->backends[1]);
    // Passed over like any backend the request already spent.
    EXPECT_EQ(proxy_pick_skipping(rule, true, 1u), &rule->backends[1]);
    // One trial; the next waits for its outcome.
    EXPECT_EQ(relay_picks(rule, 4), "0111");
    st = status_of(a);
    EXPECT_TRUE(st.trial_out);
    // Handing out the trial starts the countdown anew, so a trial whose outcome is lost does not
    // block the backend for good.
    EXPECT_GT(st.next_trial_in_ms, 0);
    EXPECT_FALSE(st.healthy);

    // A success: the next request tries it at once, and a second one brings it back.
    proxy_update_health(a, true);
    EXPECT_FALSE(status_of(a).trial_out);
    EXPECT_EQ(relay_picks(rule, 1), "0");
    // The second success in a row reaches the threshold of two, and with the backend healthy no
    // trial is planned any more.
    proxy_update_health(a, true);
    st = status_of(a);
    EXPECT_TRUE(st.healthy);
    EXPECT_EQ(st.next_trial_in_ms, -1);
    const std::string after = relay_picks(rule, 4);
    // Equal weights give two of four picks to each backend. The order is left open, because the
    // scores left by the earlier picks decide who comes first.
    EXPECT_EQ(std::count(after.begin(), after.end(), '0'), 2) << after;
}

TEST(ProxyDrain, RelayPicksPassOverItSelectionDoesNot) {
    ConfigHolder cfg;
    proxy_add_rule(cfg.get(), "/", "http://a:1", 1, 1, nullptr);
    proxy_add_rule(cfg.get(), "/", "http://b:2", 1, 1, nullptr);
    proxy_rule_t *rule = &cfg->rules[0];
    proxy_backend_t *a = &rule->backends[0];
    ASSERT_TRUE(proxy_set_drained(a, true));
    EXPECT_TRUE(status_of(a).drained);
    EXPECT_EQ(relay_picks(rule, 4), "1111");
    EXPECT_EQ(proxy_pick_skipping(rule, false, 0), &rule->backends[1]);  // the last resort too
    // Bit 1 takes out the one backend that is not drained, so nothing is left even when health is
    // ignored.
    EXPECT_EQ(proxy_pick_skipping(rule, false, 2u), nullptr);
    // The selection's own results stay as they were.
    const proxy_backend_t *sel[2] = {select_backend_sww(rule), select_backend_sww(rule)};
    EXPECT_NE(sel[0], sel[1]);
    // Its health goes on while drained.
    fall(a);
    ASSERT_TRUE(proxy_set_drained(a, false));
    proxy_update_health(a, true);
    proxy_update_health(a, true);
    const std::string back = relay_picks(rule, 4);
    EXPECT_EQ(std::count(back.begin(), back.end(), '0'), 2) << back;
    proxy_transition_t t[PROXY_TRANSITIONS_KEPT];
    // Four entries: the drain, the fall at the third failure, the end of the drain, and the return
    // at the second success. Outcomes that change no state, such as the first two failures, leave
    // no entry.
    ASSERT_EQ(proxy_backend_transitions(a, t, PROXY_TRANSITIONS_KEPT), 4u);
    const char *causes[] = {"drained", "3 failed requests: failed", "undrained", "2 successes"};
    for (int i = 0; i < 4; i++) EXPECT_STREQ(t[i].cause, causes[i]) << i;
    // Draining does not change health, so its entry is healthy on both sides. The fall goes from
    // true to false, the return from false to true.
    EXPECT_TRUE(t[0].was_healthy && t[0].healthy);
    EXPECT_TRUE(t[1].was_healthy && !t[1].healthy);
    EXPECT_TRUE(!t[3].was_healthy && t[3].healthy);
    EXPECT_GE(t[3].at_ms, t[0].at_ms);
    // Only the newest are kept, oldest first.
    for (int i = 0; i < 10; i++) {
        proxy_set_drained(a, true);
        proxy_set_drained(a, false);
    }
    ASSERT_EQ(proxy_backend_transitions(a, t, PROXY_TRANSITIONS_KEPT), 16u);
    EXPECT_STREQ(t[0].cause, "drained");
    EXPECT_STREQ(t[15].cause, "undrained");
    // With room for three, the newest three are given: the last of them is "undrained", while the
    // oldest three kept would end in "drained".
    ASSERT_EQ(proxy_backend_transitions(a, t, 3), 3u);
    EXPECT_STREQ(t[2].cause, "undrained");
}

TEST(ProxyTrial, FailureOrNoOutcomeWaitsAnotherHoldDown) {
    for (bool outcome : {true, false}) {
        SCOPED_TRACE(outcome ? "the trial fails" : "the trial's outcome never comes");
        ConfigHolder cfg;
        proxy_add_rule(cfg.get(), "/", "http://a:1", 1, 1, nullptr);
        proxy_add_rule(cfg.get(), "/", "http://b:2", 1, 1, nullptr);
        proxy_rule_t *rule = &cfg->rules[0];
        proxy_backend_t *a = &rule->backends[0];
        proxy_set_retry_after(a, kHoldMs);
        fall(a);
        ASSERT_TRUE(trial_due(a));
        ASSERT_EQ(relay_picks(rule, 1), "0");
        const int64_t out_at = clock_now_ms();
        // In the second round no outcome is reported at all, as when a request is lost on the way.
        // The failure count then stays at 3 and the trial still counts as out.
        if (outcome) proxy_update_health(a, false);
        proxy_backend_status_t st = status_of(a);
        EXPECT_FALSE(st.healthy);
        EXPECT_EQ(st.trial_out, !outcome);
        EXPECT_EQ(st.consecutive_failures, outcome ? 4 : 3);
        // More than half of the hold-down left shows that it started again when the trial went
        // out, instead of staying at 0.
        EXPECT_GT(st.next_trial_in_ms, kHoldMs / 2);
        EXPECT_EQ(relay_picks(rule, 4), "1111");
        ASSERT_LT(clock_now_ms() - out_at, kHoldMs) << "too slow to tell";
        // Then the next trial, and again only one.
        ASSERT_TRUE(trial_due(a));
        EXPECT_EQ(relay_picks(rule, 3), "011");
    }
}

TEST(ProxyTrial, BackendsWithChecksAndRulesWithoutHealthyOnes) {
    // With active checks only the checker brings a backend back.
    {
        ConfigHolder cfg;
        healthcheck_config_t hc{};
        hc.enabled = true;
        proxy_add_rule(cfg.get(), "/", "http://a:1", 1, 1, &hc);
        proxy_add_rule(cfg.get(), "/", "http://b:2", 1, 1, nullptr);
        proxy_rule_t *rule = &cfg->rules[0];
        proxy_backend_t *a = &rule->backends[0];
        // Has no effect on a backend with active checks: its hold-down reads 0 and no trial is
        // planned even after it falls.
        proxy_set_retry_after(a, kHoldMs);
        fall(a);
        proxy_backend_status_t st = status_of(a);
        EXPECT_EQ(st.next_trial_in_ms, -1);
        EXPECT_EQ(st.retry_after_ms, 0u);
        // Twice the hold-down, so a trial would be due by now if there were any.
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * kHoldMs));
        EXPECT_EQ(relay_picks(rule, 4), "1111");
        EXPECT_EQ(status_of(a).next_trial_in_ms, -1);
        // Stands in for the checker reporting two good probes, which brings the backend back by
        // the same threshold.
        proxy_update_health(a, true);
        proxy_update_health(a, true);
        EXPECT_TRUE(status_of(a).healthy);
    }
    // All out: trials that are due come first, then the rule's own last resort.
    {
        ConfigHolder cfg;
        proxy_add_rule(cfg.get(), "/", "http://a:1", 1, 1, nullptr);
        proxy_add_rule(cfg.get(), "/", "http://b:2", 1, 1, nullptr);
        proxy_rule_t *rule = &cfg->rules[0];
        for (int i = 0; i < 2; ++i) {
            proxy_set_retry_after(&rule->backends[i], kHoldMs);
            fall(&rule->backends[i]);
        }
        // While both hold-downs run, a pick that asks for healthy backends finds nothing.
        EXPECT_EQ(relay_picks(rule, 2), "--");
        ASSERT_TRUE(trial_due(&rule->backends[0]));
        ASSERT_TRUE(trial_due(&rule->backends[1]));
        // Each trial that is due goes out once, in the order of the backends, and the third pick
        // finds none.
        EXPECT_EQ(relay_picks(rule, 3), "01-");
        // Without the demand for health a backend is given even though both are out and both
        // trials are used up.
        EXPECT_NE(proxy_pick_skipping(rule, false, 0), nullptr);
    }
}

// ---- connection pool ----

class ProxyPool : public ::testing::Test {
   protected:
    // Puts one backend with four pool slots in front of a live server. The members are destroyed
    // in reverse order, so the config and its pooled connections go before the server they lead
    // to. b points into the config and must not be used after it.
    void SetUp() override {
        ASSERT_EQ(proxy_add_rule(cfg.get(), "/", server.url().c_str(), 4, 1, nullptr), 1);
        b = &cfg->rules[0].backends[0];
    }
    HttpBackend server{HttpBackend::fixed(kOk)};
    ConfigHolder cfg;
    proxy_backend_t *b = nullptr;
};

TEST_F(ProxyPool, AcquireReleaseReuse) {
    // A value that no connection has, so a refused acquire that wrote to it would show. The tls
    // pointer is likewise a mere non-null mark that must not be followed.
    int fd = -7;
    proxy_tls_t *tls = reinterpret_cast<proxy_tls_t *>(0x1);
    EXPECT_FALSE(proxy_pool_acquire(nullptr, &fd, &tls));
    EXPECT_FALSE(proxy_pool_acquire(b, nullptr, &tls));
    EXPECT_FALSE(proxy_pool_acquire(b, &fd, nullptr));
    EXPECT_EQ(fd, -7);

    tls = nullptr;
    ASSERT_TRUE(proxy_pool_acquire(b, &fd, &tls));
    EXPECT_GE(fd, 0);
    EXPECT_EQ(tls, nullptr);
    EXPECT_EQ(status_of(b).pool_idle + status_of(b).pool_in_use, 0u);  // new: not in a slot

    // The release puts a new connection into the first free slot; a slot is free when its fd is
    // -1.
    proxy_pool_release(b, fd, nullptr);  // new slot
    EXPECT_EQ(b->pool[0].fd, fd);
    EXPECT_FALSE(b->pool[0].in_use);

    int fd2 = -1;
    ASSERT_TRUE(proxy_pool_acquire(b, &fd2, &tls));
    EXPECT_EQ(fd2, fd);  // the very connection
    EXPECT_TRUE(b->pool[0].in_use);
    int fd3 = -1;
    // The one pooled connection is handed out, so this acquire has to open another, which again
    // belongs to no slot until it is released.
    ASSERT_TRUE(proxy_pool_acquire(b, &fd3, &tls));
    EXPECT_NE(fd3, fd);
    // This connection came from slot 0, so its release just clears in_use there. The one opened
    // meanwhile has no slot and takes slot 1 on its own release.
    proxy_pool_release(b, fd2, nullptr);  // in place
    EXPECT_FALSE(b->pool[0].in_use);
    EXPECT_EQ(b->pool[1].fd, -1);
    proxy_pool_release(b, fd3, nullptr);  // slot 1
    EXPECT_EQ(b->pool[1].fd, fd3);
    proxy_backend_status_t st = status_of(b);
    EXPECT_EQ(st.pool_idle, 2u);
    EXPECT_EQ(st.pool_in_use, 0u);
}

TEST_F(ProxyPool, IdleAgeLimit) {
    struct Case {
        int age_s;
        bool reused;
    } cases[] = {{30, true}, {31, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.age_s);
        int fd = -1;
        proxy_tls_t *tls = nullptr;
        ASSERT_TRUE(proxy_pool_acquire(b, &fd, &tls));
        proxy_pool_release(b, fd, nullptr);
        // Ages the connection by moving its time stamp back instead of waiting. The limit is 30
        // seconds and includes the 30th: at that age it is reused, at 31 it is closed and
        // replaced.
        b->pool[0].last_used = time(nullptr) - c.age_s;
        int again = -1;
        ASSERT_TRUE(proxy_pool_acquire(b, &again, &tls));
        if (c.reused) {
            EXPECT_EQ(again, fd);
            EXPECT_TRUE(b->pool[0].in_use);
        } else {
            EXPECT_EQ(b->pool[0].fd, -1);  // expired one closed, new one not in a slot
            EXPECT_FALSE(b->pool[0].in_use);
        }
        // Works for both outcomes: the reused connection gives up its slot, the new one has none.
        // Either way the pool is empty afterwards, which the second case starts from.
        proxy_pool_discard(b, again, nullptr);
        EXPECT_EQ(b->pool[0].fd, -1);
        EXPECT_FALSE(b->pool[0].in_use);
    }
}

TEST_F(ProxyPool, FullPoolClosesAndDestroyClosesAll) {
    ConfigHolder small;
    ASSERT_EQ(proxy_add_rule(small.get(), "/", server.url().c_str(), 1, 1, nullptr), 1);
    proxy_backend_t *one = &small->rules[0].backends[0];
    int a = -1, c = -1;
    proxy_tls_t *tls = nullptr;
    ASSERT_TRUE(proxy_pool_acquire(one, &a, &tls));
    ASSERT_TRUE(proxy_pool_acquire(one, &c, &tls));
    // Checking that a descriptor was closed needs a quiet process: the test
    // server must not take the freed number for a late accept.
    ASSERT_TRUE(wait_until([&] { return server.accepts() == 2; }));
    proxy_pool_release(one, a, nullptr);
    // The single slot holds a by now, so this release has nowhere to put c and closes it.
    proxy_pool_release(one, c, nullptr);  // pool of one is full
    EXPECT_EQ(one->pool[0].fd, a);
    EXPECT_FALSE(fd_open(c));

    // One idle and one handed out in b's pool: destroy closes both.
    int x = -1, y = -1;
    ASSERT_TRUE(proxy_pool_acquire(b, &x, &tls));
    ASSERT_TRUE(proxy_pool_acquire(b, &y, &tls));
    proxy_pool_release(b, x, nullptr);
    proxy_pool_release(b, y, nullptr);
    ASSERT_TRUE(proxy_pool_acquire(b, &x, &tls));  // slot 0 handed out
    // Two accepts for the pool of one and two for x and y. The last acquire opened nothing, since
    // it got slot 0 back.
    ASSERT_TRUE(wait_until([&] { return server.accepts() == 4; }));
    // Destroying closes the connection that is handed out as well as the idle one, so nobody may
    // use an acquired connection past this point. The slots are still readable because the holder
    // keeps the memory.
    cfg.destroy();
    EXPECT_FALSE(fd_open(x));
    EXPECT_FALSE(fd_open(y));
    for (const proxy_pool_conn_t &s : b->pool) {
        EXPECT_EQ(s.fd, -1);
        EXPECT_FALSE(s.in_use);
    }
}

// ---- answer framing ----

TEST(ProxyFraming, FramesAnswers) {
    // The one header line alone is longer than the head may be, so the error comes at
    // HTTP_ANSWER_HEAD_MAX bytes. The status line was complete before that, so the status is still
    // known as 200.
    const std::string big_head =
        "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a') + "\r\n\r\nbody";
    struct Case {
        const char *name;
        std::string stream;
        bool head_request;
        // Counted by hand. "Zero length" is 17 for the status line, 19 for the length line and 2
        // for the blank line, 38 in all. In error cases it is what was taken up to and including
        // the offending part: 17 for the bad status code, its entire line.
        size_t answer_len;  // bytes that belong to the answer
        bool done;
        bool error;
        bool close_delimited;
        bool persistent;
        int status;
    } cases[] = {
        {"content-length", kOk + "NEXT", false, kOk.size(), true, false, false, true, 200},
        {"content-length blanks", "HTTP/1.1 200 OK\r\nContent-Length:  3 \t\r\n\r\nabcX", false, 44,
         true, false, false, true, 200},
        {"zero length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, 38, true, false,
         false, true, 200},
        {"chunked ext trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
         "chunked\r\n\r\n5;x=y\r\nhello\r\nA\r\n0123456789\r\n"
         "0\r\nT: 1\r\n\r\nX",
         false, 87, true, false, false, true, 200},
        // Head lines may end in a bare LF; chunk lines and chunk data may not.
        {"bare LF head, chunks in CRLF",
         "HTTP/1.1 200 OK\nTransfer-Encoding: Chunked\n\n3\r\nabc\r\n0\r\n\r\n", false, 57, true,
         false, false, true, 200},
        {"bare LF after chunk size", "HTTP/1.1 200 OK\nTransfer-Encoding: Chunked\n\n3\nabc\r\n",
         false, 45, false, true, false, false, 200},
        {"bare LF after chunk data",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\n0\r\n\r\n", false, 53,
         false, true, false, false, 200},
        {"bare LF after trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: 1\n\r\n", false, 54, false,
         true, false, false, 200},
        {"16 hex digits",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n000000000000000a\r\n0123456789"
         "\r\n0\r\n\r\n",
         false, 82, true, false, false, true, 200},
        {"17 hex digits",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0000000000000000a\r\n", false, 63,
         false, true, false, false, 200},
        {"control byte in extension",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;a\x01\r\nx\r\n", false, 50, false,
         true, false, false, 200},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, 47,
         false, true, false, false, 200},
        {"bad chunk end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\naXY", false,
         51, false, true, false, false, 200},
        {"head request", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", true, 39, true, false,
         false, true, 200},
        {"204", "HTTP/1.1 204 No Content\r\n\r\n", false, 27, true, false, false, true, 204},
        {"304", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", false, 49, true, false,
         false, true, 304},
        {"100 then 200", "HTTP/1.1 100 Continue\r\n\r\n" + kOk, false, 25 + kOk.size(), true, false,
         false, true, 200},
        {"101 switches", "HTTP/1.1 101 Switching\r\nUpgrade: x\r\n\r\nraw", false, 41, false, false,
         true, false, 101},
        {"close-delimited", "HTTP/1.1 200 OK\r\n\r\nuntil close", false, 30, false, false, true,
         false, 200},
        {"connection close", "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 2\r\n\r\nok",
         false, 59, true, false, false, false, 200},
        {"1.0 plain", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 40, true, false,
         false, false, 200},
        {"1.0 keep-alive",
         "HTTP/1.0 200 OK\r\nConnection: x, Keep-Alive\r\nContent-Length: 2\r\n\r\nok", false, 67,
         true, false, false, true, 200},
        {"differing lengths",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", false, 57, false,
         true, false, false, 200},
        {"unreadable length", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n1x", false, 39, false,
         true, false, false, 200},
        // Found by fuzzing: a length past 64 bits overflowed while it was read.
        {"length past 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
         false, 57, false, true, false, false, 200},
        {"bad length, no body anyway", "HTTP/1.1 204 No Content\r\nContent-Length: x\r\n\r\n",
         false, 46, true, false, false, true, 204},
        {"same lengths twice",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok", false, 59, true,
         false, false, true, 200},
        {"chunked and length",
         "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         false, 71, true, false, false, false, 200},
        {"no status line", "garbage\r\n\r\nmore", false, 9, false, true, false, false, 0},
        {"not HTTP at all", "\x16\x03\x01 this is no HTTP\r\n\r\nat all\n", false, 21, false, true,
         false, false, 0},
        {"bad status code", "HTTP/1.1 2x0 OK\r\nContent-Length: 2\r\n\r\nok", false, 17, false,
         true, false, false, 0},
        {"status out of range", "HTTP/1.1 600 X\r\n\r\n", false, 16, false, true, false, false, 0},
        {"empty line first", "\r\n" + kOk, false, 2, false, true, false, false, 0},
        {"head over 64 KiB", big_head, false, HTTP_ANSWER_HEAD_MAX, false, true, false, false, 200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Whole, and one byte at a time: the result must not depend on how
        // the stream is cut.
        for (size_t step : {c.stream.size(), size_t{1}}) {
            SCOPED_TRACE(step);
            http_framing_t f;
            http_framing_init(&f, c.head_request);
            size_t used = 0;
            // Stops at the end of the answer or at an error. A feed that takes less than it was
            // given has met one of the two, and the rest, such as the NEXT after the first case,
            // belongs to whatever follows on the connection.
            for (size_t off = 0; off < c.stream.size() && !f.done && !f.error; off += step) {
                size_t n = std::min(step, c.stream.size() - off);
                size_t u = http_framing_feed(&f, c.stream.data() + off, n);
                used += u;
                if (u < n) break;
            }
            EXPECT_EQ(used, c.answer_len);
            EXPECT_EQ(f.done, c.done);
            EXPECT_EQ(f.error, c.error);
            EXPECT_EQ(f.close_delimited, c.close_delimited);
            // Whether the connection may be kept has a meaning for a finished answer, so the flag
            // is not compared for the others.
            if (c.done) {
                EXPECT_EQ(f.persistent, c.persistent);
            }
            EXPECT_EQ(f.status, c.status);
            if (c.close_delimited) {
                // For an answer without a length the close is the proper end, so the end of the
                // stream is reported as success, while the connection cannot serve again.
                EXPECT_TRUE(http_framing_eof(&f));
                EXPECT_FALSE(f.persistent);
            }
        }
    }
    // A relay holds back what belongs to a head not complete yet; completed
    // interim heads are not held.
    {
        http_framing_t f;
        http_framing_init(&f, false);
        const std::string interim = "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n";
        const std::string part = "HTTP/1.1 200 OK\r\nContent-";
        const std::string rest = "Length: 2\r\n\r\nok";
        const std::string first = interim + part;
        EXPECT_EQ(http_framing_feed(&f, first.data(), first.size()), first.size());
        EXPECT_EQ(http_framing_held(&f), part.size());
        // The 103 head is complete and not held; the 25 bytes of the cut 200 head are. These 12
        // more end at the CR of the blank line, one byte short of the end of the head, so 25 + 12
        // = 37 are held. The last feed brings that byte and the body, and nothing is held any
        // more.
        EXPECT_EQ(http_framing_feed(&f, rest.data(), 12), 12u);
        EXPECT_EQ(http_framing_held(&f), part.size() + 12);
        EXPECT_EQ(http_framing_feed(&f, rest.data() + 12, rest.size() - 12), rest.size() - 12);
        EXPECT_EQ(http_framing_held(&f), 0u);
        EXPECT_TRUE(f.done);
    }
    // Cut short: the backend closed inside the body.
    http_framing_t f;
    http_framing_init(&f, false);
    std::string cut = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";
    EXPECT_EQ(http_framing_feed(&f, cut.data(), cut.size()), cut.size());
    // Three of the ten promised bytes came, so the end of the stream is an error here and not the
    // end of the answer.
    EXPECT_FALSE(http_framing_eof(&f));
    EXPECT_TRUE(f.error);
}

// The codings of every Transfer-Encoding line form one list: a body is
// chunked exactly when chunked is its last coding, else only the close ends
// it.
TEST(ProxyFraming, LastTransferCodingDecidesTheFraming) {
    const std::string body = "5\r\nhello\r\n0\r\n\r\n";
    struct Case {
        const char *lines;  // Transfer-Encoding lines (and others) of the head
        bool chunked;
        bool persistent;
    } cases[] = {
        {"Transfer-Encoding: gzip, chunked\r\n", true, true},
        {"Transfer-Encoding: gzip,chunked,\r\n", true, true},
        {"Transfer-Encoding: \t gzip ,  CHUNKED \r\n", true, true},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", true, true},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: \r\n", true, true},
        {"Transfer-Encoding: chunked, chunked\r\n", true, true},
        {"Content-Length: 3\r\nTransfer-Encoding: gzip, chunked\r\n", true, false},
        {"Transfer-Encoding: gzip\r\n", false, false},
        {"Transfer-Encoding: chunked, gzip\r\n", false, false},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", false, false},
        {"Transfer-Encoding: chunkedx\r\n", false, false},
        {"Transfer-Encoding: \r\n", false, false},
        {"Content-Length: 3\r\nTransfer-Encoding: gzip\r\n", false, false},
    };
    // Empty list elements do not count, so a trailing comma or an empty second line leaves chunked
    // the last coding. A Content-Length next to chunked is ignored for the framing but costs the
    // connection its persistence. A name that merely starts with chunked is another coding.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines);
        const std::string head = std::string("HTTP/1.1 200 OK\r\n") + c.lines + "\r\n";
        const std::string stream = head + body + "NEXT";
        for (size_t step : {stream.size(), size_t{1}}) {
            SCOPED_TRACE(step);
            http_framing_t f;
            http_framing_init(&f, false);
            size_t used = 0;
            for (size_t off = 0; off < stream.size() && !f.done && !f.error; off += step) {
                used +=
                    http_framing_feed(&f, stream.data() + off, std::min(step, stream.size() - off));
            }
            EXPECT_FALSE(f.error);
            EXPECT_EQ(f.done, c.chunked);
            EXPECT_EQ(f.close_delimited, !c.chunked);
            // The chunked answer stops after its last chunk and leaves NEXT alone. Without chunked
            // at the end nothing marks an end, so NEXT is taken as body too, until the stream
            // ends.
            EXPECT_EQ(used, c.chunked ? head.size() + body.size() : stream.size());
            if (c.chunked) {
                EXPECT_EQ(f.persistent, c.persistent);
            } else {
                EXPECT_TRUE(http_framing_eof(&f));
            }
        }
    }
    // A HEAD answer has no body, whatever its codings say.
    http_framing_t f;
    // The true tells the framing that the request was HEAD, so the answer is done at the blank
    // line and does not wait for a first chunk.
    http_framing_init(&f, true);
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n";
    EXPECT_EQ(http_framing_feed(&f, head.data(), head.size()), head.size());
    EXPECT_TRUE(f.done);
}

// A relay may move chunk data and Content-Length bodies past the framing
// (the exchange splices them); what it accounts for with skip must leave the
// framing where feeding the same bytes would.
TEST(ProxyFraming, SkippedBodyBytesEndWhereFedOnesDo) {
    const std::string chunked =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        "a;x\r\n0123456789\r\n3\r\nabc\r\n0\r\nT: 1\r\n\r\n";
    const std::string sized = "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n0123456789ab";
    for (const std::string &stream : {chunked, sized}) {
        SCOPED_TRACE(stream);
        http_framing_t f;
        http_framing_init(&f, false);
        size_t pos = 0, skipped = 0;
        EXPECT_EQ(http_framing_body_left(&f), 0u);  // no body before the head ends
        while (pos < stream.size() && !f.done && !f.error) {
            // What is left of the current chunk's data or of the sized body. The chunk size a;x is
            // hexadecimal 10: 9 bytes are skipped and 1 is fed. The chunk of 3 has 2 skipped, the
            // body of 12 has 11.
            const uint64_t left = http_framing_body_left(&f);
            // A single remaining byte is fed rather than skipped, so the framing sees the end of
            // the data itself and moves on to what follows it.
            if (left > 1) {
                http_framing_skip(&f, left - 1);  // as the splice does: all but the last byte
                pos += left - 1;
                skipped += left - 1;
                continue;
            }
            pos += http_framing_feed(&f, stream.data() + pos, 1);
        }
        EXPECT_EQ(pos, stream.size());
        EXPECT_TRUE(f.done);
        EXPECT_FALSE(f.error);
        // Guards the test itself: if body_left kept giving 0, all bytes would be fed and the
        // comparison would prove nothing about skipping.
        EXPECT_GT(skipped, 0u);
        EXPECT_EQ(http_framing_body_left(&f), 0u);
    }
}

// ---- relay ----

TEST(ProxyRelay, SendsRewrittenHead) {
    HttpBackend plain(HttpBackend::fixed(kOk));
    HttpBackend based(HttpBackend::fixed(kOk));
    ConfigHolder cfg;
    ASSERT_EQ(proxy_add_rule(cfg.get(), "/api", plain.url().c_str(), 0, 1, nullptr), 1);
    ASSERT_EQ(proxy_add_rule(cfg.get(), "/b", (based.url() + "/base").c_str(), 0, 1, nullptr), 1);
    ASSERT_EQ(proxy_add_rule(cfg.get(), "/v1/", plain.url().c_str(), 0, 1, nullptr), 1);
    const std::string host_plain = "Host: 127.0.0.1:" + std::to_string(plain.port()) + "\r\n";

    // The rule's prefix is cut off the target and the backend's base path put in its place:
    // /b/users becomes /base/users, /apix becomes /x. The result begins with a slash in any case:
    // /api alone becomes /, and /v1/users under the prefix /v1/ becomes /users.
    struct Case {
        int rule;
        http_method_t method;
        std::string path;
        std::string body;
        std::string content_type;
        std::string request_line;
    } cases[] = {
        {0, HTTP_GET, "/api/users?id=7", "", "", "GET /users?id=7 HTTP/1.1\r\n"},
        {0, HTTP_GET, "/api", "", "", "GET / HTTP/1.1\r\n"},
        {0, HTTP_DELETE, "/apix", "", "", "DELETE /x HTTP/1.1\r\n"},
        {2, HTTP_GET, "/v1/users?a=1", "", "", "GET /users?a=1 HTTP/1.1\r\n"},
        {2, HTTP_GET, "/v1/", "", "", "GET / HTTP/1.1\r\n"},
        {1, HTTP_GET, "/b/users", "", "", "GET /base/users HTTP/1.1\r\n"},
        {1, HTTP_GET, "/b", "", "", "GET /base HTTP/1.1\r\n"},
        {0, HTTP_PUT, "/api/p", "{\"a\":1}", "application/json", "PUT /p HTTP/1.1\r\n"},
        {0, HTTP_OPTIONS, "/api/o", "", "text/plain", "OPTIONS /o HTTP/1.1\r\n"},
    };
    size_t served_plain = 0, served_based = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        Req req = make_req(c.method, c.path, true, c.body, c.content_type);
        Exchange ex = forward(&cfg->rules[c.rule], req.get());
        EXPECT_EQ(ex.ret, 1);
        EXPECT_EQ(ex.answer, kOk);
        HttpBackend &srv = c.rule == 1 ? based : plain;
        size_t &served = c.rule == 1 ? served_based : served_plain;
        // One more request at the backend of this rule, counted through the reference above. It
        // also makes sure that back() below is this request and not an earlier one.
        ASSERT_EQ(srv.requests(), ++served);
        HttpBackend::Seen s = srv.seen().back();
        // rfind with position 0 looks at the very start alone, so it reads as "begins with".
        EXPECT_EQ(s.head.rfind(c.request_line, 0), 0u) << s.head;
        if (c.rule != 1) {
            EXPECT_NE(s.head.find(host_plain), std::string::npos);
        }
        EXPECT_NE(s.head.find("X-Forwarded-For: 192.0.2.7\r\n"), std::string::npos);
        EXPECT_NE(s.head.find("X-Forwarded-Proto: http\r\n"), std::string::npos);
        EXPECT_NE(s.head.find("Connection: keep-alive\r\n"), std::string::npos);
        // The two headers are independent: the OPTIONS request has a type but no body, and so gets
        // a Content-Type without a Content-Length.
        EXPECT_EQ(s.head.find("Content-Type:") != std::string::npos, !c.content_type.empty());
        EXPECT_EQ(s.head.find("Content-Length:") != std::string::npos, !c.body.empty());
        EXPECT_EQ(s.body, c.body);
        EXPECT_EQ(s.head.substr(s.head.size() - 4), "\r\n\r\n");
    }

    // Client address forms.
    Req req = make_req(HTTP_GET, "/api/a");
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr);
    sockaddr other{};
    // Neither IPv4 nor IPv6, so there is no address to print and the header says unknown.
    other.sa_family = AF_UNIX;
    struct AddrCase {
        const sockaddr *addr;
        const char *line;
    } addrs[] = {{reinterpret_cast<sockaddr *>(&v6), "X-Forwarded-For: 2001:db8::1\r\n"},
                 {&other, "X-Forwarded-For: unknown\r\n"}};
    for (const AddrCase &c : addrs) {
        SCOPED_TRACE(c.line);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // No reader is needed on the far end here: the 40-byte answer fits into the socket buffer.
        EXPECT_EQ(proxy_forward(sv[0], req.get(), &cfg->rules[0], c.addr), 1);
        close(sv[0]);
        close(sv[1]);
        EXPECT_NE(plain.seen().back().head.find(c.line), std::string::npos);
    }

    // A 4000-character target reaches the backend whole.
    std::string tail(4000 - 5, 'q');
    Req long_req = make_req(HTTP_GET, "/b/x" + tail);
    Exchange ex = forward(&cfg->rules[1], long_req.get());
    EXPECT_EQ(ex.ret, 1);
    EXPECT_EQ(based.seen().back().head.rfind("GET /base/x" + tail + " HTTP/1.1\r\n", 0), 0u);
}

TEST(ProxyRelay, RefusesLineBreaksFromTheRequest) {
    HttpBackend srv(HttpBackend::fixed(kOk));
    ConfigHolder cfg;
    ASSERT_EQ(proxy_add_rule(cfg.get(), "/", srv.url().c_str(), 0, 1, nullptr), 1);
    struct Case {
        const char *name;
        std::string path;
        std::string content_type;
    } cases[] = {
        {"CR LF in path", "/a\r\nX-Evil: 1", ""},
        {"CR in path", "/a\rb", ""},
        {"LF in content type", "/a", "text/plain\nX-Evil: 1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Req req = make_req(HTTP_GET, c.path, true, "", c.content_type);
        Exchange ex = forward(&cfg->rules[0], req.get());
        // The request is refused before a backend is contacted: no attempt, no accept at the
        // server, and nothing written to the client, so the caller can still answer. Copied as it
        // is, the line break would start a header line of the client's own in the head sent on.
        EXPECT_EQ(ex.ret, 0);
        EXPECT_TRUE(ex.result.rejected);
        EXPECT_EQ(ex.result.attempts, 0);
        EXPECT_TRUE(ex.answer.empty());
    }
    EXPECT_EQ(srv.accepts(), 0);
}

TEST(ProxyRelay, RuleWithoutBackends) {
    // Neither an empty rule nor a null one may be followed to a backend; both give 0 like any
    // request that could not be served.
    proxy_rule_t empty{};
    Req req = make_req(HTTP_GET, "/");
    EXPECT_EQ(forward(&empty, req.get()).ret, 0);
    EXPECT_EQ(forward(nullptr, req.get()).ret, 0);
}

// ---- a client that goes away ----

TEST(ProxyClientGone, ClosedBeforeTheAnswer) {
    HttpBackend srv([](int fd, const HttpBackend::Seen &, int, int) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return write_all(fd, kOk);
    });
    ConfigHolder cfg;
    ASSERT_EQ(proxy_add_rule(cfg.get(), "/", srv.url().c_str(), 0, 1, nullptr), 1);
    proxy_backend_t *b = &cfg->rules[0].backends[0];
    Req req = make_req(HTTP_GET, "/");
    // Three rounds are as many failures as take a backend out, so if the client's leaving were
    // held against it, the backend would be down at the end.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        // The relay learns of this when it first writes the answer: the write fails, so nothing
        // counts as written and the result asks for the client's connection to be closed.
        close(sv[1]);  // the client is gone before anything arrives
        sockaddr_in addr = client_v4();
        proxy_result_t r{};
        EXPECT_EQ(proxy_forward(sv[0], req.get(), &cfg->rules[0],
                                reinterpret_cast<sockaddr *>(&addr), &r),
                  0);
        close(sv[0]);
        EXPECT_EQ(r.attempts, 1);
        EXPECT_TRUE(r.client_close);
        EXPECT_FALSE(r.client_written);
    }
    proxy_backend_status_t st = status_of(b);
    EXPECT_TRUE(st.healthy);
    EXPECT_EQ(st.consecutive_failures, 0);
    EXPECT_EQ(srv.requests(), 3u);
}

TEST(ProxyClientGone, ClosedInTheMiddleOfALargeAnswer) {
    IdleGuard idle;
    proxy_exchange_drop_idle();  // connections kept by earlier tests are not counted
    const int baseline = open_fd_count();
    {
        std::atomic<bool> backend_saw_close{false};
        // 8 MiB is far more than the socket buffers on the way can hold, so the backend is still
        // writing when the client leaves after 100000 bytes.
        const std::string body(8 << 20, 'b');
        HttpBackend srv([&](int fd, const HttpBackend::Seen &, int, int) {
            std::string head =
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
            // A write that fails here shows that the relay closed its backend connection instead
            // of reading the rest of an answer nobody wants.
            if (!write_all(fd, head) || !write_all(fd, body)) backend_saw_close = true;
            return false;
        });
        ConfigHolder cfg;
        ASSERT_EQ(proxy_add_rule(cfg.get(), "/", srv.url().c_str(), 0, 1, nullptr), 1);
        proxy_backend_t *b = &cfg->rules[0].backends[0];
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        std::thread client([&] {
            std::string got;
            read_exact(sv[1], &got, 100000);
            close(sv[1]);
        });
        Req req = make_req(HTTP_GET, "/big");
        sockaddr_in addr = client_v4();
        proxy_result_t r{};
        EXPECT_EQ(proxy_forward(sv[0], req.get(), &cfg->rules[0],
                                reinterpret_cast<sockaddr *>(&addr), &r),
                  0);
        client.join();
        close(sv[0]);
        EXPECT_EQ(r.attempts, 1);
        EXPECT_TRUE(r.client_close);
        EXPECT_TRUE(r.client_written);
        proxy_backend_status_t st = status_of(b);
        EXPECT_EQ(st.consecutive_failures, 0);
        // The backend did its part, so the attempt counts as a success. Its connection is gone all
        // the same: the unread rest of the body makes it useless for another request.
        EXPECT_EQ(st.consecutive_successes, 1);
        EXPECT_EQ(st.pool_idle + st.pool_in_use, 0u);
        srv.stop();
        EXPECT_TRUE(backend_saw_close.load());
    }
    // Taken after the inner scope has ended, so the server, the config and the client pair are all
    // closed and any surplus is a leaked descriptor.
    EXPECT_EQ(open_fd_count(), baseline);
}

// ---- client sockets and concurrency ----

TEST(ProxyRelay, NonBlockingSlowClient) {
    const std::string body(2 << 20, 'n');
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    HttpBackend srv(HttpBackend::fixed(answer));
    ConfigHolder cfg;
    ASSERT_EQ(proxy_add_rule(cfg.get(), "/", srv.url().c_str(), 0, 1, nullptr), 1);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // With the near end non-blocking, a full buffer gives EAGAIN instead of a blocked write, and
    // the blocking relay must wait for room itself rather than take it for a lost client.
    ASSERT_EQ(fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK), 0);
    std::string got;
    std::thread client([&] {
        char buf[4096];
        while (got.size() < answer.size()) {
            pollfd p{sv[1], POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) break;
            ssize_t n = recv(sv[1], buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
            // Pauses about every 256 KiB. A read adds at most 4096 bytes, so the read that crosses
            // such a mark leaves a remainder below that size and is caught; 2 MiB gives at least
            // eight pauses.
            if (got.size() % (256 << 10) < sizeof buf) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    });
    Req req = make_req(HTTP_GET, "/");
    sockaddr_in addr = client_v4();
    EXPECT_EQ(proxy_forward(sv[0], req.get(), &cfg->rules[0], reinterpret_cast<sockaddr *>(&addr)),
              1);
    client.join();
    close(sv[0]);
    close(sv[1]);
    EXPECT_EQ(got.size(), answer.size());
    EXPECT_TRUE(got == answer);
}

TEST(ProxySend, EmptyLengthSendsNothing) {
    // A length of 0 succeeds before the descriptor or the TLS object is looked at. The same
    // invalid targets fail as soon as there is one byte to send.
    EXPECT_EQ(send_all_fd(-1, nullptr, 0), 0);
    EXPECT_EQ(proxy_send_all_tls(nullptr, nullptr, 0), 0);
    EXPECT_EQ(send_all_fd(-1, "x", 1), -1);
    EXPECT_EQ(proxy_send_all_tls(nullptr, "x", 1), -1);
}

// Many request threads through one rule: every answer is the one for its own
// request, nothing is counted as a failure, and connections are reused.
TEST(ProxyConcurrency, ManyThreadsOneRule) {
    auto echo = [](int fd, const HttpBackend::Seen &s, int, int) {
        // Cuts the target out of the request line, between its first and second blank. It is the
        // rewritten one: a request for /c/3/7 comes back as /3/7, which is what substr(2) yields
        // on the client side.
        size_t sp = s.head.find(' ');
        std::string path = s.head.substr(sp + 1, s.head.find(' ', sp + 1) - sp - 1);
        return write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) +
                                 "\r\n\r\n" + path);
    };
    const int baseline = open_fd_count();
    {
        HttpBackend a(echo), b(echo);
        ConfigHolder cfg;
        ASSERT_EQ(proxy_add_rule(cfg.get(), "/c", a.url().c_str(), 4, 1, nullptr), 1);
        ASSERT_EQ(proxy_add_rule(cfg.get(), "/c", b.url().c_str(), 4, 1, nullptr), 1);
        constexpr int kThreads = 16, kRequests = 50;
        std::atomic<int> good{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kRequests; ++i) {
                    std::string path = "/c/" + std::to_string(t) + "/" + std::to_string(i);
                    Req req = make_req(HTTP_GET, path);
                    Exchange ex = forward(&cfg->rules[0], req.get());
                    std::string want = path.substr(2);
                    // Compares the end of the answer, since the head stands in front of it. The
                    // size check comes first because the subtraction would wrap around on an
                    // answer shorter than the path.
                    if (ex.ret == 1 && ex.answer.size() >= want.size() &&
                        ex.answer.compare(ex.answer.size() - want.size(), want.size(), want) == 0) {
                        good.fetch_add(1);
                    }
                }
            });
        }
        for (auto &th : threads) th.join();
        EXPECT_EQ(good.load(), kThreads * kRequests);
        // An exact sum: a request that was sent twice would raise it, even if its client got the
        // right answer.
        EXPECT_EQ(a.requests() + b.requests(), static_cast<size_t>(kThreads * kRequests));
        EXPECT_GT(a.requests(), 0u);
        EXPECT_GT(b.requests(), 0u);
        for (int i = 0; i < 2; ++i) {
            proxy_backend_status_t st = status_of(&cfg->rules[0].backends[i]);
            EXPECT_TRUE(st.healthy);
            EXPECT_EQ(st.consecutive_failures, 0);
            EXPECT_EQ(st.pool_in_use, 0u);
        }
        // Fewer connections than requests can only come from reuse.
        EXPECT_LT(a.accepts() + b.accepts(), kThreads * kRequests);  // kept connections served
        cfg.destroy();
    }
    EXPECT_EQ(open_fd_count(), baseline);
}

// ---- the event-driven relay ----

// Runs one exchange per request on this thread at once, the way an event
// loop would: poll for what each waits for, step the ready ones. Each client
// is a socket pair whose far end a thread reads until the near end closes.
// slow_client reads slowly to fill the near end.
std::vector<Exchange> forward_many(proxy_rule_t *rule, const std::vector<http_request_t *> &reqs,
                                   bool slow_client = false) {
    // The vectors get their full size before any thread starts, because the readers hold
    // references into out and far; growing them later would move the elements away.
    const size_t n = reqs.size();
    std::vector<Exchange> out(n);
    std::vector<int> near(n, -1), far(n, -1);
    std::vector<std::thread> readers;
    for (size_t i = 0; i < n; ++i) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return out;
        // An exchange must not block its thread, so its client socket has to be non-blocking.
        fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
        near[i] = sv[0];
        far[i] = sv[1];
        readers.emplace_back([&, i] {
            if (!slow_client) {
                out[i].answer = read_all(far[i], 20000);
                return;
            }
            char buf[4096];
            for (;;) {
                pollfd p{far[i], POLLIN, 0};
                if (poll(&p, 1, 5000) <= 0) break;
                ssize_t r = recv(far[i], buf, sizeof buf, 0);
                if (r <= 0) break;
                out[i].answer.append(buf, static_cast<size_t>(r));
                if (out[i].answer.size() % (256 << 10) < sizeof buf)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    std::vector<proxy_exchange_t *> xs(n, nullptr);
    std::vector<proxy_exchange_wait_t> waits(n);
    sockaddr_in addr = client_v4();
    size_t open = 0;
    for (size_t i = 0; i < n; ++i) {
        xs[i] = proxy_exchange_new();
        // -1 means the exchange is still under way, and waits[i] then says which descriptor,
        // events and deadline it needs. It may also finish right here, in which case it is not
        // counted as open.
        out[i].ret = proxy_exchange_start(xs[i], &g_settings, near[i], reqs[i], nullptr, rule,
                                          reinterpret_cast<sockaddr *>(&addr), clock_now_ms(),
                                          &waits[i], &out[i].result);
        if (out[i].ret == -1) ++open;
        // Remembers the backend's descriptor so that a test can watch the connection after the
        // exchange has ended and left it among the kept ones.
        if (out[i].ret == -1 && waits[i].backend) out[i].backend_fd = waits[i].fd;
    }
    // The round limit keeps an exchange that makes no progress from hanging the test; it then
    // keeps its -1, which fails the caller's expectation.
    for (int rounds = 0; open > 0 && rounds < 100000; ++rounds) {
        std::vector<pollfd> fds;
        std::vector<size_t> which;
        int64_t soonest = INT64_MAX;
        for (size_t i = 0; i < n; ++i) {
            if (out[i].ret != -1) continue;
            fds.push_back(pollfd{waits[i].fd, static_cast<short>(waits[i].events), 0});
            // The poll list holds the open exchanges alone, so its positions drift from the
            // exchange numbers as some finish; this maps them back.
            which.push_back(i);
            soonest = std::min(soonest, waits[i].deadline);
        }
        // Sleeps until the nearest deadline. The clamp turns one already past into 0 and caps far
        // ones at 20 s; the extra millisecond lets the wait end after the deadline rather than
        // just before it.
        const int64_t left = std::clamp<int64_t>(soonest - clock_now_ms(), 0, 20000);
        poll(fds.data(), fds.size(), static_cast<int>(left) + 1);
        // Steps every exchange that was polled, also those without events: a step with 0 events is
        // how an exchange gets to notice that its deadline has passed.
        for (size_t k = 0; k < fds.size(); ++k) {
            const size_t i = which[k];
            out[i].ret = proxy_exchange_step(xs[i], static_cast<uint32_t>(fds[k].revents),
                                             clock_now_ms(), &waits[i], &out[i].result);
            if (out[i].ret != -1) --open;
            if (out[i].ret == -1 && waits[i].backend) out[i].backend_fd = waits[i].fd;
        }
    }
    for (size_t i = 0; i < n; ++i) {
        proxy_exchange_free(xs[i]);
        // Closing the near ends lets the readers finish, so it has to precede the join; the far
        // ends are in use by the readers until then and are closed last.
        close(near[i]);
    }
    for (auto &t : readers) t.join();
    for (size_t i = 0; i < n; ++i) close(far[i]);
    return out;
}

Exchange forward_async(proxy_rule_t *rule, http_request_t *req, bool slow_client = false) {
    return forward_many(rule, {req}, slow_client)[0];
}

// The engine's poller for the exchanges of this thread. It outlives single
// exchanges, because kept backend connections stay registered in it.
struct EngineEpoll {
    // The descriptor lives as long as the thread. Closing it drops the registrations in it, not
    // the connections themselves.
    int fd = epoll_create1(EPOLL_CLOEXEC);
    ~EngineEpoll() { close(fd); }
};
// One per thread, like the kept backend connections that stay registered in it between calls.
thread_local EngineEpoll t_epoll;

// Runs exchanges on this thread at once the way the engine does: a backend
// connection is registered once, edge-triggered, for every event it may
// need, and its events are handed to its exchange only while it waits on
// that connection; those that come while it waits on the client are kept,
// and the kernel is asked to report them once more (EPOLL_CTL_MOD) when it
// waits on the backend again. A wait for room at the client renews the
// client's registration. Events on kept connections are reported to the
// proxy.
std::vector<Exchange> forward_epoll_many(proxy_rule_t *rule,
                                         const std::vector<http_request_t *> &reqs) {
    // Both directions are registered at once, so the registration need not change when an exchange
    // turns from writing to reading. The price of edge triggering is that an event is told once:
    // whoever does not use it has to remember it.
    constexpr uint32_t kBackendEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    const int ep = t_epoll.fd;
    auto ctl = [ep](int fd, uint32_t events) {
        epoll_event ev{};
        ev.events = events;
        ev.data.fd = fd;
        // Adds first and falls back to modifying a descriptor that is already registered. The
        // modification does more than set the events: the kernel reports readiness that exists at
        // that moment once more, which arm below depends on.
        if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0 && errno == EEXIST)
            epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
    };
    const size_t n = reqs.size();
    std::vector<Exchange> out(n);
    std::vector<int> near(n, -1), far(n, -1);
    std::vector<std::thread> readers;
    for (size_t i = 0; i < n; ++i) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) break;
        // The flag given to socketpair holds for both ends; the client end goes back to blocking
        // for its reader thread.
        fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) & ~O_NONBLOCK);
        near[i] = sv[0];
        far[i] = sv[1];
        readers.emplace_back([&out, &far, i] { out[i].answer = read_all(far[i], 20000); });
    }
    std::vector<proxy_exchange_t *> xs(n, nullptr);
    std::vector<proxy_exchange_wait_t> waits(n);
    std::vector<uint32_t> pending(n, 0);  // backend events that came while it waited on the client
    std::unordered_map<int, size_t> owner;  // descriptor -> the exchange that waits on it
    sockaddr_in addr = client_v4();
    size_t open = 0;
    auto arm = [&](size_t i) {
        const proxy_exchange_wait_t &w = waits[i];
        owner[w.fd] = i;
        if (!w.backend) {
            // Renewed on every wait for the client: the socket may have become writable since the
            // last event, and without the renewal that edge would not be told again.
            ctl(w.fd, EPOLLOUT | EPOLLET);
            return;
        }
        // The exchange has moved to another connection, for instance after a failed attempt, so
        // events remembered for the old one say nothing about it.
        if (w.fd != out[i].backend_fd) pending[i] = 0;
        out[i].backend_fd = w.fd;
        // A new connection is not registered yet. A known one is left alone unless events came
        // while the exchange waited on the client; those are then asked for again instead of being
        // handed over late.
        if (w.fd_new || pending[i] != 0) ctl(w.fd, kBackendEvents);
        pending[i] = 0;
    };
    // To be called after each start or step. It either arms the next wait or takes the finished
    // exchange out of the count and its client socket out of the poller, which must happen while
    // that descriptor is still open.
    auto settle = [&](size_t i) {
        if (out[i].ret == -1) {
            arm(i);
        } else {
            --open;
            epoll_ctl(ep, EPOLL_CTL_DEL, near[i], nullptr);
        }
    };
    for (size_t i = 0; i < n && near[i] >= 0; ++i) {
        xs[i] = proxy_exchange_new();
        // Counted before the start's result is known, because settle takes off one for an exchange
        // that finishes at once.
        ++open;
        out[i].ret = proxy_exchange_start(xs[i], &g_settings, near[i], reqs[i], nullptr, rule,
                                          reinterpret_cast<sockaddr *>(&addr), clock_now_ms(),
                                          &waits[i], &out[i].result);
        settle(i);
    }
    std::vector<uint32_t> got(n, 0);
    for (int rounds = 0; open > 0 && rounds < 1000000; ++rounds) {
        int64_t soonest = INT64_MAX;
        for (size_t i = 0; i < n; ++i) {
            if (out[i].ret == -1) soonest = std::min(soonest, waits[i].deadline);
        }
        const int64_t left = std::clamp<int64_t>(soonest - clock_now_ms(), 0, 20000);
        epoll_event evs[64];
        const int k = epoll_wait(ep, evs, 64, static_cast<int>(left) + 1);
        for (int e = 0; e < k; ++e) {
            const int fd = evs[e].data.fd;
            auto it = owner.find(fd);
            // n stands for "no exchange ever waited on this descriptor in this call", as with a
            // connection kept from an earlier one.
            const size_t i = it != owner.end() ? it->second : n;
            // Three fates for an event: on the descriptor the exchange waits for, it is handed
            // over below; on its backend connection while it waits for the client, it is kept; on
            // a backend connection whose exchange is over or unknown, the proxy is told, so that
            // it looks at the connection before reusing it.
            if (i < n && out[i].ret == -1 && fd == waits[i].fd) {
                got[i] |= evs[e].events;
            } else if (i < n && out[i].ret == -1 && fd == out[i].backend_fd) {
                pending[i] |= evs[e].events;
            } else if (i == n || fd == out[i].backend_fd) {
                proxy_backend_event(fd);  // a kept connection
            }
        }
        const int64_t now = clock_now_ms();
        // The steps run after the whole batch has been sorted. A step may close or reuse
        // descriptors, which would make later events of the same batch point to the wrong
        // exchange. It also merges several events for one exchange into a single step.
        for (size_t i = 0; i < n; ++i) {
            // Skips an exchange that has neither an event nor a passed deadline; a step with 0
            // events is meant as a time-out.
            if (out[i].ret != -1 || (got[i] == 0 && now < waits[i].deadline)) continue;
            const uint32_t events = got[i];
            got[i] = 0;
            out[i].ret = proxy_exchange_step(xs[i], events,
                                             events != 0 ? now : std::max(now, waits[i].deadline),
                                             &waits[i], &out[i].result);
            settle(i);
        }
    }
    for (size_t i = 0; i < n; ++i) {
        proxy_exchange_free(xs[i]);
        if (near[i] >= 0) close(near[i]);
    }
    for (auto &t : readers) t.join();
    for (size_t i = 0; i < n; ++i) {
        if (far[i] >= 0) close(far[i]);
    }
    return out;
}

Exchange forward_epoll(proxy_rule_t *rule, http_request_t *req) {
    return forward_epoll_many(rule, {req})[0];
}

// A kept connection is reused without a look unless its poller reported an
// event on it: then bytes that belong to no request are found and the
// connection is not used.
TEST(ProxyExchange, ReportedKeptConnectionIsCheckedBeforeReuse) {
    IdleGuard idle;
    const std::string stray = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray";
    // The first connection gets one answer too many after its first request. If it were reused
    // blindly, the second request would be answered with the stray text.
    HttpBackend srv([&](int fd, const HttpBackend::Seen &, int conn, int index) {
        if (!write_all(fd, kOk)) return false;
        if (conn == 0 && index == 0) {
            // Apart from the answer, so that it is not read with it.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            write_all(fd, stray);  // an answer to nothing
        }
        return true;
    });
    ConfigHolder cfg;
    ASSERT_EQ(proxy_add_rule(cfg.get(), "/", srv.url().c_str(), 0, 1, nullptr), 1);
    Req req = make_req(HTTP_GET, "/");
    Exchange first = forward_async(&cfg->rules[0], req.get());
    ASSERT_EQ(first.ret, 1);
    ASSERT_GE(first.backend_fd, 0);
    pollfd p{first.backend_fd, POLLIN, 0};
    // Waits until the stray bytes have reached the kept connection. Reporting the event before
    // that would make the check find nothing and the connection would be reused.
    ASSERT_EQ(poll(&p, 1, 5000), 1);  // what an event loop would see
    proxy_backend_event(first.backend_fd);
    Exchange second = forward_async(&cfg->rules[0], req.get());
    EXPECT_EQ(second.ret, 1);
    EXPECT_EQ(second.answer, kOk);
    // The second accept is the connection opened in place of the one that was dropped.
    EXPECT_EQ(srv.accepts(), 2);
}

TEST(ProxyExchange, ClientThatGoesAwayOrReadsSlowly) {
    IdleGuard idle;
    proxy_exchange_drop_idle();
    const int baseline = open_fd_count();
    {
        const std::string body(4 << 20, 'n');
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        HttpBackend srv(HttpBackend::fixed(answer));
        ConfigHolder cfg;
        ASSERT_EQ(proxy_add_rule(cfg.get(), "/", srv.url().c_str(), 0, 1, nullptr), 1);
        proxy_backend_t *b = &cfg->rules[0].backends[0];
        {
            SCOPED_TRACE("slow reader gets every byte");
            Req req = make_req(HTTP_GET, "/");
            Exchange ex = forward_async(&cfg->rules[0], req.get(), true);
            EXPECT_EQ(ex.ret, 1);
            EXPECT_EQ(ex.answer.size(), answer.size());
            EXPECT_TRUE(ex.answer == answer);
        }
        {
            SCOPED_TRACE("closed before the answer");
            int sv[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
            fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
            close(sv[1]);
            Req req = make_req(HTTP_GET, "/");
            sockaddr_in addr = client_v4();
            proxy_exchange_t *x = proxy_exchange_new();
            proxy_exchange_wait_t w{};
            proxy_result_t r{};
            int ret =
                proxy_exchange_start(x, &g_settings, sv[0], req.get(), nullptr, &cfg->rules[0],
                                     reinterpret_cast<sockaddr *>(&addr), clock_now_ms(), &w, &r);
            // A single exchange driven by hand, with a bound on the steps so that it cannot spin
            // for ever.
            for (int i = 0; ret == -1 && i < 1000; ++i) {
                pollfd p{w.fd, static_cast<short>(w.events), 0};
                int n = poll(&p, 1, 5000);
                // When the poll runs out, the step gets a time 100 seconds ahead, which puts the
                // exchange past its deadline and ends it, instead of waiting for the real time to
                // pass.
                ret = proxy_exchange_step(x, n > 0 ? static_cast<uint32_t>(p.revents) : 0,
                                          clock_now_ms() + (n > 0 ? 0 : 100000), &w, &r);
            }
            proxy_exchange_free(x);
            close(sv[0]);
            EXPECT_EQ(ret, 0);
            EXPECT_EQ(r.attempts, 1);
            EXPECT_TRUE(r.client_close);
            // Either order is allowed: the client's close may be noticed before anything was
            // written or at a write. In the first case no bytes may be counted.
            EXPECT_TRUE(r.client_written || r.bytes == 0);
        }
        proxy_backend_status_t st = status_of(b);
        EXPECT_TRUE(st.healthy);
        EXPECT_EQ(st.consecutive_failures, 0);
        // Both the slow reader and the one that left count as successes for the backend, which
        // answered properly each time.
        EXPECT_EQ(st.consecutive_successes, 2);
        proxy_exchange_drop_idle();
    }
    EXPECT_EQ(open_fd_count(), baseline);
}

// Many exchanges on one thread at once, each answered with its own path; the
// thread keeps at most the configured number of idle connections.
// What a thread cannot keep goes to the shared slots, and any thread takes
// it from there.
TEST(ProxyExchange, ManyAtOnceOnOneThreadWithBoundedKeptConnections) {
    IdleGuard idle;
    proxy_exchange_drop_idle();
    auto echo = [](int fd, const HttpBackend::Seen &s, int, int) {
        size_t sp = s.head.find(' ');
        std::string path = s.head.substr(sp + 1, s.head.find(' ', sp + 1) - sp - 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // all are in flight
        return write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) +
                                 "\r\n\r\n" + path);
    };
    const int baseline = open_fd_count();
    {
        // The third field caps the idle connections this thread keeps at three, fewer than the
        // eight exchanges need, so that the surplus has to go elsewhere.
        SettingsGuard keep3({PROXY_CONNECT_TIMEOUT_MS, PROXY_IO_TIMEOUT_MS, 3, 0});
        HttpBackend srv(echo);
        ConfigHolder cfg;
        ASSERT_EQ(proxy_add_rule(cfg.get(), "/", srv.url().c_str(), 0, 1, nullptr), 1);
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            // Owns the requests; ptrs just borrows them, so this vector must live until
            // forward_many has returned.
            std::vector<Req> reqs;
            std::vector<http_request_t *> ptrs;
            for (int i = 0; i < 8; ++i) {
                char path[32];
                snprintf(path, sizeof path, "/%d-%d", round, i);
                reqs.push_back(make_req(HTTP_GET, path));
                ptrs.push_back(reqs.back().get());
            }
            std::vector<Exchange> out = forward_many(&cfg->rules[0], ptrs);
            for (int i = 0; i < 8; ++i) {
                EXPECT_EQ(out[i].ret, 1);
                char want_text[32];
                snprintf(want_text, sizeof want_text, "/%d-%d", round, i);
                const std::string want = want_text;
                EXPECT_EQ(out[i].answer.substr(out[i].answer.size() - want.size()), want);
            }
            // All eight at once need eight connections; three are kept by
            // this thread, four go to the backend's shared slots (pool 4),
            // one is closed: the next round opens one.
            EXPECT_EQ(srv.accepts(), round == 0 ? 8 : 9);
            const proxy_backend_status_t st = status_of(&cfg->rules[0].backends[0]);
            EXPECT_EQ(st.kept_idle, 3u);
            EXPECT_EQ(st.pool_idle, 4u);
        }
        proxy_exchange_drop_idle();
    }
    EXPECT_EQ(open_fd_count(), baseline);
}

// A thread that keeps nothing for itself gives its connections to the
// shared slots; another thread's request goes out on one of them.
TEST(ProxyExchange, SharedSlotsServeAnotherThread) {
    auto echo = [](int fd, const HttpBackend::Seen &, int, int) {
        return write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    };
    HttpBackend srv(echo);
    ConfigHolder cfg;
    ASSERT_EQ(proxy_add_rule(cfg.get(), "/", srv.url().c_str(), 2, 1, nullptr), 1);
    proxy_backend_t *b = &cfg->rules[0].backends[0];
    // Keeping 0 connections per thread forces the release into the shared slots. The guard stands
    // before the second thread starts, as that thread reads the same global settings.
    SettingsGuard keep_none({PROXY_CONNECT_TIMEOUT_MS, PROXY_IO_TIMEOUT_MS, 0, 0});
    Req req = make_req(HTTP_GET, "/a");
    EXPECT_EQ(forward(&cfg->rules[0], req.get()).ret, 1);
    EXPECT_EQ(status_of(b).pool_idle, 1u);
    EXPECT_EQ(status_of(b).kept_idle, 0u);
    std::thread other([&] {
        Req again = make_req(HTTP_GET, "/b");
        EXPECT_EQ(forward(&cfg->rules[0], again.get()).ret, 1);
    });
    other.join();
    // One accept for two requests from two threads proves that the second one went out on the
    // connection of the first.
    EXPECT_EQ(srv.accepts(), 1);
    EXPECT_EQ(status_of(b).pool_idle, 1u);
}

// Threads running exchanges side by side through one rule share health and
// selection state but no connections.
TEST(ProxyExchange, ThreadsSideBySide) {
    auto echo = [](int fd, const HttpBackend::Seen &s, int, int) {
        size_t sp = s.head.find(' ');
        std::string path = s.head.substr(sp + 1, s.head.find(' ', sp + 1) - sp - 1);
        return write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) +
                                 "\r\n\r\n" + path);
    };
    HttpBackend a(echo), b(echo);
    ConfigHolder cfg;
    ASSERT_EQ(proxy_add_rule(cfg.get(), "/c", a.url().c_str(), 4, 1, nullptr), 1);
    ASSERT_EQ(proxy_add_rule(cfg.get(), "/c", b.url().c_str(), 4, 1, nullptr), 1);
    constexpr int kThreads = 4, kRequests = 40;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Inside the thread, because it drops the connections of the thread it runs on; a
            // guard in the test body would not reach them.
            IdleGuard idle;
            for (int i = 0; i < kRequests; ++i) {
                std::string path = "/c/" + std::to_string(t) + "/" + std::to_string(i);
                Req req = make_req(HTTP_GET, path);
                Exchange ex = forward_async(&cfg->rules[0], req.get());
                std::string want = path.substr(2);
                if (ex.ret == 1 && ex.answer.size() >= want.size() &&
                    ex.answer.compare(ex.answer.size() - want.size(), want.size(), want) == 0)
                    good.fetch_add(1);
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(good.load(), kThreads * kRequests);
    // A thread runs one exchange at a time and so needs at most one connection to each of the two
    // backends: 2 times 4 threads is 8, against 160 requests.
    EXPECT_LE(a.accepts() + b.accepts(), 2 * kThreads);  // each thread kept its connections
    EXPECT_EQ(status_of(&cfg->rules[0].backends[0]).consecutive_failures, 0);
}

// ---- both relay paths ----

struct RelayPath {
    const char *name;
    // A plain function pointer, so that tests can also compare it to tell which driver is running.
    Exchange (*run)(proxy_rule_t *, http_request_t *);
    bool tls;  // the backends are reached over TLS (through their TLS front)
};
// Gives the driver the signature of the table. This one expects a const request, and forward_async
// below has a further parameter; its default value is not part of the function's type, so neither
// fits the pointer directly.
Exchange run_blocking(proxy_rule_t *rule, http_request_t *req) {
    return forward(rule, req);
}
Exchange run_poll(proxy_rule_t *rule, http_request_t *req) {
    return forward_async(rule, req);
}
const RelayPath kPaths[] = {
    {"blocking, http", run_blocking, false},
    {"event-driven, poll, http", run_poll, false},
    {"event-driven, edge-triggered epoll, http", forward_epoll, false},
    {"blocking, https", run_blocking, true},
    {"event-driven, poll, https", run_poll, true},
    {"event-driven, edge-triggered epoll, https", forward_epoll, true},
};

// The backend's URL for a relay path.
std::string url_of(const RelayPath &path, HttpBackend &backend) {
    // For TLS paths this makes the front with its default options, so a test that needs others has
    // to call https_url itself beforehand.
    return path.tls ? backend.https_url() : backend.url();
}

// A close that comes with the last bytes of an answer ends it at once, by
// construction rather than by timing: a close-delimited answer is complete,
// a cut one is a failure. Neither waits for the I/O time-out, which would
// count ordinary answers as backend failures.
TEST(ProxyBothPaths, CloseThatComesWithTheLastBytesEndsTheAnswer) {
    IdleGuard idle;
    // The I/O time-out of 5 s is far above what a local answer takes, so a run that waited for it
    // would show as timed_out rather than pass by luck.
    TimeoutGuard guard(1000, 5000);
    struct Case {
        const char *name;
        std::string answer;
        bool complete;
    } cases[] = {
        {"close-delimited",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + std::string(3000, 'c'), true},
        {"cut in a Content-Length body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial",
         false},
        {"cut in a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\npart", false},
    };
    // Whether the close arrives together with the last bytes or just after them varies from run to
    // run, so one try would prove little.
    constexpr int kTries = 100;
    for (const RelayPath &path : kPaths) {
        SCOPED_TRACE(path.name);
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            HttpBackend srv(HttpBackend::fixed(c.answer, false));
            ConfigHolder cfg;
            ASSERT_EQ(proxy_add_rule(cfg.get(), "/", url_of(path, srv).c_str(), 0, 1, nullptr), 1);
            for (int i = 0; i < kTries; ++i) {
                SCOPED_TRACE(i);
                Req req = make_req(HTTP_GET, "/");
                Exchange ex = path.run(&cfg->rules[0], req.get());
                ASSERT_FALSE(ex.result.timed_out);
                ASSERT_EQ(ex.ret, 0);  // only the close ended it
                ASSERT_TRUE(ex.result.client_close);
                // The client hears of the close the answer ends with.
                const std::string want =
                    c.complete ? "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: "
                                 "close\r\n\r\n" +
                                     std::string(3000, 'c')
                               : c.answer;
                ASSERT_TRUE(ex.answer == want) << ex.answer.size() << " bytes";
                ASSERT_EQ(ex.result.attempts, 1);
            }
            proxy_backend_status_t st = status_of(&cfg->rules[0].backends[0]);
            EXPECT_EQ(st.consecutive_successes, c.complete ? kTries : 0);
            EXPECT_EQ(st.consecutive_failures, c.complete ? 0 : kTries);
            // The failing backend is out after the third try. As the only one of its rule it is
            // still asked, which is why the remaining tries give the same result and the failure
            // count reaches 100.
            EXPECT_EQ(st.healthy, c.complete);
            proxy_exchange_drop_idle();
        }
    }
}

// An answer whose head cannot be framed never reaches the client: the
// attempt fails as the backend's fault, other backends are tried, and with
// none left the caller answers (502: nothing written, no time-out).
TEST(ProxyBothPaths, UnframableAnswersAreNotRelayed) {
    IdleGuard idle;
    TimeoutGuard guard(1000, 2000);
    struct Case {
        const char *name;
        std::string answer;
        bool keep;  // the backend keeps the connection open after it
    } cases[] = {
        {"not HTTP at all", "\x16\x03\x01 this is no HTTP\r\n\r\nat all\n", false},
        {"broken status line", "HTTP/1.1 2x0 OK\r\nContent-Length: 2\r\n\r\nok", true},
        {"two different lengths",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 7\r\n\r\nok-----", false},
        {"head cut by the close", "HTTP/1.1 200 OK\r\nContent-Le", false},
        {"head over 64 KiB", "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a') + "\r\n\r\nbody",
         false},
        // Dropped as hop-by-hop, its length would leave the body without an
        // end, and the next answer inside it.
        {"Connection names its length",
         "HTTP/1.1 200 OK\r\nConnection: Content-Length\r\nContent-Length: 2\r\n\r\nok" + kOk,
         true},
    };
    for (const RelayPath &path : kPaths) {
        SCOPED_TRACE(path.name);
        HttpBackend good(HttpBackend::fixed(kOk));
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            HttpBackend bad(HttpBackend::fixed(c.answer, c.keep));
            const std::string bad_url = url_of(path, bad);
            {
                ConfigHolder cfg;
                ASSERT_EQ(proxy_add_rule(cfg.get(), "/", bad_url.c_str(), 0, 1, nullptr), 1);
                Req req = make_req(HTTP_GET, "/");
                Exchange ex = path.run(&cfg->rules[0], req.get());
                EXPECT_EQ(ex.ret, 0);
                // Nothing may have been written, status and byte count are 0 and the client's
                // connection need not close: the caller is free to send an answer of its own.
                EXPECT_EQ(ex.answer, "");
                EXPECT_FALSE(ex.result.client_written);
                EXPECT_EQ(ex.result.bytes, 0);
                EXPECT_EQ(ex.result.status, 0);
                EXPECT_FALSE(ex.result.timed_out);
                EXPECT_FALSE(ex.result.client_close);
                EXPECT_EQ(ex.result.attempts, 3);  // first pick, retry, last resort
                // The three attempts all hit the same backend and each counts, which is exactly
                // the threshold.
                EXPECT_FALSE(status_of(&cfg->rules[0].backends[0]).healthy);
            }
            {
                // A new config, so the bad backend is healthy again and the scores are 0. With
                // equal weights the first pick is then backend 0, the second attempt goes to the
                // good one, and a single failure is recorded.
                ConfigHolder cfg;
                ASSERT_EQ(proxy_add_rule(cfg.get(), "/", bad_url.c_str(), 0, 1, nullptr), 1);
                ASSERT_EQ(proxy_add_rule(cfg.get(), "/", url_of(path, good).c_str(), 0, 1, nullptr),
                          1);
                Req req = make_req(HTTP_GET, "/");
                Exchange ex = path.run(&cfg->rules[0], req.get());
                EXPECT_EQ(ex.ret, 1);
                EXPECT_EQ(ex.answer, kOk);
                EXPECT_EQ(ex.result.attempts, 2);
                EXPECT_EQ(ex.result.backend, &cfg->rules[0].backends[1]);
                EXPECT_EQ(status_of(&cfg->rules[0].backends[0]).consecutive_failures, 1);
            }
            proxy_exchange_drop_idle();
        }
    }
}

// The gateway's own descriptor limit, reached on a backend connect, is no
// fault of the backend's: its health is left alone, no other backend is
// tried (it would need a descriptor too), nothing reaches the client, and
// the shortage is counted.
TEST(ProxyRelay, OwnDescriptorShortageIsNotABackendFailure) {
    IdleGuard idle;
    HttpBackend a(HttpBackend::fixed(kOk)), b(HttpBackend::fixed(kOk));
    ConfigHolder cfg;
    ASSERT_EQ(proxy_add_rule(cfg.get(), "/", a.url().c_str(), 0, 1, nullptr), 1);
    ASSERT_EQ(proxy_add_rule(cfg.get(), "/", b.url().c_str(), 0, 1, nullptr), 1);
    Req req = make_req(HTTP_GET, "/");
    int sv[2];
    // Opened before the shortage begins, because afterwards no descriptor could be had for it.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // The counter is not reset between tests, so the difference counts and not the value.
    const uint64_t before = proxy_local_failures(PROXY_LOCAL_EMFILE);
    proxy_result_t res{};
    sockaddr_in addr = client_v4();
    int ret = -1;
    {
        tarvel_test::DescriptorShortage shortage;  // the next socket() fails with EMFILE
        ASSERT_TRUE(shortage.ok());
        ret = proxy_forward_with(&g_settings, sv[0], req.get(), &cfg->rules[0],
                                 reinterpret_cast<sockaddr *>(&addr), &res);
    }
    close(sv[0]);
    EXPECT_EQ(read_all(sv[1], 1000), "");
    close(sv[1]);
    EXPECT_EQ(ret, 0);
    EXPECT_TRUE(res.local_failure);
    EXPECT_FALSE(res.timed_out);
    EXPECT_FALSE(res.client_written);
    // One attempt although the rule has a second backend that works: connecting to it would meet
    // the same shortage.
    EXPECT_EQ(res.attempts, 1);
    EXPECT_EQ(proxy_local_failures(PROXY_LOCAL_EMFILE), before + 1);
    for (size_t i = 0; i < 2; ++i) {
        const proxy_backend_status_t st = status_of(&cfg->rules[0].backends[i]);
        EXPECT_TRUE(st.healthy);
        EXPECT_EQ(st.consecutive_failures, 0);
    }
    EXPECT_EQ(a.accepts() + b.accepts(), 0);
    EXPECT_STREQ(proxy_local_failure_name(PROXY_LOCAL_EMFILE), "emfile");
    // With descriptors back, the same request is served.
    Exchange ex = forward(&cfg->rules[0], req.get());
    EXPECT_EQ(ex.ret, 1);
    EXPECT_EQ(ex.answer, kOk);
}

// A request that a backend took and then let time out is not sent to that
// backend again; others of the rule still are, the last-resort pick
// included.
TEST(ProxyBothPaths, TimedOutRequestIsNotSentToTheSameBackendAgain) {
    IdleGuard idle;
    TimeoutGuard guard(1000, 200);
    // Declared before the servers, so it outlives the responder that reads it.
    std::atomic<bool> release{false};
    HttpBackend silent([&](int fd, const HttpBackend::Seen &, int, int) {
        // Holds the request without an answer for at most 5 s (500 rounds of 10 ms). It ends
        // sooner when the relay closes the connection, which makes the socket readable, or when
        // the test is over.
        for (int i = 0; i < 500 && !release.load(); ++i) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) break;  // shut down by stop()
        }
        return false;
    });
    HttpBackend good(HttpBackend::fixed(kOk));
    struct Case {
        const char *name;
        std::vector<HttpBackend *> backends;
        // With the good backend marked unhealthy, the normal picks do not see it and the last
        // resort alone can reach it. It must pass over the silent one, which already had the
        // request.
        bool second_unhealthy;
        int ret;
        int attempts;
        size_t silent_requests;
        bool timed_out;
        std::string answer;
    } cases[] = {
        {"one silent backend", {&silent}, false, 0, 1, 1, true, ""},
        {"silent, then a good one", {&silent, &good}, false, 1, 2, 1, false, kOk},
        {"both silent", {&silent, &silent}, false, 0, 2, 2, true, ""},
        {"the good one only on the last resort", {&silent, &good}, true, 1, 2, 1, false, kOk},
    };
    for (const RelayPath &path : kPaths) {
        SCOPED_TRACE(path.name);
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            ConfigHolder cfg;
            // The "both silent" case names the same server twice. To the rule these are two
            // backends, so the request arrives there twice, once for each of them.
            for (HttpBackend *b : c.backends)
                ASSERT_EQ(proxy_add_rule(cfg.get(), "/", url_of(path, *b).c_str(), 0, 1, nullptr),
                          1);
            if (c.second_unhealthy) cfg->rules[0].backends[1].healthy = false;
            // The silent server serves all cases and paths, so the requests are counted from here.
            const size_t silent_before = silent.requests();
            Req req = make_req(HTTP_GET, "/");
            auto start = std::chrono::steady_clock::now();
            Exchange ex = path.run(&cfg->rules[0], req.get());
            auto took = std::chrono::steady_clock::now() - start;
            EXPECT_EQ(ex.ret, c.ret);
            EXPECT_EQ(ex.result.attempts, c.attempts);
            EXPECT_EQ(ex.result.timed_out, c.timed_out);
            EXPECT_EQ(ex.answer, c.answer);
            EXPECT_EQ(ex.result.client_written, !c.answer.empty());
            EXPECT_EQ(silent.requests() - silent_before, c.silent_requests);
            EXPECT_LT(took, std::chrono::seconds(4));  // bounded, not held by the backend
            // One time-out is one failure: the backend stays in the rotation.
            proxy_backend_status_t st = status_of(&cfg->rules[0].backends[0]);
            // Backend 0 is the silent one in each of the cases.
            EXPECT_EQ(st.consecutive_failures, 1);
            EXPECT_TRUE(st.healthy);
            proxy_exchange_drop_idle();
        }
    }
    // Lets a responder that is still waiting end now, so that stopping the server does not take
    // until its limit.
    release = true;
}

// Each answer kind ends the attempt when its framing says so, on a backend
// that keeps the connection open; persistent ones keep the connection for
// the next request.
TEST(ProxyBothPaths, EndsAnswerByItsFramingAndKeepsTheConnection) {
    IdleGuard idle;
    const std::string chunked =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwiki\r\n0\r\nX-T: 1\r\n\r\n";
    const std::string big =
        "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + std::string(300000, 'q');
    // Chunks larger than a read, whose ends fall inside later reads.
    std::string big_chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t len : {200000u, 1u, 70000u}) {
        char line[16];
        // Chunk sizes are written in hexadecimal: 200000 is 30d40, 1 is 1 and 70000 is 11170. The
        // tiny chunk between two large ones puts the end of one and the start of the next into the
        // same read.
        snprintf(line, sizeof line, "%zx\r\n", len);
        big_chunked += line + std::string(len, static_cast<char>('a' + len % 26)) + "\r\n";
    }
    big_chunked += "0\r\n\r\n";
    struct Case {
        const char *name;
        http_method_t method;
        std::string answer;
        bool keep_request;
        int ret;
        int status;
        // In the "answer closes" case the server leaves its side open, so the 2 shows that the
        // relay obeyed the Connection header and did not reuse the connection merely because it
        // still worked.
        int accepts_after_two;  // 1 = the second request reused the connection
        std::string client = {};  // what the client gets, when not the answer as it is
    } cases[] = {
        {"content-length", HTTP_GET, kOk, true, 1, 200, 1},
        {"larger than one read", HTTP_GET, big, true, 1, 200, 1},
        {"chunked", HTTP_GET, chunked, true, 1, 200, 1},
        {"gzip, chunked", HTTP_GET, kGzipChunked, true, 1, 200, 1},
        {"chunks larger than one read", HTTP_GET, big_chunked, true, 1, 200, 1},
        {"head", HTTP_HEAD, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", true, 1, 200, 1},
        {"204", HTTP_GET, "HTTP/1.1 204 No Content\r\n\r\n", true, 1, 204, 1},
        {"304", HTTP_GET, "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n", true, 1, 304, 1},
        {"interim", HTTP_GET, "HTTP/1.1 100 Continue\r\n\r\n" + kOk, true, 1, 200, 1},
        {"request closes", HTTP_GET, kOk, false, 0, 200, 1,
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"},
        // The backend's close is its own connection's business: the client's
        // stays, since the length frames the answer.
        {"answer closes", HTTP_GET,
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", true, 1, 200, 2,
         kOk},
        {"close-delimited", HTTP_GET, "HTTP/1.0 200 OK\r\n\r\n" + std::string(50000, 'z'), true, 0,
         200, 2, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(50000, 'z')},
    };
    for (const RelayPath &path : kPaths) {
        SCOPED_TRACE(path.name);
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            // The one answer whose end is the close itself. For all others the server stays open,
            // so an exchange that waited for a close would run into the time-out.
            const bool closes = std::string(c.name) == "close-delimited";
            HttpBackend srv(HttpBackend::fixed(c.answer, !closes));
            ConfigHolder cfg;
            const std::string url = url_of(path, srv);
            ASSERT_EQ(proxy_add_rule(cfg.get(), "/api", (url + "/base").c_str(), 0, 1, nullptr), 1);
            for (int i = 0; i < 2; ++i) {
                Req req = make_req(c.method, "/api/x?y=1", c.keep_request);
                Exchange ex = path.run(&cfg->rules[0], req.get());
                expect_whole_answer(ex, c.ret, c.client.empty() ? c.answer : c.client, c.status,
                                    &cfg->rules[0].backends[0]);
            }
            EXPECT_EQ(srv.accepts(), c.accepts_after_two);
            EXPECT_EQ(status_of(&cfg->rules[0].backends[0]).consecutive_successes, 2);
            ASSERT_EQ(srv.requests(), 2u);
            const std::string head = srv.seen()[0].head;
            // The start of the head, in this order: the rewritten target with its query, the
            // backend's host and port, and the client's address. X-Forwarded-Proto says http on
            // the TLS paths as well, as it describes the client's side and not the backend's.
            EXPECT_EQ(
                head.rfind(std::string(http_method_str(c.method)) +
                               " /base/x?y=1 HTTP/1.1\r\nHost: " + url.substr(url.find("//") + 2) +
                               "\r\nX-Forwarded-For: 192.0.2.7\r\nX-Forwarded-Proto: http\r\n",
                           0),
                0u)
                << head;
            proxy_exchange_drop_idle();
        }
    }
}

// The backend closes a kept connection while it is idle, or right after
// reading the next request on it: the request goes once more on a new
// connection and the backend is not blamed; a POST that went out on it is
// not sent again.
TEST(ProxyBothPaths, StaleKeptConnectionIsReplaced) {
    IdleGuard idle;
    struct Case {
        const char *name;
        bool read_then_close;  // else close right after the first answer
        http_method_t second;
        int ret;
        int accepts;
        size_t requests;  // that reached the backend, the first one included
    } cases[] = {{"closed while idle", false, HTTP_GET, 1, 2, 2},
                 {"closed after reading", true, HTTP_GET, 1, 2, 3},
                 {"POST on it: not resent, not blamed", true, HTTP_POST, 0, 1, 2}};
    for (const RelayPath &path : kPaths) {
        SCOPED_TRACE(path.name);
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            HttpBackend srv([&](int fd, const HttpBackend::Seen &, int conn, int index) {
                // The request has already been read and recorded when this closes the connection,
                // so it counts in requests() although no answer follows.
                if (conn == 0 && index == 1) return false;  // read the request, then close
                bool ok = write_all(fd, kOk);
                // On the first connection the idle case closes right after the answer. Later
                // connections stay open and answer normally.
                return ok && !(conn == 0 && !c.read_then_close);
            });
            ConfigHolder cfg;
            ASSERT_EQ(proxy_add_rule(cfg.get(), "/", url_of(path, srv).c_str(), 0, 1, nullptr), 1);
            Req req = make_req(HTTP_GET, "/");
            ASSERT_EQ(path.run(&cfg->rules[0], req.get()).ret, 1);
            if (!c.read_then_close) {
                ASSERT_TRUE(wait_until([&] { return srv.accepts() == 1 && srv.requests() == 1; }));
                // Without this pause the second request might go out before the close has arrived,
                // which would be the other case.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the close arrives
            }
            Req second = make_req(c.second, "/", true, c.second == HTTP_POST ? "item=1" : "");
            Exchange ex = path.run(&cfg->rules[0], second.get());
            EXPECT_EQ(ex.ret, c.ret);
            // Replacing a stale kept connection is part of the same attempt, so the count stays at
            // 1 even when the request went out twice.
            EXPECT_EQ(ex.result.attempts, 1);
            if (c.ret == 1) {
                EXPECT_EQ(ex.answer, kOk);
            }
            EXPECT_EQ(srv.accepts(), c.accepts);
            // For "closed after reading" this is 3: the first request, the second one lost on the
            // kept connection, and its repeat on the new one. The POST stops at 2, as a repeat
            // might carry out the order twice.
            EXPECT_EQ(srv.requests(), c.requests);
            proxy_backend_status_t st = status_of(&cfg->rules[0].backends[0]);
            EXPECT_EQ(st.consecutive_failures, 0);
            EXPECT_EQ(st.consecutive_successes, c.ret == 1 ? 2 : 1);
            proxy_exchange_drop_idle();
        }
    }
}

// Failover over further picks and the last resort; a POST that reached a
// backend is not sent again, one that never left is.
TEST(ProxyBothPaths, FailoverAndNoResend) {
    IdleGuard idle;
    TimeoutGuard guard(1000, 200);
    HttpBackend good(HttpBackend::fixed(kOk));
    HttpBackend drop([](int, const HttpBackend::Seen &, int, int) { return false; });
    const std::string part = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial";
    HttpBackend cut(HttpBackend::fixed(part, false));
    // In the case table a null entry stands for a backend at refused_port, since there is no
    // server object for it.
    HttpBackend *const refused = nullptr;  // a port where nothing listens
    const uint16_t refused_port = closed_port();
    struct Case {
        const char *name;
        std::vector<HttpBackend *> backends;
        bool all_unhealthy;
        http_method_t method;
        int ret;
        int attempts;
        bool timed_out;
        bool client_written;
        // One refusing backend alone is tried three times, for the first pick, the retry and the
        // last resort, so it ends at three failures and is out. Where a second backend takes over
        // after one failure, the first stays healthy.
        int first_failures;  // consecutive failures of backend 0 afterwards
        bool first_healthy;
        std::string answer;
    } cases[] = {
        {"first refuses, second serves",
         {refused, &good},
         false,
         HTTP_GET,
         1,
         2,
         false,
         true,
         1,
         true,
         kOk},
        {"one backend refusing", {refused}, false, HTTP_GET, 0, 3, false, false, 3, false, ""},
        {"all unhealthy: last resort",
         {&good, refused},
         true,
         HTTP_GET,
         1,
         1,
         false,
         true,
         0,
         false,
         kOk},
        {"dies mid-answer: no second answer",
         {&cut, &good},
         false,
         HTTP_GET,
         0,
         1,
         false,
         true,
         1,
         true,
         part},
        {"POST sent, then dropped: not resent",
         {&drop, &good},
         false,
         HTTP_POST,
         0,
         1,
         false,
         false,
         1,
         true,
         ""},
        {"POST never sent: fails over",
         {refused, &good},
         false,
         HTTP_POST,
         1,
         2,
         false,
         true,
         1,
         true,
         kOk},
    };
    for (const RelayPath &path : kPaths) {
        SCOPED_TRACE(path.name);
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            ConfigHolder cfg;
            for (HttpBackend *b : c.backends) {
                // The refusing URL follows the path's scheme, so on the TLS paths the connect
                // fails before any handshake.
                const std::string url = b != nullptr ? url_of(path, *b)
                                                     : (path.tls ? "https" : "http") +
                                                           std::string("://127.0.0.1:") +
                                                           std::to_string(refused_port);
                ASSERT_EQ(proxy_add_rule(cfg.get(), "/", url.c_str(), 0, 1, nullptr), 1);
            }
            if (c.all_unhealthy) {
                for (size_t i = 0; i < c.backends.size(); ++i)
                    cfg->rules[0].backends[i].healthy = false;
            }
            // The servers are shared by all cases and paths, so later counts are taken relative to
            // these.
            const size_t good_before = good.requests();
            const size_t drop_before = drop.requests();
            Req req = c.method == HTTP_POST ? make_req(HTTP_POST, "/order", true, "item=1")
                                            : make_req(HTTP_GET, "/");
            Exchange ex = path.run(&cfg->rules[0], req.get());
            EXPECT_EQ(ex.ret, c.ret);
            EXPECT_EQ(ex.result.attempts, c.attempts);
            EXPECT_EQ(ex.result.timed_out, c.timed_out);
            EXPECT_EQ(ex.result.client_written, c.client_written);
            EXPECT_EQ(ex.answer, c.answer);
            // The exchange owns the body from its start on, and a caller of the event-driven relay
            // cannot send the same request again. The blocking path makes no such promise here.
            // For a GET the check holds anyway, as there was no body.
            if (path.run != run_blocking) {
                EXPECT_EQ(req->body, nullptr);  // the exchange took it
            }
            proxy_backend_status_t st = status_of(&cfg->rules[0].backends[0]);
            // In the last-resort case the health was set by hand, so the state of backend 0 is not
            // that of the table.
            if (!c.all_unhealthy) {
                EXPECT_EQ(st.consecutive_failures, c.first_failures);
                EXPECT_EQ(st.healthy, c.first_healthy);
            }
            if (c.method == HTTP_POST && c.ret == 1) {
                ASSERT_EQ(good.requests(), good_before + 1);
                // After the first backend refused, the second still gets the complete body: it is
                // kept until an attempt has gone through.
                EXPECT_EQ(good.seen().back().body, "item=1");
            }
            if (c.method == HTTP_POST && c.ret == 0) {
                EXPECT_EQ(good.requests(), good_before);
                EXPECT_EQ(drop.requests(), drop_before + 1);  // it arrived once
            }
            proxy_exchange_drop_idle();
        }
    }
}

// A backend without checks that failed its requests is offered one again
// after the hold-down: a failed trial still serves the client through the
// next pick, and once the backend works, the trial and the request right
// after it bring it back.
TEST(ProxyBothPaths, TrialRequestsBringABackendBack) {
    IdleGuard idle;
    TimeoutGuard guard(1000, 1000);
    // Read by the server while the test changes it, hence atomic. While it is true the backend
    // takes a request and closes without a word.
    std::atomic<bool> sick{true};
    HttpBackend flaky([&](int fd, const HttpBackend::Seen &, int, int) {
        return !sick.load() && write_all(fd, kOk);
    });
    HttpBackend good(HttpBackend::fixed(kOk));
    for (const RelayPath &path : kPaths) {
        SCOPED_TRACE(path.name);
        sick = true;
        ConfigHolder cfg;
        ASSERT_EQ(proxy_add_rule(cfg.get(), "/", url_of(path, flaky).c_str(), 0, 1, nullptr), 1);
        ASSERT_EQ(proxy_add_rule(cfg.get(), "/", url_of(path, good).c_str(), 0, 1, nullptr), 1);
        proxy_rule_t *rule = &cfg->rules[0];
        proxy_backend_t *a = &rule->backends[0];
        proxy_backend_t *b = &rule->backends[1];
        proxy_set_retry_after(a, kHoldMs);
        auto serve = [&](const proxy_backend_t *want, int attempts) {
            Req req = make_req(HTTP_GET, "/");
            Exchange ex = path.run(rule, req.get());
            EXPECT_EQ(ex.ret, 1);
            EXPECT_EQ(ex.answer, kOk);
            EXPECT_EQ(ex.result.backend, want);
            EXPECT_EQ(ex.result.attempts, attempts);
        };
        // Requests go to both backends in turn, so several are needed until the flaky one has its
        // three failures; 12 is just the stop. The client gets the good answer throughout, because
        // each failure moves on to the other backend.
        for (int i = 0; i < 12 && status_of(a).healthy; ++i) {
            Req req = make_req(HTTP_GET, "/");
            Exchange ex = path.run(rule, req.get());
            EXPECT_EQ(ex.answer, kOk);
        }
        ASSERT_FALSE(status_of(a).healthy);

        // While sick: the trial fails, the next pick serves, the hold-down starts again.
        ASSERT_TRUE(trial_due(a));
        size_t seen = flaky.requests();
        // Two attempts: the trial at the sick backend, then the good one, which the client's
        // answer comes from.
        serve(b, 2);
        EXPECT_EQ(flaky.requests(), seen + 1);
        EXPECT_GT(status_of(a).next_trial_in_ms, 0);
        EXPECT_FALSE(status_of(a).healthy);

        sick = false;
        ASSERT_TRUE(trial_due(a));
        serve(a, 1);
        // Straight after the first success, with no hold-down in between. This second success is
        // the threshold that makes the backend healthy.
        serve(a, 1);
        EXPECT_TRUE(status_of(a).healthy);
        EXPECT_EQ(status_of(a).next_trial_in_ms, -1);
        // Both servers are shared by all paths, so connections kept on this one must not carry
        // over into the next.
        proxy_exchange_drop_idle();
    }
}

// A backend that dies in the middle of its answer: the cut answer is all the
// client gets, the attempt counts against the backend, and no other backend
// is asked. Over TLS the end may come with a close notification or as a bare
// TCP close; neither completes the answer.
TEST(ProxyBothPaths, BackendThatClosesMidAnswer) {
    IdleGuard idle;
    const std::string part = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial";
    for (const RelayPath &path : kPaths) {
        SCOPED_TRACE(path.name);
        for (bool notify : {true, false}) {
            // The kind of TLS ending means nothing on a plain connection, so the second round is
            // left out there.
            if (!path.tls && !notify) continue;
            SCOPED_TRACE(notify ? "close notification" : "TCP close only");
            HttpBackend cut(HttpBackend::fixed(part, false));
            HttpBackend good(HttpBackend::fixed(kOk));
            ConfigHolder cfg;
            // The first call decides whether the front sends a close notification, so each round
            // has its own server and passes the option here.
            const std::string url = path.tls ? cut.https_url(notify) : cut.url();
            ASSERT_EQ(proxy_add_rule(cfg.get(), "/", url.c_str(), 0, 1, nullptr), 1);
            ASSERT_EQ(proxy_add_rule(cfg.get(), "/", url_of(path, good).c_str(), 0, 1, nullptr), 1);
            Req req = make_req(HTTP_GET, "/");
            Exchange ex = path.run(&cfg->rules[0], req.get());
            EXPECT_EQ(ex.ret, 0);
            EXPECT_EQ(ex.answer, part);
            EXPECT_EQ(ex.result.attempts, 1);
            EXPECT_TRUE(ex.result.client_written);
            EXPECT_TRUE(ex.result.client_close);
            EXPECT_EQ(status_of(&cfg->rules[0].backends[0]).consecutive_failures, 1);
            EXPECT_EQ(good.accepts(), 0);
            proxy_exchange_drop_idle();
        }
    }
}

// Bodies far larger than the socket buffers, both ways: an upload to a
// backend that takes it in slowly (over TLS the writes run into want-write
// and the handshake into want-read), and a download to a client that reads
// slowly. Every byte arrives, in order.
TEST(ProxyBothPaths, LargeBodiesBothWays) {
    IdleGuard idle;
    std::string big(4 << 20, '\0');
    // The value depends on the position and shifts by one more from one 4096-byte block to the
    // next, so lost, repeated or swapped neighbouring blocks change the text.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    // Lets the backend confirm an upload with a short text instead of sending 4 MiB back. The hash
    // takes in byte after byte, so their order matters, and the size in front tells a short body
    // from a wrong one.
    auto digest = [](const std::string &s) {
        uint64_t h = 1469598103934665603ull;
        for (unsigned char ch : s) h = (h ^ ch) * 1099511628211ull;
        return std::to_string(s.size()) + ":" + std::to_string(h);
    };
    const std::string download =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big;
    for (const RelayPath &path : kPaths) {
        SCOPED_TRACE(path.name);
        HttpBackend srv([&](int fd, const HttpBackend::Seen &s, int, int) {
            if (s.head.rfind("GET", 0) == 0) return write_all(fd, download);
            const std::string d = digest(s.body);
            return write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(d.size()) +
                                     "\r\n\r\n" + d);
        });
        ConfigHolder cfg;
        // The second option slows down how the front reads, so that the upload fills the buffers.
        // It has to be given in this first call.
        const std::string url = path.tls ? srv.https_url(true, 1000) : srv.url();
        ASSERT_EQ(proxy_add_rule(cfg.get(), "/", url.c_str(), 0, 1, nullptr), 1);
        {
            SCOPED_TRACE("upload");
            Req req = make_req(HTTP_POST, "/up", true, big, "application/octet-stream");
            Exchange ex = path.run(&cfg->rules[0], req.get());
            EXPECT_EQ(ex.ret, 1);
            const std::string d = digest(big);
            EXPECT_EQ(ex.answer, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(d.size()) +
                                     "\r\n\r\n" + d);
        }
        {
            SCOPED_TRACE("download");
            Req req = make_req(HTTP_GET, "/down");
            // The slow reader exists in the poll driver alone, so that path gets it explicitly and
            // the others run with their usual reader.
            Exchange ex = path.run == run_poll ? forward_async(&cfg->rules[0], req.get(), true)
                                               : path.run(&cfg->rules[0], req.get());
            EXPECT_EQ(ex.ret, 1);
            EXPECT_TRUE(ex.answer == download) << ex.answer.size() << " bytes";
        }
        EXPECT_EQ(status_of(&cfg->rules[0].backends[0]).consecutive_successes, 2);
        proxy_exchange_drop_idle();
    }
}

// A new TLS connection to a backend resumes the session of the last one.
TEST(ProxyBothPaths, TlsSessionResumedOnTheNextConnection) {
    IdleGuard idle;
    SettingsGuard no_keeping({PROXY_CONNECT_TIMEOUT_MS, PROXY_IO_TIMEOUT_MS, 0, 0});
    for (const RelayPath &path : kPaths) {
        if (!path.tls) continue;
        SCOPED_TRACE(path.name);
        HttpBackend srv(HttpBackend::fixed(kOk));
        ConfigHolder cfg;
        ASSERT_EQ(proxy_add_rule(cfg.get(), "/", srv.https_url().c_str(), 0, 1, nullptr), 1);
        // The first round makes the session, the second uses it: two handshakes, of which one is
        // resumed.
        for (int i = 0; i < 2; ++i) {
            Req req = make_req(HTTP_GET, "/");
            Exchange ex = path.run(&cfg->rules[0], req.get());
            EXPECT_EQ(ex.ret, 1);
            EXPECT_EQ(ex.answer, kOk);
        }
        EXPECT_EQ(srv.accepts(), 2);  // nothing kept: two connections
        EXPECT_EQ(srv.front()->handshakes(), 2);
        EXPECT_EQ(srv.front()->resumed(), 1);  // the second one
    }
}

// Connections opened at once, after one that got the backend's sessions,
// each resume a session of their own: a backend issues more than one per
// handshake, and each serves one connection.
TEST(ProxyTlsExchange, ConnectionsOpenedAtOnceEachResume) {
    IdleGuard idle;
    SettingsGuard no_keeping({PROXY_CONNECT_TIMEOUT_MS, PROXY_IO_TIMEOUT_MS, 0, 0});
    HttpBackend srv(HttpBackend::fixed(kOk));
    ConfigHolder cfg;
    ASSERT_EQ(proxy_add_rule(cfg.get(), "/", srv.https_url().c_str(), 0, 1, nullptr), 1);
    // Runs to its end before the others start, so that the sessions it received are there when
    // both open their connections at the same time.
    Req first = make_req(HTTP_GET, "/");
    EXPECT_EQ(forward_epoll(&cfg->rules[0], first.get()).ret, 1);
    Req a = make_req(HTTP_GET, "/a");
    Req b = make_req(HTTP_GET, "/b");
    std::vector<Exchange> out = forward_epoll_many(&cfg->rules[0], {a.get(), b.get()});
    for (const Exchange &ex : out) {
        EXPECT_EQ(ex.ret, 1);
        EXPECT_EQ(ex.answer, kOk);
    }
    EXPECT_EQ(srv.front()->handshakes(), 3);
    // Two resumed out of three: if a session were handed out to one connection only once and no
    // second were stored, one of the pair would need a full handshake.
    EXPECT_EQ(srv.front()->resumed(), 2);
}

// Many https exchanges in flight at once on one thread, through the
// engine-like edge-triggered driver: the backend holds every answer until
// all requests have reached it, so they complete only if none of them
// holds the thread.
TEST(ProxyTlsExchange, ManyAtOnceOnOneThreadThroughEdgeTriggeredEpoll) {
    IdleGuard idle;
    constexpr int kAtOnce = 64;
    // These are declared before the server, so they outlive the responder calls that use them.
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    HttpBackend srv([&](int fd, const HttpBackend::Seen &s, int, int) {
        {
            std::unique_lock<std::mutex> lock(mu);
            ++arrived;
            cv.notify_all();
            // No answer goes out before all 64 requests have arrived. The 10 s limit lets a relay
            // that handles them one by one fail the test instead of hanging it.
            cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived >= kAtOnce; });
        }
        size_t sp = s.head.find(' ');
        std::string path = s.head.substr(sp + 1, s.head.find(' ', sp + 1) - sp - 1);
        return write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) +
                                 "\r\n\r\n" + path);
    });
    ConfigHolder cfg;
    ASSERT_EQ(proxy_add_rule(cfg.get(), "/", srv.https_url().c_str(), 0, 1, nullptr), 1);
    std::vector<Req> reqs;
    std::vector<http_request_t *> ptrs;
    for (int i = 0; i < kAtOnce; ++i) {
        reqs.push_back(make_req(HTTP_GET, "/slow/" + std::to_string(i)));
        ptrs.push_back(reqs.back().get());
    }
    std::vector<Exchange> out = forward_epoll_many(&cfg->rules[0], ptrs);
    for (int i = 0; i < kAtOnce; ++i) {
        SCOPED_TRACE(i);
        const std::string want = "/slow/" + std::to_string(i);
        EXPECT_EQ(out[i].ret, 1);
        EXPECT_FALSE(out[i].result.timed_out);
        // An assertion, because the substr below would wrap around on an answer shorter than the
        // path.
        ASSERT_GE(out[i].answer.size(), want.size());
        EXPECT_EQ(out[i].answer.substr(out[i].answer.size() - want.size()), want);
    }
    EXPECT_EQ(arrived, kAtOnce);
    EXPECT_EQ(srv.accepts(), kAtOnce);
    EXPECT_EQ(status_of(&cfg->rules[0].backends[0]).consecutive_failures, 0);
}


// A held exchange contacts no backend until it is released; released, the
// backend gets the request with the given lines in front of the blank line
// (the body too); freed while held, it leaves nothing open.
TEST(ProxyExchange, HeldUntilReleasedWithLinesAdded) {
    IdleGuard idle;
    proxy_exchange_drop_idle();
    const int baseline = open_fd_count();
    {
        HttpBackend srv(HttpBackend::fixed(kOk));
        ConfigHolder cfg;
        ASSERT_EQ(proxy_add_rule(cfg.get(), "/", srv.url().c_str(), 0, 1, nullptr), 1);
        sockaddr_in addr = client_v4();
        struct Case {
            const char *name;
            std::string lines;
            bool release;
        } cases[] = {{"released with lines", "X-User: alice\r\nX-Email: a@example.test\r\n", true},
                     {"released without lines", "", true},
                     {"freed while held", "X-User: nobody\r\n", false}};
        // Counts the requests expected at the server so far. The case that is freed while held
        // must not raise it.
        size_t requests = 0;
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            int sv[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
            Req req = make_req(HTTP_POST, "/held", true, "payload");
            proxy_exchange_t *x = proxy_exchange_new();
            proxy_result_t r{};
            // -1 as for any exchange under way, but no wait is handed out: there is nothing to
            // poll until the release.
            ASSERT_EQ(proxy_exchange_start_held(x, &g_settings, sv[0], req.get(), nullptr,
                                                &cfg->rules[0], reinterpret_cast<sockaddr *>(&addr),
                                                clock_now_ms(), &r),
                      -1);
            EXPECT_EQ(req->body, nullptr);  // the exchange took it
            // Gives a request that was sent too early 50 ms to arrive; right after the start its
            // absence would prove nothing.
            usleep(50 * 1000);
            EXPECT_EQ(srv.requests(), requests) << "a held exchange sent its request";
            if (!c.release) {
                // The exchange has taken the body, so freeing it is what releases it here. The
                // descriptor count at the end would show a socket left behind.
                proxy_exchange_free(x);
                close(sv[0]);
                close(sv[1]);
                continue;
            }
            proxy_exchange_wait_t w{};
            // Takes the place of the usual start: it returns the first wait or the final result,
            // and the steps go on from there as for any exchange.
            int ret = proxy_exchange_release(x, c.lines, clock_now_ms(), &w, &r);
            for (int i = 0; ret == -1 && i < 1000; ++i) {
                pollfd p{w.fd, static_cast<short>(w.events), 0};
                const int n = poll(&p, 1, 5000);
                ret = proxy_exchange_step(x, n > 0 ? static_cast<uint32_t>(p.revents) : 0,
                                          clock_now_ms() + (n > 0 ? 0 : 100000), &w, &r);
            }
            proxy_exchange_free(x);
            EXPECT_EQ(ret, 1);
            EXPECT_EQ(r.status, 200);
            // Closed before the far end is read, so that read_all meets the end of the stream and
            // need not wait for its limit.
            close(sv[0]);
            EXPECT_EQ(read_all(sv[1], 2000).substr(0, 15), "HTTP/1.1 200 OK");
            close(sv[1]);
            ASSERT_EQ(srv.requests(), ++requests);
            const HttpBackend::Seen s = srv.seen().back();
            EXPECT_EQ(s.body, "payload");
            // Room for the added lines and the end of the head, without which the position in the
            // next substr would wrap around.
            ASSERT_GE(s.head.size(), c.lines.size() + 4);
            // The added lines end the head, after the relay's own and once.
            EXPECT_EQ(s.head.substr(s.head.size() - c.lines.size() - 2), c.lines + "\r\n");
            // The first and the last occurrence are the same, so the line is there once. Without
            // added lines it must not appear at all.
            EXPECT_EQ(s.head.find("X-User"), c.lines.empty() ? std::string::npos
                                                              : s.head.rfind("X-User"));
        }
        proxy_exchange_drop_idle();
    }
    EXPECT_EQ(open_fd_count(), baseline);
}

}  // namespace
