#!/usr/bin/env bash
# HTTP/2 to a backend (a skeleton: the figures against HAProxy with
# `proto h2` and nginx with `grpc_pass` are still to be added). h2load
# -c64 -m10 fetches a 1 KiB file through the gateway from nghttpd, once
# over an h2c backend route (multiplexed per-worker connections) and once
# over an HTTP/1.1 route to tarvel-http for comparison; then the backend's
# established connections are counted.
#
#   bash bench/h2_backend.sh [BUILD_DIR] [REQUESTS]
#
# The gateway runs on CPUs 8-9 with 2 workers, the backends on 10-11,
# h2load on 12-13. Every process started here is stopped at the end.
set -euo pipefail
BUILD=${1:-build-release}
N=${2:-200000}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
TMP=$(mktemp -d)
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$TMP"; }
trap cleanup EXIT
head -c 1024 /dev/urandom | base64 -w 0 | head -c 1024 > "$TMP/1k"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
NG=$(free_port)
taskset -c 10-11 nghttpd -a 127.0.0.1 --no-tls -n 2 -d "$TMP" "$NG" >/dev/null 2>&1 &
PIDS+=($!)
NGPID=$!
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
for route in h2 h1; do
    echo "== /$route/ (h2load -c64 -m10, $N requests of 1 KiB)"
    taskset -c 12-13 h2load -t2 -c64 -m10 -n "$N" "http://$GW/$route/1k" | grep -E "finished in|requests:|time for request"
done
echo "nghttpd's established connections: $(ss -tnpH state established "( sport = :$NG )" | wc -l)"
# TODO: HAProxy (proto h2) and nginx (grpc_pass) as peers, and a gRPC unary call rate.
