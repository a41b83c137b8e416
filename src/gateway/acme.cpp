// Automatic HTTPS in the gateway: see acme.h.
#include "gateway/acme.h"

#include <ctime>
#include <mutex>

#include "base/log.h"
#include "gateway/generation.h"
#include "tls/tls_server.h"

namespace {

// Keeps the first occurrence of each host and drops empty ones and those starting with "*". The
// order of insertion stays, and it matters: gateway_acme_reload compares the lists element by
// element, so reordered hosts count as a change.
void add_name(std::vector<std::string> &names, const char *host) {
    if (!host[0] || host[0] == '*') return;
    for (const std::string &n : names)
        if (n == host) return;
    names.emplace_back(host);
}

// On the client's thread: the certificate into the running TLS server.
void install(void *arg, const char *name, const char *cert_file, const char *key_file) {
    auto *run = static_cast<gateway_generations_t *>(arg);
    // Held from reading the server pointer to the end of the install, so installs cannot overlap.
    // gateway_acme_reload calls this function too, on its own thread.
    std::lock_guard<std::mutex> lock(run->acme_mu);
    tls_server_t *server = run->https.server.load(std::memory_order_acquire);
    char err[1024];
    if (server && tls_server_install(server, cert_file, key_file, err, sizeof err))
        log_info("ACME: certificate for %s in use", name);
    else
        log_warn("ACME: certificate for %s not put in use: %s", name, server ? err : "no TLS server");
}

// On the client's thread: a TLS-ALPN-01 answer up on every TLS listener,
// or down again.
void alpn_answer(void *, const char *name, const char *pem) {
    char err[256];
    // A null pem is the request to take the answer down.
    if (!pem)
        tls_alpn_challenge_drop(name);
    else if (!tls_alpn_challenge_put(name, pem, err, sizeof err))
        log_warn("ACME: tls-alpn-01 answer for %s: %s", name, err);
}

}  // namespace

// The e-mail address is the switch for the whole feature; without one the other functions here
// that test this do nothing.
bool gateway_acme_on(const config_options_t *o) { return o->acme_email[0] != '\0'; }

acme_config_t gateway_acme_config(const config_options_t *o) {
    acme_config_t c;
    c.directory_url = o->acme_ca;
    c.ca_root = o->acme_ca_root;
    c.dir = o->acme_dir;
    c.email = o->acme_email;
    // True once one listener speaks plain HTTP. http-01 is answered over plain HTTP, so by default
    // it is offered only then; with TLS listeners alone the list is just tls-alpn-01.
    bool plain = false;
    for (int i = 0; i < o->listen_count; i++) plain = plain || !o->listen_tls[i];
    switch (o->acme_challenge) {
        case CONFIG_ACME_CHALLENGE_HTTP01: c.challenges = {"http-01"}; break;
        case CONFIG_ACME_CHALLENGE_TLSALPN01: c.challenges = {"tls-alpn-01"}; break;
        default:
            c.challenges = plain ? std::vector<std::string>{"http-01", "tls-alpn-01"}
                                 : std::vector<std::string>{"tls-alpn-01"};
    }
    c.alpn = alpn_answer;
    c.eab_kid = o->acme_eab_kid;
    c.eab_key_source = o->acme_eab_key;
    // Names come from routes, then per-host roots, then the explicit domains; a host found in
    // several of them is listed once.
    for (int i = 0; i < o->route_count; i++) add_name(c.names, o->routes[i].host);
    for (int i = 0; i < o->host_root_count; i++) add_name(c.names, o->host_root_host[i]);
    for (int i = 0; i < o->acme_domain_count; i++) add_name(c.names, o->acme_domain[i]);
    return c;
}

// given is the number of certificate pairs the caller already has and max the most it takes. Files
// are appended as certificate, key, certificate, key. With given = 1, max = 3 and four stored
// pairs, the first two are added.
bool gateway_acme_tls_files(const config_options_t *o, int given, int max,
                            std::vector<std::string> *files, std::string *err) {
    if (!gateway_acme_on(o)) return true;
    const acme_config_t c = gateway_acme_config(o);
    const std::vector<std::string> stored = acme_stored(c);
    for (size_t i = 0; i + 1 < stored.size() && given < max; i += 2, given++) {
        files->push_back(stored[i]);
        files->push_back(stored[i + 1]);
    }
    // The placeholder is made only when there is no pair at all, neither given nor stored, so that
    // files never comes back without a certificate to start TLS with.
    if (given > 0) return true;
    std::string cert, key;
    if (!acme_placeholder(c, &cert, &key, err)) return false;
    files->push_back(cert);
    files->push_back(key);
    return true;
}

void gateway_acme_check(const config_options_t *o, FILE *out) {
    if (!gateway_acme_on(o)) return;
    // Returns the caller's buffer so that it can stand as a printf argument; two dates in one call
    // need two buffers, hence a and b below.
    auto when = [](long long t, char *buf, size_t cap) {
        const time_t tt = static_cast<time_t>(t);
        struct tm tm {};
        gmtime_r(&tt, &tm);
        std::strftime(buf, cap, "%Y-%m-%d %H:%M:%S UTC", &tm);
        return buf;
    };
    for (const acme_name_status_t &st : acme_status(gateway_acme_config(o))) {
        char a[40], b[40];
        if (st.stored)
            std::fprintf(out, "certificate %s: stored, valid until %s, renewed from %s\n",
                         st.name.c_str(), when(st.not_after, a, sizeof a),
                         when(st.renew_from, b, sizeof b));
        else
            std::fprintf(out, "certificate %s: none stored, ordered at the start\n", st.name.c_str());
    }
}

// Reads the options of the current generation, so that must be in place before the call. Does
// nothing when a client is already running or there is no token store.
void gateway_acme_start(gateway_generations_t *run) {
    const config_options_t &o = run->current->opts;
    if (!gateway_acme_on(&o) || run->acme || !run->acme_tokens) return;
    const acme_config_t c = gateway_acme_config(&o);
    // The fleet's answers are served even by an instance without names.
    acme_tokens_share(run->acme_tokens, c.dir);
    if (c.names.empty()) {
        log_warn("ACME: no names to get certificates for (a host route, --root HOST= or "
                 "--acme-domain)");
        return;
    }
    std::string err;
    // run is handed back to install as its arg on the client's thread, so it must stay alive until
    // gateway_acme_stop.
    run->acme = acme_start(c, run->acme_tokens, install, run, &err);
    if (!run->acme) {
        log_warn("ACME: not started: %s", err.c_str());
        return;
    }
    std::string list;
    for (const std::string &n : c.names) list += (list.empty() ? "" : " ") + n;
    log_info("ACME: certificates from %s for %s", c.directory_url.c_str(), list.c_str());
}

// An unchanged configuration leaves the running client alone. Otherwise the client is stopped,
// stored certificates of new names are installed, and a client is started again. The restart takes
// its settings from run->current and not from now, so the new generation must be current by then.
void gateway_acme_reload(gateway_generations_t *run, const config_options_t *old,
                         const config_options_t *now) {
    const acme_config_t a = gateway_acme_config(old), b = gateway_acme_config(now);
    // The challenge lists are compared as derived, so adding the first plain listener can restart
    // the client though no ACME option changed.
    const bool same = gateway_acme_on(old) == gateway_acme_on(now) && a.names == b.names &&
                      a.challenges == b.challenges && a.eab_kid == b.eab_kid &&
                      a.eab_key_source == b.eab_key_source &&
                      a.directory_url == b.directory_url && a.ca_root == b.ca_root &&
                      a.dir == b.dir && a.email == b.email;
    if (same) return;
    gateway_acme_stop(run);
    // The stored certificates of names new to the client into the running
    // TLS server (the ones it had go on serving; dropped names are no
    // longer renewed, their files stay).
    for (const std::string &n : gateway_acme_on(now) ? b.names : std::vector<std::string>{}) {
        bool known = false;
        // A name is known only if ACME was on before with the same directory. Going from {a} to
        // {a, b} installs b alone; with another directory both are looked up again.
        for (const std::string &m : a.names)
            known = known || (m == n && gateway_acme_on(old) && a.dir == b.dir);
        if (known) continue;
        // Asking for one name at a time ties the result to that name: exactly two entries are its
        // certificate and key, and anything else is left for the client to order.
        acme_config_t one = b;
        one.names = {n};
        const std::vector<std::string> stored = acme_stored(one);
        if (stored.size() == 2) install(run, n.c_str(), stored[0].c_str(), stored[1].c_str());
    }
    gateway_acme_start(run);
}

void gateway_acme_stop(gateway_generations_t *run) {
    acme_stop(run->acme);
    // Cleared because gateway_acme_start refuses to start while this pointer is set; a reload
    // depends on it.
    run->acme = nullptr;
}
