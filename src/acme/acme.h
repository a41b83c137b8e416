// The gateway's ACME client (RFC 8555): certificates for its host names from
// a CA, by HTTP-01 or TLS-ALPN-01 challenges, kept under a directory and handed to the TLS
// server as they arrive.
//
// The client runs on a thread of its own (blocking HTTPS exchanges with the
// CA, each bounded by a time-out); nothing a request does waits on it. It
// fills a token table that the plain listeners' challenge handler reads,
// and calls install for each certificate it stores. A name whose stored
// certificate covers it is ordered again once a third of that certificate's
// lifetime is left (less a random part of up to a thirtieth of it, so that
// many names do not all renew at once), or, where the CA's directory
// offers renewal information (RFC 9773), at a random time inside the window
// it suggests for that certificate (asked again as its Retry-After says),
// the new order naming the certificate it replaces; the others are ordered
// at the start. After a failure a name is tried again with a back-off
// (ACME_RETRY_FIRST_S doubling up to ACME_RETRY_MAX_S, each failure logged);
// the stored certificate keeps serving meanwhile, and while its renewal
// fails a line at most once an hour says when it expires. The stored certificates
// are looked at again at least every ACME_CHECK_S seconds.
//
// Gateways that share the directory order each name once: an instance
// takes NAME.lock (made with O_EXCL) before it orders, the others wait for
// it (looking again every ACME_LOCK_WAIT_S seconds) and put in use the
// certificate it stores. A lock older than ACME_LEASE_S seconds is taken to
// be left by an instance that went away, and removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#define ACME_LETSENCRYPT "https://acme-v02.api.letsencrypt.org/directory"
#define ACME_LETSENCRYPT_STAGING "https://acme-staging-v02.api.letsencrypt.org/directory"
#define ACME_RETRY_FIRST_S 30
#define ACME_RETRY_MAX_S 3600
#define ACME_CHECK_S 3600
#define ACME_LOCK_WAIT_S 5
#define ACME_LEASE_S 600
// The CA's renewal information (RFC 9773) is asked again after its
// Retry-After, within these bounds (6 h without one), or an hour after a
// failed request.
#define ACME_ARI_DEFAULT_S 21600
#define ACME_ARI_MIN_S 60
#define ACME_ARI_MAX_S 86400
#define ACME_ARI_RETRY_S 3600
#define ACME_CHALLENGE_PREFIX "/.well-known/acme-challenge/"
#define ACME_TOKEN_MAX 128
#define ACME_SHARED_TOKENS "challenges"
#define ACME_SHARED_LOOKUPS_PER_S 64  // files looked at for unknown tokens, per table

// ---- the token table ----

struct acme_tokens_t;  // opaque; safe from any thread

acme_tokens_t *acme_tokens_new(void);
void acme_tokens_free(acme_tokens_t *t);
void acme_tokens_put(acme_tokens_t *t, const std::string &token, const std::string &key_auth);
void acme_tokens_drop(acme_tokens_t *t, const std::string &token);
// The key authorization of token into out (not terminated): its length, or
// -1 when the token is unknown or longer than cap. A token the table lacks
// is looked up in the shared directory (acme_tokens_share), where any
// instance of a fleet writes the answers of its orders: the CA may ask any
// of them. Only a token that acme_token_ok accepts names a file there, and
// at most ACME_SHARED_LOOKUPS_PER_S such lookups are made a second.
int acme_tokens_find(acme_tokens_t *t, const char *token, size_t len, char *out, size_t cap);
// The fleet's answers: DIR/ACME_SHARED_TOKENS/TOKEN, each holding the key
// authorization (0600, written whole). Empty dir: none.
void acme_tokens_share(acme_tokens_t *t, const std::string &dir);
std::string acme_tokens_shared_path(const std::string &dir, std::string_view token);
// Whether token is one the client answers: 1..ACME_TOKEN_MAX characters of
// the base64url alphabet (A-Z a-z 0-9 _ -).
bool acme_token_ok(std::string_view token);

// ---- the client ----

// Called on the client's thread to put up the TLS-ALPN-01 answer of name
// (pem: its key and certificate) or, with pem null, take it down again.
using acme_alpn_fn = void (*)(void *arg, const char *name, const char *pem);

struct acme_config_t {
    std::string directory_url;  // the CA's directory
    std::string ca_root;        // PEM trusted for the CA's HTTPS; empty: the system's
    std::string dir;            // where keys and certificates are kept
    std::string email;          // the account's contact; empty: none
    std::vector<std::string> names;  // lower case DNS names, one certificate each
    long timeout_ms = 30000;         // each exchange with the CA
    int poll_limit_s = 120;          // waiting for a challenge, an order
    // The challenge types answered, in order of preference: "http-01" (the
    // token table) and "tls-alpn-01" (through alpn, with install's arg).
    std::vector<std::string> challenges{"http-01"};
    acme_alpn_fn alpn = nullptr;
    // External account binding (RFC 8555 7.3.4), for a CA that asks for it:
    // the key id and the MAC key's source, "env:NAME" (an environment
    // variable) or a file, holding the key base64url-encoded as the CA
    // gave it. Empty kid: none. The key is never logged.
    std::string eab_kid, eab_key_source;
};

// The MAC key of eab_key_source, decoded; false with err (which never holds
// the key).
bool acme_eab_key_load(const std::string &source, std::string *key, std::string *err);

// Called on the client's thread with the files of name's new certificate.
using acme_install_fn = void (*)(void *arg, const char *name, const char *cert_file,
                                 const char *key_file);

struct acme_client_t;  // opaque

// The stored certificate of each name that has one (files readable, the
// certificate covering the name): pairs of paths, certificate then key.
std::vector<std::string> acme_stored(const acme_config_t &cfg);
// A self-signed certificate and its key under cfg.dir, in one file
// (placeholder.pem), for a TLS listener that has no certificate yet (made
// once, kept): its path twice, or false with err.
bool acme_placeholder(const acme_config_t &cfg, std::string *cert, std::string *key,
                      std::string *err);
// What is stored for each name of cfg: whether a certificate covering it is
// there, its notAfter, and the earliest time of its renewal (Unix seconds).
struct acme_name_status_t {
    std::string name;
    bool stored = false;
    long long not_after = 0, renew_from = 0;
};
std::vector<acme_name_status_t> acme_status(const acme_config_t &cfg);
// What the running client knows of each name, for /metrics and the status
// page: the stored certificate's notAfter (0: none), the failed attempts
// since the last success, the time of the next attempt (0: none planned
// before the renewal) and the last failure's reason. Safe from any thread;
// empty while no client runs.
struct acme_name_report_t {
    std::string name;
    long long not_after = 0;
    long long next_attempt = 0;
    uint64_t failures = 0;
    std::string last_error;
    // The stored certificate's issuer (one line, RFC 2253), when it was
    // stored (its file's time: the last renewal, by any instance on the
    // directory) and when it is to be renewed; "" and 0 while none is stored.
    std::string issuer;
    long long stored_at = 0, renew_at = 0;
};
std::vector<acme_name_report_t> acme_reports(void);
// Starts the thread; null with err (directory, account key, thread).
acme_client_t *acme_start(const acme_config_t &cfg, acme_tokens_t *tokens, acme_install_fn install,
                          void *arg, std::string *err);
// Tells the thread to end and joins it; an exchange with the CA in progress
// is cut short.
// Null does nothing.
void acme_stop(acme_client_t *c);
