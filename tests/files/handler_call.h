// One call of a files handler as the engine makes it, for the handler's
// tests: a GET or HEAD of a target with some Accept-Encoding lines, the
// conditionals and range of an info record, and the answer it made.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>

#include "engine/handler.h"

struct FilesAnswer {
    int status;
    std::string head, body;  // body: the memory part, then the file range's bytes when read
    std::string header(const std::string &name) const {
        const size_t at = head.find("\r\n" + name + ": ");
        if (at == std::string::npos) return "";
        const size_t from = at + name.size() + 4;
        return head.substr(from, head.find("\r\n", from) - from);
    }
};

// read_file: the answer's file range is read into body too.
inline FilesAnswer files_call(const engine_handler_t &h, void *state, char *scratch, size_t cap,
                              const char *target, std::initializer_list<const char *> accept,
                              http_request_info_t info, http_method_t method, bool read_file) {
    auto req = std::make_unique<http_request_t>();
    req->method = method;
    std::snprintf(req->path, sizeof req->path, "%s", target);
    req->content_length = -1;
    for (const char *v : accept) {
        http_header_t &hd = req->headers[req->num_headers++];
        std::snprintf(hd.name, sizeof hd.name, "accept-encoding");
        std::snprintf(hd.value, sizeof hd.value, "%s", v);
    }
    info.content_length = -1;
    engine_request_t r{};
    r.req = req.get();
    r.info = &info;
    r.client_fd = -1;
    r.keep = true;
    r.head_only = method == HTTP_HEAD;
    engine_call_t c{h.ctx, state, scratch, cap, 1000};
    engine_answer_t a;
    engine_answer_init(&a);
    FilesAnswer out{-1, {}, {}};
    if (h.handle(&c, &r, &a) != 1) return out;
    out = FilesAnswer{a.status, std::string(a.head ? a.head : "", a.head_len),
                      std::string(a.body ? a.body : "", a.body_len)};
    if (a.file_fd >= 0) {
        if (read_file) {
            std::string part(static_cast<size_t>(a.file_count), '\0');
            const ssize_t n = ::pread(a.file_fd, part.data(), part.size(), a.file_offset);
            part.resize(n > 0 ? static_cast<size_t>(n) : 0);
            out.body += part;
        }
        if (a.file_owned) ::close(a.file_fd);
    }
    return out;
}
