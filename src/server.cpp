// Shared server core: see server.h. The gateway build (TARVEL_LITE not
// defined) adds the dispatch to the reverse proxy, the health checker and the
// status page; the static server's build holds none of that code.
#include "server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <linux/openat2.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "http.h"
#include "http_internal.h"
#include "log.h"
#include "platform.h"
#include "server_internal.h"

#ifndef TARVEL_LITE
#include "healthcheck.h"
#include "proxy.h"
#endif

namespace {

constexpr const char *kVersion = "1.0.0";

bool is_tchar(unsigned char ch) {
    if (ch >= '0' && ch <= '9') return true;
    if ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'z') return true;
    return ch != 0 && std::strchr("!#$%&'*+-.^_`|~", ch) != nullptr;
}

// Decimal digits only; saturates at INT64_MAX. false when empty or not all digits.
bool parse_digits(std::string_view s, int64_t *out) {
    if (s.empty()) return false;
    int64_t v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return false;
        int d = ch - '0';
        v = v > (INT64_MAX - d) / 10 ? INT64_MAX : v * 10 + d;
    }
    *out = v;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Head scanning and validation

namespace {

// A CR anywhere but directly in front of the LF that ends [p, lf): such a
// line never becomes valid, so it is refused without waiting for the rest.
bool bare_cr(const char *p, const char *lf) {
    const char *cr = static_cast<const char *>(std::memchr(p, '\r', static_cast<size_t>(lf - p)));
    return cr && cr + 1 != lf;
}

}  // namespace

int server_scan_head(const char *buf, size_t len, size_t *start, size_t *head_len) {
    size_t i = 0;
    // Some clients send a CR LF after a body; empty lines ahead of the
    // request line are skipped (they still count against the head limit).
    while (i < len) {
        if (buf[i] == '\n') {
            i++;
        } else if (buf[i] == '\r' && i + 1 < len && buf[i + 1] == '\n') {
            i += 2;
        } else if (buf[i] == '\r' && i + 1 == len) {
            return 0;
        } else {
            break;
        }
        if (i > SERVER_HEAD_MAX) return 431;
    }
    *start = i;
    if (i == len) return 0;
    const char *line = buf + i;
    const char *lf = static_cast<const char *>(std::memchr(line, '\n', len - i));
    size_t line_len = lf ? static_cast<size_t>(lf - line) : len - i;
    // The target runs from the first blank to the second.
    const char *sp1 = static_cast<const char *>(std::memchr(line, ' ', line_len));
    if (sp1) {
        size_t rest = line_len - static_cast<size_t>(sp1 + 1 - line);
        const char *sp2 = static_cast<const char *>(std::memchr(sp1 + 1, ' ', rest));
        size_t target_len = sp2 ? static_cast<size_t>(sp2 - sp1 - 1) : rest;
        if (target_len > SERVER_TARGET_MAX) return 414;
    }
    if (!lf) return len > SERVER_HEAD_MAX ? 431 : 0;
    if (bare_cr(line, lf)) return 400;
    size_t p = static_cast<size_t>(lf - buf) + 1;
    int lines = 0;
    for (;;) {
        if (p > SERVER_HEAD_MAX) return 431;
        if (p >= len) return 0;
        if (buf[p] == '\n') {
            p += 1;
            break;
        }
        if (buf[p] == '\r') {
            if (p + 1 >= len) return 0;
            if (buf[p + 1] == '\n') {
                p += 2;
                break;
            }
        }
        const char *next = static_cast<const char *>(std::memchr(buf + p, '\n', len - p));
        if (!next) return len > SERVER_HEAD_MAX ? 431 : 0;
        if (bare_cr(buf + p, next)) return 400;
        if (++lines > SERVER_HEADER_LINES_MAX) return 431;
        p = static_cast<size_t>(next - buf) + 1;
    }
    if (p > SERVER_HEAD_MAX) return 431;
    *head_len = p;
    return 1;
}

namespace {

constexpr std::string_view kKnownMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS"};

// Splits off one line of head (without its line end). false when a CR stands
// anywhere but directly in front of the LF.
bool next_line(std::string_view &rest, std::string_view *line) {
    size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) return false;
    std::string_view l = rest.substr(0, lf);
    rest.remove_prefix(lf + 1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.find('\r') != std::string_view::npos) return false;
    *line = l;
    return true;
}

bool value_ok(std::string_view v) {
    for (char ch : v) {
        unsigned char u = static_cast<unsigned char>(ch);
        if ((u < 0x20 && u != '\t') || u == 0x7f) return false;
    }
    return true;
}

}  // namespace

int server_validate_request(const http_request_t *req, const char *head, size_t head_len,
                            server_request_info_t *info) {
    *info = server_request_info_t{};
    info->content_length = -1;
    std::string_view rest(head, head_len), line;
    if (!next_line(rest, &line)) return 400;

    // Request line: method SP target SP HTTP/x.y, single blanks.
    size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos || sp1 == 0) return 400;
    std::string_view method = line.substr(0, sp1);
    for (char ch : method)
        if (!is_tchar(static_cast<unsigned char>(ch))) return 400;
    size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return 400;
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    if (target.empty()) return 400;
    if (target.size() > SERVER_TARGET_MAX) return 414;
    if (target[0] != '/') return 400;
    for (char ch : target) {
        unsigned char u = static_cast<unsigned char>(ch);
        if (u <= 0x20 || u == 0x7f) return 400;
    }
    info->target = target;
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
        version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9')
        return 400;
    if (version[5] != '1') return 505;
    info->version_minor = version[7] == '0' ? 0 : 1;
    bool known = false;
    for (std::string_view m : kKnownMethods) known = known || m == method;
    if (!known) return 501;

    // Header lines.
    int lines = 0, hosts = 0, te_count = 0;
    bool te_bad = false, conn_close = false, conn_keep = false;
    for (;;) {
        if (!next_line(rest, &line)) return 400;
        if (line.empty()) break;
        if (++lines > SERVER_HEADER_LINES_MAX) return 431;
        if (line[0] == ' ' || line[0] == '\t') return 400;  // obsolete line folding
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return 400;
        std::string_view name = line.substr(0, colon);
        for (char ch : name)
            if (!is_tchar(static_cast<unsigned char>(ch))) return 400;
        std::string_view value = line.substr(colon + 1);
        if (!value_ok(value)) return 400;
        value = http_trim_blanks(value);
        if (http_iequals(name, "host")) {
            hosts++;
        } else if (http_iequals(name, "content-length")) {
            int64_t n = 0;
            if (!parse_digits(value, &n)) return 400;
            if (info->content_length >= 0 && info->content_length != n) return 400;
            info->content_length = n;
        } else if (http_iequals(name, "transfer-encoding")) {
            te_count++;
            if (te_count > 1 || !http_iequals(value, "chunked")) te_bad = true;
            info->chunked = true;
        } else if (http_iequals(name, "connection")) {
            while (!value.empty()) {
                size_t comma = value.find(',');
                std::string_view token = http_trim_blanks(value.substr(0, comma));
                if (http_iequals(token, "close")) conn_close = true;
                if (http_iequals(token, "keep-alive")) conn_keep = true;
                value =
                    comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
            }
        } else if (http_iequals(name, "expect")) {
            info->expect_continue = http_iequals(value, "100-continue");
        } else if (http_iequals(name, "if-match")) {
            info->has_if_match = true;
            info->if_match = value;
        } else if (http_iequals(name, "if-none-match")) {
            info->has_if_none_match = true;
            info->if_none_match = value;
        } else if (http_iequals(name, "if-modified-since")) {
            info->has_if_modified_since = true;
            info->if_modified_since = value;
        } else if (http_iequals(name, "if-unmodified-since")) {
            info->has_if_unmodified_since = true;
            info->if_unmodified_since = value;
        } else if (http_iequals(name, "if-range")) {
            info->has_if_range = true;
            info->if_range = value;
        } else if (http_iequals(name, "range")) {
            info->has_range = true;
            info->range = value;
        }
    }
    // A message framed two ways is the classic smuggling vector: refuse it.
    if (te_count > 0 && info->content_length >= 0) return 400;
    if (te_count > 0 && info->version_minor == 0) return 400;
    if (te_bad) return 501;
    if (hosts > 1 || (hosts == 0 && info->version_minor == 1)) return 400;
    info->keep_alive = info->version_minor == 1 ? !conn_close : conn_keep && !conn_close;
    if (!req) return 400;
    return 0;
}

// ---------------------------------------------------------------------------
// Chunked request bodies

namespace {

enum ChunkState : uint32_t {
    kSize,
    kExt,
    kSizeLf,
    kData,
    kDataCr,
    kDataLf,
    kTrailerStart,
    kTrailerLine,
    kTrailerLf,
    kFinalLf,
    kDone,
};

constexpr uint32_t kChunkLineMax = 4096;
constexpr uint32_t kTrailerLineMax = SERVER_HEAD_MAX;

}  // namespace

void server_chunked_init(server_chunked_t *d, uint64_t limit) {
    *d = server_chunked_t{};
    d->state = kSize;
    d->limit = limit;
}

int server_chunked_decode(server_chunked_t *d, const char *in, size_t in_len, char *out,
                          size_t out_cap, size_t *in_used, size_t *out_len) {
    size_t i = 0, o = 0;
    int result = SERVER_CHUNKED_MORE;
    while (i < in_len && result == SERVER_CHUNKED_MORE) {
        char ch = in[i];
        switch (d->state) {
            case kSize: {
                int h = http_hex_value(ch);
                if (h >= 0) {
                    if (++d->line_len > 16) {
                        result = SERVER_CHUNKED_BAD;  // more than 64 bits of size
                        break;
                    }
                    d->chunk_left = d->chunk_left * 16 + static_cast<uint64_t>(h);
                    if (d->chunk_left > d->limit - d->total) {
                        result = SERVER_CHUNKED_TOO_LARGE;
                        break;
                    }
                } else if (d->line_len == 0) {
                    result = SERVER_CHUNKED_BAD;
                    break;
                } else if (ch == ';' || ch == ' ' || ch == '\t') {
                    d->state = kExt;
                } else if (ch == '\r') {
                    d->state = kSizeLf;
                } else {
                    result = SERVER_CHUNKED_BAD;
                    break;
                }
                i++;
                break;
            }
            case kExt: {
                unsigned char u = static_cast<unsigned char>(ch);
                if (ch == '\r') {
                    d->state = kSizeLf;
                } else if ((u < 0x20 && u != '\t') || u == 0x7f || ++d->line_len > kChunkLineMax) {
                    result = SERVER_CHUNKED_BAD;
                    break;
                }
                i++;
                break;
            }
            case kSizeLf:
                if (ch != '\n') {
                    result = SERVER_CHUNKED_BAD;
                    break;
                }
                i++;
                d->line_len = 0;
                d->state = d->chunk_left == 0 ? kTrailerStart : kData;
                break;
            case kData: {
                size_t room = out_cap - o;
                if (room == 0) {
                    *in_used = i;
                    *out_len = o;
                    return SERVER_CHUNKED_MORE;
                }
                size_t n = std::min<uint64_t>({d->chunk_left, in_len - i, room});
                std::memcpy(out + o, in + i, n);
                i += n;
                o += n;
                d->chunk_left -= n;
                d->total += n;
                if (d->chunk_left == 0) d->state = kDataCr;
                break;
            }
            case kDataCr:
                if (ch != '\r') {
                    result = SERVER_CHUNKED_BAD;
                    break;
                }
                i++;
                d->state = kDataLf;
                break;
            case kDataLf:
                if (ch != '\n') {
                    result = SERVER_CHUNKED_BAD;
                    break;
                }
                i++;
                d->state = kSize;
                break;
            case kTrailerStart:
                if (ch == '\r') {
                    i++;
                    d->state = kFinalLf;
                    break;
                }
                if (++d->trailer_lines > SERVER_HEADER_LINES_MAX) {
                    result = SERVER_CHUNKED_BAD;
                    break;
                }
                d->line_len = 0;
                d->state = kTrailerLine;
                break;
            case kTrailerLine: {
                unsigned char u = static_cast<unsigned char>(ch);
                if (ch == '\r') {
                    d->state = kTrailerLf;
                } else if ((u < 0x20 && u != '\t') || u == 0x7f ||
                           ++d->line_len > kTrailerLineMax) {
                    result = SERVER_CHUNKED_BAD;
                    break;
                }
                i++;
                break;
            }
            case kTrailerLf:
                if (ch != '\n') {
                    result = SERVER_CHUNKED_BAD;
                    break;
                }
                i++;
                d->state = kTrailerStart;
                break;
            case kFinalLf:
                if (ch != '\n') {
                    result = SERVER_CHUNKED_BAD;
                    break;
                }
                i++;
                d->state = kDone;
                result = SERVER_CHUNKED_DONE;
                break;
            default:
                result = SERVER_CHUNKED_DONE;
                break;
        }
    }
    *in_used = i;
    *out_len = o;
    return result;
}

// ---------------------------------------------------------------------------
// Target to file path

int server_decode_target(const char *target, char *out, size_t out_cap, bool *trailing_slash) {
    char tmp[SERVER_TARGET_MAX + 1];
    size_t n = 0;
    for (const char *p = target; *p && *p != '?'; p++) {
        if (n >= sizeof tmp - 1) return 400;
        char ch = *p;
        if (ch == '%') {
            int hi = http_hex_value(p[1]);
            int lo = hi < 0 ? -1 : http_hex_value(p[2]);
            if (lo < 0) return 400;
            ch = static_cast<char>(hi * 16 + lo);
            if (ch == '\0') return 400;
            p += 2;
        }
        tmp[n++] = ch;
    }
    if (n == 0 || tmp[0] != '/') return 400;
    // Segments are applied after decoding, so an escaped "/" or ".." cannot
    // slip past the normalisation.
    size_t o = 0;
    size_t i = 0;
    while (i < n) {
        while (i < n && tmp[i] == '/') i++;
        size_t seg = i;
        while (i < n && tmp[i] != '/') i++;
        std::string_view s(tmp + seg, i - seg);
        if (s.empty() || s == ".") continue;
        if (s == "..") {
            if (o == 0) return 400;
            while (o > 0 && out[o - 1] != '/') o--;
            o--;  // the '/' in front of the dropped segment
            continue;
        }
        if (o + 1 + s.size() + 1 > out_cap) return 400;
        out[o++] = '/';
        std::memcpy(out + o, s.data(), s.size());
        o += s.size();
    }
    if (o == 0) {
        if (out_cap < 2) return 400;
        out[o++] = '/';
    }
    out[o] = '\0';
    std::string_view last(tmp, n);
    *trailing_slash =
        last.back() == '/' || (o == 1) || last.ends_with("/.") || last.ends_with("/..");
    return 0;
}

int server_resolve_path(const char *root, const char *decoded, char *out, size_t out_cap) {
    char joined[2 * PATH_MAX];
    size_t rl = std::strlen(root), dl = std::strlen(decoded);
    if (rl + dl + 1 > sizeof joined) return 404;
    std::memcpy(joined, root, rl);
    std::memcpy(joined + rl, decoded, dl + 1);
    char canon[PATH_MAX];
    if (!tarvel_realpath(joined, canon, sizeof canon)) {
        return tarvel_get_last_error() == EACCES ? 403 : 404;
    }
    size_t cl = std::strlen(canon);
    bool inside = std::strcmp(root, "/") == 0 || (cl >= rl && std::memcmp(canon, root, rl) == 0 &&
                                                  (canon[rl] == '\0' || canon[rl] == '/'));
    if (!inside) return 403;
    if (cl + 1 > out_cap) return 404;
    std::memcpy(out, canon, cl + 1);
    return 0;
}

// ---------------------------------------------------------------------------
// Dates, validators and ranges

namespace {

constexpr const char *kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t *y, unsigned *m, unsigned *d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

void put2(char *p, unsigned v) {
    p[0] = static_cast<char>('0' + v / 10 % 10);
    p[1] = static_cast<char>('0' + v % 10);
}

int month_index(std::string_view s) {
    for (int i = 0; i < 12; i++)
        if (s == kMonths[i]) return i + 1;
    return 0;
}

bool parse_num(std::string_view s, int64_t *v) {
    return parse_digits(s, v);
}

// "HH:MM:SS"
bool parse_clock(std::string_view s, int64_t *secs) {
    int64_t h, mi, se;
    if (s.size() != 8 || s[2] != ':' || s[5] != ':') return false;
    if (!parse_num(s.substr(0, 2), &h) || !parse_num(s.substr(3, 2), &mi) ||
        !parse_num(s.substr(6, 2), &se))
        return false;
    if (h > 23 || mi > 59 || se > 60) return false;
    *secs = h * 3600 + mi * 60 + se;
    return true;
}

bool make_time(int64_t y, int m, int64_t d, int64_t secs, int64_t *out) {
    if (m < 1 || d < 1 || d > 31 || y < 1 || y > 9999) return false;
    *out = days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) * 86400 + secs;
    return true;
}

// One entity tag at the start of s: optional W/ and a quoted opaque tag (a
// bare token is taken up to the next comma, for lenient clients).
std::string_view take_etag(std::string_view &s, bool *weak) {
    *weak = false;
    size_t i = 0;
    if (s.size() >= 2 && s[0] == 'W' && s[1] == '/') {
        *weak = true;
        i = 2;
    }
    size_t end;
    if (i < s.size() && s[i] == '"') {
        size_t q = s.find('"', i + 1);
        end = q == std::string_view::npos ? s.size() : q + 1;
    } else {
        end = s.find(',', i);
        if (end == std::string_view::npos) end = s.size();
    }
    std::string_view tag = http_trim_blanks(s.substr(i, end - i));
    s.remove_prefix(end);
    return tag;
}

}  // namespace

int server_format_http_date(int64_t t, char *out) {
    int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    int64_t secs = t - days * 86400;
    int64_t y;
    unsigned m, d;
    civil_from_days(days, &y, &m, &d);
    if (y < 0) y = 0;
    if (y > 9999) y = 9999;
    int wd = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    std::memcpy(out, kWeekdays[wd], 3);
    out[3] = ',';
    out[4] = ' ';
    put2(out + 5, d);
    out[7] = ' ';
    std::memcpy(out + 8, kMonths[m - 1], 3);
    out[11] = ' ';
    put2(out + 12, static_cast<unsigned>(y / 100));
    put2(out + 14, static_cast<unsigned>(y % 100));
    out[16] = ' ';
    put2(out + 17, static_cast<unsigned>(secs / 3600));
    out[19] = ':';
    put2(out + 20, static_cast<unsigned>(secs / 60 % 60));
    out[22] = ':';
    put2(out + 23, static_cast<unsigned>(secs % 60));
    std::memcpy(out + 25, " GMT", 5);
    return 29;
}

bool server_parse_http_date(std::string_view s, int64_t *out) {
    s = http_trim_blanks(s);
    size_t comma = s.find(',');
    int64_t y, d, secs;
    if (comma != std::string_view::npos) {
        std::string_view r = s.substr(comma + 1);
        if (r.size() == 25 && r[0] == ' ' && r[3] == ' ' && r[7] == ' ' && r[12] == ' ' &&
            r.substr(21) == " GMT") {  // IMF-fixdate
            if (!parse_num(r.substr(1, 2), &d) || !parse_num(r.substr(8, 4), &y) ||
                !parse_clock(r.substr(13, 8), &secs))
                return false;
            return make_time(y, month_index(r.substr(4, 3)), d, secs, out);
        }
        if (r.size() == 23 && r[0] == ' ' && r[3] == '-' && r[7] == '-' && r[10] == ' ' &&
            r.substr(19) == " GMT") {  // RFC 850
            if (!parse_num(r.substr(1, 2), &d) || !parse_num(r.substr(8, 2), &y) ||
                !parse_clock(r.substr(11, 8), &secs))
                return false;
            y += y < 70 ? 2000 : 1900;
            return make_time(y, month_index(r.substr(4, 3)), d, secs, out);
        }
        return false;
    }
    // asctime: "Sun Nov  6 08:49:37 1994"
    if (s.size() != 24 || s[3] != ' ' || s[7] != ' ' || s[10] != ' ' || s[19] != ' ') return false;
    std::string_view day = s.substr(8, 2);
    if (day[0] == ' ') day.remove_prefix(1);
    if (!parse_num(day, &d) || !parse_clock(s.substr(11, 8), &secs) ||
        !parse_num(s.substr(20, 4), &y))
        return false;
    return make_time(y, month_index(s.substr(4, 3)), d, secs, out);
}

bool server_etag_list_match(std::string_view list, std::string_view etag, bool weak) {
    list = http_trim_blanks(list);
    if (list == "*") return true;
    bool etag_weak = etag.starts_with("W/");
    std::string_view opaque = etag_weak ? etag.substr(2) : etag;
    while (!list.empty()) {
        while (!list.empty() && (list[0] == ',' || list[0] == ' ' || list[0] == '\t'))
            list.remove_prefix(1);
        if (list.empty()) break;
        bool tag_weak;
        std::string_view tag = take_etag(list, &tag_weak);
        if (tag.empty()) continue;
        if (weak ? tag == opaque : (!tag_weak && !etag_weak && tag == opaque)) return true;
    }
    return false;
}

int server_parse_range(std::string_view value, int64_t size, int64_t *first, int64_t *last) {
    value = http_trim_blanks(value);
    if (value.size() < 6 || !http_iequals(value.substr(0, 6), "bytes=")) return 200;
    std::string_view spec = http_trim_blanks(value.substr(6));
    if (spec.find(',') != std::string_view::npos) return 200;  // several ranges: whole file
    size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return 200;
    std::string_view a = http_trim_blanks(spec.substr(0, dash)), b = http_trim_blanks(spec.substr(dash + 1));
    int64_t x = 0, y = 0;
    if (a.empty()) {
        if (!parse_digits(b, &y)) return 200;
        if (y == 0 || size == 0) return 416;
        *first = y >= size ? 0 : size - y;
        *last = size - 1;
        return 206;
    }
    if (!parse_digits(a, &x)) return 200;
    if (!b.empty()) {
        if (!parse_digits(b, &y)) return 200;
        if (y < x) return 200;  // an invalid range is ignored
    } else {
        y = INT64_MAX;
    }
    if (x >= size) return 416;
    *first = x;
    *last = std::min(y, size - 1);
    return 206;
}

int server_evaluate_file(const server_request_info_t *info, bool is_get, std::string_view etag,
                         int64_t mtime, int64_t size, int64_t *first, int64_t *last) {
    int64_t date;
    if (info->has_if_match) {
        if (!server_etag_list_match(info->if_match, etag, false)) return 412;
    } else if (info->has_if_unmodified_since &&
               server_parse_http_date(info->if_unmodified_since, &date) && mtime > date) {
        return 412;
    }
    if (info->has_if_none_match) {
        if (server_etag_list_match(info->if_none_match, etag, true)) return 304;
    } else if (info->has_if_modified_since &&
               server_parse_http_date(info->if_modified_since, &date) && mtime <= date) {
        return 304;
    }
    if (!is_get || !info->has_range) return 200;
    if (info->has_if_range) {
        std::string_view v = info->if_range;
        if (v.starts_with("\"") || v.starts_with("W/")) {
            if (v.starts_with("W/") || etag.starts_with("W/") || v != etag) return 200;
        } else if (!server_parse_http_date(v, &date) || date != mtime) {
            return 200;
        }
    }
    return server_parse_range(info->range, size, first, last);
}

const char *server_reason(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Content Too Large";
        case 414:
            return "URI Too Long";
        case 416:
            return "Range Not Satisfiable";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Unknown";
    }
}

// ---------------------------------------------------------------------------
// Options

namespace {

#ifdef TARVEL_LITE
constexpr bool kGateway = false;
#else
constexpr bool kGateway = true;
#endif

// The proxy's PROXY_MAX_RULES and PROXY_MAX_BACKENDS (its header is not
// part of the static server's build).
constexpr int kMaxRulePrefixes = 8;
constexpr int kMaxRuleBackends = 8;

struct OptionDef {
    const char *name;
    const char *arg;  // null: takes no value
    bool gateway_only;
    const char *help;
};

constexpr OptionDef kOptions[] = {
    {"listen", "HOST:PORT", false,
     "listen on this address (repeatable; IPv6 as [ADDR]:PORT; port 0 picks a free port)\n"
     "                           default " SERVER_DEFAULT_LISTEN},
    {"root", "DIR", false, nullptr},
    {"route", "PREFIX=URL[,weight=N][,pool=N][,check=PATH][,interval=MS][,timeout=MS]", true,
     "forward requests whose path begins with PREFIX to the backend URL (repeatable,\n"
     "                           in order; several entries with one prefix make one rule);\n"
     "                           weight default 1, pool default 4 (at most 16), check= turns\n"
     "                           active checks on (interval default 5000, timeout default 2000)"},
    {"workers", "N", false,
     "worker threads, each with its own epoll; pinned one per CPU when N\n"
     "                           is the number of CPUs allowed; default the processor count"},
    {"max-connections", "N", false, "open client connections at most; default 10000"},
    {"header-timeout", "MS", false, "time for a request head (and each body read); default 10000"},
    {"keepalive-timeout", "MS", false, "idle keep-alive connections are closed; default 60000"},
    {"max-body", "BYTES", false, "largest request body; default 8388608"},
    {"drain-timeout", "MS", false, "time for requests in progress at a stop; default 10000"},
    {"connect-timeout", "MS", true, "backend connect (and TLS handshake) time-out; default 5000"},
    {"io-timeout", "MS", true, "each read from or write to a backend or client; default 60000"},
    {"backend-keepalive", "N", true,
     "idle plain-http backend connections kept per backend and worker (0..4096);\n"
     "                           default 64"},
    {"cors-origin", "ORIGIN", true, "Access-Control-Allow-Origin of file answers; default none"},
    {"status-path", "PATH", true, "path of the JSON status page; default off"},
    {"log-level", "error|warn|info|debug", false, "least severe level logged; default info"},
    {"no-access-log", nullptr, false, "turn the access log off (default on)"},
    {"config", "FILE", false,
     "read options from FILE, one per line without the dashes ('#' comments);\n"
     "                           command-line options are applied after the file's"},
    {"help", nullptr, false, "print this help and exit"},
    {"version", nullptr, false, "print the version and exit"},
};

const OptionDef *find_option(std::string_view name) {
    for (const OptionDef &o : kOptions)
        if (name == o.name && (kGateway || !o.gateway_only)) return &o;
    return nullptr;
}

void set_err(char *err, size_t cap, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void set_err(char *err, size_t cap, const char *fmt, ...) {
    if (!err || cap == 0) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, cap, fmt, ap);
    va_end(ap);
}

bool parse_int_range(const char *v, int64_t lo, int64_t hi, int64_t *out) {
    int64_t n;
    if (!v || !parse_digits(v, &n) || n < lo || n > hi) return false;
    *out = n;
    return true;
}

bool copy_text(char *dst, size_t cap, std::string_view s) {
    if (s.size() >= cap) return false;
    if (!s.empty()) std::memcpy(dst, s.data(), s.size());
    dst[s.size()] = '\0';
    return true;
}

// Host and port of a listen address; host without brackets.
bool split_listen(std::string_view s, std::string_view *host, uint16_t *port, bool *v6) {
    size_t colon;
    *v6 = false;
    if (!s.empty() && s[0] == '[') {
        size_t close = s.find(']');
        if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':')
            return false;
        *host = s.substr(1, close - 1);
        *v6 = true;
        colon = close + 1;
    } else {
        colon = s.rfind(':');
        if (colon == std::string_view::npos) return false;
        *host = s.substr(0, colon);
        if (host->find(':') != std::string_view::npos) return false;  // IPv6 needs brackets
    }
    int64_t p;
    if (host->empty() || !parse_digits(s.substr(colon + 1), &p) || p > 65535) return false;
    *port = static_cast<uint16_t>(p);
    return true;
}

// Copy for a one-line message: control bytes become '?'.
void log_safe_text(const char *s, char *out, size_t cap) {
    size_t o = 0;
    for (; s && *s && o + 1 < cap; s++) {
        unsigned char u = static_cast<unsigned char>(*s);
        out[o++] = u < 0x20 || u == 0x7f ? '?' : static_cast<char>(u);
    }
    out[o] = '\0';
}

bool safe_header_text(std::string_view s) {
    for (char ch : s) {
        unsigned char u = static_cast<unsigned char>(ch);
        if (u < 0x20 || u == 0x7f) return false;
    }
    return true;
}

bool safe_path_text(std::string_view s) {
    if (s.empty() || s[0] != '/') return false;
    for (char ch : s) {
        unsigned char u = static_cast<unsigned char>(ch);
        if (u <= 0x20 || u == 0x7f) return false;
    }
    return true;
}

}  // namespace

const char *server_program_name(void) {
    return kGateway ? "tarvel-gateway" : "tarvel-http";
}

void server_options_default(server_options_t *o) {
    std::memset(o, 0, sizeof *o);
    o->gateway = kGateway;
    if (!kGateway) std::strcpy(o->root, ".");
    o->workers = 0;
    o->max_connections = SERVER_DEFAULT_MAX_CONNECTIONS;
    o->header_timeout_ms = SERVER_DEFAULT_HEADER_TIMEOUT_MS;
    o->keepalive_timeout_ms = SERVER_DEFAULT_KEEPALIVE_TIMEOUT_MS;
    o->max_body = SERVER_DEFAULT_MAX_BODY;
    o->drain_timeout_ms = SERVER_DEFAULT_DRAIN_TIMEOUT_MS;
    o->log_level = LOG_LEVEL_INFO;
    o->access_log = true;
    o->connect_timeout_ms = SERVER_DEFAULT_CONNECT_TIMEOUT_MS;
    o->io_timeout_ms = SERVER_DEFAULT_IO_TIMEOUT_MS;
    o->backend_keepalive = SERVER_DEFAULT_BACKEND_KEEPALIVE;
}

int server_parse_route(const char *text, server_route_t *r, char *err, size_t cap) {
    *r = server_route_t{};
    std::string_view s = text ? text : "";
    size_t eq = s.find('=');
    if (eq == std::string_view::npos || eq == 0) {
        set_err(err, cap, "bad route '%s': expected PREFIX=URL", text ? text : "");
        return SERVER_ARGS_ERROR;
    }
    std::string_view prefix = s.substr(0, eq);
    if (!safe_path_text(prefix) || !copy_text(r->prefix, sizeof r->prefix, prefix)) {
        set_err(err, cap, "bad route '%s': the prefix must begin with '/' (at most 255 bytes)",
                text);
        return SERVER_ARGS_ERROR;
    }
    std::string_view rest = s.substr(eq + 1);
    size_t comma = rest.find(',');
    std::string_view url = rest.substr(0, comma);
    std::string_view after_scheme;
    if (url.starts_with("http://"))
        after_scheme = url.substr(7);
    else if (url.starts_with("https://"))
        after_scheme = url.substr(8);
    std::string_view hostport = after_scheme.substr(0, after_scheme.find('/'));
    bool url_ok = !after_scheme.empty() && !hostport.empty() && hostport[0] != ':' &&
                  safe_header_text(url) && url.find(' ') == std::string_view::npos;
    size_t pc = hostport.rfind(':');
    if (url_ok && pc != std::string_view::npos) {
        int64_t port;
        url_ok = parse_digits(hostport.substr(pc + 1), &port) && port >= 1 && port <= 65535;
    }
    if (!url_ok || !copy_text(r->url, sizeof r->url, url)) {
        set_err(err, cap,
                "bad route '%s': the backend must be http://HOST[:PORT][/PATH] or https://...",
                text);
        return SERVER_ARGS_ERROR;
    }
    while (comma != std::string_view::npos) {
        rest.remove_prefix(comma + 1);
        comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        size_t ieq = item.find('=');
        std::string_view key = item.substr(0, ieq);
        std::string_view val =
            ieq == std::string_view::npos ? std::string_view() : item.substr(ieq + 1);
        int64_t n = 0;
        bool ok = ieq != std::string_view::npos;
        if (ok && key == "weight") {
            ok = parse_digits(val, &n) && n >= 1 && n <= 1000;
            r->weight = static_cast<uint32_t>(n);
        } else if (ok && key == "pool") {
            ok = parse_digits(val, &n) && n >= 1 && n <= 16;
            r->pool = static_cast<uint32_t>(n);
        } else if (ok && key == "check") {
            ok = safe_path_text(val) && copy_text(r->check_path, sizeof r->check_path, val);
            r->check = ok;
        } else if (ok && key == "interval") {
            ok = parse_digits(val, &n) && n >= 1 && n <= 86400000;
            r->interval_ms = static_cast<uint32_t>(n);
        } else if (ok && key == "timeout") {
            ok = parse_digits(val, &n) && n >= 1 && n <= 3600000;
            r->timeout_ms = static_cast<int32_t>(n);
        } else {
            ok = false;
        }
        if (!ok) {
            std::string it(item);
            set_err(err, cap,
                    "bad route '%s': bad item '%s' (weight=1..1000, pool=1..16, "
                    "check=/PATH, interval=MS, timeout=MS)",
                    text, it.c_str());
            return SERVER_ARGS_ERROR;
        }
    }
    return SERVER_ARGS_OK;
}

int server_apply_option(server_options_t *o, const char *name, const char *value, char *err,
                        size_t cap) {
    const OptionDef *def = find_option(name);
    if (!def || std::strcmp(name, "help") == 0 || std::strcmp(name, "version") == 0 ||
        std::strcmp(name, "config") == 0) {
        set_err(err, cap, "unknown option '--%s'", name);
        return SERVER_ARGS_ERROR;
    }
    if (def->arg && !value) {
        set_err(err, cap, "option '--%s' needs a value (%s)", name, def->arg);
        return SERVER_ARGS_ERROR;
    }
    if (!def->arg && value) {
        set_err(err, cap, "option '--%s' takes no value", name);
        return SERVER_ARGS_ERROR;
    }
    std::string_view n = name;
    int64_t v = 0;
    auto bad = [&](const char *what) {
        char shown[256];
        log_safe_text(value, shown, sizeof shown);
        set_err(err, cap, "bad value for '--%s': '%s' (%s)", name, shown, what);
        return SERVER_ARGS_ERROR;
    };
    if (n == "listen") {
        std::string_view host;
        uint16_t port;
        bool v6;
        if (!split_listen(value, &host, &port, &v6))
            return bad("expected HOST:PORT or [ADDR]:PORT");
        if (o->listen_count >= SERVER_MAX_LISTEN) return bad("too many listen addresses (16)");
        if (!copy_text(o->listen[o->listen_count], sizeof o->listen[0], value))
            return bad("too long");
        o->listen_count++;
    } else if (n == "root") {
        if (!*value || !copy_text(o->root, sizeof o->root, value)) return bad("a directory");
    } else if (n == "route") {
        if (o->route_count >= SERVER_MAX_ROUTES) return bad("too many routes (64)");
        server_route_t &r = o->routes[o->route_count];
        if (server_parse_route(value, &r, err, cap) != SERVER_ARGS_OK) return SERVER_ARGS_ERROR;
        // The proxy's limits, checked here so that a refused route stops
        // start-up before anything runs.
        int prefixes = 0, same = 0;
        for (int i = 0; i < o->route_count; i++) {
            bool first = true;
            for (int k = 0; k < i && first; k++)
                first = std::strcmp(o->routes[k].prefix, o->routes[i].prefix) != 0;
            prefixes += first;
            same += std::strcmp(o->routes[i].prefix, r.prefix) == 0;
        }
        if (same == 0 && prefixes >= kMaxRulePrefixes) return bad("at most 8 route prefixes");
        if (same >= kMaxRuleBackends) return bad("at most 8 backends for one prefix");
        o->route_count++;
    } else if (n == "workers") {
        if (!parse_int_range(value, 1, 1024, &v)) return bad("1..1024");
        o->workers = static_cast<int>(v);
    } else if (n == "max-connections") {
        if (!parse_int_range(value, 1, 1000000, &v)) return bad("1..1000000");
        o->max_connections = static_cast<int>(v);
    } else if (n == "header-timeout" || n == "keepalive-timeout" || n == "drain-timeout" ||
               n == "connect-timeout" || n == "io-timeout") {
        if (!parse_int_range(value, 1, 86400000, &v)) return bad("milliseconds, 1..86400000");
        int ms = static_cast<int>(v);
        if (n == "header-timeout") o->header_timeout_ms = ms;
        if (n == "keepalive-timeout") o->keepalive_timeout_ms = ms;
        if (n == "drain-timeout") o->drain_timeout_ms = ms;
        if (n == "connect-timeout") o->connect_timeout_ms = ms;
        if (n == "io-timeout") o->io_timeout_ms = ms;
    } else if (n == "backend-keepalive") {
        if (!parse_int_range(value, 0, 4096, &v)) return bad("0..4096");
        o->backend_keepalive = static_cast<int>(v);
    } else if (n == "max-body") {
        if (!parse_int_range(value, 0, INT64_C(1) << 40, &v)) return bad("bytes");
        o->max_body = v;
    } else if (n == "log-level") {
        std::string_view l = value;
        if (l == "error")
            o->log_level = LOG_LEVEL_ERROR;
        else if (l == "warn")
            o->log_level = LOG_LEVEL_WARN;
        else if (l == "info")
            o->log_level = LOG_LEVEL_INFO;
        else if (l == "debug")
            o->log_level = LOG_LEVEL_DEBUG;
        else
            return bad("error, warn, info or debug");
    } else if (n == "no-access-log") {
        o->access_log = false;
    } else if (n == "cors-origin") {
        if (!*value || !safe_header_text(value) ||
            !copy_text(o->cors_origin, sizeof o->cors_origin, value))
            return bad("an origin such as https://example.com");
    } else if (n == "status-path") {
        if (!safe_path_text(value) || std::strchr(value, '?') ||
            !copy_text(o->status_path, sizeof o->status_path, value))
            return bad("a path beginning with '/'");
    }
    return SERVER_ARGS_OK;
}

int server_apply_config_text(server_options_t *o, const char *text, size_t len, const char *origin,
                             char *err, size_t cap) {
    std::string_view rest(text, len);
    int line_no = 0;
    char msg[1024];
    while (!rest.empty()) {
        line_no++;
        size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // '#' begins a comment at the start of a line or after a blank.
        for (size_t i = 0; i < line.size(); i++) {
            if (line[i] == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
                line = line.substr(0, i);
                break;
            }
        }
        line = http_trim_blanks(line);
        if (line.empty()) continue;
        size_t ne = 0;
        while (ne < line.size() && line[ne] != ' ' && line[ne] != '\t' && line[ne] != '=') ne++;
        std::string name(line.substr(0, ne));
        std::string_view val = http_trim_blanks(line.substr(ne));
        if (!val.empty() && val[0] == '=') val = http_trim_blanks(val.substr(1));
        std::string value(val);
        if (name == "config" || name == "help" || name == "version") {
            set_err(err, cap, "%s:%d: '%s' is not allowed in a configuration file", origin, line_no,
                    name.c_str());
            return SERVER_ARGS_ERROR;
        }
        if (server_apply_option(o, name.c_str(), value.empty() ? nullptr : value.c_str(), msg,
                                sizeof msg) != SERVER_ARGS_OK) {
            set_err(err, cap, "%s:%d: %s", origin, line_no, msg);
            return SERVER_ARGS_ERROR;
        }
    }
    return SERVER_ARGS_OK;
}

namespace {

int apply_config_file(server_options_t *o, const char *path, char *err, size_t cap) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        set_err(err, cap, "cannot read configuration file '%s': %s", path, strerror(errno));
        return SERVER_ARGS_ERROR;
    }
    std::string text;
    char chunk[8192];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            set_err(err, cap, "cannot read configuration file '%s': %s", path, strerror(errno));
            ::close(fd);
            return SERVER_ARGS_ERROR;
        }
        if (n == 0) break;
        text.append(chunk, static_cast<size_t>(n));
        if (text.size() > (1u << 20)) {
            set_err(err, cap, "configuration file '%s' is larger than 1 MiB", path);
            ::close(fd);
            return SERVER_ARGS_ERROR;
        }
    }
    ::close(fd);
    return server_apply_config_text(o, text.data(), text.size(), path, err, cap);
}

void print_help() {
    std::printf("Usage: %s [OPTION]...\n", server_program_name());
    if (kGateway)
        std::printf(
            "HTTP/1.1 gateway: static files, reverse proxy with weighted backends and "
            "health checks.\n\n");
    else
        std::printf("HTTP/1.1 static file server.\n\n");
    for (const OptionDef &o : kOptions) {
        if (o.gateway_only && !kGateway) continue;
        std::string left = std::string("  --") + o.name;
        if (o.arg) left += std::string(" ") + o.arg;
        const char *help = o.help;
        if (std::strcmp(o.name, "root") == 0)
            help = kGateway ? "serve static files from DIR for requests no route matches;\n"
                              "                           default none (such requests get 404)"
                            : "serve static files from DIR; default .";
        if (left.size() > 26) {
            std::printf("%s\n%27s%s\n", left.c_str(), "", help);
        } else {
            std::printf("%-27s%s\n", left.c_str(), help);
        }
    }
}

}  // namespace

int server_parse_args(server_options_t *o, int argc, char **argv, char *err, size_t cap) {
    // First pass: recognise every option, run --help/--version, read the
    // configuration files; the second pass applies the rest in order.
    for (int pass = 0; pass < 2; pass++) {
        for (int i = 1; i < argc; i++) {
            std::string_view a = argv[i];
            if (!a.starts_with("--") || a.size() == 2) {
                set_err(err, cap, "unexpected argument '%s' (see --help)", argv[i]);
                return SERVER_ARGS_ERROR;
            }
            std::string name(a.substr(2));
            const char *value = nullptr;
            size_t eq = name.find('=');
            if (eq != std::string::npos) {
                value = argv[i] + 2 + eq + 1;
                name.resize(eq);
            }
            const OptionDef *def = find_option(name);
            if (!def) {
                set_err(err, cap, "unknown option '--%s' (see --help)", name.c_str());
                return SERVER_ARGS_ERROR;
            }
            if (def->arg && !value) {
                if (i + 1 >= argc) {
                    set_err(err, cap, "option '--%s' needs a value (%s)", name.c_str(), def->arg);
                    return SERVER_ARGS_ERROR;
                }
                value = argv[++i];
            }
            if (pass == 0) {
                if (name == "help") {
                    print_help();
                    return SERVER_ARGS_EXIT;
                }
                if (name == "version") {
                    std::printf("%s %s\n", server_program_name(), kVersion);
                    return SERVER_ARGS_EXIT;
                }
                if (name == "config" && apply_config_file(o, value, err, cap) != SERVER_ARGS_OK)
                    return SERVER_ARGS_ERROR;
            } else if (name != "config") {
                if (server_apply_option(o, name.c_str(), value, err, cap) != SERVER_ARGS_OK)
                    return SERVER_ARGS_ERROR;
            }
        }
    }
    return SERVER_ARGS_OK;
}

// ---------------------------------------------------------------------------
// Connection engine
//
// Worker threads share one epoll instance. Every client connection is
// registered once, edge-triggered: an event hands the connection to exactly
// one worker, which handles its requests with bounded blocking-style waits
// and, once no complete request is buffered, arms it again and moves on. An
// idle connection thus holds no thread and no buffer, only its slot in a
// table indexed by descriptor. The workers sweep the table for time-outs; the
// main thread runs the graceful stop.
//
// A slot's tag (arming sequence << 32 | state) decides ownership: the worker
// that receives an event claims the slot by moving it from ARMED to BUSY, and
// the sweeper claims an expired one the same way, so exactly one of them acts.
// Arming takes no system call: an event that comes while the connection is
// not armed is noted in the slot's pending bits, and the next arming that
// finds them has the kernel report the descriptor once more. An event for a
// descriptor that was closed and reused meanwhile costs at most a read that
// finds nothing.

namespace {

constexpr uint32_t kFree = 0, kBusy = 1, kArming = 2, kArmed = 3;
constexpr uint64_t kStopData = ~uint64_t{0};
constexpr uint32_t kListenSeq = 0xFFFFFFFFu;
#ifndef TARVEL_LITE
constexpr uint32_t kBackendSeq = 0xFFFFFFFEu;  // events of a backend connection
#endif
constexpr uint32_t kClientSeq = 0xFFFFFFFDu;     // events of a client connection
constexpr uint32_t kClientEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;
constexpr size_t kBufCap = 2 * SERVER_HEAD_MAX;  // a whole head plus what follows it
constexpr int kLingerMs = 2000;
constexpr size_t kMaxChunkedStart = 64 * 1024;
constexpr int kMaxWorkers = 512;
constexpr int kMaxGroups = 64;  // epoll instances, one per base worker at most
constexpr size_t kSmallBody = 16384;  // file bodies sent in one write with their head
constexpr int kFileCacheSlots = 64;
constexpr int kFileCacheValidMs = 1000;
constexpr size_t kWorkerStack = 512 * 1024;

struct Conn {
    uint64_t tag;        // through std::atomic_ref
    int64_t deadline;    // monotonic ms, through std::atomic_ref
    int64_t head_start;  // when the wait for the current head began
    char *leftover;      // bytes of an unfinished head, or null
    uint32_t leftover_len;
    uint32_t seq;      // sequence of the latest arming
    uint32_t pending;  // events that came while not armed (through std::atomic_ref)
    uint8_t wants;     // 1: the arming waits for the client's input, 2: for room to write
    uint8_t out_reg;   // the registration includes EPOLLOUT
    uint8_t group;     // whose epoll the connection is in (through std::atomic_ref)
    uint8_t fresh;   // nothing answered yet: a time-out gets 408
    uint8_t linger;  // answered and closing: input is read and dropped
    socklen_t addr_len;
    union {
        sockaddr sa;
        sockaddr_in v4;
        sockaddr_in6 v6;
    } addr;
#ifndef TARVEL_LITE
    // A request being forwarded while no worker waits for it: while set,
    // events on the connection (and on its backend connection, whose events
    // carry this descriptor) advance the exchange.
    proxy_exchange_t *ex;
    proxy_rule_t *ex_rule;
    int64_t ex_t0;
    proxy_exchange_wait_t ex_wait;
    uint8_t ex_keep;
    uint8_t ex_head_only;
    // Of the slot of a backend connection's descriptor (through
    // std::atomic_ref): the client connection and arming whose exchange
    // waits on it (seq << 32 | fd, 0 when none yet), and the events that
    // came while nobody could take them.
    uint64_t b_owner;
    uint32_t b_pending;
#endif
};

inline uint64_t make_tag(uint32_t seq, uint32_t state) {
    return static_cast<uint64_t>(seq) << 32 | state;
}

struct Engine {
    const server_options_t *opt = nullptr;
    // Each base worker has an epoll instance of its own (its group), shared
    // only with the extra workers it starts; a connection stays in one group
    // for its life, so its sockets are always written from the same CPU.
    int epfd[kMaxGroups];
    int ngroups = 0;
    std::atomic<unsigned> next_group{0};  // for new connections, in turn
    int stopfd = -1;  // in every epoll, level-triggered: wakes every worker at the end
    int sigfd = -1;   // written by the signal handler
    int listeners[SERVER_MAX_LISTEN] = {};
    int nlisten = 0;
    Conn *conns = nullptr;
    size_t conn_cap = 0;
    std::atomic<int> max_fd{0};
    std::atomic<int> open{0};
    std::atomic<bool> stopping{false};
    std::atomic<int> signals{0};
    std::atomic<uint64_t> requests{0};
    // Workers of each group not inside a blocking wait; the threads, for the
    // join at the stop.
    std::atomic<int> ready[kMaxGroups] = {};
    bool pin = false;  // one base worker per CPU: each group runs on its own
    int group_cpu[kMaxGroups] = {};
    pthread_mutex_t spawn_lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_t threads[kMaxWorkers] = {};  // the base workers, joinable
    int nthreads = 0;                     // base workers; under spawn_lock
    int extra = 0;                        // extra (detached) workers alive; under spawn_lock
    bool spawning_closed = false;         // under spawn_lock
    char root[PATH_MAX] = {};
    bool has_root = false;
    int root_fd = -1;  // O_PATH descriptor of root, for lookups beneath it
    std::atomic<bool> no_openat2{false};
    int64_t started_at = 0;  // wall clock, for the status page
#ifndef TARVEL_LITE
    proxy_config_t *proxy = nullptr;
    healthcheck_manager_t hc;
    bool hc_started = false;
    std::atomic<uint64_t> served[PROXY_MAX_RULES][PROXY_MAX_BACKENDS] = {};
    std::atomic<uint64_t> failed[PROXY_MAX_RULES] = {};
#endif
};

Engine g_engine;
thread_local int t_group = 0;  // the group of this worker

int conn_group(const Conn &c) {
    return std::atomic_ref<uint8_t>(const_cast<uint8_t &>(c.group)).load(std::memory_order_relaxed);
}

#ifndef TARVEL_LITE
proxy_config_t g_proxy_config;
#endif

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// What one request came to, for the access log.
struct Outcome {
    int status = 0;
    int64_t bytes = 0;
    bool keep = false;
    const char *backend_host = nullptr;
    int backend_port = 0;
};

// Regular files a worker opened lately, by decoded path. On every use the
// path is looked up again beneath the root (one fstatat, no link followed):
// when it no longer names the very file that is open (deleted, renamed away,
// replaced, swapped for a link) the entry is dropped and the path opened
// afresh, and a file changed in place is served as it now is. Entries are
// dropped after kFileCacheValidMs, so a change of permissions shows within
// about a second.
struct FileCache {
    struct Entry {
        int fd = -1;
        int64_t opened_ms = 0;
        dev_t dev = 0;  // identity of the open file
        ino_t ino = 0;
        uint32_t hash = 0;
        uint32_t len = 0;
        char path[256];
    };
    Entry slots[kFileCacheSlots];
    int next = 0;

    FileCache() = default;
    FileCache(const FileCache &) = delete;
    FileCache &operator=(const FileCache &) = delete;
    ~FileCache() {
        for (Entry &e : slots) drop(e);
    }
    static uint32_t hash_of(std::string_view p) {
        uint32_t h = 2166136261u;
        for (char ch : p) h = (h ^ static_cast<unsigned char>(ch)) * 16777619u;
        return h;
    }
    static void drop(Entry &e) {
        if (e.fd >= 0) ::close(e.fd);
        e.fd = -1;
    }
    Entry *find(std::string_view p, uint32_t h, int64_t now) {
        for (Entry &e : slots) {
            if (e.fd < 0 || e.hash != h || e.len != p.size() ||
                std::memcmp(e.path, p.data(), p.size()))
                continue;
            if (now - e.opened_ms < kFileCacheValidMs) return &e;
            drop(e);
            return nullptr;
        }
        return nullptr;
    }
    // Keeps fd for p; false when the path is too long to keep (fd stays the caller's).
    bool put(std::string_view p, uint32_t h, int fd, const struct stat &st, int64_t now) {
        if (p.size() >= sizeof slots[0].path) return false;
        Entry &e = slots[next];
        next = (next + 1) % kFileCacheSlots;
        drop(e);
        e.fd = fd;
        e.opened_ms = now;
        e.dev = st.st_dev;
        e.ino = st.st_ino;
        e.hash = h;
        e.len = static_cast<uint32_t>(p.size());
        std::memcpy(e.path, p.data(), p.size());
        return true;
    }
    void expire(int64_t now) {
        for (Entry &e : slots)
            if (e.fd >= 0 && now - e.opened_ms >= kFileCacheValidMs) drop(e);
    }
};

struct Worker {
    FileCache files;
    char body[kSmallBody];
    http_request_t req;
    server_request_info_t info;
    size_t len;  // bytes in buf
    char buf[kBufCap];
    char head[16384 + 512];  // answer head (a Location may be long)
    char decoded[PATH_MAX];
    char canon[PATH_MAX];
#ifndef TARVEL_LITE
    bool pending;  // the request went to an exchange that now waits
    proxy_exchange_wait_t wait;
#endif
};

// "Date: ...\r\n", formatted at most once per second per thread.
struct DateCache {
    time_t sec = -1;
    char line[48];
    size_t len = 0;
};
thread_local DateCache t_date;

std::string_view date_line() {
    time_t now = time(nullptr);
    if (now != t_date.sec) {
        t_date.sec = now;
        std::memcpy(t_date.line, "Date: ", 6);
        int n = server_format_http_date(now, t_date.line + 6);
        std::memcpy(t_date.line + 6 + n, "\r\n", 2);
        t_date.len = 6 + static_cast<size_t>(n) + 2;
    }
    return {t_date.line, t_date.len};
}

// Formats resp and puts the lines the formatter has no field for (Date, then
// extra, each ending in CR LF) in front of the blank line. Length, or -1.
int build_head(char *buf, size_t cap, const http_response_t &resp, std::string_view extra) {
    int n = http_format_response_header(buf, cap, &resp);
    if (n < 4) return -1;
    size_t pos = static_cast<size_t>(n) - 2;
    std::string_view d = date_line();
    if (pos + d.size() + extra.size() + 2 >= cap) return -1;
    std::memcpy(buf + pos, d.data(), d.size());
    pos += d.size();
    if (!extra.empty()) std::memcpy(buf + pos, extra.data(), extra.size());
    pos += extra.size();
    std::memcpy(buf + pos, "\r\n", 2);
    pos += 2;
    return static_cast<int>(pos);
}

// An answer of the server's own: head and the short text body in buf.
int format_simple(char *buf, size_t cap, int status, bool keep, bool head_only,
                  std::string_view extra) {
    char body[80];
    int bl = std::snprintf(body, sizeof body, "%d %s\n", status, server_reason(status));
    http_response_t r{};
    r.status_code = status;
    r.status_text = server_reason(status);
    r.content_type = "text/plain; charset=utf-8";
    r.content_length = bl;
    r.keep_alive = keep;
    int n = build_head(buf, cap, r, extra);
    if (n < 0) return -1;
    if (!head_only) {
        if (static_cast<size_t>(n + bl) >= cap) return -1;
        std::memcpy(buf + n, body, static_cast<size_t>(bl));
        n += bl;
    }
    return n;
}

// Workers wait for peers with blocking calls (backends, slow clients). So
// that such waits never leave epoll without a worker, a worker that enters
// one while no other is free starts another, up to kMaxWorkers in all; an
// extra worker ends after a second without work.
void spawn_worker(int group);

// A worker takes several events from epoll at once. Before it enters a
// blocking wait it gives back the ones it has not begun, so that they go to
// other workers instead of waiting behind it.
constexpr int kBatch = 32;
struct EventBatch {
    epoll_event ev[kBatch];
    int n = 0;
    int next = 0;
};
thread_local EventBatch t_batch;
void hand_back_events();

struct BlockingScope {
    BlockingScope() {
        if (t_batch.next < t_batch.n) hand_back_events();
        if (g_engine.ready[t_group].fetch_sub(1, std::memory_order_acq_rel) <= 1)
            spawn_worker(t_group);
    }
    ~BlockingScope() { g_engine.ready[t_group].fetch_add(1, std::memory_order_acq_rel); }
    BlockingScope(const BlockingScope &) = delete;
    BlockingScope &operator=(const BlockingScope &) = delete;
};

// Waits for events on fd at most timeout_ms in all: 1 ready, 0 time-out, -1 error.
int wait_fd(int fd, short events, int timeout_ms) {
    BlockingScope blocking;
    int64_t end = now_ms() + timeout_ms;
    for (;;) {
        pollfd p{fd, events, 0};
        int left = static_cast<int>(std::max<int64_t>(0, end - now_ms()));
        int r = ::poll(&p, 1, left);
        if (r > 0) return (p.revents & (POLLERR | POLLNVAL)) && !(p.revents & events) ? -1 : 1;
        if (r == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

bool send_all(int fd, const char *p, size_t n, int flags) {
    while (n > 0) {
        ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL | flags);
        if (r > 0) {
            p += r;
            n -= static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (wait_fd(fd, POLLOUT, g_engine.opt->io_timeout_ms) == 1) continue;
        }
        return false;
    }
    return true;
}

// count bytes of the file from offset, zero-copy; false when the client went
// away, stalled past the I/O time-out, or the file shrank.
bool send_file_range(int fd, int file_fd, int64_t offset, int64_t count) {
    while (count > 0) {
        size_t piece = static_cast<size_t>(std::min<int64_t>(count, INT64_C(1) << 30));
        ssize_t n = tarvel_file_send(fd, file_fd, offset, piece);
        if (n > 0) {
            offset += n;
            count -= n;
            continue;
        }
        if (n == 0) return false;
        int e = tarvel_get_last_error();
        if (e == EINTR) continue;
        if ((e == EAGAIN || e == EWOULDBLOCK) &&
            wait_fd(fd, POLLOUT, g_engine.opt->io_timeout_ms) == 1)
            continue;
        return false;
    }
    return true;
}

Outcome answer(Worker &w, int fd, int status, bool keep, bool head_only,
               std::string_view extra = {}) {
    Outcome o;
    o.status = status;
    int n = format_simple(w.head, sizeof w.head, status, keep, head_only, extra);
    if (n < 0) return o;
    if (send_all(fd, w.head, static_cast<size_t>(n), 0)) {
        o.bytes = n;
        o.keep = keep;
    }
    return o;
}

void addr_text(const Conn &c, char *out, size_t cap) {
    const void *a = nullptr;
    if (c.addr.sa.sa_family == AF_INET) a = &c.addr.v4.sin_addr;
    if (c.addr.sa.sa_family == AF_INET6) a = &c.addr.v6.sin6_addr;
    if (!a || !inet_ntop(c.addr.sa.sa_family, a, out, static_cast<socklen_t>(cap)))
        std::snprintf(out, cap, "-");
}

// Log-safe copy: bytes outside printable ASCII become \xHH, cut at cap.
void log_safe(const char *s, char *out, size_t cap) {
    size_t o = 0;
    for (; *s && o + 5 < cap; s++) {
        unsigned char u = static_cast<unsigned char>(*s);
        if (u < 0x21 || u >= 0x7f || u == '\\') {
            std::snprintf(out + o, cap - o, "\\x%02x", u);
            o += 4;
        } else {
            out[o++] = static_cast<char>(u);
        }
    }
    out[o] = '\0';
}

// method and path null: the request was not understood.
void log_access_line(const Conn &c, const char *method, const char *path, const Outcome &o,
                     int64_t t0) {
    if (!g_engine.opt->access_log || log_get_level() < LOG_LEVEL_INFO) return;
    char addr[INET6_ADDRSTRLEN + 1];
    addr_text(c, addr, sizeof addr);
    char target[1024];
    if (path)
        log_safe(path, target, sizeof target);
    else
        std::strcpy(target, "-");
    if (!method) method = "-";
    long long ms = now_ms() - t0;
    if (o.backend_host)
        log_info("access %s %s %s %d %lld %lldms backend %s:%d", addr, method, target, o.status,
                 static_cast<long long>(o.bytes), ms, o.backend_host, o.backend_port);
    else
        log_info("access %s %s %s %d %lld %lldms", addr, method, target, o.status,
                 static_cast<long long>(o.bytes), ms);
}

void log_access(const Conn &c, const Worker &w, bool parsed, const Outcome &o, int64_t t0) {
    log_access_line(c, parsed ? http_method_str(w.req.method) : nullptr,
                    parsed ? w.req.path : nullptr, o, t0);
}

// ---- slots ----

void close_conn(Conn &c, int fd) {
#ifndef TARVEL_LITE
    if (c.ex) {
        proxy_exchange_free(c.ex);
        c.ex = nullptr;
    }
#endif
    std::free(c.leftover);
    c.leftover = nullptr;
    c.leftover_len = 0;
    c.linger = 0;
    c.fresh = 0;
    std::atomic_ref<uint64_t>(c.tag).store(make_tag(c.seq, kFree), std::memory_order_release);
    g_engine.open.fetch_sub(1, std::memory_order_relaxed);
    ::close(fd);
}

bool client_register(Conn &c, int fd, int op) {
    epoll_event ev{};
    ev.events = kClientEvents | (c.out_reg ? EPOLLOUT : 0u);
    ev.data.u64 = static_cast<uint64_t>(kClientSeq) << 32 | static_cast<uint32_t>(fd);
    return epoll_ctl(g_engine.epfd[conn_group(c)], op, fd, &ev) == 0;
}

// Starts an arming: the slot is ARMING until arm_done.
void arm_begin(Conn &c, int64_t deadline, uint8_t wants) {
    c.seq++;
    if (c.seq == 0 || c.seq >= kClientSeq) c.seq = 1;
    std::atomic_ref<uint8_t>(c.wants).store(wants, std::memory_order_relaxed);
    std::atomic_ref<int64_t>(c.deadline).store(deadline, std::memory_order_relaxed);
    std::atomic_ref<uint64_t>(c.tag).store(make_tag(c.seq, kArming), std::memory_order_release);
}

// Ends an arming that waits on the client socket. Pairs with client_event:
// either it sees this arming (its claim waits for the ARMED below), or this
// sees its events and has the kernel report the descriptor again. That is
// done while the slot is still ARMING: once ARMED, another worker may close
// the descriptor. relevant: the pending events that concern this arming.
void arm_done(Conn &c, int fd, bool add, uint32_t relevant) {
    std::atomic_ref<uint64_t> tag(c.tag);
    std::atomic_ref<uint32_t> pending(c.pending);
    bool ok = true;
    if (add) {
        pending.store(0, std::memory_order_seq_cst);
        ok = client_register(c, fd, EPOLL_CTL_ADD);
    } else if ((pending.load(std::memory_order_seq_cst) & relevant) != 0) {
        pending.store(0, std::memory_order_seq_cst);
        ok = client_register(c, fd, EPOLL_CTL_MOD);
    }
    if (!ok) {
        tag.store(make_tag(c.seq, kBusy), std::memory_order_relaxed);
        close_conn(c, fd);
        return;
    }
    tag.store(make_tag(c.seq, kArmed), std::memory_order_release);
}

// Hands the connection back to epoll until it is readable or the deadline passes.
void arm(Conn &c, int fd, int64_t deadline, bool add) {
    if (add) c.out_reg = 0;
    arm_begin(c, deadline, 1);
    arm_done(c, fd, add, ~0u);
}

#ifndef TARVEL_LITE
// Takes the slot for the event of arming seq; false when the event is stale
// or the sweeper took the slot first.
bool claim(Conn &c, uint32_t seq) {
    std::atomic_ref<uint64_t> tag(c.tag);
    const uint64_t armed = make_tag(seq, kArmed), arming = make_tag(seq, kArming);
    for (int spins = 0;; spins++) {
        uint64_t t = tag.load(std::memory_order_acquire);
        if (t == armed) {
            if (tag.compare_exchange_weak(t, make_tag(seq, kBusy), std::memory_order_acq_rel))
                return true;
            continue;
        }
        if (t != arming) return false;
        // The arming thread is between its epoll_ctl and the store of ARMED;
        // should it have been preempted there, let it run.
        if (spins < 64)
            __builtin_ia32_pause();
        else
            sched_yield();
    }
}
#endif

// Closing with unread input makes the kernel send a reset, which can destroy
// the answer before the client has read it. So: stop writing, read and drop
// what still comes for a short while, then close.
void finish(Conn &c, int fd, bool linger) {
    if (!linger) {
        close_conn(c, fd);
        return;
    }
    ::shutdown(fd, SHUT_WR);
    c.linger = 1;
    std::free(c.leftover);
    c.leftover = nullptr;
    c.leftover_len = 0;
    arm(c, fd, now_ms() + kLingerMs, false);
}

void drain_linger(Worker &w, Conn &c, int fd) {
    for (int i = 0; i < 256; i++) {
        ssize_t n = ::recv(fd, w.buf, sizeof w.buf, 0);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            arm(c, fd, std::atomic_ref<int64_t>(c.deadline).load(std::memory_order_relaxed), false);
            return;
        }
        break;
    }
    close_conn(c, fd);
}

// ---- requests ----

// Reads the body behind the head into a block attached to the record.
// Returns 0, a status to answer (400, 408, 413, 500), or -1 when the client
// went away.
int read_body(Worker &w, int fd, size_t head_len, size_t *pos) {
    const server_request_info_t &info = w.info;
    http_request_t &req = w.req;
    const int timeout = g_engine.opt->header_timeout_ms;
    if (info.expect_continue && info.version_minor == 1 && w.len == head_len) {
        static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!send_all(fd, kContinue, sizeof kContinue - 1, 0)) return -1;
    }
    auto wait_more = [&](ssize_t r) {
        if (r == 0) return -1;
        if (errno == EINTR) return 1;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        int p = wait_fd(fd, POLLIN, timeout);
        return p == 1 ? 1 : p == 0 ? 408 : -1;
    };
    if (!info.chunked) {
        size_t n = static_cast<size_t>(info.content_length);
        char *body = static_cast<char *>(std::malloc(n + 1));
        if (!body) return 500;
        size_t have = std::min(w.len - head_len, n);
        std::memcpy(body, w.buf + head_len, have);
        *pos = head_len + have;
        while (have < n) {
            ssize_t r = ::recv(fd, body + have, n - have, 0);
            if (r > 0) {
                have += static_cast<size_t>(r);
                continue;
            }
            int s = wait_more(r);
            if (s != 1) {
                std::free(body);
                return s;
            }
        }
        body[n] = '\0';
        req.body = body;
        req.body_len = n;
        return 0;
    }
    const uint64_t limit = static_cast<uint64_t>(g_engine.opt->max_body);
    server_chunked_t d;
    server_chunked_init(&d, limit);
    size_t cap = static_cast<size_t>(std::min<uint64_t>(limit, kMaxChunkedStart));
    size_t len = 0;
    char *body = static_cast<char *>(std::malloc(cap + 1));
    if (!body) return 500;
    size_t p = head_len;
    for (;;) {
        size_t used = 0, produced = 0;
        int r = server_chunked_decode(&d, w.buf + p, w.len - p, body + len, cap - len, &used,
                                      &produced);
        p += used;
        len += produced;
        if (r == SERVER_CHUNKED_DONE) break;
        int status = r == SERVER_CHUNKED_BAD ? 400 : r == SERVER_CHUNKED_TOO_LARGE ? 413 : 0;
        if (status == 0 && p < w.len) {  // the block is full: grow it
            size_t ncap = static_cast<size_t>(std::min<uint64_t>(limit, cap * 2));
            char *nb = ncap > cap ? static_cast<char *>(std::realloc(body, ncap + 1)) : nullptr;
            if (!nb) {
                status = ncap > cap ? 500 : 413;
            } else {
                body = nb;
                cap = ncap;
                continue;
            }
        }
        if (status == 0) {
            // Everything buffered is decoded; read on behind the head, which
            // stays in place for the answer.
            p = head_len;
            w.len = head_len;
            ssize_t n = ::recv(fd, w.buf + head_len, kBufCap - head_len, 0);
            if (n > 0) {
                w.len += static_cast<size_t>(n);
                continue;
            }
            status = wait_more(n);
            if (status == 1) continue;
        }
        std::free(body);
        return status;
    }
    *pos = p;
    if (len == 0) {
        std::free(body);
        return 0;
    }
    body[len] = '\0';
    req.body = body;
    req.body_len = len;
    return 0;
}

// Percent-encodes a normalised path for a Location line.
bool encode_path(std::string_view path, char *out, size_t cap) {
    static const char kHex[] = "0123456789ABCDEF";
    size_t o = 0;
    for (char ch : path) {
        unsigned char u = static_cast<unsigned char>(ch);
        bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                     std::strchr("/-._~!$&'()*+,;=:@", u) != nullptr;
        if (o + 4 >= cap) return false;
        if (plain && u != 0) {
            out[o++] = static_cast<char>(u);
        } else {
            out[o++] = '%';
            out[o++] = kHex[u >> 4];
            out[o++] = kHex[u & 15];
        }
    }
    out[o] = '\0';
    return true;
}

int open_file(const char *path, struct stat *st) {
    // O_NOFOLLOW: the canonical path holds no link; one that appears since
    // the check is refused. O_NONBLOCK: opening a FIFO must not hang.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return -1;
    if (fstat(fd, st) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct FileCloser {
    int fd;
    ~FileCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// Opens a decoded path beneath the root in one call that refuses every
// symbolic link and any way out of the root. -1 when that fails or cannot be
// done here: the caller then resolves the path the long way, where links
// inside the root are allowed.
int open_beneath(const char *decoded) {
    if (g_engine.root_fd < 0 || g_engine.no_openat2.load(std::memory_order_relaxed)) return -1;
    const char *rel = decoded[0] == '/' && decoded[1] ? decoded + 1 : ".";
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS;
    long fd = syscall(SYS_openat2, g_engine.root_fd, rel, &how, sizeof how);
    if (fd < 0 && (errno == ENOSYS || errno == EINVAL || errno == E2BIG))
        g_engine.no_openat2.store(true, std::memory_order_relaxed);
    return static_cast<int>(fd);
}

// Sends every byte of iov[0..n) (modified on the way); false when the client
// went away or stalled past the I/O time-out. *sent counts what left.
bool send_iov_all(int fd, iovec *iov, int n, int64_t *sent) {
    while (n > 0) {
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = static_cast<size_t>(n);
        ssize_t r = ::sendmsg(fd, &m, MSG_NOSIGNAL);
        if (r > 0) {
            *sent += r;
            size_t left = static_cast<size_t>(r);
            while (n > 0 && left >= iov->iov_len) {
                left -= iov->iov_len;
                iov++;
                n--;
            }
            if (n > 0) {
                iov->iov_base = static_cast<char *>(iov->iov_base) + left;
                iov->iov_len -= left;
            }
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            wait_fd(fd, POLLOUT, g_engine.opt->io_timeout_ms) == 1)
            continue;
        return false;
    }
    return true;
}

Outcome serve_file(Worker &w, int fd, bool keep, bool head_only) {
    http_request_t &req = w.req;
    if (req.method != HTTP_GET && req.method != HTTP_HEAD)
        return answer(w, fd, 405, keep, head_only, "Allow: GET, HEAD\r\n");
    bool slash = false;
    int s = server_decode_target(req.path, w.decoded, sizeof w.decoded - 16, &slash);
    if (s) return answer(w, fd, s, keep, head_only);
    struct stat st;
    int ffd = -1;
    bool cached = false;
    const char *name = w.decoded;  // for the media type
    {
        const std::string_view key(w.decoded);
        const int64_t now = now_ms();
        const uint32_t h = FileCache::hash_of(key);
        if (FileCache::Entry *e = w.files.find(key, h, now)) {
            const char *rel = w.decoded[0] == '/' && w.decoded[1] ? w.decoded + 1 : ".";
            if (fstatat(g_engine.root_fd, rel, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                st.st_dev == e->dev && st.st_ino == e->ino && S_ISREG(st.st_mode)) {
                ffd = e->fd;
                cached = true;
            } else {
                FileCache::drop(*e);
            }
        }
        if (ffd < 0) {
            int nfd = open_beneath(w.decoded);
            if (nfd >= 0 && fstat(nfd, &st) == 0 && S_ISREG(st.st_mode)) {
                ffd = nfd;
                cached = w.files.put(key, h, nfd, st, now);
            } else if (nfd >= 0) {
                ::close(nfd);  // a directory: the long way
            }
        }
    }
    if (ffd < 0) {
        name = w.canon;
        s = server_resolve_path(g_engine.root, w.decoded, w.canon, sizeof w.canon);
        if (s) return answer(w, fd, s, keep, head_only);
        ffd = open_file(w.canon, &st);
        if (ffd < 0) return answer(w, fd, errno == EACCES ? 403 : 404, keep, head_only);
        if (S_ISDIR(st.st_mode)) {
            ::close(ffd);
            if (!slash) {
                // Relative links in the directory's index need the slash.
                char loc[16384];
                std::memcpy(loc, "Location: ", 10);
                if (!encode_path(w.decoded, loc + 10, sizeof loc - 400))
                    return answer(w, fd, 414, false, head_only);
                size_t l = std::strlen(loc);
                loc[l++] = '/';
                const char *q = std::strchr(req.path, '?');
                size_t ql = q ? std::strlen(q) : 0;
                if (l + ql + 3 > sizeof loc) return answer(w, fd, 414, false, head_only);
                if (q) std::memcpy(loc + l, q, ql);
                l += ql;
                std::memcpy(loc + l, "\r\n", 3);
                return answer(w, fd, 301, keep, head_only, loc);
            }
            size_t dl = std::strlen(w.decoded);
            std::strcpy(w.decoded + dl, dl > 1 ? "/index.html" : "index.html");
            s = server_resolve_path(g_engine.root, w.decoded, w.canon, sizeof w.canon);
            if (s) return answer(w, fd, s, keep, head_only);
            ffd = open_file(w.canon, &st);
            if (ffd < 0) return answer(w, fd, errno == EACCES ? 403 : 404, keep, head_only);
        }
    }
    FileCloser closer{cached ? -1 : ffd};
    if (!S_ISREG(st.st_mode)) return answer(w, fd, 404, keep, head_only);

    const int64_t size = st.st_size, mtime = st.st_mtim.tv_sec;
    char etag[64];
    std::snprintf(etag, sizeof etag, "\"%llx-%llx\"",
                  static_cast<unsigned long long>(mtime) * 1000000000ull +
                      static_cast<unsigned long long>(st.st_mtim.tv_nsec),
                  static_cast<unsigned long long>(size));
    char modified[32];
    server_format_http_date(mtime, modified);
    int64_t first = 0, last = size - 1;
    int status =
        server_evaluate_file(&w.info, req.method == HTTP_GET, etag, mtime, size, &first, &last);
    if (status == 412) return answer(w, fd, 412, keep, head_only);
    if (status == 416) {
        char cr[64];
        std::snprintf(cr, sizeof cr, "Content-Range: bytes */%lld\r\n",
                      static_cast<long long>(size));
        return answer(w, fd, 416, keep, head_only, cr);
    }
    http_response_t r{};
    r.status_code = status;
    r.status_text = server_reason(status);
    r.content_type = http_mime_type(name);
    r.keep_alive = keep;
    r.etag = etag;
    r.last_modified = modified;
#ifndef TARVEL_LITE
    r.cors_origin = g_engine.opt->cors_origin;
#endif
    int64_t count = 0;
    if (status == 206) {
        r.has_range = true;
        r.range_start = first;
        r.range_end = last;
        r.total_length = size;
        count = last - first + 1;
        r.content_length = count;
    } else {
        r.content_length = size;
        count = status == 304 ? 0 : size;
    }
    if (head_only) count = 0;
    Outcome o;
    o.status = status;
    int n = build_head(w.head, sizeof w.head, r, {});
    if (n < 0) return answer(w, fd, 500, false, head_only);
    if (count > 0 && count <= static_cast<int64_t>(kSmallBody) &&
        ::pread(ffd, w.body, static_cast<size_t>(count), first) == count) {
        // A small body leaves with its head in one write.
        iovec iov[2] = {{w.head, static_cast<size_t>(n)}, {w.body, static_cast<size_t>(count)}};
        if (!send_iov_all(fd, iov, 2, &o.bytes)) return o;
        o.keep = keep;
        return o;
    }
    if (!send_all(fd, w.head, static_cast<size_t>(n), count > 0 ? MSG_MORE : 0)) return o;
    o.bytes = n;
    if (count > 0 && !send_file_range(fd, ffd, first, count)) return o;
    o.bytes += count;
    o.keep = keep;
    return o;
}

#ifndef TARVEL_LITE
Outcome status_page(Worker &w, int fd, bool keep, bool head_only);
Outcome forward(Worker &w, int fd, Conn &c, proxy_rule_t *rule, bool keep, bool head_only);
Outcome forward_outcome(Worker &w, int fd, proxy_rule_t *rule, const proxy_result_t &res, int r,
                        bool keep, bool head_only);

bool is_status_path(const char *path) {
    const char *sp = g_engine.opt->status_path;
    if (!*sp) return false;
    size_t n = std::strlen(sp);
    return std::strncmp(path, sp, n) == 0 && (path[n] == '\0' || path[n] == '?');
}
#endif

Outcome dispatch(Worker &w, int fd, Conn &c, bool keep, bool head_only) {
#ifndef TARVEL_LITE
    if (is_status_path(w.req.path)) return status_page(w, fd, keep, head_only);
    if (g_engine.proxy) {
        proxy_rule_t *rule = proxy_match(g_engine.proxy, w.req.path);
        if (rule) return forward(w, fd, c, rule, keep, head_only);
    }
#else
    (void)c;
#endif
    if (g_engine.has_root) return serve_file(w, fd, keep, head_only);
    return answer(w, fd, 404, keep, head_only);
}

// Handles the complete head at w.buf[start..head_len). Returns true when the
// connection may go on with the next request; then w.buf holds what follows.
bool handle_request(Worker &w, int fd, Conn &c, size_t start, size_t head_len) {
    const int64_t t0 = now_ms();
    http_request_t &req = w.req;
    const char *head = w.buf + start;
    const size_t hl = head_len - start;
    g_engine.requests.fetch_add(1, std::memory_order_relaxed);
    int pr = http_parse_request(head, hl, &req);
    int status = server_validate_request(pr >= 0 ? &req : nullptr, head, hl, &w.info);
    const bool parsed = pr >= 0;
    const bool head_only = parsed && req.method == HTTP_HEAD;
    if (status == 0 && w.info.content_length > g_engine.opt->max_body) status = 413;
    if (status) {
        Outcome o = answer(w, fd, status, false, head_only);
        log_access(c, w, parsed, o, t0);
        w.len = 0;  // whatever else was sent is dropped by the lingering close
        c.linger = 1;
        return false;
    }
    const bool keep = w.info.keep_alive && !g_engine.stopping.load(std::memory_order_relaxed);
    req.keep_alive = keep;
    size_t pos = head_len;
    if (w.info.chunked || w.info.content_length > 0) {
        status = read_body(w, fd, head_len, &pos);
        if (status != 0) {
            http_request_free(&req);
            w.len = 0;
            if (status > 0) {
                Outcome o = answer(w, fd, status, false, head_only);
                log_access(c, w, parsed, o, t0);
                c.linger = 1;
            }
            return false;
        }
    }
    // A decoded chunked body goes on with a Content-Length.
    req.content_length =
        w.info.chunked ? static_cast<int64_t>(req.body_len) : w.info.content_length;
    Outcome o = dispatch(w, fd, c, keep, head_only);
    http_request_free(&req);
#ifndef TARVEL_LITE
    if (w.pending) {
        // The exchange goes on without this worker and logs when it ends.
        c.ex_t0 = t0;
        c.ex_keep = keep;
        c.ex_head_only = head_only;
        std::memmove(w.buf, w.buf + pos, w.len - pos);
        w.len -= pos;
        return true;
    }
#endif
    log_access(c, w, parsed, o, t0);
    std::memmove(w.buf, w.buf + pos, w.len - pos);
    w.len -= pos;
    return o.keep;
}

void serve(Worker &w, int fd, Conn &c);

void park(Worker &w, Conn &c, int fd) {
    const server_options_t &o = *g_engine.opt;
    int64_t deadline;
    if (w.len > 0) {
        c.leftover = static_cast<char *>(std::malloc(w.len));
        if (!c.leftover) {
            close_conn(c, fd);
            return;
        }
        std::memcpy(c.leftover, w.buf, w.len);
        c.leftover_len = static_cast<uint32_t>(w.len);
        deadline = c.head_start + o.header_timeout_ms;
    } else if (c.fresh) {
        deadline = c.head_start + o.header_timeout_ms;
    } else {
        deadline = now_ms() + o.keepalive_timeout_ms;
    }
    arm(c, fd, deadline, false);
}

#ifndef TARVEL_LITE
// Hands the connection to epoll until what its exchange waits for is ready
// or the deadline passes. A backend connection is registered once, edge-
// triggered, with events that name the backend descriptor; its slot says
// which client connection and arming they belong to, so the same claim
// decides who steps the exchange and no epoll_ctl is needed per wait. A
// wait for room at the client renews the client's registration with
// EPOLLOUT (see the end of ex_arm).
constexpr uint32_t kBackendEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

bool backend_register(const Conn &c, int bfd, int op) {
    epoll_event ev{};
    ev.events = kBackendEvents;
    ev.data.u64 = static_cast<uint64_t>(kBackendSeq) << 32 | static_cast<uint32_t>(bfd);
    return epoll_ctl(g_engine.epfd[conn_group(c)], op, bfd, &ev) == 0;
}

void ex_arm(Conn &c, int fd, const proxy_exchange_wait_t &wt) {
    c.ex_wait = wt;
    c.ex_wait.fd_new = false;
    // Client events that come while the exchange waits on its backend stay
    // pending for the arming after it.
    arm_begin(c, wt.deadline, 0);
    std::atomic_ref<uint64_t> tag(c.tag);
    if (wt.backend && wt.fd >= 0 && static_cast<size_t>(wt.fd) < g_engine.conn_cap) {
        Conn &bc = g_engine.conns[wt.fd];
        std::atomic_ref<uint32_t> pending(bc.b_pending);
        bool ok = true;
        if (wt.fd_new) {
            pending.store(0, std::memory_order_relaxed);
            ok = backend_register(c, wt.fd, EPOLL_CTL_ADD) ||
                 (errno == EEXIST && backend_register(c, wt.fd, EPOLL_CTL_MOD));
        }
        if (!ok) {
            tag.store(make_tag(c.seq, kBusy), std::memory_order_relaxed);
            close_conn(c, fd);
            return;
        }
        // Pairs with backend_event: either it sees this owner (and its claim
        // waits for the ARMED below), or this sees its events and has the
        // kernel report them once more. That is done while the slot is still
        // ARMING: once ARMED, another worker may close the descriptor.
        std::atomic_ref<uint64_t>(bc.b_owner)
            .store(static_cast<uint64_t>(c.seq) << 32 | static_cast<uint32_t>(fd),
                   std::memory_order_seq_cst);
        if (pending.exchange(0, std::memory_order_seq_cst) != 0)
            backend_register(c, wt.fd, EPOLL_CTL_MOD);
        tag.store(make_tag(c.seq, kArmed), std::memory_order_release);
        return;
    }
    // The exchange waits for room to write to the client: rare (its socket
    // was full, or a long relay makes way for others), so the registration
    // is renewed with EPOLLOUT each time, which also reports room that is
    // there already.
    std::atomic_ref<uint8_t>(c.wants).store(2, std::memory_order_relaxed);
    c.out_reg = 1;
    std::atomic_ref<uint32_t>(c.pending).fetch_or(EPOLLOUT, std::memory_order_seq_cst);
    arm_done(c, fd, false, EPOLLOUT | EPOLLERR | EPOLLHUP);
}

// The worker's request went to an exchange that now waits: what the client
// sent behind it stays with the connection.
void ex_park(Worker &w, Conn &c, int fd) {
    if (w.len > 0) {
        c.leftover = static_cast<char *>(std::malloc(w.len));
        if (!c.leftover) {
            close_conn(c, fd);
            return;
        }
        std::memcpy(c.leftover, w.buf, w.len);
        c.leftover_len = static_cast<uint32_t>(w.len);
    }
    ex_arm(c, fd, w.wait);
}

// The exchange is over: log, answer when nothing reached the client, then
// go on with the connection.
void ex_complete(Worker &w, Conn &c, int fd, int r, const proxy_result_t &res) {
    Outcome o = forward_outcome(w, fd, c.ex_rule, res, r, c.ex_keep, c.ex_head_only);
    log_access_line(c, http_method_str(proxy_exchange_method(c.ex)), proxy_exchange_path(c.ex), o,
                    c.ex_t0);
    proxy_exchange_free(c.ex);
    c.ex = nullptr;
    if (!o.keep || g_engine.stopping.load(std::memory_order_relaxed)) {
        finish(c, fd, c.linger || c.leftover != nullptr);
        return;
    }
    if (!c.leftover) {
        w.len = 0;
        park(w, c, fd);
        return;
    }
    c.head_start = now_ms();
    serve(w, fd, c);
}

// Steps the exchange of a claimed connection: events 0 means its deadline passed.
void ex_event(Worker &w, int fd, Conn &c, uint32_t events) {
    proxy_exchange_wait_t wt{};
    proxy_result_t res{};
    const int64_t now = now_ms();
    const int r = proxy_exchange_step(c.ex, events,
                                      events ? now : std::max(now, c.ex_wait.deadline), &wt, &res);
    if (r == -1) {
        ex_arm(c, fd, wt);
        return;
    }
    ex_complete(w, c, fd, r, res);
}

// An event of a backend connection: the exchange that waits on it is
// stepped (or, handing back, re-armed for another worker); when none waits,
// the events stay for the arming that comes next, and an idle kept
// connection is reported to the proxy as possibly closed or out of step.
void backend_event(Worker *w, int bfd, uint32_t events) {
    if (bfd < 0 || static_cast<size_t>(bfd) >= g_engine.conn_cap) return;
    Conn &bc = g_engine.conns[bfd];
    std::atomic_ref<uint32_t> pending(bc.b_pending);
    pending.fetch_or(events, std::memory_order_seq_cst);
    const uint64_t o = std::atomic_ref<uint64_t>(bc.b_owner).load(std::memory_order_seq_cst);
    const int fd = static_cast<int>(o & 0xFFFFFFFFu);
    if (o != 0 && static_cast<size_t>(fd) < g_engine.conn_cap) {
        Conn &c = g_engine.conns[fd];
        if (claim(c, static_cast<uint32_t>(o >> 32))) {
            if (!c.ex) {
                // Cannot happen: only exchanges name a backend connection.
                arm(c, fd, std::atomic_ref<int64_t>(c.deadline).load(std::memory_order_relaxed),
                    false);
            } else if (w && c.ex_wait.backend && c.ex_wait.fd == bfd) {
                ex_event(*w, fd, c, pending.exchange(0, std::memory_order_seq_cst) | events);
            } else {
                ex_arm(c, fd, c.ex_wait);
            }
            return;
        }
    }
    proxy_backend_event(bfd);
}
#endif

// An event of a client connection: the worker (null: handing back) claims
// the connection when its arming waits for what the event reports; else the
// events stay pending for whoever arms it next.
void client_event(Worker *w, int fd, uint32_t events) {
    if (fd < 0 || static_cast<size_t>(fd) >= g_engine.conn_cap) return;
    Conn &c = g_engine.conns[fd];
    // A connection is registered in its own group's epoll only: an event
    // from another is stale (the descriptor was closed and reused meanwhile).
    if (conn_group(c) != t_group) return;
    std::atomic_ref<uint32_t> pending(c.pending);
    std::atomic_ref<uint64_t> tag(c.tag);
    pending.fetch_or(events | EPOLLIN, std::memory_order_seq_cst);
    for (int spins = 0;; spins++) {
        uint64_t t = tag.load(std::memory_order_seq_cst);
        const uint32_t state = static_cast<uint32_t>(t & 0xFFFFFFFFu);
        if (state == kArming) {
            // The arming thread is between its check of the pending events
            // and the store of ARMED; should it have been preempted there,
            // let it run.
            if (spins < 64)
                __builtin_ia32_pause();
            else
                sched_yield();
            continue;
        }
        if (state != kArmed) return;
        const uint8_t wants = std::atomic_ref<uint8_t>(c.wants).load(std::memory_order_relaxed);
        if (wants == 0) return;
        if (wants == 2 && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) return;
        if (!tag.compare_exchange_weak(t, (t & ~uint64_t{0xFFFFFFFFu}) | kBusy,
                                       std::memory_order_acq_rel))
            continue;
        if (!w) {
            // Handing back: arming it again finds the events pending and has
            // the kernel report them to another worker.
#ifndef TARVEL_LITE
            if (c.ex) {
                ex_arm(c, fd, c.ex_wait);
                return;
            }
#endif
            arm(c, fd, std::atomic_ref<int64_t>(c.deadline).load(std::memory_order_relaxed), false);
            return;
        }
        pending.store(0, std::memory_order_seq_cst);
#ifndef TARVEL_LITE
        if (c.ex) {
            ex_event(*w, fd, c, events);
            return;
        }
#endif
        serve(*w, fd, c);
        return;
    }
}

// Runs a claimed connection until it waits for input again or closes.
void serve(Worker &w, int fd, Conn &c) {
    if (c.linger) {
        drain_linger(w, c, fd);
        return;
    }
    const server_options_t &o = *g_engine.opt;
    w.len = 0;
    if (c.leftover) {
        std::memcpy(w.buf, c.leftover, c.leftover_len);
        w.len = c.leftover_len;
        std::free(c.leftover);
        c.leftover = nullptr;
        c.leftover_len = 0;
    }
    bool timed_out = false;
    bool drained = false;  // the last read left the socket empty, most likely
    for (;;) {
        size_t start = 0, head_len = 0;
        int s = w.len ? server_scan_head(w.buf, w.len, &start, &head_len) : 0;
        if (s == 1) {
            bool keep = handle_request(w, fd, c, start, head_len);
            c.fresh = 0;
#ifndef TARVEL_LITE
            if (w.pending) {
                w.pending = false;
                ex_park(w, c, fd);
                return;
            }
#endif
            if (!keep || g_engine.stopping.load(std::memory_order_relaxed)) {
                finish(c, fd, c.linger || w.len > 0);
                return;
            }
            if (w.len > 0) {
                c.head_start = now_ms();
            } else if (drained) {
                // No read to learn "nothing yet": should the client have sent
                // more meanwhile, the arming reports it at once.
                park(w, c, fd);
                return;
            }
            continue;
        }
        const int64_t now = now_ms();
        if (s == 0 && timed_out) s = 408;
        if (s > 1) {
            w.req.path[0] = '\0';
            Outcome out = answer(w, fd, s, false, false);
            log_access(c, w, false, out, now);
            finish(c, fd, true);
            return;
        }
        ssize_t n = ::recv(fd, w.buf + w.len, kBufCap - w.len, 0);
        if (n > 0) {
            drained = static_cast<size_t>(n) < kBufCap - w.len;
            if (w.len == 0 && !c.fresh) c.head_start = now;
            w.len += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Everything sent so far is read: only now can an unfinished head
            // be judged late (a complete one that waited for a worker is not).
            if (w.len > 0 && now - c.head_start >= o.header_timeout_ms) {
                timed_out = true;
                continue;
            }
            park(w, c, fd);
            return;
        }
        close_conn(c, fd);
        return;
    }
}

// Time-out of an armed connection claimed by a sweep: a worker's (w set) or
// the stop's, which closes every idle connection (force: every one).
void expire(Conn &c, int fd, bool stopping, Worker *w, bool force) {
#ifndef TARVEL_LITE
    if (c.ex) {
        if (force) {
            close_conn(c, fd);
        } else if (w) {
            ex_event(*w, fd, c, 0);
        } else {
            // A forward in progress gets the drain time like a busy worker.
            ex_arm(c, fd, c.ex_wait);
        }
        return;
    }
#else
    (void)w;
    (void)force;
#endif
    if (!c.linger && !stopping && (c.fresh || c.leftover)) {
        char probe;
        if (::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
            // The client has sent more than anyone has read: the workers were
            // all busy. The worker that reads it judges the head.
            arm(c, fd, now_ms() + g_engine.opt->header_timeout_ms, false);
            return;
        }
        char buf[512];
        int n = format_simple(buf, sizeof buf, 408, false, false, {});
        ssize_t sent =
            n > 0 ? ::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT) : -1;
        if (g_engine.opt->access_log) {
            char addr[INET6_ADDRSTRLEN + 1];
            addr_text(c, addr, sizeof addr);
            log_info("access %s - - 408 %lld %lldms", addr,
                     static_cast<long long>(sent > 0 ? sent : 0),
                     static_cast<long long>(now_ms() - c.head_start));
        }
        ::shutdown(fd, SHUT_WR);
    }
    close_conn(c, fd);
}

// Claims and expires every armed connection whose deadline has passed (all
// of them when close_all).
// A worker's sweep (w set) takes only the connections of its group, whose
// exchanges and kept backend connections belong to that group's epoll.
void sweep(bool close_all, Worker *w, bool force = false) {
    const int64_t now = now_ms();
    const int hi = g_engine.max_fd.load(std::memory_order_acquire);
    for (int fd = 0; fd <= hi && static_cast<size_t>(fd) < g_engine.conn_cap; fd++) {
        Conn &c = g_engine.conns[fd];
        std::atomic_ref<uint64_t> tag(c.tag);
        uint64_t t = tag.load(std::memory_order_acquire);
        if ((t & 0xFFFFFFFFu) != kArmed) continue;
        if (w && conn_group(c) != t_group) continue;
        if (!close_all &&
            std::atomic_ref<int64_t>(c.deadline).load(std::memory_order_relaxed) > now)
            continue;
        if (!tag.compare_exchange_strong(t, (t & ~uint64_t{0xFFFFFFFFu}) | kBusy,
                                         std::memory_order_acq_rel))
            continue;
        expire(c, fd, close_all, w, force);
    }
}

void accept_ready(int lfd) {
    const server_options_t &o = *g_engine.opt;
    for (int k = 0; k < 64; k++) {
        sockaddr_storage ss;
        socklen_t sl = sizeof ss;
        int fd = accept4(lfd, reinterpret_cast<sockaddr *>(&ss), &sl, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                static std::atomic<int64_t> last_warn{0};
                int64_t now = now_ms();
                if (now - last_warn.load(std::memory_order_relaxed) > 5000) {
                    last_warn.store(now, std::memory_order_relaxed);
                    log_warn("accept: %s", strerror(errno));
                }
                // The listener stays readable: give descriptors a moment to free up.
                usleep(10000);
            }
            return;
        }
        if (static_cast<size_t>(fd) >= g_engine.conn_cap ||
            g_engine.stopping.load(std::memory_order_relaxed) ||
            g_engine.open.load(std::memory_order_relaxed) >= o.max_connections) {
            ::close(fd);
            continue;
        }
        g_engine.open.fetch_add(1, std::memory_order_relaxed);
        int mf = g_engine.max_fd.load(std::memory_order_relaxed);
        while (fd > mf &&
               !g_engine.max_fd.compare_exchange_weak(mf, fd, std::memory_order_release)) {
        }
        Conn &c = g_engine.conns[fd];
        // Pairs with the release in close_conn: the previous owner of this
        // descriptor number is done with the slot (the kernel orders close
        // before accept, but the memory model needs the atomic to say so).
        (void)std::atomic_ref<uint64_t>(c.tag).load(std::memory_order_acquire);
        c.leftover = nullptr;
        c.leftover_len = 0;
#ifndef TARVEL_LITE
        c.ex = nullptr;
#endif
        c.fresh = 1;
        c.linger = 0;
        c.head_start = now_ms();
        std::memset(&c.addr, 0, sizeof c.addr);
        std::memcpy(&c.addr, &ss, std::min<size_t>(sl, sizeof c.addr));
        c.addr_len = sl;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const unsigned turn = g_engine.next_group.fetch_add(1, std::memory_order_relaxed);
        std::atomic_ref<uint8_t>(c.group).store(
            static_cast<uint8_t>(turn % static_cast<unsigned>(g_engine.ngroups)),
            std::memory_order_relaxed);
        arm(c, fd, c.head_start + o.header_timeout_ms, true);
    }
}

bool retire_extra_worker(int group);

void hand_back_events() {
    EventBatch &b = t_batch;
    while (b.next < b.n) {
        const uint64_t d = b.ev[b.next++].data.u64;
        const uint32_t seq = static_cast<uint32_t>(d >> 32);
        // The listeners and the stop event are level-triggered: they come
        // again by themselves.
        if (d == kStopData || seq == kListenSeq) continue;
        const int fd = static_cast<int>(d & 0xFFFFFFFFu);
#ifndef TARVEL_LITE
        if (seq == kBackendSeq) {
            backend_event(nullptr, fd, b.ev[b.next - 1].events);
            continue;
        }
#endif
        if (seq == kClientSeq) client_event(nullptr, fd, b.ev[b.next - 1].events);
    }
}

// Time-outs are found by a sweep of the table every kSweepMs, run by
// whichever worker sees it due first, so that no thread beyond the workers
// wakes under load.
constexpr int kSweepMs = 100;
std::atomic<int64_t> g_next_sweep[kMaxGroups];

void maybe_sweep(Worker &w, int64_t now) {
    std::atomic<int64_t> &next = g_next_sweep[t_group];
    int64_t due = next.load(std::memory_order_relaxed);
    if (now < due) return;
    if (!next.compare_exchange_strong(due, now + kSweepMs, std::memory_order_relaxed)) return;
    sweep(false, &w);
}

#ifndef TARVEL_LITE
// Idle backend connections belong to the worker that gave them back and are
// checked only when reused; a worker closes its own after a second without
// work and at the pool's age limit in any case, so that connections the
// backend has closed do not stay open.
constexpr int kIdleDropMs = 1000;

struct IdleDropper {
    int64_t last_work = 0;
    int64_t last_drop = 0;
    bool dropped = true;
    void worked(int64_t now) {
        last_work = now;
        dropped = false;
    }
    void tick(int64_t now) {
        if ((!dropped && now - last_work >= kIdleDropMs) || now - last_drop >= PROXY_POOL_IDLE_MS) {
            proxy_exchange_drop_idle();
            dropped = true;
            last_drop = now;
        }
    }
};
#endif

void *worker_main(void *arg) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(arg);
    const bool extra = (a & 1) != 0;
    t_group = static_cast<int>(a >> 1);
    Worker *w = new (std::nothrow) Worker;
    if (!w) {
        log_error("worker: out of memory");
        if (extra) retire_extra_worker(t_group);
        return nullptr;
    }
#ifndef TARVEL_LITE
    w->pending = false;
    IdleDropper idle;
    idle.last_drop = now_ms();
#endif
    int64_t last_event = now_ms(), last_expire = last_event;
    EventBatch &b = t_batch;
    bool stop = false;
    while (!stop) {
        b.n = b.next = 0;
        int n = epoll_wait(g_engine.epfd[t_group], b.ev, kBatch, kSweepMs);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            log_error("epoll_wait: %s", strerror(errno));
            break;
        }
        b.n = n;  // before the sweep, which may wait and so hand them back
        const int64_t now = now_ms();
        maybe_sweep(*w, now);
        if (now - last_expire >= kFileCacheValidMs) {
            w->files.expire(now);
            last_expire = now;
        }
#ifndef TARVEL_LITE
        idle.tick(now);
#endif
        if (n == 0) {
            if (extra && now - last_event >= 1000) break;
            continue;
        }
        last_event = now;
#ifndef TARVEL_LITE
        idle.worked(now);
#endif
        while (b.next < b.n) {
            const epoll_event ev = b.ev[b.next++];
            const uint64_t d = ev.data.u64;
            if (d == kStopData) {
                stop = true;
                break;
            }
            const uint32_t seq = static_cast<uint32_t>(d >> 32);
            const int fd = static_cast<int>(d & 0xFFFFFFFFu);
            if (seq == kListenSeq) {
                accept_ready(g_engine.listeners[fd]);
                continue;
            }
#ifndef TARVEL_LITE
            if (seq == kBackendSeq) {
                backend_event(w, fd, ev.events);
                continue;
            }
#endif
            if (seq == kClientSeq) client_event(w, fd, ev.events);
        }
    }
    b.n = b.next = 0;
#ifndef TARVEL_LITE
    proxy_exchange_drop_idle();
#endif
    delete w;
    if (extra) retire_extra_worker(t_group);  // last: the stop waits for it
    return nullptr;
}

// Starts one worker under spawn_lock: a base worker (joinable) or an extra
// one (detached). false when none could be started.
bool start_worker_locked(bool extra, int group) {
    Engine &g = g_engine;
    if (g.spawning_closed || g.nthreads + g.extra >= kMaxWorkers) return false;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kWorkerStack);
    if (extra) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Extra workers run where their group does: the worker that started
    // them is waiting meanwhile.
    cpu_set_t one;
    if (g.pin) {
        CPU_ZERO(&one);
        CPU_SET(g.group_cpu[group], &one);
        pthread_attr_setaffinity_np(&attr, sizeof one, &one);
    }
    g.ready[group].fetch_add(1, std::memory_order_acq_rel);
    pthread_t t;
    const uintptr_t arg = static_cast<uintptr_t>(group) << 1 | static_cast<uintptr_t>(extra);
    int e = pthread_create(extra ? &t : &g.threads[g.nthreads], &attr, worker_main,
                           reinterpret_cast<void *>(arg));
    if (e != 0 && g.pin) {
        // The CPU may not be ours to take after all: run unpinned then.
        pthread_attr_destroy(&attr);
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, kWorkerStack);
        if (extra) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        e = pthread_create(extra ? &t : &g.threads[g.nthreads], &attr, worker_main,
                           reinterpret_cast<void *>(arg));
    }
    pthread_attr_destroy(&attr);
    if (e != 0) {
        g.ready[group].fetch_sub(1, std::memory_order_acq_rel);
        return false;
    }
    (extra ? g.extra : g.nthreads)++;
    return true;
}

void spawn_worker(int group) {
    Engine &g = g_engine;
    pthread_mutex_lock(&g.spawn_lock);
    if (g.ready[group].load(std::memory_order_acquire) <= 0 && start_worker_locked(true, group) &&
        g.extra % 16 == 0)
        log_info("workers: %d more for requests that wait on peers", g.extra);
    pthread_mutex_unlock(&g.spawn_lock);
}

// An extra worker without work leaves.
bool retire_extra_worker(int group) {
    Engine &g = g_engine;
    pthread_mutex_lock(&g.spawn_lock);
    g.extra--;
    g.ready[group].fetch_sub(1, std::memory_order_acq_rel);
    pthread_mutex_unlock(&g.spawn_lock);
    return true;
}

void on_signal(int) {
    int saved = errno;
    g_engine.signals.fetch_add(1, std::memory_order_relaxed);
    uint64_t one = 1;
    ssize_t r = ::write(g_engine.sigfd, &one, sizeof one);
    (void)r;
    errno = saved;
}

// Binds one listen address; its bound form goes into shown.
int open_listener(const char *spec, char *shown, size_t cap) {
    std::string_view host_sv;
    uint16_t port;
    bool v6;
    if (!split_listen(spec, &host_sv, &port, &v6)) {
        log_error("bad listen address: %s", spec);
        return -2;
    }
    std::string host(host_sv);
    char port_text[8];
    std::snprintf(port_text, sizeof port_text, "%u", port);
    addrinfo hints{};
    hints.ai_family = v6 ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV | (v6 ? AI_NUMERICHOST : 0);
    addrinfo *res = nullptr;
    int gr = getaddrinfo(host.c_str(), port_text, &hints, &res);
    if (gr != 0 || !res) {
        log_error("listen address %s: %s", spec, gai_strerror(gr));
        return -2;
    }
    int fd = socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_error("socket for %s: %s", spec, strerror(errno));
        freeaddrinfo(res);
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (res->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(fd, res->ai_addr, res->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
        log_error("listen on %s: %s", spec, strerror(errno));
        freeaddrinfo(res);
        ::close(fd);
        return -1;
    }
    freeaddrinfo(res);
    sockaddr_storage ss;
    socklen_t sl = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &sl);
    char text[INET6_ADDRSTRLEN];
    if (ss.ss_family == AF_INET6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        std::snprintf(shown, cap, "[%s]:%u", text, ntohs(a->sin6_port));
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        std::snprintf(shown, cap, "%s:%u", text, ntohs(a->sin_port));
    }
    return fd;
}

#ifndef TARVEL_LITE
static_assert(kMaxRulePrefixes == PROXY_MAX_RULES && kMaxRuleBackends == PROXY_MAX_BACKENDS);

int setup_proxy(const server_options_t &o) {
    if (o.route_count == 0) return 0;
    proxy_init(&g_proxy_config);
    proxy_set_timeouts(o.connect_timeout_ms, o.io_timeout_ms);
    proxy_set_backend_keepalive(o.backend_keepalive);
    for (int i = 0; i < o.route_count; i++) {
        const server_route_t &r = o.routes[i];
        healthcheck_config_t hc{};
        std::snprintf(hc.path, sizeof hc.path, "%s", r.check_path);
        hc.interval_ms = r.interval_ms;
        hc.timeout_ms = r.timeout_ms;
        hc.enabled = r.check;
        if (!proxy_add_rule(&g_proxy_config, r.prefix, r.url, r.pool, r.weight, &hc)) {
            std::fprintf(
                stderr, "%s: route refused: %s=%s (at most %d prefixes with %d backends each)\n",
                server_program_name(), r.prefix, r.url, PROXY_MAX_RULES, PROXY_MAX_BACKENDS);
            proxy_config_destroy(&g_proxy_config);
            return 2;
        }
    }
    g_engine.proxy = &g_proxy_config;
    return 0;
}
#endif

#ifndef TARVEL_LITE
void json_string(std::string &out, const char *s) {
    out += '"';
    for (; *s; s++) {
        unsigned char u = static_cast<unsigned char>(*s);
        if (u == '"' || u == '\\') {
            out += '\\';
            out += static_cast<char>(u);
        } else if (u < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", u);
            out += esc;
        } else {
            out += static_cast<char>(u);
        }
    }
    out += '"';
}

// JSON view of every rule and backend as the selection and the checker see them.
Outcome status_page(Worker &w, int fd, bool keep, bool head_only) {
    if (w.req.method != HTTP_GET && w.req.method != HTTP_HEAD)
        return answer(w, fd, 405, keep, head_only, "Allow: GET, HEAD\r\n");
    std::string j;
    j.reserve(4096);
    char num[256];
    std::snprintf(
        num, sizeof num,
        "{\"program\":\"%s\",\"version\":\"%s\",\"uptime_s\":%lld,\"connections\":%d,"
        "\"requests\":%llu,\"backend_keepalive\":%d,\"keepalive_in_pool_idle\":false,"
        "\"rules\":[",
        server_program_name(), kVersion,
        static_cast<long long>(time(nullptr) - g_engine.started_at),
        g_engine.open.load(std::memory_order_relaxed),
        static_cast<unsigned long long>(g_engine.requests.load(std::memory_order_relaxed)),
        proxy_backend_keepalive());
    j += num;
    proxy_config_t *cfg = g_engine.proxy;
    for (size_t ri = 0; cfg && ri < cfg->rule_count; ri++) {
        proxy_rule_t &rule = cfg->rules[ri];
        if (ri) j += ',';
        j += "{\"prefix\":";
        json_string(j, rule.prefix);
        std::snprintf(num, sizeof num, ",\"failed_requests\":%llu,\"backends\":[",
                      static_cast<unsigned long long>(g_engine.failed[ri].load()));
        j += num;
        for (size_t bi = 0; bi < rule.backend_count; bi++) {
            proxy_backend_t &b = rule.backends[bi];
            proxy_backend_status_t st{};
            proxy_backend_status(&b, &st);
            if (bi) j += ',';
            j += "{\"host\":";
            json_string(j, b.host);
            j += ",\"path\":";
            json_string(j, b.path);
            std::snprintf(num, sizeof num,
                          ",\"port\":%u,\"https\":%s,\"weight\":%u,\"healthy\":%s,"
                          "\"consecutive_failures\":%d,\"consecutive_successes\":%d,",
                          b.port, b.is_https ? "true" : "false", b.weight,
                          st.healthy ? "true" : "false", st.consecutive_failures,
                          st.consecutive_successes);
            j += num;
            std::snprintf(num, sizeof num,
                          "\"last_check\":%lld,\"current_weight\":%d,\"pool_size\":%zu,"
                          "\"pool_idle\":%zu,\"pool_in_use\":%zu,\"served\":%llu,",
                          static_cast<long long>(st.last_check), st.current_weight, b.pool_size,
                          st.pool_idle, st.pool_in_use,
                          static_cast<unsigned long long>(g_engine.served[ri][bi].load()));
            j += num;
            std::snprintf(num, sizeof num,
                          "\"check\":{\"enabled\":%s,\"path\":", b.hc.enabled ? "true" : "false");
            j += num;
            json_string(j, b.hc.path[0] ? b.hc.path : "/health");
            std::snprintf(num, sizeof num, ",\"interval_ms\":%u,\"timeout_ms\":%d}}",
                          b.hc.interval_ms ? b.hc.interval_ms : 5000,
                          b.hc.timeout_ms ? b.hc.timeout_ms : 2000);
            j += num;
        }
        j += "]}";
    }
    j += "]}\n";
    http_response_t r{};
    r.status_code = 200;
    r.status_text = "OK";
    r.content_type = "application/json";
    r.content_length = static_cast<int64_t>(j.size());
    r.keep_alive = keep;
    Outcome o;
    o.status = 200;
    int n = build_head(w.head, sizeof w.head, r, "Cache-Control: no-store\r\n");
    if (n < 0) return answer(w, fd, 500, false, head_only);
    if (!send_all(fd, w.head, static_cast<size_t>(n), head_only ? 0 : MSG_MORE)) return o;
    o.bytes = n;
    if (!head_only) {
        if (!send_all(fd, j.data(), j.size(), 0)) return o;
        o.bytes += static_cast<int64_t>(j.size());
    }
    o.keep = keep;
    return o;
}

// What a finished forward came to: the access-log outcome, and the 502 /
// 504 / 400 answer when nothing reached the client.
Outcome forward_outcome(Worker &w, int fd, proxy_rule_t *rule, const proxy_result_t &res, int r,
                        bool keep, bool head_only) {
    const size_t ri = static_cast<size_t>(rule - g_engine.proxy->rules);
    const proxy_backend_t *b = res.backend;
    if (!res.client_written) {
        // Nothing reached the client: the answer is ours.
        if (!res.rejected) g_engine.failed[ri].fetch_add(1, std::memory_order_relaxed);
        int status = res.rejected ? 400 : res.timed_out ? 504 : 502;
        Outcome o = answer(w, fd, status, keep && !res.client_close, head_only);
        if (b) {
            o.backend_host = b->host;
            o.backend_port = b->port;
        }
        return o;
    }
    Outcome o;
    if (b) {
        size_t bi = static_cast<size_t>(b - rule->backends);
        if (bi < PROXY_MAX_BACKENDS)
            g_engine.served[ri][bi].fetch_add(1, std::memory_order_relaxed);
        o.backend_host = b->host;
        o.backend_port = b->port;
    }
    o.status = res.status;
    o.bytes = res.bytes;
    o.keep = r == 1 && keep && !res.client_close;
    return o;
}

Outcome forward(Worker &w, int fd, Conn &c, proxy_rule_t *rule, bool keep, bool head_only) {
    proxy_result_t res{};
    int r;
    proxy_exchange_t *x = proxy_rule_plain(rule) ? proxy_exchange_new() : nullptr;
    if (x) {
        // Plain backends: while this request waits for its backend, the
        // worker carries other connections.
        r = proxy_exchange_start(x, fd, &w.req, rule, &c.addr.sa, now_ms(), &w.wait, &res);
        if (r == -1) {
            c.ex = x;
            c.ex_rule = rule;
            w.pending = true;
            return Outcome{};
        }
        proxy_exchange_free(x);
    } else {
        BlockingScope blocking;
        r = proxy_forward(fd, &w.req, rule, &c.addr.sa, &res);
    }
    return forward_outcome(w, fd, rule, res, r, keep, head_only);
}
#endif

// Everything started in server_run, torn down in reverse.
void teardown(bool joined_all) {
#ifndef TARVEL_LITE
    if (g_engine.hc_started) healthcheck_stop(&g_engine.hc);
    g_engine.hc_started = false;
    if (g_engine.proxy && joined_all) proxy_config_destroy(g_engine.proxy);
    g_engine.proxy = nullptr;
#endif
    if (joined_all && g_engine.conns) {
        for (size_t fd = 0;
             fd < g_engine.conn_cap && fd <= static_cast<size_t>(g_engine.max_fd.load()); fd++) {
            Conn &c = g_engine.conns[fd];
            if ((std::atomic_ref<uint64_t>(c.tag).load() & 0xFFFFFFFFu) != kFree)
                close_conn(c, static_cast<int>(fd));
        }
        munmap(g_engine.conns, g_engine.conn_cap * sizeof(Conn));
        g_engine.conns = nullptr;
    }
    for (int i = 0; i < g_engine.nlisten; i++) ::close(g_engine.listeners[i]);
    g_engine.nlisten = 0;
    for (int i = 0; i < g_engine.ngroups; i++) ::close(g_engine.epfd[i]);
    g_engine.ngroups = 0;
    if (g_engine.root_fd >= 0) ::close(g_engine.root_fd);
    g_engine.root_fd = -1;
    if (g_engine.stopfd >= 0) ::close(g_engine.stopfd);
    g_engine.stopfd = -1;
}

}  // namespace

int server_run(const server_options_t *opts) {
    Engine &g = g_engine;
    g.opt = opts;
    log_set_level(static_cast<log_level_t>(opts->log_level));
    signal(SIGPIPE, SIG_IGN);
    if (opts->root[0]) {
        struct stat st;
        if (!tarvel_realpath(opts->root, g.root, sizeof g.root) || stat(g.root, &st) != 0 ||
            !S_ISDIR(st.st_mode)) {
            std::fprintf(stderr, "%s: --root %s: not a directory\n", server_program_name(),
                         opts->root);
            return 2;
        }
        g.has_root = true;
        g.root_fd = ::open(g.root, O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
#ifndef TARVEL_LITE
    if (int r = setup_proxy(*opts)) return r;
#endif
    // Up to the hard limit of descriptors: 10000 connections need more than
    // the usual soft limit.
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rlim_t want = std::min<rlim_t>(rl.rlim_max, 1u << 20);
        if (rl.rlim_cur < want) {
            rl.rlim_cur = want;
            setrlimit(RLIMIT_NOFILE, &rl);
        }
        getrlimit(RLIMIT_NOFILE, &rl);
    }
    g.conn_cap = std::max<size_t>(1024, std::min<rlim_t>(rl.rlim_cur, 1u << 20));
    // Zero pages: a slot costs memory only once its descriptor number is used.
    void *table = mmap(nullptr, g.conn_cap * sizeof(Conn), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (table == MAP_FAILED) {
        log_error("connection table: %s", strerror(errno));
        teardown(true);
        return 1;
    }
    g.conns = static_cast<Conn *>(table);
    const int nworkers =
        std::min(opts->workers > 0 ? opts->workers : tarvel_cpu_count(), kMaxWorkers);
    bool epoll_ok = true;
    for (int i = 0; i < std::min(nworkers, kMaxGroups); i++) {
        const int ep = epoll_create1(EPOLL_CLOEXEC);
        if (ep < 0) {
            epoll_ok = false;
            break;
        }
        g.epfd[g.ngroups++] = ep;
    }
    // One worker for each CPU the process may use: each group keeps to its
    // own CPU, so the packets of a connection never race each other between
    // two CPUs' network queues, and its data stays in one cache.
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) == nworkers &&
        nworkers <= kMaxGroups) {
        int k = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && k < nworkers; cpu++)
            if (CPU_ISSET(cpu, &allowed)) g.group_cpu[k++] = cpu;
        g.pin = k == nworkers;
    }
    g.stopfd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    g.sigfd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (!epoll_ok || g.stopfd < 0 || g.sigfd < 0) {
        log_error("epoll/eventfd: %s", strerror(errno));
        teardown(true);
        return 1;
    }
    char shown[SERVER_MAX_LISTEN][80];
    const int nl = opts->listen_count > 0 ? opts->listen_count : 1;
    for (int i = 0; i < nl; i++) {
        const char *spec = opts->listen_count > 0 ? opts->listen[i] : SERVER_DEFAULT_LISTEN;
        int fd = open_listener(spec, shown[i], sizeof shown[i]);
        if (fd < 0) {
            teardown(true);
            return fd == -2 ? 2 : 1;
        }
        g.listeners[g.nlisten++] = fd;
        // A new connection wakes one group, whichever waits; accepted
        // connections are dealt to the groups in turn.
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLEXCLUSIVE;
        ev.data.u64 = static_cast<uint64_t>(kListenSeq) << 32 | static_cast<uint32_t>(i);
        for (int k = 0; k < g.ngroups; k++) {
            if (epoll_ctl(g.epfd[k], EPOLL_CTL_ADD, fd, &ev) == 0) continue;
            // Kernels before 4.5 know no EPOLLEXCLUSIVE: every group wakes then.
            epoll_event plain = ev;
            plain.events = EPOLLIN;
            if (epoll_ctl(g.epfd[k], EPOLL_CTL_ADD, fd, &plain) != 0) {
                log_error("epoll: %s", strerror(errno));
                teardown(true);
                return 1;
            }
        }
    }
    g.started_at = time(nullptr);

    // Workers and checker threads leave SIGINT/SIGTERM to the main thread.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    pthread_mutex_lock(&g.spawn_lock);
    while (g.nthreads < nworkers && start_worker_locked(false, g.nthreads % g.ngroups)) {
    }
    const int started = g.nthreads;
    pthread_mutex_unlock(&g.spawn_lock);
#ifndef TARVEL_LITE
    if (g.proxy) g.hc_started = healthcheck_start(&g.hc, g.proxy);
#endif
    tarvel_signal_setup(on_signal);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (started == 0) {
        log_error("no worker thread could be started");
        teardown(true);
        return 1;
    }
    for (int i = 0; i < nl; i++) std::printf("listening on %s\n", shown[i]);
    std::fflush(stdout);
    log_info("%s %s: %d workers, %d listeners", server_program_name(), kVersion, started, nl);

    while (g.signals.load(std::memory_order_relaxed) == 0) {
        pollfd p{g.sigfd, POLLIN, 0};
        if (::poll(&p, 1, 1000) > 0) {
            uint64_t v;
            ssize_t r = ::read(g.sigfd, &v, sizeof v);
            (void)r;
        }
    }

    // Graceful stop: no new connections, idle ones closed, requests in
    // progress get the drain time; a second signal cuts it short.
    log_info("stopping: %d connections open", g.open.load());
    g.stopping.store(true);
    for (int i = 0; i < g.nlisten; i++) {
        for (int k = 0; k < g.ngroups; k++)
            epoll_ctl(g.epfd[k], EPOLL_CTL_DEL, g.listeners[i], nullptr);
        ::shutdown(g.listeners[i], SHUT_RD);
    }
    const int64_t end = now_ms() + opts->drain_timeout_ms;
    const int seen = g.signals.load();
    for (;;) {
        sweep(true, nullptr);
        if (g.open.load() == 0 || now_ms() >= end || g.signals.load() != seen) break;
        pollfd p{g.sigfd, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
            uint64_t v;
            ssize_t r = ::read(g.sigfd, &v, sizeof v);
            (void)r;
        }
    }
    if (g.open.load() > 0) sweep(true, nullptr, true);
    if (g.open.load() > 0) {
        // Requests still running past the drain time: cut their clients off so
        // their workers' waits end now.
        log_warn("drain time over: closing %d connections", g.open.load());
        const int hi = g.max_fd.load();
        for (int fd = 0; fd <= hi && static_cast<size_t>(fd) < g.conn_cap; fd++) {
            uint64_t t = std::atomic_ref<uint64_t>(g.conns[fd].tag).load(std::memory_order_acquire);
            if ((t & 0xFFFFFFFFu) == kBusy) ::shutdown(fd, SHUT_RDWR);
        }
    }
    uint64_t one = 1;
    ssize_t wr = ::write(g.stopfd, &one, sizeof one);
    (void)wr;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kStopData;
    for (int k = 0; k < g.ngroups; k++) epoll_ctl(g.epfd[k], EPOLL_CTL_ADD, g.stopfd, &ev);
    pthread_mutex_lock(&g.spawn_lock);
    g.spawning_closed = true;
    const int total = g.nthreads;
    pthread_mutex_unlock(&g.spawn_lock);
    bool joined_all = true;
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 5;
    for (int i = 0; i < total; i++) {
        if (pthread_timedjoin_np(g.threads[i], nullptr, &until) != 0) joined_all = false;
    }
    // The extra workers are detached: wait for their count to reach zero.
    for (int64_t stop_by = now_ms() + 2000;;) {
        pthread_mutex_lock(&g.spawn_lock);
        int left = g.extra;
        pthread_mutex_unlock(&g.spawn_lock);
        if (left == 0) break;
        if (now_ms() >= stop_by) {
            joined_all = false;
            break;
        }
        usleep(5000);
    }
    if (!joined_all) {
        // A worker is stuck in a wait that no stop can cut short; the
        // process ends without it.
        log_warn("a worker did not stop in time; exiting without it");
        teardown(false);
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(0);
    }
    teardown(true);
    ::close(g.sigfd);
    g.sigfd = -1;
    log_info("stopped");
    return 0;
}

int server_main(int argc, char **argv) {
    static server_options_t opts;
    server_options_default(&opts);
    char err[1024];
    int r = server_parse_args(&opts, argc, argv, err, sizeof err);
    if (r == SERVER_ARGS_EXIT) return 0;
    if (r != SERVER_ARGS_OK) {
        for (char *p = err; *p; p++)  // one line, whatever the arguments held
            if (static_cast<unsigned char>(*p) < 0x20) *p = '?';
        std::fprintf(stderr, "%s: %s\n", server_program_name(), err);
        return 2;
    }
    return server_run(&opts);
}
