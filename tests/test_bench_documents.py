"""benchmarks/run.py times each contender on each document in a child process of its own (or,
with --process-per document, each document in one): the children must time the very text the
parent has, their figures must come back whole and in the rounds' rotating order, and a child
that fails must be reported for its contender (or document) without stopping the run."""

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
QUICK = running.Settings(rounds=3, min_sample=0.002, slow=0.05, very_slow=0.2, too_slow=1.0)


def source(text: str, name: str = "doc") -> DocSource:
    return DocSource(name, lambda: text, "test")


@pytest.mark.parametrize("per", ["contender", "document"])
def test_child_times_the_parents_exact_text(per):
    # CRLF and non-ASCII: a child that read the text through newline translation, or in
    # another encoding, would count other bytes and read other data.
    text = 'a = 1\r\nb = "\u00e9\u6f22\U0001f600"\r\n[t]\r\nc = [1.5, 1979-05-27T07:32:00Z]\r\n'
    if per == "contender":
        res, ref_name = running.run_contenders(source(text), text, ["--quick"], 120, PEERS, QUICK)
        assert not res.failures
    else:
        res, ref_name = running.run_in_fresh_process(source(text), text, ["--quick"], 120, PEERS)
        assert not res.failure
    assert ref_name in ("tomli", "tomllib")
    assert res.size == len(text.encode("utf-8"))
    karvo = res.read["karvo"]
    assert (karvo.status, karvo.differs) == ("ok", "")
    assert len(karvo.seconds) == QUICK.rounds and all(s > 0 for s in karvo.seconds)
    assert res.write["karvo"].status == res.pretty["karvo"].status == "ok"
    assert res.pretty["json"] is res.write["json"]
    # The floor readers rebuild karvo's result: pickle can, and marshal cannot hold the
    # date-time, so its figure comes back with the note that says so.
    assert res.read["pickle"].status == "ok" and res.read["pickle"].seconds
    assert res.read["marshal"].note == running.STAND_IN_NOTE


def test_rounds_rotate_and_a_failed_call_drops_out():
    order = []

    def sample(key):
        order.append(key)
        return "ValueError: late" if key == "b" and order.count("b") == 2 else 1.0

    out = {"a": [], "b": [], "c": []}
    running.run_rounds({"a": 3, "b": 3, "c": 1}, sample, QUICK, out)
    # Round r starts r places on; c has one round, b none after its error.
    assert order == ["a", "b", "c", "b", "a", "a"]
    assert out == {"a": [1.0, 1.0, 1.0], "b": "ValueError: late", "c": [1.0]}


def test_calls_with_every_round_are_timed_together_before_slower_ones():
    order = []
    out = {k: [] for k in "sabt"}
    running.run_rounds({"s": 1, "a": 3, "b": 3, "t": 2}, lambda k: order.append(k) or 1.0, QUICK, out)
    # Each round's full-round calls first (rotated among themselves), then the slower ones.
    assert order == ["a", "b", "s", "t", "b", "a", "t", "a", "b"]


# A contender's child that speaks the protocol with set figures (or misbehaves as FAKE_CHILDREN
# says for its name), and hands over to the real worker for the contenders it does not fake.
FAKE_CHILD = r"""
import json, os, signal, sys, time
from pathlib import Path

*_, doc, origin, folder, name, cmd_fd, reply_fd = sys.argv
fake = dict(x.split("=") for x in os.environ["FAKE_CHILDREN"].split(","))
if name not in fake:
    os.execv(sys.executable, [sys.executable, os.environ["FAKE_RUN_PY"], *sys.argv[1:]])
how = fake[name]
commands, replies = os.fdopen(int(cmd_fd)), os.fdopen(int(reply_fd), "w")


def send(msg):
    replies.write(json.dumps(msg) + "\n")
    replies.flush()


def log(line):
    with open(os.environ["FAKE_LOG"], "a") as f:
        f.write(line + "\n")


def die():
    os.kill(os.getpid(), signal.SIGKILL)


if how == "killed":
    die()
if how == "raises":
    raise MemoryError("no room")
if how == "silent":
    sys.exit(0)
if how == "hangs":
    time.sleep(60)
if how == "garbled":
    send("loaded")
    commands.readline()
    sys.exit(0)
send({"loaded": True})
assert commands.readline() == "prepare\n"
log("prepare " + name)
if how == "leaves-bad-floor":
    Path(folder, "floor-pickle.bin").write_bytes(b"not a pickle")
    Path(folder, "floor-pickle.json").write_text('{"note": ""}')
    die()
ops = {"karvo": ["read", "write", "pretty"], "json": ["read", "write"], "orjson_same": ["write"]}[name]
timing = {"status": "ok", "message": "", "seconds": [], "differs": "", "note": "", "rounds": 3}
msg = {"reference": "tomli", "ref_error": "", **{op: timing for op in ops}}
if name == "json":
    msg["pretty"] = "same"
send(msg)
base = {"karvo": 1, "json": 2, "orjson_same": 3}[name] / 1024  # exact in binary and JSON
done = {op: 0 for op in ops}
for line in commands:
    op = line.strip()
    if op == "quit":
        break
    log(name + " " + op)
    if how == "killed-at-" + op:
        die()
    done[op] += 1
    send({"seconds": base * done[op]})
"""

FAKE_PEERS = {"karvo", "json", "orjson_same"}


def figures(contender):
    """The fake child's figures for one call of contender, in its three rounds."""
    return [{"karvo": 1, "json": 2, "orjson_same": 3}[contender] * k / 1024 for k in (1, 2, 3)]


def run_fakes(tmp_path, monkeypatch, children, peers=FAKE_PEERS, timeout=60.0):
    worker = tmp_path / "fake_child.py"
    worker.write_text(FAKE_CHILD, encoding="utf-8")
    log = tmp_path / "log"
    log.touch()
    monkeypatch.setenv("FAKE_CHILDREN", children)
    monkeypatch.setenv("FAKE_RUN_PY", str(BENCH / "run.py"))
    monkeypatch.setenv("FAKE_LOG", str(log))
    text = "a = 1\n"
    res, ref_name = running.run_contenders(source(text), text, ["--quick"], timeout, peers, QUICK, worker)
    return res, ref_name, log.read_text(encoding="utf-8").split("\n")[:-1]


def test_contenders_hand_back_their_figures_in_rotating_rounds(tmp_path, monkeypatch):
    res, ref_name, log = run_fakes(tmp_path, monkeypatch, "karvo=good,json=good,orjson_same=good")
    assert ref_name == "tomli"
    # Prepared one at a time in the tables' order, then one sample at a time: the readers'
    # rounds, then the writers', each round rotated one place on.
    assert log == [
        "prepare karvo", "prepare json", "prepare orjson_same",
        "karvo read", "json read",
        "json read", "karvo read",
        "karvo read", "json read",
        "karvo write", "karvo pretty", "json write", "orjson_same write",
        "karvo pretty", "json write", "orjson_same write", "karvo write",
        "json write", "orjson_same write", "karvo write", "karvo pretty",
    ]
    assert res.read["karvo"].seconds == res.write["karvo"].seconds == figures("karvo")
    assert res.read["json"].seconds == figures("json")
    assert res.write["orjson_same"].seconds == figures("orjson_same")
    # A one-layout writer's one Timing stands in both tables.
    assert res.pretty["json"] is res.write["json"]
    assert list(res.read) == ["karvo", "json"] and list(res.write) == ["karvo", "json", "orjson_same"]
    assert not res.failures and report.notes([res]) == []


@pytest.mark.parametrize(
    "how, timeout, why, json_read_kept",
    [
        ("killed", 60, "contender process killed by SIGKILL", False),
        ("raises", 60, "contender process exited with status 1: MemoryError: no room", False),
        ("silent", 60, "contender process ended without a result", False),
        ("garbled", 60, "contender process gave an unreadable result", False),
        ("hangs", 1.5, "contender process timed out after 1.5 s", False),
        ("killed-at-read", 60, "contender process killed by SIGKILL", False),
        # Its read had all its rounds before it died: those figures stand.
        ("killed-at-write", 60, "contender process killed by SIGKILL", True),
    ],
)
def test_failed_child_is_reported_for_its_contender_alone(tmp_path, monkeypatch, how, timeout, why, json_read_kept):
    res, _, log = run_fakes(tmp_path, monkeypatch, f"karvo=good,json={how},orjson_same=good", timeout=timeout)
    assert set(res.failures) == {"json"} and res.failures["json"].startswith(why)
    # The others were timed in full.
    assert res.read["karvo"].seconds == res.pretty["karvo"].seconds == figures("karvo")
    assert res.write["orjson_same"].seconds == figures("orjson_same")
    assert [ln for ln in log if ln.startswith("karvo")].count("karvo write") == 3
    # A dead child is not asked again.
    assert log.count("json write") == (1 if how == "killed-at-write" else 0)
    assert log.count("json read") == {"killed-at-read": 1, "killed-at-write": 3}.get(how, 0)
    if json_read_kept:
        assert res.read["json"].seconds == figures("json")
    else:
        assert report.cell(res.read["json"], res.size) == "error: " + why.split(":")[0]
    assert report.cell(res.write["json"], res.size) == report.cell(res.pretty["json"], res.size) == "error: " + why.split(":")[0]
    # The notes say it once, not as the library's own error.
    assert report.notes([res]) == [f"- json on doc: {res.failures['json']}"]


def test_floor_children_read_the_bytes_karvos_child_left(tmp_path, monkeypatch):
    # karvo's child leaves bytes that are no pickle, and dies before it leaves any for marshal:
    # the pickle child reads those very bytes, and the marshal child is told why it has none.
    res, _, _ = run_fakes(tmp_path, monkeypatch, "karvo=leaves-bad-floor", peers={"karvo", "pickle", "marshal"})
    assert res.failures == {"karvo": "contender process killed by SIGKILL"}
    pickle, marshal = res.read["pickle"], res.read["marshal"]
    assert (pickle.status, pickle.message.split(":")[0]) == ("error", "UnpicklingError")
    assert (marshal.status, marshal.message) == ("n/a", "karvo's contender process killed by SIGKILL")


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
    """The whole path: a child per contender (or per document), the report assembled from what
    they hand back, and the memory of the largest document read in the parent, which never
    read its data."""
    raw = {}
    modes = {"contender": [], "document": ["--process-per", "document"], "one": ["--one-process"]}
    for mode, options in modes.items():
        out = tmp_path / f"{mode}.md"
        cmd = [
            sys.executable, str(BENCH / "run.py"), "--quick", "--docs", "synth-config-small,synth-datetimes-small",
            "--peers", ",".join(sorted(PEERS | {"orjson_same"})), "--no-chart", "--output", str(out), *options,
        ]
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
        assert proc.returncode == 0, proc.stderr
        raw[mode] = json.loads(out.with_suffix(".json").read_text(encoding="utf-8"))
        assert f"- processes: {raw[mode]['documents_run']}" in out.read_text(encoding="utf-8")

    def shape(r):
        # Everything but the figures themselves.
        return (
            r["reference"],
            [(d["name"], d["bytes"], {op: {n: (t["status"], t["differs"], t["note"], bool(t["seconds"]))
                                           for n, t in d[op].items()} for op in ("read", "write", "pretty")})
             for d in r["documents"]],
            {n: m["status"] for n, m in r["memory"]["results"].items()},
        )

    assert [raw[m]["documents_run"] for m in modes] == [running.PER_CONTENDER, running.PER_DOCUMENT, running.ONE_PROCESS]
    assert shape(raw["contender"]) == shape(raw["document"]) == shape(raw["one"])
    assert raw["contender"]["memory"]["results"]["karvo"]["status"] == "ok"
