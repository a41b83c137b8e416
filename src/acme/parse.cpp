// The CA's JSON answers: see parse.h.
#include "acme/parse.h"

#include <ctime>
#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;

// Turns the CA's JSON texts into plain structs, and its time values into numbers. The JSON parsers
// first pass through object_of, which parses with exceptions off, so malformed text becomes a
// discarded value that is no object. Members are then read through str, which makes a missing or
// mistyped one an empty string, and each parser decides which empty members mean failure. A false
// return can leave the output partly filled. Renewal windows also go through acme_parse_rfc3339,
// and acme_renewal_pick chooses a moment inside the result.
bool object_of(std::string_view text, json *out) {
    *out = json::parse(text.begin(), text.end(), nullptr, false);
    return out->is_object();
}

// The member as a string; "" when absent or another type.
std::string str(const json &j, const char *name) {
    const auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Type and url are required; a missing token or status is left empty for the caller to notice.
bool challenge_of(const json &j, acme_challenge_t *out) {
    if (!j.is_object()) return false;
    out->type = str(j, "type");
    out->url = str(j, "url");
    out->status = str(j, "status");
    out->token = str(j, "token");
    return !out->type.empty() && !out->url.empty();
}

}  // namespace

bool acme_parse_directory(std::string_view text, acme_directory_t *out) {
    json j;
    if (!object_of(text, &j)) return false;
    out->new_nonce = str(j, "newNonce");
    out->new_account = str(j, "newAccount");
    out->new_order = str(j, "newOrder");
    out->terms_of_service.clear();
    const auto meta = j.find("meta");
    if (meta != j.end() && meta->is_object()) out->terms_of_service = str(*meta, "termsOfService");
    out->renewal_info = str(j, "renewalInfo");
    // The three endpoint URLs are required, while the terms of service and renewalInfo may be
    // absent.
    return !out->new_nonce.empty() && !out->new_account.empty() && !out->new_order.empty();
}

bool acme_parse_order(std::string_view text, acme_order_t *out) {
    json j;
    if (!object_of(text, &j)) return false;
    out->status = str(j, "status");
    out->finalize = str(j, "finalize");
    out->certificate = str(j, "certificate");
    out->authorizations.clear();
    const auto list = j.find("authorizations");
    if (list != j.end() && list->is_array()) {
        // Entries that are not strings are dropped without failing the order.
        for (const json &a : *list)
            if (a.is_string()) out->authorizations.push_back(a.get<std::string>());
    }
    return !out->status.empty();
}

bool acme_parse_authz(std::string_view text, acme_authz_t *out) {
    json j;
    if (!object_of(text, &j)) return false;
    out->status = str(j, "status");
    out->identifier.clear();
    const auto id = j.find("identifier");
    if (id != j.end() && id->is_object()) out->identifier = str(*id, "value");
    const auto wild = j.find("wildcard");
    // The type is tested before get<bool>, which would throw on anything but a boolean.
    out->wildcard = wild != j.end() && wild->is_boolean() && wild->get<bool>();
    out->challenges.clear();
    const auto list = j.find("challenges");
    if (list != j.end() && list->is_array()) {
        for (const json &c : *list) {
            acme_challenge_t ch;
            // An unusable challenge is skipped, so the others in the authorization can still be
            // used.
            if (challenge_of(c, &ch)) out->challenges.push_back(std::move(ch));
        }
    }
    return !out->status.empty();
}

bool acme_parse_challenge(std::string_view text, acme_challenge_t *out) {
    json j;
    return object_of(text, &j) && challenge_of(j, out);
}

bool acme_parse_problem(std::string_view text, acme_problem_t *out) {
    json j;
    if (!object_of(text, &j)) return false;
    out->type = str(j, "type");
    out->detail = str(j, "detail");
    return !out->type.empty();
}

long acme_parse_retry_after(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
    // Nine digits give at most 999999999, which fits even a 32-bit long, so the sum below cannot
    // overflow.
    if (v.empty() || v.size() > 9) return -1;
    long n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

long long acme_parse_rfc3339(std::string_view v) {
    // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
    auto digits = [&](size_t at, size_t n, int *out) {
        // Checks the range before indexing, so callers may ask for digits past the end.
        if (at + n > v.size()) return false;
        int x = 0;
        for (size_t i = at; i < at + n; i++) {
            if (v[i] < '0' || v[i] > '9') return false;
            x = x * 10 + (v[i] - '0');
        }
        *out = x;
        return true;
    };
    int year, mon, day, hour, min, sec;
    // The length test stands before the first direct index. Twenty is the shortest form: 19
    // characters of date and time plus Z.
    if (!digits(0, 4, &year) || v.size() < 20 || v[4] != '-' || !digits(5, 2, &mon) ||
        v[7] != '-' || !digits(8, 2, &day) || (v[10] != 'T' && v[10] != 't') ||
        !digits(11, 2, &hour) || v[13] != ':' || !digits(14, 2, &min) || v[16] != ':' ||
        !digits(17, 2, &sec))
        return -1;
    // Second 60 is let through for leap seconds; timegm carries it into the next minute.
    if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) return -1;
    size_t at = 19;
    if (at < v.size() && v[at] == '.') {
        at++;
        const size_t from = at;
        while (at < v.size() && v[at] >= '0' && v[at] <= '9') at++;
        // A dot needs at least one digit after it.
        if (at == from) return -1;
    }
    long long offset = 0;
    // The zone has to end the text exactly, so trailing characters are refused.
    if (at + 1 == v.size() && (v[at] == 'Z' || v[at] == 'z')) {
        offset = 0;
    } else if (at + 6 == v.size() && (v[at] == '+' || v[at] == '-') && v[at + 3] == ':') {
        int oh, om;
        if (!digits(at + 1, 2, &oh) || !digits(at + 4, 2, &om) || oh > 23 || om > 59) return -1;
        // East of UTC is positive and is subtracted at the end: 12:00:00+02:00 gives 7200, hence
        // 10:00:00 UTC.
        offset = (v[at] == '+' ? 1 : -1) * (oh * 3600LL + om * 60LL);
    } else {
        return -1;
    }
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    // timegm reads the fields as UTC, whatever the process's time zone.
    return static_cast<long long>(timegm(&tm)) - offset;
}

bool acme_parse_renewal_info(std::string_view text, acme_renewal_window_t *out) {
    json j;
    if (!object_of(text, &j)) return false;
    const auto w = j.find("suggestedWindow");
    if (w == j.end() || !w->is_object()) return false;
    const long long start = acme_parse_rfc3339(str(*w, "start"));
    const long long end = acme_parse_rfc3339(str(*w, "end"));
    // An unreadable end is -1 and so falls below any accepted start. The window is written only
    // after both checks.
    if (start < 0 || end < start) return false;
    out->start = start;
    out->end = end;
    return true;
}

long long acme_renewal_pick(const acme_renewal_window_t &w, double u) {
    // Written as a negation so that NaN also becomes 0.
    if (!(u > 0)) u = 0;
    if (u > 1) u = 1;
    // With start 1000, end 5000 and u 0.25 the result is 2000.
    return w.start + static_cast<long long>(u * static_cast<double>(w.end - w.start));
}
