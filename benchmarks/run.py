#!/usr/bin/env python3
"""Speed and memory of karvo against other TOML libraries, with JSON and object building as the floor.

Run from the repository root:

    python benchmarks/run.py                 # every document, full rounds
    python benchmarks/run.py --quick         # a few seconds: small generated documents only
    python benchmarks/run.py --python 3.13   # the same on another interpreter, in a venv of its own

Each document is read (and the data written back) by every contender in turns, round after
round, each contender in a fresh interpreter process of its own per document (--process-per
document: the document's contenders share one; --one-process: all in this one); the median
time of each becomes MB/s of the TOML text. A library that is missing, or that raises on a
document, is reported as such and never stops the run; nor does a process that crashes or
runs out of time.

The work is split by job: data.py makes the documents, running.py times and checks the
contenders (contenders.py lists them), report.py writes the tables and the chart, versions.py
runs the whole on another Python.
"""

from __future__ import annotations

import argparse
import faulthandler
import fnmatch
import json
import sys
import time
from pathlib import Path
from typing import Any, Optional

from contenders import ALL_READERS, ALL_WRITERS, KARVO, error_text
from running import (
    ONE_PROCESS,
    PER_DOCUMENT,
    DocResult,
    Settings,
    document_worker,
    measure_memory,
    memory_worker,
    per_contender,
    pick_reference,
    contender_worker,
    run_contenders,
    run_document,
    run_in_fresh_process,
)

# The generators and the corpus, under the names other scripts have imported from here.
from data import (  # noqa: F401
    GENERATED,
    HERE,
    REPO,
    SHARED_DATA,
    SIZES,
    DocSource,
    document_sources,
    gen_config,
    gen_datetimes,
    gen_lock,
    gen_numbers,
    gen_strings,
    json_ready,
    read_text,
    shared_data_note,
    toml_basic,
)

RESULTS = HERE / "results"
UNREAD = object()  # the reference data, not read in this process
# Documents from this size on are "large": karvo's and json.loads's peak memory is measured on
# each of them, and every reader's on the largest.
LARGE = 1_000_000


def parse_args(argv: Optional[list[str]]) -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="small generated documents, few rounds")
    p.add_argument("--rounds", type=int, help="rounds per document (default 7, quick 3)")
    p.add_argument("--docs", help="comma-separated name patterns, e.g. 'gen-lock*,real-*'")
    p.add_argument("--peers", help="comma-separated contenders to run (karvo and the floor included by name)")
    p.add_argument("--no-memory", action="store_true", help="skip the peak memory measurement")
    p.add_argument(
        "--one-process", action="store_true",
        help="time every document in this process, one after another, instead of each in a fresh one",
    )
    p.add_argument(
        "--process-per", choices=("contender", "document"), default="contender",
        help="a fresh process for each contender on each document (the default), or one for each "
        "document that all its contenders share",
    )
    p.add_argument(
        "--copies", type=int, metavar="N",
        help="processes per contender per document (default 2, quick 1): the calls that take every "
        "round are timed in each, their samples pooled; with --process-per contender only",
    )
    p.add_argument(
        "--doc-timeout", type=float, metavar="SECONDS",
        help="a contender's (or with --process-per document, a document's) process that works longer "
        "is stopped and reported (default 1800, quick 300)",
    )
    p.add_argument(
        "--output", type=Path,
        help="markdown report, the raw figures beside it as .json "
        "(default results/latest.md, results/quick.md with --quick)",
    )
    p.add_argument("--chart", type=Path, help="PNG bar chart (default results/chart.png, results/quick.png with --quick)")
    p.add_argument("--no-chart", action="store_true")
    p.add_argument(
        "--python", action="append", metavar="VERSION|PATH",
        help="run instead in a virtual environment of this interpreter (3.13: the newest "
        "~/.pyenv/versions/3.13*), karvo built from this tree; the report goes beside the "
        "default one, as latest-3.13.md; may be given more than once",
    )
    p.add_argument("--setup-note", action="append", default=[], help=argparse.SUPPRESS)
    p.add_argument("--memory-worker", nargs=3, metavar=("KIND", "NAME", "PATH"), help=argparse.SUPPRESS)
    p.add_argument("--document-worker", nargs=3, metavar=("NAME", "ORIGIN", "FOLDER"), help=argparse.SUPPRESS)
    p.add_argument(
        "--contender-worker", nargs=6, metavar=("NAME", "ORIGIN", "FOLDER", "CONTENDER", "CMD_FD", "REPLY_FD"),
        help=argparse.SUPPRESS,
    )
    args = p.parse_args(argv)
    if args.copies is not None:
        if args.copies < 1:
            p.error("--copies must be at least 1")
        if args.one_process or args.process_per == "document":
            p.error("--copies applies to the default --process-per contender alone")
    return args


def main(argv: Optional[list[str]] = None) -> int:
    faulthandler.enable()
    argv = sys.argv[1:] if argv is None else argv
    args = parse_args(argv)
    if args.memory_worker:
        return memory_worker(*args.memory_worker)
    # --quick writes apart, so that a check run never overwrites the report of a full run.
    output = args.output or RESULTS / ("quick.md" if args.quick else "latest.md")
    chart_path = args.chart or RESULTS / ("quick.png" if args.quick else "chart.png")
    if args.python:
        import versions

        return versions.run_on(args.python, argv, output, None if args.no_chart else chart_path)

    started = time.perf_counter()
    if args.quick:
        settings = Settings(rounds=args.rounds or 3, min_sample=0.002, slow=0.05, very_slow=0.2, too_slow=1.0)
    else:
        settings = Settings(rounds=args.rounds or 7, min_sample=0.05, slow=0.3, very_slow=1.5, too_slow=10.0)
    all_names = {c.name for c in ALL_READERS + ALL_WRITERS}
    peers = all_names if not args.peers else {n.strip() for n in args.peers.split(",")} & all_names
    if args.document_worker:
        return document_worker(*args.document_worker, settings, peers)
    if args.contender_worker:
        return contender_worker(*args.contender_worker, settings, peers)
    # The report's module (and all it imports) is not loaded in the worker processes above.
    from report import cell, chart, fmt_speed, machine_info, render, speed

    # Taken before anything runs: the commit is what is measured, even if the tree moves on during
    # a long run.
    info = machine_info()
    memory_timeout = 120 if args.quick else 900
    doc_timeout = args.doc_timeout or (300 if args.quick else 1800)
    # A fresh process's speed swings on a shared machine; the quick run (CI's) keeps its time.
    copies = args.copies or (1 if args.quick else 2)
    per_contender_mode = not args.one_process and args.process_per == "contender"

    sources = document_sources(args.quick)
    if args.docs:
        patterns = [p.strip() for p in args.docs.split(",") if p.strip()]
        sources = [s for s in sources if any(fnmatch.fnmatch(s.name, p) for p in patterns)]
    if not sources:
        print("no documents match", file=sys.stderr)
    note = None if args.quick else shared_data_note()
    if note:
        print(note, file=sys.stderr)

    docs: list[DocResult] = []
    largest: Optional[tuple[int, str, str, Any]] = None
    memory_large: dict[str, dict] = {}
    ref_used: Optional[str] = None
    for src in sources:
        t0 = time.perf_counter()
        text = src.load()
        if args.one_process:
            ref_name, ref, ref_why = pick_reference(text)
            res = run_document(src, text, settings, peers, ref_name, ref, ref_why)
        else:
            # The children read the reference themselves; here it is read only where memory needs it.
            if args.process_per == "document":
                res, ref_name = run_in_fresh_process(src, text, argv, doc_timeout, peers)
            else:
                res, ref_name = run_contenders(src, text, argv, doc_timeout, peers, settings, copies=copies)
            ref = UNREAD
        ref_used = ref_used or ref_name
        docs.append(res)
        if res.size >= LARGE and not args.no_memory:
            if ref is UNREAD:
                ref = pick_reference(text)[1]
            memory_large[src.name] = measure_memory(src.name, text, ref, peers & {KARVO, "json"}, memory_timeout)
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
        if ref is UNREAD:
            ref = pick_reference(text)[1]
        memory = measure_memory(memory_doc, text, ref, peers, timeout=memory_timeout)
        del text, ref
    largest = None

    notes = ([note] if note else []) + args.setup_note
    report, raw = render(
        info, settings, "quick" if args.quick else "full", ref_used, docs, memory,
        memory_doc, memory_large, time.perf_counter() - started, notes,
        ONE_PROCESS if args.one_process else PER_DOCUMENT if args.process_per == "document" else per_contender(copies),
        copies if per_contender_mode else 1,
    )
    print(report)
    try:
        output.parent.mkdir(parents=True, exist_ok=True)
        output.write_text(report + "\n", encoding="utf-8")
        output.with_suffix(".json").write_text(json.dumps(raw, indent=1, default=str) + "\n", encoding="utf-8")
        print(f"report written to {output}", file=sys.stderr)
    except OSError as exc:
        print(f"report not written: {exc}", file=sys.stderr)
    if not args.no_chart and docs:
        try:
            print(chart(chart_path, docs), file=sys.stderr)
        except Exception as exc:  # a chart must never fail the run
            print(f"chart failed: {error_text(exc)}", file=sys.stderr)
    print(f"done in {time.perf_counter() - started:.0f} s", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
