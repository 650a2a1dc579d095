#!/bin/bash
# A node-problem-detector custom plugin: runs a short pagestress profile on this node under a
# time limit and reports, by the plugin contract, whether it found bad memory: one line of at
# most 80 characters on standard output and the status
#   0  pagestress: PASS <profile> in <s>s                         the run passed
#   1  pagestress: FAIL <profile> (exit <n>): <first error>       a checker found bad memory
#   2  pagestress: ERROR|INTERRUPTED|UNKNOWN <profile> ...        nothing is known of the memory:
#      the run failed otherwise, was stopped at the time limit, left no summary, or the tool or
#      the profile is missing
# The verdict is the one of the run summary (--summary), not the exit status alone.
#
#   pagestress-check.sh [--profile FILE] [--tool PATH] [--timeout S] [--keep DIR] [-- ARGS]
#
#   --profile FILE   the profile (PAGESTRESS_NPD_PROFILE; default the quick gate where the Debian
#                    package or the container image put it: examples/quick-gate.txt in
#                    /usr/share/doc/pagestress or /usr/local/share/doc/pagestress)
#   --tool PATH      the pagestress binary (PAGESTRESS_NPD_TOOL; default pagestress)
#   --timeout S      seconds before the run gets SIGTERM (PAGESTRESS_NPD_TIMEOUT; default 50;
#                    SIGKILL 5 s later): keep it below the rule's timeout so that the plugin
#                    answers before node-problem-detector kills it
#   --keep DIR       keep each run's summary, output and logs in DIR/<time>/ (PAGESTRESS_NPD_KEEP)
#   -- ARGS          options for pagestress itself, for example -- -L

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
tool_args=()

OK=0
PROBLEM=1
UNKNOWN=2

say() {  # status, text: the one line, cut to 80 bytes
    local line="pagestress: $2"
    printf '%s\n' "${line:0:80}"
    exit "$1"
}

while (($#)); do
    case $1 in
    --profile | --tool | --timeout | --keep)
        (($# >= 2)) || say $UNKNOWN "UNKNOWN $1 needs a value"
        case $1 in
        --profile) profile=$2 ;;
        --tool) tool=$2 ;;
        --timeout) limit=$2 ;;
        --keep) keep=$2 ;;
        esac
        shift 2
        ;;
    --) shift; tool_args=("$@"); break ;;
    *) say $UNKNOWN "UNKNOWN unknown option $1" ;;
    esac
done

name=$(basename "$profile")
case $limit in '' | *[!0-9]* | 0) say $UNKNOWN "UNKNOWN --timeout must be whole seconds" ;; esac
command -v "$tool" >/dev/null 2>&1 || say $UNKNOWN "UNKNOWN $name: no tool $tool"
if [ ! -r "$profile" ]; then
    echo "cannot read the profile $profile" >&2  # node-problem-detector logs standard error
    say $UNKNOWN "UNKNOWN $name: cannot read the profile"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/pagestress-npd.XXXXXX") || say $UNKNOWN "UNKNOWN $name: no temporary directory"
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
pass) say $OK "PASS $name in ${took}s" ;;
fail) say $PROBLEM "FAIL $name (exit $status): $first" ;;
interrupted)
    if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then  # timeout's statuses
        say $UNKNOWN "INTERRUPTED $name: stopped after the time limit of ${limit}s"
    fi
    say $UNKNOWN "INTERRUPTED $name (exit $status): $first"
    ;;
error) say $UNKNOWN "ERROR $name (exit $status): $first" ;;
*) say $UNKNOWN "UNKNOWN $name (exit $status): no summary; $first" ;;
esac
