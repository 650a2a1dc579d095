"""The Debian package: cpack builds it from the build directory, dpkg-deb shows the
files and dependencies it must have, and the tree that dpkg -x unpacks runs the
quick-gate profile on a file-backed pool (its set-up script found in the library
directory) and makes a report. Everything made goes into one temporary directory
that is removed, also when a check fails.

Run by ctest (label package) with PAGESTRESS_BUILD_DIR and PAGESTRESS_SOURCE_DIR."""

from __future__ import annotations

import os
import re
import shutil
import signal
import subprocess
import tempfile
from pathlib import Path
from typing import Iterator

import pytest

BUILD = Path(os.environ.get("PAGESTRESS_BUILD_DIR", ""))
SOURCE = Path(os.environ.get("PAGESTRESS_SOURCE_DIR", Path(__file__).resolve().parents[2]))
VERSION = os.environ.get("PAGESTRESS_VERSION", "")
MAX_MAP_COUNT = Path("/proc/sys/vm/max_map_count")


@pytest.fixture(scope="module")
def work() -> Iterator[Path]:
    if not (BUILD / "CPackConfig.cmake").is_file():
        pytest.fail("PAGESTRESS_BUILD_DIR must name a configured build directory")
    # The gate's pool is backed by files here; every page write is synced, which
    # takes minutes on a disk and seconds on a memory file system.
    base = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
    root = Path(tempfile.mkdtemp(prefix="pagestress-package-", dir=base))
    try:
        yield root
    finally:
        shutil.rmtree(root, ignore_errors=True)


@pytest.fixture(scope="module")
def deb(work: Path) -> Path:
    out = work / "out"
    res = subprocess.run(["cpack", "-G", "DEB", "-B", str(out)], cwd=BUILD, capture_output=True, text=True,
                         timeout=900)
    assert res.returncode == 0, res.stdout + res.stderr
    debs = list(out.glob("*.deb"))
    assert len(debs) == 1, debs
    assert debs[0].name == f"pagestress_{VERSION}_amd64.deb"
    return debs[0]


def test_control_fields(deb: Path) -> None:
    fields = {}
    for name in ("Package", "Version", "Architecture", "Depends", "Section", "Maintainer"):
        res = subprocess.run(["dpkg-deb", "-f", str(deb), name], capture_output=True, text=True, check=True)
        fields[name] = res.stdout.strip()
    assert fields["Package"] == "pagestress"
    assert fields["Version"] == VERSION
    assert fields["Architecture"] == "amd64"
    depends = {d.strip().split(" ")[0] for d in fields["Depends"].split(",")}
    for need in ("python3", "python3-matplotlib", "python3-numpy", "python3-jsonschema", "libc6", "libstdc++6"):
        assert need in depends, fields["Depends"]
    assert fields["Maintainer"]


def _contents(deb: Path) -> dict[str, tuple[str, str]]:
    """path -> (mode, owner) of every entry of the package's data."""
    res = subprocess.run(["dpkg-deb", "-c", str(deb)], capture_output=True, text=True, check=True)
    entries = {}
    for line in res.stdout.splitlines():
        fields = line.split(None, 5)
        mode, owner, path = fields[0], fields[1], fields[5]
        path = path.split(" -> ")[0]
        entries[path.rstrip("/").removeprefix(".")] = (mode, owner)
    return entries


def test_contents(deb: Path) -> None:
    entries = _contents(deb)
    files = {path: mode for path, (mode, _) in entries.items() if not mode.startswith("d")}
    modules = sorted(p.name for p in (SOURCE / "report" / "pagestress_report").glob("*.py"))
    examples = sorted(p.name for p in (SOURCE / "examples").glob("*.txt"))
    want = {
        "/usr/bin/pagestress": "-rwxr-xr-x",
        "/usr/bin/pagestress-report": "-rwxr-xr-x",
        "/usr/lib/pagestress/filebackconfig.sh": "-rwxr-xr-x",
        "/usr/lib/pagestress/pagestress_report/summary.schema.json": "-rw-r--r--",
        "/usr/share/man/man1/pagestress.1.gz": "-rw-r--r--",
        "/usr/share/man/man1/pagestress-report.1.gz": "-rw-r--r--",
        "/usr/share/doc/pagestress/README.md": "-rw-r--r--",
        "/usr/share/doc/pagestress/summary.schema.json": "-rw-r--r--",
        "/usr/lib/pagestress/node-problem-detector/pagestress-check.sh": "-rwxr-xr-x",
        "/usr/lib/pagestress/node-problem-detector/pagestress-monitor.json": "-rw-r--r--",
    }
    want.update({f"/usr/lib/pagestress/pagestress_report/{m}": "-rw-r--r--" for m in modules})
    want.update({f"/usr/share/doc/pagestress/examples/{e}": "-rw-r--r--" for e in examples})
    assert files == want
    assert {owner for _, owner in entries.values()} == {"root/root"}
    assert all(mode == "drwxr-xr-x" for mode, _ in entries.values() if mode.startswith("d"))


@pytest.fixture(scope="module")
def unpacked(deb: Path, work: Path) -> Path:
    root = work / "root"
    subprocess.run(["dpkg", "-x", str(deb), str(root)], check=True, capture_output=True)
    return root


def test_unpacked_files_match_the_sources(unpacked: Path) -> None:
    import gzip

    for page in ("pagestress.1", "pagestress-report.1"):
        packed = gzip.decompress((unpacked / f"usr/share/man/man1/{page}.gz").read_bytes())
        assert packed == (SOURCE / "man" / page).read_bytes()
    gate = unpacked / "usr/share/doc/pagestress/examples/quick-gate.txt"
    assert gate.read_bytes() == (SOURCE / "examples" / "quick-gate.txt").read_bytes()
    assert not (unpacked / "usr/bin/filebackconfig.sh").exists()


def test_node_problem_detector_monitor_runs_the_packaged_plugin(unpacked: Path) -> None:
    """The monitor configuration as installed names the plugin where the package puts it."""
    import json

    monitor = json.loads((unpacked / "usr/lib/pagestress/node-problem-detector/pagestress-monitor.json").read_text())
    (rule,) = monitor["rules"]
    plugin = unpacked / rule["path"].lstrip("/")
    assert plugin.is_file() and os.access(plugin, os.X_OK), rule["path"]
    assert plugin.read_bytes() == (SOURCE / "deploy/kubernetes/node-problem-detector/pagestress-check.sh").read_bytes()


def test_unpacked_tool_runs_the_quick_gate_with_its_setup_script(unpacked: Path, work: Path) -> None:
    """No set-up script lies next to the unpacked binary: the run works only when the
    tool finds it in ../lib/pagestress, which creates the missing data directory."""
    data = work / "data" / "store"
    before = MAX_MAP_COUNT.read_text()
    proc = subprocess.Popen(
        [str(unpacked / "usr/bin/pagestress"), "-f", "131072", "-d", str(data),
         str(unpacked / "usr/share/doc/pagestress/examples/quick-gate.txt")],
        cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
    )
    try:
        out, err = proc.communicate(timeout=300)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
    finally:
        if MAX_MAP_COUNT.read_text() != before:
            MAX_MAP_COUNT.write_text(before)
    assert proc.returncode == 0, out[-3000:] + err
    assert "Error" not in out, out
    children = re.findall(r"Info: ([0-9]+): MemSize increase 0 to", out)
    assert len(set(children)) == 2
    # The set-up script made the directory; each child's backing file went with it.
    assert data.is_dir()
    assert sorted(p.name for p in data.iterdir()) == []


def test_unpacked_report_runs(unpacked: Path, work: Path) -> None:
    report = unpacked / "usr/bin/pagestress-report"
    res = subprocess.run([str(report), "--version"], capture_output=True, text=True)
    assert res.returncode == 0 and res.stdout == f"pagestress-report {VERSION}\n", res.stderr
    out = work / "report"
    summary = SOURCE / "report" / "tests" / "fixtures" / "summary-fail" / "run.json"
    res = subprocess.run([str(report), "-o", str(out), str(summary)], capture_output=True, text=True)
    assert res.returncode == 0, res.stderr
    assert {p.name for p in out.iterdir()} == {"rate.png", "rate.svg", "access-time.png", "commands.png",
                                               "errors.png", "index.html"}
    # Nothing was written into the unpacked tree (no byte-code caches).
    assert not list(unpacked.rglob("__pycache__"))
