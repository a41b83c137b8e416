#!/usr/bin/env bash
# What the traffic policy costs, on loopback, in one bounded run.
#
#   bash bench/policy.sh [--duration S] [--warmup S] [--rounds N] [--no-build] [--report FILE]
#
# 1. 1 KiB proxied (wrk, 64 connections) through two tarvel-gateway instances
#    on the same CPUs, measured one after the other in interleaved rounds:
#    "plain" (the route alone) and "policy" (the same route with an allow list
#    of 1,000 networks read from a file, the client's among the last of them,
#    a rate limit per client address that the run does not reach, and
#    --request-id). Reports requests/s and p99 per round and the ratio of the
#    medians.
# 2. The rate-limit table: bench/policy_keys (bytes of a table of 1,000,000
#    keys, resident growth, time per take).
# 3. A flood: a rate-limited route (1/m per client) flooded by a wrk whose
#    requests come from 100,000 addresses (X-Forwarded-For from the trusted
#    loopback peer, so each is a client of its own, all held in a table of
#    262,144 keys: after its first request each gets 429), while a second wrk
#    measures another route's p99; against the same measurement without the
#    flood.
#
# CPUs as bench/run.sh: SERVER_CPUS (2,3) for the gateways, WRK_CPUS (4-7),
# BACKEND_CPUS (8-11) for the nginx backend; TARVEL_WORKERS (2); the flood's
# two wrk on FLOOD_CPUS (4,5) and MEASURE_CPUS (6,7).
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$REPO/build-release}
SERVER_CPUS=${SERVER_CPUS:-2,3}
WRK_CPUS=${WRK_CPUS:-4-7}
BACKEND_CPUS=${BACKEND_CPUS:-8-11}
TARVEL_WORKERS=${TARVEL_WORKERS:-2}
FLOOD_CPUS=${FLOOD_CPUS:-4,5}      # of WRK_CPUS: the flood's wrk
MEASURE_CPUS=${MEASURE_CPUS:-6,7}  # and the measuring one's
DURATION=10
WARMUP=2
ROUNDS=3
DO_BUILD=1
REPORT=""
while [ $# -gt 0 ]; do
  case "$1" in
  --duration) DURATION=$2; shift ;;
  --warmup) WARMUP=$2; shift ;;
  --rounds) ROUNDS=$2; shift ;;
  --no-build) DO_BUILD=0 ;;
  --report) REPORT=$2; shift ;;
  -h | --help) sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
  *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done
log() { printf '[policy-bench %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
PATH="$PATH:/usr/sbin:/sbin"
for t in nginx wrk python3 taskset; do
  command -v "$t" >/dev/null || { log "error: $t is missing"; exit 1; }
done
ulimit -n 65536 2>/dev/null || true

if [ "$DO_BUILD" = 1 ]; then
  log "building tarvel-gateway and policy_keys (Release) in $BUILD_DIR"
  cmake -S "$REPO" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DTARVEL_BUILD_TESTS=OFF >/dev/null
  taskset -c 12-14 cmake --build "$BUILD_DIR" -j3 --target tarvel-gateway policy_keys >/dev/null
fi
GW=$(find "$BUILD_DIR" -maxdepth 2 -type f -name tarvel-gateway -perm -u+x | head -1)
KEYS=$(find "$BUILD_DIR" -maxdepth 3 -type f -name policy_keys -perm -u+x | head -1)
[ -n "$GW" ] || { log "error: no tarvel-gateway in $BUILD_DIR"; exit 1; }

TMP=$(mktemp -d /tmp/tarvel-policy-bench.XXXXXX)
declare -a STARTED=()
cleanup() {
  local rc=$? pid i
  trap - EXIT INT TERM
  for pid in "${STARTED[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${STARTED[@]}"; do
    for i in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$TMP"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$TMP/www"
head -c 1024 /dev/urandom >"$TMP/www/1k.bin"
read -r P_BACKEND P_PLAIN P_POLICY P_FLOOD < <(python3 -c '
import socket
ss = [socket.socket() for _ in range(4)]
for s in ss: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in ss))')

USER_LINE=""
[ "$(id -u)" = 0 ] && USER_LINE="user $(id -un) $(id -gn);"
cat >"$TMP/backend.conf" <<EOF
daemon off;
master_process on;
worker_processes 2;
$USER_LINE
worker_rlimit_nofile 20000;
pid $TMP/backend.pid;
error_log $TMP/backend.error.log error;
events { use epoll; worker_connections 16384; }
http {
    access_log off;
    sendfile on;
    keepalive_requests 1000000;
    keepalive_timeout 60s;
    client_body_temp_path $TMP/body; proxy_temp_path $TMP/proxy;
    fastcgi_temp_path $TMP/fcgi; uwsgi_temp_path $TMP/uwsgi; scgi_temp_path $TMP/scgi;
    server {
        listen 127.0.0.1:$P_BACKEND reuseport backlog=4096;
        root $TMP/www;
        location / { }
    }
}
EOF
taskset -c "$BACKEND_CPUS" nginx -c "$TMP/backend.conf" -p "$TMP" >"$TMP/backend.out" 2>&1 &
STARTED+=($!)

# 1,000 networks, none of them loopback but the last: the look-up walks the
# whole binary search for every request.
python3 - "$TMP/allow.txt" <<'EOF'
import sys
with open(sys.argv[1], "w") as f:
    f.write("# a partner list of 1,000 networks\n")
    for i in range(999):
        f.write("%d.%d.%d.0/24\n" % (11 + i // 250, (i * 7) % 256, i % 250))
    f.write("127.0.0.0/8\n")
EOF

common=(--workers "$TARVEL_WORKERS" --max-connections 30000 --no-access-log --log-level error)
start_gw() {
  local port=$1; shift
  taskset -c "$SERVER_CPUS" "$GW" --listen "127.0.0.1:$port" "${common[@]}" "$@" >"$TMP/gw-$port.out" 2>&1 &
  STARTED+=($!)
}
start_gw "$P_PLAIN" --route "/api/=http://127.0.0.1:$P_BACKEND/,pool=16"
start_gw "$P_POLICY" --route "/api/=http://127.0.0.1:$P_BACKEND/,pool=16,rate=100000000/s" \
  --allow "@$TMP/allow.txt" --request-id
start_gw "$P_FLOOD" --trust-forwarded 127.0.0.1 --rate-keys 262144 \
  --route "/api/=http://127.0.0.1:$P_BACKEND/,pool=16" \
  --route "/flood/=http://127.0.0.1:$P_BACKEND/,pool=16,rate=1/m,burst=1"

for p in "$P_BACKEND" "$P_PLAIN" "$P_POLICY" "$P_FLOOD"; do
  for i in $(seq 100); do
    curl -sf -o /dev/null "http://127.0.0.1:$p/$([ "$p" = "$P_BACKEND" ] || echo api/)1k.bin" && break
    sleep 0.05
  done
  curl -sf -o /dev/null "http://127.0.0.1:$p/$([ "$p" = "$P_BACKEND" ] || echo api/)1k.bin" ||
    { log "error: port $p does not answer"; exit 1; }
done

cat >"$TMP/report.lua" <<'EOF'
done = function(summary, latency, requests)
  io.write(string.format("RESULT requests=%d duration_us=%d status=%d p99_us=%d\n",
    summary.requests, summary.duration, summary.errors.status, latency:percentile(99)))
end
EOF
# Each request from one of 100,000 addresses (10.x.y.z), as a trusted proxy says.
cat >"$TMP/flood.lua" <<'EOF'
local n = 0
request = function()
  n = n + 1
  local a = (n * 7919) % 100000
  return wrk.format("GET", "/flood/1k.bin",
    { ["X-Forwarded-For"] = string.format("10.%d.%d.%d", math.floor(a / 65536), math.floor(a / 256) % 256, a % 256) })
end
done = function(summary, latency, requests)
  io.write(string.format("RESULT requests=%d duration_us=%d status=%d p99_us=%d\n",
    summary.requests, summary.duration, summary.errors.status, latency:percentile(99)))
end
EOF

# wrk with 4 threads on WRK_CPUS
wrk4() { taskset -c "$WRK_CPUS" wrk -t4 -c64 -d"$1"s --timeout 5s --latency -s "$TMP/report.lua" "$2" 2>&1 | grep '^RESULT' || true; }
parse() {
  python3 - "$1" <<'EOF'
import sys, re
m = dict(re.findall(r"(\w+)=(\d+)", sys.argv[1]))
if not m:
    print("0 0 0"); sys.exit()
print("%.0f %.2f %s" % (int(m["requests"]) / (int(m["duration_us"]) / 1e6), int(m["p99_us"]) / 1000, m["status"]))
EOF
}

OUT="$TMP/report.md"
{
  echo "## Traffic policy cost ($(date -u +%Y-%m-%dT%H:%MZ), git $(git -C "$REPO" rev-parse --short HEAD))"
  echo
  echo "gateways on CPUs $SERVER_CPUS ($TARVEL_WORKERS workers), wrk -t4 -c64 on $WRK_CPUS, nginx backend on $BACKEND_CPUS; ${DURATION}s per case after ${WARMUP}s warm-up, $ROUNDS interleaved rounds"
  echo
  echo "| round | plain req/s | plain p99 ms | policy req/s | policy p99 ms |"
  echo "|---|---|---|---|---|"
} >"$OUT"
plain_all=(); policy_all=()
for r in $(seq "$ROUNDS"); do
  log "round $r: plain"
  wrk4 "$WARMUP" "http://127.0.0.1:$P_PLAIN/api/1k.bin" >/dev/null
  read -r prps pp99 pbad < <(parse "$(wrk4 "$DURATION" "http://127.0.0.1:$P_PLAIN/api/1k.bin")")
  log "round $r: policy"
  wrk4 "$WARMUP" "http://127.0.0.1:$P_POLICY/api/1k.bin" >/dev/null
  read -r qrps qp99 qbad < <(parse "$(wrk4 "$DURATION" "http://127.0.0.1:$P_POLICY/api/1k.bin")")
  [ "$pbad" = 0 ] && [ "$qbad" = 0 ] || log "warning: answers >= 400: plain $pbad, policy $qbad"
  echo "| $r | $prps | $pp99 | $qrps | $qp99 |" >>"$OUT"
  plain_all+=("$prps"); policy_all+=("$qrps")
done
python3 - "${plain_all[*]}" "${policy_all[*]}" >>"$OUT" <<'EOF'
import sys, statistics
p = [float(x) for x in sys.argv[1].split()]
q = [float(x) for x in sys.argv[2].split()]
mp, mq = statistics.median(p), statistics.median(q)
print()
print("median: plain %.0f req/s, policy %.0f req/s: the policy route is %.1f %% %s" %
      (mp, mq, abs(1 - mq / mp) * 100, "slower" if mq < mp else "faster"))
EOF

if [ -n "$KEYS" ]; then
  log "rate-limit table of 1,000,000 keys"
  { echo; echo "### The rate-limit table (policy_keys 1000000 2, on CPUs $SERVER_CPUS)"; echo; echo '```';
    taskset -c "$SERVER_CPUS" "$KEYS" 1000000 2; echo '```'; } >>"$OUT"
fi

log "flood: another route's p99 without, then with, a 100,000-address flood"
{
  echo
  echo "### Another route's p99 under a flood of a rate-limited route"
  echo
  echo "measure: wrk -t2 -c32 on /api/ (CPUs $MEASURE_CPUS); flood: wrk -t2 -c16 on /flood/ (1/m per client) from 100,000 addresses (CPUs $FLOOD_CPUS), both through one gateway (--trust-forwarded 127.0.0.1)"
  echo
  echo "| round | /api/ alone req/s | p99 ms | /api/ under flood req/s | p99 ms | flood req/s | flood refused (429) |"
  echo "|---|---|---|---|---|---|---|"
} >>"$OUT"
for r in $(seq "$ROUNDS"); do
  alone=$(taskset -c "$MEASURE_CPUS" wrk -t2 -c32 -d"$DURATION"s --timeout 5s --latency -s "$TMP/report.lua" "http://127.0.0.1:$P_FLOOD/api/1k.bin" 2>&1 | grep '^RESULT' || true)
  taskset -c "$FLOOD_CPUS" wrk -t2 -c16 -d"$((DURATION + 2))"s --timeout 5s -s "$TMP/flood.lua" "http://127.0.0.1:$P_FLOOD/" >"$TMP/flood.out" 2>&1 &
  fpid=$!
  sleep 1
  under=$(taskset -c "$MEASURE_CPUS" wrk -t2 -c32 -d"$DURATION"s --timeout 5s --latency -s "$TMP/report.lua" "http://127.0.0.1:$P_FLOOD/api/1k.bin" 2>&1 | grep '^RESULT' || true)
  wait "$fpid" || true
  read -r arps ap99 _ < <(parse "$alone")
  read -r urps up99 _ < <(parse "$under")
  read -r frps _ fbad < <(parse "$(grep '^RESULT' "$TMP/flood.out" || true)")
  echo "| $r | $arps | $ap99 | $urps | $up99 | $frps | $fbad |" >>"$OUT"
done

cat "$OUT"
[ -n "$REPORT" ] && cp "$OUT" "$REPORT"
exit 0
