"""The report on small real runs (fixtures/, made by fixtures/make-fixtures.sh): the
files it writes, the data it draws (read back from the SVG and from the plotting
functions, compared with the logs), the page, and that it writes nowhere but its
output directory."""

from __future__ import annotations

import json
import os
import re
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
    children_in_fork_order,
    copy_fixture,
    png_size,
    read_rate_log,
    read_record_lines,
    read_summary,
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
    summary = read_summary(run_dir / "run.json")
    pids = [r["pid"] for r in summary["access_rate"]]
    assert pids == [summary["pid"]] + [c["pid"] for c in summary["children"]]
    assert sorted(series) == sorted(f"rate-{kind}-{pid}" for kind in ("touch", "write", "access") for pid in pids)
    for column, kind in enumerate(("touch", "write", "access")):
        # Every process on one axis per kind: one map from data to pixels fits all of them.
        points: list[tuple[float, float]] = []
        xs: list[float] = []
        ys: list[float] = []
        for pid in pids:
            rows = read_rate_log(run_dir / f"{pid}.access_rate.out")
            assert rows, f"the rate log of {pid} is empty"
            points += series[f"rate-{kind}-{pid}"]
            xs += list(range(1, len(rows) + 1))
            ys += [r[column] for r in rows]
        assert_linear_image(points, xs, ys)

    run = load_run(run_dir / "run.json")
    _, drawn = rate_figure(run)
    for proc in run.processes:
        rows = read_rate_log(run_dir / f"{proc.pid}.access_rate.out")
        x, y = drawn["touch"][proc.label]
        assert x.tolist() == list(range(1, len(rows) + 1))
        assert y.tolist() == [r[0] for r in rows]
        assert drawn["write"][proc.label][1].tolist() == [r[1] for r in rows]
        assert drawn["access"][proc.label][1].tolist() == [r[2] for r in rows]
    parent, first, second = pids
    assert [p.label for p in run.processes] == [f"parent {parent}", f"child 0 ({first})", f"child 1 ({second})"]


def test_access_time_in_nanoseconds_with_the_summarys_tsc(tmp_path: Path) -> None:
    run_dir = copy_fixture("summary-pass", tmp_path)
    summary = read_summary(run_dir / "run.json")
    run = load_run(run_dir / "run.json")
    _, drawn = access_time_figure(run)
    assert drawn["unit"] == "ns"
    assert len(drawn["series"]) == len(summary["access_time"]) == 2
    for entry in summary["access_time"]:
        cycles = read_time_log(run_dir / Path(entry["log"]).name)
        ns = [c * 1e9 / entry["tsc_hz"] for c in cycles]
        label = f"child {entry['index']} ({entry['pid']})"
        x, y = drawn["series"][label]
        assert x.tolist() == list(range(1, len(cycles) + 1))
        assert np.allclose(y, ns, rtol=1e-12)
        # The marks are the summary's own percentiles (which it rounds to the picosecond).
        p50, p99 = drawn["percentiles"][label]
        assert p50 == pytest.approx(entry["p50"], abs=5e-4)
        assert p99 == pytest.approx(entry["p99"], abs=5e-4)
        assert min(abs(v - p50) for v in ns) < 1e-9 and min(abs(v - p99) for v in ns) < 1e-9  # samples
        assert min(ns) == pytest.approx(entry["min"], abs=5e-4) and max(ns) == pytest.approx(entry["max"], abs=5e-4)
        counts, _ = drawn["histogram"][label]
        assert counts.sum() == len(cycles)


def _info_log(logs: Path) -> Path:
    (info,) = [p for p in logs.iterdir() if p.name.endswith(".long_info.out")]
    return info


def test_access_time_without_tsc_stays_in_cycles(tmp_path: Path) -> None:
    logs = copy_fixture("logs-errors", tmp_path)
    info = _info_log(logs)
    parent = int(info.name.split(".")[0])
    assert read_time_log(logs / f"{parent}.access_time.out") == []  # the parent touches nothing
    run = load_run(logs)
    fig, drawn = access_time_figure(run)
    assert drawn["unit"] == "cycles"
    children = children_in_fork_order(info)
    assert len(children) == 2
    # A series per child, none for the parent, whose log has no sample.
    assert list(drawn["series"]) == [f"child {i} ({pid})" for i, pid in enumerate(children)]
    for i, pid in enumerate(children):
        samples = read_time_log(logs / f"{pid}.access_time.out")
        assert samples
        assert drawn["series"][f"child {i} ({pid})"][1].tolist() == samples
    labels = [ax.get_ylabel() for ax in fig.axes]
    assert any("TSC cycles" in label and "no TSC frequency" in label for label in labels)


def test_commands_in_script_order(tmp_path: Path) -> None:
    summary = read_summary(FIXTURES / "summary-pass" / "run.json")
    run = load_run(FIXTURES / "summary-pass" / "run.json")
    _, drawn = commands_figure(run)
    # The run's one writer and one checker, each child's throughput in GB/s.
    want = []
    for keyword in ("WRITEINCR", "VERIFYINCR"):
        per_child = {}
        for child in summary["children"]:
            (command,) = [c for c in child["commands"] if c["keyword"] == keyword]
            assert command["bytes_per_second"] > 0
            per_child[child["index"]] = [command["bytes_per_second"] / 1e9]
        want.append((f"{keyword} 4096", per_child))
    assert drawn["rows"] == want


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

    summary = read_summary(run_dir / "run.json")
    failed, killed = summary["children"]
    (check,) = [c for c in failed["commands"] if "errors" in c]
    records = check["errors"]
    assert len(records) == 2 and all(r["physical"] for r in records)  # the run had CAP_SYS_ADMIN
    run = load_run(run_dir / "run.json")
    result = errors_figure(run)
    assert result is not None
    _, drawn = result
    assert drawn["x"] == "physical"
    assert drawn["points"] == [(int(r["physical"], 16), r["bits"], failed["pid"]) for r in records]
    # the check's closing summary counts every bad word, so its bits are drawn
    want = np.zeros(32, dtype=int)
    for bit, count in check["error_summary"]["bits"].items():
        want[int(bit)] += count
    assert want.sum() > 0
    assert drawn["bits"].tolist() == want.tolist()

    page = (out / "index.html").read_text()
    for r in records:
        for key in ("expected", "found", "xor", "reread", "virtual"):
            assert f"<td>{r[key]}</td>" in page
    assert (killed["signal"], killed["reported"]) == ("SIGKILL", False)
    assert "signal SIGKILL" in page and "died without handing in its part" in page
    assert '<span class="verdict fail">fail</span>' in page


def test_bad_memory_of_an_interrupted_run_stays_the_verdict(tmp_path: Path) -> None:
    """A run that found bad memory and was then ended by SIGTERM: its verdict is fail, and
    the interruption is said beside it."""
    run_dir = copy_fixture("summary-fail", tmp_path)
    summary = read_summary(run_dir / "run.json")
    summary.update({"exit_status": 143, "interrupted": True, "signal": "SIGTERM"})
    (run_dir / "run.json").write_text(json.dumps(summary))
    out = tmp_path / "out"
    res = run_report("-o", out, run_dir / "run.json")
    assert res.returncode == 0, res.stderr
    page = (out / "index.html").read_text()
    assert '<p>Verdict: <span class="verdict fail">fail</span>, interrupted by SIGTERM</p>' in page


def test_uncorrectable_pages_of_a_summary(tmp_path: Path) -> None:
    """Pages a child set aside after uncorrectable errors: a marker in errors.png at their
    physical address (or page), and a row each in the page's table."""
    run_dir = copy_fixture("summary-fail", tmp_path)
    summary = read_summary(run_dir / "run.json")
    failed = summary["children"][0]
    pages = [
        {"kind": "uncorrectable", "command": "VerifyFF", "page": 5, "offset": 64, "virtual": "0x00007f0000005040",
         "physical": "0x0000000123456040", "backing": "anonymous", "signal": "SIGBUS", "code": "BUS_MCEERR_AR",
         "lsb": 12},
        {"kind": "uncorrectable", "command": "WriteThread", "page": 9, "offset": 0, "virtual": "0x00007f0000009000",
         "physical": None, "backing": "anonymous", "signal": "SIGBUS", "code": "BUS_ADRERR", "lsb": 0},
    ]
    failed["uncorrectable"] = pages
    (run_dir / "run.json").write_text(json.dumps(summary))
    out = tmp_path / "out"
    res = run_report("-o", out, run_dir / "run.json")
    assert res.returncode == 0, res.stderr
    run = load_run(run_dir / "run.json")
    assert [u.record["page"] for u in run.uncorrectable] == [5, 9]
    result = errors_figure(run)
    assert result is not None
    _, drawn = result
    assert drawn["x"] == "physical"  # the records have addresses: the page without one is left out
    assert drawn["uncorrectable"] == [(0x123456040, failed["pid"])]
    page = (out / "index.html").read_text()
    assert "Uncorrectable pages (set aside)" in page
    for u in pages:
        assert f"<td>{u['virtual']}</td>" in page and f"<td>{u['code']}</td>" in page


_SUMMARY_LINE = re.compile(r"Error: [0-9]+: [A-Za-z]+ [0-9]+ bad pages, [0-9]+ bad words, bits in error ([0-9:,]+), .*")


def test_errors_of_an_info_log(tmp_path: Path) -> None:
    logs = copy_fixture("logs-errors", tmp_path)
    info = _info_log(logs)
    parent = int(info.name.split(".")[0])
    children = children_in_fork_order(info)
    run = load_run(logs)
    assert [p.label for p in run.processes] == [f"parent {parent}"] + [
        f"child {i} ({pid})" for i, pid in enumerate(children)]
    assert run.verdict == "fail"
    records = read_record_lines(info)
    assert len(records) == 4 and {r["pid"] for r in records} == set(children)
    assert {r["physical"] for r in records} == {"unknown"}  # the run had no CAP_SYS_ADMIN
    result = errors_figure(run)
    assert result is not None
    _, drawn = result
    assert drawn["x"] == "page"  # no physical address known
    assert drawn["points"] == [(r["page"], r["bits"], r["pid"]) for r in records]
    # the checks' closing lines count every bad word, so their bits are drawn
    bits = np.zeros(32, dtype=int)
    for line in info.read_text().splitlines():
        m = _SUMMARY_LINE.fullmatch(line)
        if m:
            for pair in m[1].split(","):
                bit, count = pair.split(":")
                bits[int(bit)] += int(count)
    assert bits.sum() > 0
    assert drawn["bits"].tolist() == bits.tolist()
    _, commands = commands_figure(run)
    assert commands["rows"] == []  # timings need a summary

    out = tmp_path / "out"
    res = run_report("-o", out, logs)
    assert res.returncode == 0, res.stderr
    assert {p.name for p in out.iterdir()} == EXPECTED_FILES | {"errors.png"}
    series = svg_series(out / "rate.svg")
    # The directory also holds the rate logs of another run, which has no info log.
    others = {int(p.name.split(".")[0]) for p in logs.glob("*.access_rate.out")} - {parent, *children}
    assert others
    drawn_pids = {int(gid.rsplit("-", 1)[1]) for gid in series}
    assert drawn_pids == {parent, *children}, "a log of another run was drawn"
    page = (out / "index.html").read_text()
    first_lines = [line for line in info.read_text().splitlines()
                   if re.fullmatch(r"Error: [0-9]+: VerifyFF at page [0-9]+", line)]
    assert len(first_lines) == 4
    for line in first_lines:
        assert line in page
    for r in records:
        assert f"<td>{r['line'].split(' found ')[1].split(' ')[0]}</td>" in page  # the word found


@pytest.mark.parametrize(
    "codes,records,verdict",
    [
        ([], 0, "unknown"),  # the logs do not hold the exit status
        ([-20], 0, "unknown"),  # UNSPAWN ends a child without failing it
        ([-13], 1, "fail"),
        ([-13], 0, "error"),  # a checker that could not check (a refused size) found nothing
        ([-9, -2], 0, "error"),
        ([-2], 0, "error"),
        ([-21, -20], 0, "error"),
        ([], 2, "fail"),
    ],
)
def test_verdict_from_logs(codes: list[int], records: int, verdict: str) -> None:
    assert log_verdict(codes, records) == verdict


@pytest.mark.parametrize(
    "lines,verdict",
    [
        # a check that refused its size: its code, but no bad memory
        (["Error: 201: VerifyFF 2048 pages (8192 KB). Now 1024 pages", "201: Return code: -10"], "error"),
        # a bad page whose record could not be made still is bad memory
        (["Error: 201: VerifyNULL bad page 3: no record, malloc failed.", "201: Return code: -11"], "fail"),
        (["Error: 201: VerifyFF at page 7", "201: Return code: -10"], "fail"),
        # the kernel counted an uncorrected error while the checks passed
        (['Error: 201: EDAC mc0 dimm1 "DIMM_A1" dimm_ue_count rose by 1 to 1'], "fail"),
        (['Error: 201: EDAC mc0 ce_count rose by 2 to 9'], "unknown"),
        # a page set aside after an uncorrectable error (SIGBUS) is bad memory
        (["Error: 201: VerifyFF uncorrectable page 3 offset 0 virtual 0x00007f153b67c000 physical unknown "
          "backing anonymous signal SIGBUS code BUS_ADRERR lsb 0"], "fail"),
    ],
)
def test_verdict_of_an_info_log(tmp_path: Path, lines: list[str], verdict: str) -> None:
    logs = tmp_path / "logs"
    logs.mkdir()
    (logs / "200.long_info.out").write_text("log info access\nInfo: 201: MemSize unchanged at 0 KB\n"
                                            + "".join(line + "\n" for line in lines))
    assert load_run(logs).verdict == verdict


def test_bits_from_records_without_a_closing_summary() -> None:
    """Without a summary line only the first bad word of each record is known."""
    summary = read_summary(FIXTURES / "summary-fail" / "run.json")
    (check,) = [c for c in summary["children"][0]["commands"] if "errors" in c]
    del check["error_summary"]
    summary.pop("access_rate")
    summary.pop("access_time")
    summary["logs"]["info"] = None
    for child in summary["children"]:
        child.pop("logs", None)
    run = run_from_summary("x", summary, {})
    want = np.zeros(32, dtype=int)
    for record in check["errors"]:
        xor = int(record["xor"], 16)
        for bit in range(32):
            want[bit] += xor >> bit & 1
    assert want.sum() > 0
    assert error_bits(run).tolist() == want.tolist()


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
