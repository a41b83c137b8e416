"""Clients of the on-the-fly compression tests, each decoding with Python's
own decoders (gzip, brotli, zstandard). Run by Debian's python3; exit 77
when a decoder is missing.

  client.py get URL CODING IDENTITY_URL   the coded answer decodes to the identity one
  client.py h2 PORT PATH CODING IDENTITY_PATH  the same over cleartext HTTP/2 (prior knowledge)
  client.py sse URL CODING COUNT          each event's delay from its sending, decoded

Each prints "key value" lines; every wait is bounded."""
import gzip
import socket
import sys
import time
import urllib.parse
import zlib

try:
    import brotli
    import zstandard
except ImportError as e:
    print("missing decoder: %s" % e, file=sys.stderr)
    sys.exit(77)


def decoder(coding):
    if coding == "gzip":
        d = zlib.decompressobj(16 + 15)
        return d.decompress
    if coding == "br":
        d = brotli.Decompressor()
        return d.process
    if coding == "zstd":
        d = zstandard.ZstdDecompressor().decompressobj()
        return d.decompress
    return lambda b: b


def decode_all(coding, data):
    if coding == "gzip":
        return gzip.decompress(data)
    if coding == "br":
        return brotli.decompress(data)
    if coding == "zstd":
        return decoder("zstd")(data)
    return data


class Conn:
    """HTTP/1.1 over a socket, the body read by its framing as it comes."""

    def __init__(self, url, timeout=10):
        u = urllib.parse.urlsplit(url)
        self.path = u.path or "/"
        self.s = socket.create_connection((u.hostname, u.port), timeout=timeout)
        self.buf = b""

    def request(self, headers):
        lines = "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n" % self.path
        for k, v in headers.items():
            lines += "%s: %s\r\n" % (k, v)
        self.s.sendall((lines + "\r\n").encode())
        while b"\r\n\r\n" not in self.buf:
            self.more()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        self.status = int(lines[0].split()[1])
        self.headers = {}
        for l in lines[1:]:
            k, v = l.split(":", 1)
            self.headers[k.strip().lower()] = v.strip()

    def more(self):
        b = self.s.recv(65536)
        if not b:
            raise EOFError("closed")
        self.buf += b

    def chunks(self):
        """The body's pieces as they arrive (chunked or by length)."""
        if self.headers.get("transfer-encoding", "") == "chunked":
            while True:
                while b"\r\n" not in self.buf:
                    self.more()
                size_line, self.buf = self.buf.split(b"\r\n", 1)
                n = int(size_line.split(b";")[0], 16)
                while len(self.buf) < n + 2:
                    self.more()
                data, self.buf = self.buf[:n], self.buf[n + 2:]
                if n == 0:
                    return
                yield data
        n = int(self.headers.get("content-length", "0"))
        while len(self.buf) < n:
            self.more()
        yield self.buf[:n]


def get(url, coding, identity_url):
    c = Conn(url)
    c.request({"Accept-Encoding": coding})
    coded = b"".join(c.chunks())
    plain = Conn(identity_url)
    plain.request({})
    want = b"".join(plain.chunks())
    got = decode_all(c.headers.get("content-encoding", ""), coded)
    print("status %d" % c.status)
    print("content-encoding %s" % c.headers.get("content-encoding", "-"))
    print("vary %s" % c.headers.get("vary", "-"))
    print("coded %d" % len(coded))
    print("same %d" % (1 if got == want and len(want) > 0 else 0))


def h2(port, path, coding, identity_path):
    import h2.config
    import h2.connection
    import h2.events

    s = socket.create_connection(("127.0.0.1", int(port)), timeout=10)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    conn.increment_flow_control_window(1 << 24)
    streams = {}
    for p, ae in ((path, coding), (identity_path, "identity")):
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, [(":method", "GET"), (":path", p), (":scheme", "http"),
                                (":authority", "127.0.0.1"), ("accept-encoding", ae)],
                          end_stream=True)
        streams[sid] = {"headers": {}, "data": b"", "done": False}
    s.sendall(conn.data_to_send())
    deadline = time.time() + 10
    while not all(v["done"] for v in streams.values()) and time.time() < deadline:
        data = s.recv(65536)
        if not data:
            break
        for ev in conn.receive_data(data):
            if isinstance(ev, h2.events.ResponseReceived):
                streams[ev.stream_id]["headers"] = {k.decode(): v.decode() for k, v in ev.headers}
            elif isinstance(ev, h2.events.DataReceived):
                streams[ev.stream_id]["data"] += ev.data
                conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, h2.events.StreamEnded):
                streams[ev.stream_id]["done"] = True
        s.sendall(conn.data_to_send())
    coded, plain = streams[1], streams[3]
    ce = coded["headers"].get("content-encoding", "")
    print("status %s" % coded["headers"].get(":status", "0"))
    print("content-encoding %s" % (ce or "-"))
    print("content-length %s" % coded["headers"].get("content-length", "-"))
    print("same %d" % (1 if decode_all(ce, coded["data"]) == plain["data"] and plain["data"] else 0))


def sse(url, coding, count):
    c = Conn(url, timeout=5)
    c.request({"Accept-Encoding": coding, "Accept": "text/event-stream"})
    print("content-encoding %s" % c.headers.get("content-encoding", "-"))
    dec = decoder(c.headers.get("content-encoding", ""))
    text = b""
    seen = 0
    for piece in c.chunks():
        text += dec(piece)
        arrived = time.time() * 1000
        while b"\n\n" in text:
            event, text = text.split(b"\n\n", 1)
            # "data: N SENT_MS": the backend's clock at the write
            _, n, sent = event.decode().split()
            print("event %s delay_ms %d" % (n, int(arrived - float(sent))))
            seen += 1
        if seen >= count:
            break
    print("events %d" % seen)


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "get":
        get(sys.argv[2], sys.argv[3], sys.argv[4])
    elif mode == "h2":
        h2(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5])
    elif mode == "sse":
        sse(sys.argv[2], sys.argv[3], int(sys.argv[4]))
