"""Builds and runs the C++ checks of the pure C++ headers (no Python involved)."""

import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
SOURCES = sorted((ROOT / "tests" / "cpp").glob("test_*.cpp"))
CXX = shutil.which("g++")


@pytest.mark.skipif(CXX is None, reason="g++ is not installed")
@pytest.mark.parametrize("source", SOURCES, ids=lambda p: p.stem)
def test_cpp(source, tmp_path):
    exe = tmp_path / source.stem
    build = subprocess.run(
        [CXX, "-std=c++20", "-O1", "-Wall", "-Wextra", "-Wconversion", "-Wsign-conversion",
         "-Wshadow", "-Wpedantic", "-Werror", f"-I{ROOT}", str(source), "-o", str(exe)],
        capture_output=True,
        text=True,
    )
    assert build.returncode == 0, build.stderr
    run = subprocess.run([str(exe)], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
