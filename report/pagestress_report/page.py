"""index.html: one self-contained page (inline style, no script, no network) with the
images beside it."""

from __future__ import annotations

import shlex
from datetime import datetime
from html import escape
from typing import Any, Iterable

import numpy as np

from . import __version__
from .model import Run, percentiles

MAX_RECORD_ROWS = 2000  # error records shown in the table; the rest are counted

_STYLE = """
body { font-family: sans-serif; margin: 1.5em auto; max-width: 75em; color: #222; padding: 0 1em; }
h1 { font-size: 1.5em; } h2 { font-size: 1.2em; margin-top: 1.6em; border-bottom: 1px solid #ccc; }
h3 { font-size: 1em; }
table { border-collapse: collapse; margin: 0.5em 0; font-size: 0.9em; }
th, td { border: 1px solid #ccc; padding: 0.2em 0.5em; text-align: left; vertical-align: top; }
td.n { text-align: right; font-variant-numeric: tabular-nums; }
code, pre { font-family: monospace; }
pre { background: #f6f6f6; padding: 0.5em; overflow-x: auto; }
.verdict { display: inline-block; padding: 0.3em 0.8em; border-radius: 0.3em; font-weight: bold; color: #fff; }
.pass { background: #2e7d32; } .fail { background: #c62828; } .error { background: #ef6c00; }
.interrupted { background: #6a1b9a; } .unknown { background: #616161; }
figure { margin: 1em 0; } figure img { max-width: 100%; border: 1px solid #ddd; }
.note { color: #555; }
"""


def _e(value: Any) -> str:
    return escape(str(value), quote=True)


def _table(header: Iterable[str], rows: Iterable[Iterable[Any]], numeric: Iterable[int] = ()) -> str:
    numeric = set(numeric)
    out = ["<table><thead><tr>", "".join(f"<th>{_e(h)}</th>" for h in header), "</tr></thead><tbody>"]
    for row in rows:
        cells = []
        for i, cell in enumerate(row):
            cls = ' class="n"' if i in numeric else ""
            cells.append(f"<td{cls}>{_e('' if cell is None else cell)}</td>")
        out.append("<tr>" + "".join(cells) + "</tr>")
    out.append("</tbody></table>")
    return "".join(out)


def _facts(rows: list[tuple[str, Any]]) -> str:
    body = "".join(f"<tr><th>{_e(k)}</th><td>{_e(v)}</td></tr>" for k, v in rows if v is not None)
    return f"<table><tbody>{body}</tbody></table>"


def _bytes(n: int) -> str:
    for unit, size in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if n >= size:
            return f"{n / size:.1f} {unit} ({n} bytes)"
    return f"{n} bytes"


def _duration(summary: dict[str, Any]) -> str | None:
    try:
        start = datetime.fromisoformat(summary["started"].replace("Z", "+00:00"))
        end = datetime.fromisoformat(summary["ended"].replace("Z", "+00:00"))
    except ValueError:
        return None
    return f"{(end - start).total_seconds():.1f} s"


def _backing(backing: dict[str, Any]) -> str:
    if backing["type"] == "hugetlbfs":
        return f"hugetlbfs at {backing['mount_point']}, large pages of {_bytes(backing['large_page_size'])}"
    if backing["type"] == "file":
        return f"file in {backing['directory']}"
    return "anonymous memory"


def _run_facts(run: Run) -> str:
    s = run.summary
    if s is None:
        return _facts(
            [
                ("Log directory", run.source),
                ("Info log", run.info_name or "none (-x was off, or logs of several runs)"),
                ("Processes", len(run.processes)),
            ]
        )
    host = s["host"]
    rows: list[tuple[str, Any]] = [
        ("Tool", f"{s['tool']['name']} {s['tool']['version']}"),
        ("Host", host["hostname"]),
        ("Kernel", host["kernel_release"]),
        ("CPU", f"{host['cpu_model']} ({host['online_cpus']} online)"),
        ("Memory", _bytes(host["memory_total"])),
        ("Started (UTC)", s["started"]),
        ("Ended (UTC)", s["ended"]),
        ("Wall time", _duration(s)),
        ("Command line", shlex.join(s["command_line"])),
        ("Run time asked", f"{s['run_time']} s" if s["run_time"] > 0 else "one pass"),
        ("Page size at start", _bytes(s["page_size"])),
        ("Backing", _backing(s["backing"])),
        ("Parent pid", s["pid"]),
        ("Seed", s["seed"]),
        ("Logs", s["logs"]["directory"]),
        ("Exit status", s["exit_status"]),
        ("Signal", s.get("signal")),
        ("Summary", run.source),
    ]
    return _facts(rows)


def _script(run: Run) -> str:
    if run.summary is None:
        return '<p class="note">The script is recorded in the run summary only.</p>'
    script = run.summary["script"]
    lines = "\n".join(f"{c['keyword']} {c['parameter']}".rstrip() for c in script["commands"])
    sha = script["sha256"] or "not readable"
    return (
        _facts([("Path", script["path"]), ("SHA-256", sha), ("Commands", len(script["commands"]))])
        + f"<pre>{_e(lines)}</pre>"
    )


def _gbps(command: dict[str, Any]) -> str | None:
    if "bytes_per_second" not in command:
        return None
    return f"{command['bytes_per_second'] / 1e9:.3f}"


def _children_from_summary(run: Run) -> str:
    assert run.summary is not None
    out = []
    for child in run.summary["children"]:
        ended = f"exit {child['exit_status']}" if "exit_status" in child else f"signal {child['signal']}"
        head = (
            f"Child {child['index']} (pid {child['pid']}, cycle {child['cycle']}): "
            f"<span class=\"verdict {_e(child['verdict'])}\">{_e(child['verdict'])}</span> {_e(ended)}"
        )
        facts = [("Seed", child["seed"]), ("Backing file", child.get("backing_file"))]
        if not child["reported"]:
            facts.append(("Note", "died without handing in its part: only what the parent saw"))
        rows = [
            (
                i + 1,
                f"{c['keyword']} {c['parameter']}".rstrip(),
                f"{c['started']:.3f}",
                f"{c['seconds']:.3f}",
                c.get("pages"),
                c.get("bytes"),
                _gbps(c),
                c.get("iterations"),
                c["result"],
                c.get("verdict"),
                len(c.get("errors", [])) or None,
            )
            for i, c in enumerate(child["commands"])
        ]
        table = _table(
            ["#", "command", "started (s)", "seconds", "pages", "bytes", "GB/s", "iterations", "result", "verdict",
             "errors"],
            rows,
            numeric=(0, 2, 3, 4, 5, 6, 7, 8, 10),
        )
        out.append(f"<h3>{head}</h3>{_facts(facts)}{table}")
    if not out:
        return '<p class="note">The run forked no child.</p>'
    return "".join(out)


def _process_rows(run: Run) -> str:
    """What the logs of each process hold: rate totals and peaks, time percentiles."""
    rows = []
    unit = "ns" if all(p.tsc_hz for p in run.processes if p.time is not None) else "cycles"
    for p in run.processes:
        rate = p.rate
        totals: list[Any] = [None] * 6
        if rate is not None and rate.seconds:
            totals = [rate.seconds, int(rate.touch.sum()), int(rate.write.sum()), int(rate.access.sum()),
                      int(rate.touch.max()), int(rate.access.max())]
        elif rate is not None:
            totals[0] = 0
        samples: list[Any] = [None] * 3
        if p.time is not None:
            values = p.time.cycles.astype(np.float64)
            if unit == "ns" and p.tsc_hz:
                values = values * (1e9 / p.tsc_hz)
            samples = [values.size, None, None]
            if values.size:
                p50, p99 = percentiles(values, [50, 99])
                samples = [values.size, f"{p50:.4g}", f"{p99:.4g}"]
        codes = [str(code) for pid, code in (run.info.return_codes if run.info else []) if pid == p.pid]
        rows.append([p.label] + totals + samples + [", ".join(codes) or None])
    header = ["process", "rate seconds", "touched", "written", "accessed", "peak touch/s", "peak access/s",
              "time samples", f"p50 ({unit})", f"p99 ({unit})", "return code (info log)"]
    return _table(header, rows, numeric=range(1, 10))


def _errors(run: Run) -> str:
    if not run.errors and not run.uncorrectable and not (run.info and run.info.failures):
        return "<p>No error was recorded.</p>"
    out = []
    if run.uncorrectable:
        rows = [
            [u.child, u.pid, u.record["command"], u.record["page"], u.record["offset"], u.record["virtual"],
             u.record["physical"] or "unknown", run.dimm_of(u.pid, u.record), u.record["backing"],
             u.record["code"], u.record["lsb"]]
            for u in run.uncorrectable[:MAX_RECORD_ROWS]
        ]
        out.append("<h3>Uncorrectable pages (set aside)</h3>")
        out.append(_table(["child", "pid", "command", "page", "offset", "virtual", "physical", "DIMM", "backing",
                           "code", "lsb"], rows, numeric=(0, 1, 3, 4, 10)))
    if run.errors:
        shown = run.errors[:MAX_RECORD_ROWS]
        rows = []
        for e in shown:
            r = e.record
            rows.append([
                e.child, e.pid, e.command, r["checker"], r["page"], r["offset"], r["expected"], r["found"],
                r["xor"], r["reread"], r["state"], r["words"], r["bits"], r["virtual"],
                r["physical"] or "unknown", run.dimm_of(e.pid, r), r["backing"],
            ])
        out.append(
            _table(
                ["child", "pid", "command", "checker", "page", "offset", "expected", "found", "xor", "reread",
                 "state", "words", "bits", "virtual", "physical", "DIMM", "backing"],
                rows,
                numeric=(0, 1, 4, 5, 11, 12),
            )
        )
        if len(run.errors) > len(shown):
            out.append(f'<p class="note">{len(run.errors) - len(shown)} more records are not shown.</p>')
    if run.error_summaries:
        rows = [
            [pid, s["bad_pages"], s["bad_words"],
             ", ".join(f"{b}:{n}" for b, n in sorted(s["bits"].items(), key=lambda kv: int(kv[0]))),
             s["physical_low"] or "unknown", s["physical_high"] or "unknown"]
            for (pid, _), s in run.error_summaries.items()
        ]
        out.append("<h3>Checks that went on past bad pages</h3>")
        out.append(_table(["pid", "bad pages", "bad words", "bits in error", "physical low", "physical high"],
                          rows, numeric=(0, 1, 2)))
    if run.info and run.info.failures:
        lines = "\n".join(line for _, line in run.info.failures[:MAX_RECORD_ROWS])
        out.append(f"<h3>Error lines of the info log</h3><pre>{_e(lines)}</pre>")
    return "".join(out)


def _interruption(run: Run) -> str:
    """Said beside a verdict that is not "interrupted" itself (bad memory found stays the
    verdict of a run a stop signal then ended): ", interrupted by SIGTERM"; else ""."""
    s = run.summary
    if s is None or s.get("interrupted") is not True or s.get("verdict") == "interrupted":
        return ""
    return f", interrupted by {s.get('signal', 'a stop signal')}"


def _exclusion(run: Run) -> str:
    """What to exclude of the bad memory now and at the next boot, as the run's end gave
    it: each line ready to paste."""
    body = "".join(f"<tr><th>{_e(what)}</th><td><code>{_e(text)}</code></td></tr>" for what, text in run.exclusion)
    return f"<table><tbody>{body}</tbody></table>"


def render_index(run: Run, images: list[tuple[str, str, str | None]]) -> str:
    """The page. images: (file name, caption, name of another format or None), in
    the order shown; every name is a file beside index.html."""
    verdict = run.verdict
    title = f"pagestress run: {verdict}"
    if run.summary is not None:
        title += f" on {run.summary['host']['hostname']}, {run.summary['started']}"
    figures = []
    for name, caption, other in images:
        link = f' (<a href="{_e(other)}">{_e(other.rsplit(".", 1)[-1].upper())}</a>)' if other else ""
        figures.append(
            f'<figure><img src="{_e(name)}" alt="{_e(caption)}">'
            f"<figcaption>{_e(caption)}{link}</figcaption></figure>"
        )
    notes = "".join(f"<li>{_e(n)}</li>" for n in run.notes)
    children = _children_from_summary(run) if run.summary is not None else ""
    parts = [
        "<!DOCTYPE html>",
        '<html lang="en"><head><meta charset="utf-8">',
        '<meta name="viewport" content="width=device-width, initial-scale=1">',
        f"<title>{_e(title)}</title><style>{_STYLE}</style></head><body>",
        f"<h1>{_e(title)}</h1>",
        f'<p>Verdict: <span class="verdict {_e(verdict)}">{_e(verdict)}</span>{_e(_interruption(run))}</p>',
        f'<ul class="note">{notes}</ul>' if notes else "",
        "<h2>Run</h2>",
        _run_facts(run),
        "<h2>Script</h2>",
        _script(run),
        "<h2>Children</h2>" if children else "",
        children,
        "<h2>Logs per process</h2>",
        _process_rows(run),
        "<h2>Errors</h2>",
        _errors(run),
        "<h2>What to exclude</h2>" if run.exclusion else "",
        _exclusion(run) if run.exclusion else "",
        "<h2>Plots</h2>",
        "".join(figures),
        f'<p class="note">Made by pagestress-report {_e(__version__)}.</p>',
        "</body></html>",
    ]
    return "\n".join(p for p in parts if p) + "\n"
