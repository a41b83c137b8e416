// The ACME client's HTTPS exchanges: see http.h.
#include "acme/http.h"

#include <curl/curl.h>

#include <cstring>
#include <mutex>
#include <string_view>

namespace {

// Runs one blocking libcurl exchange per acme_http call and gathers its outcome in a single
// acme_reply_t. During curl_easy_perform, libcurl hands that reply to on_body and on_header and,
// when the caller gave a cancel flag, polls it through on_progress. The callbacks steer the
// transfer by their return values: a short byte count or a nonzero progress result ends it with an
// error. The curl handle lives for one call; acme_http_global_init comes before the first.
size_t on_body(char *data, size_t size, size_t n, void *arg) {
    auto *r = static_cast<acme_reply_t *>(arg);
    // The CA's answers are small; a larger one is cut off as an error.
    if (r->body.size() + size * n > (1u << 20)) return 0;
    r->body.append(data, size * n);
    return size * n;
}

// Called for each header line, the status line and the blank last line included. Ignored lines
// still return the full count, since less would abort the transfer.
size_t on_header(char *data, size_t size, size_t n, void *arg) {
    auto *r = static_cast<acme_reply_t *>(arg);
    std::string_view line(data, size * n);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return size * n;
    std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
        value.remove_suffix(1);
    // The view has no terminating zero, so equal lengths are checked first; that also keeps a mere
    // prefix from matching.
    auto is = [&](const char *want) {
        return name.size() == std::strlen(want) && strncasecmp(name.data(), want, name.size()) == 0;
    };
    if (is("Replay-Nonce")) r->nonce = value;
    else if (is("Location")) r->location = value;
    else if (is("Retry-After")) r->retry_after = value;
    else if (is("Content-Type")) r->content_type = value;
    return size * n;
}

int on_progress(void *arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto *cancel = static_cast<const std::atomic<bool> *>(arg);
    return cancel && cancel->load(std::memory_order_relaxed) ? 1 : 0;
}

}  // namespace

bool acme_http_global_init(void) {
    static std::once_flag once;
    static bool ok = false;
    // A failed first attempt is remembered, not retried.
    std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ok;
}

acme_reply_t acme_http(const acme_http_t &h, const char *method, const std::string &url,
                       const std::string &body) {
    acme_reply_t r;
    CURL *c = curl_easy_init();
    if (!c) {
        r.err = "no HTTP client";
        return r;
    }
    curl_slist *headers = nullptr;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, h.timeout_ms);
    // Connecting gets at most 10 seconds of the total: 30000 gives 10000, 4000 stays 4000.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, h.timeout_ms < 10000 ? h.timeout_ms : 10000L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_USERAGENT, "tarvel-gateway-acme");
    if (h.ca_root && *h.ca_root) curl_easy_setopt(c, CURLOPT_CAINFO, h.ca_root);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
    if (h.cancel) {
        // libcurl calls the progress function only with NOPROGRESS off.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool> *>(h.cancel));
    }
    if (std::strcmp(method, "HEAD") == 0) {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (std::strcmp(method, "POST") == 0) {
        headers = curl_slist_append(headers, "Content-Type: application/jose+json");
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        // libcurl keeps this pointer without copying, so body must outlive the perform call.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    const CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK) {
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    } else {
        // Headers and part of a body may already be in r; status 0 marks them as no answer.
        r.status = 0;
        r.err = curl_easy_strerror(rc);
    }
    // The handle refers to the list until the transfer is over; a null list is accepted.
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    return r;
}
