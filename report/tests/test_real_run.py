"""A real short run of the built pagestress (two children, -r -t -x, a small anonymous
pool), then the report on its logs: the images, the data they draw against the logs,
and the page in headless Chromium."""

from __future__ import annotations

import os
import re
import shutil
import signal
import subprocess
from pathlib import Path
from typing import Iterator

import pytest

from conftest import (
    EXPECTED_FILES,
    assert_linear_image,
    check_page_in_browser,
    png_size,
    read_rate_log,
    read_time_log,
    run_report,
    svg_series,
)
from pagestress_report.inputs import load_run
from pagestress_report.plots import access_time_figure, rate_figure

pytestmark = pytest.mark.tool

SCRIPT = """\
# Two children on a small anonymous pool; comments are passed over.
SPAWN 1
MEMSIZE 4096     # 1024 pages of 4 KB
THREAD 2
WRITEINCR 4096
VERIFYINCR 4096
SEQTOUCH 2
SETWSN 2
SETWSALPHA 25
WSTOUCH 1
"""

MAX_MAP_COUNT = Path("/proc/sys/vm/max_map_count")


@pytest.fixture
def map_count() -> Iterator[None]:
    """The tool may raise max_map_count; the test puts it back."""
    before = MAX_MAP_COUNT.read_text()
    try:
        yield
    finally:
        if MAX_MAP_COUNT.read_text() != before:
            MAX_MAP_COUNT.write_text(before)


@pytest.fixture
def real_run(tmp_path: Path, map_count: None) -> Iterator[tuple[subprocess.CompletedProcess[str], Path, list[str]]]:
    """Runs the tool; yields its result, a directory holding copies of its logs, and the
    processes' pids in the order it printed their logs. The logs it left in /tmp are
    removed afterwards, also when the test fails."""
    binary = os.environ.get("PAGESTRESS")
    if not binary:
        pytest.skip("PAGESTRESS (the built binary, set by CMake's add_test) is not set")
    script = tmp_path / "two-children.txt"
    script.write_text(SCRIPT)
    proc = subprocess.Popen(
        [binary, "-r", "-t", "1", "-x", "1", str(script)],
        cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
    )
    try:
        out, err = proc.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
    result = subprocess.CompletedProcess(proc.args, proc.returncode, out, err)
    made = [line[len("File: "):] for line in out.splitlines() if line.startswith("File: ")]
    try:
        logs = tmp_path / "logs"
        logs.mkdir()
        for path in made:
            shutil.copy(path, logs)
        pids: list[str] = []
        for path in made:
            pid = re.fullmatch(r".*/([0-9]+)\.[a-z_]+\.out", path)[1]  # type: ignore[index]
            if pid not in pids:
                pids.append(pid)
        yield result, logs, pids
    finally:
        for path in made:
            if re.fullmatch(r"/tmp/[0-9]+\.(access_rate|access_time|long_info)\.out", path):
                Path(path).unlink(missing_ok=True)


def test_report_of_a_real_run(real_run: tuple[subprocess.CompletedProcess[str], Path, list[str]],
                              tmp_path: Path) -> None:
    result, logs, pids = real_run
    assert result.returncode == 0, result.stdout + result.stderr
    assert len(pids) == 3, result.stdout  # the parent and two children
    parent, first, second = pids
    assert (logs / f"{parent}.long_info.out").is_file()

    out = tmp_path / "report"
    res = run_report("-o", out, logs)
    assert res.returncode == 0, res.stderr
    assert {p.name for p in out.iterdir()} == EXPECTED_FILES  # no error was recorded
    for name in ("rate.png", "access-time.png", "commands.png"):
        width, height = png_size(out / name)
        assert 400 <= width <= 3000 and 150 <= height <= 3000
        assert (out / name).stat().st_size > 5000

    # The run's processes, children in fork order, as the info log names them.
    run = load_run(logs)
    assert [p.label for p in run.processes] == [f"parent {parent}", f"child 0 ({first})", f"child 1 ({second})"]

    # rate.svg: each process's series are its log's lines, point for point.
    series = svg_series(out / "rate.svg")
    for pid in pids:
        rows = read_rate_log(logs / f"{pid}.access_rate.out")
        assert rows, f"the rate log of {pid} is empty"
        for column, kind in enumerate(("touch", "write", "access")):
            assert_linear_image(series[f"rate-{kind}-{pid}"], list(range(1, len(rows) + 1)),
                                [r[column] for r in rows])
    for pid in (first, second):
        rows = read_rate_log(logs / f"{pid}.access_rate.out")
        assert sum(r[1] for r in rows) >= 1024, "the children's writes are missing from the rate log"
        assert sum(r[0] for r in rows) > 0

    _, drawn = rate_figure(run)
    for proc in run.processes:
        rows = read_rate_log(logs / f"{proc.pid}.access_rate.out")
        assert drawn["access"][proc.label][1].tolist() == [r[2] for r in rows]

    # Access time: the children's samples, in cycles (logs carry no TSC frequency).
    _, drawn = access_time_figure(run)
    assert drawn["unit"] == "cycles"
    assert sorted(drawn["series"]) == [f"child 0 ({first})", f"child 1 ({second})"]
    for label, pid in ((f"child 0 ({first})", first), (f"child 1 ({second})", second)):
        samples = read_time_log(logs / f"{pid}.access_time.out")
        assert len(samples) > 10
        assert drawn["series"][label][1].tolist() == samples
        assert drawn["histogram"][label][0].sum() == len(samples)

    page = (out / "index.html").read_text()
    for pid in pids:
        assert pid in page

    seen = check_page_in_browser(out / "index.html")
    assert [src for src, _, _ in seen["images"]] == ["rate.png", "access-time.png", "commands.png"]
    for src, complete, width in seen["images"]:
        assert complete and width == png_size(out / src)[0], src
    assert [m for m in seen["console"] if m["level"] == "SEVERE"] == []
    assert all(url.startswith("file://") for url in seen["resources"])
