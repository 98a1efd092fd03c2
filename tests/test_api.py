"""The package's own API: loads/load, dumps/dump, the error attributes and the version."""

from __future__ import annotations

import importlib.metadata
import io
import os
import stat
from pathlib import Path

import pytest

import karvo

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "config.toml"

DOC = 'name = "Zoë"\n\n[server]\nport = 8080\n'
DATA = {"name": "Zoë", "server": {"port": 8080}}


# MARK: - Reading


@pytest.fixture(params=["str path", "Path", "binary file", "text file", "BytesIO", "StringIO"])
def source(request, tmp_path):
    """Every kind of source `load` takes, each holding DOC."""
    path = tmp_path / "doc.toml"
    path.write_bytes(DOC.encode("utf-8"))
    kind = request.param
    if kind == "str path":
        yield str(path)
    elif kind == "Path":
        yield path
    elif kind == "binary file":
        with open(path, "rb") as f:
            yield f
    elif kind == "text file":
        with open(path, encoding="utf-8") as f:
            yield f
    elif kind == "BytesIO":
        yield io.BytesIO(DOC.encode("utf-8"))
    else:
        yield io.StringIO(DOC)


def test_load_every_source_kind(source):
    assert karvo.load(source) == DATA


def test_loads_and_load_apply_none_value(tmp_path):
    doc = 'a = "-"\nb = ["-", "x"]\n'
    assert karvo.loads(doc, none_value="-") == {"a": None, "b": [None, "x"]}
    path = tmp_path / "n.toml"
    path.write_text(doc, encoding="utf-8")
    assert karvo.load(path, none_value="-") == {"a": None, "b": [None, "x"]}
    assert karvo.loads(doc) == {"a": "-", "b": ["-", "x"]}


def test_load_skips_byte_order_mark():
    assert karvo.load(io.BytesIO(b"\xef\xbb\xbfa = 1\n")) == {"a": 1}


@pytest.mark.parametrize(
    "call",
    [
        lambda: karvo.loads(b"a = 1"),
        lambda: karvo.load(b"a = 1"),  # bytes would otherwise be taken for a file name
        lambda: karvo.load(io.BytesIO(b"a = 1").getbuffer()),
    ],
    ids=["loads bytes", "load bytes", "load memoryview"],
)
def test_documents_in_memory_must_go_through_loads(call):
    with pytest.raises(TypeError, match="loads"):
        call()


def test_load_missing_path_raises_oserror(tmp_path):
    with pytest.raises(FileNotFoundError):
        karvo.load(tmp_path / "missing.toml")


# MARK: - Bytes that are not UTF-8


@pytest.mark.parametrize(
    "data, msg, lineno, byte_column, colno",
    [
        (b"a = 1\nb = '\xff'\n", "invalid UTF-8 (invalid start byte): byte 0xff", 2, 6, 6),
        # é takes two bytes but one character before the bad byte.
        (b"k = '\xc3\xa9\xe9'\n", "invalid UTF-8 (invalid continuation byte): byte 0xe9", 1, 8, 7),
        (b"a = 1\n\nb = '\xe2\x82", "invalid UTF-8 (unexpected end of data): byte 0xe2", 3, 6, 6),
    ],
)
@pytest.mark.parametrize("via", ["BytesIO", "path"])
def test_non_utf8_bytes_raise_parsing_error(tmp_path, via, data, msg, lineno, byte_column, colno):
    if via == "path":
        path = tmp_path / "bad.toml"
        path.write_bytes(data)
        src: object = path
    else:
        src = io.BytesIO(data)
    with pytest.raises(karvo.TomlParsingError) as info:
        karvo.load(src)
    err = info.value
    assert not isinstance(err, UnicodeError)
    assert isinstance(err, ValueError)
    assert str(err) == f"{msg} at line {lineno} column {byte_column}"
    assert err.args == (str(err),)
    assert (err.msg, err.lineno, err.colno) == (msg, lineno, colno)
    assert err.doc == data.decode("utf-8", "replace")
    assert err.doc[err.pos] == "\ufffd"


# MARK: - Error attributes


@pytest.mark.parametrize(
    "doc, text, msg, lineno, colno, at",
    [
        # The message counts bytes (é is two); colno counts characters.
        ('k = "é" !', "unexpected character found: `!` at line 1 column 10",
         "unexpected character found: `!`", 1, 9, "!"),
        ("a = 'é'\nb = !", "unexpected character found: `!` at line 2 column 5",
         "unexpected character found: `!`", 2, 5, "!"),
        ("\ufeffa = !", "unexpected character found: `!` at line 1 column 8",
         "unexpected character found: `!`", 1, 6, "!"),
        ("[[p]]\nd = 1979-13-01", "failed to parse datetime for key `p.d` at line 2 column 5",
         "failed to parse datetime", 2, 5, "1"),
        ("a = 1\na = 2\n[t]\nx = 1", "duplicate key: `a` at line 2 column 1",
         "duplicate key: `a`", 2, 1, "a"),
        ("a = 1\n[t]\nb = 'é'\nc = {'b' = 1, b = 2}",
         "duplicate key: `b` for key `t.c` at line 4 column 15", "duplicate key: `b`", 4, 15, "b"),
        ("t = 'é'\n[a]\n[a.'é']\n[a.\"é\"]",
         "redefinition of table `a.é` for key `a.é` at line 4 column 1",
         "redefinition of table `a.é`", 4, 1, "["),
    ],
)
def test_parsing_error_attributes(doc, text, msg, lineno, colno, at):
    with pytest.raises(karvo.TOMLDecodeError) as info:
        karvo.loads(doc)
    err = info.value
    assert str(err) == text
    assert (err.msg, err.doc, err.lineno, err.colno) == (msg, doc, lineno, colno)
    assert err.doc is doc and err.args == (text,)  # the caller's text, not a copy
    # pos, lineno and colno agree as they do for the standard library's reader.
    assert doc[err.pos] == at
    assert err.lineno == doc.count("\n", 0, err.pos) + 1
    assert err.colno == err.pos - doc.rfind("\n", 0, err.pos)


def test_decode_error_alias_ports_standard_library_code():
    assert karvo.TOMLDecodeError is karvo.TomlParsingError
    assert issubclass(karvo.TOMLDecodeError, ValueError)
    try:
        karvo.loads("a = ")
    except karvo.TOMLDecodeError as exc:
        assert exc.lineno == 1
    else:
        pytest.fail("no error raised")


# MARK: - Writing


def test_dumps_layouts_and_none_value():
    assert karvo.dumps({"a": [1, 2], "b": "x"}) == 'b = "x"\na = [1, 2]\n'
    assert karvo.dumps({"a": [1, 2], "b": "x"}, pretty=True) == "b = 'x'\na = [\n    1,\n    2,\n]\n"
    assert karvo.dumps({"a": None}) == ""
    assert karvo.dumps({"a": None}, none_value="null") == 'a = "null"\n'
    assert karvo.loads(karvo.dumps({"a": None}, none_value="null"), none_value="null") == {"a": None}


def test_dumps_raises_serialization_error():
    with pytest.raises(karvo.TomlSerializationError, match="is not serializable to TOML"):
        karvo.dumps({"a": {1, 2}})


@pytest.mark.parametrize("pretty", [False, True])
def test_example_round_trips(pretty):
    data = karvo.load(EXAMPLE)
    assert karvo.loads(karvo.dumps(data, pretty=pretty)) == data


def _target_kinds(tmp_path):
    path = tmp_path / "out.toml"
    return {
        "str path": (str(path), lambda t: path.read_bytes()),
        "Path": (path, lambda t: path.read_bytes()),
        "BytesIO": (io.BytesIO(), lambda t: t.getvalue()),
        "StringIO": (io.StringIO(), lambda t: t.getvalue().encode("utf-8")),
    }


@pytest.mark.parametrize("kind", ["str path", "Path", "BytesIO", "StringIO"])
@pytest.mark.parametrize("pretty", [False, True])
def test_dump_every_target_kind(tmp_path, kind, pretty):
    target, written = _target_kinds(tmp_path)[kind]
    karvo.dump(DATA, target, pretty=pretty)
    assert written(target) == karvo.dumps(DATA, pretty=pretty).encode("utf-8")


@pytest.mark.parametrize("mode", ["w", "wb"])
def test_dump_to_open_file(tmp_path, mode):
    path = tmp_path / "out.toml"
    with open(path, mode, **({"encoding": "utf-8"} if mode == "w" else {})) as f:
        karvo.dump(DATA, f, none_value="null")
    assert path.read_bytes() == karvo.dumps(DATA, none_value="null").encode("utf-8")


def test_dump_to_file_object_writes_nothing_on_failure():
    out = io.StringIO()
    with pytest.raises(karvo.TomlSerializationError):
        karvo.dump({"a": 1, "b": object()}, out)
    assert out.getvalue() == ""


# MARK: - Atomic replacement of a path


@pytest.fixture
def old_file(tmp_path):
    path = tmp_path / "config.toml"
    path.write_text("old = true\n", encoding="utf-8")
    return path


def test_failed_serialization_keeps_old_file(old_file):
    with pytest.raises(karvo.TomlSerializationError):
        karvo.dump({"a": 1, "b": 2**63}, old_file)
    assert old_file.read_text(encoding="utf-8") == "old = true\n"
    assert os.listdir(old_file.parent) == [old_file.name]


@pytest.mark.parametrize("failing", ["replace", "fsync"])
def test_failed_write_keeps_old_file_and_removes_temporary(old_file, monkeypatch, failing):
    def fail(*args):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, failing, fail)
    with pytest.raises(OSError, match="No space left"):
        karvo.dump(DATA, old_file)
    monkeypatch.undo()
    assert old_file.read_text(encoding="utf-8") == "old = true\n"
    assert os.listdir(old_file.parent) == [old_file.name]


def test_replacement_keeps_permissions_of_old_file(old_file):
    old_file.chmod(0o640)
    karvo.dump(DATA, old_file)
    assert stat.S_IMODE(old_file.stat().st_mode) == 0o640
    assert karvo.load(old_file) == DATA


def test_new_file_gets_default_permissions(tmp_path):
    reference = tmp_path / "reference"
    reference.write_text("")
    karvo.dump(DATA, tmp_path / "new.toml")
    assert (tmp_path / "new.toml").stat().st_mode == reference.stat().st_mode


def test_dump_through_symbolic_link_replaces_the_linked_file(old_file):
    link = old_file.parent / "link.toml"
    link.symlink_to(old_file.name)
    karvo.dump(DATA, link)
    assert link.is_symlink()
    assert karvo.load(old_file) == DATA


# MARK: - Package


def test_version_matches_package_metadata():
    assert karvo.__version__ == karvo.VERSION == importlib.metadata.version("karvo")


def test_exports():
    for name in karvo.__all__:
        assert getattr(karvo, name) is not None
    assert karvo.deserialize is karvo._karvo.deserialize
    assert karvo.TomlSerializationError is karvo._karvo.TomlSerializationError
