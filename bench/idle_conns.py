#!/usr/bin/env python3
"""Open many keep-alive connections to an HTTP server and leave them idle.

Each connection sends one complete GET with keep-alive, reads the whole answer
(Content-Length framed), then stays open and silent. Once every connection is
set up the line "READY open=N failed=M" is printed; the client then holds the
connections until SIGTERM/SIGINT or until --hold seconds have passed, and
finally prints "DONE open=N closed_by_server=K".

Everything is bounded: the set-up phase has its own deadline and the hold has
a hard limit, so the process always ends by itself.
"""

import argparse
import errno
import resource
import selectors
import signal
import socket
import sys
import time


def raise_nofile(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = max(soft, needed)
    if hard != resource.RLIM_INFINITY and want > hard:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))
            return want
        except (ValueError, OSError):
            want = hard
    if want > soft:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    return want


class Conn:
    __slots__ = ("sock", "state", "buf", "need")

    def __init__(self, sock):
        self.sock = sock
        self.state = "connecting"
        self.buf = b""
        self.need = -1  # total bytes of the answer once the head is known


def answer_complete(c):
    if c.need < 0:
        end = c.buf.find(b"\r\n\r\n")
        if end < 0:
            return False
        head = c.buf[:end].decode("latin-1").lower()
        if not head.startswith("http/1.1 2"):
            raise ValueError("status line: " + head.split("\r\n", 1)[0])
        length = None
        for line in head.split("\r\n")[1:]:
            name, _, value = line.partition(":")
            if name.strip() == "content-length":
                length = int(value.strip())
        if length is None:
            raise ValueError("answer without Content-Length")
        c.need = end + 4 + length
    return len(c.buf) >= c.need


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--path", default="/")
    ap.add_argument("--count", type=int, default=10000)
    ap.add_argument("--parallel", type=int, default=256,
                    help="connections being set up at the same time")
    ap.add_argument("--setup-timeout", type=float, default=60.0)
    ap.add_argument("--hold", type=float, default=60.0,
                    help="longest time to keep the idle connections open")
    args = ap.parse_args()

    limit = raise_nofile(args.count + 64)
    if limit < args.count + 16:
        print(f"error: RLIMIT_NOFILE {limit} is too low for {args.count} connections",
              file=sys.stderr)
        return 2

    stop = {"now": False}

    def on_signal(_sig, _frm):
        stop["now"] = True

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    request = (f"GET {args.path} HTTP/1.1\r\nHost: {args.host}:{args.port}\r\n"
               "Connection: keep-alive\r\n\r\n").encode()
    sel = selectors.DefaultSelector()
    idle = []
    failed = 0
    failures = {}
    started = 0
    in_flight = 0
    deadline = time.monotonic() + args.setup_timeout

    def fail(c, why):
        nonlocal failed, in_flight
        failed += 1
        in_flight -= 1
        failures[why] = failures.get(why, 0) + 1
        try:
            sel.unregister(c.sock)
        except (KeyError, ValueError):
            pass
        c.sock.close()

    while (started < args.count or in_flight > 0) and not stop["now"]:
        if time.monotonic() > deadline:
            print(f"error: set-up not finished within {args.setup_timeout}s "
                  f"({len(idle)} idle, {in_flight} pending)", file=sys.stderr)
            break
        while started < args.count and in_flight < args.parallel:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            c = Conn(s)
            started += 1
            in_flight += 1
            rc = s.connect_ex((args.host, args.port))
            if rc not in (0, errno.EINPROGRESS):
                fail(c, errno.errorcode.get(rc, str(rc)))
                continue
            sel.register(s, selectors.EVENT_WRITE, c)
        for key, _ev in sel.select(timeout=0.5):
            c = key.data
            try:
                if c.state == "connecting":
                    err = c.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    if err:
                        fail(c, errno.errorcode.get(err, str(err)))
                        continue
                    c.sock.send(request)  # tiny: fits the empty send buffer
                    c.state = "reading"
                    sel.modify(c.sock, selectors.EVENT_READ, c)
                    continue
                chunk = c.sock.recv(65536)
                if not chunk:
                    fail(c, "closed before the answer")
                    continue
                c.buf += chunk
                if answer_complete(c):
                    if len(c.buf) != c.need:
                        fail(c, "bytes past the answer")
                        continue
                    sel.unregister(c.sock)
                    c.state = "idle"
                    c.buf = b""
                    idle.append(c)
                    in_flight -= 1
            except (OSError, ValueError) as exc:
                fail(c, type(exc).__name__ + ": " + str(exc)[:60])

    print(f"READY open={len(idle)} failed={failed}", flush=True)
    for why, n in sorted(failures.items()):
        print(f"  failure x{n}: {why}", flush=True)

    # Hold: watch the idle sockets so a server that drops them is noticed.
    for c in idle:
        sel.register(c.sock, selectors.EVENT_READ, c)
    closed = 0
    unexpected = 0
    end = time.monotonic() + args.hold
    while not stop["now"] and time.monotonic() < end and closed < len(idle):
        for key, _ev in sel.select(timeout=0.2):
            c = key.data
            try:
                data = c.sock.recv(4096)
            except OSError:
                data = b""
            if data:
                unexpected += 1
            sel.unregister(c.sock)
            closed += 1
    for c in idle:
        c.sock.close()
    print(f"DONE open={len(idle)} closed_by_server={closed} unexpected_bytes={unexpected}",
          flush=True)
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
