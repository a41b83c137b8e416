// Micro-benchmarks of the HTTP message layer, with picohttpparser and
// http-parser as yardsticks on the same request heads when they are built in.
// Figures only: nothing here checks a time.
//
// The peers only locate the pieces of a head (pointers and lengths into the
// buffer); our parser also copies every piece into the record and clears the
// whole record first, which BM_clear_request_record measures on its own. The
// engine's entry (BM_http_parse_request_any_into) clears only what the
// previous parse into the record wrote.
#include "http/http.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string_view>

#ifdef TARVEL_BENCH_PICOHTTPPARSER
#ifdef TARVEL_BENCH_PICOHTTPPARSER_HEADER
#include <picohttpparser.h>
#else
// The library's two entry points as it exports them; the header is not
// always packaged with it.
extern "C" {
struct phr_header {
    const char *name;
    size_t name_len;
    const char *value;
    size_t value_len;
};
int phr_parse_request(const char *buf, size_t len, const char **method, size_t *method_len,
                      const char **path, size_t *path_len, int *minor_version,
                      struct phr_header *headers, size_t *num_headers, size_t last_len);
}
#endif
#endif

#ifdef TARVEL_BENCH_HTTP_PARSER
// Its method enumerators share our names (HTTP_GET, ...); a namespace keeps
// them apart, and the functions keep their C linkage.
#include <sys/types.h>
#include <cstdint>
namespace hp {
#include <http_parser.h>
}
#endif

namespace {

// What a current desktop browser sends for a page: eleven header lines.
constexpr std::string_view k_browser_get =
    "GET /articles/2024/05/choosing-a-reverse-proxy.html?ref=home HTTP/1.1\r\n"
    "Host: www.example.org\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:126.0) Gecko/20100101 Firefox/126.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;"
    "q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br, zstd\r\n"
    "Referer: https://www.example.org/\r\n"
    "Connection: keep-alive\r\n"
    "Cookie: session=8f14e45fceea167a5a36dedd4bea2543; theme=dark; consent=1\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "If-None-Match: \"5e8f-61a2b3c4d5e6f\"\r\n"
    "If-Modified-Since: Tue, 14 May 2024 08:12:31 GMT\r\n"
    "\r\n";

// An API client's POST head; the body would follow.
constexpr std::string_view k_post_head =
    "POST /api/v1/orders HTTP/1.1\r\n"
    "Host: api.example.org\r\n"
    "User-Agent: shop-client/2.3.1\r\n"
    "Accept: application/json\r\n"
    "Content-Type: application/json; charset=utf-8\r\n"
    "Content-Length: 348\r\n"
    "\r\n";

std::string_view head_for(int64_t which) {
    return which == 0 ? k_browser_get : k_post_head;
}

void label(benchmark::State &state) {
    state.SetLabel(state.range(0) == 0 ? "browser GET" : "POST head");
}

void BM_http_parse_request(benchmark::State &state) {
    const std::string_view head = head_for(state.range(0));
    auto req = std::make_unique<http_request_t>();
    if (http_parse_request(head.data(), head.size(), req.get()) != static_cast<int>(head.size())) {
        state.SkipWithError("head not parsed");
        return;
    }
    for (auto _ : state) {
        int n = http_parse_request(head.data(), head.size(), req.get());
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(head.size()));
    label(state);
}
BENCHMARK(BM_http_parse_request)->Arg(0)->Arg(1);

// The engine's entry: the worker's record parsed into again, cleared only as
// far as the previous parse wrote it.
void BM_http_parse_request_any_into(benchmark::State &state) {
    const std::string_view head = head_for(state.range(0));
    auto req = std::make_unique<http_request_t>();
    http_request_extent_t extent{};
    if (http_parse_request_any_into(head.data(), head.size(), req.get(), &extent) !=
        static_cast<int>(head.size())) {
        state.SkipWithError("head not parsed");
        return;
    }
    for (auto _ : state) {
        int n = http_parse_request_any_into(head.data(), head.size(), req.get(), &extent);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(head.size()));
    label(state);
}
BENCHMARK(BM_http_parse_request_any_into)->Arg(0)->Arg(1);

// The clearing of the whole record (about 39 KiB) that every parse begins
// with, alone: the part of the parse time that does not depend on the head.
void BM_clear_request_record(benchmark::State &state) {
    auto req = std::make_unique<http_request_t>();
    for (auto _ : state) {
        benchmark::DoNotOptimize(req.get());
        memset(static_cast<void *>(req.get()), 0, sizeof *req);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(sizeof(http_request_t)));
    state.counters["record_bytes"] = static_cast<double>(sizeof(http_request_t));
}
BENCHMARK(BM_clear_request_record);

http_response_t typical_response(bool partial) {
    http_response_t r{};
    r.status_code = partial ? 206 : 200;
    r.status_text = partial ? "Partial Content" : "OK";
    r.content_type = "text/html; charset=utf-8";
    r.content_length = partial ? 1024 : 48213;
    r.keep_alive = true;
    r.has_range = partial;
    r.range_start = 0;
    r.range_end = 1023;
    r.total_length = 48213;
    r.etag = "\"bc55-61a2b3c4d5e6f\"";
    r.last_modified = "Tue, 14 May 2024 08:12:31 GMT";
    return r;
}

void BM_http_format_response_header(benchmark::State &state) {
    const http_response_t resp = typical_response(state.range(0) == 1);
    char buf[1024];
    int n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(&resp);
        n = http_format_response_header(buf, sizeof buf, &resp);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (n > 0 ? n : 0));
    state.SetLabel(state.range(0) == 1 ? "206 with validators" : "200 with validators");
}
BENCHMARK(BM_http_format_response_header)->Arg(0)->Arg(1);

void BM_http_mime_type(benchmark::State &state) {
    const char *path = "/srv/www/assets/fonts/inter-var.woff2";
    for (auto _ : state) {
        benchmark::DoNotOptimize(path);
        const char *t = http_mime_type(path);
        benchmark::DoNotOptimize(t);
    }
}
BENCHMARK(BM_http_mime_type);

#ifdef TARVEL_BENCH_PICOHTTPPARSER
void BM_peer_picohttpparser(benchmark::State &state) {
    const std::string_view head = head_for(state.range(0));
    phr_header headers[HTTP_MAX_HEADERS];
    {
        const char *m, *p;
        size_t ml, pl, nh = HTTP_MAX_HEADERS;
        int minor;
        if (phr_parse_request(head.data(), head.size(), &m, &ml, &p, &pl, &minor, headers, &nh,
                              0) != static_cast<int>(head.size())) {
            state.SkipWithError("head not parsed");
            return;
        }
    }
    for (auto _ : state) {
        const char *method = nullptr;
        const char *path = nullptr;
        size_t method_len = 0;
        size_t path_len = 0;
        int minor = 0;
        size_t num_headers = HTTP_MAX_HEADERS;
        int n = phr_parse_request(head.data(), head.size(), &method, &method_len, &path, &path_len,
                                  &minor, headers, &num_headers, 0);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(headers);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(head.size()));
    label(state);
}
BENCHMARK(BM_peer_picohttpparser)->Arg(0)->Arg(1);
#endif

#ifdef TARVEL_BENCH_HTTP_PARSER
// The callbacks record where each piece lies, as picohttpparser's output
// does, so the peers do comparable work.
struct piece_sink {
    const char *url = nullptr;
    size_t url_len = 0;
    struct {
        const char *at;
        size_t len;
    } pieces[2 * HTTP_MAX_HEADERS];
    size_t count = 0;
};

int on_url(hp::http_parser *p, const char *at, size_t len) {
    auto *s = static_cast<piece_sink *>(p->data);
    s->url = at;
    s->url_len = len;
    return 0;
}

int on_piece(hp::http_parser *p, const char *at, size_t len) {
    auto *s = static_cast<piece_sink *>(p->data);
    if (s->count < 2 * HTTP_MAX_HEADERS) s->pieces[s->count++] = {at, len};
    return 0;
}

int on_headers_complete(hp::http_parser *) {
    return 0;
}

void BM_peer_http_parser(benchmark::State &state) {
    using namespace hp;
    const std::string_view head = head_for(state.range(0));
    http_parser_settings settings;
    http_parser_settings_init(&settings);
    settings.on_url = on_url;
    settings.on_header_field = on_piece;
    settings.on_header_value = on_piece;
    settings.on_headers_complete = on_headers_complete;
    piece_sink sink;
    http_parser parser;
    http_parser_init(&parser, HTTP_REQUEST);
    parser.data = &sink;
    if (http_parser_execute(&parser, &settings, head.data(), head.size()) != head.size() ||
        HTTP_PARSER_ERRNO(&parser) != HPE_OK || sink.url == nullptr) {
        state.SkipWithError("head not parsed");
        return;
    }
    for (auto _ : state) {
        http_parser_init(&parser, HTTP_REQUEST);
        parser.data = &sink;
        sink.count = 0;
        size_t n = http_parser_execute(&parser, &settings, head.data(), head.size());
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(sink);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(head.size()));
    label(state);
}
BENCHMARK(BM_peer_http_parser)->Arg(0)->Arg(1);
#endif

}  // namespace

BENCHMARK_MAIN();
