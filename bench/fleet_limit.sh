#!/usr/bin/env bash
# What a fleet rate limit costs a proxied request: tarvel-gateway in front of
# tarvel-http (a 1 KiB file), measured with wrk on three routes of the same
# gateway, interleaved over rounds:
#   plain   no limit;
#   fleet   fleet_rate= far above the load, counted in a redis-server on
#           loopback (one store round trip per request);
#   local   the same rule while the store is down (the local bucket decides
#           at once; run after redis-server is stopped).
#
#   bash bench/fleet_limit.sh [BUILD_DIR] [SECONDS] [ROUNDS]
#
# BUILD_DIR holds tarvel-gateway and tarvel-http (default build-release);
# the gateway runs one worker on CPU 12, the backend and Redis on CPU 14, wrk
# (1 thread, 16 connections) on CPU 13. Prints requests/s and the latency
# percentiles per case.
set -euo pipefail
build=${1:-build-release}
secs=${2:-5}
rounds=${3:-3}
for tool in wrk redis-server; do
    command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 2; }
done
work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
listen_port() {  # the port of the first "listening on" line of a log
    for _ in $(seq 50); do
        p=$(grep -o 'listening on [0-9.:]*' "$1" 2>/dev/null | head -1 | awk -F: '{print $NF}')
        [ -n "$p" ] && { echo "$p"; return; }
        sleep 0.1
    done
    echo "no listener in $1" >&2
    exit 1
}
mkdir -p "$work/site"
head -c 1024 /dev/zero | tr '\0' x >"$work/site/k1"
rport=$(free_port)
taskset -c 14 redis-server --port "$rport" --bind 127.0.0.1 --save '' --appendonly no \
    >"$work/redis.log" 2>&1 &
redis=$!
pids+=("$redis")
taskset -c 14 "$build/tarvel-http" --listen 127.0.0.1:0 --root "$work/site" --workers 1 \
    --no-access-log >"$work/backend.log" 2>&1 &
pids+=($!)
bport=$(listen_port "$work/backend.log")
sleep 0.3
taskset -c 12 "$build/tarvel-gateway" --listen 127.0.0.1:0 --workers 1 --no-access-log \
    --limit-store "redis://127.0.0.1:$rport" \
    --route "/plain/=http://127.0.0.1:$bport" \
    --route "/fleet/=http://127.0.0.1:$bport,fleet_rate=1000000/s,fleet_burst=1000000" \
    >"$work/gateway.log" 2>&1 &
pids+=($!)
gport=$(listen_port "$work/gateway.log")
curl -sf -o /dev/null "http://127.0.0.1:$gport/fleet/k1"
run() {  # name path
    out=$(taskset -c 13 wrk -t1 -c16 -d"${secs}s" --latency "http://127.0.0.1:$gport/$2/k1")
    rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
    p50=$(echo "$out" | awk '$1 == "50%" {print $2}')
    p99=$(echo "$out" | awk '$1 == "99%" {print $2}')
    printf '%-6s round %d  %10s req/s  p50 %8s  p99 %8s\n' "$1" "$3" "$rps" "$p50" "$p99"
}
for r in $(seq "$rounds"); do
    run plain plain "$r"
    run fleet fleet "$r"
done
kill "$redis"
wait "$redis" 2>/dev/null || true
for r in $(seq "$rounds"); do
    run plain plain "$r"
    run local fleet "$r"
done
