#!/usr/bin/python3
"""An HTTP/2 backend (h2c, prior knowledge) on Debian's python3-h2 that
tells what it got: each request is answered, once it has ended, with 200
and the body "BYTES trailers NAME=VALUE;..." (its body's length, then its
trailer's fields in order, "trailers -" when none came). /early is answered
at once with a 103 (Link) and a 200 "ok" in one write. Prints
"listening on 127.0.0.1:PORT".
"""
import socket
import sys
import threading

import h2.config
import h2.connection
import h2.events


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def serve(sock):
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    got = {}
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                return
            for ev in conn.receive_data(data):
                if isinstance(ev, h2.events.RequestReceived):
                    got[ev.stream_id] = [0, []]
                    if dict(ev.headers).get(b":path") == b"/early":
                        conn.send_headers(ev.stream_id, [(":status", "103"),
                                                         ("link", "</s.css>; rel=preload")])
                        conn.send_headers(ev.stream_id, [(":status", "200"),
                                                         ("content-length", "2")])
                        conn.send_data(ev.stream_id, b"ok")
                        got[ev.stream_id].append(True)  # answered
                elif isinstance(ev, h2.events.DataReceived):
                    conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                    got[ev.stream_id][0] += len(ev.data)
                elif isinstance(ev, h2.events.TrailersReceived):
                    got[ev.stream_id][1] = [(n.decode(), v.decode()) for n, v in ev.headers]
                elif isinstance(ev, h2.events.StreamEnded):
                    if len(got[ev.stream_id]) > 2:
                        got.pop(ev.stream_id)
                        conn.end_stream(ev.stream_id)
                        continue
                    n, t = got.pop(ev.stream_id)
                    text = ";".join("%s=%s" % f for f in t) or "-"
                    body = ("%d trailers %s" % (n, text)).encode()
                    conn.send_headers(ev.stream_id, [(":status", "200"),
                                                     ("content-length", str(len(body)))])
                    conn.send_data(ev.stream_id, body, end_stream=True)
            sock.sendall(conn.data_to_send())
    except Exception:
        return
    finally:
        sock.close()


def main():
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(128)
    say("listening on 127.0.0.1:%d" % ls.getsockname()[1])
    ls.settimeout(600)  # the test stops it; ten idle minutes at most
    while True:
        try:
            s, _ = ls.accept()
        except socket.timeout:
            return
        threading.Thread(target=serve, args=(s,), daemon=True).start()


main()
