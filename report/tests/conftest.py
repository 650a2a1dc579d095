"""Shared helpers of the report's tests: paths, running the command, reading what it
drew back out of its files, and a real headless Chromium."""

from __future__ import annotations

import contextlib
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET
from pathlib import Path
from typing import Any, Iterator

import pytest

REPORT_DIR = Path(__file__).resolve().parent.parent
FIXTURES = Path(__file__).resolve().parent / "fixtures"
LAUNCHER = REPORT_DIR / "pagestress-report"
PYTHON = "/usr/bin/python3"
sys.path.insert(0, str(REPORT_DIR))

EXPECTED_FILES = {"rate.png", "rate.svg", "access-time.png", "commands.png", "index.html"}


@pytest.fixture(scope="session", autouse=True)
def _remove_temporary_directories(tmp_path_factory: pytest.TempPathFactory) -> Iterator[None]:
    """pytest keeps the temporary directories of its last runs; these tests leave none."""
    yield
    shutil.rmtree(tmp_path_factory.getbasetemp(), ignore_errors=True)


def run_report(*args: str | Path, cwd: Path | None = None) -> subprocess.CompletedProcess[str]:
    """Runs the launcher with Debian's interpreter, as the installed command runs."""
    return subprocess.run(
        [PYTHON, str(LAUNCHER), *map(str, args)], capture_output=True, text=True, cwd=cwd, timeout=300
    )


def copy_fixture(name: str, dest: Path) -> Path:
    target = dest / name
    shutil.copytree(FIXTURES / name, target)
    return target


def read_rate_log(path: Path) -> list[tuple[int, int, int]]:
    """The test's own reading of a rate log (independent of the package's parser)."""
    lines = path.read_text().splitlines()
    assert lines[0] == "touch write access"
    rows = []
    for line in lines[1:]:
        t, w, a = line.split(" ")
        rows.append((int(t), int(w), int(a)))
    return rows


def read_time_log(path: Path) -> list[int]:
    lines = path.read_text().splitlines()
    assert lines[0] == "atime"
    return [int(v) for v in lines[1:]]


def read_summary(path: Path) -> dict[str, Any]:
    return json.loads(path.read_text())


def children_in_fork_order(info_log: Path) -> list[int]:
    """The children's pids in the order they printed their seeds: each child prints
    its seed first thing, a second after the one before it."""
    pids = []
    for line in info_log.read_text().splitlines():
        m = re.fullmatch(r"Info: ([0-9]+): Seed [0-9]+", line)
        if m:
            pids.append(int(m[1]))
    return pids


def read_record_lines(info_log: Path) -> list[dict[str, Any]]:
    """The error record lines of an info log, read by the test itself: pid, page, bits,
    xor and the whole line, in the order written."""
    records = []
    for line in info_log.read_text().splitlines():
        words = line.split(" ")
        if line.startswith("Error: ") and words[3:5] == ["bad", "page"]:
            records.append({"pid": int(words[1].rstrip(":")), "checker": words[2], "page": int(words[5]),
                            "xor": int(words[words.index("xor") + 1], 16),
                            "bits": int(words[words.index("bits") + 1]),
                            "physical": words[words.index("physical") + 1], "line": line})
    return records


def png_size(path: Path) -> tuple[int, int]:
    """Width and height of a PNG after checking its signature and first chunk; the
    image is also decoded in full, so a cut or corrupt file fails here."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", f"{path.name} is not a PNG"
    length, kind = struct.unpack(">I4s", data[8:16])
    assert kind == b"IHDR" and length == 13
    width, height = struct.unpack(">II", data[16:24])
    assert data.endswith(b"IEND\xaeB`\x82"), f"{path.name} has no IEND chunk"
    import matplotlib.image

    pixels = matplotlib.image.imread(path)
    assert pixels.shape[:2] == (height, width)
    return width, height


_SVG = "{http://www.w3.org/2000/svg}"


def svg_series(path: Path) -> dict[str, list[tuple[float, float]]]:
    """The vertices of every path inside a group whose id is given, by that id, in
    the SVG's own (pixel) coordinates."""
    root = ET.parse(path).getroot()
    series: dict[str, list[tuple[float, float]]] = {}
    for group in root.iter(f"{_SVG}g"):
        gid = group.get("id", "")
        if not gid.startswith(("rate-", "time-")):
            continue
        d = group.find(f"{_SVG}path").get("d")  # type: ignore[union-attr]
        numbers = [float(v) for v in re.findall(r"-?[0-9.]+(?:e-?[0-9]+)?", d)]
        series[gid] = list(zip(numbers[0::2], numbers[1::2]))
    return series


def assert_linear_image(points: list[tuple[float, float]], xs: list[float], ys: list[float]) -> None:
    """points are (xs, ys) after one affine map per axis (data to pixels): the same
    number, and each pixel coordinate on the line through two distinct values."""
    assert len(points) == len(xs) == len(ys)

    def check(pixels: list[float], values: list[float]) -> None:
        distinct = sorted(set(values))
        if len(distinct) == 1:
            assert max(pixels) - min(pixels) < 1e-3
            return
        lo, hi = distinct[0], distinct[-1]
        p_lo = pixels[values.index(lo)]
        p_hi = pixels[values.index(hi)]
        scale = (p_hi - p_lo) / (hi - lo)
        assert scale != 0
        for p, v in zip(pixels, values):
            assert abs(p - (p_lo + (v - lo) * scale)) < 0.01 + 1e-6 * abs(p), (p, v)

    check([p[0] for p in points], xs)
    check([p[1] for p in points], ys)


def assert_one_line_refusal(res: subprocess.CompletedProcess[str], *, status: int = 1) -> str:
    assert res.returncode == status, res.stderr
    assert res.stdout == ""
    lines = res.stderr.splitlines()
    assert len(lines) == 1, res.stderr
    assert lines[0].startswith("pagestress-report: ")
    assert "Traceback" not in res.stderr
    return lines[0]


# ---------------------------------------------------------------------------------------
# A real headless Chromium from Debian, driven by its chromedriver.

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
CHROMIUM_FLAGS = [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-dev-shm-usage",
]


def _descendants(pid: int) -> list[int]:
    """Every living process below pid, from /proc."""
    parents: dict[int, int] = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # the command name is in parentheses and may hold spaces
        fields = stat[stat.rindex(")") + 2 :].split()
        parents[int(entry)] = int(fields[1])
    found: list[int] = []
    frontier = [pid]
    while frontier:
        current = frontier.pop()
        for child, parent in parents.items():
            if parent == current and child not in found:
                found.append(child)
                frontier.append(child)
    return found


def _stop_pids(pids: list[int]) -> None:
    for sig in (signal.SIGTERM, signal.SIGKILL):
        alive = []
        for pid in pids:
            try:
                os.kill(pid, sig)
                alive.append(pid)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 5
        while alive and time.monotonic() < deadline:
            alive = [p for p in alive if Path(f"/proc/{p}").exists() and not _is_zombie(p)]
            time.sleep(0.05)
        if not alive:
            return


def _is_zombie(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return True
    return stat[stat.rindex(")") + 2] == "Z"


@contextlib.contextmanager
def headless_chromium() -> Iterator[object]:
    """A Selenium driver of a fresh headless Chromium (profile and temp files in a new
    directory). On the way out, also after a failure: quits the browser, stops
    chromedriver and every process it started by pid, removes the directory."""
    if not (os.access(CHROMIUM, os.X_OK) and os.access(CHROMEDRIVER, os.X_OK)):
        pytest.fail("chromium and chromium-driver are not installed (scripts/deps.sh installs them)")
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    root = Path(tempfile.mkdtemp(prefix="pagestress-chromium-"))
    profile = root / "profile"
    tmp = root / "tmp"
    profile.mkdir()
    tmp.mkdir()
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in CHROMIUM_FLAGS:
        options.add_argument(flag)
    options.add_argument(f"--user-data-dir={profile}")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    env = dict(os.environ, TMPDIR=str(tmp), HOME=str(root))
    service = Service(CHROMEDRIVER, log_path=os.devnull, env=env)
    driver = None
    driver_pid: int | None = None
    known: list[int] = []
    try:
        # Starts chromedriver (service.process), which starts the browser.
        driver = webdriver.Chrome(service=service, options=options)
        driver_pid = service.process.pid
        known = _descendants(driver_pid)
        yield driver
    finally:
        process = getattr(service, "process", None)
        if driver_pid is None and process is not None:
            driver_pid = process.pid
        if driver_pid is not None:
            known = list(dict.fromkeys(known + _descendants(driver_pid)))
        if driver is not None:
            with contextlib.suppress(Exception):
                driver.quit()
        if driver_pid is not None:
            _stop_pids(known + [driver_pid])
            with contextlib.suppress(ChildProcessError):
                os.waitpid(driver_pid, 0)
        shutil.rmtree(root, ignore_errors=True)


def check_page_in_browser(index: Path) -> dict[str, object]:
    """Opens index.html from disk in headless Chromium; returns what the page showed:
    its images (src, complete, naturalWidth), console messages, resource URLs."""
    with headless_chromium() as driver:
        driver.get(index.resolve().as_uri())  # type: ignore[attr-defined]
        driver.execute_async_script(  # type: ignore[attr-defined]
            "const done = arguments[arguments.length - 1];"
            "if (document.readyState === 'complete') done(); else window.addEventListener('load', () => done());"
        )
        images = driver.execute_script(  # type: ignore[attr-defined]
            "return Array.from(document.images).map(i => [i.getAttribute('src'), i.complete, i.naturalWidth]);"
        )
        resources = driver.execute_script(  # type: ignore[attr-defined]
            "return performance.getEntriesByType('resource').map(e => e.name);"
        )
        title = driver.title  # type: ignore[attr-defined]
        console = driver.get_log("browser")  # type: ignore[attr-defined]
    return {"images": images, "console": console, "resources": resources, "title": title}
