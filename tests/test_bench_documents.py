"""benchmarks/run.py times each document in a child process of its own: the child must time the
very text the parent has, its figures must come back whole, and a child that fails must be
reported for its document without stopping the run."""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parents[1] / "benchmarks"
if not (BENCH / "run.py").is_file():
    # scripts/test_installed.py runs a copy of tests/ without the rest of the checkout.
    pytest.skip("benchmarks/ is not beside these tests", allow_module_level=True)
sys.path.insert(0, str(BENCH))

import report  # noqa: E402
import running  # noqa: E402
from data import DocSource  # noqa: E402

PEERS = {"karvo", "json", "pickle", "marshal"}


def source(text: str, name: str = "doc") -> DocSource:
    return DocSource(name, lambda: text, "test")


def test_child_times_the_parents_exact_text():
    # CRLF and non-ASCII: a child that read the text through newline translation, or in
    # another encoding, would count other bytes and read other data.
    text = 'a = 1\r\nb = "\u00e9\u6f22\U0001f600"\r\n[t]\r\nc = [1.5, 1979-05-27T07:32:00Z]\r\n'
    res, ref_name = running.run_in_fresh_process(source(text), text, ["--quick"], 120, PEERS)
    assert not res.failure
    assert ref_name in ("tomli", "tomllib")
    assert res.size == len(text.encode("utf-8"))
    karvo = res.read["karvo"]
    assert (karvo.status, karvo.differs) == ("ok", "")
    assert karvo.seconds and all(s > 0 for s in karvo.seconds)
    assert res.write["karvo"].status == res.pretty["karvo"].status == "ok"
    # marshal cannot hold the date-time: its figure comes back with the note that says so.
    assert res.read["marshal"].note == running.STAND_IN_NOTE


def test_one_layout_writer_keeps_one_timing_through_the_child():
    # json has one layout: its pretty entry is its compact Timing, and the notes count it once.
    failed = running.Timing("error", "ValueError: boom")
    res = running.DocResult(
        "doc", "test", 10,
        read={"karvo": running.Timing(seconds=[1e-6, 2e-6])},
        write={"karvo": running.Timing(seconds=[3e-6]), "json": failed},
        pretty={"karvo": running.Timing(seconds=[4e-6]), "json": failed},
    )
    back, ref_name = running.doc_from_json(json.loads(json.dumps(running.doc_to_json(res, "tomli"))))
    assert ref_name == "tomli"
    assert back.pretty["json"] is back.write["json"]
    assert back.pretty["karvo"] is not back.write["karvo"]
    assert back.read["karvo"].seconds == [1e-6, 2e-6]
    assert report.notes([back]) == report.notes([res]) == [
        "- json write: raises ValueError: boom — on 1 document(s): doc"
    ]


@pytest.mark.parametrize(
    "body, timeout, why",
    [
        # SIGKILL, which no handler can take: under the sanitizers a SIGSEGV becomes their report
        # and an exit status of 1.
        ("import os, signal; os.kill(os.getpid(), signal.SIGKILL)", 60, "document process killed by SIGKILL"),
        ("raise MemoryError('no room')", 60, "document process exited with status 1: MemoryError: no room"),
        ("pass", 60, "document process ended without a result"),
        ("import pathlib, sys; pathlib.Path(sys.argv[-1], 'result.json').write_text('{')", 60,
         "document process gave an unreadable result"),
        ("import time; time.sleep(60)", 0.5, "document process timed out after 0.5 s"),
    ],
    ids=["crash", "exception", "no-result", "bad-result", "timeout"],
)
def test_failed_child_is_reported_for_its_document(tmp_path, body, timeout, why):
    worker = tmp_path / "worker.py"
    worker.write_text(body + "\n", encoding="utf-8")
    text = "a = 1\n"
    res, ref_name = running.run_in_fresh_process(source(text), text, ["--quick"], timeout, PEERS, worker)
    assert ref_name is None
    assert res.failure.startswith(why)
    assert res.size == len(text)
    # Every contender's cell says so; the notes say it once for the document.
    cells = {report.cell(t, res.size) for t in [*res.read.values(), *res.write.values(), *res.pretty.values()]}
    assert cells == {"error: " + why.split(":")[0]}
    assert set(res.read) == PEERS
    assert report.notes([res]) == [f"- doc: no figures, {res.failure}"]


def test_quick_run_in_fresh_processes_matches_one_process(tmp_path):
    """The whole path: a child per document, the report assembled from what they hand back,
    and the memory of the largest document read in the parent, which never read its data."""
    raw = {}
    for mode in ("fresh", "one"):
        out = tmp_path / f"{mode}.md"
        cmd = [
            sys.executable, str(BENCH / "run.py"), "--quick", "--docs", "synth-config-small,synth-datetimes-small",
            "--peers", ",".join(sorted(PEERS)), "--no-chart", "--output", str(out),
        ] + (["--one-process"] if mode == "one" else [])
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
        assert proc.returncode == 0, proc.stderr
        raw[mode] = json.loads(out.with_suffix(".json").read_text(encoding="utf-8"))
        assert f"- documents run: {raw[mode]['documents_run']}" in out.read_text(encoding="utf-8")

    def shape(r):
        # Everything but the figures themselves.
        return (
            r["reference"],
            [(d["name"], d["bytes"], {op: {n: (t["status"], t["differs"], t["note"], bool(t["seconds"]))
                                           for n, t in d[op].items()} for op in ("read", "write", "pretty")})
             for d in r["documents"]],
            {n: m["status"] for n, m in r["memory"]["results"].items()},
        )

    assert raw["fresh"]["documents_run"] == "each document in a fresh process"
    assert raw["one"]["documents_run"] != raw["fresh"]["documents_run"]
    assert shape(raw["fresh"]) == shape(raw["one"])
    assert raw["fresh"]["memory"]["results"]["karvo"]["status"] == "ok"
