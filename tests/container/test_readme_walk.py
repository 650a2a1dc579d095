"""The README's container and Kubernetes commands, run as they stand on this machine.

The blocks marked in README.md (`<!-- walk: NAME -->`) run in a copy of the repository, in a
shell that ran the block `environment` first, with podman pointed at the tests' store (the
build block ran as the fixture container_build). The walk: a run of the quick gate in a
container; the shipped Pod played on the host's huge pages, its results read through the
reader pod by the collector, its metrics served by a real node_exporter, the teardown; then the
Pod played again and ended while it runs, as a node drain ends it, read and torn down again.
Each step's outcome is checked, and at the end the machine is as it was: the huge page count
and the hugetlbfs mount that the play block set up, and the metrics file, are put back by the
test, and nothing else is left (huge pages held, pool files, volumes, pods, network state).

The play block mounts hugetlbfs and reserves huge pages, so ctest runs this under the machine
lock; what the test changes is recorded in the store first, so that container_clean puts it
back should the test be killed.
"""

from __future__ import annotations

import os
import re
import shutil
import time

import pytest
import yaml

from conftest import container_state, node_exporter_samples, script_keywords
from podman_env import SOURCE, Walk, firewall_chains, tree

POD_MANIFEST = os.path.join(SOURCE, "deploy", "kubernetes", "pagestress-pod.yaml")
PROFILE = os.path.join(SOURCE, "examples", "quick-gate.txt")
NR_HUGEPAGES = "/proc/sys/vm/nr_hugepages"


def read(path: str) -> str:
    with open(path, encoding="utf-8") as handle:
        return handle.read()


def pod_manifest() -> dict:
    (pod,) = [d for d in yaml.safe_load_all(read(POD_MANIFEST)) if d and d["kind"] == "Pod"]
    return pod


def the_pods_places() -> tuple[str, str, str]:
    """From the shipped Pod: the host's huge page mount, the node's textfile directory and the
    metrics file's name in it."""
    pod = pod_manifest()
    (container,) = pod["spec"]["containers"]
    volumes = {v["name"]: v for v in pod["spec"]["volumes"]}
    args = container["args"]
    metrics = args[args.index("--metrics") + 1]
    mounts = {m["mountPath"]: volumes[m["name"]] for m in container["volumeMounts"]}
    hugefs = mounts[args[args.index("--hugefs-dir") + 1]]["hostPath"]["path"]
    textfiles = mounts[os.path.dirname(metrics)]["hostPath"]["path"]
    return hugefs, textfiles, os.path.basename(metrics)


def mount_points() -> list[str]:
    with open("/proc/self/mountinfo", encoding="utf-8") as handle:
        return sorted(line.split()[4] for line in handle)


def huge_pages() -> tuple[int, int]:
    """(total, free) of the default huge page size."""
    info = dict(line.split(":", 1) for line in read("/proc/meminfo").splitlines())
    return int(info["HugePages_Total"]), int(info["HugePages_Free"])


def listing(folder: str) -> list[str]:
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def machine(hugefs: str, textfiles: str) -> dict:
    """What an operator would find changed: huge pages, mounts, files in the huge page mount
    and the textfile directory, and any network state of podman."""
    total, free = huge_pages()
    return {"nr_hugepages": read(NR_HUGEPAGES), "huge pages in use": total - free,
            "mounts": mount_points(), "hugefs files": listing(hugefs), "textfiles": listing(textfiles),
            "firewall chains": firewall_chains(), "netns": listing("/run/netns"),
            "network files": [p for p in tree("/run/containers/networks") if os.path.isfile(p)]}


def copy_of_the_repository(target: str) -> str:
    """The sources, without build trees and version control, where the commands may write."""
    build = os.path.realpath(os.environ.get("PAGESTRESS_BUILD_DIR", os.path.join(SOURCE, "build")))

    def ignore(folder, names):
        left = {n for n in names if n == "__pycache__" or os.path.realpath(os.path.join(folder, n)) == build}
        if os.path.realpath(folder) == os.path.realpath(SOURCE):
            left |= {n for n in names if n.startswith("build") or n == ".git"}
        return left

    shutil.copytree(SOURCE, target, ignore=ignore, symlinks=True)
    return target


@pytest.fixture
def changes(store):
    """Records what the walk may change (the huge page count, the mount, the metrics file), and
    puts it back afterwards, also when the walk fails."""
    hugefs, textfiles, metrics = the_pods_places()
    metrics_path = os.path.join(textfiles, metrics)
    record = {"nr_hugepages": read(NR_HUGEPAGES),
              "files": {metrics_path: read(metrics_path) if os.path.exists(metrics_path) else None},
              "unmount": [] if hugefs in mount_points() else [hugefs],
              "rmdirs": [d for d in (hugefs, textfiles) if not os.path.isdir(d)]}
    store.record_machine(record)
    try:
        yield hugefs, textfiles, metrics
    finally:
        # Whatever the walk left running goes first, so that nothing holds the mount.
        store.podman("pod", "rm", "--all", "--force", "--time", "0", check=False)
        store.podman("volume", "rm", "--all", "--force", check=False)
        store.restore_machine()


def step(walk: Walk, name: str, status: int = 0, timeout: float = 600):
    start = time.monotonic()
    proc = walk.step(name, timeout=timeout)
    took = time.monotonic() - start
    print(f"walk: {name}: status {proc.returncode} in {took:.1f} s")
    assert proc.returncode == status, f"README block {name}:\n{proc.stdout}{proc.stderr}"
    return proc


def container_of(pod: dict) -> str:
    return f"{pod['metadata']['name']}-{pod['spec']['containers'][0]['name']}"


def samples(text: str, family: str) -> dict[str, float]:
    """{the labels' text: value} of a family's samples in Prometheus text."""
    return {labels: float(value) for labels, value in
            re.findall(rf"^{family}\{{(.*)\}} (\S+)$", text, re.M)}


def verdict_of(text: str) -> list[str]:
    """The verdicts whose sample is 1 in the metrics text."""
    return [re.search(r'verdict="(\w+)"', labels).group(1) for labels, value in
            samples(text, "pagestress_run_verdict").items() if value == 1]


def the_store_is_empty(store) -> None:
    for what in (("pod", "ps", "--quiet"), ("ps", "--all", "--quiet"), ("volume", "ls", "--quiet")):
        assert store.podman(*what).stdout.split() == [], what


def test_readme_commands_build_run_play_collect_end_and_tear_down(store, validate_summary, changes, tmp_path):
    hugefs, textfiles, metrics = changes
    found = machine(hugefs, textfiles)
    work = copy_of_the_repository(str(tmp_path / "repository"))
    walk = Walk(store, work)
    pod = pod_manifest()
    name = container_of(pod)
    keywords = script_keywords(PROFILE)

    # A run of the quick gate in a container: it passes, with nothing to say about the
    # map-count limit it cannot raise.
    proc = step(walk, "run")
    output = proc.stdout + proc.stderr
    assert "max_map_count" not in output and "Error" not in output, output
    summary = validate_summary(os.path.join(work, "results", "summary.json"))
    assert (summary["verdict"], summary["exit_status"]) == ("pass", 0)
    assert [c["keyword"] for c in summary["script"]["commands"]] == keywords
    assert len(summary["children"]) == 2 and all(c["reported"] for c in summary["children"])

    # The Pod, played to its end and read out.
    step(walk, "play")
    proc = step(walk, "collect")
    assert proc.stdout.splitlines()[0] == "0", proc.stdout  # podman wait: the tool's status
    state = container_state(store, name)
    assert state["EffectiveCaps"] in (None, []), state["EffectiveCaps"]
    assert state["HostConfig"]["ReadonlyRootfs"] is True and state["HostConfig"]["Privileged"] is False
    container = pod["spec"]["containers"][0]
    writable = {m["Destination"] for m in state["Mounts"] if m["RW"]}
    assert writable == {m["mountPath"] for m in container["volumeMounts"] if not m.get("readOnly")}
    summary = validate_summary(os.path.join(work, "claim", "summary.json"))
    assert (summary["verdict"], summary["exit_status"]) == ("pass", 0)
    assert summary["backing"]["type"] == "hugetlbfs" and summary["backing"]["mount_point"] == "/hugepages"
    children = summary["children"]
    assert len(children) == 2
    for child in children:
        assert child["reported"] and [c["keyword"] for c in child["commands"]] == keywords[1:], child
    # The collector found the node's files at the top of the claim and named it after the pod.
    (row,) = [line.split() for line in proc.stdout.splitlines() if line.startswith(pod["metadata"]["name"] + " ")]
    assert row[1:3] == ["pass", "0"], proc.stdout
    assert listing(hugefs) == [] and huge_pages()[1] == huge_pages()[0]
    text = read(os.path.join(textfiles, metrics))
    assert verdict_of(text) == ["pass"], text
    # node_exporter's textfile collector serves them from the node's directory.
    served = node_exporter_samples(textfiles, tmp_path)
    assert verdict_of(served) == ["pass"], served
    step(walk, "teardown")
    the_store_is_empty(store)

    # Played again and ended while it runs: once both children have grown their pools.
    step(walk, "play")
    deadline = time.monotonic() + 120
    while store.podman("logs", name).stdout.count("MemSize increase 0 to") < 2:
        assert time.monotonic() < deadline, store.podman("logs", name).stdout
        time.sleep(0.2)
    assert container_state(store, name)["State"]["Running"] is True
    assert len(listing(hugefs)) == 2, "each child's pool file on the host's mount"
    start = time.monotonic()
    step(walk, "stop")
    assert time.monotonic() - start < 30, "the grace period ran out: SIGKILL"
    proc = step(walk, "collect", status=1)  # the collector: not every node passed
    assert proc.stdout.splitlines()[0] == "143", proc.stdout  # ended by SIGTERM, by itself
    summary = validate_summary(os.path.join(work, "claim", "summary.json"))
    assert (summary["verdict"], summary.get("signal")) == ("interrupted", "SIGTERM"), summary
    assert [c["verdict"] for c in summary["children"]] == ["interrupted", "interrupted"]
    assert verdict_of(read(os.path.join(textfiles, metrics))) == ["interrupted"]
    assert listing(hugefs) == [], "pool files left on the host's huge page mount"
    assert huge_pages()[1] == huge_pages()[0], "huge pages still held"
    step(walk, "teardown")
    the_store_is_empty(store)

    # The machine as it was, once the test has put back what the play block set up.
    store.restore_machine()
    assert machine(hugefs, textfiles) == found
