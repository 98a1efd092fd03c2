"""A/B of two builds of karvo's core in one process, on the benchmark's documents.

Each build is a shared object `_karvo*.so` (or a directory holding one, such as a `--target`
install: `scripts/build_at.sh REV DIR` makes one of any commit). Both are loaded side by side
under names of their own, so the two are timed in the same interleaved rounds, against the
same strings and the same objects; the ratio printed is the old median over the new (above 1:
the new build is faster). Every output of the new build is checked against the old one's.

    python benchmarks/ab.py /tmp/old /tmp/new --ops read,write --docs 'gen-*' --rounds 15
"""

from __future__ import annotations

import argparse
import fnmatch
import gc
import math
import os
import statistics
import sys
from importlib.machinery import EXTENSION_SUFFIXES, ExtensionFileLoader, ModuleSpec
from pathlib import Path
from typing import Any, Callable

sys.path.insert(0, str(Path(__file__).resolve().parent))
import data  # noqa: E402

if sys.version_info >= (3, 11):
    import tomllib
else:
    import tomli as tomllib
from running import Settings, interleave, timed  # noqa: E402


def shared_object(where: str) -> Path:
    path = Path(where)
    if path.is_file():
        return path
    found = [p for suffix in EXTENSION_SUFFIXES for p in path.rglob(f"_karvo{suffix}")]
    if len(found) != 1:
        sys.exit(f"ab.py: expected one _karvo{EXTENSION_SUFFIXES[0]} under {path}, found {len(found)}")
    return found[0]


def load_build(label: str, path: Path) -> dict[str, Callable[..., Any]]:
    modules = {}
    for part in ("_karvo", "_native"):
        name = f"karvo_ab_{label}.{part}"
        loader = ExtensionFileLoader(name, str(path))
        module = loader.create_module(ModuleSpec(name, loader, origin=str(path)))
        loader.exec_module(module)
        modules[part] = module
    core, native = modules["_karvo"], modules["_native"]
    return {
        "read": core.deserialize,
        "write": core.serialize,
        "pretty": core.serialize_pretty,
        "loads": native.loads,
        "dumps": native.dumps,
        "native": native,
    }


def same(a: Any, b: Any) -> bool:
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if hasattr(a, "tzinfo") and a.tzinfo is not None:
        return a == b and a.utcoffset() == b.utcoffset()
    return a == b


# glibc moves its threshold for serving a large block by mmap after each such block is freed, so
# that a large write's result lands in fresh pages (faulted in as it is written) or in reused ones
# depending on what came before: one build's writes of a document then differed from the other's
# by up to a third, in either order. A fixed threshold gives every large block fresh pages.
MMAP_THRESHOLD = "MALLOC_MMAP_THRESHOLD_"


def fixed_malloc_threshold() -> None:
    if sys.platform.startswith("linux") and MMAP_THRESHOLD not in os.environ:
        env = dict(os.environ, **{MMAP_THRESHOLD: str(128 * 1024)})
        os.execve(sys.executable, [sys.executable, *sys.argv], env)


def main() -> None:
    fixed_malloc_threshold()
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--ops", default="read,write,pretty", help="of read, write, pretty, loads, dumps")
    ap.add_argument("--docs", default="*", help="comma-separated name patterns")
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--quick", action="store_true", help="the small generated documents only")
    args = ap.parse_args()

    old = load_build("old", shared_object(args.old))
    new = load_build("new", shared_object(args.new))
    ops = args.ops.split(",")
    patterns = args.docs.split(",")
    settings = Settings(rounds=args.rounds, min_sample=0.05, slow=0.3, very_slow=1.5, too_slow=10)
    print(f"{'document':32}" + "".join(f"{op:>10}" for op in ops) + "   (old ÷ new; above 1: new faster)")
    product = {op: [] for op in ops}
    for src in data.document_sources(args.quick):
        if not any(fnmatch.fnmatch(src.name, p) for p in patterns):
            continue
        text = src.load()
        try:
            old["read"](text)
        except Exception as exc:
            print(f"{src.name:32} not readable: {exc}")
            continue
        cells = []
        for op in ops:
            arg = text
            trees = [text]
            if op not in ("read", "loads"):
                # Objects from the standard library's reader, not from either build (each build
                # knows its own TzInfo). Two trees, each written by both builds: where a tree's
                # objects lie in memory moves a large write by up to a third, so one tree for
                # each build would time the trees as much as the builds.
                arg = tomllib.loads(text)
                trees = [arg, tomllib.loads(text)]
            try:
                a = old[op](arg)
            except Exception as exc:
                try:
                    new[op](arg)
                    sys.exit(f"{src.name} {op}: the old build raised {exc!r}, the new one did not")
                except Exception as exc2:
                    if str(exc) != str(exc2):
                        sys.exit(f"{src.name} {op}: errors differ: {exc!r} / {exc2!r}")
                cells.append(f"{'refused':>10}")
                continue
            if not same(a, new[op](arg)):
                sys.exit(f"{src.name} {op}: the two builds give different results")
            calls = {}
            for t, tree in enumerate(trees):
                for label, build in (("old", old), ("new", new)):
                    fn = (lambda f=build[op], x=tree: f(x))
                    calls[label, t] = (fn, timed(fn, 1))
            gc.collect()
            times = interleave(calls, settings)
            # The geometric mean of the ratios on each tree.
            ratio = math.exp(statistics.fmean(
                math.log(statistics.median(times["old", t]) / statistics.median(times["new", t]))
                for t in range(len(trees))))
            product[op].append(ratio)
            cells.append(f"{ratio:10.3f}")
        print(f"{src.name:32}" + "".join(cells), flush=True)
    means = [
        f"{math.exp(statistics.fmean(math.log(r) for r in rs)):10.3f}" if rs else f"{'—':>10}"
        for rs in product.values()
    ]
    print(f"{'geometric mean':32}" + "".join(means))


if __name__ == "__main__":
    main()
