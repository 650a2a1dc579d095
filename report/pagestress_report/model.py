"""The run a report is made of, built from a summary or from a directory of logs.

Everything here takes data and returns data: the texts of the logs come in as a
mapping from the name the run gave them to their text (read by inputs.py).
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from typing import Any, Callable

import numpy as np

from . import ReportError
from .logs import InfoLog, RateLog, TimeLog, parse_info_log, parse_rate_log, parse_time_log

WRITERS = ("WRITENULL", "WRITEFF", "WRITECYCLE", "WRITEINCR", "WRITERANDOM", "WRITEADDR")
CHECKERS = ("VERIFYINCR", "VERIFYFF", "VERIFYNULL", "VERIFYCYCLE", "VERIFYRANDOM", "VERIFYADDR", "MARCH")

INFO_SUFFIX = ".long_info.out"
_LOG_NAME = re.compile(r"([0-9]+)\.(access_rate|access_time|long_info)\.out")


@dataclass
class Process:
    """One process of the run and its logs."""

    pid: int
    role: str  # "parent", "child", or "process" when the logs do not say
    index: int | None = None  # the child's index
    rate: RateLog | None = None
    time: TimeLog | None = None
    tsc_hz: float | None = None  # time-stamp-counter frequency, when the summary gives it

    @property
    def label(self) -> str:
        if self.role == "parent":
            return f"parent {self.pid}"
        if self.role == "child" and self.index is not None:
            return f"child {self.index} ({self.pid})"
        return f"process {self.pid}"


@dataclass
class ErrorEntry:
    """One error record with the child and command it belongs to."""

    pid: int
    child: int | None  # child index when known
    command: str | None  # "KEYWORD parameter" when known
    record: dict[str, Any]
    group: tuple[int, int]  # (pid, n): the records of one check command share it


@dataclass
class UncorrectableEntry:
    """One page a child set aside after an uncorrectable memory error (SIGBUS)."""

    pid: int
    child: int | None
    record: dict[str, Any]  # command, page, offset, virtual, physical, backing, code, lsb


@dataclass
class Run:
    source: str  # the summary file or the log directory, as given
    summary: dict[str, Any] | None
    processes: list[Process]
    info: InfoLog | None = None
    info_name: str | None = None
    errors: list[ErrorEntry] = field(default_factory=list)
    uncorrectable: list[UncorrectableEntry] = field(default_factory=list)
    # the closing summaries of checks that went on past bad pages, by the group of their records
    error_summaries: dict[tuple[int, int], dict[str, Any]] = field(default_factory=dict)
    notes: list[str] = field(default_factory=list)
    # the DIMM of each bad page with a physical address: (pid, page, physical) -> its
    # verdict ("labels", "evidence", "sources")
    dimms: dict[tuple[int, int, str], dict[str, Any]] = field(default_factory=dict)
    # what to exclude of the bad memory and what --retire did: (what, text) in the
    # order of the tool's block at the run's end
    exclusion: list[tuple[str, str]] = field(default_factory=list)

    def dimm_of(self, pid: int, record: dict[str, Any]) -> str | None:
        """The DIMM of a record (an error record or an uncorrectable page) as the page
        shows it: "<labels> (<evidence>: <sources>)"; None when none was named for it."""
        physical = record.get("physical")
        verdict = self.dimms.get((pid, record["page"], physical)) if physical else None
        if verdict is None:
            return None
        labels = " or ".join(verdict["labels"]) or "unknown"
        sources = ", ".join(verdict["sources"])
        return f"{labels} ({verdict['evidence']}{': ' + sources if sources else ''})"

    @property
    def verdict(self) -> str:
        if self.summary is not None:
            return str(self.summary["verdict"])
        codes = [code for _, code in self.info.return_codes] if self.info is not None else []
        failures = self.info.failures if self.info is not None else []
        bad = len(self.errors) + len(self.uncorrectable) + sum(1 for _, line in failures if BAD_MEMORY_LINE.match(line))
        return log_verdict(codes, bad)

    def children(self) -> list[Process]:
        return [p for p in self.processes if p.role == "child"]


UNSPAWN_CODE = -20  # a child ended by UNSPAWN: not a failure

# Lines of the info log that say bad memory was found besides the error records: a
# checker's own line of a bad page, a bad page that got no record, and a rise of the
# kernel's count of uncorrected errors, and the record of a page set aside after an
# uncorrectable error (SIGBUS).
BAD_MEMORY_LINE = re.compile(
    r"Error: [0-9]+: (?:(?:VerifyIncremental|VerifyNULL|VerifyFF|VerifyCycle|VerifyRandom|VerifyAddress"
    r"|March) (?:at page|bad page) [0-9]+|EDAC .* (?:dimm_)?ue_count rose by |\w+ uncorrectable page [0-9]+ )")


def log_verdict(return_codes: list[int], bad_memory: int) -> str:
    """The verdict of a run known only from its logs: fail when bad memory was found
    (bad_memory: the records and other lines that say so), error when a process ended
    with a failure (a checker's code without bad memory found is one: it could not
    check), else unknown (the logs do not hold the exit status)."""
    if bad_memory:
        return "fail"
    if any(code not in (0, UNSPAWN_CODE) for code in return_codes):
        return "error"
    return "unknown"


def summary_log_names(summary: dict[str, Any]) -> list[str]:
    """Every log the summary names, each once, in the order first named."""
    names: list[str] = []

    def add(name: Any) -> None:
        if isinstance(name, str) and name and name not in names:
            names.append(name)

    add(summary["logs"].get("info"))
    for rate in summary.get("access_rate", []):
        add(rate["log"])
    for time in summary.get("access_time", []):
        add(time["log"])
    for child in summary["children"]:
        logs = child.get("logs", {})
        add(logs.get("access_rate"))
        add(logs.get("access_time"))
    return names


def exclusion_from_summary(bad: dict[str, Any]) -> list[tuple[str, str]]:
    """The summary's exclusions and retire results as (what, text), in the words of the
    tool's block at the run's end."""
    ex = bad["exclusion"]
    rows = [("Pages to exclude",
             f"{ex['pages']} pages in {len(ex['ranges'])} ranges; {ex['without_address']} without a physical"
             f" address, {ex['blamed_on_cpu']} blamed on a CPU")]
    if ex["kernel_command_line"]:
        rows += [("Kernel command line", ex["kernel_command_line"]),
                 ("GRUB_CMDLINE_LINUX (/etc/default/grub)", ex["grub"]),
                 ("BadRAM list", ex["badram"])]
    for page in bad["pages"]:
        if page["triage"] != "memory" and page["kind"] == "bad_page":
            rows.append(("Blamed on a CPU, not excluded",
                         f"pid {page['pid']} page {page['page']} physical {page['physical'] or 'unknown'}"
                         f" triage {page['triage']}"))
    rows += [("Warning", w) for w in ex["warnings"]]
    retire = bad.get("retire")
    if retire is not None and not retire["available"]:
        rows.append(("Retire", f"not available: {retire['reason']}"))
    elif retire is not None:
        words = {"done": "done", "already_poisoned": "already poisoned",
                 "not_supported": "not supported by this kernel", "refused": "refused"}
        for r in retire["pages"]:
            why = f" ({r['errno']}: {r['reason']})" if r["errno"] else ""
            rows.append((f"Retire {r['address']}", words[r["outcome"]] + why))
    return rows


def _command_name(command: dict[str, Any]) -> str:
    return f"{command['keyword']} {command['parameter']}".rstrip()


def run_from_summary(source: str, summary: dict[str, Any], texts: dict[str, str]) -> Run:
    """The run a (validated) summary describes; texts holds the text of every log in
    summary_log_names(summary)."""
    processes: dict[int, Process] = {}
    order: list[int] = []

    def process(pid: int, role: str, index: int | None) -> Process:
        if pid not in processes:
            processes[pid] = Process(pid, role, index)
            order.append(pid)
        return processes[pid]

    process(summary["pid"], "parent", None)
    for child in summary["children"]:
        process(child["pid"], "child", child["index"])

    notes: list[str] = []
    for rate in summary.get("access_rate", []):
        role = "parent" if rate["index"] is None else "child"
        proc = process(rate["pid"], role, rate["index"])
        proc.rate = parse_rate_log(texts[rate["log"]], rate["log"])
        if proc.rate.seconds != rate["seconds"]:
            notes.append(
                f"{rate['log']}: {proc.rate.seconds} lines, the summary counted {rate['seconds']}"
            )
    for time in summary.get("access_time", []):
        proc = process(time["pid"], "child", time["index"])
        proc.time = parse_time_log(texts[time["log"]], time["log"])
        proc.tsc_hz = float(time["tsc_hz"])
        if proc.time.cycles.size != time["samples"]:
            notes.append(
                f"{time['log']}: {proc.time.cycles.size} samples, the summary counted {time['samples']}"
            )
    # Logs a child names that the per-process lists leave out (no TSC frequency then).
    for child in summary["children"]:
        logs = child.get("logs", {})
        proc = processes[child["pid"]]
        if proc.rate is None and logs.get("access_rate"):
            proc.rate = parse_rate_log(texts[logs["access_rate"]], logs["access_rate"])
        if proc.time is None and logs.get("access_time"):
            proc.time = parse_time_log(texts[logs["access_time"]], logs["access_time"])

    info = None
    info_name = summary["logs"].get("info")
    if info_name:
        info = parse_info_log(texts[info_name], info_name)

    run = Run(source, summary, [processes[pid] for pid in order], info, info_name, notes=notes)
    for child in summary["children"]:
        for n, command in enumerate(child["commands"]):
            name = _command_name(command)
            group = (child["pid"], n)
            for record in command.get("errors", []):
                run.errors.append(ErrorEntry(child["pid"], child["index"], name, record, group))
            if "error_summary" in command:
                run.error_summaries[group] = command["error_summary"]
        for record in child.get("uncorrectable", []):
            run.uncorrectable.append(UncorrectableEntry(child["pid"], child["index"], record))
    bad = summary.get("bad_memory")
    if bad is not None:
        for page in bad["pages"]:
            if page["physical"] and page["dimm"] is not None:
                run.dimms.setdefault((page["pid"], page["page"], page["physical"]), page["dimm"])
        run.exclusion = exclusion_from_summary(bad)
    _note_cut_lines(run)
    return run


def logs_in_directory(names: list[str]) -> dict[int, dict[str, str]]:
    """The logs among the file names of a directory: pid -> {kind: file name}, kind
    being "access_rate", "access_time" or "long_info"."""
    found: dict[int, dict[str, str]] = {}
    for name in names:
        m = _LOG_NAME.fullmatch(name)
        if m:
            found.setdefault(int(m[1]), {})[m[2]] = name
    return found


def choose_run(logs: dict[int, dict[str, str]], pid: int | None) -> int | None:
    """The pid of the info log of the run to report on: the one asked for, else the
    only one in the directory; None when the directory has no info log at all (then
    every rate and time log in it is one process of the report)."""
    with_info = sorted(p for p, kinds in logs.items() if "long_info" in kinds)
    if pid is not None:
        if pid not in with_info:
            raise ReportError(f"no info log {pid}{INFO_SUFFIX} in the log directory")
        return pid
    if len(with_info) > 1:
        listed = ", ".join(str(p) for p in with_info[:8])
        raise ReportError(f"the log directory holds the info logs of several runs ({listed}); choose one with --pid")
    if with_info:
        return with_info[0]
    if not any("access_rate" in k or "access_time" in k for k in logs.values()):
        raise ReportError("no pagestress logs (<pid>.access_rate.out, .access_time.out, .long_info.out) in the log directory")
    return None


def run_from_logs(
    source: str,
    logs: dict[int, dict[str, str]],
    parent: int | None,
    read: Callable[[str], str],
) -> Run:
    """The run of a log directory. With parent (the pid of its info log), the run's
    processes are the parent and the children its info log names, in the order it
    first names them; without one, every process that left a rate or time log.
    read(name) gives the text of a file of the directory."""
    info = None
    info_name = None
    if parent is not None:
        info_name = logs[parent]["long_info"]
        info = parse_info_log(read(info_name), info_name)
        pids = [parent] + [p for p in info.pids if p != parent]
    else:
        pids = sorted(logs)

    processes: list[Process] = []
    child_index = 0
    for pid in pids:
        if parent is None:
            proc = Process(pid, "process")
        elif pid == parent:
            proc = Process(pid, "parent")
        else:
            proc = Process(pid, "child", child_index)
            child_index += 1
        kinds = logs.get(pid, {})
        if "access_rate" in kinds:
            proc.rate = parse_rate_log(read(kinds["access_rate"]), kinds["access_rate"])
        if "access_time" in kinds:
            proc.time = parse_time_log(read(kinds["access_time"]), kinds["access_time"])
        processes.append(proc)

    run = Run(source, None, processes, info, info_name)
    run.notes.append("made from logs only: no run summary, so no host, options, command timings or TSC frequency")
    if info is not None:
        index_of = {p.pid: p.index for p in processes}
        for pid, n, record in info.records:
            run.errors.append(ErrorEntry(pid, index_of.get(pid), record["checker"], record, (pid, n)))
        for pid, n, summary in info.error_summaries:
            run.error_summaries[(pid, n)] = summary
        for pid, page, physical, verdict in info.dimms:
            run.dimms.setdefault((pid, page, physical), verdict)
        run.exclusion = info.exclusion
    _note_cut_lines(run)
    return run


def _note_cut_lines(run: Run) -> None:
    for proc in run.processes:
        for log, kind in ((proc.rate, "rate"), (proc.time, "time")):
            if log is not None and log.cut_lines:
                run.notes.append(f"{proc.label}: the {kind} log's last line was cut off and is left out")


def percentiles(values: np.ndarray, qs: list[float]) -> list[float]:
    """The qs-th percentiles of values by nearest rank (the smallest value with at least
    q % of the values at or below it), as the run summary computes its p50, p90, p99."""
    return [float(v) for v in np.percentile(values, qs, method="inverted_cdf")]


def command_rows(run: Run) -> list[tuple[int, str, list[tuple[int, float]]]]:
    """Writer and checker throughput of each child in script order: rows of (script
    position, "KEYWORD parameter", [(child index, bytes per second), ...]). A command
    the script repeats (a run time, several cycles) gives several values for one
    position. Empty without a summary."""
    if run.summary is None:
        return []
    script = run.summary["script"]["commands"]
    keys = [(c["keyword"], c["parameter"]) for c in script]
    rows: dict[int, list[tuple[int, float]]] = {}
    extra: dict[tuple[str, str], int] = {}  # commands that are not in the script as read
    for child in run.summary["children"]:
        pos = 0
        for command in child["commands"]:
            key = (command["keyword"], command["parameter"])
            at = _next_position(keys, key, pos)
            if at is None:
                at = extra.setdefault(key, len(keys) + len(extra))
            else:
                pos = at + 1
            if command["keyword"] in WRITERS + CHECKERS and "bytes_per_second" in command:
                rows.setdefault(at, []).append((child["index"], float(command["bytes_per_second"])))
    names = {i: f"{k} {p}".rstrip() for i, (k, p) in enumerate(keys)}
    names.update({i: f"{k} {p}".rstrip() for (k, p), i in extra.items()})
    return [(at, names[at], rows[at]) for at in sorted(rows)]


def _next_position(keys: list[tuple[str, str]], key: tuple[str, str], start: int) -> int | None:
    """The first script position at or after start (going round to the top, as the
    next cycle does) whose command is key."""
    n = len(keys)
    for step in range(n):
        i = (start + step) % n if n else 0
        if keys[i] == key:
            return i
    return None
