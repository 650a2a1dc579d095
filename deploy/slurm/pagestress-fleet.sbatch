#!/bin/bash
# Runs one pagestress profile once on every node of the allocation (one task per whole node),
# collects every node's run summary into one table, optionally drains the nodes that failed,
# and ends with status 1 when any node did not pass.
#
#   sbatch --nodes=N [sbatch options] pagestress-fleet.sbatch [options] [-- pagestress options]
#
# Options (each also read from the environment variable named beside it):
#   --profile FILE     the script to run (PAGESTRESS_PROFILE; default examples/quick-gate.txt,
#                      relative to the directory sbatch was called from)
#   --results DIR      results directory (PAGESTRESS_RESULTS; default
#                      pagestress-results/<job id> in the directory sbatch was called from)
#   --run-time SECONDS the run time handed to pagestress (PAGESTRESS_RUN_TIME; default one pass)
#   --seed N           pagestress --seed N on every node (PAGESTRESS_SEED)
#   --tool PATH        the pagestress binary on the nodes (PAGESTRESS_TOOL; default pagestress)
#   --report CMD       the collector command (PAGESTRESS_REPORT; default pagestress-report);
#                      it is called as CMD --fleet DIR --json DIR/fleet.json
#   --local-dir DIR    write on each node into this node-local directory and gather the files
#                      into the results directory afterwards (PAGESTRESS_LOCAL_DIR; default:
#                      none, the results directory is on a file system every node shares)
#   --drain            drain every node whose run found bad memory (verdict fail), with a
#                      reason naming pagestress and the node's first error (PAGESTRESS_DRAIN=1;
#                      default off; needs the right to run scontrol update)
#   --                 everything after it goes to pagestress before the profile (for
#                      example -L --hugefs-dir /dev/hugepages, or -r -t 1)
#
# What lands in the results directory:
#   nodes.txt            the allocation's nodes, one a line (the collector's expected list)
#   job.txt              job id, profile, run time and command of this job
#   profile.txt          the profile as run
#   <node>/summary.json  the node's run summary
#   <node>/output.txt    the node's standard output and error of pagestress
#   <node>/exit_status   pagestress's exit status on that node
#   <node>/logs/         the info, rate and time logs (pagestress --log-dir)
#   fleet.txt            the collector's table
#   fleet.json           the collector's JSON document (same rows)
#   drained.txt          the nodes drained and why (with --drain)
#
#SBATCH --job-name=pagestress
#SBATCH --exclusive
#SBATCH --ntasks-per-node=1
#SBATCH --mem=0

set -uo pipefail

me=pagestress-fleet
die() {
    echo "$me: $*" >&2
    exit 2
}

profile=${PAGESTRESS_PROFILE:-examples/quick-gate.txt}
results=${PAGESTRESS_RESULTS:-}
run_time=${PAGESTRESS_RUN_TIME:-}
seed=${PAGESTRESS_SEED:-}
tool=${PAGESTRESS_TOOL:-pagestress}
report=${PAGESTRESS_REPORT:-pagestress-report}
local_dir=${PAGESTRESS_LOCAL_DIR:-}
drain=${PAGESTRESS_DRAIN:-0}
tool_args=()
while (($#)); do
    case $1 in
    --profile | --results | --run-time | --seed | --tool | --report | --local-dir)
        (($# >= 2)) || die "$1 needs a value"
        case $1 in
        --profile) profile=$2 ;;
        --results) results=$2 ;;
        --run-time) run_time=$2 ;;
        --seed) seed=$2 ;;
        --tool) tool=$2 ;;
        --report) report=$2 ;;
        --local-dir) local_dir=$2 ;;
        esac
        shift 2
        ;;
    --drain) drain=1; shift ;;
    --) shift; tool_args=("$@"); break ;;
    *) die "unknown option '$1' (pagestress options go after --)" ;;
    esac
done

[ -n "${SLURM_JOB_ID:-}" ] || die "not inside a Slurm job: submit this script with sbatch"
submit_dir=${SLURM_SUBMIT_DIR:-$PWD}
case $profile in /*) ;; *) profile=$submit_dir/$profile ;; esac
[ -r "$profile" ] || die "cannot read the profile $profile"
[ -n "$results" ] || results=$submit_dir/pagestress-results/$SLURM_JOB_ID
case $results in /*) ;; *) results=$submit_dir/$results ;; esac
case $run_time in '' | [0-9]*) ;; *) die "--run-time must be a number of seconds" ;; esac
case $seed in '' | [0-9]*) ;; *) die "--seed must be a number" ;; esac
mkdir -p "$results" || die "cannot make the results directory $results"

scontrol show hostnames "$SLURM_JOB_NODELIST" >"$results/nodes.txt" || die "cannot list the allocation's nodes"
cp "$profile" "$results/profile.txt" || die "cannot copy the profile into $results"
{
    echo "job $SLURM_JOB_ID on $(wc -l <"$results/nodes.txt") nodes: $SLURM_JOB_NODELIST"
    echo "profile $profile"
    echo "run time ${run_time:-one pass}"
    echo "command" "$tool" ${seed:+--seed "$seed"} "${tool_args[@]}" "<profile>" ${run_time:+"$run_time"}
} >"$results/job.txt"

# One node's run: runs pagestress with its summary and logs in <base>/<node>/, records the exit
# status, and in gather mode prints the node's folder as a base64 tar stream on standard output.
# It is handed to srun as text, so nothing but the tool has to be installed on the nodes.
# shellcheck disable=SC2317  # called through srun
node_step() {
    local base=$1 gather=$2 profile=$3 tool=$4 seed=$5 run_time=$6
    shift 6
    local node=${SLURMD_NODENAME:-$(hostname -s)}
    local dir=$base/$node
    # A results directory used before must not lend this run an old summary.
    rm -rf "$dir/summary.json" "$dir/output.txt" "$dir/exit_status" "$dir/logs"
    mkdir -p "$dir/logs" || return 2
    if [ "$gather" = 1 ]; then
        # The profile arrived as text: the node's own copy is the one it runs.
        printf '%s\n' "$profile" >"$dir/profile.txt"
        profile=$dir/profile.txt
    fi
    local seed_args=() run_args=() status
    [ -z "$seed" ] || seed_args=(--seed "$seed")
    [ -z "$run_time" ] || run_args=("$run_time")
    "$tool" --summary "$dir/summary.json" --log-dir "$dir/logs" "${seed_args[@]}" "$@" \
        "$profile" "${run_args[@]}" >"$dir/output.txt" 2>&1 </dev/null
    status=$?
    echo "$status" >"$dir/exit_status"
    if [ "$gather" = 1 ]; then
        tar -C "$base" -cf - "$node" | base64 -w 76
        rm -rf "$dir"
        rmdir "$base" 2>/dev/null
    fi
    return "$status"
}

gather=0
step_base=$results
step_profile=$results/profile.txt
if [ -n "$local_dir" ]; then
    gather=1
    step_base=$local_dir/pagestress-$SLURM_JOB_ID
    step_profile=$(cat "$profile")
fi

nnodes=$SLURM_JOB_NUM_NODES
srun_args=(--nodes="$nnodes" --ntasks="$nnodes" --ntasks-per-node=1 --kill-on-bad-exit=0
    --job-name=pagestress-node)
step_cmd="$(declare -f node_step); node_step \"\$@\""
step_status=0
if [ "$gather" = 1 ]; then
    # Every line of a task's stream comes back labelled with its task number; each task's
    # lines are decoded into its own tar stream. A node that dies leaves a cut stream and so
    # no summary: the collector lists it as missing.
    streams=$(mktemp -d "${TMPDIR:-/tmp}/pagestress-gather.XXXXXX") || die "no temporary directory"
    srun "${srun_args[@]}" --label bash -c "$step_cmd" node_step "$step_base" 1 "$step_profile" \
        "$tool" "$seed" "$run_time" "${tool_args[@]}" |
        awk -v dir="$streams" '{
            match($0, /^ *[0-9]+: /)
            if (RSTART != 1) next
            task = substr($0, 1, RLENGTH - 2); gsub(/ /, "", task)
            print substr($0, RLENGTH + 1) > (dir "/" task ".b64")
        }'
    step_status=${PIPESTATUS[0]}
    for stream in "$streams"/*.b64; do
        [ -e "$stream" ] || continue
        base64 -d "$stream" | tar -C "$results" -xf - ||
            echo "$me: the files of task $(basename "$stream" .b64) arrived incomplete" >&2
    done
    rm -rf "$streams"
else
    srun "${srun_args[@]}" bash -c "$step_cmd" node_step "$step_base" 0 "$step_profile" \
        "$tool" "$seed" "$run_time" "${tool_args[@]}"
    step_status=$?
fi

# The collector's status: 0 every node passed, 1 some node did not, 2 nothing to read.
read -r -a report_cmd <<<"$report"
report_args=(--fleet "$results" --json "$results/fleet.json")
[ "$drain" != 1 ] || report_args+=(--drain-list "$results/drain.tsv")
"${report_cmd[@]}" "${report_args[@]}" | tee "$results/fleet.txt"
report_status=${PIPESTATUS[0]}

if [ "$drain" = 1 ]; then
    if [ -f "$results/drain.tsv" ]; then
        # One line per failed node: the node, a tab, the reason.
        : >"$results/drained.txt"
        while IFS=$'\t' read -r node reason; do
            [ -n "$node" ] || continue
            if scontrol update nodename="$node" state=drain reason="$reason"; then
                printf 'drained %s: %s\n' "$node" "$reason" | tee -a "$results/drained.txt"
            else
                echo "$me: could not drain $node" >&2
            fi
        done <"$results/drain.tsv"
    else
        echo "$me: the collector wrote no drain list, so no node is drained" >&2
    fi
fi

if ((step_status != 0 || report_status != 0)); then
    echo "$me: not every node passed (run step status $step_status, collector status $report_status)" >&2
    exit 1
fi
exit 0
