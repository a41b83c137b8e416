// Request head scanning and strict validation: see request_check.h.
#include "http/request_check.h"

#include <cstring>

#include "http/syntax.h"

namespace {

// A CR anywhere but directly in front of the LF that ends [p, lf): such a
// line never becomes valid, so it is refused without waiting for the rest.
bool bare_cr(const char *p, const char *lf) {
    const char *cr = static_cast<const char *>(std::memchr(p, '\r', static_cast<size_t>(lf - p)));
    return cr && cr + 1 != lf;
}

}  // namespace

int http_scan_head(const char *buf, size_t len, size_t *start, size_t *head_len) {
    return http_scan_head_within(buf, len, HTTP_HEAD_MAX, HTTP_HEADER_LINES_MAX, start, head_len);
}

int http_scan_head_within(const char *buf, size_t len, size_t max_head, int max_lines,
                          size_t *start, size_t *head_len) {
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
        if (i > max_head) return 431;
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
        if (target_len > HTTP_TARGET_MAX) return 414;
    }
    if (!lf) return len > max_head ? 431 : 0;
    if (bare_cr(line, lf)) return 400;
    size_t p = static_cast<size_t>(lf - buf) + 1;
    int lines = 0;
    for (;;) {
        if (p > max_head) return 431;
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
        if (!next) return len > max_head ? 431 : 0;
        if (bare_cr(buf + p, next)) return 400;
        if (++lines > max_lines) return 431;
        p = static_cast<size_t>(next - buf) + 1;
    }
    if (p > max_head) return 431;
    *head_len = p;
    return 1;
}

namespace {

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

bool host_ok(std::string_view v);

// An absolute target (RFC 9112 section 3.2.2): http or https, an authority,
// then the path and query. The authority stands for Host, so it passes the
// same check as a Host line. Returns 0 or 400; sets info's target to the part
// from the path on and host to the authority.
int split_absolute(std::string_view target, http_request_info_t *info) {
    size_t skip = 0;
    if (target.size() > 7 && http_iequals(target.substr(0, 7), "http://")) {
        skip = 7;
    } else if (target.size() > 8 && http_iequals(target.substr(0, 8), "https://")) {
        skip = 8;
    } else {
        return 400;
    }
    std::string_view rest = target.substr(skip);
    const size_t end = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, end);
    if (authority.empty() || !host_ok(authority)) return 400;
    info->absolute_form = true;
    info->host = authority;
    info->target = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    return 0;
}

// The method token of a request line or of an HTTP/2 :method.
bool method_ok(std::string_view method) {
    if (method.empty()) return false;
    for (char ch : method)
        if (!http_is_tchar(static_cast<unsigned char>(ch))) return false;
    return true;
}

// A target, whatever carried it: origin form, absolute form, or "*" of
// OPTIONS when asterisk_ok. Returns 0 or the status to answer; info gets the
// method and target as far as they were read.
int check_target(std::string_view method, std::string_view target, http_request_info_t *info,
                 bool asterisk_ok) {
    if (target.empty()) return 400;
    if (target.size() > HTTP_TARGET_MAX) return 414;
    // A fragment is never part of a target (RFC 9112 section 3.2): a "#"
    // is refused rather than passed on for each backend to read its own way.
    for (char ch : target) {
        unsigned char u = static_cast<unsigned char>(ch);
        if (u <= 0x20 || u == 0x7f || u == '#') return 400;
    }
    info->method = method;
    if (target[0] == '/') {
        info->target = target;
    } else if (asterisk_ok && target == "*" && method == "OPTIONS") {
        info->asterisk_form = true;
        info->target = target;
    } else if (int status = split_absolute(target, info)) {
        return status;  // asterisk form and authority form as well
    }
    return 0;
}

// A tunnel is not ours to open; a method token past our limit is no
// method we know.
int check_method_taken(std::string_view method) {
    return method == "CONNECT" || method.size() > HTTP_METHOD_MAX ? 501 : 0;
}

// Request line: method SP target SP HTTP/x.y, single blanks. Returns 0 or
// the status to answer; info gets the target and version as far as they were
// read.
int check_request_line(std::string_view line, http_request_info_t *info, bool asterisk_ok) {
    size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos || sp1 == 0) return 400;
    std::string_view method = line.substr(0, sp1);
    if (!method_ok(method)) return 400;
    size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return 400;
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    if (int status = check_target(method, target, info, asterisk_ok)) return status;
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
        version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9')
        return 400;
    if (version[5] != '1') return 505;
    info->version_minor = version[7] == '0' ? 0 : 1;
    return check_method_taken(method);
}

// host [ ":" port ] (RFC 9110 section 7.2): a reg-name, an IPv4 address or
// a bracketed IP literal. The value reaches backends and redirects, so
// nothing else passes.
bool host_ok(std::string_view v) {
    if (v.empty()) return true;  // an empty Host is allowed where there is no authority
    size_t i = 0;
    if (v[0] == '[') {
        const size_t close = v.find(']');
        if (close == std::string_view::npos || close < 2) return false;
        for (size_t k = 1; k < close; ++k) {
            const char c = v[k];
            if (http_hex_value(c) < 0 && c != ':' && c != '.') return false;
        }
        i = close + 1;
    } else {
        for (; i < v.size() && v[i] != ':'; ++i) {
            const char c = v[i];
            const bool ok = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
                            c == '-' || c == '.' || c == '_' || c == '~' || c == '%' ||
                            c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' ||
                            c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=';
            if (!ok) return false;
        }
        if (i == 0) return false;
    }
    if (i == v.size()) return true;
    if (v[i] != ':') return false;
    for (size_t k = i + 1; k < v.size(); ++k)
        if (v[k] < '0' || v[k] > '9') return false;
    return v.size() - i - 1 <= 5;
}

// What the header lines add up to that the info record does not keep; the
// framing is decided from it once the whole head has been read.
struct HeaderTally {
    int hosts = 0;
    int te_count = 0;
    bool te_bad = false;
    bool conn_close = false;
    bool conn_keep = false;
    bool conn_upgrade = false;
    bool has_upgrade = false;
    bool host_bad = false;
};

// Headers whose value is kept as it stands, for the conditional and range
// checks further up and for the access log.
struct KeptHeader {
    std::string_view name;
    bool http_request_info_t::*has;
    std::string_view http_request_info_t::*value;
};

constexpr KeptHeader kKeptHeaders[] = {
    {"if-match", &http_request_info_t::has_if_match, &http_request_info_t::if_match},
    {"if-none-match", &http_request_info_t::has_if_none_match, &http_request_info_t::if_none_match},
    {"if-modified-since", &http_request_info_t::has_if_modified_since,
     &http_request_info_t::if_modified_since},
    {"if-unmodified-since", &http_request_info_t::has_if_unmodified_since,
     &http_request_info_t::if_unmodified_since},
    {"if-range", &http_request_info_t::has_if_range, &http_request_info_t::if_range},
    {"range", &http_request_info_t::has_range, &http_request_info_t::range},
    {"referer", &http_request_info_t::has_referer, &http_request_info_t::referer},
    {"user-agent", &http_request_info_t::has_user_agent, &http_request_info_t::user_agent},
};

// One header's effect on info and the tally (value already trimmed).
// Returns 0 or 400 (a bad or conflicting Content-Length).
int note_header(std::string_view name, std::string_view value, http_request_info_t *info,
                HeaderTally *t) {
    if (http_iequals(name, "host")) {
        t->hosts++;
        if (!host_ok(value)) t->host_bad = true;
        if (!info->absolute_form) info->host = value;
    } else if (http_iequals(name, "content-length")) {
        int64_t n = 0;
        if (!http_parse_digits(value, &n)) return 400;
        if (info->content_length >= 0 && info->content_length != n) return 400;
        info->content_length = n;
    } else if (http_iequals(name, "transfer-encoding")) {
        t->te_count++;
        if (t->te_count > 1 || !http_iequals(value, "chunked")) t->te_bad = true;
        info->chunked = true;
    } else if (http_iequals(name, "connection")) {
        http_connection_tokens(value, &t->conn_close, &t->conn_keep);
        if (http_list_has(value, "upgrade")) t->conn_upgrade = true;
    } else if (http_iequals(name, "upgrade")) {
        t->has_upgrade = !value.empty();
    } else if (http_iequals(name, "expect")) {
        info->expect_continue = http_iequals(value, "100-continue");
    } else {
        for (const KeptHeader &k : kKeptHeaders) {
            if (http_iequals(name, k.name)) {
                info->*k.has = true;
                info->*k.value = value;
                break;
            }
        }
    }
    return 0;
}

// A field's name and (untrimmed) value, wherever they came from.
bool field_ok(std::string_view name, std::string_view value) {
    if (name.empty()) return false;
    for (char ch : name)
        if (!http_is_tchar(static_cast<unsigned char>(ch))) return false;
    return value_ok(value);
}

// One (non-empty) header line: name and value syntax, then its effect; the
// field goes to store when there is one. Returns 0, 400, or 431 (no room).
int check_header_line(std::string_view line, http_request_info_t *info, HeaderTally *t,
                      http_field_store_t *store, http_fields_t *fields, size_t *names_used) {
    if (line[0] == ' ' || line[0] == '\t') return 400;  // obsolete line folding
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return 400;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    if (!field_ok(name, value)) return 400;
    value = http_trim_blanks(value);
    if (store != nullptr) {
        if (fields->count >= store->cap || name.size() > store->names_cap - *names_used)
            return 431;
        char *low = store->names + *names_used;
        for (size_t i = 0; i < name.size(); i++) low[i] = http_lower_ascii(name[i]);
        *names_used += name.size();
        store->lines[fields->count] = line;
        http_fields_add(fields, std::string_view(low, name.size()), value);
    }
    return note_header(name, value, info, t);
}

// The decisions that need the whole head: framing, Host and keep-alive.
int check_framing(const HeaderTally &t, http_request_info_t *info) {
    // A message framed two ways is the classic smuggling vector: refuse it.
    if (t.te_count > 0 && info->content_length >= 0) return 400;
    if (t.te_count > 0 && info->version_minor == 0) return 400;
    if (t.te_bad) return 501;
    if (t.hosts > 1 || (t.hosts == 0 && info->version_minor == 1) || t.host_bad) return 400;
    info->upgrade = t.conn_upgrade && t.has_upgrade && info->version_minor == 1;
    info->keep_alive = info->version_minor == 1 ? !t.conn_close : t.conn_keep && !t.conn_close;
    return 0;
}

// The head's checks; its fields go to store (when not null) as they pass.
int validate(const http_request_t *req, const char *head, size_t head_len,
             http_request_info_t *info, bool asterisk_ok, http_field_store_t *store,
             http_fields_t *fields) {
    *info = http_request_info_t{};
    info->content_length = -1;
    std::string_view rest(head, head_len), line;
    if (!next_line(rest, &line)) return 400;
    if (int status = check_request_line(line, info, asterisk_ok)) return status;
    HeaderTally tally;
    size_t names_used = 0;
    for (;;) {
        if (!next_line(rest, &line)) return 400;
        if (line.empty()) break;
        if (int status = check_header_line(line, info, &tally, store, fields, &names_used))
            return status;
    }
    if (int status = check_framing(tally, info)) return status;
    if (!req) return 400;
    return 0;
}

}  // namespace

int http_validate_request(const http_request_t *req, const char *head, size_t head_len,
                          http_request_info_t *info, bool asterisk_ok) {
    return validate(req, head, head_len, info, asterisk_ok, nullptr, nullptr);
}

int http_validate_request_head(const http_request_t *req, const char *head, size_t head_len,
                               http_request_info_t *info, bool asterisk_ok,
                               http_field_store_t *store, http_request_fields_t *out) {
    out->fields = http_fields_t{store->items, 0, store->cap};
    out->lines = store->lines;
    return validate(req, head, head_len, info, asterisk_ok, store, &out->fields);
}

int http_check_request_fields(std::string_view method, std::string_view target,
                              const http_fields_t *fields, http_request_info_t *info,
                              bool asterisk_ok) {
    *info = http_request_info_t{};
    info->content_length = -1;
    if (!method_ok(method)) return 400;
    if (int status = check_target(method, target, info, asterisk_ok)) return status;
    info->version_minor = 1;
    if (int status = check_method_taken(method)) return status;
    HeaderTally tally;
    for (int i = 0; i < fields->count; i++) {
        const http_field_t &f = fields->items[i];
        if (!field_ok(f.name, f.value)) return 400;
        if (int status = note_header(f.name, http_trim_blanks(f.value), info, &tally))
            return status;
    }
    return check_framing(tally, info);
}

// The registered reasons of RFC 9110 section 15 (with 103 of RFC 8297 and
// 428, 429, 431, 511 of RFC 6585): every status the server writes itself
// has its own, and a backend's status line without one gets it too.
const char *http_reason(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Content Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Content";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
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
        case 511:
            return "Network Authentication Required";
        default:
            return "Unknown";
    }
}
