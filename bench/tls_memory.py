#!/usr/bin/env python3
"""What TLS connections cost tarvel-gateway in memory, and what it gives back.

Starts tarvel-gateway with one TLS listener (a self-signed EC P-256
certificate made for the run, files from a small root), then for each of
--rounds floods:

  idle   N connections with the handshake done and no request sent;
  half   N connections that sent a ClientHello and nothing more (the server's
         answer to it is read, so that its side of the handshake is under way).

For each flood it prints the server's RSS before, with the N connections
open, the cost per connection ((with - before) / N, in KiB), and the RSS
--settle seconds after every connection closed. Each kind gets a server of
its own, measured from its start. The server's RLIMIT_NOFILE
is raised for it; every wait is bounded, and the server is stopped at the end
whatever happens.

The clients offer X25519 first, then P-256, as browsers do (see
CLIENT_SSL_CONF), whatever the system's OpenSSL config says.

  bench/tls_memory.py --bin build-release/tarvel-gateway [--count 5000]

Measured (Release, 3 workers, 5000 connections, 3 floods each): idle 14.7
KiB a connection (30.6 before buffers were given back while waiting),
half-done 42.7 KiB (51.1), RSS 18-20 MB some seconds after each flood
(243 MB and 418 MB after the third before free pages were returned), from
13.7 MB at start.
"""

import argparse
import errno
import os
import resource
import selectors
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time


def raise_nofile(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = max(soft, needed)
    if hard != resource.RLIM_INFINITY and want > hard:
        want = hard
    if want > soft:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    return want


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def settled_rss(pid, quiet_s=0.5, limit_s=10.0):
    """The RSS once it stops moving (two reads quiet_s apart within 64 KiB)."""
    end = time.monotonic() + limit_s
    last = rss_kib(pid)
    while time.monotonic() < end:
        time.sleep(quiet_s)
        now = rss_kib(pid)
        if abs(now - last) <= 64:
            return now
        last = now
    return last


def client_hello(ctx, host):
    """A ClientHello as this client sends it: the first flight of a handshake."""
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(inc, out, server_hostname=host)
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return out.read()


def flood(kind, host, port, count, parallel, timeout_s, ctx, hello):
    """Opens count connections of kind; returns (open sockets, failures)."""
    sel = selectors.DefaultSelector()
    done, failed = [], 0
    started = in_flight = 0
    deadline = time.monotonic() + timeout_s

    def fail(s):
        nonlocal failed, in_flight
        failed += 1
        in_flight -= 1
        try:
            sel.unregister(s)
        except (KeyError, ValueError):
            pass
        s.close()

    while (started < count or in_flight > 0) and time.monotonic() < deadline:
        while started < count and in_flight < parallel:
            raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            raw.setblocking(False)
            started += 1
            in_flight += 1
            rc = raw.connect_ex((host, port))
            if rc not in (0, errno.EINPROGRESS):
                fail(raw)
                continue
            sel.register(raw, selectors.EVENT_WRITE, ["connecting", raw])
        for key, _ev in sel.select(timeout=0.2):
            st = key.data
            s = st[1]
            try:
                if st[0] == "connecting":
                    if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                        fail(s)
                        continue
                    if kind == "half":
                        s.send(hello)
                        st[0] = "hello"
                        sel.modify(s, selectors.EVENT_READ, st)
                        continue
                    sel.unregister(s)
                    t = ctx.wrap_socket(s, server_hostname="localhost",
                                        do_handshake_on_connect=False)
                    st[0], st[1] = "handshake", t
                    sel.register(t, selectors.EVENT_READ | selectors.EVENT_WRITE, st)
                    s = t
                if st[0] == "hello":
                    if not s.recv(65536):
                        fail(s)
                        continue
                    # The server's flight came: its half of the handshake waits.
                    sel.unregister(s)
                    done.append(s)
                    in_flight -= 1
                    continue
                try:
                    s.do_handshake()
                except ssl.SSLWantReadError:
                    sel.modify(s, selectors.EVENT_READ, st)
                    continue
                except ssl.SSLWantWriteError:
                    sel.modify(s, selectors.EVENT_WRITE, st)
                    continue
                sel.unregister(s)
                done.append(s)
                in_flight -= 1
            except (OSError, ssl.SSLError):
                fail(s)
    for key in list(sel.get_map().values()):
        key.fileobj.close()
        failed += 1
    sel.close()
    return done, failed


def close_all(socks):
    for s in socks:
        try:
            # A reset, as a client that goes away does: no close handshake
            # for the server to wait on.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
        except OSError:
            pass
        s.close()


def make_cert(tmp):
    cert, key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=30)
    os.chmod(key, 0o600)
    return cert, key


def start_server(args, tmp, cert, key, nofile):
    root = os.path.join(tmp, "root")
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, "index.html"), "w") as f:
        f.write("hello\n")

    def limits():
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = nofile if hard == resource.RLIM_INFINITY else min(nofile, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))

    cmd = [args.bin, "--listen", "127.0.0.1:0,tls", "--tls-cert", f"{cert},{key}",
           "--root", root, "--workers", str(args.workers),
           "--max-connections", str(args.count * 2 + 100),
           "--header-timeout", "600000", "--keepalive-timeout", "600000",
           "--no-access-log", "--log-level", "warn"]
    env = dict(os.environ)
    for name in ("TLS_MEMORY_CLIENT_CONF", "TLS_MEMORY_SERVER_CONF", "OPENSSL_CONF"):
        env.pop(name, None)
    if os.environ.get("TLS_MEMORY_SERVER_CONF"):
        env["OPENSSL_CONF"] = os.environ["TLS_MEMORY_SERVER_CONF"]
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         preexec_fn=limits, text=True, env=env)
    sel = selectors.DefaultSelector()
    sel.register(p.stdout, selectors.EVENT_READ)
    end = time.monotonic() + 10
    line = ""
    while time.monotonic() < end and not line.startswith("listening on "):
        if not sel.select(timeout=max(0.0, end - time.monotonic())):
            break
        line = p.stdout.readline()
        if not line:
            break
    sel.close()
    if not line.startswith("listening on "):
        stop_server(p)
        raise RuntimeError("the server did not report its listener")
    port = int(line.strip().rsplit(":", 1)[1])
    return p, port


def stop_server(p):
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout=15)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(timeout=5)


# The client's OpenSSL config: key shares for X25519, then P-256, as browsers
# send them, whatever the system's config puts first (a P-384 key share
# costs the server more memory and time than most clients bring).
CLIENT_SSL_CONF = """openssl_conf = client_init
[client_init]
ssl_conf = client_ssl
[client_ssl]
system_default = client_default
[client_default]
Groups = X25519:P-256
"""


def with_client_conf():
    """Runs this script again under the client config (read when OpenSSL
    starts, so before the ssl module is used); the server keeps the
    environment it was given."""
    if os.environ.get("TLS_MEMORY_CLIENT_CONF"):
        return
    fd, path = tempfile.mkstemp(prefix="tls-memory-client-", suffix=".cnf")
    with os.fdopen(fd, "w") as f:
        f.write(CLIENT_SSL_CONF)
    env = dict(os.environ, TLS_MEMORY_CLIENT_CONF=path, OPENSSL_CONF=path,
               TLS_MEMORY_SERVER_CONF=os.environ.get("OPENSSL_CONF", ""))
    try:
        r = subprocess.run([sys.executable] + sys.argv, env=env)
    finally:
        os.unlink(path)
    sys.exit(r.returncode)


def main():
    with_client_conf()
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bin", required=True, help="tarvel-gateway to measure")
    ap.add_argument("--count", type=int, default=5000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--workers", type=int, default=3)
    ap.add_argument("--parallel", type=int, default=200,
                    help="handshakes under way at once while a flood is set up")
    ap.add_argument("--settle", type=float, default=8.0,
                    help="seconds after a flood closed before its RSS is read")
    ap.add_argument("--setup-timeout", type=float, default=120.0)
    ap.add_argument("--kinds", default="idle,half")
    args = ap.parse_args()

    limit = raise_nofile(args.count + 256)
    if limit < args.count + 64:
        print(f"error: RLIMIT_NOFILE {limit} is too low for {args.count} connections",
              file=sys.stderr)
        return 2
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["http/1.1"])
    hello = client_hello(ctx, "localhost")

    status = 0
    with tempfile.TemporaryDirectory(prefix="tls-memory-") as tmp:
        cert, key = make_cert(tmp)
        print(f"{'kind':>5} {'round':>5} {'open':>6} {'failed':>6} {'before':>10} "
              f"{'with':>10} {'KiB/conn':>9} {'after':>10}  (RSS in KiB)")
        # Each kind on a server of its own, from its start.
        for kind in args.kinds.split(","):
            p, port = start_server(args, tmp, cert, key, args.count * 2 + 512)
            try:
                print(f"{kind:>5} start {'':>6} {'':>6} {settled_rss(p.pid):>10}", flush=True)
                for rnd in range(1, args.rounds + 1):
                    before = settled_rss(p.pid)
                    socks, failed = flood(kind, "127.0.0.1", port, args.count, args.parallel,
                                          args.setup_timeout, ctx, hello)
                    with_ = settled_rss(p.pid)
                    per = (with_ - before) / max(1, len(socks))
                    close_all(socks)
                    time.sleep(args.settle)
                    after = settled_rss(p.pid)
                    print(f"{kind:>5} {rnd:>5} {len(socks):>6} {failed:>6} {before:>10} "
                          f"{with_:>10} {per:>9.1f} {after:>10}", flush=True)
                    if failed:
                        status = 1
                    if p.poll() is not None:
                        print("error: the server ended", file=sys.stderr)
                        return 1
            finally:
                stop_server(p)
    return status


if __name__ == "__main__":
    sys.exit(main())
