// The admin listener's handler: see admin.h.
#include "gateway/admin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <strings.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "base/log.h"
#include "gateway/policy_handler.h"
#include "http/answer.h"
#include "http/syntax.h"

namespace {

// The dashboard: the status JSON rendered as tables, fetched again every
// two seconds; everything inline, nothing fetched from elsewhere. The page's
// first figures come with it (STATUS_JSON), so it shows them at once.
constexpr std::string_view kPageHead = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>tarvel-gateway admin</title>
<style>
body{font:14px/1.4 system-ui,sans-serif;margin:0;background:#f4f5f7;color:#1d2330}
header{background:#1d2330;color:#fff;padding:12px 20px;display:flex;gap:24px;align-items:baseline;flex-wrap:wrap}
header h1{font-size:18px;margin:0}
#summary,#updated{color:#c8cdd8}
main{padding:8px 20px}
section{background:#fff;border-radius:6px;box-shadow:0 1px 2px rgba(0,0,0,.12);margin:12px 0;padding:8px 14px}
h2{font-size:16px;margin:6px 0;font-family:ui-monospace,monospace}
h2.host{font-size:18px;margin:18px 0 4px;font-family:inherit;border-bottom:1px solid #ccc}
.meta{color:#5b6475;margin:0 0 8px}
table{border-collapse:collapse;width:100%}
th,td{text-align:left;padding:4px 8px;border-bottom:1px solid #e3e6eb;vertical-align:top}
th{font-weight:600;color:#5b6475;font-size:12px;text-transform:uppercase}
.addr{font-family:ui-monospace,monospace}
.badge{display:inline-block;padding:1px 8px;border-radius:10px;font-size:12px;font-weight:600}
.ok{background:#d9f2e1;color:#176b34}.bad{background:#fbdada;color:#9b1c1c}
.drained{background:#fff0c2;color:#7a5a00}
tr.tr td{border-bottom:2px solid #e3e6eb;color:#5b6475;font-size:12px}
tr.tr ul{margin:0;padding-left:18px}
time{font-family:ui-monospace,monospace}
button{font:inherit;padding:2px 10px;cursor:pointer}
.token{padding:0 20px;color:#5b6475}
#error{color:#9b1c1c;padding:0 20px}
</style></head><body>
<header><h1>tarvel-gateway</h1><span id="summary"></span><span id="updated"></span></header>
<p id="error"></p>
<main id="rules"></main>
<p class="token"><label>Admin token <input id="token" type="password" autocomplete="off"></label>
(sent with drain and undrain when given)</p>
<script>
const initial = )HTML";

// Opens with the ';' that ends the "const initial = " statement kPageHead leaves unfinished, so
// exactly one JSON value has to stand between the two halves. render() builds the whole table area
// as one string for innerHTML, which is why texts such as hosts, paths, causes and error messages
// go through esc(). The data-r and data-b of a button are positions in the status JSON's rules and
// backends, and the click handler puts them into the POST path: the numbering there and in
// gateway_routes_at has to agree.
constexpr std::string_view kPageTail = R"HTML(;
function esc(s) {
  return String(s).replace(/[&<>"']/g, c => ({'&':'&amp;','<':'&lt;','>':'&gt;','"':'&quot;',"'":'&#39;'}[c]));
}
function addr(b) { return b.host + ':' + b.port + (b.path || ''); }
function check(c) {
  if (c.runs) return 'GET ' + esc(c.path) + ' over ' + esc(c.over) + ' every ' + c.interval_ms + ' ms';
  return c.enabled ? '<span class="badge bad">configured, not running</span>' : 'no checks';
}
function render(s) {
  document.getElementById('summary').textContent = s.program + ' ' + s.version + ' \u00b7 up ' +
    s.uptime_s + ' s \u00b7 ' + s.connections + ' connections \u00b7 ' + s.requests + ' requests';
  let h = s.rules.length ? '' : '<section><p>No routes configured.</p></section>';
  let host;
  s.rules.forEach((r, ri) => {
    if (ri === 0 || r.host !== host) {
      host = r.host;
      h += '<h2 class="host">' + (host === null ? 'every host' : esc(host)) + '</h2>';
    }
    h += '<section><h2>' + esc((r.host || '') + r.prefix) + '</h2><p class="meta">rule ' + ri + ' \u00b7 failed requests ' +
      r.failed_requests + ' \u00b7 ' + (r.backends.some(b => b.check.runs) ?
      'checks every ' + r.check_interval_ms + ' ms' : 'no checks') + '</p>' +
      '<table><thead><tr><th>#</th><th>backend</th><th>weight</th><th>health</th><th>drained</th>' +
      '<th>served</th><th>failures / successes</th><th>pool idle / busy</th><th>check</th><th></th></tr></thead><tbody>';
    r.backends.forEach((b, bi) => {
      const act = b.drained ? 'undrain' : 'drain';
      h += '<tr><td>' + bi + '</td><td class="addr">' + esc(addr(b)) + '</td><td>' + b.weight + '</td>' +
        '<td><span class="badge ' + (b.healthy ? 'ok">healthy' : 'bad">unhealthy') + '</span></td>' +
        '<td>' + (b.drained ? '<span class="badge drained">drained</span>' : 'no') + '</td>' +
        '<td>' + b.served + '</td><td>' + b.consecutive_failures + ' / ' + b.consecutive_successes + '</td>' +
        '<td>' + b.pool_idle + ' / ' + b.pool_in_use + '</td>' +
        '<td>' + check(b.check) + '</td>' +
        '<td><button data-r="' + ri + '" data-b="' + bi + '" data-a="' + act + '">' + act + '</button></td></tr>';
      const t = (b.transitions || []).slice().reverse();
      h += '<tr class="tr"><td></td><td colspan="9">' + (t.length ? '<ul>' + t.map(x =>
        '<li><time>' + esc(x.time) + '</time> ' + esc(x.from) + ' \u2192 ' + esc(x.to) + ': ' + esc(x.cause) + '</li>').join('') +
        '</ul>' : 'no transitions yet') + '</td></tr>';
    });
    h += '</tbody></table></section>';
  });
  if (s.certificates) {
    const t = x => x ? '<time>' + new Date(x * 1000).toISOString().replace('.000', '') + '</time>' : '\u2013';
    h += '<h2 class="host">certificates</h2><section><table><thead><tr><th>name</th><th>issuer</th>' +
      '<th>valid until</th><th>last renewal</th><th>next renewal</th><th>failures</th>' +
      '<th>next attempt</th><th>last error</th></tr></thead><tbody>';
    s.certificates.forEach(c => {
      h += '<tr><td class="addr">' + esc(c.name) + '</td><td>' + (c.issuer ? esc(c.issuer) : '\u2013') +
        '</td><td>' + t(c.not_after) + '</td><td>' + t(c.last_renewal) + '</td><td>' + t(c.next_renewal) +
        '</td><td>' + (c.failures ? '<span class="badge bad">' + c.failures + '</span>' : '0') +
        '</td><td>' + t(c.next_attempt) + '</td><td>' + (c.last_error ? esc(c.last_error) : '') + '</td></tr>';
    });
    h += '</tbody></table></section>';
  }
  document.getElementById('rules').innerHTML = h;
}
async function refresh() {
  const err = document.getElementById('error');
  try {
    const r = await fetch('/status', {cache: 'no-store'});
    if (!r.ok) throw new Error('status ' + r.status);
    render(await r.json());
    err.textContent = '';
    document.getElementById('updated').textContent = 'updated ' + new Date().toLocaleTimeString();
  } catch (e) {
    err.textContent = 'cannot reach the gateway: ' + e.message;
  }
}
document.addEventListener('click', async e => {
  const b = e.target.closest('button[data-a]');
  if (!b) return;
  const headers = {'X-Tarvel-Admin': '1'};
  const tok = document.getElementById('token').value;
  if (tok) headers['Authorization'] = 'Bearer ' + tok;
  try {
    const r = await fetch('/backends/' + b.dataset.r + '/' + b.dataset.b + '/' + b.dataset.a,
                          {method: 'POST', headers});
    if (!r.ok) document.getElementById('error').textContent = b.dataset.a + ': ' + (await r.text());
  } catch (e) {
    document.getElementById('error').textContent = b.dataset.a + ': ' + e.message;
  }
  refresh();
});
render(initial);
setInterval(refresh, 2000);
</script></body></html>
)HTML";

// The parts of a request path: "/backends/1/0/drain" gives rule 1, backend
// 0 and the action. false when it is no such path.
bool backend_action(std::string_view path, long *rule, long *backend, bool *drain) {
    constexpr std::string_view kPrefix = "/backends/";
    if (!path.starts_with(kPrefix)) return false;
    path.remove_prefix(kPrefix.size());
    long nums[2];
    // Two rounds, rule then backend. For "1/0/drain" the first leaves "0/drain" and the second
    // "drain", with nums holding 1 and 0.
    for (long &n : nums) {
        size_t i = 0;
        n = 0;
        // At most four digits are taken, so n stays within 9999 and cannot overflow. In
        // "12345/0/drain" the fifth digit stands where the slash must be and the path is turned
        // down.
        while (i < path.size() && path[i] >= '0' && path[i] <= '9' && i < 4)
            n = n * 10 + (path[i++] - '0');
        // Refuses an empty number, a number that ends the path, and one followed by anything but a
        // slash. A minus sign counts as an empty number, so the indexes handed out are not
        // negative; drain_action relies on that.
        if (i == 0 || i >= path.size() || path[i] != '/') return false;
        path.remove_prefix(i + 1);
    }
    // The rest must be the action word exactly: "drain/" or "drainx" is no action. The outputs are
    // written after this test, so a refused path leaves the caller's values alone.
    if (path != "drain" && path != "undrain") return false;
    *rule = nums[0];
    *backend = nums[1];
    *drain = path == "drain";
    return true;
}

// Whether the peer is this machine. A null address counts as not local, so a request without a
// known peer gets no loopback rights in drain_action.
bool loopback(const sockaddr *sa) {
    if (!sa) return false;
    if (sa->sa_family == AF_INET) {
        const uint32_t a = ntohl(reinterpret_cast<const sockaddr_in *>(sa)->sin_addr.s_addr);
        return (a >> 24) == 127;
    }
    if (sa->sa_family == AF_INET6) {
        const in6_addr &a = reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
        // An IPv6 listener may report an IPv4 peer as ::ffff:127.0.0.1. The IPv4 address sits in
        // bytes 12 to 15 there, so byte 12 is its first octet.
        return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
    }
    return false;
}

// Whether the presented token is the configured one. Both are copied into
// blocks of one fixed size and compared whole with CRYPTO_memcmp, so the time
// taken says nothing about where they differ, nor how long the token is.
bool same_secret(std::string_view presented, std::string_view token) {
    constexpr size_t kBlock = 256;
    // Both blocks start as zeros, so the bytes behind a short token compare equal and the
    // comparison covers kBlock bytes whatever the lengths.
    unsigned char a[kBlock] = {}, b[kBlock] = {};
    // The longest token that can match is 255 bytes. A longer one is cut when copied, and this
    // flag keeps the equal cut parts from counting as a match.
    const bool fits = presented.size() < kBlock && token.size() < kBlock;
    // The empty case is kept away from memcpy, since an empty view may carry a null pointer, which
    // memcpy does not allow even for zero bytes.
    if (!presented.empty())
        std::memcpy(a, presented.data(), presented.size() < kBlock ? presented.size() : kBlock);
    if (!token.empty()) std::memcpy(b, token.data(), token.size() < kBlock ? token.size() : kBlock);
    // Needed beside the block comparison: "abc" and "abc" followed by a zero byte fill their
    // blocks alike because of the padding. Two empty strings do match, so the caller has to make
    // sure first that a token is configured.
    const bool same_length = presented.size() == token.size();
    const bool same = CRYPTO_memcmp(a, b, kBlock) == 0;
    // Plain & instead of &&, so that no part is skipped depending on an earlier one.
    return fits & same_length & same;
}

// The address a request came in on, as the client connected to it.
struct Local {
    sockaddr_storage addr{};
    uint16_t port = 0;
    // Stays false when getsockname fails or the socket is neither IPv4 nor IPv6; names_listener
    // then accepts no name at all.
    bool known = false;
};

// Asks the socket for its own address rather than using the configured one: a listener bound to a
// wildcard address has a different local address for each way a client reaches it. The port is
// turned into host order here, ready to compare with a parsed number.
Local local_of(int fd) {
    Local l;
    socklen_t len = sizeof l.addr;
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&l.addr), &len) != 0) return l;
    if (l.addr.ss_family == AF_INET) {
        l.port = ntohs(reinterpret_cast<const sockaddr_in *>(&l.addr)->sin_port);
        l.known = true;
    } else if (l.addr.ss_family == AF_INET6) {
        l.port = ntohs(reinterpret_cast<const sockaddr_in6 *>(&l.addr)->sin6_port);
        l.known = true;
    }
    return l;
}

// Whether the IPv4 address a (network order) is the local one, also when the
// listener is an IPv6 one that took the connection as a mapped address.
bool local_is_v4(const Local &l, const in_addr &a) {
    // Expects a known address: whatever is not AF_INET is read as IPv6 below. names_listener sees
    // to that by returning early when l.known is false.
    if (l.addr.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in *>(&l.addr)->sin_addr.s_addr == a.s_addr;
    const in6_addr &m = reinterpret_cast<const sockaddr_in6 *>(&l.addr)->sin6_addr;
    // Both sides are in network order, so the last four bytes of the mapped address can be
    // compared with s_addr as they are.
    return IN6_IS_ADDR_V4MAPPED(&m) && std::memcmp(m.s6_addr + 12, &a.s_addr, 4) == 0;
}

bool local_is_v6(const Local &l, const in6_addr &a) {
    // A connection that came in over an IPv4 socket matches no IPv6 literal.
    if (l.addr.ss_family != AF_INET6) return false;
    return std::memcmp(&reinterpret_cast<const sockaddr_in6 *>(&l.addr)->sin6_addr, &a, sizeof a) ==
           0;
}

// The host part of the --admin-listen text when it is a name (not an
// address, which the connection's own address stands for).
std::string_view listen_name(const char *listen) {
    if (!listen || !*listen || listen[0] == '[') return {};
    std::string_view l(listen);
    // Cuts at the last colon; a text without one is kept whole, as rfind then gives npos.
    l = l.substr(0, l.rfind(':'));
    char buf[256];
    if (l.empty() || l.size() >= sizeof buf) return {};
    // inet_pton wants a terminated string, and the view ends at the colon, not at a zero byte.
    std::memcpy(buf, l.data(), l.size());
    buf[l.size()] = '\0';
    in_addr a4;
    if (inet_pton(AF_INET, buf, &a4) == 1) return {};
    return l;
}

// Whether an authority (a Host value, or an Origin's part after "http://")
// names this listener: its address as the connection reached it ("IP",
// "IP:PORT", "[IPv6]:PORT"), localhost, or the name it was configured with.
// A port, when given, must be the listener's; without one, no_port_means
// is the port it stands for (0: any, as for a Host line).
bool names_listener(std::string_view auth, const Local &l, std::string_view name,
                    uint16_t no_port_means) {
    // A request without a Host line arrives here with an empty authority and is refused.
    if (auth.empty() || !l.known) return false;
    std::string_view host = auth, port;
    if (auth[0] == '[') {
        // The bracketed form: "[::1]:9000" gives host "::1" and port "9000", and "[::1]" gives no
        // port. "[::1]9000" and "[::1]:" are turned down.
        const size_t end = auth.find(']');
        if (end == std::string_view::npos) return false;
        host = auth.substr(1, end - 1);
        std::string_view rest = auth.substr(end + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return false;
            port = rest.substr(1);
            if (port.empty()) return false;
        }
    } else if (const size_t colon = auth.find(':'); colon != std::string_view::npos) {
        // Splits at the first colon, so an IPv6 address without brackets fails: "fe80::1" gives
        // the port ":1", which the digit test below refuses.
        host = auth.substr(0, colon);
        port = auth.substr(colon + 1);
        if (port.empty()) return false;
    }
    if (!port.empty()) {
        unsigned long p = 0;
        // Five digits at most keep p within 99999, so it cannot overflow. A value above 65535
        // passes the digit test but equals no 16-bit port.
        if (port.size() > 5) return false;
        for (char c : port) {
            if (c < '0' || c > '9') return false;
            p = p * 10 + static_cast<unsigned long>(c - '0');
        }
        if (p != l.port) return false;
    } else if (no_port_means != 0 && no_port_means != l.port) {
        return false;
    }
    // Such a host does not fit buf and is too long for an address literal, so the configured name
    // is all it could match. The empty name is excluded, or an empty host would equal a listener
    // that has no name.
    if (host.empty() || host.size() >= 64) return http_iequals(host, name) && !name.empty();
    if (http_iequals(host, "localhost")) return true;
    char buf[64];
    std::memcpy(buf, host.data(), host.size());
    buf[host.size()] = '\0';
    // Brackets commit the text to IPv6: an IPv4 address or a configured name inside them is not
    // accepted.
    if (auth[0] == '[') {
        in6_addr a6;
        return inet_pton(AF_INET6, buf, &a6) == 1 && local_is_v6(l, a6);
    }
    in_addr a4;
    // An IPv4 literal is settled by the connection's address alone; anything inet_pton does not
    // read as one falls through to the configured name.
    if (inet_pton(AF_INET, buf, &a4) == 1) return local_is_v4(l, a4);
    return !name.empty() && http_iequals(host, name);
}

// What a request's header lines say about where it came from.
struct Provenance {
    bool browser = false;           // a browser's lines, or a body type a form can send
    bool own_proof = false;         // the dashboard's own X-Tarvel-Admin line
    const char *refused = nullptr;  // why it came from another site, or null
    // The trimmed Origin value, kept for the log line in drain_action. It points into the
    // request's headers and is empty when there was no such line.
    std::string_view origin;
};

bool form_type(std::string_view v) {
    // Parameters are cut off before comparing: "text/plain; charset=utf-8" becomes "text/plain".
    // Without a semicolon find gives npos and the value stays whole.
    v = http_trim_blanks(v.substr(0, v.find(';')));
    return http_iequals(v, "application/x-www-form-urlencoded") ||
           http_iequals(v, "multipart/form-data") || http_iequals(v, "text/plain");
}

// A browser names the page a request comes from in Origin and says how the
// two sites relate in Sec-Fetch-Site; neither can be set by the page. Any
// line of these that shows another site refuses the request.
Provenance provenance(const http_request_t *req, const Local &l, std::string_view name) {
    // One pass over all lines, and nothing clears a refusal once it is set: a matching Origin does
    // not make up for a bad Sec-Fetch-Site, nor the other way round.
    Provenance p;
    for (int i = 0; i < req->num_headers && i < HTTP_MAX_HEADERS; i++) {
        const char *n = req->headers[i].name;
        const std::string_view v = http_trim_blanks(req->headers[i].value);
        // An exact comparison against lower-case text, here and below, so it counts on the parser
        // having stored header names in lower case.
        if (std::strcmp(n, "origin") == 0) {
            p.browser = true;
            p.origin = v;
            constexpr std::string_view kHttp = "http://";
            if (v.size() <= kHttp.size() || !http_iequals(v.substr(0, kHttp.size()), kHttp) ||
                !names_listener(v.substr(kHttp.size()), l, name, 80))
                p.refused = "another origin";
        } else if (std::strcmp(n, "sec-fetch-site") == 0) {
            p.browser = true;
            // "same-origin" is the dashboard itself and "none" is a request the user started, such
            // as a typed address. "same-site" is refused along with "cross-site", since another
            // host of the same domain is not this listener.
            if (!http_iequals(v, "same-origin") && !http_iequals(v, "none"))
                p.refused = "another site";
        } else if (std::strncmp(n, "sec-fetch-", 10) == 0) {
            // The other Sec-Fetch lines say nothing about the site but do show a browser. This
            // prefix test has to come after the one for sec-fetch-site, which it would otherwise
            // swallow.
            p.browser = true;
        } else if (std::strcmp(n, "content-type") == 0) {
            if (form_type(v)) p.browser = true;
        } else if (std::strcmp(n, "x-tarvel-admin") == 0) {
            // Any value other than blanks will do. The proof lies in the line being there at all,
            // as a form cannot add header lines.
            if (!v.empty()) p.own_proof = true;
        }
    }
    return p;
}

// The token of "Authorization: Bearer TOKEN", or empty.
std::string_view bearer(const http_request_t *req) {
    // The first Authorization line decides; one of another scheme gives an empty token.
    // drain_action needs no case for that, as an empty token differs in length from a configured
    // one.
    for (int i = 0; i < req->num_headers && i < HTTP_MAX_HEADERS; i++) {
        if (std::strcmp(req->headers[i].name, "authorization") != 0) continue;
        std::string_view v = req->headers[i].value;
        // The size is tested first, so strncasecmp does not read past the end of a short value.
        // The scheme is matched in any case, as HTTP has it.
        if (v.size() < 7 || strncasecmp(v.data(), "bearer ", 7) != 0) return {};
        v.remove_prefix(7);
        return http_trim_blanks(v);
    }
    return {};
}

int answer(const engine_call_t *call, const engine_request_t *r, engine_answer_t *a, int status,
           const char *type, const std::string &body, std::string_view extra) {
    // The head is written into the worker's scratch buffer, but the body is handed over by
    // pointer: the string passed in has to live on after the return, which is why callers use the
    // State buffers and no local string. Each line in extra must end in CRLF.
    http_response_t resp{};
    resp.status_code = status;
    resp.status_text = http_reason(status);
    resp.content_type = type;
    resp.content_length = static_cast<int64_t>(body.size());
    resp.keep_alive = r->keep;
    std::string lines = "Cache-Control: no-store\r\n";
    lines += extra;
    const int n = http_answer_head(call->scratch, call->scratch_cap, resp, lines);
    // The head did not fit the scratch buffer. The short 500 goes out instead, and the connection
    // is not kept.
    if (n < 0) return engine_answer_simple(call, a, 500, false, r->head_only);
    a->status = status;
    a->keep = r->keep;
    a->head = call->scratch;
    a->head_len = static_cast<size_t>(n);
    // For HEAD the Content-Length above still gives the size a GET would have; just the bytes are
    // left out.
    if (!r->head_only) {
        a->body = body.data();
        a->body_len = body.size();
    }
    return 1;
}

// The page's JSON inside a script element: "</" cannot end it early.
void embed_json(std::string &out, const std::string &json) {
    for (size_t i = 0; i < json.size(); i++) {
        // Inside a JSON string "\/" is another spelling of "/", so the script reads the value
        // unchanged. A '<' can stand nowhere in JSON but in strings, so no other syntax is
        // touched.
        if (json[i] == '<' && i + 1 < json.size() && json[i + 1] == '/') {
            out += "<\\/";
            // Steps over the slash, which has been written with the escape.
            i++;
        } else {
            out += json[i];
        }
    }
}

// One per worker, made by admin_worker_start and freed by admin_worker_stop, so no lock is needed.
// The body must stay as it is after admin_handle returns, because the answer points into it.
struct State {
    std::string body;
    std::string json;
};

// A refusal with its reason in the body, for the dashboard to show.
int refuse(const engine_call_t *call, const engine_request_t *r, engine_answer_t *a, int status,
           const char *why, std::string_view extra) {
    State &st = *static_cast<State *>(call->state);
    // Gives, for example, "403 Forbidden: cross-site request", which the dashboard shows in its
    // error line behind the action's name.
    st.body = std::to_string(status) + " " + http_reason(status) + ": " + why + "\n";
    return answer(call, r, a, status, "text/plain; charset=utf-8", st.body, extra);
}

int drain_action(const engine_call_t *call, const engine_request_t *r, engine_answer_t *a,
                 const gateway_admin_t &ad, const Local &local, long ri, long bi, bool drain) {
    // The checks run from the request's form to its rights and then to its target: method, origin,
    // token or peer, and last the indexes. A caller without the right thus gets 401 or 403 whether
    // or not the rule exists.
    const bool keep = r->keep, head_only = r->head_only;
    if (r->req->method != HTTP_POST)
        return engine_answer_simple(call, a, 405, keep, head_only, "Allow: POST\r\n");
    // A page on another site can make the operator's browser post a form
    // here; what the browser adds to such a request shows it, and the
    // dashboard's own posts carry a line no form can.
    const Provenance p = provenance(r->req, local, listen_name(ad.listen));
    // Comes before the token test, so a request from another site is refused even when it carries
    // the right token.
    if (p.refused) {
        // The client chooses the length of this value; the log gets 200 bytes of it at most.
        const std::string_view o = p.origin.empty() ? "none" : p.origin.substr(0, 200);
        log_warn("admin: refused %s from %s (Origin %.*s)", r->req->path, p.refused,
                 static_cast<int>(o.size()), o.data());
        return refuse(call, r, a, 403, "cross-site request", {});
    }
    if (ad.token && *ad.token) {
        // With a token configured it alone decides from here on: loopback peers must send it too,
        // and the X-Tarvel-Admin line is not asked for.
        if (!same_secret(bearer(r->req), ad.token))
            return engine_answer_simple(call, a, 401, keep, head_only,
                                        "WWW-Authenticate: Bearer\r\n");
    } else if (!loopback(r->client_addr)) {
        return engine_answer_simple(call, a, 403, keep, head_only);
    } else if (p.browser && !p.own_proof) {
        return refuse(call, r, a, 403, "a browser's request needs X-Tarvel-Admin: 1", {});
    }
    const gateway_proxy_t *gp = ad.status->proxy;
    // With no proxy or no routes the route gets a null table, and the test below answers 404 just
    // as for a rule number out of range.
    const gateway_route_t route = gp && gp->routes
                                      ? gateway_routes_at(gp->routes, static_cast<int>(ri))
                                      : gateway_route_t{nullptr, 0};
    // An upper bound is enough, as backend_action reads digits and yields no negative number. The
    // table must be tested first, since the backend count is read through it.
    if (!route.table || bi >= static_cast<long>(route.table->config.rules[route.rule].backend_count))
        return engine_answer_simple(call, a, 404, keep, head_only);
    proxy_rule_t &rule = route.table->config.rules[route.rule];
    proxy_backend_t *b = &rule.backends[bi];
    // The flag is changed in the live table, not in a copy, so it concerns every worker that uses
    // this table. A failure answers 500 and ends the connection.
    if (!proxy_set_drained(b, drain)) return engine_answer_simple(call, a, 500, false, head_only);
    log_info("admin: %s %s:%d (%s%s)", drain ? "drained" : "undrained", b->host, b->port,
             route.table->host, rule.prefix);
    State &st = *static_cast<State *>(call->state);
    char num[128];
    // Repeats the numbers of the request: POST /backends/1/0/drain gives
    // {"rule":1,"backend":0,"drained":true}. With indexes of at most four digits the line fits num
    // easily.
    std::snprintf(num, sizeof num, "{\"rule\":%ld,\"backend\":%ld,\"drained\":%s}\n", ri, bi,
                  drain ? "true" : "false");
    st.body = num;
    return answer(call, r, a, 200, "application/json", st.body, {});
}

int admin_handle(const engine_call_t *call, const engine_request_t *r, engine_answer_t *a) {
    const gateway_admin_t &ad = *static_cast<const gateway_admin_t *>(call->ctx);
    // Returning 0 means "not mine" and leaves the request to the engine; every other way out of
    // this function has filled in the answer.
    if (r->listener != ad.listener) return 0;
    // The state is null when admin_worker_start could not allocate it. Everything below writes
    // into it, so this has to come first.
    if (!call->state) return engine_answer_simple(call, a, 500, false, r->head_only);
    // A page whose name its owner points at this address (DNS rebinding)
    // reads what it fetches as its own: only a Host that names this
    // listener is served.
    const Local local = local_of(r->client_fd);
    // Done before the path is looked at, so an unknown path with a foreign Host gets 421 too, not
    // the engine's 404.
    if (!names_listener(r->info ? r->info->host : std::string_view{}, local, listen_name(ad.listen),
                        0))
        return refuse(call, r, a, 421, "the Host does not name this listener", {});
    std::string_view path = r->req->path;
    // Drops the query: "/status?x=1" is served as "/status".
    path = path.substr(0, path.find('?'));
    long ri = 0, bi = 0;
    bool drain = false;
    const bool action = backend_action(path, &ri, &bi, &drain);
    const bool page = path == "/" || path == "/status" || path == "/metrics";
    if (!action && !page) return 0;
    if (action) return drain_action(call, r, a, ad, local, ri, bi, drain);
    // The method is tested after the path, so a POST to an unknown path is left to the engine and
    // does not get a 405 here.
    if (r->req->method != HTTP_GET && r->req->method != HTTP_HEAD)
        return engine_answer_simple(call, a, 405, r->keep, r->head_only, "Allow: GET, HEAD\r\n");
    State &st = *static_cast<State *>(call->state);
    if (path == "/metrics") {
        gateway_metrics_text(st.body, ad.metrics,
                             ad.status->proxy ? ad.status->proxy->routes : nullptr);
        gateway_policy_metrics(st.body, ad.status->policy);
        return answer(call, r, a, 200, "text/plain; version=0.0.4; charset=utf-8", st.body, {});
    }
    if (path == "/status") {
        gateway_status_json(st.body, ad.status, true);
        return answer(call, r, a, 200, "application/json", st.body, {});
    }
    // The JSON gets a buffer of its own because embed_json reads it while it writes to body.
    gateway_status_json(st.json, ad.status, true);
    st.body.assign(kPageHead);
    embed_json(st.body, st.json);
    st.body += kPageTail;
    // The page's script and styles are inline, hence the two 'unsafe-inline' entries; connect-src
    // 'self' is what lets refresh() and the drain buttons reach this listener. A fetch from any
    // other host added to the page would be blocked. frame-ancestors keeps other pages from
    // framing it and steering clicks onto its buttons.
    return answer(call, r, a, 200, "text/html; charset=utf-8", st.body,
                  "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; "
                  "style-src 'unsafe-inline'; connect-src 'self'; frame-ancestors 'none'\r\n");
}

void *admin_worker_start(void *) {
    // The non-throwing form: a failed allocation gives this worker a null state, which
    // admin_handle answers with 500.
    return new (std::nothrow) State;
}

void admin_worker_stop(void *, void *state) {
    delete static_cast<State *>(state);
}

}  // namespace

engine_handler_t gateway_admin_handler(gateway_admin_t *admin) {
    engine_handler_t h{};
    h.name = "admin";
    h.ctx = admin;
    h.worker_start = admin_worker_start;
    h.worker_stop = admin_worker_stop;
    h.handle = admin_handle;
    return h;
}

bool gateway_admin_read_token(const char *path, char *out, size_t cap, char *err, size_t err_cap) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::snprintf(err, err_cap, "cannot read %s: %s", path, std::strerror(errno));
        return false;
    }
    char buf[1024];
    ssize_t n;
    do {
        // A single read of at most 1023 bytes; whatever follows in the file is not looked at. A
        // read broken off by a signal is repeated.
        n = ::read(fd, buf, sizeof buf - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n < 0) {
        std::snprintf(err, err_cap, "cannot read %s: %s", path, std::strerror(errno));
        return false;
    }
    std::string_view t(buf, static_cast<size_t>(n));
    // Keeps the first line, or everything when there is no newline, and then drops the carriage
    // return of a file with CRLF line ends.
    t = t.substr(0, t.find('\n'));
    if (!t.empty() && t.back() == '\r') t.remove_suffix(1);
    t = http_trim_blanks(t);
    // The size must stay below cap to leave room for the terminator. same_secret matches tokens of
    // up to 255 bytes, so a cap above 256 would accept tokens here that no request could match.
    if (t.empty() || t.size() >= cap) {
        std::snprintf(err, err_cap, "%s holds no token (one line, at most %zu bytes)", path,
                      cap - 1);
        return false;
    }
    for (char c : t) {
        // The cast matters: where char is signed, bytes from 0x80 up would be negative and count
        // as control characters. With it they are allowed in a token.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
            std::snprintf(err, err_cap, "%s: the token must be one word", path);
            return false;
        }
    }
    // out is written after the last check, so a failed call leaves the caller's buffer as it was.
    std::memcpy(out, t.data(), t.size());
    out[t.size()] = '\0';
    return true;
}
