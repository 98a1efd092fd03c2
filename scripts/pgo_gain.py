#!/usr/bin/env python3
"""Two builds of the extension side by side in one process: what PGO gains.

    python scripts/pgo_gain.py PLAIN PGO [--rounds N] [--docs PATTERNS]

PLAIN and PGO are wheels (or the `_karvo` shared objects themselves) of the same sources for
this interpreter, e.g. dist/plain/... and dist/... from `scripts/wheels.sh --plain-too`. Both
modules are loaded, and every benchmark document (benchmarks/run.py's list: the shared files when
present, and the generated shapes) is read, written compactly and written in the pretty layout by
each in interleaved rounds. The figures are the median time of each, as PLAIN / PGO: above 1
means the PGO build is faster. The last line is the geometric mean of each column.
"""

from __future__ import annotations

import argparse
import fnmatch
import gc
import math
import statistics
import sys
import tempfile
import time
import zipfile
from importlib.machinery import EXTENSION_SUFFIXES, ExtensionFileLoader, ModuleSpec
from pathlib import Path
from typing import Any, Callable

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "benchmarks"))
import run as bench  # noqa: E402  (benchmarks/run.py: the documents)


def shared_object(path: Path, into: Path) -> Path:
    if path.suffix != ".whl":
        return path
    with zipfile.ZipFile(path) as whl:
        names = [n for n in whl.namelist()
                 if n.startswith("karvo/_karvo") and any(n.endswith(s) for s in EXTENSION_SUFFIXES)]
        if not names:
            sys.exit(f"{path}: no karvo/_karvo module for this interpreter")
        into.mkdir(parents=True)
        return Path(whl.extract(names[0], into))


def load(path: Path) -> Any:
    # The same module name from two files: the interpreter keeps one module per file.
    loader = ExtensionFileLoader("karvo._karvo", str(path))
    spec = ModuleSpec("karvo._karvo", loader, origin=str(path))
    module = loader.create_module(spec)
    loader.exec_module(module)
    return module


def batch_time(fn: Callable[[], Any], n: int) -> float:
    t0 = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - t0) / n


def calls_for(fn: Callable[[], Any], target: float = 0.02) -> int:
    once = batch_time(fn, 1)
    return max(1, int(target / max(once, 1e-7)))


def compare(fa: Callable[[], Any], fb: Callable[[], Any], rounds: int) -> float:
    n = calls_for(fa)
    a, b = [], []
    for r in range(rounds):
        # Alternate who goes first, so that neither always runs on a warmer cache.
        pair = ((a, fa), (b, fb)) if r % 2 == 0 else ((b, fb), (a, fa))
        for samples, fn in pair:
            gc.collect()
            samples.append(batch_time(fn, n))
    return statistics.median(a) / statistics.median(b)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("plain", type=Path)
    parser.add_argument("pgo", type=Path)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--docs", help="comma-separated name patterns")
    args = parser.parse_args(argv)

    with tempfile.TemporaryDirectory() as tmp:
        plain = load(shared_object(args.plain, Path(tmp) / "plain"))
        pgo = load(shared_object(args.pgo, Path(tmp) / "pgo"))
        assert plain is not pgo
        sources = bench.document_sources(quick=False)
        if args.docs:
            patterns = args.docs.split(",")
            sources = [s for s in sources if any(fnmatch.fnmatch(s.name, p) for p in patterns)]
        print(f"Python {sys.version.split()[0]}; plain {args.plain}, PGO {args.pgo}; "
              f"{args.rounds} interleaved rounds; time plain / time PGO\n")
        print(f"| document | KiB | read | write | write pretty |\n|---|---:|---:|---:|---:|")
        columns: list[list[float]] = [[], [], []]
        for src in sources:
            text = src.load()
            obj = plain.deserialize(text)
            if repr(obj) != repr(pgo.deserialize(text)):  # repr: NaN is not equal to itself
                sys.exit(f"{src.name}: the two builds read different data")
            cells = [compare(lambda: plain.deserialize(text), lambda: pgo.deserialize(text),
                             args.rounds)]
            for writer in ("serialize", "serialize_pretty"):
                wa, wb = getattr(plain, writer), getattr(pgo, writer)
                try:
                    if wa(obj) != wb(obj):
                        sys.exit(f"{src.name}: the two builds write different text")
                except ValueError:
                    cells.append(math.nan)  # not writable as TOML tables
                    continue
                cells.append(compare(lambda: wa(obj), lambda: wb(obj), args.rounds))
            for col, v in zip(columns, cells):
                if not math.isnan(v):
                    col.append(v)
            shown = " | ".join("–" if math.isnan(v) else f"{v:.3f}" for v in cells)
            print(f"| {src.name} | {len(text.encode()) // 1024} | {shown} |", flush=True)
        means = [math.exp(statistics.fmean(math.log(v) for v in col)) if col else math.nan
                 for col in columns]
        lows = [min(col) if col else math.nan for col in columns]
        highs = [max(col) if col else math.nan for col in columns]
        print("| **geometric mean** | | " + " | ".join(f"**{v:.3f}**" for v in means) + " |")
        print("| range | | " + " | ".join(f"{lo:.2f}–{hi:.2f}" for lo, hi in zip(lows, highs))
              + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
