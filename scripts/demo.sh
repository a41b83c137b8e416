#!/usr/bin/env bash
# Builds Tarvel and starts a demo: tarvel-gateway on 127.0.0.1:8080 serving
# examples/site and proxying /api/ to two tarvel-http backends (127.0.0.1:9001
# and :9002, weights 2 and 1) with active health checks, and its admin
# listener on 127.0.0.1:8081. Ctrl-C stops all.
# Installs the missing packages first (scripts/deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target tarvel-http tarvel-gateway

pids=()
stop() {
    trap - INT TERM EXIT
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop INT TERM EXIT

for n in 1 2; do
    ./build/tarvel-http --listen "127.0.0.1:900$n" --root "examples/backend$n" --no-access-log &
    pids+=($!)
done
./build/tarvel-gateway --config examples/gateway.conf &
pids+=($!)
sleep 1
for pid in "${pids[@]}"; do
    if ! kill -0 "$pid" 2>/dev/null; then
        echo "demo: a server did not start (is a port of 8080, 8081, 9001, 9002 in use?)" >&2
        exit 1
    fi
done

cat <<'TXT'

Tarvel demo is running. Try:
  curl -i http://127.0.0.1:8080/                  the example site (gateway, static files)
  curl -i http://127.0.0.1:8080/docs              redirect to /docs/, which answers with its index
  curl -r 0-4 http://127.0.0.1:8080/hello.txt     a byte range (206)
  for i in 1 2 3 4 5 6; do curl -s http://127.0.0.1:8080/api/; done
                                                  weighted round robin: backend 1 twice as often
  curl -s http://127.0.0.1:8080/_status           rules, backends, health and pool use as JSON
  http://127.0.0.1:8081/                          the admin dashboard, in a browser
  curl -s http://127.0.0.1:8081/metrics           Prometheus metrics
  curl -X POST http://127.0.0.1:8081/backends/0/0/drain
                                                  backend 1 gets no new requests (undrain: back)
TXT
echo "  kill ${pids[0]}   stops backend 1: the checker takes it out and /api/ goes to backend 2"
echo "Press Ctrl-C to stop."
wait
