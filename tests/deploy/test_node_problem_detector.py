"""The node-problem-detector plugin of deploy/kubernetes/node-problem-detector/, run for real.

The plugin runs the built tool: a passing profile, a run in which the test flips a bit of a
child's pool (a checker finds bad memory), runs that end in error or at the time limit, and a
missing tool; each gives the status and the one line of the plugin contract. The monitor's
JSON is checked against the keys node-problem-detector reads.

The runs start the tool, so ctest holds the machine lock for this file.
"""

from __future__ import annotations

import glob
import json
import os
import re
import signal
import struct
import subprocess
import time

import pytest

SOURCE = os.environ.get("PAGESTRESS_SOURCE_DIR",
                        os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BIN = os.environ.get("PAGESTRESS", os.path.join(SOURCE, "build", "pagestress"))
NPD = os.path.join(SOURCE, "deploy", "kubernetes", "node-problem-detector")
PLUGIN = os.path.join(NPD, "pagestress-check.sh")
MONITOR = os.path.join(NPD, "pagestress-monitor.json")
MAP_COUNT = "/proc/sys/vm/max_map_count"

# The plugin contract: 0 OK, 1 a problem, anything else unknown; one line of at most 80 bytes.
OK, PROBLEM = 0, 1
MAX_LINE = 80

PROFILES = {
    "pass.txt": "MEMSIZE 4096\nTHREAD 2\nWRITEINCR 4096\nVERIFYINCR 4096\n",
    # The test flips a bit of page 37 while the child waits between its write and its check.
    "flip.txt": "MEMSIZE 4096\nWRITEINCR 4096\nWAIT 3\nVERIFYINCR 4096\n",
    # The same, and the parent waits on after its child found the bad page: the time limit
    # ends the run, which found bad memory all the same.
    "flip-wait.txt": "MEMSIZE 4096\nWRITEINCR 4096\nWAIT 3\nVERIFYINCR 4096\nWAIT 60\n",
    "error.txt": "MEMSIZE -1\n",
    "wait.txt": "WAIT 30\n",
}
PAGE = 4096
FLIP_PAGE = 37


def read(path) -> str:
    with open(path, encoding="utf-8") as handle:
        return handle.read()


@pytest.fixture
def profiles(tmp_path):
    folder = tmp_path / "profiles"
    folder.mkdir()
    for name, text in PROFILES.items():
        (folder / name).write_text(text)
    return folder


@pytest.fixture(autouse=True)
def map_count_restored():
    """The tool may raise the map-count limit for its pools; the machine gets its own back."""
    before = read(MAP_COUNT)
    yield
    if read(MAP_COUNT) != before:
        with open(MAP_COUNT, "w", encoding="utf-8") as handle:
            handle.write(before)


def start_plugin(args, tmp_path) -> subprocess.Popen:
    """The plugin as node-problem-detector starts it (a process group of its own), with its
    work directory under tmp_path."""
    env = dict(os.environ, TMPDIR=str(tmp_path))
    return subprocess.Popen([PLUGIN, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                            stdin=subprocess.DEVNULL, start_new_session=True)


def finish(proc: subprocess.Popen, timeout: float = 120) -> tuple[int, str, str]:
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        pytest.fail(f"the plugin ran past {timeout} s: {out}{err}")
    return proc.returncode, out, err


def incr_page_address(pid: int, index: int) -> int:
    """The address of the child's page whose words, all but the last, hold index, as WRITEINCR
    leaves them; searched in its private writable mappings."""
    want = struct.pack("<I", index) * (PAGE // 4 - 1)
    with open(f"/proc/{pid}/maps", encoding="utf-8") as maps, open(f"/proc/{pid}/mem", "rb") as mem:
        for line in maps:
            fields = line.split()
            start, end = (int(x, 16) for x in fields[0].split("-"))
            if fields[1] != "rw-p" or end - start > 64 << 20:
                continue
            mem.seek(start)
            try:
                data = mem.read(end - start)
            except OSError:
                continue
            for offset in range(0, len(data), PAGE):
                if data[offset:offset + PAGE - 4] == want:
                    return start + offset
    return 0


def flip_bit_of_child(tmp_path, deadline: float) -> int:
    """Waits for the child (the process that grows a pool) to write its pool, then flips the
    lowest bit of the first word of its page FLIP_PAGE; returns the child's pid."""
    pid = 0
    while time.monotonic() < deadline:
        outputs = glob.glob(str(tmp_path / "pagestress-npd.*" / "output.txt"))
        text = read(outputs[0]) if outputs else ""
        grown = re.search(r"^Info: (\d+): MemSize increase ", text, re.M)
        if grown and re.search(rf"^Info: {grown.group(1)}: Joined thread #0 from WRITE$", text, re.M):
            pid = int(grown.group(1))
            break
        time.sleep(0.05)
    assert pid, "the child did not write its pool in time"
    address = incr_page_address(pid, FLIP_PAGE)
    assert address, f"page {FLIP_PAGE} not found in the memory of {pid}"
    with open(f"/proc/{pid}/mem", "r+b", buffering=0) as mem:
        mem.seek(address)
        word = mem.read(1)
        mem.seek(address)
        mem.write(bytes([word[0] ^ 0x01]))
    return pid


RUN_CASES = [
    # name, profile, extra plugin options, status, line (pattern)
    ("pass", "pass.txt", [], OK, r"pagestress: PASS pass\.txt in \d+s"),
    ("bad memory", "flip.txt", [], PROBLEM,
     rf"pagestress: FAIL flip\.txt \(exit 247\): VerifyIncremental at page {FLIP_PAGE}"),
    ("bad memory, then the time limit", "flip-wait.txt", ["--timeout", "10"], PROBLEM,
     rf"pagestress: FAIL flip-wait\.txt \(exit 124\): VerifyIncremental at page {FLIP_PAGE}"),
    ("run ends in error", "error.txt", [], 2, r"pagestress: ERROR error\.txt \(exit 254\): \d+: MemSize invalid.*"),
    ("time limit", "wait.txt", ["--timeout", "2"], 2,
     r"pagestress: INTERRUPTED wait\.txt: stopped after the time limit of 2s"),
    ("missing tool", "pass.txt", ["--tool", "/nonexistent/pagestress"], 2,
     r"pagestress: UNKNOWN pass\.txt: no tool /nonexistent/pagestress"),
    ("missing profile", "none.txt", [], 2, r"pagestress: UNKNOWN none\.txt: cannot read the profile"),
]


@pytest.mark.parametrize("name,profile,options,status,line", RUN_CASES, ids=[c[0] for c in RUN_CASES])
def test_plugin_reports_the_run_by_the_contract(tmp_path, profiles, name, profile, options, status, line):
    assert os.access(BIN, os.X_OK), f"no pagestress binary at {BIN}"
    keep = tmp_path / "kept"
    proc = start_plugin(["--tool", BIN, "--profile", str(profiles / profile), "--keep", str(keep), *options],
                        tmp_path)
    if profile.startswith("flip"):
        try:
            flip_bit_of_child(tmp_path, time.monotonic() + 30)
        except BaseException:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
            raise
    code, out, err = finish(proc)
    assert code == status, (out, err)
    lines = out.splitlines()
    assert len(lines) == 1 and len(lines[0].encode()) <= MAX_LINE, out
    assert re.fullmatch(line, lines[0]), lines[0]
    # The work directory is gone; a run that started left its files in the kept copy.
    assert glob.glob(str(tmp_path / "pagestress-npd.*")) == []
    kept = sorted(keep.iterdir()) if keep.exists() else []
    if status in (OK, PROBLEM) or name in ("run ends in error", "time limit"):
        assert len(kept) == 1, kept
        summary = json.loads(read(kept[0] / "summary.json"))
        assert summary["verdict"] == {"pass": "pass", "bad memory": "fail", "bad memory, then the time limit": "fail",
                                      "run ends in error": "error", "time limit": "interrupted"}[name]
        assert summary["interrupted"] == (name in ("bad memory, then the time limit", "time limit"))
        if name.startswith("bad memory"):
            (record,) = summary["children"][0]["commands"][-1]["errors"]
            assert (record["page"], record["xor"]) == (FLIP_PAGE, "0x00000001"), record
    else:
        assert kept == []


def plugin_once(args, tmp_path) -> tuple[int, str]:
    code, out, err = finish(start_plugin(args, tmp_path))
    lines = out.splitlines()
    assert len(lines) == 1 and len(lines[0].encode()) <= MAX_LINE, (out, err)
    return code, lines[0]


def kept_runs(keep) -> list:
    return sorted(keep.iterdir()) if keep.exists() else []


def test_with_a_state_directory_the_first_run_waits_for_its_moment_and_is_not_yet_checked(tmp_path, profiles):
    """Before a run has finished the node is not yet checked; the first run's moment is drawn
    once within --spread and kept, so calls before it run nothing."""
    state, keep = tmp_path / "state", tmp_path / "kept"
    args = ["--tool", BIN, "--profile", str(profiles / "pass.txt"), "--keep", str(keep), "--state", str(state),
            "--spread", "86400"]
    answers = [plugin_once(args, tmp_path) for _ in range(2)]
    assert answers[0] == answers[1], answers
    code, line = answers[0]
    assert code == 2 and re.fullmatch(r"pagestress: NOT YET CHECKED pass\.txt; first run after \d\d:\d\d:\d\dZ",
                                      line), line
    first = int(read(state / "first-run"))
    assert time.time() - 1 <= first <= time.time() + 86400
    assert kept_runs(keep) == [] and not (state / "last").exists()


def test_with_a_state_directory_a_fresh_result_is_said_again_without_a_run(tmp_path, profiles):
    state, keep = tmp_path / "state", tmp_path / "kept"
    args = ["--tool", BIN, "--profile", str(profiles / "pass.txt"), "--keep", str(keep), "--state", str(state),
            "--spread", "0", "--every", "3600"]
    code, line = plugin_once(args, tmp_path)
    assert code == OK and re.fullmatch(r"pagestress: PASS pass\.txt in \d+s", line), line
    assert len(kept_runs(keep)) == 1 and not (state / "first-run").exists()
    stamp, status = read(state / "last").splitlines()[0].split()
    assert status == "0" and abs(int(stamp) - time.time()) < 60

    # Within the interval: the same answer at once, also with the tool gone (no run).
    again = args + ["--tool", "/nonexistent/pagestress"]
    assert plugin_once(again, tmp_path) == (code, line)
    # A kept failure is said again with its status: the condition stays set.
    (state / "last").write_text(f"{int(time.time())} 1\npagestress: FAIL pass.txt (exit 247): page 37\n")
    assert plugin_once(again, tmp_path) == (PROBLEM, "pagestress: FAIL pass.txt (exit 247): page 37")
    assert len(kept_runs(keep)) == 1

    # Older than the interval (or from a clock set back since): a new run.
    for stamp in (int(time.time()) - 3601, int(time.time()) + 3600):
        (state / "last").write_text(f"{stamp} 1\npagestress: FAIL pass.txt (exit 247): page 37\n")
        code, line = plugin_once(args, tmp_path)
        assert code == OK and line.startswith("pagestress: PASS pass.txt"), line
    assert len(kept_runs(keep)) == 3


@pytest.mark.parametrize("option,value,line", [
    ("--state", "{file}/state", r"pagestress: UNKNOWN pass\.txt: cannot write the state directory .*"),
    ("--every", "1h", r"pagestress: UNKNOWN --every and --spread must be whole seconds"),
    ("--spread", "-5", r"pagestress: UNKNOWN --every and --spread must be whole seconds"),
])
def test_a_state_option_that_cannot_be_used_runs_nothing(tmp_path, profiles, option, value, line):
    (tmp_path / "file").write_text("")
    keep = tmp_path / "kept"
    args = ["--tool", BIN, "--profile", str(profiles / "pass.txt"), "--keep", str(keep), "--spread", "0",
            option, value.format(file=tmp_path / "file")]
    if option != "--state":
        args += ["--state", str(tmp_path / "state")]
    code, said = plugin_once(args, tmp_path)
    assert code == 2 and re.fullmatch(line, said), said
    assert kept_runs(keep) == []


def test_monitor_config_holds_what_node_problem_detector_reads():
    with open(MONITOR, encoding="utf-8") as handle:
        config = json.load(handle)
    assert set(config) <= {"plugin", "pluginConfig", "source", "metricsReporting", "conditions", "rules"}
    assert config["plugin"] == "custom"
    assert config["source"]

    def seconds(duration: str) -> float:
        """A Go duration such as 1m30s, in seconds."""
        assert re.fullmatch(r"(\d+(\.\d+)?(ns|us|ms|s|m|h))+", duration), duration
        units = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1, "m": 60, "h": 3600}
        return sum(float(n) * units[u] for n, _, u in re.findall(r"(\d+(\.\d+)?)(ns|us|ms|s|m|h)", duration))

    plugin = config["pluginConfig"]
    assert set(plugin) <= {"invoke_interval", "timeout", "max_output_length", "concurrency",
                           "enable_message_change_based_condition_update", "skip_initial_status"}
    timeout = seconds(plugin["timeout"])
    assert seconds(plugin["invoke_interval"]) > timeout
    assert plugin["max_output_length"] == MAX_LINE
    conditions = {c["type"]: c for c in config["conditions"]}
    assert set(conditions) == {"MemoryBad"}
    assert all(set(c) == {"type", "reason", "message"} and c["reason"] for c in config["conditions"])

    (rule,) = config["rules"]
    assert set(rule) <= {"type", "condition", "reason", "path", "args", "timeout", "invoke_interval"}
    assert rule["type"] == "permanent" and rule["condition"] in conditions and rule["reason"]
    # The rule runs this plugin, where the README says to put it.
    assert os.path.basename(rule["path"]) == os.path.basename(PLUGIN) and os.path.isabs(rule["path"])
    rule_timeout = seconds(rule.get("timeout", plugin["timeout"]))
    assert rule_timeout <= timeout
    # The plugin stops the run (SIGTERM after --timeout, SIGKILL 5 s later) before
    # node-problem-detector gives up on it, so it always answers.
    args = rule.get("args", [])
    run_limit = int(args[args.index("--timeout") + 1]) if "--timeout" in args else 50
    assert run_limit + 5 < rule_timeout
    # The node keeps its last result, so a restart of node-problem-detector starts no run on
    # every node at once, and it is called more often than it runs (the first runs spread);
    # no condition is reported before the first call has answered.
    assert os.path.isabs(args[args.index("--state") + 1])
    assert int(args[args.index("--every") + 1]) >= 4 * seconds(plugin["invoke_interval"])
    assert plugin["skip_initial_status"] is True
