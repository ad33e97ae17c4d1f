"""Tables of cases for the plain C++ helpers (tests/cpp/*.cpp), compiled and run here.

Each file under tests/cpp is a program of its own: it includes the helpers it checks
from src/cpp, is linked with the plain sources it names in its `// sources:` line, and
exits non-zero after printing every case that failed.
"""
import re
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
CASES = sorted((ROOT / "tests" / "cpp").glob("*.cpp"))
CXX = shutil.which("g++") or shutil.which("c++")


def sources_of(test_file):
    """The plain source files named in the test file's `// sources:` line."""
    found = re.search(r"^// sources: (.+)$", test_file.read_text(), re.MULTILINE)
    return [ROOT / "src" / "cpp" / name for name in found.group(1).split()] if found else []


@pytest.mark.skipif(CXX is None, reason="no C++ compiler")
@pytest.mark.parametrize("test_file", CASES, ids=[c.stem for c in CASES])
def test_helper_cases(test_file, tmp_path):
    program = tmp_path / test_file.stem
    compiled = subprocess.run(
        [CXX, "-std=c++17", "-Wall", "-Wextra", "-Werror", "-O0",
         "-I", str(ROOT / "src" / "cpp"), "-I", str(test_file.parent),
         str(test_file), *map(str, sources_of(test_file)), "-o", str(program)],
        capture_output=True, text=True,
    )
    assert compiled.returncode == 0, compiled.stderr
    ran = subprocess.run([str(program)], capture_output=True, text=True, timeout=60)
    assert ran.returncode == 0, ran.stderr
