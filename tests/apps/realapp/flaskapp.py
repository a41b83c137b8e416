# A small Flask application that the real-application test puts behind
# tarvel-gateway, under gunicorn. Each route answers the way a user of a
# reverse proxy relies on: sessions, credentials, methods, redirects,
# validators, ranges, compression, CORS and cookies. Under /fixed/ the same
# routes run behind werkzeug's ProxyFix, trusting one proxy's X-Forwarded-*,
# as applications deployed behind a gateway do. REALAPP_DATA names the
# directory with the file that /file serves.
import gzip
import hashlib
import os

from flask import Flask, Response, jsonify, redirect, request, send_file, session
from werkzeug.middleware.dispatcher import DispatcherMiddleware
from werkzeug.middleware.proxy_fix import ProxyFix

app = Flask(__name__)
app.secret_key = "realapp-test-only"

USERS = {"alice": "secret"}
TOKEN = "tok-123"
DATA = os.environ.get("REALAPP_DATA", ".")
# Compresses well, so a gzip body is visibly shorter than the text.
GZ_TEXT = "".join(f"line {i}: the quick brown fox\n" for i in range(400))


def unauthorized(scheme):
    return Response("401 unauthorized\n", 401, {"WWW-Authenticate": scheme + ' realm="realapp"'})


@app.post("/login")
def login():
    user = request.form.get("user", "")
    if USERS.get(user) is None or USERS[user] != request.form.get("password"):
        return Response("bad login\n", 401)
    session["user"] = user
    return f"welcome {user}\n"


@app.get("/me")
def me():
    user = session.get("user")
    if user is None:
        return Response("not logged in\n", 401)
    return f"{user}\n"


@app.get("/go")
def go():
    # Werkzeug leaves the Location relative, as the application wrote it.
    return redirect("/me", 302)


@app.get("/basic")
def basic():
    auth = request.authorization
    if auth is None or auth.type != "basic" or USERS.get(auth.username) != auth.password:
        return unauthorized("Basic")
    return f"basic {auth.username}\n"


@app.get("/bearer")
def bearer():
    if request.headers.get("Authorization", "") != "Bearer " + TOKEN:
        return unauthorized("Bearer")
    return "bearer ok\n"


@app.patch("/items/<int:item>")
def patch_item(item):
    body = request.get_json(silent=True)
    if body is None:
        return Response("no json\n", 400)
    return jsonify(id=item, patch=body, content_type=request.content_type)


@app.post("/upload")
def upload():
    body = request.get_data()
    return jsonify(size=len(body), sha256=hashlib.sha256(body).hexdigest())


@app.get("/stream")
def stream():
    # No length: gunicorn sends it chunked.
    return Response((f"part {i}\n" for i in range(50)), content_type="text/plain")


@app.get("/headers")
def headers():
    return jsonify(
        headers={k.lower(): v for k, v in request.headers.items()},
        remote_addr=request.remote_addr,
        path=request.path,
    )


@app.get("/file")
def file():
    # conditional=True: ETag and Last-Modified, 304, and single ranges with 206.
    return send_file(os.path.join(DATA, "blob.bin"), conditional=True, max_age=0)


@app.get("/gz")
def gz():
    if request.accept_encodings["gzip"] > 0:
        body = gzip.compress(GZ_TEXT.encode(), mtime=0)
        resp = Response(body, 200, {"Content-Encoding": "gzip"}, content_type="text/plain")
    else:
        resp = Response(GZ_TEXT, 200, content_type="text/plain")
    resp.headers["Vary"] = "Accept-Encoding"
    return resp


@app.route("/api/data", methods=["GET", "PUT", "OPTIONS"])
def api_data():
    origin = request.headers.get("Origin")
    if request.method == "OPTIONS":
        wanted = request.headers.get("Access-Control-Request-Method")
        if origin is None or wanted is None:
            return Response("", 204, {"Allow": "GET, PUT, OPTIONS"})
        allow = {
            "Access-Control-Allow-Origin": origin,
            "Access-Control-Allow-Methods": "GET, PUT",
            "Access-Control-Max-Age": "600",
            "Vary": "Origin",
        }
        if "Access-Control-Request-Headers" in request.headers:
            allow["Access-Control-Allow-Headers"] = request.headers["Access-Control-Request-Headers"]
        return Response("", 204, allow)
    resp = jsonify(method=request.method)
    if origin is not None:
        resp.headers["Access-Control-Allow-Origin"] = origin
        resp.headers["Vary"] = "Origin"
    return resp


@app.get("/cookies")
def cookies():
    resp = Response("three cookies\n")
    resp.set_cookie("a", "1")
    resp.set_cookie("b", "2", path="/", max_age=60)
    resp.set_cookie("c", "3", httponly=True, samesite="Lax")
    return resp


@app.get("/whoami")
def whoami():
    # What the application takes for the client, its scheme and host.
    return jsonify(
        remote_addr=request.remote_addr,
        scheme=request.scheme,
        host=request.host,
        cert_subject=request.headers.get("X-Client-Cert-Subject"),
        real_ip=request.headers.get("X-Real-Ip"),
        custom=request.headers.get("X-Custom"),
        forwarded=request.headers.get("Forwarded"),
    )


app.wsgi_app = DispatcherMiddleware(
    app.wsgi_app, {"/fixed": ProxyFix(app.wsgi_app, x_for=1, x_proto=1, x_host=1)})
