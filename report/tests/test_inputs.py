"""Inputs: the summary is checked against docs/summary.schema.json, the logs it names
are found, and every missing or malformed input is refused with one line and a
non-zero status, before anything is written."""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any, Callable

import jsonschema
import pytest

from conftest import FIXTURES, REPORT_DIR, assert_one_line_refusal, copy_fixture, run_report
from pagestress_report.inputs import schema_path

SCHEMA = json.loads((REPORT_DIR.parent / "docs" / "summary.schema.json").read_text())


@pytest.mark.parametrize("name", ["summary-pass", "summary-fail"])
def test_fixture_summaries_follow_the_schema(name: str) -> None:
    document = json.loads((FIXTURES / name / "run.json").read_text())
    jsonschema.Draft202012Validator(SCHEMA).validate(document)


def test_the_package_reads_the_repository_schema() -> None:
    assert json.loads(schema_path().read_text()) == SCHEMA


def _summary() -> dict[str, Any]:
    return json.loads((FIXTURES / "summary-pass" / "run.json").read_text())


def _drop(*path: Any) -> Callable[[dict[str, Any]], None]:
    def change(doc: dict[str, Any]) -> None:
        node = doc
        for key in path[:-1]:
            node = node[key]
        del node[path[-1]]

    return change


def _set(value: Any, *path: Any) -> Callable[[dict[str, Any]], None]:
    def change(doc: dict[str, Any]) -> None:
        node = doc
        for key in path[:-1]:
            node = node[key]
        node[path[-1]] = value

    return change


# Each change makes the fixture summary break the schema; the refusal names the place.
SCHEMA_BREAKS = [
    ("no verdict", _drop("verdict"), "top level"),
    ("unknown verdict", _set("maybe", "verdict"), "verdict"),
    ("format 2", _set(2, "format"), "format"),
    ("pid as text", _set("4100", "pid"), "pid"),
    ("extra key", _set(1, "colour"), "top level"),
    ("child without pid", _drop("children", 0, "pid"), "children/0"),
    ("child with exit status and signal", _set("SIGKILL", "children", 0, "signal"), "children/0"),
    ("exit status 256", _set(256, "exit_status"), "exit_status"),
    ("started not UTC", _set("2024-05-02 09:14:07", "started"), "started"),
    ("short sha256", _set("abc", "script", "sha256"), "script/sha256"),
    ("negative seconds", _set(-1, "children", 0, "commands", 0, "seconds"), "children/0/commands/0/seconds"),
    ("tsc_hz zero", _set(0, "access_time", 0, "tsc_hz"), "access_time/0/tsc_hz"),
    ("backing of no kind", _set({"type": "tape"}, "backing"), "backing"),
    ("children not a list", _set({}, "children"), "children"),
]


@pytest.mark.parametrize("name,change,where", SCHEMA_BREAKS, ids=[c[0] for c in SCHEMA_BREAKS])
def test_summary_breaking_the_schema_is_refused(
    tmp_path: Path, name: str, change: Callable[[dict[str, Any]], None], where: str
) -> None:
    run_dir = copy_fixture("summary-pass", tmp_path)
    document = _summary()
    change(document)
    (run_dir / "run.json").write_text(json.dumps(document))
    out = tmp_path / "out"
    line = assert_one_line_refusal(run_report("-o", out, run_dir / "run.json"))
    assert "not a pagestress run summary" in line
    assert f"at {where}:" in line
    assert not out.exists(), "an output directory was made for a refused input"


NOT_SUMMARIES = [
    ("empty file", b"", "not JSON"),
    ("cut JSON", json.dumps(_summary()).encode()[:200], "not JSON"),
    ("not UTF-8", b'{"format": "\xff"}', "not UTF-8"),
    ("JSON array", b"[]", "not a pagestress run summary"),
    ("JSON number", b"1", "not a pagestress run summary"),
    ("a log instead", b"touch write access\n1 2 3\n", "not JSON"),
]


@pytest.mark.parametrize("name,data,words", NOT_SUMMARIES, ids=[c[0] for c in NOT_SUMMARIES])
def test_not_a_summary_is_refused(tmp_path: Path, name: str, data: bytes, words: str) -> None:
    path = tmp_path / "run.json"
    path.write_bytes(data)
    line = assert_one_line_refusal(run_report("-o", tmp_path / "out", path))
    assert line.startswith(f"pagestress-report: {path}: ")
    assert words in line
    assert not (tmp_path / "out").exists()


def test_missing_and_unreadable_inputs_are_refused(tmp_path: Path) -> None:
    missing = tmp_path / "nothing.json"
    line = assert_one_line_refusal(run_report("-o", tmp_path / "out", missing))
    assert line == f"pagestress-report: {missing}: no such file or directory"

    empty = tmp_path / "empty"
    empty.mkdir()
    line = assert_one_line_refusal(run_report("-o", tmp_path / "out", empty))
    assert "no pagestress logs" in line
    assert not (tmp_path / "out").exists()


def test_logs_are_found_beside_the_summary(tmp_path: Path) -> None:
    """The fixture's summary names its logs in the directory of the run that made it,
    which is gone: the report finds them beside the summary."""
    run_dir = copy_fixture("summary-pass", tmp_path)
    summary = _summary()
    names = [summary["logs"]["info"]] + [r["log"] for r in summary["access_rate"] + summary["access_time"]]
    assert len(names) == 6
    for name in names:
        assert Path(name).is_absolute() and not Path(name).exists()
        assert Path(name).parent == Path(summary["logs"]["directory"])
        assert (run_dir / Path(name).name).is_file()
    res = run_report("-o", tmp_path / "out", run_dir / "run.json")
    assert res.returncode == 0, res.stderr


def test_a_log_the_summary_names_must_exist(tmp_path: Path) -> None:
    run_dir = copy_fixture("summary-pass", tmp_path)
    named = _summary()["access_time"][1]["log"]
    (run_dir / Path(named).name).unlink()
    line = assert_one_line_refusal(run_report("-o", tmp_path / "out", run_dir / "run.json"))
    assert line == f"pagestress-report: the log {named} that the summary names is missing"


def test_a_malformed_log_is_refused_with_its_line(tmp_path: Path) -> None:
    run_dir = copy_fixture("summary-pass", tmp_path)
    named = _summary()["access_rate"][1]["log"]
    log = run_dir / Path(named).name
    lines = len(log.read_text().splitlines())
    with open(log, "a") as f:
        f.write("12 oops 3\n")
    line = assert_one_line_refusal(run_report("-o", tmp_path / "out", run_dir / "run.json"))
    # The log is named as the summary names it, though it was read beside the summary.
    assert line == f"pagestress-report: {named}: line {lines + 1} is '12 oops 3', not three counts 'T W A'"


def test_logs_are_found_in_log_dir_first(tmp_path: Path) -> None:
    """--log-dir: the logs come from there even when copies lie beside the summary."""
    run_dir = copy_fixture("summary-pass", tmp_path)
    logs = tmp_path / "elsewhere"
    logs.mkdir()
    for path in run_dir.glob("*.out"):
        (logs / path.name).write_text(path.read_text())
    (run_dir / Path(_summary()["access_rate"][1]["log"]).name).write_text("garbage\n")
    out = tmp_path / "out"
    res = run_report("-o", out, "--log-dir", logs, run_dir / "run.json")
    assert res.returncode == 0, res.stderr
    res = run_report("-o", out, run_dir / "run.json")
    assert_one_line_refusal(res)


@pytest.mark.parametrize(
    "args,status,words",
    [
        (["--pid", "1"], 1, "--pid chooses a run in a log directory"),
        (["--frobnicate"], 2, "unrecognized arguments"),
        (["--pid", "x"], 2, "invalid int value"),
    ],
)
def test_bad_command_lines(tmp_path: Path, args: list[str], status: int, words: str) -> None:
    res = run_report("-o", tmp_path / "out", *args, FIXTURES / "summary-pass" / "run.json")
    line = assert_one_line_refusal(res, status=status)
    assert words in line
    assert not (tmp_path / "out").exists()


def test_no_output_directory_given() -> None:
    line = assert_one_line_refusal(run_report(FIXTURES / "summary-pass" / "run.json"), status=2)
    assert "-o/--output" in line


def test_log_directory_of_several_runs_needs_pid(tmp_path: Path) -> None:
    logs = copy_fixture("logs-errors", tmp_path)
    (info,) = logs.glob("*.long_info.out")
    parent = int(info.name.split(".")[0])
    pids = {int(p.name.split(".")[0]) for p in logs.iterdir()}
    other = max(pids) + 1
    (logs / f"{other}.long_info.out").write_text("log info access\n")
    line = assert_one_line_refusal(run_report("-o", tmp_path / "out", logs))
    assert f"info logs of several runs ({parent}, {other}); choose one with --pid" in line
    res = run_report("-o", tmp_path / "out", "--pid", str(parent), logs)
    assert res.returncode == 0, res.stderr
    line = assert_one_line_refusal(run_report("-o", tmp_path / "out2", "--pid", str(other + 1), logs))
    assert f"no info log {other + 1}.long_info.out" in line


def test_version(tmp_path: Path) -> None:
    import os

    res = run_report("--version")
    assert res.returncode == 0
    want = os.environ.get("PAGESTRESS_VERSION")
    if want is None:
        pytest.skip("PAGESTRESS_VERSION (the project's version from CMake) is not set")
    assert res.stdout == f"pagestress-report {want}\n"

