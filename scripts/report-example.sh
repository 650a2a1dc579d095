#!/usr/bin/env bash
# Makes the README's example report: builds pagestress, runs the quick-gate profile
# with the rate, time and info logs, and runs pagestress-report on those logs into
# docs/report-example/. Needs root, like the tool; /proc/sys/vm/max_map_count is
# put back. Extra arguments go to pagestress before the script (for example
# --summary run.json once a run writes one).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target pagestress >/dev/null

work=$(mktemp -d /tmp/pagestress-report-example-XXXXXX)
map_count=$(cat /proc/sys/vm/max_map_count)
made=()
cleanup() {
    echo "$map_count" >/proc/sys/vm/max_map_count 2>/dev/null || true
    for f in "${made[@]}"; do rm -f -- "$f"; done
    rm -rf -- "$work"
}
trap cleanup EXIT

status=0
top=$PWD
(cd "$work" && "$top/build/pagestress" -r -t 1 -x 1 "$@" "$top/examples/quick-gate.txt") \
    >"$work/run.out" || status=$?
mapfile -t made < <(sed -n 's/^File: //p' "$work/run.out")
mkdir "$work/logs"
cp -- "${made[@]}" "$work/logs/"
echo "pagestress exited with $status; $(wc -l <"$work/run.out") lines of output"
rm -rf docs/report-example
(cd "$work" && /usr/bin/python3 "$top/report/pagestress-report" -o "$top/docs/report-example" logs)
