#!/usr/bin/env bash
# Builds pagestress and its benchmark in Release (build-bench), runs the benchmark and
# prints its table: the tool's operations next to bare loops of the least work each
# must do. Extra arguments go to pagestress_bench (for example --only write,touch).
# Needs root, like the tool: it writes /proc/sys/vm/max_map_count, which is put back.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
    echo "scripts/bench.sh: run as root (the tool sets /proc/sys/vm/max_map_count)" >&2
    exit 1
fi
scripts/deps.sh
# The benchmark's peer (its row says "not installed" when this fails): the tests never use it.
if ! dpkg-query -W -f='${Status}' stress-ng 2>/dev/null | grep -q "install ok installed"; then
    echo "Installing: stress-ng"
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq stress-ng; } >/dev/null ||
        echo "scripts/bench.sh: stress-ng could not be installed; its row is left out" >&2
fi
jobs=$(nproc)
log=build-bench/bench-build.log
mkdir -p build-bench
if ! { cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DPAGESTRESS_BENCH=ON \
           -DPAGESTRESS_TESTS=OFF &&
       cmake --build build-bench -j"$jobs" --target pagestress_bench; } >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "scripts/bench.sh: the build failed; the whole log is in $log" >&2
    exit 1
fi

map_count_file=/proc/sys/vm/max_map_count
map_count=$(cat "$map_count_file")
restore() { echo "$map_count" >"$map_count_file" 2>/dev/null || true; }
trap restore EXIT
commit=$(git describe --always --dirty 2>/dev/null || echo "no git")
build-bench/bench/pagestress_bench --commit "$commit" "$@"
