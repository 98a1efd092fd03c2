"""Hostile input that takes too long for the test suite, with its figures.

    python scripts/hostile.py [--quick] [SCENARIO...]

Each scenario runs in a process of its own, so that its peak resident set is its own; it prints
the time of each call (the better of two for the document sizes), what came out, and that peak. --quick leaves out the 100 MB cases. With
no names, every scenario runs; `--list` names them. The karvo installed for this interpreter is
the one measured.
"""

from __future__ import annotations

import datetime as dt
import json
import resource
import subprocess
import sys
import threading
import time

BLOCK = """\
[server{i}]
name = "alpha-{i}"
addr = "10.0.{j}.{k}"
ports = [8000, 8001, 8002]
weights = [0.5, 1.25, -3.0e-2]
enabled = true
since = 2024-01-{d:02}T10:{k:02}:00+02:00
notes = \"\"\"
multi-line \\u00e9 text {i}
\"\"\"
tags = {{ env = "prod", tier = {k}, owner.team = 'core' }}

[[server{i}.replica]]
host = 'r{i}.example'
lag = {k}.5
"""


def document(megabytes: float) -> str:
    blocks = []
    size = 0
    i = 0
    while size < megabytes * 1_000_000:
        b = BLOCK.format(i=i, j=i % 256, k=i % 60, d=i % 28 + 1)
        blocks.append(b)
        size += len(b)
        i += 1
    return "".join(blocks)


def timed(fn, *args):
    t = time.perf_counter()
    try:
        out = fn(*args)
    except Exception as e:  # a refusal is an outcome too
        out = e
    return time.perf_counter() - t, out


def describe(out) -> str:
    if isinstance(out, BaseException):
        return f"{type(out).__name__}: {str(out)[:90]}"
    if isinstance(out, str):
        return f"str of {len(out):,} characters"
    if isinstance(out, dict):
        return f"dict of {len(out):,} keys"
    return type(out).__name__


# MARK: - Scenarios (each returns rows: (what, seconds, outcome))


def best_of_two(fn, *args):
    # The first call also pays for the pages it touches first.
    t1, _ = timed(fn, *args)
    t2, out = timed(fn, *args)
    return min(t1, t2), out


def scenario_sizes(sizes):
    from karvo import deserialize, serialize, serialize_pretty

    rows = []
    for mb in sizes:
        doc = document(mb)
        t_read, value = best_of_two(deserialize, doc)
        t_write, text = best_of_two(serialize, value)
        t_pretty, _ = best_of_two(serialize_pretty, value)
        rows.append((f"{mb:>3} MB document: deserialize", t_read, describe(value)))
        rows.append((f"{mb:>3} MB document: serialize", t_write, describe(text)))
        rows.append((f"{mb:>3} MB document: serialize_pretty", t_pretty, ""))
        del value, text
    return rows


def scenario_million_keys():
    from karvo import deserialize, serialize

    doc = "".join(f"key{i} = {i}\n" for i in range(1_000_000))
    t_read, value = timed(deserialize, doc)
    t_write, text = timed(serialize, value)
    dup = doc + "key999999 = 0\n"
    t_dup, err = timed(deserialize, dup)
    return [("1,000,000 keys in one table: deserialize", t_read, describe(value)),
            ("1,000,000 keys in one table: serialize", t_write, describe(text)),
            ("the same with the last key repeated", t_dup, describe(err))]


def scenario_million_elements():
    from karvo import deserialize, serialize, serialize_pretty

    doc = "a = [" + ", ".join(str(i) for i in range(1_000_000)) + "]\n"
    t_read, value = timed(deserialize, doc)
    t_write, text = timed(serialize, value)
    t_pretty, pretty = timed(serialize_pretty, value)
    mixed = "a = [" + ", ".join(f"'s{i}'" if i % 2 else f"{{x = {i}}}" for i in range(1_000_000)) + "]"
    t_mixed, value2 = timed(deserialize, mixed)
    return [("1,000,000 array elements: deserialize", t_read, describe(value)),
            ("1,000,000 array elements: serialize", t_write, describe(text)),
            ("1,000,000 array elements: serialize_pretty", t_pretty, describe(pretty)),
            ("1,000,000 strings and inline tables: deserialize", t_mixed, describe(value2))]


def scenario_million_headers():
    from karvo import deserialize, serialize

    doc = "".join(f"[t{i}]\nx = {i}\n" for i in range(1_000_000))
    t_read, value = timed(deserialize, doc)
    t_write, text = timed(serialize, value)
    aot = "[[a]]\nx = 1\n" * 1_000_000
    t_aot, value2 = timed(deserialize, aot)
    t_aot_write, text2 = timed(serialize, value2)
    redefined = doc + "[t0]\n"
    t_redef, err = timed(deserialize, redefined)
    return [("1,000,000 table headers: deserialize", t_read, describe(value)),
            ("1,000,000 table headers: serialize", t_write, describe(text)),
            ("1,000,000 [[a]] headers: deserialize", t_aot, f"list of {len(value2['a']):,}"),
            ("1,000,000 [[a]] headers: serialize", t_aot_write, describe(text2)),
            ("1,000,000 headers, then [t0] again", t_redef, describe(err))]


def scenario_big_string(megabytes=100):
    from karvo import deserialize, serialize, serialize_pretty

    n = megabytes * 1_000_000
    s = "x" * n
    doc = f's = "{s}"\n'
    t_read, value = timed(deserialize, doc)
    t_write, text = timed(serialize, value)
    t_pretty, _ = timed(serialize_pretty, value)
    escaped = "é\\\n" * (n // 8)
    t_esc, text2 = timed(serialize, {"s": escaped})
    t_esc_read, _ = timed(deserialize, text2)
    return [(f"{megabytes} MB string: deserialize", t_read, describe(value["s"])),
            (f"{megabytes} MB string: serialize", t_write, describe(text)),
            (f"{megabytes} MB string: serialize_pretty", t_pretty, ""),
            (f"{megabytes // 2} MB string of escapes: serialize", t_esc, describe(text2)),
            (f"{megabytes // 2} MB string of escapes: deserialize", t_esc_read, "")]


def scenario_big_key():
    from karvo import deserialize, serialize

    key = "k" * 1_000_000
    doc = f'"{key}" = 1\n[t.{key}]\n{key} = 2\n'
    t_read, value = timed(deserialize, doc)
    t_write, text = timed(serialize, value)
    t_dup, err = timed(deserialize, f"{key} = 1\n{key} = 2\n")
    return [("1 MB keys: deserialize", t_read, describe(value)),
            ("1 MB keys: serialize", t_write, describe(text)),
            ("1 MB key repeated", t_dup, describe(err)[:60])]


def nested(levels, wrap):
    value = 1
    for _ in range(levels):
        value = wrap(value)
    return value


def scenario_deep():
    from karvo import deserialize, serialize, serialize_pretty

    deep = 1_000_000
    rows = []
    for name, doc in [
        ("arrays", "a = " + "[" * deep + "]" * deep),
        ("inline tables", "a = " + "{a = " * deep + "1" + "}" * deep),
        ("dotted key", ".".join(["a"] * deep) + " = 1"),
        ("table header", "[" + ".".join(["a"] * deep) + "]"),
        ("array-of-tables header", "[[" + ".".join(["a"] * deep) + "]]"),
    ]:
        t, err = timed(deserialize, doc)
        rows.append((f"1,000,000-deep {name}: deserialize", t, describe(err)[:60]))
    for name, wrap in [("dicts", lambda v: {"a": v}), ("lists", lambda v: [v]),
                       ("dicts with a line each", lambda v: {"a": 1, "b": v})]:
        value = nested(deep, wrap)
        t, err = timed(serialize, value)
        rows.append((f"1,000,000-deep {name}: serialize", t, describe(err)[:60]))
    # Inherent in the format: each header names every level above it.
    key = "k" * 100
    value = nested(900, lambda v: {"a": 1, key: v})
    t, text = timed(serialize, value)
    rows.append(("900 nested tables under a 100-character key, a line each: serialize", t,
                 describe(text)))
    cyclic = {"a": 1}
    cyclic["self"] = cyclic
    t, err = timed(serialize_pretty, cyclic)
    rows.append(("dict holding itself, with a line: serialize_pretty", t, describe(err)[:60]))
    cyclic = {"a": 1}
    cyclic["k" * 100_000] = cyclic
    t, err = timed(serialize, cyclic)
    rows.append(("dict holding itself under a 100 KB key: serialize", t, describe(err)[:60]))
    items = [1]
    items.append(items)
    t, err = timed(serialize, {"k": items})
    rows.append(("list holding itself: serialize", t, describe(err)[:60]))
    return rows


def scenario_container_check():
    """The check that a container is not met again inside itself, near the top and deep down."""
    from karvo import serialize

    rows = []
    for what, small in [("small lists", [[i, i] for i in range(200_000)]),
                        ("small inline tables", [[{"x": i}] for i in range(200_000)])]:
        times = {}
        for depth in (1, 900):
            value = small
            for _ in range(depth - 1):
                value = [value]
            times[depth], text = best_of_two(serialize, {"a": value})
            rows.append((f"200,000 {what} at depth {depth}: serialize", times[depth],
                         describe(text)))
        rows.append((f"  depth 900 / depth 1", 0.0, f"{times[900] / times[1]:.2f}x"))
    return rows


INTERRUPTED_WRITE = """
import sys
from datetime import datetime, tzinfo
from karvo import serialize

class Mark(tzinfo):
    pass

reached = []
Mark.utcoffset = reached.append  # a builtin: asking it for the offset runs no Python code
end = datetime(2020, 1, 2, tzinfo=Mark())
values = {
    "values": lambda: [[1] * 1000] * 200_000 + [end],
    "bytes": lambda: [b"\\x01" * 1_000_000] * 400 + [end],
    "tables": lambda: {"t": [{"a": 1, "b": "x"}] * 20_000_000, "u": {"end": end}},
    "strings": lambda: ["x" * 1_000_000] * 3000 + [end],
}[sys.argv[1]]()
print("ready", flush=True)
try:
    serialize(values)
    print("returned")
except KeyboardInterrupt:
    print("interrupted" if not reached else "interrupted after the call")
"""


def scenario_interrupt():
    """Ctrl-C during a long write: the time from the signal to KeyboardInterrupt."""
    import signal

    rows = []
    for shape in ("values", "bytes", "tables", "strings"):
        child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_WRITE, shape],
                                 stdout=subprocess.PIPE, text=True)
        assert child.stdout.readline() == "ready\n"
        time.sleep(0.3)
        t = time.perf_counter()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline().strip()
        t = time.perf_counter() - t
        child.wait()
        rows.append((f"SIGINT 0.3 s into a long write of {shape}: until KeyboardInterrupt", t, line))
    return rows


def scenario_threads():
    from karvo import TomlSerializationError, deserialize, serialize, serialize_pretty

    doc = document(0.01)
    value = deserialize(doc)
    bad = {"a": [{"x": 1}], "b": {1: 2}}

    def work():
        for k in range(1000):
            deserialize(doc)
            serialize(value)
            serialize_pretty(value)
            try:
                serialize(bad)
            except TomlSerializationError:
                pass

    threads = [threading.Thread(target=work) for _ in range(8)]
    t = time.perf_counter()
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    t = time.perf_counter() - t
    return [(f"8 threads x 1000 x (deserialize, serialize, serialize_pretty, refusal) of "
             f"{len(doc):,} bytes", t, "")]


STACK_PROBE = """
import sys, threading
from karvo import deserialize, serialize
threading.stack_size(int(sys.argv[1]))
def nested(n, wrap):
    v = 1
    for _ in range(n):
        v = wrap(v)
    return v
calls = {
    "read arrays": lambda: deserialize("a = " + "[" * 1000 + "]" * 1000),
    "read inline tables": lambda: deserialize("a = " + "{a = " * 1000 + "1" + "}" * 1000),
    "read table header": lambda: deserialize("[" + ".".join(["a"] * 1000) + "]"),
    "write tables": lambda: serialize(nested(990, lambda v: {"a": v})),
    "write arrays": lambda: serialize({"a": nested(990, lambda v: [v])}),
}
t = threading.Thread(target=calls[sys.argv[2]])
t.start()
t.join()
"""


def scenario_stack():
    """The smallest thread stack (to 4 KiB) with which a call at the nesting limit survives."""
    rows = []
    for what in ["read arrays", "read inline tables", "read table header", "write tables",
                 "write arrays"]:
        lo, hi = 32, 4096  # KiB
        while hi - lo > 4:
            mid = (lo + hi) // 2
            done = subprocess.run([sys.executable, "-c", STACK_PROBE, str(mid * 1024), what],
                                  capture_output=True)
            if done.returncode == 0:
                hi = mid
            else:
                lo = mid
        rows.append((f"thread stack needed at 1000 levels: {what}", 0.0, f"{hi} KiB"))
    return rows


ROOT = __import__("pathlib").Path(__file__).resolve().parents[1]

# Prints `count` keys whose hashes under the fixed key of a test build all fall in the first
# 64th of the slots the reader's index has for that many keys: a brute force over the known
# function, as an attacker who knew the key would run it.
CRAFT = r"""
#define KARVO_FIXED_HASH_KEY
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#include "toml/reader.cpp"
#include <cstdio>
#include <cstdlib>
int main(int, char** argv) {
  const std::size_t count = std::strtoull(argv[1], nullptr, 10);
  std::size_t slots = 16;
  while (count * 2 > slots) slots = slots < 65536 ? slots * 4 : slots * 2;
  char key[32];
  for (std::size_t found = 0, i = 0; found < count; ++i) {
    int n = std::snprintf(key, sizeof key, "k%zu", i);
    if ((toml::keyed_hash(std::string_view(key, n), toml::hash_key()) & (slots - 1)) < slots / 64) {
      std::puts(key);
      ++found;
    }
  }
}
"""


def fixed_key_build(work):
    """The extension built with the fixed hash key, loaded under a name of its own."""
    import glob
    import importlib.util
    import zipfile

    subprocess.run([sys.executable, "-m", "pip", "wheel", "-q", "--no-deps", "-w", work, str(ROOT),
                    "-C", "cmake.define.CMAKE_CXX_FLAGS=-DKARVO_FIXED_HASH_KEY"],
                   check=True, capture_output=True)
    wheel = glob.glob(f"{work}/karvo-*.whl")[0]
    with zipfile.ZipFile(wheel) as z:
        name = next(n for n in z.namelist() if "/_karvo" in n and n.endswith(".so"))
        path = z.extract(name, work)
    spec = importlib.util.spec_from_file_location("fixedkey._karvo", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def crafted_keys(work, count):
    exe = f"{work}/craft"
    if not __import__("os").path.exists(exe):
        with open(f"{exe}.cpp", "w") as f:
            f.write(CRAFT)
        subprocess.run(["g++", "-std=c++20", "-O2", f"-I{ROOT}", f"{exe}.cpp", "-o", exe], check=True)
    return subprocess.run([exe, str(count)], check=True, capture_output=True,
                          text=True).stdout.split()


FLOOD_SHAPES = {
    "a.kN = 1": lambda keys: "".join(f"a.{k} = 1\n" for k in keys),
    "a.kN.x = 1": lambda keys: "".join(f"a.{k}.x = 1\n" for k in keys),
    "[kN]": lambda keys: "".join(f"[{k}]\n" for k in keys),
    "[[kN]]": lambda keys: "".join(f"[[{k}]]\n" for k in keys),
    "[t.kN]": lambda keys: "".join(f"[t.{k}]\n" for k in keys),
    "x = {a.kN.y = 1, ...}": lambda keys: "x = {" + ", ".join(f"a.{k}.y = 1" for k in keys) + "}\n",
}


def scenario_flooding(sizes):
    """Keys crafted to collide in the key index's hash under a known key, against random keys."""
    import random
    import tempfile

    from karvo import deserialize

    rows = []
    with tempfile.TemporaryDirectory() as work:
        fixed = fixed_key_build(work)
        rng = random.Random(11)
        for n in sizes:
            crafted = crafted_keys(work, n)
            randomly = [f"k{rng.getrandbits(40)}" for _ in range(n)]
            for shape, make in FLOOD_SHAPES.items():
                t_crafted, out = best_of_two(fixed.deserialize, make(crafted))
                t_random, _ = best_of_two(fixed.deserialize, make(randomly))
                rows.append((f"{n:>9,} keys {shape}: crafted, key known", t_crafted,
                             f"random {t_random:.3f} s, ratio {t_crafted / t_random:.2f}"))
            # The same crafted keys against the random key of a normal build.
            t_normal, _ = best_of_two(deserialize, FLOOD_SHAPES["[kN]"](crafted))
            rows.append((f"{n:>9,} keys [kN]: crafted, normal build", t_normal, describe(_)))
    return rows


SCENARIOS = {
    "flooding": lambda quick: scenario_flooding([10_000, 100_000] if quick else
                                                [10_000, 100_000, 1_000_000]),
    "sizes": lambda quick: scenario_sizes([1, 10] if quick else [1, 10, 100]),
    "million-keys": lambda quick: scenario_million_keys(),
    "million-elements": lambda quick: scenario_million_elements(),
    "million-headers": lambda quick: scenario_million_headers(),
    "big-string": lambda quick: scenario_big_string(10 if quick else 100),
    "big-key": lambda quick: scenario_big_key(),
    "deep": lambda quick: scenario_deep(),
    "container-check": lambda quick: scenario_container_check(),
    "interrupt": lambda quick: scenario_interrupt(),
    "threads": lambda quick: scenario_threads(),
    "stack": lambda quick: scenario_stack(),
}


def child(name: str, quick: bool) -> None:
    rows = SCENARIOS[name](quick)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"rows": rows, "peak": peak}))


def main() -> None:
    args = sys.argv[1:]
    if args[:1] == ["--child"]:
        child(args[1], args[2] == "quick")
        return
    if args[:1] == ["--list"]:
        print("\n".join(SCENARIOS))
        return
    quick = "--quick" in args
    names = [a for a in args if not a.startswith("--")] or list(SCENARIOS)
    import karvo

    print(f"karvo {karvo.__version__}, Python {sys.version.split()[0]}")
    failed = False
    sizes = {}
    for name in names:
        done = subprocess.run(
            [sys.executable, __file__, "--child", name, "quick" if quick else "full"],
            capture_output=True, text=True,
        )
        if done.returncode != 0:
            failed = True
            print(f"{name}: exit {done.returncode}\n{done.stderr[-2000:]}")
            continue
        report = json.loads(done.stdout.splitlines()[-1])
        print(f"\n{name} (peak resident set {report['peak'] / 2**20:,.0f} MiB)")
        for what, seconds, out in report["rows"]:
            shown = f"{seconds:8.3f} s" if seconds else " " * 10
            print(f"  {what:<58} {shown}  {out}")
            if name == "sizes":
                sizes[what] = seconds
    if sizes:
        print("\ntime ratios between document sizes (10x the text each step; linear is 10.0)")
        for call in ("deserialize", "serialize", "serialize_pretty"):
            times = [(w.split()[0], t) for w, t in sizes.items() if w.endswith(f": {call}")]
            ratios = ", ".join(f"{b[0]}/{a[0]} MB: {b[1] / a[1]:.1f}"
                               for a, b in zip(times, times[1:]))
            print(f"  {call:<18} {ratios}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
