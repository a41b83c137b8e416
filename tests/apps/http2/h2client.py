"""HTTP/2 clients for the gateway's tests, on Python's h2 library.

  fetch  PORT [--tls] [options] PATH...   every PATH as a stream of one
         connection, at once; prints one JSON object: the streams (status,
         headers, body length and SHA-256, trailers, reset code) and the
         GOAWAY if one came.
  attack PORT MODE [--tls]                 abuses the protocol (raw frames);
         prints whether GOAWAY came (and its code) and whether the server
         closed the connection.
  probe  PORT FLAG                         one stream, then "ready" on a line;
         once the file FLAG exists, reads what comes without asking more;
         prints the first stream's status, the GOAWAY that came, and
         whether the server closed the connection.

Every wait is bounded (--timeout seconds, 20 by default).
"""

import argparse
import hashlib
import json
import os
import socket
import ssl
import sys
import time

import h2.config
import h2.connection
import h2.events
import h2.settings
import hpack
import hyperframe.frame as hf

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def recv_some(s, deadline):
    """The next bytes before deadline: (data, closed); no data on a time-out."""
    s.settimeout(max(0.05, deadline - time.time()))
    try:
        data = s.recv(65536)
    except socket.timeout:
        return b"", False
    except OSError:
        return b"", True
    return data, not data


def connect(port, tls, timeout):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    if tls:
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_alpn_protocols(["h2", "http/1.1"])
        s = ctx.wrap_socket(s, server_hostname="localhost")
        if s.selected_alpn_protocol() != "h2":
            raise SystemExit("ALPN did not select h2: %r" % s.selected_alpn_protocol())
    return s


def text(v):
    return v.decode("latin-1") if isinstance(v, bytes) else v


def fetch(args):
    s = connect(args.port, args.tls, args.timeout)
    cfg = h2.config.H2Configuration(client_side=True, header_encoding=None,
                                    validate_outbound_headers=not args.raw,
                                    normalize_outbound_headers=not args.raw)
    conn = h2.connection.H2Connection(config=cfg)
    conn.initiate_connection()
    if args.window:
        conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: args.window})
    s.sendall(conn.data_to_send())
    # The connection waits with no stream open (settings go both ways).
    idle_end = time.time() + args.idle
    while time.time() < idle_end:
        data, _closed = recv_some(s, idle_end)
        if data:
            conn.receive_data(data)
            s.sendall(conn.data_to_send())
    scheme = "https" if args.tls else "http"
    streams = {}
    uploads = {}
    extra = [tuple(h.split(":", 1)) for h in args.header]
    for path in args.paths:
        sid = conn.get_next_available_stream_id()
        body = b"u" * args.data if args.data else b""
        headers = [(":method", args.method), (":path", path), (":scheme", scheme),
                   (":authority", "localhost:%d" % args.port)] + extra
        if args.connect:
            # RFC 9113 section 8.5: no :scheme or :path; the stream stays open
            # for the tunnel's bytes.
            headers = [(":method", "CONNECT"), (":authority", path)] + extra
        if body and not args.no_length:
            headers.append(("content-length", str(len(body))))
        conn.send_headers(sid, headers, end_stream=not body and not args.connect)
        streams[sid] = {"path": path, "status": 0, "headers": {}, "trailers": {},
                        "len": 0, "reset": None, "ended": False, "_h": hashlib.sha256()}
        if body:
            uploads[sid] = body
    s.sendall(conn.data_to_send())
    goaway = None
    closed = False
    deadline = time.time() + args.timeout

    def pump_uploads():
        for sid in list(uploads):
            if streams[sid]["reset"] is not None or streams[sid]["ended"]:
                del uploads[sid]
                continue
            while sid in uploads:
                body = uploads[sid]
                n = min(len(body), conn.local_flow_control_window(sid),
                        conn.max_outbound_frame_size)
                if n <= 0:
                    break
                conn.send_data(sid, body[:n], end_stream=n == len(body))
                uploads[sid] = body[n:]
                if n == len(body):
                    del uploads[sid]

    while time.time() < deadline:
        pump_uploads()
        out = conn.data_to_send()
        if out:
            try:
                s.sendall(out)
            except OSError:
                closed = True
                break
        if all(st["ended"] or st["reset"] is not None for st in streams.values()):
            break
        data, closed = recv_some(s, deadline)
        if not data:
            break
        if args.delay:
            time.sleep(args.delay)
        for ev in conn.receive_data(data):
            st = streams.get(getattr(ev, "stream_id", None))
            if isinstance(ev, h2.events.ResponseReceived):
                st["headers"] = {text(k): text(v) for k, v in ev.headers}
                st["status"] = int(st["headers"].get(":status", "0"))
            elif isinstance(ev, h2.events.DataReceived):
                st["len"] += len(ev.data)
                st["_h"].update(ev.data)
                if args.body:
                    st["body"] = st.get("body", "") + ev.data.decode("latin-1")
                conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, h2.events.TrailersReceived):
                st["trailers"] = {text(k): text(v) for k, v in ev.headers}
            elif isinstance(ev, h2.events.StreamEnded):
                st["ended"] = True
            elif isinstance(ev, h2.events.StreamReset):
                if st is not None:
                    st["reset"] = int(ev.error_code)
            elif isinstance(ev, h2.events.ConnectionTerminated):
                goaway = {"code": int(ev.error_code), "last_stream": ev.last_stream_id}
    for st in streams.values():
        st["sha256"] = st.pop("_h").hexdigest()
    print(json.dumps({"streams": [streams[k] for k in sorted(streams)], "goaway": goaway,
                      "closed": closed}))


def frame(f):
    return f.serialize()


def hpack_int(value, prefix_bits, first):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = bytearray([first | limit])
    value -= limit
    while value >= 128:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def request_block(enc, port, path="/a.txt", method="GET"):
    return enc.encode([(":method", method), (":path", path), (":scheme", "http"),
                       (":authority", "localhost:%d" % port)])


def attack(args):
    s = connect(args.port, args.tls, args.timeout)
    enc = hpack.Encoder()
    out = bytearray(PREFACE)
    out += frame(hf.SettingsFrame(0))
    mode = args.mode
    if mode == "rapid_reset":
        for i in range(3000):
            sid = 1 + 2 * i
            hd = hf.HeadersFrame(sid, request_block(enc, args.port))
            hd.flags.add("END_HEADERS")
            hd.flags.add("END_STREAM")
            out += frame(hd)
            rst = hf.RstStreamFrame(sid)
            rst.error_code = 8  # CANCEL
            out += frame(rst)
    elif mode == "continuation":
        block = enc.encode([(":method", "GET"), (":path", "/a.txt"), (":scheme", "http"),
                            (":authority", "localhost"), ("x-long", "y" * 6000)])
        pieces = [block[i:i + 40] for i in range(0, len(block), 40)]
        out += frame(hf.HeadersFrame(1, pieces[0]))
        for p in pieces[1:]:
            out += frame(hf.ContinuationFrame(1, p))  # never END_HEADERS
    elif mode == "ping":
        for i in range(5000):
            out += frame(hf.PingFrame(0, opaque_data=i.to_bytes(8, "big")))
    elif mode == "settings":
        for _ in range(5000):
            out += frame(hf.SettingsFrame(0))
    elif mode == "empty_data":
        hd = hf.HeadersFrame(1, request_block(enc, args.port, "/api/echo", "POST"))
        hd.flags.add("END_HEADERS")
        out += frame(hd)
        for _ in range(5000):
            out += frame(hf.DataFrame(1, b""))
    elif mode == "hpack_bomb":
        # One large field into the dynamic table, then many one-byte
        # references to it: a few KiB that decode to megabytes.
        value = b"v" * 4000
        block = bytearray(request_block(enc, args.port))
        block += b"\x40" + hpack_int(6, 7, 0) + b"x-bomb" + hpack_int(len(value), 7, 0) + value
        block += hpack_int(62, 7, 0x80) * 400  # the newest entry of the table
        hd = hf.HeadersFrame(1, bytes(block))
        hd.flags.add("END_HEADERS")
        hd.flags.add("END_STREAM")
        out += frame(hd)
    elif mode == "slow_reader":
        # No window for any stream, never opened: answers wait for ever.
        st = hf.SettingsFrame(0)
        st.settings[h2.settings.SettingCodes.INITIAL_WINDOW_SIZE] = 0
        out += frame(st)
        for i in range(4):
            hd = hf.HeadersFrame(1 + 2 * i, request_block(enc, args.port, "/big.bin"))
            hd.flags.add("END_HEADERS")
            hd.flags.add("END_STREAM")
            out += frame(hd)
    else:
        raise SystemExit("no such mode: " + mode)
    t0 = time.time()
    sent_all = True
    try:
        s.sendall(bytes(out))
    except OSError:
        sent_all = False
    # Read frames until GOAWAY and the close.
    buf = b""
    goaway = None
    closed = False
    deadline = time.time() + args.timeout
    while time.time() < deadline:
        data, closed = recv_some(s, deadline)
        if not data:
            break
        buf += data
        while len(buf) >= 9:
            length = int.from_bytes(buf[:3], "big")
            if len(buf) < 9 + length:
                break
            ftype = buf[3]
            payload = buf[9:9 + length]
            if ftype == 0x7 and goaway is None:
                goaway = {"last_stream": int.from_bytes(payload[:4], "big") & 0x7FFFFFFF,
                          "code": int.from_bytes(payload[4:8], "big")}
            elif ftype == 0x4 and not (buf[4] & 0x1):
                try:
                    s.sendall(frame(hf.SettingsFrame(0, flags=["ACK"])))
                except OSError:
                    pass
            buf = buf[9 + length:]
    print(json.dumps({"goaway": goaway, "closed": closed, "sent_all": sent_all,
                      "seconds": round(time.time() - t0, 3)}))


class Frames:
    """Frames read from a socket, with the HPACK state of their header blocks."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.dec = hpack.Decoder()
        self.closed = False

    def next(self, deadline):
        while len(self.buf) < 9 or len(self.buf) < 9 + int.from_bytes(self.buf[:3], "big"):
            self.sock.settimeout(max(0.05, deadline - time.time()))
            try:
                data = self.sock.recv(65536)
            except (socket.timeout, OSError):
                data = b""
            if not data:
                self.closed = True
                return None
            self.buf += data
        length = int.from_bytes(self.buf[:3], "big")
        ftype, flags = self.buf[3], self.buf[4]
        sid = int.from_bytes(self.buf[5:9], "big") & 0x7FFFFFFF
        payload = self.buf[9:9 + length]
        self.buf = self.buf[9 + length:]
        fields = None
        if ftype == 0x1:
            if flags & 0x8:
                payload = payload[1:len(payload) - payload[0]]
            if flags & 0x20:
                payload = payload[5:]
            fields = {text(k): text(v) for k, v in self.dec.decode(payload, raw=True)}
        elif ftype == 0x4 and not flags & 0x1:
            self.sock.sendall(frame(hf.SettingsFrame(0, flags=["ACK"])))
        return ftype, flags, sid, payload, fields


def probe(args):
    s = connect(args.port, args.tls, args.timeout)
    enc = hpack.Encoder()
    deadline = time.time() + args.timeout

    def get(sid):
        hd = hf.HeadersFrame(sid, request_block(enc, args.port))
        hd.flags.add("END_HEADERS")
        hd.flags.add("END_STREAM")
        return frame(hd)

    s.sendall(PREFACE + frame(hf.SettingsFrame(0)) + get(1))
    fr = Frames(s)
    result = {"first": 0, "goaway": None, "closed": False}
    ended = set()
    while 1 not in ended and time.time() < deadline:
        f = fr.next(deadline)
        if f is None:
            break
        ftype, flags, sid, payload, fields = f
        if fields and sid == 1:
            result["first"] = int(fields.get(":status", "0"))
        if ftype in (0x0, 0x1) and flags & 0x1:
            ended.add(sid)
    print("ready", flush=True)
    while not os.path.exists(args.flag) and time.time() < deadline:
        time.sleep(0.02)
    while time.time() < deadline:
        f = fr.next(deadline)
        if f is None:
            break
        ftype, flags, sid, payload, fields = f
        if ftype == 0x7 and result["goaway"] is None:
            result["goaway"] = {"last_stream": int.from_bytes(payload[:4], "big") & 0x7FFFFFFF,
                                "code": int.from_bytes(payload[4:8], "big")}
    result["closed"] = fr.closed
    print(json.dumps(result), flush=True)


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    f = sub.add_parser("fetch")
    f.add_argument("port", type=int)
    f.add_argument("paths", nargs="+")
    f.add_argument("--tls", action="store_true")
    f.add_argument("--method", default="GET")
    f.add_argument("--header", action="append", default=[], help="NAME:VALUE (repeatable)")
    f.add_argument("--data", type=int, default=0, help="upload this many bytes with each")
    f.add_argument("--no-length", action="store_true", help="upload without content-length")
    f.add_argument("--window", type=int, default=0, help="the streams' receive window")
    f.add_argument("--delay", type=float, default=0, help="seconds to wait after each read")
    f.add_argument("--idle", type=float, default=0,
                   help="seconds the connection waits with no stream before the streams")
    f.add_argument("--raw", action="store_true", help="send the fields as given, unchecked")
    f.add_argument("--body", action="store_true", help="also print each answer's body (latin-1)")
    f.add_argument("--connect", action="store_true",
                   help="CONNECT to each PATH as an authority (host:port)")
    f.add_argument("--timeout", type=float, default=20)
    a = sub.add_parser("attack")
    a.add_argument("port", type=int)
    a.add_argument("mode")
    a.add_argument("--tls", action="store_true")
    a.add_argument("--timeout", type=float, default=20)
    r = sub.add_parser("probe")
    r.add_argument("port", type=int)
    r.add_argument("flag")
    r.add_argument("--tls", action="store_true")
    r.add_argument("--timeout", type=float, default=20)
    args = p.parse_args()
    return {"fetch": fetch, "attack": attack, "probe": probe}[args.cmd](args)


if __name__ == "__main__":
    sys.exit(main())
