"""`python -m karvo`: JSON and TOML output, --check, error reports and exit statuses."""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import pytest

import karvo

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "config.toml"


def run(*args: str | Path, stdin: bytes = b"", cwd: Path | None = None) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", "karvo", *map(str, args)],
        input=stdin,
        capture_output=True,
        cwd=cwd,
        timeout=60,
    )


def write(folder: Path, name: str, data: bytes | str) -> Path:
    path = folder / name
    path.write_bytes(data.encode("utf-8") if isinstance(data, str) else data)
    return path


def test_prints_example_as_json():
    result = run(EXAMPLE)
    assert result.returncode == 0, result.stderr
    assert result.stderr == b""
    out = result.stdout.decode("utf-8")
    assert out.startswith('{\n  "title": "Order service",\n')
    data = json.loads(out)
    assert data["released"] == "2024-03-18"
    assert data["logging"]["rotate_at"] == "03:00:00"
    assert data["server"]["tls"]["enabled"] is True
    assert [job["name"] for job in data["jobs"]] == ["nightly-report", "expire-carts"]
    assert data["jobs"][1]["last_run"] == "2024-06-01T08:45:00+02:00"
    assert data["jobs"][0]["last_run"] == "2024-06-01T03:00:12.418000+00:00"
    assert data["features"]["express-checkout"]["since"] == "2024-05-02T09:30:00"


def test_json_keeps_non_ascii_text(tmp_path):
    result = run(write(tmp_path, "a.toml", 'name = "Zoë"\n'))
    assert result.stdout.decode("utf-8") == '{\n  "name": "Zoë"\n}\n'


@pytest.mark.parametrize("flag, pretty", [("--compact", False), ("--pretty", True)])
def test_prints_toml(flag, pretty):
    result = run(flag, EXAMPLE)
    assert result.returncode == 0, result.stderr
    data = karvo.load(EXAMPLE)
    assert result.stdout.decode("utf-8") == karvo.dumps(data, pretty=pretty)


@pytest.mark.parametrize("args", [(), ("-",)], ids=["no argument", "dash"])
def test_reads_standard_input(args):
    result = run(*args, stdin=b"a = 1\n[t]\nd = 1979-05-27\n")
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == {"a": 1, "t": {"d": "1979-05-27"}}


def test_array_of_tables_before_a_plain_array_is_written(tmp_path):
    path = write(tmp_path, "a.toml", "a = [{x = 1}]\nb = [1]\n")
    result = run("--compact", path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == b"b = [1]\n\n[[a]]\nx = 1\n"


@pytest.mark.parametrize(
    "doc, message",
    [
        # The message column counts bytes; the caret goes under the character.
        ('k = "é" !\n', "unexpected character found: `!` at line 1 column 10"),
        ("[t]\nk\t=\t!\n", "unexpected character found: `!` at line 2 column 5"),
        ("a = [1, 2\n", "expected a right bracket, found eof at line 2 column 1"),
    ],
)
def test_parse_error_shows_line_and_caret(tmp_path, doc, message):
    path = write(tmp_path, "bad.toml", doc)
    result = run("bad.toml", cwd=tmp_path)
    assert result.returncode == 1
    assert result.stdout == b""
    first, source_line, caret_line, rest = result.stderr.decode("utf-8").split("\n")
    assert first == f"bad.toml: {message}"
    assert rest == ""
    err = _error_of(path)
    assert source_line == f"{err.lineno} | " + (doc.split("\n")[err.lineno - 1])
    # With tabs expanded alike, the caret stands under the reported character.
    gutter = len(f"{err.lineno} | ")
    assert caret_line.endswith("^")
    assert caret_line.expandtabs().index("^") == len(source_line[: gutter + err.colno - 1].expandtabs())


def _error_of(path: Path) -> karvo.TomlParsingError:
    with pytest.raises(karvo.TomlParsingError) as info:
        karvo.load(path)
    return info.value


def test_non_utf8_file_is_reported_as_invalid(tmp_path):
    write(tmp_path, "bad.toml", b"a = '\xff'\n")
    result = run("bad.toml", cwd=tmp_path)
    assert result.returncode == 1
    lines = result.stderr.decode("utf-8").split("\n")
    assert lines[0] == "bad.toml: invalid UTF-8 (invalid start byte): byte 0xff at line 1 column 6"
    assert lines[2] == "  |      ^"


def test_stdin_error_is_labelled():
    result = run(stdin=b"a = \n")
    assert result.returncode == 1
    assert result.stderr.decode().startswith("<stdin>: expected a value, found a newline at line 1 column 5\n")


@pytest.mark.parametrize(
    "names, status",
    [
        (["good1.toml", "good2.toml"], 0),
        (["good1.toml", "bad.toml", "good2.toml"], 1),
        (["good1.toml", "missing.toml", "bad.toml"], 2),
    ],
)
def test_check_several_files(tmp_path, names, status):
    write(tmp_path, "good1.toml", "a = 1\n")
    write(tmp_path, "good2.toml", "[t]\nb = 2\n")
    write(tmp_path, "bad.toml", "a = 1\na = 2\n")
    result = run("--check", *names, cwd=tmp_path)
    assert result.returncode == status
    good = [n for n in names if n.startswith("good")]
    assert result.stdout.decode() == "".join(f"{n}: ok\n" for n in good)
    stderr = result.stderr.decode()
    assert ("bad.toml: duplicate key: `a` at line 1 column 1" in stderr) == ("bad.toml" in names)
    assert ("missing.toml" in stderr) == ("missing.toml" in names)


def test_missing_file(tmp_path):
    result = run("missing.toml", cwd=tmp_path)
    assert result.returncode == 2
    assert result.stdout == b""
    assert result.stderr.decode() == (
        "python -m karvo: cannot read 'missing.toml': No such file or directory\n"
    )


def test_several_files_need_check(tmp_path):
    write(tmp_path, "a.toml", "a = 1\n")
    result = run("a.toml", "a.toml", cwd=tmp_path)
    assert result.returncode == 2
    assert result.stdout == b""
    assert b"--check" in result.stderr
