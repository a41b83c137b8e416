#!/usr/bin/python3
# tarvel-gateway in front of real applications: the Flask application of
# flaskapp.py under gunicorn on /flask/ and the Express application of
# nodeapp.js (with a WebSocket echo) on /node/. Every case runs once against
# the applications directly, which shows that the peers themselves answer as
# the case expects, and once through the gateway, driven by curl, http.client
# and a WebSocket client as users drive them.
#
#   realapp_test.py GATEWAY [-k SUBSTRING]
#
# Exit status 0 when every case passes, 1 when one fails, 77 (a skip for
# ctest) when a peer is not installed. Every process started here is stopped
# by its process group, whatever happens; every wait is bounded.
import argparse
import gzip
import hashlib
import http.client
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
NODE_PATH = "/usr/share/nodejs"
START_WAIT = 20.0  # seconds for a server to announce its port
BLOB_SIZE = 300 * 1024


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def short(value, limit=300):
    text = repr(value)
    return text if len(text) <= limit else text[:limit] + f"... ({len(text)} characters)"


def eq(got, want, what):
    if got != want:
        raise Failure(f"{what}: got {short(got)}, want {short(want)}")


# ---- peers ----


def missing_peers():
    missing = []
    for module, package in (("flask", "python3-flask"), ("gunicorn", "gunicorn"),
                            ("websocket", "python3-websocket")):
        try:
            __import__(module)
        except ImportError:
            missing.append(package)
    if shutil.which("curl") is None:
        missing.append("curl")
    node = shutil.which("node")
    if node is None:
        missing.append("nodejs")
    else:
        for module, package in (("express", "node-express"), ("ws", "node-ws")):
            r = subprocess.run([node, "-e", f"require('{module}')"], env=node_env(),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)
            if r.returncode != 0:
                missing.append(package)
    return missing


def node_env():
    env = dict(os.environ)
    env["NODE_PATH"] = NODE_PATH + (":" + env["NODE_PATH"] if env.get("NODE_PATH") else "")
    return env


class Child:
    """A process in a session of its own, its output in files."""

    def __init__(self, name, argv, tmp, env=None, cwd=None):
        self.name = name
        self.out_path = os.path.join(tmp, name + ".out")
        self.err_path = os.path.join(tmp, name + ".err")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                         env=env, cwd=cwd, start_new_session=True)

    def text(self, which):
        with open(self.out_path if which == "out" else self.err_path, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_for(self, which, pattern, timeout=START_WAIT):
        deadline = time.monotonic() + timeout
        while True:
            m = re.search(pattern, self.text(which))
            if m or time.monotonic() > deadline or self.proc.poll() is not None:
                return m
            time.sleep(0.02)

    def stop(self, timeout=8.0):
        """SIGTERM to the group, SIGKILL after the time-out; the exit status."""
        def signal_group(sig):
            try:
                os.killpg(self.proc.pid, sig)
            except ProcessLookupError:
                pass
        if self.proc.poll() is None:
            signal_group(signal.SIGTERM)
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            signal_group(signal.SIGKILL)
            self.proc.wait(5)
        signal_group(signal.SIGKILL)  # whatever of the group is left
        return self.proc.returncode

    def tail(self, lines=15):
        parts = []
        for which in ("out", "err"):
            text = self.text(which).splitlines()[-lines:]
            if text:
                parts.append(f"--- {self.name} std{which} (last lines)\n" + "\n".join(text))
        return "\n".join(parts)


# ---- clients ----


def request(port, method, path, headers=None, body=None):
    """One request on a fresh connection: (status, [(name, value)], body bytes)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, r.getheaders(), r.read()
    finally:
        conn.close()


def header(headers, name):
    values = [v for k, v in headers if k.lower() == name.lower()]
    return values[0] if values else None


def curl(tmp, *args):
    """Runs curl; (status code, body bytes, head text, effective URL)."""
    body_path = os.path.join(tmp, "curl.body")
    head_path = os.path.join(tmp, "curl.head")
    for p in (body_path, head_path):
        if os.path.exists(p):
            os.unlink(p)
    argv = ["curl", "-sS", "--noproxy", "*", "--max-time", "10", "-D", head_path,
            "-w", "%{http_code} %{url_effective}"]
    if "-o" not in args:
        argv += ["-o", body_path]
    r = subprocess.run(argv + list(args), capture_output=True, timeout=20)
    if r.returncode != 0:
        raise Failure(f"curl {' '.join(args)}: exit {r.returncode}: {r.stderr.decode().strip()}")
    code, _, url = r.stdout.decode().partition(" ")
    body = open(body_path, "rb").read() if os.path.exists(body_path) else b""
    head = open(head_path, "rb").read().decode(errors="replace") if os.path.exists(head_path) else ""
    return int(code), body, head, url


class Target:
    """Where the cases send their requests: the applications or the gateway."""

    def __init__(self, name, flask_port, flask_prefix, node_port, node_prefix, tmp):
        self.name = name
        self.via_gateway = name == "gateway"
        self.flask_port, self.flask_prefix = flask_port, flask_prefix
        self.node_port, self.node_prefix = node_port, node_prefix
        self.tmp = os.path.join(tmp, name)
        os.makedirs(self.tmp, exist_ok=True)

    def furl(self, path):
        return f"http://127.0.0.1:{self.flask_port}{self.flask_prefix}{path}"

    def fpath(self, path):
        return self.flask_prefix + path

    def freq(self, method, path, headers=None, body=None):
        return request(self.flask_port, method, self.fpath(path), headers, body)

    def curl(self, *args):
        return curl(self.tmp, *args)

    def jar(self, name):
        path = os.path.join(self.tmp, name + ".jar")
        if os.path.exists(path):
            os.unlink(path)
        return path


# ---- cases ----


def case_upload(t):
    rnd = random.Random(3)
    data = rnd.randbytes(1024 * 1024 + 17)
    path = os.path.join(t.tmp, "upload.bin")
    with open(path, "wb") as f:
        f.write(data)
    want = {"size": len(data), "sha256": hashlib.sha256(data).hexdigest()}
    for extra in ([], ["-H", "Transfer-Encoding: chunked"], ["-H", "Expect: 100-continue"]):
        code, body, _, _ = t.curl("--data-binary", "@" + path, "-H", "Content-Type: application/octet-stream",
                                  *extra, t.furl("/upload"))
        eq(code, 200, f"POST /upload {' '.join(extra)}")
        eq(json.loads(body), want, f"what the application got, {' '.join(extra) or 'with a length'}")


def case_keepalive(t):
    """Answers without a body and a chunked one, one after another on one connection."""
    blob = open(os.path.join(t.tmp, "..", "blob.bin"), "rb").read()
    conn = http.client.HTTPConnection("127.0.0.1", t.flask_port, timeout=10)
    try:
        conn.request("GET", t.fpath("/file"))
        r = conn.getresponse()
        etag = r.getheader("ETag")
        eq((r.status, r.read() == blob), (200, True), "GET /file")
        sock = conn.sock
        steps = [
            ("OPTIONS", "/api/data", {"Origin": "http://app.example", "Access-Control-Request-Method": "PUT"}, 204, b""),
            ("GET", "/file", {"If-None-Match": etag}, 304, b""),
            ("HEAD", "/file", {}, 200, b""),
            ("GET", "/stream", {}, 200, "".join(f"part {i}\n" for i in range(50)).encode()),
            ("GET", "/file", {"Range": "bytes=5-9"}, 206, blob[5:10]),
            ("GET", "/me", {}, 401, b"not logged in\n"),
        ]
        for method, path, headers, status, body in steps:
            conn.request(method, t.fpath(path), headers=headers)
            r = conn.getresponse()
            got = r.read()
            eq(r.status, status, f"{method} {path} on the kept connection: status")
            check(got == body, f"{method} {path} on the kept connection: {len(got)} bytes of body, want {short(body)}")
            if method == "HEAD":
                eq(r.getheader("Content-Length"), str(len(blob)), "Content-Length of HEAD /file")
            check(conn.sock is sock, f"the connection was closed after {method} {path}")
    finally:
        conn.close()


def case_cookie_login(t):
    jar = t.jar("login")
    code, body, _, _ = t.curl("-c", jar, "-d", "user=alice", "-d", "password=secret", t.furl("/login"))
    eq((code, body), (200, b"welcome alice\n"), "POST /login")
    check("\tsession\t" in open(jar).read(), "no session cookie in the jar:\n" + open(jar).read())
    for _ in range(2):
        code, body, _, _ = t.curl("-b", jar, t.furl("/me"))
        eq((code, body), (200, b"alice\n"), "GET /me with the session cookie")
    code, _, _, _ = t.curl(t.furl("/me"))
    eq(code, 401, "GET /me without a cookie")
    bad = t.jar("badlogin")
    code, _, _, _ = t.curl("-c", bad, "-d", "user=alice", "-d", "password=wrong", t.furl("/login"))
    eq(code, 401, "POST /login with a wrong password")


def case_basic_auth(t):
    code, _, head, _ = t.curl(t.furl("/basic"))
    eq(code, 401, "GET /basic without credentials")
    check('www-authenticate: basic realm="realapp"' in head.lower(), "no WWW-Authenticate:\n" + head)
    code, body, _, _ = t.curl("-u", "alice:secret", t.furl("/basic"))
    eq((code, body), (200, b"basic alice\n"), "GET /basic -u alice:secret")
    code, _, _, _ = t.curl("-u", "alice:wrong", t.furl("/basic"))
    eq(code, 401, "GET /basic with a wrong password")


def case_bearer(t):
    code, _, _, _ = t.curl(t.furl("/bearer"))
    eq(code, 401, "GET /bearer without a token")
    code, body, _, _ = t.curl("-H", "Authorization: Bearer tok-123", t.furl("/bearer"))
    eq((code, body), (200, b"bearer ok\n"), "GET /bearer with the token")
    code, _, _, _ = t.curl("-H", "Authorization: Bearer nope", t.furl("/bearer"))
    eq(code, 401, "GET /bearer with a wrong token")


def case_patch(t):
    patch = {"name": "tarvel", "tags": ["a", "ü"], "n": 3}
    code, body, _, _ = t.curl("-X", "PATCH", "-H", "Content-Type: application/json",
                              "--data-binary", json.dumps(patch), t.furl("/items/7"))
    eq(code, 200, "PATCH /items/7: status (body %r)" % body[:200])
    eq(json.loads(body), {"id": 7, "patch": patch, "content_type": "application/json"},
       "PATCH /items/7: echoed body")


def case_redirect(t):
    status, headers, _ = t.freq("GET", "/go")
    eq(status, 302, "GET /go")
    location = header(headers, "Location")
    want = t.fpath("/me")
    absolute = t.furl("/me")
    check(location in (want, absolute), f"Location of /go: got {location!r}, want {want!r} or {absolute!r}")
    jar = t.jar("redirect")
    t.curl("-c", jar, "-d", "user=alice", "-d", "password=secret", t.furl("/login"))
    code, body, _, url = t.curl("-L", "--max-redirs", "3", "-b", jar, t.furl("/go"))
    eq((code, url, body), (200, absolute, b"alice\n"), "curl -L /go: status, final URL, body")


def case_etag_304(t):
    blob = open(os.path.join(t.tmp, "..", "blob.bin"), "rb").read()
    status, headers, body = t.freq("GET", "/file")
    eq(status, 200, "GET /file")
    check(body == blob, f"GET /file: body of {len(body)} bytes differs from the file")
    etag = header(headers, "ETag")
    check(etag, "GET /file: no ETag")
    status, headers, body = t.freq("GET", "/file", {"If-None-Match": etag})
    eq((status, len(body)), (304, 0), "GET /file with If-None-Match: its ETag: status, body size")
    eq(header(headers, "ETag"), etag, "ETag of the 304")
    status, _, body = t.freq("GET", "/file", {"If-None-Match": '"other"'})
    eq((status, len(body)), (200, len(blob)), "GET /file with If-None-Match: another ETag")


def case_range_206(t):
    blob = open(os.path.join(t.tmp, "..", "blob.bin"), "rb").read()
    for rng, first, last in (("bytes=1000-1999", 1000, 1999), ("bytes=-100", len(blob) - 100, len(blob) - 1),
                             (f"bytes={len(blob) - 10}-", len(blob) - 10, len(blob) - 1)):
        status, headers, body = t.freq("GET", "/file", {"Range": rng})
        eq(status, 206, f"GET /file Range: {rng}")
        eq(header(headers, "Content-Range"), f"bytes {first}-{last}/{len(blob)}", f"Content-Range for {rng}")
        check(body == blob[first:last + 1], f"Range {rng}: {len(body)} bytes, not the file's {first}-{last}")


def case_resume(t):
    blob = open(os.path.join(t.tmp, "..", "blob.bin"), "rb").read()
    part = os.path.join(t.tmp, "download.bin")
    if os.path.exists(part):
        os.unlink(part)
    code, _, _, _ = t.curl("-r", "0-99999", "-o", part, t.furl("/file"))
    eq((code, os.path.getsize(part)), (206, 100000), "the first part: status, size")
    code, _, head, _ = t.curl("-C", "-", "-o", part, t.furl("/file"))
    eq(code, 206, "curl -C - (the rest)")
    check(f"content-range: bytes 100000-{len(blob) - 1}/{len(blob)}" in head.lower(),
          "Content-Range of the rest:\n" + head)
    got = hashlib.sha256(open(part, "rb").read()).hexdigest()
    eq(got, hashlib.sha256(blob).hexdigest(), "sha256 of the resumed download")


def case_gzip(t):
    status, headers, plain = t.freq("GET", "/gz")
    eq(status, 200, "GET /gz without Accept-Encoding")
    eq(header(headers, "Content-Encoding"), None, "Content-Encoding without Accept-Encoding")
    check(plain.startswith(b"line 0: "), "plain body of /gz: %r" % plain[:40])
    status, headers, body = t.freq("GET", "/gz", {"Accept-Encoding": "gzip, deflate"})
    eq(status, 200, "GET /gz with Accept-Encoding: gzip")
    eq(header(headers, "Content-Encoding"), "gzip", "Content-Encoding")
    eq(header(headers, "Vary"), "Accept-Encoding", "Vary")
    check(len(body) < len(plain) // 4, f"gzip body of {len(body)} bytes for {len(plain)} of text")
    eq(gzip.decompress(body), plain, "the decoded gzip body")
    code, body, head, _ = t.curl("--compressed", t.furl("/gz"))
    eq(code, 200, "curl --compressed")
    check("content-encoding: gzip" in head.lower(), "curl --compressed got no gzip:\n" + head)
    eq(body, plain, "curl --compressed: body")


def case_cors_preflight(t):
    origin = "http://app.example"
    status, headers, body = t.freq("OPTIONS", "/api/data", {
        "Origin": origin, "Access-Control-Request-Method": "PUT",
        "Access-Control-Request-Headers": "x-custom, content-type"})
    eq((status, body), (204, b""), "preflight OPTIONS /api/data")
    got = {k.lower(): v for k, v in headers if k.lower().startswith("access-control-")}
    eq(got, {"access-control-allow-origin": origin, "access-control-allow-methods": "GET, PUT",
             "access-control-allow-headers": "x-custom, content-type", "access-control-max-age": "600"},
       "preflight Access-Control-Allow-* headers")
    status, headers, body = t.freq("PUT", "/api/data", {"Origin": origin, "Content-Length": "0"})
    eq((status, json.loads(body)), (200, {"method": "PUT"}), "PUT /api/data")
    eq(header(headers, "Access-Control-Allow-Origin"), origin, "Access-Control-Allow-Origin of the PUT")


def case_set_cookies(t):
    status, headers, _ = t.freq("GET", "/cookies")
    eq(status, 200, "GET /cookies")
    cookies = [v for k, v in headers if k.lower() == "set-cookie"]
    eq([c.split(";")[0] for c in cookies], ["a=1", "b=2", "c=3"], "Set-Cookie headers, in order")
    check("Max-Age=60" in cookies[1] and "HttpOnly" in cookies[2] and "SameSite=Lax" in cookies[2],
          f"cookie attributes: {cookies}")


def case_request_headers(t):
    sent = {"User-Agent": "realapp-e2e/1.0", "Accept-Language": "de-CH, de;q=0.9, en;q=0.5",
            "X-Custom-Thing": "a value, with comma", "Connection": "keep-alive, X-Hop",
            "X-Hop": "only for the next hop"}
    status, _, body = t.freq("GET", "/headers?q=1", sent)
    eq(status, 200, "GET /headers")
    got = json.loads(body)
    seen = got["headers"]
    eq(got["path"], "/headers", "path the application saw")
    for name in ("User-Agent", "Accept-Language", "X-Custom-Thing"):
        eq(seen.get(name.lower()), sent[name], name + " the application saw")
    if not t.via_gateway:
        check(not any(k.startswith("x-forwarded-") for k in seen), f"X-Forwarded-* directly: {seen}")
        return
    problems = []
    want = {"x-forwarded-for": "127.0.0.1", "x-forwarded-proto": "http",
            "x-forwarded-host": f"127.0.0.1:{t.flask_port}"}
    for name, value in want.items():
        if seen.get(name) != value:
            problems.append(f"{name}: got {seen.get(name)!r}, want {value!r}")
    if seen.get("x-forwarded-prefix") not in ("/flask", "/flask/"):
        problems.append(f"x-forwarded-prefix: got {seen.get('x-forwarded-prefix')!r}, want '/flask' or '/flask/'")
    # A header that Connection names is for the next hop only.
    if "x-hop" in seen:
        problems.append(f"x-hop (named by Connection) reached the application: {seen['x-hop']!r}")
    check(not problems, "; ".join(problems) + f"\n    the application saw: {json.dumps(seen, sort_keys=True)}")


FORGED = {"X_Forwarded_For": "203.0.113.66", "X_Forwarded_Host": "evil.example",
          "X_Forwarded_Proto": "https", "X_Client_Cert_Subject": "CN=admin",
          "X_Real_IP": "203.0.113.66", "X_Custom": "1",
          "Forwarded": "for=203.0.113.66;proto=https;host=evil.example"}


def case_forged_forwarding(t):
    """gunicorn folds X_Forwarded_For into the key of X-Forwarded-For, and
    ProxyFix believes it: through the gateway only its own lines count."""
    status, _, body = t.freq("GET", "/fixed/whoami", FORGED)
    eq(status, 200, "GET /fixed/whoami")
    got = json.loads(body)
    if not t.via_gateway:
        # The peers themselves take the underscored names as the real ones.
        eq((got["remote_addr"], got["scheme"], got["host"], got["cert_subject"], got["real_ip"]),
           ("203.0.113.66", "https", "evil.example", "CN=admin", "203.0.113.66"),
           "what ProxyFix took from underscored names, directly")
        return
    gw_host = f"127.0.0.1:{t.flask_port}"
    eq((got["remote_addr"], got["scheme"], got["host"], got["cert_subject"], got["real_ip"],
        got["custom"]),
       ("127.0.0.1", "http", gw_host, None, None, None),
       "what ProxyFix took through the gateway")
    eq(got["forwarded"], f'for=127.0.0.1;proto=http;host="{gw_host}"', "Forwarded through the gateway")
    # underscores=pass lets other names through, never the forwarding ones.
    status, _, body = request(t.flask_port, "GET", "/flaskpass/fixed/whoami", FORGED)
    eq(status, 200, "GET /flaskpass/fixed/whoami")
    got = json.loads(body)
    eq((got["remote_addr"], got["scheme"], got["host"], got["cert_subject"], got["real_ip"],
        got["custom"]),
       ("127.0.0.1", "http", gw_host, None, None, "1"),
       "what ProxyFix took through a route with underscores=pass")


def case_node_plain(t):
    status, _, body = request(t.node_port, "GET", t.node_prefix + "/hello?x=1")
    eq(status, 200, "GET /hello on Express")
    got = json.loads(body)
    eq((got["from"], got["path"]), ("express", "/hello?x=1"), "Express's answer")


def case_websocket_echo(t):
    import websocket
    url = f"ws://127.0.0.1:{t.node_port}{t.node_prefix}/ws"
    try:
        ws = websocket.create_connection(url, timeout=10)
    except websocket.WebSocketBadStatusException as e:
        raise Failure(f"upgrade to {url} refused: {e}")
    try:
        eq(ws.recv(), "hello from express", "the server's first message")
        rnd = random.Random(7)
        big = "".join(rnd.choice("abcdefgh") for _ in range(100000))
        for msg in ("one", "zwei ü", big):
            ws.send(msg)
            eq(ws.recv(), msg, f"echo of a text of {len(msg)} characters")
        binary = bytes(range(256)) * 8
        ws.send_binary(binary)
        opcode, data = ws.recv_data()
        eq((opcode, data), (websocket.ABNF.OPCODE_BINARY, binary), "echo of a binary message")
        # Several in flight at once, answered in order.
        msgs = [f"burst {i}" for i in range(20)]
        for m in msgs:
            ws.send(m)
        eq([ws.recv() for _ in msgs], msgs, "echoes of a burst")
        ws.ping("p")
        opcode, _ = ws.recv_data(control_frame=True)
        eq(opcode, websocket.ABNF.OPCODE_PONG, "answer to a ping")
    finally:
        ws.close(timeout=5)


CASES = [
    ("cookie-login", case_cookie_login),
    ("basic-auth", case_basic_auth),
    ("bearer", case_bearer),
    ("patch", case_patch),
    ("upload", case_upload),
    ("keepalive", case_keepalive),
    ("redirect", case_redirect),
    ("etag-304", case_etag_304),
    ("range-206", case_range_206),
    ("resume", case_resume),
    ("gzip", case_gzip),
    ("cors-preflight", case_cors_preflight),
    ("set-cookies", case_set_cookies),
    ("request-headers", case_request_headers),
    ("forged-forwarding", case_forged_forwarding),
    ("node-plain", case_node_plain),
    ("websocket-echo", case_websocket_echo),
]


# ---- the run ----


def start_all(gateway, tmp, children):
    data = os.path.join(tmp, "blob.bin")
    with open(data, "wb") as f:
        f.write(random.Random(1).randbytes(BLOB_SIZE))
    env = dict(os.environ, REALAPP_DATA=tmp, PYTHONDONTWRITEBYTECODE="1")
    flask = Child("gunicorn", ["/usr/bin/python3", "-m", "gunicorn", "--bind", "127.0.0.1:0",
                               "--worker-class", "gthread", "--workers", "1", "--threads", "4",
                               "--graceful-timeout", "3", "--chdir", HERE, "flaskapp:app"], tmp, env=env)
    children.append(flask)
    node = Child("express", ["node", os.path.join(HERE, "nodeapp.js")], tmp, env=node_env())
    children.append(node)
    m = flask.wait_for("err", r"Listening at: http://127\.0\.0\.1:(\d+)")
    check(m, "gunicorn did not start\n" + flask.tail())
    # The master announces before its worker imports the application.
    check(flask.wait_for("err", r"Booting worker"), "gunicorn started no worker\n" + flask.tail())
    flask_port = int(m.group(1))
    m = node.wait_for("out", r"listening on (\d+)")
    check(m, "the Express application did not start\n" + node.tail())
    node_port = int(m.group(1))
    gw = Child("gateway", [gateway, "--listen", "127.0.0.1:0", "--workers", "2",
                           "--connect-timeout", "2000", "--io-timeout", "10000",
                           "--route", f"/flask/=http://127.0.0.1:{flask_port}",
                           "--route", f"/flaskpass/=http://127.0.0.1:{flask_port},underscores=pass",
                           "--route", f"/node/=http://127.0.0.1:{node_port}"], tmp)
    children.append(gw)
    m = gw.wait_for("out", r"listening on 127\.0\.0\.1:(\d+)")
    check(m, "tarvel-gateway did not start\n" + gw.tail())
    return flask_port, node_port, int(m.group(1))


def wait_ready(child, port, path, timeout=START_WAIT):
    deadline = time.monotonic() + timeout
    while True:
        try:
            return request(port, "GET", path)[0]
        except OSError:
            if time.monotonic() > deadline or child.proc.poll() is not None:
                raise Failure(f"{child.name} does not answer on port {port}\n" + child.tail())
            time.sleep(0.05)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("gateway")
    ap.add_argument("-k", dest="only", default="", help="run only cases whose name holds this")
    args = ap.parse_args()
    for name in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
        os.environ.pop(name, None)

    missing = missing_peers()
    if missing:
        print("realapp_test: SKIPPED, peers missing: " + " ".join(missing) +
              " (install with: apt-get install -y " + " ".join(missing) + ")")
        return SKIP
    if not os.access(args.gateway, os.X_OK):
        print(f"realapp_test: no gateway program at {args.gateway}")
        return 1

    tmp = tempfile.mkdtemp(prefix="tarvel-realapp-")
    children = []
    failures = []
    try:
        flask_port, node_port, gw_port = start_all(args.gateway, tmp, children)
        gw = children[-1]
        wait_ready(children[0], flask_port, "/me")
        targets = [Target("direct", flask_port, "", node_port, "", tmp),
                   Target("gateway", gw_port, "/flask", gw_port, "/node", tmp)]
        for t in targets:
            for name, fn in CASES:
                if args.only not in name:
                    continue
                started = time.monotonic()
                try:
                    fn(t)
                    print(f"ok   {t.name:7} {name} ({time.monotonic() - started:.2f}s)", flush=True)
                except Exception as e:  # a case's fault never stops the others
                    detail = str(e) if isinstance(e, Failure) else f"{type(e).__name__}: {e}"
                    failures.append(f"{t.name} {name}")
                    print(f"FAIL {t.name:7} {name}: {detail}", flush=True)
                if t.via_gateway and gw.proc.poll() is not None:
                    failures.append("gateway ended")
                    print(f"FAIL gateway ended with exit status {gw.proc.returncode} during {name};"
                          " the cases after it did not run", flush=True)
                    break
    except Failure as e:
        failures.append("start")
        print(f"FAIL start: {e}", flush=True)
    finally:
        gw = next((c for c in children if c.name == "gateway"), None)
        ended_early = gw is not None and gw.proc.poll() is not None
        statuses = {c.name: c.stop() for c in reversed(children)}
        if gw is not None and not ended_early and statuses["gateway"] != 0:
            # In sanitizer builds, errors and leaks show up here.
            failures.append("gateway exit")
            print(f"FAIL gateway exit status {statuses['gateway']} after SIGTERM")
        if failures and gw is not None:
            print(gw.tail(40))
        shutil.rmtree(tmp, ignore_errors=True)
    if failures:
        print(f"realapp_test: {len(failures)} failed: {', '.join(failures)}")
        return 1
    print("realapp_test: all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
