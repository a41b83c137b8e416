#!/usr/bin/env bash
# Long fuzzing run: every target in parallel for a fixed number of runs
# (default 10 million each) or until the time limit (default 30 min), with a
# persistent corpus under build-fuzz/corpus-long. Prints each target's stats.
# Usage: fuzz/run_long.sh [runs] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10000000}
secs=${2:-1800}
dir=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEL_FUZZ=ON \
    -DTARVEL_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)"
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
pids=()
for bin in "$dir"/fuzz/fuzz_*; do
    name=$(basename "$bin")
    name=${name#fuzz_}
    corpus=$dir/corpus-long/$name
    mkdir -p "$corpus"
    [ -d fuzz/corpus/$name ] && cp -n fuzz/corpus/$name/* "$corpus"/ 2>/dev/null || true
    "$bin" -runs="$runs" -max_total_time="$secs" -max_len=8192 -dict=fuzz/http.dict \
        -artifact_prefix="$dir/" -print_final_stats=1 "$corpus" >"$dir/long-$name.log" 2>&1 &
    pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
for log in "$dir"/long-*.log; do
    echo "== $(basename "$log" .log)"
    grep -E 'stat::number_of_executed_units|stat::average_exec_per_sec|stat::new_units_added|cov:|ERROR|SUMMARY' "$log" | tail -n 6
done
exit $status
