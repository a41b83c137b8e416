// Large uploads through the gateway: bodies stream to the backend as they
// arrive, over HTTP/1.1 (with a length and chunked) and over one HTTP/2
// connection (the h2 library's client), to a backend that reads slowly and
// one that reads fast; each arrives byte for byte, and the backend has the
// head while the client has sent only part of the body. A backend that dies
// mid-upload gets the client 502 (or a reset stream), nothing hangs, and
// the gateway gives back every descriptor.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "reliability_util.h"
#include "test_process.h"

using namespace tarvel_test;

namespace {

constexpr size_t kMiB = 1024 * 1024;

// Writes two lower-case digits per byte, high half first, so 0x0f becomes "0f" and a 32-byte
// SHA-256 digest becomes 64 characters. The digests in these tests are compared as strings, so the
// letter case matters.
std::string hex(const unsigned char *d, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

// Hashes a body piece by piece, so neither side has to keep the whole upload in memory. The object
// owns its context. done() finishes the digest, so it comes once, after the last add().
struct Sha {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    Sha() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
    ~Sha() { EVP_MD_CTX_free(ctx); }
    void add(const char *p, size_t n) { EVP_DigestUpdate(ctx, p, n); }
    std::string done() {
        unsigned char d[32];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx, d, &n);
        return hex(d, n);
    }
};

std::string sha_of(const std::string &s) {
    Sha h;
    h.add(s.data(), s.size());
    return h.done();
}

// Reads one request per connection, head and body (Content-Length or
// chunked), at its own pace, and answers the body's sha256 in hex. "die"
// closes with a reset after 1 MiB of the body instead.
class UploadBackend {
   public:
    // kSlow takes at most 16 KiB per recv and pauses 1 ms after each, so a 20 MiB body needs at
    // least 1280 reads and over a second. kDie reads at full speed until it has counted 1 MiB.
    enum Kind { kFast, kSlow, kDie };
    explicit UploadBackend(Kind kind) : kind_(kind) {
        // The port stays zero in the address, so the kernel picks a free one and getsockname reads
        // it back. The socket listens before the constructor returns, so a connection made as soon
        // as port() is known waits in the queue even if the accept thread has not run yet.
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        listen(fd_, 64);
        accept_ = std::thread([this] { accept_loop(); });
    }
    // The order matters: accept_loop appends to conns_, so that thread has to end before the
    // vector is walked, and fd_ is closed only when nobody polls it any more. The accept thread
    // notices stop_ within one 50 ms poll; a serving thread looks at it after a recv returns.
    ~UploadBackend() {
        stop_ = true;
        accept_.join();
        for (std::thread &t : conns_) t.join();
        close(fd_);
    }
    uint16_t port() const { return port_; }
    // Whether the head of upload id has come.
    bool saw(const std::string &id) {
        // The connection threads insert into heads_ while the uploading threads ask here, hence
        // the lock.
        std::lock_guard<std::mutex> g(m_);
        return heads_.count(id) > 0;
    }

   private:
    void accept_loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The short limit lets the loop look at stop_ again when no client comes; an accept
            // without it could block the join in the destructor.
            if (poll(&p, 1, 50) != 1) continue;
            const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            set_io_timeouts(c, 10000);
            // Only this thread touches conns_ until the destructor has joined it, so the vector
            // needs no lock. The descriptor is captured by value, and it is closed here however
            // serve() returns.
            conns_.emplace_back([this, c] {
                serve(c);
                close(c);
            });
        }
    }
    // Reads into buf until it holds n bytes past pos (false: closed).
    bool fill(int c, std::string &buf, size_t need) {
        char tmp[32768];
        // need is the total size buf must reach, not a number of new bytes: passing buf.size() + 1
        // waits for at least one more byte, and a buf that is already long enough returns true
        // without a recv. A recv may bring more than was needed; the surplus stays in buf for the
        // next step.
        while (buf.size() < need) {
            const ssize_t n = recv(c, tmp, kind_ == kSlow ? 16384 : sizeof tmp, 0);
            if (n <= 0 || stop_) return false;
            buf.append(tmp, static_cast<size_t>(n));
            if (kind_ == kSlow) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    void serve(int c) {
        std::string buf;
        size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos)
            if (!fill(c, buf, buf.size() + 1)) return;
        // The head keeps its blank line, and what remains in buf is already the start of the body.
        std::string head = buf.substr(0, end + 4);
        buf.erase(0, end + 4);
        // Lower-casing makes the header searches below independent of how the gateway spells the
        // names. It changes the values too, so an upload id must be lower case for saw() to find
        // it, as "fast0" and "die1" are.
        for (char &ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const size_t id_at = head.find("\r\nx-upload: ");
        // "\r\nx-upload: " is 12 characters long. For an id of "fast0" the next '\r' lies 17 past
        // id_at, and 17 - 12 gives the length 5. That search starts at id_at + 2 to step over the
        // '\r' that begins the match.
        const std::string id =
            id_at == std::string::npos ? "" : head.substr(id_at + 12, head.find('\r', id_at + 2) - id_at - 12);
        {
            // The id is recorded before any of the body is consumed, which lets an upload that is
            // still sending see that its head got through.
            std::lock_guard<std::mutex> g(m_);
            heads_.insert(id);
        }
        Sha sha;
        size_t got = 0;
        // Hashes exactly n body bytes, refilling buf when it runs dry. The limit k keeps bytes
        // after the current chunk, such as the next size line, out of the digest.
        auto take = [&](size_t n) {
            while (n > 0) {
                if (buf.empty() && !fill(c, buf, 1)) return false;
                const size_t k = std::min(n, buf.size());
                sha.add(buf.data(), k);
                buf.erase(0, k);
                n -= k;
                got += k;
                // got runs on across chunks, so the limit is 1 MiB of the body in total. Returning
                // false makes serve() leave without an answer, and the thread's lambda then closes
                // the socket.
                if (kind_ == kDie && got >= kMiB) {
                    arm_reset(c);
                    return false;
                }
            }
            return true;
        };
        if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
            for (;;) {
                size_t eol;
                while ((eol = buf.find("\r\n")) == std::string::npos)
                    if (!fill(c, buf, buf.size() + 1)) return;
                // strtoul stops at the first character that is no hex digit, so "10000\r\n" reads
                // as 65536.
                const size_t size = std::strtoul(buf.c_str(), nullptr, 16);
                buf.erase(0, eol + 2);
                if (size == 0) break;
                // The chunk's data is followed by its own CRLF, which must be in buf before it can
                // be dropped; otherwise the next size line would seem to be empty.
                if (!take(size) || !fill(c, buf, 2)) return;
                buf.erase(0, 2);
            }
        } else {
            // The searched text is 18 characters long, so the number starts at cl + 18. Without
            // either header the body counts as empty, and the answer is the digest of nothing.
            const size_t cl = head.find("\r\ncontent-length: ");
            if (cl != std::string::npos && !take(std::strtoul(head.c_str() + cl + 18, nullptr, 10)))
                return;
        }
        const std::string sum = sha.done();
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " +
                                   std::to_string(sum.size()) + "\r\nConnection: close\r\n\r\n" +
                                   sum;
        send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    }

    Kind kind_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread accept_;
    std::vector<std::thread> conns_;  // joined at the end: one per upload
    std::mutex m_;
    std::set<std::string> heads_;
};

// A status of 0 means that no answer was obtained, so the tests' checks for 200 or 502 fail on it.
struct Upload {
    int status = 0;
    std::string answer;       // the answer's body
    std::string sent_sha;     // of the body sent
    bool head_early = false;  // the backend had the head when 512 KiB were sent
};

// One upload on its own connection, in 64 KiB pieces. After 512 KiB it waits
// (bounded) for the backend to have the head. It stops sending once an
// answer comes.
Upload upload(uint16_t port, const std::string &path, const std::string &id, size_t size,
              bool chunked, UploadBackend *backend) {
    Upload u;
    HttpClient c(port);
    std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Upload: " + id +
                       "\r\nConnection: close\r\n";
    head += chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                    : "Content-Length: " + std::to_string(size) + "\r\n\r\n";
    if (!c.send(head)) return u;
    Sha sha;
    std::string piece(64 * 1024, '\0');
    for (size_t sent = 0, i = 0; sent < size; i++) {
        const size_t k = std::min(piece.size(), size - sent);
        // The piece number i is part of the pattern: piece 0 starts with byte 0 and piece 1 with
        // 131, so a lost, doubled or swapped neighbouring piece changes the digest.
        for (size_t j = 0; j < k; j++) piece[j] = static_cast<char>((i * 131 + j * 7) & 0xff);
        sha.add(piece.data(), k);
        std::string out = piece.substr(0, k);
        if (chunked) {
            char line[32];
            // A full piece of 65536 bytes gets the size line "10000".
            std::snprintf(line, sizeof line, "%zx\r\n", k);
            out = line + out + "\r\n";
        }
        pollfd p{c.fd(), POLLIN, 0};
        if (poll(&p, 1, 0) == 1 || !c.send(out)) break;  // answered (or refused) early
        sent += k;
        // Eight pieces of 64 KiB hit this value exactly. Smaller uploads never reach it, and
        // callers that pass no backend skip the wait.
        if (sent == 512 * 1024 && backend != nullptr)
            u.head_early = eventually([&] { return backend->saw(id); }, 5000);
        if (sent == size && chunked && !c.send("0\r\n\r\n")) break;
    }
    u.sent_sha = sha.done();
    HttpResponse r = c.read(false, 20000);
    u.status = r.status;
    u.answer = r.body;
    return u;
}

// The backends are declared before proc because their ports go into the gateway's arguments.
// Members are destroyed in reverse order, so proc goes first and the backends outlive it.
struct Gateway {
    UploadBackend fast{UploadBackend::kFast}, slow{UploadBackend::kSlow},
        die{UploadBackend::kDie};
    std::unique_ptr<Process> proc;
    uint16_t plain = 0, h2c = 0;
    Gateway() {
        auto route = [](const char *name, uint16_t port) {
            return std::string("/") + name + "/=http://127.0.0.1:" + std::to_string(port) + "/";
        };
        proc = start_program("tarvel-gateway",
                             {"--listen", "127.0.0.1:0,h2c", "--max-body", "100000000",
                              "--route", route("fast", fast.port()), "--route",
                              route("slow", slow.port()), "--route", route("die", die.port()),
                              "--no-access-log", "--workers", "2"});
        const std::vector<uint16_t> ports = proc->listen_ports(2);
        // The ports are taken in the order of the --listen addresses, plain first. If two did not
        // turn up, both stay 0, and the tests stop at their check of h2c.
        if (ports.size() == 2) {
            plain = ports[0];
            h2c = ports[1];
        }
    }
    UploadBackend &backend(const std::string &kind) {
        return kind == "fast" ? fast : kind == "slow" ? slow : die;
    }
};

// The streams of an h2client.py fetch: (status, sha256 of the answer body).
std::vector<std::pair<std::string, std::string>> h2_uploads(uint16_t port, const std::string &path,
                                                            int n, size_t size) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(TARVEL_SOURCE_DIR) + "/tests/apps/http2/h2client.py",
                                     "fetch", std::to_string(port), "--method", "POST",
                                     "--data", std::to_string(size), "--timeout", "30"};
    // The path is repeated once per upload, which gives one stream for each.
    for (int i = 0; i < n; i++) argv.push_back(path);
    RunResult r = run_command(argv, 60000);
    std::vector<std::pair<std::string, std::string>> out;
    // Each stream is one object: {"path": ..., "status": N, ..., "reset": ..., "sha256": "..."}.
    auto field = [](const std::string &obj, const std::string &name) {
        const size_t at = obj.find("\"" + name + "\": ");
        if (at == std::string::npos) return std::string();
        // The quotes, colon and space around the name add 4 characters. A string value loses its
        // opening quote, and the value ends at the next comma, quote or brace, so "status": 200,
        // yields 200 and a null yields the text null.
        size_t v = at + name.size() + 4;
        if (obj[v] == '"') v++;
        return obj.substr(v, obj.find_first_of(",\"}", v) - v);
    };
    for (size_t p = 0; (p = r.out.find("{\"path\": ", p)) != std::string::npos;) {
        // The closing brace is looked for only after "sha256", so a brace in an earlier field does
        // not cut the object short.
        const size_t e = r.out.find('}', r.out.find("\"sha256\"", p));
        const std::string obj = r.out.substr(p, e - p + 1);
        const std::string reset = field(obj, "reset");
        out.emplace_back(reset != "null" ? "reset" : field(obj, "status"), field(obj, "sha256"));
        p = e;
    }
    return out;
}

TEST(Uploads, StreamToSlowAndFastBackendsByteForByte) {
    Gateway g;
    ASSERT_NE(g.h2c, 0) << g.proc->err();
    for (const std::string kind : {"fast", "slow"}) {
        SCOPED_TRACE(kind);
        std::vector<Upload> ups(4);
        std::vector<std::thread> ts;
        // The vector has its full size before the threads start, and each thread writes only its
        // own element, so no lock is needed. The results are read after the joins.
        for (size_t i = 0; i < ups.size(); i++)
            ts.emplace_back([&, i] {
                ups[i] = upload(g.plain, "/" + kind + "/up", kind + std::to_string(i), 20 * kMiB,
                                i % 2 == 1, &g.backend(kind));
            });
        for (std::thread &t : ts) t.join();
        for (size_t i = 0; i < ups.size(); i++) {
            SCOPED_TRACE(i % 2 ? "chunked" : "with a length");
            EXPECT_EQ(ups[i].status, 200);
            EXPECT_EQ(ups[i].answer, ups[i].sent_sha);
            EXPECT_TRUE(ups[i].head_early) << "the backend had no head after 512 KiB";
        }
        // Over one HTTP/2 connection: its streams at once.
        const size_t size = 10 * kMiB;
        // The client reports the digest of the answer, and the answer is itself the hex digest of
        // the upload, so the expected value is hashed twice.
        const std::string want = sha_of(sha_of(std::string(size, 'u')));
        const auto streams = h2_uploads(g.h2c, "/" + kind + "/up", 4, size);
        ASSERT_EQ(streams.size(), 4u);
        for (const auto &[status, sum] : streams) {
            EXPECT_EQ(status, "200");
            EXPECT_EQ(sum, want);
        }
    }
    expect_clean_exit(*g.proc);
}

TEST(Uploads, ABackendThatDiesMidUploadGets502AndLeaksNothing) {
    Gateway g;
    ASSERT_NE(g.h2c, 0) << g.proc->err();
    // Settled after a first exchange.
    Upload warm = upload(g.plain, "/fast/up", "warm", 1000, false, nullptr);
    ASSERT_EQ(warm.status, 200);
    ProcStats base = proc_stats(g.proc->pid()), now;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // This reading, taken after the pause, is the baseline for the descriptor check at the end.
    base = proc_stats(g.proc->pid());
    std::vector<Upload> ups(2);
    std::vector<std::thread> ts;
    for (size_t i = 0; i < ups.size(); i++)
        ts.emplace_back([&, i] {
            ups[i] = upload(g.plain, "/die/up", "die" + std::to_string(i), 20 * kMiB, i == 1,
                            nullptr);
        });
    for (std::thread &t : ts) t.join();
    for (const Upload &u : ups) EXPECT_EQ(u.status, 502);
    for (const auto &[status, sum] : h2_uploads(g.h2c, "/die/up", 2, 10 * kMiB))
        EXPECT_TRUE(status == "502" || status == "reset") << status;
    // Still serving, and every descriptor given back.
    Upload after = upload(g.plain, "/fast/up", "after", 100000, false, nullptr);
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(after.answer, after.sent_sha);
    // The baseline is older than the failed uploads, so a descriptor that any of them left open
    // would keep the gateway from settling back to it.
    EXPECT_TRUE(settles_to(g.proc->pid(), base, &now)) << to_string(base) << " -> " << to_string(now);
    expect_clean_exit(*g.proc);
}

}  // namespace
