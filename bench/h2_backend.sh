#!/usr/bin/env bash
# HTTP/2 to a backend: h2load -c64 -m10 (640 streams at once) fetches a
# 1 KiB file from nghttpd through tarvel-gateway's h2c route (each worker's
# shared connections) and through HAProxy with `proto h2` on both sides,
# and, for comparison, through the gateway's HTTP/1.1 route to tarvel-http.
# After each run the backend's established connections are counted.
# Still to come: a gRPC unary call rate, and nginx's grpc_pass as a peer.
#
#   bash bench/h2_backend.sh [BUILD_DIR] [REQUESTS]
#
# The gateway (2 workers) and HAProxy (2 threads) run on CPUs 8-9, the
# backends on 10-11, h2load on 12-13. Every process started here is
# stopped at the end.
set -euo pipefail
BUILD=${1:-build-release}
N=${2:-300000}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
TMP=$(mktemp -d)
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$TMP"; }
trap cleanup EXIT
head -c 1024 /dev/urandom | base64 -w 0 | head -c 1024 > "$TMP/1k"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do ss -ltnH "( sport = :$1 )" | grep -q . && return; sleep 0.05; done; }
NG=$(free_port)
taskset -c 10-11 nghttpd -a 127.0.0.1 --no-tls -n 2 -m 1000 -d "$TMP" "$NG" >/dev/null 2>&1 &
PIDS+=($!)
wait_port "$NG"
taskset -c 10-11 "$ROOT/$BUILD/tarvel-http" --listen 127.0.0.1:0 --root "$TMP" --workers 2 \
    --no-access-log >"$TMP/be.out" 2>"$TMP/be.err" &
PIDS+=($!)
for _ in $(seq 100); do grep -q "listening on" "$TMP/be.out" && break; sleep 0.05; done
BE=$(grep -o '127.0.0.1:[0-9]*' "$TMP/be.out" | head -1)
taskset -c 8-9 "$ROOT/$BUILD/tarvel-gateway" --listen 127.0.0.1:0,h2c --workers 2 --no-access-log \
    --route "/h2/=h2c://127.0.0.1:$NG/" --route "/h1/=http://$BE/" >"$TMP/gw.out" 2>"$TMP/gw.err" &
PIDS+=($!)
for _ in $(seq 100); do grep -q "listening on" "$TMP/gw.out" && break; sleep 0.05; done
GW=$(grep -o '127.0.0.1:[0-9]*' "$TMP/gw.out" | head -1)
HA=$(free_port)
cat >"$TMP/haproxy.cfg" <<CFG
global
    nbthread 2
defaults
    mode http
    timeout connect 5s
    timeout client 30s
    timeout server 30s
frontend f
    bind 127.0.0.1:$HA proto h2
    default_backend b
backend b
    http-request set-path /1k
    server s1 127.0.0.1:$NG proto h2
CFG
if command -v haproxy >/dev/null; then
    taskset -c 8-9 haproxy -f "$TMP/haproxy.cfg" >"$TMP/ha.out" 2>&1 &
    PIDS+=($!)
    wait_port "$HA"
fi
run() {
    echo "== $1 (h2load -c64 -m10, $N requests of 1 KiB)"
    taskset -c 12-13 h2load -t2 -c64 -m10 -n "$N" "$2" | grep -E "finished in|requests:|time for request"
    echo "   nghttpd's established connections: $(ss -tnH state established "( sport = :$NG )" | wc -l)"
}
run "gateway, h2c backend" "http://$GW/h2/1k"
run "gateway, HTTP/1.1 backend (tarvel-http)" "http://$GW/h1/1k"
if command -v haproxy >/dev/null; then run "HAProxy, proto h2 backend" "http://127.0.0.1:$HA/1k"; fi
