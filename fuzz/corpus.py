"""Fills a fuzzing corpus directory with seed documents.

    python fuzz/corpus.py [--max-bytes N] OUT_DIR

Seeds come from fuzz/seeds/, from documents made here (tables of a few thousand keys in each
shape that goes through a table's key index, nesting at and around the depth limit), from the
TOML documents of ../shared/toml-test/ and ../shared/toml-test-1.1/ when they are present, and
from the string literals of the test suite that look like documents; seeds longer than N bytes
(default 64 KiB) are left out. Each seed is named after a hash of its content, so that running
this twice adds nothing.
"""

from __future__ import annotations

import ast
import hashlib
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
SHARED = ROOT.parent / "shared"


def test_documents() -> list[bytes]:
    """String constants of tests/*.py that could be TOML: short and holding '=' or '['."""
    found = []
    for path in sorted((ROOT / "tests").glob("*.py")):
        tree = ast.parse(path.read_text(encoding="utf-8"), str(path))
        for node in ast.walk(tree):
            if isinstance(node, ast.Constant) and isinstance(node.value, str):
                s = node.value
                if 2 <= len(s) <= 4096 and ("=" in s or "[" in s):
                    try:
                        found.append(s.encode("utf-8"))
                    except UnicodeEncodeError:  # lone surrogates: no document has them
                        pass
    return found


# Keys of one table past the size where it gets a key index and past three of its growths
# (16, 64, ..., 16384 slots): 2,100 keys fill more than half of 4,096 slots.
WIDE = 2100
# The reader's limit of nesting; documents are made one level under it, at it and over it.
DEPTH = 1000


def wide_tables(n: int = WIDE) -> list[bytes]:
    """One table of n keys in each shape that finds keys through the table's index: dotted keys,
    [k] headers, [[k]] headers, [t.k] sub-headers, dotted keys in an inline table, and plain keys
    for comparison. Each comes once as written and once ending in a repeat of an early key of
    the same shape, which the index must find."""
    keys = [f"k{i}" for i in range(n)]
    shapes = {
        "dotted": ("".join(f"a.{k}=1\n" for k in keys), "a.k7=2\n"),
        "header": ("".join(f"[{k}]\n" for k in keys), "[k7]\n"),
        "aot": ("".join(f"[[{k}]]\n" for k in keys), "[k7]\n"),
        "sub-header": ("[t]\n" + "".join(f"[t.{k}]\n" for k in keys), "[t.k7]\n"),
        "inline-dotted": ("t={" + ",".join(f"a.{k}=1" for k in keys) + "}\n", None),
        "plain": ("".join(f"{k}=1\n" for k in keys), "k7=2\n"),
        # Tables and arrays of tables mixed under one parent, reopened from dotted keys.
        "mixed": ("".join(f"[p.{k}]\n[[p.x{k}]]\n" for k in keys[: n // 2])
                  + "[q]\n" + "".join(f"{k}.z=1\n" for k in keys[: n // 2]), "[p.k7]\n"),
    }
    out = []
    for doc, repeat in shapes.values():
        out.append(doc.encode())
        if repeat is not None:
            out.append((doc + repeat).encode())
    # The inline table's repeat goes inside its braces.
    out.append(("t={" + ",".join(f"a.{k}=1" for k in keys) + ",a.k7=2}\n").encode())
    return out


def deep_documents(limit: int = DEPTH) -> list[bytes]:
    """Arrays, inline tables, headers, arrays of tables, dotted keys and mixes of them nested
    one level under the limit, at it and one over it."""
    out = []
    for d in (limit - 1, limit, limit + 1):
        path = ".".join(["k"] * d)
        mixed = ["[", "{b="] * d  # arrays and inline tables in turn
        out += [
            f"a = {'[' * d}{']' * d}\n",
            f"a = {'[' * (d - 1)}1{']' * (d - 1)}\n",
            "a = " + "{b=" * d + "1" + "}" * d + "\n",
            "a = " + "{b=" * (d - 1) + "{}" + "}" * (d - 1) + "\n",
            "a = " + "".join(mixed[:d]) + "1" + "]" * (d % 2) + "}]" * (d // 2) + "\n",
            f"[{path}]\nx = 1\n",
            f"[[{path}]]\nx = 1\n",
            f"{path} = 1\n",
            f"[{'.'.join(['k'] * (d // 2))}]\n{'.'.join(['k'] * (d - d // 2))} = 1\n",
            f"[{'.'.join(['k'] * (d - 2))}]\nx = [[1]]\n",
            f"x = {{{path} = 1}}\n",
        ]
    return [doc.encode() for doc in out]


def seeds(max_bytes: int) -> list[bytes]:
    out = [p.read_bytes() for p in sorted((ROOT / "fuzz" / "seeds").iterdir()) if p.is_file()]
    out += wide_tables() + deep_documents()
    for name in ("toml-test", "toml-test-1.1"):
        suite = SHARED / name
        if suite.is_dir():
            out += [p.read_bytes() for p in sorted(suite.rglob("*.toml"))]
    out += test_documents()
    return [s for s in out if len(s) <= max_bytes]


def main() -> None:
    args = sys.argv[1:]
    max_bytes = 64 * 1024
    if len(args) == 3 and args[0] == "--max-bytes" and args[1].isdigit():
        max_bytes = int(args[1])
        args = args[2:]
    if len(args) != 1:
        sys.exit(__doc__)
    target = Path(args[0])
    target.mkdir(parents=True, exist_ok=True)
    count = 0
    for data in seeds(max_bytes):
        name = target / hashlib.sha1(data).hexdigest()
        if not name.exists():
            name.write_bytes(data)
            count += 1
    print(f"corpus.py: {count} seeds written to {target}")


if __name__ == "__main__":
    main()
