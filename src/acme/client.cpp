// The ACME client's thread and its exchanges with the CA: see acme.h.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <thread>

#include "acme/acme.h"
#include "acme/crypto.h"
#include "acme/http.h"
#include "acme/parse.h"
#include "acme/store.h"
#include "base/log.h"

struct acme_client_t {
    acme_config_t cfg;
    acme_tokens_t *tokens = nullptr;
    acme_install_fn install = nullptr;
    void *arg = nullptr;
    EVP_PKEY *account_key = nullptr;
    std::string jwk, thumbprint;
    acme_http_t http;
    // What the CA told: its directory, the account's URL, the next nonce.
    acme_directory_t directory;
    std::string kid, nonce;
    std::string eab_key;  // the external account binding's MAC key (raw)
    std::mutex mu;
    std::condition_variable wake;
    bool stopping = false;
    std::atomic<bool> cancel{false};  // ends an exchange with the CA in progress
    std::thread thread;

    ~acme_client_t() { EVP_PKEY_free(account_key); }
};

namespace {

std::mutex g_report_mu;
std::vector<acme_name_report_t> g_reports;  // the running client's, by name

// The report of name, changed under the lock by fn.
template <typename Fn>
void report(const std::string &name, Fn fn) {
    std::lock_guard<std::mutex> lock(g_report_mu);
    for (acme_name_report_t &r : g_reports) {
        if (r.name == name) {
            fn(r);
            return;
        }
    }
}

struct KeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};

long long now_s() { return static_cast<long long>(std::time(nullptr)); }

// Waits up to seconds unless told to stop; false once stopping.
bool pause(acme_client_t &c, long seconds) {
    std::unique_lock<std::mutex> lock(c.mu);
    c.wake.wait_for(lock, std::chrono::seconds(seconds), [&] { return c.stopping; });
    return !c.stopping;
}

bool stopping(acme_client_t &c) {
    std::lock_guard<std::mutex> lock(c.mu);
    return c.stopping;
}

// One step's failure: the reason, for the log line.
struct Failed {
    std::string why;
};

std::string problem_text(const acme_reply_t &r) {
    if (r.status == 0) return r.err;
    acme_problem_t p;
    if (acme_parse_problem(r.body, &p))
        return "HTTP " + std::to_string(r.status) + " " + p.type + ": " + p.detail;
    return "HTTP " + std::to_string(r.status);
}

bool fresh_nonce(acme_client_t &c, std::string *why) {
    const acme_reply_t r = acme_http(c.http, "HEAD", c.directory.new_nonce);
    if (r.nonce.empty()) {
        *why = "no nonce from " + c.directory.new_nonce + ": " + problem_text(r);
        return false;
    }
    c.nonce = r.nonce;
    return true;
}

// A signed POST (payload "" for POST-as-GET); a badNonce refusal is tried
// again with the nonce it brought, a few times. The reply's nonce is kept
// for the next request.
acme_reply_t post(acme_client_t &c, const std::string &url, const std::string &payload,
                  bool with_jwk = false) {
    acme_reply_t r;
    for (int attempt = 0; attempt < 4; attempt++) {
        if (c.nonce.empty() && !fresh_nonce(c, &r.err)) return r;
        const std::string body =
            acme_jws(c.account_key, with_jwk ? std::string() : c.kid, c.jwk, c.nonce, url, payload);
        c.nonce.clear();
        if (body.empty()) {
            r.err = "cannot sign the request";
            return r;
        }
        r = acme_http(c.http, "POST", url, body);
        c.nonce = r.nonce;
        acme_problem_t p;
        if (r.status == 400 && acme_parse_problem(r.body, &p) &&
            p.type == "urn:ietf:params:acme:error:badNonce")
            continue;
        return r;
    }
    return r;
}

bool ok_status(long s) { return s >= 200 && s < 300; }

// The directory and the account (registered once per run; the CA answers
// an existing key with its account).
bool directory(acme_client_t &c, std::string *why) {
    const acme_reply_t d = acme_http(c.http, "GET", c.cfg.directory_url);
    if (!ok_status(d.status) || !acme_parse_directory(d.body, &c.directory)) {
        *why = "directory " + c.cfg.directory_url + ": " + problem_text(d);
        return false;
    }
    return true;
}

bool account(acme_client_t &c, std::string *why) {
    if (!c.kid.empty()) return true;
    if (!directory(c, why)) return false;
    std::string payload = "{\"termsOfServiceAgreed\":true";
    if (!c.cfg.email.empty()) {
        std::string mail;
        for (char ch : c.cfg.email)
            if (ch != '"' && ch != '\\' && static_cast<unsigned char>(ch) >= 0x20) mail += ch;
        payload += ",\"contact\":[\"mailto:" + mail + "\"]";
    }
    if (!c.cfg.eab_kid.empty()) {
        const std::string eab = acme_eab(c.cfg.eab_kid, c.eab_key, c.jwk, c.directory.new_account);
        if (eab.empty()) {
            *why = "account: cannot sign the external account binding";
            return false;
        }
        payload += ",\"externalAccountBinding\":" + eab;
    }
    payload += "}";
    const acme_reply_t r = post(c, c.directory.new_account, payload, true);
    if (!ok_status(r.status) || r.location.empty()) {
        *why = "account: " + problem_text(r);
        return false;
    }
    c.kid = r.location;
    log_info("ACME: account %s", c.kid.c_str());
    return true;
}

long retry_after(const acme_reply_t &r, long fallback) {
    const long v = acme_parse_retry_after(r.retry_after);
    if (v < 1) return fallback;
    return v > 60 ? 60 : v;
}

// Polls url (an order or authorization) until its status leaves the ones in
// waiting, within the poll limit; the last body in *body.
bool poll(acme_client_t &c, const std::string &url, std::initializer_list<const char *> waiting,
          std::string *status, std::string *body, std::string *why) {
    const long long until = now_s() + c.cfg.poll_limit_s;
    for (;;) {
        const acme_reply_t r = post(c, url, "");
        if (!ok_status(r.status)) {
            *why = url + ": " + problem_text(r);
            return false;
        }
        acme_order_t o;
        if (!acme_parse_order(r.body, &o)) {
            *why = url + ": no status in the answer";
            return false;
        }
        *status = o.status;
        *body = r.body;
        bool wait = false;
        for (const char *w : waiting) wait = wait || o.status == w;
        if (!wait) return true;
        if (now_s() >= until) {
            *why = url + ": still " + o.status + " after " + std::to_string(c.cfg.poll_limit_s) + " s";
            return false;
        }
        if (!pause(c, retry_after(r, 1))) {
            *why = "stopping";
            return false;
        }
    }
}

// The challenge of a that the client answers, the first of its types the
// CA offers; null when it offers none of them.
const acme_challenge_t *pick_challenge(const acme_client_t &c, const acme_authz_t &a) {
    for (const std::string &type : c.cfg.challenges) {
        if (type == "tls-alpn-01" && !c.cfg.alpn) continue;
        for (const acme_challenge_t &x : a.challenges)
            if (x.type == type && !x.token.empty()) return &x;
    }
    return nullptr;
}

// Puts up the answer to ch for name (false with why), or takes it down.
bool answer_up(acme_client_t &c, const acme_challenge_t &ch, const std::string &name,
               std::string *why) {
    const std::string key_auth = acme_key_authorization(ch.token, c.thumbprint);
    if (ch.type == "http-01") {
        if (!acme_token_ok(ch.token)) {
            *why = "the CA's http-01 token for " + name + " is not one to answer";
            return false;
        }
        acme_tokens_put(c.tokens, ch.token, key_auth);
        // For the other instances on the directory, which the CA may ask.
        std::string err;
        if (!acme_store_dir(c.cfg.dir + "/" ACME_SHARED_TOKENS, &err) ||
            !acme_store_write(acme_tokens_shared_path(c.cfg.dir, ch.token), key_auth, &err))
            log_warn("ACME: the answer for %s is not shared: %s", name.c_str(), err.c_str());
        return true;
    }
    std::unique_ptr<EVP_PKEY, KeyFree> key(acme_key_new());
    const std::string cert = key ? acme_alpn_certificate(key.get(), name, key_auth) : std::string();
    if (cert.empty()) {
        *why = "cannot make the tls-alpn-01 certificate for " + name;
        return false;
    }
    c.cfg.alpn(c.arg, name.c_str(), (acme_key_pem(key.get()) + cert).c_str());
    return true;
}

void answer_down(acme_client_t &c, const acme_challenge_t &ch, const std::string &name) {
    if (ch.type == "http-01") {
        acme_tokens_drop(c.tokens, ch.token);
        unlink(acme_tokens_shared_path(c.cfg.dir, ch.token).c_str());
    }
    else
        c.cfg.alpn(c.arg, name.c_str(), nullptr);
}

// Answers one authorization by the challenge pick_challenge chooses.
bool authorize(acme_client_t &c, const std::string &url, std::string *why) {
    const acme_reply_t r = post(c, url, "");
    acme_authz_t a;
    if (!ok_status(r.status) || !acme_parse_authz(r.body, &a)) {
        *why = "authorization " + url + ": " + problem_text(r);
        return false;
    }
    if (a.status == "valid") return true;
    if (a.status != "pending") {
        *why = "authorization for " + a.identifier + " is " + a.status;
        return false;
    }
    const acme_challenge_t *offered = pick_challenge(c, a);
    if (!offered) {
        std::string types;
        for (const std::string &t : c.cfg.challenges) types += (types.empty() ? "" : " or ") + t;
        *why = "no " + types + " challenge for " + a.identifier;
        return false;
    }
    const acme_challenge_t ch = *offered;
    if (!answer_up(c, ch, a.identifier, why)) return false;
    const acme_reply_t go = post(c, ch.url, "{}");
    bool ok = ok_status(go.status);
    if (!ok) *why = "challenge for " + a.identifier + ": " + problem_text(go);
    std::string status, body;
    if (ok) ok = poll(c, url, {"pending", "processing"}, &status, &body, why);
    answer_down(c, ch, a.identifier);
    if (ok && status != "valid") {
        acme_authz_t done;
        std::string detail;
        if (acme_parse_authz(body, &done)) {
            for (const acme_challenge_t &x : done.challenges)
                if (x.type == ch.type) detail = x.status;
        }
        *why = "authorization for " + a.identifier + " is " + status +
               (detail.empty() ? "" : " (" + ch.type + " " + detail + ")");
        ok = false;
    }
    return ok;
}

// Orders, proves and fetches the certificate of one name; stores it.
// replaces: the identifier of the certificate the new one replaces (RFC
// 9773 5), "" for none; a CA that refuses it gets the order without.
bool obtain(acme_client_t &c, const std::string &name, const std::string &replaces,
            std::string *why) {
    if (!account(c, why)) return false;
    const std::string ids = "{\"identifiers\":[{\"type\":\"dns\",\"value\":\"" + name + "\"}]";
    acme_reply_t r;
    if (!replaces.empty() && !c.directory.renewal_info.empty()) {
        r = post(c, c.directory.new_order, ids + ",\"replaces\":\"" + replaces + "\"}");
        if (r.status >= 400 && r.status < 500 && r.status != 401) {
            log_info("ACME: the order for %s replacing %s refused (%s); ordering without",
                     name.c_str(), replaces.c_str(), problem_text(r).c_str());
            r = post(c, c.directory.new_order, ids + "}");
        }
    } else {
        r = post(c, c.directory.new_order, ids + "}");
    }
    acme_order_t order;
    if (r.status != 201 || !acme_parse_order(r.body, &order) || r.location.empty()) {
        *why = "order: " + problem_text(r);
        if (r.status == 400 || r.status == 401 || r.status == 403) c.kid.clear();
        return false;
    }
    const std::string order_url = r.location;
    for (const std::string &az : order.authorizations)
        if (!authorize(c, az, why)) return false;
    std::string status, body;
    if (!poll(c, order_url, {"pending"}, &status, &body, why)) return false;
    if (status != "ready") {
        *why = "order is " + status + ", not ready";
        return false;
    }
    std::unique_ptr<EVP_PKEY, KeyFree> key(acme_key_new());
    const std::string csr = key ? acme_csr(key.get(), {name}) : std::string();
    if (csr.empty()) {
        *why = "cannot make the key or CSR";
        return false;
    }
    acme_parse_order(body, &order);
    const acme_reply_t fin = post(c, order.finalize, "{\"csr\":\"" + csr + "\"}");
    if (!ok_status(fin.status)) {
        *why = "finalize: " + problem_text(fin);
        return false;
    }
    if (!poll(c, order_url, {"ready", "processing"}, &status, &body, why)) return false;
    if (status != "valid" || !acme_parse_order(body, &order) || order.certificate.empty()) {
        *why = "order is " + status + " after finalize";
        return false;
    }
    const acme_reply_t cert = post(c, order.certificate, "");
    acme_cert_facts_t facts;
    if (!ok_status(cert.status) || !acme_cert_info(cert.body, {name}, &facts) || !facts.covers) {
        *why = "certificate download: " + problem_text(cert);
        return false;
    }
    const std::string cert_path = acme_store_cert_path(c.cfg.dir, name);
    const std::string key_path = acme_store_key_path(c.cfg.dir, name);
    // The key first: a certificate on disk always has its key beside it.
    if (!acme_store_write(key_path, acme_key_pem(key.get()), why) ||
        !acme_store_write(cert_path, cert.body, why))
        return false;
    log_info("ACME: certificate for %s obtained, valid until %lld", name.c_str(), facts.not_after);
    if (c.install) c.install(c.arg, name.c_str(), cert_path.c_str(), key_path.c_str());
    return true;
}

// When name's stored certificate is to be renewed (0: none is stored):
// with a third of its lifetime left, less jitter (a fraction of a
// thirtieth of the lifetime, drawn once per name and run).
long long renew_at(const acme_config_t &cfg, const std::string &name, std::map<std::string, double> &jitter) {
    std::string pem, key;
    acme_cert_facts_t f;
    if (!acme_store_read(acme_store_cert_path(cfg.dir, name), &pem) ||
        !acme_store_read(acme_store_key_path(cfg.dir, name), &key) ||
        !acme_cert_info(pem, {name}, &f) || !f.covers)
        return 0;
    auto it = jitter.find(name);
    if (it == jitter.end()) {
        static thread_local std::mt19937 rng{std::random_device{}()};
        it = jitter.emplace(name, std::uniform_real_distribution<double>(0, 1)(rng)).first;
    }
    const long long life = f.not_after > f.not_before ? f.not_after - f.not_before : 0;
    return f.not_after - life / 3 - static_cast<long long>(it->second * static_cast<double>(life) / 30);
}

// The facts of name's stored certificate; false when none covering it is
// stored.
bool stored_facts(const acme_config_t &cfg, const std::string &name, acme_cert_facts_t *f) {
    std::string pem, key;
    return acme_store_read(acme_store_cert_path(cfg.dir, name), &pem) &&
           acme_store_read(acme_store_key_path(cfg.dir, name), &key) &&
           acme_cert_info(pem, {name}, f) && f->covers;
}

// What the CA's renewal information said of a stored certificate.
struct Ari {
    std::string cert_id;     // the certificate it is about
    long long check_at = 0;  // when to ask again
    bool have = false;       // a window is known
    acme_renewal_window_t window;
    long long renew = 0;     // the time drawn inside it
};

long long ari_interval(const acme_reply_t &r) {
    const long v = acme_parse_retry_after(r.retry_after);
    if (v < 0) return ACME_ARI_DEFAULT_S;
    return std::clamp<long long>(v, ACME_ARI_MIN_S, ACME_ARI_MAX_S);
}

// When to renew name's stored certificate: a time drawn inside the window
// the CA's renewal information suggests, asked again as its Retry-After
// says; fallback (a third of the lifetime left) where the CA offers none,
// the certificate has no authority key identifier, or the CA cannot be
// asked. *check_at: when to ask next (0: not asked).
long long ari_renew_at(acme_client_t &c, const std::string &name, Ari &a, long long fallback,
                       long long *check_at) {
    *check_at = 0;
    acme_cert_facts_t f;
    if (c.directory.renewal_info.empty() || !stored_facts(c.cfg, name, &f)) return fallback;
    const std::string id = acme_cert_id(f);
    if (id.empty()) return fallback;
    if (a.cert_id != id) {
        a = Ari{};
        a.cert_id = id;
    }
    if (now_s() >= a.check_at) {
        std::string url = c.directory.renewal_info;
        if (!url.empty() && url.back() != '/') url += '/';
        const acme_reply_t r = acme_http(c.http, "GET", url + id);
        acme_renewal_window_t w;
        if (ok_status(r.status) && acme_parse_renewal_info(r.body, &w)) {
            if (!a.have || w.start != a.window.start || w.end != a.window.end) {
                static thread_local std::mt19937 rng{std::random_device{}()};
                a.renew = acme_renewal_pick(w, std::uniform_real_distribution<double>(0, 1)(rng));
                a.window = w;
                a.have = true;
                log_info("ACME: renewal of %s suggested between %lld and %lld; at %lld",
                         name.c_str(), w.start, w.end, a.renew);
            }
            a.check_at = now_s() + ari_interval(r);
        } else {
            log_warn("ACME: renewal information for %s: %s", name.c_str(),
                     ok_status(r.status) ? "no suggestedWindow in the answer"
                                         : problem_text(r).c_str());
            a.check_at = now_s() + ACME_ARI_RETRY_S;
        }
    }
    *check_at = a.check_at;
    return a.have ? a.renew : fallback;
}

// The stored certificate of name into its report, with its renewal time.
void report_stored(const acme_config_t &cfg, const std::string &name, long long renew) {
    acme_cert_facts_t f;
    struct stat st {};
    const bool have = stored_facts(cfg, name, &f) &&
                      stat(acme_store_cert_path(cfg.dir, name).c_str(), &st) == 0;
    report(name, [&](acme_name_report_t &r) {
        r.issuer = have ? f.issuer : std::string();
        r.stored_at = have ? static_cast<long long>(st.st_mtime) : 0;
        r.renew_at = have ? renew : 0;
    });
}

enum class Lock { taken, busy, failed };

// The lock of name's order among the gateways that share the directory:
// NAME.lock made with O_EXCL, holding who took it. A lock older than its
// lease is taken to be left by an instance that went away, and removed.
Lock take_lock(const acme_config_t &cfg, const std::string &name, std::string *why) {
    const std::string path = cfg.dir + "/" + name + ".lock";
    for (int attempt = 0; attempt < 2; attempt++) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            char host[256] = "";
            gethostname(host, sizeof host - 1);
            const std::string holder = std::to_string(getpid()) + "@" + host + "\n";
            const bool ok = write(fd, holder.data(), holder.size()) ==
                                static_cast<ssize_t>(holder.size()) &&
                            fsync(fd) == 0;
            close(fd);
            if (ok) return Lock::taken;
            unlink(path.c_str());
            *why = path + ": cannot be written";
            return Lock::failed;
        }
        if (errno != EEXIST) {
            *why = path + ": " + std::strerror(errno);
            return Lock::failed;
        }
        struct stat st;
        if (stat(path.c_str(), &st) != 0) continue;  // just dropped: try again
        if (static_cast<long long>(st.st_mtime) + ACME_LEASE_S > now_s()) return Lock::busy;
        log_warn("ACME: %s is older than its lease (%d s): removed", path.c_str(), ACME_LEASE_S);
        unlink(path.c_str());
    }
    return Lock::busy;
}

void drop_lock(const acme_config_t &cfg, const std::string &name) {
    unlink((cfg.dir + "/" + name + ".lock").c_str());
}

void run(acme_client_t &c) {
    std::map<std::string, long long> next;  // name: when to try again
    std::map<std::string, long> backoff;
    std::map<std::string, double> jitter;
    // The notAfter of the certificate the TLS server has for each name:
    // those stored at the start, which the gateway loaded.
    std::map<std::string, long long> in_use;
    std::map<std::string, bool> announced;  // the renewal or the wait is logged
    std::map<std::string, long long> expiry_warned;  // when the last expiry line was
    std::map<std::string, Ari> ari;
    {
        std::lock_guard<std::mutex> lock(g_report_mu);
        g_reports.clear();
        for (const std::string &name : c.cfg.names) {
            acme_name_report_t r;
            r.name = name;
            g_reports.push_back(r);
        }
    }
    for (const std::string &name : c.cfg.names) {
        acme_cert_facts_t f;
        if (stored_facts(c.cfg, name, &f)) in_use[name] = f.not_after;
        report(name, [&](acme_name_report_t &r) { r.not_after = in_use[name]; });
    }
    for (;;) {
        long long soonest = now_s() + ACME_CHECK_S;
        // The directory first: whether the CA offers renewal information.
        if (c.directory.new_order.empty()) {
            std::string why;
            if (!directory(c, &why)) log_debug("ACME: %s", why.c_str());
        }
        for (const std::string &name : c.cfg.names) {
            if (stopping(c)) return;
            // Another gateway on the directory may have stored a new one.
            acme_cert_facts_t f;
            if (stored_facts(c.cfg, name, &f) && in_use[name] != f.not_after) {
                in_use[name] = f.not_after;
                report(name, [&](acme_name_report_t &r) { r.not_after = f.not_after; });
                log_info("ACME: certificate for %s stored by another instance", name.c_str());
                if (c.install)
                    c.install(c.arg, name.c_str(), acme_store_cert_path(c.cfg.dir, name).c_str(),
                              acme_store_key_path(c.cfg.dir, name).c_str());
            }
            long long renew = renew_at(c.cfg, name, jitter), check_at = 0;
            if (renew > 0) renew = ari_renew_at(c, name, ari[name], renew, &check_at);
            if (check_at > 0 && check_at < soonest) soonest = check_at;
            report_stored(c.cfg, name, renew);
            if (renew > now_s()) {
                announced.erase(name);
                if (renew < soonest) soonest = renew;
                continue;
            }
            auto at = next.find(name);
            if (at != next.end() && at->second > now_s()) {
                if (at->second < soonest) soonest = at->second;
                continue;
            }
            std::string why;
            const Lock lock = take_lock(c.cfg, name, &why);
            if (lock == Lock::busy) {
                if (!announced[name])
                    log_info("ACME: %s is being ordered by another instance; waiting for it",
                             name.c_str());
                announced[name] = true;
                next[name] = now_s() + ACME_LOCK_WAIT_S;
                if (next[name] < soonest) soonest = next[name];
                continue;
            }
            if (renew > 0 && !announced[name])
                log_info("ACME: renewing the certificate for %s", name.c_str());
            announced[name] = true;
            acme_cert_facts_t old;
            const std::string replaces =
                renew > 0 && stored_facts(c.cfg, name, &old) ? acme_cert_id(old) : std::string();
            const bool ok = lock == Lock::taken && obtain(c, name, replaces, &why);
            if (lock == Lock::taken) drop_lock(c.cfg, name);
            if (ok) {
                backoff.erase(name);
                next.erase(name);
                if (stored_facts(c.cfg, name, &f)) in_use[name] = f.not_after;
                report(name, [&](acme_name_report_t &r) {
                    r.not_after = in_use[name];
                    r.failures = 0;
                    r.next_attempt = 0;
                });
                ari.erase(name);
                announced.erase(name);
                long long ask_at = 0;
                const long long again =
                    ari_renew_at(c, name, ari[name], renew_at(c.cfg, name, jitter), &ask_at);
                report_stored(c.cfg, name, again);
                // The CA may want even this one replaced soon.
                if (again > 0 && again < soonest) soonest = again;
                if (ask_at > 0 && ask_at < soonest) soonest = ask_at;
                continue;
            }
            if (stopping(c)) return;
            long &wait = backoff[name];
            wait = wait == 0 ? ACME_RETRY_FIRST_S : std::min<long>(wait * 2, ACME_RETRY_MAX_S);
            next[name] = now_s() + wait;
            if (next[name] < soonest) soonest = next[name];
            report(name, [&](acme_name_report_t &r) {
                r.failures++;
                r.next_attempt = next[name];
                r.last_error = why;
            });
            log_warn("ACME: no certificate for %s: %s; next attempt in %ld s", name.c_str(),
                     why.c_str(), wait);
            // The stored one keeps serving; once an hour a line says how
            // long it still can.
            long long &warned = expiry_warned[name];
            if (in_use[name] > 0 && warned + 3600 <= now_s()) {
                warned = now_s();
                const long long left = in_use[name] - now_s();
                if (left > 0)
                    log_warn("ACME: the certificate for %s expires in %lld h and is still served",
                             name.c_str(), left / 3600);
                else
                    log_warn("ACME: the certificate for %s has expired and is still served",
                             name.c_str());
            }
        }
        const long long left = soonest - now_s();
        if (!pause(c, left > 0 ? static_cast<long>(left) : 1)) return;
    }
}

// The account key: the stored one, or a new one stored for good.
EVP_PKEY *account_key(const acme_config_t &cfg, std::string *err) {
    const std::string path = cfg.dir + "/account.key";
    std::string pem;
    if (acme_store_read(path, &pem)) {
        EVP_PKEY *key = acme_key_from_pem(pem);
        if (!key) *err = path + ": no ECDSA P-256 key in it";
        return key;
    }
    EVP_PKEY *key = acme_key_new();
    if (!key) {
        *err = "cannot make the account key";
        return nullptr;
    }
    if (!acme_store_write(path, acme_key_pem(key), err)) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return key;
}

}  // namespace

bool acme_eab_key_load(const std::string &source, std::string *key, std::string *err) {
    std::string text;
    if (source.rfind("env:", 0) == 0) {
        const char *v = std::getenv(source.c_str() + 4);
        if (!v || !*v) {
            *err = "external account binding: " + source.substr(4) + " is not set";
            return false;
        }
        text = v;
    } else if (source.empty() || !acme_store_read(source, &text)) {
        *err = "external account binding: cannot read the MAC key" +
               (source.empty() ? std::string() : " from " + source);
        return false;
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    size_t from = 0;
    while (from < text.size() && std::isspace(static_cast<unsigned char>(text[from]))) from++;
    if (!acme_b64url_decode(std::string_view(text).substr(from), key)) {
        *err = "external account binding: the MAC key is not base64url";
        return false;
    }
    return true;
}

std::vector<std::string> acme_stored(const acme_config_t &cfg) {
    std::vector<std::string> out;
    for (const std::string &name : cfg.names) {
        std::string pem, key;
        acme_cert_facts_t f;
        const std::string cert_path = acme_store_cert_path(cfg.dir, name);
        const std::string key_path = acme_store_key_path(cfg.dir, name);
        if (acme_store_read(cert_path, &pem) && acme_store_read(key_path, &key) &&
            acme_cert_info(pem, {name}, &f) && f.covers) {
            out.push_back(cert_path);
            out.push_back(key_path);
        }
    }
    return out;
}

std::vector<acme_name_report_t> acme_reports(void) {
    std::lock_guard<std::mutex> lock(g_report_mu);
    return g_reports;
}

std::vector<acme_name_status_t> acme_status(const acme_config_t &cfg) {
    std::vector<acme_name_status_t> out;
    for (const std::string &name : cfg.names) {
        acme_name_status_t st;
        st.name = name;
        std::string pem, key;
        acme_cert_facts_t f;
        if (acme_store_read(acme_store_cert_path(cfg.dir, name), &pem) &&
            acme_store_read(acme_store_key_path(cfg.dir, name), &key) &&
            acme_cert_info(pem, {name}, &f) && f.covers) {
            const long long life = f.not_after > f.not_before ? f.not_after - f.not_before : 0;
            st.stored = true;
            st.not_after = f.not_after;
            st.renew_from = f.not_after - life / 3 - life / 30;
        }
        out.push_back(std::move(st));
    }
    return out;
}

bool acme_placeholder(const acme_config_t &cfg, std::string *cert, std::string *key,
                      std::string *err) {
    if (!acme_store_dir(cfg.dir, err)) return false;
    // Key and certificate in one file, written at once: gateways starting
    // together on one directory never see one's key beside another's
    // certificate.
    *cert = *key = cfg.dir + "/placeholder.pem";
    std::string pem;
    if (acme_store_read(*cert, &pem)) return true;
    std::unique_ptr<EVP_PKEY, KeyFree> k(acme_key_new());
    // A name of its own that no client asks for: SNI never prefers it over
    // a certificate issued for a name.
    const std::string self =
        k ? acme_self_signed(k.get(), {"tarvel-placeholder.invalid"}, 3650) : std::string();
    if (self.empty()) {
        *err = "cannot make a placeholder certificate";
        return false;
    }
    return acme_store_write(*cert, acme_key_pem(k.get()) + self, err);
}

acme_client_t *acme_start(const acme_config_t &cfg, acme_tokens_t *tokens, acme_install_fn install,
                          void *arg, std::string *err) {
    if (!acme_http_global_init()) {
        *err = "the HTTP client library did not start";
        return nullptr;
    }
    if (!acme_store_dir(cfg.dir, err)) return nullptr;
    std::unique_ptr<acme_client_t> c(new (std::nothrow) acme_client_t);
    if (!c) {
        *err = "out of memory";
        return nullptr;
    }
    c->cfg = cfg;
    c->tokens = tokens;
    c->install = install;
    c->arg = arg;
    c->http.ca_root = c->cfg.ca_root.empty() ? nullptr : c->cfg.ca_root.c_str();
    c->http.timeout_ms = cfg.timeout_ms;
    c->http.cancel = &c->cancel;
    if (!cfg.eab_kid.empty() && !acme_eab_key_load(cfg.eab_key_source, &c->eab_key, err))
        return nullptr;
    c->account_key = account_key(cfg, err);
    if (!c->account_key) return nullptr;
    c->jwk = acme_jwk(c->account_key);
    c->thumbprint = acme_thumbprint(c->jwk);
    if (c->jwk.empty()) {
        *err = "cannot read the account key's public part";
        return nullptr;
    }
    try {
        acme_client_t *raw = c.get();
        c->thread = std::thread([raw] { run(*raw); });
    } catch (...) {
        *err = "no thread for the ACME client";
        return nullptr;
    }
    return c.release();
}

void acme_stop(acme_client_t *c) {
    if (!c) return;
    {
        std::lock_guard<std::mutex> lock(c->mu);
        c->stopping = true;
    }
    c->cancel.store(true);
    c->wake.notify_all();
    if (c->thread.joinable()) c->thread.join();
    delete c;
    // No client, nothing to report (a reload may have turned ACME off).
    std::lock_guard<std::mutex> lock(g_report_mu);
    g_reports.clear();
}
