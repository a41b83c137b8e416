// The options and their --help texts: see option_table.h.
#include "config/option_table.h"

#include <iterator>

#include "config/options.h"

// The order here is the order of --help. The second field does more than document: null makes a
// flag, while a text makes the command line take the next argument as the value when there is no
// '=', and is shown when that value is missing. Entries marked gateway-only are unknown names to
// the static server. An entry only makes a name known; its effect needs a branch in
// config_apply_option or what that calls. Lines after the first in a help text carry their own
// indentation to the column print_help uses. The entry for root has no text because print_help
// supplies one for each program.
const config_option_def_t kConfigOptions[] = {
    {"listen", "HOST:PORT[,tls|,h2c]", false,
     "listen on this address (repeatable; IPv6 as [ADDR]:PORT; port 0 picks a free port;\n"
     "                           ,tls serves HTTPS there (HTTP/2 by ALPN \"h2\" too), ,h2c takes\n"
     "                           cleartext HTTP/2 by prior knowledge beside HTTP/1.1; tarvel-gateway\n"
     "                           only)\n"
     "                           default " CONFIG_DEFAULT_LISTEN},
    {"root", "DIR", false, nullptr},
    {"route",
     "[HOST]PREFIX=URL[,weight=N][,pool=N][,check=PATH|grpc[:SERVICE]][,interval=MS][,timeout=MS][,OPTION]",
     true,
     "forward requests whose path begins with PREFIX to the backend URL (repeatable,\n"
     "                           in order; several entries with one prefix make one rule);\n"
     "                           URL http://, https:// or h2c://HOST:PORT (HTTP/2 by prior\n"
     "                           knowledge, as gRPC services speak it); proto=http1|h2|auto\n"
     "                           the backend's protocol: http1 the default, h2 HTTP/2 (on\n"
     "                           https \"h2\" required by ALPN), auto (https) what ALPN picks;\n"
     "                           h2_conns=N (1..16) the shared HTTP/2 connections per backend\n"
     "                           and worker its streams are spread over (default 1, another\n"
     "                           made when its streams are used up);\n"
     "                           a HOST in front (shop.example.com/api/, *.example.com/) takes\n"
     "                           only that host's requests (Host without its port; *. one or\n"
     "                           more labels): a host's routes are tried first, in their order,\n"
     "                           then the routes without a host; at most 1024 entries;\n"
     "                           weight default 1; pool= the backend's shared idle connections\n"
     "                           that any worker may take, default 4 (at most 16); check= turns\n"
     "                           active checks on (interval default 5000, timeout default 2000;\n"
     "                           check=grpc[:SERVICE] on an HTTP/2 backend: grpc.health.v1 Check,\n"
     "                           SERVING a success);\n"
     "                           without check=, a backend its requests took out gets one\n"
     "                           request again every retry_after= ms (default 10000);\n"
     "                           resolve= seconds between lookups of a backend's name (30);\n"
     "                           rule options (on any of its entries): host=client sends the\n"
     "                           client's Host instead of the backend's; encoded_slash=pass lets\n"
     "                           %2F, %5C and %00 in paths through (default: 400); strip=no\n"
     "                           keeps the prefix in the forwarded path; max_body=BYTES the\n"
     "                           rule's body limit; set_header=NAME:VALUE, remove_header=NAME,\n"
     "                           answer_header=NAME:VALUE (8 of each, no comma in values);\n"
     "                           redirect=CODE:URL answers 301/302/303/307/308 itself, $path and\n"
     "                           $query put into URL (the backend is then not contacted);\n"
     "                           upgrade=NAME[+NAME] the protocols an upgrade may switch to\n"
     "                           (default websocket; none: no upgrade; h2c never);\n"
     "                           underscores=pass lets header names with '_' through (default:\n"
     "                           dropped); compress=off|on|CODING[+CODING] (br, zstd, gzip) turns\n"
     "                           on-the-fly compression off or on for the rule, or names its\n"
     "                           codings (default: as --compress says);\n"
     "                           auth_basic=FILE asks for a user of an htpasswd file (bcrypt,\n"
     "                           SHA-crypt, yescrypt; read again on SIGHUP), auth_realm=TEXT,\n"
     "                           auth_pass=yes lets the Authorization line reach the backend;\n"
     "                           auth=URL asks that auth service first (2xx: on, 401/403/3xx:\n"
     "                           its answer to the client, else 503), auth_timeout=MS (5000),\n"
     "                           auth_copy=NAME|NAME its answer fields the backend gets,\n"
     "                           auth_cache=SECONDS reuses an allowing answer for the same\n"
     "                           auth_cache_key=NAME|NAME fields (default Cookie|Authorization;\n"
     "                           :method, :path, :host name the request's own);\n"
     "                           connect_timeout=MS, read_timeout=MS (the answer head,\n"
     "                           then between reads), send_timeout=MS in place of\n"
     "                           --connect-timeout and --io-timeout; deadline=MS for the whole\n"
     "                           request, every attempt together; retries=N (0..8) further\n"
     "                           attempts after the failures in retry_on=connect|timeout|502|\n"
     "                           503|504 (default connect|timeout); a POST or PATCH that went\n"
     "                           out is never sent again; fleet_rate=N/s or N/m with\n"
     "                           fleet_burst=N (default a second's worth) limits each client\n"
     "                           address across every gateway of --limit-store (429 with\n"
     "                           Retry-After beyond), or what\n"
     "                           fleet_key=header:NAME|cookie:NAME|route names;\n"
     "                           allow=CIDR|CIDR|@FILE,\n"
     "                           deny=CIDR|... the networks the rule takes or refuses (403);\n"
     "                           rate=N/s|N/m with burst=N and\n"
     "                           rate_key=header:NAME|cookie:NAME|route (default the client\n"
     "                           address) limits the rule's requests (429 with Retry-After;\n"
     "                           rate_delay=on: up to burst requests wait for their turn instead)"},
    {"workers", "N", false,
     "worker threads, each with its own epoll; pinned one per CPU when N\n"
     "                           is the number of CPUs allowed; default the processor count"},
    {"max-connections", "N", false, "open client connections at most; default 10000"},
    {"header-timeout", "MS", false, "time for a request head (and each body read); default 10000"},
    {"keepalive-timeout", "MS", false, "idle keep-alive connections are closed; default 60000"},
    {"max-body", "BYTES", false, "largest request body; default 8388608"},
    {"drain-timeout", "MS", false, "time for requests in progress at a stop; default 10000"},
    {"connect-timeout", "MS", true, "backend connect (and TLS handshake) time-out; default 5000"},
    {"io-timeout", "MS", true, "each read from or write to a backend or client; default 60000"},
    {"backend-keepalive", "N", true,
     "idle connections each worker keeps for itself per backend, plain or\n"
     "                           https (0..4096); what it cannot keep goes to the shared pool=;\n"
     "                           default 64"},
    {"max-header-size", "BYTES", false,
     "longest request head (4096..1048576; 100 header lines per 16384 bytes,\n"
     "                           431 beyond either); default 16384"},
    {"trust-forwarded", "CIDR[,CIDR...]", true,
     "peers in these networks may tell who the client is: their X-Forwarded-For\n"
     "                           chain is extended, their X-Forwarded-Proto/-Host kept (repeatable);\n"
     "                           default none: the gateway writes its own"},
    {"tunnel-idle-timeout", "MS", true,
     "an upgraded connection (WebSocket) with no bytes either way is closed;\n"
     "                           default 3600000"},
    {"tls-cert", "CERT.pem,KEY.pem", true,
     "certificate chain and key for the ,tls listeners (repeatable; RSA or ECDSA);\n"
     "                           the client's SNI picks the one whose names match, else the first;\n"
     "                           read again on SIGHUP"},
    {"tls-min", "1.2|1.3", true, "lowest TLS version taken; default 1.2"},
    {"tls-client-ca", "FILE", true,
     "require client certificates issued by these CAs; the verified subject goes to\n"
     "                           backends as X-Client-Cert-Subject; default off"},
    {"hsts", "SECONDS", true,
     "Strict-Transport-Security max-age on answers over TLS; default 0 (none)"},
    {"redirect-https", nullptr, true,
     "plain listeners answer 308 to the same URL over https; default off"},
    {"cors-origin", "ORIGIN", true, "Access-Control-Allow-Origin of file answers; default none"},
    {"status-path", "PATH", true, "path of the JSON status page; default off"},
    {"limit-store", "URL", true,
     "redis://HOST:PORT[/DB]: the rate limits of rules with fleet_rate= count\n"
     "                           there, for every gateway that uses the same store; one that is\n"
     "                           slow or down makes them fall back to local limits; default none\n"
     "                           (read at the start only)"},
    {"limit-store-timeout", "MS", true,
     "each request's wait for the store before its local limit decides; default 50"},
    {"pid-file", "PATH", false,
     "write the process id to PATH once the listeners are bound (replaced at once;\n"
     "                           removed at a clean exit); default none"},
    {"check", nullptr, true,
     "check every backend (address, connect, TLS and its certificate, check= probe),\n"
     "                           print a table and exit: 0 when all are usable, else 1"},
    {"reload", nullptr, true, "send SIGHUP to the running gateway named by --pid-file and exit"},
    {"admin-listen", "HOST:PORT", true,
     "admin listener (keep it on loopback): GET /status, /metrics (Prometheus),\n"
     "                           / (dashboard), POST /backends/RULE/INDEX/drain|undrain;\n"
     "                           only there; default off"},
    {"admin-token", "TOKEN", true,
     "the admin POST actions need Authorization: Bearer TOKEN; default none:\n"
     "                           they are taken from loopback peers only"},
    {"admin-token-file", "FILE", true, "the admin token from the first line of FILE"},
    {"no-h2", nullptr, true, "HTTP/1.1 only: no \"h2\" by ALPN, ,h2c listeners refused; default off"},
    {"h2-max-streams", "N", true,
     "concurrent HTTP/2 streams a connection may open (1..10000); default 100"},
    {"h2-max-header-list", "BYTES", true,
     "largest decoded HTTP/2 header list of a request (1024..16777216; a block\n"
     "                           decoding to 4 times more closes the connection); default 65536"},
    {"h2-stream-window", "BYTES", true,
     "HTTP/2 receive window of each stream (1024..2147483647); default 65535"},
    {"h2-conn-window", "BYTES", true,
     "HTTP/2 receive window of a connection (65535..2147483647); default 1048576"},
    {"allow", "[HOST=]CIDR|CIDR|@FILE", true,
     "only clients in these networks (IPv4, IPv6; @FILE: a file of them, one or\n"
     "                           more a line, '#' comments) are served, others get 403; HOST=:\n"
     "                           that host's requests only (repeatable, lists add up); the client\n"
     "                           is the peer, or from --trust-forwarded peers the last untrusted\n"
     "                           X-Forwarded-For (else Forwarded) address; the deny list is\n"
     "                           checked first, then the allow list, every host's lists first,\n"
     "                           then the host's, then the route's: a request must pass each"},
    {"deny", "[HOST=]CIDR|CIDR|@FILE", true,
     "clients in these networks get 403 (repeatable; HOST= as for --allow)"},
    {"rate", "[HOST=]N/s|N/m[,burst=N][,rate_key=KEY][,rate_delay=on]", true,
     "a token bucket per client address (or rate_key=header:NAME, cookie:NAME,\n"
     "                           route): N requests a second or minute, burst (default N) at once;\n"
     "                           beyond it 429 with Retry-After (rate_delay=on: a proxied request\n"
     "                           waits for its turn, up to burst of them at once); every host's,\n"
     "                           HOST='s and the route's rate= each apply; default none"},
    {"auth-basic", "[HOST=]FILE[,auth_realm=TEXT][,auth_pass=yes]", true,
     "every request of HOST (without HOST=: of every host), files and proxied\n"
     "                           alike, must bring Authorization: Basic with a user of the\n"
     "                           htpasswd FILE and its password, else 401 (as a route's\n"
     "                           auth_basic=; checked after the lists and rate limits, the host's\n"
     "                           before a route's own); the Authorization line reaches backends\n"
     "                           only with auth_pass=yes; default none"},
    {"auth", "[HOST=]URL[,auth_timeout=MS][,auth_copy=NAME|NAME][,auth_cache=S]", true,
     "every request of HOST (without HOST=: of every host), files and proxied\n"
     "                           alike, goes on only when the auth service at URL answers 2xx\n"
     "                           (as a route's auth=: its 401, 403 and 3xx go to the client,\n"
     "                           anything else is 503; auth_copy= fields of its answer go to the\n"
     "                           backend, auth_cache_key=NAME|NAME keys auth_cache=); after\n"
     "                           --auth-basic; default none"},
    {"rate-keys", "N", true,
     "keys the rate-limit table holds (16 bytes each; the least recently used of\n"
     "                           a full set makes room); default 65536"},
    {"max-connections-per-client", "N", true,
     "new connections from an address that has N open are closed at once (a log\n"
     "                           line a second at most per address); default 0 (no limit)"},
    {"request-id", nullptr, true,
     "each request gets an id (32 hex digits; a trusted peer's sane X-Request-ID\n"
     "                           stands): sent to backends as X-Request-ID, in access lines and in\n"
     "                           the log lines about the request; default off"},
    {"request-id-answer", nullptr, true,
     "with --request-id: answers carry X-Request-ID too; default off"},
    {"compress", "on|off", true,
     "compress proxied answers on the fly (gzip, br, zstd by the client's\n"
     "                           Accept-Encoding) on every route without compress=off; default off"},
    {"compress-level", "CODING=N[,CODING=N]", true,
     "levels: gzip 1..9, br 0..9, zstd 1..19; default gzip=5,br=4,zstd=3"},
    {"compress-types", "TYPE/SUB[,TYPE/*]", true,
     "media types compressed beyond text/*, JSON, JavaScript, XML, SVG and wasm\n"
     "                           (at most 16); default none"},
    {"compress-min-length", "BYTES", true,
     "answers of a known length below this stay as they are; default 1024"},
    {"compress-prefer", "CODING[,CODING]", true,
     "the order among codings a client accepts equally; default br,zstd,gzip"},
    {"compress-cache", "BYTES", true,
     "bound of the compressed forms of files kept in memory (with --compress on,\n"
     "                           files are compressed once and their forms kept); default 67108864"},
    {"acme-email", "ADDRESS", true,
     "get certificates for the ,tls listeners from an ACME CA (see --acme-challenge)\n"
     "                           for the hosts of routes and --root HOST=, with this contact;\n"
     "                           agrees to the CA's terms; default off"},
    {"acme-ca", "URL", true,
     "the ACME CA's directory; default Let's Encrypt's production one (staging:\n"
     "                           https://acme-staging-v02.api.letsencrypt.org/directory)"},
    {"acme-ca-root", "FILE", true, "PEM file trusted for the CA's HTTPS; default the system's"},
    {"acme-dir", "DIR", true,
     "where ACME keys and certificates are kept; default\n"
     "                           /var/lib/tarvel/acme"},
    {"acme-domain", "NAME", true, "one more name to get a certificate for (repeatable)"},
    {"acme-challenge", "http-01|tls-alpn-01|auto", true,
     "how names are proven to the CA: http-01 on the plain listeners, tls-alpn-01\n"
     "                           on the ,tls listeners; default auto (http-01 where a plain\n"
     "                           listener is and the CA offers it, else tls-alpn-01)"},
    {"acme-eab-kid", "KID", true,
     "the key id of an external account binding, for a CA that asks for one"},
    {"acme-eab-hmac-key", "FILE|env:NAME", true,
     "where the binding's MAC key (base64url, as the CA gave it) is read from: a\n"
     "                           file, or the environment variable NAME; never logged"},
    {"log-level", "error|warn|info|debug", false, "least severe level logged; default info"},
    {"no-access-log", nullptr, false, "turn the access log off (default on)"},
    {"access-log", "PATH|-", false,
     "write access lines to PATH (appended; reopened on SIGHUP and SIGUSR1),\n"
     "                           - for standard output; default standard error"},
    {"access-log-format", "combined|json|tarvel", false,
     "combined (Apache's Combined Log Format), json (one object a line) or\n"
     "                           tarvel (the \"access ...\" log line); default combined"},
    {"error-log", "PATH", false,
     "write log lines to PATH (appended; reopened on SIGHUP and SIGUSR1);\n"
     "                           default standard error"},
    {"config", "FILE", false,
     "read options from FILE, one per line without the dashes ('#' comments);\n"
     "                           command-line options are applied after the file's"},
    {"help", nullptr, false, "print this help and exit"},
    {"version", nullptr, false, "print the version and exit"},
};

// Counted from the initializer, so adding an entry needs no change here. It has to stand beside
// the array: the header declares kConfigOptions without a bound, and other files cannot take its
// size. A namespace-scope const is private to its file unless declared extern before, so the
// include of the header is what makes both names linkable. Readers pair the two into a span.
const size_t kConfigOptionCount = std::size(kConfigOptions);
