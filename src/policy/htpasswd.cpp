// htpasswd files: see htpasswd.h.
#include "policy/htpasswd.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"

// Reads an htpasswd file into a sorted array and answers name lookups and password checks from it.
// Loading goes line by line, drops entries whose hash is of a refused kind or that libcrypt cannot
// compute, and times one check per kind of hash to mark the slow ones. It also picks a decoy
// entry, so that a caller has something to check when a name is unknown. Once loaded, nothing here
// changes the object until it is freed, so lookups take no lock. Password checks share no state
// between threads.
struct policy_htpasswd_t {
    std::vector<policy_htpasswd_entry_t> entries;  // sorted by user
    policy_htpasswd_entry_t decoy{};
    int refused = 0;
    uint64_t id = 0;
};

namespace {

constexpr int kMaxLines = 1000000;
constexpr int64_t kSlowUs = 1000;

bool crypt_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '/';
}

// libcrypt's work area is about 32 KiB: one per thread, made when first needed.
crypt_data *work_area() {
    thread_local std::unique_ptr<crypt_data> area;
    // A failed allocation leaves area null, so the caller must test the result; the thread's next
    // call tries again. The braces zero the structure, which libcrypt needs before its first use.
    if (!area) area.reset(new (std::nothrow) crypt_data{});
    return area.get();
}

int64_t now_us() {
    timespec ts{};
    // The monotonic clock keeps a change of the system time out of the measured cost.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// What a hash's cost depends on: the scheme and its parameters, not the salt.
std::string cost_class(std::string_view hash) {
    // "$2y$10$salt..." is cut behind its third dollar and gives "$2y$10$";
    // "$6$rounds=5000$salt$..." gives "$6$rounds=5000$". Entries that share such a prefix share
    // one measurement in policy_htpasswd_load.
    size_t dollars = 0, end = hash.size();
    const bool sha = hash.starts_with("$5$") || hash.starts_with("$6$");
    for (size_t i = 0; i < hash.size(); i++) {
        if (hash[i] != '$') continue;
        dollars++;
        // SHA-crypt without a rounds field has its salt right behind the second dollar. Going on
        // to the third would put the salt in the class, and each such entry would be timed anew:
        // "$6$abc$..." must give "$6$".
        if (sha && dollars == 2 && !hash.substr(i + 1).starts_with("rounds=")) {
            end = i + 1;
            break;
        }
        if (dollars == 3) {
            end = i + 1;
            break;
        }
    }
    return std::string(hash.substr(0, end));
}

}  // namespace

const char *policy_hash_refusal(std::string_view hash) {
    // The accepted prefixes and the named refusals come before the bare "$" test further down,
    // which would otherwise catch them all with its general message.
    if (hash.starts_with("$2y$") || hash.starts_with("$2b$") || hash.starts_with("$5$") ||
        hash.starts_with("$6$") || hash.starts_with("$y$"))
        return nullptr;
    if (hash.starts_with("$apr1$"))
        return "MD5 ($apr1$, htpasswd -m) is too fast to guess against; make it with htpasswd -B";
    if (hash.starts_with("$1$"))
        return "MD5-crypt ($1$) is too fast to guess against; make it with htpasswd -B";
    if (hash.starts_with("{SHA}"))
        return "unsalted SHA-1 ({SHA}) is refused; make it with htpasswd -B";
    if (hash.starts_with("$2a$"))
        return "bcrypt $2a$ is the obsolete variant; make it again with htpasswd -B";
    // The alphabet has no '$', so no prefixed hash gets here by its length. A plain-text password
    // of 13 such characters gets this message instead of the last one, but is refused either way.
    if (hash.size() == 13 && std::all_of(hash.begin(), hash.end(), crypt_char))
        return "DES crypt keeps only 8 characters of a password; make it with htpasswd -B";
    if (hash.starts_with("$")) return "a kind of hash this gateway does not take";
    return "a plain-text password is refused; make it with htpasswd -B";
}

bool policy_password_matches(const char *hash, std::string_view password) {
    crypt_data *cd = work_area();
    // crypt_rn takes a C string, so "abc", a NUL and "x" would be checked as "abc"; such a
    // password is turned down instead.
    if (cd == nullptr || password.find('\0') != std::string_view::npos) return false;
    char pw[1024];
    // One byte is kept for the terminator: 1023 bytes is the longest password that can match.
    if (password.size() >= sizeof pw) return false;
    if (!password.empty()) std::memcpy(pw, password.data(), password.size());
    pw[password.size()] = '\0';
    const char *out = crypt_rn(pw, hash, cd, static_cast<int>(sizeof *cd));
    OPENSSL_cleanse(pw, sizeof pw);
    const size_t hl = std::strlen(hash);
    // A failed crypt_rn yields null or a string that starts with '*'. Ruling out the star also
    // keeps a stored "*" from ever matching. The lengths are compared first so that CRYPTO_memcmp
    // reads within both strings.
    bool ok = out != nullptr && out[0] != '*' && std::strlen(out) == hl &&
              CRYPTO_memcmp(out, hash, hl) == 0;
    // The work area lives as long as the thread, so the computed hash is wiped from it after each
    // check.
    OPENSSL_cleanse(cd->output, sizeof cd->output);
    return ok;
}

policy_htpasswd_t *policy_htpasswd_load(const char *path, char *err, size_t err_cap) {
    // The "e" opens the file close-on-exec, so a child process does not inherit it.
    FILE *fp = std::fopen(path, "re");
    if (fp == nullptr) {
        std::snprintf(err, err_cap, "%s: %s", path, std::strerror(errno));
        return nullptr;
    }
    std::unique_ptr<policy_htpasswd_t> f(new (std::nothrow) policy_htpasswd_t{});
    if (!f) {
        std::fclose(fp);
        std::snprintf(err, err_cap, "out of memory");
        return nullptr;
    }
    static std::atomic<uint64_t> next_id{0};
    // Ids start at 1, which leaves 0 for policy_htpasswd_id of a null file.
    f->id = next_id.fetch_add(1, std::memory_order_relaxed) + 1;
    // The measured cost of each kind of hash met: one check each.
    std::vector<std::pair<std::string, int64_t>> costs;
    char line[2048];
    int n = 0;
    bool ok = true;
    // Strings and vectors below may throw; catching bad_alloc here lets the file be closed and the
    // failure returned like any other.
    try {
        while (std::fgets(line, sizeof line, fp) != nullptr) {
            // Blank and comment lines count as well. Passing the limit refuses the whole file, not
            // just the rest of it.
            if (++n > kMaxLines) {
                std::snprintf(err, err_cap, "%s: more than %d lines", path, kMaxLines);
                ok = false;
                break;
            }
            std::string_view l(line);
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
            while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
            if (l.empty() || l[0] == '#') continue;
            const size_t colon = l.find(':');
            if (colon == std::string_view::npos || colon == 0) {
                log_warn("htpasswd %s line %d refused: no user:hash", path, n);
                f->refused++;
                continue;
            }
            const std::string_view user = l.substr(0, colon);
            std::string_view hash = l.substr(colon + 1);
            // Some tools put more fields behind the hash.
            hash = hash.substr(0, hash.find(':'));
            // The name is cut to 64 bytes and its control characters replaced for the log only;
            // the entry keeps the name as written.
            std::string uname(user.substr(0, 64));
            for (char &c : uname)
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
            // At most 255 bytes each pass. As e is zeroed below, the copies without a terminator
            // still end in a NUL.
            if (user.size() >= POLICY_USER_MAX || hash.size() >= POLICY_HASH_MAX) {
                log_warn("htpasswd %s line %d refused: user %s: too long", path, n,
                         uname.c_str());
                f->refused++;
                continue;
            }
            if (const char *why = policy_hash_refusal(hash)) {
                log_warn("htpasswd %s line %d refused: user %s: %s", path, n, uname.c_str(), why);
                f->refused++;
                continue;
            }
            policy_htpasswd_entry_t e{};
            std::memcpy(e.user, user.data(), user.size());
            std::memcpy(e.hash, hash.data(), hash.size());
            const std::string cls = cost_class(hash);
            auto it = std::find_if(costs.begin(), costs.end(),
                                   [&](const auto &c) { return c.first == cls; });
            int64_t cost;
            if (it != costs.end()) {
                cost = it->second;
            } else {
                // A check that cannot succeed tells the cost, and whether
                // this libcrypt knows the hash at all (-1).
                crypt_data *cd = work_area();
                const int64_t t0 = now_us();
                const char *out = cd ? crypt_rn("-", e.hash, cd, static_cast<int>(sizeof *cd))
                                     : nullptr;
                // The result is not compared with anything: only failure or the time taken
                // matters. A failure is cached as -1 as well, so later entries of that class are
                // refused without another try.
                cost = out == nullptr || out[0] == '*' ? -1 : now_us() - t0;
                costs.emplace_back(cls, cost);
            }
            if (cost < 0) {
                log_warn("htpasswd %s line %d refused: user %s: this system's libcrypt cannot "
                         "check that hash",
                         path, n, uname.c_str());
                f->refused++;
                continue;
            }
            // Strictly more than 1000 microseconds: a check that took exactly 1000 is not slow.
            e.slow = cost > kSlowUs;
            // The first usable entry becomes the decoy, and the first slow one replaces it if it
            // was fast. With fast A, slow B and slow C, the decoy ends as B.
            if (f->decoy.hash[0] == '\0' || (e.slow && !f->decoy.slow)) {
                // The decoy: the slowest kind of hash met first.
                f->decoy = e;
                std::snprintf(f->decoy.user, sizeof f->decoy.user, "%s", "");
            }
            f->entries.push_back(e);
        }
        // Stable, so that entries with the same name keep their file order and
        // policy_htpasswd_find returns the first of them.
        std::stable_sort(f->entries.begin(), f->entries.end(),
                         [](const policy_htpasswd_entry_t &a, const policy_htpasswd_entry_t &b) {
                             return std::strcmp(a.user, b.user) < 0;
                         });
    } catch (const std::bad_alloc &) {
        std::snprintf(err, err_cap, "%s: out of memory", path);
        ok = false;
    }
    // fgets returns null at the end of the file and on an error alike; without this test a
    // half-read file would pass as complete.
    if (ok && std::ferror(fp)) {
        std::snprintf(err, err_cap, "%s: read failed", path);
        ok = false;
    }
    std::fclose(fp);
    if (!ok) return nullptr;
    if (f->decoy.hash[0] == '\0') {
        // No usable entry: every user is unknown, and the decoy never matches.
        std::snprintf(f->decoy.hash, sizeof f->decoy.hash, "%s", "*");
    }
    return f.release();
}

void policy_htpasswd_free(policy_htpasswd_t *f) {
    delete f;
}

const policy_htpasswd_entry_t *policy_htpasswd_find(const policy_htpasswd_t *f,
                                                    std::string_view user) {
    if (f == nullptr) return nullptr;
    // Relies on the order made at load: strcmp and string_view both compare bytes as unsigned, so
    // they agree on names beyond ASCII too.
    auto it = std::lower_bound(f->entries.begin(), f->entries.end(), user,
                               [](const policy_htpasswd_entry_t &e, std::string_view u) {
                                   return std::string_view(e.user) < u;
                               });
    if (it == f->entries.end() || std::string_view(it->user) != user) return nullptr;
    // Points into the file's own array, so it is valid only until policy_htpasswd_free.
    return &*it;
}

const policy_htpasswd_entry_t *policy_htpasswd_decoy(const policy_htpasswd_t *f) {
    return f ? &f->decoy : nullptr;
}

int policy_htpasswd_count(const policy_htpasswd_t *f) {
    return f ? static_cast<int>(f->entries.size()) : 0;
}

int policy_htpasswd_refused(const policy_htpasswd_t *f) {
    return f ? f->refused : 0;
}

uint64_t policy_htpasswd_id(const policy_htpasswd_t *f) {
    return f ? f->id : 0;
}
