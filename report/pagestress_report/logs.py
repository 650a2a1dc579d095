"""Parsers of the three logs of a run. Each takes the text of a log and returns data;
a malformed log raises ReportError naming the line.

Formats (as the tool writes them):
  rate log  <pid>.access_rate.out   "touch write access", then "T W A" per second
  time log  <pid>.access_time.out   "atime", then one integer per line: the mean
                                    time-stamp-counter cycles of 1024 accesses
  info log  <pid>.long_info.out     "log info access", then progress lines of all
                                    processes of the run
A run that ended abruptly may leave a last line without its newline; a cut line
that does not parse is dropped (and counted), everything else must parse.
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from . import ReportError

RATE_HEADER = "touch write access"
TIME_HEADER = "atime"
INFO_HEADER = "log info access"

CHECKERS = ("VerifyIncremental", "VerifyNULL", "VerifyFF", "VerifyCycle", "VerifyRandom", "VerifyAddress",
            "March")

_RATE_LINE = re.compile(r"[0-9]+ [0-9]+ [0-9]+")
_TIME_LINE = re.compile(r"[0-9]+")
_RATE_BODY = re.compile(r"(?:[0-9]+ [0-9]+ [0-9]+\n)*")
_TIME_BODY = re.compile(r"(?:[0-9]+\n)*")


@dataclass
class RateLog:
    """Pages touched, written and accessed (read or written) in each second."""

    touch: np.ndarray
    write: np.ndarray
    access: np.ndarray
    cut_lines: int = 0  # a last line without newline that did not parse

    @property
    def seconds(self) -> int:
        return int(self.touch.size)


@dataclass
class TimeLog:
    """Mean time-stamp-counter cycles of each 1024 page accesses."""

    cycles: np.ndarray
    cut_lines: int = 0


@dataclass
class InfoLog:
    """What the info log says about the run's processes."""

    pids: list[int] = field(default_factory=list)  # every pid named, in order of first mention
    # (pid, n, error record) and (pid, n, summary): a checker that goes on past bad
    # pages closes its records with a summary line; n counts those lines of the pid,
    # so the records of one check and its summary share (pid, n)
    records: list[tuple[int, int, dict[str, Any]]] = field(default_factory=list)
    error_summaries: list[tuple[int, int, dict[str, Any]]] = field(default_factory=list)
    failures: list[tuple[int, str]] = field(default_factory=list)  # (pid, "Error:" line text)
    return_codes: list[tuple[int, int]] = field(default_factory=list)  # (pid, code)
    # (pid, page, physical, DIMM verdict): the line after a check that names each bad
    # page's DIMM; the verdict shaped as the summary's ("labels", "evidence", "sources")
    dimms: list[tuple[int, int, str, dict[str, Any]]] = field(default_factory=list)
    # the parent's block at the run's end: what to exclude, and what --retire did
    exclusion: list[tuple[str, str]] = field(default_factory=list)
    lines: int = 0


def _split(text: str, header: str, name: str) -> tuple[list[str], bool]:
    """The lines after the header; the flag says whether the last one had no newline."""
    if not text.startswith(header + "\n") and text != header:
        first = text.split("\n", 1)[0]
        raise ReportError(f"{name}: line 1 is {first[:60]!r}, not the header {header!r}")
    body = text[len(header) + 1 :]
    cut = body != "" and not body.endswith("\n")
    lines = body.split("\n")
    if not cut:
        lines.pop()  # the empty string after the final newline
    return lines, cut


def _first_bad(lines: list[str], pattern: re.Pattern[str], cut: bool) -> int | None:
    """Index of the first line that does not match (a cut last line is not counted)."""
    last = len(lines) - 1
    for i, line in enumerate(lines):
        if not pattern.fullmatch(line) and not (cut and i == last):
            return i
    return None


def parse_rate_log(text: str, name: str = "rate log") -> RateLog:
    """Parses a rate log: the header, then three decimal counts per line."""
    if text.startswith(RATE_HEADER + "\n") and _RATE_BODY.fullmatch(text, len(RATE_HEADER) + 1):
        body = text[len(RATE_HEADER) + 1 :]
        values = np.array(body.split(), dtype=np.int64).reshape(-1, 3) if body else np.zeros((0, 3), np.int64)
        return RateLog(values[:, 0].copy(), values[:, 1].copy(), values[:, 2].copy())
    lines, cut = _split(text, RATE_HEADER, name)
    bad = _first_bad(lines, _RATE_LINE, cut)
    if bad is not None:
        raise ReportError(f"{name}: line {bad + 2} is {lines[bad][:60]!r}, not three counts 'T W A'")
    cut_lines = 0
    if cut and not _RATE_LINE.fullmatch(lines[-1]):
        lines.pop()
        cut_lines = 1
    values = np.array([line.split() for line in lines], dtype=np.int64).reshape(-1, 3)
    return RateLog(values[:, 0].copy(), values[:, 1].copy(), values[:, 2].copy(), cut_lines)


def parse_time_log(text: str, name: str = "time log") -> TimeLog:
    """Parses a time log: the header, then one decimal number of cycles per line."""
    if text.startswith(TIME_HEADER + "\n") and _TIME_BODY.fullmatch(text, len(TIME_HEADER) + 1):
        body = text[len(TIME_HEADER) + 1 :]
        return TimeLog(np.array(body.split(), dtype=np.int64))
    lines, cut = _split(text, TIME_HEADER, name)
    bad = _first_bad(lines, _TIME_LINE, cut)
    if bad is not None:
        raise ReportError(f"{name}: line {bad + 2} is {lines[bad][:60]!r}, not a number of cycles")
    cut_lines = 0
    if cut and not _TIME_LINE.fullmatch(lines[-1]):
        lines.pop()
        cut_lines = 1
    return TimeLog(np.array(lines, dtype=np.int64), cut_lines)


_PID_LINE = re.compile(r"(?:Info|Error|Warning): (\d+): ")
_RETURN_LINE = re.compile(r"(\d+): Return code: (-?\d+)")
_RECORD = re.compile(
    r"Error: (?P<pid>\d+): (?P<checker>" + "|".join(CHECKERS) + r") bad page (?P<page>\d+)"
    r"(?: element (?P<element>[1-6] [a-z]+\(r?[01]?,?w?[01]?\))| holds page (?P<holds>\d+))?"
    r" offset (?P<offset>\d+) expected (?P<expected>0x[0-9a-f]{8}) found (?P<found>0x[0-9a-f]{8})"
    r" xor (?P<xor>0x[0-9a-f]{8}) reread (?P<reread>0x[0-9a-f]{8}) (?P<state>stuck|transient|changing)"
    r" words (?P<words>\d+) bits (?P<bits>\d+) virtual (?P<virtual>0x[0-9a-f]+)"
    r" physical (?P<physical>0x[0-9a-f]+|unknown) backing (?P<backing>.+)"
)
_ERROR_SUMMARY = re.compile(
    r"Error: (?P<pid>\d+): (?P<checker>" + "|".join(CHECKERS) + r") (?P<pages>\d+) bad pages,"
    r" (?P<words>\d+) bad words, bits in error (?P<bits>(?:\d+:\d+(?:,\d+:\d+)*)?),"
    r" physical (?:(?P<low>0x[0-9a-f]+) to (?P<high>0x[0-9a-f]+)|unknown)"
)


_DIMM_LINE = re.compile(
    r"Info: (?P<pid>\d+): page (?P<page>\d+) physical (?P<physical>0x[0-9a-f]{16}) dimm (?P<dimm>.+)"
    r" evidence (?P<evidence>confirmed|correlated|ambiguous|declared|none) (?P<sources>\S+)"
)
# The block's lines, by their start: what the page calls each.
_EXCLUSION_LINES = (
    ("Info: Bad memory to exclude: ", "Pages to exclude"),
    ("Info: Kernel command line: ", "Kernel command line"),
    ("Info: GRUB_CMDLINE_LINUX (/etc/default/grub): ", "GRUB_CMDLINE_LINUX (/etc/default/grub)"),
    ("Info: BadRAM list: ", "BadRAM list"),
    ("Info: Warning: ", "Warning"),
    ("Info: Blamed on a CPU, not excluded: ", "Blamed on a CPU, not excluded"),
    ("Info: Retire: ", "Retire"),
)
_RETIRE_LINE = re.compile(r"Info: Retire (0x[0-9a-f]{16}): (.+)")


def parse_dimm_line(line: str) -> tuple[int, int, str, dict[str, Any]] | None:
    """The pid, page, physical address and DIMM verdict of a line that names a bad
    page's DIMM; None for another line."""
    m = _DIMM_LINE.fullmatch(line)
    if m is None:
        return None
    labels = [] if m["dimm"] == "unknown" else m["dimm"].split(" or ")
    sources = [] if m["sources"] == "none" else m["sources"].split(",")
    return int(m["pid"]), int(m["page"]), m["physical"], {
        "labels": labels, "evidence": m["evidence"], "sources": sources}


def parse_exclusion_line(line: str) -> tuple[str, str] | None:
    """What a line of the block at the run's end says, as (what, text); None for
    another line."""
    m = _RETIRE_LINE.fullmatch(line)
    if m:
        return f"Retire {m[1]}", m[2]
    for start, what in _EXCLUSION_LINES:
        if line.startswith(start):
            return what, line[len(start):]
    return None


def parse_record(line: str) -> tuple[int, dict[str, Any]] | None:
    """The pid and error record of one record line, shaped as the summary's error
    objects; None when the line is not a record."""
    m = _RECORD.fullmatch(line)
    if m is None:
        return None
    g = m.groupdict()
    record: dict[str, Any] = {
        "checker": g["checker"],
        "page": int(g["page"]),
        "offset": int(g["offset"]),
        "expected": g["expected"],
        "found": g["found"],
        "xor": g["xor"],
        "reread": g["reread"],
        "state": g["state"],
        "words": int(g["words"]),
        "bits": int(g["bits"]),
        "virtual": g["virtual"],
        "physical": None if g["physical"] == "unknown" else g["physical"],
        "backing": g["backing"],
    }
    if g["element"] is not None:
        record["element"] = g["element"]
    if g["holds"] is not None:
        record["holds_page"] = int(g["holds"])
    return int(g["pid"]), record


def parse_error_summary(line: str) -> tuple[int, str, dict[str, Any]] | None:
    """The pid, checker and summary object of a checker's closing line after it went on
    past bad pages; None when the line is not one."""
    m = _ERROR_SUMMARY.fullmatch(line)
    if m is None:
        return None
    bits: dict[str, int] = {}
    if m["bits"]:
        for pair in m["bits"].split(","):
            position, count = pair.split(":")
            bits[str(int(position))] = int(count)
    summary = {
        "bad_pages": int(m["pages"]),
        "bad_words": int(m["words"]),
        "bits": bits,
        "physical_low": m["low"],
        "physical_high": m["high"],
    }
    return int(m["pid"]), m["checker"], summary


def parse_info_log(text: str, name: str = "info log") -> InfoLog:
    """Collects from an info log the pids it names, error records and summaries, the
    other error lines and the return codes of processes that failed."""
    lines, cut = _split(text, INFO_HEADER, name)
    info = InfoLog(lines=len(lines))
    seen: set[int] = set()
    checks: dict[int, int] = {}  # summary lines so far, per pid

    def mention(pid: int) -> None:
        if pid not in seen:
            seen.add(pid)
            info.pids.append(pid)

    for line in lines:
        dimm = parse_dimm_line(line)
        if dimm is not None:
            info.dimms.append(dimm)
        exclusion = parse_exclusion_line(line) if dimm is None else None
        if exclusion is not None:
            info.exclusion.append(exclusion)
            continue
        m = _PID_LINE.match(line)
        if m:
            pid = int(m[1])
            mention(pid)
            if line.startswith("Error: "):
                record = parse_record(line)
                summary = parse_error_summary(line) if record is None else None
                if record is not None:
                    info.records.append((pid, checks.get(pid, 0), record[1]))
                elif summary is not None:
                    info.error_summaries.append((pid, checks.get(pid, 0), summary[2]))
                    checks[pid] = checks.get(pid, 0) + 1
                else:
                    info.failures.append((pid, line))
            continue
        m = _RETURN_LINE.fullmatch(line)
        if m:
            mention(int(m[1]))
            info.return_codes.append((int(m[1]), int(m[2])))
    return info


def bits_of_word(value: int) -> list[int]:
    """Positions (0 to 31) of the bits set in a 32-bit word."""
    return [bit for bit in range(32) if value >> bit & 1]
