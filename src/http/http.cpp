// HTTP message layer: request parser, response header formatter, media types.
//
// Everything here works on caller-owned memory with bounded copies; no call
// allocates, logs, touches errno or keeps state between calls.
#include "http/http.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "http/message.h"
#include "http/syntax.h"

namespace {

// Copies src into dst[cap], cut to cap - 1 bytes, always NUL-terminated.
// dst starts out zeroed by the record's clearing; a repeated header wipes
// what the earlier one left, so that every byte behind the text stays zero.
void copy_text(char *dst, size_t cap, const char *src, size_t n) {
    if (dst[0] != '\0') memset(dst, 0, cap);
    if (n >= cap) n = cap - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Base-10 conversion with strtoll's rules: leading white space, one optional
// sign, digits up to the first other byte, saturating at the 64-bit limits,
// 0 when there are no digits. Reads a NUL-terminated text.
int64_t parse_decimal(const char *s) {
    while (is_c_space(*s)) ++s;
    bool negative = false;
    if (*s == '+' || *s == '-') {
        negative = (*s == '-');
        ++s;
    }
    // Accumulate the magnitude unsigned; INT64_MIN's magnitude is one more
    // than INT64_MAX's.
    const uint64_t limit =
        negative ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
    uint64_t magnitude = 0;
    bool overflow = false;
    for (; *s >= '0' && *s <= '9'; ++s) {
        const uint64_t digit = static_cast<uint64_t>(*s - '0');
        if (overflow || magnitude > (limit - digit) / 10) {
            overflow = true;
            continue;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (overflow) return negative ? INT64_MIN : INT64_MAX;
    if (negative) return magnitude == limit ? INT64_MIN : -static_cast<int64_t>(magnitude);
    return static_cast<int64_t>(magnitude);
}

struct method_token {
    std::string_view text;  // includes the trailing space
    http_method_t method;
};

constexpr method_token k_method_tokens[] = {
    {"GET ", HTTP_GET}, {"HEAD ", HTTP_HEAD},     {"POST ", HTTP_POST},
    {"PUT ", HTTP_PUT}, {"DELETE ", HTTP_DELETE}, {"OPTIONS ", HTTP_OPTIONS},
};

// Callers guarantee at least 10 readable bytes, which covers the longest
// token ("OPTIONS ", 8 bytes).
http_method_t parse_method(const char *buf) {
    for (const method_token &t : k_method_tokens) {
        if (memcmp(buf, t.text.data(), t.text.size()) == 0) return t.method;
    }
    return HTTP_UNKNOWN;
}

// Applies a Range value that starts with "bytes=". Only the first range of a
// list is taken; checking it against the resource is the caller's business.
void apply_range(const char *value, size_t value_len, http_request_t *req) {
    req->has_range = true;
    const char *spec = value + 6;
    req->range_start = parse_decimal(spec);
    const char *dash = static_cast<const char *>(memchr(spec, '-', value_len - 6));
    if (dash == nullptr) return;
    if (dash + 1 == value + value_len) {
        req->range_end = -1;
    } else {
        req->range_end = parse_decimal(dash + 1);
    }
}

// Acts on the headers the record derives fields from. name_len is the full
// length of the name as sent, so a name with an embedded NUL never passes for
// a recognised one. ext (or null) learns how far content_type is written: a
// value that begins with a NUL does not wipe the one before it, so the
// furthest of them counts.
void apply_header(const http_header_t &h, size_t name_len, size_t value_len, http_request_t *req,
                  http_request_extent_t *ext) {
    const std::string_view name(h.name, name_len);
    const char *value = h.value;
    switch (name_len) {
        case 5:
            if (name == "range" && value_len >= 6 &&
                http_iequals(std::string_view(value, 6), "bytes=")) {
                apply_range(value, value_len, req);
            }
            return;
        case 10:
            if (name == "connection") {
                req->keep_alive = http_iequals(std::string_view(value, value_len), "keep-alive");
            }
            return;
        case 12:
            if (name == "content-type") {
                copy_text(req->content_type, sizeof req->content_type, value, value_len);
                const size_t n = std::min(value_len, sizeof req->content_type - 1);
                if (ext != nullptr && n > ext->content_type)
                    ext->content_type = static_cast<uint16_t>(n);
            }
            return;
        case 13:
            if (name == "if-none-match") {
                req->has_if_none_match = true;
                copy_text(req->if_none_match, sizeof req->if_none_match, value, value_len);
            }
            return;
        case 14:
            if (name == "content-length") req->content_length = parse_decimal(value);
            return;
        case 15:
            if (name == "accept-encoding") {
                req->has_accept_encoding = true;
                if (strstr(value, "gzip") != nullptr) req->accept_gzip = true;
#ifndef TARVEL_LITE
                if (strstr(value, "br") != nullptr) req->accept_br = true;
#endif
                if (strstr(value, "deflate") != nullptr) req->accept_deflate = true;
            }
            return;
        case 17:
            if (name == "if-modified-since") {
                req->has_if_modified_since = true;
                copy_text(req->if_modified_since, sizeof req->if_modified_since, value, value_len);
            }
            return;
        default:
            return;
    }
}

// Parses header lines from p up to end, moving p behind every line it
// consumes. Stops at the blank line (consumed), at an unterminated line (not
// consumed) or once HTTP_MAX_HEADERS entries are stored. Expects a record
// cleared to zero bytes, so the terminators are there already. Returns
// whether a stored name reads as "connection" as a C string, which is what
// decides keep_alive's default; noting it here saves a pass over the names.
// ext (or null) learns the slots and value bytes written.
bool parse_headers(const char *&p, const char *end, http_request_t *req,
                   http_request_extent_t *ext) {
    // Only the defaults that are not zero; the clearing gave the rest.
    req->content_length = -1;
    req->range_end = -1;

    bool has_connection = false;
    while (p < end && req->num_headers < HTTP_MAX_HEADERS) {
        const char *lf = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        if (lf == nullptr) break;
        const char *content_end = (lf > p && lf[-1] == '\r') ? lf - 1 : lf;
        const char *next = lf + 1;
        if (content_end == p) {
            p = next;
            break;
        }
        const size_t content_len = static_cast<size_t>(content_end - p);
        const char *colon = static_cast<const char *>(memchr(p, ':', content_len));
        const size_t name_len = colon == nullptr ? 0 : static_cast<size_t>(colon - p);
        if (name_len < 1 || name_len > 63) {
            p = next;
            continue;
        }

        http_header_t &h = req->headers[req->num_headers];
        for (size_t i = 0; i < name_len; ++i) h.name[i] = http_lower_ascii(p[i]);

        const char *v = colon + 1;
        while (v < content_end && (*v == ' ' || *v == '\t')) ++v;
        size_t value_len = static_cast<size_t>(content_end - v);
        if (value_len >= sizeof h.value) value_len = 0;
        memcpy(h.value, v, value_len);
        if (ext != nullptr) {
            ext->value[req->num_headers] = static_cast<uint16_t>(value_len);
            ext->headers = static_cast<uint8_t>(req->num_headers + 1);
        }

        // strcmp against the stored name would stop at an embedded NUL, so
        // "connection" followed by a NUL counts, as it always has.
        if (name_len >= 10 && h.name[10] == '\0' && memcmp(h.name, "connection", 10) == 0)
            has_connection = true;
        apply_header(h, name_len, value_len, req, ext);
        ++req->num_headers;
        p = next;
    }
    return has_connection;
}

// Bounded writer for the response header: counts the full length as if the
// buffer were unlimited and keeps what fits, so the caller sees the same cut
// text a sequence of bounded formatted writes would leave.
class header_writer {
   public:
    header_writer(char *buf, size_t cap) : buf_(buf), cap_(cap) {}

    void put(std::string_view s) {
        if (n_ < cap_) {
            const size_t room = cap_ - 1 - n_;
            memcpy(buf_ + n_, s.data(), s.size() < room ? s.size() : room);
        }
        n_ += s.size();
    }

    void put_int(int64_t v) {
        char digits[20];
        size_t i = sizeof digits;
        // Work on the unsigned magnitude so INT64_MIN is printed correctly.
        uint64_t m = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        do {
            digits[--i] = static_cast<char>('0' + m % 10);
            m /= 10;
        } while (m != 0);
        if (v < 0) put("-");
        put(std::string_view(digits + i, sizeof digits - i));
    }

    // Terminates the text; returns its length or -1 when it did not fit.
    int finish() {
        buf_[n_ < cap_ ? n_ : cap_ - 1] = '\0';
        if (n_ >= cap_ || n_ > static_cast<size_t>(INT_MAX)) return -1;
        return static_cast<int>(n_);
    }

   private:
    char *buf_;
    size_t cap_;
    size_t n_ = 0;
};

bool present(const char *s) {
    return s != nullptr && s[0] != '\0';
}

void put_line(header_writer &w, std::string_view name, const char *value) {
    if (!present(value)) return;
    w.put(name);
    w.put(value);
    w.put("\r\n");
}

struct mime_entry {
    std::string_view ext;
    const char *type;
};

constexpr const char *k_default_mime = "application/octet-stream";

constexpr mime_entry k_mime_table[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "application/javascript"},
    {"json", "application/json"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},
    {"woff2", "font/woff2"},
    {"woff", "font/woff"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain; charset=utf-8"},
    {"md", "text/markdown; charset=utf-8"},
    {"xml", "application/xml"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"mp3", "audio/mpeg"},
    {"ogg", "audio/ogg"},
    {"wasm", "application/wasm"},
    {"webmanifest", "application/manifest+json"},
};

}  // namespace

const char *http_method_str(http_method_t method) {
    switch (static_cast<uint32_t>(method)) {
        case HTTP_GET:
            return "GET";
        case HTTP_HEAD:
            return "HEAD";
        case HTTP_POST:
            return "POST";
        case HTTP_PUT:
            return "PUT";
        case HTTP_DELETE:
            return "DELETE";
        case HTTP_OPTIONS:
            return "OPTIONS";
        default:
            return "UNKNOWN";
    }
}

void http_request_free(http_request_t *req) {
    if (req == nullptr || req->body == nullptr) return;
    free(req->body);
    req->body = nullptr;
    req->body_len = 0;
}

namespace {

void zero_bytes(http_request_t *req, size_t from, size_t to) {
    memset(reinterpret_cast<char *>(req) + from, 0, to - from);
}

// Leaves req as the whole clearing would, touching only what ext covers, and
// ext covering nothing. The counts are bounded by the arrays they count in,
// whatever the caller left there.
void clear_covered(http_request_t *req, http_request_extent_t *ext) {
    if (!ext->known) {
        memset(static_cast<void *>(req), 0, sizeof *req);
    } else {
        constexpr size_t k_headers_end =
            offsetof(http_request_t, headers) + sizeof(http_request_t::headers);
        constexpr size_t k_content_type_end =
            offsetof(http_request_t, content_type) + sizeof(http_request_t::content_type);
        zero_bytes(req, 0, offsetof(http_request_t, path));
        memset(req->path, 0, std::min<size_t>(ext->path, sizeof req->path));
        zero_bytes(req, offsetof(http_request_t, version), offsetof(http_request_t, headers));
        const int slots = std::min<int>(ext->headers, HTTP_MAX_HEADERS);
        for (int i = 0; i < slots; ++i) {
            http_header_t &h = req->headers[i];
            memset(h.name, 0, sizeof h.name);
            memset(h.value, 0, std::min<size_t>(ext->value[i], sizeof h.value));
        }
        zero_bytes(req, k_headers_end, offsetof(http_request_t, content_type));
        memset(req->content_type, 0, std::min<size_t>(ext->content_type, sizeof req->content_type));
        zero_bytes(req, k_content_type_end, sizeof *req);
    }
    *ext = http_request_extent_t{};
    ext->known = true;
}

// The request line and the header block. any_method: a method token outside
// the table is taken as well (the record says HTTP_UNKNOWN); else it refuses
// the request. ext null: the whole record is cleared; else what it covers,
// and it learns what this parse writes.
int parse_request(const char *buf, size_t len, http_request_t *req, bool any_method,
                  http_request_extent_t *ext) {
    if (buf == nullptr || req == nullptr || len == 0) return -2;
    // The whole record, not only its texts: bytes of an earlier request must
    // not survive behind a terminator or an unused entry of a reused record,
    // and a refused request leaves nothing but zeros (and the method).
    if (ext == nullptr) {
        memset(static_cast<void *>(req), 0, sizeof *req);
    } else {
        clear_covered(req, ext);
    }

    // The result is an int; looking no further than INT_MAX bytes keeps every
    // offset it can return representable.
    if (len > static_cast<size_t>(INT_MAX)) len = static_cast<size_t>(INT_MAX);

    const char *line_end = static_cast<const char *>(memchr(buf, '\n', len));
    if (line_end == nullptr) return -1;
    size_t line_len = static_cast<size_t>(line_end - buf);
    if (line_len > 0 && buf[line_len - 1] == '\r') --line_len;
    if (line_len < 10) return -2;

    req->method = parse_method(buf);
    size_t path_start;
    if (req->method != HTTP_UNKNOWN) {
        // The method token and its space; indexed by method value.
        constexpr size_t k_token_len[] = {4, 5, 5, 4, 7, 8};
        path_start = k_token_len[req->method];
    } else {
        if (!any_method) return -2;
        const char *sp = static_cast<const char *>(memchr(buf, ' ', line_len));
        if (sp == nullptr || sp == buf) return -2;
        path_start = static_cast<size_t>(sp - buf) + 1;
    }
    const char *path = buf + path_start;
    const size_t search_len = line_len - path_start;
    const char *space = static_cast<const char *>(memchr(path, ' ', search_len));
    if (space == nullptr) return -2;
    const size_t path_len = static_cast<size_t>(space - path);
    // A NUL in front of the space ends the search as well.
    if (memchr(path, '\0', path_len) != nullptr) return -2;
    if (path_len < 1 || path_len > sizeof req->path - 1) return -2;
    memcpy(req->path, path, path_len);
    if (ext != nullptr) ext->path = static_cast<uint16_t>(path_len);

    const char *version = space + 1;
    const size_t version_len = line_len - static_cast<size_t>(version - buf);
    if (version_len >= 1 && version_len <= sizeof req->version - 1) {
        memcpy(req->version, version, version_len);
    }

    const char *cursor = line_end + 1;
    const bool has_connection = parse_headers(cursor, buf + len, req, ext);
    if (!has_connection && strstr(req->version, "1.1") != nullptr) req->keep_alive = true;

    return static_cast<int>(cursor - buf);
}

}  // namespace

int http_parse_request(const char *buf, size_t len, http_request_t *req) {
    return parse_request(buf, len, req, false, nullptr);
}

int http_parse_request_any(const char *buf, size_t len, http_request_t *req) {
    return parse_request(buf, len, req, true, nullptr);
}

int http_parse_request_any_into(const char *buf, size_t len, http_request_t *req,
                                http_request_extent_t *extent) {
    if (extent == nullptr) return -2;
    return parse_request(buf, len, req, true, extent);
}

namespace {

// http_request_from_fields' work; ext as for parse_request.
int request_from_fields(std::string_view method, std::string_view target, std::string_view version,
                        const http_fields_t *fields, http_request_t *req,
                        http_request_extent_t *ext) {
    if (ext == nullptr) {
        memset(static_cast<void *>(req), 0, sizeof *req);
    } else {
        clear_covered(req, ext);
    }
    req->method = HTTP_UNKNOWN;
    for (const method_token &t : k_method_tokens) {
        if (t.text.substr(0, t.text.size() - 1) == method) req->method = t.method;
    }
    // As the parser reads a request line: the target ends at a blank.
    const std::string_view path = target.substr(0, target.find(' '));
    if (path.empty() || path.size() > sizeof req->path - 1 ||
        path.find('\0') != std::string_view::npos)
        return -2;
    memcpy(req->path, path.data(), path.size());
    if (ext != nullptr) ext->path = static_cast<uint16_t>(path.size());
    if (!version.empty() && version.size() <= sizeof req->version - 1)
        memcpy(req->version, version.data(), version.size());
    req->content_length = -1;
    req->range_end = -1;
    bool has_connection = false;
    for (int i = 0; i < fields->count && req->num_headers < HTTP_MAX_HEADERS; i++) {
        const std::string_view name = fields->items[i].name;
        std::string_view value = fields->items[i].value;
        if (name.empty() || name.size() > 63) continue;
        http_header_t &h = req->headers[req->num_headers];
        for (size_t k = 0; k < name.size(); ++k) h.name[k] = http_lower_ascii(name[k]);
        while (!value.empty() && (value[0] == ' ' || value[0] == '\t')) value.remove_prefix(1);
        if (value.size() >= sizeof h.value) value = {};
        if (!value.empty()) memcpy(h.value, value.data(), value.size());
        if (ext != nullptr) {
            ext->value[req->num_headers] = static_cast<uint16_t>(value.size());
            ext->headers = static_cast<uint8_t>(req->num_headers + 1);
        }
        if (std::string_view(h.name, name.size()) == "connection") has_connection = true;
        apply_header(h, name.size(), value.size(), req, ext);
        ++req->num_headers;
    }
    if (!has_connection && strstr(req->version, "1.1") != nullptr) req->keep_alive = true;
    return 0;
}

}  // namespace

int http_request_from_fields(std::string_view method, std::string_view target,
                             std::string_view version, const http_fields_t *fields,
                             http_request_t *req) {
    return request_from_fields(method, target, version, fields, req, nullptr);
}

int http_request_from_fields_into(std::string_view method, std::string_view target,
                                  std::string_view version, const http_fields_t *fields,
                                  http_request_t *req, http_request_extent_t *extent) {
    if (extent == nullptr) return -2;
    return request_from_fields(method, target, version, fields, req, extent);
}

int http_format_response_header(char *buf, size_t buf_size, const http_response_t *resp) {
    if (buf == nullptr || resp == nullptr || buf_size == 0) return -1;

    header_writer w(buf, buf_size);
    w.put("HTTP/1.1 ");
    w.put_int(resp->status_code);
    w.put(" ");
    // A missing reason phrase is written as an empty one: the status line
    // stays well-formed instead of carrying a placeholder text.
    if (resp->status_text != nullptr) w.put(resp->status_text);
    w.put("\r\nContent-Type: ");
    w.put(resp->content_type != nullptr ? resp->content_type : k_default_mime);
    w.put("\r\nContent-Length: ");
    w.put_int(resp->content_length);
    w.put("\r\nAccept-Ranges: bytes\r\n");
    if (resp->has_range) {
        w.put("Content-Range: bytes ");
        w.put_int(resp->range_start);
        w.put("-");
        w.put_int(resp->range_end);
        w.put("/");
        w.put_int(resp->total_length);
        w.put("\r\n");
    }
    put_line(w, "ETag: ", resp->etag);
    put_line(w, "Last-Modified: ", resp->last_modified);
    put_line(w, "Content-Encoding: ", resp->content_encoding);
#ifndef TARVEL_LITE
    put_line(w, "Access-Control-Allow-Origin: ", resp->cors_origin);
#endif
    w.put(resp->keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n");
    w.put("Server: Tarvel/1.0\r\n\r\n");
    return w.finish();
}

const char *http_mime_type(const char *path) {
    if (path == nullptr) return k_default_mime;
    const char *dot = strrchr(path, '.');
    if (dot == nullptr) return k_default_mime;

    char ext[16];
    size_t n = 0;
    for (const char *s = dot + 1; *s != '\0' && n < sizeof ext - 1; ++s)
        ext[n++] = http_lower_ascii(*s);
    const std::string_view e(ext, n);
    for (const mime_entry &m : k_mime_table) {
        if (m.ext == e) return m.type;
    }
    return k_default_mime;
}
