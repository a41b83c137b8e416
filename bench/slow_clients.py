#!/usr/bin/env python3
"""Show whether slow clients starve the others on tarvel-gateway.

Starts tarvel-gateway (from --bin-dir) on 127.0.0.1 with --root on a
temporary directory holding /64m.bin and /1k.bin, and a route /api/ to a small
in-script backend that answers every request with a 1 KiB body. Then it holds
two kinds of slow clients open:

  --slow-body N  connections that send a POST head to /api/ with
                 Content-Length: 1000000 and then one body byte a second;
  --no-read M    connections that ask for /64m.bin and never read.

Meanwhile a probe measures the latency of GET /1k.bin and GET /api/x, each on
fresh connections and on one kept-alive connection, and the gateway's thread
count and RSS are sampled before, during and after the load. A table (or
--json) is printed at the end; the exit status is 0 when the run could be
made, whatever the figures.

Everything is bounded: every socket has a time-out, the set-up and the
measurement have deadlines, the whole run takes at most about a minute, and
every process the script starts is killed on every way out. Only 127.0.0.1 is
used. Standard library only.
"""

import argparse
import atexit
import ctypes
import errno
import json
import os
import resource
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HOST = "127.0.0.1"
BIG_NAME, BIG_SIZE = "64m.bin", 64 << 20
SMALL_NAME, SMALL_SIZE = "1k.bin", 1024
SLOW_BODY_LENGTH = 1000000
SETUP_TIMEOUT = 15.0  # opening all slow connections
START_TIMEOUT = 10.0  # gateway and backend start-up
PROBE_TIMEOUT = 5.0  # one probe request, connect included
MAX_DURATION = 40.0


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        soft = hard
    return soft


# ---- backend role: selectors-based HTTP/1.1 server, 1 KiB answers --------

def run_backend():
    """Serves on a kernel-picked port of 127.0.0.1 until stdin closes."""
    raise_nofile()
    body = bytes(range(256)) * 4
    answer = (b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
              b"Content-Length: 1024\r\nConnection: keep-alive\r\n\r\n" + body)
    answer_close = answer.replace(b"keep-alive", b"close")
    sel = selectors.DefaultSelector()
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind((HOST, 0))
    lsock.listen(4096)
    lsock.setblocking(False)
    sel.register(lsock, selectors.EVENT_READ, None)
    sel.register(sys.stdin, selectors.EVENT_READ, "stdin")
    print("PORT %d" % lsock.getsockname()[1], flush=True)

    class Conn:
        __slots__ = ("sock", "inbuf", "out", "skip", "due", "closing")

        def __init__(self, sock):
            self.sock, self.inbuf, self.out = sock, b"", b""
            self.skip = 0  # body bytes of the current request still to come
            self.due = b""  # its answer, sent once the body is in
            self.closing = False

    def drop(c):
        sel.unregister(c.sock)
        c.sock.close()

    def handle_input(c):
        while not c.closing or c.skip:
            if c.skip:
                n = min(c.skip, len(c.inbuf))
                c.inbuf, c.skip = c.inbuf[n:], c.skip - n
                if c.skip:
                    return
                c.out, c.due = c.out + c.due, b""
                if c.closing:
                    return
            end = c.inbuf.find(b"\r\n\r\n")
            if end < 0:
                if len(c.inbuf) > 65536:
                    c.closing, c.inbuf = True, b""
                return
            head = c.inbuf[:end].lower().split(b"\r\n")
            c.inbuf = c.inbuf[end + 4:]
            length = 0
            close = head[0].endswith(b"http/1.0")
            for line in head[1:]:
                name, _, value = line.partition(b":")
                name, value = name.strip(), value.strip()
                if name == b"content-length" and value.isdigit():
                    length = int(value)
                elif name == b"connection":
                    close = value == b"close"
            c.closing = close
            c.skip, c.due = length, answer_close if close else answer
            if not c.skip:
                c.out, c.due = c.out + c.due, b""

    def flush(c):
        while c.out:
            try:
                n = c.sock.send(c.out)
            except (BlockingIOError, InterruptedError):
                break
            except OSError:
                drop(c)
                return
            c.out = c.out[n:]
        if not c.out and c.closing and not c.skip and not c.due:
            drop(c)
            return
        sel.modify(c.sock, selectors.EVENT_READ | (selectors.EVENT_WRITE if c.out else 0), c)

    while True:
        for key, mask in sel.select(timeout=1.0):
            if key.data == "stdin":
                if not os.read(sys.stdin.fileno(), 4096):
                    return
                continue
            if key.data is None:
                for _ in range(256):
                    try:
                        sock, _ = lsock.accept()
                    except OSError:
                        break
                    sock.setblocking(False)
                    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    sel.register(sock, selectors.EVENT_READ, Conn(sock))
                continue
            c = key.data
            if mask & selectors.EVENT_READ:
                try:
                    data = c.sock.recv(65536)
                except (BlockingIOError, InterruptedError):
                    data = None
                except OSError:
                    data = b""
                if data == b"":
                    drop(c)
                    continue
                if data:
                    c.inbuf += data
                    handle_input(c)
            if c.out or mask & selectors.EVENT_WRITE:
                flush(c)


# ---- load role: the slow connections ---------------------------------------

def tcp_state(sock):
    """The kernel's TCP state of the socket without reading from it
    (1 = established); 0 when it cannot be had."""
    try:
        return sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0]
    except OSError:
        return 0


def run_load(port, slow_body, no_read, hold):
    """Opens the slow connections, reports READY, trickles until stdin closes
    or `hold` seconds have passed, then reports DONE with a JSON summary."""
    raise_nofile()
    slow_head = ("POST /api/upload HTTP/1.1\r\nHost: %s:%d\r\nContent-Type: "
                 "application/octet-stream\r\nContent-Length: %d\r\n\r\n"
                 % (HOST, port, SLOW_BODY_LENGTH)).encode()
    read_head = ("GET /%s HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (BIG_NAME, HOST, port)).encode()
    sel = selectors.DefaultSelector()
    slow, idle = [], []
    failed = {"slow_body": 0, "no_read": 0}
    wanted = [("slow_body", slow_head)] * slow_body + [("no_read", read_head)] * no_read
    pending = {}
    deadline = time.monotonic() + SETUP_TIMEOUT
    i = 0
    # Non-blocking connects, a few hundred in flight at a time.
    while (i < len(wanted) or pending) and time.monotonic() < deadline:
        while i < len(wanted) and len(pending) < 256:
            kind, head = wanted[i]
            i += 1
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            if kind == "no_read":
                # A small window keeps the kernel from buffering megabytes
                # for every reader that never reads.
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.setblocking(False)
            err = s.connect_ex((HOST, port))
            if err not in (0, errno.EINPROGRESS):
                failed[kind] += 1
                s.close()
                continue
            pending[s] = (kind, head)
            sel.register(s, selectors.EVENT_WRITE, None)
        for key, _ in sel.select(timeout=0.2):
            s = key.fileobj
            kind, head = pending.pop(s)
            sel.unregister(s)
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                failed[kind] += 1
                s.close()
                continue
            try:
                s.send(head)
            except OSError:
                failed[kind] += 1
                s.close()
                continue
            (slow if kind == "slow_body" else idle).append(s)
    for s, (kind, _) in pending.items():
        failed[kind] += 1
        sel.unregister(s)
        s.close()
    failed["slow_body"] += sum(1 for k, _ in wanted[i:] if k == "slow_body")
    failed["no_read"] += sum(1 for k, _ in wanted[i:] if k == "no_read")
    print("READY %d %d" % (len(slow), len(idle)), flush=True)

    # One body byte a second on every slow connection, spread over the second.
    start = time.monotonic()
    end = start + hold
    due = [start + (k / max(len(slow), 1)) for k in range(len(slow))]
    alive = [True] * len(slow)
    sent = 0
    send_failed = 0
    stdin_sel = selectors.DefaultSelector()
    stdin_sel.register(sys.stdin, selectors.EVENT_READ)
    pos = 0
    while True:
        now = time.monotonic()
        if now >= end:
            break
        if stdin_sel.select(timeout=0):
            if not os.read(sys.stdin.fileno(), 4096):
                break
        # Connections are visited in a fixed cyclic order, each once a second.
        budget = len(slow)
        while budget and due[pos] <= now:
            k = pos
            if alive[k]:
                try:
                    slow[k].send(b"x", socket.MSG_DONTWAIT | socket.MSG_NOSIGNAL)
                    sent += 1
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    alive[k] = False
                    send_failed += 1
            due[k] += 1.0
            pos = (pos + 1) % len(slow)
            budget -= 1
        time.sleep(0.005)

    slow_open = sum(1 for k, s in enumerate(slow) if alive[k] and tcp_state(s) == 1)
    idle_open = sum(1 for s in idle if tcp_state(s) == 1)
    for s in slow + idle:
        s.close()
    print("DONE " + json.dumps({
        "slow_body": {"opened": len(slow), "failed": failed["slow_body"],
                      "open_at_end": slow_open, "body_bytes_sent": sent,
                      "send_failed": send_failed},
        "no_read": {"opened": len(idle), "failed": failed["no_read"],
                    "open_at_end": idle_open},
    }), flush=True)


# ---- controller --------------------------------------------------------------

def die_with_parent():
    """In a child before exec: SIGKILL it when the controller goes away, even
    by SIGKILL, so that nothing this run started outlives it."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


class Children:
    """Every process this run started; all of them are killed on the way out."""

    def __init__(self):
        self.procs = []

    def start(self, argv, **kw):
        p = subprocess.Popen(argv, preexec_fn=die_with_parent, **kw)
        self.procs.append(p)
        return p

    def kill_all(self):
        for p in self.procs:
            if p.poll() is None:
                try:
                    p.kill()
                except OSError:
                    pass
        for p in self.procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        self.procs = []


def read_line(proc, timeout, what):
    """One line of the child's stdout, waited for at most `timeout` seconds."""
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    deadline = time.monotonic() + timeout
    buf = b""
    fd = proc.stdout.fileno()
    while time.monotonic() < deadline:
        if not sel.select(timeout=max(0.0, deadline - time.monotonic())):
            continue
        chunk = os.read(fd, 1)
        if not chunk:
            raise RuntimeError("%s ended before reporting" % what)
        if chunk == b"\n":
            return buf.decode()
        buf += chunk
    raise RuntimeError("%s did not report within %.0f s" % (what, timeout))


def wait_for_port(proc, out_path):
    """The port from the gateway's "listening on HOST:PORT" line."""
    deadline = time.monotonic() + START_TIMEOUT
    text = ""
    while time.monotonic() < deadline:
        with open(out_path, "rb") as f:
            text = f.read().decode("utf-8", "replace")
        for line in text.splitlines():
            if line.startswith("listening on ") and ":" in line:
                return int(line.rsplit(":", 1)[1])
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    raise RuntimeError("tarvel-gateway did not start:\n" + text[-2000:])


def proc_sample(pid):
    """(threads, RSS in KiB) of a process from /proc, or (None, None)."""
    threads = rss = None
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("Threads:"):
                    threads = int(line.split()[1])
                elif line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
    except OSError:
        pass
    return threads, rss


def parse_answer(buf):
    """(status, total length) once the head of an answer is in buf, else None."""
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        if len(buf) > 65536:
            raise ValueError("answer head too long")
        return None
    lines = buf[:end].decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            return status, end + 4 + int(value.strip())
    raise ValueError("answer without Content-Length")


class Probe:
    """Requests started on a fixed schedule, whether or not earlier ones have
    been answered, so that a starved gateway still gets its full count of
    samples; each one ends by its answer or by PROBE_TIMEOUT."""

    KINDS = [("/" + SMALL_NAME, False), ("/" + SMALL_NAME, True),
             ("/api/x", False), ("/api/x", True)]

    class Request:
        __slots__ = ("kind", "t0", "sock", "connecting", "out", "buf")

    def __init__(self, port):
        self.port = port
        self.sel = selectors.DefaultSelector()
        self.idle = {path: [] for path, _ in self.KINDS}  # kept connections, free
        self.open = set()
        self.samples = {k: [] for k in self.KINDS}
        self.errors = {k: 0 for k in self.KINDS}

    def start(self, kind):
        path, keep = kind
        r = self.Request()
        r.kind, r.t0, r.buf = kind, time.monotonic(), b""
        r.out = ("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: %s\r\n\r\n"
                 % (path, HOST, "keep-alive" if keep else "close")).encode()
        if keep and self.idle[path]:
            r.sock, r.connecting = self.idle[path].pop(), False
        else:
            r.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            r.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            r.sock.setblocking(False)
            r.connecting = True
            if r.sock.connect_ex((HOST, self.port)) not in (0, errno.EINPROGRESS):
                r.sock.close()
                self.finish(r, False)
                return
        self.open.add(r)
        self.sel.register(r.sock, selectors.EVENT_WRITE, r)

    def finish(self, r, ok, reuse=False):
        self.samples[r.kind].append(time.monotonic() - r.t0)
        if not ok:
            self.errors[r.kind] += 1
        if r in self.open:
            self.open.discard(r)
            self.sel.unregister(r.sock)
            if reuse:
                self.idle[r.kind[0]].append(r.sock)
            else:
                r.sock.close()

    def step(self, r, mask):
        try:
            if r.connecting:
                if r.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    return self.finish(r, False)
                r.connecting = False
            if r.out and mask & selectors.EVENT_WRITE:
                r.out = r.out[r.sock.send(r.out):]
                if not r.out:
                    self.sel.modify(r.sock, selectors.EVENT_READ, r)
                return None
            chunk = r.sock.recv(65536)
            if not chunk:
                return self.finish(r, False)
            r.buf += chunk
            got = parse_answer(r.buf)
            if got is not None and len(r.buf) >= got[1]:
                ok = got[0] == 200 and len(r.buf) == got[1]
                return self.finish(r, ok, reuse=ok and r.kind[1])
        except (BlockingIOError, InterruptedError):
            pass
        except (OSError, ValueError):
            return self.finish(r, False)
        return None

    def poll(self, timeout):
        for key, mask in self.sel.select(timeout=max(0.0, timeout)):
            self.step(key.data, mask)
        now = time.monotonic()
        for r in [r for r in self.open if now - r.t0 > PROBE_TIMEOUT]:
            self.finish(r, False)  # counts with the time it took

    def close(self):
        for r in list(self.open):
            self.finish(r, False)
        for socks in self.idle.values():
            for sock in socks:
                sock.close()
        self.idle = {path: [] for path in self.idle}

    def summary(self):
        out = []
        for kind in self.KINDS:
            v = sorted(self.samples[kind])

            def pick(q):
                return v[min(len(v) - 1, int(q * len(v)))] * 1000 if v else None
            out.append({"path": kind[0], "connection": "kept" if kind[1] else "fresh",
                        "requests": len(v), "errors": self.errors[kind],
                        "p50_ms": pick(0.50), "p99_ms": pick(0.99),
                        "max_ms": v[-1] * 1000 if v else None})
        return out


def make_root(tmp):
    root = os.path.join(tmp, "root")
    os.mkdir(root)
    with open(os.path.join(root, BIG_NAME), "wb") as f:
        block = bytes(range(256)) * 4096
        for _ in range(BIG_SIZE // len(block)):
            f.write(block)
    with open(os.path.join(root, SMALL_NAME), "wb") as f:
        f.write(b"k" * SMALL_SIZE)
    return root


def fmt(v, width, prec=1):
    return ("%*.*f" % (width, prec, v)) if isinstance(v, (int, float)) else "%*s" % (width, "-")


def print_table(r):
    g = r["gateway"]
    print("tarvel-gateway %s (pid %d, %s)" % (g["binary"], g["pid"],
          "--workers %s" % g["workers"] if g["workers"] else "default workers"))
    ld = r["load"]
    print("probes over %.1f s; slow-body %d opened (%d failed, %d open at end, %d body bytes sent),"
          % (r["measured_s"], ld["slow_body"]["opened"], ld["slow_body"]["failed"],
             ld["slow_body"]["open_at_end"], ld["slow_body"]["body_bytes_sent"]))
    print("                        no-read %d opened (%d failed, %d open at end)"
          % (ld["no_read"]["opened"], ld["no_read"]["failed"], ld["no_read"]["open_at_end"]))
    print()
    print("%-16s %-6s %5s %5s %9s %9s %9s" % ("probe", "conn", "n", "err", "p50 ms", "p99 ms",
                                             "max ms"))
    for p in r["probe"]:
        print("%-16s %-6s %5d %5d %s %s %s" % ("GET " + p["path"], p["connection"], p["requests"],
              p["errors"], fmt(p["p50_ms"], 9, 2), fmt(p["p99_ms"], 9, 2), fmt(p["max_ms"], 9, 2)))
    print()
    print("%-14s %8s %9s" % ("gateway", "threads", "RSS MiB"))
    for name in ("before", "during_max", "after"):
        s = r["samples"][name]
        rss = s["rss_kib"] / 1024 if s["rss_kib"] is not None else None
        print("%-14s %8s %s" % (name.replace("_", " "), s["threads"] if s["threads"] is not None
                                else "-", fmt(rss, 9)))


def controller(args):
    limit = raise_nofile()
    need = args.slow_body + args.no_read + 64
    if need > limit:
        raise RuntimeError("%d descriptors needed, the limit is %d" % (need, limit))
    if args.duration <= 0 or args.duration > MAX_DURATION:
        raise RuntimeError("--duration must be in (0, %.0f]" % MAX_DURATION)
    binary = os.path.join(args.bin_dir, "tarvel-gateway")
    if not os.access(binary, os.X_OK):
        raise RuntimeError("no tarvel-gateway in %s (build it, or give --bin-dir)" % args.bin_dir)

    children = Children()
    tmp = tempfile.mkdtemp(prefix="tarvel-slow-")

    def cleanup():
        children.kill_all()
        shutil.rmtree(tmp, ignore_errors=True)

    atexit.register(cleanup)
    me = os.path.abspath(__file__)
    try:
        root = make_root(tmp)
        backend = children.start([sys.executable, me, "--role", "backend"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = read_line(backend, START_TIMEOUT, "the backend")
        backend_port = int(line.split()[1])

        # Its output goes to a file, not a pipe that nobody drains later.
        gw_out_path = os.path.join(tmp, "gateway.out")
        argv = [binary, "--listen", "%s:0" % HOST, "--root", root, "--no-access-log",
                "--route", "/api/=http://%s:%d" % (HOST, backend_port)]
        if args.workers:
            argv += ["--workers", str(args.workers)]
        with open(gw_out_path, "wb") as gw_out:
            gw = children.start(argv, stdin=subprocess.DEVNULL, stdout=gw_out,
                                stderr=subprocess.STDOUT)
        port = wait_for_port(gw, gw_out_path)

        warm = Probe(port)  # warm-up, not counted
        for kind in Probe.KINDS:
            warm.start(kind)
        deadline = time.monotonic() + PROBE_TIMEOUT
        while warm.open and time.monotonic() < deadline:
            warm.poll(0.05)
        warm.close()
        time.sleep(0.5)
        before = proc_sample(gw.pid)

        load = children.start([sys.executable, me, "--role", "load", "--port", str(port),
                               "--slow-body", str(args.slow_body), "--no-read", str(args.no_read),
                               "--duration", str(args.duration)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = read_line(load, SETUP_TIMEOUT + 5, "the load")
        if not line.startswith("READY"):
            raise RuntimeError("the load said: " + line)

        # Probes spread evenly over the measurement, the kinds taking turns;
        # the last ones get their time-out to finish.
        probe = Probe(port)
        start = time.monotonic()
        end = start + args.duration
        step = args.duration / args.probes
        during = []
        next_sample = start
        n = 0
        while True:
            now = time.monotonic()
            if now >= next_sample and now < end:
                during.append(proc_sample(gw.pid))
                next_sample += 1.0
            while n < args.probes and start + n * step <= now:
                probe.start(Probe.KINDS[n % len(Probe.KINDS)])
                n += 1
            if n >= args.probes and (not probe.open or now >= end + PROBE_TIMEOUT):
                break
            wake = min(start + n * step if n < args.probes else now + 0.05, next_sample)
            probe.poll(min(wake - now, 0.05))
        measured = time.monotonic() - start
        during.append(proc_sample(gw.pid))
        probe.close()

        load.stdin.close()
        line = read_line(load, 15, "the load")
        load_result = json.loads(line[len("DONE "):])
        time.sleep(2.0)
        after = proc_sample(gw.pid)

        def s(t):
            return {"threads": t[0], "rss_kib": t[1]}
        threads = [t for t, _ in during if t is not None]
        rsses = [r for _, r in during if r is not None]
        result = {
            "gateway": {"binary": binary, "pid": gw.pid, "workers": args.workers},
            "measured_s": measured,
            "load": load_result,
            "probe": probe.summary(),
            "samples": {"before": s(before),
                        "during_max": s((max(threads) if threads else None,
                                         max(rsses) if rsses else None)),
                        "after": s(after)},
        }
        if gw.poll() is not None:
            result["gateway"]["exited"] = gw.returncode
        if args.json:
            print(json.dumps(result, indent=2))
        else:
            print_table(result)
        return 0
    finally:
        cleanup()


def main():
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--slow-body", type=int, default=2000, metavar="N",
                    help="connections trickling a POST body (default 2000)")
    ap.add_argument("--no-read", type=int, default=2000, metavar="M",
                    help="connections asking for the 64 MiB file and never reading "
                    "(default 2000)")
    ap.add_argument("--duration", type=float, default=20.0, metavar="S",
                    help="seconds of measurement (default 20, at most 40)")
    ap.add_argument("--probes", type=int, default=500, help="probe requests (default 500)")
    ap.add_argument("--bin-dir", default=os.path.join(repo, "build-release"), metavar="DIR",
                    help="directory holding tarvel-gateway (default <repo>/build-release)")
    ap.add_argument("--workers", type=int, default=0, metavar="W",
                    help="passed to the gateway as --workers")
    ap.add_argument("--json", action="store_true", help="machine-readable output")
    ap.add_argument("--role", choices=["backend", "load"], help=argparse.SUPPRESS)
    ap.add_argument("--port", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()

    # A signal ends the run through the same clean-up as any other way out.
    def on_signal(signum, _frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    if args.role == "backend":
        run_backend()
        return 0
    if args.role == "load":
        run_load(args.port, args.slow_body, args.no_read, args.duration + 10)
        return 0
    # The whole run is bounded, whatever hangs: the alarm takes the same way out.
    signal.signal(signal.SIGALRM, on_signal)
    signal.alarm(int(args.duration + 40))
    try:
        return controller(args)
    except RuntimeError as e:
        print("slow_clients: %s" % e, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
