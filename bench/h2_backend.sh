#!/usr/bin/env bash
# HTTP/2 and gRPC to backends, tarvel-gateway against HAProxy (`proto h2`)
# and nginx (`grpc_pass`), in interleaved rounds on pinned CPUs.
#
#   bash bench/h2_backend.sh [--build DIR] [--rounds N] [--duration S] [--only a,b,...]
#                            [--gateway PATH] [--keep DIR]
#
# Cases (h2load -c64 -m10 -t4: 640 streams at once, over cleartext HTTP/2
# with prior knowledge, --warm-up-time 1 then DURATION seconds):
#   direct-h2      the HTTP/2 backend alone (the 1 KiB file), the reference
#   gateway-h2     tarvel-gateway, route /h2/ = h2c:// to that backend
#   gateway-h1     tarvel-gateway, the same file over HTTP/1.1 from nginx (pool=16,
#                  --backend-keepalive 512: the HTTP/1.1 pool that 640 streams need)
#   haproxy-h2     HAProxy, `proto h2` on the client side and to the backend
#   direct-grpc    the gRPC backend alone: unary calls of a 100-byte message
#   gateway-grpc   tarvel-gateway, route /bench.Echo/ = h2c:// to it
#   haproxy-grpc   HAProxy, `proto h2` both sides
#   nginx-grpc     nginx, `listen ... http2` and `grpc_pass` (upstream keepalive 64)
#
# The HTTP/2 backend is nghttpd (`-n 4 -m 1000`): alone it answers about
# 890k req/s here against nginx 1.22's `listen ... http2` 95k, so it is far
# from bounding the proxies. The HTTP/1.1 backend is nginx (4 workers,
# keep-alive never recycled). The gRPC backend is
# bench/grpc_echo.cpp (4 completion queues), built here with Debian's
# libgrpc++-dev; the calls come from h2load with a fixed gRPC request
# (`-d FILE -H 'content-type: application/grpc' -H 'te: trailers'`).
#
# CPUs: servers under test 2,3 (gateway --workers 2, HAProxy nbthread 2
# with cpu-map, nginx 2 workers with worker_cpu_affinity); h2load 4-7; the
# backends 8-11. Reported per case: median req/s over the rounds, the
# median of the rounds' p50 and p99 (from h2load's per-request log via
# bench/h2load_report.py), failed requests, and the backend's established
# connections counted in the middle of each run (the largest count).
#
# Needs: nghttp2-client (h2load, nghttp), nginx, haproxy, libgrpc++-dev, python3
# (bench only: none of it is in scripts/packages.txt). Every process
# started here is stopped at the end.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$ROOT/build-release
ROUNDS=3
DURATION=5
ONLY=""
GATEWAY=""
KEEP=""
while [ $# -gt 0 ]; do
    case $1 in
        --build) BUILD=$2; shift ;;
        --rounds) ROUNDS=$2; shift ;;
        --duration) DURATION=$2; shift ;;
        --only) ONLY=$2; shift ;;
        --gateway) GATEWAY=$2; shift ;;
        --keep) KEEP=$2; shift ;;
        -h|--help) sed -n '2,35p' "$0"; exit 0 ;;
        *) echo "unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
GATEWAY=${GATEWAY:-$BUILD/tarvel-gateway}
SERVER_CPUS=${SERVER_CPUS:-2,3}
LOAD_CPUS=${LOAD_CPUS:-4-7}
BACKEND_CPUS=${BACKEND_CPUS:-8-11}
TMP=$(mktemp -d)
PIDS=()
cleanup() {
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
    if [ -n "$KEEP" ]; then mkdir -p "$KEEP"; cp -r "$TMP"/. "$KEEP"/; fi
    rm -rf "$TMP"
}
trap cleanup EXIT
log() { echo "[$(date -u +%H:%M:%S)] $*" >&2; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
    for _ in $(seq 200); do ss -ltnH "( sport = :$1 )" | grep -q . && return 0; sleep 0.05; done
    echo "nothing listens on $1" >&2; return 1
}
# Established connections to port $1 made by processes named $2.
conns_of() { ss -tnpH state established "( dport = :$1 )" | grep -c "((\"$2\"" || true; }

chmod 755 "$TMP"
mkdir -p "$TMP/www" "$TMP/logs"
head -c 768 /dev/urandom | base64 -w 0 | head -c 1024 >"$TMP/www/1k"
# A gRPC request: flag 0, a 4-byte length, 100 bytes of message.
python3 -c 'import sys,struct; m=b"x"*100; sys.stdout.buffer.write(b"\0"+struct.pack(">I",len(m))+m)' >"$TMP/grpc.req"

# The gRPC backend.
ECHO=$TMP/grpc_echo
g++ -O2 -std=c++17 "$ROOT/bench/grpc_echo.cpp" $(pkg-config --cflags --libs grpc++) -o "$ECHO"
taskset -c "$BACKEND_CPUS" "$ECHO" 4 >"$TMP/echo.out" 2>"$TMP/echo.err" &
PIDS+=($!)
for _ in $(seq 200); do grep -q "^port" "$TMP/echo.out" && break; sleep 0.05; done
GP=$(awk '/^port/{print $2}' "$TMP/echo.out")

# The HTTP/2 backend: nghttpd.
BP=$(free_port)
taskset -c "$BACKEND_CPUS" nghttpd -a 127.0.0.1 --no-tls -n 4 -m 1000 -d "$TMP/www" "$BP" >/dev/null 2>&1 &
PIDS+=($!)
wait_port "$BP"
# The HTTP/1.1 backend: nginx.
B1=$(free_port)
cat >"$TMP/backend.conf" <<CFG
worker_processes 4;
worker_cpu_affinity auto;
pid $TMP/backend.pid;
error_log $TMP/logs/backend.err error;
events { worker_connections 4096; }
http {
    access_log off;
    keepalive_requests 1000000000;
    http2_max_concurrent_streams 1000;
    client_body_temp_path $TMP/cb; proxy_temp_path $TMP/pt; fastcgi_temp_path $TMP/ft;
    uwsgi_temp_path $TMP/ut; scgi_temp_path $TMP/st;
    server { listen 127.0.0.1:$B1; root $TMP/www; }
}
CFG
taskset -c "$BACKEND_CPUS" nginx -c "$TMP/backend.conf" -g 'daemon off; master_process on;' &
PIDS+=($!)
wait_port "$B1"

# The gateway.
taskset -c "$SERVER_CPUS" "$GATEWAY" --listen 127.0.0.1:0,h2c --workers 2 --no-access-log \
    --log-level error --max-connections 30000 --backend-keepalive 512 \
    --route "/h2/=h2c://127.0.0.1:$BP/" --route "/h1/=http://127.0.0.1:$B1/,pool=16" \
    --route "/bench.Echo/=h2c://127.0.0.1:$GP/bench.Echo/" >"$TMP/gw.out" 2>"$TMP/gw.err" &
PIDS+=($!)
for _ in $(seq 200); do grep -q "listening on" "$TMP/gw.out" && break; sleep 0.05; done
GW=$(grep -o '127.0.0.1:[0-9]*' "$TMP/gw.out" | head -1)

# HAProxy.
HA=$(free_port)
HG=$(free_port)
cat >"$TMP/haproxy.cfg" <<CFG
global
    nbthread 2
    cpu-map auto:1/1-2 ${SERVER_CPUS%,*} ${SERVER_CPUS#*,}
    maxconn 9000
defaults
    mode http
    timeout connect 5s
    timeout client 30s
    timeout server 30s
frontend f
    bind 127.0.0.1:$HA proto h2
    default_backend b
frontend g
    bind 127.0.0.1:$HG proto h2
    default_backend bg
backend b
    server s1 127.0.0.1:$BP proto h2
backend bg
    server s1 127.0.0.1:$GP proto h2
CFG
taskset -c "$SERVER_CPUS" haproxy -f "$TMP/haproxy.cfg" >"$TMP/logs/haproxy.out" 2>&1 &
PIDS+=($!)
wait_port "$HA"

# nginx with grpc_pass.
NG=$(free_port)
cat >"$TMP/peer.conf" <<CFG
worker_processes 2;
worker_cpu_affinity 01 10;
pid $TMP/peer.pid;
error_log $TMP/logs/peer.err error;
events { worker_connections 8192; }
http {
    access_log off;
    keepalive_requests 1000000000;
    http2_max_concurrent_streams 1000;
    client_body_temp_path $TMP/cb2; proxy_temp_path $TMP/pt2; fastcgi_temp_path $TMP/ft2;
    uwsgi_temp_path $TMP/ut2; scgi_temp_path $TMP/st2;
    upstream echo { server 127.0.0.1:$GP; keepalive 64; keepalive_requests 1000000000; }
    server { listen 127.0.0.1:$NG http2; location / { grpc_pass grpc://echo; } }
}
CFG
# worker_cpu_affinity counts the CPUs of the taskset, so 01 and 10 are its two.
taskset -c "$SERVER_CPUS" nginx -c "$TMP/peer.conf" -g 'daemon off; master_process on;' &
PIDS+=($!)
wait_port "$NG"

# Each case: URL, backend port, kind (file or grpc).
declare -A URL BPORT KIND
declare -A WHO=([direct-h2]=h2load [gateway-h2]=tarvel-gateway [gateway-h1]=tarvel-gateway
    [haproxy-h2]=haproxy [direct-grpc]=h2load [gateway-grpc]=tarvel-gateway
    [haproxy-grpc]=haproxy [nginx-grpc]=nginx)
URL[direct-h2]="http://127.0.0.1:$BP/1k";       BPORT[direct-h2]=$BP; KIND[direct-h2]=file
URL[gateway-h2]="http://$GW/h2/1k";             BPORT[gateway-h2]=$BP; KIND[gateway-h2]=file
URL[gateway-h1]="http://$GW/h1/1k";             BPORT[gateway-h1]=$B1; KIND[gateway-h1]=file
URL[haproxy-h2]="http://127.0.0.1:$HA/1k";      BPORT[haproxy-h2]=$BP; KIND[haproxy-h2]=file
URL[direct-grpc]="http://127.0.0.1:$GP/bench.Echo/Call";  BPORT[direct-grpc]=$GP; KIND[direct-grpc]=grpc
URL[gateway-grpc]="http://$GW/bench.Echo/Call";           BPORT[gateway-grpc]=$GP; KIND[gateway-grpc]=grpc
URL[haproxy-grpc]="http://127.0.0.1:$HG/bench.Echo/Call"; BPORT[haproxy-grpc]=$GP; KIND[haproxy-grpc]=grpc
URL[nginx-grpc]="http://127.0.0.1:$NG/bench.Echo/Call";   BPORT[nginx-grpc]=$GP; KIND[nginx-grpc]=grpc
CASES=(direct-h2 gateway-h2 gateway-h1 haproxy-h2 direct-grpc gateway-grpc haproxy-grpc nginx-grpc)
if [ -n "$ONLY" ]; then IFS=, read -r -a CASES <<<"$ONLY"; fi

# Each answers before measuring: the file byte for byte, the gRPC call with grpc-status 0.
for c in "${CASES[@]}"; do
    [ -n "${URL[$c]:-}" ] || { echo "unknown case $c" >&2; exit 2; }
    if [ "${KIND[$c]}" = file ]; then
        curl -sf --http2-prior-knowledge -o "$TMP/check" "${URL[$c]}" && cmp -s "$TMP/check" "$TMP/www/1k" ||
            { echo "$c: the file did not come back" >&2; exit 1; }
    else
        # nghttp, not curl: curl does not show trailers after a content-length.
        nghttp -H 'content-type: application/grpc' -H 'te: trailers' -d "$TMP/grpc.req" \
            "${URL[$c]}" >"$TMP/check" 2>/dev/null || true
        nghttp -nv -H 'content-type: application/grpc' -H 'te: trailers' -d "$TMP/grpc.req" \
            "${URL[$c]}" >"$TMP/check.h" 2>&1 || true
        cmp -s "$TMP/check" "$TMP/grpc.req" && grep -q 'grpc-status: 0' "$TMP/check.h" ||
            { echo "$c: the call did not come back" >&2; exit 1; }
    fi
done

run_case() {  # case round
    local c=$1 r=$2 out=$TMP/$1.$2
    local args=(-t4 -c64 -m10 -D"$DURATION" --warm-up-time=1 --log-file="$out.log")
    if [ "${KIND[$c]}" = grpc ]; then
        args+=(-d "$TMP/grpc.req" -H 'content-type: application/grpc' -H 'te: trailers')
    fi
    (sleep $((DURATION / 2 + 1)); conns_of "${BPORT[$c]}" "${WHO[$c]}" >"$out.conns") &
    local sampler=$!
    taskset -c "$LOAD_CPUS" h2load "${args[@]}" "${URL[$c]}" >"$out" 2>&1 || true
    wait "$sampler" || true
    python3 "$ROOT/bench/h2load_report.py" "$out" "$out.log" >>"$out" 2>&1 || true
    rm -f "$out.log"
}

log "cases: ${CASES[*]}; $ROUNDS rounds of ${DURATION}s (+1s warm-up)"
for r in $(seq "$ROUNDS"); do
    order=("${CASES[@]}")
    if [ $((r % 2)) -eq 0 ]; then
        order=(); for ((i = ${#CASES[@]} - 1; i >= 0; i--)); do order+=("${CASES[$i]}"); done
    fi
    for c in "${order[@]}"; do log "round $r: $c"; run_case "$c" "$r"; done
done

python3 - "$TMP" "$ROUNDS" "${CASES[@]}" <<'PY'
import re, statistics, sys
tmp, rounds, cases = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
print("| case | req/s (median) | rounds | p50 ms | p99 ms | failed | backend conns |")
print("|---|---:|---|---:|---:|---:|---:|")
for c in cases:
    rps, p50, p99, failed, conns = [], [], [], 0, 0
    for r in range(1, rounds + 1):
        text = open(f"{tmp}/{c}.{r}").read()
        m = re.search(r"RESULT requests=(\d+) .*duration_us=(\d+).*p50_us=(\d+) p99_us=(\d+)", text)
        f = re.search(r"requests: .* (\d+) failed", text)
        if f: failed += int(f.group(1))
        if not m: continue
        rps.append(int(m.group(1)) * 1e6 / int(m.group(2)))
        p50.append(int(m.group(3)) / 1000); p99.append(int(m.group(4)) / 1000)
        try: conns = max(conns, int(open(f"{tmp}/{c}.{r}.conns").read()))
        except (OSError, ValueError): pass
    if not rps:
        print(f"| {c} | no result | | | | {failed} | |"); continue
    print(f"| {c} | {statistics.median(rps):,.0f} | {', '.join(f'{x/1000:.1f}k' for x in rps)} | "
          f"{statistics.median(p50):.2f} | {statistics.median(p99):.2f} | {failed} | {conns} |")
PY
