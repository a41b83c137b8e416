// The CA's JSON answers: see parse.h.
#include "acme/parse.h"

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;

bool object_of(std::string_view text, json *out) {
    *out = json::parse(text.begin(), text.end(), nullptr, false);
    return out->is_object();
}

// The member as a string; "" when absent or another type.
std::string str(const json &j, const char *name) {
    const auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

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
    out->wildcard = wild != j.end() && wild->is_boolean() && wild->get<bool>();
    out->challenges.clear();
    const auto list = j.find("challenges");
    if (list != j.end() && list->is_array()) {
        for (const json &c : *list) {
            acme_challenge_t ch;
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
    if (v.empty() || v.size() > 9) return -1;
    long n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}
