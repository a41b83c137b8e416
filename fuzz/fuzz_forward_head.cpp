// The head a backend gets is made of what a client sent: for any head the
// server accepts, the forwarded lines must fit the room the relay gives
// them, hold no line break of the client's own making, and let no
// underscored name, upgrade or forwarding field through that the route
// does not allow. The first input byte picks the route's options and the
// peer's trust; the rest is the client's head.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "http/http.h"
#include "http/request_check.h"
#include "http/target.h"
#include "proxy/answer_head.h"
#include "proxy/backend_head.h"
#include "proxy/proxy.h"

namespace {

struct Setup {
    std::unique_ptr<proxy_config_t> cfg = std::make_unique<proxy_config_t>();
    Setup() {
        proxy_init(cfg.get());
        proxy_add_rule(cfg.get(), "/app/", "http://backend:8080/base", 0, 1, nullptr);
    }
};

bool lower_equals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

// Every line of the tail ends with CR LF, holds no other CR or LF, and has a
// name; names with "_" only where the route passes them, and never one that
// reads as X-Forwarded-For.
void check_tail(std::string_view tail, bool underscores, bool upgrade) {
    if (tail.size() < 2 || tail.substr(tail.size() - 2) != "\r\n") abort();
    size_t upgrades = 0;
    while (tail != "\r\n") {
        const size_t crlf = tail.find("\r\n");
        if (crlf == std::string_view::npos || crlf == 0) abort();
        const std::string_view line = tail.substr(0, crlf);
        if (line.find_first_of("\r\n") != std::string_view::npos) abort();
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) abort();
        const std::string_view name = line.substr(0, colon);
        if (name.find('_') != std::string_view::npos) {
            if (!underscores) abort();
            std::string dashed(name);
            for (char &c : dashed)
                if (c == '_') c = '-';
            if (lower_equals(dashed, "x-forwarded-for") || lower_equals(dashed, "forwarded"))
                abort();
        }
        if (lower_equals(name, "http2-settings")) abort();
        if (lower_equals(name, "upgrade")) upgrades++;
        tail.remove_prefix(crlf + 2);
    }
    if (upgrades != (upgrade ? 1u : 0u)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Setup setup;
    static auto req = std::make_unique<http_request_t>();
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    const char *buf = reinterpret_cast<const char *>(data + 1);
    const size_t len = size - 1;

    // A 101 head of any bytes, against an offer from them too.
    proxy_switch_agreed(buf, len, std::string_view(buf, len > 64 ? 64 : len));

    size_t start = 0, head_len = 0;
    if (http_scan_head(buf, len, &start, &head_len) != 1) return 0;
    const char *head = buf + start;
    const size_t hl = head_len - start;
    const int parsed = http_parse_request_any(head, hl, req.get());
    http_request_info_t info;
    if (http_validate_request(parsed >= 0 ? req.get() : nullptr, head, hl, &info) != 0) return 0;

    char norm[sizeof req->path];
    unsigned encoded = 0;
    const int nl = http_normalize_path(req->path, norm, sizeof norm, &encoded);
    if (nl >= 0 && (static_cast<size_t>(nl) != strlen(norm) || norm[0] != '/')) abort();

    proxy_route_opts_t ro{};
    ro.underscores_pass = (flags & 1) != 0;
    ro.upgrade_none = (flags & 2) != 0;
    if (flags & 4) {
        std::strcpy(ro.upgrade_names[0], "chat");
        std::strcpy(ro.upgrade_names[1], "h2c");
        ro.upgrade_count = 2;
    }
    if (flags & 8) {
        std::strcpy(ro.set_lines[0], "X-Env: prod\r\n");
        ro.set_count = 1;
        std::strcpy(ro.remove_names[0], "cookie");
        ro.remove_count = 1;
    }
    proxy_client_t c{};
    c.head = std::string_view(head, hl);
    c.method = info.method;
    c.host = info.host;
    c.upgrade = info.upgrade;
    c.trusted = (flags & 16) != 0;
    c.tls = (flags & 32) != 0;
    c.route = &ro;
    const char *addr = (flags & 64) ? "2001:db8::1" : "192.0.2.7";

    char offer[PROXY_UPGRADE_OFFER_CAP];
    const int offered = proxy_upgrade_offer(req.get(), &c, offer, sizeof offer);
    if (offered < -1 || offered >= static_cast<int>(sizeof offer)) abort();
    if (offered > 0 && strlen(offer) != static_cast<size_t>(offered)) abort();

    std::string tail(hl + PROXY_TAIL_EXTRA, '\0');
    const int n =
        proxy_build_forward_tail(tail.data(), tail.size(), req.get(), &c, addr, &setup.cfg->rules[0]);
    if (n < 0) abort();  // the room given always holds it
    check_tail(std::string_view(tail.data(), static_cast<size_t>(n)), ro.underscores_pass,
               offered > 0);
    return 0;
}
