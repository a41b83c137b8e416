#!/usr/bin/env bash
# Bounded load-and-soak run of tarvel-gateway: wrk drives many keep-alive
# connections through the gateway to two nginx backends (active health checks
# on), a second client checks one request at a time meanwhile, and one backend
# is killed in the middle of the run and started again.
#
#   bash bench/soak.sh [--quick] [options]
#
# Every answer is checked byte for byte: its body names its own length at
# the start, so a cut, padded or mixed-up answer is counted as bad. At the end
# the script checks that the gateway still runs and answers, that it holds no
# more descriptors and threads than before the load (its pool of idle backend
# connections allowed for), that no answer was bad, and that the failed
# requests stay within the requests that can have been in flight when the
# backend went down (one per connection).
#
# Options:
#   --quick            15 s run, backend down from 5 s to 10 s
#   --duration S       length of the load (default 60)
#   --connections N    wrk connections (default 200)
#   --threads N        wrk threads (default 4)
#   --down-at S        seconds into the run when the backend is killed (default duration/3)
#   --down-for S       seconds it stays down (default 10, quick 5)
#   --gateway PATH     use this tarvel-gateway binary (no build)
#   --report FILE      also write the figures as Markdown to FILE
#   --keep-tmp         keep the temp dir (configs, logs)
# Environment: BUILD_DIR (default <repo>/build-soak, Release), TARVEL_WORKERS (4).
# Exit status: 0 when every check holds, 1 when one failed, 2 on bad usage.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$REPO/build-soak}
TARVEL_WORKERS=${TARVEL_WORKERS:-4}

QUICK=0
DURATION=""
CONNS=200
THREADS=4
DOWN_AT=""
DOWN_FOR=""
GATEWAY=""
REPORT=""
KEEP_TMP=0

usage() { sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \{0,1\}//'; }

while [ $# -gt 0 ]; do
  case "$1" in
  --quick) QUICK=1 ;;
  --duration) DURATION=$2; shift ;;
  --connections) CONNS=$2; shift ;;
  --threads) THREADS=$2; shift ;;
  --down-at) DOWN_AT=$2; shift ;;
  --down-for) DOWN_FOR=$2; shift ;;
  --gateway) GATEWAY=$2; shift ;;
  --report) REPORT=$2; shift ;;
  --keep-tmp) KEEP_TMP=1 ;;
  -h | --help) usage; exit 0 ;;
  *) echo "unknown option: $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
if [ "$QUICK" = 1 ]; then
  DURATION=${DURATION:-15}
  DOWN_FOR=${DOWN_FOR:-5}
else
  DURATION=${DURATION:-60}
  DOWN_FOR=${DOWN_FOR:-10}
fi
DOWN_AT=${DOWN_AT:-$((DURATION / 3))}
[ $((DOWN_AT + DOWN_FOR)) -lt "$DURATION" ] ||
  { echo "the backend must be back before the run ends (--down-at + --down-for < --duration)" >&2; exit 2; }
if [ -n "$REPORT" ]; then
  case "$REPORT" in /*) ;; *) REPORT="$PWD/$REPORT" ;; esac
fi

log() { printf '[soak %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }

PATH="$PATH:/usr/sbin:/sbin"
for tool in nginx wrk curl python3; do
  command -v "$tool" >/dev/null || { log "error: $tool is needed (apt-get install nginx-light wrk curl python3)"; exit 1; }
done
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

# ---------------------------------------------------------------- build
if [ -z "$GATEWAY" ]; then
  log "building tarvel-gateway (Release) in $BUILD_DIR"
  BUILD_LOG=$(mktemp /tmp/tarvel-soak-build.XXXXXX)
  if ! { cmake -S "$REPO" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DTARVEL_BUILD_TESTS=OFF \
    -DTARVEL_BUILD_BENCH=OFF && cmake --build "$BUILD_DIR" -j8 --target tarvel-gateway; } >"$BUILD_LOG" 2>&1; then
    tail -20 "$BUILD_LOG" >&2
    rm -f "$BUILD_LOG"
    log "error: build failed"
    exit 1
  fi
  rm -f "$BUILD_LOG"
  GATEWAY=$BUILD_DIR/tarvel-gateway
fi
[ -x "$GATEWAY" ] || { log "error: no gateway binary at $GATEWAY"; exit 1; }

# ---------------------------------------------------------------- run dir
TMP=$(mktemp -d /tmp/tarvel-soak.XXXXXX)
chmod 755 "$TMP"
GW_PID=""
declare -A BACKEND_PID=()
declare -a BG=()
stop_group() {  # a process group this script started, by its leader's id
  local pid=$1 i
  kill -TERM -- "-$pid" 2>/dev/null || true
  for i in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  local rc=$? pid
  trap - EXIT INT TERM
  for pid in "${BG[@]}"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  [ -n "$GW_PID" ] && stop_group "$GW_PID"
  for pid in "${BACKEND_PID[@]}"; do stop_group "$pid"; done
  if [ "$KEEP_TMP" = 1 ]; then log "kept $TMP"; else rm -rf "$TMP"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Bodies that describe themselves: "<length>:" first, "END\n" last.
ROOT=$TMP/www
mkdir -p "$ROOT"
SIZES="1024 16384 131072 1048576"
python3 - "$ROOT" $SIZES <<'EOF'
import sys
root = sys.argv[1]
for size in map(int, sys.argv[2:]):
    head = ("%d:" % size).encode()
    fill = b"abcdefghijklmnopqrstuvwxyz0123456789" * (size // 36 + 1)
    body = head + fill[: size - len(head) - 4] + b"END\n"
    assert len(body) == size
    open("%s/b%d" % (root, size), "wb").write(body)
open(root + "/health", "w").write("ok\n")
EOF

read -r P_A P_B < <(python3 -c '
import socket
ss = [socket.socket() for _ in range(2)]
for s in ss: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in ss])')

USER_LINE=""
[ "$(id -u)" = 0 ] && USER_LINE="user root;"
for name in A B; do
  port_var=P_$name
  cat >"$TMP/$name.conf" <<EOF
daemon off;
master_process on;
worker_processes 2;
$USER_LINE
worker_rlimit_nofile 20000;
pid $TMP/$name.pid;
error_log $TMP/$name.error.log error;
events { use epoll; worker_connections 8192; }
http {
    access_log off;
    sendfile on;
    keepalive_timeout 65s;
    keepalive_requests 1000000;
    default_type application/octet-stream;
    client_body_temp_path $TMP/$name.client_temp;
    proxy_temp_path $TMP/$name.proxy_temp;
    fastcgi_temp_path $TMP/$name.fastcgi_temp;
    uwsgi_temp_path $TMP/$name.uwsgi_temp;
    scgi_temp_path $TMP/$name.scgi_temp;
    server {
        listen 127.0.0.1:${!port_var} reuseport;
        root $ROOT;
        location / { }
    }
}
EOF
done

start_backend() {  # name
  local name=$1 port_var=P_$1 i
  setsid nginx -c "$TMP/$name.conf" -e "$TMP/$name.error.log" >>"$TMP/$name.out" 2>&1 &
  BACKEND_PID[$name]=$!
  for i in $(seq 100); do
    curl -fsS -o /dev/null --max-time 1 "http://127.0.0.1:${!port_var}/health" 2>/dev/null && return 0
    sleep 0.05
  done
  log "error: backend $name did not come up"; cat "$TMP/$name.error.log" >&2
  return 1
}
kill_backend() {  # name: SIGKILL to the whole nginx group, no goodbye to anyone
  local name=$1 pid=${BACKEND_PID[$1]}
  kill -KILL -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  unset "BACKEND_PID[$name]"
}
start_backend A
start_backend B

POOL=8
CHECK=",pool=$POOL,check=/health,interval=500,timeout=500"
setsid "$GATEWAY" --listen 127.0.0.1:0 --workers "$TARVEL_WORKERS" --no-access-log --log-level warn \
  --io-timeout 5000 --connect-timeout 1000 --status-path /_status \
  --route "/api/=http://127.0.0.1:$P_A/$CHECK" --route "/api/=http://127.0.0.1:$P_B/$CHECK" \
  >"$TMP/gw.out" 2>"$TMP/gw.err" &
GW_PID=$!
GW_PORT=""
for _ in $(seq 100); do
  GW_PORT=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$TMP/gw.out" | head -1)
  [ -n "$GW_PORT" ] && break
  sleep 0.05
done
[ -n "$GW_PORT" ] || { log "error: gateway did not start"; cat "$TMP/gw.err" >&2; exit 1; }
GW=http://127.0.0.1:$GW_PORT

fd_count() { ls "/proc/$GW_PID/fd" 2>/dev/null | wc -l; }
thread_count() { ls "/proc/$GW_PID/task" 2>/dev/null | wc -l; }

# Warm-up through both backends, then the baseline.
for size in $SIZES $SIZES; do
  curl -fsS -o /dev/null --max-time 5 "$GW/api/b$size" || { log "error: warm-up request failed"; exit 1; }
done
sleep 1
FDS_BEFORE=$(fd_count)
THREADS_BEFORE=$(thread_count)
log "gateway pid $GW_PID on port $GW_PORT: $FDS_BEFORE descriptors, $THREADS_BEFORE threads"

# ---------------------------------------------------------------- load
cat >"$TMP/soak.lua" <<EOF
-- Requests rotate over the files; every answer is compared byte for byte
-- with the file its body names at its start.
local threads = {}
local paths = {}
local sizes = {}
for size in string.gmatch("$SIZES", "%d+") do
  table.insert(sizes, tonumber(size))
  table.insert(paths, "/api/b" .. size)
end

-- The same bodies the script wrote into the backends' root.
local content = {}
for _, size in ipairs(sizes) do
  local head = size .. ":"
  local fill = string.rep("abcdefghijklmnopqrstuvwxyz0123456789", math.floor(size / 36) + 1)
  content[size] = head .. fill:sub(1, size - #head - 4) .. "END\\n"
end

local function named_size(body)
  local colon = body:find(":", 1, true)
  return colon and colon <= 8 and tonumber(body:sub(1, colon - 1)) or nil
end

-- wrk 4.1 keeps the body bytes of an answer cut by a close and puts them in
-- front of the next answer on the reconnected connection. Such a body is a
-- strict prefix of one file followed by a whole file, with no head between:
-- the cut answer is already counted as a read error, the second one is whole.
local function carried_over(body)
  for _, size in ipairs(sizes) do
    if #body > size and body:sub(-size) == content[size] then
      local cut = body:sub(1, #body - size)
      local m = named_size(cut)
      return m ~= nil and content[m] ~= nil and #cut < m and content[m]:sub(1, #cut) == cut
    end
  end
  return false
end

function setup(thread) table.insert(threads, thread) end

function init(args)
  n, ok, bad_status, bad_body, carried = 0, 0, 0, 0, 0
end

function request()
  n = n + 1
  return wrk.format("GET", paths[n % #paths + 1])
end

function response(status, headers, body)
  if status ~= 200 then
    bad_status = bad_status + 1
    return
  end
  local want = named_size(body)
  if want ~= nil and body == content[want] then
    ok = ok + 1
  elseif carried_over(body) then
    ok = ok + 1
    carried = carried + 1
  else
    bad_body = bad_body + 1
    if bad_body <= 5 then
      io.write(string.format("BAD len=%d head=%q tail=%q\\n", #body, body:sub(1, 40), body:sub(-40)))
    end
  end
end

function done(summary, latency, requests)
  local good, status, body, carry = 0, 0, 0, 0
  for _, t in ipairs(threads) do
    good = good + t:get("ok")
    status = status + t:get("bad_status")
    body = body + t:get("bad_body")
    carry = carry + t:get("carried")
  end
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d ok=%d bad_status=%d bad_body=%d carried=%d connect=%d read=%d write=%d timeout=%d duration_us=%d p99_us=%d max_us=%d\\n",
    summary.requests, good, status, body, carry, e.connect, e.read, e.write, e.timeout,
    summary.duration, latency:percentile(99), latency.max))
end
EOF

# The second client: one request at a time for the whole run, each checked
# whole, each bounded, so a hang shows as a failed check.
cat >"$TMP/checker.py" <<'EOF'
import http.client, sys, time
port, duration = int(sys.argv[1]), float(sys.argv[2])
ok = fail = 0
worst = 0.0
end = time.monotonic() + duration
sizes = [int(s) for s in sys.argv[3:]]
i = 0
while time.monotonic() < end:
    size = sizes[i % len(sizes)]
    i += 1
    t0 = time.monotonic()
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        c.request("GET", "/api/b%d" % size)
        r = c.getresponse()
        body = r.read()
        c.close()
        good = r.status == 200 and len(body) == size and body.startswith(b"%d:" % size) and body.endswith(b"END\n")
    except Exception:
        good = False
    worst = max(worst, time.monotonic() - t0)
    if good:
        ok += 1
    else:
        fail += 1
    time.sleep(0.1)
print("CHECKER ok=%d fail=%d worst_ms=%d" % (ok, fail, worst * 1000))
EOF

log "load: $CONNS connections, $THREADS threads, ${DURATION}s; backend B down at ${DOWN_AT}s for ${DOWN_FOR}s"
wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" --timeout 10s -s "$TMP/soak.lua" "$GW/" >"$TMP/wrk.out" 2>&1 &
WRK_PID=$!
BG+=("$WRK_PID")
python3 "$TMP/checker.py" "$GW_PORT" "$DURATION" $SIZES >"$TMP/checker.out" 2>&1 &
CHECKER_PID=$!
BG+=("$CHECKER_PID")

sleep "$DOWN_AT"
FDS_PEAK=$(fd_count)
THREADS_PEAK=$(thread_count)
kill_backend B
log "backend B killed (gateway: $(fd_count) descriptors under load)"
sleep "$DOWN_FOR"
start_backend B
log "backend B back"

# Both clients end on their own; the bound only guards against a hang.
WAIT_END=$((SECONDS + DURATION + 30))
while kill -0 "$WRK_PID" 2>/dev/null || kill -0 "$CHECKER_PID" 2>/dev/null; do
  [ "$SECONDS" -lt "$WAIT_END" ] || { log "error: the clients did not finish"; exit 1; }
  sleep 0.5
done
wait "$WRK_PID" || true
wait "$CHECKER_PID" || true
BG=()

# ---------------------------------------------------------------- checks
RESULT=$(grep '^RESULT' "$TMP/wrk.out" || true)
CHECKER=$(grep '^CHECKER' "$TMP/checker.out" || true)
[ -n "$RESULT" ] || { log "error: no wrk result"; cat "$TMP/wrk.out" >&2; exit 1; }
[ -n "$CHECKER" ] || { log "error: no checker result"; cat "$TMP/checker.out" >&2; exit 1; }
field() { sed -n "s/.* $2=\([0-9]*\).*/\1/p" <<<" ${1#* }"; }
REQUESTS=$(field "$RESULT" requests)
OK=$(field "$RESULT" ok)
BAD_STATUS=$(field "$RESULT" bad_status)
BAD_BODY=$(field "$RESULT" bad_body)
CARRIED=$(field "$RESULT" carried)
SOCKET_ERRORS=$(( $(field "$RESULT" connect) + $(field "$RESULT" read) + $(field "$RESULT" write) + $(field "$RESULT" timeout) ))
ERRORS=$((BAD_STATUS + BAD_BODY + SOCKET_ERRORS))
DURATION_US=$(field "$RESULT" duration_us)
P99_US=$(field "$RESULT" p99_us)
MAX_US=$(field "$RESULT" max_us)
CHECK_OK=$(field "$CHECKER" ok)
CHECK_FAIL=$(field "$CHECKER" fail)
CHECK_WORST=$(field "$CHECKER" worst_ms)

# Idle client connections are gone once the clients are; the pool may keep
# up to POOL idle connections per backend.
# Extra workers started while others waited on a peer leave after a second
# idle.
ALLOWED=$((FDS_BEFORE + 2 * POOL))
for _ in $(seq 100); do
  [ "$(fd_count)" -le "$ALLOWED" ] && [ "$(thread_count)" -le "$THREADS_BEFORE" ] && break
  sleep 0.1
done
FDS_AFTER=$(fd_count)
THREADS_AFTER=$(thread_count)
FINAL=$(curl -sS -o /dev/null -w '%{http_code}' --max-time 5 "$GW/api/b1024" || echo 000)
STATUS_PAGE=$(curl -sS --max-time 5 "$GW/_status" || true)
HEALTHY=$(grep -o '"healthy": *true' <<<"$STATUS_PAGE" | wc -l)
GW_ALIVE=0
kill -0 "$GW_PID" 2>/dev/null && GW_ALIVE=1
LOG_ERRORS=$(grep -c '\[ERROR\]' "$TMP/gw.err" || true)
LOG_WARNS=$(grep -c '\[WARN\]' "$TMP/gw.err" || true)

FAILED=()
[ "$GW_ALIVE" = 1 ] || FAILED+=("gateway not running")
[ "$FINAL" = 200 ] || FAILED+=("gateway does not answer after the run ($FINAL)")
[ "$HEALTHY" = 2 ] || FAILED+=("not both backends healthy again ($HEALTHY)")
[ "$BAD_BODY" = 0 ] || FAILED+=("$BAD_BODY answers cut, padded or mixed")
[ "$CARRIED" -le "$(field "$RESULT" read)" ] || FAILED+=("$CARRIED carried-over cut bodies but fewer read errors")
[ "$ERRORS" -le "$CONNS" ] || FAILED+=("$ERRORS failed requests, more than the $CONNS that can have been in flight")
[ "$CHECK_FAIL" -le 1 ] || FAILED+=("checker: $CHECK_FAIL failed checks")
[ "$FDS_AFTER" -le "$ALLOWED" ] || FAILED+=("descriptors: $FDS_BEFORE before, $FDS_AFTER after (pool allows $ALLOWED)")
[ "$THREADS_AFTER" = "$THREADS_BEFORE" ] || FAILED+=("threads: $THREADS_BEFORE before, $THREADS_AFTER after")
[ "$OK" -gt 0 ] || FAILED+=("no good answers")

SECS=$(awk -v us="$DURATION_US" 'BEGIN { printf "%.1f", us / 1e6 }')
RPS=$(awk -v n="$REQUESTS" -v us="$DURATION_US" 'BEGIN { printf "%.0f", n / (us / 1e6) }')
SUMMARY=$(cat <<EOF
| figure | value |
|---|---|
| load | $CONNS connections, $THREADS wrk threads, ${SECS} s, 2 nginx backends, active checks every 500 ms |
| outage | backend B killed (SIGKILL) at ${DOWN_AT} s, started again after ${DOWN_FOR} s |
| requests | $REQUESTS ($RPS/s), $OK checked byte for byte ($CARRIED behind a cut answer that wrk carried over) |
| failed requests | $ERRORS (status $BAD_STATUS, socket $SOCKET_ERRORS, bad body $BAD_BODY; bound $CONNS) |
| latency | p99 $((P99_US / 1000)) ms, max $((MAX_US / 1000)) ms |
| checker | $CHECK_OK ok, $CHECK_FAIL failed, slowest $CHECK_WORST ms |
| gateway descriptors | $FDS_BEFORE before, $FDS_PEAK under load, $FDS_AFTER after (allowed $ALLOWED) |
| gateway threads | $THREADS_BEFORE before, $THREADS_PEAK under load, $THREADS_AFTER after |
| gateway log | $LOG_ERRORS error lines, $LOG_WARNS warnings |
| after the run | gateway running: $GW_ALIVE, answers $FINAL, healthy backends $HEALTHY/2 |
| verdict | $([ ${#FAILED[@]} = 0 ] && echo pass || echo "FAIL: ${FAILED[*]}") |
EOF
)
echo "$SUMMARY"
if [ -n "$REPORT" ]; then
  { echo "Soak run of $(date -u +%Y-%m-%dT%H:%M:%SZ), $(nproc) CPUs"; echo; echo "$SUMMARY"; } >"$REPORT"
fi
if [ ${#FAILED[@]} -gt 0 ]; then
  for f in "${FAILED[@]}"; do log "FAIL: $f"; done
  grep '^BAD' "$TMP/wrk.out" >&2 || true
  log "gateway log tail:"; tail -20 "$TMP/gw.err" >&2
  exit 1
fi
log "pass"
