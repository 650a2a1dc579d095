"""pagestress-report's command line."""

from __future__ import annotations

import argparse
import io
import sys
from pathlib import Path
from typing import TYPE_CHECKING, NoReturn

from . import ReportError, __version__

if TYPE_CHECKING:
    from matplotlib.figure import Figure

    from .model import Run

PROG = "pagestress-report"
ALWAYS = ("rate.png", "rate.svg", "access-time.png", "commands.png", "index.html")
ERRORS = "errors.png"


class _Parser(argparse.ArgumentParser):
    """argparse that refuses a bad command line with one line."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{PROG}: {message} (see {PROG} --help)\n")


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog=PROG,
        description=(
            "Plots and one HTML page from a pagestress run: rate.png and rate.svg, access-time.png, "
            "commands.png, errors.png (only when errors were recorded) and index.html, written into "
            "the output directory."
        ),
    )
    parser.add_argument(
        "input",
        type=Path,
        metavar="SUMMARY|LOGDIR",
        help="a run summary (the JSON file of pagestress --summary), or a directory of logs "
        "(<pid>.access_rate.out, <pid>.access_time.out, <pid>.long_info.out)",
    )
    parser.add_argument("-o", "--output", type=Path, required=True, metavar="DIR",
                        help="output directory (made when missing; its parent must exist)")
    parser.add_argument("--pid", type=int, metavar="PID",
                        help="with a log directory holding several runs: the run whose info log is <PID>.long_info.out")
    parser.add_argument("--log-dir", type=Path, metavar="DIR",
                        help="with a summary: look for its logs in DIR first (logs copied from another machine)")
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    return parser


def render(run: Run) -> dict[str, bytes]:
    """The report's files, by name."""
    import matplotlib.pyplot as plt

    from .page import render_index
    from .plots import access_time_figure, commands_figure, errors_figure, rate_figure

    files: dict[str, bytes] = {}

    def save(fig: Figure, name: str, fmt: str) -> None:
        buf = io.BytesIO()
        metadata = {"Date": None} if fmt == "svg" else {"Software": None}
        fig.savefig(buf, format=fmt, dpi=100, metadata=metadata)
        files[name] = buf.getvalue()

    fig, _ = rate_figure(run)
    save(fig, "rate.png", "png")
    save(fig, "rate.svg", "svg")
    plt.close(fig)
    fig, _ = access_time_figure(run)
    save(fig, "access-time.png", "png")
    plt.close(fig)
    fig, _ = commands_figure(run)
    save(fig, "commands.png", "png")
    plt.close(fig)
    images = [
        ("rate.png", "Pages touched, written and accessed per second, per process", "rate.svg"),
        ("access-time.png", "Access time per 1024 page accesses, and its distribution", None),
        ("commands.png", "Throughput of each writer and checker command per child", None),
    ]
    errors = errors_figure(run)
    if errors is not None:
        save(errors[0], ERRORS, "png")
        plt.close(errors[0])
        images.append((ERRORS, "Bad pages by address, and the bit positions in error", None))
    files["index.html"] = render_index(run, images).encode("utf-8")
    return files


def main(argv: list[str] | None = None) -> int:
    args_list = sys.argv[1:] if argv is None else argv
    # The fleet collector has a command line of its own.
    if any(a == "--fleet" or a.startswith("--fleet=") for a in args_list):
        from . import fleet

        return fleet.main(args_list)
    args = build_parser().parse_args(args_list)
    try:
        from .inputs import load_run
        from .output import OutputDir

        run = load_run(args.input, pid=args.pid, log_dir=args.log_dir)
        files = render(run)
        with OutputDir(args.output) as out:
            for name, data in files.items():
                out.write(name, data)
            if ERRORS not in files:
                out.remove(ERRORS)
    except ReportError as e:
        print(f"{PROG}: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except Exception as e:  # a fault of this program: still one line, never a traceback
        print(f"{PROG}: internal error: {type(e).__name__}: {e}", file=sys.stderr)
        return 3
    print(args.output / "index.html")
    return 0
