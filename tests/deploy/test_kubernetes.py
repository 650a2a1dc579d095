"""The Kubernetes manifests and the Containerfile: they parse and hold the fields that matter.

These check the documents themselves: one pod per node, huge pages requested as the kubelet
requires them, the huge page mount where the tool is told to find it, no capability beyond
IPC_LOCK and a namespace that admits it, and the summary on a volume. tests/container/ builds
the image and plays the Job's pod with podman.
"""

import glob
import os
import re
import shlex

import pytest
import yaml

SOURCE = os.environ.get("PAGESTRESS_SOURCE_DIR",
                        os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
K8S = os.path.join(SOURCE, "deploy", "kubernetes")
CONTAINERFILE = os.path.join(SOURCE, "deploy", "container", "Containerfile")


def manifests():
    paths = sorted(glob.glob(os.path.join(K8S, "*.yaml")))
    assert paths, f"no manifests in {K8S}"
    return paths


def documents(path):
    with open(path, encoding="utf-8") as handle:
        return [d for d in yaml.safe_load_all(handle) if d is not None]


def jobs():
    found = [(path, doc) for path in manifests() for doc in documents(path) if doc.get("kind") == "Job"]
    assert found, "no Job among the manifests"
    return found


def option(args, name):
    """The value after an option in the container's arguments."""
    assert name in args, f"{name} not in {args}"
    return args[args.index(name) + 1]


def mount_for(container, volumes, path):
    """The volume mount that holds path, and its volume."""
    best = None
    for mount in container.get("volumeMounts", []):
        root = mount["mountPath"].rstrip("/")
        if path == root or path.startswith(root + "/"):
            if best is None or len(root) > len(best["mountPath"].rstrip("/")):
                best = mount
    assert best is not None, f"{path} is on no volume"
    return best, volumes[best["name"]]


@pytest.mark.parametrize("path", manifests(), ids=os.path.basename)
def test_manifest_parses_into_named_kubernetes_objects(path):
    docs = documents(path)
    assert docs
    for doc in docs:
        assert isinstance(doc, dict)
        assert doc.get("apiVersion") and doc.get("kind"), doc
        assert re.fullmatch(r"[a-z0-9]([-a-z0-9]*[a-z0-9])?", doc["metadata"]["name"])


@pytest.mark.parametrize("path,job", jobs(), ids=lambda v: os.path.basename(v) if isinstance(v, str) else "job")
def test_job_runs_one_pod_per_node(path, job):
    job_body = job["spec"]
    assert job["apiVersion"] == "batch/v1"
    assert job_body["completionMode"] == "Indexed"
    assert job_body["completions"] == job_body["parallelism"] >= 1
    # A failed node is not retried, and ends no other node's run: a Job-wide backoffLimit of 0
    # would end every pod at the first failure.
    assert job_body["backoffLimitPerIndex"] == 0
    assert 1 <= job_body["maxFailedIndexes"] <= job_body["completions"]
    assert "backoffLimit" not in job_body
    assert job_body.get("activeDeadlineSeconds", 0) > 0, "pods that find no node must not wait for ever"
    pod = job_body["template"]["spec"]
    assert pod["restartPolicy"] == "Never"
    terms = pod["affinity"]["podAntiAffinity"]["requiredDuringSchedulingIgnoredDuringExecution"]
    labels = job_body["template"]["metadata"]["labels"]
    assert any(t["topologyKey"] == "kubernetes.io/hostname"
               and t["labelSelector"]["matchLabels"].items() <= labels.items() for t in terms)


@pytest.mark.parametrize("path,job", jobs(), ids=lambda v: os.path.basename(v) if isinstance(v, str) else "job")
def test_job_container_has_huge_pages_the_mount_and_no_more_privilege(path, job):
    pod = job["spec"]["template"]["spec"]
    for key in ("hostPID", "hostIPC", "hostNetwork"):
        assert not pod.get(key), key
    volumes = {v["name"]: v for v in pod["volumes"]}
    (container,) = pod["containers"]
    args = container.get("command", []) + container.get("args", [])
    assert args[0] == "pagestress", "the tool is the container's process 1 and gets SIGTERM itself"

    # Huge pages: requests equal limits, with CPU and memory set as the kubelet requires.
    res = container["resources"]
    huge = [k for k in res["limits"] if k.startswith("hugepages-")]
    assert huge == ["hugepages-2Mi"]
    for key in ("hugepages-2Mi", "memory", "cpu"):
        assert res["requests"][key] == res["limits"][key], key

    # -L on the emptyDir of medium HugePages, named by --hugefs-dir.
    assert "-L" in args
    hugefs = option(args, "--hugefs-dir")
    mount, volume = mount_for(container, volumes, hugefs)
    assert mount["mountPath"].rstrip("/") == hugefs.rstrip("/")
    assert volume["emptyDir"]["medium"] in ("HugePages", "HugePages-2Mi")

    # Capabilities: all dropped but IPC_LOCK (MLOCK); nothing that could mount or raise.
    sc = container["securityContext"]
    assert sc["capabilities"]["drop"] == ["ALL"]
    assert sc["capabilities"].get("add", []) == ["IPC_LOCK"]
    assert sc.get("privileged") is False
    assert sc.get("allowPrivilegeEscalation") is False
    assert sc.get("readOnlyRootFilesystem") is True

    # Summary and logs on a volume that outlives the pod, in a folder per node.
    summary = option(args, "--summary")
    mount, volume = mount_for(container, volumes, summary)
    assert "persistentVolumeClaim" in volume or "hostPath" in volume, volume
    assert "subPathExpr" in mount and "$(NODE_NAME)" in mount["subPathExpr"]
    env = {e["name"]: e for e in container.get("env", [])}
    assert env["NODE_NAME"]["valueFrom"]["fieldRef"]["fieldPath"] == "spec.nodeName"
    log_mount, _ = mount_for(container, volumes, option(args, "--log-dir"))
    assert log_mount is mount

    # The profile is the last argument, read from a mounted ConfigMap.
    profile_mount, profile_volume = mount_for(container, volumes, args[-1])
    assert "configMap" in profile_volume
    assert profile_mount.get("readOnly") is True

    for mount in container["volumeMounts"]:
        assert mount["name"] in volumes


def test_claim_of_the_results_volume_is_defined_and_shared():
    claims = {doc["metadata"]["name"]: doc for path in manifests() for doc in documents(path)
              if doc["kind"] == "PersistentVolumeClaim"}
    for _, job in jobs():
        for volume in job["spec"]["template"]["spec"]["volumes"]:
            if "persistentVolumeClaim" in volume:
                claim = claims[volume["persistentVolumeClaim"]["claimName"]]
                assert "ReadWriteMany" in claim["spec"]["accessModes"], "pods of many nodes write to it"


def test_namespace_admits_ipc_lock():
    """IPC_LOCK is beyond the Pod Security baseline: the Job and its claim are in a namespace
    that enforces the privileged level."""
    docs = [doc for path in manifests() for doc in documents(path)]
    namespaces = {d["metadata"]["name"]: d for d in docs if d["kind"] == "Namespace"}
    for _, job in jobs():
        caps = [c for c in job["spec"]["template"]["spec"]["containers"]
                if "IPC_LOCK" in c["securityContext"]["capabilities"].get("add", [])]
        if not caps:
            continue
        namespace = namespaces[job["metadata"]["namespace"]]
        assert namespace["metadata"]["labels"]["pod-security.kubernetes.io/enforce"] == "privileged"
    for doc in docs:
        if doc["kind"] != "Namespace":
            assert doc["metadata"].get("namespace") in namespaces, doc["metadata"]


def containerfile_stages():
    """The Containerfile's stages: (FROM line with the default values of the arguments declared
    before it, instructions), with continuation lines joined."""
    with open(CONTAINERFILE, encoding="utf-8") as handle:
        text = re.sub(r"\\\n", " ", handle.read())
    stages = []
    args = {}
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        word, _, rest = line.partition(" ")
        if word.upper() == "FROM":
            stages.append((re.sub(r"\$\{(\w+)\}", lambda m: args[m.group(1)], rest.strip()), []))
        elif word.upper() == "ARG" and not stages:
            name, _, default = rest.strip().partition("=")
            args[name] = default
        else:
            assert stages, "an instruction before the first FROM"
            stages[-1][1].append((word.upper(), rest.strip()))
    return stages


def test_containerfile_builds_in_one_stage_and_ships_in_a_small_one():
    stages = containerfile_stages()
    assert len(stages) == 2
    (build_from, build), (run_from, run) = stages
    image, _, name = build_from.partition(" AS ")
    assert image == "debian:bookworm" and name.strip() == "build"
    assert run_from == "debian:bookworm-slim"

    build_runs = " ".join(rest for word, rest in build if word == "RUN")
    for package in ("g++", "cmake", "make", "nlohmann-json3-dev", "libssl-dev", "libsqlite3-dev"):
        assert re.search(rf"apt-get install .*\s{re.escape(package)}(\s|$)", build_runs), package
    assert "-DPAGESTRESS_TESTS=OFF" in build_runs
    assert "cmake --install" in build_runs

    run_runs = " ".join(rest for word, rest in run if word == "RUN")
    assert re.search(r"apt-get install .*\slibssl3(\s|$)", run_runs), "libcrypto, which the tool links"
    assert re.search(r"apt-get install .*\slibsqlite3-0(\s|$)", run_runs), "libsqlite3, which the tool links"
    for tool in ("g++", "cmake", "make", "gcc"):
        assert not re.search(rf"\s{tool}(\s|$)", run_runs), f"{tool} in the runtime stage"
    assert "rm -rf /var/lib/apt/lists" in run_runs
    copies = [rest for word, rest in run if word == "COPY"]
    assert copies and all(c.startswith("--from=build ") for c in copies), "the runtime stage takes only the build"
    (entry,) = [rest for word, rest in run if word == "ENTRYPOINT"]
    assert shlex.split(entry.strip("[]").replace(",", " ")) == ["pagestress"]
