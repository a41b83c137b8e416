#!/usr/bin/env bash
# Runs every attack of h2attack.py against nginx with http2, over TLS (ALPN
# h2) and over cleartext (h2c, prior knowledge), each followed by an ordinary
# request, and prints one JSON line per run: what a mature server does with
# each abuse, and a check that the attacks themselves work.
#
#   bash tests/apps/http2/against_nginx.sh [ATTACK]   (default: all)
#
# nginx listens on kernel-picked 127.0.0.1 ports and runs from a temp dir;
# it is stopped on every way out. Takes about a minute.
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ATTACK=${1:-all}
PATH="$PATH:/usr/sbin:/sbin"
command -v nginx >/dev/null || { echo "needs nginx (apt-get install nginx-light)" >&2; exit 2; }
/usr/bin/python3 -c 'import h2' 2>/dev/null || { echo "needs python3-h2" >&2; exit 2; }

TMP=$(mktemp -d /tmp/h2attack-nginx.XXXXXX)
chmod 755 "$TMP"
NGINX_PID=""
cleanup() {
  if [ -n "$NGINX_PID" ]; then
    kill -TERM "$NGINX_PID" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$NGINX_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$NGINX_PID" 2>/dev/null || true
  fi
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$TMP/www"
head -c 1024 /dev/urandom >"$TMP/www/index.html"
head -c 4194304 /dev/urandom >"$TMP/www/4m.bin"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$TMP/key.pem" \
  -out "$TMP/cert.pem" -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1
read -r P_TLS P_H2C < <(/usr/bin/python3 -c '
import socket
ss = [socket.socket() for _ in range(2)]
for s in ss: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in ss))')
USER_LINE=""
[ "$(id -u)" = 0 ] && USER_LINE="user $(id -un) $(id -gn);"
cat >"$TMP/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes 1;
$USER_LINE
pid $TMP/nginx.pid;
error_log $TMP/error.log info;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $TMP/body;
    proxy_temp_path $TMP/proxy;
    fastcgi_temp_path $TMP/fastcgi;
    uwsgi_temp_path $TMP/uwsgi;
    scgi_temp_path $TMP/scgi;
    server {
        listen 127.0.0.1:$P_TLS ssl http2;
        listen 127.0.0.1:$P_H2C http2;
        ssl_certificate $TMP/cert.pem;
        ssl_certificate_key $TMP/key.pem;
        root $TMP/www;
        location / { }
    }
}
CONF
nginx -p "$TMP" -e "$TMP/error.log" -c "$TMP/nginx.conf" </dev/null >"$TMP/nginx.out" 2>&1 &
NGINX_PID=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$P_H2C") 2>/dev/null && break
  kill -0 "$NGINX_PID" 2>/dev/null || { cat "$TMP/error.log" >&2; exit 1; }
  sleep 0.1
done
echo "# $(nginx -v 2>&1), TLS on $P_TLS, h2c on $P_H2C" >&2
for mode in --tls ""; do
  timeout -k 5 300 /usr/bin/python3 "$HERE/h2attack.py" "$ATTACK" 127.0.0.1 \
    "$([ -n "$mode" ] && echo "$P_TLS" || echo "$P_H2C")" $mode --path /index.html || true
  # the slow reader again on a file far larger than every window
  [ "$ATTACK" = all ] && timeout -k 5 60 /usr/bin/python3 "$HERE/h2attack.py" slow-reader 127.0.0.1 \
    "$([ -n "$mode" ] && echo "$P_TLS" || echo "$P_H2C")" $mode --path /4m.bin || true
done
echo "# nginx's error log (info):" >&2
grep -v 'signal\|start worker\|using the' "$TMP/error.log" | tail -40 >&2 || true
