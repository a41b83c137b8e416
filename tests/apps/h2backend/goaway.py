#!/usr/bin/python3
"""An HTTP/2 backend (h2c, prior knowledge) on Debian's python3-h2 that
sends GOAWAY: each connection answers its first N requests (N the first
argument) with 200 and the body "ok", then sends GOAWAY with the Nth's
stream as the last one processed and answers no stream above it. Prints
"listening on 127.0.0.1:PORT", then "goaway" for each GOAWAY and
"connection" for each connection accepted.
"""
import socket
import sys
import threading

import h2.config
import h2.connection
import h2.events

limit = int(sys.argv[1]) if len(sys.argv) > 1 else 10


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def serve(sock):
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    answered = 0
    gone = False
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                return
            if gone:
                continue  # what comes after GOAWAY is dropped, until the peer closes
            for ev in conn.receive_data(data):
                if isinstance(ev, h2.events.RequestReceived) and not gone:
                    conn.send_headers(ev.stream_id, [(":status", "200"), ("content-length", "2")])
                    conn.send_data(ev.stream_id, b"ok", end_stream=True)
                    answered += 1
                    if answered == limit:
                        conn.close_connection(last_stream_id=ev.stream_id)
                        gone = True
                        say("goaway")
                elif isinstance(ev, h2.events.DataReceived):
                    conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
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
    while True:
        s, _ = ls.accept()
        say("connection")
        threading.Thread(target=serve, args=(s,), daemon=True).start()


main()
