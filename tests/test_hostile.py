"""Hostile input that is quick to try: nesting at the limit on both sides, big keys and strings,
and many threads calling at once. scripts/hostile.py has the slow cases and their figures."""

from __future__ import annotations

import datetime as dt
import json
import os
import re
import subprocess
import sys
import threading

import pytest

from karvo import TomlParsingError, TomlSerializationError, deserialize, serialize, serialize_pretty

LIMIT = 1000
NESTING = "nesting is deeper than the limit of 1000 levels"

# Each construct, made of n units, as many as the limit allows: arrays, inline tables and tables
# count one level each, an array of inline tables two, and an array-of-tables header counts the
# array and its element. One unit more is refused where the level past the limit starts.
CONSTRUCTS = {
    "arrays": (lambda n: "a = " + "[" * n + "]" * n, LIMIT, (1, 5 + LIMIT)),
    "inline tables": (lambda n: "a = " + "{a = " * n + "1" + "}" * n, LIMIT, (1, 5 + 5 * LIMIT)),
    "arrays of inline tables": (lambda n: "a = " + "[{a = " * n + "1" + "}]" * n, LIMIT // 2,
                                (1, 5 + 6 * (LIMIT // 2))),
    "dotted keys": (lambda n: ".".join(["a"] * n) + " = 1", LIMIT + 1, (1, 1 + 2 * (LIMIT + 1))),
    "dotted keys in an inline table": (lambda n: "a = {" + ".".join(["a"] * n) + " = 1}", LIMIT,
                                       (1, 6 + 2 * LIMIT)),
    "table header": (lambda n: "[" + ".".join(["a"] * n) + "]", LIMIT, (1, 2 + 2 * LIMIT)),
    "array of tables header": (lambda n: "[[" + ".".join(["a"] * n) + "]]", LIMIT - 1,
                               (1, 3 + 2 * (LIMIT - 1))),
    "header, then arrays": (lambda n: "[" + ".".join(["a"] * 500) + "]\nb = " + "[" * n
                            + "]" * n, LIMIT - 500, (2, 5 + LIMIT - 500)),
}


@pytest.mark.parametrize("make, units, position", CONSTRUCTS.values(), ids=CONSTRUCTS.keys())
def test_nesting_limit_of_each_construct(make, units, position):
    assert isinstance(deserialize(make(units)), dict)
    with pytest.raises(TomlParsingError) as info:
        deserialize(make(units + 1))
    assert str(info.value) == f"{NESTING} at line {position[0]} column {position[1]}"


SMALL_STACK_READS = """
import json, sys, threading
from karvo import TomlParsingError, deserialize
threading.stack_size(int(sys.argv[1]) << 10)
texts = json.load(sys.stdin)
outcomes = []
def run():
    for text in texts:
        try:
            deserialize(text)
            outcomes.append("read")
        except TomlParsingError as e:
            outcomes.append(str(e))
thread = threading.Thread(target=run)
thread.start()
thread.join()
json.dump(outcomes, sys.stdout)
"""
STACK_SPENT = "nesting is too deep for this thread's stack"


@pytest.mark.parametrize("kib", [128, 256])
def test_nesting_in_a_thread_with_a_small_stack(kib):
    # Nesting within the limit can take more stack than a small thread has: the read ends with an
    # error where the stack is nearly spent, at the level where it is, instead of overflowing it.
    # Moderate nesting still reads.
    moderate = [make(20) for name, (make, _, _) in CONSTRUCTS.items()
                if name != "header, then arrays"]  # its 500-level header is not moderate
    deepest = [make(units) for make, units, _ in CONSTRUCTS.values()]
    sanitized = "libasan" in os.environ.get("LD_PRELOAD", "")
    # Instrumented code takes several times the stack per level.
    stack = kib * 8 if sanitized else kib
    done = subprocess.run([sys.executable, "-c", SMALL_STACK_READS, str(stack)],
                          capture_output=True, text=True, input=json.dumps(moderate + deepest),
                          timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    outcomes = json.loads(done.stdout)
    assert outcomes[:len(moderate)] == ["read"] * len(moderate)
    outcomes = outcomes[len(moderate):]
    for text, outcome in zip(deepest, outcomes):
        if outcome == "read":
            continue
        found = re.fullmatch(
            re.escape(STACK_SPENT) + r"( for key `[ab.]+`)? at line (\d+) column (\d+)", outcome)
        assert found, outcome
        # It stands at a container or, for dotted keys, at the value: never at a key.
        line, column = int(found[2]), int(found[3])
        assert text.split("\n")[line - 1][column - 1] in "[{1", outcome
    if kib == 128 and not sanitized:
        assert STACK_SPENT in outcomes[0]  # a thousand arrays take more than 96 KiB


def nested(levels, wrap, leaf=1):
    value = leaf
    for _ in range(levels):
        value = wrap(value)
    return value


@pytest.mark.parametrize(
    "wrap, levels",
    [(lambda v: {"a": v}, 900), (lambda v: {"a": 1, "b": v}, 900), (lambda v: [v], 900),
     (lambda v: {"a": [v]}, 450)],
    ids=["tables", "tables with a line each", "arrays", "arrays of tables"],
)
@pytest.mark.parametrize("write", [serialize, serialize_pretty])
def test_what_the_writer_nests_reads_back(wrap, levels, write):
    # Nearly as deep as the interpreter's recursion limit lets the writer go (the test's own
    # frames take the rest); far deeper is refused, also where C code has a limit of its own.
    value = {"root": nested(levels, wrap)}
    assert deserialize(write(value)) == value
    with pytest.raises(TomlSerializationError, match="^RecursionError: "):
        write({"root": nested(100_000, wrap)})


class CountingZone(dt.tzinfo):
    def __init__(self):
        self.calls = 0

    def utcoffset(self, when):
        self.calls += 1
        return dt.timedelta(hours=1)

    def dst(self, when):
        return None


def self_holding(kind, value):
    if kind == "dict":
        d = {"v": value}
        d["self"] = d
        return d
    if kind == "list":
        items = [value]
        items.append(items)
        return {"k": items}
    d = {"v": value}
    d["down"] = [{"more": d}]
    return d


@pytest.mark.parametrize("kind", ["dict", "list", "dict through a list"])
@pytest.mark.parametrize("write", [serialize, serialize_pretty])
def test_container_inside_itself_ends_at_once(kind, write):
    # Followed to the recursion limit, every level would write its value again, under a header
    # that names every level above: text that grows with the square of the limit and with the
    # key's length (a 10 KB key made gigabytes). The walk stops where the container comes back.
    zone = CountingZone()
    obj = self_holding(kind, dt.datetime(2020, 1, 1, tzinfo=zone))
    with pytest.raises(TomlSerializationError, match="^RecursionError: maximum recursion depth"):
        write(obj)
    assert zone.calls <= 4


def chain(levels, leaf):
    """Dicts `levels` deep, each holding the next under "n", the last holding `leaf`, and the
    list of them, outermost first; lists stand at every third level."""
    dicts = [{} for _ in range(levels)]
    for i, d in enumerate(dicts):
        below = dicts[i + 1] if i + 1 < levels else leaf
        d["n"] = [below] if i % 3 == 2 else below
    return dicts[0], dicts


@pytest.mark.parametrize("top", [0, 3, 5, 9, 14, 15, 16, 17, 30])
@pytest.mark.parametrize("gap", [1, 2, 8])
def test_container_inside_itself_at_any_depth(top, gap):
    # The levels first on the path are compared one way, deeper ones another: a container that
    # comes back is caught wherever it first stood and however far below.
    # A zone that counts its calls tells where the walk stopped: the container's own value is
    # written once, not again on each round of the loop until a later check or the limit.
    once = CountingZone()
    serialize({"at": dt.datetime(2020, 1, 1, tzinfo=once)})
    for write in (serialize, serialize_pretty):
        zone = CountingZone()
        root, dicts = chain(top + gap, {"x": 1})
        dicts[top]["at"] = dt.datetime(2020, 1, 1, tzinfo=zone)
        dicts[-1]["back"] = dicts[top]
        with pytest.raises(TomlSerializationError, match="^RecursionError: maximum recursion"):
            write(root)
        assert zone.calls == once.calls


@pytest.mark.parametrize("first, second", [(10, 6), (6, 10), (16, 5), (5, 17), (20, 20)])
def test_container_met_again_at_another_depth_is_written_again(first, second):
    # What a deeper path left behind it is no part of a shallower one taken later.
    shared = {"x": {"y": [1, {"z": 2}]}}
    a, _ = chain(first, shared)
    b, _ = chain(second, shared)
    obj = {"a": a, "b": b, "c": [a, b]}
    for write in (serialize, serialize_pretty):
        assert deserialize(write(obj)) == obj


def test_container_met_twice_side_by_side_is_written_twice():
    inner = {"x": [1, 2]}
    items = [3]
    obj = {"a": inner, "b": inner, "c": [items, items], "d": [inner, inner]}
    assert deserialize(serialize(obj)) == obj


def test_one_megabyte_key_and_string():
    key = "k" * (1 << 20)
    text = "é\\" * (1 << 19)
    doc = serialize({key: text, "x": {key: 1}})
    assert deserialize(doc) == {key: text, "x": {key: 1}}
    assert deserialize(serialize_pretty({key: text})) == {key: text}
    quoted = f'"{key}é" = 1\n[t]\n"{key}" = 2'
    assert deserialize(quoted) == {key + "é": 1, "t": {key: 2}}


@pytest.mark.parametrize(
    "call",
    [
        lambda: deserialize('a = "\ud83d\ude00"'),  # a pair written as two lone surrogates
        lambda: deserialize("a = 1", "\udfff"),
        lambda: serialize({}, none_value="\ud800x"),
        lambda: serialize_pretty({"a": None}, none_value="\ud800"),
    ],
)
def test_lone_surrogates_in_arguments(call):
    with pytest.raises(UnicodeEncodeError):
        call()


@pytest.mark.parametrize("write", [serialize, serialize_pretty])
@pytest.mark.parametrize(
    "obj", [{"a": "\ud800"}, {"\udfff": 1}, {"t": {"x\ud800": [1]}}, {"a": ["ok", "\ud83d\ude00"]}]
)
def test_lone_surrogates_in_values_and_keys(write, obj):
    with pytest.raises(TomlSerializationError, match="^UnicodeEncodeError: "):
        write(obj)


# MARK: - Threads

THREADS = 8
CALLS = 1000
SHARED_DOC = 'title = "T"\n[owner]\nborn = 1979-05-27T07:32:00-08:00\n[[p]]\nx = [1, 2.5]\n'
SHARED_OBJ = {"title": "T", "owner": {"born": dt.datetime(1979, 5, 27, tzinfo=dt.timezone.utc)},
              "p": [{"x": [1, 2.5]}], "none": None}


def thread_calls(i):
    """One thread's calls: successes and failures of all three functions, on shared objects and
    on objects of its own. Failures form their message text with the interpreter lock let go."""
    own_doc = f"k{i} = {i}\n[t{i}]\nv = 'x{i}'\n"
    own_obj = {f"k{i}": i, f"t{i}": {"v": f"x{i}"}}
    bad_obj = {"a": [{"x": i}], "b": [i], "c": {i}}
    own_cycle = [i]
    own_cycle.append(own_cycle)
    return [
        (lambda: deserialize(SHARED_DOC), deserialize(SHARED_DOC)),
        (lambda: deserialize(own_doc), {f"k{i}": i, f"t{i}": {"v": f"x{i}"}}),
        (lambda: deserialize(SHARED_DOC, none_value="T")["title"], None),
        (lambda: serialize(SHARED_OBJ), serialize(SHARED_OBJ)),
        (lambda: serialize_pretty(own_obj), serialize_pretty(own_obj)),
        (lambda: serialize(SHARED_OBJ, none_value=f"n{i}").count(f"n{i}"), 1),
        (lambda: deserialize(f"a = {i}\na = 2"), TomlParsingError(f"duplicate key: `a` at line 2 column 1")),
        (lambda: deserialize(f"k = {i}\nx = 2021-02-30"), TomlParsingError),
        (lambda: deserialize(b"x"), TypeError),
        (lambda: serialize(bad_obj), TomlSerializationError(f"{{{i}}} (set) is not serializable to TOML")),
        (lambda: serialize_pretty({"a": object()}), TomlSerializationError),
        (lambda: serialize(own_cycle), TomlSerializationError),
        (lambda: serialize({}, none_value=1), TypeError),
    ]


def outcome(call):
    try:
        return call()
    except Exception as e:  # compared by type and text
        return e


def same_outcome(got, want):
    if isinstance(want, type):
        return type(got) is want
    if isinstance(want, BaseException):
        return type(got) is type(want) and str(got) == str(want)
    return got == want


def test_many_threads_at_once():
    calls = [thread_calls(i) for i in range(THREADS)]
    start = threading.Barrier(THREADS)
    wrong = []

    def work(i):
        start.wait()
        mine = calls[i]
        for k in range(CALLS):
            call, want = mine[(k + i) % len(mine)]
            got = outcome(call)
            if not same_outcome(got, want):
                wrong.append((i, k, got, want))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(THREADS)]
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # switch threads as often as the interpreter can
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(interval)
    assert wrong == []
