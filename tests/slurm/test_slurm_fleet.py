"""The Slurm glue of deploy/slurm/ on a real one-node cluster started by the test.

The batch script runs a profile on the node, the collector's table and JSON are checked, then a
profile that verifies a pattern it never wrote makes the node fail, with and without draining.
The health-check wrapper is run against the same cluster.
"""

import json
import os
import re

import jsonschema
import pytest

from slurm_cluster import Cluster

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("PAGESTRESS_SOURCE_DIR", os.path.abspath(os.path.join(HERE, "..", "..")))
BIN = os.environ.get("PAGESTRESS", os.path.join(SOURCE, "build", "pagestress"))
BATCH = os.path.join(SOURCE, "deploy", "slurm", "pagestress-fleet.sbatch")
HEALTHCHECK = os.path.join(SOURCE, "deploy", "slurm", "pagestress-healthcheck.sh")
SCHEMA = os.path.join(SOURCE, "docs", "summary.schema.json")
PROFILES = os.path.join(HERE, "profiles")
# The collector as the batch script calls it: pagestress-report --fleet, from this tree.
REPORT = os.path.join(SOURCE, "report", "pagestress-report")
REPORT_ENV = {}
MAP_COUNT = "/proc/sys/vm/max_map_count"


def read(path):
    with open(path, encoding="utf-8") as handle:
        return handle.read()


@pytest.fixture(scope="module")
def cluster():
    assert os.geteuid() == 0, "the cluster's daemons run as root"
    assert os.access(BIN, os.X_OK), f"no pagestress binary at {BIN}"
    map_count = read(MAP_COUNT)
    c = Cluster()
    try:
        c.start()
        yield c
    finally:
        c.stop()
        # The tool raises the map-count limit for its pools; the machine gets its own back.
        if read(MAP_COUNT) != map_count:
            with open(MAP_COUNT, "w") as handle:
                handle.write(map_count)
    assert not os.path.exists(c.root)


@pytest.fixture
def node_in_service(cluster):
    """The cluster, with its node put back in service after the test, also when the test
    failed before it could undrain it: the next test's job would wait for it for ever."""
    yield cluster
    if cluster.node_state() != "idle":
        cluster.resume()


def table(text):
    """The collector's table: header cells, rows of cells (first error kept whole), closing line."""
    lines = text.rstrip("\n").split("\n")
    return lines[0].split(), [line.split(None, 6) for line in lines[1:-1]], lines[-1]


FLEET_CASES = [
    # name, profile, batch options, job passes, verdict, exit status, drained
    ("pass", "pass.txt", [], True, "pass", 0, False),
    ("pass gathered from a node-local directory, seeded", "pass.txt",
     ["--local-dir", "{tmp}/node-local", "--seed", "7"], True, "pass", 0, False),
    ("fault", "fault.txt", [], False, "fail", 246, False),
    ("fault drained", "fault.txt", ["--drain"], False, "fail", 246, True),
    # A check that could not check (a size beyond the pool) found no bad memory: error, and the
    # node stays in service even with --drain.
    ("check that could not check drains nothing", "refused.txt", ["--drain"], False, "error", 246, False),
    ("tool missing on the node", "pass.txt", ["--tool", "/nonexistent/pagestress", "--drain"], False, "missing",
     127, False),
]


@pytest.mark.parametrize("name,profile,options,passes,verdict,exit_status,drained", FLEET_CASES,
                         ids=[c[0] for c in FLEET_CASES])
def test_fleet_job(node_in_service, tmp_path, name, profile, options, passes, verdict, exit_status, drained):
    cluster = node_in_service
    results = tmp_path / "results"
    options = [o.replace("{tmp}", str(tmp_path)) for o in options]
    if "--tool" not in options:
        options += ["--tool", BIN]
    if verdict == "missing":
        # A summary left by an earlier job in the same results directory must not count.
        (results / cluster.node).mkdir(parents=True)
        (results / cluster.node / "summary.json").write_text(
            read(os.path.join(SOURCE, "report", "tests", "fixtures", "fleet", "node-a", "summary.json")))
    job = cluster.submit(["--nodes=1", f"--output={tmp_path}/job.out", BATCH, "--profile",
                          os.path.join(PROFILES, profile), "--results", str(results), "--report", REPORT,
                          *options], cwd=str(tmp_path), env=REPORT_ENV)
    state, status = cluster.wait_job(job)
    job_out = read(tmp_path / "job.out")
    assert (state, status) == (("COMPLETED", 0) if passes else ("FAILED", 1)), job_out

    node = cluster.node
    assert read(results / "nodes.txt") == f"{node}\n"
    assert read(results / "profile.txt") == read(os.path.join(PROFILES, profile))
    folder = results / node
    assert int(read(folder / "exit_status")) == exit_status
    assert (folder / "output.txt").is_file()

    # The table, as printed into the job's output and kept in fleet.txt.
    text = read(results / "fleet.txt")
    assert text in job_out
    header, rows, closing = table(text)
    assert header[:3] == ["NODE", "VERDICT", "EXIT"]
    assert len(rows) == 1 and rows[0][:3] == [node, verdict, str(exit_status)]
    assert closing == f"1 node: 1 {verdict}"
    doc = json.loads(read(results / "fleet.json"))
    assert [(n["node"], n["verdict"], n["exit_status"]) for n in doc["nodes"]] == [(node, verdict, exit_status)]
    entry = doc["nodes"][0]
    assert rows[0][6] == (entry["first_error"] or "-")

    if verdict == "missing":
        assert not (folder / "summary.json").exists()
        # The shell's word on the missing tool, the last line of the node's output.
        assert entry["first_error"].startswith(f"no summary; exit {exit_status}; ")
        assert entry["first_error"].endswith("/nonexistent/pagestress: No such file or directory")
    else:
        summary = json.loads(read(folder / "summary.json"))
        jsonschema.Draft202012Validator(json.loads(read(SCHEMA))).validate(summary)
        assert (summary["verdict"], summary["exit_status"]) == (verdict, exit_status)
        assert summary["host"]["hostname"] == node
        # Where the node wrote them: in gather mode the node-local directory.
        written = tmp_path / "node-local" / f"pagestress-{job}" / node if "--local-dir" in options else folder
        assert summary["logs"]["directory"] == str(written / "logs")
        assert [c["keyword"] for c in summary["script"]["commands"]] == \
            read(os.path.join(PROFILES, profile)).split()[0::2]
        assert entry["duration_seconds"] > 0
        if "--seed" in options:
            assert summary["seed"] == 7 and [c["seed"] for c in summary["children"]] == [7]
        if verdict == "pass":
            assert entry["first_error"] is None
            # Both need the bytes that the writer and the checker of the profile recorded.
            commands = {c["keyword"]: c for c in summary["children"][0]["commands"]}
            for key, keyword in (("write_bytes_per_second", "WRITEINCR"), ("check_bytes_per_second", "VERIFYINCR")):
                assert (commands[keyword].get("pages"), commands[keyword].get("bytes")) == (1024, 4194304), \
                    commands[keyword]
                assert entry[key] is not None and entry[key] > 0, entry
        elif verdict == "error":
            assert re.search(r"VerifyFF 2048 pages|VERIFYFF 8192 returned -10", entry["first_error"]), entry
        else:
            assert re.search(r"VerifyFF page 0 |VERIFYFF 4096 returned -10", entry["first_error"]), entry

    if "--local-dir" in options:
        # Everything came back to the results directory; nothing stays on the node.
        assert os.listdir(tmp_path / "node-local") == []

    info = cluster.node_info()
    if drained:
        assert cluster.node_state() == "drained"
        reason = re.search(r"Reason=(.*?) \[", info).group(1)
        assert reason.startswith("pagestress fail (exit 246): "), info
        assert entry["first_error"] in reason
        assert read(results / "drained.txt") == f"drained {node}: {reason}\n"
        cluster.resume()  # as deploy/slurm/README.md says to undrain
    else:
        assert cluster.node_state() == "idle", info


HEALTH_CASES = [
    # name, profile, options, status, verdict line (pattern), the tool's exit status, drained
    ("pass", "pass.txt", [], 0, r"pagestress: PASS pass\.txt in \d+s", 0, False),
    ("fault", "fault.txt", [], 1, r"pagestress: FAIL fault\.txt \(exit 246\): Error: .*VerifyFF.*", 246, False),
    ("fault drained", "fault.txt", ["--drain"], 1, r"pagestress: FAIL fault\.txt \(exit 246\): Error: .*", 246,
     True),
    # A check that could not check (a size beyond the pool) exits with a checker's code but
    # found no bad memory: ERROR, and the node stays in service.
    ("check that could not check drains nothing", "refused.txt", ["--drain"], 1,
     r"pagestress: ERROR refused\.txt \(exit 246\): Error: [0-9]+: VerifyFF 2048 pages \(8192 KB\)\. Now 1024 pages",
     246, False),
    ("time limit", "wait.txt", ["--timeout", "2"], 1,
     r"pagestress: ERROR wait\.txt \(exit 124\): stopped after the time limit of 2s", 124, False),
    # The child's check found bad memory, then the time limit ended the parent's wait: the
    # summary's verdict stays fail, and the node is drained for it.
    ("bad memory, then the time limit", "fault-wait.txt", ["--timeout", "4", "--drain"], 1,
     r"pagestress: FAIL fault-wait\.txt \(exit 124\): Error: .*VerifyFF.*", 124, True),
    ("unreadable profile drains nothing", "none.txt", ["--drain"], 1,
     r"pagestress: ERROR none\.txt: cannot read the profile .*", None, False),
]


@pytest.mark.parametrize("name,profile,options,status,line,tool_status,drained", HEALTH_CASES,
                         ids=[c[0] for c in HEALTH_CASES])
def test_health_check(node_in_service, tmp_path, name, profile, options, status, line, tool_status, drained):
    cluster = node_in_service
    profiles = tmp_path / "profiles"
    profiles.mkdir()
    for given in ("pass.txt", "fault.txt", "refused.txt"):
        (profiles / given).write_text(read(os.path.join(PROFILES, given)))
    (profiles / "wait.txt").write_text("WAIT 20\n")
    (profiles / "fault-wait.txt").write_text(read(os.path.join(PROFILES, "fault.txt")) + "\nWAIT 20\n")
    keep = tmp_path / "kept"
    proc = cluster.run([HEALTHCHECK, "--profile", str(profiles / profile), "--tool", BIN, "--keep", str(keep),
                        *options], timeout=90, env={"SLURMD_NODENAME": cluster.node, "TMPDIR": str(tmp_path)})
    assert proc.returncode == status, proc
    lines = proc.stdout.splitlines()
    assert len(lines) == 1, proc.stdout
    assert re.fullmatch(line, lines[0]), lines[0]
    # The temporary work directory is gone; the kept copy holds the run.
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith("pagestress-hc.")) == []
    if tool_status is None:
        assert not keep.exists()
    else:
        (kept,) = keep.iterdir()
        assert int(read(kept / "exit_status")) == tool_status
    if drained:
        assert cluster.node_state() == "drained"
        reason = re.search(r"Reason=(.*?) \[", cluster.node_info()).group(1)
        assert reason == lines[0][:200]
        cluster.resume()
    else:
        assert cluster.node_state() == "idle"
