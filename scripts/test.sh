#!/usr/bin/env bash
# Builds and runs the whole test suite: the plain build (unit, end-to-end and long
# tests), the same suite under AddressSanitizer with UndefinedBehaviorSanitizer, and
# the unit tests of the threaded subsystems under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)
status=0

# The machine-wide values the tests change and must put back. A stage that leaves them
# changed fails the run, and they are put back here so that huge pages left reserved do
# not starve the builds and tests after it.
machine_state() {
    local mount=no
    if mountpoint -q /mnt/hugefs 2>/dev/null; then mount=yes; fi
    echo "nr_hugepages=$(cat /proc/sys/vm/nr_hugepages)" \
        "max_map_count=$(cat /proc/sys/vm/max_map_count) /mnt/hugefs-mounted=$mount"
}
# The processes this suite starts, told apart from everything else on the machine (an
# operator's own burn-in keeps running): the suite runs in a cgroup of its own, which
# every process it starts inherits; where no cgroup can be made, its processes carry a
# mark in their environment.
suite_mark="pagestress-suite-$$"
suite_cgroup=""
cgroup2=$(awk '$3 == "cgroup2" { print $2; exit }' /proc/mounts)
if [ -n "$cgroup2" ] && mkdir "$cgroup2/$suite_mark" 2>/dev/null; then
    if echo $$ >"$cgroup2/$suite_mark/cgroup.procs" 2>/dev/null; then
        suite_cgroup="$cgroup2/$suite_mark"
    else
        rmdir "$cgroup2/$suite_mark" 2>/dev/null || true
    fi
fi
export PAGESTRESS_TEST_SUITE="$suite_mark"
# The ids of the runs of the tool that this suite started and that are still alive.
suite_tool_pids() {
    local pid
    for pid in $(pgrep -x pagestress || true); do
        if [ -n "$suite_cgroup" ]; then
            grep -qs "^$pid\$" $(find "$suite_cgroup" -name cgroup.procs) && echo "$pid"
        elif tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null |
            grep -qx "PAGESTRESS_TEST_SUITE=$suite_mark"; then
            echo "$pid"
        fi
    done
}
leave_suite_cgroup() {
    [ -n "$suite_cgroup" ] || return 0
    echo $$ >"$cgroup2/cgroup.procs" 2>/dev/null || true
    rmdir "$suite_cgroup" 2>/dev/null || echo "=== $suite_cgroup still holds processes; left in place"
}
trap leave_suite_cgroup EXIT

machine_found=$(machine_state)
hugepages_found=$(cat /proc/sys/vm/nr_hugepages)
mapcount_found=$(cat /proc/sys/vm/max_map_count)
hugefs_found=no
if mountpoint -q /mnt/hugefs 2>/dev/null; then hugefs_found=yes; fi
check_machine() {  # stage
    local now left
    echo "=== after $1: $(grep MemAvailable /proc/meminfo)"
    # A run of the tool left alive holds its pool (and a -L run every huge page). Only the
    # suite's own runs are looked at and ended.
    left=$(suite_tool_pids)
    if [ -n "$left" ]; then
        echo "=== $1 left runs of the tool alive; ending them:"
        ps -o pid=,args= -p "$(echo $left | tr ' ' ',')" || true
        status=1
        kill -KILL $left 2>/dev/null || true
        sleep 1
    fi
    now=$(machine_state)
    [ "$now" = "$machine_found" ] && return 0
    echo "=== $1 left the machine changed: $now (found $machine_found); putting it back"
    status=1
    if [ "$hugefs_found" = no ] && mountpoint -q /mnt/hugefs 2>/dev/null; then
        umount /mnt/hugefs || true
    fi
    echo "$hugepages_found" >/proc/sys/vm/nr_hugepages || true
    echo "$mapcount_found" >/proc/sys/vm/max_map_count || true
}

run_suite() {  # build-dir, ctest arguments...
    local dir=$1; shift
    local start=$SECONDS
    echo "=== ctest in $dir"
    (cd "$dir" && ctest --output-on-failure -j"$jobs" "$@") || status=1
    echo "=== ctest in $dir took $((SECONDS - start)) s"
    check_machine "ctest in $dir"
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
