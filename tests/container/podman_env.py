"""Podman for the container tests: a private store, a Debian 12 base image made here, clean-up.

Every podman command runs with the settings of containers.conf beside this file (through
CONTAINERS_CONF) and with its images, containers, pods, volumes, run state and network
configuration under one store directory, so the tests neither see nor touch anything else of
podman on the machine, and removing the store removes everything they made.

The base image is Debian 12 made locally with `debootstrap --variant=minbase` from the apt
source the machine already uses, trimmed like Debian's slim images, and kept as a tar file in a
cache directory between runs (made again when missing). Both stages of the Containerfile are
built on it through its BUILD_IMAGE and RUNTIME_IMAGE arguments; nothing is pulled.

Run as a program it sets the store up for the ctest fixtures:
    python3 podman_env.py build    a fresh store with the image built from the repository
    python3 podman_env.py clean    the store and everything in it removed
"""

from __future__ import annotations

import argparse
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from typing import Optional

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("PAGESTRESS_SOURCE_DIR", os.path.abspath(os.path.join(HERE, "..", "..")))
CONTAINERS_CONF = os.path.join(HERE, "containers.conf")
CONTAINERFILE = os.path.join("deploy", "container", "Containerfile")  # relative to SOURCE
BASE_IMAGE = "localhost/pagestress-test-base:bookworm"
IMAGE = "localhost/pagestress-test:latest"
BASE_TAR = "debian-bookworm-minbase.tar"
# What a test changed on the machine, in the store, until it has put it back itself: a test
# killed at its time limit leaves it for `podman_env.py clean`.
MACHINE_RECORD = "machine-changes.json"

# What Debian's slim images leave out, and apt's caches, which would otherwise stay in every
# layer that installs a package.
DPKG_SLIM = """\
# Left out of this image, as in Debian's slim images: documentation but the copyright files,
# manual pages, info pages and translations.
path-exclude /usr/share/doc/*
path-include /usr/share/doc/*/copyright
path-exclude /usr/share/man/*
path-exclude /usr/share/info/*
path-exclude /usr/share/locale/*
path-include /usr/share/locale/locale.alias
path-exclude /usr/share/lintian/*
"""
APT_NO_CACHE = """\
// Packages installed in a container build stay in its layer: keep no caches beside them.
Dir::Cache::pkgcache "";
Dir::Cache::srcpkgcache "";
DPkg::Post-Invoke { "rm -f /var/cache/apt/archives/*.deb /var/cache/apt/archives/partial/*.deb || true"; };
Acquire::Languages "none";
"""


def build_dir() -> str:
    return os.environ.get("PAGESTRESS_BUILD_DIR", os.path.join(SOURCE, "build"))


def store_dir() -> str:
    """The store of the current build tree: the ctest fixtures and the tests share it."""
    return os.environ.get("PAGESTRESS_CONTAINER_STORE", os.path.join(build_dir(), "container-store"))


def cache_dir() -> str:
    """Where the base image's tar file is kept between runs."""
    if os.environ.get("PAGESTRESS_CACHE_DIR"):
        return os.environ["PAGESTRESS_CACHE_DIR"]
    xdg = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(xdg, "pagestress")


# ------------------------------------------------------------------ the base image


def debian_sources(texts: list[tuple[str, str]]) -> list[tuple[str, list[str], list[str]]]:
    """The deb entries of apt source files as (URI, suites, components); texts are (name, text)
    pairs, one-line format for *.list, deb822 for *.sources."""
    entries = []
    for name, text in texts:
        if name.endswith(".sources"):
            for stanza in re.split(r"\n\s*\n", text):
                fields: dict[str, str] = {}
                for line in stanza.splitlines():
                    if line.startswith("#") or ":" not in line or line[:1].isspace():
                        continue
                    key, _, value = line.partition(":")
                    fields[key.strip().lower()] = value.strip()
                if "deb" in fields.get("types", "").split() and fields.get("enabled", "yes") != "no":
                    for uri in fields.get("uris", "").split():
                        entries.append((uri, fields.get("suites", "").split(), fields.get("components", "").split()))
        else:
            for line in text.splitlines():
                line = re.sub(r"\[[^]]*\]", " ", line.split("#", 1)[0]).split()
                if len(line) >= 4 and line[0] == "deb":
                    entries.append((line[1], [line[2]], line[3:]))
    return entries


def debian_mirror() -> str:
    """The mirror of Debian 12's main archive that the machine's apt already uses."""
    paths = ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")) + \
        sorted(glob.glob("/etc/apt/sources.list.d/*.sources"))
    texts = []
    for path in paths:
        try:
            with open(path, encoding="utf-8") as handle:
                texts.append((path, handle.read()))
        except OSError:
            continue
    for uri, suites, components in debian_sources(texts):
        if "bookworm" in suites and "main" in components:
            return uri
    raise RuntimeError("no apt source of Debian 12 (suite bookworm, component main) in /etc/apt/sources.list*")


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
    """Removes a directory after unmounting whatever is still mounted in it (a failed
    debootstrap can leave its /proc; a killed podman, an overlay), never crossing into a mount."""
    for point in mounts_under(root):
        if subprocess.run(["umount", point], capture_output=True).returncode != 0:
            subprocess.run(["umount", "-l", point], capture_output=True)
    left = mounts_under(root)
    if left:
        raise RuntimeError(f"still mounted, not removed: {', '.join(left)}")
    if os.path.lexists(root):
        shutil.rmtree(root)


def remove(path: str) -> None:
    """A file, a symbolic link or a whole directory."""
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    else:
        os.remove(path)


def slim(rootfs: str) -> None:
    """Trims a fresh root file system like Debian's slim images, and keeps it so."""
    with open(os.path.join(rootfs, "etc", "dpkg", "dpkg.cfg.d", "slim"), "w", encoding="utf-8") as handle:
        handle.write(DPKG_SLIM)
    with open(os.path.join(rootfs, "etc", "apt", "apt.conf.d", "90no-cache"), "w", encoding="utf-8") as handle:
        handle.write(APT_NO_CACHE)
    share = os.path.join(rootfs, "usr", "share")
    for sub in ("man", "info", "lintian"):
        for entry in glob.glob(os.path.join(share, sub, "*")):
            remove(entry)
    for entry in glob.glob(os.path.join(share, "locale", "*")):
        if os.path.basename(entry) != "locale.alias":
            remove(entry)
    for package in glob.glob(os.path.join(share, "doc", "*")):
        if os.path.isdir(package) and not os.path.islink(package):  # some are links to others
            for entry in os.listdir(package):
                if entry != "copyright":
                    remove(os.path.join(package, entry))
    for pattern in ("var/cache/apt/archives/*.deb", "var/cache/apt/*.bin", "var/lib/apt/lists/*"):
        for entry in glob.glob(os.path.join(rootfs, pattern)):
            if os.path.isfile(entry):
                os.remove(entry)


def make_base_tar(path: str, mirror: str) -> None:
    """Debian 12 (minbase), trimmed, as a tar file at path; written under a temporary name."""
    folder = os.path.dirname(path)
    os.makedirs(folder, exist_ok=True)
    work = tempfile.mkdtemp(prefix="rootfs.", dir=folder)
    try:
        rootfs = os.path.join(work, "rootfs")
        proc = subprocess.run(["debootstrap", "--variant=minbase", "bookworm", rootfs, mirror],
                              capture_output=True, text=True, timeout=1200)
        if proc.returncode != 0:
            raise RuntimeError(f"debootstrap from {mirror} failed ({proc.returncode}): "
                               f"{(proc.stdout + proc.stderr)[-2000:]}")
        slim(rootfs)
        partial = os.path.join(work, "base.tar")
        subprocess.run(["tar", "-C", rootfs, "--numeric-owner", "--exclude=./dev/*", "--exclude=./proc/*",
                        "--exclude=./sys/*", "-cf", partial, "."], check=True, timeout=600)
        os.replace(partial, path)
    finally:
        remove_tree(work)


def base_tar() -> str:
    """The cached base image's tar file, made first when it is missing."""
    path = os.path.join(cache_dir(), BASE_TAR)
    if not os.path.isfile(path):
        make_base_tar(path, debian_mirror())
    return path


# ------------------------------------------------------------------ podman with a private store


class Store:
    """podman with everything under one directory: storage, run state, libpod's and the
    network configuration's directories."""

    def __init__(self, root: str) -> None:
        self.root = os.path.abspath(root)
        self.env = dict(os.environ, CONTAINERS_CONF=CONTAINERS_CONF)
        self.globals = ["--root", self.path("storage"), "--runroot", self.path("run"),
                        "--tmpdir", self.path("tmp"), "--network-config-dir", self.path("networks")]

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

    def exists(self) -> bool:
        return os.path.isdir(self.path("storage"))

    def has_image(self, name: str) -> bool:
        return self.exists() and self.podman("image", "exists", name, check=False).returncode == 0

    def create(self) -> None:
        for sub in ("storage", "run", "tmp", "networks"):
            os.makedirs(self.path(sub), exist_ok=True)

    def import_base(self) -> None:
        self.podman("import", "--change", 'CMD ["/bin/bash"]', base_tar(), BASE_IMAGE, timeout=600)

    def build_image(self) -> float:
        """Builds the Containerfile from the repository root on the base image; its seconds.
        RUN steps use the host's network (the apt mirror), so no bridge is set up."""
        start = time.monotonic()
        self.podman("build", "--pull=never", "--network=host", "--layers=false",
                    "--build-arg", f"BUILD_IMAGE={BASE_IMAGE}", "--build-arg", f"RUNTIME_IMAGE={BASE_IMAGE}",
                    "-f", CONTAINERFILE, "-t", IMAGE, ".", cwd=SOURCE, timeout=1800)
        return time.monotonic() - start

    def image_size(self, name: str) -> int:
        return int(self.podman("image", "inspect", "--format", "{{.Size}}", name).stdout)

    def remove_container(self, name: str) -> None:
        self.podman("rm", "--force", "--ignore", "--time", "0", name, check=False)

    def remove_everything(self) -> None:
        """Every pod, container, volume and image of the store (all of them the tests')."""
        for args in (("pod", "rm", "--all", "--force", "--time", "0"), ("rm", "--all", "--force", "--time", "0"),
                     ("volume", "rm", "--all", "--force"), ("rmi", "--all", "--force")):
            self.podman(*args, check=False)

    def record_machine(self, changes: dict) -> None:
        """Notes what a test is about to change on the machine: {"mount": path, "nr_hugepages":
        the value to put back}."""
        with open(self.path(MACHINE_RECORD), "w", encoding="utf-8") as handle:
            json.dump(changes, handle)

    def forget_machine(self) -> None:
        if os.path.exists(self.path(MACHINE_RECORD)):
            os.remove(self.path(MACHINE_RECORD))

    def restore_machine(self) -> None:
        """Puts back what a test recorded and did not put back itself: unmounts its mount, then
        writes the huge page count back."""
        if not os.path.exists(self.path(MACHINE_RECORD)):
            return
        with open(self.path(MACHINE_RECORD), encoding="utf-8") as handle:
            changes = json.load(handle)
        if changes.get("mount"):
            remove_tree(changes["mount"])
        if "nr_hugepages" in changes:
            with open("/proc/sys/vm/nr_hugepages", "w", encoding="utf-8") as handle:
                handle.write(changes["nr_hugepages"])
        self.forget_machine()

    def destroy(self) -> None:
        if self.exists():
            self.remove_everything()
        if os.path.isdir(self.root):
            self.restore_machine()
        if os.path.lexists(self.root):
            remove_tree(self.root)


def podman_missing() -> Optional[str]:
    """Why podman cannot run here at all, or None."""
    if os.geteuid() != 0:
        return "the container tests run podman as root"
    for tool in ("podman", "runc", "debootstrap"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed (scripts/deps.sh installs it)"
    return None


def fresh_store_with_image(store: Store) -> tuple[float, int]:
    """Removes what an earlier run left, imports the base image, builds the image; returns the
    build's seconds and the image's size in bytes."""
    store.destroy()
    store.create()
    store.import_base()
    seconds = store.build_image()
    return seconds, store.image_size(IMAGE)


def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("action", choices=["build", "clean"])
    args = parser.parse_args(argv)
    store = Store(store_dir())
    if args.action == "clean":
        store.destroy()
        return 0
    reason = podman_missing()
    if reason:
        print(f"skipped: {reason}")
        return 77
    seconds, size = fresh_store_with_image(store)
    print(f"built {IMAGE} in {seconds:.0f} s: {size / 1e6:.1f} MB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
