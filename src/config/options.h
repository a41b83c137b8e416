// The options of both programs: the option table, the command line, the
// configuration file and --help. Which options exist depends on the program
// (the record's gateway flag), not on how the code was built.
//
// Ownership: config_options_t is plain caller-owned storage (large: keep it
// static or on the heap). Nothing here keeps state.
//
// Threads: parsing runs on one thread, before the server starts.
//
// Failure is reported by return value, with one line of text in the
// caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#define CONFIG_VERSION "1.0.0"

#define CONFIG_MAX_LISTEN 16
#define CONFIG_MAX_ROUTES 1024        // --route entries
#define CONFIG_MAX_ACME_DOMAINS 64    // --acme-domain entries
#define CONFIG_DEFAULT_ACME_CA "https://acme-v02.api.letsencrypt.org/directory"
#define CONFIG_DEFAULT_ACME_DIR "/var/lib/tarvel/acme"
// --acme-challenge: auto is http-01 where a plain listener is, else tls-alpn-01.
#define CONFIG_ACME_CHALLENGE_AUTO 0
#define CONFIG_ACME_CHALLENGE_HTTP01 1
#define CONFIG_ACME_CHALLENGE_TLSALPN01 2
#define CONFIG_MAX_ROUTE_HEADERS 512  // header items of all entries together
#define CONFIG_MAX_HOST_ROOTS 32      // --root HOST=DIR

#define CONFIG_DEFAULT_LISTEN "127.0.0.1:8080"
#define CONFIG_DEFAULT_MAX_CONNECTIONS 10000
#define CONFIG_DEFAULT_HEADER_TIMEOUT_MS 10000
#define CONFIG_DEFAULT_KEEPALIVE_TIMEOUT_MS 60000
#define CONFIG_DEFAULT_MAX_BODY (8 * 1024 * 1024)
#define CONFIG_DEFAULT_DRAIN_TIMEOUT_MS 10000
#define CONFIG_DEFAULT_CONNECT_TIMEOUT_MS 5000
#define CONFIG_DEFAULT_IO_TIMEOUT_MS 60000
#define CONFIG_DEFAULT_BACKEND_KEEPALIVE 64
#define CONFIG_DEFAULT_MAX_HEADER_SIZE 16384  // with 100 header lines; both grow together
#define CONFIG_DEFAULT_TUNNEL_IDLE_TIMEOUT_MS 3600000
#define CONFIG_MAX_TRUSTED 32
// Access log forms (the engine's ENGINE_ACCESS_* values).
#define CONFIG_ACCESS_COMBINED 0
#define CONFIG_ACCESS_JSON 1
#define CONFIG_ACCESS_TARVEL 2
#define CONFIG_MAX_CERTS 16

#define CONFIG_ROUTE_HEADERS 8  // set_header=, remove_header=, answer_header= each, per rule
#define CONFIG_ROUTE_UPGRADES 4  // upgrade= protocols per rule
#define CONFIG_COMPRESS_TYPES 16  // --compress-types entries

// A header of a route: a token name and a value without control bytes.
struct config_header_t {
    char name[64];
    char value[256];
};

// The header items of one --route entry as parsed.
struct config_route_headers_t {
    config_header_t set_header[CONFIG_ROUTE_HEADERS];     // set_header=NAME:VALUE
    int set_header_count;
    config_header_t remove_header[CONFIG_ROUTE_HEADERS];  // remove_header=NAME (value empty)
    int remove_header_count;
    config_header_t answer_header[CONFIG_ROUTE_HEADERS];  // answer_header=NAME:VALUE
    int answer_header_count;
};

// ---- traffic policy (gateway only) ----
#define CONFIG_MAX_POLICY_HOSTS 32  // --allow/--deny/--rate HOST=... hosts, besides every host's
#define CONFIG_POLICY_LIST 4096     // an --allow or --deny list (more through @FILE)
#define CONFIG_ROUTE_POLICY_LIST 1024  // a route's allow= or deny= list
#define CONFIG_DEFAULT_RATE_KEYS 65536

// A rate limit: count requests per per_ms, burst at once.
struct config_rate_t {
    uint32_t count;   // 0: none
    uint32_t per_ms;  // 1000 (N/s) or 60000 (N/m)
    uint32_t burst;   // 0: count
    bool delay;       // rate_delay=on: over the limit, wait (up to burst requests) instead of 429
    // What the bucket is kept for: "" the client's address, "route", or
    // "header:NAME" / "cookie:NAME" (NAME lower case for a header).
    char key[72];
};

// The allow and deny lists and the rate limit of every request (host "") or
// of one host's: "ADDR[/BITS]" items separated by '|', and "@FILE" items
// naming a file of them.
struct config_policy_t {
    char host[256];  // lower case, as a route's; "" every host
    char allow[CONFIG_POLICY_LIST];
    char deny[CONFIG_POLICY_LIST];
    config_rate_t rate;
    // --auth-basic [HOST=]FILE[,auth_realm=TEXT][,auth_pass=yes] and
    // --auth [HOST=]URL[,auth_timeout=MS]...: the authentication every
    // request of the host (of every host) passes, as the route items they
    // stand for ("auth_basic=FILE,auth_realm=TEXT,auth=URL,..."), checked.
    char auth_items[3072];  // "" none
};

// One --route entry:
// [HOST]PREFIX=URL[,weight=N][,pool=N][,check=PATH][,interval=MS][,timeout=MS][,retry_after=MS].
struct config_route_t {
    char host[256];  // lower case, without a port; "*.example.com" for its subdomains; "" any host
    char prefix[256];
    char url[1024];
    uint32_t weight;          // 0 = 1
    uint32_t pool;            // 0 = the proxy's default
    char check_path[256];     // empty = the checker's default
    uint32_t interval_ms;     // 0 = the checker's default
    int32_t timeout_ms;       // 0 = the checker's default
    bool check;               // active checks on
    uint32_t retry_after_ms;  // 0 = the proxy's default; backends without check= only
    // proto=http1|h2|auto: the backend's protocol (0 unset: the URL's, HTTP/1.1 for
    // http:// and https://, HTTP/2 for h2c://); h2 on http:// is h2c, auto on
    // https:// lets ALPN choose.
    uint8_t proto;
    // h2_conns=N (1..16): the shared HTTP/2 connections per backend and
    // worker the rule's streams are spread over (0 unset: 1).
    uint8_t h2_conns;
    uint32_t resolve_s;       // resolve=SECONDS: how often a backend name is looked up again (0: 30)
    bool host_client;         // host=client: the backend gets the client's Host
    bool encoded_slash_pass;  // encoded_slash=pass: %2F, %5C, %00 in paths go through
    bool keep_prefix;         // strip=no: the backend gets the path with the prefix
    int64_t max_body;         // max_body=BYTES: the rule's body limit; 0 = --max-body
    int redirect_code;      // redirect=CODE:URL: 301, 302, 303, 307 or 308; 0 = none
    char redirect_url[1024];
    // upgrade=NAME[+NAME...] (repeatable): the protocols an upgrade may
    // switch to, lower case; none: websocket alone. upgrade=none: no upgrade.
    char upgrade[CONFIG_ROUTE_UPGRADES][32];
    int upgrade_count;
    bool upgrade_none;
    bool underscores_pass;  // underscores=pass: header names with "_" reach the backend
    // compress=off|on|CODING[+CODING]: 0 as --compress says, 1 off, 2 on
    // with the codings compress_codings names (bits 1 << http_coding_t; 0: all configured).
    uint8_t compress;
    uint32_t compress_codings;
    // Authentication before the request goes on (each on any of the rule's
    // entries). auth_basic=FILE: an htpasswd file; auth_realm=TEXT its realm
    // (default "restricted"); auth_pass=yes: the client's Authorization line
    // reaches the backend (default: it does not, with auth_basic).
    char auth_basic[1024];
    char auth_realm[128];
    bool auth_pass;
    // auth=URL: the auth service asked first (http:// or https://);
    // auth_timeout=MS its answer's time (0: 5000); auth_copy=NAME|NAME the
    // fields of its 2xx answer that the backend gets (the client's lines of
    // those names never); auth_cache=SECONDS how long an allowing answer is
    // reused (0: never) for requests whose auth_cache_key=NAME|NAME fields
    // (default Cookie|Authorization) are the same.
    char auth_url[1024];
    int32_t auth_timeout_ms;
    char auth_copy[256];
    int32_t auth_cache_s;
    char auth_cache_key[256];
    // connect_timeout=, read_timeout=, send_timeout=, deadline= (MS; 0: the
    // global time-outs, no deadline); retries=N with retry_on=NAME[|NAME]
    // (CONFIG_RETRY_* bits; config/route_timing.h).
    int32_t connect_timeout_ms;
    int32_t read_timeout_ms;
    int32_t send_timeout_ms;
    int32_t deadline_ms;
    bool retries_set;
    int32_t retries;
    uint32_t retry_on;  // 0: not given
    // fleet_rate=N/s or N/m with fleet_burst=N: a limit per client address
    // counted in --limit-store (0: none; the burst defaults to N).
    double fleet_per_second;
    uint32_t fleet_burst;
    // fleet_key=header:NAME|cookie:NAME|route ("" the client), as rate_key=.
    char fleet_key[72];
    // The entry's header items in config_options_t::route_headers: the
    // set_header= ones from header_first, then the remove_header= ones, then
    // the answer_header= ones.
    int header_first;
    int set_header_count;
    int remove_header_count;
    int answer_header_count;
    // allow=, deny= (as config_policy_t's lists) and rate=N/s|N/m with
    // burst= and rate_key=, on any of the rule's entries.
    char allow[CONFIG_ROUTE_POLICY_LIST];
    char deny[CONFIG_ROUTE_POLICY_LIST];
    config_rate_t rate;
};

struct config_options_t {
    bool gateway;                         // which program's option set applies
    char listen[CONFIG_MAX_LISTEN][320];  // HOST:PORT, IPv6 as [ADDR]:PORT
    bool listen_tls[CONFIG_MAX_LISTEN];   // given as HOST:PORT,tls (gateway only)
    bool listen_h2c[CONFIG_MAX_LISTEN];   // given as HOST:PORT,h2c (gateway only)
    int listen_count;                     // 0 = CONFIG_DEFAULT_LISTEN
    char root[4096];                      // empty = no static files
    int workers;                          // 0 = processor count
    int max_connections;
    int header_timeout_ms;
    int keepalive_timeout_ms;
    int64_t max_body;
    int max_header_size;  // longest request head; header lines: 100 per 16 KiB
    int drain_timeout_ms;
    int log_level;  // log_level_t value
    bool access_log;
    char access_log_path[4096];  // empty: standard error; "-": standard output
    int access_log_format;       // CONFIG_ACCESS_COMBINED, _JSON or _TARVEL
    char error_log_path[4096];   // empty: standard error
    // gateway only
    config_route_t routes[CONFIG_MAX_ROUTES];
    int route_count;
    config_header_t route_headers[CONFIG_MAX_ROUTE_HEADERS];  // the entries' header items
    int route_header_count;
    // --root HOST=DIR: the files of requests for HOST (as a route's host)
    char host_root_host[CONFIG_MAX_HOST_ROOTS][256];
    char host_root_dir[CONFIG_MAX_HOST_ROOTS][4096];
    int host_root_count;
    int connect_timeout_ms;
    int io_timeout_ms;      // also bounds writes to clients in both programs
    int backend_keepalive;  // idle backend connections kept per backend and worker
    int tunnel_idle_timeout_ms;
    // TLS on the listeners given with ",tls"
    char tls_cert[CONFIG_MAX_CERTS][1024];  // --tls-cert CERT.pem,KEY.pem
    char tls_key[CONFIG_MAX_CERTS][1024];
    int tls_cert_count;
    int tls_min;                 // 12 or 13
    char tls_client_ca[1024];    // empty: no client certificates
    int hsts_seconds;            // 0: no Strict-Transport-Security
    bool redirect_https;         // plain listeners answer 308 to https
    char trusted[CONFIG_MAX_TRUSTED][64];  // --trust-forwarded networks, ADDR[/BITS]
    int trusted_count;
    const char *help_note;  // printed after --help's table (the program's own facts), or null
    char cors_origin[1024];
    char status_path[1024];
    char limit_store[320];       // --limit-store redis://HOST:PORT[/DB]; empty: none
    int limit_store_timeout_ms;  // --limit-store-timeout
    // Running under a service manager
    char pid_file[4096];  // --pid-file: empty = none
    bool check;           // --check: test every backend, print a table, exit (gateway only)
    bool reload;          // --reload: SIGHUP to the process of --pid-file, exit (gateway only)
    // The admin listener (empty: none) and what its POST actions need.
    char admin_listen[320];       // HOST:PORT, IPv6 as [ADDR]:PORT
    char admin_token[256];        // empty: none (then loopback peers only)
    char admin_token_file[1024];  // read at start-up; empty: none
    // HTTP/2 (gateway only): "h2" by ALPN on the ,tls listeners, prior
    // knowledge on the ,h2c ones.
    bool no_h2;               // --no-h2: HTTP/1.1 only
    int h2_max_streams;       // concurrent streams a connection may open
    int h2_max_header_list;   // bytes of a request's decoded header list
    int h2_stream_window;     // each stream's receive window
    int h2_conn_window;       // the connection's receive window
    // Traffic policy: policies[0] is every host's (host ""), once given.
    config_policy_t policies[CONFIG_MAX_POLICY_HOSTS + 1];
    int policy_count;
    int max_connections_per_client;  // 0: no limit
    int rate_keys;                   // keys the rate-limit table holds
    bool request_id;                 // --request-id: every request gets an id
    bool request_id_answer;          // --request-id-answer: and its answer says it
    // On-the-fly compression of proxied answers (gateway only).
    bool compress;                        // --compress on|off
    int compress_level[4];                // by coding (http_coding_t): gzip, br, zstd
    char compress_types[CONFIG_COMPRESS_TYPES][128];  // beyond the built-in ones, lower case
    int compress_type_count;
    int64_t compress_min_length;          // bytes
    int64_t compress_cache;               // --compress-cache: bytes of files' compressed forms
    uint8_t compress_prefer[3];           // http_coding_t values, most wanted first
    int compress_prefer_count;
    // Certificates from an ACME CA (gateway only); on with --acme-email.
    char acme_email[256];             // the account's contact; empty: ACME off
    char acme_ca[1024];               // the CA's directory URL
    char acme_ca_root[1024];          // PEM trusted for the CA's HTTPS; empty: the system's
    char acme_dir[1024];              // keys and certificates
    char acme_domain[CONFIG_MAX_ACME_DOMAINS][256];  // names beyond the hosts of routes and roots
    int acme_domain_count;
    int acme_challenge;  // CONFIG_ACME_CHALLENGE_*: how names are proven
    char acme_eab_kid[256];   // external account binding's key id; empty: none
    char acme_eab_key[1024];  // where its MAC key is: env:NAME or a file
};

// Results of option parsing.
#define CONFIG_DEFAULT_H2_MAX_STREAMS 100
#define CONFIG_DEFAULT_H2_MAX_HEADER_LIST 65536
#define CONFIG_DEFAULT_H2_STREAM_WINDOW 65535
#define CONFIG_DEFAULT_H2_CONN_WINDOW 1048576

#define CONFIG_ARGS_OK 0
#define CONFIG_ARGS_EXIT 1      // --help or --version was printed: exit 0
#define CONFIG_ARGS_ERROR (-1)  // err holds one line: exit 2

// Name of the program whose option set opts holds: "tarvel-gateway" or "tarvel-http".
const char *config_program_name(const config_options_t *opts);

// Fills the defaults of a program: the gateway's option set or the static
// server's (which serves root "." by default).
void config_defaults(config_options_t *opts, bool gateway);

// Applies one option by its name without dashes ("listen", "no-access-log");
// value is null for options without a value. CONFIG_ARGS_OK or
// CONFIG_ARGS_ERROR with a message in err.
int config_apply_option(config_options_t *opts, const char *name, const char *value, char *err,
                        size_t err_cap);

// Applies a configuration text: one option per line in the command-line
// words without the leading dashes ("route /api/=http://127.0.0.1:9000"),
// '#' at the start of a line or after a blank begins a comment. origin names
// the text in messages (the file name). "config" lines are refused.
int config_apply_text(config_options_t *opts, const char *text, size_t len,
                             const char *origin, char *err, size_t err_cap);

// Parses a command line (argv[0] is skipped): the files of every --config
// are applied first, in order, then the other options in order. A
// single-valued option on the command line overrides the files' value; a
// repeatable one (listen, tls-cert, trust-forwarded) given there replaces
// the files' whole set of it, except --route, whose entries are added after
// the files'. --help and --version print to stdout and give
// CONFIG_ARGS_EXIT.
int config_parse_args(config_options_t *opts, int argc, char **argv, char *err, size_t err_cap);

// Parses one route text (the value of --route) into out, its header items
// into headers (out's counts say how many of each; header_first is 0).
int config_parse_route(const char *text, config_route_t *out, config_route_headers_t *headers,
                       char *err, size_t err_cap);

// The header items of route r in opts: kind 0 set_header=, 1 remove_header=,
// 2 answer_header=; *count gets how many.
const config_header_t *config_route_header_items(const config_options_t *opts,
                                                 const config_route_t *r, int kind, int *count);

// Puts a host name in the form routes keep it: lower case, no trailing dot.
// false when it is no host name ("*." may lead; no port).
bool config_host_name(const char *text, size_t len, char *out, size_t out_cap);

