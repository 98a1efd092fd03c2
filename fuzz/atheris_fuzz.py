"""Atheris target for deserialize, serialize and serialize_pretty, through Python.

    python fuzz/atheris_fuzz.py [LIBFUZZER-ARGS...] [CORPUS-DIR...]

Each input is used twice.

As a document (its UTF-8 text, bad bytes replaced):
  * deserialize (TOML 1.0) and karvo.loads in TOML 1.1 mode either return a value or raise
    TomlParsingError whose position lies inside the document; nothing else may come out of them;
  * TOML 1.1 reads every document that 1.0 reads, to the same value;
  * when the standard library's reader (TOML 1.0) also accepts the document, both give equal
    values, and when only one of them accepts it, the difference is one that karvo documents;
    the same for the 1.1 reading against tomli 2.4 or later, which reads TOML 1.1;
  * what deserialize returns reads back equal after serialize and after serialize_pretty, unless
    the writer refuses its shape with TomlSerializationError, or a table holds the date-time
    marker key (which the writer may move first, making a date-time of the table).
The same text with its bad bytes kept as lone surrogates must raise UnicodeEncodeError from
deserialize and TomlParsingError at the first of them from karvo.loads.

As a recipe for Python objects (through FuzzedDataProvider): serialize and serialize_pretty
return a str or raise TomlSerializationError (or RecursionError); a str written for a dict of
supported types reads back as that dict.

A broken oracle raises Finding, which atheris reports with the input that caused it.
"""

from __future__ import annotations

import datetime as dt
import math
import re
import sys
from typing import Any, Callable

import atheris

with atheris.instrument_imports(include=["karvo"]):
    import karvo
    from karvo import (
        TomlParsingError,
        TomlSerializationError,
        deserialize,
        serialize,
        serialize_pretty,
    )

try:
    import tomli
except ImportError:
    tomli = None  # type: ignore[assignment]


def reads_toml_1_1(module: object) -> bool:
    """tomli reads TOML 1.1 from its version 2.4."""
    version = getattr(module, "__version__", "0")
    return tuple(int(p) for p in re.findall(r"\d+", version)[:2]) >= (2, 4)


# The peers: a TOML 1.0 reader for deserialize, a TOML 1.1 reader for the 1.1 mode.
try:
    import tomllib
except ImportError:  # before 3.11: tomli, if it still reads TOML 1.0
    tomllib = tomli if tomli is not None and not reads_toml_1_1(tomli) else None  # type: ignore
toml11 = tomli if tomli is not None and reads_toml_1_1(tomli) else None

INT64 = range(-(2**63), 2**63)
MARKER = "$__toml_private_datetime"
NESTING_MESSAGE = "nesting is deeper than the limit of 1000 levels"
POSITION = re.compile(r" at line (\d+) column (\d+)\Z")
# Shapes of reader-made values that the writer refuses by design: an array of values after an
# array of tables in one table, and nesting beyond the interpreter's recursion limit.
WRITER_REFUSALS = ("values must be emitted before tables", "RecursionError: ")


class Finding(AssertionError):
    pass


def shown(value: object) -> str:
    try:
        return repr(value)[:2000]
    except RecursionError:
        return f"<{type(value).__name__} too deep to show>"


def expect(cond: bool, what: str, *context: object) -> None:
    if not cond:
        raise Finding(what + "".join(f"\n  {shown(c)}" for c in context))


# MARK: - Equality


def same_scalar(a: object, b: object) -> bool:
    """Exact types, NaN equal to NaN of the same sign, signed zeros, offsets compared as given."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        assert isinstance(b, float)
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b) and math.copysign(1, a) == math.copysign(1, b)
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    if isinstance(a, (dt.datetime, dt.time)):
        assert isinstance(b, (dt.datetime, dt.time))
        if (a.tzinfo is None) != (b.tzinfo is None):
            return False
        return a.replace(tzinfo=None) == b.replace(tzinfo=None) and a.utcoffset() == b.utcoffset()
    return a == b


def same(a: object, b: object, ordered: bool = True) -> bool:
    """Trees equal by `same_scalar`; dicts in the same key order unless `ordered` is false (the
    writer regroups entries). Iterative, for values nested a thousand deep."""
    stack = [(a, b)]
    while stack:
        x, y = stack.pop()
        if type(x) is not type(y):
            return False
        if isinstance(x, dict):
            assert isinstance(y, dict)
            if (list(x) != list(y)) if ordered else (x.keys() != y.keys()):
                return False
            stack.extend((x[k], y[k]) for k in x)
        elif isinstance(x, list):
            assert isinstance(y, list)
            if len(x) != len(y):
                return False
            stack.extend(zip(x, y))
        elif not same_scalar(x, y):
            return False
    return True


def walk(value: object):
    """Every value inside `value`, with its container depth; iterative, for deep values, and each
    container once, for cyclic ones."""
    stack = [(value, 0)]
    seen = set()
    while stack:
        v, depth = stack.pop()
        yield v, depth
        if isinstance(v, (dict, list, tuple)):
            if id(v) in seen:
                continue
            seen.add(id(v))
            stack.extend((x, depth + 1) for x in (v.values() if isinstance(v, dict) else v))


# MARK: - Documents


def check_parse_error(text: str, err: TomlParsingError) -> None:
    message = str(err)
    expect(type(err) is TomlParsingError, "not a TomlParsingError", err)
    expect(err.args == (message,), "the message is not the only argument", err.args)
    m = POSITION.search(message)
    expect(m is not None, "no position in the message", message, text)
    assert m is not None
    line, column = int(m[1]), int(m[2])
    lines = text.encode("utf-8").split(b"\n")
    expect(1 <= line <= len(lines), "line outside the document", message, text)
    expect(1 <= column <= len(lines[line - 1]) + 1, "column outside the line", message, text)
    expect(err.lineno == line, "lineno differs from the message", err.lineno, message)
    expect(message.startswith(err.msg), "msg is not the start of the message", err.msg, message)


Reader = Callable[..., "tuple[object, TomlParsingError | None]"]


def read(text: str, none_value: str | None = None) -> tuple[object, TomlParsingError | None]:
    try:
        return deserialize(text, none_value), None
    except TomlParsingError as e:
        check_parse_error(text, e)
        return None, e


def read_1_1(text: str, none_value: str | None = None) -> tuple[object, TomlParsingError | None]:
    try:
        return karvo.loads(text, toml_version="1.1", none_value=none_value), None
    except TomlParsingError as e:
        check_parse_error(text, e)
        return None, e


def read_peer(peer: Any, text: str) -> object | BaseException:
    try:
        return peer.loads(text)
    except (peer.TOMLDecodeError, RecursionError, ValueError) as e:
        return e


# Rewrites that remove a deliberate difference from the standard library: a leading byte-order
# mark, a '+' before a prefixed integer or a sign, and DEL, which only a comment can hold in a
# document karvo reads.
def without_differences(text: str) -> str:
    text = text[1:] if text.startswith("\ufeff") else text
    return re.sub(r"\+(?=0[xob]|-)", "", text).replace("\x7f", " ")


DUPLICATE = re.compile(r"duplicate key: `(.*?)`(?: for key `(.*)`)? at line \d+ column \d+\Z")


def extends_implicit_table(message: str, theirs: object) -> bool:
    """A dotted key under a header that extends a table only longer headers made, as b.x = 1 in
    [a.b.c] [a]: karvo keeps the dotted key's table apart and finds the key twice while building;
    the standard library merges the two into one table."""
    m = DUPLICATE.match(message)
    if m is None:
        return False
    path = (m[2].split(".") if m[2] else []) + [m[1]]

    def table_at(node: object, keys: list[str]) -> bool:
        if isinstance(node, list):  # an array of tables: the key path names no element
            return any(table_at(item, keys) for item in node)
        if not keys:
            return isinstance(node, dict)
        return isinstance(node, dict) and keys[0] in node and table_at(node[keys[0]], keys[1:])

    return table_at(theirs, path)


def compare_with_peer(peer: Any, reader: Reader, text: str, ours: object,
                      error: TomlParsingError | None) -> None:
    """`ours` and `error` are what `reader` made of `text`; `peer` reads the same TOML version.
    The known differences are those of TOML 1.0 (tests/test_conformance.py, test_fuzz_findings.py):
    a byte-order mark and a '+' before a prefixed integer or a sign are read, DEL in a comment is
    allowed, integers are 64-bit and floats finite, nesting stops at 1000 levels, date-times
    beyond the interpreter's range are refused, a dotted key does not extend a table that only
    longer headers made, and the date-time marker key is karvo's own. TOML 1.1 adds none."""
    name = peer.__name__
    theirs = read_peer(peer, text)
    if MARKER in text or (
        not isinstance(theirs, BaseException)
        and any(isinstance(v, dict) and MARKER in v for v, _ in walk(theirs))
    ):
        return  # a table marked as a date-time is karvo's own
    if isinstance(theirs, BaseException):
        if error is not None or isinstance(theirs, RecursionError):
            return  # both refuse, or the standard library has no room for the nesting
        changed = without_differences(text)
        if changed != text:
            ours2, error2 = reader(changed)
            expect(error2 is None, "a rewrite of an accepted document is refused", text, error2)
            compare_with_peer(peer, reader, changed, ours2, error2)
            return
        raise Finding(f"accepted here, refused by {name}: {theirs!r}\n  {text!r}")
    if error is None:
        expect(same(ours, theirs), f"values differ from {name}", text, ours, theirs)
        return
    message = error.msg
    if message.startswith("ValueError: "):
        return  # date-times beyond the interpreter's limits
    if message == "invalid number" and any(
        (type(v) is int and v not in INT64) or (type(v) is float and math.isinf(v))
        for v, _ in walk(theirs)
    ):
        return  # 64-bit integers, finite floats
    if message == NESTING_MESSAGE and max(d for _, d in walk(theirs)) >= 999:
        return
    if extends_implicit_table(str(error), theirs):
        return
    changed = without_differences(text)
    if changed != text:
        ours2, error2 = reader(changed)
        compare_with_peer(peer, reader, changed, ours2, error2)
        return
    raise Finding(f"refused here, accepted by {name}: {error}\n  {text!r}")


def holds_marker(value: object) -> bool:
    return any(isinstance(v, dict) and MARKER in v for v, _ in walk(value))


def write_and_read_back(value: object, none_value: str | None) -> None:
    # The writer puts a table's plain values first, so a marker key written after a table comes
    # first and makes a date-time (or a failure to parse one) of its table: as designed.
    marker = holds_marker(value)
    for write in (serialize, serialize_pretty):
        try:
            written = write(value, none_value)
        except TomlSerializationError as e:
            expect(str(e).startswith(WRITER_REFUSALS), "the writer refuses a read value", e, value)
            continue
        expect(type(written) is str, "the writer returned no str", written)
        back, error = read(written, none_value)
        if marker:
            continue
        expect(error is None, f"{write.__name__} wrote what cannot be read", error, written)
        expect(same(back, value, ordered=False), f"{write.__name__} does not read back", value, back)


def lone_surrogate_position(text: str) -> tuple[int, int]:
    """Line and byte column of the first lone surrogate, as the reader reports it."""
    at = next(i for i, c in enumerate(text) if "\ud800" <= c <= "\udfff")
    line_start = text.rfind("\n", 0, at) + 1
    return text.count("\n", 0, at) + 1, len(text[line_start:at].encode("utf-8")) + 1


def fuzz_document(data: bytes) -> None:
    text = data.decode("utf-8", "replace")
    value, error = read(text)
    if tomllib is not None:
        compare_with_peer(tomllib, read, text, value, error)
    value11, error11 = read_1_1(text)
    if error is None:
        expect(error11 is None, "TOML 1.1 refuses what TOML 1.0 reads", text, error11)
        expect(same(value11, value), "TOML 1.1 reads otherwise than TOML 1.0", text, value, value11)
    elif error11 is None and type(value11) is dict:
        write_and_read_back(value11, None)  # a document of 1.1 forms
    if toml11 is not None:
        compare_with_peer(toml11, read_1_1, text, value11, error11)
    if error is None:
        if type(value) is dict:
            write_and_read_back(value, None)
        else:  # a document that is a date-time marker
            expect(type(serialize(value)) is str, "a read date-time cannot be written", value)
    if len(data) % 4 == 0:
        # The same with the empty string standing for None.
        value, error = read(text, "")
        if error is None and type(value) is dict:
            write_and_read_back(value, "")
    escaped = data.decode("utf-8", "surrogateescape")
    if escaped != text:
        try:
            deserialize(escaped)
        except UnicodeEncodeError:
            pass
        else:
            raise Finding("a str with lone surrogates was read")
        try:
            karvo.loads(escaped)
        except TomlParsingError as e:
            line, column = lone_surrogate_position(escaped)
            expect(str(e).startswith("lone surrogate found: ")
                   and str(e).endswith(f" at line {line} column {column}")
                   and e.lineno == line, "a lone surrogate reported elsewhere", str(e), escaped)
        else:
            raise Finding("karvo.loads read a str with lone surrogates")


# MARK: - Python objects


class StrSub(str):
    pass


class IntSub(int):
    pass


class DictSub(dict):
    pass


class ListSub(list):
    pass


class BadRepr:
    def __repr__(self) -> str:
        raise RuntimeError("no repr")


class BadStrDateTime(dt.datetime):
    def __str__(self) -> str:
        raise RuntimeError("no str")


class OddZone(dt.tzinfo):
    """A zone whose answers come from the fuzz input, some of them wrong."""

    def __init__(self, answer: object) -> None:
        self.answer = answer

    def utcoffset(self, when: object) -> object:
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer

    def dst(self, when: object) -> object:
        return None

    def tzname(self, when: object) -> str:
        return "odd"


def some_zone(fdp: atheris.FuzzedDataProvider) -> dt.tzinfo | None:
    pick = fdp.ConsumeIntInRange(0, 5)
    if pick == 0:
        return None
    if pick == 1:
        return dt.timezone.utc
    if pick == 2:
        return dt.timezone(dt.timedelta(minutes=fdp.ConsumeIntInRange(-1439, 1439)))
    if pick == 3:
        return dt.timezone(dt.timedelta(seconds=fdp.ConsumeIntInRange(-86399, 86399)))
    if pick == 4:
        minutes = fdp.ConsumeIntInRange(-23 * 60 - 59, 23 * 60 + 59)
        sign = "-" if minutes < 0 else "+"
        text = f"a = 2000-01-01T00:00:00{sign}{abs(minutes) // 60:02}:{abs(minutes) % 60:02}"
        return deserialize(text)["a"].tzinfo  # a TzInfo
    answers = [None, dt.timedelta(hours=30), dt.timedelta(seconds=5), 5, ValueError("zone")]
    return OddZone(answers[fdp.ConsumeIntInRange(0, len(answers) - 1)])


class Recipe:
    """Builds a tree of Python objects from the fuzz input; `plain` tells whether it holds only
    exact supported types, so that it must read back equal."""

    def __init__(self, fdp: atheris.FuzzedDataProvider) -> None:
        self.fdp = fdp
        self.plain = True
        self.containers: list[object] = []

    def key(self) -> object:
        fdp = self.fdp
        pick = fdp.ConsumeIntInRange(0, 9)
        if pick <= 6:
            return fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, 8))
        self.plain = False
        if pick == 7:
            return fdp.ConsumeUnicode(fdp.ConsumeIntInRange(0, 4))  # may hold lone surrogates
        if pick == 8:
            return StrSub(fdp.ConsumeUnicodeNoSurrogates(3))
        return [1, 1.5, True, None, (1,), b"k"][fdp.ConsumeIntInRange(0, 5)]

    def value(self, depth: int) -> object:
        fdp = self.fdp
        pick = fdp.ConsumeIntInRange(0, 21 if depth < 40 else 12)
        if pick == 0:
            return fdp.ConsumeIntInRange(-1000, 1000)
        if pick == 1:
            v = fdp.ConsumeInt(fdp.ConsumeIntInRange(1, 10))
            if v not in INT64:
                self.plain = False
            return v
        if pick == 2:
            return fdp.ConsumeFloat()
        if pick == 3:
            return fdp.ConsumeBool()
        if pick == 4:
            return None
        if pick == 5:
            return fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, 12))
        if pick == 6:
            s = fdp.ConsumeUnicode(fdp.ConsumeIntInRange(0, 6))
            if s.encode("utf-8", "surrogatepass") != s.encode("utf-8", "replace"):
                self.plain = False
            return s
        if pick == 7:
            self.plain = False  # reads back as a list of ints
            return fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 6))
        if pick == 8:
            return dt.date(fdp.ConsumeIntInRange(1, 9999), fdp.ConsumeIntInRange(1, 12),
                           fdp.ConsumeIntInRange(1, 28))
        if pick == 9:
            return dt.time(fdp.ConsumeIntInRange(0, 23), fdp.ConsumeIntInRange(0, 59),
                           fdp.ConsumeIntInRange(0, 59), fdp.ConsumeIntInRange(0, 999999))
        if pick == 10:
            zone = some_zone(self.fdp)
            if isinstance(zone, OddZone):
                self.plain = False
            cls = BadStrDateTime if fdp.ConsumeIntInRange(0, 15) == 0 else dt.datetime
            if cls is not dt.datetime:
                self.plain = False
            return cls(fdp.ConsumeIntInRange(1, 9999), fdp.ConsumeIntInRange(1, 12),
                       fdp.ConsumeIntInRange(1, 28), fdp.ConsumeIntInRange(0, 23),
                       fdp.ConsumeIntInRange(0, 59), fdp.ConsumeIntInRange(0, 59),
                       fdp.ConsumeIntInRange(0, 999999), tzinfo=zone)
        if pick == 11:
            self.plain = False
            odd = [IntSub(3), StrSub("s"), BadRepr(), object(), 1j, {1, 2}, bytearray(b"x"),
                   dt.timedelta(1), float, karvo]
            return odd[fdp.ConsumeIntInRange(0, len(odd) - 1)]
        if pick == 12 and self.containers:
            # A container met before: shared, or an ancestor, which makes a cycle.
            self.plain = False
            return self.containers[fdp.ConsumeIntInRange(0, len(self.containers) - 1)]
        if pick <= 16:
            return self.dict(depth)
        if pick <= 19:
            return self.list(depth)
        if pick == 20:
            self.plain = False  # reads back as a list
            return tuple(self.list(depth))
        self.plain = False
        return DictSub(a=1) if fdp.ConsumeBool() else ListSub([1])

    def dict(self, depth: int) -> dict:
        d: dict = {}
        self.containers.append(d)
        for _ in range(self.fdp.ConsumeIntInRange(0, 5)):
            d[self.key()] = self.value(depth + 1)
        return d

    def list(self, depth: int) -> list:
        items: list = []
        self.containers.append(items)
        for _ in range(self.fdp.ConsumeIntInRange(0, 5)):
            items.append(self.value(depth + 1))
        return items


def expected_back(value: object, none_value: str | None) -> object:
    """What a plain tree reads back as: None dropped or standing as the none text, which reads
    back as None, like every string equal to it."""
    if isinstance(value, dict):
        return {
            k: expected_back(v, none_value)
            for k, v in value.items()
            if v is not None or none_value is not None
        }
    if isinstance(value, list):
        return [expected_back(v, none_value) for v in value if v is not None or none_value is not None]
    if isinstance(value, str) and value == none_value:
        return None
    if isinstance(value, dt.datetime) and value.tzinfo is not None:
        return value  # compared by offset
    return value


def fuzz_objects(data: bytes) -> None:
    fdp = atheris.FuzzedDataProvider(data)
    recipe = Recipe(fdp)
    top = recipe.dict(0) if fdp.ConsumeIntInRange(0, 7) else recipe.value(0)
    none_value = None if fdp.ConsumeBool() else fdp.ConsumeUnicodeNoSurrogates(3)
    for write in (serialize, serialize_pretty):
        try:
            written = write(top, none_value=none_value)
        except (TomlSerializationError, RecursionError) as e:
            expect(type(e) in (TomlSerializationError, RecursionError), "an exception subclass", e)
            continue
        expect(type(written) is str, f"{write.__name__} returned no str", written)
        written.encode("utf-8")  # a str the interpreter can encode
        if type(top) is not dict:
            continue
        back, error = read(written, none_value)
        back11, error11 = read_1_1(written, none_value)
        expect((error is None) == (error11 is None) and (error is None or str(error) == str(error11)),
               "TOML 1.1 reads a written document otherwise", written, error, error11)
        if error is not None:
            expect(holds_marker(top) or error.msg == NESTING_MESSAGE,
                   f"{write.__name__} wrote what cannot be read", error, top, written)
            continue
        expect(same(back, back11), "TOML 1.1 reads a written document otherwise", written, back, back11)
        if recipe.plain:
            expect(same(back, expected_back(top, none_value), ordered=False),
                   f"{write.__name__} does not read back", top, written, back)


def test_one_input(data: bytes) -> None:
    try:
        fuzz_document(data)
        fuzz_objects(data)
    except (Exception, KeyboardInterrupt):
        raise
    except BaseException as e:  # the internal-fault exception, or worse
        raise Finding(f"{type(e).__qualname__}: {e}") from e


def main() -> None:
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
