"""The report on small hand-made runs: the files it writes, the data it draws (read
back from the SVG and from the plotting functions, compared with the logs), the
page, and that it writes nowhere but its output directory."""

from __future__ import annotations

import json
import os
from html.parser import HTMLParser
from pathlib import Path

import numpy as np
import pytest

from conftest import (
    EXPECTED_FILES,
    FIXTURES,
    assert_linear_image,
    assert_one_line_refusal,
    check_page_in_browser,
    copy_fixture,
    png_size,
    read_rate_log,
    read_time_log,
    run_report,
    svg_series,
)
from pagestress_report.inputs import load_run
from pagestress_report.model import command_rows, log_verdict, run_from_summary
from pagestress_report.plots import (
    access_time_figure,
    commands_figure,
    decimate,
    error_bits,
    errors_figure,
    rate_figure,
)


def _check_pngs(out: Path, names: set[str]) -> None:
    for name in names:
        if name.endswith(".png"):
            width, height = png_size(out / name)
            assert 400 <= width <= 3000 and 150 <= height <= 3000, (name, width, height)
            assert (out / name).stat().st_size > 5000, name


def test_summary_run_files_and_rate_drawn(tmp_path: Path) -> None:
    run_dir = copy_fixture("summary-pass", tmp_path)
    out = tmp_path / "out"
    res = run_report("-o", out, run_dir / "run.json")
    assert res.returncode == 0, res.stderr
    assert res.stdout == f"{out}/index.html\n"
    assert {p.name for p in out.iterdir()} == EXPECTED_FILES
    _check_pngs(out, EXPECTED_FILES)

    # The SVG holds one series per process and kind, each the log's values.
    series = svg_series(out / "rate.svg")
    summary = json.loads((run_dir / "run.json").read_text())
    pids = [r["pid"] for r in summary["access_rate"]]
    assert sorted(series) == sorted(f"rate-{kind}-{pid}" for kind in ("touch", "write", "access") for pid in pids)
    for pid in pids:
        rows = read_rate_log(run_dir / f"{pid}.access_rate.out")
        for column, kind in enumerate(("touch", "write", "access")):
            points = series[f"rate-{kind}-{pid}"]
            assert_linear_image(points, list(range(1, len(rows) + 1)), [r[column] for r in rows])
    # Across processes the same value sits at the same height: one axis per kind.
    heights = {pid: dict(zip(read_rate_log(run_dir / f"{pid}.access_rate.out"), series[f"rate-touch-{pid}"]))
               for pid in pids}
    zero = {round(p[1], 3) for rows in heights.values() for r, p in rows.items() if r[0] == 0}
    assert len(zero) == 1

    run = load_run(run_dir / "run.json")
    _, drawn = rate_figure(run)
    for proc in run.processes:
        rows = read_rate_log(run_dir / f"{proc.pid}.access_rate.out")
        x, y = drawn["touch"][proc.label]
        assert x.tolist() == list(range(1, len(rows) + 1))
        assert y.tolist() == [r[0] for r in rows]
        assert drawn["write"][proc.label][1].tolist() == [r[1] for r in rows]
        assert drawn["access"][proc.label][1].tolist() == [r[2] for r in rows]
    assert [p.label for p in run.processes] == ["parent 4100", "child 0 (4101)", "child 1 (4102)"]


def test_access_time_in_nanoseconds_with_the_summarys_tsc(tmp_path: Path) -> None:
    run_dir = copy_fixture("summary-pass", tmp_path)
    summary = json.loads((run_dir / "run.json").read_text())
    run = load_run(run_dir / "run.json")
    _, drawn = access_time_figure(run)
    assert drawn["unit"] == "ns"
    assert len(drawn["series"]) == 2
    for entry in summary["access_time"]:
        cycles = read_time_log(run_dir / Path(entry["log"]).name)
        ns = [c * 1e9 / entry["tsc_hz"] for c in cycles]
        label = f"child {entry['index']} ({entry['pid']})"
        x, y = drawn["series"][label]
        assert x.tolist() == list(range(1, len(cycles) + 1))
        assert np.allclose(y, ns, rtol=1e-12)
        p50, p99 = drawn["percentiles"][label]
        assert p50 == pytest.approx(entry["p50"], rel=1e-9)
        assert p99 == pytest.approx(entry["p99"], rel=1e-9)
        counts, _ = drawn["histogram"][label]
        assert counts.sum() == len(cycles)


def test_access_time_without_tsc_stays_in_cycles(tmp_path: Path) -> None:
    logs = copy_fixture("logs-errors", tmp_path)
    run = load_run(logs)
    fig, drawn = access_time_figure(run)
    assert drawn["unit"] == "cycles"
    assert list(drawn["series"]) == ["child 0 (6301)"]  # the other child has no samples
    assert drawn["series"]["child 0 (6301)"][1].tolist() == read_time_log(logs / "6301.access_time.out")
    labels = [ax.get_ylabel() for ax in fig.axes]
    assert any("TSC cycles" in label and "no TSC frequency" in label for label in labels)


def test_commands_in_script_order(tmp_path: Path) -> None:
    run = load_run(FIXTURES / "summary-pass" / "run.json")
    _, drawn = commands_figure(run)
    assert drawn["rows"] == [
        ("WRITEINCR 4096", {0: [2.097152], 1: [2.097152]}),
        ("VERIFYINCR 4096", {0: [4.194304], 1: [4.194304]}),
    ]


def test_repeated_script_gives_several_values_per_command() -> None:
    """A run time repeats the script: each execution lands on its script position, also
    when one keyword appears twice with different sizes."""
    summary = json.loads((FIXTURES / "summary-pass" / "run.json").read_text())
    summary["script"]["commands"] = [
        {"keyword": k, "parameter": p}
        for k, p in [("MEMSIZE", "8"), ("WRITEFF", "8"), ("VERIFYFF", "8"), ("WRITEFF", "4"), ("VERIFYFF", "4")]
    ]
    summary.pop("access_rate")
    summary.pop("access_time")
    summary["logs"]["info"] = None
    child = {"index": 0, "pid": 1, "cycle": 0, "seed": 1, "exit_status": 0, "verdict": "pass", "reported": True}

    def cmd(keyword: str, parameter: str, bps: float | None) -> dict[str, object]:
        c: dict[str, object] = {"keyword": keyword, "parameter": parameter, "started": 0, "seconds": 0, "result": 0}
        if bps is not None:
            c["bytes_per_second"] = bps
        return c

    cycle = lambda k: [cmd("MEMSIZE", "8", None), cmd("WRITEFF", "8", 1e9 * k), cmd("VERIFYFF", "8", 2e9 * k),
                       cmd("WRITEFF", "4", 3e9 * k), cmd("VERIFYFF", "4", 4e9 * k)]  # noqa: E731
    summary["children"] = [dict(child, commands=cycle(1) + cycle(2))]
    run = run_from_summary("x", summary, {})
    rows = command_rows(run)
    assert [(at, name) for at, name, _ in rows] == [(1, "WRITEFF 8"), (2, "VERIFYFF 8"), (3, "WRITEFF 4"), (4, "VERIFYFF 4")]
    assert [values for _, _, values in rows] == [[(0, 1e9), (0, 2e9)], [(0, 2e9), (0, 4e9)],
                                                 [(0, 3e9), (0, 6e9)], [(0, 4e9), (0, 8e9)]]


def test_errors_of_a_summary(tmp_path: Path) -> None:
    run_dir = copy_fixture("summary-fail", tmp_path)
    out = tmp_path / "out"
    res = run_report("-o", out, run_dir / "run.json")
    assert res.returncode == 0, res.stderr
    assert {p.name for p in out.iterdir()} == EXPECTED_FILES | {"errors.png"}
    _check_pngs(out, {"errors.png", "commands.png"})

    summary = json.loads((run_dir / "run.json").read_text())
    records = summary["children"][1]["commands"][3]["errors"]
    run = load_run(run_dir / "run.json")
    result = errors_figure(run)
    assert result is not None
    _, drawn = result
    assert drawn["x"] == "physical"
    assert drawn["points"] == [(int(r["physical"], 16), r["bits"], 5202) for r in records if r["physical"]]
    # the check's closing summary counts every bad word, so its bits are drawn
    want = np.zeros(32, dtype=int)
    for bit, count in summary["children"][1]["commands"][3]["error_summary"]["bits"].items():
        want[int(bit)] += count
    assert drawn["bits"].tolist() == want.tolist()

    page = (out / "index.html").read_text()
    for r in records:
        for key in ("expected", "found", "xor", "reread", "virtual"):
            assert f"<td>{r[key]}</td>" in page
    assert "signal SIGKILL" in page and "died without handing in its part" in page
    assert '<span class="verdict fail">fail</span>' in page


def test_errors_of_an_info_log(tmp_path: Path) -> None:
    logs = copy_fixture("logs-errors", tmp_path)
    run = load_run(logs)
    assert [p.label for p in run.processes] == ["parent 6300", "child 0 (6301)", "child 1 (6302)"]
    assert run.verdict == "fail"
    result = errors_figure(run)
    assert result is not None
    _, drawn = result
    assert drawn["x"] == "page"  # no physical address known
    assert drawn["points"] == [(3, 1, 6302), (9, 3, 6302)]
    bits = np.zeros(32, dtype=int)
    bits[[0, 5, 31]] = [2, 1, 1]
    assert drawn["bits"].tolist() == bits.tolist()
    _, commands = commands_figure(run)
    assert commands["rows"] == []  # timings need a summary

    out = tmp_path / "out"
    res = run_report("-o", out, logs)
    assert res.returncode == 0, res.stderr
    assert {p.name for p in out.iterdir()} == EXPECTED_FILES | {"errors.png"}
    series = svg_series(out / "rate.svg")
    assert not any(gid.endswith("-7777") for gid in series), "a log of another run was drawn"
    assert "Error: 6302: VerifyFF at page 3" in (out / "index.html").read_text()


@pytest.mark.parametrize(
    "codes,records,verdict",
    [
        ([], 0, "unknown"),  # the logs do not hold the exit status
        ([-20], 0, "unknown"),  # UNSPAWN ends a child without failing it
        ([-13], 0, "fail"),
        ([-9, -2], 0, "fail"),
        ([-2], 0, "error"),
        ([-21, -20], 0, "error"),
        ([], 2, "fail"),
    ],
)
def test_verdict_from_logs(codes: list[int], records: int, verdict: str) -> None:
    assert log_verdict(codes, records) == verdict


def test_bits_from_records_without_a_closing_summary() -> None:
    """Without a summary line only the first bad word of each record is known."""
    summary = json.loads((FIXTURES / "summary-fail" / "run.json").read_text())
    del summary["children"][1]["commands"][3]["error_summary"]
    summary.pop("access_rate")
    for child in summary["children"]:
        child.pop("logs", None)
    run = run_from_summary("x", summary, {})
    bits = error_bits(run)
    assert bits.nonzero()[0].tolist() == [7, 16, 31]
    assert bits[[7, 16, 31]].tolist() == [1, 1, 1]


def test_decimate_keeps_the_means() -> None:
    y = np.arange(10_001, dtype=np.int64)
    x, yd, k = decimate(y, 1000)
    assert k == 11 and yd.size <= 1000
    assert yd[0] == np.mean(y[:11]) and x[0] == 6.0
    assert yd[-1] == np.mean(y[(yd.size - 1) * 11 :])
    lengths = np.diff(np.append(np.arange(0, y.size, k), y.size))
    assert np.isclose((yd * lengths).sum(), y.sum())
    x, yd, k = decimate(y[:50], 1000)
    assert k == 1 and yd.tolist() == list(range(50)) and x.tolist() == list(range(1, 51))


def test_a_long_run_is_drawn_decimated(tmp_path: Path) -> None:
    logs = tmp_path / "logs"
    logs.mkdir()
    n = 9000
    (logs / "50.access_rate.out").write_text("touch write access\n" + "".join(f"{i} 0 {i}\n" for i in range(n)))
    (logs / "50.access_time.out").write_text("atime\n" + "".join(f"{20 + i % 7}\n" for i in range(50_000)))
    run = load_run(logs)
    fig, drawn = rate_figure(run)
    x, y = drawn["touch"]["process 50"]
    assert 2000 < y.size <= 4000 and drawn["step"]["process 50"] == 3
    assert "mean of up to 3 seconds" in fig.axes[-1].get_xlabel()
    _, drawn = access_time_figure(run)
    assert drawn["series"]["process 50"][1].size <= 20000
    assert drawn["histogram"]["process 50"][0].sum() == 50_000


class _Refs(HTMLParser):
    def __init__(self) -> None:
        super().__init__()
        self.refs: list[str] = []
        self.tags: set[str] = set()

    def handle_starttag(self, tag: str, attrs: list[tuple[str, str | None]]) -> None:
        self.tags.add(tag)
        for key, value in attrs:
            if key in ("src", "href") and value is not None:
                self.refs.append(value)


@pytest.mark.parametrize("fixture,arg", [("summary-fail", "run.json"), ("logs-errors", "")])
def test_page_refers_only_to_files_beside_it(tmp_path: Path, fixture: str, arg: str) -> None:
    src = copy_fixture(fixture, tmp_path)
    out = tmp_path / "out"
    assert run_report("-o", out, src / arg if arg else src).returncode == 0
    parser = _Refs()
    text = (out / "index.html").read_text()
    parser.feed(text)
    assert "script" not in parser.tags and "link" not in parser.tags
    images = {"rate.png", "access-time.png", "commands.png", "errors.png"}
    assert set(parser.refs) == images | {"rate.svg"}
    for ref in parser.refs:
        assert (out / ref).is_file()
    assert "http:" not in text and "https:" not in text and "url(" not in text


def _tree(root: Path, skip: Path) -> dict[str, tuple[str, bytes | str]]:
    """Every entry under root but skip: (kind, content or link target)."""
    found: dict[str, tuple[str, bytes | str]] = {}
    for dirpath, dirnames, filenames in os.walk(root):
        if Path(dirpath) == skip:
            dirnames[:] = []
            continue
        for name in dirnames + filenames:
            path = Path(dirpath) / name
            if path.is_symlink():
                found[str(path)] = ("link", os.readlink(path))
            elif path.is_file():
                found[str(path)] = ("file", path.read_bytes())
    return found


def test_nothing_is_written_outside_the_output_directory(tmp_path: Path) -> None:
    """Symbolic links planted at every name the report writes (and at the temporary
    names) are replaced, never followed; a stale errors.png is removed; no temporary
    file is left behind; nothing else under the test's directory changes."""
    run_dir = copy_fixture("summary-pass", tmp_path)
    outside = tmp_path / "outside"
    outside.mkdir()
    out = tmp_path / "out"
    out.mkdir()
    for name in EXPECTED_FILES | {"errors.png"}:
        (outside / name).write_text("keep me")
        (out / name).symlink_to(outside / name)
    (out / "notes.txt").write_text("the user's own file")
    before = _tree(tmp_path, out)
    res = run_report("-o", out, run_dir / "run.json")
    assert res.returncode == 0, res.stderr
    assert _tree(tmp_path, out) == before
    assert {p.name for p in out.iterdir()} == EXPECTED_FILES | {"notes.txt"}
    for name in EXPECTED_FILES:
        assert not (out / name).is_symlink() and (out / name).is_file()
        assert (outside / name).read_text() == "keep me"
    assert (out / "notes.txt").read_text() == "the user's own file"


def test_output_directory_must_not_be_a_symbolic_link(tmp_path: Path) -> None:
    target = tmp_path / "target"
    target.mkdir()
    link = tmp_path / "out"
    link.symlink_to(target)
    line = assert_one_line_refusal(run_report("-o", link, FIXTURES / "summary-pass" / "run.json"))
    assert "is a symbolic link" in line
    assert list(target.iterdir()) == []


@pytest.mark.parametrize("kind", ["file", "missing parent"])
def test_output_directory_that_cannot_be_used(tmp_path: Path, kind: str) -> None:
    out = tmp_path / "out"
    if kind == "file":
        out.write_text("x")
    else:
        out = tmp_path / "no" / "out"
    line = assert_one_line_refusal(run_report("-o", out, FIXTURES / "summary-pass" / "run.json"))
    assert str(out) in line
    assert not (tmp_path / "no").exists()


def test_page_in_headless_chromium(tmp_path: Path) -> None:
    """The failing run's page from disk: every image shown, no console error, nothing
    fetched but the files beside it."""
    run_dir = copy_fixture("summary-fail", tmp_path)
    out = tmp_path / "out"
    assert run_report("-o", out, run_dir / "run.json").returncode == 0
    seen = check_page_in_browser(out / "index.html")
    images = seen["images"]
    assert [src for src, _, _ in images] == ["rate.png", "access-time.png", "commands.png", "errors.png"]
    for src, complete, width in images:
        assert complete and width > 0, src
        assert width == png_size(out / src)[0]
    errors = [m for m in seen["console"] if m["level"] == "SEVERE"]
    assert errors == []
    assert all(url.startswith("file://") for url in seen["resources"]), seen["resources"]
    assert str(seen["title"]).startswith("pagestress run: fail")
