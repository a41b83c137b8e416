#!/usr/bin/env bash
# Builds and runs every test: a normal build, an ASan+UBSan build, and the
# concurrency tests under TSan; then a short smoke run of each fuzz target.
# Installs the missing packages first (scripts/deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

build() {
    local dir=$1
    shift
    cmake -S . -B "$dir" "$@" >/dev/null
    cmake --build "$dir" -j"$jobs"
}

echo "== normal build"
build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd build && ctest --output-on-failure -j"$jobs")

echo "== ASan+UBSan build"
build build-asan -DCMAKE_BUILD_TYPE=Debug -DTARVEL_SANITIZE=address
(cd build-asan && ctest --output-on-failure -j"$jobs")

echo "== TSan build (concurrency tests, and the programs end to end)"
build build-tsan -DCMAKE_BUILD_TYPE=Debug -DTARVEL_SANITIZE=thread
# TSan needs a mapping layout that high-entropy ASLR can break; run without
# address randomisation where setarch allows it.
tsan_run=""
if setarch "$(uname -m)" -R true 2>/dev/null; then tsan_run="setarch $(uname -m) -R"; fi
(cd build-tsan && $tsan_run ctest --output-on-failure -j"$jobs" -L "concurrency|e2e")

if [ -x fuzz/run_smoke.sh ] && command -v clang++ >/dev/null; then
    echo "== fuzz smoke runs"
    fuzz/run_smoke.sh
fi
echo "all tests passed"
