"""The Kubernetes manifests and the Containerfile: they parse and hold the fields that matter.

These check the documents themselves: one pod per node, huge pages requested as the kubelet
requires them, the huge page mount where the tool is told to find it, no capability, a
namespace that admits the volumes, the summary on a volume and the metrics in the node's
textfile directory, the pod for podman made of the Job's template, and one image name
everywhere. tests/container/ builds the image and plays the pod with podman.
"""

import glob
import os
import re
import shlex
import subprocess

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


def tool_pods():
    """(path, what the pod runs) of every pod that runs the tool: the Jobs' templates and the
    Pods."""
    found = []
    for path in manifests():
        for doc in documents(path):
            if doc["kind"] not in ("Job", "Pod"):
                continue
            body = doc["spec"]["template"]["spec"] if doc["kind"] == "Job" else doc["spec"]
            if body["containers"][0].get("command", [""])[0] == "pagestress":
                found.append((path, body))
    assert len(found) >= 2, "no Job or no Pod for podman among the manifests"
    return found


def pod_ids(value):
    return os.path.basename(value) if isinstance(value, str) else "pod"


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


@pytest.mark.parametrize("path,pod", tool_pods(), ids=pod_ids)
def test_tool_container_has_huge_pages_the_mount_and_no_privilege(path, pod):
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

    # -L on the huge page mount named by --hugefs-dir: the kubelet's emptyDir of medium
    # HugePages, or for podman the host's hugetlbfs mount.
    assert "-L" in args
    hugefs = option(args, "--hugefs-dir")
    mount, volume = mount_for(container, volumes, hugefs)
    assert mount["mountPath"].rstrip("/") == hugefs.rstrip("/")
    if "emptyDir" in volume:
        assert volume["emptyDir"]["medium"] in ("HugePages", "HugePages-2Mi")
    else:
        assert volume["hostPath"] == {"path": "/dev/hugepages", "type": "Directory"}

    # Capabilities: all dropped (the shipped profiles lock no memory); nothing that could
    # mount or raise.
    sc = container["securityContext"]
    assert sc["capabilities"] == {"drop": ["ALL"]}
    assert sc.get("privileged") is False
    assert sc.get("allowPrivilegeEscalation") is False
    assert sc.get("readOnlyRootFilesystem") is True

    # Summary and logs on a volume that outlives the pod, in a folder per node.
    summary = option(args, "--summary")
    mount, volume = mount_for(container, volumes, summary)
    assert "persistentVolumeClaim" in volume or "hostPath" in volume, volume
    assert "subPathExpr" in mount and "$(NODE_NAME)" in mount["subPathExpr"]
    env = {e["name"]: e for e in container.get("env", [])}
    assert env["NODE_NAME"]["valueFrom"]["fieldRef"]["fieldPath"] in ("spec.nodeName", "metadata.name")
    log_mount, _ = mount_for(container, volumes, option(args, "--log-dir"))
    assert log_mount is mount

    # The profile is the last argument, read from a mounted ConfigMap under its own name
    # (kubectl create configmap --from-file=examples/<name>).
    profile_mount, profile_volume = mount_for(container, volumes, args[-1])
    assert "configMap" in profile_volume
    assert profile_mount.get("readOnly") is True
    profile = os.path.basename(args[-1])
    assert os.path.isfile(os.path.join(SOURCE, "examples", profile)), profile

    # The metrics go into node_exporter's textfile directory on the node, in a file named
    # after the profile (the samples' default label is the profile's name too).
    metrics = option(args, "--metrics")
    assert os.path.basename(metrics) == f"pagestress-{os.path.splitext(profile)[0]}.prom"
    mount, volume = mount_for(container, volumes, metrics)
    assert mount["mountPath"] == os.path.dirname(metrics) and not mount.get("readOnly")
    assert volume["hostPath"]["path"] == "/var/lib/prometheus/node-exporter"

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


def test_namespace_admits_the_host_path_of_the_metrics():
    """A hostPath volume is beyond the Pod Security baseline: the Job and its claim are in a
    namespace that enforces the privileged level."""
    docs = [doc for path in manifests() for doc in documents(path)]
    namespaces = {d["metadata"]["name"]: d for d in docs if d["kind"] == "Namespace"}
    for _, job in jobs():
        if not any("hostPath" in v for v in job["spec"]["template"]["spec"]["volumes"]):
            continue
        namespace = namespaces[job["metadata"]["namespace"]]
        assert namespace["metadata"]["labels"]["pod-security.kubernetes.io/enforce"] == "privileged"
    for doc in docs:
        if doc["kind"] != "Namespace":
            assert doc["metadata"].get("namespace") in namespaces, doc["metadata"]


def test_pod_for_podman_is_the_jobs_pod_template():
    """The Pod is the Job's template with podman's stand-ins: the container and its mounts are
    the same, the huge pages come from the host's mount, and the node's name from the pod's."""
    (_, job), = jobs()
    pods = [doc for doc in documents(os.path.join(K8S, "pagestress-pod.yaml")) if doc["kind"] == "Pod"]
    assert len(pods) == 1
    pod, template = pods[0], job["spec"]["template"]
    assert pod["metadata"]["labels"] == template["metadata"]["labels"]
    assert pod["metadata"]["namespace"] == job["metadata"]["namespace"]
    for key in ("restartPolicy", "terminationGracePeriodSeconds", "automountServiceAccountToken"):
        assert pod["spec"][key] == template["spec"][key], key
    (container,), (expected,) = pod["spec"]["containers"], template["spec"]["containers"]
    node_name = {"name": "NODE_NAME", "valueFrom": {"fieldRef": {"fieldPath": "metadata.name"}}}
    assert container == {**expected, "env": [node_name if e["name"] == "NODE_NAME" else e
                                             for e in expected["env"]]}
    volumes = {v["name"]: v for v in pod["spec"]["volumes"]}
    expected_volumes = {v["name"]: v for v in template["spec"]["volumes"]}
    assert volumes.keys() == expected_volumes.keys()
    for name, volume in volumes.items():
        if "emptyDir" in expected_volumes[name]:
            assert "hostPath" in volume, name
        else:
            assert volume == expected_volumes[name], name


def test_one_image_name_everywhere():
    """The manifests, the READMEs and the image script name one image: the project's version."""
    with open(os.path.join(SOURCE, "CMakeLists.txt"), encoding="utf-8") as handle:
        version = re.search(r"project\(pagestress VERSION ([0-9.]+)", handle.read()).group(1)
    want = f"registry.example/pagestress:{version}"
    images = [c["image"] for path in manifests() for doc in documents(path) if doc["kind"] in ("Job", "Pod")
              for c in (doc["spec"]["template"]["spec"] if doc["kind"] == "Job" else doc["spec"])["containers"]]
    assert images and set(images) == {want}, images
    texts = [os.path.join(SOURCE, "README.md"), *glob.glob(os.path.join(SOURCE, "deploy", "*", "README.md")),
             *manifests()]
    for path in texts:
        with open(path, encoding="utf-8") as handle:
            named = set(re.findall(r"registry\.example/pagestress:[\w.${}-]+", handle.read()))
        assert named <= {want}, (path, named)
    script = subprocess.run([os.path.join(SOURCE, "scripts", "container-image.sh"), "--help"],
                            capture_output=True, text=True)
    assert script.returncode == 0 and "registry.example/pagestress:<version>" in script.stdout, script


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
    # apt keeps neither its lists, nor its binary caches, nor the packages it fetched in the
    # runtime stage's layer, whatever the base image's apt configuration.
    assert "apt-get clean" in run_runs
    assert re.search(r"rm -rf /var/lib/apt/lists/\* /var/cache/apt/\*\.bin", run_runs), run_runs
    copies = [rest for word, rest in run if word == "COPY"]
    assert copies and all(c.startswith("--from=build ") for c in copies), "the runtime stage takes only the build"
    (entry,) = [rest for word, rest in run if word == "ENTRYPOINT"]
    assert shlex.split(entry.strip("[]").replace(",", " ")) == ["pagestress"]
