#!/usr/bin/env bash
# Makes the README's example report: builds pagestress, runs the quick-gate profile
# with the rate, time and info logs, and runs pagestress-report on those logs into
# docs/report-example/. When the tool has --summary (and --log-dir), the run writes a
# summary and the report is made from it; otherwise from the logs alone. Needs root,
# like the tool; /proc/sys/vm/max_map_count is put back.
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

top=$PWD
mkdir "$work/logs"
help=$(build/pagestress --help 2>&1 || true)
options=(-r -t 1 -x 1)
input=logs
if grep -q -- '--summary' <<<"$help"; then
    options+=(--summary "$work/logs/run.json")
    input=logs/run.json
fi
if grep -q -- '--log-dir' <<<"$help"; then
    options+=(--log-dir "$work/logs")
fi
status=0
(cd "$work" && "$top/build/pagestress" "${options[@]}" "$top/examples/quick-gate.txt") \
    >"$work/run.out" || status=$?
mapfile -t made < <(sed -n 's/^File: //p' "$work/run.out")
for f in "${made[@]}"; do
    [ "$(dirname -- "$f")" = "$work/logs" ] || cp -- "$f" "$work/logs/"
done
echo "pagestress ${options[*]} exited with $status; $(wc -l <"$work/run.out") lines of output"
rm -rf docs/report-example
(cd "$work" && /usr/bin/python3 "$top/report/pagestress-report" -o "$top/docs/report-example" "$input")
