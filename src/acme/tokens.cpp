// The challenge tokens the ACME client answers: see acme.h.
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "acme/acme.h"

struct acme_tokens_t {
    std::mutex mu;
    std::map<std::string, std::string, std::less<>> auths;
};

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
    std::lock_guard<std::mutex> lock(t->mu);
    const auto it = t->auths.find(std::string_view(token, len));
    if (it == t->auths.end() || it->second.size() > cap) return -1;
    std::memcpy(out, it->second.data(), it->second.size());
    return static_cast<int>(it->second.size());
}
