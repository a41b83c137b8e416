#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a short, fixed number
# of runs over its seed corpus. Usage: fuzz/run_smoke.sh [runs] (default 20000).
# For long runs: fuzz/run_long.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-20000}
dir=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEL_FUZZ=ON \
    -DTARVEL_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)"
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
for bin in "$dir"/fuzz/fuzz_*; do
    [ -x "$bin" ] || continue
    name=$(basename "$bin")
    name=${name#fuzz_}
    work=$(mktemp -d)
    seeds=fuzz/corpus/$name
    echo "-- fuzz_$name: $runs runs"
    log=$(mktemp)
    status=0
    "$bin" -runs="$runs" -max_len=8192 -artifact_prefix="$work/" -dict=fuzz/http.dict -print_final_stats=1 "$work" \
        $( [ -d "$seeds" ] && echo "$seeds" ) >"$log" 2>&1 || status=$?
    grep -E 'stat::number_of_executed_units|ERROR|SUMMARY' "$log" || true
    [ "$status" = 0 ] || { tail -n 40 "$log"; cp "$work"/crash-* "$work"/leak-* "$work"/timeout-* . 2>/dev/null || true; }
    rm -rf "$work" "$log"
    [ "$status" = 0 ] || { echo "fuzz_$name failed"; exit 1; }
done
