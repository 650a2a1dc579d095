#!/bin/bash
# A node health check with pagestress, for a scheduler's health-check program (Slurm's
# HealthCheckProgram, or any node checker that reads one line and a status): runs a quick
# profile under a time limit and prints one line of verdict on standard output.
#
#   pagestress-healthcheck.sh [options] [-- pagestress options]
#
# Status 0 when the run passed, 1 otherwise (bad memory was found, the run failed or timed
# out). The verdict line:
#   pagestress: PASS <profile> in <seconds>s
#   pagestress: FAIL <profile> (exit <n>): <first Error: line>     bad memory was found
#   pagestress: ERROR <profile> (exit <n>): <first Error: line>    any other failure
# FAIL and ERROR follow the verdict of the run's summary: fail only when a check found a bad
# page or the kernel counted an uncorrected memory error; a check that could not check (a
# size beyond the pool, no memory for its buffers) exits with a checker's code as well, but
# its verdict is error. Without a summary to read, a checker's code (243 to 247, VERIFYADDR's
# 233 and MARCH's 232) is FAIL, and status 231 (a child set aside uncorrectable pages) is FAIL
# in any case.
#
# Options (each also read from the environment variable named beside it, for a scheduler that
# starts the check without arguments):
#   --profile FILE   the profile (PAGESTRESS_HC_PROFILE; default examples/quick-gate.txt of the
#                    tree this script is in)
#   --tool PATH      the pagestress binary (PAGESTRESS_HC_TOOL; default pagestress)
#   --timeout S      seconds before the run is stopped with SIGTERM (PAGESTRESS_HC_TIMEOUT;
#                    default 50; SIGKILL 5 seconds later, so the check ends within a minute)
#   --keep DIR       keep the summary, output and logs of each check in DIR/<time>/
#                    (PAGESTRESS_HC_KEEP; default: removed)
#   --drain          on FAIL, or a run stopped by the time limit, drain this node with the
#                    verdict as the reason (PAGESTRESS_HC_DRAIN=1; Slurm acts on no status of
#                    its health-check program, so a check that should take a node out of
#                    service drains it). ERROR of a run that failed without finding bad
#                    memory drains nothing: the fault is not the node's memory.

set -uo pipefail

me=pagestress-healthcheck
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
profile=${PAGESTRESS_HC_PROFILE:-$here/../../examples/quick-gate.txt}
tool=${PAGESTRESS_HC_TOOL:-pagestress}
limit=${PAGESTRESS_HC_TIMEOUT:-50}
keep=${PAGESTRESS_HC_KEEP:-}
drain=${PAGESTRESS_HC_DRAIN:-0}
tool_args=()

# The verdict line and the status; a run that found bad memory or hung drains the node when
# asked. A check that could not run (a bad option, no profile) or a run that failed without
# finding bad memory drains nothing: a mistake in the set-up must not take every node of a
# cluster out of service, and a healthy node must not be taken out for it either.
verdict() {  # status, text, "run" when the node is to be drained
    local line="pagestress: $2"
    echo "$line"
    if [ "$1" -ne 0 ] && [ "$drain" = 1 ] && [ "${3:-}" = run ]; then
        local node=${SLURMD_NODENAME:-$(hostname -s)}
        scontrol update nodename="$node" state=drain reason="${line:0:200}" >&2 ||
            echo "$me: could not drain $node" >&2
    fi
    exit "$1"
}

while (($#)); do
    case $1 in
    --profile | --tool | --timeout | --keep)
        (($# >= 2)) || verdict 1 "ERROR $me: $1 needs a value"
        case $1 in
        --profile) profile=$2 ;;
        --tool) tool=$2 ;;
        --timeout) limit=$2 ;;
        --keep) keep=$2 ;;
        esac
        shift 2
        ;;
    --drain) drain=1; shift ;;
    --) shift; tool_args=("$@"); break ;;
    *) verdict 1 "ERROR $me: unknown option '$1' (pagestress options go after --)" ;;
    esac
done

name=$(basename "$profile")
case $limit in '' | *[!0-9]*) verdict 1 "ERROR $me: --timeout must be whole seconds" ;; esac
[ -r "$profile" ] || verdict 1 "ERROR $name: cannot read the profile $profile"

work=$(mktemp -d "${TMPDIR:-/tmp}/pagestress-hc.XXXXXX") || verdict 1 "ERROR $name: no temporary directory"
trap 'rm -rf "$work"' EXIT
mkdir "$work/logs"

start=$SECONDS
timeout --signal=TERM --kill-after=5 "$limit" \
    "$tool" --summary "$work/summary.json" --log-dir "$work/logs" "${tool_args[@]}" "$profile" \
    >"$work/output.txt" 2>&1 </dev/null
status=$?
took=$((SECONDS - start))
echo "$status" >"$work/exit_status"

if [ -n "$keep" ]; then
    dest=$keep/$(date -u +%Y%m%dT%H%M%SZ)
    mkdir -p "$dest" && cp -r "$work"/. "$dest"/ || echo "$me: could not keep the files in $dest" >&2
fi

first=$(grep -m1 -o 'Error:.*' "$work/output.txt")
[ -n "$first" ] || first="no Error: line in the output"
# The run's verdict: the top-level "verdict" of the summary, which the tool writes with two
# blanks of indent (the children's are further in); empty when there is no summary.
found=$(sed -n 's/^  "verdict": "\([a-z]*\)",\{0,1\}$/\1/p' "$work/summary.json" 2>/dev/null | head -n 1)
if [ "$found" = fail ]; then
    verdict 1 "FAIL $name (exit $status): $first" run
fi
case $status in
0) verdict 0 "PASS $name in ${took}s" ;;
124 | 137) verdict 1 "ERROR $name (exit $status): stopped after the time limit of ${limit}s" run ;;
231) verdict 1 "FAIL $name (exit $status): $first" run ;;  # uncorrectable pages: bad memory
232 | 233 | 243 | 244 | 245 | 246 | 247)
    if [ -z "$found" ]; then
        verdict 1 "FAIL $name (exit $status): $first" run
    fi
    verdict 1 "ERROR $name (exit $status): $first"
    ;;
*) verdict 1 "ERROR $name (exit $status): $first" ;;
esac
