// The backend side's HTTP/2 session (proxy/h2_backend.cpp) against an
// nghttp2 server session in the same process, bytes handed between them by
// hand: an answer longer than the stream's window arrives only as the
// caller takes it (what the session holds stays within the window), the
// head's and the trailer's fields, a body from a source that has nothing
// for a while, and a GOAWAY that leaves a stream unprocessed.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <cstring>
#include <string>
#include <vector>

#include "proxy/h2_backend.h"

namespace {

// A server that answers each request on its end with a body of `length`
// bytes ('a' + i % 26) and the trailer "x-sum: done", or with GOAWAY when
// `goaway` is set (last stream: none).
struct Server {
    nghttp2_session *s = nullptr;
    size_t length = 0;
    bool goaway = false;
    std::string upload;  // the request bodies it got
    struct Answer {
        size_t sent = 0;
        Server *srv;
    };
    std::vector<Answer *> answers;

    static ssize_t body(nghttp2_session *s, int32_t id, uint8_t *buf, size_t len, uint32_t *flags,
                        nghttp2_data_source *src, void *) {
        Answer *a = static_cast<Answer *>(src->ptr);
        const size_t n = std::min(len, a->srv->length - a->sent);
        for (size_t i = 0; i < n; i++) buf[i] = static_cast<uint8_t>('a' + (a->sent + i) % 26);
        a->sent += n;
        if (a->sent == a->srv->length) {
            *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
            const nghttp2_nv t[] = {{(uint8_t *)"x-sum", (uint8_t *)"done", 5, 4, 0}};
            nghttp2_submit_trailer(s, id, t, 1);
        }
        return static_cast<ssize_t>(n);
    }
    static int frame(nghttp2_session *s, const nghttp2_frame *f, void *user) {
        Server *srv = static_cast<Server *>(user);
        if ((f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) ||
            (f->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0)
            return 0;
        if (srv->goaway) {
            nghttp2_submit_goaway(s, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0);
            return 0;
        }
        Answer *a = new Answer{0, srv};
        srv->answers.push_back(a);
        const nghttp2_nv h[] = {{(uint8_t *)":status", (uint8_t *)"200", 7, 3, 0},
                                {(uint8_t *)"x-kind", (uint8_t *)"test", 6, 4, 0}};
        nghttp2_data_provider d{};
        d.source.ptr = a;
        d.read_callback = body;
        nghttp2_submit_response(s, f->hd.stream_id, h, 2, &d);
        return 0;
    }
    static int data(nghttp2_session *, uint8_t, int32_t, const uint8_t *p, size_t n, void *user) {
        static_cast<Server *>(user)->upload.append(reinterpret_cast<const char *>(p), n);
        return 0;
    }
    Server() {
        nghttp2_session_callbacks *cb;
        nghttp2_session_callbacks_new(&cb);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cb, frame);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, data);
        nghttp2_session_server_new(&s, cb, this);
        nghttp2_session_callbacks_del(cb);
        nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
    ~Server() {
        nghttp2_session_del(s);
        for (Answer *a : answers) delete a;
    }
};

// Moves bytes both ways until neither side has more.
void exchange(Server &srv, proxy_h2_session_t &h) {
    for (int round = 0; round < 1000; round++) {
        bool moved = false;
        const uint8_t *out;
        ssize_t n;
        while ((n = proxy_h2_output(&h, &out)) > 0) {
            moved = true;
            ASSERT_EQ(nghttp2_session_mem_recv(srv.s, out, static_cast<size_t>(n)), n);
        }
        while ((n = nghttp2_session_mem_send(srv.s, &out)) > 0) {
            moved = true;
            ASSERT_EQ(proxy_h2_recv(&h, reinterpret_cast<const char *>(out), static_cast<size_t>(n), 1), 0);
        }
        if (!moved) return;
    }
}

const std::string_view kNames[] = {":method", ":scheme", ":authority", ":path"};
const std::string_view kGet[] = {"GET", "http", "b", "/x"};
const std::string_view kPost[] = {"POST", "http", "b", "/x"};

struct Client {
    proxy_h2_session_t h{};
    proxy_h2_stream_t st{};
    Client() {
        EXPECT_TRUE(proxy_h2_open(&h));
        proxy_h2_stream_reset(&st);
        st.may_read = true;
    }
    ~Client() {
        proxy_h2_close(&h);
        proxy_h2_stream_free(&st);
    }
};

TEST(H2BackendSession, AnswerWithinTheWindowAsItIsTaken) {
    for (const size_t length : {size_t{0}, size_t{1000}, size_t{3} * PROXY_H2_STREAM_WINDOW + 7}) {
        SCOPED_TRACE(length);
        Server srv;
        srv.length = length;
        Client c;
        ASSERT_GT(proxy_h2_submit(&c.h, &c.st, kNames, kGet, 4, nullptr, 0, nullptr), 0);
        std::string got;
        for (int i = 0; i < 100 && !c.st.closed; i++) {
            exchange(srv, c.h);
            // The backend cannot send beyond what was taken and the window.
            EXPECT_LE(c.st.len - c.st.off, size_t{PROXY_H2_STREAM_WINDOW});
            got.append(c.st.data ? c.st.data + c.st.off : "", c.st.len - c.st.off);
            proxy_h2_consume(&c.st, c.st.len - c.st.off);
        }
        EXPECT_TRUE(c.st.head_taken);
        EXPECT_EQ(c.st.status, 200);
        ASSERT_EQ(c.st.fields.count, 1);
        EXPECT_EQ(c.st.fields.items[0].name, "x-kind");
        EXPECT_TRUE(c.st.ended);
        EXPECT_EQ(c.st.error, 0u);
        EXPECT_EQ(got.size(), length);
        bool pattern = true;
        for (size_t i = 0; i < got.size(); i++) pattern = pattern && got[i] == static_cast<char>('a' + i % 26);
        EXPECT_TRUE(pattern);
        ASSERT_TRUE(c.st.got_trailers);
        ASSERT_EQ(c.st.trailers.count, 1);
        EXPECT_EQ(c.st.trailers.items[0].value, "done");
    }
}

// A body source with nothing for a while defers the stream; resumed, it
// goes on to its end.
TEST(H2BackendSession, BodyFromASourceThatWaits) {
    struct Src {
        int calls = 0;
    } src;
    const http_body_source_t body{
        &src,
        [](void *ctx, char *buf, size_t len, int *status) -> int64_t {
            *status = 0;
            const int k = static_cast<Src *>(ctx)->calls++;
            if (k % 2 == 0) return HTTP_BODY_WAIT;
            if (k > 8) return HTTP_BODY_END;
            const size_t n = std::min<size_t>(len, 1000);
            std::memset(buf, 'u', n);
            return static_cast<int64_t>(n);
        },
        -1, 1000};
    Server srv;
    srv.length = 5;
    Client c;
    ASSERT_GT(proxy_h2_submit(&c.h, &c.st, kNames, kPost, 4, nullptr, 0, &body), 0);
    for (int i = 0; i < 20 && !c.st.request_ended; i++) {
        exchange(srv, c.h);
        EXPECT_TRUE(c.st.deferred || c.st.request_ended);
        proxy_h2_resume(&c.st);
    }
    exchange(srv, c.h);
    EXPECT_TRUE(c.st.request_ended);
    EXPECT_EQ(srv.upload, std::string(4000, 'u'));
    EXPECT_TRUE(c.st.ended);
}

// A GOAWAY whose last stream lies below the request's: it was never
// processed, and the session takes no new stream.
TEST(H2BackendSession, GoawayLeavesTheStreamUnprocessed) {
    Server srv;
    srv.goaway = true;
    Client c;
    ASSERT_GT(proxy_h2_submit(&c.h, &c.st, kNames, kGet, 4, nullptr, 0, nullptr), 0);
    exchange(srv, c.h);
    EXPECT_TRUE(c.h.goaway);
    EXPECT_EQ(c.h.goaway_last, 0);
    EXPECT_TRUE(c.st.closed);
    EXPECT_TRUE(c.st.refused);
    EXPECT_FALSE(c.st.head_taken);
    EXPECT_FALSE(proxy_h2_can_submit(&c.h));
}

}  // namespace
