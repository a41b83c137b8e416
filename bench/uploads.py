#!/usr/bin/env python3
"""Large uploads through the gateway: every body byte-identical at the backend,
the backend's head before the client has sent 1 MB, the gateway's peak RSS.

  python3 bench/uploads.py [--gateway build/tarvel-gateway] [--h1 4x200] [--h2 8x50]
                           [--slow-mbps 40] [--quick]

Runs for each backend kind (fast: reads as it comes; slow: reads at
--slow-mbps MB/s; die: resets after 1 MB) N concurrent HTTP/1.1 uploads of
M MB (half with Content-Length, half chunked) and N x M MB over one HTTP/2
connection (h2load -c1 -mN, h2c). Prints one line per case: the statuses,
the checksums (each body as the backend hashed it against the one sent),
the largest time from the first body byte sent to the head at the backend
(and, over HTTP/1.1, whether the head came before the client had sent
1 MB), the wall time; then the gateway's VmHWM and its descriptors before
and after. --quick: 4 x 20 MB over HTTP/1.1, 4 x 10 MB over HTTP/2.
"""
import argparse
import hashlib
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

MB = 1024 * 1024
PIECE = 64 * 1024


def body_piece(seed, i):
    # Deterministic, incompressible enough, cheap to make.
    return hashlib.sha256(b"%d:%d" % (seed, i)).digest() * (PIECE // 32)


class Backend:
    """One request per connection: reads the head and the body (Content-Length
    or chunked), hashes it, answers its sha256. Records when each head came."""

    def __init__(self, mode, slow_mbps):
        self.mode = mode
        self.slow = slow_mbps * MB
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.heads = {}  # X-Upload id -> monotonic time the head was read
        self.digests = {}  # X-Upload id -> the sha256 of each body that came whole
        self.lock = threading.Lock()
        threading.Thread(target=self.loop, daemon=True).start()

    def loop(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(c,), daemon=True).start()

    def serve(self, c):
        try:
            self.serve_one(c)
        except (OSError, ValueError):
            pass
        finally:
            c.close()

    def serve_one(self, c):
        f = c.makefile("rb", buffering=PIECE)
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            line = f.readline()
            if not line:
                return
            head += line
        now = time.monotonic()
        lines = head.decode("latin-1").split("\r\n")
        fields = {}
        for l in lines[1:]:
            if ":" in l:
                k, v = l.split(":", 1)
                fields[k.strip().lower()] = v.strip()
        with self.lock:
            self.heads[fields.get("x-upload", "?")] = now
        h = hashlib.sha256()
        got = 0
        start = time.monotonic()

        def take(n):
            nonlocal got
            while n > 0:
                k = min(n, PIECE)
                data = f.read(k)
                if not data:
                    raise ValueError("short body")
                h.update(data)
                got += len(data)
                n -= len(data)
                if self.mode == "die" and got >= MB:
                    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
                    raise ValueError("dies")
                if self.mode == "slow":
                    ahead = got / self.slow - (time.monotonic() - start)
                    if ahead > 0:
                        time.sleep(ahead)

        if fields.get("transfer-encoding", "").lower() == "chunked":
            while True:
                size = int(f.readline().split(b";")[0], 16)
                if size == 0:
                    while f.readline() not in (b"\r\n", b""):
                        pass
                    break
                take(size)
                f.readline()
        else:
            take(int(fields.get("content-length", "0")))
        with self.lock:
            self.digests.setdefault(fields.get("x-upload", "?"), []).append(h.hexdigest())
        digest = h.hexdigest().encode()
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
                  % (len(digest), digest))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def h1_upload(port, path, uid, size, chunked, out):
    """One upload on its own connection; out[uid] = (ok, sent_sha, answer, t_first_byte)."""
    s = socket.create_connection(("127.0.0.1", port))
    h = hashlib.sha256()
    head = "POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Upload: %s\r\nConnection: close\r\n" % (path, uid)
    head += "Transfer-Encoding: chunked\r\n\r\n" if chunked else "Content-Length: %d\r\n\r\n" % size
    t_first = t_1mb = None
    try:
        s.sendall(head.encode())
        sent = 0
        i = 0
        while sent < size:
            p = body_piece(hash(uid) & 0xFFFF, i)[: size - sent]
            i += 1
            h.update(p)
            if t_first is None:
                t_first = time.monotonic()
            if t_1mb is None and sent + len(p) > MB:
                t_1mb = time.monotonic()  # the byte at 1 MB goes now
            s.sendall(b"%x\r\n%s\r\n" % (len(p), p) if chunked else p)
            sent += len(p)
        if chunked:
            s.sendall(b"0\r\n\r\n")
        s.settimeout(60)
        answer = b""
        while True:
            d = s.recv(65536)
            if not d:
                break
            answer += d
    except OSError as e:
        answer = ("error: %s" % e).encode()
    finally:
        s.close()
    status = answer.split(b" ", 2)[1].decode() if answer.startswith(b"HTTP/") else answer[:40].decode()
    body = answer.split(b"\r\n\r\n", 1)[-1].decode("latin-1")
    out[uid] = (status, h.hexdigest() == body, t_first, t_1mb)


def h2_uploads(port, upath, n, size, tag, tmp, backend):
    """n uploads of one body at once over one HTTP/2 connection (h2load, h2c)."""
    path = os.path.join(tmp, tag)
    h = hashlib.sha256()
    with open(path, "wb") as f:
        i = 0
        left = size
        while left > 0:
            p = body_piece(77, i)[:left]
            i += 1
            f.write(p)
            h.update(p)
            left -= len(p)
    t0 = time.monotonic()
    r = subprocess.run(["h2load", "-n", str(n), "-c", "1", "-m", str(n), "-d", path,
                        "-H", "X-Upload: " + tag, "-T", "300", "-N", "300",
                        "http://127.0.0.1:%d%s" % (port, upath)],
                       capture_output=True, text=True)
    os.unlink(path)
    ok2xx = 0
    for line in r.stdout.splitlines():
        if line.startswith("status codes:"):
            ok2xx = int(line.split()[2])
    got = backend.digests.get(tag, [])
    res = {}
    for k in range(n):
        status = "200" if k < ok2xx else "502/reset"
        res["%s#%d" % (tag, k)] = (status, k < len(got) and got[k] == h.hexdigest(), t0, None)
    # One head time for the tag: the first stream's.
    return res


def vm(pid, key):
    for line in open("/proc/%d/status" % pid):
        if line.startswith(key + ":"):
            return int(line.split()[1]) // 1024
    return -1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gateway", default="build/tarvel-gateway")
    ap.add_argument("--h1", default="4x200")
    ap.add_argument("--h2", default="8x50")
    ap.add_argument("--slow-mbps", type=float, default=40)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--kinds", default="fast,slow,die")
    args = ap.parse_args()
    if args.quick:
        args.h1, args.h2 = "4x20", "4x10"
    n1, m1 = (int(v) for v in args.h1.split("x"))
    n2, m2 = (int(v) for v in args.h2.split("x"))
    backends = {k: Backend(k, args.slow_mbps) for k in args.kinds.split(",")}
    port = free_port()
    argv = [args.gateway, "--listen", "127.0.0.1:%d,h2c" % port, "--max-body", str(1 << 40)]
    for k, b in backends.items():
        argv += ["--route", "/%s/=http://127.0.0.1:%d/" % (k, b.port)]
    gw = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port)).close()
            break
        except OSError:
            time.sleep(0.05)
    fd_before = len(os.listdir("/proc/%d/fd" % gw.pid))
    ok_all = True
    tmp = tempfile.mkdtemp()
    try:
        for kind, b in backends.items():
            # HTTP/1.1, half of them chunked.
            out = {}
            t0 = time.monotonic()
            ts = [threading.Thread(target=h1_upload, args=(port, "/%s/up" % kind, "%s-h1-%d" % (kind, i),
                                                                m1 * MB, i % 2 == 1, out))
                  for i in range(n1)]
            for t in ts:
                t.start()
            for t in ts:
                t.join()
            ok_all &= report("h1 %dx%dMB" % (n1, m1), kind, out, b, time.monotonic() - t0)
            if shutil_which("h2load"):
                t0 = time.monotonic()
                res = h2_uploads(port, "/%s/up" % kind, n2, m2 * MB, "%s-h2" % kind, tmp, b)
                ok_all &= report("h2 %dx%dMB" % (n2, m2), kind, res, b, time.monotonic() - t0)
        time.sleep(1.5)
        fd_after = len(os.listdir("/proc/%d/fd" % gw.pid))
        print("gateway VmHWM %d MB, VmRSS %d MB, descriptors %d before, %d after"
              % (vm(gw.pid, "VmHWM"), vm(gw.pid, "VmRSS"), fd_before, fd_after))
        ok_all &= fd_after <= fd_before
    finally:
        gw.terminate()
        gw.wait(10)
    sys.exit(0 if ok_all else 1)


def shutil_which(name):
    import shutil
    return shutil.which(name)


def report(what, kind, res, backend, wall):
    statuses = sorted(set(v[0] for v in res.values()))
    sums = all(v[1] for v in res.values())
    lag = []
    early = True  # every head came before its client had sent 1 MB
    for uid, v in res.items():
        th = backend.heads.get(uid.split("#")[0])
        if th is not None and v[2] is not None:
            lag.append(th - v[2])
        if v[3] is not None:
            early &= th is not None and th < v[3]
    worst = max(lag) if lag else float("nan")
    if kind == "die":
        ok = all(v[0] in ("502", "502/reset") or v[0].startswith("error") for v in res.values())
    else:
        ok = statuses == ["200"] and sums and early and (not lag or worst < 1.0)
    print("%-12s %-5s status %-10s checksums %-4s head after first byte %6.3f s%s  wall %6.2f s  %s"
          % (what, kind, ",".join(statuses), "ok" if sums else "BAD", worst,
             (", before 1 MB sent" if early else ", AFTER 1 MB sent")
             if what.startswith("h1") else "                   ", wall,
             "ok" if ok else "FAIL"))
    sys.stdout.flush()
    return ok


if __name__ == "__main__":
    main()
