#!/usr/bin/env python3
"""Speed and memory of karvo against other TOML libraries, with JSON as the floor.

Run from the repository root:

    python benchmarks/run.py            # every document, full rounds
    python benchmarks/run.py --quick    # a few seconds: small generated documents only

Each document is read (and the data written back) by every contender in turns, round after
round, in one process; the median time of each becomes MB/s of the TOML text. A library that is
missing, or that raises on a document, is reported as such and never stops the run.
"""

from __future__ import annotations

import argparse
import datetime as dt
import faulthandler
import fnmatch
import gc
import importlib
import importlib.metadata
import json
import math
import os
import platform
import random
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from functools import partial
from pathlib import Path
from typing import Any, Callable, Optional

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
SHARED_DATA = REPO.parent / "shared" / "bench-data"
RESULTS = HERE / "results"

MB = 1e6  # MB/s means 10**6 bytes of UTF-8 TOML text per second


# --------------------------------------------------------------------------------------------
# Contenders: one row per library, so adding a peer is one line.


@dataclass(frozen=True)
class Reader:
    name: str
    module: str
    dist: Optional[str]  # distribution name for the version; None for the standard library
    make: Callable[[Any], Callable[[str], Any]]


@dataclass(frozen=True)
class Writer:
    name: str
    module: str
    dist: Optional[str]
    compact: Callable[[Any], Callable[[Any], Any]]
    # None: the library has one layout, so its compact figure stands in the pretty table too.
    pretty: Optional[Callable[[Any], Callable[[Any], Any]]] = None


KARVO = "karvo"

READERS = (
    Reader(KARVO, "karvo._karvo", "karvo", lambda m: m.deserialize),
    Reader("tomllib", "tomllib", None, lambda m: m.loads),
    Reader("tomli", "tomli", "tomli", lambda m: m.loads),
    Reader("toml", "toml", "toml", lambda m: m.loads),
    Reader("tomlkit", "tomlkit", "tomlkit", lambda m: m.loads),
    Reader("pytomlpp", "pytomlpp", "pytomlpp", lambda m: m.loads),
    # 1.0.0: the TOML version the other contenders read.
    Reader("toml_rs", "toml_rs", "toml-rs", lambda m: partial(m.loads, toml_version="1.0.0")),
    Reader("fasttoml", "fasttoml", "fasttoml", lambda m: m.loads),
    Reader("qtoml", "qtoml", "qtoml", lambda m: m.loads),
)

WRITERS = (
    Writer(KARVO, "karvo._karvo", "karvo", lambda m: m.serialize, lambda m: m.serialize_pretty),
    Writer("tomli_w", "tomli_w", "tomli-w", lambda m: m.dumps),
    Writer("toml", "toml", "toml", lambda m: m.dumps),
    Writer("tomlkit", "tomlkit", "tomlkit", lambda m: m.dumps),
    Writer("pytomlpp", "pytomlpp", "pytomlpp", lambda m: m.dumps),
    Writer(
        "toml_rs",
        "toml_rs",
        "toml-rs",
        lambda m: partial(m.dumps, toml_version="1.0.0"),
        lambda m: partial(m.dumps, pretty=True, toml_version="1.0.0"),
    ),
    Writer("qtoml", "qtoml", "qtoml", lambda m: m.dumps),
)

# The floor: the same data as JSON text (date-times as ISO text).
JSON_READERS = (
    Reader("json", "json", None, lambda m: m.loads),
    Reader("orjson", "orjson", "orjson", lambda m: m.loads),
)
JSON_WRITERS = (
    Writer("json", "json", None, lambda m: m.dumps),
    Writer("orjson", "orjson", "orjson", lambda m: m.dumps),
)

# The data that writers get and results are checked against comes from the fastest of these
# (tomli's wheels are compiled; tomllib is its pure-Python form).
REFERENCE_READERS = ("tomli", "tomllib")


def is_fatal(exc: BaseException) -> bool:
    return isinstance(exc, KeyboardInterrupt)


def error_text(exc: BaseException, limit: int = 160) -> str:
    msg = " ".join(str(exc).split())
    if len(msg) > limit:
        msg = msg[: limit - 1] + "…"
    return f"{type(exc).__name__}: {msg}" if msg else type(exc).__name__


_modules: dict[str, tuple[Any, Optional[str]]] = {}


def load_module(name: str) -> tuple[Any, Optional[str]]:
    """The module, or None and why it is not available; tried once per process."""
    if name not in _modules:
        try:
            _modules[name] = (importlib.import_module(name), None)
        except BaseException as exc:  # a broken peer may raise anything on import
            if is_fatal(exc):
                raise
            _modules[name] = (None, error_text(exc))
    return _modules[name]


def version_of(module: str, dist: Optional[str]) -> str:
    if dist is None:
        return f"stdlib (Python {platform.python_version()})"
    try:
        return importlib.metadata.version(dist)
    except importlib.metadata.PackageNotFoundError:
        mod = _modules.get(module, (None, None))[0]
        return str(getattr(mod, "__version__", "?"))


# --------------------------------------------------------------------------------------------
# Generated documents. The TOML text is written with plain string formatting, so that these
# figures do not depend on any writer being right; every document has its own fixed seed.

WORDS = (
    "alpha bravo cargo delta echo fern glyph harbor iris jade kite lumen maple nova orbit pixel "
    "quartz raven sable tundra umber vivid willow xenon yarrow zephyr anchor beacon cobalt drift "
    "ember flint grove haze ingot jolt karst ledger mesa nimbus onyx prism quill ridge spire "
    "thistle"
).split()
SCRIPTS = (
    "Grüße aus Köln, naïve café, façade, Ærø",
    "Съешь же ещё этих мягких французских булок",
    "Ταχίστη αλώπηξ βαφής ψημένη γη",
    "敏捷的棕色狐狸跳过了懒狗",
    "日本語のテキストとカタカナ",
    "हिन्दी में कुछ पाठ",
    "emoji 😀 🚀 🎉 ✨ 🧪",
    "plain ascii text with some length to it",
)


def _word(rng: random.Random) -> str:
    return rng.choice(WORDS)


def _name(rng: random.Random, i: int) -> str:
    return "-".join(_word(rng) for _ in range(rng.randint(1, 3))) + f"-{i}"


def _semver(rng: random.Random) -> str:
    return f"{rng.randint(0, 9)}.{rng.randint(0, 40)}.{rng.randint(0, 30)}"


def _hex(rng: random.Random, n: int) -> str:
    return "".join(rng.choice("0123456789abcdef") for _ in range(n))


def toml_basic(s: str, rng: Optional[random.Random] = None) -> str:
    """A TOML basic string; with rng, some non-ASCII characters become \\u / \\U escapes."""
    out = ['"']
    for ch in s:
        o = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\t":
            out.append("\\t")
        elif ch == "\r":
            out.append("\\r")
        elif o < 0x20 or o == 0x7F:
            out.append(f"\\u{o:04X}")
        elif o > 0x7F and rng is not None and rng.random() < 0.25:
            out.append(f"\\u{o:04X}" if o <= 0xFFFF else f"\\U{o:08X}")
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def _date(rng: random.Random) -> str:
    return f"{rng.randint(1970, 2038):04d}-{rng.randint(1, 12):02d}-{rng.randint(1, 28):02d}"


def _time(rng: random.Random, fraction: bool) -> str:
    t = f"{rng.randint(0, 23):02d}:{rng.randint(0, 59):02d}:{rng.randint(0, 59):02d}"
    if fraction:
        t += "." + "".join(rng.choice("0123456789") for _ in range(rng.randint(1, 6)))
    return t


def _offset(rng: random.Random) -> str:
    r = rng.random()
    if r < 0.35:
        return "Z"
    sign = "+" if r < 0.7 else "-"
    return f"{sign}{rng.randint(0, 14):02d}:{rng.choice((0, 15, 30, 45)):02d}"


def _offset_datetime(rng: random.Random) -> str:
    sep = "T" if rng.random() < 0.85 else " "
    return f"{_date(rng)}{sep}{_time(rng, rng.random() < 0.5)}{_offset(rng)}"


def _local_datetime(rng: random.Random) -> str:
    return f"{_date(rng)}T{_time(rng, rng.random() < 0.4)}"


def _float(rng: random.Random) -> str:
    kind = rng.random()
    if kind < 0.6:
        return repr(round(rng.uniform(-1e4, 1e4), rng.randint(0, 6)))
    if kind < 0.9:
        return repr(rng.uniform(-1, 1) * 10.0 ** rng.randint(-30, 30))
    return f"{rng.randint(1, 9)}.{rng.randint(0, 999):03d}e{rng.choice('+-')}{rng.randint(1, 99)}"


class _Doc:
    """Text parts with a running UTF-8 size."""

    def __init__(self) -> None:
        self.parts: list[str] = []
        self.size = 0

    def add(self, s: str) -> None:
        self.parts.append(s)
        self.size += len(s.encode("utf-8"))

    def text(self) -> str:
        return "".join(self.parts)


def gen_lock(rng: random.Random, target: int) -> str:
    d = _Doc()
    d.add("# This file is generated by the package manager.\n# It is not meant to be edited.\n")
    d.add("version = 3\n\n")
    names: list[tuple[str, str]] = []
    metadata: list[str] = []
    i = 0
    while d.size + sum(map(len, metadata)) < target:
        name, version = _name(rng, i), _semver(rng)
        lines = [
            "[[package]]",
            f'name = "{name}"',
            f'version = "{version}"',
        ]
        if rng.random() < 0.9:
            lines.append('source = "registry+https://example.invalid/index"')
            lines.append(f'checksum = "{_hex(rng, 64)}"')
        else:
            lines.append(f'source = "git+https://example.invalid/{name}?rev={_hex(rng, 7)}"')
        if names and rng.random() < 0.75:
            lines.append("dependencies = [")
            for dep, dep_version in rng.sample(names, min(len(names), rng.randint(1, 8))):
                lines.append(f' "{dep} {dep_version}",' if rng.random() < 0.2 else f' "{dep}",')
            lines.append("]")
        d.add("\n".join(lines) + "\n\n")
        if rng.random() < 0.15:
            key = f"checksum {name} {version} (registry+https://example.invalid/index)"
            metadata.append(f'"{key}" = "{_hex(rng, 64)}"\n')
        names.append((name, version))
        i += 1
    d.add("[metadata]\n" + "".join(metadata))
    return d.text()


def gen_config(rng: random.Random, target: int) -> str:
    d = _Doc()
    d.add(
        "# Service configuration\n"
        'title = "Fleet configuration"\n'
        f"generated = {_date(rng)}\n"
        "debug = false\n\n"
        "[owner]\n"
        'name = "Operations"\n'
        'email = "ops@example.invalid"\n'
        f"since = {_date(rng)}T{_time(rng, False)}\n\n"
        "[database]\n"
        "enabled = true\n"
        "ports = [ 8000, 8001, 8002 ]\n"
        'data = [ ["delta", "phi"], [3.14] ]\n'
        "temp_targets = { cpu = 79.5, case = 72.0 }\n"
        "pool.min = 4\n"
        "pool.max = 64\n\n"
    )
    for region in ("eu-west", "us-east", "ap-south"):
        d.add(
            f"[servers.{region}]\n"
            f'ip = "10.{rng.randint(0, 255)}.{rng.randint(0, 255)}.{rng.randint(1, 254)}"\n'
            f'role = "{rng.choice(("frontend", "backend", "cache"))}"\n'
            f"weight = {rng.randint(1, 100)}\n\n"
        )
    i = 0
    while d.size < target:
        name = _name(rng, i)
        lines = [
            f"# service {i}",
            "[[services]]",
            f'name = "{name}"',
            f"enabled = {rng.choice(('true', 'false'))}",
            f"replicas = {rng.randint(1, 12)}",
            f"cpu = {round(rng.uniform(0.1, 8), 2)!r}",
            f'image = "registry.example.invalid/{_word(rng)}/{name}:{_semver(rng)}"',
            f"timeout.connect = {round(rng.uniform(0.1, 5), 1)!r}",
            f"timeout.read = {rng.randint(1, 120)}  # seconds",
            f'labels = {{ tier = "{_word(rng)}", team = "{_word(rng)}", canary = {rng.choice(("true", "false"))} }}',
            f"maintenance = {_time(rng, False)}",
            f"started = {_date(rng)}",
            f'tags = [{", ".join(toml_basic(_word(rng)) for _ in range(rng.randint(0, 5)))}]',
            "",
            "[services.env]",
        ]
        for k in rng.sample(WORDS, rng.randint(1, 5)):
            lines.append(f'{k.upper()} = "{_word(rng)}-{rng.randint(0, 999)}"')
        lines.append("")
        for r in range(rng.randint(1, 3)):
            methods = ", ".join(f'"{m}"' for m in rng.sample(("GET", "POST", "PUT", "DELETE"), 2))
            lines += [
                "[[services.routes]]",
                f'path = "/api/v{rng.randint(1, 3)}/{_word(rng)}/{r}"',
                f"methods = [{methods}]",
                f"weight = {round(rng.random(), 3)!r}",
                "",
            ]
        d.add("\n".join(lines) + "\n")
        i += 1
    return d.text()


def gen_numbers(rng: random.Random, target: int) -> str:
    d = _Doc()
    d.add("# numeric series\n")
    i = 0
    while d.size < target:
        ints = ", ".join(str(rng.randint(-(10**9), 10**9)) for _ in range(rng.randint(10, 40)))
        floats = ", ".join(_float(rng) for _ in range(rng.randint(10, 40)))
        rows = "\n".join(
            "  [" + ", ".join(repr(round(rng.uniform(-1, 1), 4)) for _ in range(4)) + "],"
            for _ in range(4)
        )
        d.add(
            f"[series.s{i:06d}]\n"
            f"count = {rng.randint(1, 999)}_{rng.randint(0, 999):03d}_{rng.randint(0, 999):03d}\n"
            f"mask = 0x{_hex(rng, 4)}_{_hex(rng, 4)}\n"
            f"mode = 0o{rng.randint(0, 0o777):o}\n"
            f"flags = 0b{rng.randint(0, 255):08b}\n"
            f"big = {rng.randint(-(2**63), 2**63 - 1)}\n"
            f"scale = {rng.randint(1, 9)}.{rng.randint(0, 99):02d}e{rng.randint(-40, 40)}\n"
            f"ratio = {_float(rng)}\n"
            f"limits = [ inf, -inf, nan, +inf ]\n"
            f"ints = [ {ints} ]\n"
            f"floats = [ {floats} ]\n"
            f"matrix = [\n{rows}\n]\n\n"
        )
        i += 1
    return d.text()


def gen_strings(rng: random.Random, target: int) -> str:
    d = _Doc()
    d.add("# string values\n")
    i = 0
    while d.size < target:
        text = rng.choice(SCRIPTS)
        words = " ".join(_word(rng) for _ in range(rng.randint(3, 12)))
        escaped = f'Tab\there, "quoted" {words}, back\\slash,\nnew line, {text}'
        para = "\n".join(" ".join(_word(rng) for _ in range(rng.randint(4, 10))) for _ in range(3))
        d.add(
            f"[entry.e{i:06d}]\n"
            f'plain = "{words}"\n'
            f"escaped = {toml_basic(escaped, rng)}\n"
            f'text = "{text} {_word(rng)}"\n'
            f"literal = 'C:\\Users\\{_word(rng)}\\{words.replace(' ', '_')}.txt'\n"
            f"multi = \"\"\"\n{para} \\\n    {text}\"\"\"\n"
            f"multi_literal = '''\n{para}\nraw \\n stays {text}\n'''\n"
            f'"quoted key {_word(rng)}" = "{_word(rng)}"\n\n'
        )
        i += 1
    return d.text()


def gen_datetimes(rng: random.Random, target: int) -> str:
    d = _Doc()
    d.add("# events\n")
    i = 0
    while d.size < target:
        history = ", ".join(_offset_datetime(rng) for _ in range(rng.randint(1, 6)))
        days = ", ".join(_date(rng) for _ in range(rng.randint(1, 4)))
        d.add(
            "[[event]]\n"
            f"id = {i}\n"
            f"at = {_offset_datetime(rng)}\n"
            f"local = {_local_datetime(rng)}\n"
            f"day = {_date(rng)}\n"
            f"time = {_time(rng, rng.random() < 0.5)}\n"
            f"window = {{ start = {_offset_datetime(rng)}, end = {_offset_datetime(rng)} }}\n"
            f"history = [ {history} ]\n"
            f"days = [ {days} ]\n\n"
        )
        i += 1
    return d.text()


GENERATED = (
    ("lock", gen_lock),
    ("config", gen_config),
    ("numbers", gen_numbers),
    ("strings", gen_strings),
    ("datetimes", gen_datetimes),
)
SIZES = (("small", 12_000), ("large", 3_000_000))


def read_text(path: Path) -> str:
    # newline="" keeps the text as it is on disk (CRLF stays CRLF)
    with open(path, encoding="utf-8", newline="") as f:
        return f.read()


@dataclass
class DocSource:
    name: str
    load: Callable[[], str]
    origin: str


def document_sources(quick: bool) -> list[DocSource]:
    sources = []
    if not quick and SHARED_DATA.is_dir():
        for path in sorted(SHARED_DATA.glob("*.toml")):
            sources.append(DocSource(path.stem, partial(read_text, path), "shared"))
    for seed, (shape, gen) in enumerate(GENERATED):
        for size_name, target in SIZES:
            if quick and size_name != "small":
                continue
            rng_seed = 1000 + 10 * seed + (size_name == "large")
            load = partial(lambda g, s, t: g(random.Random(s), t), gen, rng_seed, target)
            sources.append(DocSource(f"synth-{shape}-{size_name}", load, "generated"))
    return sources


# --------------------------------------------------------------------------------------------
# Checking outputs against the reference data.


def unwrap(obj: Any) -> Any:
    # Style-preserving documents carry their plain data behind unwrap().
    return obj.unwrap() if hasattr(obj, "unwrap") and callable(obj.unwrap) else obj


def first_difference(a: Any, b: Any, path: str = "") -> Optional[str]:
    """Where a (a contender's data) differs from b (the reference), or None."""
    where = path or "<root>"
    if isinstance(b, dict):
        if not isinstance(a, dict):
            return f"{where}: {type(a).__name__} instead of table"
        if a.keys() != b.keys():
            extra = sorted(map(str, set(a) - set(b)))[:1]
            missing = sorted(map(str, set(b) - set(a)))[:1]
            return f"{where}: keys differ (extra {extra}, missing {missing})"
        for k, v in b.items():
            diff = first_difference(a[k], v, f"{path}.{k}" if path else str(k))
            if diff:
                return diff
        return None
    if isinstance(b, list):
        if not isinstance(a, list):
            return f"{where}: {type(a).__name__} instead of array"
        if len(a) != len(b):
            return f"{where}: {len(a)} items instead of {len(b)}"
        for i, (x, y) in enumerate(zip(a, b)):
            diff = first_difference(x, y, f"{path}[{i}]")
            if diff:
                return diff
        return None
    if type(a) is not type(b):
        return f"{where}: {type(a).__name__} {a!r:.40} instead of {type(b).__name__} {b!r:.40}"
    if isinstance(b, float):
        same = a == b or (math.isnan(a) and math.isnan(b))
    elif isinstance(b, (dt.datetime, dt.time)):
        same = a == b and a.utcoffset() == b.utcoffset()
    else:
        same = a == b
    return None if same else f"{where}: {a!r:.40} instead of {b!r:.40}"


def json_ready(obj: Any) -> Any:
    if isinstance(obj, dict):
        return {k: json_ready(v) for k, v in obj.items()}
    if isinstance(obj, list):
        return [json_ready(v) for v in obj]
    if isinstance(obj, (dt.date, dt.time)):
        return obj.isoformat()
    if isinstance(obj, float) and not math.isfinite(obj):
        return None  # JSON has no inf/nan
    return obj


# --------------------------------------------------------------------------------------------
# Timing.


@dataclass
class Timing:
    status: str = "ok"  # "ok", "n/a", "error"
    message: str = ""
    seconds: list[float] = field(default_factory=list)  # per call, one figure per round
    differs: str = ""  # where the output differs from the reference, if it does

    @property
    def median(self) -> Optional[float]:
        return statistics.median(self.seconds) if self.status == "ok" and self.seconds else None


@dataclass
class Settings:
    rounds: int
    min_sample: float  # seconds per sample; fast calls repeat until they fill it
    slow: float  # first calls slower than this get fewer rounds
    very_slow: float
    too_slow: float  # a first call slower than this is the only sample


def timed(fn: Callable[[], Any], n: int) -> float:
    gc_was_on = gc.isenabled()
    gc.disable()  # results are acyclic: reference counting frees them, as in timeit
    try:
        start = time.perf_counter()
        for _ in range(n):
            fn()
        return (time.perf_counter() - start) / n
    finally:
        if gc_was_on:
            gc.enable()


def interleave(calls: dict[Any, tuple[Callable[[], Any], float]], s: Settings) -> dict[Any, Any]:
    """Time every call once per round, in a rotating order; calls map to (fn, first call time).

    Gives each call's per-round seconds, or the error text if a later call raised.
    """
    plan = {}
    out: dict[Any, Any] = {name: [] for name in calls}
    for name, (fn, first) in calls.items():
        if first >= s.too_slow:
            out[name] = [first]  # some peers are quadratic on wide tables: minutes per call
            continue
        if first >= s.very_slow:
            rounds = min(s.rounds, 2)
        elif first >= s.slow:
            rounds = min(s.rounds, 3)
        else:
            rounds = s.rounds
        n = max(1, min(100_000, int(s.min_sample / max(first, 1e-7))))
        if n > 1:  # the first call may have been slowed by warm-up: ask again
            try:
                n = max(1, min(100_000, int(s.min_sample / max(timed(fn, 1), 1e-7))))
            except BaseException as exc:
                if is_fatal(exc):
                    raise
                out[name] = error_text(exc)
                continue
        plan[name] = (fn, n, rounds)
    names = list(plan)
    gc.collect()
    for r in range(s.rounds):
        k = r % len(names) if names else 0
        for name in names[k:] + names[:k]:
            fn, n, rounds = plan[name]
            if r >= rounds or isinstance(out[name], str):
                continue
            try:
                out[name].append(timed(fn, n))
            except BaseException as exc:  # a call that passed once may still fail later
                if is_fatal(exc):
                    raise
                out[name] = error_text(exc)
    return out


def apply_timings(table: dict[Any, "Timing"], results: dict[Any, Any]) -> None:
    for key, res in results.items():
        if isinstance(res, str):
            table[key].status, table[key].message = "error", res
        else:
            table[key].seconds = res


def first_call(fn: Callable[[], Any]) -> tuple[Any, float, Optional[str]]:
    start = time.perf_counter()
    try:
        result = fn()
    except BaseException as exc:  # karvo's internal fault derives from BaseException
        if is_fatal(exc):
            raise
        return None, 0.0, error_text(exc)
    return result, time.perf_counter() - start, None


# --------------------------------------------------------------------------------------------
# Per document.


@dataclass
class DocResult:
    name: str
    origin: str
    size: int
    read: dict[str, Timing]
    write: dict[str, Timing]
    pretty: dict[str, Timing]
    ref_error: str = ""


def pick_reference(text: str) -> tuple[Optional[str], Any, str]:
    errors = []
    for name in REFERENCE_READERS:
        mod, why = load_module(name)
        if mod is None:
            errors.append(f"{name}: {why}")
            continue
        try:
            return name, mod.loads(text), ""
        except BaseException as exc:
            if is_fatal(exc):
                raise
            errors.append(f"{name}: {error_text(exc)}")
    return None, None, "; ".join(errors) or "no reference reader"


def run_document(src: DocSource, text: str, s: Settings, peers: set[str], ref_name, ref, ref_why) -> DocResult:
    size = len(text.encode("utf-8"))
    read: dict[str, Timing] = {}
    calls: dict[str, tuple[Callable[[], Any], float]] = {}
    json_obj = json_ready(ref) if ref is not None else None
    json_text = json.dumps(json_obj, ensure_ascii=False) if ref is not None else None

    readers = [(r, text, ref) for r in READERS] + [(r, json_text, json_obj) for r in JSON_READERS]
    for r, payload, expected in readers:
        if r.name not in peers:
            continue
        key = r.name
        mod, why = load_module(r.module)
        if mod is None:
            read[key] = Timing("n/a", why)
            continue
        if payload is None:
            read[key] = Timing("n/a", f"no JSON form: {ref_why}")
            continue
        try:
            fn = partial(r.make(mod), payload)
        except BaseException as exc:
            if is_fatal(exc):
                raise
            read[key] = Timing("n/a", error_text(exc))
            continue
        result, first, err = first_call(fn)
        if err:
            read[key] = Timing("error", err)
            continue
        t = Timing()
        if expected is not None:
            try:
                t.differs = first_difference(unwrap(result), expected) or ""
            except BaseException as exc:
                if is_fatal(exc):
                    raise
                t.differs = f"cannot compare: {error_text(exc)}"
        del result
        read[key] = t
        calls[key] = (fn, first)
    apply_timings(read, interleave(calls, s))

    write: dict[str, Timing] = {}
    pretty: dict[str, Timing] = {}
    calls = {}
    # Timing keys: (table, name); a one-layout writer is timed once and shown in both tables.
    entries = [(w, ref, False) for w in WRITERS] + [(w, json_obj, True) for w in JSON_WRITERS]
    for w, data, is_json in entries:
        if w.name not in peers:
            continue
        mod, why = load_module(w.module)
        for table, make in ((write, w.compact), (pretty, w.pretty)):
            if make is None:
                continue
            if mod is None:
                table[w.name] = Timing("n/a", why)
                continue
            if data is None:
                table[w.name] = Timing("n/a", f"no input data: {ref_why}")
                continue
            try:
                fn = partial(make(mod), data)
            except BaseException as exc:
                if is_fatal(exc):
                    raise
                table[w.name] = Timing("n/a", error_text(exc))
                continue
            out, first, err = first_call(fn)
            if err:
                table[w.name] = Timing("error", err)
                continue
            t = Timing()
            if not is_json:
                t.differs = round_trip_difference(out, ref, ref_name)
            del out
            table[w.name] = t
            calls[(id(table), w.name)] = (fn, first)
        if w.pretty is None and w.name in write:
            pretty[w.name] = write[w.name]  # the same Timing object: one layout
    tables = {id(write): write, id(pretty): pretty}
    apply_timings({key: tables[key[0]][key[1]] for key in calls}, interleave(calls, s))
    return DocResult(src.name, src.origin, size, read, write, pretty, ref_why if ref is None else "")


def round_trip_difference(out: Any, ref: Any, ref_name: Optional[str]) -> str:
    if not isinstance(out, str):
        return f"returned {type(out).__name__}, not str"
    mod, _ = load_module(ref_name) if ref_name else (None, None)
    if mod is None:
        return ""
    try:
        back = mod.loads(out)
    except BaseException as exc:
        if is_fatal(exc):
            raise
        return f"output does not read back: {error_text(exc, 100)}"
    diff = first_difference(back, ref)
    return f"reads back differently: {diff}" if diff else ""


# --------------------------------------------------------------------------------------------
# Peak memory of one read, each library in a fresh process.


def _rss_kib(field_name: str) -> Optional[int]:
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field_name + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


WARM_UP_TOML = 'a = 1\nb = "x"\nc = 1979-05-27T07:32:00Z\n[t]\nd = [1.5, 2.5]\n'
WARM_UP_JSON = '{"a": 1, "b": "x", "t": {"d": [1.5, 2.5]}}'


def memory_worker(kind: str, name: str, path: str) -> int:
    """Print {"rss": bytes, "traced": bytes} or {"error": text} for one read of path."""
    import tracemalloc

    table = READERS if kind == "toml" else JSON_READERS
    reader = next(r for r in table if r.name == name)
    mod, why = load_module(reader.module)
    if mod is None:
        print(json.dumps({"status": "n/a", "error": why}))
        return 0
    with open(path, encoding="utf-8", newline="") as f:
        text = f.read()
    fn = reader.make(mod)
    report: dict[str, Any] = {"status": "ok"}
    try:
        # One-time set-up of the library (caches, arenas) is not part of reading this document.
        fn(WARM_UP_JSON if kind == "json" else WARM_UP_TOML)
    except BaseException as exc:
        if is_fatal(exc):
            raise
        print(json.dumps({"status": "error", "error": error_text(exc)}))
        return 0
    gc.collect()
    try:
        # Reset the peak RSS to the current RSS, so the peak is this call's own.
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        before = _rss_kib("VmRSS")
    except OSError:
        before = None  # no /proc: tracemalloc alone
    try:
        result = fn(text)
        peak = _rss_kib("VmHWM")
        if before is not None and peak is not None:
            report["rss"] = (peak - before) * 1024
        del result
    except BaseException as exc:
        if is_fatal(exc):
            raise
        print(json.dumps({"status": "error", "error": error_text(exc)}))
        return 0
    try:
        gc.collect()
        tracemalloc.start()
        result = fn(text)
        report["traced"] = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        del result
    except BaseException as exc:
        if is_fatal(exc):
            raise
        print(json.dumps({"status": "error", "error": error_text(exc)}))
        return 0
    print(json.dumps(report))
    return 0


def measure_memory(name: str, text: str, ref: Any, peers: set[str], timeout: float) -> dict[str, dict]:
    results: dict[str, dict] = {}
    with tempfile.TemporaryDirectory(prefix="karvo-bench-") as tmp:
        toml_path = Path(tmp) / f"{name}.toml"
        toml_path.write_text(text, encoding="utf-8", newline="")
        json_path = Path(tmp) / f"{name}.json"
        if ref is not None:
            json_path.write_text(json.dumps(json_ready(ref), ensure_ascii=False), encoding="utf-8")
        jobs = [("toml", r.name, toml_path) for r in READERS if r.name in peers]
        jobs += [("json", r.name, json_path) for r in JSON_READERS if r.name in peers and ref is not None]

        def one(job):
            kind, peer, path = job
            cmd = [sys.executable, str(Path(__file__).resolve()), "--memory-worker", kind, peer, str(path)]
            try:
                proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, cwd=tmp)
            except subprocess.TimeoutExpired:
                return peer, {"status": "error", "error": f"timed out after {timeout:.0f} s"}
            lines = proc.stdout.strip().splitlines()
            try:
                return peer, json.loads(lines[-1])
            except (IndexError, ValueError):
                tail = " ".join((proc.stderr or "").strip().splitlines()[-1:])
                return peer, {"status": "error", "error": f"worker exit {proc.returncode}: {tail[:160]}"}

        # Each worker is its own process, so running them side by side does not mix their peaks.
        with ThreadPoolExecutor(max_workers=max(1, min(len(jobs), (os.cpu_count() or 2) // 2))) as pool:
            for peer, res in pool.map(one, jobs):
                results[peer] = res
    return results


# --------------------------------------------------------------------------------------------
# Report.


def fmt_speed(v: Optional[float]) -> str:
    if v is None:
        return "—"
    return f"{v:.0f}" if v >= 100 else f"{v:.1f}" if v >= 10 else f"{v:.2f}"


def speed(t: Optional[Timing], size: int) -> Optional[float]:
    m = t.median if t is not None else None
    return size / MB / m if m else None


def cell(t: Optional[Timing], size: int) -> str:
    if t is None:
        return "—"
    if t.status == "n/a":
        return "n/a"
    if t.status == "error":
        return "error: " + t.message.split(":")[0]
    return fmt_speed(speed(t, size)) + ("*" if t.differs else "")


def machine_info() -> dict[str, str]:
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.lower().startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    cores = str(os.cpu_count())
    if hasattr(os, "sched_getaffinity"):
        cores += f" ({len(os.sched_getaffinity(0))} usable)"
    mem = ""
    try:
        with open("/proc/meminfo") as f:
            kib = int(f.readline().split()[1])
            mem = f"{kib / 1024 / 1024:.1f} GiB"
    except (OSError, ValueError, IndexError):
        pass
    commit = ""
    try:
        commit = subprocess.run(
            ["git", "-C", str(REPO), "describe", "--always", "--dirty"],
            capture_output=True, text=True, timeout=10,
        ).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        pass
    return {
        "date": dt.datetime.now(dt.timezone.utc).isoformat(timespec="seconds"),
        "cpu": cpu,
        "cores": cores,
        "memory": mem,
        "python": f"{platform.python_implementation()} {platform.python_version()}",
        "os": platform.platform(),
        "karvo commit": commit,
    }


def ratio(a: Optional[float], b: Optional[float]) -> Optional[float]:
    return a / b if a and b else None


def fmt_ratio(r: Optional[float]) -> str:
    return "—" if r is None else f"{r:.2f}×"


def target_cell(r: Optional[float], goal: float, karvo: Optional[Timing]) -> str:
    if r is None:
        return "—"
    mark = "✓" if r >= goal else "✗"
    return f"{mark} {r:.2f}×" + ("*" if karvo is not None and karvo.differs else "")


def fastest_peer(timings: dict[str, Timing], size: int, floor: set[str]) -> tuple[Optional[str], Optional[float]]:
    """The fastest TOML peer whose output matched the reference."""
    best = (None, None)
    for name, t in timings.items():
        if name == KARVO or name in floor or t.differs:
            continue
        v = speed(t, size)
        if v and (best[1] is None or v > best[1]):
            best = (name, v)
    return best


def speed_tables(lines: list[str], title: str, docs: list[DocResult], attr: str, names: list[str]) -> None:
    lines += [f"## {title}: MB/s of TOML text (median)", ""]
    lines.append("| document | KB | " + " | ".join(names) + " |")
    lines.append("|---|---:|" + "---:|" * len(names))
    for d in docs:
        tm = getattr(d, attr)
        lines.append(f"| {d.name} | {d.size / 1000:.1f} | " + " | ".join(cell(tm.get(n), d.size) for n in names) + " |")
    lines.append("")
    others = [n for n in names if n != KARVO]
    lines += [f"## {title}: karvo's speed ÷ each contender's (above 1: karvo is faster)", ""]
    lines.append("| document | " + " | ".join(others) + " |")
    lines.append("|---|" + "---:|" * len(others))
    for d in docs:
        tm = getattr(d, attr)
        k = speed(tm.get(KARVO), d.size)
        lines.append(f"| {d.name} | " + " | ".join(fmt_ratio(ratio(k, speed(tm.get(n), d.size))) for n in others) + " |")
    lines.append("")


def targets_table(lines: list[str], docs: list[DocResult]) -> list[str]:
    floor = {"json", "orjson"}
    cols = [
        ("read", "read ≥1.5× fastest peer", 1.5, None),
        ("read", "read ≥10× tomllib", 10, "tomllib"),
        ("read", "read ≥0.8× json.loads", 0.8, "json"),
        ("write", "write ≥1.5× fastest peer", 1.5, None),
        ("write", "write ≥10× tomli_w", 10, "tomli_w"),
        ("write", "write ≥0.8× json.dumps", 0.8, "json"),
        ("pretty", "pretty ≥1.5× fastest peer", 1.5, None),
        ("pretty", "pretty ≥10× tomli_w", 10, "tomli_w"),
        ("pretty", "pretty ≥0.8× json.dumps", 0.8, "json"),
    ]
    lines.append("| document | " + " | ".join(c[1] for c in cols) + " |")
    lines.append("|---|" + "---|" * len(cols))
    met = [0] * len(cols)
    known = [0] * len(cols)
    for d in docs:
        row = []
        for i, (attr, _, goal, against) in enumerate(cols):
            tm = getattr(d, attr)
            k = speed(tm.get(KARVO), d.size)
            if against is None:
                peer, v = fastest_peer(tm, d.size, floor)
            else:
                peer, v = against, speed(tm.get(against), d.size)
            r = ratio(k, v)
            if r is not None:
                known[i] += 1
                met[i] += r >= goal
            text = target_cell(r, goal, tm.get(KARVO))
            if against is None and r is not None:
                text += f" ({peer})"
            row.append(text)
        lines.append(f"| {d.name} | " + " | ".join(row) + " |")
    lines.append("| **met** | " + " | ".join(f"{m}/{k}" if k else "—" for m, k in zip(met, known)) + " |")
    lines.append("")
    return [f"{c[1]}: {m}/{k}" for c, m, k in zip(cols, met, known)]


def notes(docs: list[DocResult]) -> list[str]:
    """Errors and differing outputs, grouped so that a repeated failure is one line."""
    groups: dict[tuple[str, str, str], list[str]] = {}
    for d in docs:
        for op, tm in (("read", d.read), ("write", d.write), ("pretty", d.pretty)):
            for name, t in tm.items():
                if op == "pretty" and d.write.get(name) is t:
                    continue
                if t.status == "error":
                    groups.setdefault((name, op, "raises " + t.message), []).append(d.name)
                elif t.differs:
                    groups.setdefault((name, op, "output differs"), []).append(f"{d.name} ({t.differs})")
    out = [f"- no reference data for {d.name}: {d.ref_error}" for d in docs if d.ref_error]
    for (name, op, what), where in sorted(groups.items()):
        shown = ", ".join(where[:4]) + (f", and {len(where) - 4} more" if len(where) > 4 else "")
        out.append(f"- {name} {op}: {what} — on {len(where)} document(s): {shown}")
    return out


def render(info, settings, mode, ref_name, docs, memory, memory_doc, wall) -> tuple[str, dict]:
    lines = ["# karvo benchmark", ""]
    lines += [f"- {k}: {v}" for k, v in info.items() if v]
    lines += [
        f"- mode: {mode}, {settings.rounds} rounds (3 for calls slower than {settings.slow:g} s, 2 beyond "
        f"{settings.very_slow:g} s, and the first call alone beyond {settings.too_slow:g} s), samples of at "
        f"least {settings.min_sample * 1000:g} ms",
        f"- writers' input and the check of every output: the data read by {ref_name or 'nothing (no reference reader)'}",
        f"- run time: {wall:.0f} s",
        "",
        "## Contenders",
        "",
        "| library | version | reads | writes |",
        "|---|---|---|---|",
    ]
    seen = []
    for c in READERS + WRITERS + JSON_READERS:
        if c.name not in seen:
            seen.append(c.name)
    for name in seen:
        mod_name = next(c.module for c in READERS + WRITERS + JSON_READERS if c.name == name)
        dist = next(c.dist for c in READERS + WRITERS + JSON_READERS if c.name == name)
        mod, why = load_module(mod_name)
        version = version_of(mod_name, dist) if mod is not None else f"n/a ({why})"
        reads = "yes" if any(r.name == name for r in READERS + JSON_READERS) else ""
        w = next((w for w in WRITERS + JSON_WRITERS if w.name == name), None)
        writes = "" if w is None else ("compact, pretty" if w.pretty else "one layout")
        lines.append(f"| {name} | {version} | {reads} | {writes} |")
    lines.append("")

    lines += ["## Targets", ""]
    summary = targets_table(lines, docs)
    if memory and memory_doc:
        k, j = memory.get(KARVO, {}), memory.get("json", {})
        for key, label in (("rss", "peak RSS"), ("traced", "tracemalloc peak")):
            r = (k.get(key) / j[key]) if k.get(key) and j.get(key) else None
            verdict = "—" if r is None else ("✓" if r <= 1.3 else "✗") + f" {r:.2f}× json.loads"
            line = f"memory ≤1.3× json.loads ({label}, {memory_doc}): {verdict}"
            lines.append(f"- {line}")
            summary.append(line)
        lines.append("")
    lines += [
        "A cell holds karvo's speed ÷ the other's; * marks a karvo output that differs from the "
        "reference data. The fastest peer is the fastest TOML library other than karvo whose output "
        "matched the reference. A peer with one layout stands in the pretty columns with it.",
        "",
    ]

    read_names = [r.name for r in READERS + JSON_READERS]
    write_names = [w.name for w in WRITERS + JSON_WRITERS]
    speed_tables(lines, "Reading", docs, "read", read_names)
    speed_tables(lines, "Writing, compact", docs, "write", write_names)
    speed_tables(lines, "Writing, pretty", docs, "pretty", write_names)
    lines += [
        "MB/s counts the TOML document's UTF-8 bytes for every contender, json and orjson included "
        "(they read and write the same data as JSON), so the columns compare like for like. "
        "* marks an output that differs from the reference data (see the notes).",
        "",
    ]

    if memory_doc:
        lines += [f"## Peak memory of reading {memory_doc}", ""]
        lines += [
            "| library | peak RSS increase (MB) | ÷ json.loads | tracemalloc peak (MB) | ÷ json.loads |",
            "|---|---:|---:|---:|---:|",
        ]
        j = memory.get("json", {})
        for name, res in memory.items():
            if res.get("status") != "ok":
                what = "n/a" if res.get("status") == "n/a" else "error"
                lines.append(f"| {name} | {what}: {res.get('error', '')} | | | |")
                continue
            rss, traced = res.get("rss"), res.get("traced")
            lines.append(
                f"| {name} | {rss / MB if rss is not None else float('nan'):.1f} | {fmt_ratio(ratio(rss, j.get('rss')))} "
                f"| {traced / MB if traced is not None else float('nan'):.1f} | {fmt_ratio(ratio(traced, j.get('traced')))} |"
            )
        lines += [
            "",
            "Each library reads the document once in a fresh process. Peak RSS counts every "
            "allocation, native ones included; tracemalloc sees only the Python allocator, so "
            "it under-counts libraries that allocate natively. json reads the same data as JSON.",
            "",
        ]

    found = notes(docs)
    lines += ["## Notes", ""] + (found or ["- every contender read and wrote every document"]) + [""]
    lines += [
        "## Method",
        "",
        "Per document, the readers (and then the writers) run in turns, round after round, in one "
        "process, each round in a rotated order; a sample repeats a fast call until it lasts the "
        "minimum sample time, with the garbage collector paused as in timeit. The figure is the "
        "median sample. Writers get the data the reference reader produced; JSON contenders get the "
        "same data with date-times as ISO text and inf/nan as null. Every reader's data is compared "
        "with the reference, and every writer's text is read back and compared.",
        "",
    ]

    def dump(tm: dict[str, Timing], size: int) -> dict:
        return {
            n: {"status": t.status, "message": t.message, "differs": t.differs,
                "seconds": t.seconds, "mb_per_s": speed(t, size)}
            for n, t in tm.items()
        }

    raw = {
        "machine": info,
        "mode": mode,
        "reference": ref_name,
        "targets": summary,
        "documents": [
            {"name": d.name, "origin": d.origin, "bytes": d.size, "read": dump(d.read, d.size),
             "write": dump(d.write, d.size), "pretty": dump(d.pretty, d.size)}
            for d in docs
        ],
        "memory": {"document": memory_doc, "results": memory},
    }
    return "\n".join(lines), raw


def chart(path: Path, docs: list[DocResult]) -> str:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        from matplotlib.patches import Patch
    except ImportError as exc:
        return f"chart skipped: matplotlib is not available ({exc})"
    panels = (
        ("Reading", "read", [r.name for r in READERS + JSON_READERS]),
        ("Writing, compact", "write", [w.name for w in WRITERS + JSON_WRITERS]),
        ("Writing, pretty", "pretty", [w.name for w in WRITERS + JSON_WRITERS]),
    )
    width = max(10.0, 0.75 * len(docs) + 3)
    fig, axes = plt.subplots(len(panels), 1, figsize=(width, 4.5 * len(panels)), squeeze=False)
    # karvo alone in red, json in dark grey; the rest from tab20 without its reds
    palette = [c for i, c in enumerate(plt.get_cmap("tab20").colors) if i not in (6, 7)]
    colours = {KARVO: "#d62728", "json": "#333333"}
    for name in dict.fromkeys(n for _, _, names in panels for n in names):
        colours.setdefault(name, palette[(len(colours) - 2) % len(palette)])
    for ax, (title, attr, names) in zip(axes[:, 0], panels):
        bar_w = 0.85 / len(names)
        handles = []
        for i, name in enumerate(names):
            xs, ys = [], []
            for x, d in enumerate(docs):
                v = speed(getattr(d, attr).get(name), d.size)
                if v:
                    xs.append(x + (i - (len(names) - 1) / 2) * bar_w)
                    ys.append(v)
            ax.bar(xs, ys, width=bar_w, color=colours[name])
            handles.append(Patch(color=colours[name], label=name if ys else f"{name} (no figures)"))
        ax.set_yscale("log")
        ax.set_ylabel("MB/s of TOML text")
        ax.set_title(title)
        ax.set_xticks(range(len(docs)))
        ax.set_xticklabels([d.name for d in docs], rotation=40, ha="right", fontsize=8)
        ax.set_xlim(-0.6, len(docs) - 0.4)
        ax.set_axisbelow(True)
        ax.grid(axis="y", which="major", alpha=0.4)
        ax.legend(handles=handles, fontsize=8, loc="upper left", bbox_to_anchor=(1.005, 1.0))
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=90)
    plt.close(fig)
    return f"chart written to {path}"


# --------------------------------------------------------------------------------------------


def parse_args(argv: Optional[list[str]]) -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="small generated documents, few rounds")
    p.add_argument("--rounds", type=int, help="rounds per document (default 7, quick 3)")
    p.add_argument("--docs", help="comma-separated name patterns, e.g. 'gen-lock*,real-*'")
    p.add_argument("--peers", help="comma-separated contenders to run (karvo and the floor included by name)")
    p.add_argument("--no-memory", action="store_true", help="skip the peak memory measurement")
    p.add_argument("--output", type=Path, default=RESULTS / "latest.md", help="markdown report (raw figures go beside it as .json)")
    p.add_argument("--chart", type=Path, default=RESULTS / "chart.png", help="PNG bar chart")
    p.add_argument("--no-chart", action="store_true")
    p.add_argument("--memory-worker", nargs=3, metavar=("KIND", "NAME", "PATH"), help=argparse.SUPPRESS)
    return p.parse_args(argv)


def main(argv: Optional[list[str]] = None) -> int:
    faulthandler.enable()
    args = parse_args(argv)
    if args.memory_worker:
        return memory_worker(*args.memory_worker)
    started = time.perf_counter()
    if args.quick:
        settings = Settings(rounds=args.rounds or 3, min_sample=0.002, slow=0.05, very_slow=0.2, too_slow=1.0)
    else:
        settings = Settings(rounds=args.rounds or 7, min_sample=0.05, slow=0.3, very_slow=1.5, too_slow=10.0)
    all_names = {c.name for c in READERS + WRITERS + JSON_READERS + JSON_WRITERS}
    peers = all_names if not args.peers else {n.strip() for n in args.peers.split(",")} & all_names

    sources = document_sources(args.quick)
    if args.docs:
        patterns = [p.strip() for p in args.docs.split(",") if p.strip()]
        sources = [s for s in sources if any(fnmatch.fnmatch(s.name, p) for p in patterns)]
    if not sources:
        print("no documents match", file=sys.stderr)
    if not args.quick and not SHARED_DATA.is_dir():
        print(f"note: {SHARED_DATA} not found; generated documents only", file=sys.stderr)

    docs: list[DocResult] = []
    largest: Optional[tuple[int, str, str, Any]] = None
    ref_used: Optional[str] = None
    for src in sources:
        t0 = time.perf_counter()
        text = src.load()
        ref_name, ref, ref_why = pick_reference(text)
        ref_used = ref_used or ref_name
        res = run_document(src, text, settings, peers, ref_name, ref, ref_why)
        docs.append(res)
        if largest is None or res.size > largest[0]:
            largest = (res.size, src.name, text, ref)
        k = speed(res.read.get(KARVO), res.size)
        print(
            f"  {src.name:<36} {res.size / 1000:>9.1f} KB  {time.perf_counter() - t0:6.1f} s"
            f"  karvo read: {fmt_speed(k) + ' MB/s' if k else cell(res.read.get(KARVO), res.size)}",
            file=sys.stderr,
        )
        del text, ref

    memory: dict[str, dict] = {}
    memory_doc = None
    if largest is not None and not args.no_memory:
        _, memory_doc, text, ref = largest
        memory = measure_memory(memory_doc, text, ref, peers, timeout=120 if args.quick else 900)
    largest = None

    report, raw = render(
        machine_info(), settings, "quick" if args.quick else "full", ref_used, docs, memory,
        memory_doc, time.perf_counter() - started,
    )
    print(report)
    try:
        args.output.parent.mkdir(parents=True, exist_ok=True)
        args.output.write_text(report + "\n", encoding="utf-8")
        args.output.with_suffix(".json").write_text(json.dumps(raw, indent=1, default=str) + "\n", encoding="utf-8")
        print(f"report written to {args.output}", file=sys.stderr)
    except OSError as exc:
        print(f"report not written: {exc}", file=sys.stderr)
    if not args.no_chart and docs:
        try:
            print(chart(args.chart, docs), file=sys.stderr)
        except Exception as exc:  # a chart must never fail the run
            print(f"chart failed: {error_text(exc)}", file=sys.stderr)
    print(f"done in {time.perf_counter() - started:.0f} s", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
