#!/usr/bin/python3
# The logs of both programs as tools read them: Combined Log Format lines
# checked by a strict pattern (and by goaccess, when installed) over a run
# of files, proxied requests, 404, 304, HEAD and an upload; JSON lines parsed
# by json; the logger's own "access ..." form in a file; --error-log; and
# logrotate's way (rename, then SIGUSR1 or SIGHUP) while a load of requests
# runs, which must lose no line and tear none; and the line of a download
# the client left, marked cut, as goaccess still reads it.
#
#   logs_test.py TARVEL_HTTP TARVEL_GATEWAY [-k SUBSTRING]
#
# Exit status 0 when every case passes, 1 when one fails. Every process
# started here is stopped, whatever happens; every wait is bounded.
import argparse
import http.client
import http.server
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

START_WAIT = 20.0
LINE_WAIT = 10.0


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def eq(got, want, what):
    if got != want:
        raise Failure(f"{what}: got {got!r}, want {want!r}")


# ---- processes ----


class Program:
    """One of the programs on 127.0.0.1:0, its stderr in a file."""

    def __init__(self, path, args, workdir):
        self.err_path = os.path.join(workdir, f"stderr.{time.monotonic_ns()}")
        self.err_file = open(self.err_path, "wb")
        self.proc = subprocess.Popen([path, "--listen", "127.0.0.1:0", *args],
                                     stdout=subprocess.PIPE, stderr=self.err_file)
        self.port = 0
        self.out = b""
        end = time.monotonic() + START_WAIT
        while time.monotonic() < end and self.port == 0:
            ready, _, _ = select.select([self.proc.stdout], [], [], 0.2)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                if not chunk:
                    break
                self.out += chunk
                m = re.search(rb"listening on 127\.0\.0\.1:(\d+)\n", self.out)
                if m:
                    self.port = int(m.group(1))
        if self.port == 0:
            self.kill()
            raise Failure(f"{path} did not start: {self.stderr()}")

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self):
        """SIGTERM; the exit status must be 0."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            status = self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.kill()
            raise Failure("the program did not stop within 15 s")
        finally:
            self.proc.stdout.close()
            self.err_file.close()
        eq(status, 0, "exit status")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        self.proc.stdout.close()
        self.err_file.close()


class Backend:
    """A small application behind the gateway: an upload answers 201 with
    the size it got, anything else 200 with a body of its own."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def answer(self, status, body):
                self.send_response(status)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(body)

            def do_GET(self):
                self.answer(200, b"backend item " + self.path.encode())

            def do_POST(self):
                n = int(self.headers.get("Content-Length", "0"))
                data = self.rfile.read(n)
                self.answer(201, b"stored %d bytes" % len(data))

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(10)


def request(port, method, target, headers=None, body=None):
    """(status, headers, body) on a fresh connection."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        c.request(method, target, body=body, headers=headers or {})
        r = c.getresponse()
        data = r.read()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, data
    finally:
        c.close()


def raw_request(port, text):
    """Sends bytes as they are; the answer's status."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(text)
        got = b""
        while b"\r\n" not in got:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
        return int(got.split(b" ", 2)[1])


def read_lines(path):
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        data = f.read()
    check(data == b"" or data.endswith(b"\n"), f"{path} ends inside a line: {data[-200:]!r}")
    return data.decode("utf-8").splitlines()


def wait_lines(paths, count):
    """Lines are written after the answer went out: wait until count are there."""
    end = time.monotonic() + LINE_WAIT
    while True:
        lines = [line for p in paths for line in read_lines(p)]
        if len(lines) >= count or time.monotonic() > end:
            return lines
        time.sleep(0.05)


# ---- the formats ----

QUOTED = r'((?:[\x20\x21\x23-\x5b\x5d-\x7e]|\\"|\\\\|\\x[0-9a-f]{2})*)'
COMBINED = re.compile(
    r"^(\d{1,3}(?:\.\d{1,3}){3}|[0-9a-f:]+) - - "
    r"\[(\d{2})/(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)/(\d{4}):(\d{2}):(\d{2}):(\d{2})"
    r" ([+-]\d{4})\] "
    r'"' + QUOTED + r'" ([1-5]\d\d) ([1-9]\d*|-) "' + QUOTED + r'" "' + QUOTED + r'"$')
TARVEL = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[Tarvel\] \[INFO\] access "
                    r"(\S+) (\S+) (\S+) (\d{3}) (\d+) (\d+)ms( backend \S+:\d+)?$")
RFC3339_MS = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")


def combined_escape(text):
    out = ""
    for b in text.encode("utf-8"):
        if b in (0x22, 0x5C):
            out += "\\" + chr(b)
        elif b < 0x20 or b >= 0x7F:
            out += f"\\x{b:02x}"
        else:
            out += chr(b)
    return out


def local_offset():
    t = time.localtime()
    off = t.tm_gmtoff // 60
    return f"{'-' if off < 0 else '+'}{abs(off) // 60:02d}{abs(off) % 60:02d}"


# ---- cases ----


def make_site(workdir):
    root = os.path.join(workdir, "site")
    os.makedirs(root)
    with open(os.path.join(root, "index.html"), "w") as f:
        f.write("<h1>logs</h1>\n")
    with open(os.path.join(root, "big.bin"), "wb") as f:
        f.write(b"b" * 100000)
    return root


def mixed_run(port):
    """Requests of every kind; each with its expected line parts. The target
    tells them apart (the lines of several workers come in any order)."""
    agent = 'tester "quoted" \\ back\tslash é'
    cases = []

    def note(method, target, status, cl, referer=None, ua=None):
        cases.append({"method": method, "target": target, "status": status, "bytes": cl,
                      "referer": referer, "ua": ua})

    st, h, body = request(port, "GET", "/index.html?i=1",
                          {"Referer": "http://example.com/from?x=\"1\"", "User-Agent": "plain/1"})
    eq(st, 200, "file")
    eq(len(body), int(h["content-length"]), "file length")
    note("GET", "/index.html?i=1", 200, int(h["content-length"]), 'http://example.com/from?x="1"',
         "plain/1")
    etag = h["etag"]
    st, h, body = request(port, "GET", "/big.bin?i=2", {"User-Agent": "big"})
    eq((st, len(body)), (200, 100000), "big file")
    note("GET", "/big.bin?i=2", 200, int(h["content-length"]), None, "big")
    st, h, body = request(port, "GET", "/missing?i=3", {"User-Agent": "u"})
    eq(st, 404, "missing")
    note("GET", "/missing?i=3", 404, int(h["content-length"]), None, "u")
    st, h, body = request(port, "GET", "/index.html?i=4", {"If-None-Match": etag, "User-Agent": "u"})
    eq((st, body), (304, b""), "conditional")
    note("GET", "/index.html?i=4", 304, 0, None, "u")
    st, h, body = request(port, "HEAD", "/index.html?i=5", {"User-Agent": "u"})
    eq((st, body), (200, b""), "HEAD")
    check(int(h["content-length"]) > 0, "HEAD tells the length")
    note("HEAD", "/index.html?i=5", 200, 0, None, "u")
    st, h, body = request(port, "POST", "/api/upload?i=6", {"User-Agent": "u"}, b"x" * 5000)
    eq((st, body), (201, b"stored 5000 bytes"), "upload")
    note("POST", "/api/upload?i=6", 201, int(h["content-length"]), None, "u")
    st, h, body = request(port, "GET", "/api/item?i=7", {"User-Agent": "u", "Referer": ""})
    eq(st, 200, "proxied")
    note("GET", "/api/item?i=7", 200, int(h["content-length"]), "", "u")
    # Quotes, a backslash, a tab and bytes beyond ASCII, as a client sends them.
    raw = ("GET /index.html?i=8 HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + agent +
           "\r\nConnection: close\r\n\r\n").encode("utf-8")
    eq(raw_request(port, raw), 200, "raw request")
    note("GET", "/index.html?i=8", 200, len("<h1>logs</h1>\n"), None, agent)
    return cases


def goaccess_reads(log, workdir, requests, bandwidth):
    """goaccess, when installed, takes every line of log as a valid request
    and counts the bytes they carried."""
    goaccess = shutil.which("goaccess")
    if not goaccess:
        print("  (goaccess not installed: its check skipped)")
        return
    report = os.path.join(workdir, "report.json")
    r = subprocess.run([goaccess, log, "--log-format=COMBINED", "--no-global-config",
                        "-o", report], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       timeout=60)
    eq(r.returncode, 0, f"goaccess: {r.stdout[-500:]!r}")
    with open(report) as f:
        general = json.load(f)["general"]
    eq((general["total_requests"], general["valid_requests"], general["failed_requests"]),
       (requests, requests, 0), "goaccess's count")
    eq(general["bandwidth"], bandwidth, "goaccess's bytes")


def case_combined(http_bin, gateway_bin, workdir):
    root = make_site(workdir)
    backend = Backend()
    log = os.path.join(workdir, "access.log")
    gw = Program(gateway_bin, ["--root", root, "--route", f"/api/=http://127.0.0.1:{backend.port}",
                               "--access-log", log, "--workers", "2"], workdir)
    try:
        before = time.time()
        cases = mixed_run(gw.port)
        lines = wait_lines([log], len(cases))
        after = time.time()
    finally:
        gw.stop()
        backend.stop()
    eq(len(lines), len(cases), f"lines {lines}")
    by_target = {}
    for line in lines:
        m = COMBINED.match(line)
        check(m, f"not a Combined Log Format line: {line!r}")
        by_target[m.group(9).split(" ")[1]] = m
        stamp = time.mktime(time.strptime(line[line.index("[") + 1:line.index("]")].split(" ")[0],
                                          "%d/%b/%Y:%H:%M:%S"))
        check(before - 2 <= stamp <= after + 1, f"time of {line!r}")
        eq(m.group(8), local_offset(), "zone")
    for c in cases:
        m = by_target.get(c["target"])
        check(m, f"no line for {c['target']}: {lines}")
        eq(m.group(1), "127.0.0.1", "client")
        eq(m.group(9), f"{c['method']} {c['target']} HTTP/1.1", "request line")
        eq(int(m.group(10)), c["status"], "status")
        eq(m.group(11), str(c["bytes"]) if c["bytes"] else "-", f"body bytes of {c['target']}")
        eq(m.group(12), "-" if c["referer"] is None else combined_escape(c["referer"]), "referer")
        eq(m.group(13), "-" if c["ua"] is None else combined_escape(c["ua"]), "user agent")
    goaccess_reads(log, workdir, len(cases), sum(c["bytes"] for c in cases))


def case_json(http_bin, gateway_bin, workdir):
    root = make_site(workdir)
    backend = Backend()
    log = os.path.join(workdir, "access.json")
    conf = os.path.join(workdir, "gw.conf")
    with open(conf, "w") as f:
        f.write(f"root {root}\nroute /api/=http://127.0.0.1:{backend.port}\n"
                f"access-log {log}\naccess-log-format json\n")
    gw = Program(gateway_bin, ["--config", conf, "--workers", "2"], workdir)
    try:
        cases = mixed_run(gw.port)
        lines = wait_lines([log], len(cases))
    finally:
        gw.stop()
        backend.stop()
    eq(len(lines), len(cases), "lines")
    by_target = {}
    for line in lines:
        o = json.loads(line)
        by_target[o["target"]] = o
        check(RFC3339_MS.match(o["time"]), f"time {o['time']}")
        eq(o["client"], "127.0.0.1", "client")
        check(isinstance(o["request_ms"], int) and o["request_ms"] >= 0, "request_ms")
    for c in cases:
        o = by_target[c["target"]]
        eq((o["method"], o["status"], o["body_bytes"]), (c["method"], c["status"], c["bytes"]),
           c["target"])
        proxied = c["target"].startswith("/api/")
        eq("route" in o, proxied, f"route in {o}")
        if proxied:
            eq(o["route"], "/api/", "route")
            eq(o["backend"], f"127.0.0.1:{backend.port}", "backend")
            check(isinstance(o["backend_ms"], int) and 0 <= o["backend_ms"] <= o["request_ms"],
                  f"backend_ms in {o}")


def case_tarvel_and_error_log(http_bin, gateway_bin, workdir):
    # The old form, word for word, in a file of its own; the logger's lines
    # in another, and neither on standard error.
    root = make_site(workdir)
    log = os.path.join(workdir, "access.log")
    err = os.path.join(workdir, "error.log")
    gw = Program(gateway_bin, ["--root", root, "--route", "/dead/=http://127.0.0.1:1",
                               "--access-log", log, "--access-log-format", "tarvel",
                               "--error-log", err, "--connect-timeout", "500"], workdir)
    try:
        eq(request(gw.port, "GET", "/index.html?q=1")[0], 200, "file")
        eq(request(gw.port, "GET", "/dead/x")[0], 502, "dead backend")
        lines = wait_lines([log], 2)
    finally:
        gw.stop()
    eq(len(lines), 2, f"lines {lines}")
    for line in lines:
        check(TARVEL.match(line), f"not the tarvel form: {line!r}")
    check(any(" GET /index.html?q=1 200 " in line for line in lines), f"file line in {lines}")
    errors = read_lines(err)
    check(any("[WARN]" in line and "127.0.0.1:1" in line for line in errors),
          f"the failed connect in the error log: {errors}")
    check(any("[INFO] stopped" in line for line in errors), f"the stop in the error log: {errors}")
    check(not any(" access " in line for line in errors), "no access line in the error log")
    check("[INFO]" not in gw.stderr() and "[WARN]" not in gw.stderr(),
          f"nothing on standard error: {gw.stderr()}")


def case_reopen_under_load(http_bin, gateway_bin, workdir):
    # logrotate's way, twice: rename, then SIGUSR1 (or SIGHUP), while
    # clients keep asking. Every request has its line, whole, in one of the
    # three files; the logger's file is reopened too.
    root = make_site(workdir)
    log = os.path.join(workdir, "access.log")
    err = os.path.join(workdir, "error.log")
    srv = Program(http_bin, ["--root", root, "--access-log", log, "--error-log", err,
                             "--workers", "2"], workdir)
    clients, per_client = 8, 400
    failures = []

    def client(k):
        try:
            c = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=10)
            for i in range(per_client):
                c.request("GET", f"/index.html?c={k}&i={i}")
                r = c.getresponse()
                r.read()
                if r.status != 200:
                    failures.append(r.status)
            c.close()
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(repr(e))

    try:
        threads = [threading.Thread(target=client, args=(k,)) for k in range(clients)]
        for t in threads:
            t.start()
        for n, sig in ((1, signal.SIGUSR1), (2, signal.SIGHUP)):
            time.sleep(0.3)
            os.rename(log, f"{log}.{n}")
            os.rename(err, f"{err}.{n}")
            srv.signal(sig)
        for t in threads:
            t.join(60)
        check(not any(t.is_alive() for t in threads), "clients did not finish")
        eq(failures, [], "client failures")
        total = clients * per_client
        lines = wait_lines([f"{log}.1", f"{log}.2", log], total)
        # The stop must not overtake the SIGHUP: a stop taken in the same
        # wait as a SIGHUP ends the run without the reopen.
        end = time.monotonic() + LINE_WAIT
        while (not any("SIGHUP: logs reopened" in line for line in read_lines(err))
               and time.monotonic() < end):
            time.sleep(0.05)
    finally:
        srv.stop()
    for n in (1, 2):
        check(read_lines(f"{log}.{n}"), f"the rotated file {n} got lines")
    eq(len(lines), total, "lines across the three files")
    seen = set()
    for line in lines:
        m = COMBINED.match(line)
        check(m, f"torn or bad line: {line!r}")
        seen.add(m.group(9))
    eq(len(seen), total, "distinct requests")
    errors = read_lines(f"{err}.2") + read_lines(err)
    check(any("SIGUSR1: logs reopened" in line for line in read_lines(f"{err}.2")),
          f"SIGUSR1 in the reopened error log: {errors}")
    check(any("SIGHUP: logs reopened" in line for line in read_lines(err)),
          f"SIGHUP in the newest error log: {errors}")


def case_cut_lines(http_bin, gateway_bin, workdir):
    """A download the client leaves: its combined line keeps every field of
    the format, with " cut" behind the user agent, and goaccess counts it as
    a valid request with the bytes that went out."""
    root = os.path.join(workdir, "site")
    os.makedirs(root)
    size = 16 << 20
    with open(os.path.join(root, "big.bin"), "wb") as f:
        f.write(b"c" * size)
    log = os.path.join(workdir, "access.log")
    prog = Program(http_bin, ["--root", root, "--access-log", log], workdir)
    try:
        with socket.create_connection(("127.0.0.1", prog.port), timeout=10) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\nUser-Agent: leaver\r\n\r\n")
            got = b""
            while b"\r\n\r\n" not in got:
                chunk = s.recv(4096)
                check(chunk, "the answer's head")
                got += chunk
        st, _, body = request(prog.port, "GET", "/big.bin?whole")
        eq((st, len(body)), (200, size), "a whole download")
        lines = wait_lines([log], 2)
    finally:
        prog.stop()
    eq(len(lines), 2, f"lines {lines}")
    cut = [line for line in lines if "/big.bin HTTP" in line]
    check(len(cut) == 1 and cut[0].endswith(' "leaver" cut'), f"the cut line: {lines}")
    m = COMBINED.match(cut[0][:-len(" cut")])
    check(m, f"not a Combined Log Format line before its mark: {cut[0]!r}")
    sent = int(m.group(11))
    check(0 < sent < size, f"bytes of the cut download: {sent}")
    goaccess_reads(log, workdir, 2, sent + size)


CASES = [case_combined, case_json, case_tarvel_and_error_log, case_reopen_under_load,
         case_cut_lines]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("http_bin")
    ap.add_argument("gateway_bin")
    ap.add_argument("-k", default="")
    args = ap.parse_args()
    failed = 0
    for case in CASES:
        if args.k not in case.__name__:
            continue
        workdir = tempfile.mkdtemp(prefix="tarvel_logs_")
        try:
            case(args.http_bin, args.gateway_bin, workdir)
            print(f"ok   {case.__name__}")
        except Failure as e:
            failed += 1
            print(f"FAIL {case.__name__}: {e}")
        finally:
            shutil.rmtree(workdir, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
