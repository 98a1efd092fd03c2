"""The package's own API: loads/load, dumps/dump, the error attributes and the version."""

from __future__ import annotations

import importlib.metadata
import io
import os
import stat
import subprocess
import sys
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


def _outcome(call):
    try:
        return "ok", call()
    except karvo.TomlParsingError as err:
        return "error", (str(err), err.msg, err.doc, err.pos, err.lineno, err.colno)
    except Exception as err:  # noqa: BLE001 - the type and text are what is compared
        return "raised", (type(err), str(err))


@pytest.mark.parametrize(
    "data, options",
    [
        (DOC.encode(), {}),
        (b"\xef\xbb\xbf[t]\r\nk = '\xc3\xa9'\r\n", {}),
        ("t = 'é'\n[a]\n[a.'é']\n[a.\"é\"]".encode(), {}),  # an error after non-ASCII text
        ("k = \"\U0001f600\" !".encode(), {}),
        ("\u00e9 = 1".encode(), {"toml_version": "1.0"}),  # bare non-ASCII keys are 1.1 only
        ("\u00e9 = 1".encode(), {}),
        (b"x = 1.5\ny = [2.5]", {"parse_float": str}),
        (b"x = 1.5", {"parse_float": lambda s: 1 / 0}),
        (b"a = '-'\nb = 'x'", {"none_value": "-"}),
        (b"a = 1", {"none_value": 1}),
        (b"a = 1", {"toml_version": "2"}),
        (b"", {}),
    ],
)
def test_load_of_bytes_is_loads_of_their_text(data, options):
    # Bytes are read without a str in between: the same results and errors, attribute for
    # attribute, as reading the decoded text.
    assert _outcome(lambda: karvo.load(io.BytesIO(data), **options)) == _outcome(
        lambda: karvo.loads(data.decode(), **options)
    )


def test_load_tells_utf8_as_the_decoder_does():
    # Random bytes near the edges of UTF-8: exactly those the strict decoder refuses are reported
    # as not UTF-8; the rest are read (as TOML, which they mostly are not).
    import random

    rng = random.Random(3)
    edges = [0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0,
             0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF]
    for _ in range(20000):
        body = bytes(rng.choice(edges) for _ in range(rng.randrange(1, 6)))
        data = b"a = '" + body + b"'"
        try:
            data.decode()
            decodes = True
        except UnicodeDecodeError:
            decodes = False
        try:
            refused = karvo._native._load_utf8(data) is None
        except karvo.TomlParsingError:
            refused = False
        assert refused != decodes, data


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


# Text of every width a str stores, which a binary target takes as UTF-8 made by the writer.
WIDE_DATA = {"é": "Ā€", "t": {"ключ": ["😀", "ÿ" * 40]}, "n": None}


@pytest.mark.parametrize("kind", ["str path", "Path", "BytesIO", "StringIO"])
@pytest.mark.parametrize("pretty", [False, True])
@pytest.mark.parametrize("doc", [DATA, WIDE_DATA], ids=["ascii", "wide"])
def test_dump_every_target_kind(tmp_path, kind, pretty, doc):
    target, written = _target_kinds(tmp_path)[kind]
    karvo.dump(doc, target, pretty=pretty, none_value="∅")
    assert written(target) == karvo.dumps(doc, pretty=pretty, none_value="∅").encode("utf-8")


@pytest.mark.parametrize("kind", ["str path", "BytesIO", "StringIO"])
@pytest.mark.parametrize(
    "doc, options",
    [
        ({"a": 1}, {"indent": -1}),
        ({"a": 1}, {"indent": "4"}),
        ({"a": 1}, {"default": 5}),
        ({"a": object()}, {}),
        ({"a": "x\udc80"}, {}),
        ({"a": 2**64}, {}),
    ],
)
def test_dump_fails_as_dumps_does(tmp_path, kind, doc, options):
    target, _ = _target_kinds(tmp_path)[kind]
    with pytest.raises(Exception) as expected:
        karvo.dumps(doc, **options)
    with pytest.raises(type(expected.value)) as got:
        karvo.dump(doc, target, **options)
    assert str(got.value) == str(expected.value)
    assert type(got.value.__cause__) is type(expected.value.__cause__)
    assert not (tmp_path / "out.toml").exists()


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


@pytest.mark.parametrize("failing", ["replace", "fsync", "chmod"])
def test_failed_write_keeps_old_file_and_removes_temporary(old_file, monkeypatch, failing):
    def fail(*args, **kwargs):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, failing, fail)
    with pytest.raises(OSError, match="No space left"):
        karvo.dump(DATA, old_file)
    monkeypatch.undo()
    assert old_file.read_text(encoding="utf-8") == "old = true\n"
    assert os.listdir(old_file.parent) == [old_file.name]


@pytest.mark.parametrize("mode", [0o640, 0o600, 0o755])
def test_replacement_keeps_permissions_of_old_file(old_file, mode):
    old_file.chmod(mode)
    karvo.dump(DATA, old_file)
    assert stat.S_IMODE(old_file.stat().st_mode) == mode
    assert karvo.load(old_file) == DATA


@pytest.fixture
def umask():
    """Sets the process's umask for one test."""
    saved = os.umask(0o022)
    os.umask(saved)
    yield lambda mask: os.umask(mask)
    os.umask(saved)


@pytest.mark.parametrize("mask", [0o022, 0o027, 0o077, 0])
def test_new_file_gets_mode_of_open_under_umask(tmp_path, umask, mask):
    umask(mask)
    reference = tmp_path / "reference"
    reference.write_text("")
    karvo.dump(DATA, tmp_path / "new.toml")
    assert stat.S_IMODE((tmp_path / "new.toml").stat().st_mode) == 0o666 & ~mask
    assert (tmp_path / "new.toml").stat().st_mode == reference.stat().st_mode


@pytest.mark.parametrize("old_mode", [None, 0o644, 0o640])
def test_temporary_file_is_private_until_the_text_is_complete(tmp_path, umask, monkeypatch, old_mode):
    umask(0)  # a temporary file made with the final mode would show it at once
    path = tmp_path / "secret.toml"
    if old_mode is not None:
        path.write_text("old = 1\n")
        path.chmod(old_mode)
    text = karvo.dumps(DATA).encode("utf-8")
    seen = []
    real_chmod, real_replace = os.chmod, os.replace

    def state(target):
        st = os.fstat(target) if isinstance(target, int) else os.stat(target)
        return stat.S_IMODE(st.st_mode), st.st_size

    def chmod(target, mode, **kwargs):
        seen.append(("chmod", *state(target)))
        real_chmod(target, mode, **kwargs)

    def replace(src, dst, **kwargs):
        seen.append(("replace", *state(src)))
        real_replace(src, dst, **kwargs)

    monkeypatch.setattr(os, "chmod", chmod)
    monkeypatch.setattr(os, "replace", replace)
    karvo.dump(DATA, path)
    final = 0o666 if old_mode is None else old_mode
    assert seen == [("chmod", 0o600, len(text)), ("replace", final, len(text))]
    assert path.read_bytes() == text


needs_root = pytest.mark.skipif(
    not hasattr(os, "geteuid") or os.geteuid() != 0, reason="only root can give files to others"
)


@needs_root
def test_replacement_keeps_owner_and_group(old_file):
    os.chown(old_file, 12345, 23456)
    old_file.chmod(0o4750)  # the set-user-ID bit survives the change of owner too
    karvo.dump(DATA, old_file)
    st = old_file.stat()
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (12345, 23456, 0o4750)
    assert karvo.load(old_file) == DATA


@needs_root
def test_owner_that_cannot_be_kept_is_left(old_file, monkeypatch):
    os.chown(old_file, 12345, 23456)
    calls = []

    def refuse(fd, uid, gid):
        calls.append((uid, gid))
        raise PermissionError(1, "Operation not permitted")

    monkeypatch.setattr(os, "fchown", refuse)
    karvo.dump(DATA, old_file)
    # The user first, then the group alone, as a user who is a member of the group could.
    assert calls == [(12345, 23456), (-1, 23456)]
    assert karvo.load(old_file) == DATA
    assert os.listdir(old_file.parent) == [old_file.name]


@pytest.mark.parametrize("chain", ["link", "link to link", "dangling link", "link to other folder"])
def test_dump_through_symbolic_links_replaces_the_final_target(tmp_path, chain):
    folder = tmp_path / "real"
    folder.mkdir()
    target = (folder if chain == "link to other folder" else tmp_path) / "config.toml"
    if chain != "dangling link":
        target.write_text("old = true\n")
    link = tmp_path / "link.toml"
    link.symlink_to(target)
    if chain == "link to link":
        link2 = tmp_path / "link2.toml"
        link2.symlink_to(link.name)
        link = link2
    karvo.dump(DATA, link)
    assert link.is_symlink()
    assert karvo.load(target) == DATA
    leftovers = [p.name for p in tmp_path.rglob(".*")]
    assert leftovers == []


def test_folder_is_refused(tmp_path):
    folder = tmp_path / "config.toml"
    folder.mkdir()
    with pytest.raises(IsADirectoryError):
        karvo.dump(DATA, folder)
    assert folder.is_dir() and os.listdir(folder) == []
    assert os.listdir(tmp_path) == [folder.name]


@pytest.mark.parametrize("name_bytes", [200, 241, 242, 254, 255])
@pytest.mark.parametrize("char", ["a", "é"])
def test_names_up_to_the_limit(tmp_path, name_bytes, char):
    name = char * (name_bytes // len(char.encode("utf-8")))
    path = tmp_path / name
    karvo.dump(DATA, path)  # new
    karvo.dump(DATA, path, pretty=True)  # replaced
    assert path.read_text(encoding="utf-8") == karvo.dumps(DATA, pretty=True)
    assert os.listdir(tmp_path) == [name]


# MARK: - Targets that are not regular files


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="no FIFOs here")
def test_dump_to_fifo_writes_into_it(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        karvo.dump(DATA, fifo)
        received = os.read(reader, 1 << 16)
    finally:
        os.close(reader)
    assert received == karvo.dumps(DATA).encode("utf-8")
    assert stat.S_ISFIFO(fifo.stat().st_mode)
    assert os.listdir(tmp_path) == ["pipe"]


@pytest.fixture
def null_device(tmp_path):
    """A character device that discards what it is given: a copy of /dev/null where root can make
    one (so that a fault cannot replace the system's own), else /dev/null itself."""
    if not hasattr(os, "mknod") or os.geteuid() != 0:
        return Path(os.devnull)
    device = tmp_path / "null"
    os.mknod(device, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    return device


@pytest.mark.skipif(not os.path.exists("/dev/null"), reason="no /dev/null here")
@pytest.mark.parametrize("through_link", [False, True])
def test_dump_to_character_device_writes_in_place(tmp_path, null_device, through_link):
    before = null_device.stat()
    target = null_device
    if through_link:
        target = tmp_path / "link"
        target.symlink_to(null_device)
    karvo.dump(DATA, target)
    after = null_device.stat()
    assert stat.S_ISCHR(after.st_mode)
    assert (after.st_ino, after.st_rdev, after.st_mode) == (before.st_ino, before.st_rdev, before.st_mode)
    assert not [p for p in os.listdir(null_device.parent) if p.endswith(".tmp")]


@needs_root
def test_dump_to_block_device_opens_it_in_place(tmp_path):
    # A node of a block major that no driver here serves: open() fails with ENXIO, and dump must
    # fail the same way rather than put a regular file in its place.
    with open("/proc/devices") as f:
        taken = {int(line.split()[0]) for line in f.read().split("Block devices:")[1].splitlines()
                 if line.strip()}
    free = [major for major in range(240, 254) if major not in taken]
    if not free:
        pytest.skip("no unused block device major number")
    device = tmp_path / "block"
    os.mknod(device, 0o600 | stat.S_IFBLK, os.makedev(free[0], 0))
    with pytest.raises(OSError) as expected:
        open(device, "w")
    with pytest.raises(OSError) as info:
        karvo.dump(DATA, device)
    assert info.value.errno == expected.value.errno
    assert stat.S_ISBLK(device.stat().st_mode)
    assert os.listdir(tmp_path) == ["block"]


@pytest.mark.skipif(not os.path.exists("/dev/stdout"), reason="no /dev/stdout here")
def test_dump_to_dev_stdout_writes_to_the_pipe():
    code = "import karvo; karvo.dump({'a': [1, 2]}, '/dev/stdout')"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert (done.returncode, done.stdout, done.stderr) == (0, "a = [1, 2]\n", "")


# MARK: - Package


def test_version_matches_package_metadata():
    assert karvo.__version__ == karvo.VERSION == importlib.metadata.version("karvo")


def test_exports():
    # What a star import gives: every name of __all__, and nothing else.
    namespace = {}
    exec("from karvo import *", namespace)
    assert set(namespace) - {"__builtins__"} == set(karvo.__all__)
    assert karvo.deserialize is karvo._karvo.deserialize
    assert karvo.TomlSerializationError is karvo._karvo.TomlSerializationError


def test_import_loads_no_other_module():
    # What import karvo costs beyond start-up: its own modules only (typing, datetime, secrets,
    # importlib.machinery come when they are needed, if ever).
    if type(karvo._karvo.__spec__.loader).__name__ != "ExtensionFileLoader":
        pytest.skip("an import hook loads karvo here (an editable install) and imports for itself")
    code = "import sys; before = set(sys.modules); import karvo; print(sorted(set(sys.modules) - before))"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == repr(["__future__", "karvo", "karvo._karvo", "karvo._native"])


# An import hook that hands karvo._karvo a loader of its own, as editable installs do: a wrapper
# whose constructor takes other arguments than the interpreter's extension loader.
FOREIGN_LOADER_HOOK = """
import importlib.machinery, importlib.util, sys

class Wrapper:
    def __init__(self, inner):
        self.inner = inner
    def create_module(self, spec):
        return self.inner.create_module(spec)
    def exec_module(self, module):
        self.inner.exec_module(module)

class Finder:
    def find_spec(self, name, path=None, target=None):
        if name != "karvo._karvo":
            return None
        sys.meta_path.remove(self)
        found = importlib.util.find_spec(name)
        spec = importlib.util.spec_from_loader(name, Wrapper(found.loader), origin=found.origin)
        spec.has_location = True
        return spec

sys.meta_path.insert(0, Finder())
import karvo
assert type(karvo._karvo.__spec__.loader) is Wrapper
print(karvo.dumps({"a": [1]}, pretty=True), end="")
print(karvo.loads("b = 2"))
"""


def test_import_under_a_hook_with_a_loader_of_its_own():
    done = subprocess.run([sys.executable, "-c", FOREIGN_LOADER_HOOK], capture_output=True, text=True)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == "a = [1]\n{'b': 2}\n"


@pytest.mark.parametrize("kind", ["path", "file object"])
def test_dump_imports_nothing_more(tmp_path, kind):
    # The writer needs datetime for its type table; writing a path needs nothing more.
    code = (
        "import sys, io, karvo; karvo.dumps({}); before = set(sys.modules); "
        f"target = {str(tmp_path / 'a.toml')!r} if {kind == 'path'} else io.StringIO(); "
        "karvo.dump({'a': 1}, target); karvo.dump({'a': 2}, target); "
        "print(sorted(set(sys.modules) - before))"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert (done.returncode, done.stdout, done.stderr) == (0, "[]\n", "")
