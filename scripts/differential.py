"""Differential of two builds of karvo's core: every result and every error must be the same.

    python scripts/differential.py OLD NEW [--texts N] [--objects N] [--seed S]
        [--copy-min N [--release-lag N]]

OLD and NEW are builds as benchmarks/ab.py takes them (`scripts/build_at.sh REV DIR` makes
one). Reading: the conformance suites beside the repository, the fuzzing seeds, the test
suite's document-like strings and N random mutations of them, each read by both builds
(`deserialize`, and `loads` in both TOML versions). Writing: N random objects (every type the
writer knows, texts of every width, floats from random bits, zones of three kinds, values it
refuses), each written by both in both layouts, with and without `none_value`, and through
`dumps` with options. Prints the counts and exits non-zero at the first difference.
"""

from __future__ import annotations

import argparse
import datetime as dt
import math
import os
import random
import struct
import sys
from pathlib import Path
from typing import Any, Callable

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "benchmarks"))
sys.path.insert(0, str(ROOT / "fuzz"))
from ab import load_build, same, shared_object  # noqa: E402

import corpus  # noqa: E402


def outcome(fn: Callable[..., Any], *args: Any, **kwargs: Any) -> tuple[str, Any]:
    try:
        return "ok", fn(*args, **kwargs)
    except RecursionError:
        return "error", "RecursionError"
    except Exception as exc:  # the type and the whole message must match
        return "error", f"{type(exc).__module__}.{type(exc).__qualname__}: {exc}"


def agree(a: tuple[str, Any], b: tuple[str, Any]) -> bool:
    return a[0] == b[0] and (a[1] == b[1] if a[0] == "error" else same(a[1], b[1]))


# ---------------------------------------------------------------------------------------------
# Texts

ALPHABET = list('=[]{}.,"\'\\#\n\r\t -_+:abczTZe0123456789') + ["é", "\u3042", "😀", "\x00", "\x7f"]
SNIPPETS = ['"""', "'''", "[[", "]]", "\\u00e9", "\\U0001F600", "1979-05-27T07:32:00Z", "0x1F",
            "1e10", "inf", "nan", "true", "a.b.c", " = ", "\n[t]\n", "\n[[a]]\n", "{x = 1}"]


def mutate(rng: random.Random, text: str) -> str:
    chars = list(text)
    for _ in range(rng.choice((1, 1, 1, 2, 4))):
        at = rng.randint(0, len(chars))
        kind = rng.random()
        if kind < 0.35 and chars:
            del chars[min(at, len(chars) - 1)]
        elif kind < 0.7:
            chars.insert(at, rng.choice(ALPHABET))
        elif kind < 0.85:
            chars[at:at] = list(rng.choice(SNIPPETS))
        elif chars:
            chars[min(at, len(chars) - 1)] = rng.choice(ALPHABET)
    return "".join(chars)


def texts(rng: random.Random, count: int) -> list[str]:
    base = []
    for suite in ("toml-test", "toml-test-1.1"):
        for path in sorted((ROOT.parent / "shared" / suite).glob("*/**/*.toml")):
            base.append(path.read_bytes())
    base += [p.read_bytes() for p in sorted((ROOT / "fuzz" / "seeds").glob("*")) if p.is_file()]
    base += corpus.test_documents()
    decoded = []
    for raw in base:
        try:
            decoded.append(raw.decode("utf-8"))
        except UnicodeDecodeError:
            pass
    small = [t for t in decoded if len(t) < 4096] or ["a = 1\n"]
    return decoded + [mutate(rng, rng.choice(small)) for _ in range(count)]


# ---------------------------------------------------------------------------------------------
# Objects

WIDE = ["a", "Z_-9", "é", "ÿ", "\u0100", "\u3042", "\u20ac", "😀", "\U0010ffff", "\n", "\t", '"', "\\",
        "\x00", "\x1f", "\x7f", "'", " ", "#", "=", "."]


def some_text(rng: random.Random) -> str:
    n = rng.choice((0, 1, 2, 3, 5, 8, 20, 70))
    pool = WIDE if rng.random() < 0.5 else WIDE[:4]
    text = "".join(rng.choice(pool) if rng.random() < 0.6 else rng.choice("abcxyz_-0") for _ in range(n))
    return text + "\ud800" if rng.random() < 0.005 else text  # no UTF-8 form: refused


def some_float(rng: random.Random) -> float:
    r = rng.random()
    if r < 0.4:
        return struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
    if r < 0.7:
        return round(rng.uniform(-1e6, 1e6), rng.randint(0, 8))
    return rng.choice([0.0, -0.0, 1.0, 0.1, 1e16, 1e15, 123456789012345680.0, 5e-324, 1.7976931348623157e308,
                       math.inf, -math.inf, math.nan, 2.0**53, 1e-7, 1e21, 1e22])


def some_zone(rng: random.Random, tzinfo_type: type) -> Any:
    minutes = rng.randint(-1439, 1439)
    r = rng.random()
    if r < 0.3:
        return None
    if r < 0.6:
        return dt.timezone(dt.timedelta(minutes=minutes))
    if r < 0.9:
        return tzinfo_type(minutes // 60 if minutes >= 0 else -((-minutes) // 60), (abs(minutes) % 60))
    return dt.timezone.utc


def scalar(rng: random.Random, tzinfo_type: type) -> Any:
    kind = rng.randrange(14)
    if kind == 0:
        return rng.choice([0, 1, -1, 2**63 - 1, -(2**63), 2**63, rng.getrandbits(40) - 2**39])
    if kind == 1:
        return some_float(rng)
    if kind == 2:
        return rng.random() < 0.5
    if kind in (3, 4, 5):
        return some_text(rng)
    if kind == 6:
        return dt.date(rng.randint(1, 9999), rng.randint(1, 12), rng.randint(1, 28))
    if kind == 7:
        return dt.time(rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59),
                       rng.choice([0, 0, 1, 999999, rng.randint(0, 999999)]))
    if kind in (8, 9):
        return dt.datetime(rng.randint(1, 9999), rng.randint(1, 12), rng.randint(1, 28), rng.randint(0, 23),
                           rng.randint(0, 59), rng.randint(0, 59), rng.choice([0, 0, 120000, rng.randint(0, 999999)]),
                           tzinfo=some_zone(rng, tzinfo_type))
    if kind == 10:
        return None
    if kind == 11 and rng.random() < 0.05:  # rare: one refused value refuses the whole object
        return rng.choice([b"x", {1, 2}, object(), 1 + 2j, frozenset()])
    return rng.choice([math.nan, "", "a b", "日本"])


# The containers made so far for the object being made, its ancestors among them: a value may
# be one of them again (a container shared, or one inside itself).
MADE: list = []


def value(rng: random.Random, depth: int, tzinfo_type: type) -> Any:
    r = rng.random()
    if MADE and r < 0.01:
        return rng.choice(MADE)
    if r > 0.995:  # a chain of containers deeper than the rest, dicts and lists mixed
        inner = value(rng, depth + 1, tzinfo_type)
        for _ in range(rng.randint(4, 30)):
            inner = {key(rng): inner} if rng.random() < 0.6 else [inner]
            MADE.append(inner)
        return inner
    if depth > 4 or r < 0.55:
        return scalar(rng, tzinfo_type)
    if r < 0.75:
        items = [value(rng, depth + 1, tzinfo_type) for _ in range(rng.randint(0, 4))]
        return tuple(items) if rng.random() < 0.1 else items
    if r < 0.85:  # arrays of tables
        return [table(rng, depth + 1, tzinfo_type) for _ in range(rng.randint(1, 3))]
    return table(rng, depth + 1, tzinfo_type)


class KeyStr(str):
    """A str subclass key: its text may repeat another key's."""


def key(rng: random.Random) -> Any:
    if rng.random() < 0.01:
        # Odd keys: refused, dropped, or giving the text of another key ("true", "a", "é").
        return rng.choice([1, None, b"k", True, False, KeyStr("a"), KeyStr("é"), KeyStr("k")])
    return rng.choice(["a", "b", "key", "x-y", "a_1", "", "a.b", "é", "with space", "😀", "0", "\n", "true",
                       "null", "k"]) \
        if rng.random() < 0.5 else some_text(rng)


def table(rng: random.Random, depth: int, tzinfo_type: type) -> dict:
    made: dict = {}
    MADE.append(made)
    for _ in range(rng.randint(0, 5)):
        k = key(rng)
        made[k] = value(rng, depth, tzinfo_type)
    return made


# ---------------------------------------------------------------------------------------------


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--texts", type=int, default=200_000, help="random mutations read (default 200,000)")
    ap.add_argument("--objects", type=int, default=200_000, help="random objects written (default 200,000)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument(
        "--copy-min",
        type=int,
        help="NEW reads non-ASCII strs of at least this many characters through a private UTF-8"
        " copy (0: every one); each read then gets a str of its own, with no UTF-8 form cached",
    )
    ap.add_argument(
        "--release-lag",
        type=int,
        help="with --copy-min, NEW gives its copy's pages back from this many bytes behind the"
        " furthest text its building walk has asked for (0: all of them)",
    )
    args = ap.parse_args()
    old = load_build("old", shared_object(args.old))
    new = load_build("new", shared_object(args.new))
    fresh = args.copy_min is not None
    if fresh:
        new["native"]._set_utf8_copy_min(args.copy_min)
    if args.release_lag is not None:
        new["native"]._set_utf8_release_lag(args.release_lag)
    rng = random.Random(args.seed)

    counts = {"read ok": 0, "read error": 0, "write ok": 0, "write error": 0}

    def check(what: str, op: str, arg: Any, **kwargs: Any) -> None:
        # With --copy-min a read gets an equal str of its own: a read caches the UTF-8 form in
        # its str, which the next read would then use.
        def given(x: Any) -> Any:
            if fresh and what == "read":
                return x.encode("utf-8", "surrogatepass").decode("utf-8", "surrogatepass")
            return x

        a = outcome(old[op], given(arg), **kwargs)
        b = outcome(new[op], given(arg), **kwargs)
        if not agree(a, b):
            print(f"DIFFERENT {op}{kwargs or ''} on {arg!r:.2000}\n  old: {a!r:.2000}\n  new: {b!r:.2000}")
            os._exit(1)
        counts[f"{what} {a[0]}"] += 1

    for text in texts(rng, args.texts):
        check("read", "read", text)
        check("read", "loads", text)
        check("read", "loads", text, toml_version="1.0")
    tzinfo_type = type(old["read"]("a = 2000-01-01T00:00:00+01:00")["a"].tzinfo)
    for _ in range(args.objects):
        MADE.clear()
        obj = table(rng, 0, tzinfo_type)
        for op in ("write", "pretty"):
            check("write", op, obj)
            check("write", op, obj, none_value="null")
        check("write", "dumps", obj)
        check("write", "dumps", obj, pretty=True, indent=2, multiline_strings=True)
    print(", ".join(f"{v:,} {k}" for k, v in counts.items()) + ": no difference")


if __name__ == "__main__":
    # Some seeds nest to the reader's depth limit: the comparison recurses as deep.
    import threading

    sys.setrecursionlimit(200_000)
    threading.stack_size(1 << 30)
    worker = threading.Thread(target=main)
    worker.start()
    worker.join()
