"""The image of deploy/container/Containerfile, run for real with podman.

The image holds the tool with every library it links, the node-problem-detector plugin, no
build tools and no apt caches; a profile runs in it with podman's default capabilities and
again with nothing but IPC_LOCK on a read-only root, leaving a valid summary with every child's
part in a results volume, the only writable path; MLOCK without IPC_LOCK fails with its one
line; `podman stop` ends a run cleanly within its grace period; the plugin runs on a read-only
root without a writable /tmp; the metrics files of two profiles in one textfile directory are
served side by side by node_exporter.
"""

from __future__ import annotations

import os
import re
import time

import pytest

from conftest import container_state, node_exporter_samples, run_container, script_keywords
from podman_env import IMAGE

HERE = os.path.dirname(os.path.abspath(__file__))
PROFILES = os.path.join(HERE, "profiles")
VERSION = os.environ.get("PAGESTRESS_VERSION")
NPD_PLUGIN = "/usr/local/lib/pagestress/node-problem-detector/pagestress-check.sh"
NPD_MONITOR = "/usr/local/lib/pagestress/node-problem-detector/pagestress-monitor.json"


def test_image_holds_the_tool_and_its_libraries_and_no_build_tools(store):
    version = run_container(store, "pagestress-test-version", [], ["--version"])
    assert version.returncode == 0, version
    assert re.fullmatch(r"pagestress \S+\n", version.stdout), version.stdout
    if VERSION:
        assert version.stdout == f"pagestress {VERSION}\n"
    usage = run_container(store, "pagestress-test-help", [], ["--help"])
    assert usage.returncode == 0 and "--hugefs-dir" in usage.stdout, usage

    # One shell in the image reports what it holds, a line per question.
    probe = ("ldd /usr/local/bin/pagestress; "
             "for t in g++ gcc cc cmake make python3 pagestress-report; do "
             "command -v $t >/dev/null && echo \"present: $t\"; done; "
             "test -x /usr/local/lib/pagestress/filebackconfig.sh && echo 'set-up script'; "
             f"test -x {NPD_PLUGIN} && test -r {NPD_MONITOR} && echo 'plugin'; "
             "test -r /usr/local/share/doc/pagestress/examples/quick-gate.txt && echo 'profiles'; "
             "find /var/cache/apt /var/lib/apt/lists -type f ! -name lock -printf 'apt cache: %p\\n'")
    found = run_container(store, "pagestress-test-contents", ["--entrypoint", "/bin/sh"], ["-c", probe])
    assert found.returncode == 0, found
    lines = found.stdout.splitlines()
    assert not [line for line in lines if "not found" in line], found.stdout
    assert any(re.match(r"\s*libcrypto\.so\.3 => /", line) for line in lines), found.stdout
    assert not [line for line in lines if line.startswith("present: ")], "build tools or the report in the image"
    assert "set-up script" in lines and "plugin" in lines and "profiles" in lines, found.stdout
    # apt's package lists, binary caches and fetched packages stay out of the layers.
    assert not [line for line in lines if line.startswith("apt cache: ")], found.stdout


# A run with a results volume; the summary and logs land there.
DEFAULT = []  # podman's default capabilities: no IPC_LOCK
# Read-only root and no tmpfs on /tmp, /run and /var/tmp either: nothing is writable but the
# results volume.
IPC_LOCK_READ_ONLY = ["--cap-drop=ALL", "--cap-add=IPC_LOCK", "--read-only", "--read-only-tmpfs=false"]
RUN_CASES = [
    # name, podman options, profile, status, verdict
    ("default capabilities", DEFAULT, "two-children.txt", 0, "pass"),
    ("IPC_LOCK alone, read-only root, MLOCK", IPC_LOCK_READ_ONLY, "mlock.txt", 0, "pass"),
    ("MLOCK without IPC_LOCK", DEFAULT, "mlock.txt", 254, "error"),
]


@pytest.mark.parametrize("name,options,profile,status,verdict", RUN_CASES, ids=[c[0] for c in RUN_CASES])
def test_profile_in_the_container(store, validate_summary, tmp_path, name, options, profile, status, verdict):
    results = tmp_path / "results"
    results.mkdir()
    proc = run_container(store, "pagestress-test-run", [*options, "-v", f"{results}:/results",
                                                        "-v", f"{PROFILES}:/profiles:ro"],
                         ["--summary", "/results/summary.json", "--log-dir", "/results", f"/profiles/{profile}"])
    output = proc.stdout + proc.stderr
    assert proc.returncode == status, output

    summary = validate_summary(results / "summary.json")
    assert (summary["verdict"], summary["exit_status"]) == (verdict, status), summary
    keywords = script_keywords(os.path.join(PROFILES, profile))
    assert [c["keyword"] for c in summary["script"]["commands"]] == keywords
    children = summary["children"]
    assert [c["index"] for c in children] == [0, 1]
    # Every child handed its part in, with the commands it ran (those after SPAWN).
    assert all(c["reported"] for c in children), children
    if status == 0:
        for child in children:
            assert [c["keyword"] for c in child["commands"]] == keywords[1:]
            assert all(c["result"] == 0 for c in child["commands"]), child
    else:
        # Each child says once why: its pages could not be locked, and what the limit is.
        lines = re.findall(r"^Error: (\d+): MemSize can't mlock (\d+) of the pages below 4096\. .*\. "
                           r"The locked-memory limit is 8192 KB\.$", output, re.M)
        assert sorted(int(pid) for pid, _ in lines) == sorted(c["pid"] for c in children), output
        for child in children:
            assert [c["keyword"] for c in child["commands"]] == ["MLOCK", "MEMSIZE"]
            assert child["commands"][-1]["result"] == -2 and child["verdict"] == "error"


def test_podman_stop_ends_the_run_with_an_interrupted_summary(store, validate_summary, tmp_path):
    results = tmp_path / "results"
    results.mkdir()
    name = "pagestress-test-stop"
    try:
        store.podman("run", "--detach", "--name", name, "--network=none", "-v", f"{results}:/results",
                     "-v", f"{PROFILES}:/profiles:ro", IMAGE, "--summary", "/results/summary.json",
                     "/profiles/stop.txt")
        # Stopped once the child has written its pool and waits (the parent's line comes first).
        deadline = time.monotonic() + 60
        while store.podman("logs", name).stdout.count("Info: Wait 300 seconds.") < 2:
            assert time.monotonic() < deadline, store.podman("logs", name).stdout
            time.sleep(0.2)
        grace = 30
        start = time.monotonic()
        store.podman("stop", "--time", str(grace), name, timeout=grace + 30)
        took = time.monotonic() - start
        state = container_state(store, name)["State"]
        logs = store.podman("logs", name)
    finally:
        store.remove_container(name)
    # SIGTERM reached the tool as process 1; it ended its child, wrote the summary and ended by
    # the signal itself (143) before podman's grace period ran out (which would be SIGKILL, 137).
    assert state["ExitCode"] == 143, (state, logs.stdout + logs.stderr)
    assert took < grace
    assert "Error: Interrupted by SIGTERM. Exiting." in logs.stdout + logs.stderr
    summary = validate_summary(results / "summary.json")
    assert (summary["verdict"], summary.get("signal")) == ("interrupted", "SIGTERM"), summary
    assert [c["verdict"] for c in summary["children"]] == ["interrupted"]


def test_node_problem_detector_plugin_runs_in_the_image_without_a_writable_tmp(store):
    """The plugin as a read-only pod runs it: no capability, nothing writable but /dev/shm."""
    proc = run_container(store, "pagestress-test-npd", ["--entrypoint", NPD_PLUGIN, "--cap-drop=ALL",
                                                        "--read-only", "--read-only-tmpfs=false",
                                                        "-v", f"{PROFILES}:/profiles:ro"],
                         ["--profile", "/profiles/two-children.txt", "--timeout", "50"])
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert re.fullmatch(r"pagestress: PASS two-children\.txt in \d+s\n", proc.stdout), proc.stdout


def test_metrics_of_two_profiles_on_one_node_are_served_side_by_side(store, tmp_path):
    usage = run_container(store, "pagestress-test-help", [], ["--help"])
    if "--metrics-label" not in usage.stdout:
        pytest.skip("this build of the tool gives its metrics no run label (--metrics-label), so "
                    "two profiles' files on one node would collide in node_exporter")
    textfiles, profiles = tmp_path / "textfiles", tmp_path / "profiles"
    textfiles.mkdir()
    profiles.mkdir()
    for name in ("gate-a", "gate-b"):
        (profiles / f"{name}.txt").write_text("MEMSIZE 4096\nWRITEINCR 4096\nVERIFYINCR 4096\n")
        proc = run_container(store, "pagestress-test-metrics", ["-v", f"{textfiles}:/metrics",
                                                                "-v", f"{profiles}:/profiles:ro"],
                             ["--metrics", f"/metrics/pagestress-{name}.prom", f"/profiles/{name}.txt"])
        assert proc.returncode == 0, proc.stdout + proc.stderr
    served = node_exporter_samples(str(textfiles), tmp_path)
    verdicts = re.findall(r'^pagestress_run_verdict\{(.*)\} 1$', served, re.M)
    assert sorted(re.search(r'profile="([^"]*)"', v).group(1) for v in verdicts) == ["gate-a.txt", "gate-b.txt"]
    assert all('verdict="pass"' in v for v in verdicts), served
