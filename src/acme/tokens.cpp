// The challenge tokens the ACME client answers: see acme.h.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "acme/acme.h"
#include "base/clock.h"

struct acme_tokens_t {
    std::mutex mu;
    std::map<std::string, std::string, std::less<>> auths;
    std::string shared;  // the directory of the fleet's answers; empty: none
    std::atomic<int64_t> window{0};  // the second the lookups count in
    std::atomic<int> lookups{0};
};

bool acme_token_ok(std::string_view token) {
    if (token.empty() || token.size() > ACME_TOKEN_MAX) return false;
    for (const char ch : token) {
        const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                        (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
        if (!ok) return false;
    }
    return true;
}

std::string acme_tokens_shared_path(const std::string &dir, std::string_view token) {
    return dir + "/" ACME_SHARED_TOKENS "/" + std::string(token);
}

void acme_tokens_share(acme_tokens_t *t, const std::string &dir) {
    if (!t) return;
    std::lock_guard<std::mutex> lock(t->mu);
    t->shared = dir;
}

acme_tokens_t *acme_tokens_new(void) { return new (std::nothrow) acme_tokens_t; }

void acme_tokens_free(acme_tokens_t *t) { delete t; }

void acme_tokens_put(acme_tokens_t *t, const std::string &token, const std::string &key_auth) {
    std::lock_guard<std::mutex> lock(t->mu);
    t->auths[token] = key_auth;
}

void acme_tokens_drop(acme_tokens_t *t, const std::string &token) {
    std::lock_guard<std::mutex> lock(t->mu);
    t->auths.erase(token);
}

int acme_tokens_find(acme_tokens_t *t, const char *token, size_t len, char *out, size_t cap) {
    if (!t) return -1;
    const std::string_view name(token, len);
    std::string path;
    {
        std::lock_guard<std::mutex> lock(t->mu);
        const auto it = t->auths.find(name);
        if (it != t->auths.end()) {
            if (it->second.size() > cap) return -1;
            std::memcpy(out, it->second.data(), it->second.size());
            return static_cast<int>(it->second.size());
        }
        // Only a token of the checked alphabet and length becomes a file
        // name, under the shared directory alone.
        if (t->shared.empty() || !acme_token_ok(name)) return -1;
        path = acme_tokens_shared_path(t->shared, name);
    }
    // A bounded number of file lookups a second: requests for made-up
    // tokens cannot keep the workers on the (perhaps remote) file system.
    const int64_t second = clock_now_ms() / 1000;
    int64_t was = t->window.load(std::memory_order_relaxed);
    if (was != second && t->window.compare_exchange_strong(was, second))
        t->lookups.store(0, std::memory_order_relaxed);
    if (t->lookups.fetch_add(1, std::memory_order_relaxed) >= ACME_SHARED_LOOKUPS_PER_S) return -1;
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n = read(fd, out, cap);
    close(fd);
    // What another instance wrote for this token: "TOKEN.THUMBPRINT".
    if (n <= static_cast<ssize_t>(len) + 1 || static_cast<size_t>(n) == cap ||
        std::memcmp(out, token, len) != 0 || out[len] != '.')
        return -1;
    return static_cast<int>(n);
}
