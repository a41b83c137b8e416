// The ACME client's reading of what a CA answers: the first byte picks the
// kind (directory, order, authorization, challenge, problem, Retry-After,
// certificate facts, renewal information), the rest is the answer. Nothing may crash, leak or
// throw, and what a parse accepts holds what it promised.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "acme/crypto.h"
#include "acme/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char *>(data) + 1, size - 1);
    switch (data[0] % 8) {
        case 0: {
            acme_directory_t d;
            if (acme_parse_directory(text, &d) &&
                (d.new_nonce.empty() || d.new_account.empty() || d.new_order.empty()))
                std::abort();
            break;
        }
        case 1: {
            acme_order_t o;
            if (acme_parse_order(text, &o) && o.status.empty()) std::abort();
            break;
        }
        case 2: {
            acme_authz_t a;
            if (acme_parse_authz(text, &a)) {
                for (const acme_challenge_t &c : a.challenges)
                    if (c.type.empty() || c.url.empty()) std::abort();
            }
            break;
        }
        case 3: {
            acme_challenge_t c;
            if (acme_parse_challenge(text, &c) && (c.type.empty() || c.url.empty())) std::abort();
            break;
        }
        case 4: {
            acme_problem_t p;
            if (acme_parse_problem(text, &p) && p.type.empty()) std::abort();
            break;
        }
        case 5:
            if (acme_parse_retry_after(text) < -1) std::abort();
            break;
        case 6: {
            acme_cert_facts_t f;
            if (acme_cert_info(text, {"a.example"}, &f)) acme_cert_id(f);
            break;
        }
        default: {
            acme_renewal_window_t w;
            if (acme_parse_renewal_info(text, &w) &&
                (w.end < w.start || acme_renewal_pick(w, 0.5) < w.start ||
                 acme_renewal_pick(w, 0.5) > w.end))
                std::abort();
            break;
        }
    }
    return 0;
}
