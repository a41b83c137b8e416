// Request heads come straight from clients: the parser and the server's
// validation must stay in bounds on any bytes, and what they report must be
// consistent (counts within the input, text fields terminated, a refused
// request never validated as acceptable).
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "http/http.h"
#include "http/request_check.h"

namespace {

void check_terminated(const char *text, size_t cap) {
    if (memchr(text, 0, cap) == nullptr) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static auto req = std::make_unique<http_request_t>();
    const char *buf = reinterpret_cast<const char *>(data);

    int n = http_parse_request(buf, size, req.get());
    if (n < -2 || n > static_cast<int>(size)) abort();
    if (n >= 0) {
        check_terminated(req->path, sizeof req->path);
        check_terminated(req->version, sizeof req->version);
        check_terminated(req->content_type, sizeof req->content_type);
        check_terminated(req->if_none_match, sizeof req->if_none_match);
        check_terminated(req->if_modified_since, sizeof req->if_modified_since);
        if (req->num_headers < 0 || req->num_headers > HTTP_MAX_HEADERS) abort();
        for (int i = 0; i < req->num_headers; ++i) {
            check_terminated(req->headers[i].name, sizeof req->headers[i].name);
            check_terminated(req->headers[i].value, sizeof req->headers[i].value);
        }
        if (req->path[0] == 0 || req->body != nullptr || req->body_len != 0) abort();
    }

    size_t start = 0, head_len = 0;
    int scan = http_scan_head(buf, size, &start, &head_len);
    if (scan == 1) {
        if (start > head_len || head_len > size) abort();
        const char *head = buf + start;
        const size_t len = head_len - start;
        const int parsed = http_parse_request(head, len, req.get());
        http_request_info_t info;
        const int status =
            http_validate_request(parsed >= 0 ? req.get() : nullptr, head, len, &info);
        if (status != 0 && (status < 400 || status > 599)) abort();
        if (status == 0) {
            // An accepted request is origin-form, or absolute-form whose
            // authority is a plain host (it stands for Host downstream),
            // and free of control bytes.
            if (parsed < 0) abort();
            if (info.absolute_form) {
                if (!info.target.empty() && info.target[0] != '/' && info.target[0] != '?')
                    abort();
                for (char ch : info.host)
                    if (ch == '@' || ch == '/' || ch == '"' || ch == '<' ||
                        static_cast<unsigned char>(ch) <= 0x20 ||
                        static_cast<unsigned char>(ch) >= 0x7f)
                        abort();
            } else if (req->path[0] != '/') {
                abort();
            }
            for (const char *p = req->path; *p != 0; ++p) {
                if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) abort();
            }
            if (info.chunked && info.content_length >= 0) abort();
        }
        // As the engine validates: the same verdict, but for OPTIONS *,
        // which only then is taken (and marked).
        http_request_info_t own;
        const int own_status =
            http_validate_request(parsed >= 0 ? req.get() : nullptr, head, len, &own, true);
        if (own.asterisk_form) {
            if (own.target != "*" || own.method != "OPTIONS" || status == 0) abort();
        } else if (own_status != status) {
            abort();
        }
    }
    return 0;
}
