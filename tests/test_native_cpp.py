"""Builds and runs the C++ checks of the pure C++ headers (no Python involved)."""

import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
SOURCES = sorted((ROOT / "tests" / "cpp").glob("test_*.cpp"))
CXX = shutil.which("g++")
CLANG = shutil.which("clang++")
FLAGS = ["-std=c++20", "-O1", "-Wall", "-Wextra", "-Wconversion", "-Wsign-conversion", "-Wshadow",
         "-Wpedantic", "-Werror", f"-I{ROOT}"]
# Built with clang++ against libc++ too, whose floating-point from_chars came only in LLVM 20.
LIBCXX_SKIPS = {
    "test_writer": "reads the written floats back with std::from_chars on a double",
}


def build_and_run(command, source, exe):
    build = subprocess.run([*command, str(source), "-o", str(exe)], capture_output=True, text=True)
    assert build.returncode == 0, build.stderr
    run = subprocess.run([str(exe)], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr


@pytest.mark.skipif(CXX is None, reason="g++ is not installed")
@pytest.mark.parametrize("source", SOURCES, ids=lambda p: p.stem)
def test_cpp(source, tmp_path):
    build_and_run([CXX, *FLAGS], source, tmp_path / source.stem)


@pytest.mark.skipif(CXX is None, reason="g++ is not installed")
def test_float_reading_on_the_c_library(tmp_path):
    # The reader as it is built where the standard library cannot read a double, checked against
    # from_chars where it can.
    source = ROOT / "tests" / "cpp" / "test_float_read.cpp"
    build_and_run([CXX, *FLAGS, "-DKARVO_FORCE_STRTOD_FALLBACK"], source, tmp_path / "fallback")


@pytest.fixture(scope="module")
def libcxx(tmp_path_factory):
    if CLANG is None:
        pytest.skip("clang++ is not installed")
    probe = tmp_path_factory.mktemp("libcxx") / "probe.cpp"
    probe.write_text("#include <string>\nint main() { return std::string().size(); }\n")
    built = subprocess.run([CLANG, "-stdlib=libc++", str(probe), "-o", str(probe.with_suffix(""))],
                           capture_output=True, text=True)
    if built.returncode != 0:
        pytest.skip("clang++ has no libc++ (apt-get install libc++-dev libc++abi-dev)")
    return [CLANG, "-stdlib=libc++", *FLAGS]


@pytest.mark.parametrize("source", SOURCES, ids=lambda p: p.stem)
def test_cpp_libcxx(source, tmp_path, libcxx):
    if source.stem in LIBCXX_SKIPS:
        pytest.skip(LIBCXX_SKIPS[source.stem])
    build_and_run(libcxx, source, tmp_path / source.stem)
