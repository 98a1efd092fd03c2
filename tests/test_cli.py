"""`python -m karvo`: JSON and TOML output, --check, error reports and exit statuses."""

from __future__ import annotations

import json
import os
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
    assert ("bad.toml: duplicate key: `a` at line 2 column 1" in stderr) == ("bad.toml" in names)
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


# MARK: - Every document prints; nothing reaches the terminal raw


@pytest.fixture
def deep_recursion():
    # Comparing and encoding documents 1000 levels deep in this process needs room.
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, 10_000))
    yield
    sys.setrecursionlimit(limit)


DEEP = {
    "arrays": "a = " + "[" * 1000 + "]" * 1000,
    "inline tables": "a = " + "{b = " * 999 + "{}" + "}" * 999,
    "headers": "[" + ".".join(["k"] * 1000) + "]\nx = 1",
    "arrays of inline tables": "a = " + "[{b = " * 500 + "1" + "}]" * 500,
    # Each header adds a list and a table.
    "arrays of tables": "\n".join("[[" + ".".join(["t"] * n) + "]]" for n in range(1, 501)),
}


@pytest.mark.parametrize("flags", [(), ("--compact",), ("--pretty",)], ids=["json", "compact", "pretty"])
@pytest.mark.parametrize("shape", DEEP)
def test_documents_nested_to_the_limit_print(tmp_path, deep_recursion, shape, flags):
    path = write(tmp_path, "deep.toml", DEEP[shape])
    data = karvo.load(path)
    result = run(*flags, path)
    assert (result.returncode, result.stderr) == (0, b"")
    out = result.stdout.decode("utf-8")
    if not flags:
        assert out == json.dumps(data, indent=2, ensure_ascii=False) + "\n"
    else:
        assert karvo.loads(out) == data


# A line that shows hostile characters: each escaped, and the caret under the reported one.
@pytest.mark.parametrize(
    "doc, shown, caret_under",
    [
        ('a = "\x1b[2J" x\n', 'a = "\\u{1b}[2J" x', "\\u{1b}"),
        ('a = "\u009b31m" x\n', 'a = "\\u{9b}31m" x', "x"),
        ('a = "\x07\t" x\n', 'a = "\\u{7}\t" x', "\\u{7}"),
        ("a = 1\rb = 2\n", "a = 1\\rb = 2", "\\r"),
        ("k\x7f = 1\n", "k\\u{7f} = 1", "\\u{7f}"),
        ('a = "界\u0301" \x00\n', 'a = "界\u0301" \\u{0}', "\\u{0}"),
    ],
)
def test_caret_report_escapes_control_characters(tmp_path, doc, shown, caret_under):
    write(tmp_path, "bad.toml", doc)
    result = run("bad.toml", cwd=tmp_path)
    assert result.returncode == 1
    stderr = result.stderr.decode("utf-8")
    assert _raw_controls(stderr) == []
    _, source_line, caret_line, rest = stderr.split("\n")
    assert source_line == "1 | " + shown
    # Columns as a terminal shows them: 界 takes two, the combining accent none.
    columns = source_line.replace("界", "界 ").replace("\u0301", "").expandtabs()
    at = caret_line.expandtabs().index("^")
    assert columns[at:].startswith(caret_under), (columns, at)


def _raw_controls(text: str) -> list[str]:
    return [c for c in text if c not in "\t\n" and (ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F)]


def test_messages_escape_keys_and_file_names(tmp_path):
    name = "x\x1b[31m\x9b.toml"
    write(tmp_path, name, '"\\u001b]0;title\\u0007" = 1\n"\\u001b]0;title\\u0007" = 2\n')
    write(tmp_path, "ok\x1b[2J.toml", "a = 1\n")
    result = run("--check", "ok\x1b[2J.toml", name, "gone\x1b.toml", cwd=tmp_path)
    assert result.returncode == 2
    stdout, stderr = result.stdout.decode("utf-8"), result.stderr.decode("utf-8")
    assert _raw_controls(stdout) == _raw_controls(stderr) == []
    assert stdout == "ok\\u{1b}[2J.toml: ok\n"
    assert stderr.startswith(
        "x\\u{1b}[31m\\u{9b}.toml: duplicate key: `\\u{1b}]0;title\\u{7}` at line 2 column 1\n"
    )
    assert "cannot read 'gone\\x1b.toml'" in stderr


@pytest.mark.skipif(sys.platform == "win32", reason="file names are bytes on POSIX only")
@pytest.mark.parametrize("encoding", ["utf-8:strict", "utf-8:surrogateescape", "ascii:strict"])
def test_file_names_show_whatever_the_output_encoding(tmp_path, encoding):
    # Byte 0x9b alone is no UTF-8; sent raw, it would be a terminal's CSI.
    good, bad = os.fsdecode(b"ok\x9b.toml"), os.fsdecode(b"bad\xff.toml")
    write(tmp_path, good, "a = 1\n")
    write(tmp_path, bad, "a = \n")
    write(tmp_path, "é.toml", "a = 1\n")
    env = dict(os.environ, PYTHONIOENCODING=encoding)
    result = subprocess.run(
        [sys.executable, "-m", "karvo", "--check", good, bad, "é.toml"],
        capture_output=True, cwd=tmp_path, env=env, timeout=60,
    )
    assert result.returncode == 1
    shown = "é" if encoding.startswith("utf-8") else "\\xe9"
    assert result.stdout.decode() == f"ok\\u{{dc9b}}.toml: ok\n{shown}.toml: ok\n"
    assert result.stderr.startswith(b"bad\\u{dcff}.toml: expected a value")


@pytest.mark.skipif(not Path("/dev/full").exists(), reason="no /dev/full here")
@pytest.mark.parametrize("flags", [(), ("--compact",), ("--check",)], ids=["json", "toml", "check"])
def test_output_that_cannot_be_written_is_a_clean_error(flags):
    with open("/dev/full", "wb") as full:
        result = subprocess.run(
            [sys.executable, "-m", "karvo", *flags, str(EXAMPLE)],
            stdout=full, stderr=subprocess.PIPE, timeout=60,
        )
    assert result.returncode == 2
    assert result.stderr.decode() == (
        "python -m karvo: cannot write the output: No space left on device\n"
    )
