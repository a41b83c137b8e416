// The engine's streamed request bodies over HTTP/1.1, at the handler
// interface: a handler whose task reads engine_request_t::body as it comes
// runs in an engine of its own (a child process), and raw sockets send it
// bodies in many pieces, chunked with extensions and trailers, past the
// limit, with Expect: 100-continue and pipelined behind one another.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "engine/engine.h"
#include "engine/handler.h"

namespace {

// A forked child runs an engine whose only handler hashes a request body as it is read, while the
// test process sends raw bytes over loopback and compares the answer with a hash it works out
// itself. In the child, sink_handle starts a Reader, read_on drains the body source until it must
// wait, and the engine resumes it through reader_step until it answers. The fixture learns the
// port from the child's standard output, so SetUp must finish before connect_ is used. Both sides
// share fnv and kLimit, so a lost, doubled or moved byte shows as a different answer text.
constexpr int64_t kLimit = 1 << 20;

// FNV-1a with the running state passed in, so hashing a body piece by piece gives the same value
// as hashing it in one call. The unsigned cast keeps bytes above 127 from being sign-extended into
// the upper bits.
uint64_t fnv(uint64_t h, const char *p, size_t n) {
    for (size_t i = 0; i < n; i++) h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
    return h;
}
constexpr uint64_t kFnvStart = 14695981039346656037ull;

// ---- the engine side: a task that reads the body as it arrives ----

struct Reader {
    // Must stay the first member: the engine hands back a pointer to this field, and reader_step
    // and reader_cancel cast it to the whole Reader.
    engine_task_t task;
    const http_body_source_t *src;
    int idle[2];  // a pipe never written: the descriptor the task waits on
    // keep is the request's own wish, held here for the answer made later; registered turns true
    // at the first wait and stays so.
    bool keep, registered;
    int64_t len;
    uint64_t hash;
};

// Formats head and body together into the call's scratch buffer, so head_len covers both and no
// separate body is set. The fixed return of 1 lets read_on pass it on as "answered".
int answer(const engine_call_t *call, engine_answer_t *a, int status, const std::string &text,
           bool keep) {
    const int n = std::snprintf(call->scratch, call->scratch_cap,
                                "HTTP/1.1 %d X\r\nContent-Length: %zu\r\n%s\r\n%s", status,
                                text.size(), keep ? "" : "Connection: close\r\n", text.c_str());
    a->status = status;
    a->head = call->scratch;
    a->head_len = static_cast<size_t>(n);
    a->keep = keep;
    return 1;
}

// Reads what has come; 0 while it waits again, 1 once answered.
int read_on(const engine_call_t *call, Reader *t, engine_answer_t *a) {
    char buf[7000];  // an odd size: reads end inside chunks and size lines
    for (;;) {
        int status = 0;
        const int64_t r = t->src->read(t->src->ctx, buf, sizeof buf, &status);
        if (r > 0) {
            t->len += r;
            t->hash = fnv(t->hash, buf, static_cast<size_t>(r));
            continue;
        }
        // The source has nothing at the moment. The deadline is set anew at each wait, five
        // seconds from the call's now, and the wait's fifth field is true only the first time this
        // Reader waits.
        if (r == HTTP_BODY_WAIT) {
            a->wait = engine_wait_t{t->idle[0], EPOLLIN, call->now_ms + 5000, true,
                                    !t->registered, true};
            t->registered = true;
            return 0;
        }
        // sink_handle put the task into the answer before calling here, so it has to be taken out
        // again before the Reader behind it is deleted.
        a->task = nullptr;
        // keep and the text are copied out first because the Reader is gone by the time answer
        // runs.
        const bool keep = t->keep;
        const std::string text = "len=" + std::to_string(t->len) + " hash=" + std::to_string(t->hash);
        close(t->idle[0]);
        close(t->idle[1]);
        delete t;
        if (r == HTTP_BODY_END) return answer(call, a, 200, text, keep);
        // Any other result is a failure: the source's status is used if it set one, otherwise 400.
        // The connection is not kept, since the rest of the body may still be unread on it.
        return answer(call, a, status ? status : 400, "failed", false);
    }
}

int reader_step(const engine_call_t *call, engine_task_t *task, uint32_t, engine_answer_t *a) {
    return read_on(call, reinterpret_cast<Reader *>(task), a);
}

// Frees what read_on frees when it answers. A Reader must end through just one of the two, or its
// descriptors would be closed twice and its memory freed twice.
void reader_cancel(engine_task_t *task) {
    Reader *t = reinterpret_cast<Reader *>(task);
    close(t->idle[0]);
    close(t->idle[1]);
    delete t;
}

constexpr engine_task_ops_t kReaderOps = {reader_step, reader_cancel, nullptr};

int sink_handle(const engine_call_t *call, const engine_request_t *r, engine_answer_t *a) {
    // Without a body source the body is already complete or absent, and only its length is
    // reported. The "whole=" prefix lets a test tell this path from the streamed one, which
    // answers "len=".
    if (!r->body) {
        const std::string whole = "whole=" + std::to_string(r->req->body_len);
        return answer(call, a, 200, whole, r->keep);
    }
    Reader *t = new Reader{};
    t->task.ops = &kReaderOps;
    t->src = r->body;
    t->keep = r->keep;
    t->hash = kFnvStart;
    if (pipe(t->idle) != 0) {
        delete t;
        return answer(call, a, 500, "pipe", false);
    }
    // Set before read_on, which leaves it in place when it waits and clears it when it answers.
    // That is why its return value can be ignored here and 1 returned either way.
    a->task = &t->task;
    read_on(call, t, a);  // answered at once, or waits as the task
    return 1;
}

[[noreturn]] void run_engine(int out_fd) {
    // The engine's standard output becomes the pipe that SetUp reads for the listening port.
    dup2(out_fd, 1);
    static engine_handler_t h{};
    h.name = "sink";
    h.handle = sink_handle;
    static engine_config_t cfg{};
    cfg.program = "body_test";
    cfg.version = "0";
    // Port 0 lets the kernel pick a free port, so test runs side by side do not collide.
    cfg.listen[0] = "127.0.0.1:0";
    cfg.listen_count = 1;
    cfg.workers = 2;
    cfg.max_connections = 64;
    cfg.header_timeout_ms = 2000;
    cfg.keepalive_timeout_ms = 2000;
    cfg.io_timeout_ms = 2000;
    cfg.drain_timeout_ms = 500;
    cfg.max_body = kLimit;
    cfg.handlers[0] = &h;
    cfg.handler_count = 1;
    cfg.body_stream = [](void *, const http_request_t *, const http_request_info_t *) {
        return true;
    };
    // _exit rather than exit: the forked child must not run the exit handlers or flush the buffers
    // it inherited from the test process.
    _exit(engine_run(&cfg));
}

}  // namespace

namespace {

// ---- the client side ----

class BodyEngine : public ::testing::Test {
protected:
    void SetUp() override {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            close(out[0]);
            run_engine(out[1]);
        }
        // With the parent's copy of the write end closed, a child that dies early gives end of
        // file here instead of a wait for the full poll time.
        close(out[1]);
        std::string text;
        char buf[256];
        pollfd p{out[0], POLLIN, 0};
        while (text.find('\n') == std::string::npos && poll(&p, 1, 5000) == 1) {
            const ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        close(out[0]);
        // The port is the number after the last colon in what was read; atoi stops at the first
        // character that is no digit.
        const size_t colon = text.rfind(':');
        ASSERT_NE(colon, std::string::npos) << text;
        port_ = std::atoi(text.c_str() + colon + 1);
        ASSERT_GT(port_, 0) << text;
    }
    void TearDown() override {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int st = 0;
        // Up to 500 waits of 10 ms, about five seconds, for a clean stop.
        for (int i = 0; i < 500 && waitpid(pid_, &st, WNOHANG) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Only 0 means the child still runs. If the loop already reaped it, this call returns -1
        // and no signal goes to a process id that may have been reused.
        if (waitpid(pid_, &st, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &st, 0);
        }
    }
    int connect_() const {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Five-second limits on both directions turn a silent server into a failed check instead
        // of a hung test.
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    pid_t pid_ = -1;
    int port_ = 0;
};

bool send_all(int fd, const std::string &s) {
    for (size_t off = 0; off < s.size();) {
        // MSG_NOSIGNAL makes a send to a closed connection return an error; otherwise SIGPIPE
        // would end the test process.
        const ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Sends s in pieces of step bytes, each on its own (the reader sees many).
bool send_pieces(int fd, const std::string &s, size_t step) {
    for (size_t off = 0; off < s.size(); off += step)
        if (!send_all(fd, s.substr(off, step))) return false;
    return true;
}

struct Answer {
    int status = 0;
    std::string body;
};

// One answer by its Content-Length; what follows stays in rest.
Answer read_answer(int fd, std::string &rest) {
    Answer a;
    char buf[16384];
    for (;;) {
        const size_t end = rest.find("\r\n\r\n");
        if (end != std::string::npos) {
            // "HTTP/1.1 " is nine characters, so the status code starts at offset 9.
            a.status = std::atoi(rest.c_str() + 9);
            const size_t cl = rest.find("Content-Length: ");
            // A Content-Length found beyond this head belongs to a later answer, and one not found
            // is npos; both fail the comparison and count as length 0.
            const size_t len = cl < end ? std::strtoul(rest.c_str() + cl + 16, nullptr, 10) : 0;
            while (rest.size() < end + 4 + len) {
                const ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) return a;
                rest.append(buf, static_cast<size_t>(n));
            }
            a.body = rest.substr(end + 4, len);
            rest.erase(0, end + 4 + len);
            return a;
        }
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return a;
        rest.append(buf, static_cast<size_t>(n));
    }
}

std::string body_of(size_t n) {
    std::string s(n, '\0');
    // The i / 1000 term shifts the 26-letter cycle by one every 1000 bytes, so blocks that change
    // places are noticed: s[1000] is 'h' (7001 % 26 = 7), where the plain cycle would give 'g'.
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
    return s;
}

std::string expected(const std::string &b) {
    return "len=" + std::to_string(b.size()) + " hash=" + std::to_string(fnv(kFnvStart, b.data(), b.size()));
}

// chunked, in chunks of size step, with an extension on each size line
// and trailers at the end.
std::string chunked(const std::string &b, size_t step) {
    std::string out;
    char line[64];
    for (size_t off = 0; off < b.size(); off += step) {
        // The last chunk takes what is left: 600000 bytes in steps of 9000 make 66 full chunks and
        // one of 6000, whose size line starts with 1770 in hex.
        const size_t k = std::min(step, b.size() - off);
        std::snprintf(line, sizeof line, "%zx;piece=\"%zu\"\r\n", k, off);
        out += line;
        out.append(b, off, k);
        out += "\r\n";
    }
    return out + "0;last\r\nX-Sum: 1\r\nX-Other: two\r\n\r\n";
}

const char kPost[] = "POST /up HTTP/1.1\r\nHost: t\r\n";

TEST_F(BodyEngine, BodiesInManyPiecesArriveWholeAndTheConnectionGoesOn) {
    struct Case {
        const char *name;
        size_t size;
        bool chunked;
        size_t chunk, piece;  // chunk size; bytes per send
    } cases[] = {
        {"length, small pieces", 300000, false, 0, 1000},
        {"length, one odd piece at a time", 70001, false, 0, 4093},
        {"chunked, long enough to stream", 600000, true, 9000, 5000},
        {"chunked, tiny chunks", 300000, true, 17, 65536},
        {"chunked, short: read whole", 5000, true, 1000, 300},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = connect_();
        ASSERT_GE(fd, 0);
        const std::string b = body_of(c.size);
        std::string req = kPost;
        req += c.chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                         : "Content-Length: " + std::to_string(b.size()) + "\r\n\r\n";
        req += c.chunked ? chunked(b, c.chunk) : b;
        // A second request right behind the body: it is the connection's next.
        req += "GET /next HTTP/1.1\r\nHost: t\r\n\r\n";
        ASSERT_TRUE(send_pieces(fd, req, c.piece));
        std::string rest;
        const Answer a = read_answer(fd, rest);
        EXPECT_EQ(a.status, 200);
        // Every Content-Length body here is expected to stream, but a chunked one only from 262144
        // bytes on: 300000 gives "len=300000 ..." and 5000 gives "whole=5000".
        if (c.size >= 256 * 1024 || !c.chunked)
            EXPECT_EQ(a.body, expected(b));
        else
            EXPECT_EQ(a.body, "whole=" + std::to_string(b.size()));
        const Answer next = read_answer(fd, rest);
        EXPECT_EQ(next.status, 200);
        // The GET has no body, hence 0. Had the end of the first body been misjudged, this request
        // would have been swallowed or misread.
        EXPECT_EQ(next.body, "whole=0");
        close(fd);
    }
}

TEST_F(BodyEngine, LimitsAndBadFramingMidBody) {
    struct Case {
        const char *name;
        std::string request;
        int status;
    } cases[] = {
        {"chunked past the limit mid-body",
         std::string(kPost) + "Transfer-Encoding: chunked\r\n\r\n" +
             chunked(body_of(kLimit + 100000), 30000),
         413},
        {"bad chunk size after streaming began",
         std::string(kPost) + "Transfer-Encoding: chunked\r\n\r\n" +
             [] {
                 const std::string t = chunked(body_of(300000), 50000);
                 // Cuts the stream before its final chunk and puts a size line that is not hex
                 // there, after 300000 good bytes, so the error meets a reader already at work.
                 return t.substr(0, t.find("0;last")) + "zz\r\n";
             }(),
         400},
        {"a length beyond the limit", std::string(kPost) + "Content-Length: 2000000\r\n\r\n", 413},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = connect_();
        ASSERT_GE(fd, 0);
        send_pieces(fd, c.request, 20000);  // the server may stop reading early
        std::string rest;
        const Answer a = read_answer(fd, rest);
        EXPECT_EQ(a.status, c.status);
        close(fd);
    }
}

TEST_F(BodyEngine, ContinueIsSentWhenTheBodyIsFirstAskedFor) {
    const int fd = connect_();
    ASSERT_GE(fd, 0);
    const std::string b = body_of(200000);
    // Only the head goes out; the body is held back until the interim answer has arrived.
    ASSERT_TRUE(send_all(fd, std::string(kPost) + "Expect: 100-continue\r\nContent-Length: " +
                                 std::to_string(b.size()) + "\r\n\r\n"));
    std::string rest;
    char buf[256];
    while (rest.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        rest.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(rest, "HTTP/1.1 100 Continue\r\n\r\n");
    // The interim head must go, or read_answer would take it for the final answer, with status 100
    // and no body.
    rest.clear();
    ASSERT_TRUE(send_pieces(fd, b, 30000));
    const Answer a = read_answer(fd, rest);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, expected(b));
    close(fd);
}

TEST_F(BodyEngine, AClientThatStopsMidBodyIsLetGo) {
    const int fd = connect_();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, std::string(kPost) + "Content-Length: 500000\r\n\r\n" +
                                 body_of(100000)));
    // Closes only the sending side, so the server sees the end of input at 100000 of 500000 bytes
    // while its answer can still be read.
    shutdown(fd, SHUT_WR);  // the rest never comes
    std::string rest;
    const Answer a = read_answer(fd, rest);
    EXPECT_EQ(a.status, 400);
    char c;
    // 0 is an orderly close; a connection left open would run into the receive time-out and give
    // -1.
    EXPECT_EQ(recv(fd, &c, 1, 0), 0);  // and the connection closes
    close(fd);
}

}  // namespace
