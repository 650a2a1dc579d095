"""Podman for the container tests: a private store, the README's commands, clean-up.

Every podman command of the tests, the README's commands too (through a podman wrapper put
first on their PATH), keeps its images, containers, pods, volumes and network configuration in
one store directory in the build tree, and its run state in a short directory of its own in
/tmp: podman refuses a run root longer than 50 characters, and a build tree may lie anywhere.
So the tests neither see nor touch anything else of podman on the machine. Removing the store
removes everything they made, and then what podman leaves on the machine beside its store (its
lock in /dev/shm, runc's state directory, network run directories, cgroups, its blob cache):
whatever of that was not there when the store was made.

The image is the one the README's command builds (scripts/container-image.sh: a Debian 12 base
made with debootstrap and kept in a cache directory, nothing pulled), and the README's other
container and Kubernetes commands are run as they stand, from the fenced blocks that follow its
`<!-- walk: NAME -->` marks, in one shell with the block marked `environment` before them.

Run as a program it sets the store up for the ctest fixtures:
    python3 podman_env.py build    a fresh store with the image built by the README's command
    python3 podman_env.py clean    the store removed, the machine as it was before the build
"""

from __future__ import annotations

import argparse
import glob
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import time
from typing import Optional

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("PAGESTRESS_SOURCE_DIR", os.path.abspath(os.path.join(HERE, "..", "..")))
README = os.path.join(SOURCE, "README.md")
CONTAINERS_CONF = os.path.join(HERE, "containers.conf")
BASE_IMAGE = "localhost/pagestress-base:bookworm"
# What a test changed on the machine, in the store, until it has put it back itself: a test
# killed at its time limit leaves it for `podman_env.py clean`.
MACHINE_RECORD = "machine-changes.json"
# What podman's machine-wide places held when the store was made, in the store's run directory.
MACHINE_FOUND = "machine-found.json"


def project_version() -> str:
    if os.environ.get("PAGESTRESS_VERSION"):
        return os.environ["PAGESTRESS_VERSION"]
    with open(os.path.join(SOURCE, "CMakeLists.txt"), encoding="utf-8") as handle:
        return re.search(r"project\(pagestress VERSION ([0-9.]+)", handle.read()).group(1)


# The name the README, the manifests and scripts/container-image.sh give the image.
IMAGE = f"registry.example/pagestress:{project_version()}"


def build_dir() -> str:
    return os.environ.get("PAGESTRESS_BUILD_DIR", os.path.join(SOURCE, "build"))


def store_dir() -> str:
    """The store of the current build tree: the ctest fixtures and the tests share it."""
    return os.environ.get("PAGESTRESS_CONTAINER_STORE", os.path.join(build_dir(), "container-store"))


# ------------------------------------------------------------------ the README's commands


def readme_steps(path: str = README) -> dict[str, str]:
    """The README's marked command blocks: {name: the block's text}."""
    with open(path, encoding="utf-8") as handle:
        text = handle.read()
    steps = {}
    for name, body in re.findall(r"^<!-- walk: ([\w-]+) -->\n```sh\n(.*?)^```$", text, re.M | re.S):
        assert name not in steps, f"two README blocks marked {name}"
        steps[name] = body
    return steps


class Walk:
    """Runs the README's marked blocks in a directory, each in a shell that ran the block
    `environment` first, with podman pointed at the store."""

    def __init__(self, store: "Store", cwd: str) -> None:
        self.steps = readme_steps()
        assert "environment" in self.steps, "no README block marked environment"
        self.cwd = cwd
        env = {k: v for k, v in os.environ.items() if k != "CONTAINERS_CONF"}
        env["PATH"] = store.wrapper_dir() + os.pathsep + env.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")
        self.env = env

    def step(self, name: str, timeout: float = 600) -> subprocess.CompletedProcess:
        script = self.steps["environment"] + "\n" + self.steps[name]
        return subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=self.cwd, env=self.env,
                              capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)


# ------------------------------------------------------------------ the machine around podman

# Where podman and its helpers leave state of their own on the machine, whatever the store.
PODMAN_PLACES = ["/dev/shm/libpod_lock", "/run/containers", "/run/runc", "/run/netns", "/run/cni",
                 "/var/lib/containers", "/var/lib/cni", "/etc/cni/net.d"]


def cgroup_places() -> list[str]:
    """The parent cgroup of podman's containers and pods (cgroupfs manager) in every hierarchy."""
    return sorted(glob.glob("/sys/fs/cgroup/*/libpod_parent") + glob.glob("/sys/fs/cgroup/libpod_parent"))


def tree(path: str, dirs_only: bool = False) -> list[str]:
    found = []
    if not os.path.lexists(path):
        return found
    found.append(path)
    if os.path.isdir(path) and not os.path.islink(path):
        for root, dirs, files in os.walk(path):
            found += [os.path.join(root, d) for d in dirs]
            if not dirs_only:
                found += [os.path.join(root, f) for f in files]
    return found


def firewall_chains() -> list[str]:
    """Chains of netavark or CNI in iptables' filter and nat tables."""
    chains = []
    if shutil.which("iptables") is None:
        return chains
    for table in ("filter", "nat"):
        proc = subprocess.run(["iptables", "-t", table, "-S"], capture_output=True, text=True)
        chains += [f"{table} {line.split()[1]}" for line in proc.stdout.splitlines()
                   if line.startswith("-N ") and re.match(r"-N (NETAVARK|CNI|PODMAN)", line)]
    return sorted(chains)


def podman_machine_state() -> dict[str, list[str]]:
    paths = [p for place in PODMAN_PLACES for p in tree(place)]
    paths += [p for place in cgroup_places() for p in tree(place, dirs_only=True)]
    return {"paths": sorted(paths), "chains": firewall_chains()}


def put_back_podman_places(found: dict[str, list[str]]) -> list[str]:
    """Removes what podman made beside the store since found was taken, deepest first; returns
    what is still different from found."""
    before = set(found["paths"])
    for path in sorted(set(podman_machine_state()["paths"]) - before, key=len, reverse=True):
        try:
            if os.path.isdir(path) and not os.path.islink(path):
                os.rmdir(path)  # a cgroup or a directory: only once empty
            else:
                os.remove(path)
        except OSError:
            pass
    now = podman_machine_state()
    left = [f"made: {p}" for p in sorted(set(now["paths"]) - before)]
    left += [f"gone: {p}" for p in sorted(before - set(now["paths"]))]
    left += [f"firewall chain: {c}" for c in sorted(set(now["chains"]) - set(found["chains"]))]
    return left


def mounts_under(root: str) -> list[str]:
    """Mount points at or below root, deepest first."""
    root = os.path.realpath(root)
    found = []
    with open("/proc/self/mountinfo", encoding="utf-8") as handle:
        for line in handle:
            point = re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), line.split()[4])
            if point == root or point.startswith(root + "/"):
                found.append(point)
    return sorted(found, key=len, reverse=True)


def remove_tree(root: str) -> None:
    """Removes a directory after unmounting whatever is still mounted in it (a killed podman
    leaves a container's shm or overlay), never crossing into a mount."""
    for point in mounts_under(root):
        if subprocess.run(["umount", point], capture_output=True).returncode != 0:
            subprocess.run(["umount", "-l", point], capture_output=True)
    left = mounts_under(root)
    if left:
        raise RuntimeError(f"still mounted, not removed: {', '.join(left)}")
    if os.path.lexists(root):
        shutil.rmtree(root)


# ------------------------------------------------------------------ podman with a private store


class Store:
    """podman with everything in one directory of the build tree, but its run state, which is
    in a short directory of its own: /tmp/pagestress-podman-<hash of the store's path>."""

    def __init__(self, root: str) -> None:
        self.root = os.path.abspath(root)
        digest = hashlib.sha256(self.root.encode()).hexdigest()[:12]
        self.short = f"/tmp/pagestress-podman-{digest}"
        self.env = dict(os.environ, CONTAINERS_CONF=CONTAINERS_CONF)
        self.globals = ["--root", self.path("storage"), "--runroot", os.path.join(self.short, "run"),
                        "--tmpdir", os.path.join(self.short, "tmp"), "--network-config-dir", self.path("networks")]

    def path(self, *parts: str) -> str:
        return os.path.join(self.root, *parts)

    def podman(self, *args: str, check: bool = True, timeout: float = 300,
               cwd: Optional[str] = None) -> subprocess.CompletedProcess:
        """Runs podman on this store; with check, a failure raises with podman's output."""
        proc = subprocess.run(["podman", *self.globals, *args], capture_output=True, text=True,
                              env=self.env, timeout=timeout, cwd=cwd, stdin=subprocess.DEVNULL)
        if check and proc.returncode != 0:
            raise RuntimeError(f"podman {' '.join(args)} failed ({proc.returncode}):\n{proc.stdout}{proc.stderr}")
        return proc

    def wrapper_dir(self) -> str:
        """A directory holding `podman` that runs the real one on this store, for commands
        taken as they stand (they keep their own CONTAINERS_CONF)."""
        folder = os.path.join(self.short, "bin")
        os.makedirs(folder, mode=0o700, exist_ok=True)
        wrapper = os.path.join(folder, "podman")
        with open(wrapper, "w", encoding="utf-8") as handle:
            quoted = " ".join(f"'{a}'" for a in self.globals)
            handle.write(f"#!/bin/sh\nexec {shutil.which('podman')} {quoted} \"$@\"\n")
        os.chmod(wrapper, 0o755)
        return folder

    def exists(self) -> bool:
        return os.path.isdir(self.path("storage"))

    def has_image(self, name: str) -> bool:
        return self.exists() and self.podman("image", "exists", name, check=False).returncode == 0

    def images(self) -> list[str]:
        out = self.podman("images", "--all", "--format", "{{.Repository}}:{{.Tag}}").stdout
        return sorted(out.split())

    def create(self) -> None:
        """The store's directories, and a note of podman's machine-wide places as they are."""
        os.makedirs(self.short, mode=0o700, exist_ok=True)
        for sub in ("run", "tmp"):
            os.makedirs(os.path.join(self.short, sub), exist_ok=True)
        for sub in ("storage", "networks"):
            os.makedirs(self.path(sub), exist_ok=True)
        with open(os.path.join(self.short, MACHINE_FOUND), "w", encoding="utf-8") as handle:
            json.dump(podman_machine_state(), handle)

    def remove_container(self, name: str) -> None:
        self.podman("rm", "--force", "--ignore", "--time", "0", name, check=False)

    def remove_everything(self) -> None:
        """Every pod, container, volume and image of the store (all of them the tests')."""
        for args in (("pod", "rm", "--all", "--force", "--time", "0"), ("rm", "--all", "--force", "--time", "0"),
                     ("volume", "rm", "--all", "--force"), ("rmi", "--all", "--force")):
            self.podman(*args, check=False)

    def record_machine(self, changes: dict) -> None:
        """Notes what a test is about to change on the machine, to be put back by
        restore_machine: {"files": {path: text, or None for a file that was not there},
        "unmount": [mount points], "rmdirs": [directories], "nr_hugepages": value}."""
        with open(self.path(MACHINE_RECORD), "w", encoding="utf-8") as handle:
            json.dump(changes, handle)

    def restore_machine(self) -> None:
        """Puts back what a test recorded: unmounts and removes its mount point, writes the
        huge page count back, and the files as they were."""
        if not os.path.exists(self.path(MACHINE_RECORD)):
            return
        with open(self.path(MACHINE_RECORD), encoding="utf-8") as handle:
            changes = json.load(handle)
        for path, text in changes.get("files", {}).items():
            if text is None:
                if os.path.lexists(path):
                    os.remove(path)
            else:
                with open(path, "w", encoding="utf-8") as handle:
                    handle.write(text)
        for mount in changes.get("unmount", []):
            for point in mounts_under(mount):
                subprocess.run(["umount", point], check=True)
        for folder in changes.get("rmdirs", []):
            if os.path.isdir(folder):
                os.rmdir(folder)
        if "nr_hugepages" in changes:
            with open("/proc/sys/vm/nr_hugepages", "w", encoding="utf-8") as handle:
                handle.write(changes["nr_hugepages"])
        os.remove(self.path(MACHINE_RECORD))

    def destroy(self) -> list[str]:
        """Removes the store and everything in it, puts back what a test recorded, and then
        what podman made on the machine since the store was made; returns what is still
        different from then."""
        if self.exists():
            self.remove_everything()
        if os.path.isdir(self.root):
            self.restore_machine()
        if os.path.lexists(self.root):
            remove_tree(self.root)
        found = None
        if os.path.exists(os.path.join(self.short, MACHINE_FOUND)):
            with open(os.path.join(self.short, MACHINE_FOUND), encoding="utf-8") as handle:
                found = json.load(handle)
        if os.path.lexists(self.short):
            remove_tree(self.short)
        return put_back_podman_places(found) if found else []


def podman_missing() -> Optional[str]:
    """Why podman cannot run here at all, or None."""
    if os.geteuid() != 0:
        return "the container tests run podman as root"
    for tool in ("podman", "runc", "debootstrap"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed (scripts/deps.sh installs it)"
    return None


def fresh_store_with_image(store: Store) -> str:
    """Removes what an earlier run left and builds the image with the README's command, from
    the repository root, into a fresh store; returns the command's output."""
    store.destroy()
    store.create()
    start = time.monotonic()
    proc = Walk(store, SOURCE).step("build", timeout=2400)
    took = time.monotonic() - start
    if proc.returncode != 0:
        raise RuntimeError(f"the README's build failed ({proc.returncode}):\n{proc.stdout[-4000:]}{proc.stderr}")
    # The image and its base, and no image of the build stage beside them.
    images = store.images()
    if images != sorted([IMAGE, BASE_IMAGE]):
        raise RuntimeError(f"the build left the images {images}")
    size = int(store.podman("image", "inspect", "--format", "{{.Size}}", IMAGE).stdout)
    last = proc.stdout.strip().splitlines()[-1]
    return f"{last}\n(the README's build step took {took:.0f} s in all; the image is {size / 1e6:.1f} MB)"


def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("action", choices=["build", "clean"])
    args = parser.parse_args(argv)
    store = Store(store_dir())
    if args.action == "clean":
        left = store.destroy()
        if left:
            print("podman left the machine changed:\n  " + "\n  ".join(left))
            return 1
        return 0
    reason = podman_missing()
    if reason:
        print(f"skipped: {reason}")
        return 77
    print(fresh_store_with_image(store))
    return 0


if __name__ == "__main__":
    sys.exit(main())
