"""A real short run of the built pagestress (two children, -r -t -x, a small anonymous
pool, its summary and its logs in a directory of the test's), then the report on that
summary: the summary against its schema, the images, the data they draw against the
logs and the summary, and the page in headless Chromium."""

from __future__ import annotations

import json
import os
import signal
import subprocess
from pathlib import Path
from typing import Any, Iterator

import jsonschema
import numpy as np
import pytest

from conftest import (
    EXPECTED_FILES,
    REPORT_DIR,
    assert_linear_image,
    check_page_in_browser,
    png_size,
    read_rate_log,
    read_time_log,
    run_report,
    svg_series,
)
from pagestress_report.inputs import load_run
from pagestress_report.plots import MAX_TIME_POINTS, access_time_figure, decimate, rate_figure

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

SCHEMA = json.loads((REPORT_DIR.parent / "docs" / "summary.schema.json").read_text())
MAX_MAP_COUNT = Path("/proc/sys/vm/max_map_count")
LOG_KINDS = ("long_info", "access_rate", "access_time")


@pytest.fixture
def map_count() -> Iterator[None]:
    """The tool may raise max_map_count; the test puts it back."""
    before = MAX_MAP_COUNT.read_text()
    try:
        yield
    finally:
        if MAX_MAP_COUNT.read_text() != before:
            MAX_MAP_COUNT.write_text(before)


def _tmp_logs(pids: list[int]) -> list[Path]:
    return [p for pid in pids for kind in LOG_KINDS if (p := Path(f"/tmp/{pid}.{kind}.out")).exists()]


@pytest.fixture
def real_run(tmp_path: Path, map_count: None) -> Iterator[tuple[subprocess.CompletedProcess[str], Path, Path]]:
    """Runs the tool with --summary and --log-dir; yields its result, the summary's path
    and the log directory. Should logs land under /tmp all the same, the test fails and
    they are removed."""
    binary = os.environ.get("PAGESTRESS")
    if not binary:
        pytest.skip("PAGESTRESS (the built binary, set by CMake's add_test) is not set")
    script = tmp_path / "two-children.txt"
    script.write_text(SCRIPT)
    logs = tmp_path / "logs"
    logs.mkdir()
    summary = tmp_path / "run.json"
    proc = subprocess.Popen(
        [binary, "-r", "-t", "1", "-x", "1", "--log-dir", str(logs), "--summary", str(summary), str(script)],
        cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
    )
    try:
        out, err = proc.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
    result = subprocess.CompletedProcess(proc.args, proc.returncode, out, err)
    pids = [int(p.name.split(".")[0]) for p in logs.glob("*.out")]
    try:
        yield result, summary, logs
    finally:
        for path in _tmp_logs(pids):
            path.unlink()


def test_report_of_a_real_run(real_run: tuple[subprocess.CompletedProcess[str], Path, Path], tmp_path: Path) -> None:
    result, summary_path, logs = real_run
    assert result.returncode == 0, result.stdout + result.stderr
    summary: dict[str, Any] = json.loads(summary_path.read_text())
    jsonschema.Draft202012Validator(SCHEMA).validate(summary)
    assert (summary["verdict"], summary["exit_status"]) == ("pass", 0)
    parent = summary["pid"]
    first, second = (c["pid"] for c in summary["children"])
    pids = [parent, first, second]
    assert [c["index"] for c in summary["children"]] == [0, 1]

    # --log-dir: every log of the run is there, as the summary names it, and none in /tmp.
    assert summary["logs"]["directory"] == str(logs)
    assert summary["logs"]["info"] == str(logs / f"{parent}.long_info.out")
    made = {line[len("File: "):] for line in result.stdout.splitlines() if line.startswith("File: ")}
    assert made == {str(logs / f"{pid}.{kind}.out") for pid in pids for kind in LOG_KINDS[1:]} | {
        summary["logs"]["info"]}
    assert _tmp_logs(pids) == []
    assert [r["log"] for r in summary["access_rate"]] == [str(logs / f"{pid}.access_rate.out") for pid in pids]
    assert [t["log"] for t in summary["access_time"]] == [str(logs / f"{pid}.access_time.out") for pid in pids[1:]]

    out = tmp_path / "report"
    res = run_report("-o", out, summary_path)
    assert res.returncode == 0, res.stderr
    assert {p.name for p in out.iterdir()} == EXPECTED_FILES  # no error was recorded
    for name in ("rate.png", "access-time.png", "commands.png"):
        width, height = png_size(out / name)
        assert 400 <= width <= 3000 and 150 <= height <= 3000
        assert (out / name).stat().st_size > 5000

    run = load_run(summary_path)
    assert [p.label for p in run.processes] == [f"parent {parent}", f"child 0 ({first})", f"child 1 ({second})"]

    # rate.svg: each process's series are its log's lines, point for point; the summary's
    # totals are the sums of those lines.
    series = svg_series(out / "rate.svg")
    for entry, pid in zip(summary["access_rate"], pids):
        rows = read_rate_log(logs / f"{pid}.access_rate.out")
        assert rows, f"the rate log of {pid} is empty"
        assert entry["seconds"] == len(rows)
        for column, kind in enumerate(("touch", "write", "access")):
            assert_linear_image(series[f"rate-{kind}-{pid}"], list(range(1, len(rows) + 1)),
                                [r[column] for r in rows])
            assert entry[kind] == sum(r[column] for r in rows)
            assert entry[f"peak_{kind}"] == max(r[column] for r in rows)
    for pid in (first, second):
        rows = read_rate_log(logs / f"{pid}.access_rate.out")
        assert sum(r[1] for r in rows) >= 1024, "the children's writes are missing from the rate log"
        assert sum(r[0] for r in rows) > 0

    _, drawn = rate_figure(run)
    for proc in run.processes:
        rows = read_rate_log(logs / f"{proc.pid}.access_rate.out")
        assert drawn["access"][proc.label][1].tolist() == [r[2] for r in rows]

    # Access time: each child's samples are its time log's cycles in nanoseconds at the
    # summary's TSC frequency, and the summary's distribution is of those values.
    _, drawn = access_time_figure(run)
    assert drawn["unit"] == "ns"
    assert sorted(drawn["series"]) == [f"child 0 ({first})", f"child 1 ({second})"]
    for entry, label, pid in zip(summary["access_time"], (f"child 0 ({first})", f"child 1 ({second})"),
                                 (first, second)):
        assert entry["pid"] == pid
        cycles = read_time_log(logs / f"{pid}.access_time.out")
        assert len(cycles) > 10 and entry["samples"] == len(cycles)
        assert 1e8 < entry["tsc_hz"] < 1e11
        ns = np.array(cycles, dtype=np.float64) * 1e9 / entry["tsc_hz"]
        # A second of reads gives more lines than a figure shows: the series is then drawn
        # as the means of equal runs of them (decimate, tested on its own).
        x, y = drawn["series"][label]
        want_x, want_y, _ = decimate(ns, MAX_TIME_POINTS)
        assert x.tolist() == want_x.tolist()
        assert np.allclose(y, want_y, rtol=1e-12, atol=0)
        assert drawn["histogram"][label][0].sum() == len(cycles)
        # The summary gives its figures to the picosecond.
        assert entry["min"] == pytest.approx(ns.min(), abs=5e-4)
        assert entry["max"] == pytest.approx(ns.max(), abs=5e-4)
        assert entry["mean"] == pytest.approx(ns.mean(), abs=5e-4)
        assert ns.min() - 5e-4 <= entry["p50"] <= entry["p90"] <= entry["p99"] <= ns.max() + 5e-4
        p50, p99 = drawn["percentiles"][label]
        assert (p50, p99) == (pytest.approx(entry["p50"], abs=5e-4), pytest.approx(entry["p99"], abs=5e-4))

    page = (out / "index.html").read_text()
    for pid in pids:
        assert str(pid) in page

    seen = check_page_in_browser(out / "index.html")
    assert [src for src, _, _ in seen["images"]] == ["rate.png", "access-time.png", "commands.png"]
    for src, complete, width in seen["images"]:
        assert complete and width == png_size(out / src)[0], src
    assert [m for m in seen["console"] if m["level"] == "SEVERE"] == []
    assert all(url.startswith("file://") for url in seen["resources"])
