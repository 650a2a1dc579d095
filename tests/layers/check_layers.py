#!/usr/bin/python3
"""Checks the includes of src/ against the layer order in src/LAYERS.

Fails, naming the file and the line, when a folder includes a folder that is not below it
in the order, and when includes make a circle among the files (a file's .h and .cpp count
as one unit) that joins two folders or more than two units. Two units of one folder may
include each other when each says at its top that it "shares state with" the other. Every
source file lies in a folder of the order; none lies at the top of src/.

The includes are taken from two views. The written lines (#include "..." and #include
<...>, resolved as the compiler resolves them: beside the including file, then in src/,
the library's include directory) name the line of a fault. The compiler's own dependency
output (g++ -MM, what -MMD writes into the build's .d files) of every file gives every
file of src/ it reads, however the include was written (through a macro, a path with
"..", brackets): a folder that reads a folder above or beside it, or units that read each
other in a circle, fail the check also when no written line shows it.

Usage: check_layers.py [SRC_DIR]   (default: the src/ beside tests/)
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]*)[>"]')
SHARES = "shares state with"
COMPILER = os.environ.get("CXX", "g++")


@dataclass(frozen=True)
class Include:
    path: str  # the including file, relative to the repository (src/...)
    line: int
    text: str  # the included name as written


def read_layers(layers_file: Path) -> tuple[dict[str, int], list[str]]:
    """The level of each folder, and the errors of the file itself."""
    levels: dict[str, int] = {}
    errors: list[str] = []
    for number, line in enumerate(layers_file.read_text().splitlines(), 1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        fields = line.split(None, 2)
        if len(fields) < 3 or not fields[0].isdigit():
            errors.append(f"{layers_file}:{number}: expected '<level> <folder> <what it owns>'")
            continue
        level, folder = int(fields[0]), fields[1]
        if folder in levels:
            errors.append(f"{layers_file}:{number}: {folder} is listed twice")
        levels[folder] = level
    return levels, errors


def unit_of(name: str) -> str:
    """folder/Base for folder/Base.h and folder/Base.cpp."""
    return re.sub(r"\.(h|cpp)$", "", name)


def opening_comment(path: Path) -> str:
    """The comment lines at the top of a file, before its first other line."""
    lines = []
    for line in path.read_text().splitlines():
        if not line.startswith("//"):
            break
        lines.append(line)
    return "\n".join(lines)


def says_it_shares(src: Path, unit: str, other: str) -> bool:
    """Whether one of unit's files says at its top that it shares state with other."""
    other_base = other.split("/")[-1]
    for suffix in (".h", ".cpp"):
        path = src / (unit + suffix)
        if path.is_file():
            top = opening_comment(path)
            if SHARES in top.lower() and other_base in top:
                return True
    return False


def strongly_connected(edges: dict[str, dict[str, Include]]) -> list[list[str]]:
    """Tarjan's strongly connected components of the unit graph."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    components: list[list[str]] = []
    counter = 0

    def visit(node: str) -> None:
        nonlocal counter
        index[node] = low[node] = counter
        counter += 1
        stack.append(node)
        on_stack.add(node)
        for succ in sorted(edges.get(node, {})):
            if succ not in index:
                visit(succ)
                low[node] = min(low[node], low[succ])
            elif succ in on_stack:
                low[node] = min(low[node], index[succ])
        if low[node] == index[node]:
            component = []
            while True:
                top = stack.pop()
                on_stack.discard(top)
                component.append(top)
                if top == node:
                    break
            components.append(sorted(component))

    for node in sorted(edges):
        if node not in index:
            visit(node)
    return components


def cycle_in(component: list[str], edges: dict[str, dict[str, Include]]) -> list[str]:
    """One circle through the first unit of a strongly connected component."""
    members = set(component)
    start = component[0]
    parents: dict[str, str] = {}
    queue = [start]
    while queue:
        node = queue.pop(0)
        for succ in sorted(edges.get(node, {})):
            if succ not in members:
                continue
            if succ == start:
                path = [node]
                while path[-1] != start:
                    path.append(parents[path[-1]])
                return list(reversed(path)) + [start]
            if succ not in parents:
                parents[succ] = node
                queue.append(succ)
    return component + [start]


def resolve(src: Path, path: Path, quoted: bool, name: str) -> str | None:
    """The include's file as a path relative to src/ (folder/Base.h), or None when it is
    not a file of src/ (a system header). Quoted names are looked for beside the including
    file first, as the compiler does, then in src/."""
    candidates = ([path.parent / name] if quoted else []) + [src / name]
    for candidate in candidates:
        full = Path(os.path.normpath(candidate))
        if full.is_file():
            try:
                return full.relative_to(src).as_posix()
            except ValueError:
                return None
    return None


# What the compiler read for a file, kept for the next check in the same process: by the
# file's name relative to src/, the contents of the file and of everything it read, and
# what it read. A check of a copy of src/ with one file changed compiles only the files
# whose own text, or the text of a file they read, changed.
_READS_CACHE: dict[str, tuple[dict[str, bytes], set[str]]] = {}


def _unchanged(src: Path, texts: dict[str, bytes]) -> bool:
    for name, text in texts.items():
        path = src / name
        if not path.is_file() or path.read_bytes() != text:
            return False
    return True


def compiler_reads(src: Path, files: list[Path]) -> dict[str, set[str]]:
    """For each file (relative to src/), the files of src/ the compiler reads when it
    compiles it (g++ -MM with src/ as the include directory, as the library is built).
    A header is compiled as a source file of its own. The output lists files as the
    includes spelled them, so each is normalised."""

    def deps(path: Path) -> tuple[str, set[str]]:
        rel = path.relative_to(src).as_posix()
        cached = _READS_CACHE.get(rel)
        if cached is not None and _unchanged(src, cached[0]):
            return rel, set(cached[1])
        rel, names = compile_deps(path)
        texts = {n: (src / n).read_bytes() for n in names | {rel} if (src / n).is_file()}
        _READS_CACHE[rel] = (texts, set(names))
        return rel, names

    def compile_deps(path: Path) -> tuple[str, set[str]]:
        command = [COMPILER, "-std=c++20", "-MM", "-MT", "x", "-w", f"-I{src}", "-x", "c++", str(path)]
        out = subprocess.run(command, capture_output=True, text=True).stdout
        names: set[str] = set()
        for token in out.replace("\\\n", " ").split()[1:]:
            full = Path(os.path.normpath(token if os.path.isabs(token) else Path.cwd() / token))
            try:
                names.add(full.relative_to(src).as_posix())
            except ValueError:
                continue
        rel = path.relative_to(src).as_posix()
        names.discard(rel)
        return rel, names

    with ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        return dict(pool.map(deps, files))


def folder_of(name: str) -> str:
    return name.split("/")[0] if "/" in name else ""


def check(src: Path) -> list[str]:
    layers_file = src / "LAYERS"
    if not layers_file.is_file():
        return [f"{layers_file}: missing"]
    levels, errors = read_layers(layers_file)
    folders = sorted(p.name for p in src.iterdir() if p.is_dir())
    for folder in folders:
        if folder not in levels:
            errors.append(f"{layers_file}: folder {folder}/ of src/ is not in the layer order")
    for folder in levels:
        if folder not in folders:
            errors.append(f"{layers_file}: {folder} is listed but src/{folder}/ does not exist")

    edges: dict[str, dict[str, Include]] = {}
    rel = src.parent
    sources = sorted(p for p in src.rglob("*") if p.suffix in (".h", ".cpp") and p.is_file())
    for path in sources:
        name = path.relative_to(src).as_posix()
        folder = folder_of(name)
        unit = unit_of(name)
        edges.setdefault(unit, {})
        if not folder:
            errors.append(f"{path.relative_to(rel).as_posix()}: lies at the top of src/, in no folder of the layer order")
        for number, line in enumerate(path.read_text().splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            quoted, included = match.group(1) == '"', match.group(2)
            where = f"{path.relative_to(rel).as_posix()}:{number}"
            found = resolve(src, path, quoted, included)
            if not quoted and found is None:
                continue  # a system header
            if quoted and "/" not in included:
                errors.append(f'{where}: #include "{included}" does not name its folder')
                continue
            shown = f'"{included}"' if quoted else f"<{included}>"
            target = found if found is not None else included
            inc = Include(where, number, shown)
            inc_folder = folder_of(target)
            if inc_folder not in levels:
                errors.append(f"{where}: #include {shown}: {inc_folder or target} is not in src/LAYERS")
                continue
            if folder in levels and inc_folder != folder and levels[inc_folder] >= levels[folder]:
                side = "beside" if levels[inc_folder] == levels[folder] else "above"
                errors.append(
                    f"{where}: #include {shown}: {folder} (level {levels[folder]}) "
                    f"includes {inc_folder} (level {levels[inc_folder]}), which is {side} it"
                )
            inc_unit = unit_of(target)
            if inc_unit != unit:
                edges[unit].setdefault(inc_unit, inc)

    # What the compiler reads: faults the written lines do not show.
    written = {u: set(e) for u, e in edges.items()}

    def reach(unit: str) -> set[str]:
        seen, todo = set(), [unit]
        while todo:
            for succ in written.get(todo.pop(), ()):
                if succ not in seen:
                    seen.add(succ)
                    todo.append(succ)
        return seen

    for name, reads in sorted(compiler_reads(src, sources).items()):
        folder, unit = folder_of(name), unit_of(name)
        shown_by_lines = reach(unit)
        for read in sorted(reads):
            inc_folder, inc_unit = folder_of(read), unit_of(read)
            if inc_unit == unit or inc_unit in shown_by_lines:
                continue  # a written line shows it, and names its line
            where = f"{(src / name).relative_to(rel).as_posix()}"
            if not inc_folder:
                errors.append(f"{where}: the compiler reads src/{read}, which lies at the top of src/")
            elif folder in levels and inc_folder in levels and inc_folder != folder \
                    and levels[inc_folder] >= levels[folder]:
                side = "beside" if levels[inc_folder] == levels[folder] else "above"
                errors.append(
                    f"{where}: the compiler reads src/{read} through an include no written line "
                    f"shows: {folder} (level {levels[folder]}) reads {inc_folder} "
                    f"(level {levels[inc_folder]}), which is {side} it"
                )
            edges.setdefault(unit, {}).setdefault(
                inc_unit, Include(where, 0, f"(the compiler reads src/{read})"))

    for component in strongly_connected(edges):
        if len(component) < 2:
            continue
        if len(component) == 2:
            a, b = component
            same_folder = a.split("/")[0] == b.split("/")[0]
            if same_folder and says_it_shares(src, a, b) and says_it_shares(src, b, a):
                continue
        circle = cycle_in(component, edges)
        folders = {u.split("/")[0] for u in component}
        if len(folders) > 1:
            why = "files of " + " and ".join(sorted(folders))
        elif len(component) > 2:
            why = f"{len(component)} files ({', '.join(component)})"
        else:
            why = "two files that do not say they share state"
        lines = [f"circle of includes among {why}: {' -> '.join(circle)}"]
        # Every include inside the knot: cutting them until no circle is left resolves it.
        for a in component:
            for b in sorted(edges[a]):
                if b in component:
                    inc = edges[a][b]
                    shown = inc.text if inc.line == 0 else f"#include {inc.text}"
                    lines.append(f"  {inc.path}: {shown}")
        errors.append("\n".join(lines))
    return errors


def main() -> int:
    src = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parents[2] / "src"
    errors = check(src.resolve())
    for error in errors:
        print(error)
    if errors:
        print(f"layers: {len(errors)} error(s); the order is in {src / 'LAYERS'}")
        return 1
    print(f"layers: the includes of {src} keep to {src / 'LAYERS'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
