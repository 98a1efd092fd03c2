"""Running the contenders: checking their outputs, timing them in interleaved rounds (each
contender on each document in a fresh process of its own, or each document in one), and the
peak memory of one read in a fresh process."""

from __future__ import annotations

import datetime as dt
import gc
import json
import math
import marshal
import os
import pickle
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from functools import partial
from pathlib import Path
from typing import Any, Callable, Optional

from contenders import (
    ALL_READERS,
    ALL_WRITERS,
    FLOOR_READERS,
    JSON_READERS,
    JSON_WRITERS,
    KARVO,
    READERS,
    REFERENCE_READERS,
    SAME_WRITERS,
    WRITERS,
    error_text,
    is_fatal,
    load_module,
)
from data import DocSource, holds_datetimes, json_ready, read_text

RUN_PY = Path(__file__).resolve().parent / "run.py"

# In which processes the contenders run, as the report's header says it.
PER_CONTENDER = "each contender in a process of its own, per document"


def per_contender(copies: int) -> str:
    if copies == 1:
        return PER_CONTENDER
    return (
        f"each contender in {copies} processes of its own per document, the samples of calls that "
        "take every round pooled"
    )
PER_DOCUMENT = "each document in a fresh process"
ONE_PROCESS = "every document in this one process, one after another"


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

# --------------------------------------------------------------------------------------------
# Timing.


@dataclass
class Timing:
    status: str = "ok"  # "ok", "n/a", "error", "cannot" (the contender cannot hold this data)
    message: str = ""
    seconds: list[float] = field(default_factory=list)  # per call, one figure per round
    differs: str = ""  # where the output differs from the reference, if it does
    note: str = ""  # what the figure stands for, where it is not the plain call
    # Each process's own figures, the first process's first, where seconds pools more than one's.
    per_process: list[list[float]] = field(default_factory=list)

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


def plan_calls(
    calls: dict[Any, tuple[Callable[[], Any], float]], s: Settings,
) -> tuple[dict[Any, tuple[Callable[[], Any], int, int]], dict[Any, Any]]:
    """How each call is timed: (fn, calls per sample, rounds) for those that take rounds, and
    every call's figures so far (the first call alone for the slowest; the error text of one
    that raised when asked again)."""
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
    return plan, out


def run_rounds(
    rounds: dict[Any, int], sample: Callable[[Any, int], Any], s: Settings, out: dict[Any, Any],
    extra: Optional[dict[tuple[Any, int], Any]] = None,
) -> None:
    """Round r times each call of rounds (call -> its number of rounds) once, the order rotated
    by r, so that drift of the machine over the run hits every call alike. sample(call, copy)
    gives one figure from that copy (process) of the call, or the error text that ends that
    copy's rounds; out holds each call's figures from copy 0.

    The calls that take every round are timed together at the start of each round, the slower
    ones after them: a slow call's sample lasts seconds, and a machine that is shared slows down
    and speeds up again over seconds, so that two fast calls with a slow one between them would
    often be timed in different phases of it, and their ratio with them.

    extra holds the figures of more copies of calls that take every round, keyed (call, copy
    1, 2, ...): each gives a sample per round too, all first copies (rotated) before all second
    copies (rotated the same way), so that one call's samples of a round are apart in time. Once
    copy 0 of a call has failed, its other copies are not asked again either."""
    extra = {} if extra is None else extra
    full = [name for name in rounds if rounds[name] >= s.rounds]
    fewer = [name for name in rounds if rounds[name] < s.rounds]
    most = max((c for _, c in extra), default=0)
    tiers = [[(name, 0) for name in full]]
    tiers += [[(name, c) for name in full if (name, c) in extra] for c in range(1, most + 1)]
    tiers.append([(name, 0) for name in fewer])
    for r in range(s.rounds):
        order = []
        for tier in tiers:
            k = r % len(tier) if tier else 0
            order += tier[k:] + tier[:k]
        for name, c in order:
            got, key = (out, name) if c == 0 else (extra, (name, c))
            if r >= rounds[name] or isinstance(out[name], str) or isinstance(got[key], str):
                continue
            res = sample(name, c)
            if isinstance(res, str):
                got[key] = res
            else:
                got[key].append(res)


def sample_here(fn: Callable[[], Any], n: int) -> Any:
    try:
        return timed(fn, n)
    except BaseException as exc:  # a call that passed once may still fail later
        if is_fatal(exc):
            raise
        return error_text(exc)


def interleave(calls: dict[Any, tuple[Callable[[], Any], float]], s: Settings) -> dict[Any, Any]:
    """Time every call once per round, in a rotating order; calls map to (fn, first call time).

    Gives each call's per-round seconds, or the error text if a later call raised.
    """
    plan, out = plan_calls(calls, s)
    gc.collect()
    run_rounds({k: p[2] for k, p in plan.items()}, lambda k, _: sample_here(plan[k][0], plan[k][1]), s, out)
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
    failure: str = ""  # why the document's own process gave no figures (it crashed, say)
    # Contender -> why its own process failed (it crashed, say); the cells it left without
    # figures say so.
    failures: dict[str, str] = field(default_factory=dict)
    # Contender -> why one of its further processes failed; its cells keep the others' figures.
    copy_failures: dict[str, str] = field(default_factory=dict)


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


Calls = dict[Any, tuple[Callable[[], Any], float]]  # a call's key -> (the call, its first call's time)


def json_forms(ref: Any) -> tuple[Any, Optional[str]]:
    """The reference data as the JSON contenders get it: objects, and their JSON text."""
    if ref is None:
        return None, None
    json_obj = json_ready(ref)
    return json_obj, json.dumps(json_obj, ensure_ascii=False)


def prepare_reads(
    text: str, peers: set[str], ref: Any, ref_why: str, json_obj: Any, json_text: Optional[str],
    floor: Optional[Callable[[str], tuple[Any, str]]] = None, check: bool = True,
) -> tuple[dict[str, Timing], Calls, tuple[Any, str]]:
    """Every reader of peers checked by its first call: their Timings and the calls to time, and
    karvo's result with why there is none. floor(name) gives a floor reader its bytes and note;
    by default they are made here from karvo's result. Without check the outputs are not
    compared (another process has done it), but each call is built and made once all the same."""
    read: dict[str, Timing] = {}
    calls: Calls = {}
    karvo_result: Any = None
    karvo_why = "karvo was not run"

    def prepare(r, payload, expected, note="") -> Optional[Timing]:
        """Makes the reader's call and its first call; gives its Timing, or None to leave it out."""
        nonlocal karvo_result, karvo_why
        if r.name not in peers:
            return None
        mod, why = load_module(r.module)
        if mod is None:
            return Timing("n/a", why)
        if isinstance(payload, Timing):
            return payload  # no payload for this document, and why
        try:
            fn = partial(r.make(mod), payload)
        except BaseException as exc:
            if is_fatal(exc):
                raise
            return Timing("n/a", error_text(exc))
        result, first, err = first_call(fn)
        if err:
            if r.name == KARVO:
                karvo_why = f"karvo raised {err.split(':')[0]}"
            return Timing("error", err)
        t = Timing(note=note)
        if expected is not None and check:
            try:
                t.differs = first_difference(unwrap(result), expected) or ""
            except BaseException as exc:
                if is_fatal(exc):
                    raise
                t.differs = f"cannot compare: {error_text(exc)}"
        if r.name == KARVO:
            karvo_result = result
        del result
        calls[r.name] = (fn, first)
        return t

    no_json = Timing("n/a", f"no JSON form: {ref_why}")
    for r in READERS:
        t = prepare(r, text, ref)
        if t is not None:
            read[r.name] = t
    for r in JSON_READERS:
        t = prepare(r, json_text if json_text is not None else no_json, json_obj)
        if t is not None:
            read[r.name] = t
    # The floor readers rebuild karvo's own result, so they need karvo to have read it.
    for r in FLOOR_READERS:
        if r.name not in peers:
            continue
        payload, note = floor(r.name) if floor else floor_payload(r.name, karvo_result, karvo_why)
        t = prepare(r, payload, None, note)
        del payload
        if t is not None:
            read[r.name] = t
    return read, calls, (karvo_result, karvo_why)


def prepare_writes(
    peers: set[str], ref_name: Optional[str], ref: Any, ref_why: str, json_obj: Any, check: bool = True,
) -> tuple[dict[str, Timing], dict[str, Timing], Calls]:
    """Every writer of peers checked by its first call: the compact and pretty Timings, and the
    calls to time, keyed ("write" or "pretty", name). A one-layout writer is timed once and its
    one Timing stands in both tables. Without check the texts are not read back."""
    write: dict[str, Timing] = {}
    pretty: dict[str, Timing] = {}
    calls: Calls = {}
    entries = [(w, ref, False) for w in WRITERS]
    entries += [(w, json_obj, True) for w in JSON_WRITERS]
    entries += [(w, ref, True) for w in SAME_WRITERS]  # the very objects karvo writes
    for w, data, is_json in entries:
        if w.name not in peers:
            continue
        mod, why = load_module(w.module)
        for op, table, make in (("write", write, w.compact), ("pretty", pretty, w.pretty)):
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
            if not is_json and check:
                t.differs = round_trip_difference(out, ref, ref_name)
            del out
            table[w.name] = t
            calls[(op, w.name)] = (fn, first)
        if w.pretty is None and w.name in write:
            pretty[w.name] = write[w.name]  # the same Timing object: one layout
    return write, pretty, calls


def run_document(src: DocSource, text: str, s: Settings, peers: set[str], ref_name, ref, ref_why) -> DocResult:
    """Every contender of peers on one document in this process: the readers, then the writers."""
    size = len(text.encode("utf-8"))
    json_obj, json_text = json_forms(ref)
    read, calls = prepare_reads(text, peers, ref, ref_why, json_obj, json_text)[:2]  # karvo's result: not kept
    apply_timings(read, interleave(calls, s))
    write, pretty, calls = prepare_writes(peers, ref_name, ref, ref_why, json_obj)
    tables = {"write": write, "pretty": pretty}
    apply_timings({key: tables[key[0]][key[1]] for key in calls}, interleave(calls, s))
    return DocResult(src.name, src.origin, size, read, write, pretty, ref_why if ref is None else "")


STAND_IN_NOTE = "date-times stood in for by ints, which are quicker to build: an upper bound of the floor"


def floor_payload(name: str, result: Any, karvo_why: str) -> tuple[Any, str]:
    """The bytes that pickle.loads or marshal.loads gets: karvo's result, dumped before any
    timing; or the Timing that says why there are none. Then the note of the figure.

    marshal cannot hold date-times: it gets the result with each one replaced by an int, which
    no reader can build more slowly than a date-time, so its speed still bounds the floor."""
    if result is None:
        return Timing("n/a", karvo_why), ""
    try:
        if name == "pickle":
            return pickle.dumps(result, protocol=pickle.HIGHEST_PROTOCOL), ""
        if holds_datetimes(result):
            return marshal.dumps(stand_in(result)), STAND_IN_NOTE
        return marshal.dumps(result), ""
    except BaseException as exc:
        if is_fatal(exc):
            raise
        return Timing("cannot", error_text(exc)), ""


def stand_in(obj: Any) -> Any:
    if isinstance(obj, dict):
        return {k: stand_in(v) for k, v in obj.items()}
    if isinstance(obj, list):
        return [stand_in(v) for v in obj]
    return 0 if isinstance(obj, (dt.date, dt.time)) else obj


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
# Each document in a fresh process: in one long process, a document's figures depend on what
# the documents before it left in the heap, and the quickest object builders lose the most.

DOC_TEXT = "document.toml"
DOC_RESULT = "result.json"


def write_exact(path: Path, text: str) -> None:
    # newline="" keeps the text as it is (CRLF stays CRLF); Path.write_text has no newline
    # argument before Python 3.10.
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(text)


def doc_to_json(res: DocResult, ref_name: Optional[str]) -> dict:
    def table(tm: dict[str, Timing], shared: Optional[dict[str, Timing]] = None) -> dict:
        # A one-layout writer's pretty entry is its compact Timing itself: kept so ("same").
        return {
            n: "same" if shared is not None and shared.get(n) is t else {
                "status": t.status, "message": t.message, "seconds": t.seconds, "differs": t.differs, "note": t.note,
            }
            for n, t in tm.items()
        }

    return {
        "reference": ref_name, "name": res.name, "origin": res.origin, "size": res.size,
        "read": table(res.read), "write": table(res.write), "pretty": table(res.pretty, res.write),
        "ref_error": res.ref_error,
    }


def doc_from_json(d: dict) -> tuple[DocResult, Optional[str]]:
    read = {n: Timing(**t) for n, t in d["read"].items()}
    write = {n: Timing(**t) for n, t in d["write"].items()}
    pretty = {n: write[n] if t == "same" else Timing(**t) for n, t in d["pretty"].items()}
    res = DocResult(d["name"], d["origin"], int(d["size"]), read, write, pretty, d["ref_error"])
    return res, d["reference"]


def document_worker(name: str, origin: str, folder: str, s: Settings, peers: set[str]) -> int:
    """The child's side: one document's work, as run_document does it in one process, its
    result written to folder as JSON."""
    where = Path(folder)
    text = read_text(where / DOC_TEXT)
    ref_name, ref, ref_why = pick_reference(text)
    res = run_document(DocSource(name, lambda: text, origin), text, s, peers, ref_name, ref, ref_why)
    # Written whole, then renamed: a child that dies while writing leaves no half result.
    part = where / (DOC_RESULT + ".part")
    part.write_text(json.dumps(doc_to_json(res, ref_name)), encoding="utf-8")
    os.replace(part, where / DOC_RESULT)
    return 0


def failed_document(src: DocSource, size: int, peers: set[str], why: str) -> DocResult:
    """A document whose process gave no figures: every contender's cell says why, as a
    library's error would."""
    t = Timing("error", why)
    read = {r.name: t for r in ALL_READERS if r.name in peers}
    write = {w.name: t for w in ALL_WRITERS if w.name in peers}
    return DocResult(src.name, src.origin, size, read, write, dict(write), failure=why)


def exit_text(code: int) -> str:
    if code < 0:
        try:
            return f"killed by {signal.Signals(-code).name}"
        except ValueError:
            return f"killed by signal {-code}"
    return f"exited with status {code}"


def run_in_fresh_process(
    src: DocSource, text: str, argv: list[str], timeout: float, peers: set[str], worker: Path = RUN_PY,
) -> tuple[DocResult, Optional[str]]:
    """run_document for one document in a child interpreter (worker, with the same options
    and environment); gives the result and the name of the reference reader the child used.
    A child that crashes, times out or gives no result is reported for this document alone."""
    size = len(text.encode("utf-8"))
    with tempfile.TemporaryDirectory(prefix="karvo-bench-") as tmp:
        folder = Path(tmp)
        # The very text the parent has, so a generated document cannot differ in the child.
        write_exact(folder / DOC_TEXT, text)
        cmd = [sys.executable, str(worker), *argv, "--document-worker", src.name, src.origin, tmp]
        why = detail = ""
        # The child's output goes to a file, not a pipe, so a chatty child cannot block on it.
        with open(folder / "output.txt", "w+", encoding="utf-8", errors="replace") as out:
            try:
                code = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=out, timeout=timeout).returncode
                if code != 0:
                    why = exit_text(code)
            except subprocess.TimeoutExpired:  # run() has killed the child
                why = f"timed out after {timeout:g} s"
            out.seek(0)
            output = out.read()
        if output:
            sys.stderr.write(output if output.endswith("\n") else output + "\n")
        if not why:
            try:
                with open(folder / DOC_RESULT, encoding="utf-8") as f:
                    res, ref_name = doc_from_json(json.load(f))
                return res, ref_name
            except FileNotFoundError:
                why = "ended without a result"
            except (ValueError, KeyError, TypeError) as exc:
                why, detail = "gave an unreadable result", error_text(exc)
    # What the child said last, a Python error's line say; the whole of it went to stderr above.
    detail = detail or next((line.strip() for line in reversed(output.splitlines()) if line.strip()), "")
    why = f"document process {why}" + (f": {detail[:160]}" if detail else "")
    return failed_document(src, size, peers, why), None


# --------------------------------------------------------------------------------------------
# Each contender in a process of its own, per document: contenders that share a process share
# its heap, and the pure-Python ones leave it in a state that slows the fast ones timed after
# and between them, so a ratio between two libraries would depend on which others were run.
#
# The parent starts a document's contenders together: each child imports its own library
# (and the reference reader), reads the document and the reference data, says so and waits
# on a pipe. Nothing is timed while they load. Then, one child at a time, each checks its
# calls as prepare_reads and prepare_writes do (their first calls set how they are timed),
# says which calls it will time, and waits again. The parent then runs the rounds as
# interleave does, asking one child at a time for one sample while the others wait blocked on
# their pipes, so that drift of the machine over the run hits every contender alike.

OPS = ("read", "write", "pretty")
TIMING_FIELDS = ("status", "message", "seconds", "differs", "note")


def contender_names(peers: set[str]) -> list[str]:
    """The contenders of peers in the tables' order; karvo comes first, as the floor readers
    need the bytes its process leaves."""
    names: list[str] = []
    for c in ALL_READERS + ALL_WRITERS:
        if c.name in peers and c.name not in names:
            names.append(c.name)
    return names


def floor_paths(folder: Path, name: str) -> tuple[Path, Path]:
    return folder / f"floor-{name}.bin", folder / f"floor-{name}.json"


def write_floor(folder: Path, name: str, payload: Any, note: str) -> None:
    """What karvo's process leaves for a floor reader's process: the bytes of karvo's result
    (or why there are none) and the note of the figure."""
    data, meta = floor_paths(folder, name)
    if isinstance(payload, Timing):
        info = {"status": payload.status, "message": payload.message}
    else:
        data.write_bytes(payload)
        info = {"note": note}
    # Written whole, then renamed: the reader never sees half of it.
    part = meta.with_name(meta.name + ".part")
    part.write_text(json.dumps(info), encoding="utf-8")
    os.replace(part, meta)


def read_floor(folder: Path, name: str) -> tuple[Any, str]:
    data, meta = floor_paths(folder, name)
    try:
        info = json.loads(meta.read_text(encoding="utf-8"))
    except FileNotFoundError:
        return Timing("n/a", "karvo was not run"), ""
    if "status" in info:
        return Timing(info["status"], info["message"]), ""
    return data.read_bytes(), info["note"]


def send(stream, msg: dict) -> None:
    stream.write(json.dumps(msg) + "\n")
    stream.flush()


def contender_worker(
    doc: str, origin: str, folder: str, name: str, cmd_fd: str, reply_fd: str, s: Settings, peers: set[str],
) -> int:
    """The child's side: one contender on one document. It loads what it needs and says so;
    told "prepare", it checks its calls and sends their Timings, rounds and calls per sample;
    told "copy" and a JSON object of calls per sample by call instead, it is a further process
    of a contender whose first has checked the outputs: it builds and makes those calls as the
    first did, uncompared, and sends the error text of each that failed ("" for the others).
    Then it times one sample of a call per command ("read", "write" or "pretty") until told
    anything else or its pipe closes."""
    where = Path(folder)
    commands = os.fdopen(int(cmd_fd), "r", encoding="utf-8")
    replies = os.fdopen(int(reply_fd), "w", encoding="utf-8")
    mine = {name}
    text = read_text(where / DOC_TEXT)
    ref_name: Optional[str] = None
    ref: Any = None
    ref_why = ""
    modules = {c.module for c in ALL_READERS + ALL_WRITERS if c.name == name}
    # The reference is read here, before any timing, by every contender that checks its
    # output or writes its data; a floor reader needs only karvo's bytes, a missing library
    # nothing.
    if name not in {r.name for r in FLOOR_READERS} and any(load_module(m)[0] is not None for m in modules):
        ref_name, ref, ref_why = pick_reference(text)
    json_obj = json_text = None
    if name in {c.name for c in JSON_READERS + JSON_WRITERS}:
        json_obj, json_text = json_forms(ref)
    send(replies, {"loaded": True})
    word, _, given = commands.readline().strip().partition(" ")
    if word not in ("prepare", "copy"):
        return 0
    first = word == "prepare"
    # The floor readers of every copy read the bytes that karvo's first process left.
    read, read_calls, (karvo_result, karvo_why) = prepare_reads(
        text, mine, ref, ref_why, json_obj, json_text, floor=partial(read_floor, where), check=first,
    )
    if name == KARVO and first:
        for r in FLOOR_READERS:
            if r.name in peers:
                write_floor(where, r.name, *floor_payload(r.name, karvo_result, karvo_why))
    del karvo_result, json_text
    write, pretty, write_calls = prepare_writes(mine, ref_name, ref, ref_why, json_obj, check=first)
    ref_error = ref_why if ref_name is None and ref_why else ""
    # The calls hold what they need; nothing else of the document stays in this heap.
    del text, ref, json_obj
    calls = {op: c for (op, _), c in write_calls.items()}
    if name in read_calls:
        calls["read"] = read_calls[name]
    del read_calls, write_calls
    if first:
        plan, ready = plan_first(name, calls, read, write, pretty, s)
        ready.update(reference=ref_name, ref_error=ref_error)
    else:
        plan, copied = {}, {}
        for op, n in json.loads(given).items():
            t = {"read": read, "write": write, "pretty": pretty}[op].get(name)
            if op not in calls:
                copied[op] = t.message if t is not None and t.message else "not made"
                continue
            fn, n = calls[op][0], int(n)
            # The first process called it once more before its rounds when it planned them.
            res = sample_here(fn, 1) if n > 1 else 0.0
            if isinstance(res, str):
                copied[op] = res
                continue
            plan[op] = (fn, n, s.rounds)  # as many calls a sample as the first
            copied[op] = ""
        ready = {"copied": copied}
    del calls
    gc.collect()
    send(replies, ready)
    for line in commands:
        op = line.strip()
        if op not in plan:
            break  # "quit"
        fn, n, _ = plan[op]
        res = sample_here(fn, n)
        send(replies, {"error": res} if isinstance(res, str) else {"seconds": res})
    return 0


def plan_first(
    name: str, calls: Calls, read: dict[str, Timing], write: dict[str, Timing], pretty: dict[str, Timing], s: Settings,
) -> tuple[dict[str, tuple[Callable[[], Any], int, int]], dict[str, Any]]:
    """A contender's first process: how its calls are timed, and what it tells the parent of
    each (its Timing, its rounds and calls per sample; "same" for a one-layout pretty)."""
    plan, out = plan_calls(calls, s)
    ready: dict[str, Any] = {}
    for op, table in (("read", read), ("write", write), ("pretty", pretty)):
        t = table.get(name)
        if t is None:
            continue
        if op == "pretty" and t is write.get(name):
            ready[op] = "same"
            continue
        res = out.get(op)
        if isinstance(res, str):
            t.status, t.message = "error", res
        elif res:
            t.seconds = res
        ready[op] = {
            **{f: getattr(t, f) for f in TIMING_FIELDS},
            "rounds": plan[op][2] if op in plan else 0, "calls": plan[op][1] if op in plan else 0,
        }
    return plan, ready


class ContenderFailed(Exception):
    def __init__(self, why: str) -> None:
        super().__init__(why)
        self.why = why


class ContenderProcess:
    """The parent's end of one contender's process. timeout bounds the time the parent waits
    on it in all (its checks and its samples); the others' turns do not count."""

    def __init__(self, name: str, cmd: list[str], folder: Path, timeout: float) -> None:
        self.name = name
        self.timeout = timeout
        self.left = timeout
        self.buf = b""
        self.failure = ""
        # The child's output goes to a file, not a pipe, so a chatty child cannot block on it.
        self.out = open(folder / f"output-{name}.txt", "w+", encoding="utf-8", errors="replace")
        cmd_r, self.cmd_w = os.pipe()
        self.reply_r, reply_w = os.pipe()
        try:
            self.proc = subprocess.Popen(
                [*cmd, str(cmd_r), str(reply_w)], stdin=subprocess.DEVNULL, stdout=self.out, stderr=self.out,
                pass_fds=(cmd_r, reply_w),
            )
        except BaseException:
            for fd in (self.cmd_w, self.reply_r):
                os.close(fd)
            self.out.close()
            raise
        finally:
            # Only the child holds its ends, so its death reads as the end of the reply pipe.
            os.close(cmd_r)
            os.close(reply_w)

    def receive(self) -> dict:
        """The child's next message; raises ContenderFailed (the child stopped) if none comes."""
        while b"\n" not in self.buf:
            start = time.monotonic()
            ready = select.select([self.reply_r], [], [], max(self.left, 0.0))[0]
            self.left -= time.monotonic() - start
            if not ready:
                self.stop(f"timed out after {self.timeout:g} s")
            chunk = os.read(self.reply_r, 1 << 16)
            if not chunk:
                self.stop("")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        try:
            msg = json.loads(line)
            if not isinstance(msg, dict):
                raise ValueError(f"not an object: {line[:60]!r}")
        except ValueError as exc:
            self.stop("gave an unreadable result", error_text(exc))
        return msg

    def command(self, op: str) -> None:
        try:
            os.write(self.cmd_w, (op + "\n").encode())
        except BrokenPipeError:
            self.stop("")

    def ask(self, op: str) -> Any:
        """One sample of op: its seconds, or the library's error text."""
        self.command(op)
        msg = self.receive()
        if isinstance(msg.get("error"), str):
            return msg["error"]
        if isinstance(msg.get("seconds"), float) and msg["seconds"] >= 0:
            return msg["seconds"]
        self.stop("gave an unreadable result", f"{json.dumps(msg)[:60]}")

    def stop(self, why: str, detail: str = "") -> None:
        """Ends the child and raises ContenderFailed with why ("": what its exit says)."""
        code = self.proc.poll()
        if code is None and not why:  # the pipe ended: the child is on its way out
            try:
                code = self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        if code is None:
            self.proc.kill()
            code = self.proc.wait()
        if not why:
            why = "ended without a result" if code == 0 else exit_text(code)
        self.out.flush()
        self.out.seek(0)
        # What the child said last, a Python error's line say; the whole of it goes to stderr.
        detail = detail or next((ln.strip() for ln in reversed(self.out.read().splitlines()) if ln.strip()), "")
        self.failure = f"contender process {why}" + (f": {detail[:160]}" if detail else "")
        raise ContenderFailed(self.failure)

    def quit(self) -> None:
        """Tells the child to end (close waits for it, so that children end side by side)."""
        if self.proc.poll() is None:
            try:
                os.write(self.cmd_w, b"quit\n")
            except OSError:
                pass
        os.close(self.cmd_w)
        os.close(self.reply_r)

    def close(self) -> None:
        """Waits for the child to end, and passes on what it printed."""
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.out.seek(0)
        output = self.out.read()
        self.out.close()
        if output:
            sys.stderr.write(output if output.endswith("\n") else output + "\n")


def failed_contender(name: str, why: str) -> dict[str, Timing]:
    """The cells of a contender whose process gave no figures: one Timing saying why."""
    t = Timing("error", why)
    out = {"read": t} if any(r.name == name for r in ALL_READERS) else {}
    if any(w.name == name for w in ALL_WRITERS):
        out["write"] = out["pretty"] = t
    return out


def run_contenders(
    src: DocSource, text: str, argv: list[str], timeout: float, peers: set[str], s: Settings, worker: Path = RUN_PY,
    copies: int = 1,
) -> tuple[DocResult, Optional[str]]:
    """One document, each contender of peers in a child interpreter of its own (worker, with
    the same options and environment); gives the result and the name of the reference reader
    the children used. A child that crashes, times out or gives nothing is reported for its
    contender alone: its cells without figures say why, and the others' figures stand.

    With copies > 1, a contender with a call that takes every round gets copies - 1 more
    processes once every first one has checked its outputs: they time those calls alone, as
    many calls a sample as the first planned, and such a call's figures pool the samples of
    all its processes, so that its median is not one process's luck. The slower calls stay
    with the first process, which costs the run little. A further process that fails leaves
    the first one's figures, and the notes say so."""
    size = len(text.encode("utf-8"))
    tables: dict[str, dict[str, Timing]] = {op: {} for op in OPS}
    rounds: dict[tuple[str, str], int] = {}  # (op, contender) -> rounds still to time
    per_sample: dict[tuple[str, str], int] = {}  # (op, contender) -> calls per sample
    failures: dict[str, str] = {}
    copy_failures: dict[str, str] = {}
    ref_name: Optional[str] = None
    ref_error = ""
    children: dict[tuple[str, int], ContenderProcess] = {}  # (contender, copy) -> its process
    # ((op, contender), copy) -> the figures of copy 1, 2, ... of a call that takes every round
    extra: dict[tuple[tuple[str, str], int], Any] = {}

    def failed(name: str, why: str) -> None:
        failures[name] = why
        for op in OPS:
            rounds.pop((op, name), None)
        for op, t in failed_contender(name, why).items():
            tables[op].setdefault(name, t)
        if name == KARVO:  # the floor readers' processes learn why they have no bytes
            for r in FLOOR_READERS:
                if not floor_paths(folder, r.name)[1].exists():
                    write_floor(folder, r.name, Timing("n/a", f"karvo's {why}"), "")

    def copy_failed(name: str, c: int, why: str, ops: tuple[str, ...] = OPS) -> None:
        """Copy c of name gives no more figures of ops; its calls' cells keep those of the others."""
        copy_failures.setdefault(
            name, f"its process {c + 1} of {copies} failed ({why}); a call it had not timed in full "
            "has the figures of the others alone",
        )
        for key in extra:
            got = extra[key]
            if key[0][1] == name and key[1] == c and key[0][0] in ops and isinstance(got, list) and len(got) < s.rounds:
                extra[key] = why

    with tempfile.TemporaryDirectory(prefix="karvo-bench-") as tmp:
        folder = Path(tmp)
        write_exact(folder / DOC_TEXT, text)

        def start(name: str, c: int) -> ContenderProcess:
            cmd = [sys.executable, str(worker), *argv, "--contender-worker", src.name, src.origin, tmp, name]
            child = ContenderProcess(name if c == 0 else f"{name}-{c + 1}", cmd, folder, timeout)
            children[(name, c)] = child
            return child

        try:
            names = contender_names(peers)
            for name in names:
                start(name, 0)
            for name in names:
                try:
                    msg = children[(name, 0)].receive()
                    if msg != {"loaded": True}:
                        children[(name, 0)].stop("gave an unreadable result", json.dumps(msg)[:60])
                except ContenderFailed as exc:
                    failed(name, exc.why)
            for name in names:
                if name in failures:
                    continue
                child = children[(name, 0)]
                try:
                    child.command("prepare")
                    msg = child.receive()
                    got: dict[str, Timing] = {}
                    try:
                        for op in OPS:
                            d = msg.get(op)
                            if d is None or d == "same":
                                continue
                            got[op] = Timing(**{f: d[f] for f in TIMING_FIELDS})
                            if d["rounds"]:
                                rounds[(op, name)] = int(d["rounds"])
                                per_sample[(op, name)] = int(d["calls"])
                        if msg.get("pretty") == "same":
                            got["pretty"] = got["write"]
                    except (KeyError, TypeError, ValueError) as exc:
                        child.stop("gave an unreadable result", error_text(exc))
                except ContenderFailed as exc:
                    failed(name, exc.why)
                    continue
                for op, t in got.items():
                    tables[op][name] = t
                ref_name = ref_name or msg.get("reference")
                ref_error = ref_error or str(msg.get("ref_error") or "")

            # The further copies, of the contenders with a call that takes every round. Started
            # now, when karvo's first process has left the floor readers' bytes, they load and
            # make their calls side by side, as nothing is timed yet.
            full: dict[str, dict[str, int]] = {}  # contender -> {op: calls per sample}
            for (op, name), n in rounds.items():
                if n >= s.rounds:
                    full.setdefault(name, {})[op] = per_sample[(op, name)]
            for name in full:
                for c in range(1, copies):
                    for op in full[name]:
                        extra[((op, name), c)] = []
                    try:
                        start(name, c)
                    except OSError as exc:
                        copy_failed(name, c, f"did not start: {error_text(exc)}")
            ready = [(name, c) for name in full for c in range(1, copies) if (name, c) in children]
            for name, c in ready:
                child = children[(name, c)]
                try:
                    msg = child.receive()
                    if msg != {"loaded": True}:
                        child.stop("gave an unreadable result", json.dumps(msg)[:60])
                    child.command("copy " + json.dumps(full[name]))
                except ContenderFailed as exc:
                    copy_failed(name, c, exc.why)
            for name, c in ready:
                child = children[(name, c)]
                if child.failure:
                    continue
                try:
                    msg = child.receive()
                    copied = msg.get("copied")
                    if not isinstance(copied, dict):
                        child.stop("gave an unreadable result", json.dumps(msg)[:60])
                except ContenderFailed as exc:
                    copy_failed(name, c, exc.why)
                    continue
                for op in full[name]:
                    if copied.get(op) != "":
                        copy_failed(name, c, f"{op}: {copied.get(op) or 'not made'}", (op,))

            out: dict[tuple[str, str], Any] = {key: [] for key in rounds}

            def sample(key: tuple[str, str], c: int) -> Any:
                op, name = key
                try:
                    res = children[(name, c)].ask(op)
                except ContenderFailed as exc:
                    if c:
                        copy_failed(name, c, exc.why)
                        return exc.why
                    # Its calls that have all their figures keep them; the others say why.
                    failures[name] = exc.why
                    for k, n in rounds.items():
                        if k[1] == name and isinstance(out[k], list) and len(out[k]) < n:
                            out[k] = exc.why
                    return exc.why
                if c and isinstance(res, str):
                    copy_failed(name, c, f"{op}: {res}", (op,))
                return res

            # The readers' rounds, then the writers', each in the tables' order as interleave has it.
            read_keys = [("read", r.name) for r in ALL_READERS]
            write_keys = [(op, w.name) for w in ALL_WRITERS for op in ("write", "pretty")]
            for keys in (read_keys, write_keys):
                run_rounds({k: rounds[k] for k in keys if k in rounds}, sample, s, out, extra)
            # A call's further copies that gave all their figures add them to the first one's.
            for key, res in out.items():
                if isinstance(res, str):
                    continue
                more = [v for (k, _), v in extra.items() if k == key and isinstance(v, list) and len(v) == len(res)]
                if more:
                    tables[key[0]][key[1]].per_process = [res, *more]
                    out[key] = res + [x for v in more for x in v]
            apply_timings({k: tables[k[0]][k[1]] for k in out}, out)
        finally:
            for child in children.values():
                child.quit()
            for child in children.values():
                child.close()
    read, write, pretty = (
        {c.name: tables[op][c.name] for c in cs if c.name in tables[op]}
        for op, cs in (("read", ALL_READERS), ("write", ALL_WRITERS), ("pretty", ALL_WRITERS))
    )
    return DocResult(
        src.name, src.origin, size, read, write, pretty, ref_error, failures=failures, copy_failures=copy_failures,
    ), ref_name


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
    from concurrent.futures import ThreadPoolExecutor  # here: the contenders' processes need none

    results: dict[str, dict] = {}
    with tempfile.TemporaryDirectory(prefix="karvo-bench-") as tmp:
        toml_path = Path(tmp) / f"{name}.toml"
        write_exact(toml_path, text)
        json_path = Path(tmp) / f"{name}.json"
        if ref is not None:
            json_path.write_text(json.dumps(json_ready(ref), ensure_ascii=False), encoding="utf-8")
        jobs = [("toml", r.name, toml_path) for r in READERS if r.name in peers]
        jobs += [("json", r.name, json_path) for r in JSON_READERS if r.name in peers and ref is not None]

        def one(job):
            kind, peer, path = job
            cmd = [sys.executable, str(RUN_PY), "--memory-worker", kind, peer, str(path)]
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


