#!/usr/bin/python3
"""An HTTP/2 backend (h2c, prior knowledge) on Debian's python3-h2 that
sends GOAWAY: on every Nth connection (N the first argument) it answers no
stream and sends GOAWAY with last-stream-id 0 instead (none processed),
then closes; on the others it answers each request with 200 and the body
"ok". Prints "listening on 127.0.0.1:PORT", then "goaway" for each refusal.
"""
import socket
import sys
import threading

import h2.config
import h2.connection
import h2.events

every = int(sys.argv[1]) if len(sys.argv) > 1 else 3
count = 0
lock = threading.Lock()


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def serve(sock, refuse):
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                return
            for ev in conn.receive_data(data):
                if isinstance(ev, h2.events.RequestReceived):
                    if refuse:
                        conn.close_connection(last_stream_id=0)
                        sock.sendall(conn.data_to_send())
                        say("goaway")
                        return
                    conn.send_headers(ev.stream_id, [(":status", "200"), ("content-length", "2")])
                    conn.send_data(ev.stream_id, b"ok", end_stream=True)
                elif isinstance(ev, h2.events.DataReceived):
                    conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            sock.sendall(conn.data_to_send())
    except Exception:
        return
    finally:
        sock.close()


def main():
    global count
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(128)
    say("listening on 127.0.0.1:%d" % ls.getsockname()[1])
    while True:
        s, _ = ls.accept()
        with lock:
            count += 1
            refuse = count % every == 0
        threading.Thread(target=serve, args=(s, refuse), daemon=True).start()


main()
