#!/usr/bin/env bash
# Compression: a proxied answer compressed on the fly, a file compressed once
# and a precompressed sibling, tarvel-gateway against nginx.
#
#   bash bench/compress.sh [--duration S] [--rounds N] [--no-build] [--report FILE]
#
# A backend (nginx, 2 workers) serves /data.json, 100 KiB of JSON. In front
# of it, on the same CPUs:
#   nginx-gzip5     nginx with gzip on; gzip_comp_level 5; gzip_types application/json
#   tarvel-gzip5    tarvel-gateway --compress on --compress-level gzip=5
#   tarvel-br4      the same gateway, the client asking for br (level 4)
#   nginx-identity, tarvel-identity: the same proxies without compression
#                   (the client sends no Accept-Encoding), for scale
# and, serving the run's files themselves (no backend), /app.js, 300 KiB of
# JavaScript:
#   nginx-file-gzip5   nginx gzip on; gzip_comp_level 5 (compressed per request)
#   tarvel-file-gzip5  tarvel-gateway --root with --compress on (compressed
#                      once, then from its cache of forms); tarvel-file-br4 with br
# and /pre/app.js with a .gz sibling beside it (made by gzip -5), against a
# file of the sibling's size sent as it is:
#   nginx-pre-gzip, tarvel-pre-gzip: the sibling (nginx gzip_static on)
#   nginx-plain, tarvel-plain: /pre/plain.bin, as many bytes, identity
# wrk (64 connections) asks for /api/data.json with Accept-Encoding: gzip (br
# for tarvel-br4), interleaved over the rounds; the table gives requests/s and
# bytes per request (answer bytes wrk read, heads included) per round and
# their median. Each target's answer is first checked to decode to the file.
# Environment: SERVER_CPUS (2,3), WRK_CPUS (4-7), BACKEND_CPUS (8-11),
#   WRK_THREADS (4), TARVEL_WORKERS (2), BUILD_DIR (<repo>/build-release).
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
CONF_DIR=$REPO/bench/conf
BUILD_DIR=${BUILD_DIR:-$REPO/build-release}
SERVER_CPUS=${SERVER_CPUS:-2,3}
WRK_CPUS=${WRK_CPUS:-4-7}
BACKEND_CPUS=${BACKEND_CPUS:-8-11}
WRK_THREADS=${WRK_THREADS:-4}
TARVEL_WORKERS=${TARVEL_WORKERS:-2}
DURATION=10
WARMUP=2
ROUNDS=3
DO_BUILD=1
REPORT=""
while [ $# -gt 0 ]; do
  case $1 in
    --duration) DURATION=$2; shift 2 ;;
    --rounds) ROUNDS=$2; shift 2 ;;
    --no-build) DO_BUILD=0; shift ;;
    --report) REPORT=$2; shift 2 ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 2 ;;
  esac
done
log() { echo "[compress-bench] $*" >&2; }

if [ "$DO_BUILD" = 1 ]; then
  cmake -S "$REPO" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DTARVEL_BUILD_TESTS=OFF >/dev/null
  taskset -c 12-14 cmake --build "$BUILD_DIR" -j3 --target tarvel-gateway >/dev/null
fi
GW=$BUILD_DIR/tarvel-gateway
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

TMP=$(mktemp -d /tmp/tarvel-compress-bench.XXXXXX)
ROOT=$TMP/root
mkdir -p "$ROOT"
STARTED=()
cleanup() {
  for p in "${STARTED[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT

# 100 KiB of JSON records with varied values (a fixed seed: the same bytes each run).
python3 - "$ROOT/data.json" <<'PY'
import json, random, sys
r = random.Random(26)
words = ["alpha", "beta", "gamma", "delta", "order", "item", "shipped", "pending", "north", "south"]
items, out = [], ""
while len(out) < 100 * 1024:
    items.append({"id": len(items), "sku": "SKU-%06d" % r.randrange(10**6),
                  "name": " ".join(r.choice(words) for _ in range(3)),
                  "price": round(r.random() * 500, 2), "qty": r.randrange(100),
                  "tags": r.sample(words, 2), "active": r.random() < 0.5})
    out = json.dumps({"items": items})
open(sys.argv[1], "w").write(out)
PY
FILE_BYTES=$(stat -c %s "$ROOT/data.json")
# 300 KiB of JavaScript-like text (a fixed seed), once as a file to compress,
# once under pre/ with its .gz sibling; plain.bin as many bytes as the sibling.
python3 - "$ROOT/app.js" <<'PY'
import random, sys
r = random.Random(26)
words = ["function", "return", "const", "let", "if", "else", "for", "while", "document",
         "window", "console.log", "await", "async", "=>", "{", "}", "(", ")", ";", "null"]
out = []
n = 0
while n < 300 * 1024:
    w = r.choice(words) + (str(r.randrange(1000)) if r.random() < 0.3 else "")
    out.append(w)
    n += len(w) + 1
open(sys.argv[1], "w").write(" ".join(out))
PY
mkdir -p "$ROOT/pre"
cp "$ROOT/app.js" "$ROOT/pre/app.js"
gzip -5 -c "$ROOT/pre/app.js" >"$ROOT/pre/app.js.gz"
head -c "$(stat -c %s "$ROOT/pre/app.js.gz")" /dev/urandom >"$ROOT/pre/plain.bin"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
USER_LINE=""
[ "$(id -u)" = 0 ] && USER_LINE="user $(id -un) $(id -gn);"
# worker_cpu_affinity masks for the server CPUs.
AFF=""
IFS=, read -ra CPUS <<<"$SERVER_CPUS"
for c in "${CPUS[@]}"; do AFF+=" 1$(printf '%*s' "$c" '' | tr ' ' 0)"; done
render() {  # TEMPLATE NAME PORT WORKERS AFFINITY_LINE
  local out="$TMP/$2.conf"
  awk -v main="$CONF_DIR/nginx-common.inc" -v http="$CONF_DIR/nginx-http-common.inc" '
    /^@INCLUDE_MAIN@$/ { while ((getline l < main) > 0) print l; close(main); next }
    /^@INCLUDE_HTTP@$/ { while ((getline l < http) > 0) print l; close(http); next }
    { print }' "$CONF_DIR/$1" |
    sed -e "s|@NAME@|$2|g" -e "s|@DIR@|$TMP|g" -e "s|@ROOT@|$ROOT|g" -e "s|@PORT@|$3|g" \
      -e "s|@BACKEND_PORT@|$P_BACKEND|g" -e "s|@WORKERS@|$4|g" -e "s|@AFFINITY_LINE@|$5|g" \
      -e "s|@USER_LINE@|$USER_LINE|g" >"$out"
  echo "$out"
}
start() {  # NAME CPUS PORT CMD...
  local name=$1 cpus=$2 port=$3 i
  shift 3
  taskset -c "$cpus" "$@" >"$TMP/$name.out" 2>"$TMP/$name.err" </dev/null &
  STARTED+=("$!")
  for i in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.05
  done
  log "$name did not come up: $(tail -3 "$TMP/$name.err")"
  return 1
}

P_BACKEND=$(free_port)
P_NGINX=$(free_port)
P_TARVEL=$(free_port)
P_TARVEL_ID=$(free_port)
P_NGINX_FILES=$(free_port)
P_TARVEL_FILES=$(free_port)
start backend "$BACKEND_CPUS" "$P_BACKEND" "$NGINX" -p "$TMP" -e "$TMP/backend.startup.log" \
  -c "$(render backend-json.nginx.conf backend "$P_BACKEND" 2 "")"
start nginx "$SERVER_CPUS" "$P_NGINX" "$NGINX" -p "$TMP" -e "$TMP/nginx.startup.log" \
  -c "$(render proxy-gzip.nginx.conf nginx "$P_NGINX" "${#CPUS[@]}" "worker_cpu_affinity$AFF;")"
start tarvel "$SERVER_CPUS" "$P_TARVEL" "$GW" --listen "127.0.0.1:$P_TARVEL" \
  --workers "$TARVEL_WORKERS" --no-access-log --route "/api/=http://127.0.0.1:$P_BACKEND" \
  --compress on --compress-level gzip=5,br=4
start nginx-files "$SERVER_CPUS" "$P_NGINX_FILES" "$NGINX" -p "$TMP" -e "$TMP/nginx-files.startup.log" \
  -c "$(render static-gzip.nginx.conf nginx-files "$P_NGINX_FILES" "${#CPUS[@]}" "worker_cpu_affinity$AFF;")"
start tarvel-files "$SERVER_CPUS" "$P_TARVEL_FILES" "$GW" --listen "127.0.0.1:$P_TARVEL_FILES" \
  --workers "$TARVEL_WORKERS" --no-access-log --root "$ROOT" --compress on --compress-level gzip=5,br=4
log "backend on $BACKEND_CPUS, servers on $SERVER_CPUS, wrk on $WRK_CPUS; /data.json $FILE_BYTES bytes"

# target -> "port accept-encoding path file-it-decodes-to"
J="/api/data.json data.json"
declare -A TARGET=(
  [nginx-gzip5]="$P_NGINX gzip $J" [tarvel-gzip5]="$P_TARVEL gzip $J" [tarvel-br4]="$P_TARVEL br $J"
  [nginx-identity]="$P_NGINX - $J" [tarvel-identity]="$P_TARVEL - $J"
  [nginx-file-gzip5]="$P_NGINX_FILES gzip /app.js app.js"
  [tarvel-file-gzip5]="$P_TARVEL_FILES gzip /app.js app.js"
  [tarvel-file-br4]="$P_TARVEL_FILES br /app.js app.js"
  [nginx-pre-gzip]="$P_NGINX_FILES gzip /pre/app.js pre/app.js"
  [tarvel-pre-gzip]="$P_TARVEL_FILES gzip /pre/app.js pre/app.js"
  [nginx-plain]="$P_NGINX_FILES - /pre/plain.bin pre/plain.bin"
  [tarvel-plain]="$P_TARVEL_FILES - /pre/plain.bin pre/plain.bin")
ORDER=(nginx-gzip5 tarvel-gzip5 tarvel-br4 nginx-identity tarvel-identity
       nginx-file-gzip5 tarvel-file-gzip5 tarvel-file-br4 nginx-pre-gzip tarvel-pre-gzip
       nginx-plain tarvel-plain)

# Each target's answer decodes to the file.
for t in "${ORDER[@]}"; do
  read -r port ae path want <<<"${TARGET[$t]}"
  hdr=(); [ "$ae" != - ] && hdr=(-H "Accept-Encoding: $ae")
  got=$(curl -sS "${hdr[@]}" -D "$TMP/$t.head" "http://127.0.0.1:$port$path" | {
    case $ae in gzip) gzip -dc ;; br) /usr/bin/python3 -c 'import sys,brotli; sys.stdout.buffer.write(brotli.decompress(sys.stdin.buffer.read()))' ;; *) cat ;; esac; } | cmp - "$ROOT/$want" && echo same)
  enc=$(tr -d '\r' <"$TMP/$t.head" | awk -F': ' 'tolower($1)=="content-encoding"{print $2}')
  [ "$got" = same ] || { log "$t: the answer does not decode to the file"; exit 1; }
  log "$t: content-encoding ${enc:-none}, decodes to the file"
done

wrk_case() {  # TARGET -> "rps bytes_per_request"
  local port ae path want out
  read -r port ae path want <<<"${TARGET[$1]}"
  local hdr=(); [ "$ae" != - ] && hdr=(-H "Accept-Encoding: $ae")
  taskset -c "$WRK_CPUS" wrk -t"$WRK_THREADS" -c64 -d"${WARMUP}s" "${hdr[@]}" \
    "http://127.0.0.1:$port$path" >/dev/null 2>&1 || true
  out=$(taskset -c "$WRK_CPUS" wrk -t"$WRK_THREADS" -c64 -d"${DURATION}s" "${hdr[@]}" \
    -s "$CONF_DIR/report.lua" "http://127.0.0.1:$port$path" 2>&1 | grep '^RESULT')
  local req bytes us status
  req=$(sed -n 's/.*requests=\([0-9]*\).*/\1/p' <<<"$out")
  bytes=$(sed -n 's/.* bytes=\([0-9]*\).*/\1/p' <<<"$out")
  us=$(sed -n 's/.*duration_us=\([0-9]*\).*/\1/p' <<<"$out")
  status=$(sed -n 's/.*status=\([0-9]*\).*/\1/p' <<<"$out")
  [ "${status:-1}" = 0 ] || log "$1: $status answers of 400 or more"
  awk -v r="$req" -v b="$bytes" -v u="$us" 'BEGIN { printf "%.0f %.0f\n", r / (u / 1e6), b / r }'
}

declare -A RPS BPR
for round in $(seq "$ROUNDS"); do
  for t in "${ORDER[@]}"; do
    read -r rps bpr <<<"$(wrk_case "$t")"
    RPS[$t]+="$rps "
    BPR[$t]=$bpr
    log "round $round $t: $rps requests/s, $bpr bytes/request"
  done
done

median() { tr ' ' '\n' <<<"$1" | grep . | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
{
  echo "| target | requests/s (rounds) | median requests/s | bytes/request |"
  echo "|---|---|---|---|"
  for t in "${ORDER[@]}"; do
    echo "| $t | ${RPS[$t]% } | $(median "${RPS[$t]}") | ${BPR[$t]} |"
  done
  echo
  ratio() { awk -v a="$(median "${RPS[$1]}")" -v b="$(median "${RPS[$2]}")" 'BEGIN { printf "%.2f", a / b }'; }
  echo "tarvel-gzip5 / nginx-gzip5: $(ratio tarvel-gzip5 nginx-gzip5)"
  echo "tarvel-file-gzip5 / nginx-file-gzip5: $(ratio tarvel-file-gzip5 nginx-file-gzip5)"
  echo "tarvel-pre-gzip / tarvel-plain: $(ratio tarvel-pre-gzip tarvel-plain)"
  echo "tarvel-pre-gzip / nginx-pre-gzip: $(ratio tarvel-pre-gzip nginx-pre-gzip)"
} | tee ${REPORT:+"$REPORT"}
