#!/usr/bin/python3
"""Checks the #include "folder/..." lines of src/ against the layer order in src/LAYERS.

Fails, naming the file and the line, when a folder includes a folder that is not below it
in the order, and when includes make a circle among the files (a file's .h and .cpp count
as one unit) that joins two folders or more than two units. Two units of one folder may
include each other when each says at its top that it "shares state with" the other.

Usage: check_layers.py [SRC_DIR]   (default: the src/ beside tests/)
"""

from __future__ import annotations

import re
import sys
from dataclasses import dataclass
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]*)"')
SHARES = "shares state with"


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
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        name = path.relative_to(src).as_posix()
        folder = name.split("/")[0] if "/" in name else ""
        unit = unit_of(name)
        edges.setdefault(unit, {})
        for number, line in enumerate(path.read_text().splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            included = match.group(1)
            where = f"{path.relative_to(rel).as_posix()}:{number}"
            inc = Include(where, number, included)
            if "/" not in included:
                errors.append(f'{where}: #include "{included}" does not name its folder')
                continue
            inc_folder = included.split("/")[0]
            if inc_folder not in levels:
                errors.append(f'{where}: #include "{included}": {inc_folder} is not in src/LAYERS')
                continue
            if folder in levels and inc_folder != folder and levels[inc_folder] >= levels[folder]:
                side = "beside" if levels[inc_folder] == levels[folder] else "above"
                errors.append(
                    f'{where}: #include "{included}": {folder} (level {levels[folder]}) '
                    f"includes {inc_folder} (level {levels[inc_folder]}), which is {side} it"
                )
            inc_unit = unit_of(included)
            if inc_unit != unit:
                edges[unit].setdefault(inc_unit, inc)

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
                    lines.append(f'  {inc.path}: #include "{inc.text}"')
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
