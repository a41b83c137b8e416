"""An HTTP/1.1 backend for the HTTP/2 tests: what the gateway's relay must
carry from HTTP/2 clients to HTTP/1.1 and back.

  /api/headers     the request head as received, as the body
  /api/echo        (any method) the body's length and SHA-256 as JSON
  /api/bytes?n=N   N bytes of a fixed pattern (Content-Length)
  /api/trailers    a chunked body with a trailer field (x-checksum)
  /api/early       103 Early Hints, then 200 "late"
  /api/die         a head announcing 100000 bytes, 1000 of them, then a reset
  /api/slow?ms=MS  "slow" after MS milliseconds

Prints "listening on 127.0.0.1:PORT" once it listens on a port the kernel
picked. Runs until killed.
"""

import hashlib
import http.server
import json
import socket
import struct
import sys
import time
import urllib.parse


def pattern(n):
    block = bytes(range(256)) * 64
    out = bytearray()
    while len(out) < n:
        out += block
    return bytes(out[:n])


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, ctype="application/octet-stream"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def route(self):
        url = urllib.parse.urlsplit(self.path)
        q = urllib.parse.parse_qs(url.query)
        data = self.body()
        if url.path == "/api/headers":
            head = self.requestline + "\r\n" + str(self.headers)
            return self.answer(200, head.encode("latin-1"), "text/plain")
        if url.path == "/api/echo":
            doc = {"len": len(data), "sha256": hashlib.sha256(data).hexdigest(),
                   "method": self.command}
            return self.answer(200, json.dumps(doc).encode(), "application/json")
        if url.path == "/api/bytes":
            return self.answer(200, pattern(int(q.get("n", ["0"])[0])))
        if url.path == "/api/trailers":
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Trailer", "x-checksum")
            self.end_headers()
            self.wfile.write(b"5\r\nhello\r\n6\r\n world\r\n0\r\nx-checksum: 42\r\n\r\n")
            return None
        if url.path == "/api/early":
            self.wfile.write(b"HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n")
            self.wfile.flush()
            return self.answer(200, b"late", "text/plain")
        if url.path == "/api/die":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + b"x" * 1000)
            self.wfile.flush()
            time.sleep(0.2)
            # A reset, not a clean close: the answer is cut short.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
            self.connection.close()
            self.close_connection = True
            return None
        if url.path == "/api/slow":
            time.sleep(int(q.get("ms", ["500"])[0]) / 1000.0)
            return self.answer(200, b"slow", "text/plain")
        return self.answer(404, b"no such thing\n", "text/plain")

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = route


class Server(http.server.ThreadingHTTPServer):
    request_queue_size = 256  # the gateway opens many connections at once
    daemon_threads = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    print("listening on 127.0.0.1:%d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
