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
import run as bench_run  # noqa: E402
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

    def sample(key, copy):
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
    running.run_rounds({"s": 1, "a": 3, "b": 3, "t": 2}, lambda k, _: order.append(k) or 1.0, QUICK, out)
    # Each round's full-round calls first (rotated among themselves), then the slower ones.
    assert order == ["a", "b", "s", "t", "b", "a", "t", "a", "b"]


# A contender's child that speaks the protocol with set figures (or misbehaves as FAKE_CHILDREN
# says for its name), and hands over to the real worker for the contenders it does not fake.
# A further copy of a contender does well unless its "how" starts with "copy-", and its figures
# are half a second above the first copy's, so that a cell shows whose samples it holds.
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
word, _, given = commands.readline().strip().partition(" ")
copy = word == "copy"
if copy:
    how = how[len("copy-"):] if how.startswith("copy-") else "good"
    log(f"copy {name} {given}")
    if how == "killed":
        die()
else:
    assert word == "prepare"
    how = "good" if how.startswith("copy-") else how
    log("prepare " + name)
if how == "leaves-bad-floor":
    Path(folder, "floor-pickle.bin").write_bytes(b"not a pickle")
    Path(folder, "floor-pickle.json").write_text('{"note": ""}')
    die()
ops = {"karvo": ["read", "write", "pretty"], "json": ["read", "write"], "orjson_same": ["write"]}[name]
calls = {"karvo": 11, "json": 22, "orjson_same": 33}[name]
timing = {"status": "ok", "message": "", "seconds": [], "differs": "", "note": "", "rounds": 3, "calls": calls}
slow = {"slow-all": ops, "slow-write": ["write"]}.get(how, [])
msg = {"reference": "tomli", "ref_error": "", **{op: {**timing, "rounds": 2 if op in slow else 3} for op in ops}}
if name == "json":
    msg["pretty"] = "same"
send({"copied": {op: "" for op in json.loads(given)}} if copy else msg)
base = {"karvo": 1, "json": 2, "orjson_same": 3}[name] / 1024  # exact in binary and JSON
done = {op: 0 for op in ops}
for line in commands:
    op = line.strip()
    if op == "quit":
        break
    log(name + ("+" if copy else "") + " " + op)
    if how == "killed-at-" + op:
        die()
    if how == "raises-at-" + op:
        send({"error": "ValueError: late"})
        continue
    done[op] += 1
    send({"seconds": base * done[op] + (0.5 if copy else 0)})
"""

FAKE_PEERS = {"karvo", "json", "orjson_same"}


def figures(contender, copy=0):
    """The fake child's figures for one call of contender, in its three rounds."""
    return [{"karvo": 1, "json": 2, "orjson_same": 3}[contender] * k / 1024 + 0.5 * bool(copy) for k in (1, 2, 3)]


def run_fakes(tmp_path, monkeypatch, children, peers=FAKE_PEERS, timeout=60.0, copies=1):
    worker = tmp_path / "fake_child.py"
    worker.write_text(FAKE_CHILD, encoding="utf-8")
    log = tmp_path / "log"
    log.touch()
    monkeypatch.setenv("FAKE_CHILDREN", children)
    monkeypatch.setenv("FAKE_RUN_PY", str(BENCH / "run.py"))
    monkeypatch.setenv("FAKE_LOG", str(log))
    text = "a = 1\n"
    res, ref_name = running.run_contenders(source(text), text, ["--quick"], timeout, peers, QUICK, worker, copies)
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


def test_calls_with_every_round_pool_the_samples_of_two_processes(tmp_path, monkeypatch):
    # karvo's write and all of orjson_same's calls take fewer rounds: they stay in the first
    # process, and orjson_same gets no second one at all.
    res, _, log = run_fakes(
        tmp_path, monkeypatch, "karvo=slow-write,json=good,orjson_same=slow-all", copies=2,
    )
    assert not res.failures and not res.copy_failures
    # The second copies are made after every first one has checked its outputs, told how many
    # calls a sample repeats; they start side by side, so their lines come in either order.
    assert log[:3] == ["prepare karvo", "prepare json", "prepare orjson_same"]
    assert sorted(log[3:5]) == ['copy json {"read": 22, "write": 22}', 'copy karvo {"read": 11, "pretty": 11}']
    # Each round: the first copies rotated, then the second copies rotated, then the slower calls.
    assert log[5:] == [
        "karvo read", "json read", "karvo+ read", "json+ read",
        "json read", "karvo read", "json+ read", "karvo+ read",
        "karvo read", "json read", "karvo+ read", "json+ read",
        "karvo pretty", "json write", "karvo+ pretty", "json+ write", "karvo write", "orjson_same write",
        "json write", "karvo pretty", "json+ write", "karvo+ pretty", "orjson_same write", "karvo write",
        "karvo pretty", "json write", "karvo+ pretty", "json+ write",
    ]
    for t, who in ((res.read["karvo"], "karvo"), (res.pretty["karvo"], "karvo"), (res.read["json"], "json"),
                   (res.pretty["json"], "json")):
        assert t.per_process == [figures(who), figures(who, 1)]
        assert t.seconds == figures(who) + figures(who, 1)
    assert res.write["karvo"].seconds == figures("karvo")[:2] and not res.write["karvo"].per_process
    assert res.write["orjson_same"].seconds == figures("orjson_same")[:2]


@pytest.mark.parametrize(
    "how, why, pooled",
    [
        ("copy-killed", "contender process killed by SIGKILL", set()),
        # The read had all its rounds in both before the second died: it stays pooled.
        ("copy-killed-at-write", "contender process killed by SIGKILL", {"read"}),
        ("copy-raises-at-read", "read: ValueError: late", {"write"}),
    ],
)
def test_failed_second_process_keeps_the_first_ones_figures(tmp_path, monkeypatch, how, why, pooled):
    res, _, log = run_fakes(tmp_path, monkeypatch, f"karvo=good,json={how},orjson_same=good", copies=2)
    assert not res.failures
    assert res.copy_failures["json"].startswith(f"its process 2 of 2 failed ({why})")
    for op in ("read", "write"):
        t = getattr(res, op)["json"]
        assert t.status == "ok"
        assert t.seconds == figures("json") + (figures("json", 1) if op in pooled else [])
    # The others are pooled as ever; the failed copy is not asked again.
    assert res.read["karvo"].seconds == figures("karvo") + figures("karvo", 1)
    assert log.count("json+ write") == {"copy-killed": 0, "copy-killed-at-write": 1}.get(how, 3)
    assert report.notes([res]) == [f"- json on doc: {res.copy_failures['json']}"]


def test_second_processes_of_the_real_worker_time_the_same_calls():
    # The floor readers' second processes read the bytes that karvo's first one left.
    text = 'a = 1\n[t]\nc = [1.5, 1979-05-27T07:32:00Z]\nd = "x"\n'
    res, _ = running.run_contenders(source(text), text, ["--quick"], 120, PEERS, QUICK, copies=2)
    assert not res.failures and not res.copy_failures
    cells = [res.read[n] for n in sorted(PEERS)] + [res.write["karvo"], res.pretty["karvo"], res.write["json"]]
    for t in cells:
        assert (t.status, t.differs) == ("ok", "")
        assert [len(p) for p in t.per_process] == [QUICK.rounds, QUICK.rounds]
        assert t.seconds == t.per_process[0] + t.per_process[1]


@pytest.mark.parametrize(
    "argv, error",
    [
        (["--copies", "0"], "at least 1"),
        (["--copies", "2", "--one-process"], "--process-per contender"),
        (["--copies", "2", "--process-per", "document"], "--process-per contender"),
    ],
)
def test_copies_need_processes_per_contender(capsys, argv, error):
    with pytest.raises(SystemExit):
        bench_run.parse_args(argv)
    assert error in capsys.readouterr().err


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
    # The quick run (CI's) times each contender in one process.
    assert [raw[m]["copies"] for m in modes] == [1, 1, 1]
    assert not any("seconds_per_process" in t for d in raw["contender"]["documents"] for op in ("read", "write")
                   for t in d[op].values())
    assert raw["contender"]["memory"]["results"]["karvo"]["status"] == "ok"
