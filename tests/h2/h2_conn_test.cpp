// The engine's HTTP/2 connection with the real session codec (h2_server,
// nghttp2) at its interface: the engine in-process on an h2c listener with
// the test handler table, and a client that writes its frames by hand (the
// preface, SETTINGS, HEADERS with literal HPACK fields, DATA, WINDOW_UPDATE,
// RST_STREAM) and reads the server's with nghttp2's HPACK decoder. Several
// streams at once, request bodies in many DATA frames, answers held by the
// client's windows, streams reset mid-way, the order of stream identifiers,
// and what an h2c listener does with a connection that is not HTTP/2.
#include <arpa/inet.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "h2/h2_server.h"
#include "test_engine.h"
#include "test_handler.h"
#include "test_process.h"

using namespace tarvel_test;

namespace {

// A flag bit has its meaning per frame type: 0x1 is END_STREAM on DATA and HEADERS but ACK on
// SETTINGS and PING, so take() looks at the type before it tests a flag.
constexpr uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6, kGoaway = 7,
                  kWindowUpdate = 8, kContinuation = 9;
constexpr uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4, kPadded = 0x8, kPriority = 0x20;
constexpr uint16_t kSettingsInitialWindow = 4;
constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

using Fields = std::vector<std::pair<std::string, std::string>>;

// One frame as next() read it. The stream is without its reserved top bit, and the payload still
// has the padding and priority bytes, which take() cuts off.
struct Frame {
    uint8_t type = 0, flags = 0;
    uint32_t stream = 0;
    std::string payload;
};

struct Answer {
    // 0 until a header block with :status is decoded. The first one stays, so a later block such
    // as trailers can't change it.
    int status = 0;
    Fields fields;
    std::string body;
    bool ended = false;        // END_STREAM seen
    // -1 stands for no reset. The type is wider than the 32-bit code because 0 is a valid code
    // (NO_ERROR), and the tests ask for reset >= 0.
    int64_t reset = -1;        // the code of the server's RST_STREAM
    bool data_seen = false;    // a DATA frame (of any size) came
    bool headers_seen = false;
};

// Network byte order, the highest byte first: 16384 (0x4000) is appended as 00 00 40 00.
void put32(std::string &s, uint32_t v) {
    for (int i = 3; i >= 0; i--) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
uint32_t get32(const char *p) {
    // The bytes go through unsigned char first. Where char is signed, a byte of 0x80 or more would
    // otherwise be sign-extended and spoil the bits above it.
    return static_cast<uint32_t>(static_cast<unsigned char>(p[0])) << 24 |
           static_cast<uint32_t>(static_cast<unsigned char>(p[1])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(p[2])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(p[3]));
}

// An HPACK integer with a 7-bit prefix (RFC 7541 section 5.1), H clear.
void hpack_int(std::string &s, size_t v) {
    // Up to 126 the value fits in the prefix. 127 is the mark for "more bytes follow", so 127
    // itself takes two bytes: 7F 00.
    if (v < 127) {
        s += static_cast<char>(v);
        return;
    }
    s += static_cast<char>(127);
    v -= 127;
    // Seven bits at a time, the lowest first, the top bit set while more follow. For 300, 173 is
    // left after the prefix: AD (45 with the top bit), then 01, so the whole is 7F AD 01.
    while (v >= 128) {
        s += static_cast<char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    s += static_cast<char>(v);
}
// Fields as literals without indexing, new names (no table, no Huffman).
std::string hpack_block(const Fields &fields) {
    std::string b;
    for (const auto &[name, value] : fields) {
        // A zero byte is a literal without indexing whose name index is 0, so the name follows as
        // a string. Nothing enters the dynamic table, and a block can be sent on any stream in any
        // order without changing how the next one is read.
        b += '\0';
        hpack_int(b, name.size());
        b += name;
        hpack_int(b, value.size());
        b += value;
    }
    return b;
}

// The nine-byte frame header (24-bit length, type, flags, stream) and the payload. The payload
// isn't split or checked against a frame size limit: callers keep it small enough for one frame.
std::string frame_bytes(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
    std::string f;
    const size_t n = payload.size();
    f += static_cast<char>((n >> 16) & 0xFF);
    f += static_cast<char>((n >> 8) & 0xFF);
    f += static_cast<char>(n & 0xFF);
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    put32(f, stream & 0x7FFFFFFF);
    f += payload;
    return f;
}

// The pseudo-header fields of a request. HTTP/2 wants them ahead of the regular fields, which is
// why headers_frame() appends its extra fields behind them.
Fields request_fields(std::string_view method, std::string_view path) {
    return {{":method", std::string(method)},
            {":scheme", "http"},
            {":authority", "127.0.0.1"},
            {":path", std::string(path)}};
}

std::string headers_frame(uint32_t stream, std::string_view method, std::string_view path,
                          bool end_stream, const Fields &extra = {}) {
    Fields f = request_fields(method, path);
    f.insert(f.end(), extra.begin(), extra.end());
    // END_HEADERS is set in any case: the whole block goes in this frame and no CONTINUATION
    // follows. end_stream says that the request has no body.
    return frame_bytes(kHeaders, kEndHeaders | (end_stream ? kEndStream : 0), stream,
                       hpack_block(f));
}

// Gives the server n more bytes to send, on one stream or, with stream 0, on the whole connection.
// DATA needs room in both.
std::string window_update_frame(uint32_t stream, uint32_t n) {
    std::string p;
    put32(p, n);
    return frame_bytes(kWindowUpdate, 0, stream, p);
}

std::string rst_frame(uint32_t stream, uint32_t code) {
    std::string p;
    put32(p, code);
    return frame_bytes(kRstStream, 0, stream, p);
}

// One HTTP/2 connection: the frames are written by hand; the server's are
// read and kept per stream.
class H2Client {
   public:
    // initial_window: what the client's SETTINGS give each stream the server
    // answers on; auto_window: every DATA frame is given back at once.
    explicit H2Client(uint16_t port, uint32_t initial_window = 65535, bool auto_window = true)
        : auto_window_(auto_window) {
        // One inflater for the connection's whole life. HPACK's dynamic table carries over from
        // one header block to the next, so a new one per answer would lose entries that later
        // blocks refer to.
        nghttp2_hd_inflate_new(&inflater_);
        fd_ = engine_test_connect(port);
        std::string settings;
        // One SETTINGS entry is six bytes, a 16-bit identifier and a 32-bit value. It sets the
        // window of streams; the connection's own starts at 65535 whatever is given here and grows
        // by WINDOW_UPDATE alone.
        settings += static_cast<char>(kSettingsInitialWindow >> 8);
        settings += static_cast<char>(kSettingsInitialWindow & 0xFF);
        put32(settings, initial_window);
        // The preface and a SETTINGS frame have to be the first bytes on the connection.
        // Converting kPreface to a string leaves out its terminating null, which would otherwise
        // be sent as part of the next frame.
        ok_ = fd_ >= 0 && inflater_ &&
              send_all(fd_, std::string(kPreface) + frame_bytes(kSettings, 0, 0, settings));
    }
    ~H2Client() {
        if (fd_ >= 0) ::close(fd_);
        if (inflater_) nghttp2_hd_inflate_del(inflater_);
    }
    // The object owns the socket and the inflater; a copy would close and free them a second time.
    H2Client(const H2Client &) = delete;
    H2Client &operator=(const H2Client &) = delete;

    bool ok() const { return ok_; }
    int fd() const { return fd_; }
    bool send(const std::string &bytes) { return send_all(fd_, bytes); }

    // Sends body on stream in DATA frames of at most piece bytes, within the
    // windows the server gives (waiting for its WINDOW_UPDATE frames).
    bool send_body(uint32_t stream, const std::string &body, size_t piece, bool end) {
        size_t off = 0;
        // One limit for the whole body, looked at when there is no room. While there is room the
        // loop goes on without reading.
        const int64_t deadline = monotonic_ms() + 10000;
        while (off < body.size()) {
            // DATA counts against both windows, so the smaller one decides. It can be below zero
            // when the server's SETTINGS lower the initial window after bytes were sent.
            const int64_t room = std::min(conn_window_, stream_room(stream));
            if (room <= 0) {
                // Reading is what opens the windows: next() passes the frame to take(), which adds
                // up the credit. Frames of other streams that come meanwhile are kept in their
                // answers, not lost.
                Frame f;
                if (monotonic_ms() > deadline || !next(&f, 5000)) return false;
                continue;
            }
            // With 200000 bytes in pieces of 16384 and both windows at 65535, three full frames go
            // out, then one of 16383, and the fifth waits for credit. piece must be above 0, or
            // off would never move on.
            const size_t n = std::min({piece, body.size() - off, static_cast<size_t>(room)});
            // END_STREAM goes on the frame that holds the last byte. When end is false the stream
            // stays open, and a second call can add to it or end it.
            const bool last = end && off + n == body.size();
            if (!send(frame_bytes(kData, last ? kEndStream : 0, stream, body.substr(off, n))))
                return false;
            conn_window_ -= static_cast<int64_t>(n);
            sent_[stream] += static_cast<int64_t>(n);
            off += n;
        }
        // The loop above sends nothing for an empty body, so its end needs a frame of its own. An
        // empty DATA frame uses no window and goes out without waiting.
        if (body.empty() && end) return send(frame_bytes(kData, kEndStream, stream, ""));
        return true;
    }

    // Reads one frame and keeps what it says; false when the connection
    // closed or nothing came within timeout_ms.
    bool next(Frame *f, int timeout_ms) {
        const std::string hd = recv_exact(fd_, 9, timeout_ms);
        if (hd.size() < 9) {
            closed_ = closed_ || hd.empty();
            return false;
        }
        // The length is 24 bits, highest byte first (00 40 00 is 16384), and doesn't count the
        // nine bytes of the header.
        const size_t len = static_cast<size_t>(static_cast<unsigned char>(hd[0])) << 16 |
                           static_cast<size_t>(static_cast<unsigned char>(hd[1])) << 8 |
                           static_cast<unsigned char>(hd[2]);
        f->type = static_cast<uint8_t>(hd[3]);
        f->flags = static_cast<uint8_t>(hd[4]);
        f->stream = get32(hd.data() + 5) & 0x7FFFFFFF;
        f->payload = recv_exact(fd_, len, timeout_ms);
        // A frame cut short is neither kept nor evaluated, so the answers hold whole frames only.
        if (f->payload.size() != len) return false;
        frames_.push_back(*f);
        // This can write as well as read: SETTINGS and PING are acknowledged and windows given
        // back from here. A test that stops calling next() also stops these replies.
        take(*f);
        return true;
    }

    // Reads until every stream of streams ended (or was reset), the
    // connection closed, or timeout_ms passed.
    bool wait_all(const std::vector<uint32_t> &streams, int timeout_ms = 10000) {
        // The limit is for the whole wait; next() gets what is left of it, so a steady run of
        // frames can't prolong it.
        const int64_t end = monotonic_ms() + timeout_ms;
        for (;;) {
            bool all = true;
            // A reset counts as an end, so the caller still has to look at status or reset.
            // Streams that ended earlier pass without reading, and a stream not heard of yet gets
            // an empty entry here.
            for (uint32_t s : streams) all = all && (answers[s].ended || answers[s].reset >= 0);
            if (all) return true;
            const int64_t left = end - monotonic_ms();
            Frame f;
            if (left <= 0 || !next(&f, static_cast<int>(left))) return false;
        }
    }
    // Reads until stream's answer body has n bytes (false: timeout_ms passed).
    bool wait_body(uint32_t stream, size_t n, int timeout_ms = 5000) {
        const int64_t end = monotonic_ms() + timeout_ms;
        Frame f;
        // DATA frames are added whole, so the body may be longer than n on return. It doesn't look
        // at ended: for an answer shorter than n it reads on until the time is up or the
        // connection closes.
        while (answers[stream].body.size() < n) {
            const int64_t left = end - monotonic_ms();
            if (left <= 0 || !next(&f, static_cast<int>(left))) return false;
        }
        return true;
    }
    // Reads until nothing comes for quiet_ms (the server waits).
    void drain(int quiet_ms) {
        Frame f;
        // The time starts anew with each frame, so this returns after a silence of quiet_ms or
        // when the connection closes, not after quiet_ms in all.
        while (next(&f, quiet_ms)) {
        }
    }

    // By stream identifier. References into a std::map stay valid when entries are added, so a
    // test may hold an Answer & while it reads further frames.
    std::map<uint32_t, Answer> answers;
    const std::vector<Frame> &frames() const { return frames_; }
    bool goaway() const { return goaway_; }
    uint32_t goaway_code() const { return goaway_code_; }
    bool closed() const { return closed_; }

   private:
    int64_t stream_room(uint32_t stream) {
        // The three parts are kept apart so that a new initial window from SETTINGS also counts
        // for streams already open. With 65535 at first, 10000 of credit and 70000 sent, 5535
        // bytes are left.
        return peer_initial_ + stream_credit_[stream] - sent_[stream];
    }

    void take(const Frame &f) {
        switch (f.type) {
            case kSettings:
                // An acknowledgement has no settings in it and must not be answered with another
                // one.
                if ((f.flags & kAck) == 0) {
                    for (size_t i = 0; i + 6 <= f.payload.size(); i += 6) {
                        const int id = static_cast<unsigned char>(f.payload[i]) << 8 |
                                       static_cast<unsigned char>(f.payload[i + 1]);
                        if (id == kSettingsInitialWindow)
                            peer_initial_ = get32(f.payload.data() + i + 2);
                    }
                    // Sent after the entries are applied, since the ACK tells the server that its
                    // settings are in force here.
                    send(frame_bytes(kSettings, kAck, 0, ""));
                }
                break;
            case kPing:
                // The reply has to return the eight bytes of the PING unchanged; the sender
                // matches them.
                if ((f.flags & kAck) == 0) send(frame_bytes(kPing, kAck, 0, f.payload));
                break;
            case kWindowUpdate:
                if (f.payload.size() == 4) {
                    // The top bit is reserved and not part of the increment.
                    const int64_t n = get32(f.payload.data()) & 0x7FFFFFFF;
                    if (f.stream == 0)
                        conn_window_ += n;
                    else
                        stream_credit_[f.stream] += n;
                }
                break;
            case kGoaway:
                goaway_ = true;
                // The first four bytes are the last stream identifier the server took; the error
                // code follows them.
                if (f.payload.size() >= 8) goaway_code_ = get32(f.payload.data() + 4);
                break;
            case kRstStream:
                if (f.payload.size() == 4) answers[f.stream].reset = get32(f.payload.data());
                break;
            case kHeaders:
            // A block may run over a HEADERS frame and CONTINUATION frames. The protocol allows no
            // other frame in between, so one block_ serves all streams.
            case kContinuation: {
                Answer &a = answers[f.stream];
                a.headers_seen = true;
                size_t from = 0, to = f.payload.size();
                if (f.type == kHeaders) {
                    if ((f.flags & kPadded) != 0 && to > 0) {
                        // The first byte gives the length of the padding at the end. A 20-byte
                        // payload with 4 of padding leaves bytes 1 to 15; with priority fields,
                        // five bytes more are skipped and it is 6 to 15.
                        to -= static_cast<unsigned char>(f.payload[0]);
                        from = 1;
                    }
                    if ((f.flags & kPriority) != 0) from += 5;
                    block_.clear();
                    // Kept until the block is complete: END_STREAM stands on the HEADERS frame,
                    // while END_HEADERS may come on a later CONTINUATION, where bit 0x1 isn't
                    // defined.
                    block_end_stream_ = (f.flags & kEndStream) != 0;
                }
                if (from <= to) block_.append(f.payload, from, to - from);
                if ((f.flags & kEndHeaders) != 0) {
                    decode(a);
                    if (block_end_stream_) a.ended = true;
                }
                break;
            }
            case kData: {
                Answer &a = answers[f.stream];
                a.data_seen = true;
                size_t from = 0, to = f.payload.size();
                if ((f.flags & kPadded) != 0 && to > 0) {
                    to -= static_cast<unsigned char>(f.payload[0]);
                    from = 1;
                }
                if (from <= to) a.body.append(f.payload, from, to - from);
                if ((f.flags & kEndStream) != 0) a.ended = true;
                // Flow control counts the padding too, so the credit is the whole payload and not
                // what went into body. Empty frames are left out because an increment of 0 is a
                // protocol error.
                if (auto_window_ && !f.payload.empty()) {
                    const uint32_t n = static_cast<uint32_t>(f.payload.size());
                    // The connection's window is given back in any case, as other streams share
                    // it. A stream that has ended needs no more credit.
                    send(window_update_frame(0, n) +
                         (a.ended ? std::string() : window_update_frame(f.stream, n)));
                }
                break;
            }
            default:
                break;
        }
    }

    // Runs the collected block through the inflater and adds its fields to the answer. Blocks must
    // come here in the order they arrived, or the dynamic table would no longer match the
    // server's.
    void decode(Answer &a) {
        const uint8_t *in = reinterpret_cast<const uint8_t *>(block_.data());
        size_t left = block_.size();
        for (;;) {
            nghttp2_nv nv;
            int flags = 0;
            // The last argument says that the input is the whole block. A call yields at most one
            // field and tells how many bytes it used, hence the loop.
            const ssize_t n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
            if (n < 0) return;
            in += n;
            left -= static_cast<size_t>(n);
            if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
                std::string name(reinterpret_cast<const char *>(nv.name), nv.namelen);
                std::string value(reinterpret_cast<const char *>(nv.value), nv.valuelen);
                if (name == ":status" && a.status == 0) a.status = std::atoi(value.c_str());
                a.fields.emplace_back(std::move(name), std::move(value));
            }
            if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
                // Makes the inflater ready for the next block; without it the following answer's
                // headers couldn't be decoded.
                nghttp2_hd_inflate_end_headers(inflater_);
                return;
            }
            // With no input left and no field given out, another call would bring nothing new.
            // After a field the loop goes round once more, since FINAL may come on a call of its
            // own.
            if (left == 0 && (flags & NGHTTP2_HD_INFLATE_EMIT) == 0) return;
        }
    }

    int fd_ = -1;
    bool ok_ = false;
    // When false, the server gets no credit beyond the first windows unless the test sends it,
    // which is how the tests hold an answer half-way.
    bool auto_window_;
    nghttp2_hd_inflater *inflater_ = nullptr;
    std::string block_;
    bool block_end_stream_ = false;
    std::vector<Frame> frames_;
    int64_t conn_window_ = 65535;  // what the client may still send on the connection
    // The protocol's value until the server's SETTINGS are read.
    int64_t peer_initial_ = 65535;
    std::map<uint32_t, int64_t> stream_credit_, sent_;
    bool goaway_ = false;
    uint32_t goaway_code_ = 0;
    bool closed_ = false;
};

// The configuration points into g_h2, so both are globals that outlive the engine run between
// SetUp and TearDown.
h2_server_t g_h2;
engine_config_t g_cfg;

class H2Env : public ::testing::Environment {
   public:
    void SetUp() override {
        ASSERT_TRUE(test_handler_init());
        h2_server_init(&g_h2, nullptr);
        g_cfg = engine_test_config();
        // Listener 0 is the h2c one, and port() below asks for the port of the same number.
        g_cfg.listen_h2c[0] = true;
        g_cfg.h2 = &g_h2.ops;
        g_cfg.handlers[0] = test_handler();
        g_cfg.handler_count = 1;
        ASSERT_TRUE(engine_start_test(&g_cfg));
    }
    void TearDown() override {
        // The engine is stopped before the tasks are counted, so none can still be under way, and
        // the handler is released last, when the engine no longer runs it.
        EXPECT_EQ(engine_stop_test(), 0);
        EXPECT_EQ(test_tasks_live(), 0) << "a stream's task was neither finished nor cancelled";
        test_handler_release();
    }
};
// The initializer runs before main, so the environment is registered when GoogleTest starts.
// GoogleTest takes ownership and deletes it.
const auto *const g_env = ::testing::AddGlobalTestEnvironment(new H2Env);

uint16_t port() { return engine_test_port(0); }

std::string content_length(const Answer &a) {
    // Names are compared as they are, since HTTP/2 sends field names in lower case. An answer
    // without the field gives an empty string.
    for (const auto &[n, v] : a.fields)
        if (n == "content-length") return v;
    return "";
}

// ---- several streams at once ----

TEST(H2Streams, ManyAtOnceEachGetItsOwnAnswer) {
    struct Case {
        std::string method, path, body;
        std::string want;
    };
    std::vector<Case> cases;
    // Twelve small answers and the seven cases below make 19 streams, with identifiers 1 to 37.
    for (int i = 0; i < 12; i++) cases.push_back({"GET", "/n/s" + std::to_string(i), "", "s" + std::to_string(i)});
    cases.push_back({"GET", "/mem/200000", "", test_pattern().substr(0, 200000)});
    cases.push_back({"GET", "/file/150000", "", test_pattern().substr(0, 150000)});
    cases.push_back({"GET", "/task/4", "", "1,2,3,4"});
    cases.push_back({"GET", "/task/1", "", "1"});
    cases.push_back({"POST", "/echo", "a body beside other streams",
                     echo_of("a body beside other streams")});
    cases.push_back({"POST", "/echo", pattern_bytes(30000, 1), echo_of(pattern_bytes(30000, 1))});
    cases.push_back({"GET", "/nothing", "", "404 Not Found\n"});

    H2Client c(port());
    ASSERT_TRUE(c.ok());
    // Every stream is opened before any answer is read; the bodies follow.
    std::vector<uint32_t> ids;
    std::string opening;
    for (size_t i = 0; i < cases.size(); i++) {
        // Streams a client opens have odd, rising identifiers: case 0 is stream 1, case 12 is
        // stream 25.
        const uint32_t id = static_cast<uint32_t>(1 + 2 * i);
        ids.push_back(id);
        const Case &k = cases[i];
        // Without a body, the HEADERS frame ends the request itself. With one, the stream stays
        // open until send_body() ends it.
        opening += headers_frame(id, k.method, k.path, k.body.empty(),
                                 k.body.empty() ? Fields{}
                                                : Fields{{"content-length", std::to_string(k.body.size())}});
    }
    ASSERT_TRUE(c.send(opening));
    for (size_t i = 0; i < cases.size(); i++) {
        if (!cases[i].body.empty()) {
            ASSERT_TRUE(c.send_body(ids[i], cases[i].body, 1000, true));
        }
    }
    ASSERT_TRUE(c.wait_all(ids));
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].path);
        const Answer &a = c.answers[ids[i]];
        EXPECT_EQ(a.status, cases[i].path == "/nothing" ? 404 : 200);
        // Compared inside EXPECT_TRUE so that a failure prints the size and not 200000 bytes of
        // body.
        EXPECT_TRUE(a.body == cases[i].want) << a.body.size() << " bytes";
        EXPECT_EQ(a.reset, -1);
    }
    EXPECT_FALSE(c.goaway());
}

// ---- request bodies in DATA frames ----

TEST(H2Streams, RequestBodyInManyDataFrames) {
    const struct {
        const char *name;
        size_t size;
        size_t piece;
        bool empty_end;       // the END_STREAM comes on an empty DATA frame
        bool length;          // content-length is given
    } cases[] = {
        {"one frame", 5000, 16384, false, true},
        {"ten frames", 40000, 4000, false, true},
        {"single bytes", 300, 1, false, true},
        {"an empty frame ends it", 2000, 500, true, true},
        {"no content-length", 9000, 1000, false, false},
        {"beyond the stream's first window", 200000, 16384, false, true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // A new connection per case, so each one can use stream 1 and starts with fresh windows.
        H2Client c(port());
        ASSERT_TRUE(c.ok());
        const std::string body = pattern_bytes(k.size, 7);
        ASSERT_TRUE(c.send(headers_frame(1, "POST", "/echo", false,
                                         k.length ? Fields{{"content-length", std::to_string(k.size)}}
                                                  : Fields{})));
        // For the empty_end case, 2000 bytes go out in four frames of 500 without END_STREAM; the
        // call below adds a fifth, empty frame that has it.
        ASSERT_TRUE(c.send_body(1, body, k.piece, !k.empty_end));
        if (k.empty_end) {
            ASSERT_TRUE(c.send_body(1, "", 1, true));
        }
        ASSERT_TRUE(c.wait_all({1}));
        EXPECT_EQ(c.answers[1].status, 200);
        EXPECT_EQ(c.answers[1].body, echo_of(body));
    }
}

// ---- answers held by the client's windows ----

TEST(H2FlowControl, AnswerLargerThanTheWindowsCompletesAfterWindowUpdates) {
    const struct {
        const char *name;
        const char *path;
    } cases[] = {
        {"from memory", "/mem/"},
        {"from a file range", "/file/"},
    };
    // Smaller than the connection's 65535, so the stream's window is the first to hold the answer
    // and the two limits can be seen one after the other.
    constexpr uint32_t kStreamWindow = 16384;
    constexpr size_t kSize = 100000;  // beyond the connection's first window (65535) too
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        H2Client c(port(), kStreamWindow, false);
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.send(headers_frame(1, "GET", k.path + std::to_string(kSize), true)));
        // The stream's window holds the answer at 16384 bytes...
        EXPECT_TRUE(c.wait_body(1, kStreamWindow));
        // wait_body() shows that at least this much came; the silence after it shows that the
        // server sends no more than the window allows.
        c.drain(200);
        Answer &a = c.answers[1];
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(content_length(a), std::to_string(kSize));
        EXPECT_EQ(a.body.size(), kStreamWindow);
        EXPECT_FALSE(a.ended);
        // ...a larger one for the stream: the connection's holds it at 65535...
        ASSERT_TRUE(c.send(window_update_frame(1, 1 << 20)));
        EXPECT_TRUE(c.wait_body(1, 65535));
        c.drain(200);
        EXPECT_EQ(a.body.size(), 65535u);
        EXPECT_FALSE(a.ended);
        // ...and the connection's opened in steps lets the rest through.
        for (int i = 0; i < 4 && !a.ended; i++) {
            // The credit rises from 65535 in steps of 10000: three steps reach 95535, still short
            // of 100000, and the fourth reaches 105535 and lets the end through.
            ASSERT_TRUE(c.send(window_update_frame(0, 10000)));
            c.drain(100);
        }
        ASSERT_TRUE(c.send(window_update_frame(0, 1 << 20)));
        ASSERT_TRUE(c.wait_all({1}));
        EXPECT_TRUE(a.body == test_pattern().substr(0, kSize)) << a.body.size() << " bytes";
        EXPECT_FALSE(c.goaway());
    }
}

// ---- streams reset by the client ----

TEST(H2Reset, AStreamResetMidwayEndsAloneAndTheConnectionGoesOn) {
    const struct {
        const char *name;
        std::string open;   // frames that begin stream 1
        bool task;          // a task of the stream's is running when it is reset
    } cases[] = {
        {"while its task waits", headers_frame(1, "GET", "/hold", true), true},
        {"while its answer waits for the window", headers_frame(1, "GET", "/mem/500000", true), false},
        {"while its body still comes",
         headers_frame(1, "POST", "/echo", false, {{"content-length", "1000"}}) +
             frame_bytes(kData, 0, 1, std::string(100, 'x')),
         false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // No credit is given back, so the 500000-byte answer stops at 65535 and is still
        // unfinished when the reset comes.
        H2Client c(port(), 65535, false);
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.send(k.open));
        if (k.task) {
            // The reset has to meet a running task, so the test waits until the task is live
            // instead of trusting the timing.
            ASSERT_TRUE(eventually([] { return test_tasks_live() == 1; }, 2000));
        } else {
            c.drain(100);
        }
        ASSERT_TRUE(c.send(rst_frame(1, NGHTTP2_CANCEL)));
        EXPECT_TRUE(eventually([] { return test_tasks_live() == 0; }, 3000)) << test_tasks_live();
        // The connection serves the next stream (its window open again).
        ASSERT_TRUE(c.send(window_update_frame(0, 1 << 24) + headers_frame(3, "GET", "/n/after", true)));
        ASSERT_TRUE(c.wait_all({3}));
        EXPECT_EQ(c.answers[3].status, 200);
        EXPECT_EQ(c.answers[3].body, "after");
        // END_STREAM on stream 1 would mean that the server had completed the answer in spite of
        // the reset.
        EXPECT_FALSE(c.answers[1].ended) << "a reset stream's answer went on";
        EXPECT_FALSE(c.goaway());
    }
}

// ---- the order of stream identifiers ----

TEST(H2StreamOrder, ANewStreamBelowTheLastOneEndsTheConnection) {
    H2Client c(port());
    ASSERT_TRUE(c.ok());
    // Stream 5 and then stream 3, in one write: 3 can no longer be opened.
    ASSERT_TRUE(c.send(headers_frame(5, "GET", "/n/five", true) +
                       headers_frame(3, "GET", "/n/three", true)));
    Frame f;
    // Earlier frames, such as the server's SETTINGS, are read past until GOAWAY comes. A close or
    // five seconds of silence ends the loop too, and the next line then fails.
    while (!c.goaway() && c.next(&f, 5000)) {
    }
    ASSERT_TRUE(c.goaway());
    EXPECT_EQ(c.goaway_code(), static_cast<uint32_t>(NGHTTP2_PROTOCOL_ERROR));
    // Nothing of any stream went out before the connection error.
    for (const Frame &g : c.frames())
        EXPECT_TRUE(g.stream == 0) << "frame type " << int(g.type) << " on stream " << g.stream;
    // GOAWAY alone isn't enough: the server also has to close the connection.
    EXPECT_TRUE(recv_until_close(c.fd(), 3000));
}

// Identifiers must rise for new streams only. Trailers and DATA on stream 1 after stream 3 was
// opened belong to a stream that already exists, and gaps such as 1, 9, 11 are allowed.
TEST(H2StreamOrder, FramesOnOlderStreamsThatAreNoNewStreamsGoOn) {
    const struct {
        const char *name;
        std::string frames;
        std::vector<std::pair<uint32_t, std::string>> want;  // stream, body
    } cases[] = {
        {"trailers on an older stream still open",
         headers_frame(1, "POST", "/echo", false) + frame_bytes(kData, 0, 1, "abc") +
             headers_frame(3, "GET", "/n/three", true) +
             frame_bytes(kHeaders, kEndHeaders | kEndStream, 1, hpack_block({{"x-trailer", "1"}})),
         {{1, echo_of("abc")}, {3, "three"}}},
        {"DATA on an older stream still open",
         headers_frame(1, "POST", "/echo", false) + headers_frame(3, "GET", "/n/three", true) +
             frame_bytes(kData, kEndStream, 1, "late body"),
         {{1, echo_of("late body")}, {3, "three"}}},
        {"identifiers that skip some", headers_frame(1, "GET", "/n/one", true) +
                                           headers_frame(9, "GET", "/n/nine", true) +
                                           headers_frame(11, "GET", "/n/eleven", true),
         {{1, "one"}, {9, "nine"}, {11, "eleven"}}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        H2Client c(port());
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.send(k.frames));
        std::vector<uint32_t> ids;
        for (const auto &w : k.want) ids.push_back(w.first);
        ASSERT_TRUE(c.wait_all(ids));
        for (const auto &[id, body] : k.want) {
            EXPECT_EQ(c.answers[id].status, 200) << "stream " << id;
            EXPECT_EQ(c.answers[id].body, body) << "stream " << id;
        }
        EXPECT_FALSE(c.goaway());
    }
}

TEST(H2StreamOrder, FramesOnAStreamTheServerResetAreNoError) {
    // The server resets stream 1 (its body runs past its content-length)
    // while the client still sends on it: the trailers that were on their
    // way then are dropped, and the connection goes on.
    H2Client c(port());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send(headers_frame(1, "POST", "/echo", false, {{"content-length", "3"}}) +
                       frame_bytes(kData, 0, 1, "too long")));
    // Returns here because of the reset, which wait_all() takes as an end.
    ASSERT_TRUE(c.wait_all({1}));
    EXPECT_GE(c.answers[1].reset, 0);
    // Many streams in between, more than the server keeps closed ones of.
    std::vector<uint32_t> between;
    std::string frames;
    // Identifiers 3 to 301, 150 streams in batches of 50. The count has to stay a multiple of 50,
    // as a batch is sent when it is full and a remainder would never go out.
    for (uint32_t id = 3; id < 3 + 2 * 150; id += 2) {
        between.push_back(id);
        frames += headers_frame(id, "GET", "/n/x", true);
        if (between.size() % 50 == 0) {
            ASSERT_TRUE(c.send(frames));
            ASSERT_TRUE(c.wait_all(between));
            frames.clear();
        }
    }
    const uint32_t last = between.back() + 2;
    // The late trailers stand before the new stream in the same write, so the server has to get
    // past them to answer it.
    ASSERT_TRUE(c.send(frame_bytes(kHeaders, kEndHeaders | kEndStream, 1,
                                   hpack_block({{"x-trailer", "1"}})) +
                       headers_frame(last, "GET", "/n/last", true)));
    ASSERT_TRUE(c.wait_all({last}));
    EXPECT_EQ(c.answers[last].body, "last");
    EXPECT_FALSE(c.goaway());
}

// ---- the h2c listener's first bytes ----

TEST(H2cListener, ClosesWhatIsNeitherHttp2NorHttp1) {
    const struct {
        const char *name;
        std::vector<std::string> pieces;  // written one after the other
        const char *body;                 // the HTTP/1.1 answer's body; null: closed, nothing sent
    } cases[] = {
        {"an invalid preface", {"INVALID CONNECTION PREFACE\r\n\r\n"}, nullptr},
        {"a preface broken after its first line", {"PRI * HTTP/2.0\r\n\r\nXY\r\n\r\n"}, nullptr},
        {"a request line without a version", {"GET /n/a\r\n\r\n"}, nullptr},
        {"a request line with another version", {"GET /n/a HTTP/3.0\r\nHost: a\r\n\r\n"}, nullptr},
        {"HTTP/1.1", {request_text("GET", "/n/a")}, "a"},
        {"HTTP/1.1 after an empty line", {"\r\n" + request_text("GET", "/n/b")}, "b"},
        {"HTTP/1.1 with its line in pieces", {"GE", "T /n/c HT", "TP/1.1\r\nHost: a\r\n\r\n"}, "c"},
        {"HTTP/1.0", {"GET /n/d HTTP/1.0\r\n\r\n"}, "d"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        HttpClient c(port());
        ASSERT_TRUE(c.connected());
        for (const std::string &p : k.pieces) {
            ASSERT_TRUE(send_all(c.fd(), p));
            // The pause makes it likely that the server reads the pieces one by one, as with the
            // request line cut in three.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!k.body) {
            std::string got;
            // Nothing may come before the close, not even the SETTINGS frame with which an HTTP/2
            // server begins.
            EXPECT_TRUE(recv_until_close(c.fd(), 3000, &got));
            EXPECT_EQ(got, "");
            continue;
        }
        const HttpResponse r = c.read();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, k.body);
    }
}

}  // namespace
