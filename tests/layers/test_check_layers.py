"""The layer check on the real src/ and on copies of it with one fault planted in each."""

import shutil
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
CHECK = HERE / "check_layers.py"
SRC = HERE.parent.parent / "src"


def run_check(src: Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(CHECK), str(src)], capture_output=True, text=True)


def test_the_source_tree_keeps_to_its_layers():
    result = run_check(SRC)
    assert result.returncode == 0, result.stdout + result.stderr


def plant(tree: Path, name: str, include: str) -> None:
    path = tree / name
    text = path.read_text() if path.exists() else ""
    path.write_text(f'#include "{include}"\n' + text)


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
}


@pytest.mark.parametrize("fault", sorted(FAULTS))
def test_a_planted_fault_fails_the_check_and_is_named(tmp_path, fault):
    tree = tmp_path / "src"
    shutil.copytree(SRC, tree)
    plants, expected = FAULTS[fault]
    for name, include in plants:
        plant(tree, name, include)
    result = run_check(tree)
    assert result.returncode != 0
    for text in expected:
        assert text in result.stdout + result.stderr, (text, result.stdout, result.stderr)


def test_a_folder_missing_from_the_order_fails_the_check(tmp_path):
    tree = tmp_path / "src"
    shutil.copytree(SRC, tree)
    (tree / "extra").mkdir()
    (tree / "extra" / "X.h").write_text("#pragma once\n")
    result = run_check(tree)
    assert result.returncode != 0
    assert "folder extra/ of src/ is not in the layer order" in result.stdout + result.stderr
