#!/usr/bin/python3
"""WebSocket over HTTP/2 (extended CONNECT) through the gateway, frame by
frame, with the python3-h2 codec.

  extended_connect.py backend        an HTTP/1.1 upgrade backend on 127.0.0.1:0;
                                     prints "listening on 127.0.0.1:PORT", then
                                     "request PATH key=... version=... protocol=..."
                                     per request and "closed PATH" when its client
                                     side ends. /ws/echo* switches (101) and echoes
                                     bytes until it reads "bye", then closes;
                                     /ws/badaccept* switches with a wrong
                                     Sec-WebSocket-Accept.
  extended_connect.py call PORT CASE one case against the gateway's h2c listener;
                                     prints "CASE OK" or "CASE WRONG why"
"""
import base64
import hashlib
import socket
import sys
import threading
import time

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def backend():
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    say("listening on 127.0.0.1:%d" % srv.getsockname()[1])
    deadline = time.monotonic() + 600  # the test stops it; ten minutes at most

    def serve(c):
        c.settimeout(30)
        head = b""
        while b"\r\n\r\n" not in head:
            d = c.recv(4096)
            if not d:
                return
            head += d
        head, rest = head.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        path = lines[0].split(" ")[1]
        fields = {}
        for l in lines[1:]:
            n, _, v = l.partition(":")
            fields[n.strip().lower()] = v.strip()
        key = fields.get("sec-websocket-key", "")
        say("request %s %s key=%s version=%s protocol=%s upgrade=%s connection=%s" % (
            lines[0].split(" ")[0], path, key, fields.get("sec-websocket-version", "-"),
            fields.get("sec-websocket-protocol", "-"), fields.get("upgrade", "-"),
            fields.get("connection", "-")))
        accept = base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()
        if path.startswith("/ws/badaccept"):
            accept = base64.b64encode(b"x" * 20).decode()
        c.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n" % accept).encode())
        data = rest
        try:
            while True:
                if data:
                    if data.endswith(b"bye"):
                        c.sendall(data[:-3])
                        break
                    c.sendall(data)
                data = c.recv(65536)
                if not data:
                    break
        except OSError:
            pass
        say("closed %s" % path)
        c.close()

    srv.settimeout(1)
    while time.monotonic() < deadline:
        try:
            c, _ = srv.accept()
        except socket.timeout:
            continue
        threading.Thread(target=serve, args=(c,), daemon=True).start()


class Client:
    def __init__(self, port):
        import h2.config
        import h2.connection
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        self.flush()
        self.settings = {}
        self.events = []

    def flush(self):
        self.sock.sendall(self.conn.data_to_send())

    def pump(self, until, timeout=10):
        """Reads until until(event) is true for an event: that event, or None."""
        import h2.events
        deadline = time.monotonic() + timeout
        while True:
            for i, e in enumerate(self.events):
                if until(e):
                    del self.events[: i + 1]
                    return e
            self.events.clear()
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                d = self.sock.recv(65536)
            except socket.timeout:
                return None
            if not d:
                return None
            for e in self.conn.receive_data(d):
                if isinstance(e, h2.events.RemoteSettingsChanged):
                    for k, v in e.changed_settings.items():
                        self.settings[int(k)] = v.new_value
                if isinstance(e, h2.events.DataReceived):
                    self.conn.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
                self.events.append(e)
            self.flush()

    def connect(self, path, protocol="websocket", extra=()):
        import h2.events
        self.pump(lambda e: isinstance(e, h2.events.RemoteSettingsChanged))
        sid = self.conn.get_next_available_stream_id()
        head = [(":method", "CONNECT"), (":authority", "127.0.0.1")]
        if protocol:
            head += [(":protocol", protocol), (":scheme", "http"), (":path", path),
                     ("sec-websocket-version", "13")]
        if not protocol:
            # A plain CONNECT, which the codec here checks as if it were another.
            self.conn.config.validate_outbound_headers = False
        self.conn.send_headers(sid, head + list(extra))
        self.flush()
        e = self.pump(lambda e: isinstance(e, (h2.events.ResponseReceived,
                                               h2.events.StreamReset)) and e.stream_id == sid)
        status = dict(e.headers).get(b":status", b"").decode() if e is not None and hasattr(
            e, "headers") else "reset" if e is not None else "none"
        return sid, status

    def send(self, sid, data, end=False):
        self.exchange(sid, data, 0)
        if end:
            self.conn.end_stream(sid)
            self.flush()

    def exchange(self, sid, data, n, timeout=20):
        """Sends data as the windows let it while it reads up to n bytes back."""
        import h2.events
        got = b""
        deadline = time.monotonic() + timeout
        while (data or len(got) < n) and time.monotonic() < deadline:
            room = min(self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size)
            if data and room > 0:
                self.conn.send_data(sid, data[:room])
                data = data[room:]
                self.flush()
                continue
            e = self.pump(lambda e: isinstance(e, (h2.events.DataReceived, h2.events.StreamEnded,
                                                   h2.events.StreamReset, h2.events.WindowUpdated))
                          and e.stream_id in (0, sid), 1)
            if isinstance(e, h2.events.DataReceived):
                got += e.data
            elif isinstance(e, (h2.events.StreamEnded, h2.events.StreamReset)):
                break
        return got

    def receive(self, sid, n, timeout=10):
        return self.exchange(sid, b"", n, timeout)

    def ended(self, sid, timeout=10):
        import h2.events
        e = self.pump(lambda e: isinstance(e, (h2.events.StreamEnded, h2.events.StreamReset))
                      and e.stream_id == sid, timeout)
        return "end" if isinstance(e, h2.events.StreamEnded) else "reset" if e else "none"


def call(port, case):
    c = Client(port)
    if case == "echo":
        # The setting is announced, the switch is a 200, bytes go both ways
        # (far more than a window), and the backend's close ends the stream.
        sid, status = c.connect("/ws/echo", extra=[("sec-websocket-protocol", "chat")])
        if c.settings.get(8) != 1:
            return say("echo WRONG no SETTINGS_ENABLE_CONNECT_PROTOCOL: %r" % c.settings)
        if status != "200":
            return say("echo WRONG status %s" % status)
        c.send(sid, b"ping")
        got = c.receive(sid, 4)
        if got != b"ping":
            return say("echo WRONG got %r" % got)
        big = bytes(i % 251 for i in range(300000))
        got = c.exchange(sid, big, len(big))
        if got != big:
            return say("echo WRONG %d of %d bytes back" % (len(got), len(big)))
        c.send(sid, b"bye")
        end = c.ended(sid)
        if end == "none":
            return say("echo WRONG the stream did not end")
        say("echo OK")
    elif case == "client_end":
        # The client's END_STREAM closes the backend's side.
        sid, status = c.connect("/ws/echo-end")
        c.send(sid, b"x", end=True)
        say("client_end %s" % ("OK" if status == "200" else "WRONG status " + status))
        time.sleep(0.2)
    elif case == "client_reset":
        sid, status = c.connect("/ws/echo-reset")
        c.conn.reset_stream(sid)
        c.flush()
        say("client_reset %s" % ("OK" if status == "200" else "WRONG status " + status))
        time.sleep(0.2)
    else:
        # The refused kinds: (path, protocol, status wanted).
        cases = {
            "badaccept": ("/bad/", "websocket", "502"),
            "no_upgrade": ("/plain/x", "websocket", "501"),
            "other_protocol": ("/ws/echo", "chat", "501"),
            "plain_connect": ("", None, "501"),
            "h2_backend": ("/h2/x", "websocket", "501"),
            "files": ("/index.html", "websocket", "501"),
        }
        if case not in cases:
            return say("%s WRONG unknown case" % case)
        path, protocol, want = cases[case]
        _, status = c.connect(path, protocol)
        say("%s %s" % (case, "OK" if status == want else "WRONG status " + status))


if __name__ == "__main__":
    if sys.argv[1] == "backend":
        backend()
    else:
        call(int(sys.argv[2]), sys.argv[3])
