"""The package's annotations: `mypy --strict` accepts typical code and rejects misuse."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("mypy")

ROOT = Path(__file__).resolve().parents[1]

MISUSE = """\
import karvo
karvo.loads(b"a = 1")
karvo.load(42)
karvo.dumps({}, pretty="yes")
count: int = karvo.dumps({})
karvo.dump({}, 3.5)
karvo.loads("a = 1", none_value=0)
karvo.TOMLDecodeError("x").colno + 1
karvo.loads("a = 1", toml_version="1.2")
karvo.load("a.toml", toml_version=1.1)
karvo.loads("a = 1", parse_float=lambda x, y: x)
karvo.loads(s="a = 1")
karvo.TzInfo("5", 30)
karvo.TzInfo(5, 30).utcoffset(None)
karvo.TzInfo(0, 0).seconds().hex() + 1
karvo.dumps({}, indent="2")
karvo.dumps({}, multiline_strings="yes")
karvo.dumps({}, default=1)
karvo.dumps(obj={})
karvo.dump({}, "x.toml", default=len, indent=None)
"""


def mypy(tmp_path: Path, *files: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict",
         "--cache-dir", str(tmp_path / "cache"), "--no-error-summary",
         str(ROOT / "python" / "karvo"), *map(str, files)],
        capture_output=True,
        text=True,
        cwd=ROOT,
        timeout=240,
    )


def test_package_and_example_pass_strict_mypy(tmp_path):
    result = mypy(tmp_path, ROOT / "tests" / "typing_example.py")
    assert result.returncode == 0, result.stdout + result.stderr


def test_misuse_is_rejected(tmp_path):
    misuse = tmp_path / "misuse.py"
    misuse.write_text(MISUSE)
    result = mypy(tmp_path, misuse)
    flagged = {int(m) for m in re.findall(r"misuse\.py:(\d+): error", result.stdout)}
    assert flagged == set(range(2, MISUSE.count("\n") + 1)), result.stdout
