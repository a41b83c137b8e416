# The peers of the authentication test, as one Flask application under
# gunicorn: /verify is an auth service in the style the gateway's auth= asks
# (it decides on the Cookie and the X-Forwarded-* lines it gets), and
# /echo/... is the backend behind the routes, which answers with the header
# lines it was given as JSON. /calls tells how often /verify was asked.
import json
import threading
import time

from flask import Flask, Response, jsonify, request

app = Flask(__name__)
_calls = 0
_lock = threading.Lock()


@app.get("/verify")
def verify():
    global _calls
    with _lock:
        _calls += 1
    uri = request.headers.get("X-Forwarded-Uri", "")
    seen = {
        "method": request.method,
        "x-forwarded-method": request.headers.get("X-Forwarded-Method", ""),
        "x-forwarded-uri": uri,
        "x-forwarded-host": request.headers.get("X-Forwarded-Host", ""),
        "x-forwarded-for": request.headers.get("X-Forwarded-For", ""),
        "body": request.get_data().decode(),
    }
    if "/slow" in uri:
        time.sleep(3)
    if "/broken" in uri:
        return Response("broken\n", 500)
    if "/forbidden" in uri:
        return Response("forbidden here\n", 403, {"Content-Type": "text/plain"})
    cookie = request.cookies.get("session", "")
    if cookie == "good":
        return Response("", 200, {"X-User": "alice", "X-Email": "alice@example.test",
                                  "X-Other": "not copied", "X-Seen": json.dumps(seen)})
    if "/login-needed" in uri:
        r = Response("go log in\n", 302, {"Location": "https://login.example.test/?next=" + uri})
        r.set_cookie("next", uri)
        return r
    return Response("who are you\n", 401, {"WWW-Authenticate": 'Bearer realm="svc"'})


@app.get("/calls")
def calls():
    return jsonify(calls=_calls)


@app.route("/echo", defaults={"rest": ""}, methods=["GET", "POST", "HEAD"])
@app.route("/echo/<path:rest>", methods=["GET", "POST", "HEAD"])
def echo(rest):
    return jsonify(path="/" + rest, method=request.method, body=request.get_data().decode(),
                   headers={k.lower(): v for k, v in request.headers.items()})
