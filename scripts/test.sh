#!/usr/bin/env bash
# Builds and runs the whole test suite: the plain build (unit, end-to-end and long
# tests), the same suite under AddressSanitizer with UndefinedBehaviorSanitizer, and
# the unit tests of the threaded subsystems under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)
status=0
run_suite() {  # build-dir, ctest arguments...
    local dir=$1; shift
    echo "=== ctest in $dir"
    (cd "$dir" && ctest --output-on-failure -j"$jobs" "$@") || status=1
}
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
run_suite build

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPAGESTRESS_SANITIZE=address >/dev/null
cmake --build build-asan -j"$jobs"
run_suite build-asan

cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPAGESTRESS_SANITIZE=thread >/dev/null
cmake --build build-tsan -j"$jobs"
run_suite build-tsan
exit $status
