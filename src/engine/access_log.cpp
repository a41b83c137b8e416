// The access log: one line per request, in one of three forms, each line
// formatted on the stack and written with one write(2), so that lines of
// several workers never interleave and a file opened with O_APPEND gets each
// one whole (also across a reopen, which swaps the file under the same
// descriptor number).
//
// combined: Apache's Combined Log Format,
//   CLIENT - - [dd/Mon/yyyy:HH:MM:SS +zzzz] "REQUEST LINE" STATUS BODY "REFERER" "USER-AGENT"
//   with BODY the answer's body bytes ("-" for none), "-" for what is
//   absent, and \" \\ \xHH for quotes, backslashes and bytes outside
//   printable ASCII inside the quotes. An answer that did not reach its end
//   (the client went away, the stop's drain time ran out) has " cut" behind
//   the user agent: BODY is what was sent, and tools that read the format
//   (goaccess) take the line as it is.
// json: {"time":"yyyy-mm-ddTHH:MM:SS.mmmZ","client":...,"method":...,
//   "target":...,"status":N,"body_bytes":N,"request_ms":N}, with "route"
//   for routed requests and "backend" and "backend_ms" for those a backend
//   took, and "cut":true for an answer that did not reach its end.
// tarvel: the logger's info line,
//   "access CLIENT METHOD TARGET STATUS BYTES MSms[ backend HOST:PORT][ cut]".
// A request with an id (engine_config_t::request_id) has it at the end of
// its line: one more quoted field in combined (after " cut"), the key
// "request_id" in json, " id ID" in tarvel; lines without one are as above.
#include <arpa/inet.h>
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/clock.h"
#include "base/fdio.h"
#include "base/log.h"
#include "base/platform.h"
#include "engine/engine_internal.h"

namespace engine {

namespace {

// Room for one line: the request line, Referer and User-Agent are cut to
// their share of it.
constexpr size_t kLineCap = 24576;
constexpr size_t kRequestLineShare = 8192;
constexpr size_t kHeaderShare = 4096;

void addr_text(const Conn &c, char *out, size_t cap) {
    if (!tarvel_addr_text(&c.addr.sa, out, cap) && cap >= 2) std::memcpy(out, "-", 2);
}

int out_fd() {
    const int fd = g_engine.cfg->access_log_fd;
    return fd > 0 ? fd : 2;
}

bool enabled() {
    const engine_config_t &cfg = *g_engine.cfg;
    // On standard error the lines go with the logger's, under its level.
    return limits().access_log.load(std::memory_order_relaxed) && (cfg.access_log_fd > 0 || log_get_level() >= LOG_LEVEL_INFO);
}

// A line being built in a caller's buffer; what does not fit is dropped.
struct Line {
    char *buf;
    size_t cap;  // one byte stays free for the line end
    size_t len = 0;

    void put(char ch) {
        if (len + 1 < cap) buf[len++] = ch;
    }
    void put(std::string_view s) {
        const size_t n = std::min(s.size(), cap - 1 - len);
        std::memcpy(buf + len, s.data(), n);
        len += n;
    }
    void num(long long v) {
        char t[24];
        const int n = std::snprintf(t, sizeof t, "%lld", v);
        put(std::string_view(t, static_cast<size_t>(n)));
    }
    // s inside a quoted field of the combined form, at most share bytes of it.
    void quoted(std::string_view s, size_t share) {
        static const char kHex[] = "0123456789abcdef";
        const size_t end = std::min(cap - 1, len + share);
        for (char ch : s) {
            const unsigned char u = static_cast<unsigned char>(ch);
            if (u == '"' || u == '\\') {
                if (len + 2 > end) break;
                buf[len++] = '\\';
                buf[len++] = static_cast<char>(u);
            } else if (u < 0x20 || u >= 0x7f) {
                if (len + 4 > end) break;
                buf[len++] = '\\';
                buf[len++] = 'x';
                buf[len++] = kHex[u >> 4];
                buf[len++] = kHex[u & 15];
            } else {
                if (len + 1 > end) break;
                buf[len++] = static_cast<char>(u);
            }
        }
    }
    // s as a JSON string, quotes included. Well-formed UTF-8 passes; any
    // other byte becomes the code point of its value (\u00XX), so that the
    // line always parses.
    void json(std::string_view s, size_t share) {
        static const char kHex[] = "0123456789abcdef";
        put('"');
        const size_t end = std::min(cap - 2, len + share);
        for (size_t i = 0; i < s.size();) {
            const unsigned char u = static_cast<unsigned char>(s[i]);
            const size_t seq = u >= 0x80 ? utf8_length(s.substr(i)) : 1;
            if (u == '"' || u == '\\') {
                if (len + 2 > end) break;
                buf[len++] = '\\';
                buf[len++] = static_cast<char>(u);
            } else if (u < 0x20 || u == 0x7f || seq == 0) {
                if (len + 6 > end) break;
                std::memcpy(buf + len, "\\u00", 4);
                buf[len + 4] = kHex[u >> 4];
                buf[len + 5] = kHex[u & 15];
                len += 6;
            } else {
                if (len + seq > end) break;
                std::memcpy(buf + len, s.data() + i, seq);
                len += seq;
                i += seq;
                continue;
            }
            i++;
        }
        put('"');
    }
    // The length of the well-formed UTF-8 sequence s begins with, 0 when it
    // is none (overlong forms, surrogates and code points past U+10FFFF too).
    static size_t utf8_length(std::string_view s) {
        const unsigned char u = static_cast<unsigned char>(s[0]);
        size_t n;
        unsigned cp;
        if (u >= 0xC2 && u <= 0xDF) {
            n = 2;
            cp = u & 0x1F;
        } else if (u >= 0xE0 && u <= 0xEF) {
            n = 3;
            cp = u & 0x0F;
        } else if (u >= 0xF0 && u <= 0xF4) {
            n = 4;
            cp = u & 0x07;
        } else {
            return 0;
        }
        if (s.size() < n) return 0;
        for (size_t k = 1; k < n; k++) {
            const unsigned char c = static_cast<unsigned char>(s[k]);
            if ((c & 0xC0) != 0x80) return 0;
            cp = cp << 6 | (c & 0x3F);
        }
        if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return 0;
        return n;
    }
};

// Time stamps, formatted once a second by each thread.
struct Stamps {
    time_t combined_at = -1;
    char combined[40];  // dd/Mon/yyyy:HH:MM:SS +zzzz
    size_t combined_len = 0;
    time_t json_at = -1;
    char json[32];  // yyyy-mm-ddTHH:MM:SS
    size_t json_len = 0;
};
thread_local Stamps t_stamps;

constexpr const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string_view combined_stamp(time_t at) {
    Stamps &s = t_stamps;
    if (s.combined_at != at) {
        struct tm t;
        int n = 0;
        if (localtime_r(&at, &t)) {
            const long off = t.tm_gmtoff / 60;
            const long aoff = off < 0 ? -off : off;
            n = std::snprintf(s.combined, sizeof s.combined, "%02d/%s/%04d:%02d:%02d:%02d %c%02ld%02ld",
                              t.tm_mday, kMonths[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour,
                              t.tm_min, t.tm_sec, off < 0 ? '-' : '+', aoff / 60, aoff % 60);
        }
        s.combined_len = n > 0 ? static_cast<size_t>(n) : 0;
        s.combined_at = at;
    }
    return {s.combined, s.combined_len};
}

std::string_view json_stamp(time_t at) {
    Stamps &s = t_stamps;
    if (s.json_at != at) {
        struct tm t;
        int n = 0;
        if (gmtime_r(&at, &t)) {
            n = std::snprintf(s.json, sizeof s.json, "%04d-%02d-%02dT%02d:%02d:%02d",
                              t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                              t.tm_sec);
        }
        s.json_len = n > 0 ? static_cast<size_t>(n) : 0;
        s.json_at = at;
    }
    return {s.json, s.json_len};
}

// The wall-clock time of monotonic t0, in milliseconds.
int64_t wall_ms_of(int64_t t0, int64_t now_mono) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const int64_t wall = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    return wall - (now_mono - t0);
}

// The target of a request line: between its first two blanks.
std::string_view line_target(std::string_view line) {
    const size_t a = line.find(' ');
    if (a == std::string_view::npos) return {};
    const size_t b = line.find(' ', a + 1);
    return line.substr(a + 1, b == std::string_view::npos ? std::string_view::npos : b - a - 1);
}

void format_combined(Line &l, const char *addr, const AccessNote &n, int64_t now) {
    const int64_t wall = wall_ms_of(n.t0, now);
    l.put(addr);
    l.put(" - - [");
    l.put(combined_stamp(static_cast<time_t>(wall / 1000)));
    l.put("] \"");
    if (n.line.empty())
        l.put('-');
    else
        l.quoted(n.line, kRequestLineShare);
    l.put("\" ");
    l.num(n.status);
    l.put(' ');
    const int64_t body = n.bytes - n.head_bytes;
    if (body > 0)
        l.num(body);
    else
        l.put('-');
    l.put(" \"");
    if (n.has_referer)
        l.quoted(n.referer, kHeaderShare);
    else
        l.put('-');
    l.put("\" \"");
    if (n.has_user_agent)
        l.quoted(n.user_agent, kHeaderShare);
    else
        l.put('-');
    l.put('"');
    if (n.cut) l.put(" cut");
    if (!n.request_id.empty()) {
        l.put(" \"");
        l.quoted(n.request_id, 128);
        l.put('"');
    }
}

void format_json(Line &l, const char *addr, const AccessNote &n, int64_t now) {
    const int64_t wall = wall_ms_of(n.t0, now);
    l.put("{\"time\":\"");
    l.put(json_stamp(static_cast<time_t>(wall / 1000)));
    char ms[8];
    std::snprintf(ms, sizeof ms, ".%03dZ", static_cast<int>(wall % 1000));
    l.put(ms);
    l.put("\",\"client\":");
    l.json(addr, 64);
    l.put(",\"method\":");
    if (n.method.empty())
        l.put("null");
    else
        l.json(n.method, 64);
    l.put(",\"target\":");
    const std::string_view target = line_target(n.line);
    if (target.empty())
        l.put("null");
    else
        l.json(target, kRequestLineShare);
    l.put(",\"status\":");
    l.num(n.status);
    l.put(",\"body_bytes\":");
    const int64_t body = n.bytes - n.head_bytes;
    l.num(body > 0 ? body : 0);
    l.put(",\"request_ms\":");
    l.num(now - n.t0);
    if (n.route) {
        l.put(",\"route\":");
        l.json(n.route, 512);
    }
    if (n.backend_host) {
        char backend[300];
        std::snprintf(backend, sizeof backend, "%s:%d", n.backend_host, n.backend_port);
        l.put(",\"backend\":");
        l.json(backend, sizeof backend);
        l.put(",\"backend_ms\":");
        if (n.backend_ms >= 0)
            l.num(n.backend_ms);
        else
            l.put("null");
    }
    if (n.cut) l.put(",\"cut\":true");
    if (!n.request_id.empty()) {
        l.put(",\"request_id\":");
        l.json(n.request_id, 128);
    }
    l.put('}');
}

// The logger's line, word for word what it has always been.
void format_tarvel(Line &l, const char *addr, const AccessNote &n, int64_t now) {
    l.len = log_line_head(LOG_LEVEL_INFO, l.buf, l.cap - 1);
    char target[1024];
    if (n.path)
        log_escape(n.path, target, sizeof target);
    else
        std::strcpy(target, "-");
    const std::string_view method = n.method.empty() ? std::string_view("-") : n.method;
    const int mlen = static_cast<int>(method.size());
    const long long ms = now - n.t0;
    const size_t room = l.cap - 1 - l.len;
    int k;
    if (n.timeout)
        k = std::snprintf(l.buf + l.len, room, "access %s - - 408 %lld %lldms", addr,
                          static_cast<long long>(n.bytes), ms);
    else if (n.backend_host)
        k = std::snprintf(l.buf + l.len, room, "access %s %.*s %s %d %lld %lldms backend %s:%d",
                          addr, mlen, method.data(), target, n.status,
                          static_cast<long long>(n.bytes), ms, n.backend_host, n.backend_port);
    else
        k = std::snprintf(l.buf + l.len, room, "access %s %.*s %s %d %lld %lldms", addr, mlen,
                          method.data(), target, n.status,
                          static_cast<long long>(n.bytes), ms);
    if (k > 0) l.len += std::min(static_cast<size_t>(k), room - 1);
    if (n.cut) l.put(" cut");
    if (!n.request_id.empty()) {
        l.put(" id ");
        l.put(n.request_id);
    }
}

void write_line(const char *p, size_t n) {
    fdio_write_all(out_fd(), p, n);
}

}  // namespace

void log_access(const Conn &c, const AccessNote &n) {
    if (!enabled()) return;
    char addr[INET6_ADDRSTRLEN + 1];
    addr_text(c, addr, sizeof addr);
    char buf[kLineCap];
    Line l{buf, sizeof buf};
    const int64_t now = clock_now_ms();
    switch (g_engine.cfg->access_log_format) {
        case ENGINE_ACCESS_JSON:
            format_json(l, addr, n, now);
            break;
        case ENGINE_ACCESS_TARVEL:
            format_tarvel(l, addr, n, now);
            break;
        default:
            format_combined(l, addr, n, now);
            break;
    }
    buf[l.len++] = '\n';
    write_line(buf, l.len);
}

void report_done(const Conn &c, int status, int64_t bytes_in, int64_t bytes_out, int64_t t0,
                 int handler) {
    const engine_config_t &cfg = *g_engine.cfg;
    if (!cfg.request_done) return;
    const engine_request_summary_t done{status,  bytes_in, bytes_out, clock_now_ms() - t0,
                                        handler, c.listener};
    cfg.request_done(engine_hook_arg(&cfg, cfg.request_done_arg), &done);
}

int64_t request_bytes_in(const Worker &w) {
    if (!w.parsed) return 0;
    // The length stays when a handler takes the body away; a body refused
    // as too large was not read.
    int64_t body = w.req.content_length > 0 ? w.req.content_length : 0;
    if (body > w.body_limit) body = 0;
    return static_cast<int64_t>(w.head.size()) + body;
}

void log_timeout(const Conn &c, int64_t bytes, int64_t head_bytes) {
    report_done(c, 408, 0, bytes, c.head_start, -1);
    AccessNote n{};
    n.t0 = c.head_start;
    n.status = 408;
    n.bytes = bytes;
    n.head_bytes = head_bytes;
    n.backend_ms = -1;
    n.timeout = true;
    log_access(c, n);
}

}  // namespace engine
