#!/usr/bin/python3
"""A gRPC service and its client for the gateway's end-to-end tests, on
Debian's python3-grpcio, with generic handlers on raw bytes (no protos).

  grpc_peer.py serve [KEY CERT] a service on 127.0.0.1:0 (over TLS with KEY and
                                CERT); prints
                                "listening on 127.0.0.1:PORT", then one line
                                per event worth a test's look ("cancelled")
  grpc_peer.py call PORT CASE   one case through 127.0.0.1:PORT; prints
                                "CASE CODE DETAIL" (CODE: OK or the status name)

Methods (service t.T): Echo (unary), Count (server streaming: the request
is a count), Sum (client streaming: the total length), Chat (bidi: each
message back), Sleep (answers after 5 s), Drip (a message every 50 ms until
cancelled), Die (three messages, then the process ends), Health (the
request "1" or "2" sets what grpc.health.v1.Health/Check answers for "" and
"t.T": SERVING or NOT_SERVING; other services are NOT_FOUND).

  grpc_peer.py call PORT health_serving|health_not_serving   sets it
"""
import os
import sys
import threading
import time
from concurrent import futures

import grpc

MAX = 16 * 1024 * 1024
OPTS = [("grpc.max_send_message_length", MAX), ("grpc.max_receive_message_length", MAX)]


def ident(b):
    return b


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def serve(key=None, cert=None):
    def echo(req, ctx):
        return req

    def count(req, ctx):
        for i in range(int(req)):
            yield b"m%d" % i

    def total(it, ctx):
        return str(sum(len(m) for m in it)).encode()

    def chat(it, ctx):
        for m in it:
            yield m

    def sleep(req, ctx):
        time.sleep(5)
        return req

    def drip(req, ctx):
        done = threading.Event()
        ctx.add_callback(lambda: (say("cancelled") if not ctx.is_active() else None, done.set()))
        i = 0
        while ctx.is_active():
            yield b"d%d" % i
            i += 1
            time.sleep(0.05)

    def die(req, ctx):
        for i in range(3):
            yield b"x%d" % i
        time.sleep(0.2)
        os._exit(1)

    # HealthCheckResponse.status, field 1 as a varint: 1 SERVING, 2 NOT_SERVING.
    health = {"status": 1}

    def set_health(req, ctx):
        health["status"] = int(req)
        return req

    def check(req, ctx):
        # HealthCheckRequest: field 1 (tag 0x0a), a length of one byte here.
        service = req[2:2 + req[1]].decode() if len(req) > 1 and req[0] == 0x0A else ""
        say("health check %r" % service)
        if service not in ("", "t.T"):
            ctx.abort(grpc.StatusCode.NOT_FOUND, "unknown service")
        return bytes([0x08, health["status"]])

    def uu(f):
        return grpc.unary_unary_rpc_method_handler(f, ident, ident)

    def us(f):
        return grpc.unary_stream_rpc_method_handler(f, ident, ident)

    handlers = {
        "Echo": uu(echo),
        "Count": us(count),
        "Sum": grpc.stream_unary_rpc_method_handler(total, ident, ident),
        "Chat": grpc.stream_stream_rpc_method_handler(chat, ident, ident),
        "Sleep": uu(sleep),
        "Drip": us(drip),
        "Die": us(die),
        "Health": uu(set_health),
    }
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=32), options=OPTS)
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler("t.T", handlers),
                                     grpc.method_handlers_generic_handler(
                                         "grpc.health.v1.Health", {"Check": uu(check)})))
    if key:
        # Over TLS (ALPN h2) with the certificate and key files given.
        with open(key, "rb") as k, open(cert, "rb") as c:
            creds = grpc.ssl_server_credentials([(k.read(), c.read())])
        port = server.add_secure_port("127.0.0.1:0", creds)
    else:
        port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    say("listening on 127.0.0.1:%d" % port)
    # The test stops it (SIGKILL); an hour at most in any case.
    time.sleep(3600)


def call(port, case):
    ch = grpc.insecure_channel("127.0.0.1:%d" % port, options=OPTS)
    uu = lambda m: ch.unary_unary("/t.T/" + m, ident, ident)
    us = lambda m: ch.unary_stream("/t.T/" + m, ident, ident)
    try:
        if case == "unary":
            r = uu("Echo")(b"hello", timeout=10)
            ok = r == b"hello"
        elif case == "big":
            msg = bytes(i % 251 for i in range(4 * 1024 * 1024))
            r = uu("Echo")(msg, timeout=30)
            ok = r == msg
        elif case == "server_stream":
            got = list(us("Count")(b"100", timeout=10))
            ok = got == [b"m%d" % i for i in range(100)]
        elif case == "client_stream":
            r = ch.stream_unary("/t.T/Sum", ident, ident)(iter([b"ab"] * 100), timeout=10)
            ok = r == b"200"
        elif case == "bidi":
            msgs = [b"b%d" % i for i in range(1000)]
            got = list(ch.stream_stream("/t.T/Chat", ident, ident)(iter(msgs), timeout=30))
            ok = got == msgs
        elif case == "deadline":
            uu("Sleep")(b"z", timeout=0.5)
            ok = False
        elif case == "cancel":
            it = us("Drip")(b"", timeout=10)
            next(it)
            next(it)
            it.cancel()
            say("cancel OK sent")
            return
        elif case in ("health_serving", "health_not_serving"):
            r = uu("Health")(b"1" if case == "health_serving" else b"2", timeout=10)
            ok = True
        elif case == "die":
            got = list(us("Die")(b"", timeout=10))
            ok = False
        else:
            say("%s BAD unknown case" % case)
            return
        say("%s %s" % (case, "OK" if ok else "WRONG"))
    except grpc.RpcError as e:
        say("%s %s %s" % (case, e.code().name, (e.details() or "").replace("\n", " ")))


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(*sys.argv[2:4])
    else:
        call(int(sys.argv[2]), sys.argv[3])
