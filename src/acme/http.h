// The ACME client's HTTPS exchanges with the CA (libcurl, blocking, on the
// client's own thread), each bounded by a time-out.
#pragma once

#include <atomic>
#include <string>

struct acme_http_t {
    const char *ca_root = nullptr;  // PEM file trusted for the CA; null: the system's store
    long timeout_ms = 30000;
    const std::atomic<bool> *cancel = nullptr;  // set: the exchange in progress ends at once
};

struct acme_reply_t {
    long status = 0;  // 0: no answer (err says why)
    std::string body;
    std::string nonce;        // Replay-Nonce
    std::string location;     // Location
    std::string retry_after;  // Retry-After, as given
    std::string content_type;
    std::string err;
};

// Once per process, before any thread uses libcurl.
bool acme_http_global_init(void);
// method "GET", "HEAD" or "POST" (with body as application/jose+json).
acme_reply_t acme_http(const acme_http_t &h, const char *method, const std::string &url,
                       const std::string &body = std::string());
