#!/usr/bin/env python3
"""Profile-guided optimisation of the extension: the training run and the profile build.

    python scripts/pgo_train.py profile DIR   # instrumented build in a temporary venv, trained:
                                              # leaves the profile in DIR
    python scripts/pgo_train.py train         # the training alone, on the karvo importable here

Then build with the profile: `KARVO_PGO=use KARVO_PGO_DIR=DIR pip wheel .` (scripts/wheels.sh and
the cibuildwheel configuration in pyproject.toml do both steps).

The training set is meant to be fair, not the benchmark alone: the TOML texts of the test suite
(string constants of tests/*.py, valid and invalid, and examples/), every shape of the benchmark's
generators at three sizes, and, where a checkout has them beside it, the shared benchmark documents
and the conformance suite. Each document is read, written in both layouts and read back; its
rounds come from its size (up to BUDGET bytes of text, at most MAX_ROUNDS rounds), so that no
large file decides the profile alone and small ones still count.

A compiler that cannot do PGO gets a plain build (CMakeLists.txt says why); this script then
reports that no profile was written and exits 0, so that the wheel build goes on without one.
"""

from __future__ import annotations

import argparse
import ast
import glob
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
# Bytes of text that each document is read for, at most (and at least once).
BUDGET = 1_000_000
MAX_ROUNDS = 20
# Sizes of the generated shapes: the benchmark's small and large ones and one between; a large
# text takes the paths of large tables and caches that small ones never reach.
GENERATED_SIZES = (12_000, 300_000, 3_000_000)


def shared_dirs() -> list[Path]:
    """The shared data beside the checkout, as the tests and the benchmark find it."""
    root = Path(os.environ.get("KARVO_SHARED", REPO.parent / "shared"))
    return [root / "bench-data", root / "toml-test"]


def test_texts() -> list[str]:
    """String constants of the test modules that look like TOML documents or fragments."""
    texts = []
    for path in sorted((REPO / "tests").glob("*.py")):
        try:
            tree = ast.parse(path.read_text(encoding="utf-8"))
        except (SyntaxError, UnicodeDecodeError):
            continue
        for node in ast.walk(tree):
            if isinstance(node, ast.Constant) and isinstance(node.value, str):
                s = node.value
                if "=" in s or s.lstrip().startswith("["):
                    texts.append(s)
    return texts


def generated_texts() -> list[str]:
    sys.path.insert(0, str(REPO / "benchmarks"))
    try:
        import run as bench  # benchmarks/run.py: its generators, nothing runs on import
    except Exception as exc:  # a checkout without the benchmark trains on the rest
        print(f"pgo_train: no benchmark generators ({exc})", file=sys.stderr)
        return []
    finally:
        sys.path.pop(0)
    texts = []
    for seed, (_shape, gen) in enumerate(bench.GENERATED):
        for size in GENERATED_SIZES:
            texts.append(gen(random.Random(7000 + 10 * seed + size), size))
    return texts


def file_texts() -> list[str]:
    paths = sorted((REPO / "examples").glob("*.toml"))
    for d in shared_dirs():
        if d.is_dir():
            paths += sorted(d.rglob("*.toml"))
    texts = []
    for p in paths:
        try:
            with open(p, encoding="utf-8", newline="") as f:
                texts.append(f.read())
        except (OSError, UnicodeDecodeError):
            pass  # the conformance suite holds invalid UTF-8 on purpose
    return texts


def train() -> int:
    import karvo

    texts = test_texts() + generated_texts() + file_texts()
    started = time.perf_counter()
    read = failed = written = 0
    volume = 0
    for text in texts:
        rounds = max(1, min(MAX_ROUNDS, BUDGET // max(1, len(text))))
        try:
            for _ in range(rounds):
                obj = karvo.loads(text)
            read += rounds
            volume += rounds * len(text)
        except ValueError:  # TOMLDecodeError, or a str that cannot be UTF-8 (the tests have some)
            failed += 1
            continue
        for pretty in (False, True):
            try:
                for _ in range(rounds):
                    out = karvo.dumps(obj, pretty=pretty)
                written += rounds
                karvo.loads(out)
            except (TypeError, ValueError):
                pass  # documents that TOML cannot write back as tables
    # The none_value paths, both ways.
    sample = {"a": None, "b": [1, None, "x"], "t": {"c": None}}
    for _ in range(200):
        karvo.loads(karvo.dumps(sample, none_value="@none"), none_value="@none")
    print(f"pgo_train: {len(texts)} documents, {read} reads ({volume / 1e6:.1f} MB), "
          f"{failed} refused, {written} writes in {time.perf_counter() - started:.1f}s "
          f"({Path(karvo.__file__).parent})")
    return 0


def venv_python(venv: Path) -> Path:
    return venv / ("Scripts/python.exe" if os.name == "nt" else "bin/python")


def llvm_profdata() -> str | None:
    if os.environ.get("LLVM_PROFDATA"):
        return os.environ["LLVM_PROFDATA"]
    if sys.platform == "darwin":
        found = subprocess.run(["xcrun", "--find", "llvm-profdata"], capture_output=True, text=True)
        if found.returncode == 0:
            return found.stdout.strip()
    for name in ["llvm-profdata"] + [f"llvm-profdata-{v}" for v in range(30, 10, -1)]:
        if shutil.which(name):
            return name
    return None


def profile(out: Path, python: str) -> int:
    out = out.resolve()
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    with tempfile.TemporaryDirectory(prefix="karvo-pgo-") as tmp:
        venv = Path(tmp) / "venv"
        subprocess.run([python, "-m", "venv", str(venv)], check=True)
        env = dict(os.environ, KARVO_PGO="generate", KARVO_PGO_DIR=str(out))
        print(f"pgo_train: instrumented build for {python}", flush=True)
        subprocess.run([str(venv_python(venv)), "-m", "pip", "install", "-q", "--no-deps",
                        str(REPO)], check=True, env=env)
        # Run from the profile directory: nothing of the checkout can shadow the installed
        # package, and clang's default raw profile name lands there too.
        subprocess.run([str(venv_python(venv)), str(Path(__file__).resolve()), "train"],
                       check=True, cwd=out,
                       env=dict(os.environ, LLVM_PROFILE_FILE=str(out / "karvo-%p.profraw")))
    raw = glob.glob(str(out / "*.profraw"))
    if raw:
        tool = llvm_profdata()
        if tool is None:
            print("pgo_train: clang profiles but no llvm-profdata (set LLVM_PROFDATA); the build "
                  "goes on without PGO", file=sys.stderr)
            return 0
        subprocess.run([tool, "merge", "-o", str(out / "karvo.profdata"), *raw], check=True)
    profiles = [p.name for p in out.iterdir() if p.suffix in (".gcda", ".profdata")]
    if profiles:
        print(f"pgo_train: {len(profiles)} profile files in {out}")
    else:
        print(f"pgo_train: no profile written in {out} (the compiler has no PGO here); the build "
              "goes on without it", file=sys.stderr)
    return 0


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("train", help="run the training on the karvo that this python imports")
    p = sub.add_parser("profile", help="build an instrumented karvo, train it, keep the profile")
    p.add_argument("out", type=Path, help="profile directory (emptied first)")
    p.add_argument("--python", default=sys.executable, help="interpreter to build for")
    args = parser.parse_args(argv)
    if args.command == "train":
        return train()
    return profile(args.out, args.python)


if __name__ == "__main__":
    sys.exit(main())
