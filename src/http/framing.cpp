// Framing of answers read from a peer: see framing.h.
#include "http/framing.h"

#include <cstring>
#include <string_view>

#include "http/chunked.h"
#include "http/syntax.h"

namespace {

void framing_reset_head(http_framing_t *f) {
    f->cr_pending = false;
    f->status_seen = false;
    f->http11 = false;
    f->conn_close = false;
    f->conn_keep_alive = false;
    f->has_length = false;
    f->length_bad = false;
    f->chunked = false;
    f->te_other = false;
    f->length = 0;
    f->section_bytes = 0;
    f->line_len = 0;
    f->line_overflow = false;
}

void framing_to_close(http_framing_t *f) {
    f->state = HTTP_FRAME_CLOSE;
    f->close_delimited = true;
    f->persistent = false;
}

void framing_finish(http_framing_t *f) {
    f->state = HTTP_FRAME_DONE;
    f->done = true;
}

void framing_fail(http_framing_t *f) {
    f->error = true;
    f->persistent = false;
}

// A section ran past its limit: the bytes up to the limit were still
// well-formed and count as taken, so the verdict does not depend on how the
// stream was cut into reads.
void framing_fail_at_limit(http_framing_t *f, size_t *taken, size_t left) {
    *taken += left;
    f->section_bytes += left;
    framing_fail(f);
}

void framing_enter_chunked(http_framing_t *f) {
    f->state = HTTP_FRAME_CHUNKED;
    // The answer's size is the backend's business; only the syntax is checked.
    http_chunked_init(&f->chunks, UINT64_MAX);
}

void framing_append(http_framing_t *f, const char *p, size_t n) {
    const size_t room = sizeof f->line - f->line_len;
    if (n > room) {
        n = room;
        f->line_overflow = true;
    }
    memcpy(f->line + f->line_len, p, n);
    f->line_len += n;
}

// "HTTP/1.x SSS[ reason]" with SSS from 100 to 599; anything else cannot be
// framed.
bool framing_status_line(http_framing_t *f, std::string_view line) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || !digit(line[7]) || line[8] != ' ' ||
        !digit(line[9]) || !digit(line[10]) || !digit(line[11]) ||
        (line.size() > 12 && line[12] != ' ')) {
        return false;
    }
    const int status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    if (status < 100 || status > 599) return false;
    f->http11 = line[7] != '0';
    f->status = status;
    f->status_seen = true;
    return true;
}

// A field line must be "name: value" with a token name (RFC 9112 section 5).
bool framing_field_ok(std::string_view line) {
    if (line.empty() || line[0] == ' ' || line[0] == '\t') return false;  // obsolete folding
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    for (size_t k = 0; k < colon; ++k)
        if (!http_is_tchar(static_cast<unsigned char>(line[k]))) return false;
    return true;
}

void framing_header(http_framing_t *f, std::string_view line, bool overflow) {
    if (!framing_field_ok(line)) {
        framing_fail(f);
        return;
    }
    const size_t colon = line.find(':');
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = http_trim_blanks(line.substr(colon + 1));
    if (http_iequals(name, "content-length")) {
        int64_t v = 0;
        // At most 18 digits: the value cannot overflow.
        bool ok = !overflow && !value.empty() && value.size() <= 18;
        for (size_t k = 0; ok && k < value.size(); ++k) {
            const char c = value[k];
            if (c < '0' || c > '9') {
                ok = false;
            } else {
                v = v * 10 + (c - '0');
            }
        }
        if (!ok || (f->has_length && v != f->length)) f->length_bad = true;
        f->has_length = true;
        f->length = v;
    } else if (http_iequals(name, "transfer-encoding")) {
        // The codings of all Transfer-Encoding lines form one list, and only
        // its last one says how the body ends: chunked, or else the close.
        if (overflow) {
            f->chunked = false;  // the end of the list is not known
            f->te_other = true;
            return;
        }
        std::string_view last;
        std::string_view rest = value;
        while (!rest.empty()) {
            const size_t comma = rest.find(',');
            const std::string_view coding = http_trim_blanks(rest.substr(0, comma));
            if (!coding.empty()) last = coding;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        if (!last.empty()) {
            f->chunked = http_iequals(last, "chunked");
            f->te_other = !f->chunked;
        } else if (!f->chunked) {
            f->te_other = true;  // names no coding: nothing frames the body
        }
    } else if (http_iequals(name, "connection")) {
        if (overflow) {
            f->conn_close = true;  // cannot tell: do not keep the connection
            return;
        }
        // A field that frames the message, or names its target, is meant
        // for every recipient and can never be hop-by-hop (RFC 9110 section
        // 7.6.1). A proxy that dropped it as asked would hand its client an
        // answer without an end, and the bytes behind it (the next answer
        // on the connection) as its body; one that kept it would disagree
        // with a peer that dropped it. Such a head is not framed.
        if (http_list_has(value, "content-length") || http_list_has(value, "transfer-encoding") ||
            http_list_has(value, "host")) {
            framing_fail(f);
            return;
        }
        http_connection_tokens(value, &f->conn_close, &f->conn_keep_alive);
    }
}

void framing_end_of_head(http_framing_t *f) {
    if (!f->status_seen) {
        framing_fail(f);
        return;
    }
    const int s = f->status;
    if (s >= 100 && s < 200) {
        // An interim answer: the final one follows. 101 switches protocols,
        // after which only the backend's close ends the stream.
        if (s == 101) {
            framing_to_close(f);
            return;
        }
        if (++f->interim_heads > HTTP_ANSWER_INTERIM_MAX) {
            framing_fail(f);
            return;
        }
        framing_reset_head(f);
        return;
    }
    f->persistent = f->http11 ? !f->conn_close : (f->conn_keep_alive && !f->conn_close);
    if (f->head_request || s == 204 || s == 304) {
        framing_finish(f);
        return;
    }
    if (f->te_other) {
        framing_to_close(f);
        return;
    }
    if (f->chunked) {
        // Both framings at once: the chunks rule, but such a peer is not
        // trusted with a second answer on the connection.
        if (f->has_length) f->persistent = false;
        framing_enter_chunked(f);
        return;
    }
    if (f->length_bad) {
        // Which of the lengths is the answer's cannot be known; guessing
        // would hand the client a body cut or run into the next answer.
        framing_fail(f);
        return;
    }
    if (f->has_length) {
        if (f->length == 0) {
            framing_finish(f);
        } else {
            f->state = HTTP_FRAME_BODY;
            f->remaining = static_cast<uint64_t>(f->length);
        }
        return;
    }
    framing_to_close(f);
}

// The raw bytes of one piece of a head line (lf: it ends the line, LF
// included): how many of them are sound, n when all are. A NUL, and a CR
// anywhere but right in front of the LF, are not; for a CR the byte behind
// it is the first unsound one, so the verdict does not depend on where the
// stream was cut.
size_t framing_bytes_sound(http_framing_t *f, const char *p, size_t n, bool lf) {
    if (f->cr_pending) {
        if (!(lf && n == 1)) return 0;
        f->cr_pending = false;
        return n;
    }
    const size_t body = lf ? n - 1 : n;  // without the LF
    size_t bad = n;
    if (const void *nul = memchr(p, '\0', body)) bad = static_cast<size_t>(static_cast<const char *>(nul) - p);
    const char *cr = static_cast<const char *>(memchr(p, '\r', body));
    if (cr != nullptr) {
        const size_t at = static_cast<size_t>(cr - p);
        if (at + 1 != body && at + 1 < bad) bad = at + 1;
    }
    if (bad == n && cr != nullptr && !lf && static_cast<size_t>(cr - p) + 1 == body)
        f->cr_pending = true;  // its LF may come with the next bytes
    return bad;
}

void framing_head_line(http_framing_t *f) {
    std::string_view line(f->line, f->line_len);
    const bool overflow = f->line_overflow;
    if (!overflow && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    f->line_len = 0;
    f->line_overflow = false;
    if (line.empty() && !overflow) {
        framing_end_of_head(f);
        if (f->stop_after_head) f->head_ended = true;
    } else if (!f->status_seen) {
        if (!framing_status_line(f, line)) framing_fail(f);
    } else {
        framing_header(f, line, overflow);
    }
}

}  // namespace

void http_framing_init(http_framing_t *f, bool head_request) {
    if (f == nullptr) return;
    memset(f, 0, sizeof *f);
    f->state = HTTP_FRAME_HEAD;
    f->head_request = head_request;
}

size_t http_framing_feed(http_framing_t *f, const char *data, size_t len) {
    if (f == nullptr || data == nullptr) return 0;
    size_t i = 0;
    while (i < len && !f->done && !f->error) {
        const char *at = data + i;
        const size_t avail = len - i;
        switch (f->state) {
            case HTTP_FRAME_HEAD: {
                const auto *lf = static_cast<const char *>(memchr(at, '\n', avail));
                const size_t seg = lf != nullptr ? static_cast<size_t>(lf - at) + 1 : avail;
                // A head that reaches the limit without its end cannot end
                // within it.
                const size_t left = HTTP_ANSWER_HEAD_MAX - f->section_bytes;
                const bool over = seg > left || (lf == nullptr && seg == left);
                // Forbidden bytes within the limit are found wherever the
                // stream was cut; beyond it only the limit counts.
                const size_t look = over ? left : seg;
                const size_t sound = framing_bytes_sound(f, at, look, lf != nullptr && !over);
                if (sound < look) {
                    f->section_bytes += sound;
                    i += sound;
                    framing_fail(f);
                    break;
                }
                if (over) {
                    framing_fail_at_limit(f, &i, left);
                    break;
                }
                f->section_bytes += seg;
                framing_append(f, at, lf != nullptr ? seg - 1 : seg);
                i += seg;
                if (lf != nullptr) framing_head_line(f);
                if (f->head_ended) return i;
                break;
            }
            case HTTP_FRAME_BODY: {
                const uint64_t take = f->remaining < avail ? f->remaining : avail;
                i += static_cast<size_t>(take);
                f->remaining -= take;
                if (f->remaining == 0) framing_finish(f);
                break;
            }
            case HTTP_FRAME_CHUNKED: {
                size_t used = 0;
                size_t data_bytes = 0;
                const int r =
                    http_chunked_decode(&f->chunks, at, avail, nullptr, 0, &used, &data_bytes);
                i += used;
                if (r == HTTP_CHUNKED_DONE) {
                    framing_finish(f);
                } else if (r != HTTP_CHUNKED_MORE) {
                    framing_fail(f);
                }
                break;
            }
            case HTTP_FRAME_CLOSE:
                i = len;
                break;
            case HTTP_FRAME_DONE:
                f->done = true;
                break;
        }
    }
    return i;
}

size_t http_framing_held(const http_framing_t *f) {
    if (f == nullptr || f->state != HTTP_FRAME_HEAD || f->done) return 0;
    return f->section_bytes;
}

uint64_t http_framing_body_left(const http_framing_t *f) {
    if (f == nullptr || f->done || f->error) return 0;
    if (f->state == HTTP_FRAME_BODY) return f->remaining;
    if (f->state == HTTP_FRAME_CHUNKED) return http_chunked_data_left(&f->chunks);
    return 0;
}

void http_framing_skip(http_framing_t *f, uint64_t n) {
    if (f == nullptr || f->done || f->error) return;
    if (f->state == HTTP_FRAME_BODY) {
        f->remaining -= n < f->remaining ? n : f->remaining;
        if (f->remaining == 0) framing_finish(f);
    } else if (f->state == HTTP_FRAME_CHUNKED) {
        http_chunked_skip(&f->chunks, n);
    }
}

bool http_framing_eof(http_framing_t *f) {
    if (f == nullptr) return false;
    if (f->done) return true;
    if (f->error) return false;
    if (f->state == HTTP_FRAME_CLOSE) {
        framing_finish(f);
        return true;
    }
    framing_fail(f);
    return false;
}
