"""The fleet collector: one table and one JSON document over the run summaries of many nodes.

A results directory holds one folder per node, as the Slurm batch script in deploy/slurm/ lays
it out:

    DIR/nodes.txt              the nodes expected (one name a line; optional)
    DIR/<node>/summary.json    the run summary (pagestress --summary)
    DIR/<node>/exit_status     the tool's exit status as a number (optional)
    DIR/<node>/output.txt      the tool's standard output and error (optional)

A node's files may also lie at the top of DIR, as on a claim that a pod mounted whole (podman
leaves the kubelet's subPathExpr aside): they are that node's, named by the host its summary
gives, else by DIR's own name.

Every expected node gets a row, also when its folder or summary is missing; a summary that
cannot be read or does not have the shape this module reads gets one clear line on standard
error and a row of its own, never a traceback.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import sys
import tempfile
from dataclasses import asdict, dataclass
from typing import Any, Iterable, NoReturn, Optional

PROG = "pagestress-report"
SUMMARY_NAME = "summary.json"
EXIT_NAME = "exit_status"
OUTPUT_NAME = "output.txt"
NODES_NAME = "nodes.txt"

# Verdicts of the summary itself, then the collector's own for nodes without a usable one.
RUN_VERDICTS = ("pass", "fail", "error", "interrupted")
MISSING = "missing"
UNREADABLE = "unreadable"

# Nodes whose run did not pass: a fault of the memory ("fail") or of the run ("error").
FAILED_VERDICTS = ("fail", "error")
# Nodes the drain step takes: only a run that found bad memory says the node is bad. A run
# that could not check ("error") is listed as failed but leaves the node in service.
DRAIN_VERDICTS = ("fail",)

FORMAT = 1


class SummaryError(Exception):
    """A summary that is not JSON or lacks a field the collector reads."""


@dataclass
class NodeRow:
    node: str
    verdict: str
    exit_status: Optional[int]
    first_error: Optional[str]
    error_record: Optional[dict[str, Any]]
    started: Optional[str]
    duration_seconds: Optional[float]
    write_bytes_per_second: Optional[float]
    check_bytes_per_second: Optional[float]
    summary: Optional[str]


# ---------------------------------------------------------------- reading a summary's data


def _need(obj: Any, key: str, kind: type | tuple[type, ...], where: str) -> Any:
    if not isinstance(obj, dict) or key not in obj:
        raise SummaryError(f"{where}: no '{key}'")
    value = obj[key]
    # bool is an int in Python; no field read here is a boolean.
    if isinstance(value, bool) or not isinstance(value, kind):
        raise SummaryError(f"{where}: '{key}' is not {_kind_name(kind)}")
    return value


def _kind_name(kind: type | tuple[type, ...]) -> str:
    kinds = kind if isinstance(kind, tuple) else (kind,)
    names = {dict: "an object", list: "a list", str: "a string", int: "an integer", float: "a number"}
    return " or ".join(names.get(k, k.__name__) for k in kinds)


def _parse_utc(text: str, where: str) -> datetime.datetime:
    try:
        when = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    except ValueError:
        raise SummaryError(f"{where}: '{text}' is not a UTC time") from None
    # A time without its zone is read as UTC, so that two times can always be subtracted.
    return when if when.tzinfo else when.replace(tzinfo=datetime.timezone.utc)


def _format_record(record: dict[str, Any]) -> str:
    """One line from an error record: checker, page, offset and the words that differ."""
    parts = [str(record.get("checker", "?")), f"page {record.get('page', '?')}",
             f"offset {record.get('offset', '?')}"]
    if "expected" in record and "found" in record:
        parts.append(f"expected {record['expected']} found {record['found']}")
    if "xor" in record:
        parts.append(f"xor {record['xor']}")
    notes = []
    if "state" in record:
        notes.append(str(record["state"]))
    if "bits" in record:
        notes.append(f"{record['bits']} bit{'' if record['bits'] == 1 else 's'}")
    if notes:
        parts.append(f"({', '.join(notes)})")
    return " ".join(parts)


def first_error(summary: dict[str, Any]) -> tuple[Optional[str], Optional[dict[str, Any]]]:
    """The first error of a run, in fork order and command order, as text and as the record.

    An error record of a checker comes first; a run without records gives its first failing
    command, then the first child ended by a signal or with a non-zero status.
    """
    children = summary["children"]
    for child in children:
        for command in child["commands"]:
            errors = command.get("errors") or []
            if errors and isinstance(errors[0], dict):
                return f"child {child['index']}: {_format_record(errors[0])}", errors[0]
    for child in children:
        for page in child.get("uncorrectable") or []:
            if isinstance(page, dict):
                return (f"child {child['index']}: {page.get('command')} uncorrectable page {page.get('page')} "
                        f"virtual {page.get('virtual')} code {page.get('code')} lsb {page.get('lsb')}"), None
    for child in children:
        for command in child["commands"]:
            if command["result"] != 0:
                return (f"child {child['index']}: {command['keyword']} {command['parameter']} "
                        f"returned {command['result']}"), None
    for child in children:
        if "signal" in child:
            return f"child {child['index']} ended by {child['signal']}", None
        if child.get("exit_status", 0) not in (0, 236):
            return f"child {child['index']} ended with status {child['exit_status']}", None
    if summary["verdict"] == "interrupted" and "signal" in summary:
        return f"interrupted by {summary['signal']}", None
    return None, None


def throughput(summary: dict[str, Any], prefix: str) -> Optional[float]:
    """Bytes per second of every command whose keyword starts with prefix, over all children:
    their bytes over their summed durations (the mean rate of one such command). A
    command's duration is its bytes over its bytes_per_second when it has one, as its
    seconds are rounded to the millisecond: a check of a few MB takes about that long."""
    total_bytes = 0
    total_seconds = 0.0
    for child in summary["children"]:
        for command in child["commands"]:
            if command["keyword"].startswith(prefix) and "bytes" in command:
                total_bytes += command["bytes"]
                rate = command.get("bytes_per_second")
                if isinstance(rate, (int, float)) and not isinstance(rate, bool) and rate > 0:
                    total_seconds += command["bytes"] / rate
                else:
                    total_seconds += command["seconds"]
    if total_bytes == 0 or total_seconds <= 0:
        return None
    return total_bytes / total_seconds


def check_summary(summary: Any) -> None:
    """Raises SummaryError unless the summary holds every field this module reads."""
    where = "summary"
    if not isinstance(summary, dict):
        raise SummaryError("the document is not a JSON object")
    verdict = _need(summary, "verdict", str, where)
    if verdict not in RUN_VERDICTS:
        raise SummaryError(f"{where}: unknown verdict '{verdict}'")
    _need(summary, "exit_status", int, where)
    _parse_utc(_need(summary, "started", str, where), where)
    _parse_utc(_need(summary, "ended", str, where), where)
    for i, child in enumerate(_need(summary, "children", list, where)):
        cwhere = f"children[{i}]"
        _need(child, "index", int, cwhere)
        if "exit_status" not in child and "signal" not in child:
            raise SummaryError(f"{cwhere}: neither 'exit_status' nor 'signal'")
        for j, command in enumerate(_need(child, "commands", list, cwhere)):
            mwhere = f"{cwhere}.commands[{j}]"
            _need(command, "keyword", str, mwhere)
            _need(command, "parameter", str, mwhere)
            _need(command, "result", int, mwhere)
            _need(command, "seconds", (int, float), mwhere)
            if "bytes" in command:
                _need(command, "bytes", int, mwhere)
            if "errors" in command:
                _need(command, "errors", list, mwhere)


def row_from_summary(node: str, summary: dict[str, Any], path: str) -> NodeRow:
    """A node's row from its summary (already checked by check_summary)."""
    started = _parse_utc(summary["started"], "summary")
    ended = _parse_utc(summary["ended"], "summary")
    text, record = first_error(summary)
    return NodeRow(node=node, verdict=summary["verdict"], exit_status=summary["exit_status"],
                   first_error=text, error_record=record, started=summary["started"],
                   duration_seconds=round((ended - started).total_seconds(), 3),
                   write_bytes_per_second=throughput(summary, "WRITE"),
                   check_bytes_per_second=throughput(summary, "VERIFY"), summary=path)


def row_without_summary(node: str, verdict: str, exit_status: Optional[int], reason: str,
                        output_error: Optional[str], path: Optional[str]) -> NodeRow:
    """A node whose summary is missing or unusable: what its other files tell."""
    text = reason
    if exit_status is not None:
        text += f"; exit {exit_status}"
    if output_error:
        text += f"; {output_error}"
    return NodeRow(node=node, verdict=verdict, exit_status=exit_status, first_error=text,
                   error_record=None, started=None, duration_seconds=None,
                   write_bytes_per_second=None, check_bytes_per_second=None, summary=path)


def first_error_line(lines: Iterable[str]) -> tuple[Optional[str], Optional[str]]:
    """The first 'Error:' line of a run's output and its last line that is not blank, each
    without its line end. The last line tells why a run that printed no error line ended
    (for example the shell's word that the tool is not there)."""
    first = None
    last = None
    for line in lines:
        if first is None and "Error:" in line:
            first = line[line.index("Error:"):].rstrip("\r\n")
        if line.strip():
            last = line.strip()
    return first, last


# ---------------------------------------------------------------- the table and the document


def _mib(value: Optional[float]) -> str:
    return "-" if value is None else f"{value / 1048576:.1f}"


def _duration(value: Optional[float]) -> str:
    return "-" if value is None else f"{value:.1f}s"


def counts(rows: list[NodeRow]) -> dict[str, int]:
    result: dict[str, int] = {}
    for row in rows:
        result[row.verdict] = result.get(row.verdict, 0) + 1
    return result


def format_table(rows: list[NodeRow]) -> str:
    """The table: one line a node, then one line of counts."""
    header = ("NODE", "VERDICT", "EXIT", "DURATION", "WRITE MiB/s", "CHECK MiB/s", "FIRST ERROR")
    body = [(row.node, row.verdict, "-" if row.exit_status is None else str(row.exit_status),
             _duration(row.duration_seconds), _mib(row.write_bytes_per_second),
             _mib(row.check_bytes_per_second), row.first_error or "-") for row in rows]
    widths = [max(len(r[i]) for r in [header, *body]) for i in range(len(header) - 1)]
    right = {2, 3, 4, 5}

    def line(cells: tuple[str, ...]) -> str:
        out = [c.rjust(widths[i]) if i in right else c.ljust(widths[i]) for i, c in enumerate(cells[:-1])]
        return "  ".join([*out, cells[-1]]).rstrip()

    tally = counts(rows)
    order = [*RUN_VERDICTS, UNREADABLE, MISSING]
    closing = f"{len(rows)} node{'s' if len(rows) != 1 else ''}: " + (
        ", ".join(f"{tally[v]} {v}" for v in order if v in tally) or "none")
    return "\n".join([line(header), *(line(b) for b in body), closing]) + "\n"


def document(directory: str, rows: list[NodeRow]) -> dict[str, Any]:
    """The JSON document: the same rows as the table, with the error record as an object."""
    nodes = []
    for row in rows:
        entry = asdict(row)
        for key in ("write_bytes_per_second", "check_bytes_per_second"):
            if entry[key] is not None:
                entry[key] = round(entry[key], 1)
        nodes.append(entry)
    return {"format": FORMAT, "directory": directory, "counts": counts(rows), "nodes": nodes,
            "failed": [row.node for row in rows if row.verdict in FAILED_VERDICTS]}


DRAIN_REASON_MAX = 200


def drain_list(rows: list[NodeRow]) -> list[tuple[str, str]]:
    """(node, reason) for every node whose run found bad memory: the reason names the tool,
    the verdict and the first error, on one line and at most DRAIN_REASON_MAX characters."""
    result = []
    for row in rows:
        if row.verdict not in DRAIN_VERDICTS:
            continue
        reason = f"pagestress {row.verdict}"
        if row.exit_status is not None:
            reason += f" (exit {row.exit_status})"
        if row.first_error:
            reason += f": {row.first_error}"
        reason = " ".join(reason.split())
        if len(reason) > DRAIN_REASON_MAX:
            reason = reason[:DRAIN_REASON_MAX - 3] + "..."
        result.append((row.node, reason))
    return result


# ---------------------------------------------------------------- the files (edges)


def read_node_list(path: str) -> list[str]:
    """Node names from a file, one a line; blank lines and '#' comments are passed over."""
    names: list[str] = []
    with open(path, encoding="utf-8") as handle:
        for line in handle:
            name = line.split("#", 1)[0].strip()
            if name and name not in names:
                names.append(name)
    return names


def _read_exit_status(path: str) -> tuple[Optional[int], Optional[str]]:
    """(status, None), (None, None) when the file is absent, or (None, complaint)."""
    try:
        with open(path, encoding="utf-8") as handle:
            text = handle.read().strip()
    except FileNotFoundError:
        return None, None
    except OSError as err:
        return None, f"{path}: {err.strerror}"
    try:
        return int(text), None
    except ValueError:
        return None, f"{path}: not a number: '{text[:40]}'"


def _output_lines(path: str) -> tuple[Optional[str], Optional[str]]:
    try:
        with open(path, encoding="utf-8", errors="replace") as handle:
            return first_error_line(handle)
    except OSError:
        return None, None


def _schema_validator(schema_path: str) -> Any:
    try:
        import jsonschema  # Debian: python3-jsonschema
    except ImportError:
        raise SummaryError("--schema needs the Python module jsonschema (Debian: python3-jsonschema)") from None
    try:
        with open(schema_path, encoding="utf-8") as handle:
            schema = json.load(handle)
    except (OSError, ValueError) as err:
        raise SummaryError(f"{schema_path}: cannot read the schema: {err}") from None
    cls = jsonschema.validators.validator_for(schema)
    return cls(schema)


def collect_node(folder: str, node: str, validator: Any, complaints: list[str]) -> NodeRow:
    """One node's row from its folder; complaints about its files are added to complaints."""
    summary_path = os.path.join(folder, SUMMARY_NAME)
    exit_status, exit_complaint = _read_exit_status(os.path.join(folder, EXIT_NAME))
    if exit_complaint:
        complaints.append(f"{node}: {exit_complaint}")
    output_error, output_last = _output_lines(os.path.join(folder, OUTPUT_NAME))
    try:
        with open(summary_path, encoding="utf-8") as handle:
            summary = json.load(handle)
    except FileNotFoundError:
        reason = "no summary" if os.path.isdir(folder) else "no results"
        return row_without_summary(node, MISSING, exit_status, reason, output_error or output_last, None)
    except (OSError, UnicodeDecodeError, ValueError) as err:
        reason = err.strerror if isinstance(err, OSError) else f"not JSON: {err}"
        complaints.append(f"{node}: {summary_path}: {reason}")
        return row_without_summary(node, UNREADABLE, exit_status, "summary unreadable", output_error, summary_path)
    try:
        if validator is not None:
            problem = next(iter(sorted(validator.iter_errors(summary), key=lambda e: list(e.path))), None)
            if problem is not None:
                where = "/".join(str(p) for p in problem.path) or "document"
                raise SummaryError(f"does not match the schema at {where}: {problem.message[:200]}")
        check_summary(summary)
    except SummaryError as err:
        complaints.append(f"{node}: {summary_path}: {err}")
        return row_without_summary(node, UNREADABLE, exit_status, "summary unreadable", output_error, summary_path)
    row = row_from_summary(node, summary, summary_path)
    if row.first_error is None and row.verdict != "pass" and output_error:
        row.first_error = output_error
    return row


def _holds_results(folder: str) -> bool:
    return any(os.path.exists(os.path.join(folder, f)) for f in (SUMMARY_NAME, EXIT_NAME, OUTPUT_NAME))


def top_node_name(directory: str) -> Optional[str]:
    """The name of the node whose files lie at the top of the directory: the host name its
    summary gives, else the directory's own name; None when no run's file lies there."""
    if not _holds_results(directory):
        return None
    try:
        with open(os.path.join(directory, SUMMARY_NAME), encoding="utf-8") as handle:
            name = json.load(handle)["host"]["hostname"]
    except (OSError, UnicodeDecodeError, ValueError, KeyError, TypeError):
        name = None
    if isinstance(name, str) and name.strip() not in ("", ".", "..") and "/" not in name:
        return name.strip()
    return os.path.basename(os.path.abspath(directory))


def node_folders(directory: str, nodes_file: Optional[str]) -> list[tuple[str, str]]:
    """(node, folder) of the expected nodes first, in their order, then of every other node
    found (a folder, or the files at the top of the directory), sorted."""
    expected = read_node_list(nodes_file) if nodes_file else []
    found = {name: os.path.join(directory, name) for name in os.listdir(directory)
             if os.path.isdir(os.path.join(directory, name)) and not name.startswith(".")
             and _holds_results(os.path.join(directory, name))}
    top = top_node_name(directory)
    if top is not None:
        found[top if top not in found else f"{top} (top)"] = directory
    return [(name, found.get(name, os.path.join(directory, name))) for name in expected] + \
        [(name, found[name]) for name in sorted(found) if name not in expected]


def collect(directory: str, nodes_file: Optional[str], schema: Optional[str]) -> tuple[list[NodeRow], list[str]]:
    validator = _schema_validator(schema) if schema else None
    complaints: list[str] = []
    rows = [collect_node(folder, node, validator, complaints)
            for node, folder in node_folders(directory, nodes_file)]
    return rows, complaints


def _write_file(path: str, text: str) -> None:
    """Writes text to path through a file made afresh under an unpredictable name in the
    same directory (O_EXCL, never through a link another user planted), then renamed: a
    reader never sees half a file, and a link at path is replaced, not followed."""
    directory, name = os.path.split(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix=f".{name}.", dir=directory)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as handle:
            os.fchmod(handle.fileno(), 0o644)
            handle.write(text)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


class _Parser(argparse.ArgumentParser):
    """argparse that refuses a bad command line with one line."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{PROG}: {message} (see {PROG} --fleet DIR --help)\n")


def main(argv: list[str]) -> int:
    parser = _Parser(
        prog=PROG,
        description="Collects the run summaries of many nodes into one table and one JSON document. "
                    "Exit status: 0 when every node passed, 1 when any node did not (or is missing), "
                    "2 when the directory cannot be read.")
    parser.add_argument("--fleet", metavar="DIR", required=True,
                        help="results directory: one folder per node holding summary.json (or one "
                             "node's files at its top)")
    parser.add_argument("--json", metavar="FILE", help="also write the table as a JSON document to FILE")
    parser.add_argument("--nodes", metavar="FILE",
                        help="the expected nodes, one a line (default: DIR/nodes.txt when it exists)")
    parser.add_argument("--drain-list", metavar="FILE",
                        help="write one line per node that failed or ended in error: the node, a tab, "
                             "and a drain reason naming pagestress and the first error")
    parser.add_argument("--schema", metavar="FILE",
                        help="validate every summary against this JSON Schema (docs/summary.schema.json)")
    args = parser.parse_args(argv)

    directory = args.fleet
    me = parser.prog
    if not os.path.isdir(directory):
        print(f"{me}: {directory}: not a directory", file=sys.stderr)
        return 2
    nodes_file = args.nodes
    if nodes_file is None and os.path.isfile(os.path.join(directory, NODES_NAME)):
        nodes_file = os.path.join(directory, NODES_NAME)
    try:
        rows, complaints = collect(directory, nodes_file, args.schema)
    except SummaryError as err:
        print(f"{me}: {err}", file=sys.stderr)
        return 2
    except OSError as err:
        print(f"{me}: {err.filename or directory}: {err.strerror}", file=sys.stderr)
        return 2
    for complaint in complaints:
        print(f"{me}: {complaint}", file=sys.stderr)
    if not rows:
        print(f"{me}: {directory}: no node results and no node list", file=sys.stderr)
        return 2
    sys.stdout.write(format_table(rows))
    outputs = []
    if args.json:
        outputs.append((args.json, json.dumps(document(directory, rows), indent=2) + "\n"))
    if args.drain_list:
        outputs.append((args.drain_list, "".join(f"{node}\t{reason}\n" for node, reason in drain_list(rows))))
    for path, text in outputs:
        try:
            _write_file(path, text)
        except OSError as err:
            print(f"{me}: {path}: {err.strerror}", file=sys.stderr)
            return 2
    return 0 if all(row.verdict == "pass" for row in rows) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
