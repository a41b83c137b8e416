// A stream's request head: its header block's fields as they come, then the
// record, the checks' findings and the field list the handlers read, made
// from them directly (see h2_internal.h). The checks are those an HTTP/1.1
// head gets, on fields, plus what HTTP/2 itself asks of a request (RFC 9113
// sections 8.2 and 8.3).
#include <charconv>
#include <cstring>
#include <string_view>

#include "engine/h2_internal.h"

namespace engine {
namespace h2 {

namespace {

constexpr uint8_t kMethod = 1, kPath = 2, kAuthority = 4, kScheme = 8, kProtocol = 16;

uint8_t pseudo_bit(std::string_view n) {
    if (n == ":method") return kMethod;
    if (n == ":path") return kPath;
    if (n == ":authority") return kAuthority;
    if (n == ":scheme") return kScheme;
    if (n == ":protocol") return kProtocol;  // an extended CONNECT's (RFC 8441)
    return 0;
}

// Fields that belong to one HTTP/1.1 connection, which HTTP/2 has none of
// (RFC 9113 section 8.2.2): a request with one is malformed.
bool connection_specific(std::string_view n) {
    return n == "connection" || n == "keep-alive" || n == "proxy-connection" ||
           n == "transfer-encoding" || n == "upgrade";
}

bool has_upper(std::string_view n) {
    for (const char ch : n)
        if (ch >= 'A' && ch <= 'Z') return true;
    return false;
}

// "trailers", in any case: the one TE value HTTP/2 allows.
bool is_trailers(std::string_view v) {
    constexpr std::string_view kTrailers = "trailers";
    if (v.size() != kTrailers.size()) return false;
    for (size_t i = 0; i < v.size(); i++)
        if ((v[i] | 0x20) != kTrailers[i]) return false;
    return true;
}

std::string_view cookie_value(const Stream &st) {
    return std::string_view(st.cookie).substr(st.cookie.empty() ? 0 : 8);  // behind "Cookie: "
}

// The value of the Content-Length field the request gets, in st.length_text.
std::string_view length_text(Stream &st, bool with_length, int64_t length) {
    if (!with_length || length < 0) return {};
    char *end = st.length_text + sizeof st.length_text;
    const auto r = std::to_chars(st.length_text, end, length);
    return std::string_view(st.length_text, static_cast<size_t>(r.ptr - st.length_text));
}

// The bytes the same request takes as an HTTP/1.1 head: its request line,
// Host, the joined Cookie, the other fields and the body's length, each line
// with its CR LF, and the blank line (what limits and byte counts see).
size_t text_size(const Stream &st, std::string_view length) {
    size_t n = st.method.size() + 1 + st.path.size() + sizeof " HTTP/1.1\r\n" - 1;
    if (!st.authority.empty()) n += sizeof "Host: \r\n" - 1 + st.authority.size();
    if (!st.cookie.empty()) n += st.cookie.size() + 2;
    n += st.fields_size;
    if (!length.empty()) n += sizeof "Content-Length: \r\n" - 1 + length.size();
    return n + 2;
}

}  // namespace

void take_field(Stream &st, std::string_view n, std::string_view v) {
    bool bad_byte = n.find('\0') != std::string_view::npos;
    for (const char ch : v) bad_byte |= ch == '\r' || ch == '\n' || ch == '\0';
    if (bad_byte) {
        st.bad = true;
        return;
    }
    st.line_count++;
    if (st.fields_size + cookie_value(st).size() + n.size() + v.size() > 2 * head_limit()) {
        st.too_large = true;
        return;
    }
    if (!n.empty() && n[0] == ':') {
        st.line_count--;
        // Pseudo-header fields come first, each once, and only those of a
        // request (RFC 9113 section 8.3).
        const uint8_t bit = pseudo_bit(n);
        if (bit == 0 || st.regular_seen || (st.pseudo_seen & bit) != 0) {
            st.bad = true;
            return;
        }
        st.pseudo_seen |= bit;
        if (bit == kMethod)
            st.method = v;
        else if (bit == kPath)
            st.path = v;
        else if (bit == kAuthority)
            st.authority = v;
        else if (bit == kProtocol)
            st.protocol = v;
        return;
    }
    st.regular_seen = true;
    // Names in lower case, no connection's own fields, TE only "trailers"
    // (RFC 9113 sections 8.2.1 and 8.2.2).
    if (has_upper(n) || connection_specific(n) || (n == "te" && !is_trailers(v))) {
        st.bad = true;
        return;
    }
    if (n == "cookie") {
        // Split cookie fields are one again (RFC 9113 section 8.2.3).
        st.cookie += st.cookie.empty() ? "Cookie: " : "; ";
        st.cookie += v;
        return;
    }
    if (n == "content-length") {
        st.has_length = true;
        st.announced = 0;
        for (const char ch : v) {
            if (ch < '0' || ch > '9' || st.announced > (INT64_MAX - 9) / 10) {
                st.bad = true;
                break;
            }
            st.announced = st.announced * 10 + (ch - '0');
        }
        return;  // the length of the body as it came is given instead
    }
    // te (trailers) belongs to the hop; expect has nothing to wait for, the
    // body being in before the request goes on; host stands in for a
    // missing :authority.
    if (n == "te" || n == "host" || n == "expect") {
        if (n == "host" && st.authority.empty()) st.authority = v;
        return;
    }
    // A gRPC call's messages are read as they come: a stream that waited
    // for its body to prove long would hold a short call's messages back.
    if (n == "content-type" && v.substr(0, 16) == "application/grpc") st.at_once = true;
    st.fields.append(n);
    st.fields += '\0';
    st.fields.append(v);
    st.fields += '\0';
    st.fields_size += n.size() + 2 + v.size() + 2;
}

size_t head_size(Stream &st, bool with_length, int64_t length) {
    st.head_size = text_size(st, length_text(st, with_length, length));
    return st.head_size;
}

int read_request(Worker &w, Stream &st, bool with_length, int64_t length, int64_t *limit) {
    w.head = {};
    w.parsed = false;
    w.fields = http_request_fields_t{};
    const std::string_view len = length_text(st, with_length, length);
    st.head_size = text_size(st, len);
    // Host, the cookie and the length besides the fields kept (and an
    // extended CONNECT's three).
    if (!fields_fit(w, st.line_count + 6, 0)) {
        w.info = http_request_info_t{};
        return request_limits(w, 500, limit);
    }
    http_field_store_t &fs = w.field_store;
    http_fields_t f{fs.items, 0, fs.cap};
    const auto add = [&](std::string_view name, std::string_view value, std::string_view line) {
        fs.lines[f.count] = line;
        http_fields_add(&f, name, value);
    };
    if (!st.authority.empty()) add("host", st.authority, {});
    if (st.tunnel)
        tunnel_fields(st, [&](std::string_view n, std::string_view v) { add(n, v, {}); });
    if (!st.cookie.empty()) add("cookie", cookie_value(st), st.cookie);
    for (std::string_view rest = st.fields; !rest.empty();) {
        const size_t a = rest.find('\0');
        const size_t b = rest.find('\0', a + 1);
        add(rest.substr(0, a), rest.substr(a + 1, b - a - 1), {});
        rest.remove_prefix(b + 1);
    }
    if (!len.empty()) add("content-length", len, {});
    w.fields = http_request_fields_t{f, fs.lines};
    // An extended CONNECT is the GET with an upgrade it stands for.
    const std::string_view method = st.tunnel ? std::string_view("GET") : st.method;
    w.parsed =
        http_request_from_fields_into(method, st.path, "HTTP/1.1", &f, &w.req, &w.req_extent) == 0;
    int status = http_check_request_fields(method, st.path, &f, &w.info, true);
    if (status == 0 && !w.parsed) status = 400;
    return request_limits(w, status, limit);
}

}  // namespace h2
}  // namespace engine
