"""The report's figures. Each function takes the run and returns the matplotlib
figure and the data it drew (what a test compares with the logs)."""

from __future__ import annotations

from typing import Any

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.figure import Figure  # noqa: E402
from matplotlib.ticker import FuncFormatter, MaxNLocator  # noqa: E402

from .logs import bits_of_word  # noqa: E402
from .model import Process, Run, command_rows, percentiles  # noqa: E402

# Series longer than these are drawn as the means of equal runs of points: a burn-in
# of hours leaves millions of samples, more than a figure can show.
MAX_RATE_POINTS = 4000
MAX_TIME_POINTS = 20000

matplotlib.rcParams.update(
    {
        # Every point of a series goes into the SVG, so that it can be read back.
        "path.simplify": False,
        "svg.hashsalt": "pagestress-report",
        "svg.fonttype": "none",
        "font.size": 9,
        "axes.grid": True,
        "grid.alpha": 0.3,
    }
)

_RATE_KINDS = (
    ("touch", "pages touched (read) per second"),
    ("write", "pages written per second"),
    ("access", "pages accessed (read or written) per second"),
)


def decimate(y: np.ndarray, max_points: int) -> tuple[np.ndarray, np.ndarray, int]:
    """Positions (1-based, of the middle of each run) and values of a series of at most
    max_points points: y itself, or the means of runs of k points (the last run may be
    shorter). Returns x, y and k."""
    n = int(y.size)
    if n <= max_points:
        return np.arange(1, n + 1, dtype=np.float64), y.astype(np.float64), 1
    k = -(-n // max_points)
    starts = np.arange(0, n, k)
    sums = np.add.reduceat(y.astype(np.float64), starts)
    lengths = np.diff(np.append(starts, n))
    return starts + (lengths + 1) / 2.0, sums / lengths, k


def message_figure(title: str, text: str) -> Figure:
    """A figure that says why there is nothing to draw."""
    fig = plt.figure(figsize=(8, 2.5))
    fig.text(0.5, 0.62, title, ha="center", va="center", fontsize=12, weight="bold")
    fig.text(0.5, 0.38, text, ha="center", va="center", wrap=True)
    return fig


def _colours(processes: list[Process]) -> dict[int, Any]:
    cmap = plt.get_cmap("tab10")
    return {p.pid: cmap(i % 10) for i, p in enumerate(processes)}


def rate_figure(run: Run) -> tuple[Figure, dict[str, Any]]:
    """Touch, write and access counts per second, one line per process."""
    procs = [p for p in run.processes if p.rate is not None]
    drawn: dict[str, Any] = {kind: {} for kind, _ in _RATE_KINDS}
    drawn["step"] = {}
    if not procs:
        return message_figure("Access rate", "No access-rate log: the run did not use -r."), drawn
    colours = _colours(run.processes)
    fig, axes = plt.subplots(3, 1, sharex=True, figsize=(10, 8), constrained_layout=True)
    longest = 0
    for ax, (kind, ylabel) in zip(axes, _RATE_KINDS):
        for p in procs:
            assert p.rate is not None
            x, y, k = decimate(getattr(p.rate, kind), MAX_RATE_POINTS)
            longest = max(longest, p.rate.seconds)
            drawn[kind][p.label] = (x, y)
            drawn["step"][p.label] = k
            style = "--" if p.role == "parent" else "-"
            (line,) = ax.plot(x, y, style, color=colours[p.pid], label=p.label, linewidth=1.2)
            line.set_gid(f"rate-{kind}-{p.pid}")
        ax.set_ylabel(ylabel.replace(" per ", "\nper "))
        ax.set_ylim(bottom=0)
    steps = set(drawn["step"].values())
    xlabel = "seconds since the process opened its log"
    if steps != {1}:
        xlabel += f" (long series: each point is the mean of up to {max(steps)} seconds)"
    axes[-1].set_xlabel(xlabel)
    axes[-1].xaxis.set_major_locator(MaxNLocator(integer=True))
    axes[0].set_title("Access rate per process (-r)", loc="left")
    # above the plot, so that no line hides under it
    axes[0].legend(loc="lower right", bbox_to_anchor=(1.0, 1.0), fontsize=8, ncol=min(4, len(procs)),
                   frameon=False)
    if longest:
        axes[-1].set_xlim(0, longest + 1)
    return fig, drawn


def _time_series(run: Run) -> tuple[list[tuple[Process, np.ndarray]], str]:
    """Processes with time samples, their values and the unit: nanoseconds when every
    one of them has a TSC frequency, else cycles for all."""
    procs = [p for p in run.processes if p.time is not None and p.time.cycles.size]
    unit = "ns" if procs and all(p.tsc_hz for p in procs) else "cycles"
    series = []
    for p in procs:
        assert p.time is not None
        cycles = p.time.cycles.astype(np.float64)
        series.append((p, cycles * (1e9 / p.tsc_hz) if unit == "ns" and p.tsc_hz else cycles))
    return series, unit


def access_time_figure(run: Run) -> tuple[Figure, dict[str, Any]]:
    """Access time per 1024 accesses over the run and its histogram, p50 and p99 marked."""
    series, unit = _time_series(run)
    drawn: dict[str, Any] = {"unit": unit, "series": {}, "step": {}, "percentiles": {}, "histogram": {}}
    if not series:
        text = "No access-time samples: the run did not use -t, or no child touched pages."
        return message_figure("Access time", text), drawn
    colours = _colours(run.processes)
    if unit == "ns":
        ylabel = "mean time per page access (ns)"
    else:
        ylabel = "mean time per page access (TSC cycles; no TSC frequency known)"
    fig, (ax_series, ax_hist) = plt.subplots(
        1, 2, figsize=(12, 5), gridspec_kw={"width_ratios": [3, 2]}, constrained_layout=True
    )
    low = min(float(np.min(y[y > 0])) if np.any(y > 0) else 1.0 for _, y in series)
    high = max(float(np.max(y)) for _, y in series)
    high = max(high, low * 1.01)
    edges = np.geomspace(low, high, 60)
    for p, y in series:
        x, yd, k = decimate(y, MAX_TIME_POINTS)
        drawn["series"][p.label] = (x, yd)
        drawn["step"][p.label] = k
        (line,) = ax_series.plot(x, yd, color=colours[p.pid], label=p.label, linewidth=0.8)
        line.set_gid(f"time-{p.pid}")
        p50, p99 = percentiles(y, [50, 99])
        drawn["percentiles"][p.label] = (p50, p99)
        counts, _, _ = ax_hist.hist(
            np.clip(y, low, high), bins=edges, histtype="step", color=colours[p.pid], label=p.label
        )
        drawn["histogram"][p.label] = (counts, edges)
        ax_hist.axvline(p50, color=colours[p.pid], linestyle="--", linewidth=1, label=f"p50 {p50:.4g} {unit}")
        ax_hist.axvline(p99, color=colours[p.pid], linestyle=":", linewidth=1.4, label=f"p99 {p99:.4g} {unit}")
    ax_series.set_yscale("log")
    ax_series.set_ylabel(ylabel)
    xlabel = "sample (each the mean of 1024 page accesses)"
    if set(drawn["step"].values()) != {1}:
        xlabel += f"; each point the mean of up to {max(drawn['step'].values())} samples"
    ax_series.set_xlabel(xlabel)
    ax_series.set_title("Access time per 1024 accesses (-t)")
    ax_series.legend(loc="upper right", fontsize=8)
    ax_hist.set_xscale("log")
    ax_hist.set_xlabel(ylabel)
    ax_hist.set_ylabel("samples")
    ax_hist.set_yscale("log")
    ax_hist.set_title("Distribution, p50 (dashed) and p99 (dotted)")
    ax_hist.legend(loc="upper right", fontsize=7)
    return fig, drawn


def commands_figure(run: Run) -> tuple[Figure, dict[str, Any]]:
    """Throughput of every writer and checker command per child, in script order; a
    command run several times shows its mean with the range as an error bar."""
    rows = command_rows(run)
    drawn: dict[str, Any] = {"rows": []}
    if not rows:
        if run.summary is None:
            text = "Command timings come from the run summary (--summary); this report was made from logs only."
        else:
            text = "The run has no writer or checker command with a throughput."
        return message_figure("Command throughput", text), drawn
    children = sorted({index for _, _, values in rows for index, _ in values})
    width = 0.8 / max(1, len(children))
    cmap = plt.get_cmap("tab10")
    fig, ax = plt.subplots(figsize=(max(6, 1.2 * len(rows) + 3), 5), constrained_layout=True)
    for j, child in enumerate(children):
        xs, means, lows, highs = [], [], [], []
        for i, (_, _, values) in enumerate(rows):
            gbps = [v / 1e9 for index, v in values if index == child]
            if not gbps:
                continue
            xs.append(i + (j - (len(children) - 1) / 2) * width)
            mean = float(np.mean(gbps))
            means.append(mean)
            lows.append(mean - min(gbps))
            highs.append(max(gbps) - mean)
        bars = ax.bar(xs, means, width=width, color=cmap(j % 10), label=f"child {child}")
        for bar in bars:
            bar.set_gid(f"commands-child-{child}")
        if any(lows) or any(highs):
            ax.errorbar(xs, means, yerr=[lows, highs], fmt="none", ecolor="black", capsize=3, linewidth=0.8)
    for _, name, values in rows:
        per_child = {c: [v / 1e9 for index, v in values if index == c] for c in children}
        drawn["rows"].append((name, {c: v for c, v in per_child.items() if v}))
    ax.set_xticks(range(len(rows)))
    ax.set_xticklabels([f"{at + 1}. {name}" for at, name, _ in rows], rotation=30, ha="right")
    ax.set_ylabel("throughput (GB/s, 10^9 bytes per second)")
    ax.set_xlabel("writer and checker commands in script order (number: place in the script)")
    ax.set_title("Command throughput per child")
    ax.legend(fontsize=8)
    return fig, drawn


def error_bits(run: Run) -> np.ndarray:
    """Bits in error by position 0 to 31: from a check's closing summary when it has
    one (it counts every bad word), else from the first bad word of each record."""
    counts = np.zeros(32, dtype=np.int64)
    for summary in run.error_summaries.values():
        for bit, n in summary["bits"].items():
            counts[int(bit)] += n
    for entry in run.errors:
        if entry.group not in run.error_summaries:
            for bit in bits_of_word(int(entry.record["xor"], 16)):
                counts[bit] += 1
    return counts


def errors_figure(run: Run) -> tuple[Figure, dict[str, Any]] | None:
    """Bad pages by physical address (by page index when no address is known) and a
    histogram of the bit positions in error; None when the run recorded no error."""
    if not run.errors and not run.uncorrectable:
        return None
    known = [e for e in run.errors if e.record["physical"] is not None]
    unc_known = [u for u in run.uncorrectable if u.record["physical"] is not None]
    by_physical = bool(known) or (not run.errors and len(unc_known) == len(run.uncorrectable))
    entries = known if by_physical else run.errors
    drawn: dict[str, Any] = {"x": "physical" if by_physical else "page", "points": [], "bits": error_bits(run)}
    fig, (ax_pages, ax_bits) = plt.subplots(1, 2, figsize=(12, 4.5), constrained_layout=True)
    cmap = plt.get_cmap("tab10")
    groups: dict[str, list[tuple[int, int]]] = {}
    for e in entries:
        x = int(e.record["physical"], 16) if by_physical else int(e.record["page"])
        label = f"child {e.child} ({e.pid})" if e.child is not None else f"process {e.pid}"
        groups.setdefault(label, []).append((x, int(e.record["bits"])))
        drawn["points"].append((x, int(e.record["bits"]), e.pid))
    for i, (label, points) in enumerate(groups.items()):
        ax_pages.scatter([p[0] for p in points], [p[1] for p in points], color=cmap(i % 10), label=label, s=18)
    # Pages set aside after an uncorrectable error: a black cross on the axis (no bit was
    # read from them).
    unc = [u for u in run.uncorrectable if not by_physical or u.record["physical"] is not None]
    drawn["uncorrectable"] = [
        (int(u.record["physical"], 16) if by_physical else int(u.record["page"]), u.pid) for u in unc
    ]
    if unc:
        ax_pages.scatter([x for x, _ in drawn["uncorrectable"]], [0] * len(unc), color="black", marker="X",
                         s=60, label="uncorrectable (set aside)", zorder=3)
    if by_physical:
        ax_pages.xaxis.set_major_formatter(FuncFormatter(lambda v, _: f"0x{int(v):x}"))
        ax_pages.set_xlabel("physical address of the first bad word (or of the fault)")
        for label in ax_pages.get_xticklabels():
            label.set_rotation(30)
            label.set_horizontalalignment("right")
    else:
        ax_pages.set_xlabel("page index (no physical address known)")
    ax_pages.set_ylabel("bits in error in the page")
    ax_pages.yaxis.set_major_locator(MaxNLocator(integer=True))
    ax_pages.set_ylim(bottom=0)
    title = "Bad pages"
    unknown = len(run.errors) - len(known) + len(run.uncorrectable) - len(unc)
    if by_physical and unknown > 0:
        title += f" ({unknown} without a known address not shown)"
    ax_pages.set_title(title)
    ax_pages.legend(fontsize=8)
    ax_bits.bar(range(32), drawn["bits"], color="firebrick")
    ax_bits.set_xticks(range(0, 32, 2))
    ax_bits.set_xlabel("bit position in the 32-bit word")
    ax_bits.set_ylabel("bits in error")
    ax_bits.yaxis.set_major_locator(MaxNLocator(integer=True))
    ax_bits.set_title("Bit positions in error")
    return fig, drawn
