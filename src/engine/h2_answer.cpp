// What an HTTP/2 stream's handler or task answers, turned into HEADERS,
// DATA and trailing HEADERS: see h2_internal.h.
#include <sys/epoll.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/h2_internal.h"
#include "http/chunked.h"
#include "http/framing.h"

namespace engine {
namespace h2 {

// ---- answers ----

constexpr std::string_view kHopByHop[] = {"connection", "keep-alive", "transfer-encoding",
                                          "upgrade", "proxy-connection", "te"};

bool hop_by_hop(std::string_view name) {
    for (const std::string_view h : kHopByHop)
        if (name == h) return true;
    return false;
}

// Queues the HEADERS of an HTTP/1.1 answer head (status line to blank line).
// Returns the status, or -1 when it cannot be sent (the stream is reset).
int submit_head(H2Conn &h, Stream &st, std::string_view head, bool body) {
    if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0) return -1;
    const size_t sp = head.find(' ');
    if (sp == std::string_view::npos || sp + 4 > head.size()) return -1;
    const std::string_view code = head.substr(sp + 1, 3);
    int status = 0;
    for (const char ch : code) {
        if (ch < '0' || ch > '9') return -1;
        status = status * 10 + (ch - '0');
    }
    // Names are lowered in a copy, which the fields point into.
    std::string copy(head);
    engine_h2_nv_t nv[kMaxFields];
    size_t n = 0;
    nv[n++] = {":status", 7, copy.data() + sp + 1, 3};
    size_t pos = copy.find('\n');
    while (pos != std::string::npos && pos + 1 < copy.size()) {
        const size_t start = pos + 1;
        size_t end = copy.find('\n', start);
        if (end == std::string::npos) end = copy.size();
        size_t stop = end;
        if (stop > start && copy[stop - 1] == '\r') stop--;
        pos = end;
        if (stop == start) break;  // the blank line
        const size_t colon = copy.find(':', start);
        if (colon == std::string::npos || colon >= stop || colon == start) continue;
        for (size_t i = start; i < colon; i++)
            if (copy[i] >= 'A' && copy[i] <= 'Z') copy[i] = static_cast<char>(copy[i] | 0x20);
        const std::string_view name(copy.data() + start, colon - start);
        if (hop_by_hop(name)) continue;
        if (name == "content-length" && status == 204) continue;
        size_t vs = colon + 1;
        while (vs < stop && (copy[vs] == ' ' || copy[vs] == '\t')) vs++;
        size_t ve = stop;
        while (ve > vs && (copy[ve - 1] == ' ' || copy[ve - 1] == '\t')) ve--;
        if (n == kMaxFields) return -1;
        nv[n++] = {copy.data() + start, colon - start, copy.data() + vs, ve - vs};
    }
    if (ops().answer(h.s, st.id, nv, n, body) != 0) return -1;
    st.answered = true;
    if (!body) st.eof_given = true;  // HEADERS ends the stream
    return status;
}

// Whether an answer of this status to this request has a body at all.
bool may_have_body(const Stream &st, int status) {
    return !st.head_only && status != 204 && status != 304 && status >= 200;
}

void reset(H2Conn &h, Stream &st, uint32_t code) {
    if (st.closed) return;
    ops().reset(h.s, st.id, code);
}

// The answer of a handler (not a task) or of the engine.
void answer_plain(H2Conn &h, Stream &st, engine_answer_t &a) {
    const std::string_view all(a.head ? a.head : "", a.head ? a.head_len : 0);
    size_t cut = all.find("\r\n\r\n");
    cut = cut == std::string_view::npos ? all.size() : cut + 4;
    const std::string_view head = all.substr(0, cut), extra = all.substr(cut);
    st.status = a.status;
    st.bytes += a.bytes_sent + static_cast<int64_t>(all.size() + a.body_len);
    st.head_bytes += a.head_bytes + static_cast<int64_t>(head.size());
    const int code = head.size() >= 12 ? std::atoi(std::string(head.substr(9, 3)).c_str()) : 0;
    const bool body_ok = may_have_body(st, code);
    bool ok = true;
    if (body_ok) ok = put_out(st, extra.data(), extra.size()) && put_out(st, a.body, a.body_len);
    if (ok && body_ok && a.file_fd >= 0 && a.file_count > 0) {
        st.file_fd = a.file_owned ? a.file_fd : ::dup(a.file_fd);
        a.file_owned = false;
        st.file_off = a.file_offset;
        st.file_left = a.file_count;
        st.bytes += a.file_count;
        if (st.file_fd < 0) ok = false;
    }
    if (a.file_owned && a.file_fd >= 0) ::close(a.file_fd);
    st.body_done = true;
    if (!ok || submit_head(h, st, head, body_ok && st.has_bytes()) < 0) {
        reset(h, st, 2 /* INTERNAL_ERROR */);
        return;
    }
    if (!st.in_end) st.reset_after = true;
}

// The simple answer of the engine itself (404, 413, 431, ...).
void answer_simple(H2Conn &h, Stream &st, int status) {
    Worker &w = *h.w;
    engine_answer_t a;
    engine_answer_init(&a);
    const engine_call_t call{nullptr, nullptr, w.scratch, sizeof w.scratch, 0};
    engine_answer_simple(&call, &a, status, true, st.head_only);
    add_tls_header(w, *h.c, a);
    answer_plain(h, st, a);
}

void refuse(H2Conn &h, Stream &st, int status) {
    if (st.refused || st.dispatched) return;
    st.refused = true;
    st.dispatched = true;
    std::free(st.body);
    st.body = nullptr;
    release_body(h, st, st.body_len);
    st.body_len = st.body_cap = 0;
    g_engine.requests.fetch_add(1, std::memory_order_relaxed);
    answer_simple(h, st, status);
}

// ---- a task's HTTP/1.1 answer, written through the stream's io ----

// The trailer fields among the raw bytes behind the last chunk: its size
// line, then the field lines up to the blank line.
void take_trailers(Stream &st) {
    if (st.ctail_over) return;
    std::string_view t = st.ctail;
    bool size_line = true;
    while (!t.empty()) {
        size_t e = t.find("\r\n");
        if (e == std::string_view::npos) break;
        const std::string_view line = t.substr(0, e);
        t.remove_prefix(e + 2);
        if (line.empty()) {
            if (size_line) continue;  // the CRLF behind the last data
            break;
        }
        if (size_line) {
            size_line = false;
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) continue;
        std::string name(line.substr(0, colon));
        for (char &ch : name)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch | 0x20);
        if (hop_by_hop(name) || name == "content-length") continue;
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        st.trailers.push_back(std::move(name));
        st.trailers.emplace_back(v);
    }
}

// The head a task wrote is complete: its HEADERS, and how its body is framed.
bool task_head(H2Conn &h, Stream &st) {
    const std::string_view head = st.h1;
    http_framing_t fr;
    http_framing_init(&fr, st.head_only);
    fr.stop_after_head = true;
    http_framing_feed(&fr, head.data(), head.size());
    if (fr.error || !fr.head_ended) return false;
    const int status = fr.status;
    st.head_bytes += static_cast<int64_t>(head.size());
    if (status < 200) {  // an interim answer: dropped
        st.h1.clear();
        return true;
    }
    bool body = may_have_body(st, status);
    if (body) {
        if (fr.chunked) {
            st.w1 = kW1Chunked;
            http_chunked_init(&st.chunks, UINT64_MAX);
        } else if (fr.has_length) {
            st.w1 = fr.length > 0 ? kW1Length : kW1Done;
            st.w1_left = static_cast<uint64_t>(fr.length > 0 ? fr.length : 0);
        } else {
            st.w1 = kW1Close;
        }
    } else {
        st.w1 = kW1Done;
    }
    if (st.w1 == kW1Done) st.body_done = true;
    st.status = status;
    const int r = submit_head(h, st, head, body && st.w1 != kW1Done);
    st.h1.clear();
    return r >= 0;
}

size_t room(const Stream &st) {
    return st.held() >= kStreamBuf ? 0 : kStreamBuf - st.held();
}

ssize_t stream_write(void *conn, const void *buf, size_t len, uint32_t *want) {
    Stream &st = *static_cast<Stream *>(conn);
    H2Conn &h = *st.h;
    if (st.closed) {
        errno = EPIPE;
        return -1;
    }
    const char *p = static_cast<const char *>(buf);
    size_t used = 0;
    bool added = false;
    while (used < len) {
        const size_t n = len - used;
        if (st.w1 == kW1Head) {
            const size_t before = st.h1.size();
            st.h1.append(p + used, n);
            const size_t from = before >= 3 ? before - 3 : 0;
            const size_t end = st.h1.find("\r\n\r\n", from);
            if (end == std::string::npos) {
                if (st.h1.size() > HTTP_ANSWER_HEAD_MAX) {
                    errno = EPROTO;
                    return -1;
                }
                used = len;
                break;
            }
            st.h1.resize(end + 4);
            used += end + 4 - before;
            if (!task_head(h, st)) {
                errno = EPROTO;
                return -1;
            }
            continue;
        }
        if (st.w1 == kW1Done) {
            used = len;  // nothing more belongs to the answer
            break;
        }
        const size_t r = room(st);
        if (r == 0) break;
        if (st.w1 == kW1Length || st.w1 == kW1Close) {
            size_t k = std::min(n, r);
            if (st.w1 == kW1Length) k = static_cast<size_t>(std::min<uint64_t>(k, st.w1_left));
            if (!put_out(st, p + used, k)) return -1;
            used += k;
            added = added || k > 0;
            if (st.w1 == kW1Length) {
                st.w1_left -= k;
                if (st.w1_left == 0) {
                    st.w1 = kW1Done;
                    st.body_done = true;
                }
            }
            continue;
        }
        // Chunked: the data of each chunk into the stream's buffer, and
        // the syntax between (the last of it holds the trailer) aside.
        if (st.out_pos > 0 && st.out_len + r > st.out_cap) {
            std::memmove(st.out, st.out + st.out_pos, st.held());
            st.out_len -= st.out_pos;
            st.out_pos = 0;
        }
        if (!grow(st.out, st.out_cap, st.out_len + r)) return -1;
        const uint64_t data_left = http_chunked_data_left(&st.chunks);
        const size_t give =
            data_left > 0 ? static_cast<size_t>(std::min<uint64_t>({n, r, data_left})) : n;
        size_t in_used = 0, produced = 0;
        const int dr = http_chunked_decode(&st.chunks, p + used, give, st.out + st.out_len,
                                           data_left > 0 ? give : 0, &in_used, &produced);
        if (dr == HTTP_CHUNKED_BAD || dr == HTTP_CHUNKED_TOO_LARGE) {
            errno = EPROTO;
            return -1;
        }
        if (produced > 0) {
            st.ctail.clear();
            st.ctail_over = false;
        } else if (!st.ctail_over) {
            if (st.ctail.size() + in_used > 2 * HTTP_HEAD_MAX)
                st.ctail_over = true;  // a trailer too long to pass on is dropped
            else
                st.ctail.append(p + used, in_used);
        }
        st.out_len += produced;
        added = added || produced > 0;
        used += in_used;
        if (dr == HTTP_CHUNKED_DONE) {
            take_trailers(st);
            st.w1 = kW1Done;
            st.body_done = true;
        }
        if (in_used == 0 && produced == 0) break;
    }
    if (added || st.body_done) wake(h, st);
    if (used == 0 && len > 0) {
        *want = EPOLLOUT;
        return IO_WAIT;
    }
    st.bytes += static_cast<int64_t>(used);
    return static_cast<ssize_t>(used);
}

ssize_t stream_read(void *, void *, size_t, uint32_t *) {
    return 0;  // a stream's request body came with its request
}

}  // namespace h2
}  // namespace engine
