"""The DIMM of each bad page and what to exclude, on the page: from a real run's summary
(fixtures/summary-dimm, made by fixtures/make-fixtures.sh: three bad pages, a --dimm-map,
--retire against a fake soft_offline_page) and from the same run's info log, which give
the same; the lines that say them; a summary with the rarer parts (pages blamed on a CPU,
warnings, refused and unavailable retirement)."""

from __future__ import annotations

import json
import re
from html import escape
from pathlib import Path
from typing import Any

import pytest

from conftest import copy_fixture, read_summary, run_report
from pagestress_report.inputs import load_run
from pagestress_report.logs import parse_dimm_line, parse_exclusion_line
from pagestress_report.model import exclusion_from_summary


def _dimm_cells(page: str) -> list[str]:
    """The DIMM column of the page's table of error records, top to bottom."""
    for table in re.findall(r"<table>.*?</table>", page):
        header = re.findall(r"<th>([^<]*)</th>", table[: table.index("</thead>")] if "</thead>" in table else "")
        if "checker" in header and "DIMM" in header:
            rows = re.findall(r"<tr>(.*?)</tr>", table[table.index("<tbody>") :])
            return [re.findall(r"<td[^>]*>(.*?)</td>", row)[header.index("DIMM")] for row in rows]
    raise AssertionError("no table of error records with a DIMM column")


def test_dimm_column_and_exclusion_of_a_summary(tmp_path: Path) -> None:
    run_dir = copy_fixture("summary-dimm", tmp_path)
    summary = read_summary(run_dir / "run.json")
    bad = summary["bad_memory"]
    out = tmp_path / "out"
    res = run_report("-o", out, run_dir / "run.json")
    assert res.returncode == 0, res.stderr
    page = (out / "index.html").read_text()

    records = [r for c in summary["children"] for cmd in c["commands"] for r in cmd.get("errors", [])]
    assert len(records) == 3 and len(bad["pages"]) == 3
    want = []
    for record in records:
        (entry,) = [p for p in bad["pages"] if (p["page"], p["physical"]) == (record["page"], record["physical"])]
        dimm = entry["dimm"]
        want.append(f"{' or '.join(dimm['labels'])} ({dimm['evidence']}: {', '.join(dimm['sources'])})")
    assert want == ["CPU0_DIMM_B1 (declared: dimm-map)"] * 3 or want == ["CPU0_DIMM_A1 (declared: dimm-map)"] * 3
    assert _dimm_cells(page) == want

    ex = bad["exclusion"]
    assert "<h2>What to exclude</h2>" in page
    for text in (ex["kernel_command_line"], ex["grub"], ex["badram"]):
        assert f"<code>{escape(text)}</code>" in page
    for r in bad["retire"]["pages"]:
        assert f"<th>Retire {r['address']}</th><td><code>done</code></td>" in page


def test_the_info_log_gives_what_the_summary_gives(tmp_path: Path) -> None:
    """The run read from its logs alone names the same DIMMs and the same exclusions as
    read from its summary: the page words the summary as the tool's block words it."""
    run_dir = copy_fixture("summary-dimm", tmp_path)
    from_summary = load_run(run_dir / "run.json")
    from_logs = load_run(run_dir)
    assert from_logs.summary is None
    assert from_logs.dimms == from_summary.dimms and len(from_logs.dimms) == 3
    assert from_logs.exclusion == from_summary.exclusion
    assert [what for what, _ in from_logs.exclusion] == [
        "Pages to exclude", "Kernel command line", "GRUB_CMDLINE_LINUX (/etc/default/grub)", "BadRAM list",
    ] + [f"Retire {r['address']}" for r in read_summary(run_dir / "run.json")["bad_memory"]["retire"]["pages"]]


@pytest.mark.parametrize(
    "line,want",
    [
        ("Info: 812: page 3 physical 0x000000061bb31064 dimm CPU_SrcID#0_Ha#0_Chan#0_DIMM#0 evidence confirmed "
         "edac-log,rasdaemon",
         (812, 3, "0x000000061bb31064",
          {"labels": ["CPU_SrcID#0_Ha#0_Chan#0_DIMM#0"], "evidence": "confirmed", "sources": ["edac-log", "rasdaemon"]})),
        ("Info: 9: page 0 physical 0x0000000000001000 dimm DIMM_A1 or CPU 2 DIMM 14 evidence ambiguous edac-counters",
         (9, 0, "0x0000000000001000",
          {"labels": ["DIMM_A1", "CPU 2 DIMM 14"], "evidence": "ambiguous", "sources": ["edac-counters"]})),
        ("Info: 9: page 7 physical 0x0000000000001000 dimm unknown evidence none none",
         (9, 7, "0x0000000000001000", {"labels": [], "evidence": "none", "sources": []})),
        ("Info: 9: page 7 physical 0x1000 dimm unknown evidence none none", None),  # 16 digits
        ("Info: 9: page 7 physical 0x0000000000001000 dimm unknown evidence sure none", None),
        ("Info: 9: MemSize increase 0 to 16384 bytes (16 KB). Now 4 pages.", None),
    ],
)
def test_dimm_line(line: str, want: tuple[int, int, str, dict[str, Any]] | None) -> None:
    assert parse_dimm_line(line) == want


@pytest.mark.parametrize(
    "line,want",
    [
        ("Info: Kernel command line: memmap=4K$0x1000", ("Kernel command line", "memmap=4K$0x1000")),
        ("Info: Retire 0x0000000000001000: refused (EBUSY: the page is in use)",
         ("Retire 0x0000000000001000", "refused (EBUSY: the page is in use)")),
        ("Info: Retire: not available: this kernel has no memory-failure support",
         ("Retire", "not available: this kernel has no memory-failure support")),
        ("Info: Warning: 5 memmap ranges: ...", ("Warning", "5 memmap ranges: ...")),
        ("Info: 12: Kernel command line: x", None),
        ("Error: Child 0 (pid 12, cycle 0): exit status 245, command VERIFYNULL", None),
    ],
)
def test_exclusion_line(line: str, want: tuple[str, str] | None) -> None:
    assert parse_exclusion_line(line) == want


def test_rarer_parts_of_a_summary() -> None:
    """Pages blamed on a CPU, warnings and refusals are worded as the tool's block."""
    bad = {
        "pages": [
            {"pid": 5, "child": 0, "kind": "bad_page", "command": "VerifyFF", "page": 9,
             "physical": "0x0000000109c5f000", "triage": "reading-cpu 1", "excluded": False, "dimm": None},
        ],
        "exclusion": {"pages": 0, "without_address": 2, "blamed_on_cpu": 1, "ranges": [],
                      "kernel_command_line": None, "grub": None, "badram": None,
                      "warnings": ["3 more bad pages were found than the run could keep"]},
        "retire": {"available": True, "reason": None, "pages": [
            {"address": "0x0000000000002000", "outcome": "not_supported", "errno": "EOPNOTSUPP",
             "reason": "soft offlining is switched off (vm.enable_soft_offline is 0)"},
            {"address": "0x0000000000003000", "outcome": "already_poisoned", "errno": None, "reason": None}]},
    }
    assert exclusion_from_summary(bad) == [
        ("Pages to exclude", "0 pages in 0 ranges; 2 without a physical address, 1 blamed on a CPU"),
        ("Blamed on a CPU, not excluded", "pid 5 page 9 physical 0x0000000109c5f000 triage reading-cpu 1"),
        ("Warning", "3 more bad pages were found than the run could keep"),
        ("Retire 0x0000000000002000",
         "not supported by this kernel (EOPNOTSUPP: soft offlining is switched off (vm.enable_soft_offline is 0))"),
        ("Retire 0x0000000000003000", "already poisoned"),
    ]
    bad["retire"] = {"available": False, "reason": "this kernel has no memory-failure support", "pages": []}
    assert exclusion_from_summary(bad)[-1] == ("Retire", "not available: this kernel has no memory-failure support")


def test_summary_without_bad_memory_shows_no_exclusion(tmp_path: Path) -> None:
    run_dir = copy_fixture("summary-fail", tmp_path)
    summary = json.loads((run_dir / "run.json").read_text())
    assert "bad_memory" not in summary  # made before the run knew its DIMMs
    out = tmp_path / "out"
    res = run_report("-o", out, run_dir / "run.json")
    assert res.returncode == 0, res.stderr
    page = (out / "index.html").read_text()
    assert "What to exclude" not in page
    assert _dimm_cells(page) == ["", ""]
