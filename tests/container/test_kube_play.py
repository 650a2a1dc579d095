"""The Kubernetes Job's pod, played for real with `podman kube play`.

podman plays Pods, not Jobs, so the test makes a Pod of the Job's pod template in
deploy/kubernetes/pagestress-job.yaml and plays it beside the manifest's results claim, changing
only what podman cannot provide: the node's name (a value instead of the downward API) and the
huge pages (a hugetlbfs mount that the test makes on the host, as a hostPath, instead of an
emptyDir of medium HugePages, which only the kubelet makes), and the image (the one built here).
The profile comes in a ConfigMap, as `kubectl create configmap` would make it. Once the pod
has ended, the results are copied out through the reader pod of
deploy/kubernetes/pagestress-results-reader.yaml (tar in its container, as `kubectl cp` does)
and read with the collector, `pagestress-report --fleet`, outside the image, as the README says.

The test mounts hugetlbfs and reserves huge pages on the host, so ctest runs it under the
machine lock; it unmounts, puts back the huge page count and removes the pod, its containers and
its volumes, also when it fails.
"""

from __future__ import annotations

import copy
import io
import json
import os
import subprocess
import tarfile

import pytest
import yaml

from conftest import container_state, script_keywords
from podman_env import IMAGE, SOURCE, remove_tree

HERE = os.path.dirname(os.path.abspath(__file__))
JOB_MANIFEST = os.path.join(SOURCE, "deploy", "kubernetes", "pagestress-job.yaml")
READER_MANIFEST = os.path.join(SOURCE, "deploy", "kubernetes", "pagestress-results-reader.yaml")
COLLECTOR = os.path.join(SOURCE, "report", "pagestress-report")
PROFILE = os.path.join(HERE, "profiles", "huge-pages.txt")
NODE = "node-under-test"
NR_HUGEPAGES = "/proc/sys/vm/nr_hugepages"
HUGE_PAGE_KB = 2048
# Two children with a pool of 16 MB each; a few more in case another pool of the host needs some.
HUGE_PAGES = 2 * 16384 // HUGE_PAGE_KB + 4


def manifest_documents(path: str = JOB_MANIFEST) -> list[dict]:
    with open(path, encoding="utf-8") as handle:
        return [d for d in yaml.safe_load_all(handle) if d]


def pod_of_job(job: dict, hugefs: str) -> dict:
    """The Job's pod template as a Pod for podman, with podman's substitutes."""
    template = job["spec"]["template"]
    pod = {"apiVersion": "v1", "kind": "Pod",
           "metadata": {"name": job["metadata"]["name"], "labels": dict(template["metadata"]["labels"])},
           "spec": copy.deepcopy(template["spec"])}
    for container in pod["spec"]["containers"]:
        container["image"] = IMAGE
        for env in container.get("env", []):
            if env.get("valueFrom", {}).get("fieldRef", {}).get("fieldPath") == "spec.nodeName":
                del env["valueFrom"]
                env["value"] = NODE
    swapped = 0
    for volume in pod["spec"]["volumes"]:
        if volume.get("emptyDir", {}).get("medium", "").startswith("HugePages"):
            del volume["emptyDir"]
            volume["hostPath"] = {"path": hugefs, "type": "Directory"}
            swapped += 1
    assert swapped == 1, "the pod template has no emptyDir of medium HugePages"
    return pod


def read(path: str) -> str:
    with open(path, encoding="utf-8") as handle:
        return handle.read()


def write(path: str, text: str) -> None:
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(text)


@pytest.fixture
def hugefs(store):
    """A hugetlbfs mount of 2 MB pages with enough huge pages reserved; afterwards unmounted and
    the huge page count put back. Both are recorded in the store first, so that the store's
    clean-up puts them back should the test be killed at its time limit."""
    before = read(NR_HUGEPAGES)
    mount = store.path("hugepages")
    os.makedirs(mount, exist_ok=True)
    store.record_machine({"mount": mount, "nr_hugepages": before})
    try:
        write(NR_HUGEPAGES, str(int(before) + HUGE_PAGES))
        assert int(read(NR_HUGEPAGES)) >= int(before) + HUGE_PAGES, "could not reserve the huge pages"
        proc = os.spawnvp(os.P_WAIT, "mount", ["mount", "-t", "hugetlbfs", "-o", f"pagesize={HUGE_PAGE_KB}K",
                                                "none", str(mount)])
        assert proc == 0, f"mount of hugetlbfs at {mount} failed"
        yield str(mount)
    finally:
        remove_tree(mount)  # unmounts first
        write(NR_HUGEPAGES, before)
        store.forget_machine()


def test_job_pod_runs_the_profile_on_huge_pages_with_only_ipc_lock(store, validate_summary, hugefs, tmp_path):
    docs = manifest_documents()
    (job,) = [d for d in docs if d["kind"] == "Job"]
    claims = [d for d in docs if d["kind"] == "PersistentVolumeClaim"]
    pod = pod_of_job(job, hugefs)
    (container,) = pod["spec"]["containers"]
    volumes = {v["name"]: v for v in pod["spec"]["volumes"]}
    mounts = {m["name"]: m for m in container["volumeMounts"]}

    # The profile, in the ConfigMap the pod mounts, under the name its arguments give.
    profile_mount = next(m for m in mounts.values() if container["args"][-1].startswith(m["mountPath"] + "/"))
    config_map = {"apiVersion": "v1", "kind": "ConfigMap",
                  "metadata": {"name": volumes[profile_mount["name"]]["configMap"]["name"]},
                  "data": {os.path.basename(container["args"][-1]): read(PROFILE)}}
    claim_name = volumes["results"]["persistentVolumeClaim"]["claimName"]
    play = tmp_path / "pod.yaml"
    write(str(play), yaml.safe_dump_all([*claims, pod]))
    write(str(tmp_path / "configmap.yaml"), yaml.safe_dump(config_map))

    (reader,) = manifest_documents(READER_MANIFEST)
    reader["spec"]["containers"][0]["image"] = IMAGE
    reader_play = tmp_path / "reader.yaml"
    write(str(reader_play), yaml.safe_dump(reader))
    reader_name = f"{reader['metadata']['name']}-{reader['spec']['containers'][0]['name']}"

    pod_name = pod["metadata"]["name"]
    name = f"{pod_name}-{container['name']}"  # podman's name for the pod's container
    collected = tmp_path / "collected"
    try:
        store.podman("kube", "play", "--network=none", "--configmap", str(tmp_path / "configmap.yaml"), str(play))
        store.podman("wait", name, timeout=240)
        state = container_state(store, name)
        logs = store.podman("logs", name)
        # Copied out through the reader pod as kubectl cp does it: tar in the container.
        store.podman("kube", "play", "--network=none", str(reader_play))
        copy_out = subprocess.run(["podman", *store.globals, "exec", reader_name, "tar", "-cf", "-", "-C", "/results",
                                   "."], capture_output=True, env=store.env, timeout=60)
        assert copy_out.returncode == 0, copy_out.stderr
        reader_state = container_state(store, reader_name)
    finally:
        for played, pod_of in ((reader_play, reader), (play, pod)):
            store.podman("kube", "down", str(played), check=False)
            store.podman("pod", "rm", "--force", "--ignore", "--time", "0", pod_of["metadata"]["name"], check=False)
        for vol in [claim_name, config_map["metadata"]["name"], *volumes]:
            store.podman("volume", "rm", "--force", vol, check=False)

    output = logs.stdout + logs.stderr
    assert state["State"]["ExitCode"] == 0, output
    # What the manifest asks for, as podman set it up: IPC_LOCK alone, a read-only root, no
    # privilege, the huge page mount where --hugefs-dir points.
    host = state["HostConfig"]
    assert state["EffectiveCaps"] == ["CAP_IPC_LOCK"], state["EffectiveCaps"]
    assert host["ReadonlyRootfs"] is True and host["Privileged"] is False
    hugefs_dir = container["args"][container["args"].index("--hugefs-dir") + 1]
    assert any(m["Destination"] == hugefs_dir and m["Source"] == hugefs for m in state["Mounts"]), state["Mounts"]
    # Nothing else is writable: no /tmp, the children's parts go through memory files.
    results_dir = os.path.dirname(container["args"][container["args"].index("--summary") + 1])
    assert sorted(m["Destination"] for m in state["Mounts"] if m["RW"]) == sorted([hugefs_dir, results_dir])

    # The kubelet expands subPathExpr into the node's folder; podman 4.3 mounts the whole claim,
    # so the node's files are at its top. Either way they go into the node's folder here, as
    # the collector expects them.
    with tarfile.open(fileobj=io.BytesIO(copy_out.stdout)) as archive:
        names = [m.name for m in archive.getmembers()]
        top = f"./{NODE}" if f"./{NODE}/summary.json" in names else "."
        assert f"{top}/summary.json" in names, (names, output)
        archive.extractall(collected / "claim")
    os.rename(collected / "claim" / top, collected / NODE)
    summary = validate_summary(collected / NODE / "summary.json")
    assert reader_state["HostConfig"]["ReadonlyRootfs"] is True and reader_state["EffectiveCaps"] in (None, [])

    assert (summary["verdict"], summary["exit_status"]) == ("pass", 0), summary
    assert summary["backing"] == {"type": "hugetlbfs", "mount_point": hugefs_dir,
                                  "large_page_size": HUGE_PAGE_KB * 1024}
    keywords = script_keywords(PROFILE)
    assert [c["keyword"] for c in summary["script"]["commands"]] == keywords
    children = summary["children"]
    assert len(children) == 2
    for child in children:
        assert child["reported"], child
        assert [c["keyword"] for c in child["commands"]] == keywords[1:]
        assert all(c["result"] == 0 for c in child["commands"]), child
    # The logs go to the results volume too (--log-dir), and the pool's files are gone.
    assert summary["logs"]["directory"] == "/results"
    assert os.listdir(hugefs) == []

    # The collector, with Debian's Python outside the image, reads the node's folder.
    table = subprocess.run(["/usr/bin/python3", COLLECTOR, "--fleet", str(collected), "--json",
                            str(collected / "fleet.json")], capture_output=True, text=True, timeout=120)
    assert table.returncode == 0, table.stdout + table.stderr
    fleet = json.loads(read(str(collected / "fleet.json")))
    assert [(n["node"], n["verdict"], n["exit_status"]) for n in fleet["nodes"]] == [(NODE, "pass", 0)]
