// Content codings and Accept-Encoding: see coding.h.
#include "http/coding.h"

#include <cstring>

#include "http/http.h"
#include "http/message.h"
#include "http/syntax.h"

// Reads Accept-Encoding values into a table with one q per coding, then picks from it the coding
// an answer is sent with. An init must come before the first add, since adding only raises entries
// from their starting -1; the request and field-list readers do both. http_coding_choose walks the
// server's order and asks http_accept_codings_q about each offered coding, so the rules for "*"
// and identity sit in that one function. The media type check shares no state with the rest.
const http_coding_t kHttpCodingPrefs[3] = {HTTP_CODING_BR, HTTP_CODING_ZSTD, HTTP_CODING_GZIP};

namespace {

// Indexed by http_coding_t, as kSuffixes is, so both must keep the enum's order.
constexpr std::string_view kNames[HTTP_CODINGS] = {"", "gzip", "br", "zstd"};
constexpr std::string_view kSuffixes[HTTP_CODINGS] = {"", ".gz", ".br", ".zst"};

// A q value ("0", "0.5", "1.000"; at most three decimals) in thousandths,
// or -1.
int parse_q(std::string_view v) {
    if (v.empty() || (v[0] != '0' && v[0] != '1')) return -1;
    int q = (v[0] - '0') * 1000;
    v.remove_prefix(1);
    if (v.empty()) return q;
    // The view starts at the dot here, so a size of 4 is the dot and three decimals.
    if (v[0] != '.' || v.size() > 4) return -1;
    int scale = 100;
    // "0.25" adds 2 * 100, then 5 * 10, and gives 250.
    for (size_t i = 1; i < v.size(); i++, scale /= 10) {
        if (v[i] < '0' || v[i] > '9') return -1;
        q += (v[i] - '0') * scale;
    }
    // A leading 1 admits only zeros behind the dot: "1.001" sums to 1001 and is refused.
    return q > 1000 ? -1 : q;
}

// One member "coding *( OWS ; OWS param )": its coding token and q (1000
// when it has none), or false when it does not parse.
bool parse_member(std::string_view m, std::string_view *token, int *q) {
    const size_t semi = m.find(';');
    *token = http_trim_blanks(m.substr(0, semi));
    if (token->empty()) return false;
    for (const char ch : *token)
        if (!http_is_tchar(static_cast<unsigned char>(ch))) return false;
    *q = 1000;
    std::string_view params = semi == std::string_view::npos ? std::string_view{} : m.substr(semi + 1);
    while (!params.empty()) {
        const size_t next = params.find(';');
        std::string_view p = http_trim_blanks(params.substr(0, next));
        params = next == std::string_view::npos ? std::string_view{} : params.substr(next + 1);
        // An empty parameter, as in "gzip;;q=0.5", does not spoil the member.
        if (p.empty()) continue;
        const size_t eq = p.find('=');
        if (eq == std::string_view::npos) return false;
        const std::string_view name = http_trim_blanks(p.substr(0, eq));
        // Other parameters need only a "=" and are otherwise ignored. When q is repeated the last
        // one stands, but a malformed one anywhere fails the member.
        if (http_iequals(name, "q")) {
            *q = parse_q(http_trim_blanks(p.substr(eq + 1)));
            if (*q < 0) return false;
        }
    }
    return true;
}

// An unnamed coding holds -1, so even a q of 0 is stored and stays distinct from "not named".
void keep_highest(int16_t *slot, int q) {
    if (q > *slot) *slot = static_cast<int16_t>(q);
}

}  // namespace

std::string_view http_coding_name(http_coding_t c) {
    return c < HTTP_CODINGS ? kNames[c] : std::string_view{};
}

std::string_view http_coding_suffix(http_coding_t c) {
    return c < HTTP_CODINGS ? kSuffixes[c] : std::string_view{};
}

bool http_coding_from_name(std::string_view token, http_coding_t *c) {
    // The alias is rewritten first, so the table needs only one name for gzip.
    if (http_iequals(token, "x-gzip")) token = "gzip";
    if (http_iequals(token, "identity")) {
        *c = HTTP_CODING_IDENTITY;
        return true;
    }
    for (int i = 1; i < HTTP_CODINGS; i++)
        if (http_iequals(token, kNames[i])) {
            *c = static_cast<http_coding_t>(i);
            return true;
        }
    return false;
}

void http_accept_codings_init(http_accept_codings_t *a) {
    a->present = false;
    for (int16_t &q : a->q) q = -1;
    a->star = -1;
}

void http_accept_codings_add(http_accept_codings_t *a, std::string_view value) {
    // Set before the value is looked at: an empty line still counts as a line that came.
    a->present = true;
    while (!value.empty()) {
        const size_t comma = value.find(',');
        const std::string_view m = value.substr(0, comma);
        value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
        if (http_trim_blanks(m).empty()) continue;
        std::string_view token;
        int q = 0;
        if (!parse_member(m, &token, &q)) continue;
        // Written only when http_coding_from_name succeeds; an unknown token is dropped and leaves
        // the table as it was.
        http_coding_t c;
        if (token == "*")
            keep_highest(&a->star, q);
        else if (http_coding_from_name(token, &c))
            keep_highest(&a->q[c], q);
    }
}

void http_accept_codings_of_request(http_accept_codings_t *a, const http_request_t *req) {
    http_accept_codings_init(a);
    // strcmp matches exact case, so this reader relies on the record's names being in lower case
    // already.
    for (int i = 0; i < req->num_headers && i < HTTP_MAX_HEADERS; i++) {
        const http_header_t &h = req->headers[i];
        if (std::strcmp(h.name, "accept-encoding") == 0) http_accept_codings_add(a, h.value);
    }
}

void http_accept_codings_of_fields(http_accept_codings_t *a, const http_fields_t *fields) {
    http_accept_codings_init(a);
    for (int i = 0; i < fields->count; i++)
        if (http_iequals(fields->items[i].name, "accept-encoding"))
            http_accept_codings_add(a, fields->items[i].value);
}

int http_accept_codings_q(const http_accept_codings_t *a, http_coding_t c) {
    if (c >= HTTP_CODINGS) return 0;
    if (!a->present) return c == HTTP_CODING_IDENTITY ? 1000 : 0;
    // An explicit entry beats "*": "gzip;q=0, *" refuses gzip while br gets 1000.
    if (a->q[c] >= 0) return a->q[c];
    // The lowest nonzero q, whatever positive value "*" has. A coding at q=0.001 ties with it and
    // still wins, as identity comes last in the order.
    if (c == HTTP_CODING_IDENTITY) return a->star == 0 ? 0 : 1;  // acceptable, least wanted
    return a->star > 0 ? a->star : 0;
}

int http_coding_choose(const http_accept_codings_t *a, uint32_t offered,
                       const http_coding_t *prefs, int nprefs) {
    // The server's order in full: prefs, then the codings it left out,
    // identity last.
    http_coding_t order[HTTP_CODINGS];
    int n = 0;
    // Identity counts as seen from the start, so a prefs list that names it cannot move it
    // forward. The same mask drops duplicates, which keeps order within its HTTP_CODINGS slots.
    uint32_t seen = http_coding_bit(HTTP_CODING_IDENTITY);
    for (int i = 0; i < nprefs && n < HTTP_CODINGS - 1; i++)
        if (prefs[i] < HTTP_CODINGS && !(seen & http_coding_bit(prefs[i]))) {
            seen |= http_coding_bit(prefs[i]);
            order[n++] = prefs[i];
        }
    for (int c = 1; c < HTTP_CODINGS; c++)
        if (!(seen & (1u << c))) order[n++] = static_cast<http_coding_t>(c);
    order[n++] = HTTP_CODING_IDENTITY;

    offered |= http_coding_bit(HTTP_CODING_IDENTITY);
    // With best_q at 0 and a strict comparison, a refused coding is never picked and a tie keeps
    // the earlier one: for "gzip, br" under the default prefs, br is met first and stays.
    int best = -1, best_q = 0;
    for (int i = 0; i < n; i++) {
        const http_coding_t c = order[i];
        if (!(offered & http_coding_bit(c))) continue;
        const int q = http_accept_codings_q(a, c);
        if (q > best_q) {
            best = c;
            best_q = q;
        }
    }
    return best;
}

namespace {

// The type without its parameters and blanks.
std::string_view bare_type(std::string_view t) {
    return http_trim_blanks(t.substr(0, t.find(';')));
}

bool ends_with_nocase(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && http_iequals(s.substr(s.size() - suffix.size()), suffix);
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && http_iequals(s.substr(0, prefix.size()), prefix);
}

// Whether type matches one entry of a list: the same type, or "top/*".
bool matches_entry(std::string_view type, std::string_view entry) {
    if (entry.size() > 2 && entry.substr(entry.size() - 2) == "/*")
        return starts_with_nocase(type, entry.substr(0, entry.size() - 1));
    return http_iequals(type, entry);
}

}  // namespace

bool http_coding_compressible(std::string_view media_type, std::string_view extra) {
    static constexpr std::string_view kTypes[] = {
        "text/*",          "application/json", "application/javascript", "application/xml",
        "image/svg+xml",   "application/wasm", "application/x-javascript",
    };
    const std::string_view t = bare_type(media_type);
    if (t.empty()) return false;
    for (const std::string_view k : kTypes)
        if (matches_entry(t, k)) return true;
    // The slash is required so that a bare "+json" does not pass as a type.
    if (t.find('/') != std::string_view::npos &&
        (ends_with_nocase(t, "+json") || ends_with_nocase(t, "+xml")))
        return true;
    while (!extra.empty()) {
        // Two separators in a row, as in "a/b, c/d", give an empty entry, which is skipped below.
        const size_t end = extra.find_first_of(", \t");
        const std::string_view entry = extra.substr(0, end);
        extra = end == std::string_view::npos ? std::string_view{} : extra.substr(end + 1);
        if (!entry.empty() && matches_entry(t, bare_type(entry))) return true;
    }
    return false;
}
