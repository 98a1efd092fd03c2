#!/usr/bin/env python3
"""Runs the test suite against the karvo installed in this interpreter, not the checkout.

    python scripts/test_installed.py [--no-compiler] [PYTEST-ARGS...]

It checks the installed distribution first (the module comes from site-packages; the stub,
py.typed and the license are installed; the metadata names the version, the license and the
supported Pythons), then copies tests/, examples/ and the core's headers (for tests/cpp) into a
temporary tree and runs pytest there, so that nothing of the checkout can be imported in place
of the package. The tree's
python/karvo is the installed package (the typing test checks it with mypy), and its ../shared
is the checkout's, where present. --no-compiler fails when a C or C++ compiler can be found on
PATH (scripts/wheels.sh strips them, to show that the wheel needs none).

The wheel builds of scripts/wheels.sh and of cibuildwheel (pyproject.toml) run this.
"""

from __future__ import annotations

import importlib.metadata as md
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
COMPILERS = ("cc", "c++", "gcc", "g++", "clang", "clang++", "cl")


def expected_version() -> str:
    text = (REPO / "pyproject.toml").read_text(encoding="utf-8")
    m = re.search(r'^version\s*=\s*"([^"]+)"', text, re.M)
    assert m, "no version in pyproject.toml"
    return m.group(1)


def check_distribution() -> Path:
    problems = []
    # Imported from a neutral directory: the checkout must not be what is found.
    found = subprocess.run([sys.executable, "-c", "import karvo, karvo._karvo as m; "
                            "print(karvo.__file__); print(m.__file__)"],
                           capture_output=True, text=True, cwd=tempfile.gettempdir())
    if found.returncode != 0:
        sys.exit("karvo does not import:\n" + found.stderr)
    package_file, module_file = found.stdout.split("\n")[:2]
    package = Path(package_file).resolve().parent
    roots = {Path(p).resolve() for p in (sysconfig.get_paths()["purelib"],
                                         sysconfig.get_paths()["platlib"])}
    if package.parent not in roots:
        problems.append(f"karvo is imported from {package}, not from site-packages {roots}")
    if Path(module_file).resolve().parent != package:
        problems.append(f"karvo._karvo is {module_file}, outside the package")

    dist = md.distribution("karvo")
    meta = dist.metadata
    files = {str(f).replace("\\", "/") for f in dist.files or ()}
    for want in ("karvo/_karvo.pyi", "karvo/py.typed", "karvo/__init__.py", "karvo/__main__.py"):
        if want not in files:
            problems.append(f"{want} is not installed")
    if not any(re.search(r"\.dist-info/(licenses/)?LICENSE$", f) for f in files):
        problems.append("the LICENSE is not in the distribution's metadata directory")
    checks = {
        "Name": meta["Name"] == "karvo",
        "Version": meta["Version"] == expected_version(),
        "Requires-Python": meta["Requires-Python"] == ">=3.9",
        "License": "MIT" in (meta.get("License") or "") + (meta.get("License-Expression") or ""),
        "Summary": bool(meta["Summary"]),
        "Requires-Dist (none at run time)": not [r for r in meta.get_all("Requires-Dist") or []
                                                 if "extra ==" not in r],
    }
    problems += [f"metadata {k} is wrong: {meta[k.split()[0]]!r}" for k, ok in checks.items()
                 if not ok]
    if problems:
        sys.exit("installed distribution:\n  " + "\n  ".join(problems))
    print(f"test_installed: karvo {meta['Version']} from {package} "
          f"({Path(module_file).name}); stub, py.typed, LICENSE and metadata present")
    return package


def main(argv: list[str]) -> int:
    no_compiler = "--no-compiler" in argv
    pytest_args = [a for a in argv if a != "--no-compiler"]
    if no_compiler:
        found = {c: shutil.which(c) for c in COMPILERS if shutil.which(c)}
        if found:
            sys.exit(f"a compiler is on PATH: {found}")
    package = check_distribution()
    with tempfile.TemporaryDirectory(prefix="karvo-installed-") as tmp:
        root = Path(tmp) / "karvo"
        shutil.copytree(REPO / "tests", root / "tests",
                        ignore=shutil.ignore_patterns("__pycache__", ".pytest_cache"))
        shutil.copytree(REPO / "examples", root / "examples")
        # The C++ checks of tests/cpp compile the core (where a compiler exists): its headers,
        # and the reader's source, which some of them build in.
        shutil.copytree(REPO / "toml", root / "toml")
        shutil.copytree(package, root / "python" / "karvo",
                        ignore=shutil.ignore_patterns("__pycache__"))
        shared = REPO.parent / "shared"
        if shared.is_dir():
            try:
                (Path(tmp) / "shared").symlink_to(shared, target_is_directory=True)
            except OSError:  # no symlinks (Windows without the privilege): tests skip
                pass
        # pytest's settings, and the rootdir of the copied tree.
        shutil.copy2(REPO / "pyproject.toml", root / "pyproject.toml")
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", PYTHONSAFEPATH="1")
        cmd = [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", *pytest_args]
        print("test_installed: " + " ".join(cmd) + f"  (in {root})", flush=True)
        return subprocess.run(cmd, cwd=root, env=env).returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
