// The HTTP/1.1 answer sink over a socketpair: how each head is framed for
// its client, and a task that answers in chunks to a reader slower than it.
#include "engine/sink_h1.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "http/chunked.h"

namespace {

// Owns both ends of a connected stream pair: the tests give fd[0] to the sink and read as the
// client from fd[1]. SOCK_NONBLOCK applies to both ends, so neither a full buffer nor an empty one
// blocks the thread. A test that closes an end itself has to set it to -1, or the destructor
// closes that number a second time.
struct Pair {
    int fd[2] = {-1, -1};
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd), 0); }
    ~Pair() {
        if (fd[0] >= 0) close(fd[0]);
        if (fd[1] >= 0) close(fd[1]);
    }
    // Everything the other end has, once the writer is done with it.
    std::string drain() {
        std::string got;
        char buf[65536];
        // Stops at end of stream or at the first error, which on an empty nonblocking socket is
        // EAGAIN. It therefore returns what is already queued and waits for nothing more, so call
        // it only after the sink's end has returned 0.
        for (;;) {
            const ssize_t n = recv(fd[1], buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
};

// One row: http10, keep and head_only go to engine_sink_h1_begin, status through close fill the
// answer head, body_bytes and trailer are what the task sends, and want and kept are the expected
// outcome.
struct Case {
    const char *name;
    bool http10, keep, head_only;
    int status;
    // -1 stands for a length not known in advance; the sink then has to choose between chunks and
    // closing the connection.
    int64_t length;
    bool body;
    bool chunked;  // the body comes chunked, passed as it is
    bool close;    // it ends with the sender's close
    const char *body_bytes;
    bool trailer;
    const char *want;  // everything the client gets
    bool kept;         // the connection stays open afterwards
};

TEST(SinkH1, FramesEachAnswerForItsClient) {
    // The same five bytes show the choices: with a known length "hello" goes out bare, chunked it
    // becomes "5\r\nhello\r\n0\r\n\r\n", and when the close ends the body it is bare again and
    // kept is false. The HTTP/1.0 row with a trailer expects no X-Sum, since a body ended by the
    // close has no place for one.
    const Case cases[] = {
        {"known length", false, true, false, 200, 5, true, false, false, "hello", false,
         "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 5\r\n\r\nhello", true},
        {"unknown length to HTTP/1.1: chunked", false, true, false, 200, -1, true, false, false,
         "hello", false,
         "HTTP/1.1 200 OK\r\nX-A: 1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         true},
        {"trailers behind the last chunk", false, true, false, 200, -1, true, false, false, "hello",
         true,
         "HTTP/1.1 200 OK\r\nX-A: 1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n"
         "X-Sum: 7\r\n\r\n",
         true},
        {"unknown length to HTTP/1.0: the close", true, true, false, 200, -1, true, false, false,
         "hello", true, "HTTP/1.1 200 OK\r\nX-A: 1\r\nConnection: close\r\n\r\nhello", false},
        {"HTTP/1.0 kept", true, true, false, 200, 5, true, false, false, "hello", false,
         "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello",
         true},
        {"unknown length, connection not kept", false, false, false, 200, -1, true, false, false,
         "hello", false, "HTTP/1.1 200 OK\r\nX-A: 1\r\nConnection: close\r\n\r\nhello", false},
        {"ends with the sender's close", false, true, false, 200, -1, true, false, true, "hello",
         false, "HTTP/1.1 200 OK\r\nX-A: 1\r\nConnection: close\r\n\r\nhello", false},
        {"HEAD: the length, no body", false, true, true, 200, 5, true, false, false, "hello", false,
         "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 5\r\n\r\n", true},
        {"204: no framing", false, true, false, 204, -1, false, false, false, "", false,
         "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n", true},
        {"304 keeps its length", false, true, false, 304, 5, false, false, false, "", false,
         "HTTP/1.1 304 Not Modified\r\nX-A: 1\r\nContent-Length: 5\r\n\r\n", true},
        {"chunks passed as they are", false, true, false, 200, -1, true, true, false,
         "3\r\nabc\r\n0\r\n\r\n", false,
         "HTTP/1.1 200 OK\r\nX-A: 1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        engine_sink_h1_t s;
        engine_sink_h1_begin(&s, p.fd[0], nullptr, c.http10, c.keep, c.head_only);
        const http_sink_t sink = engine_sink_h1(&s);
        http_field_t items[2] = {{"X-A", "1"}};
        http_answer_head_t h{};
        h.status = c.status;
        h.fields = http_fields_t{items, 1, 2};
        h.length = c.length;
        h.body = c.body;
        h.chunked = c.chunked;
        h.close = c.close;
        // The sink must report the whole body as taken even where it sends none of it: the HEAD
        // row passes "hello", expects 5 back, and the client still gets only the head.
        const std::string body = c.body_bytes;
        // The head with the body bytes that came with it, in one write.
        ASSERT_EQ(sink.ops->head(sink.ctx, &h, body.data(), body.size()),
                  static_cast<ssize_t>(body.size()));
        http_field_t t[1] = {{"X-Sum", "7"}};
        const http_fields_t trailers{t, 1, 1};
        ASSERT_EQ(sink.ops->end(sink.ctx, c.trailer ? &trailers : nullptr), 0);
        EXPECT_EQ(p.drain(), c.want);
        EXPECT_EQ((sink.ops->mode(sink.ctx) & HTTP_SINK_KEEP) != 0, c.kept);
        // The byte count covers everything on the wire, head and chunk framing included, not just
        // the body. For the "known length" row that is 46 bytes of head plus 5 of body, 51.
        int64_t bytes = 0, head_bytes = 0;
        sink.ops->sent(sink.ctx, &bytes, &head_bytes);
        EXPECT_EQ(bytes, static_cast<int64_t>(std::string(c.want).size()));
        EXPECT_GT(head_bytes, 0);
        engine_sink_h1_free(&s);
    }
}

TEST(SinkH1, InterimAnswersGoAheadOnlyToHttp11) {
    for (const bool http10 : {false, true}) {
        SCOPED_TRACE(http10 ? "HTTP/1.0" : "HTTP/1.1");
        Pair p;
        engine_sink_h1_t s;
        engine_sink_h1_begin(&s, p.fd[0], nullptr, http10, true, false);
        const http_sink_t sink = engine_sink_h1(&s);
        http_field_t link[1] = {{"Link", "</a.css>; rel=preload"}};
        // For HTTP/1.0 the call still returns 0 but nothing is written, so a task need not check
        // the client's version before sending an early answer.
        http_answer_head_t early{103, {}, {link, 1, 1}, -1, false, false, false};
        ASSERT_EQ(sink.ops->interim(sink.ctx, &early), 0);
        http_answer_head_t fin{200, {}, {nullptr, 0, 0}, 2, true, false, false};
        ASSERT_EQ(sink.ops->head(sink.ctx, &fin, "ok", 2), 2);
        ASSERT_EQ(sink.ops->end(sink.ctx, nullptr), 0);
        const std::string interim = "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n";
        const std::string final_answer =
            std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n") +
            (http10 ? "Connection: keep-alive\r\n" : "") + "\r\nok";
        EXPECT_EQ(p.drain(), (http10 ? "" : interim) + final_answer);
        engine_sink_h1_free(&s);
    }
}

// A task that writes 4 MiB in chunks of unknown length to a client that
// reads slowly: it waits for room whenever the sink says so, the sink never
// holds more than a chunk, and the client decodes exactly what was sent.
TEST(SinkH1, TaskAnsweringInChunksWaitsForRoom) {
    Pair p;
    // A small send buffer, together with the reader's pauses, makes the writer run out of room;
    // the check that waits is above 0 depends on it.
    int small = 16384;
    setsockopt(p.fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    engine_sink_h1_t s;
    engine_sink_h1_begin(&s, p.fd[0], nullptr, false, true, false);
    const http_sink_t sink = engine_sink_h1(&s);

    std::string got;
    std::thread reader([&] {
        char buf[4096];
        for (;;) {
            pollfd pf{p.fd[1], POLLIN, 0};
            if (poll(&pf, 1, 5000) <= 0) return;
            const ssize_t n = recv(p.fd[1], buf, sizeof buf, 0);
            if (n <= 0) return;
            got.append(buf, static_cast<size_t>(n));
            // The connection is kept, so no end of stream arrives and the last chunk has to be
            // recognised by its bytes. Body data cannot match: a size line such as "4e20\r\n" also
            // ends in "0\r\n", but a letter follows it, not an empty line.
            if (got.size() >= 5 && got.compare(got.size() - 5, 5, "0\r\n\r\n") == 0) return;
            usleep(100);
        }
    });

    std::string sent;
    std::vector<char> chunk(20000);
    http_answer_head_t h{200, {}, {nullptr, 0, 0}, -1, true, false, false};
    ASSERT_EQ(sink.ops->head(sink.ctx, &h, nullptr, 0), 0);
    int waits = 0;
    // 209 rounds of 20000 bytes give 4180000, still under 4194304, so the loop runs 210 times and
    // sends 4200000 bytes.
    for (int i = 0; sent.size() < 4u << 20; i++) {
        // Each round starts one letter later ("abc", then "bcd"), so a chunk lost or sent twice
        // shows up in the final comparison.
        for (size_t k = 0; k < chunk.size(); k++) chunk[k] = static_cast<char>('a' + (i + k) % 26);
        size_t off = 0;
        while (off < chunk.size()) {
            const ssize_t n = sink.ops->body(sink.ctx, chunk.data() + off, chunk.size() - off);
            // off stays where it is, so the same bytes are offered again once the socket has room.
            if (n == HTTP_SINK_WAIT) {
                waits++;
                pollfd pf{p.fd[0], POLLOUT, 0};
                ASSERT_GT(poll(&pf, 1, 5000), 0);
                continue;
            }
            ASSERT_GT(n, 0);
            // Bytes the sink has taken but not yet written. The extra 32 leave room for chunk
            // framing: for 20000 bytes, "4e20\r\n" before and "\r\n" after, 8 in all.
            EXPECT_LE(s.held_len - s.held_pos, chunk.size() + 32);
            sent.append(chunk.data() + off, static_cast<size_t>(n));
            off += static_cast<size_t>(n);
        }
    }
    // end is called once; if output is still held, flush is repeated after each wait until it
    // returns 0.
    for (int r = sink.ops->end(sink.ctx, nullptr); r != 0; r = sink.ops->flush(sink.ctx)) {
        ASSERT_EQ(r, HTTP_SINK_WAIT);
        pollfd pf{p.fd[0], POLLOUT, 0};
        ASSERT_GT(poll(&pf, 1, 5000), 0);
    }
    // The reader thread appends to got without a lock, so it may be looked at only after the join.
    reader.join();
    EXPECT_GT(waits, 0);
    const size_t body_at = got.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos);
    EXPECT_EQ(got.substr(0, body_at + 4),
              "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    http_chunked_t d;
    http_chunked_init(&d, UINT64_MAX);
    // One byte more than was sent, so that surplus output shows as a wrong size instead of being
    // cut off at the buffer's end.
    std::string decoded(sent.size() + 1, '\0');
    size_t used = 0, out = 0;
    EXPECT_EQ(http_chunked_decode(&d, got.data() + body_at + 4, got.size() - body_at - 4,
                                  decoded.data(), decoded.size(), &used, &out),
              HTTP_CHUNKED_DONE);
    decoded.resize(out);
    // Compared as a bool so that a failure prints two sizes and not megabytes of text.
    EXPECT_TRUE(decoded == sent) << decoded.size() << " of " << sent.size();
    engine_sink_h1_free(&s);
}

// A client that went away: the sink says so instead of waiting.
TEST(SinkH1, GoneClientFailsTheWrite) {
    Pair p;
    // The peer closes before anything is written, so the very first write meets a broken
    // connection; the test also needs the process to survive it without a SIGPIPE.
    close(p.fd[1]);
    p.fd[1] = -1;
    engine_sink_h1_t s;
    engine_sink_h1_begin(&s, p.fd[0], nullptr, false, true, false);
    const http_sink_t sink = engine_sink_h1(&s);
    http_answer_head_t h{200, {}, {nullptr, 0, 0}, 5, true, false, false};
    EXPECT_EQ(sink.ops->head(sink.ctx, &h, "hello", 5), -1);
    engine_sink_h1_free(&s);
}

}  // namespace
