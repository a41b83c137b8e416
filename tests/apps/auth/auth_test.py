#!/usr/bin/python3
# Basic and forward authentication in tarvel-gateway, end to end: htpasswd
# files made by Debian's htpasswd (bcrypt, SHA-256, SHA-512) and mkpasswd
# (SHA-512, yescrypt), an entry of a refused kind, right, wrong and missing
# credentials, a host-wide rule, the file read again on SIGHUP; and forward
# authentication against the Flask auth service of authapp.py under gunicorn
# allowing (answer fields copied), refusing (401 and 403 passed through),
# redirecting (302 with Location and Set-Cookie), failing and timing out
# (503), and a cached allowing answer. Some cases run over HTTP/2 too (curl
# with prior knowledge on an h2c listener).
#
#   auth_test.py GATEWAY [-k SUBSTRING]
#
# Exit status 0 when every case passes, 1 when one fails, 77 (a skip for
# ctest) when a peer is not installed. Every process started here is stopped
# by its process group; every wait is bounded.
import argparse
import base64
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "realapp"))
from realapp_test import Child, Failure, check, eq, request, header  # noqa: E402

SKIP = 77

# user, password, how the entry is made
USERS = [
    ("alice", "secret", ["htpasswd", "-nbB"]),
    ("bob", "hunter2", ["htpasswd", "-nb5"]),
    ("cora", "pass256", ["htpasswd", "-nb2"]),
    ("carol", "s3cret", ["mkpasswd", "-m", "sha-512"]),
    ("yves", "yes-crypt", ["mkpasswd", "-m", "yescrypt"]),
]


def make_entry(user, password, how):
    if how[0] == "htpasswd":
        r = subprocess.run(how + [user, password], capture_output=True, timeout=20, check=True)
        return r.stdout.decode().strip()
    r = subprocess.run(how + [password], capture_output=True, timeout=20, check=True)
    return f"{user}:{r.stdout.decode().strip()}"


def curl(*args, h2=False):
    """(status, head text, body bytes) of one curl run."""
    argv = ["curl", "-sS", "--noproxy", "*", "--max-time", "10", "-D", "-", "-o", "-"]
    if h2:
        argv.append("--http2-prior-knowledge")
    r = subprocess.run(argv + list(args), capture_output=True, timeout=20)
    if r.returncode != 0:
        raise Failure(f"curl {' '.join(args)}: exit {r.returncode}: {r.stderr.decode().strip()}")
    out = r.stdout
    # The head of the final answer, then its body.
    head, _, body = out.partition(b"\r\n\r\n")
    return int(head.split()[1]), head.decode(errors="replace"), body


def field(head, name):
    m = re.search(r"^" + re.escape(name) + r":\s*(.*?)\r?$", head, re.I | re.M)
    return m.group(1) if m else None


class Env:
    def __init__(self, tmp, ports, app_port, gw, pwfile):
        self.tmp, self.app_port = tmp, app_port
        self.port, self.h2_port, self.admin_port = ports
        self.gw, self.pwfile = gw, pwfile

    def url(self, path, h2=False):
        return f"http://127.0.0.1:{self.h2_port if h2 else self.port}{path}"

    def calls(self):
        return json.loads(request(self.app_port, "GET", "/calls")[2])["calls"]


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


# ---- cases ----


def case_basic_table(e):
    rows = [
        # credentials (None: no Authorization), want status
        (None, 401),
        (("alice", "secret"), 200),
        (("alice", "Secret"), 401),
        (("bob", "hunter2"), 200),
        (("cora", "pass256"), 200),
        (("carol", "s3cret"), 200),
        (("yves", "yes-crypt"), 200),
        (("carol", ""), 401),
        (("nobody", "secret"), 401),
        (("dave", "md5pw"), 401),  # an $apr1$ entry: refused at the start
        (("des", "despw"), 401),   # a DES entry: refused at the start
    ]
    for h2 in (False, True):
        for cred, want in rows:
            args = ["-H", "Authorization: " + basic(*cred)] if cred else []
            status, head, body = curl(*args, e.url("/basic/x", h2=h2), h2=h2)
            eq(status, want, f"{'h2 ' if h2 else ''}/basic/x with {cred}")
            if want == 401:
                eq(field(head, "www-authenticate"), 'Basic realm="staging", charset="UTF-8"',
                   "the challenge")
            else:
                got = json.loads(body)
                check("authorization" not in got["headers"],
                      "the Authorization line reached the backend: " + repr(got["headers"]))
    for bad in ("Basic !!!", "Bearer abc", "Basic " + base64.b64encode(b"no-colon").decode()):
        status, _, _ = curl("-H", "Authorization: " + bad, e.url("/basic/x"))
        eq(status, 401, f"Authorization: {bad}")


def case_basic_pass_and_host(e):
    status, _, body = curl("-u", "alice:secret", e.url("/pass/y"))
    eq(status, 200, "auth_pass=yes route")
    eq(json.loads(body)["headers"].get("authorization"), basic("alice", "secret"),
       "Authorization with auth_pass=yes")
    # A host-wide rule: every path of staging.test, not the same path elsewhere.
    for host, cred, want in (("staging.test", None, 401), ("staging.test", "alice:secret", 200),
                             ("other.test", None, 200)):
        args = ["-H", f"Host: {host}"] + (["-u", cred] if cred else [])
        status, _, _ = curl(*args, e.url("/anything/at/all"))
        eq(status, want, f"Host {host} with {cred}")


def case_basic_reload(e):
    status, _, _ = curl("-u", "alice:secret", e.url("/basic/r"))
    eq(status, 200, "alice before the reload")
    lines = [make_entry("erin", "fresh", ["htpasswd", "-nbB"])]
    with open(e.pwfile + ".new", "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(e.pwfile + ".new", e.pwfile)
    before = e.gw.text("err").count("reloaded:")
    os.kill(e.gw.proc.pid, signal.SIGHUP)
    deadline = time.monotonic() + 10
    while e.gw.text("err").count("reloaded:") == before:
        check(time.monotonic() < deadline, "no reload line after SIGHUP\n" + e.gw.tail())
        time.sleep(0.05)
    # A success remembered from the old file does not carry over.
    status, _, _ = curl("-u", "alice:secret", e.url("/basic/r"))
    eq(status, 401, "alice after she was taken out of the file")
    status, _, _ = curl("-u", "erin:fresh", e.url("/basic/r"))
    eq(status, 200, "erin after she was put in")
    # A file that cannot be read refuses the reload: the one read before stays.
    os.rename(e.pwfile, e.pwfile + ".away")
    before = e.gw.text("err").count("reload refused")
    os.kill(e.gw.proc.pid, signal.SIGHUP)
    deadline = time.monotonic() + 10
    while e.gw.text("err").count("reload refused") == before:
        check(time.monotonic() < deadline, "no refused reload without the file\n" + e.gw.tail())
        time.sleep(0.05)
    os.rename(e.pwfile + ".away", e.pwfile)
    status, _, _ = curl("-u", "erin:fresh", e.url("/basic/r"))
    eq(status, 200, "erin after the refused reload")


def case_forward_table(e):
    rows = [
        # path, cookie, want status, checks on (head, body)
        ("/fwd/ok", "session=good", 200, "allowed"),
        ("/fwd/ok", None, 401, "refused"),
        ("/fwd/forbidden", "session=good", 403, "forbidden"),
        ("/fwd/login-needed", None, 302, "redirect"),
        ("/fwd/broken", None, 503, None),
        ("/fwd/slow", None, 503, None),
    ]
    for h2 in (False, True):
        for path, cookie, want, what in rows:
            if h2 and path == "/fwd/slow":
                continue  # once is enough for the time-out
            args = ["-H", "X-User: mallory", "-H", "X-Forwarded-Uri: /forged"]
            if cookie:
                args += ["-b", cookie]
            started = time.monotonic()
            status, head, body = curl(*args, e.url(path + "?q=1", h2=h2), h2=h2)
            took = time.monotonic() - started
            eq(status, want, f"{'h2 ' if h2 else ''}{path}")
            if what == "allowed":
                got = json.loads(body)
                eq(got["headers"].get("x-user"), "alice", "X-User from the auth service")
                eq(got["headers"].get("x-email"), "alice@example.test", "X-Email")
                check("x-other" not in got["headers"], "a field not named in auth_copy= went on")
                eq(got["path"], "/ok", "the path the backend got")
            elif what == "refused":
                eq(body, b"who are you\n", "the service's 401 body")
                eq(field(head, "www-authenticate"), 'Bearer realm="svc"', "its challenge")
            elif what == "forbidden":
                eq(body, b"forbidden here\n", "the service's 403 body")
            elif what == "redirect":
                eq(field(head, "location"),
                   "https://login.example.test/?next=/fwd/login-needed?q=1", "Location")
                check((field(head, "set-cookie") or "").startswith("next="),
                      "no Set-Cookie from the auth service:\n" + head)
            if path == "/fwd/slow":
                check(took < 2.5, f"the time-out took {took:.2f}s (auth_timeout=500)")


def case_forward_seen(e):
    """What the auth service is told: a GET without the body, the method, URI, host, client."""
    status, _, body = curl("-b", "session=good", "-H", "X-Forwarded-Uri: /forged",
                           "-d", "payload=1", e.url("/seen/post?x=2"))
    eq(status, 200, "POST through forward auth")
    got = json.loads(body)
    eq((got["method"], got["body"], got["path"]), ("POST", "payload=1", "/post"),
       "what the backend got")
    seen = json.loads(got["headers"]["x-seen"])
    eq(seen, {"method": "GET", "x-forwarded-method": "POST", "x-forwarded-uri": "/seen/post?x=2",
              "x-forwarded-host": f"127.0.0.1:{e.port}", "x-forwarded-for": "127.0.0.1",
              "body": ""}, "what the auth service was told")


def case_uploads(e):
    """A body waits with its request while the credentials are checked, then
    streams to the backend whole: HTTP/1.1 and HTTP/2, basic (bcrypt, checked
    off the worker) and forward."""
    data = os.urandom(512 * 1024).hex()  # 1 MiB of text
    path = os.path.join(e.tmp, "upload.txt")
    with open(path, "w") as f:
        f.write(data)
    for h2 in (False, True):
        for route, args in (("/slow/up", ["-u", "slow:pw"]), ("/fwd/up", ["-b", "session=good"])):
            status, _, body = curl(*args, "--data-binary", "@" + path, e.url(route, h2=h2), h2=h2)
            eq(status, 200, f"{'h2 ' if h2 else ''}POST {route}")
            got = json.loads(body)
            check(got["body"] == data, f"{route}: the backend got {len(got['body'])} bytes")


def case_forward_cache(e):
    before = e.calls()
    for _ in range(5):
        status, _, body = curl("-b", "session=good", e.url("/cached/a"))
        eq(status, 200, "cached route")
        eq(json.loads(body)["headers"].get("x-user"), "alice", "X-User from the cache")
    eq(e.calls() - before, 1, "auth service calls for 5 requests with one cookie")
    status, _, _ = curl(e.url("/cached/a"))
    eq(status, 401, "no cookie: not from the cache")


def case_login_storm(e):
    """Logins against a costly hash wait on the checkers, not on the worker:
    a request to another route goes through while they are still being checked."""
    import threading
    results = []

    def login(i):
        try:
            results.append(curl("-u", f"slow:wrong{i}", e.url("/slow/x"))[0])
        except Failure as ex:
            results.append(str(ex))
    threads = [threading.Thread(target=login, args=(i,)) for i in range(18)]
    for t in threads:
        t.start()
    time.sleep(0.2)
    status, _, _ = curl(e.url("/open/x"))
    done_when_open_answered = len(results)
    for t in threads:
        t.join(30)
    eq(status, 200, "the open route during the storm")
    eq(results, [401] * 18, "the storm's answers")
    check(done_when_open_answered < 18,
          "every login was answered before the open route's request: no storm to see")


def case_status(e):
    status, _, body = request(e.admin_port, "GET", "/status")
    eq(status, 200, "/status")
    rules = {(r["host"], r["prefix"]): r for r in json.loads(body)["rules"]}
    basic = rules[(None, "/basic/")]["auth"]
    eq((basic["basic"]["file"], basic["basic"]["realm"], basic["basic"]["refused"],
        basic["forward"]), (e.pwfile, "staging", 2, None), "/basic/'s auth on the status page")
    fwd = rules[(None, "/cached/")]["auth"]["forward"]
    eq((fwd["timeout_ms"], fwd["cache_s"], fwd["copy"], fwd["cache_key"]),
       (5000, 30, ["X-User"], ["cookie", "authorization"]), "/cached/'s forward auth")
    eq(rules[(None, "/")]["auth"], None, "a route without authentication")


def case_metrics(e):
    status, _, text = request(e.admin_port, "GET", "/metrics")
    eq(status, 200, "/metrics")
    text = text.decode()
    for outcome in ("basic_ok", "basic_remembered", "basic_wrong", "basic_missing",
                    "forward_allowed", "forward_cached",
                    "forward_denied", "forward_timeout", "forward_failed"):
        m = re.search(r'^tarvel_auth_total\{outcome="' + outcome + r'"\} (\d+)$', text, re.M)
        check(m and int(m.group(1)) > 0, f"no count of {outcome} in /metrics")


CASES = [
    ("basic-table", case_basic_table),
    ("basic-pass-host", case_basic_pass_and_host),
    ("forward-table", case_forward_table),
    ("forward-seen", case_forward_seen),
    ("uploads", case_uploads),
    ("forward-cache", case_forward_cache),
    ("login-storm", case_login_storm),
    ("status", case_status),
    ("metrics", case_metrics),
    ("basic-reload", case_basic_reload),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("gateway")
    ap.add_argument("-k", dest="only", default="")
    args = ap.parse_args()
    for name in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
        os.environ.pop(name, None)
    missing = [p for p, ok in (("htpasswd (apache2-utils)", shutil.which("htpasswd")),
                               ("mkpasswd (whois)", shutil.which("mkpasswd")),
                               ("curl", shutil.which("curl"))) if not ok]
    for module, package in (("flask", "python3-flask"), ("gunicorn", "gunicorn")):
        try:
            __import__(module)
        except ImportError:
            missing.append(package)
    if missing:
        print("auth_test: SKIPPED, peers missing: " + ", ".join(missing))
        return SKIP
    tmp = tempfile.mkdtemp(prefix="tarvel-auth-")
    children, failures = [], []
    try:
        pwfile = os.path.join(tmp, "users.htpasswd")
        lines = [make_entry(*u) for u in USERS]
        lines += [make_entry("dave", "md5pw", ["htpasswd", "-nbm"]), "des:" + "ab" + "x" * 11,
                  "# a comment", ""]
        with open(pwfile, "w") as f:
            f.write("\n".join(lines) + "\n")
        # bcrypt at cost 12: a check takes a quarter of a second or so.
        slowfile = os.path.join(tmp, "slow.htpasswd")
        with open(slowfile, "w") as f:
            f.write(make_entry("slow", "pw", ["htpasswd", "-nbB", "-C", "12"]) + "\n")
        bad = Child("bad", [args.gateway, "--listen", "127.0.0.1:0", "--route",
                            f"/x/=http://127.0.0.1:1,auth_basic={tmp}/missing"], tmp)
        children.append(bad)
        try:
            code = bad.proc.wait(20)
        except subprocess.TimeoutExpired:
            code = None
        check(code != 0 and "missing" in bad.text("err"),
              f"a missing htpasswd file: exit {code}\n" + bad.tail())
        app = Child("gunicorn", ["/usr/bin/python3", "-m", "gunicorn", "--bind", "127.0.0.1:0",
                                 "--worker-class", "gthread", "--workers", "1", "--threads", "8",
                                 "--graceful-timeout", "1", "--chdir", HERE, "authapp:app"],
                    tmp, env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        children.append(app)
        m = app.wait_for("err", r"Listening at: http://127\.0\.0\.1:(\d+)")
        check(m, "gunicorn did not start\n" + app.tail())
        check(app.wait_for("err", r"Booting worker"), "gunicorn started no worker\n" + app.tail())
        ap_port = int(m.group(1))
        be = f"http://127.0.0.1:{ap_port}/echo"
        svc = f"http://127.0.0.1:{ap_port}/verify"
        gw = Child("gateway", [
            args.gateway, "--listen", "127.0.0.1:0", "--listen", "127.0.0.1:0,h2c",
            "--admin-listen", "127.0.0.1:0", "--workers", "1",
            "--route", f"/basic/={be},auth_basic={pwfile},auth_realm=staging",
            "--route", f"/pass/={be},auth_basic={pwfile},auth_pass=yes",
            "--route", f"staging.test/={be},auth_basic={pwfile}",
            "--route", f"/fwd/={be},auth={svc},auth_timeout=500,auth_copy=X-User|X-Email",
            "--route", f"/cached/={be},auth={svc},auth_cache=30,auth_copy=X-User",
            "--route", f"/seen/={be},auth={svc},auth_copy=X-Seen",
            "--route", f"/slow/={be},auth_basic={slowfile}",
            "--route", f"/open/={be}",
            "--route", f"/={be}"], tmp)
        children.append(gw)
        ports = []
        deadline = time.monotonic() + 20
        while len(ports) < 3 and time.monotonic() < deadline and gw.proc.poll() is None:
            ports = re.findall(r"listening on 127\.0\.0\.1:(\d+)", gw.text("out"))
            time.sleep(0.05)
        check(len(ports) >= 3, "tarvel-gateway did not start\n" + gw.tail())
        err = gw.text("err")
        for user, why in (("dave", r"\$apr1\$"), ("des", "DES")):
            check(re.search(rf"refused: user {user}: .*{why}", err),
                  f"no line saying why {user}'s entry is refused\n" + gw.tail())
        e = Env(tmp, [int(p) for p in ports[:3]], ap_port, gw, pwfile)
        deadline = time.monotonic() + 20
        while True:
            try:
                request(ap_port, "GET", "/calls")
                break
            except OSError:
                check(time.monotonic() < deadline, "the Flask application does not answer")
                time.sleep(0.05)
        for name, fn in CASES:
            if args.only not in name:
                continue
            started = time.monotonic()
            try:
                fn(e)
                print(f"ok   {name} ({time.monotonic() - started:.2f}s)", flush=True)
            except Exception as ex:  # a case's fault never stops the others
                detail = str(ex) if isinstance(ex, Failure) else f"{type(ex).__name__}: {ex}"
                failures.append(name)
                print(f"FAIL {name}: {detail}", flush=True)
            if gw.proc.poll() is not None:
                failures.append("gateway ended")
                print(f"FAIL gateway ended ({gw.proc.returncode}) during {name}", flush=True)
                break
    except Failure as ex:
        failures.append("start")
        print(f"FAIL start: {ex}", flush=True)
    finally:
        gw = next((c for c in children if c.name == "gateway"), None)
        ended_early = gw is not None and gw.proc.poll() is not None
        statuses = {c.name: c.stop() for c in reversed(children)}
        if gw is not None and not ended_early and statuses["gateway"] != 0:
            failures.append("gateway exit")
            print(f"FAIL gateway exit status {statuses['gateway']} after SIGTERM")
        if failures and gw is not None:
            print(gw.tail(40))
        shutil.rmtree(tmp, ignore_errors=True)
    ran = [n for n, _ in CASES if args.only in n]
    print(f"{len([n for n in ran if n not in failures])} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
