"""Ctrl-C during a long read: honoured inside the call, in both phases, and nothing is left over."""

import os
import signal
import subprocess
import sys
import time

import pytest

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="needs SIGINT sent to a process")

# The child reads a document built for one phase. The signal handler notes how much the Python
# heap had grown when it ran: by the whole result had it run only when the call returned.
CHILD = r"""
import gc, sys, signal, tracemalloc
from karvo._karvo import deserialize

kind = sys.argv[1]
if kind == "reading":
    # Escapes are slow to read and the result is one string.
    doc = 's = "' + "\\t" * 150_000_000 + '"\n'
else:
    # Date-times are quick to read and slow to build.
    doc = "a = [" + "1979-05-27T07:32:00+01:00, " * 4_000_000 + "]\n"
state = {}

def on_interrupt(signum, frame):
    state["grown"] = tracemalloc.get_traced_memory()[0] - before
    raise KeyboardInterrupt

signal.signal(signal.SIGINT, on_interrupt)
tracemalloc.start()
before = tracemalloc.get_traced_memory()[0]
print("ready", flush=True)
try:
    deserialize(doc)
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "interrupted"
gc.collect()
left = tracemalloc.get_traced_memory()[0] - before
print(outcome, state["grown"] // 1_000_000, left < 1_000_000, deserialize("a = [1, {b = 2}]"),
      flush=True)
"""


@pytest.mark.parametrize(("kind", "delay"), [("reading", 0.3), ("building", 0.5)])
def test_interrupt_inside_a_long_read(kind, delay):
    child = subprocess.Popen([sys.executable, "-c", CHILD, kind], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(delay)
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
    outcome, grown, clean, after = out.split(" ", 3)
    # Had the signal waited for the call to return, the heap would have grown by the whole
    # result: 150 MB of text or about 320 MB of date-times. How far the build got before the
    # signal depends on the machine's speed, so the bound only tells the two apart.
    assert outcome == "interrupted" and int(grown) < (10 if kind == "reading" else 250)
    assert clean == "True" and after == "{'a': [1, {'b': 2}]}\n"
    assert child.returncode == 0


# Ctrl-C while the first call imports the datetime C API: the import fails with the interrupt,
# which ends the call as itself (not as an internal fault), and the next call imports it anew.
IMPORT_CHILD = r"""
import sys

class Interrupted:
    def find_spec(self, name, path=None, target=None):
        if name in ("datetime", "_datetime"):
            raise KeyboardInterrupt

sys.meta_path.insert(0, Interrupted())
import karvo
from karvo._karvo import deserialize, serialize
assert "datetime" not in sys.modules
call = {
    "deserialize": lambda: deserialize("a = 1979-05-27T07:32:00+01:00"),
    "serialize": lambda: serialize({"a": 1}),
    "dumps": lambda: karvo.dumps({"a": 1}),
}[sys.argv[1]]
try:
    call()
    print("returned")
except KeyboardInterrupt:
    print("interrupted")
except BaseException as exc:
    print(type(exc).__name__, exc)
sys.meta_path.pop(0)
print(deserialize("a = 1979-05-27T07:32:00+01:00")["a"].utcoffset(), serialize({"a": 1}) == "a = 1\n")
"""


@pytest.mark.parametrize("call", ["deserialize", "serialize", "dumps"])
def test_interrupt_while_the_datetime_api_is_imported(call):
    done = subprocess.run([sys.executable, "-c", IMPORT_CHILD, call], capture_output=True, text=True,
                          timeout=60)
    assert done.stdout.splitlines() == ["interrupted", "1:00:00 True"], done.stderr[-2000:]
