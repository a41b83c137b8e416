#!/usr/bin/env bash
# What authentication costs a proxied 1 KiB request: the same backend
# through routes without authentication, with basic authentication (bcrypt,
# the client's right password remembered after its first check), with
# forward authentication asking the auth service every time, and with its
# answers cached by Cookie. The backend and the auth service are tarvel-http
# serving a 1 KiB file (the service's "allow" is a 200 for /verify).
#
#   bash bench/auth_bench.sh [BUILD_DIR] [SECONDS]
#
# The gateway runs on CPUs 8-9 with 2 workers, the backend on 10-11, wrk on
# 12-13 (-t2 -c32). Every process started here is stopped at the end.
set -euo pipefail
BUILD=${1:-build-release}
SECS=${2:-5}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
TMP=$(mktemp -d)
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$TMP"; }
trap cleanup EXIT
head -c 1024 /dev/urandom | base64 -w 0 | head -c 1024 > "$TMP/1k"
cp "$TMP/1k" "$TMP/verify"
htpasswd -cbB "$TMP/users" alice secret 2>/dev/null
taskset -c 10-11 "$ROOT/$BUILD/tarvel-http" --listen 127.0.0.1:0 --root "$TMP" --workers 2 \
    --no-access-log >"$TMP/be.out" 2>"$TMP/be.err" &
PIDS+=($!)
for _ in $(seq 100); do grep -q "listening on" "$TMP/be.out" && break; sleep 0.05; done
BE=$(grep -o '127.0.0.1:[0-9]*' "$TMP/be.out" | head -1)
taskset -c 8-9 "$ROOT/$BUILD/tarvel-gateway" --listen 127.0.0.1:0 --workers 2 --no-access-log \
    --route "/plain/=http://$BE" \
    --route "/basic/=http://$BE,auth_basic=$TMP/users" \
    --route "/fwd/=http://$BE,auth=http://$BE/verify" \
    --route "/cached/=http://$BE,auth=http://$BE/verify,auth_cache=60" \
    >"$TMP/gw.out" 2>"$TMP/gw.err" &
PIDS+=($!)
for _ in $(seq 100); do grep -q "listening on" "$TMP/gw.out" && break; sleep 0.05; done
GW=$(grep -o '127.0.0.1:[0-9]*' "$TMP/gw.out" | head -1)
AUTH="Authorization: Basic $(printf alice:secret | base64)"
printf '%-8s %12s %10s %10s\n' route requests/s p50 p99
for route in plain basic fwd cached; do
    curl -sf -o /dev/null -H "$AUTH" -b session=1 "http://$GW/$route/1k"  # warm, and checked
    out=$(taskset -c 12-13 wrk -t2 -c32 -d"${SECS}s" --latency -H "$AUTH" -H "Cookie: session=1" \
          "http://$GW/$route/1k")
    rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
    p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
    p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
    printf '%-8s %12s %10s %10s\n' "$route" "$rps" "$p50" "$p99"
done
