"""Reading a run: the summary (validated against its JSON Schema) and the logs it
names, or a directory of logs. Every problem becomes a ReportError of one line."""

from __future__ import annotations

import json
import os
from pathlib import Path
from typing import Any

from . import ReportError
from .model import Run, choose_run, logs_in_directory, run_from_logs, run_from_summary, summary_log_names

SCHEMA_NAME = "summary.schema.json"


def schema_path() -> Path:
    """The summary's schema: installed beside the package, or in the source tree's docs/."""
    here = Path(__file__).resolve().parent
    for candidate in (here / SCHEMA_NAME, here.parent.parent / "docs" / SCHEMA_NAME):
        if candidate.is_file():
            return candidate
    raise ReportError(f"cannot find {SCHEMA_NAME} (installed beside the pagestress_report package)")


def read_text(path: Path, what: str) -> str:
    """The text of a file, or ReportError."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except IsADirectoryError:
        raise ReportError(f"{path}: is a directory, not a {what}") from None
    except OSError as e:
        raise ReportError(f"{path}: cannot read the {what}: {e.strerror or e}") from None
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        raise ReportError(f"{path}: not a {what}: not UTF-8 text") from None


def validate_summary(document: Any, schema: dict[str, Any]) -> None:
    """Raises ReportError with the first place where document breaks the schema."""
    import jsonschema

    validator = jsonschema.Draft202012Validator(schema)
    error = jsonschema.exceptions.best_match(validator.iter_errors(document))
    if error is not None:
        where = "/".join(str(p) for p in error.absolute_path) or "top level"
        message = error.message if len(error.message) <= 160 else error.message[:157] + "..."
        raise ReportError(f"not a pagestress run summary: at {where}: {message}")


def load_summary(path: Path) -> dict[str, Any]:
    """The summary at path, parsed and validated."""
    text = read_text(path, "run summary")
    try:
        document = json.loads(text)
    except json.JSONDecodeError as e:
        raise ReportError(f"{path}: not JSON: {e.msg} at line {e.lineno} column {e.colno}") from None
    schema = json.loads(read_text(schema_path(), "JSON Schema"))
    try:
        validate_summary(document, schema)
    except ReportError as e:
        raise ReportError(f"{path}: {e}") from None
    return document


def locate_log(name: str, summary_dir: Path, log_dir: Path | None) -> Path:
    """Where a log the summary names is: in log_dir when given, as named (relative to
    the summary's directory), or beside the summary (logs copied with it)."""
    named = Path(name)
    candidates = []
    if log_dir is not None:
        candidates.append(log_dir / named.name)
    candidates.append(named if named.is_absolute() else summary_dir / named)
    candidates.append(summary_dir / named.name)
    for candidate in candidates:
        if candidate.is_file():
            return candidate
    raise ReportError(f"the log {name} that the summary names is missing")


def load_run(source: Path, pid: int | None = None, log_dir: Path | None = None) -> Run:
    """The run at source: a summary file or a directory of logs."""
    if not source.exists():
        raise ReportError(f"{source}: no such file or directory")
    if source.is_dir():
        if log_dir is not None:
            raise ReportError("--log-dir goes with a summary; a log directory is the input itself")
        try:
            names = os.listdir(source)
        except OSError as e:
            raise ReportError(f"{source}: cannot list the directory: {e.strerror or e}") from None
        logs = logs_in_directory(names)
        parent = choose_run(logs, pid)
        return run_from_logs(str(source), logs, parent, lambda name: read_text(source / name, "log"))
    if pid is not None:
        raise ReportError("--pid chooses a run in a log directory; a summary names its own run")
    summary = load_summary(source)
    summary_dir = source.resolve().parent
    texts = {name: read_text(locate_log(name, summary_dir, log_dir), "log") for name in summary_log_names(summary)}
    return run_from_summary(str(source), summary, texts)
