"""The layer check on the real src/ and on copies of it with one fault planted in each."""

import shutil
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import check_layers  # noqa: E402  (the planted trees are checked in this process, which
#                                   keeps what the compiler read of the files they share)

CHECK = HERE / "check_layers.py"
SRC = HERE.parent.parent / "src"


def run_check(src: Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(CHECK), str(src)], capture_output=True, text=True)


def test_the_source_tree_keeps_to_its_layers():
    result = run_check(SRC)
    assert result.returncode == 0, result.stdout + result.stderr


def plant(tree: Path, name: str, include: str) -> None:
    """Puts an include at the top of a file: a folder/name in double quotes, or lines
    written out (those that start with '#')."""
    path = tree / name
    text = path.read_text() if path.exists() else ""
    line = include if include.startswith("#") else f'#include "{include}"'
    path.write_text(line + "\n" + text)


# Each fault: the files to plant an include into, and what the error names.
FAULTS = {
    "upward": ([("pool/Pool.cpp", "script/Interp.h")], ["src/pool/Pool.cpp:1", "above it"]),
    "sideways": ([("verify/Verify.cpp", "workers/Write.h")], ["src/verify/Verify.cpp:1", "beside it"]),
    "unknown folder": ([("pool/Pool.cpp", "nowhere/X.h")], ["src/pool/Pool.cpp:1", "not in src/LAYERS"]),
    "folderless": ([("pool/Pool.cpp", "Pool.h")], ["src/pool/Pool.cpp:1", "does not name its folder"]),
    "two files that share without saying": (
        [("pool/Pool.cpp", "pool/Primary.h"), ("pool/Primary.cpp", "pool/Pool.h")],
        ["circle of includes", "pool/Pool", "pool/Primary"],
    ),
    "three files in one folder": (
        [("pool/A.h", "pool/B.h"), ("pool/B.h", "pool/C.h"), ("pool/C.h", "pool/A.h")],
        ["circle of includes among 3 files", "pool/A", "pool/B", "pool/C"],
    ),
    # Includes only the compiler's view resolves: brackets (src/ is an include directory),
    # a path through "..", a name in a macro; and a file in no folder.
    "upward in brackets": (
        [("pool/Pool.cpp", "#include <script/Interp.h>")],
        ["src/pool/Pool.cpp:1", "<script/Interp.h>", "above it"],
    ),
    "upward through ..": (
        [("pool/Pool.cpp", '#include "../script/Interp.h"')],
        ["src/pool/Pool.cpp:1", "../script/Interp.h", "above it"],
    ),
    "upward through a macro": (
        [("pool/Pool.cpp", '#define PAGESTRESS_ABOVE "script/Interp.h"\n#include PAGESTRESS_ABOVE')],
        ["src/pool/Pool.cpp", "the compiler reads src/script/Interp.h", "above it"],
    ),
    "circle through a macro": (
        [("pool/A.h", "pool/B.h"), ("pool/B.h", '#define PAGESTRESS_A "pool/A.h"\n#include PAGESTRESS_A')],
        ["circle of includes", "pool/A", "pool/B", "the compiler reads src/pool/A.h"],
    ),
    "a file at the top of src": (
        [("Top.h", "#pragma once"), ("pool/Pool.cpp", "#include <Top.h>")],
        ["src/Top.h: lies at the top of src/", "src/pool/Pool.cpp:1", "<Top.h>"],
    ),
}


@pytest.mark.parametrize("fault", sorted(FAULTS))
def test_a_planted_fault_fails_the_check_and_is_named(tmp_path, fault):
    tree = tmp_path / "src"
    shutil.copytree(SRC, tree)
    plants, expected = FAULTS[fault]
    for name, include in plants:
        plant(tree, name, include)
    errors = "\n".join(check_layers.check(tree))
    assert errors
    for text in expected:
        assert text in errors, (text, errors)


def test_a_folder_missing_from_the_order_fails_the_check(tmp_path):
    tree = tmp_path / "src"
    shutil.copytree(SRC, tree)
    (tree / "extra").mkdir()
    (tree / "extra" / "X.h").write_text("#pragma once\n")
    errors = "\n".join(check_layers.check(tree))
    assert "folder extra/ of src/ is not in the layer order" in errors
