#!/usr/bin/env python3
"""Interleaved A/B benchmark of two builds of Tarvel on loopback.

    python3 bench/compare.py --a OLD_BUILD_DIR --b NEW_BUILD_DIR [options]

Each build dir holds tarvel-gateway and tarvel-http. An nginx backend (2
workers) serves a 1 KiB and a 1 MiB file; for every round, case and program,
build A and then build B are started on the same CPUs and measured with wrk
(the gateway proxying /api/ to the backend, tarvel-http serving the same
files itself), so that both builds see the same state of the host. Prints the
median requests/s and p99 of each build and the ratio B/A per case.
Everything it starts is stopped on every way out; every wait is bounded.
"""
import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HOST = "127.0.0.1"
CASES = {"1k@64": ("1k.bin", 64), "1k@256": ("1k.bin", 256), "1m@16": ("1m.bin", 16),
         "1k-browser@64": ("1k.bin", 64)}
# The head a browser sends for a page's asset: about a dozen lines, as the
# "1k-browser" case carries them (wrk adds Host).
BROWSER_HEADERS = [
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36",
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8",
    "Accept-Language: en-GB,en;q=0.9,de;q=0.8",
    "Accept-Encoding: gzip, deflate, br",
    "Referer: http://127.0.0.1/app/index.html",
    "Cookie: session=7f3a9c2e5b1d4e8f9a0b1c2d3e4f5a6b; theme=dark; consent=1",
    "Sec-Fetch-Dest: document",
    "Sec-Fetch-Mode: navigate",
    "Sec-Fetch-Site: same-origin",
    "sec-ch-ua: \"Chromium\";v=\"124\", \"Not-A.Brand\";v=\"99\"",
    "Upgrade-Insecure-Requests: 1",
]

NGINX_CONF = """daemon off;
master_process on;
worker_processes 2;
worker_rlimit_nofile 20000;
pid {dir}/backend.pid;
error_log {dir}/backend.error.log error;
events {{ use epoll; worker_connections 16384; }}
http {{
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    keepalive_timeout 120s;
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    server {{
        listen {host}:{port} reuseport backlog=4096;
        root {root};
        location / {{ }}
    }}
}}
"""


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with socket.create_connection((HOST, port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class Children:
    def __init__(self):
        self.procs = []

    def start(self, argv, cpus):
        p = subprocess.Popen(["taskset", "-c", cpus] + argv, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                             start_new_session=True)
        self.procs.append(p)
        return p

    def stop(self, p):
        if p.poll() is None:
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait(timeout=5)
        if p in self.procs:
            self.procs.remove(p)

    def stop_all(self):
        for p in list(self.procs):
            self.stop(p)


def wrk(url, conns, seconds, cpus, threads, headers=()):
    extra = [a for h in headers for a in ("-H", h)]
    out = subprocess.run(["timeout", str(seconds + 30), "taskset", "-c", cpus, "wrk",
                          "-t%d" % threads, "-c%d" % conns, "-d%ds" % seconds, "--timeout", "5s",
                          "--latency"] + extra + [url], capture_output=True, text=True).stdout
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)\b", out)
    errs = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    sock = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if not rps:
        return None
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}
    bad = (int(errs.group(1)) if errs else 0) + (sum(map(int, sock.groups())) if sock else 0)
    return (float(rps.group(1)), float(p99.group(1)) * scale[p99.group(2)] if p99 else None, bad)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--a", required=True, help="build dir of A (the baseline)")
    ap.add_argument("--b", required=True, help="build dir of B")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--duration", type=int, default=10, help="seconds per measurement")
    ap.add_argument("--warmup", type=int, default=2)
    ap.add_argument("--cases", default=",".join(CASES), help="comma-separated: " + ",".join(CASES))
    ap.add_argument("--programs", default="tarvel-gateway,tarvel-http")
    ap.add_argument("--server-cpus", default=os.environ.get("SERVER_CPUS", "2,3"))
    ap.add_argument("--wrk-cpus", default=os.environ.get("WRK_CPUS", "4-7"))
    ap.add_argument("--backend-cpus", default=os.environ.get("BACKEND_CPUS", "8-11"))
    ap.add_argument("--workers", type=int, default=2)
    args = ap.parse_args()
    if shutil.which("wrk") is None or shutil.which("nginx") is None:
        sys.exit("compare.py needs wrk and nginx (bash bench/run.sh installs them)")
    cases = [c for c in args.cases.split(",") if c]
    programs = [p for p in args.programs.split(",") if p]
    tmp = tempfile.mkdtemp(prefix="tarvel-compare-")
    os.chmod(tmp, 0o755)  # nginx workers run as another user
    children = Children()

    def on_signal(signum, _frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, on_signal)
    results = {}
    try:
        root = os.path.join(tmp, "root")
        os.mkdir(root)
        with open(os.path.join(root, "1k.bin"), "wb") as f:
            f.write(bytes(i % 251 for i in range(1024)))
        with open(os.path.join(root, "1m.bin"), "wb") as f:
            f.write(bytes(i % 253 for i in range(1 << 20)))
        for d in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
            os.mkdir(os.path.join(tmp, d))
        bport = free_port()
        conf = os.path.join(tmp, "backend.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(dir=tmp, host=HOST, port=bport, root=root))
        children.start(["nginx", "-c", conf, "-p", tmp], args.backend_cpus)
        if not wait_port(bport):
            sys.exit("the nginx backend did not start")
        for rnd in range(1, args.rounds + 1):
            for case in cases:
                name, conns = CASES[case]
                hdrs = BROWSER_HEADERS if "browser" in case else ()
                for prog in programs:
                    for label, build in (("A", args.a), ("B", args.b)):
                        port = free_port()
                        argv = [os.path.join(build, prog), "--listen", "%s:%d" % (HOST, port),
                                "--workers", str(args.workers), "--no-access-log",
                                "--log-level", "error", "--max-connections", "30000"]
                        if prog == "tarvel-gateway":
                            argv += ["--route", "/api/=http://%s:%d/,pool=16" % (HOST, bport)]
                            url = "http://%s:%d/api/%s" % (HOST, port, name)
                        else:
                            argv += ["--root", root]
                            url = "http://%s:%d/%s" % (HOST, port, name)
                        p = children.start(argv, args.server_cpus)
                        if not wait_port(port):
                            children.stop(p)
                            sys.exit("%s of %s did not start" % (prog, build))
                        wrk(url, conns, args.warmup, args.wrk_cpus, 4, hdrs)
                        r = wrk(url, conns, args.duration, args.wrk_cpus, 4, hdrs)
                        children.stop(p)
                        results.setdefault((case, prog, label), []).append(r)
                        print("round %d %s %s %s: %s" % (rnd, case, prog, label, r), flush=True)
    finally:
        children.stop_all()
        shutil.rmtree(tmp, ignore_errors=True)

    print()
    print("| case | program | A req/s | B req/s | B/A | A p99 ms | B p99 ms | errors A/B |")
    print("|---|---|---:|---:|---:|---:|---:|---:|")
    for case in cases:
        for prog in programs:
            ra = [r for r in results.get((case, prog, "A"), []) if r]
            rb = [r for r in results.get((case, prog, "B"), []) if r]
            if not ra or not rb:
                continue
            a = statistics.median(r[0] for r in ra)
            b = statistics.median(r[0] for r in rb)
            pa = statistics.median(r[1] for r in ra if r[1] is not None)
            pb = statistics.median(r[1] for r in rb if r[1] is not None)
            print("| %s | %s | %s | %s | %.3f | %.2f | %.2f | %d/%d |" % (
                case, prog, f"{a:,.0f}", f"{b:,.0f}", b / a, pa, pb,
                sum(r[2] for r in ra), sum(r[2] for r in rb)))


if __name__ == "__main__":
    main()
