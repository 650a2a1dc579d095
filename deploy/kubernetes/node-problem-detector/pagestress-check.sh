#!/bin/bash
# A node-problem-detector custom plugin: runs a short pagestress profile on this node under a
# time limit and reports, by the plugin contract, whether it found bad memory: one line of at
# most 80 characters on standard output and the status
#   0  pagestress: PASS <profile> in <s>s                         the run passed
#   1  pagestress: FAIL <profile> (exit <n>): <first error>       a checker found bad memory
#   2  pagestress: ERROR|INTERRUPTED|UNKNOWN <profile> ...        nothing is known of the memory:
#      the run failed otherwise, was stopped at the time limit, left no summary, or the tool or
#      the profile is missing
#   2  pagestress: NOT YET CHECKED <profile>; first run after <time>
#      (with --state) no run has finished on this node yet
# The verdict is the one of the run summary (--summary), not the exit status alone.
#
#   pagestress-check.sh [--profile FILE] [--tool PATH] [--timeout S] [--keep DIR]
#                       [--state DIR [--every S] [--spread S]] [-- ARGS]
#
#   --profile FILE   the profile (PAGESTRESS_NPD_PROFILE; default the quick gate where the Debian
#                    package or the container image put it: examples/quick-gate.txt in
#                    /usr/share/doc/pagestress or /usr/local/share/doc/pagestress)
#   --tool PATH      the pagestress binary (PAGESTRESS_NPD_TOOL; default pagestress)
#   --timeout S      seconds before the run gets SIGTERM (PAGESTRESS_NPD_TIMEOUT; default 50;
#                    SIGKILL 5 s later): keep it below the rule's timeout so that the plugin
#                    answers before node-problem-detector kills it
#   --keep DIR       keep each run's summary, output and logs in DIR/<time>/ (PAGESTRESS_NPD_KEEP)
#   --state DIR      a directory that outlives node-problem-detector (PAGESTRESS_NPD_STATE), where
#                    the last result is kept: a run starts only when that result is older than
#                    --every seconds (PAGESTRESS_NPD_EVERY; default 3600); until then the plugin
#                    answers the kept result again at once, so a restart of node-problem-detector
#                    (its DaemonSet on every node at once) starts no run. Before the node's first
#                    run has finished it answers NOT YET CHECKED; that first run starts at a random
#                    moment within --spread seconds (PAGESTRESS_NPD_SPREAD; default --every) of
#                    the first call, at the first call after it. Without --state every call runs.
#   -- ARGS          options for pagestress itself, for example -- -L
#
# The run's files (summary, output, logs) go into a directory made in the first of $TMPDIR, /tmp
# and /dev/shm that can be written, and removed: a pod with a read-only root file system and no
# writable /tmp still has /dev/shm, a memory file system.

set -uo pipefail
export LC_ALL=C  # the line's limit is in bytes, as node-problem-detector cuts it

profile=${PAGESTRESS_NPD_PROFILE:-}
if [ -z "$profile" ]; then
    for docs in /usr/share/doc/pagestress /usr/local/share/doc/pagestress; do
        profile=$docs/examples/quick-gate.txt
        [ -r "$profile" ] && break
    done
fi
tool=${PAGESTRESS_NPD_TOOL:-pagestress}
limit=${PAGESTRESS_NPD_TIMEOUT:-50}
keep=${PAGESTRESS_NPD_KEEP:-}
state=${PAGESTRESS_NPD_STATE:-}
every=${PAGESTRESS_NPD_EVERY:-3600}
spread=${PAGESTRESS_NPD_SPREAD:-}
tool_args=()

OK=0
PROBLEM=1
UNKNOWN=2

say() {  # status, text: the one line, cut to 80 bytes
    local line="pagestress: $2"
    printf '%s\n' "${line:0:80}"
    exit "$1"
}

# A file of the state directory, written whole under a temporary name and renamed.
put_state() {  # name, text
    local tmp
    tmp=$(mktemp "$state/.$1.XXXXXX") && printf '%s\n' "$2" >"$tmp" && mv -f "$tmp" "$state/$1" ||
        { rm -f "$tmp"; echo "cannot write $state/$1" >&2; }
}

# The answer of a run: kept in the state directory (when there is one) as the node's last
# result, then said.
result() {  # status, text
    if [ -n "$state" ]; then
        local line="pagestress: $2"
        put_state last "$(date +%s) $1
${line:0:80}"
        rm -f "$state/first-run"
    fi
    say "$@"
}

while (($#)); do
    case $1 in
    --profile | --tool | --timeout | --keep | --state | --every | --spread)
        (($# >= 2)) || say $UNKNOWN "UNKNOWN $1 needs a value"
        case $1 in
        --profile) profile=$2 ;;
        --tool) tool=$2 ;;
        --timeout) limit=$2 ;;
        --keep) keep=$2 ;;
        --state) state=$2 ;;
        --every) every=$2 ;;
        --spread) spread=$2 ;;
        esac
        shift 2
        ;;
    --) shift; tool_args=("$@"); break ;;
    *) say $UNKNOWN "UNKNOWN unknown option $1" ;;
    esac
done

name=$(basename "$profile")
case $limit in '' | *[!0-9]* | 0) say $UNKNOWN "UNKNOWN --timeout must be whole seconds" ;; esac
spread=${spread:-$every}
case $every$spread in *[!0-9]*) say $UNKNOWN "UNKNOWN --every and --spread must be whole seconds" ;; esac

if [ -n "$state" ]; then
    mkdir -p "$state" 2>/dev/null && [ -w "$state" ] ||
        say $UNKNOWN "UNKNOWN $name: cannot write the state directory $state"
    now=$(date +%s)
    when="" code="" line=""
    if [ -r "$state/last" ]; then
        { read -r when code && IFS= read -r line; } <"$state/last"
    fi
    case $when$code in
    '' | *[!0-9]*) ;;
    *)
        # The last result is still fresh: said again, no run (a clock set back counts as old).
        age=$((now - when))
        if ((age >= 0 && age < every)) && [ -n "$line" ]; then
            printf '%s\n' "$line"
            exit "$code"
        fi
        ;;
    esac
    if [ -z "$line" ]; then
        # No run has finished here yet: the first waits for its moment within --spread.
        first=""
        [ -r "$state/first-run" ] && read -r first <"$state/first-run"
        case $first in
        '' | *[!0-9]*)
            first=$((now + RANDOM * spread / 32768))
            put_state first-run "$first"
            ;;
        esac
        if ((now < first)); then
            say $UNKNOWN "NOT YET CHECKED $name; first run after $(date -u -d "@$first" +%H:%M:%SZ)"
        fi
    fi
fi
command -v "$tool" >/dev/null 2>&1 || say $UNKNOWN "UNKNOWN $name: no tool $tool"
if [ ! -r "$profile" ]; then
    echo "cannot read the profile $profile" >&2  # node-problem-detector logs standard error
    say $UNKNOWN "UNKNOWN $name: cannot read the profile"
fi

work=""
for dir in ${TMPDIR:+"$TMPDIR"} /tmp /dev/shm; do
    work=$(mktemp -d "$dir/pagestress-npd.XXXXXX" 2>/dev/null) && break
    work=""
done
[ -n "$work" ] || say $UNKNOWN "UNKNOWN $name: no writable directory (TMPDIR, /tmp, /dev/shm)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/logs"

start=$SECONDS
timeout --signal=TERM --kill-after=5 "$limit" \
    "$tool" --summary "$work/summary.json" --log-dir "$work/logs" "${tool_args[@]}" "$profile" \
    >"$work/output.txt" 2>&1 </dev/null
status=$?
took=$((SECONDS - start))

if [ -n "$keep" ]; then
    dest=$keep/$(date -u +%Y%m%dT%H%M%SZ)
    mkdir -p "$dest" && cp -r "$work"/. "$dest"/ || echo "could not keep the run in $dest" >&2
fi

# The run's verdict: the top-level member of the summary, which the tool writes with an indent
# of two spaces (the children's verdicts are indented deeper).
verdict=""
if [ -f "$work/summary.json" ]; then
    verdict=$(sed -n 's/^  "verdict": "\([a-z]*\)",\{0,1\}$/\1/p' "$work/summary.json" | head -n 1)
fi
first=$(grep -m1 -o 'Error:.*' "$work/output.txt" | sed 's/^Error: //')
[ -n "$first" ] || first=$(tail -n 1 "$work/output.txt")
[ -n "$first" ] || first="no output"

case $verdict in
pass) result $OK "PASS $name in ${took}s" ;;
fail) result $PROBLEM "FAIL $name (exit $status): $first" ;;
interrupted)
    if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then  # timeout's statuses
        result $UNKNOWN "INTERRUPTED $name: stopped after the time limit of ${limit}s"
    fi
    result $UNKNOWN "INTERRUPTED $name (exit $status): $first"
    ;;
error) result $UNKNOWN "ERROR $name (exit $status): $first" ;;
*) result $UNKNOWN "UNKNOWN $name (exit $status): no summary; $first" ;;
esac
