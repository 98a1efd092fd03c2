"""Every path of the three functions and of TzInfo, run many times, keeps no memory.

Each case is one call, a success or one kind of failure. It runs KARVO_LEAK_ITERATIONS times
(default 2,000) after a warm-up, and then:
  * the reference counts of the objects it shares with the caller (its arguments, the exception
    classes, the time zone class) are as before;
  * the memory that tracemalloc sees allocated and still alive has not grown by 4 bytes per call
    over the second half of the calls;
  * on a debug interpreter, sys.gettotalrefcount() has not grown by one reference per ten calls
    (nor by 50, which a few calls may show without keeping anything);
  * with 20,000 iterations or more, the resident set size has not grown by more than 4 MiB, which
    also covers memory the interpreter does not trace (the C++ side).
scripts/refleaks.sh runs these on Debian's debug interpreter with 100,000 iterations.
"""

from __future__ import annotations

import collections
import datetime as dt
import decimal
import enum
import gc
import json
import os
import io
import subprocess
import sys
import tracemalloc
from pathlib import Path

import pytest

from karvo import (
    TomlParsingError,
    TomlSerializationError,
    TomlSerializationTypeError,
    deserialize,
    dumps,
    load,
    serialize,
    serialize_pretty,
)

pytestmark = pytest.mark.leaks

ITERATIONS = int(os.environ.get("KARVO_LEAK_ITERATIONS", "2000"))
DEBUG_BUILD = hasattr(sys, "gettotalrefcount")
# Under AddressSanitizer's allocator (scripts/sanitize.sh) tracemalloc's figures drift for a few
# thousand calls, with a module built with or without the sanitizers: that allocator moves every
# block realloc() resizes, and a block made before tracing began is seen once it has moved but
# not when it goes. Reference counts are still checked there.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

DOC = """\
title = "leaks \\u00e9\\n"
none = "-"
[owner]
name = 'Tom'
born = 1979-05-27T07:32:00-08:00
when = 1979-05-27T07:32:00.999999Z
local = 1979-05-27T07:32:00
day = 1979-05-27
time = 07:32:00.5
[numbers]
ints = [1, -2, 0x1F, 0o7, 0b1, 9223372036854775807]
floats = [1.5, -0.0, inf, nan, 6.02e23]
nested = [[1, 2], ["a", {x = 1, y.z = [true, false]}], []]
[[fruit]]
name = "apple"
[fruit.physical]
color = "red"
[[fruit.variety]]
name = "red delicious"
[[fruit]]
name = "banana"
"quoted key" = { a.b.c = 1, "" = 2 }
"""

TzInfo = type(deserialize("a = 2000-01-01T00:00:00+01:00")["a"].tzinfo)
AWARE = dt.datetime(2020, 1, 2, 3, 4, 5, 600000, tzinfo=TzInfo(5, 30))


class BadRepr:
    def __repr__(self):
        raise RuntimeError("no repr")


class RaisingZone(dt.tzinfo):
    def utcoffset(self, when):
        raise ValueError("no offset")


class BrokenIndex:
    def __index__(self):
        raise ZeroDivisionError("boom")


class Level(enum.IntEnum):
    HIGH = 3


class Text(str):
    pass


class Box:
    def __init__(self, payload):
        self.payload = payload

    @staticmethod
    def open(obj):
        return obj.payload

    @staticmethod
    def fail(obj):
        raise TypeError("no")


def cyclic_list():
    items = [1, "x"]
    items.append(items)
    return items


def cyclic_dict():
    d = {"a": 1}
    d["self"] = d
    return d


def deep(levels, make):
    value = 1
    for _ in range(levels):
        value = make(value)
    return value


OBJ = {
    "title": "leaks é\n",
    "maybe": None,
    "owner": {"name": "Tom", "born": AWARE, "utc": dt.datetime(2020, 1, 1, tzinfo=dt.timezone.utc),
              "local": dt.datetime(2020, 1, 1), "day": dt.date(2020, 1, 1), "at": dt.time(1, 2, 3)},
    "numbers": {"ints": [1, -2, 2**63 - 1], "floats": (1.5, -0.0, float("inf"), float("nan")),
                "bytes": b"\x00\xff", "nested": [[1, 2], ["a", [None, 3]], []]},
    "fruit": [{"name": "apple", "physical": {"color": "red"}, "variety": [{"name": "x"}]},
              {"name": "banana"}],
    "odd keys": {"": 1, "a.b": 2, "é": 3, True: 4},
}


def cases():
    """(id, call, objects it shares with the caller[, divisor of the iterations for slow
    calls])."""
    big_doc = "".join(f"k{i} = [{i}, 'v{i}', {{ t = {i}.5 }}]\n" for i in range(100))
    out = [
        # Reading: successes.
        ("read", lambda: deserialize(DOC), [DOC]),
        ("read none_value", lambda: deserialize(DOC, none_value="-"), [DOC]),
        ("read keyword", lambda: deserialize(toml_data=DOC, none_value=None), [DOC]),
        ("read empty", lambda: deserialize(""), []),
        ("read large table", lambda: deserialize(big_doc), [big_doc]),
        ("read marker", lambda: deserialize('"$__toml_private_datetime" = "1979-05-27"'), []),
        ("read deep", lambda: deserialize("a = " + "[" * 999 + "]" * 999), [], 4),
        # Reading: syntax errors, which stop before any object is made.
        ("eof", lambda: deserialize("a = "), []),
        ("expected", lambda: deserialize("a = 1 2"), []),
        ("unterminated", lambda: deserialize('a = "x'), []),
        ("bad escape", lambda: deserialize('a = "\\uD800"'), []),
        ("invalid number", lambda: deserialize("a = 9223372036854775808"), []),
        ("dotted extends value", lambda: deserialize("a = {x = 1}\na.y = 2"), []),
        ("nesting limit", lambda: deserialize("a = " + "[" * 1001 + "]" * 1001), []),
        ("nesting limit inline", lambda: deserialize("a = " + "{b=" * 1001 + "1" + "}" * 1001),
         []),
        # Reading: building errors, after some objects were made.
        ("duplicate key", lambda: deserialize(big_doc + "k7 = 1"), [big_doc]),
        ("duplicate inline", lambda: deserialize("t = {a = [1, 'x'], a = 2}"), []),
        ("duplicate in array", lambda: deserialize("x = [1, 'two', {a = 1, a = 2}]"), []),
        ("duplicate in element", lambda: deserialize("[[p]]\na = 1\n[[p]]\nb = [1]\nb = 2"), []),
        ("redefined table", lambda: deserialize("[a]\nx = 1\n[b]\ny = 'z'\n[a]"), []),
        ("table as array", lambda: deserialize("[a.b]\nc = 1\n[[a]]"), []),
        ("bad date", lambda: deserialize("x = [1, 2]\nd = 1979-13-01"), []),
        ("date python refuses", lambda: deserialize("x = 'a'\nt = 2021-02-30"), []),
        ("offset out of range", lambda: deserialize("t = 2000-01-01T00:00:00+24:00"), []),
        ("marker not a string", lambda: deserialize('t = {"$__toml_private_datetime" = 5}'),
         []),
        ("marker bad text", lambda: deserialize('t = {"$__toml_private_datetime" = "x"}'), []),
        # Reading: argument errors.
        ("read no argument", lambda: deserialize(), []),
        ("read not str", lambda: deserialize(b"a = 1"), []),
        ("read none_value not str", lambda: deserialize("", 1), []),
        ("read extra keyword", lambda: deserialize("", none_value="", extra=1), []),
        ("read surrogate", lambda: deserialize('a = "\ud800"'), []),
        ("read surrogate none_value", lambda: deserialize("", "\udfff"), []),
        # The package's reading of a file's bytes.
        ("load bytes", lambda: load(io.BytesIO(DOC.encode())), []),
        ("load bytes error", lambda: load(io.BytesIO(b"a = 'x'\na = 2")), []),
        ("load bytes not utf-8", lambda: load(io.BytesIO(b"a = '\xc3'")), []),
        ("load bytes parse_float raises",
         lambda: load(io.BytesIO(b"a = 1.5"), parse_float=lambda s: 1 / 0), []),
        ("load bytes bad version", lambda: load(io.BytesIO(b"a = 1"), toml_version="2"), []),
    ]
    for write in (serialize, serialize_pretty):
        name = write.__name__
        cyc_list, cyc_dict = cyclic_list(), cyclic_dict()
        deep_dict = deep(3000, lambda v: {"k": v})
        deep_list = deep(3000, lambda v: [v])
        sealed = {"a": [{"x": 1}], "b": [1, 2]}
        out += [
            # Writing: successes.
            (f"{name}", lambda w=write: w(OBJ), [OBJ]),
            (f"{name} none_value", lambda w=write: w(OBJ, none_value="-"), [OBJ]),
            (f"{name} scalar", lambda w=write: w(AWARE), [AWARE]),
            (f"{name} list", lambda w=write: w([1, "a", [2.5]]), []),
            (f"{name} read document", lambda w=write, d=deserialize(DOC): w(d), []),
            (f"{name} inline tables", lambda w=write: w(
                {"m": [1, {"x": 1}], "n": [[{"x": {"y": [2]}}]], "t": [{"x": 1}, "s"]}), []),
            (f"{name} top-level inline tables", lambda w=write: w([{"x": 1}]), []),
            # Writing: refusals of every kind.
            (f"{name} unsupported", lambda w=write: w({"a": [1, object()]}), []),
            (f"{name} bad repr", lambda w=write: w({"a": BadRepr()}), []),
            (f"{name} key type", lambda w=write: w({"a": {1: 2}}), []),
            (f"{name} duplicate key", lambda w=write: w({True: 1, "true": 2}), []),
            (f"{name} values after tables", lambda w=write, s=sealed: w(s), [sealed]),
            (f"{name} int overflow", lambda w=write: w({"a": ["x", 2**64]}), []),
            (f"{name} surrogate value", lambda w=write: w({"a": "\ud800"}), []),
            (f"{name} surrogate key", lambda w=write: w({"\ud800": 1}), []),
            (f"{name} cyclic list", lambda w=write, c=cyc_list: w({"a": c}), [cyc_list]),
            # Each level writes a line and a header naming every level above: quadratic text.
            (f"{name} cyclic dict", lambda w=write, c=cyc_dict: w(c), [cyc_dict], 50),
            (f"{name} deep dict", lambda w=write, d=deep_dict: w(d), [deep_dict], 4),
            (f"{name} deep list", lambda w=write, d=deep_list: w({"a": d}), [deep_list]),
            (f"{name} seconds offset", lambda w=write: w(
                {"t": dt.datetime(2020, 1, 1, tzinfo=dt.timezone(dt.timedelta(seconds=1)))}), []),
            (f"{name} raising zone", lambda w=write: w(
                {"t": dt.datetime(2020, 1, 1, tzinfo=RaisingZone())}), []),
            # Writing: argument errors.
            (f"{name} no argument", lambda w=write: w(), []),
            (f"{name} none_value not str", lambda w=write: w({}, 1), []),
            (f"{name} surrogate none_value", lambda w=write: w({}, none_value="\ud800"), []),
            (f"{name} extra keyword", lambda w=write: w({}, extra=1), []),
        ]
    # The package's writer: the second look, default() and its refusals.
    looked = collections.OrderedDict(
        e=Level.HIGH, s=Text("x"), d=decimal.Decimal("1.50"), n=decimal.Decimal("nan"),
        t=collections.namedtuple("P", "x y")(1, [2]), x=[1, {3}],
        m=[collections.ChainMap({"a": 1}), collections.OrderedDict(b=2)])
    cyc_mapping = collections.OrderedDict(a=1)
    cyc_mapping["self"] = cyc_mapping
    out += [
        ("dumps", lambda: dumps(OBJ, pretty=True, indent=2, multiline_strings=True), [OBJ]),
        ("dumps second look", lambda o=looked: dumps(o, default=sorted), [looked]),
        ("dumps default chain", lambda: dumps({"a": [Box(Box({"b": Box(None)}))]},
                                              default=Box.open), []),
        ("dumps default refuses", lambda: dumps({"a": [1, object()]}, default=lambda o: o), []),
        ("dumps default raises", lambda: dumps({"a": Box(1)}, default=Box.fail), []),
        ("dumps default endless", lambda: dumps({"a": Box(1)}, default=Box), []),
        ("dumps unsupported", lambda: dumps({"a": {1, 2}}), []),
        ("dumps key type", lambda: dumps({"a": {1: 2}}), [TomlSerializationTypeError]),
        ("dumps cyclic mapping", lambda c=cyc_mapping: dumps(c), [cyc_mapping], 50),
        ("dumps bad indent", lambda: dumps({}, indent=-1), []),
        ("dumps indent not int", lambda: dumps({}, indent=BrokenIndex()), []),
        ("dumps default not callable", lambda: dumps({}, default=1), []),
    ]
    tz = TzInfo(-3, 15)
    naive = dt.datetime(2020, 1, 1)
    out += [
        ("tz new", lambda: TzInfo(5, 30), []),
        ("tz new keywords", lambda: TzInfo(minutes=30, hours=-5), []),
        ("tz methods", lambda t=tz: (t.utcoffset(AWARE), t.tzname(None), t.dst(1), t.seconds(),
                                     str(t), repr(t), hash(t)), [tz, AWARE]),
        ("tz through datetime", lambda: (AWARE.utcoffset(), AWARE.isoformat(),
                                         AWARE.astimezone(dt.timezone.utc), str(AWARE)), [AWARE]),
        ("tz fromutc", lambda t=tz, n=naive: n.replace(tzinfo=t).astimezone(t), [tz, naive]),
        ("tz hours overflow", lambda: TzInfo(128, 0), []),
        ("tz minutes overflow", lambda: TzInfo(0, 2**70), []),
        ("tz hours not int", lambda: TzInfo("1", 0), []),
        ("tz broken index", lambda: TzInfo(BrokenIndex(), 0), []),
        ("tz missing", lambda: TzInfo(1), []),
        ("tz extra keyword", lambda: TzInfo(1, 0, second=0), []),
        ("tz utcoffset not datetime", lambda t=tz: t.utcoffset(1), [tz]),
        ("tz utcoffset missing", lambda t=tz: t.utcoffset(), [tz]),
        ("tz dst extra", lambda t=tz: t.dst(1, 2), [tz]),
        ("tz dst keyword", lambda t=tz: t.dst(dt=None), [tz]),
    ]
    return out


CASES = [c if len(c) == 4 else (*c, 1) for c in cases()]
SHARED = [TomlParsingError, TomlSerializationError, TomlSerializationTypeError, TzInfo, dt.datetime,
          dt.date, dt.time]


def run(call, n):
    for _ in range(n):
        try:
            call()
        except Exception:
            pass


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.fixture(scope="module")
def tracing():
    # Once for all cases: a cache that replaces its entries would look like growth for as long
    # as it still holds entries made before tracing started (their release is not seen). Under
    # the sanitizers' allocator the interpreter has such a cache of a few hundred small blocks.
    tracemalloc.start()
    yield
    tracemalloc.stop()


@pytest.mark.parametrize("name, call, shared, divisor", CASES, ids=[c[0] for c in CASES])
def test_no_leak(name, call, shared, divisor, tracing):
    objects = shared + SHARED
    n = max(50, ITERATIONS // divisor)
    run(call, max(20, n // 20))  # warm-up: process-wide cells, caches, free lists
    gc.collect()
    refs = [sys.getrefcount(o) for o in objects]
    total = sys.gettotalrefcount() if DEBUG_BUILD else 0
    measure_rss = n >= 20000 and os.path.exists("/proc/self/statm")
    rss = resident_bytes() if measure_rss else 0
    # Two halves: a cache that fills slowly fills in the first; a leak grows in both.
    run(call, n // 2)
    allowance = 4096 + 4 * (n - n // 2)
    # The interpreter's own free lists and caches hold a few kilobytes more or less from one
    # moment to the next (seen on 3.13 under load): a second half that went over is measured
    # again, twice at most. A leak grows every time.
    for _ in range(3):
        gc.collect()
        traced = tracemalloc.get_traced_memory()[0]
        run(call, n - n // 2)
        gc.collect()
        traced = tracemalloc.get_traced_memory()[0] - traced
        if traced < allowance:
            break
    assert [sys.getrefcount(o) for o in objects] == refs
    if not SANITIZED:
        assert traced < allowance, f"{traced} bytes kept by the last {n - n // 2} calls"
    if DEBUG_BUILD:
        grown = sys.gettotalrefcount() - total
        assert grown < max(50, n // 10), f"{grown} references kept after {n} calls"
    if measure_rss:
        grown = resident_bytes() - rss
        assert grown < 4 << 20, f"resident set grew by {grown} bytes over {n} calls"


# Allocation failures: every allocation of a call fails in turn, and whatever the call ends in (a
# value, MemoryError, the internal-fault exception), nothing it made is kept. In a child process,
# whose standard error takes the notices of internal faults.
NOMEMORY_PROBE = """
import gc, json, sys
import _testcapi
sys.path.insert(0, sys.argv[1])
import test_leaks as t

call = t.NOMEMORY_CALLS[sys.argv[2]]
rounds = int(sys.argv[3])


def sweep():
    for k in range(0, 400, 3):
        _testcapi.set_nomemory(k, k + 1)
        try:
            call()
        except BaseException:  # MemoryError or the internal-fault exception, by design
            pass
        finally:
            _testcapi.remove_mem_hooks()


shared = t.SHARED + [t.DOC, t.OBJ]
sweep()
gc.collect()
refs = [sys.getrefcount(o) for o in shared]
total = sys.gettotalrefcount() if t.DEBUG_BUILD else 0
for _ in range(rounds):
    sweep()
gc.collect()
print(json.dumps({
    "refs": [refs, [sys.getrefcount(o) for o in shared]],
    "total": sys.gettotalrefcount() - total if t.DEBUG_BUILD else 0,
}))
"""

NOMEMORY_CALLS = {
    "deserialize": lambda: deserialize(DOC),
    "deserialize error": lambda: deserialize("x = [1, 'two', {a = 1, a = 2}]"),
    "serialize": lambda: serialize(OBJ),
    "serialize error": lambda: serialize({"a": [1, object()]}),
    "TzInfo": lambda: (TzInfo(1, 30).utcoffset(AWARE), str(TzInfo(2, 0))),
}


@pytest.mark.parametrize("name", list(NOMEMORY_CALLS))
def test_no_leak_when_allocations_fail(name):
    pytest.importorskip("_testcapi")
    rounds = max(3, ITERATIONS // 500)
    done = subprocess.run(
        [sys.executable, "-c", NOMEMORY_PROBE, str(Path(__file__).parent), name, str(rounds)],
        capture_output=True, text=True, timeout=600,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    report = json.loads(done.stdout.splitlines()[-1])
    before, after = report["refs"]
    assert after == before
    assert report["total"] < 50 + rounds // 2, f"{report['total']} references kept in {rounds} sweeps"
