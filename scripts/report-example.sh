#!/usr/bin/env bash
# Makes the README's example report: builds pagestress, runs the quick-gate profile
# with the rate, time and info logs, its run summary and its logs in a scratch
# directory (--summary, --log-dir), and runs pagestress-report on that summary into
# docs/report-example/. The tool and the profile are given by name from the scratch
# directory, so the page shows no path of this machine but the scratch directory's.
# Needs root, like the tool; /proc/sys/vm/max_map_count is put back.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target pagestress >/dev/null

work=$(mktemp -d /tmp/pagestress-report-example-XXXXXX)
map_count=$(cat /proc/sys/vm/max_map_count)
cleanup() {
    echo "$map_count" >/proc/sys/vm/max_map_count 2>/dev/null || true
    rm -rf -- "$work"
}
trap cleanup EXIT

top=$PWD
mkdir "$work/bin" "$work/logs"
ln -s "$top/build/pagestress" "$work/bin/pagestress"
cp examples/quick-gate.txt "$work/"
options=(-r -t 1 -x 1 --log-dir logs --summary logs/run.json)
status=0
(cd "$work" && PATH="$work/bin:$PATH" pagestress "${options[@]}" quick-gate.txt) >"$work/run.out" || status=$?
echo "pagestress ${options[*]} quick-gate.txt exited with $status; $(wc -l <"$work/run.out") lines of output"
rm -rf docs/report-example
(cd "$work" && /usr/bin/python3 "$top/report/pagestress-report" -o "$top/docs/report-example" logs/run.json)
