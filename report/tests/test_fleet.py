"""The fleet collector on a results directory with a passing, a failing and a missing node
(real runs laid out as the Slurm batch script does, made by fixtures/make-fixtures.sh)."""

import datetime
import json
import os
import shutil
import stat
import subprocess
import sys

import jsonschema
import pytest

from pagestress_report import fleet

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "fixtures", "fleet")
SCHEMA = os.path.join(HERE, "..", "..", "docs", "summary.schema.json")
REPORT_DIR = os.path.dirname(HERE)


def load(path):
    with open(path, encoding="utf-8") as handle:
        return json.load(handle)


@pytest.fixture
def results(tmp_path):
    """A copy of the fixture directory that a test may change."""
    target = tmp_path / "results"
    shutil.copytree(FIXTURES, target)
    return target


def run(capsys, *argv):
    status = fleet.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return status, out, err


def seconds_between(started, ended):
    def utc(text):
        return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    return (utc(ended) - utc(started)).total_seconds()


def mean_rate(summary, prefix):
    """Bytes over time of the commands whose keyword starts with prefix, from the summary's
    own fields: each command's time is its bytes over its bytes per second."""
    commands = [c for child in summary["children"] for c in child["commands"]
                if c["keyword"].startswith(prefix) and "bytes" in c]
    assert commands and all(c["bytes_per_second"] > 0 for c in commands)
    return sum(c["bytes"] for c in commands) / sum(c["bytes"] / c["bytes_per_second"] for c in commands)


# The first error of node-b: its check of 0xff finds the zeros it wrote at page 0.
NODE_B_ERROR = ("child 0: VerifyFF page 0 offset 0 expected 0xffffffff found 0x00000000 xor 0xffffffff "
                "(stuck, 32768 bits)")


def table_rows(out):
    """The table's body as lists of cells: the first six columns split on blanks, the rest whole."""
    lines = out.rstrip("\n").split("\n")
    rows = []
    for line in lines[1:-1]:
        cells = line.split(None, 6)
        rows.append(cells)
    return lines[0], rows, lines[-1]


@pytest.mark.parametrize("node", ["node-a", "node-b"])
def test_fixture_summaries_match_the_schema(node):
    validator = jsonschema.Draft202012Validator(load(SCHEMA))
    errors = [e.message for e in validator.iter_errors(load(os.path.join(FIXTURES, node, "summary.json")))]
    assert errors == []


def test_table_and_json_of_a_pass_a_fail_and_a_missing_node(results, tmp_path, capsys):
    out_json = tmp_path / "fleet.json"
    status, out, err = run(capsys, "--fleet", results, "--json", out_json, "--schema", SCHEMA)
    assert status == 1, "a failed and a missing node make the status 1"
    assert err == ""
    header, rows, closing = table_rows(out)
    assert header.split()[:4] == ["NODE", "VERDICT", "EXIT", "DURATION"]
    a = load(results / "node-a" / "summary.json")
    b = load(results / "node-b" / "summary.json")

    def cells(summary):
        return [f"{seconds_between(summary['started'], summary['ended']):.1f}s",
                f"{mean_rate(summary, 'WRITE') / 2**20:.1f}", f"{mean_rate(summary, 'VERIFY') / 2**20:.1f}"]

    # Order of nodes.txt; columns: node, verdict, exit, duration, write MiB/s, check MiB/s, first error.
    assert rows[0] == ["node-a", "pass", "0", *cells(a), "-"]
    assert rows[1][:6] == ["node-b", "fail", "246", *cells(b)]
    assert rows[1][6] == NODE_B_ERROR
    assert rows[2] == ["node-c", "missing", "-", "-", "-", "-", "no results"]
    assert closing == "3 nodes: 1 pass, 1 fail, 1 missing"

    doc = load(out_json)
    assert doc["format"] == 1
    assert doc["counts"] == {"pass": 1, "fail": 1, "missing": 1}
    assert doc["failed"] == ["node-b"]
    by_node = {n["node"]: n for n in doc["nodes"]}
    assert [n["node"] for n in doc["nodes"]] == ["node-a", "node-b", "node-c"]
    assert by_node["node-a"]["duration_seconds"] == seconds_between(a["started"], a["ended"])
    # (the JSON gives bytes per second to a tenth)
    assert by_node["node-a"]["write_bytes_per_second"] == pytest.approx(mean_rate(a, "WRITE"), abs=0.05)
    assert by_node["node-a"]["check_bytes_per_second"] == pytest.approx(mean_rate(a, "VERIFY"), abs=0.05)
    assert by_node["node-a"]["first_error"] is None
    assert by_node["node-b"]["exit_status"] == 246
    assert by_node["node-b"]["error_record"] == b["children"][0]["commands"][2]["errors"][0]
    assert by_node["node-b"]["first_error"] == rows[1][6]
    assert by_node["node-c"] == {
        "node": "node-c", "verdict": "missing", "exit_status": None, "first_error": "no results",
        "error_record": None, "started": None, "duration_seconds": None,
        "write_bytes_per_second": None, "check_bytes_per_second": None, "summary": None}


def test_every_node_passing_gives_status_0(results, capsys):
    (results / "nodes.txt").write_text("# the allocation\nnode-a\n\n")
    shutil.rmtree(results / "node-b")
    status, out, err = run(capsys, "--fleet", results)
    assert (status, err) == (0, "")
    assert out.rstrip("\n").split("\n")[-1] == "1 node: 1 pass"


def test_nodes_come_from_the_folders_without_a_node_list(results, capsys):
    (results / "nodes.txt").unlink()
    (results / "node-0").mkdir()  # a folder with nothing of a run in it is not a node
    status, out, _ = run(capsys, "--fleet", results)
    _, rows, _ = table_rows(out)
    assert [r[0] for r in rows] == ["node-a", "node-b"]
    assert status == 1


def test_a_node_outside_the_list_is_added_after_the_expected_ones(results, capsys):
    shutil.copytree(results / "node-a", results / "extra-1")
    status, out, _ = run(capsys, "--fleet", results)
    _, rows, _ = table_rows(out)
    assert [r[0] for r in rows] == ["node-a", "node-b", "node-c", "extra-1"]
    assert rows[3][1] == "pass"


def test_a_node_list_given_by_option(results, tmp_path, capsys):
    listing = tmp_path / "expected"
    listing.write_text("node-z\nnode-b\n")
    status, out, _ = run(capsys, "--fleet", results, "--nodes", listing)
    _, rows, _ = table_rows(out)
    # node-a is no longer expected but its folder is still shown, after the list.
    assert [(r[0], r[1]) for r in rows] == [("node-z", "missing"), ("node-b", "fail"), ("node-a", "pass")]


def test_a_node_without_summary_shows_its_exit_status_and_first_error_line(results, capsys):
    folder = results / "node-c"
    folder.mkdir()
    (folder / "exit_status").write_text("137\n")
    (folder / "output.txt").write_text("Info: Global cycle 0\nError: Not able to create file\nError: again\n")
    status, out, err = run(capsys, "--fleet", results)
    _, rows, _ = table_rows(out)
    assert rows[2] == ["node-c", "missing", "137", "-", "-", "-",
                       "no summary; exit 137; Error: Not able to create file"]
    assert err == ""
    assert status == 1
    # Without an error line, the output's last line that is not blank says why.
    (folder / "exit_status").write_text("127\n")
    (folder / "output.txt").write_text("bash: line 1: /opt/pagestress: No such file or directory\n\n")
    _, out, _ = run(capsys, "--fleet", results)
    assert table_rows(out)[1][2][6] == "no summary; exit 127; bash: line 1: /opt/pagestress: No such file or directory"


def test_a_summary_without_records_names_its_output_error_when_nothing_failed_in_a_child(results, capsys):
    summary = load(results / "node-a" / "summary.json")
    summary.update(verdict="error", exit_status=255, children=[])
    (results / "node-a" / "summary.json").write_text(json.dumps(summary))
    (results / "node-a" / "output.txt").write_text("Error: script vanished between cycles\n")
    _, out, _ = run(capsys, "--fleet", results)
    _, rows, _ = table_rows(out)
    assert rows[0][:3] == ["node-a", "error", "255"]
    assert rows[0][6] == "Error: script vanished between cycles"


MALFORMED = [
    ("empty file", lambda s: "", "not JSON"),
    ("truncated", lambda s: json.dumps(s)[:200], "not JSON"),
    ("not an object", lambda s: "[1, 2, 3]", "the document is not a JSON object"),
    ("no verdict", lambda s: json.dumps({k: v for k, v in s.items() if k != "verdict"}), "no 'verdict'"),
    ("unknown verdict", lambda s: json.dumps({**s, "verdict": "maybe"}), "unknown verdict 'maybe'"),
    ("children not a list", lambda s: json.dumps({**s, "children": {"0": {}}}), "'children' is not a list"),
    ("exit status a string", lambda s: json.dumps({**s, "exit_status": "246"}), "'exit_status' is not an integer"),
    ("bad time", lambda s: json.dumps({**s, "ended": "yesterday"}), "'yesterday' is not a UTC time"),
    ("command without result",
     lambda s: json.dumps({**s, "children": [{**s["children"][0], "commands": [{"keyword": "MEMSIZE",
                                                                                  "parameter": "1", "seconds": 0}]}]}),
     "children[0].commands[0]: no 'result'"),
    ("child without status",
     lambda s: json.dumps({**s, "children": [{k: v for k, v in s["children"][0].items() if k != "exit_status"}]}),
     "children[0]: neither 'exit_status' nor 'signal'"),
]


@pytest.mark.parametrize("name,change,message", MALFORMED, ids=[m[0] for m in MALFORMED])
def test_a_malformed_summary_gives_one_line_and_a_row(results, tmp_path, capsys, name, change, message):
    path = results / "node-b" / "summary.json"
    path.write_text(change(load(path)))
    out_json = tmp_path / "fleet.json"
    status, out, err = run(capsys, "--fleet", results, "--json", out_json)
    assert status == 1
    lines = err.splitlines()
    assert len(lines) == 1, err
    assert lines[0].startswith(f"pagestress-report: node-b: {path}: ")
    assert message in lines[0]
    _, rows, _ = table_rows(out)
    assert rows[1][:3] == ["node-b", "unreadable", "246"]  # exit_status file still read
    pid = load(FIXTURES + "/node-b/summary.json")["children"][0]["pid"]
    assert rows[1][6] == f"summary unreadable; exit 246; Error: {pid}: VerifyFF at page 0"
    assert [r[1] for r in rows] == ["pass", "unreadable", "missing"]
    assert load(out_json)["counts"] == {"pass": 1, "unreadable": 1, "missing": 1}


def test_a_time_without_zone_is_read_as_utc(results, capsys):
    path = results / "node-a" / "summary.json"
    summary = load(path)
    assert summary["started"].endswith("Z")
    started = summary["started"][:-1].split(".")[0] + ".125"
    path.write_text(json.dumps({**summary, "started": started}))
    _, out, err = run(capsys, "--fleet", results)
    assert err == ""
    duration = seconds_between(started + "Z", summary["ended"])
    assert table_rows(out)[1][0][:4] == ["node-a", "pass", "0", f"{duration:.1f}s"]


def test_binary_garbage_and_a_bad_exit_status_file(results, capsys):
    (results / "node-a" / "summary.json").write_bytes(b"\xff\xfe\x00garbage")
    (results / "node-a" / "exit_status").write_text("killed\n")
    status, out, err = run(capsys, "--fleet", results)
    lines = err.splitlines()
    assert len(lines) == 2, err
    assert "node-a" in lines[0] and "exit_status: not a number: 'killed'" in lines[0]
    assert "node-a" in lines[1] and "not JSON" in lines[1]
    _, rows, _ = table_rows(out)
    assert rows[0][:3] == ["node-a", "unreadable", "-"]
    assert status == 1


def test_schema_validation_refuses_a_field_the_schema_does_not_know(results, capsys):
    path = results / "node-a" / "summary.json"
    path.write_text(json.dumps({**load(path), "colour": "green"}))
    status, out, err = run(capsys, "--fleet", results, "--schema", SCHEMA)
    assert "node-a" in err and "does not match the schema" in err and "colour" in err
    assert table_rows(out)[1][0][1] == "unreadable"
    # Without --schema the collector reads the fields it needs and passes over the rest.
    status, out, err = run(capsys, "--fleet", results)
    assert err == ""
    assert table_rows(out)[1][0][1] == "pass"


@pytest.mark.parametrize("argv,message", [
    (["--fleet", "/nonexistent/results"], "/nonexistent/results: not a directory"),
    (["--fleet", "{tmp}", "--schema", "/nonexistent/schema.json"], "/nonexistent/schema.json: cannot read the schema"),
    (["--fleet", "{tmp}", "--nodes", "/nonexistent/nodes"], "/nonexistent/nodes: No such file or directory"),
    (["--fleet", "{tmp}"], "{tmp}: no node results and no node list"),
])
def test_unusable_arguments_give_one_line_and_status_2(tmp_path, capsys, argv, message):
    argv = [a.replace("{tmp}", str(tmp_path)) for a in argv]
    message = message.replace("{tmp}", str(tmp_path))
    status, out, err = run(capsys, *argv)
    assert status == 2
    assert out == ""
    lines = err.splitlines()
    assert len(lines) == 1, err
    assert lines[0].startswith(f"pagestress-report: {message}")


@pytest.mark.parametrize("argv,message", [
    ([], "the following arguments are required: --fleet"),
    (["--fleet"], "argument --fleet: expected one argument"),
    (["--fleet", "x", "--colour"], "unrecognized arguments: --colour"),
])
def test_a_bad_command_line_gives_one_line_and_status_2(capsys, argv, message):
    with pytest.raises(SystemExit) as stop:
        fleet.main(argv)
    assert stop.value.code == 2
    out, err = capsys.readouterr()
    assert out == ""
    assert err == f"pagestress-report: {message} (see pagestress-report --fleet DIR --help)\n"


def test_a_json_file_that_cannot_be_written(results, tmp_path, capsys):
    status, _, err = run(capsys, "--fleet", results, "--json", tmp_path / "no-such-dir" / "fleet.json")
    assert status == 2
    assert err.strip().endswith("fleet.json: No such file or directory")


def summary_with(children, verdict="fail", **extra):
    base = load(os.path.join(FIXTURES, "node-b", "summary.json"))
    return {**base, "verdict": verdict, "children": children, **extra}


def child(index, commands, **status):
    return {"index": index, "pid": 100 + index, "cycle": 0, "seed": 1, "verdict": "fail", "reported": True,
            "commands": commands, **(status or {"exit_status": 0})}


def command(keyword, result=0, errors=None, **fields):
    entry = {"keyword": keyword, "parameter": "4096", "started": 0.0, "seconds": 1.0, "result": result, **fields}
    if errors is not None:
        entry["errors"] = errors
    return entry


RECORD = {"checker": "VerifyIncremental", "page": 7, "offset": 64, "expected": "0x00000007",
          "found": "0x00000107", "xor": "0x00000100", "state": "transient", "bits": 1}

FIRST_ERRORS = [
    ("a record in a later child beats a failing command in an earlier one",
     [child(0, [command("VERIFYFF", -10)], exit_status=246),
      child(1, [command("WRITEINCR"), command("VERIFYINCR", -9, [RECORD])], exit_status=247)],
     "child 1: VerifyIncremental page 7 offset 64 expected 0x00000007 found 0x00000107 xor 0x00000100 "
     "(transient, 1 bit)"),
    ("the first failing command when there are no records",
     [child(0, [command("MEMSIZE"), command("VERIFYFF", -10)], exit_status=246),
      child(1, [command("MEMSIZE", -2)], exit_status=254)],
     "child 0: VERIFYFF 4096 returned -10"),
    ("a child ended by a signal",
     [child(0, [command("MEMSIZE")]), child(1, [command("MEMSIZE")], signal="SIGKILL")],
     "child 1 ended by SIGKILL"),
    ("a child with a bad status and no failing command",
     [child(0, [command("MEMSIZE")], exit_status=236), child(1, [], exit_status=3)],
     "child 1 ended with status 3"),
    ("nothing failed", [child(0, [command("MEMSIZE")])], None),
]


@pytest.mark.parametrize("children,expected", [c[1:] for c in FIRST_ERRORS], ids=[c[0] for c in FIRST_ERRORS])
def test_first_error(children, expected):
    summary = summary_with(children)
    fleet.check_summary(summary)
    text, record = fleet.first_error(summary)
    assert text == expected
    assert (record is RECORD) == ("VerifyIncremental" in (expected or ""))


def test_first_error_of_an_interrupted_run():
    summary = summary_with([child(0, [command("MEMSIZE")])], verdict="interrupted", signal="SIGTERM")
    assert fleet.first_error(summary) == ("interrupted by SIGTERM", None)


def test_throughput_sums_bytes_over_seconds_of_matching_commands():
    summary = summary_with([
        child(0, [command("WRITEFF", bytes=300, seconds=1.0), command("VERIFYFF", bytes=1000, seconds=0.5),
                  command("MEMSIZE", bytes=10**9, seconds=0.1)]),
        child(1, [command("WRITEINCR", bytes=100, seconds=1.0), command("WRITECYCLE", seconds=5.0)]),
    ])
    assert fleet.throughput(summary, "WRITE") == 400 / 2.0  # WRITECYCLE without bytes is left out
    assert fleet.throughput(summary, "VERIFY") == 1000 / 0.5
    assert fleet.throughput(summary, "SEQTOUCH") is None
    assert fleet.throughput(summary_with([child(0, [command("WRITEFF", bytes=0, seconds=0.0)])]), "WRITE") is None


def test_throughput_takes_each_commands_time_from_its_rate_when_it_has_one():
    """Seconds are rounded to the millisecond: a 4 MB check of 0.4 ms shows 0.0 seconds, and
    one of 1.4 ms shows 0.001. Its bytes over its bytes per second give its time."""
    summary = summary_with([
        child(0, [command("VERIFYINCR", bytes=4 << 20, seconds=0.0, bytes_per_second=(4 << 20) / 0.0004),
                  command("VERIFYINCR", bytes=4 << 20, seconds=0.001, bytes_per_second=(4 << 20) / 0.0014)]),
        # without a rate (or a rate that is no use) the seconds are what there is
        child(1, [command("VERIFYFF", bytes=1 << 20, seconds=0.5),
                  command("VERIFYFF", bytes=1 << 20, seconds=0.5, bytes_per_second=0),
                  command("VERIFYFF", bytes=1 << 20, seconds=0.5, bytes_per_second="fast")]),
    ])
    assert fleet.throughput(summary, "VERIFY") == pytest.approx(((8 << 20) + (3 << 20)) / (0.0004 + 0.0014 + 1.5))


def test_the_module_runs_as_a_program_without_a_traceback(results, tmp_path):
    (results / "node-a" / "summary.json").write_text("{")
    env = {**os.environ, "PYTHONPATH": REPORT_DIR}
    proc = subprocess.run([sys.executable, "-m", "pagestress_report.fleet", "--fleet", str(results),
                           "--json", str(tmp_path / "out.json")],
                          capture_output=True, text=True, env=env, check=False)
    assert proc.returncode == 1
    assert "Traceback" not in proc.stderr
    assert proc.stderr.count("\n") == 1
    assert "node-a" in proc.stdout and "unreadable" in proc.stdout
    assert json.loads((tmp_path / "out.json").read_text())["counts"]["unreadable"] == 1


def test_drain_list_names_each_node_with_bad_memory_with_the_tool_and_its_first_error(results, tmp_path, capsys):
    # node-b and node-f failed a check (node-f with a long first error), node-g too before a
    # stop signal ended its run; node-d ended in error (its run could not check), node-e was
    # interrupted, node-c is missing and node-a passed: none of those is drained.
    summary = load(results / "node-a" / "summary.json")
    long_error = "Error: " + "x" * 300
    (results / "node-d").mkdir()
    (results / "node-d" / "summary.json").write_text(json.dumps({**summary, "verdict": "error", "exit_status": 255}))
    (results / "node-f").mkdir()
    (results / "node-f" / "summary.json").write_text(json.dumps({**summary, "verdict": "fail", "exit_status": 246}))
    (results / "node-f" / "output.txt").write_text(long_error + "\n")
    (results / "node-e").mkdir()
    (results / "node-e" / "summary.json").write_text(json.dumps(
        {**summary, "verdict": "interrupted", "exit_status": 143, "signal": "SIGTERM"}))
    (results / "node-g").mkdir()
    (results / "node-g" / "summary.json").write_text(json.dumps(
        {**summary, "verdict": "fail", "exit_status": 143, "interrupted": True, "signal": "SIGTERM"}))
    drain = tmp_path / "drain.tsv"
    status, _, err = run(capsys, "--fleet", results, "--drain-list", drain)
    assert (status, err) == (1, "")
    lines = drain.read_text().split("\n")
    assert lines[-1] == ""
    entries = [line.split("\t") for line in lines[:-1]]
    assert [e[0] for e in entries] == ["node-b", "node-f", "node-g"]
    assert entries[0][1] == "pagestress fail (exit 246): " + NODE_B_ERROR
    assert entries[1][1].startswith("pagestress fail (exit 246): Error: xxx")
    assert len(entries[1][1]) == fleet.DRAIN_REASON_MAX and entries[1][1].endswith("...")


def test_drain_list_is_empty_when_every_node_passed(results, tmp_path, capsys):
    (results / "nodes.txt").write_text("node-a\n")
    shutil.rmtree(results / "node-b")
    drain = tmp_path / "drain.tsv"
    status, _, _ = run(capsys, "--fleet", results, "--drain-list", drain)
    assert status == 0
    assert drain.read_text() == ""


def test_outputs_never_follow_a_planted_link(results, tmp_path, capsys):
    # Links another user could plant in a shared directory: at the name the output once went
    # through (path.tmp<pid>) and at the output's own name. Neither is followed; each output
    # becomes a regular file of its own, and nothing else is left in the directory.
    out = tmp_path / "shared"
    out.mkdir()
    victim = tmp_path / "victim"
    victim.write_text("keep\n")
    for name in ("table.json", "drain.tsv"):
        (out / f"{name}.tmp{os.getpid()}").symlink_to(victim)
        (out / name).symlink_to(victim)
    status, _, err = run(capsys, "--fleet", results, "--json", out / "table.json", "--drain-list",
                         out / "drain.tsv")
    assert (status, err) == (1, "")
    assert victim.read_text() == "keep\n"
    for name in ("table.json", "drain.tsv"):
        assert not (out / name).is_symlink() and (out / name).is_file()
        assert stat.S_IMODE((out / name).stat().st_mode) == 0o644
    assert json.loads((out / "table.json").read_text())["failed"] == ["node-b"]
    assert (out / "drain.tsv").read_text().startswith("node-b\t")
    assert sorted(p.name for p in out.iterdir()) == sorted(
        ["table.json", "drain.tsv", f"table.json.tmp{os.getpid()}", f"drain.tsv.tmp{os.getpid()}"])


def test_drain_reason_is_one_line():
    row = fleet.NodeRow("n1", "fail", None, "Error: first\nsecond\tthird", None, None, None, None, None, None)
    assert fleet.drain_list([row]) == [("n1", "pagestress fail: Error: first second third")]


def paths(value, prefix=()):
    """Every key path of a JSON value."""
    if isinstance(value, dict):
        for key, item in value.items():
            yield prefix + (key,)
            yield from paths(item, prefix + (key,))
    elif isinstance(value, list):
        for index, item in enumerate(value):
            yield prefix + (index,)
            yield from paths(item, prefix + (index,))


def changed(document, path, replacement):
    copy = json.loads(json.dumps(document))
    parent = copy
    for step in path[:-1]:
        parent = parent[step]
    if replacement is DELETE:
        del parent[path[-1]]
    else:
        parent[path[-1]] = replacement
    return copy


DELETE = object()


def test_no_change_of_one_field_makes_a_traceback(results, capsys):
    """Every field of the failing summary deleted or given another type: the collector always
    gives a row for the node and at most one line about it."""
    path = results / "node-b" / "summary.json"
    original = load(path)
    tried = 0
    for field in paths(original):
        for replacement in (DELETE, None, "text", -1, 1.5, [], {}):
            path.write_text(json.dumps(changed(original, field, replacement)))
            status, out, err = run(capsys, "--fleet", results)
            assert status == 1, (field, replacement)
            assert len(err.splitlines()) <= 1, (field, replacement, err)
            _, rows, _ = table_rows(out)
            assert rows[1][0] == "node-b" and rows[1][1] in ("fail", "unreadable"), (field, rows)
            tried += 1
    assert tried > 300


def move_to_top(results, node):
    """The node's files moved from its folder to the top of the results directory, as a pod
    that mounted the whole claim leaves them."""
    for name in os.listdir(results / node):
        os.rename(results / node / name, results / name)
    (results / node).rmdir()


TOP_OF_CLAIM = [
    # name, what is done to the fixture directory, rows (node, verdict) expected
    ("only the top, named by its host",
     lambda r: (move_to_top(r, "node-b"), shutil.rmtree(r / "node-a"), (r / "nodes.txt").unlink()),
     [("vm", "fail")]),
    ("the top beside node folders",
     lambda r: (move_to_top(r, "node-b"), (r / "nodes.txt").unlink()),
     [("node-a", "pass"), ("vm", "fail")]),
    ("the top is an expected node",
     lambda r: (move_to_top(r, "node-b"), (r / "nodes.txt").write_text("vm\nnode-a\n")),
     [("vm", "fail"), ("node-a", "pass")]),
    ("a top summary without a host name takes the directory's name",
     lambda r: (move_to_top(r, "node-b"), (r / "nodes.txt").unlink(),
                (r / "summary.json").write_text("{\"host\": {}}")),
     [("node-a", "pass"), ("results", "unreadable")]),
    ("a folder of the same name stays apart",
     lambda r: (move_to_top(r, "node-b"), (r / "nodes.txt").unlink(), os.rename(r / "node-a", r / "vm")),
     [("vm", "pass"), ("vm (top)", "fail")]),
    ("only a top output and status",
     lambda r: (move_to_top(r, "node-b"), (r / "summary.json").unlink(), (r / "nodes.txt").unlink(),
                shutil.rmtree(r / "node-a")),
     [("results", "missing")]),
]


@pytest.mark.parametrize("name,change,expected", TOP_OF_CLAIM, ids=[c[0] for c in TOP_OF_CLAIM])
def test_a_nodes_files_at_the_top_of_the_directory_make_its_row(results, tmp_path, capsys, name, change, expected):
    change(results)
    out_json = tmp_path / "fleet.json"
    status, out, _ = run(capsys, "--fleet", results, "--json", out_json)
    doc = load(out_json)
    assert [(n["node"], n["verdict"]) for n in doc["nodes"]] == expected
    assert status == (0 if all(v == "pass" for _, v in expected) else 1)
    top = next(n for n in doc["nodes"] if n["node"] in ("vm", "vm (top)", "results"))
    if top["verdict"] == "fail":
        # The row is the node's own, read from the files at the top.
        assert top["exit_status"] == 246 and top["first_error"] == NODE_B_ERROR
        assert top["summary"] == str(results / "summary.json")
    elif top["verdict"] == "missing":
        assert top["exit_status"] == 246 and top["first_error"].startswith("no summary; exit 246")
