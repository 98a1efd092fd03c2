"""Fills a fuzzing corpus directory with seed documents.

    python fuzz/corpus.py [--max-bytes N] OUT_DIR

Seeds come from fuzz/seeds/, from the TOML documents of ../shared/toml-test/ when that is
present, and from the string literals of the test suite that look like documents; seeds longer
than N bytes (default 64 KiB) are left out. Each seed is named after a hash of its content, so
that running this twice adds nothing.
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


def seeds(max_bytes: int) -> list[bytes]:
    out = [p.read_bytes() for p in sorted((ROOT / "fuzz" / "seeds").iterdir()) if p.is_file()]
    suite = SHARED / "toml-test"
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
