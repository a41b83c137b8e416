#!/usr/bin/env bash
# Side-by-side benchmark of tarvel-gateway and tarvel-http against nginx and
# HAProxy on loopback, in one bounded run.
#
#   bash bench/run.sh [--quick] [options]
#
# Builds tarvel-http and tarvel-gateway in release mode, starts a backend
# (nginx, 2 workers) serving a 1 KiB file, a 1 MiB file and /health, then
# measures with wrk, interleaved over several rounds:
#   proxies of /api/ -> backend (prefix stripped): nginx with keep-alive to the
#   backend, nginx with default proxying, HAProxy (http-reuse safe),
#   tarvel-gateway; the backend reached directly;
#   static files: nginx and tarvel-http;
#   proxies of /api/ -> the same backend over TLS (its second, https listener
#   with a self-signed EC P-256 certificate made for the run): nginx with
#   keep-alive, HAProxy (http-reuse safe), tarvel-gateway (trusting the
#   certificate through SSL_CERT_FILE); that listener reached directly;
#   https clients (the same EC P-256 certificate on every server, with
#   tarvel-gateway's TLS profile): static files from nginx and tarvel-gateway
#   --root, proxies of /api/ -> the plain backend from nginx (keep-alive),
#   HAProxy and tarvel-gateway, each with 1 KiB over kept-alive TLS and 1 MiB,
#   1 KiB on a new TLS connection per request (wrk with "Connection: close":
#   the latency of a new connection's first answer under load), and new TLS
#   handshakes per second (openssl s_time -new, one per wrk CPU);
#   HTTP/2 clients (h2load, ALPN h2 only, on the same TLS profile and
#   certificate), 1 KiB with 64 connections x 10 concurrent streams: static
#   files from nginx (http2) and tarvel-gateway --root, proxies of /api/ -> the
#   plain HTTP/1.1 backend from nginx, HAProxy (alpn h2,http/1.1) and
#   tarvel-gateway; a target whose TLS listener does not agree to h2 is
#   reported as "no h2".
# Every server under test runs on the same CPUs (taskset), wrk and the backend
# on others. The clients (wrk, h2load, openssl, curl) read an OpenSSL config of
# the run's own that offers X25519 first, then P-256; the servers keep the
# system's. Each target is first checked to return both files byte for byte.
# A last case holds 10,000 idle keep-alive connections to each proxy and
# measures its resident memory and an active client's latency meanwhile.
#
# Options:
#   --quick            short cases (3 s + 1 s warm-up) for a smoke run
#   --duration S       seconds per measured case (default 10, quick 3)
#   --warmup S         seconds of warm-up before each case (default 2, quick 1)
#   --rounds N         interleaved rounds, at least 2 (default 3)
#   --only LIST        comma-separated targets to measure (default all):
#                      direct,nginx-ka,haproxy,nginx-default,tarvel-gateway,
#                      tarvel-gateway-500 (500 routes over 50 hosts),
#                      nginx-static,tarvel-http (cases 1k@64, 1k-browser@64
#                      (1 KiB with a browser's dozen header lines), 1k@256, 1m@16),
#                      direct-tls,nginx-tls,haproxy-tls,tarvel-gateway-tls
#                      (case 1k-tls@64: 1 KiB, 64 connections, https backend),
#                      nginx-static-https,tarvel-gateway-static-https,nginx-https,
#                      haproxy-https,tarvel-gateway-https (https clients: cases
#                      1k-https@64, 1m-https@16, 1k-https-new@64 (a new
#                      connection per request), and handshakes),
#                      nginx-static-h2,tarvel-gateway-static-h2 (case 1k-h2@64x10:
#                      HTTP/2 clients, static files), nginx-h2,haproxy-h2,
#                      tarvel-gateway-h2 (case 1k-h2-proxy@64x10: HTTP/2 clients,
#                      plain backend)
#   --no-build         use the binaries already in the build dir
#   --skip-idle        leave out the idle-connections case
#   --idle-count N     idle connections to hold (default 10000)
#   --report FILE      also write the result tables as Markdown to FILE
#   --keep-tmp         keep the temp dir (configs, logs, raw wrk output)
# Environment: SERVER_CPUS (default 2,3), WRK_CPUS (4-7), BACKEND_CPUS (8-11),
#   WRK_THREADS (4, also h2load's -t), TARVEL_WORKERS (2), BUILD_DIR (<repo>/build-release),
#   CONF_DIR (bench/conf: the peers' config templates),
#   BASE_BUILD_DIR (unset: none): a second, already built, tree (say, a worktree of the
#   commit before a change, built with -DCMAKE_BUILD_TYPE=Release). Each Tarvel target
#   then runs twice, as NAME and as NAME@base from that tree, interleaved in the same
#   rounds, and the report gives the ratio of each to its base (--only takes NAME@base).
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH="$REPO/bench"
BUILD_DIR=${BUILD_DIR:-$REPO/build-release}
CONF_DIR=${CONF_DIR:-$BENCH/conf}

QUICK=0
DO_BUILD=1
ROUNDS=3
DURATION=""
WARMUP=""
SKIP_IDLE=0
IDLE_COUNT=10000
REPORT=""
KEEP_TMP=0
ONLY=""

usage() { sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \{0,1\}//'; }

while [ $# -gt 0 ]; do
  case "$1" in
  --quick) QUICK=1 ;;
  --duration) DURATION=$2; shift ;;
  --warmup) WARMUP=$2; shift ;;
  --rounds) ROUNDS=$2; shift ;;
  --only) ONLY=$2; shift ;;
  --no-build) DO_BUILD=0 ;;
  --skip-idle) SKIP_IDLE=1 ;;
  --idle-count) IDLE_COUNT=$2; shift ;;
  --report) REPORT=$2; shift ;;
  --keep-tmp) KEEP_TMP=1 ;;
  -h | --help) usage; exit 0 ;;
  *) echo "unknown option: $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

if [ "$QUICK" = 1 ]; then
  DURATION=${DURATION:-3}
  WARMUP=${WARMUP:-1}
else
  DURATION=${DURATION:-10}
  WARMUP=${WARMUP:-2}
fi
[ "$ROUNDS" -ge 2 ] || { echo "--rounds must be at least 2" >&2; exit 2; }
if [ -n "$REPORT" ]; then
  case "$REPORT" in /*) ;; *) REPORT="$PWD/$REPORT" ;; esac
fi

log() { printf '[bench %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }

# ---------------------------------------------------------------- CPUs
NPROC=$(nproc)
if [ "$NPROC" -ge 12 ]; then
  SERVER_CPUS=${SERVER_CPUS:-2,3}
  WRK_CPUS=${WRK_CPUS:-4-7}
  BACKEND_CPUS=${BACKEND_CPUS:-8-11}
elif [ "$NPROC" -ge 6 ]; then
  SERVER_CPUS=${SERVER_CPUS:-0,1}
  WRK_CPUS=${WRK_CPUS:-2,3}
  BACKEND_CPUS=${BACKEND_CPUS:-4,5}
  log "warning: only $NPROC CPUs; wrk gets 2 CPUs and may become the bottleneck"
else
  SERVER_CPUS=${SERVER_CPUS:-0-$((NPROC - 1))}
  WRK_CPUS=${WRK_CPUS:-0-$((NPROC - 1))}
  BACKEND_CPUS=${BACKEND_CPUS:-0-$((NPROC - 1))}
  log "warning: only $NPROC CPUs; nothing can be isolated, figures are not comparable"
fi
WRK_THREADS=${WRK_THREADS:-4}
TARVEL_WORKERS=${TARVEL_WORKERS:-2}

# "2,3" / "2-3" / "2-3,6" -> one CPU number per line
expand_cpus() {
  local part a b
  IFS=',' read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then
      a=${part%-*}; b=${part#*-}
      seq "$a" "$b"
    else
      echo "$part"
    fi
  done
}
mapfile -t SERVER_CPU_LIST < <(expand_cpus "$SERVER_CPUS")
SERVER_NCPU=${#SERVER_CPU_LIST[@]}

# ---------------------------------------------------------------- tools
as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo -n "$@"; fi; }
PATH="$PATH:/usr/sbin:/sbin"
missing=()
command -v nginx >/dev/null || missing+=(nginx-light)
command -v haproxy >/dev/null || missing+=(haproxy)
command -v wrk >/dev/null || missing+=(wrk)
command -v h2load >/dev/null || missing+=(nghttp2-client)
command -v curl >/dev/null || missing+=(curl)
command -v openssl >/dev/null || missing+=(openssl)
command -v python3 >/dev/null || missing+=(python3)
command -v taskset >/dev/null || missing+=(util-linux)
if [ ${#missing[@]} -gt 0 ]; then
  log "installing ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  # A policy-rc.d that says no keeps the packages from starting their own
  # system-wide nginx/haproxy service on install.
  policy_made=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | as_root tee /usr/sbin/policy-rc.d >/dev/null
    as_root chmod 755 /usr/sbin/policy-rc.d
    policy_made=1
  fi
  rc=0
  as_root env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || rc=$?
  [ "$policy_made" = 1 ] && as_root rm -f /usr/sbin/policy-rc.d
  [ "$rc" = 0 ] || { log "error: apt-get install ${missing[*]} failed"; exit 1; }
fi

# Enough descriptors for 10,000 idle connections on each side (children inherit).
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
[ "$(ulimit -n)" -ge $((IDLE_COUNT + 4096)) ] ||
  log "warning: only $(ulimit -n) descriptors per process; the idle case may fall short"

# ---------------------------------------------------------------- build
find_bin() { find "$BUILD_DIR" -maxdepth 3 -type f -name "$1" -perm -u+x 2>/dev/null | head -1 || true; }
BUILD_LOG=$(mktemp /tmp/tarvel-bench-build.XXXXXX)
if [ "$DO_BUILD" = 1 ]; then
  log "building tarvel-http and tarvel-gateway (Release) in $BUILD_DIR"
  if cmake -S "$REPO" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DTARVEL_BUILD_TESTS=OFF >"$BUILD_LOG" 2>&1; then
    for t in tarvel-http tarvel-gateway; do
      cmake --build "$BUILD_DIR" -j8 --target "$t" >"$BUILD_LOG" 2>&1 ||
        { log "warning: $t did not build (its rows are skipped):"; tail -5 "$BUILD_LOG" >&2; }
    done
  else
    log "warning: cmake configure failed (Tarvel rows are skipped):"; tail -5 "$BUILD_LOG" >&2
  fi
fi
rm -f "$BUILD_LOG"
TARVEL_HTTP=$(find_bin tarvel-http)
TARVEL_GW=$(find_bin tarvel-gateway)
TARVEL_HTTP_BASE=""
TARVEL_GW_BASE=""
if [ -n "${BASE_BUILD_DIR:-}" ]; then
  TARVEL_HTTP_BASE=$(BUILD_DIR=$BASE_BUILD_DIR find_bin tarvel-http)
  TARVEL_GW_BASE=$(BUILD_DIR=$BASE_BUILD_DIR find_bin tarvel-gateway)
  [ -n "$TARVEL_GW_BASE" ] || log "warning: no tarvel-gateway in BASE_BUILD_DIR $BASE_BUILD_DIR"
fi

# ---------------------------------------------------------------- run dir
TMP=$(mktemp -d /tmp/tarvel-bench.XXXXXX)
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
  if [ "$KEEP_TMP" = 1 ]; then log "kept $TMP"; else rm -rf "$TMP"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ROOT="$TMP/www"
mkdir -p "$ROOT"
head -c 1024 /dev/urandom >"$ROOT/1k.bin"
head -c 1048576 /dev/urandom >"$ROOT/1m.bin"
printf 'ok\n' >"$ROOT/health"
cp "$CONF_DIR/report.lua" "$TMP/report.lua"

# The https backend's certificate, self-signed and made for this run. The
# proxies trust it as their only root; its CN and IP SAN are 127.0.0.1 (the
# name they connect to), with localhost as a second, DNS, SAN.
CERT="$TMP/tls/cert.pem"
CERT_KEY="$TMP/tls/key.pem"
mkdir -p "$TMP/tls"
if ! openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$CERT_KEY" -out "$CERT" -days 2 -subj "/CN=127.0.0.1" \
  -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" >"$TMP/tls/openssl.log" 2>&1 ||
  ! openssl verify -CAfile "$CERT" -verify_ip 127.0.0.1 "$CERT" >>"$TMP/tls/openssl.log" 2>&1; then
  log "error: could not make a certificate that verifies for 127.0.0.1:"; tail -5 "$TMP/tls/openssl.log" >&2
  exit 1
fi

# The clients' OpenSSL config: key shares for X25519, then P-256, whatever the
# system's config puts first (a client whose first group the server does not
# take pays a second round trip, HelloRetryRequest).
CLIENT_SSL_CONF="$TMP/tls/client-openssl.cnf"
printf '%s\n' 'openssl_conf = client_init' '[client_init]' 'ssl_conf = client_ssl' \
  '[client_ssl]' 'system_default = client_default' '[client_default]' 'Groups = X25519:P-256' \
  >"$CLIENT_SSL_CONF"
client() { env OPENSSL_CONF="$CLIENT_SSL_CONF" "$@"; }

# Free loopback ports picked by the kernel, all held until printed.
read -r P_BACKEND P_NGKA P_NGDEF P_HAP P_GW P_NGSTATIC P_HTTP \
  P_BACKEND_TLS P_NGTLS P_HAPTLS P_GWTLS \
  P_NGSTATIC_HTTPS P_GWSTATIC_HTTPS P_NGHTTPS P_HAPHTTPS P_GWHTTPS \
  P_NGSTATIC_H2 P_GWSTATIC_H2 P_NGH2 P_HAPH2 P_GWH2 < <(python3 -c '
import socket
ss = [socket.socket() for _ in range(21)]
for s in ss: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in ss))')
P_GW500=$(python3 -c '
import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

# HAProxy wants two descriptors per connection and refuses to start without them.
HAP_MAXCONN=$((($(ulimit -n) - 1000 - 2 * 256) / 2))
[ "$HAP_MAXCONN" -gt 30000 ] && HAP_MAXCONN=30000
USER_LINE=""
[ "$(id -u)" = 0 ] && USER_LINE="user $(id -un) $(id -gn);"
# nginx masks, one per worker: CPU n is a 1 followed by n zeros.
AFFINITY=""
for c in "${SERVER_CPU_LIST[@]}"; do AFFINITY+=" 1$(printf '%*s' "$c" '' | tr ' ' 0)"; done

# HAProxy takes the certificate and its key in one file.
CERT_BUNDLE="$TMP/tls/bundle.pem"
cat "$CERT" "$CERT_KEY" >"$CERT_BUNDLE"
# HAProxy's listener for https clients, with tarvel-gateway's TLS profile.
HAP_TLS_BIND="ssl crt $CERT_BUNDLE ssl-min-ver TLSv1.2 alpn http/1.1 curves X25519:P-256:P-384"
HAP_TLS_BIND+=" ciphers ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305"
HAP_TLS_BIND+=" ciphersuites TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256"
# The same listener for HTTP/2 clients: h2 offered first in ALPN.
HAP_H2_BIND=${HAP_TLS_BIND/alpn http\/1.1/alpn h2,http/1.1}

# render TEMPLATE NAME PORT WORKERS AFFINITY_LINE [SERVER [BIND_OPTS]] -> prints
# the config path; SERVER is HAProxy's backend address and options (default:
# plain backend), BIND_OPTS its listener's options (default: none)
render() {
  local tpl=$1 name=$2 port=$3 workers=$4 aff=$5 server=${6:-127.0.0.1:$P_BACKEND} bind=${7:-} out="$TMP/$2.conf"
  awk -v main="$CONF_DIR/nginx-common.inc" -v http="$CONF_DIR/nginx-http-common.inc" \
    -v tls="$CONF_DIR/nginx-tls-front.inc" '
    /^@INCLUDE_MAIN@$/ { while ((getline l < main) > 0) print l; close(main); next }
    /^@INCLUDE_HTTP@$/ { while ((getline l < http) > 0) print l; close(http); next }
    /^@INCLUDE_TLS@$/ { while ((getline l < tls) > 0) print l; close(tls); next }
    { print }' "$CONF_DIR/$tpl" |
    sed -e "s|@NAME@|$name|g" -e "s|@DIR@|$TMP|g" -e "s|@ROOT@|$ROOT|g" \
      -e "s|@PORT@|$port|g" -e "s|@BACKEND_PORT@|$P_BACKEND|g" \
      -e "s|@BACKEND_TLS_PORT@|$P_BACKEND_TLS|g" -e "s|@SERVER@|$server|g" \
      -e "s|@CERT@|$CERT|g" -e "s|@CERT_KEY@|$CERT_KEY|g" \
      -e "s|@WORKERS@|$workers|g" -e "s|@AFFINITY_LINE@|$aff|g" \
      -e "s|@USER_LINE@|$USER_LINE|g" -e "s|@CPU_LIST@|${SERVER_CPU_LIST[*]}|g" \
      -e "s|@MAXCONN@|$HAP_MAXCONN|g" -e "s|@BIND_OPTS@|$bind|g" >"$out"
  echo "$out"
}

declare -A PID PORT PREFIX ALIVE SCHEME
# start NAME CPUS PORT PREFIX CMD... : runs CMD pinned, waits for the port.
start() {
  local name=$1 cpus=$2 port=$3 prefix=$4 i
  shift 4
  taskset -c "$cpus" "$@" >"$TMP/$name.out" 2>"$TMP/$name.err" </dev/null &
  PID[$name]=$!
  STARTED+=("$!")
  PORT[$name]=$port
  PREFIX[$name]=$prefix
  SCHEME[$name]=http
  for i in $(seq 100); do
    if ! kill -0 "${PID[$name]}" 2>/dev/null; then
      log "error: $name exited at start:"; tail -5 "$TMP/$name.err" >&2
      ALIVE[$name]=0
      return 1
    fi
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      ALIVE[$name]=1
      return 0
    fi
    sleep 0.1
  done
  log "error: $name does not listen on $port after 10 s"
  ALIVE[$name]=0
  return 1
}

NGINX=$(command -v nginx)
ngx() { echo "$NGINX" -p "$TMP" -e "$TMP/$1.startup.log" -c "$2"; }

log "temp dir $TMP; servers under test on CPUs $SERVER_CPUS, wrk on $WRK_CPUS, backend on $BACKEND_CPUS"
start direct "$BACKEND_CPUS" "$P_BACKEND" "" \
  $(ngx backend "$(render backend.nginx.conf backend "$P_BACKEND" 2 "")") ||
  { log "the backend must run"; exit 1; }
# The backend's https listener is a second port of the same nginx.
PID[direct-tls]=${PID[direct]}
PORT[direct-tls]=$P_BACKEND_TLS
PREFIX[direct-tls]=""
SCHEME[direct-tls]=https
ALIVE[direct-tls]=0
if (exec 3<>"/dev/tcp/127.0.0.1/$P_BACKEND_TLS") 2>/dev/null; then
  ALIVE[direct-tls]=1
else
  log "error: the backend does not listen on its https port $P_BACKEND_TLS"; exit 1
fi
AFF_LINE="worker_cpu_affinity$AFFINITY;"
start nginx-ka "$SERVER_CPUS" "$P_NGKA" /api \
  $(ngx nginx-ka "$(render proxy-keepalive.nginx.conf nginx-ka "$P_NGKA" "$SERVER_NCPU" "$AFF_LINE")") || exit 1
start nginx-default "$SERVER_CPUS" "$P_NGDEF" /api \
  $(ngx nginx-default "$(render proxy-default.nginx.conf nginx-default "$P_NGDEF" "$SERVER_NCPU" "$AFF_LINE")") || exit 1
start nginx-static "$SERVER_CPUS" "$P_NGSTATIC" "" \
  $(ngx nginx-static "$(render static.nginx.conf nginx-static "$P_NGSTATIC" "$SERVER_NCPU" "$AFF_LINE")") || exit 1
start haproxy "$SERVER_CPUS" "$P_HAP" /api \
  haproxy -db -f "$(render haproxy.cfg haproxy "$P_HAP" "$SERVER_NCPU" "")" || exit 1
start nginx-tls "$SERVER_CPUS" "$P_NGTLS" /api \
  $(ngx nginx-tls "$(render proxy-tls.nginx.conf nginx-tls "$P_NGTLS" "$SERVER_NCPU" "$AFF_LINE")") || exit 1
start haproxy-tls "$SERVER_CPUS" "$P_HAPTLS" /api \
  haproxy -db -f "$(render haproxy.cfg haproxy-tls "$P_HAPTLS" "$SERVER_NCPU" "" \
    "127.0.0.1:$P_BACKEND_TLS ssl verify required ca-file $CERT sni str(127.0.0.1)")" || exit 1
start nginx-static-https "$SERVER_CPUS" "$P_NGSTATIC_HTTPS" "" \
  $(ngx nginx-static-https "$(render static-https.nginx.conf nginx-static-https "$P_NGSTATIC_HTTPS" "$SERVER_NCPU" "$AFF_LINE")") || exit 1
start nginx-https "$SERVER_CPUS" "$P_NGHTTPS" /api \
  $(ngx nginx-https "$(render proxy-https.nginx.conf nginx-https "$P_NGHTTPS" "$SERVER_NCPU" "$AFF_LINE")") || exit 1
start haproxy-https "$SERVER_CPUS" "$P_HAPHTTPS" /api \
  haproxy -db -f "$(render haproxy.cfg haproxy-https "$P_HAPHTTPS" "$SERVER_NCPU" "" "" "$HAP_TLS_BIND")" || exit 1
# HTTP/2 clients, on listeners of their own so that the https cases keep
# offering http/1.1 alone.
start nginx-static-h2 "$SERVER_CPUS" "$P_NGSTATIC_H2" "" \
  $(ngx nginx-static-h2 "$(render static-h2.nginx.conf nginx-static-h2 "$P_NGSTATIC_H2" "$SERVER_NCPU" "$AFF_LINE")") || exit 1
start nginx-h2 "$SERVER_CPUS" "$P_NGH2" /api \
  $(ngx nginx-h2 "$(render proxy-h2.nginx.conf nginx-h2 "$P_NGH2" "$SERVER_NCPU" "$AFF_LINE")") || exit 1
start haproxy-h2 "$SERVER_CPUS" "$P_HAPH2" /api \
  haproxy -db -f "$(render haproxy.cfg haproxy-h2 "$P_HAPH2" "$SERVER_NCPU" "" "" "$HAP_H2_BIND")" || exit 1

# port_for VAR SUFFIX: the port picked for a target at the start, or (for a
# base build's copy) a free one now.
port_for() {
  if [ -z "$2" ]; then echo "${!1}"; return; fi
  python3 -c '
import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# start_tarvel SUFFIX GATEWAY HTTP: the Tarvel targets from these binaries,
# named NAME SUFFIX.
start_tarvel() {
  local sfx=$1 gw=$2 http=$3 p
  if [ -n "$gw" ]; then
    p=$(port_for P_GW "$sfx"); start "tarvel-gateway$sfx" "$SERVER_CPUS" "$p" /api "$gw" --listen "127.0.0.1:$p" \
      --route "/api/=http://127.0.0.1:$P_BACKEND/,pool=16" --workers "$TARVEL_WORKERS" \
      --max-connections 30000 --no-access-log --log-level error || true
    # The same with 500 routes over 50 hosts: the benchmark's host (127.0.0.1)
    # has nine other prefixes before /api/, so a request walks two of its route
    # tables after the host lookup.
    ROUTES500="$TMP/routes500$sfx.conf"
    for h in $(seq 1 49); do
      for p in $(seq 0 9); do echo "route h$h.example/p$p/=http://127.0.0.1:$P_BACKEND/"; done
    done >"$ROUTES500"
    for p in $(seq 0 8); do echo "route 127.0.0.1/d$p/=http://127.0.0.1:$P_BACKEND/"; done >>"$ROUTES500"
    echo "route 127.0.0.1/api/=http://127.0.0.1:$P_BACKEND/,pool=16" >>"$ROUTES500"
    p=$(port_for P_GW500 "$sfx"); start "tarvel-gateway-500$sfx" "$SERVER_CPUS" "$p" /api "$gw" --listen "127.0.0.1:$p" \
      --config "$ROUTES500" --workers "$TARVEL_WORKERS" \
      --max-connections 30000 --no-access-log --log-level error || true
    # The gateway verifies backends against the system's roots; SSL_CERT_FILE
    # makes the run's certificate its only one.
    p=$(port_for P_GWTLS "$sfx"); start "tarvel-gateway-tls$sfx" "$SERVER_CPUS" "$p" /api env SSL_CERT_FILE="$CERT" "$gw" \
      --listen "127.0.0.1:$p" --route "/api/=https://127.0.0.1:$P_BACKEND_TLS/,pool=16" \
      --workers "$TARVEL_WORKERS" --max-connections 30000 --no-access-log --log-level error || true
    # https clients: the same certificate as the peers.
    p=$(port_for P_GWSTATIC_HTTPS "$sfx"); start "tarvel-gateway-static-https$sfx" "$SERVER_CPUS" "$p" "" "$gw" \
      --listen "127.0.0.1:$p,tls" --tls-cert "$CERT,$CERT_KEY" --root "$ROOT" \
      --workers "$TARVEL_WORKERS" --max-connections 30000 --no-access-log --log-level error || true
    p=$(port_for P_GWHTTPS "$sfx"); start "tarvel-gateway-https$sfx" "$SERVER_CPUS" "$p" /api "$gw" \
      --listen "127.0.0.1:$p,tls" --tls-cert "$CERT,$CERT_KEY" \
      --route "/api/=http://127.0.0.1:$P_BACKEND/,pool=16" \
      --workers "$TARVEL_WORKERS" --max-connections 30000 --no-access-log --log-level error || true
    # HTTP/2 clients: the https listeners' flags; ALPN h2 decides.
    p=$(port_for P_GWSTATIC_H2 "$sfx"); start "tarvel-gateway-static-h2$sfx" "$SERVER_CPUS" "$p" "" "$gw" \
      --listen "127.0.0.1:$p,tls" --tls-cert "$CERT,$CERT_KEY" --root "$ROOT" \
      --workers "$TARVEL_WORKERS" --max-connections 30000 --no-access-log --log-level error || true
    # 64 x 10 streams are 640 requests at once, each on its own backend
    # connection: the gateway keeps 512 idle ones per worker, as nginx's
    # "keepalive 512" does, instead of its default 64.
    p=$(port_for P_GWH2 "$sfx"); start "tarvel-gateway-h2$sfx" "$SERVER_CPUS" "$p" /api "$gw" \
      --listen "127.0.0.1:$p,tls" --tls-cert "$CERT,$CERT_KEY" \
      --route "/api/=http://127.0.0.1:$P_BACKEND/,pool=16" --backend-keepalive 512 \
      --workers "$TARVEL_WORKERS" --max-connections 30000 --no-access-log --log-level error || true
  else
    log "tarvel-gateway$sfx not built: its rows are skipped"
  fi
  if [ -n "$http" ]; then
    p=$(port_for P_HTTP "$sfx"); start "tarvel-http$sfx" "$SERVER_CPUS" "$p" "" "$http" --listen "127.0.0.1:$p" \
      --root "$ROOT" --workers "$TARVEL_WORKERS" --max-connections 30000 --no-access-log \
      --log-level error || true
  else
    log "tarvel-http$sfx not built: its rows are skipped"
  fi
}
start_tarvel "" "$TARVEL_GW" "$TARVEL_HTTP"
BASE_TARGETS=()
if [ -n "$TARVEL_GW_BASE" ]; then
  start_tarvel @base "$TARVEL_GW_BASE" "$TARVEL_HTTP_BASE"
  for t in tarvel-gateway tarvel-gateway-500 tarvel-http tarvel-gateway-tls tarvel-gateway-static-https \
    tarvel-gateway-https tarvel-gateway-static-h2 tarvel-gateway-h2; do
    BASE_TARGETS+=("$t@base")
  done
fi

ALL_TARGETS=(direct nginx-ka haproxy nginx-default tarvel-gateway tarvel-gateway-500 nginx-static tarvel-http
  direct-tls nginx-tls haproxy-tls tarvel-gateway-tls
  nginx-static-https tarvel-gateway-static-https nginx-https haproxy-https tarvel-gateway-https
  nginx-static-h2 tarvel-gateway-static-h2 nginx-h2 haproxy-h2 tarvel-gateway-h2)
H2_TARGETS=(nginx-static-h2 tarvel-gateway-static-h2 nginx-h2 haproxy-h2 tarvel-gateway-h2
  tarvel-gateway-static-h2@base tarvel-gateway-h2@base)
ALL_TARGETS+=("${BASE_TARGETS[@]}")
for t in nginx-static-https tarvel-gateway-static-https nginx-https haproxy-https tarvel-gateway-https \
  tarvel-gateway-static-https@base tarvel-gateway-https@base "${H2_TARGETS[@]}"; do
  SCHEME[$t]=https
done
TARGETS=()
for t in "${ALL_TARGETS[@]}"; do
  [ "${ALIVE[$t]:-0}" = 1 ] || continue
  if [ -n "$ONLY" ] && [[ ",$ONLY," != *",$t,"* ]]; then continue; fi
  TARGETS+=("$t")
done

url() { echo "${SCHEME[$1]}://127.0.0.1:${PORT[$1]}${PREFIX[$1]}/$2"; }

# Every server under test must be confined to the same CPUs, threads included.
for t in "${TARGETS[@]}"; do
  case "$t" in direct | direct-tls) continue ;; esac
  for p in ${PID[$t]} $(pgrep -P "${PID[$t]}" || true); do
    for task in /proc/"$p"/task/*; do
      allowed=$(awk '/Cpus_allowed_list/ {print $2}' "$task/status" 2>/dev/null || true)
      [ -n "$allowed" ] || continue
      for c in $(expand_cpus "$allowed"); do
        if [[ " ${SERVER_CPU_LIST[*]} " != *" $c "* ]]; then
          log "warning: $t thread ${task##*/} may run on CPUs $allowed, outside $SERVER_CPUS"
          break
        fi
      done
    done
  done
done

# ---------------------------------------------------------------- correctness
alive() { [ "${ALIVE[$1]}" = 1 ] && kill -0 "${PID[$1]}" 2>/dev/null; }
mark_dead() {
  ALIVE[$1]=0
  log "error: $1 is gone ($2); last lines of its stderr:"
  tail -5 "$TMP/$1.err" >&2 || true
}

is_h2() { [[ " ${H2_TARGETS[*]} " == *" $1 "* ]]; }
declare -A NOH2
check() {
  local t=$1 d="$TMP/check.$1" conns proto=(--http1.1) ver
  mkdir -p "$d"
  # The check speaks what the case measures with: HTTP/1.1 (wrk), or h2.
  if is_h2 "$t"; then
    # HTTP/2 only through ALPN: a listener that picks http/1.1 (or nothing)
    # for curl's offer of h2 is not measured, and its rows say "no h2".
    proto=(--http2)
    ver=$(client curl -sS --http2 --max-time 10 --cacert "$CERT" -o /dev/null -w '%{http_version}' \
      "$(url "$t" 1k.bin)" 2>"$d/err") || ver="none ($(head -c 200 "$d/err"))"
    if [ "$ver" != 2 ]; then
      NOH2[$t]=1
      log "no h2 $t: ALPN gave HTTP/$ver"
      return 2
    fi
  fi
  # Three transfers on one connection: both files, then the small one again.
  if ! conns=$(client curl -sS --fail --max-time 30 --cacert "$CERT" "${proto[@]}" -w '%{num_connects}' \
    -o "$d/a" "$(url "$t" 1k.bin)" -o "$d/b" "$(url "$t" 1m.bin)" -o "$d/c" "$(url "$t" 1k.bin)" 2>"$d/err"); then
    log "FAIL $t: $(head -c 300 "$d/err")"
    return 1
  fi
  cmp -s "$d/a" "$ROOT/1k.bin" || { log "FAIL $t: 1k.bin differs ($(stat -c %s "$d/a") bytes)"; return 1; }
  cmp -s "$d/b" "$ROOT/1m.bin" || { log "FAIL $t: 1m.bin differs ($(stat -c %s "$d/b") bytes)"; return 1; }
  cmp -s "$d/c" "$ROOT/1k.bin" || { log "FAIL $t: second 1k.bin differs"; return 1; }
  if [ -n "${PREFIX[$t]}" ] || [ "$t" = direct ] || [ "$t" = direct-tls ]; then
    local h
    h=$(client curl -sS --fail --max-time 10 --cacert "$CERT" "$(url "$t" health)" 2>&1) || { log "FAIL $t: /health: $h"; return 1; }
  fi
  [ "$conns" = 100 ] || log "note: $t used ${conns:0:1}+${conns:1:1}+${conns:2:1} new connections for 3 requests (no keep-alive?)"
  log "ok   $t returns both files byte for byte"
}

CHECKED=()
for t in "${TARGETS[@]}"; do
  rc=0
  check "$t" || rc=$?
  if [ "$rc" = 0 ] || { [ "$rc" = 2 ] && [[ $t == tarvel-* ]]; }; then
    CHECKED+=("$t") # a target with no h2 stays, to be reported so
  else
    case "$t" in tarvel-*) ALIVE[$t]=0 ;; *) log "a peer failed its check: fix the bench config"; exit 1 ;; esac
  fi
done
TARGETS=("${CHECKED[@]}")

# ---------------------------------------------------------------- throughput
# column file connections group: the plain cases measure the targets that reach
# the backend's http port, the tls case those that reach its https port, the
# https cases those that https clients reach, the h2 cases (connections x
# streams per connection, measured with h2load) those that HTTP/2 clients reach:
# static files, then proxies.
COLUMNS_SPEC=("1k@64 1k.bin 64 plain" "1k-browser@64 1k.bin 64 plain" "1k@256 1k.bin 256 plain"
  "1m@16 1m.bin 16 plain" "1k-tls@64 1k.bin 64 tls" "1k-https@64 1k.bin 64 https"
  "1m-https@16 1m.bin 16 https" "1k-https-new@64 1k.bin 64 https" "1k-h2@64x10 1k.bin 64x10 h2" "1k-h2-proxy@64x10 1k.bin 64x10 h2-proxy")
# The "browser" case carries the head a browser sends for a page's asset
# (about a dozen lines; wrk adds Host).
BROWSER_HEADERS=(
  "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36"
  "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8"
  "Accept-Language: en-GB,en;q=0.9,de;q=0.8"
  "Accept-Encoding: gzip, deflate, br"
  "Referer: http://127.0.0.1/app/index.html"
  "Cookie: session=7f3a9c2e5b1d4e8f9a0b1c2d3e4f5a6b; theme=dark; consent=1"
  "Sec-Fetch-Dest: document"
  "Sec-Fetch-Mode: navigate"
  "Sec-Fetch-Site: same-origin"
  "sec-ch-ua: \"Chromium\";v=\"124\", \"Not-A.Brand\";v=\"99\""
  "Upgrade-Insecure-Requests: 1"
)
group_of() {
  case "${1%@base}" in
  *-static-h2) echo h2 ;; *-h2) echo h2-proxy ;; *-tls) echo tls ;; *-https) echo https ;; *) echo plain ;;
  esac
}
RESULTS="$TMP/results.tsv"
: >"$RESULTS"

# wrk_run URL CONNS SECONDS THREADS OUT [browser|close]: close asks for
# "Connection: close", so that every request comes on a new connection.
wrk_run() {
  local threads=$4 extra=() h
  [ "$threads" -gt "$2" ] && threads=$2
  if [ "${6:-}" = browser ]; then
    for h in "${BROWSER_HEADERS[@]}"; do extra+=(-H "$h"); done
  fi
  [ "${6:-}" = close ] && extra+=(-H "Connection: close")
  timeout -k 5 $(($3 + 30)) taskset -c "$WRK_CPUS" \
    env OPENSSL_CONF="$CLIENT_SSL_CONF" wrk -t"$threads" -c"$2" -d"$3"s --timeout 5s --latency "${extra[@]}" -s "$TMP/report.lua" "$1" >"$5" 2>&1 || true
}

# h2load_run URL CONNSxSTREAMS SECONDS THREADS OUT [log]: h2load offering h2
# alone in ALPN; with "log", the per-request log gives the percentiles and
# bench/h2load_report.py appends the RESULT line (or NOH2/NORESULT) to OUT.
h2load_run() {
  local conns=${2%x*} streams=${2#*x} threads=$4 logf=/dev/null
  [ "$threads" -gt "$conns" ] && threads=$conns
  [ "${6:-}" = log ] && logf="$5.log"
  timeout -k 5 $(($3 + 30)) taskset -c "$WRK_CPUS" \
    env OPENSSL_CONF="$CLIENT_SSL_CONF" h2load --npn-list=h2 -t"$threads" -c"$conns" -m"$streams" -D"$3" --log-file="$logf" "$1" >"$5" 2>&1 || true
  if [ "${6:-}" = log ]; then
    python3 "$BENCH/h2load_report.py" "$5" "$logf" >>"$5" 2>&1 || true
    rm -f "$logf"
  fi
}

# record ROUND TARGET COLUMN WRK_OUT: one TSV line, or a failure line
record() {
  local line
  if grep -q '^NOH2' "$4"; then
    log "no h2 $2 $3: $(grep '^NOH2' "$4" | tail -1)"
    printf '%s\t%s\t%s\tnoh2\n' "$1" "$2" "$3" >>"$RESULTS"
    return
  fi
  line=$(grep '^RESULT' "$4" | tail -1 || true)
  if [ -z "$line" ]; then
    log "error: wrk gave no result for $2 $3: $(tail -2 "$4" | tr '\n' ' ')"
    printf '%s\t%s\t%s\tfailed\n' "$1" "$2" "$3" >>"$RESULTS"
    return
  fi
  printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "${line#RESULT }" >>"$RESULTS"
}

per_round=0
for spec in "${COLUMNS_SPEC[@]}"; do
  read -r _ _ _ group <<<"$spec"
  for t in "${TARGETS[@]}"; do
    [ "$(group_of "$t")" = "$group" ] && [ "${NOH2[$t]:-0}" != 1 ] && per_round=$((per_round + 1))
  done
done
total=$((ROUNDS * per_round))
log "measuring ${#TARGETS[@]} targets in ${#COLUMNS_SPEC[@]} columns ($per_round runs) x $ROUNDS rounds, ${DURATION}s each (+${WARMUP}s warm-up): about $((total * (DURATION + WARMUP + 1) / 60 + 1)) min"
n=0
for round in $(seq "$ROUNDS"); do
  order=("${TARGETS[@]}")
  if [ $((round % 2)) = 0 ]; then # alternate the order so no target always follows the same one
    order=()
    for ((i = ${#TARGETS[@]} - 1; i >= 0; i--)); do order+=("${TARGETS[$i]}"); done
  fi
  for spec in "${COLUMNS_SPEC[@]}"; do
    read -r col file conns group <<<"$spec"
    for t in "${order[@]}"; do
      [ "$(group_of "$t")" = "$group" ] || continue
      if [ "${NOH2[$t]:-0}" = 1 ]; then
        printf '%s\t%s\t%s\tnoh2\n' "$round" "$t" "$col" >>"$RESULTS"
        continue
      fi
      n=$((n + 1))
      if ! alive "$t"; then
        [ "${ALIVE[$t]}" = 1 ] && mark_dead "$t" "process exited"
        printf '%s\t%s\t%s\tfailed\n' "$round" "$t" "$col" >>"$RESULTS"
        continue
      fi
      out="$TMP/wrk.$round.$t.$col"
      hdr=""
      case "$col" in *browser*) hdr=browser ;; *-new@*) hdr=close ;; esac
      case "$group" in
      h2 | h2-proxy)
        h2load_run "$(url "$t" "$file")" "$conns" "$WARMUP" "$WRK_THREADS" "$out.warmup"
        h2load_run "$(url "$t" "$file")" "$conns" "$DURATION" "$WRK_THREADS" "$out" log
        ;;
      *)
        wrk_run "$(url "$t" "$file")" "$conns" "$WARMUP" "$WRK_THREADS" "$out.warmup" $hdr
        wrk_run "$(url "$t" "$file")" "$conns" "$DURATION" "$WRK_THREADS" "$out" $hdr
        ;;
      esac
      record "$round" "$t" "$col" "$out"
      alive "$t" || mark_dead "$t" "exited during $col, round $round"
      log "[$n/$total] round $round $col $t: $(grep -E '^(RESULT|NOH2|NORESULT)' "$out" | tail -1 | sed 's/^RESULT //; s/duration_us=[0-9]* //' || echo failed)"
    done
  done
done

# ---------------------------------------------------------------- handshakes
# New TLS handshakes per second of each https target: one openssl s_time -new
# (a full handshake per connection, no request) on each CPU of wrk and of the
# backend (which this case leaves idle), for DURATION seconds; the sum of
# their connections over the wall time.
HANDSHAKES="$TMP/handshakes.tsv"
: >"$HANDSHAKES"
mapfile -t CLIENT_CPU_LIST < <({ expand_cpus "$WRK_CPUS"; expand_cpus "$BACKEND_CPUS"; } | sort -un)
for round in $(seq "$ROUNDS"); do
  for t in "${TARGETS[@]}"; do
    [ "$(group_of "$t")" = https ] || continue
    alive "$t" || continue
    pids=()
    t0=$(date +%s%N)
    for c in "${CLIENT_CPU_LIST[@]}"; do
      timeout -k 5 $((DURATION + 30)) taskset -c "$c" env OPENSSL_CONF="$CLIENT_SSL_CONF" openssl s_time -connect "127.0.0.1:${PORT[$t]}" \
        -new -time "$DURATION" >"$TMP/stime.$round.$t.$c" 2>&1 </dev/null &
      pids+=("$!")
    done
    wait "${pids[@]}" || true
    t1=$(date +%s%N)
    conns=$(cat "$TMP"/stime."$round"."$t".* | awk '/ connections in .* real seconds/ {n += $1} END {print n + 0}')
    rate=$((conns * 1000000000 / (t1 - t0)))
    printf '%s\t%s\t%s\n' "$round" "$t" "$rate" >>"$HANDSHAKES"
    log "handshakes round $round $t: $rate/s ($conns in $(((t1 - t0) / 1000000)) ms, ${#CLIENT_CPU_LIST[@]} clients)"
    alive "$t" || mark_dead "$t" "exited during the handshake case"
  done
done

# ---------------------------------------------------------------- idle connections
IDLE="$TMP/idle.tsv"
: >"$IDLE"
rss_kb() { # resident memory of a process and its children, in KiB
  local total=0 p v
  for p in "$1" $(pgrep -P "$1" || true); do
    v=$(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)
    total=$((total + ${v:-0}))
  done
  echo "$total"
}
fds_of() { # open descriptors of a process and its children
  local total=0 p
  for p in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(find "/proc/$p/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)))
  done
  echo "$total"
}
p99_of() { grep '^RESULT' "$1" | sed -n 's/.*p99_us=\([0-9]*\).*/\1/p' | tail -1; }
errs_of() {
  grep '^RESULT' "$1" | tail -1 | tr ' ' '\n' |
    awk -F= '$1 ~ /^(connect|read|write|status|timeout)$/ {s += $2} END {print s + 0}'
}

if [ "$SKIP_IDLE" = 0 ]; then
  for t in nginx-ka haproxy tarvel-gateway; do
    [[ " ${TARGETS[*]} " == *" $t "* ]] || continue
    if [ "$t" = haproxy ] && [ "$HAP_MAXCONN" -le "$IDLE_COUNT" ]; then
      log "idle case: haproxy left out, its maxconn $HAP_MAXCONN (from $(ulimit -n) descriptors) is below $IDLE_COUNT"
      continue
    fi
    alive "$t" || continue
    log "idle case: $IDLE_COUNT idle keep-alive connections to $t"
    a="$TMP/idle.$t"
    wrk_run "$(url "$t" 1k.bin)" 1 "$DURATION" 1 "$a.base"
    rss0=$(rss_kb "${PID[$t]}")
    timeout -k 5 $((DURATION + 150)) taskset -c "$WRK_CPUS" python3 "$BENCH/idle_conns.py" --port "${PORT[$t]}" \
      --path "${PREFIX[$t]}/1k.bin" --count "$IDLE_COUNT" --setup-timeout 90 --hold $((DURATION + 40)) \
      >"$a.client" 2>&1 &
    cpid=$!
    STARTED+=("$cpid")
    for i in $(seq 950); do grep -q '^READY' "$a.client" && break; kill -0 "$cpid" 2>/dev/null || break; sleep 0.1; done
    ready=$(grep '^READY' "$a.client" || echo "READY open=0 failed=?")
    sleep 1
    rss1=$(rss_kb "${PID[$t]}")
    fds1=$(fds_of "${PID[$t]}")
    wrk_run "$(url "$t" 1k.bin)" 1 "$DURATION" 1 "$a.active"
    rss2=$(rss_kb "${PID[$t]}")
    kill -TERM "$cpid" 2>/dev/null || true
    wait "$cpid" 2>/dev/null || true
    done_line=$(grep '^DONE' "$a.client" || echo "DONE ?")
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$t" "$rss0" "$rss1" "$rss2" \
      "$(p99_of "$a.base")" "$(p99_of "$a.active")" "$(errs_of "$a.active")" \
      "${ready#READY }" "${done_line#DONE }" "$IDLE_COUNT" "$fds1" >>"$IDLE"
    log "  $ready; RSS ${rss0} -> ${rss1} -> ${rss2} KiB with $fds1 descriptors open; active p99 $(p99_of "$a.base") -> $(p99_of "$a.active") us; $done_line"
    grep '^  failure' "$a.client" >&2 || true
    alive "$t" || mark_dead "$t" "exited during the idle case"
    sleep 1
  done
fi

# ---------------------------------------------------------------- report
versions() {
  echo "nginx: $("$NGINX" -v 2>&1 | sed 's/.*version: //')"
  echo "haproxy: $(haproxy -v 2>/dev/null | head -1 | awk '{print $3}')"
  echo "wrk: $(wrk -v 2>&1 | head -1 | awk '{print $2}')"
  echo "h2load: $(h2load --version 2>&1 | head -1 | sed 's/.*nghttp2\///')"
  [ -n "$TARVEL_GW" ] && echo "tarvel-gateway: $("$TARVEL_GW" --version 2>/dev/null | head -1 || echo '?') (git $(git -C "$REPO" rev-parse --short HEAD 2>/dev/null || echo '?'))"
  return 0
}
{
  echo "machine: $(nproc) CPUs, $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo), kernel $(uname -r)"
  versions
  echo "servers under test on CPUs $SERVER_CPUS; wrk -t$WRK_THREADS on $WRK_CPUS; backend nginx (2 workers) on $BACKEND_CPUS"
  echo "cases: ${DURATION}s each after ${WARMUP}s warm-up, $ROUNDS interleaved rounds; tarvel --workers $TARVEL_WORKERS"
  echo "tls case: backend https listener with a self-signed EC P-256 certificate (CN and IP SAN 127.0.0.1);" \
    "tarvel-gateway and HAProxy verify it, nginx does not (1.22 matches a name only against DNS SANs)"
  echo "https cases: every server with the same EC P-256 certificate and tarvel-gateway's TLS profile" \
    "(TLS 1.2/1.3, ECDHE + AEAD, X25519:P-256:P-384, session cache and tickets); wrk speaks TLS 1.3;" \
    "the clients (wrk, h2load, openssl s_time, curl) offer X25519, then P-256"
  echo "h2 cases: the https cases' certificate and TLS profile, ALPN h2 (h2load offers nothing else);" \
    "h2load -t$WRK_THREADS -cCONNS -mSTREAMS on $WRK_CPUS; nginx http2 with its default settings"
} >"$TMP/meta.txt"

python3 - "$RESULTS" "$IDLE" "$TMP/meta.txt" "$REPORT" "$HANDSHAKES" <<'PY'
import statistics, sys

results, idle_file, meta_file, report, handshakes_file = sys.argv[1:6]
COLS = ["1k@64", "1k-browser@64", "1k@256", "1m@16", "1k-tls@64", "1k-https@64", "1m-https@16",
        "1k-https-new@64", "1k-h2@64x10", "1k-h2-proxy@64x10"]
TLS_COLS = {"1k-tls@64"}
HTTPS_COLS = {"1k-https@64", "1m-https@16", "1k-https-new@64"}
NEW_COLS = {"1k-https-new@64"}
H2_COLS = {"1k-h2@64x10", "1k-h2-proxy@64x10"}
PLAIN = {"direct": "direct", "peers": ["nginx-ka", "haproxy", "nginx-default"],
         "gateway": "tarvel-gateway", "static": ("nginx-static", "tarvel-http")}
TLS = {"direct": "direct-tls", "peers": ["nginx-tls", "haproxy-tls"],
       "gateway": "tarvel-gateway-tls", "static": ("nginx-static", "tarvel-http")}
HTTPS = {"direct": None, "peers": ["nginx-https", "haproxy-https"],
         "gateway": "tarvel-gateway-https",
         "static": ("nginx-static-https", "tarvel-gateway-static-https")}
H2 = {"direct": None, "peers": ["nginx-h2", "haproxy-h2"], "gateway": "tarvel-gateway-h2",
      "static": ("nginx-static-h2", "tarvel-gateway-static-h2")}
def kind(col):
    return (TLS if col in TLS_COLS else HTTPS if col in HTTPS_COLS else H2 if col in H2_COLS
            else PLAIN)
ORDER = ["direct", "nginx-ka", "haproxy", "nginx-default", "tarvel-gateway",
         "tarvel-gateway-500", "nginx-static", "tarvel-http", "direct-tls", "nginx-tls", "haproxy-tls",
         "tarvel-gateway-tls", "nginx-static-https", "tarvel-gateway-static-https",
         "nginx-https", "haproxy-https", "tarvel-gateway-https",
         "nginx-static-h2", "tarvel-gateway-static-h2", "nginx-h2", "haproxy-h2", "tarvel-gateway-h2"]
LABEL = {
    "direct": "backend direct",
    "nginx-ka": "nginx, keep-alive to backend",
    "haproxy": "HAProxy, http-reuse safe",
    "nginx-default": "nginx, default proxying",
    "tarvel-gateway": "tarvel-gateway",
    "tarvel-gateway-500": "tarvel-gateway, 500 routes over 50 hosts",
    "nginx-static": "nginx, static files",
    "tarvel-http": "tarvel-http, static files",
    "direct-tls": "backend direct, https",
    "nginx-tls": "nginx, keep-alive to https backend",
    "haproxy-tls": "HAProxy, https backend, http-reuse safe",
    "tarvel-gateway-tls": "tarvel-gateway, https backend",
    "nginx-static-https": "nginx, static files over https",
    "tarvel-gateway-static-https": "tarvel-gateway --root, over https",
    "nginx-https": "nginx, https clients, keep-alive to backend",
    "haproxy-https": "HAProxy, https clients, http-reuse safe",
    "tarvel-gateway-https": "tarvel-gateway, https clients",
    "nginx-static-h2": "nginx, static files over h2",
    "tarvel-gateway-static-h2": "tarvel-gateway --root, over h2",
    "nginx-h2": "nginx, h2 clients, keep-alive to backend",
    "haproxy-h2": "HAProxy, h2 clients, http-reuse safe",
    "tarvel-gateway-h2": "tarvel-gateway, h2 clients",
}
# A base build's copies (BASE_BUILD_DIR) follow their targets.
ORDER = [x for t in ORDER for x in (t, t + "@base")]
def label(t):
    name, _, base = t.partition("@")
    return LABEL[name] + (" (base build)" if base else "")
def plain_name(t):
    return t.partition("@")[0]

runs = {}
for line in open(results):
    parts = line.rstrip("\n").split("\t")
    rnd, tgt, col, rest = parts[0], parts[1], parts[2], parts[3]
    if rest in ("failed", "noh2"):
        runs.setdefault((tgt, col), []).append(rest)
        continue
    kv = dict(x.split("=") for x in rest.split())
    kv = {k: int(v) for k, v in kv.items()}
    secs = kv["duration_us"] / 1e6
    runs.setdefault((tgt, col), []).append({
        "rps": kv["requests"] / secs,
        "mbs": kv["bytes"] / secs / 1e6,
        "p50": kv["p50_us"] / 1000.0,
        "p99": kv["p99_us"] / 1000.0,
        "err": sum(kv[k] for k in ("connect", "read", "write", "status", "timeout")),
    })

agg = {}
for key, rs in runs.items():
    ok = [r for r in rs if isinstance(r, dict)]
    if not ok:
        agg[key] = "noh2" if "noh2" in rs else None
        continue
    rps = [r["rps"] for r in ok]
    agg[key] = {
        "rps": statistics.median(rps),
        "spread": (max(rps) - min(rps)) / statistics.median(rps) if len(rps) > 1 else 0.0,
        "mbs": statistics.median(r["mbs"] for r in ok),
        "p50": statistics.median(r["p50"] for r in ok),
        "p99": statistics.median(r["p99"] for r in ok),
        "err": sum(r["err"] for r in ok),
        "runs": f"{len(ok)}/{len(rs)}",
    }

def got(t, col):  # the figures of a target in a case, None when it has none
    a = agg.get((t, col))
    return a if isinstance(a, dict) else None

def best_peer(col, peers):
    cand = [(agg[(p, col)]["rps"], p) for p in peers if got(p, col)]
    return max(cand)[1] if cand else None

out = []
def emit(s=""):
    out.append(s)

emit("```")
emit(open(meta_file).read().rstrip())
emit("```")
emit()
emit("Throughput: median of the rounds; ratios are requests/s against the backend reached")
emit("directly and against the best peer of the same kind (proxies: the fastest of the nginx and")
emit("HAProxy rows; static files: nginx) in this run. Errors are socket errors plus answers >= 400.")
emit("In the tls case the proxies reach the backend's https port and \"direct\" is wrk on that port.")
emit("The h2 cases are measured with h2load (connections x concurrent streams, ALPN h2 only); their")
emit("p50/p99 come from its per-request log; \"no h2\" is a TLS listener that did not pick h2.")
for col in COLS:
    if not any((t, col) in runs for t in ORDER):
        continue
    k = kind(col)
    emit()
    conns = col.split('@')[1]
    if col in H2_COLS:
        conns = conns.replace("x", " connections x ") + " streams each"
    else:
        conns += " connections"
    emit(f"**{col}** ({'1 KiB' if col.startswith('1k') else '1 MiB'} answers, {conns}"
         f"{', backend over TLS' if col in TLS_COLS else ''}"
         f"{', kept-alive TLS from the client, plain backend' if col in HTTPS_COLS - NEW_COLS else ''}"
         f"{', a new TLS connection per request (Connection: close), plain backend' if col in NEW_COLS else ''}"
         f"{', HTTP/2 over TLS from the client' if col in H2_COLS else ''}"
         f"{', HTTP/1.1 to the plain backend' if col == '1k-h2-proxy@64x10' else ''})")
    emit()
    emit("| target | req/s | spread | MB/s | p50 ms | p99 ms | errors | x direct | x best peer |")
    emit("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    direct = got(k["direct"], col) if k["direct"] else None
    bp = best_peer(col, k["peers"])
    for t in ORDER:
        if (t, col) not in runs:
            continue
        a = agg[(t, col)]
        if a is None:
            emit(f"| {label(t)} | failed | | | | | | | |")
            continue
        if a == "noh2":
            emit(f"| {label(t)} | no h2 | | | | | | | |")
            continue
        ref = None
        if plain_name(t) in k["peers"] or plain_name(t) == k["gateway"]:
            ref = bp
        elif plain_name(t) in k["static"]:
            ref = k["static"][0] if got(k["static"][0], col) else None
        xd = f"{a['rps'] / direct['rps']:.2f}" if direct else "-"
        xb = f"{a['rps'] / agg[(ref, col)]['rps']:.2f}" if ref else "-"
        emit(f"| {label(t)} | {a['rps']:,.0f} | {a['spread'] * 100:.0f}% | {a['mbs']:,.1f} | "
             f"{a['p50']:.2f} | {a['p99']:.2f} | {a['err']} | {xd} | {xb} |")
    for t in ORDER:
        a, b = got(t, col), got(t + "@base", col)
        if "@" not in t and a and b:
            emit(f"\n{label(t)} against its base build: {a['rps'] / b['rps']:.3f} x req/s, "
                 f"p99 {a['p99']:.2f} vs {b['p99']:.2f} ms")
    if direct:
        for t in k["peers"] + [k["gateway"]]:
            a = got(t, col)
            if a and a["rps"] > direct["rps"]:
                emit(f"\nwarning: {LABEL[t]} is faster than the backend direct: the backend may be the bottleneck")

hs = {}
for line in open(handshakes_file):
    rnd, tgt, rate = line.rstrip("\n").split("\t")
    hs.setdefault(tgt, []).append(int(rate))
if hs:
    emit()
    emit("New TLS handshakes per second (openssl s_time -new, full handshakes without a request,")
    emit("one client per CPU of wrk and the backend; median of the rounds). When every row is")
    emit("about the same, the clients are the bottleneck, not the servers.")
    emit()
    emit("| target | handshakes/s | spread | x best peer |")
    emit("|---|---:|---:|---:|")
    med = {t: statistics.median(r) for t, r in hs.items()}
    for t in ORDER:
        if t not in hs:
            continue
        peers = [p for p in (HTTPS["static"][:1] if plain_name(t) in HTTPS["static"] else HTTPS["peers"]) if p in med]
        ref = max(peers, key=lambda p: med[p]) if peers else None
        spread = (max(hs[t]) - min(hs[t])) / med[t] if med[t] else 0
        xb = f"{med[t] / med[ref]:.2f}" if ref and med[ref] else "-"
        emit(f"| {label(t)} | {med[t]:,.0f} | {spread * 100:.0f}% | {xb} |")

verdicts = []
# A new connection's first answer: its latency within 1.2 x the peer's at p50
# and p99 (static files: nginx; proxies: the peer with the lower p50).
for col in NEW_COLS:
    pairs = [("tarvel-gateway-static-https", ["nginx-static-https"]),
             ("tarvel-gateway-https", HTTPS["peers"])]
    for t, peers in pairs:
        g = got(t, col)
        cand = [p for p in peers if got(p, col)]
        if (t, col) not in runs or not cand:
            continue
        if g is None:
            verdicts.append(f"FAIL {t} {col}: no result")
            continue
        b = agg[(min(cand, key=lambda p: agg[(p, col)]["p50"]), col)]
        ok = g["p50"] <= 1.2 * b["p50"] and g["p99"] <= 1.2 * b["p99"]
        verdicts.append(f"{'PASS' if ok else 'MISS'} {t} {col}: p50 {g['p50']:.2f} vs {b['p50']:.2f} ms, "
                        f"p99 {g['p99']:.2f} vs {b['p99']:.2f} ms (target <= 1.2 x), "
                        f"{g['rps'] / b['rps']:.2f} x req/s")
for col in COLS:
    if col in HTTPS_COLS or col in H2_COLS:  # measured side by side, with no target set
        continue
    k = kind(col)
    gw = k["gateway"]
    g = got(gw, col)
    bp = best_peer(col, k["peers"])
    if (gw, col) in runs and bp:
        b = agg[(bp, col)]
        if g is None:
            verdicts.append(f"FAIL tarvel-gateway {col}: no result")
        elif col in TLS_COLS:
            # The https case holds only the rate to the peers.
            ok = g["rps"] >= 1.0 * b["rps"]
            verdicts.append(f"{'PASS' if ok else 'MISS'} tarvel-gateway {col}: {g['rps'] / b['rps']:.2f} x {LABEL[bp]} "
                            f"(target >= 1.00), p99 {g['p99']:.2f} vs {b['p99']:.2f} ms")
        else:
            ok = g["rps"] >= 1.1 * b["rps"] and g["p99"] <= b["p99"]
            verdicts.append(f"{'PASS' if ok else 'MISS'} tarvel-gateway {col}: {g['rps'] / b['rps']:.2f} x {LABEL[bp]} "
                            f"(target >= 1.10), p99 {g['p99']:.2f} vs {b['p99']:.2f} ms (target <=)")
    h = got("tarvel-http", col)
    n = got("nginx-static", col)
    if ("tarvel-http", col) in runs and n:
        need = 0.95 if col.startswith("1m") else 1.0
        if h is None:
            verdicts.append(f"FAIL tarvel-http {col}: no result")
        else:
            verdicts.append(f"{'PASS' if h['rps'] >= need * n['rps'] else 'MISS'} tarvel-http {col}: "
                            f"{h['rps'] / n['rps']:.2f} x nginx static (target >= {need:.2f})")

idle = [l.rstrip("\n").split("\t") for l in open(idle_file) if l.strip()]
if idle:
    emit()
    emit(f"Idle connections: resident memory (all processes of the server) before and after opening "
         f"{idle[0][9]} idle keep-alive connections (each made one request first), and the p99 of one "
         f"active client (wrk, 1 connection, 1 KiB) without and with them.")
    emit()
    emit("| server | RSS before MB | RSS idle MB | RSS after active MB | cost MB | server fds | p99 alone ms | p99 with idle ms | errors | idle client |")
    emit("|---|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    for t, r0, r1, r2, pb, pa, errs, ready, done, _count, fds in idle:
        r0, r1, r2 = int(r0), int(r1), int(r2)
        cost = (max(r1, r2) - r0) / 1024
        pbs = f"{int(pb) / 1000:.2f}" if pb else "-"
        pas = f"{int(pa) / 1000:.2f}" if pa else "-"
        emit(f"| {LABEL[t]} | {r0 / 1024:.1f} | {r1 / 1024:.1f} | {r2 / 1024:.1f} | {cost:.1f} | {fds} | "
             f"{pbs} | {pas} | {errs} | {ready}; {done} |")
        if t == "tarvel-gateway":
            opened = int(ready.split()[0].split("=")[1]) if ready.startswith("open=") else 0
            ok = opened >= int(_count) and cost <= 40 and pa and int(pa) < 5000
            verdicts.append(f"{'PASS' if ok else 'MISS'} tarvel-gateway idle: {opened} open, {cost:.1f} MB "
                            f"(target <= 40), active p99 {pas} ms (target < 5)")

if verdicts:
    emit()
    emit("Targets:")
    emit()
    for v in verdicts:
        emit(f"- {v}")

text = "\n".join(out) + "\n"
sys.stdout.write("\n" + text)
if report:
    with open(report, "w") as f:
        f.write(text)
PY
[ -n "$REPORT" ] && log "report written to $REPORT"
exit 0
