"""The report: markdown tables of speeds, ratios and targets, the raw figures, and the chart."""

from __future__ import annotations

import datetime as dt
import os
import platform
import subprocess
from pathlib import Path
from typing import Optional

from contenders import (
    ALL_READERS,
    ALL_WRITERS,
    FLOOR,
    KARVO,
    READERS,
    WRITERS,
    load_module,
    version_of,
)
from data import REPO
from running import PER_CONTENDER, DocResult, Timing, per_contender

MB = 1e6  # MB/s means 10**6 bytes of UTF-8 TOML text per second


def fmt_speed(v: Optional[float]) -> str:
    if v is None:
        return "—"
    return f"{v:.0f}" if v >= 100 else f"{v:.1f}" if v >= 10 else f"{v:.2f}"


def speed(t: Optional[Timing], size: int) -> Optional[float]:
    m = t.median if t is not None else None
    return size / MB / m if m else None


FOOTNOTE_MARKS = "†‡§¶"


class Footnotes:
    """Marks for cells that need a word: a contender that cannot hold the data (marshal and
    date-times), or a figure that stands for something else than the plain call."""

    def __init__(self) -> None:
        self.reasons: dict[str, str] = {}  # the footnote's sentence -> its mark

    def mark(self, t: Timing, owner: str = "the contender") -> str:
        text = t.note if t.status == "ok" else f"{owner} cannot hold the data of this document: {t.message}"
        if text not in self.reasons:
            self.reasons[text] = FOOTNOTE_MARKS[len(self.reasons) % len(FOOTNOTE_MARKS)]
        return self.reasons[text]

    def lines(self) -> list[str]:
        out = []
        for text, mark in self.reasons.items():
            out += [f"{mark} {text[0].upper()}{text[1:]}.", ""]
        return out


def cell(t: Optional[Timing], size: int, notes: Optional[Footnotes] = None, owner: str = "the contender") -> str:
    if t is None:
        return "—"
    if t.status == "n/a":
        return "n/a"
    if t.status == "error":
        return "error: " + t.message.split(":")[0]
    if t.status == "cannot":
        return "—" + (notes.mark(t, owner) if notes is not None else "")
    mark = notes.mark(t) if notes is not None and t.note else ""
    return fmt_speed(speed(t, size)) + ("*" if t.differs else "") + mark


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


def mb(v: Optional[float]) -> str:
    return "—" if v is None else f"{v / MB:.1f}"


def fmt_ratio(r: Optional[float]) -> str:
    return "—" if r is None else f"{r:.2f}×"


def target_cell(r: Optional[float], goal: float, karvo: Optional[Timing]) -> str:
    if r is None:
        return "—"
    mark = "✓" if r >= goal else "✗"
    return f"{mark} {r:.2f}×" + ("*" if karvo is not None and karvo.differs else "")


def fastest_peer(timings: dict[str, Timing], size: int) -> tuple[Optional[str], Optional[float]]:
    """The fastest TOML peer whose output matched the reference."""
    best = (None, None)
    for name, t in timings.items():
        if name == KARVO or name in FLOOR or t.differs:
            continue
        v = speed(t, size)
        if v and (best[1] is None or v > best[1]):
            best = (name, v)
    return best


def building_floor(read: dict[str, Timing], size: int) -> Optional[float]:
    """The speed of building karvo's result alone: the faster of pickle.loads and marshal.loads.
    marshal gets date-times as ints (see running.floor_payload), so this may be above the true
    floor, never below it: a goal lowered by it is out of every reader's reach. pickle alone is
    no floor: it rebuilds each date-time and its zone through constructor calls, far slower than
    a reader makes them."""
    if speed(read.get("marshal"), size) is None:
        return None
    return max(v for v in (speed(read.get(n), size) for n in ("pickle", "marshal")) if v)


def speed_tables(lines: list[str], title: str, docs: list[DocResult], attr: str, names: list[str]) -> None:
    marks = Footnotes()
    lines += [f"## {title}: MB/s of TOML text (median)", ""]
    lines.append("| document | KB | " + " | ".join(names) + " |")
    lines.append("|---|---:|" + "---:|" * len(names))
    for d in docs:
        tm = getattr(d, attr)
        lines.append(
            f"| {d.name} | {d.size / 1000:.1f} | " + " | ".join(cell(tm.get(n), d.size, marks, n) for n in names) + " |"
        )
    lines.append("")
    others = [n for n in names if n != KARVO]
    lines += [f"## {title}: karvo's speed ÷ each contender's (above 1: karvo is faster)", ""]
    lines.append("| document | " + " | ".join(others) + " |")
    lines.append("|---|" + "---:|" * len(others))
    for d in docs:
        tm = getattr(d, attr)
        k = speed(tm.get(KARVO), d.size)
        row = []
        for n in others:
            t = tm.get(n)
            if t is not None and t.status == "cannot":
                row.append("—" + marks.mark(t, n))
            else:
                mark = marks.mark(t) if t is not None and t.note else ""
                row.append(fmt_ratio(ratio(k, speed(t, d.size))) + mark)
        lines.append(f"| {d.name} | " + " | ".join(row) + " |")
    lines.append("")
    lines += marks.lines()


# (table, heading, goal, against): against is a contender's name, or None for the fastest peer.
TARGETS = (
    ("read", "read ≥2× fastest peer", 2.0, None),
    ("read", "read ≥10× tomllib", 10, "tomllib"),
    ("read", "read ≥1× json.loads", 1.0, "json"),
    ("write", "write ≥1.5× fastest peer", 1.5, None),
    ("write", "write ≥10× tomli_w", 10, "tomli_w"),
    ("write", "write ≥0.5× orjson.dumps", 0.5, "orjson_same"),
    ("pretty", "pretty ≥1.5× fastest peer", 1.5, None),
    ("pretty", "pretty ≥10× tomli_w", 10, "tomli_w"),
    ("pretty", "pretty ≥0.5× orjson.dumps", 0.5, "orjson_same"),
)
# Where building the result alone is less than 2× as fast as the fastest peer, 2× cannot be
# reached by any reader of these objects; there the read goal is this.
READ_GOAL_BELOW_FLOOR = 1.5
MEMORY_GOAL = 1.2  # peak RSS rise of a read ÷ json.loads's, on every large document


def targets_table(lines: list[str], docs: list[DocResult]) -> list[str]:
    cols = TARGETS
    lines.append("| document | " + " | ".join(c[1] for c in cols) + " |")
    lines.append("|---|" + "---|" * len(cols))
    met = [0] * len(cols)
    known = [0] * len(cols)
    lowered = False
    for d in docs:
        row = []
        for i, (attr, _, goal, against) in enumerate(cols):
            tm = getattr(d, attr)
            k = speed(tm.get(KARVO), d.size)
            if against is None:
                peer, v = fastest_peer(tm, d.size)
            else:
                peer, v = against, speed(tm.get(against), d.size)
            note = ""
            if attr == "read" and against is None and v:
                floor = building_floor(tm, d.size)
                if floor is not None and floor / v < goal:
                    goal, note, lowered = READ_GOAL_BELOW_FLOOR, f", floor {floor / v:.2f}×: goal {READ_GOAL_BELOW_FLOOR:g}×", True
            r = ratio(k, v)
            if r is not None:
                known[i] += 1
                met[i] += r >= goal
            text = target_cell(r, goal, tm.get(KARVO))
            if against is None and r is not None:
                text += f" ({peer}{note})"
            row.append(text)
        lines.append(f"| {d.name} | " + " | ".join(row) + " |")
    lines.append("| **met** | " + " | ".join(f"{m}/{k}" if k else "—" for m, k in zip(met, known)) + " |")
    lines.append("")
    if lowered:
        lines += [
            "\"floor\" is the speed of building the same objects alone (the faster of pickle.loads and "
            "marshal.loads of karvo's result; marshal gets its date-times as ints, quicker to build, "
            "so the floor is if anything too high) ÷ the fastest peer's: where it is below 2×, no "
            f"reader of these objects reaches 2×, and the read goal there is {READ_GOAL_BELOW_FLOOR:g}×.",
            "",
        ]
    return [f"{c[1]}: {m}/{k}" for c, m, k in zip(cols, met, known)]


def notes(docs: list[DocResult]) -> list[str]:
    """Errors and differing outputs, grouped so that a repeated failure is one line."""
    groups: dict[tuple[str, str, str], list[str]] = {}
    for d in docs:
        if d.failure:
            continue  # one line of its own below, not one per contender
        for op, tm in (("read", d.read), ("write", d.write), ("pretty", d.pretty)):
            for name, t in tm.items():
                if op == "pretty" and d.write.get(name) is t:
                    continue
                if t.status == "error" and t.message == d.failures.get(name):
                    continue  # its process failed: one line of its own below
                if t.status == "error":
                    groups.setdefault((name, op, "raises " + t.message), []).append(d.name)
                elif t.differs:
                    groups.setdefault((name, op, "output differs"), []).append(f"{d.name} ({t.differs})")
    out = [f"- {d.name}: no figures, {d.failure}" for d in docs if d.failure]
    out += [f"- {name} on {d.name}: {why}" for d in docs for name, why in d.failures.items()]
    out += [
        f"- {name} on {d.name}: {why}" for d in docs for name, why in d.copy_failures.items() if name not in d.failures
    ]
    out += [f"- no reference data for {d.name}: {d.ref_error}" for d in docs if d.ref_error]
    for (name, op, what), where in sorted(groups.items()):
        shown = ", ".join(where[:4]) + (f", and {len(where) - 4} more" if len(where) > 4 else "")
        out.append(f"- {name} {op}: {what} — on {len(where)} document(s): {shown}")
    return out


def contenders_table(lines: list[str]) -> None:
    lines += ["## Contenders", "", "| library | version | reads | writes |", "|---|---|---|---|"]
    everyone = ALL_READERS + ALL_WRITERS
    for name in dict.fromkeys(c.name for c in READERS + WRITERS + everyone):
        c = next(c for c in everyone if c.name == name)
        mod, why = load_module(c.module)
        version = version_of(c.module, c.dist) if mod is not None else f"n/a ({why})"
        reads = ""
        if any(r.name == name for r in ALL_READERS):
            reads = "karvo's result from its own bytes" if name in ("pickle", "marshal") else "yes"
        w = next((w for w in ALL_WRITERS if w.name == name), None)
        writes = "" if w is None else ("compact, pretty" if w.pretty else "one layout")
        if name == "orjson_same":
            writes += ", the objects karvo writes"
        lines.append(f"| {name} | {version} | {reads} | {writes} |")
    lines += [
        "",
        "json and orjson read and write the same data as JSON text (date-times as ISO text). "
        "pickle and marshal rebuild karvo's own result from `pickle.dumps` and `marshal.dumps` of it, "
        "made before the timing: the cost of building those objects and little more (marshal cannot "
        "hold date-times: it gets each as an int, which is quicker to build). orjson_same is "
        "`orjson.dumps` given the very objects karvo writes, date-times included, which orjson "
        "formats itself.",
        "",
    ]


def memory_ratio(res: dict[str, dict], key: str) -> Optional[float]:
    k, j = res.get(KARVO, {}), res.get("json", {})
    return (k[key] / j[key]) if k.get(key) and j.get(key) else None


def render(
    info, settings, mode, ref_name, docs, memory, memory_doc, memory_large, wall, notes_=(),
    documents_run=PER_CONTENDER, copies=1,
) -> tuple[str, dict]:
    """memory: every reader on memory_doc (the largest document); memory_large: karvo and json
    on each large document; documents_run: in which processes the contenders ran, for the header;
    copies: how many processes each contender had per document."""
    lines = ["# karvo benchmark", ""]
    lines += [f"- {k}: {v}" for k, v in info.items() if v]
    lines += [
        f"- mode: {mode}, {settings.rounds} rounds (3 for calls slower than {settings.slow:g} s, 2 beyond "
        f"{settings.very_slow:g} s, and the first call alone beyond {settings.too_slow:g} s), samples of at "
        f"least {settings.min_sample * 1000:g} ms",
        f"- processes: {documents_run}",
        f"- writers' input and the check of every output: the data read by {ref_name or 'nothing (no reference reader)'}",
        f"- run time: {wall:.0f} s",
    ]
    lines += [f"- {n}" for n in notes_]
    lines.append("")
    contenders_table(lines)

    lines += ["## Targets", ""]
    summary = targets_table(lines, docs)
    memory_docs = dict(memory_large)
    if memory and memory_doc:
        memory_docs[memory_doc] = memory
    if memory_docs:
        met = known = 0
        for name, res in sorted(memory_docs.items()):
            r = memory_ratio(res, "rss")
            verdict = "—" if r is None else ("✓" if r <= MEMORY_GOAL else "✗") + f" {r:.2f}× json.loads"
            lines.append(f"- memory ≤{MEMORY_GOAL:g}× json.loads (peak RSS rise), {name}: {verdict}")
            if r is not None:
                known += 1
                met += r <= MEMORY_GOAL
        summary.append(f"memory ≤{MEMORY_GOAL:g}× json.loads (peak RSS rise): {met}/{known}")
        lines.append("")
    lines += [
        "A cell holds karvo's speed ÷ the other's; * marks a karvo output that differs from the "
        "reference data. The fastest peer is the fastest TOML library other than karvo whose output "
        "matched the reference. A peer with one layout stands in the pretty columns with it.",
        "",
    ]

    read_names = [r.name for r in ALL_READERS]
    write_names = [w.name for w in ALL_WRITERS]
    speed_tables(lines, "Reading", docs, "read", read_names)
    speed_tables(lines, "Writing, compact", docs, "write", write_names)
    speed_tables(lines, "Writing, pretty", docs, "pretty", write_names)
    lines += [
        "MB/s counts the TOML document's UTF-8 bytes for every contender, the floor included "
        "(json, orjson, pickle, marshal and orjson_same handle the same data in their own forms), "
        "so the columns compare like for like. "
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
    if memory_large:
        lines += ["## Peak memory of reading each large document: karvo and json.loads", ""]
        lines += [
            "| document | karvo peak RSS rise (MB) | json.loads (MB) | ÷ json.loads | karvo tracemalloc peak (MB) | ÷ json.loads |",
            "|---|---:|---:|---:|---:|---:|",
        ]
        for name, res in sorted(memory_large.items()):
            k, j = res.get(KARVO, {}), res.get("json", {})
            if k.get("status") != "ok" or j.get("status") != "ok":
                why = k.get("error") or j.get("error") or "not measured"
                lines.append(f"| {name} | {why} | | | | |")
                continue
            lines.append(
                f"| {name} | {mb(k.get('rss'))} | {mb(j.get('rss'))} | {fmt_ratio(memory_ratio(res, 'rss'))} "
                f"| {mb(k.get('traced'))} | {fmt_ratio(memory_ratio(res, 'traced'))} |"
            )
        lines += ["", "Measured as above, each read in a fresh process.", ""]

    found = notes(docs)
    lines += ["## Notes", ""] + (found or ["- every contender read and wrote every document"]) + [""]
    own = documents_run == per_contender(copies)  # each contender in processes of its own
    lines += [
        "## Method",
        "",
        f"Processes: {documents_run}. Per document, the readers (and then the writers) run in "
        "turns, round after round, each round in a rotated order; a sample repeats a fast call until it lasts the "
        "minimum sample time, with the garbage collector paused as in timeit. The figure is the "
        "median sample. Writers get the data the reference reader produced; JSON contenders get the "
        "same data with date-times as ISO text and inf/nan as null, except orjson_same, which gets "
        "the writers' own objects. pickle and marshal read bytes made from karvo's result before "
        "the timing. Every TOML reader's data is compared with the reference, and every TOML "
        "writer's text is read back and compared."
        + (" Each contender's process reads the reference data itself, before any timing, and "
           "karvo's process leaves the bytes for pickle's and marshal's in files; only one process "
           "times a sample at any moment, the others waiting on a pipe." if own else "")
        + (f" A contender with a call that takes every round has {copies} processes per document; each "
           "of them times such a call once per round, the first copies of all those calls before the "
           "second ones, and the median is over all their samples. The slower calls are timed in the "
           "first process alone." if own and copies > 1 else ""),
        "",
    ]

    def dump(tm: dict[str, Timing], size: int) -> dict:
        return {
            n: {"status": t.status, "message": t.message, "differs": t.differs, "note": t.note,
                "seconds": t.seconds, "mb_per_s": speed(t, size),
                **({"seconds_per_process": t.per_process} if t.per_process else {})}
            for n, t in tm.items()
        }

    raw = {
        "machine": info,
        "mode": mode,
        "reference": ref_name,
        "targets": summary,
        "notes": list(notes_),
        "documents_run": documents_run,
        "copies": copies,
        "documents": [
            {"name": d.name, "origin": d.origin, "bytes": d.size, "read": dump(d.read, d.size),
             "write": dump(d.write, d.size), "pretty": dump(d.pretty, d.size),
             **({"failure": d.failure} if d.failure else {}),
             **({"failures": d.failures} if d.failures else {}),
             **({"copy_failures": d.copy_failures} if d.copy_failures else {})}
            for d in docs
        ],
        "memory": {"document": memory_doc, "results": memory},
        "memory_large": memory_large,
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
        ("Reading", "read", [r.name for r in ALL_READERS]),
        ("Writing, compact", "write", [w.name for w in ALL_WRITERS]),
        ("Writing, pretty", "pretty", [w.name for w in ALL_WRITERS]),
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


