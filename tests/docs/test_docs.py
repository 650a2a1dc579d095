"""The manual pages lint clean and cover the tool; the shipped profiles use only known
keywords and say what they are for and how long they run; the README lists them.

Run by ctest (label docs) with PAGESTRESS_SOURCE_DIR set."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

SOURCE = Path(os.environ.get("PAGESTRESS_SOURCE_DIR", Path(__file__).resolve().parents[2]))
MAN = SOURCE / "man"
PAGES = ["pagestress.1", "pagestress-report.1"]
# Long options documented for the tool; options the code gains are found in src/ too.
LONG_OPTIONS = [
    "help", "version", "max-errors", "summary", "metrics", "metrics-label", "seed", "log-dir",
    "hugefs-dir", "mce-early", "dimm-map", "retire",
]


@pytest.mark.parametrize("page", PAGES)
def test_man_page_lints_clean(page: str) -> None:
    res = subprocess.run(["groff", "-man", "-ww", "-z", str(MAN / page)], capture_output=True, text=True)
    assert res.returncode == 0 and res.stderr == "", res.stderr


def _section(text: str, name: str) -> str:
    m = re.search(rf"^\.SH {re.escape(name)}\n(.*?)(?=^\.SH |\Z)", text, re.M | re.S)
    assert m, f"no section {name}"
    return m[1]


def _keywords() -> list[str]:
    interp = (SOURCE / "src" / "script" / "Interp.cpp").read_text()
    table = re.search(r"kCmdTable\[\] = \{(.*?)\n\};", interp, re.S)
    assert table, "the keyword table of Interp.cpp was not found"
    names = re.findall(r'\{"([A-Z]+)",', table[1])
    assert len(names) >= 20
    return names


def _short_options() -> list[str]:
    run = (SOURCE / "src" / "driver" / "Run.cpp").read_text()
    m = re.search(r'getopt(?:_long)?\(\s*argc,\s*argv,\s*"([^"]+)"|kShortOptions\[\]\s*=\s*"([^"]+)"', run)
    assert m, "the option string of Run.cpp was not found"
    return re.findall(r"[A-Za-z0-9]", m[1] or m[2])


def _long_options() -> list[str]:
    found = set(LONG_OPTIONS)
    for path in (SOURCE / "src").rglob("*.cpp"):
        found.update(re.findall(r'\{"([a-z][a-z-]+)",\s*(?:no|required|optional)_argument', path.read_text()))
    return sorted(found)


def _roff_words(text: str) -> str:
    """The text with roff escapes for '-' undone and font changes removed."""
    return re.sub(r"\\f[BIRP]", "", text.replace("\\-", "-"))


def test_tool_page_has_every_keyword_and_option() -> None:
    text = (MAN / "pagestress.1").read_text()
    for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "SCRIPT LANGUAGE", "EXIT STATUS", "FILES",
                    "EXAMPLES"):
        _section(text, section)
    script = _roff_words(_section(text, "SCRIPT LANGUAGE"))
    missing = [k for k in _keywords() if not re.search(rf"^\.(?:B|BI|BR) .*\b{k}\b", script, re.M)]
    assert missing == [], f"keywords without an entry: {missing}"
    options = _roff_words(_section(text, "OPTIONS"))
    synopsis = _roff_words(_section(text, "SYNOPSIS"))
    for opt in _short_options():
        assert re.search(rf"^\.(?:B|BI) -{opt}\b", options, re.M), f"-{opt} has no entry"
        assert f"-{opt}" in synopsis
    for opt in _long_options():
        assert re.search(rf"^\.(?:B|BI) --{opt}\b", options, re.M), f"--{opt} has no entry"
        assert f"--{opt}" in synopsis


def test_report_page_has_every_option() -> None:
    sys.path.insert(0, str(SOURCE / "report"))
    from pagestress_report.cli import build_parser

    text = _roff_words((MAN / "pagestress-report.1").read_text())
    options = _section(text, "OPTIONS")
    for action in build_parser()._actions:
        for flag in action.option_strings:
            assert re.search(rf"^\.(?:B|BI|BR) .*{re.escape(flag)}\b", options, re.M), f"{flag} has no entry"
    for name in ("rate.png", "rate.svg", "access-time.png", "commands.png", "errors.png", "index.html"):
        assert name in _section(text, "DESCRIPTION")


def _readme_files() -> list[str]:
    """The paths in the first column of the README's table of files."""
    readme = (SOURCE / "README.md").read_text()
    table = re.search(r"^## Files\n(.*?)(?=^## )", readme, re.M | re.S)
    assert table, "the README has no Files section"
    return re.findall(r"^\| `([^`]+)` \|", table[1], re.M)


def test_tool_page_files_agree_with_the_readme() -> None:
    """Every file the README lists has an entry in the manual's FILES section, and the
    two say the same about what happens to the backing files."""
    files = _roff_words(_section((MAN / "pagestress.1").read_text(), "FILES"))
    names = _readme_files()
    assert len(names) >= 6
    entries = re.findall(r"^\.I (\S+)", files, re.M)
    for name in names:
        # The README writes <directory>, the manual directory; both write <pid>.
        wanted = name.replace("<directory>", "directory")
        assert wanted in entries, f"{name} has no entry in FILES (entries: {entries})"
    backing = files[files.index("directory/file.<pid>"):]
    backing = backing[:backing.index("/run/pagestress/state")]
    assert "removed" in backing and "evidence" in backing
    assert "left in place" not in files and "gone with the mount" not in files


def _commands(text: str) -> list[tuple[str, str]]:
    """The script's (keyword, parameter) pairs as the tool reads them: white-space
    separated tokens in pairs, a '#' where a keyword would start a comment to the end
    of its line."""
    pairs: list[tuple[str, str]] = []
    pos = 0
    key: str | None = None
    for m in re.finditer(r"\S+", text):
        if m.start() < pos:
            continue
        token = m[0]
        if key is None:
            if token.startswith("#"):
                end = text.find("\n", m.start())
                pos = len(text) if end < 0 else end
                continue
            key = token
        else:
            pairs.append((key, token))
            key = None
    if key is not None:
        pairs.append((key, ""))
    return pairs


PROFILES = ["quick-gate.txt", "burn-in.txt", "latency-probe.txt", "mm-churn.txt", "large-pages.txt"]


@pytest.mark.parametrize("name", sorted(p.name for p in (SOURCE / "examples").glob("*.txt")))
def test_example_uses_only_known_keywords(name: str) -> None:
    text = (SOURCE / "examples" / name).read_text()
    commands = _commands(text)
    assert 0 < len(commands) <= 256
    known = set(_keywords())
    unknown = [k for k, _ in commands if k not in known]
    assert unknown == [], f"{name}: unknown keywords (the tool passes over them): {unknown}"
    for keyword, parameter in commands:
        if keyword == "USE":
            assert parameter in ("ITERATION", "DURATION")
        else:
            assert re.fullmatch(r"-?[0-9]+", parameter), f"{name}: {keyword} {parameter!r}"


@pytest.mark.parametrize("name", PROFILES)
def test_profile_says_what_it_is_for_and_how_long(name: str) -> None:
    lines = (SOURCE / "examples" / name).read_text().splitlines()
    head = []
    for line in lines:
        if not line.startswith("#"):
            break
        head.append(line)
    text = " ".join(head)
    assert head and ":" in head[0], f"{name}: the first line names the profile and its purpose"
    assert re.search(r"\b[0-9]+ (s|min)\b", text), f"{name}: no duration"
    assert "Run: pagestress " in text, f"{name}: no command line"
    readme = (SOURCE / "README.md").read_text()
    assert f"examples/{name}" in readme, f"{name} is not listed in the README"
