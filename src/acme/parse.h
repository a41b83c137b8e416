// What the ACME client reads from the CA's JSON answers (RFC 8555 section
// 7): the directory, an order, an authorization and its challenges, a
// problem document. Each parse takes any bytes and returns false for what
// is not the object it expects; nothing throws.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct acme_directory_t {
    std::string new_nonce, new_account, new_order, terms_of_service;
    std::string renewal_info;  // the renewal information's base URL (RFC 9773); "": none
};

struct acme_order_t {
    std::string status;  // pending, ready, processing, valid, invalid
    std::vector<std::string> authorizations;
    std::string finalize;
    std::string certificate;  // once valid
};

struct acme_challenge_t {
    std::string type, url, status, token;
};

struct acme_authz_t {
    std::string status;      // pending, valid, invalid, ...
    std::string identifier;  // the DNS name
    bool wildcard = false;
    std::vector<acme_challenge_t> challenges;
};

struct acme_problem_t {
    std::string type;    // "urn:ietf:params:acme:error:badNonce", ...
    std::string detail;
};

bool acme_parse_directory(std::string_view json, acme_directory_t *out);
bool acme_parse_order(std::string_view json, acme_order_t *out);
bool acme_parse_authz(std::string_view json, acme_authz_t *out);
bool acme_parse_challenge(std::string_view json, acme_challenge_t *out);
bool acme_parse_problem(std::string_view json, acme_problem_t *out);
// A renewal information answer (RFC 9773 4.2): its suggestedWindow, in Unix
// seconds; false unless both ends are RFC 3339 times and end is not before
// start.
struct acme_renewal_window_t {
    long long start = 0, end = 0;
};
bool acme_parse_renewal_info(std::string_view json, acme_renewal_window_t *out);
// An RFC 3339 date-time (fractions of a second dropped, Z or an offset) as
// Unix seconds; -1 when it is not one.
long long acme_parse_rfc3339(std::string_view v);
// The time to renew at inside w: its start plus the fraction u (0..1) of
// its length.
long long acme_renewal_pick(const acme_renewal_window_t &w, double u);
// A Retry-After value in seconds (delta-seconds only; an HTTP date counts
// as absent): -1 when absent or unreadable.
long acme_parse_retry_after(std::string_view v);
