"""serialize and serialize_pretty: what each Python object becomes, the none text, keys,
date-times, the error messages, and round trips through a reference TOML reader."""

import collections
import enum
import json
import os
import random
import re
import resource
import signal
import subprocess
import sys
import time as clock
from datetime import date, datetime, time, timedelta, timezone, tzinfo
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import karvo
from karvo import TomlSerializationError, _native, serialize, serialize_pretty

if sys.version_info >= (3, 11):
    import tomllib
else:
    import tomli as tomllib

BOTH = pytest.mark.parametrize("dump", [serialize, serialize_pretty], ids=["compact", "pretty"])
DETAIL = "TomlDateTimeError { detail: none }"


def error_of(obj, *args, dump=serialize, **kwargs):
    with pytest.raises(TomlSerializationError) as info:
        dump(obj, *args, **kwargs)
    assert info.value.args == (str(info.value),)
    return str(info.value)


# MARK: - Entry points


def test_error_class_is_a_value_error():
    assert issubclass(TomlSerializationError, ValueError)


@pytest.mark.parametrize("dump", [serialize, serialize_pretty])
def test_none_value_must_be_text(dump):
    with pytest.raises(TypeError, match="none_value") as info:
        dump({"a": 1}, none_value=5)
    assert "'int' object cannot be converted to 'PyString'" in str(info.value)


def test_none_value_by_position_or_keyword():
    assert serialize({"a": None}, "null") == 'a = "null"\n'
    assert serialize({"a": None}, none_value="null") == 'a = "null"\n'
    assert serialize_pretty(obj={"a": None}, none_value="null") == "a = 'null'\n"


# MARK: - None and the none text

NONE_CASES = [
    # (object, text without a none text, text with none_value="x")
    ({"a": None, "b": 1}, "b = 1\n", 'a = "x"\nb = 1\n'),
    ({None: 1}, "", "x = 1\n"),
    ({None: None}, "", 'x = "x"\n'),
    ({"k": [1, None, 2]}, "k = [1, 2]\n", 'k = [1, "x", 2]\n'),
    ({"k": (None,)}, "k = []\n", 'k = ["x"]\n'),
    ({"t": {"a": None}}, "[t]\n", '[t]\na = "x"\n'),
    (None, '"null"', '"x"'),
]


@pytest.mark.parametrize("obj, without, with_text", NONE_CASES)
def test_none_text(obj, without, with_text):
    assert serialize(obj) == without
    assert serialize(obj, none_value="x") == with_text


def test_non_ascii_none_text():
    assert serialize({"a": None}, none_value="nïl") == 'a = "nïl"\n'


# MARK: - Types


def test_entry_groups_in_order():
    obj = {"b": {"x": 1}, "a": [1, 2], "c": 3}
    assert serialize(obj) == "c = 3\na = [1, 2]\n\n[b]\nx = 1\n"


class IntEnum(enum.IntEnum):
    ONE = 1


class Str(str):
    pass


class List(list):
    pass


class DateTime(datetime):
    pass


Point = collections.namedtuple("Point", "x y")

SCALARS = [
    (True, "true"),
    (False, "false"),
    (0, "0"),
    (2**63 - 1, "9223372036854775807"),
    (-(2**63), "-9223372036854775808"),
    (b"hi", "[104, 105]"),
    (bytearray(b"hi"), "[104, 105]"),
    (b"", "[]"),
    (bytes([0, 127, 128, 255]), "[0, 127, 128, 255]"),
]


@pytest.mark.parametrize("value, text", SCALARS)
def test_scalar_values(value, text):
    assert serialize({"a": value}) == f"a = {text}\n"


UNSUPPORTED = [
    ({1, 2}, "{1, 2} (set)"),
    (IntEnum.ONE, "<IntEnum.ONE: 1> (IntEnum)"),
    (Str("s"), "'s' (Str)"),
    (List([1]), "[1] (List)"),
    (collections.OrderedDict(), "OrderedDict() (OrderedDict)"),
    (collections.defaultdict(int), "defaultdict(<class 'int'>, {}) (defaultdict)"),
    (Point(1, 2), "Point(x=1, y=2) (Point)"),
    (DateTime(2020, 1, 2), "DateTime(2020, 1, 2, 0, 0) (DateTime)"),
    (1j, "1j (complex)"),
]


@pytest.mark.parametrize("value, described", UNSUPPORTED, ids=[u[1] for u in UNSUPPORTED])
def test_unsupported_values(value, described):
    assert error_of({"a": value}) == f"{described} is not serializable to TOML"
    assert error_of(value) == f"{described} is not serializable to TOML"
    assert error_of([value], dump=serialize_pretty) == f"{described} is not serializable to TOML"


class BadRepr:
    def __repr__(self):
        raise RuntimeError("no repr")


def test_unsupported_value_whose_repr_raises():
    assert error_of({"a": BadRepr()}) == "BadRepr is not serializable to TOML"


def test_integers_at_every_digit_count_and_int_size():
    # Short numbers go out from digit pairs and one-digit ints are read from the object itself:
    # every count of digits, both signs, and the edges of one and two internal digits (2**30 and
    # 2**60 on 64-bit builds) must give the decimal text.
    values = {0, 2**30 - 1, 2**30, 2**60 - 1, 2**60, 2**62}
    for digits in range(1, 20):
        values |= {10 ** (digits - 1), 10**digits - 1, 10 ** (digits - 1) + 1}
    values = sorted(v for v in values | {-v for v in values} if -(2**63) < v < 2**63)
    assert serialize({"a": values}) == f"a = [{', '.join(map(str, values))}]\n"
    for v in values:
        assert serialize({"a": v}) == f"a = {v}\n"
        assert serialize_pretty({"a": {"b": [v]}}) == f"[a]\nb = [{v}]\n"


class Holder:
    pass


def dict_forms():
    """Dicts of every form the interpreter's tables take, each with the text of its lines."""
    holes = {f"k{i}": i for i in range(30)}
    for i in (0, 1, 7, 28, 29):
        del holes[f"k{i}"]
    large = {f"k{i}": i for i in range(1000)}
    for i in range(0, 1000, 3):
        del large[f"k{i}"]
    grown = {"a": 1, "b": 2}
    del grown["a"]
    grown.update({f"n{i}": i for i in range(50)})  # resized after the hole
    # Keys of a str subclass make the interpreter's general table, which keeps their hashes.
    sub_keys = {Str("x"): "x", Str("y"): "y", Str("z"): "z"}
    del sub_keys["y"]
    mixed = {"s": 1, Str("t"): 2, "u": 3}
    instance = Holder()  # an instance's __dict__ is a split table where the interpreter has them
    instance.a, instance.b, instance.c = 1, 2, 3
    del instance.b
    emptied = {"x": 1}
    del emptied["x"]
    return [holes, large, grown, sub_keys, mixed, vars(instance), emptied, {}]


@pytest.mark.parametrize("table", dict_forms(), ids=["holes", "large", "grown", "str-subclass-keys",
                                                     "mixed-keys", "split", "emptied", "empty"])
def test_dicts_of_every_table_form_keep_their_order(table):
    lines = [f"{k} = {v if isinstance(v, int) else chr(34) + v + chr(34)}" for k, v in table.items()]
    assert serialize({"t": table}) == ("[t]\n" + "".join(line + "\n" for line in lines))
    assert serialize({"t": [1, table]}) == f"t = [1, {{{', '.join(lines)}}}]\n"


def test_integer_out_of_range():
    for value in (2**63, -(2**63) - 1, 10**100):
        assert error_of({"a": value}) == "OverflowError: Python int too large to convert to C long"


def test_lone_surrogate_text():
    message = error_of({"a": "x\udc80"})
    assert message.startswith("UnicodeEncodeError: ")
    assert error_of({"a\udc80": 1}).startswith("UnicodeEncodeError: ")


# Texts are copied a word at a time with overlapping ends: a special character must be found
# at every offset of every short length, in keys and values, in both layouts.
BASIC_ESCAPES = {"\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r",
                 '"': '\\"', "\\": "\\\\"}


def basic_text(text):
    out = []
    for c in text:
        if c in BASIC_ESCAPES:
            out.append(BASIC_ESCAPES[c])
        elif ord(c) < 0x20 or c == "\x7f":
            out.append(f"\\u{ord(c):04X}")
        else:
            out.append(c)
    return '"' + "".join(out) + '"'


def test_special_characters_at_every_offset():
    for n in range(0, 19):
        for at in range(-1, n):
            for special in ("\x00", "\x1f", "\x7f", "\t", "\n", '"', "\\", "'", " "):
                text = "".join(special if i == at else chr(97 + i) for i in range(n))
                assert serialize({"k": text}) == f"k = {basic_text(text)}\n"
                assert serialize({text: 1}) == (
                    f"{text} = 1\n" if text and text.isalnum() else f"{basic_text(text)} = 1\n"
                )
                pretty = serialize_pretty({"k": text})
                if at < 0 or special == " ":
                    assert pretty == f"k = '{text}'\n"
                assert karvo.loads(pretty) == {"k": text}


# MARK: - Text beyond ASCII

# One character of each width a str stores: Latin-1, the rest of the BMP, and beyond it.
WIDE = {"latin1": "é", "bmp": "€", "astral": "😀"}


def canonical(text):
    # A str is always stored in the narrowest width its characters allow; one that is not
    # compares unequal to a rebuilt copy of itself.
    return text == "".join(list(text))


@pytest.mark.parametrize(
    "doc, expected",
    [
        ({"a": "é"}, 'a = "é"\n'),
        ({"a": "Ā"}, 'a = "Ā"\n'),  # the first character past Latin-1
        ({"é": "x", "b": "€"}, '"é" = "x"\nb = "€"\n'),
        ({"t": {"ключ": "😀"}}, '[t]\n"ключ" = "😀"\n'),
        ({"a": "tab\t\"é\"\x7f"}, 'a = "tab\\t\\"é\\"\\u007F"\n'),
        ({"a": ["x" * 40 + "é" + "y" * 40, "z" * 31 + "€"]},
         'a = ["' + "x" * 40 + "é" + "y" * 40 + '", "' + "z" * 31 + '€"]\n'),
        ({"a": "ÿ" * 9, "b": "日本" * 20}, 'a = "' + "ÿ" * 9 + '"\nb = "' + "日本" * 20 + '"\n'),
    ],
)
def test_text_of_every_width(doc, expected):
    out = serialize(doc)
    assert out == expected
    assert canonical(out)


@BOTH
@pytest.mark.parametrize("wide", WIDE.values(), ids=WIDE.keys())
def test_none_text_beyond_ascii_sets_the_width(dump, wide):
    out = dump({"a": None, "b": ["x", None]}, none_value="∅" + wide)
    assert out == dump({"a": "∅" + wide, "b": ["x", "∅" + wide]})
    assert canonical(out)


@settings(max_examples=300, deadline=None)
@given(st.dictionaries(st.text(st.characters(blacklist_categories=["Cs"]), max_size=12),
                       st.text(st.characters(blacklist_categories=["Cs"]), max_size=70),
                       max_size=6))
def test_any_text_reads_back_in_its_narrowest_width(doc):
    for dump in (serialize, serialize_pretty):
        out = dump(doc)
        assert canonical(out)
        assert tomllib.loads(out) == doc


# A str result takes the characters of non-ASCII text values straight from their strs, while
# the UTF-8 result (for binary files) encodes them: the two must be one text, in every place a
# string stands, with specials at block edges of every width and a key, a none text or another
# value of another width around them.
def texts_around_blocks():
    for first in ("\x80", "é", "€", "😀"):
        for n in (1, 2, 15, 16, 17, 31, 32, 33, 48):
            text = "".join(first if i % 3 == 0 else chr(0x61 + i % 26) for i in range(n))
            yield text
            for at in sorted({0, n // 2, n - 1, n}):
                for special in ("\x00", "\t", "\n", "\r", "\x1f", "\x7f", '"', "\\", "'", "''",
                                "'''", "\n'"):
                    yield text[:at] + special + text[at:]


def places(text, other):
    return {
        "a": text,
        other: [text, "x", text, other],
        "n": None,
        "t": {"i": [{"k": text}, {"k": other + text}], other: {"k": text}},
        "aot": [{"k": text, other: text}, {"k": "x"}],
        "inline": [text, {"k": text, "a": [text]}, [text, other]],
    }


WRITE_OPTIONS = [{}, {"pretty": True}, {"multiline_strings": True}, {"multiline_strings": False},
                 {"pretty": True, "multiline_strings": True}, {"none_value": "∅"}]


@pytest.mark.parametrize("options", WRITE_OPTIONS, ids=lambda o: ",".join(o) or "compact")
def test_str_result_is_the_utf8_result(options):
    others = list(WIDE.values()) + ["plain"]
    for i, text in enumerate(texts_around_blocks()):
        doc = places(text, others[i % len(others)])
        out = karvo.dumps(doc, **options)
        assert out == _native.dumps_utf8(doc, **options).decode("utf-8"), repr(text)
        assert canonical(out)
    doc = places("é\t" * 20, "😀")
    assert serialize(doc) == karvo.dumps(doc)
    assert serialize_pretty(doc) == karvo.dumps(doc, pretty=True)
    doc = places(Str("é\t" * 20), Str("€"))
    assert karvo.dumps(doc) == _native.dumps_utf8(doc).decode("utf-8") == serialize(places("é\t" * 20, "€"))


def test_many_texts_beyond_ascii():
    # Past a bound the texts go the UTF-8 way: both ways meet in one result.
    doc = {"a": [f"é{i}" for i in range(70_000)] + ["😀\n"] * 5, "t": {"k": "€\t"}}
    for options in ({}, {"pretty": True}):
        out = karvo.dumps(doc, **options)
        assert out == _native.dumps_utf8(doc, **options).decode("utf-8")
        assert karvo.loads(out) == doc


def test_text_dropped_by_a_hook_after_it_is_written():
    # The result takes a text's characters at the end: it must hold the str until then.
    doc = {"t": {"a": "".join(["é"] * 300)}, "v": {"x": object()}}

    kept = []

    def drop(obj):
        doc["t"]["a"] = "z"
        kept.extend("".join(["ü"] * 300) for _ in range(100))  # strs where the old one was
        return 1

    assert karvo.dumps(doc, default=drop) == '[t]\na = "' + "é" * 300 + '"\n\n[v]\nx = 1\n'


@pytest.mark.parametrize("wide", WIDE.values(), ids=WIDE.keys())
def test_writing_leaves_no_utf8_copy_in_the_caller_strings(wide):
    # The interpreter keeps a str's UTF-8, once asked for it, for the str's life: its size
    # would grow by the copy.
    key, value = "k" + wide * 50, "v" + wide * 300
    sizes = sys.getsizeof(key), sys.getsizeof(value)
    serialize({key: {"n": value}})
    serialize_pretty({key: [value]})
    assert (sys.getsizeof(key), sys.getsizeof(value)) == sizes


@pytest.mark.parametrize("wide", WIDE.values(), ids=WIDE.keys())
@pytest.mark.parametrize("where", ["value", "key", "nested key"])
def test_lone_surrogate_error_is_the_encoders(wide, where):
    text = wide + "x\udc80"
    doc = {"value": {"a": text}, "key": {text: 1}, "nested key": {"t": {text: {"u": 1}}}}[where]
    with pytest.raises(UnicodeEncodeError) as info:
        text.encode("utf-8")
    assert error_of(doc) == f"UnicodeEncodeError: {info.value}"


def test_writes_inside_a_write_and_after_a_larger_one():
    # The output's memory is kept between writes: a write made by a default() hook in the
    # middle of another, and a small write after a large one, each get text of their own.
    class Inner:
        pass

    def default(obj):
        return karvo.dumps({"inner": "ü" * 5000})

    out = karvo.dumps({"a": "x" * 3000, "b": Inner(), "c": "é"}, default=default)
    assert tomllib.loads(out) == {"a": "x" * 3000, "b": 'inner = "' + "ü" * 5000 + '"\n', "c": "é"}
    assert serialize({"big": "y" * 100_000}) == 'big = "' + "y" * 100_000 + '"\n'
    assert serialize({"s": 1}) == "s = 1\n"



def test_non_ascii_keys_stay_whole_down_a_deep_walk():
    # The UTF-8 of non-ASCII keys is kept in memory reused from dict to dict and from one write
    # to the next: a key must stay intact in the headers below it while sibling and nested dicts
    # (and a write made by a default() hook) take and give back room around it, including keys
    # larger than the room taken at once.
    class Inner:
        pass

    def default(obj):
        return karvo.dumps({"ключ" * 700: {"ε" * 9: 1}, "ü": 2})

    def tree(depth):
        if depth == 0:
            return {"é": 1, "ß" * 40: Inner()}
        return {f"κλειδί-{depth}-{i}" + "ж" * (i * 300): tree(depth - 1) for i in range(3)}

    doc = {"тест" * 600: tree(4), "plain": {"ω" * 5: [1, 2]}}
    inner = default(None)
    out = karvo.dumps(doc, default=default)

    def expected(node):
        if isinstance(node, Inner):
            return inner
        return {k: expected(v) for k, v in node.items()} if isinstance(node, dict) else node

    assert tomllib.loads(out) == expected(doc)
    # A write that fails deep down leaves nothing behind for the next.
    bad = {"ä" * 3000: {"ö" * 10: {"x\udc80": 1}}}
    with pytest.raises(TomlSerializationError):
        serialize(bad)
    assert serialize({"ü" * 2: {"ä": 1}}) == '["üü"]\n"ä" = 1\n'

# MARK: - Keys


class FakeNumpyBool:
    """Stands in for numpy's boolean: recognised by its type's module and name."""

    def __init__(self, value):
        self.value = value

    def __bool__(self):
        if isinstance(self.value, Exception):
            raise self.value
        return self.value

    def __hash__(self):
        return id(self)

    def __repr__(self):
        return f"FakeNumpyBool({self.value!r})"


FakeNumpyBool.__module__ = "numpy"
FakeNumpyBool.__name__ = "bool_"


class NoTruth:
    __slots__ = ()

    def __repr__(self):
        return "NoTruth()"


NoTruth.__module__ = "numpy"
NoTruth.__name__ = "bool"


def test_boolean_and_text_keys():
    assert serialize({True: 1, False: 2}) == "true = 1\nfalse = 2\n"
    assert serialize({Str("k"): 1}) == "k = 1\n"
    assert serialize({FakeNumpyBool(True): 1, FakeNumpyBool(False): 2}) == "true = 1\nfalse = 2\n"


def test_numpy_boolean_keys():
    np = pytest.importorskip("numpy")
    assert serialize({np.bool_(True): 1, np.bool_(False): 2}) == "true = 1\nfalse = 2\n"


@pytest.mark.parametrize(
    "key, described",
    [
        (1, "1 (int)"),
        (1.5, "1.5 (float)"),
        ((1,), "(1,) (tuple)"),
        (date(2020, 1, 2), "datetime.date(2020, 1, 2) (date)"),
        (FakeNumpyBool(ValueError("no truth")), "FakeNumpyBool(ValueError('no truth')) (bool_)"),
        (NoTruth(), "NoTruth() (bool)"),
    ],
)
def test_unsupported_keys(key, described):
    assert error_of({key: 1}) == f"{described} is not serializable as a TOML key"


def test_first_bad_key_in_group_order():
    assert error_of({1: "x", "a": {2: "y"}}) == "1 (int) is not serializable as a TOML key"
    assert error_of({"a": {2: "y"}, 1: "x"}) == "1 (int) is not serializable as a TOML key"
    assert error_of({"t": {3: 1}, "a": [{2: 1}]}) == "2 (int) is not serializable as a TOML key"
    # An inline table takes its entries in the dict's own order.
    assert error_of({"a": [1, {"t": {3: 1}, 2: 1}]}) == "3 (int) is not serializable as a TOML key"


class CollidingStr(str):
    def __hash__(self):
        return 0

    def __eq__(self, other):
        return self is other


@pytest.mark.parametrize(
    "obj, none_value, key",
    [
        ({True: 1, "true": 2}, None, "true"),
        ({"false": {"a": 1}, False: 2}, None, "false"),
        ({None: 1, "n": 2}, "n", "n"),
        ({FakeNumpyBool(True): 1, "true": [1]}, None, "true"),
        ({CollidingStr("k"): 1, "k": 2}, None, "k"),
        ({"a": [1, {True: 1, "true": 2}]}, None, "true"),
        ({"a": [[{None: 1, "n": {}}]]}, "n", "n"),
        # The first key is a str whose line is written before the odd one is met.
        ({"true": 2, True: 1}, None, "true"),
        ({"n": 1, "x": [1], None: 2}, "n", "n"),
        ({"k": 2, CollidingStr("k"): 1}, None, "k"),
        ({"é": 1, "b": {"c": 1}, CollidingStr("é"): 2}, None, "é"),
        ({"a": [{"true": 1, "b": 2, True: 3}]}, None, "true"),
        # The odd key holds an array or a table, which waits for the lines.
        ({"n": 1, None: [1]}, "n", "n"),
        ({"true": 1, True: {"a": 1}}, None, "true"),
        ({"a": {}, "true": 1, True: [{"b": 1}], "c": 2}, None, "true"),
    ],
)
def test_two_keys_with_one_text(obj, none_value, key):
    assert error_of(obj, none_value=none_value) == f"duplicate key: `{key}`"


def test_distinct_key_texts_are_fine():
    assert serialize({None: 1, "x": 2, True: 3}, none_value="n") == "n = 1\nx = 2\ntrue = 3\n"


# MARK: - Date and time


class RaisingZone(tzinfo):
    def utcoffset(self, dt):
        raise ZeroDivisionError("no offset")


DATETIMES = [
    (datetime(2020, 1, 2, 3, 4, 5, tzinfo=timezone.utc), "2020-01-02T03:04:05Z"),
    (datetime(2020, 1, 2, 3, 4, 5, tzinfo=timezone(timedelta(hours=5, minutes=30))),
     "2020-01-02T03:04:05+05:30"),
    (datetime(2020, 1, 2, 3, 4, 5, tzinfo=timezone(timedelta(hours=-8))),
     "2020-01-02T03:04:05-08:00"),
    (datetime(2020, 1, 2, 3, 4, 5, tzinfo=timezone(timedelta(minutes=-30))),
     "2020-01-02T03:04:05-00:30"),
    (datetime(2020, 1, 2, 3, 4, 5), "2020-01-02T03:04:05"),
    (datetime(2020, 1, 2, 3, 4, 5, 500000), "2020-01-02T03:04:05.5"),
    (datetime(2020, 1, 2, 3, 4, 5, 1), "2020-01-02T03:04:05.000001"),
    (datetime(1, 1, 1), "0001-01-01T00:00:00"),
    (datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=timezone(timedelta(hours=23, minutes=59))),
     "9999-12-31T23:59:59.999999+23:59"),
    (datetime(10, 10, 10, 10, 10, 10, 10, tzinfo=timezone(-timedelta(hours=23, minutes=59))),
     "0010-10-10T10:10:10.00001-23:59"),
    (datetime(2020, 1, 2, 3, 4, 5, 123450), "2020-01-02T03:04:05.12345"),
    (date(2020, 1, 2), "2020-01-02"),
    (date(987, 6, 5), "0987-06-05"),
    (time(1, 2, 3), "01:02:03"),
    (time(23, 59, 59, 120000), "23:59:59.12"),
    (time(0, 0), "00:00:00"),
    (time(9, 8, 7, 654321), "09:08:07.654321"),
]


@pytest.mark.parametrize("value, text", DATETIMES, ids=[d[1] for d in DATETIMES])
def test_date_and_time_values(value, text):
    assert serialize({"d": value}) == f"d = {text}\n"
    assert serialize([value]) == f"[{text}]"
    assert tomllib.loads(serialize({"d": value}))["d"] == value


class Delta(timedelta):
    pass


class FixedZone(tzinfo):
    """A zone that is not datetime.timezone, answering with any offset object."""

    def __init__(self, offset):
        self.offset = offset

    def utcoffset(self, dt):
        return self.offset


@pytest.mark.parametrize(
    "zone, text",
    [
        (FixedZone(timedelta(hours=-3, minutes=-15)), "2020-01-02T00:00:00-03:15"),
        (FixedZone(Delta(hours=2)), "2020-01-02T00:00:00+02:00"),
        (FixedZone(Delta(0)), "2020-01-02T00:00:00Z"),
        (FixedZone(None), "2020-01-02T00:00:00"),
    ],
)
def test_offsets_from_any_time_zone(zone, text):
    assert serialize({"d": datetime(2020, 1, 2, tzinfo=zone)}) == f"d = {text}\n"


def test_time_zones_outside_the_common_case():
    assert serialize({"t": time(1, 2, 3, tzinfo=FixedZone(None))}) == "t = 01:02:03\n"
    assert error_of({"d": datetime(2020, 1, 2, tzinfo=FixedZone(timedelta(days=1)))}).startswith(
        "ValueError: ")
    assert error_of({"d": datetime(2020, 1, 2, tzinfo=FixedZone(5))}).startswith("TypeError: ")


def text_through_str(value):
    """The date-time text as str(), the Z rule and the date-time grammar's print form make it."""
    text = str(value)
    if type(value) is datetime:
        text = text.replace("+00:00", "Z", 1)
    text = text.replace(" ", "T")
    match = re.fullmatch(r"([^.]*)(?:\.(\d+))?(.*)", text)
    head, fraction, tail = match.groups()
    fraction = (fraction or "").rstrip("0")
    return head + ("." + fraction if fraction else "") + tail


@settings(max_examples=500, deadline=None)
@given(st.one_of(st.dates(), st.times(), st.datetimes(),
                 st.datetimes(timezones=st.one_of(st.just(timezone.utc), st.builds(
                     timezone, st.integers(-(24 * 60 - 1), 24 * 60 - 1).map(
                         lambda m: timedelta(minutes=m)))))))
def test_date_time_text_matches_its_str(value):
    assert serialize(value) == text_through_str(value)


def test_minus_zero_hours_offset_reads_back():
    value = datetime(2020, 1, 2, 3, 4, 5, tzinfo=timezone(timedelta(minutes=-30)))
    back = tomllib.loads(serialize({"d": value}))["d"]
    assert back.utcoffset() == timedelta(minutes=-30)


@pytest.mark.parametrize(
    "value, message",
    [
        (time(1, 2, 3, tzinfo=timezone.utc),
         "unable to convert time string to TOML time object " + DETAIL),
        (datetime(2020, 1, 2, tzinfo=timezone(timedelta(seconds=90))),
         "unable to convert datetime string to TOML datetime object " + DETAIL),
        (datetime(2020, 1, 2, tzinfo=timezone(timedelta(microseconds=-1))),
         "unable to convert datetime string to TOML datetime object " + DETAIL),
    ],
)
def test_date_and_time_texts_the_grammar_refuses(value, message):
    assert error_of({"d": value}) == message


class CountingZone(tzinfo):
    """Gives each offset of `offsets` in turn, then the last one again."""

    def __init__(self, *offsets):
        self.offsets = list(offsets)
        self.calls = 0

    def utcoffset(self, dt):
        self.calls += 1
        return self.offsets.pop(0) if len(self.offsets) > 1 else self.offsets[0]


@pytest.mark.parametrize(
    "offsets, expected",
    [
        ((timedelta(hours=1),), "d = 2020-01-02T00:00:00+01:00\n"),
        # Its str() shows "+00:00:30", refused; a second question would have got +01:00.
        ((timedelta(seconds=30), timedelta(hours=1)),
         "unable to convert datetime string to TOML datetime object " + DETAIL),
    ],
)
def test_time_zone_is_asked_once(offsets, expected):
    zone = CountingZone(*offsets)
    value = {"d": datetime(2020, 1, 2, tzinfo=zone)}
    try:
        assert serialize(value) == expected
    except TomlSerializationError as e:
        assert str(e) == expected
    assert zone.calls == 1


def test_zones_met_in_turn():
    # The same zone objects again and again, and equal zones that are other objects.
    east, west = timezone(timedelta(hours=2)), timezone(timedelta(hours=-3, minutes=-30))
    zones = [east, west, east, east, timezone.utc, timezone(timedelta(hours=2)), west]
    texts = ["+02:00", "-03:30", "+02:00", "+02:00", "Z", "+02:00", "-03:30"]
    values = [datetime(2020, 1, 2, tzinfo=z) for z in zones]
    held = sys.getrefcount(east), sys.getrefcount(west)
    assert serialize(values) == "[" + ", ".join(f"2020-01-02T00:00:00{t}" for t in texts) + "]"
    assert (sys.getrefcount(east), sys.getrefcount(west)) == held  # nothing kept past the call


def test_zone_of_its_own_is_asked_for_every_value():
    zone = CountingZone(timedelta(hours=1), timedelta(minutes=-30), None, timedelta(0))
    values = [datetime(2020, 1, 2, tzinfo=zone) for _ in range(4)]
    assert serialize(values) == (
        "[2020-01-02T00:00:00+01:00, 2020-01-02T00:00:00-00:30, 2020-01-02T00:00:00, "
        "2020-01-02T00:00:00Z]")
    assert zone.calls == 4


def test_offsets_read_from_a_document_write_back():
    offsets = ["Z", "+00:00", "-00:00", "-00:30", "+00:01", "+23:59", "-23:59", "+05:45"]
    text = "d = [" + ", ".join(f"1979-05-27T07:32:00.5{o}" for o in offsets) + "]\n"
    expected = text.replace("+00:00", "Z").replace("-00:00", "Z")
    assert serialize(karvo.loads(text)) == expected


@pytest.mark.parametrize(
    "hours, minutes, text",
    [
        (0, 0, "2020-01-02T00:00:00Z"),
        (0, 255, "2020-01-02T00:00:00+04:15"),
        (-23, 59, "2020-01-02T00:00:00-23:59"),
        # Out of range for datetime: its str() raises (the text varies between versions).
        (24, 0, "ValueError: offset must be a timedelta strictly between"),
        (-128, 255, "ValueError: offset must be a timedelta strictly between"),
    ],
)
def test_tzinfo_offsets(hours, minutes, text):
    value = {"d": datetime(2020, 1, 2, tzinfo=karvo.TzInfo(hours, minutes))}
    if text.startswith("ValueError"):
        assert error_of(value).startswith(text)
    else:
        assert serialize(value) == f"d = {text}\n"


def test_tzinfo_with_its_method_replaced_is_asked(monkeypatch):
    value = [datetime(2020, 1, 2, tzinfo=karvo.TzInfo(5, 0))] * 2
    # Written first with the class's own method, which the writer then knows to answer from
    # the fields; a replacement made afterwards is still asked.
    for _ in range(3):
        assert serialize(value) == "[2020-01-02T00:00:00+05:00, 2020-01-02T00:00:00+05:00]"
    monkeypatch.setattr(karvo.TzInfo, "utcoffset", lambda self, dt: timedelta(hours=-1))
    assert serialize(value) == "[2020-01-02T00:00:00-01:00, 2020-01-02T00:00:00-01:00]"
    assert serialize({"d": value[0]}) == "d = 2020-01-02T00:00:00-01:00\n"


def test_time_zone_that_raises():
    value = datetime(2020, 1, 2, tzinfo=RaisingZone())
    assert error_of({"d": value}) == "ZeroDivisionError: no offset"


# MARK: - Objects that change while they are written


class ClearingZone(tzinfo):
    def __init__(self, victim):
        self.victim = victim

    def utcoffset(self, dt):
        self.victim.clear()
        return timedelta(0)


def test_list_shrinking_during_the_walk():
    items = []
    items.extend([datetime(2020, 1, 2, tzinfo=ClearingZone(items)), 1, 2])
    assert serialize({"k": items}) == "k = [2020-01-02T00:00:00Z]\n"


class ReplacingZone(tzinfo):
    def __init__(self, victim):
        self.victim = victim

    def utcoffset(self, dt):
        self.victim[1] = 5
        return timedelta(0)


def test_value_put_into_an_array_of_tables_during_the_walk():
    # The dicts were all written as sections when the value turned up: there is no TOML for it.
    items = []
    items.extend([{"d": datetime(2020, 1, 2, tzinfo=ReplacingZone(items))}, {"x": 1}])
    assert error_of({"k": items}) == "cannot mix tables and values in one array"


def test_dict_cleared_during_the_walk():
    table = {}
    table.update(d=datetime(2020, 1, 2, tzinfo=ClearingZone(table)), e=1, f={"g": 2})
    assert serialize(table) == "d = 2020-01-02T00:00:00Z\ne = 1\n\n[f]\ng = 2\n"


def test_dict_cleared_during_the_walk_after_lines_and_tables():
    # Lines before the zone's value, and a table and an array after it: all are written as the
    # dict held them when it was entered.
    table = {}
    table.update(e=1, s={"h": 3}, d=datetime(2020, 1, 2, tzinfo=ClearingZone(table)), g=2, i=[1])
    assert serialize(table) == "e = 1\nd = 2020-01-02T00:00:00Z\ng = 2\ni = [1]\n\n[s]\nh = 3\n"
    table = {}
    table.update(e=1, a=[{"x": 1, "d": datetime(2020, 1, 2, tzinfo=ClearingZone(table)), "y": 2}],
                 z=3)
    assert serialize(table) == "e = 1\nz = 3\n\n[[a]]\nx = 1\nd = 2020-01-02T00:00:00Z\ny = 2\n"


def test_dict_cleared_while_its_last_entry_is_written():
    # The dict holds the only reference to the array or table being written: clearing it must
    # not free that while it is walked, in a section, an inline table or a table of tables.
    def victim(**entries):
        table = {}
        table.update({k: v(table) for k, v in entries.items()})
        return table

    def when(table):
        return datetime(2020, 1, 2, tzinfo=ClearingZone(table))

    obj = victim(a=lambda t: 1, t=lambda t: [when(t), 2, {"x": 3}])
    assert serialize(obj) == "a = 1\nt = [2020-01-02T00:00:00Z, 2, {x = 3}]\n"
    obj = {"a": [1, victim(t=lambda t: [when(t), {"y": [1]}])]}
    assert serialize(obj) == "a = [1, {t = [2020-01-02T00:00:00Z, {y = [1]}]}]\n"
    obj = {"s": victim(t=lambda t: {"d": when(t), "e": [{"f": 2}]})}
    assert serialize(obj) == "[s.t]\nd = 2020-01-02T00:00:00Z\n\n[[s.t.e]]\nf = 2\n"
    assert serialize_pretty({"s": victim(t=lambda t: [{"d": when(t)}, {"g": 1}])}) == (
        "[[s.t]]\nd = 2020-01-02T00:00:00Z\n\n[[s.t]]\ng = 1\n")


def test_tzinfo_whose_replaced_method_clears_the_dict(monkeypatch):
    table = {}
    table.update(a=1, d=datetime(2020, 1, 2, tzinfo=karvo.TzInfo(5, 0)), b=2)

    def clearing(self, dt):
        table.clear()
        return timedelta(hours=-1)

    monkeypatch.setattr(karvo.TzInfo, "utcoffset", clearing)
    assert serialize(table) == "a = 1\nd = 2020-01-02T00:00:00-01:00\nb = 2\n"


# MARK: - Deep and self-containing structures

RECURSION = "RecursionError: maximum recursion depth exceeded while serializing to TOML"


def nested(depth, wrap):
    obj = {}
    for _ in range(depth):
        obj = wrap(obj)
    return obj


@pytest.mark.parametrize(
    "wrap",
    [lambda o: [o], lambda o: (o,), lambda o: {"a": o}, lambda o: {"a": [o]},
     lambda o: [1, {"a": o}]],
    ids=["list", "tuple", "dict", "dict-of-list", "inline-table"],
)
@BOTH
def test_very_deep_nesting_fails_cleanly(wrap, dump):
    assert error_of(nested(100_000, wrap), dump=dump) == RECURSION
    # The depth count is restored: a shallow document still works afterwards.
    assert dump({"a": {"b": 1}}) == "[a]\nb = 1\n"


def test_self_containing_structures():
    items = [1]
    items.append(items)
    table = {"x": 1}
    table["self"] = table
    inline = {"x": 1}
    inline["l"] = [1, inline]
    assert error_of(items) == RECURSION
    assert error_of({"k": items}) == RECURSION
    assert error_of(table) == RECURSION
    assert error_of(inline) == RECURSION


def test_self_containing_structures_deep_down():
    # The containers on the path beyond the first few levels are kept in a set of their own.
    top = [1]
    inner = top
    for _ in range(40):
        inner.append([2])
        inner = inner[-1]
    inner.append(top)
    assert error_of({"k": top}) == RECURSION
    inner[-1] = inner
    assert error_of(top) == RECURSION
    inner[-1] = 3
    assert serialize(top).count("[") == 41


def native_levels_left():
    """How many levels of the interpreter's count of native recursion are left here: the deepest
    list that json's C encoder, which takes one level of that count per list, can write."""
    lo, hi = 0, 200_000
    while lo < hi:
        mid = (lo + hi + 1) // 2
        try:
            json.dumps(nested(mid, lambda o: [o]))
            lo = mid
        except RecursionError:
            hi = mid - 1
    return lo


class Unwritable:
    pass


@pytest.mark.parametrize("wrap, per_level",
                         [(lambda o: [o], 1), (lambda o: {"a": o}, 1), (lambda o: [1, {"a": o}], 2)],
                         ids=["lists", "tables", "inline-tables"])
def test_each_level_takes_one_of_the_interpreters_recursion_levels(wrap, per_level):
    # Python code that a hook runs deep down has the levels above it spent, one per container
    # below the first few (which the writer may enter in other ways), and every write gives back
    # what it took, failed ones included. The count is kept in the thread state directly on
    # some versions: this holds it to what the interpreter's own calls would keep.
    before = native_levels_left()
    left = []

    def hook(obj):
        left.append(native_levels_left())
        return 0

    # The first rounds warm the hook's code up: until the interpreter has specialised it, a
    # call in it may take a level more or less.
    for _ in range(3):
        left.clear()
        for depth in (11, 21, 51):
            value = Unwritable()
            for _ in range(depth):
                value = wrap(value)
            karvo.dumps({"k": value}, default=hook)
    assert [left[0] - n for n in left] == [0, 10 * per_level, 40 * per_level]
    assert error_of(nested(100_000, wrap)) == RECURSION
    assert native_levels_left() == before


def graph_of_lists(rng):
    """Lists holding ints and each other: a long chain with a few shared lists and at times a
    link back up, which makes it hold itself."""
    nodes = [[i] for i in range(rng.randint(2, 60))]
    for i, node in enumerate(nodes[:-1]):
        if rng.random() < 0.9:
            node.append(nodes[i + 1])
        if rng.random() < 0.1:
            node.append(nodes[rng.randint(i + 1, len(nodes) - 1)])
        if rng.random() < 0.02:
            node.append(nodes[rng.randint(0, i)])
    return nodes[0]


def holds_itself(value, path=()):
    """Whether a list is met again inside itself anywhere below `value`."""
    if not isinstance(value, list):
        return False
    if any(value is p for p in path):
        return True
    return any(holds_itself(v, path + (value,)) for v in value)


def test_only_true_self_containment_is_refused():
    # Shared lists are written once per place they are met; only a list inside itself is
    # refused, at any depth, and the set of lists on the path is left empty each time.
    rng = random.Random(7)
    for _ in range(1000):
        value = graph_of_lists(rng)
        if holds_itself(value):
            assert error_of(value) == RECURSION
        else:
            assert tomllib.loads("v = " + serialize(value))["v"] == value


# Under a raised recursion limit the interpreter's guard no longer bounds the native depth on
# 3.9 to 3.11 (later versions count native calls apart, against a fixed limit).
RAISED_LIMIT = """
import sys
from karvo import TomlSerializationError, serialize
sys.setrecursionlimit(1_000_000)
for wraps in sys.argv[1:]:
    value = {}
    for _ in range(int(wraps)):
        value = WRAP
    try:
        serialize(value)
        print("written")
    except TomlSerializationError as e:
        print(e)
"""


def larger_stack():
    # The depth limit is what is tested here, not the stack: the frames of a level differ from
    # one compiler and profile to another (and instrumented code takes several times the
    # stack), and a stack nearly spent ends the walk first, with a RecursionError.
    _, hard = resource.getrlimit(resource.RLIMIT_STACK)
    want = 64 << 20
    if hard != resource.RLIM_INFINITY:
        want = min(want, hard)
    resource.setrlimit(resource.RLIMIT_STACK, (want, hard))


@pytest.mark.parametrize("wrap, levels", [("[value]", 1), ("{'a': value}", 1),
                                          ("{'a': [1, {'b': value}]}", 3)],
                         ids=["lists", "tables", "inline-tables"])
def test_nesting_under_a_raised_recursion_limit_is_refused(wrap, levels):
    # The innermost empty dict is a level of its own.
    deepest = (12_000 - 1) // levels
    wraps = [deepest, deepest + 1, 30_000]
    done = subprocess.run([sys.executable, "-c", RAISED_LIMIT.replace("WRAP", wrap),
                           *map(str, wraps)], capture_output=True, text=True, timeout=120,
                          preexec_fn=larger_stack)
    assert done.returncode == 0, done.stderr[-2000:]
    outcomes = done.stdout.splitlines()
    too_deep = "nesting is deeper than the limit of 12000 levels"
    if sys.version_info >= (3, 12):
        assert outcomes == [RECURSION] * 3
    else:
        assert outcomes == ["written", too_deep, too_deep]


SMALL_STACK = """
import sys, threading
from karvo import TomlSerializationError, serialize
sys.setrecursionlimit(100_000)
threading.stack_size(512 << 10)
outcomes = []
def run():
    for wraps in (0, 20, 100, 5_000):
        value = {"k": 1}
        for _ in range(wraps):
            value = {"a": value}
        try:
            serialize(value)
            outcomes.append("written")
        except TomlSerializationError as e:
            outcomes.append(str(e))
thread = threading.Thread(target=run)
thread.start()
thread.join()
print("\\n".join(outcomes))
"""


def test_a_thread_with_a_small_stack_writes_and_ends_deep_nesting():
    # 512 KiB is less than the stack an ordinary thread keeps in reserve for the rest of the
    # process: the bound takes a share of such a stack, not a fixed size, and nesting that would
    # overflow it ends with the interpreter's error.
    done = subprocess.run([sys.executable, "-c", SMALL_STACK], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    outcomes = done.stdout.splitlines()
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        outcomes[2] = "written"  # instrumented frames may spend the stack sooner
    assert outcomes == ["written", "written", "written", RECURSION]


def test_moderate_nesting_is_written():
    text = serialize(nested(200, lambda o: {"a": o}))
    assert text == "[" + ".".join(["a"] * 200) + "]\n"


# MARK: - Interrupts

# A write long enough that Ctrl-C surely comes in the middle. Its last value has a time zone whose
# utcoffset is a builtin that notes the call: reached only if the walk went on to the end.
INTERRUPTED_WRITE = """
import signal
import sys
from datetime import datetime, tzinfo
from karvo import serialize

# Ctrl-C raises KeyboardInterrupt even where the test runs in a background job, which starts
# its children with SIGINT ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)

class Start(tzinfo):
    # The first value written: says that the write is under way, so the signal comes while it
    # runs however fast the machine writes.
    def utcoffset(self, dt):
        print("started", flush=True)
        return None

class Mark(tzinfo):
    pass

reached = []
Mark.utcoffset = reached.append
start = datetime(2020, 1, 2, tzinfo=Start())
end = datetime(2020, 1, 2, tzinfo=Mark())
inner = [1] * 1000
value = {
    "values": lambda: {"s": start, "k": [inner] * 200_000 + [end]},
    "bytes": lambda: [start] + [b"\\x01" * 1_000_000] * 400 + [end],
    "tables": lambda: {"s": start, "t": [{"a": inner[:3], "b": "x"}] * 10_000_000,
                       "u": {"end": end}},
    "strings": lambda: [start] + ["x" * 1_000_000] * 3000 + [end],
}[sys.argv[1]]()
before = sys.getrefcount(inner)
try:
    serialize(value)
    print("returned")
except KeyboardInterrupt:
    print("interrupted", "after the end" if reached else "on the way")
print(sys.getrefcount(inner) - before, serialize({"a": [1]}) == "a = [1]\\n")
"""


@pytest.mark.parametrize("shape", ["values", "bytes", "tables", "strings"])
def test_ctrl_c_ends_a_long_write(shape):
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_WRITE, shape],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "started\n"
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, err[-2000:]
    # No reference kept and the next call fine.
    assert out.splitlines() == ["interrupted on the way", "0 True"]


def test_ctrl_c_inside_python_code_the_walk_runs_stays_an_interrupt():
    class Interrupting(tzinfo):
        def utcoffset(self, dt):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        serialize({"d": datetime(2020, 1, 2, tzinfo=Interrupting())})
    assert serialize({"a": 1}) == "a = 1\n"


class AlarmRaising:
    """A handler for SIGALRM that raises, or calls `action`, and a timer that sends it soon."""

    def __init__(self, action=None):
        self.action = action

    def handler(self, signum, frame):
        if self.action is None:
            raise LookupError("from the handler")
        self.action()

    def __enter__(self):
        self.old = signal.signal(signal.SIGALRM, self.handler)
        signal.setitimer(signal.ITIMER_REAL, 0.01)
        return self

    def __exit__(self, *exc):
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, self.old)


ALARM = pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="no interval timers here")


@ALARM
def test_exception_of_a_signal_handler_reaches_the_caller_unchanged():
    # A write of a second or so: the alarm comes early in it, long before the last value.
    class Mark(tzinfo):
        pass

    reached = []
    Mark.utcoffset = reached.append  # a builtin: asking it for the offset runs no Python code
    value = {"k": [[1] * 1000] * 50_000 + [datetime(2020, 1, 2, tzinfo=Mark())]}
    with AlarmRaising():
        with pytest.raises(LookupError, match="from the handler"):
            serialize(value)
    assert reached == []
    assert serialize({"a": 1}) == "a = 1\n"


@ALARM
def test_signal_handler_that_shrinks_a_bytearray_being_written():
    data = bytearray(range(256)) * 40_000
    original = bytes(data)

    def shrink():
        del data[1000:]

    with AlarmRaising(shrink):
        text = serialize({"v": data})
    # What was written before the handler ran, and nothing past the new end.
    assert text.startswith("v = [") and text.endswith("]\n")
    written = bytes(map(int, text[5:-2].split(", ")))
    assert 0 < len(written) < len(original)
    assert written == original[:len(written)]


# MARK: - References


def test_failed_calls_leave_reference_counts_flat():
    payload = [1, 2]
    key = "k" * 40
    failing = [
        {key: payload, "b": {1: 2}},
        {key: payload, "x": BadRepr()},
        {key: [payload, {"a": payload, "b": {1: 2}}]},
        {key: [{"a": payload}], "z": [{"b": {1: 2}}]},
    ]
    before = sys.getrefcount(payload), sys.getrefcount(key)
    for _ in range(50):
        for obj in failing:
            with pytest.raises(TomlSerializationError):
                serialize(obj)
    assert (sys.getrefcount(payload), sys.getrefcount(key)) == before


# MARK: - Round trips


offsets = st.integers(min_value=-(24 * 60 - 1), max_value=24 * 60 - 1).map(
    lambda m: timezone(timedelta(minutes=m)))
scalars = st.one_of(
    st.text(),
    st.integers(min_value=-(2**63), max_value=2**63 - 1),
    st.floats(allow_nan=False),
    st.booleans(),
    st.dates(),
    st.times(),
    st.datetimes(),
    st.datetimes(timezones=offsets),
)
keys = st.text(max_size=8)
value_arrays = st.recursive(st.lists(scalars, max_size=4),
                            lambda inner: st.lists(inner, max_size=3), max_leaves=8)


def tables(children):
    return st.dictionaries(keys, children, max_size=4)


# Lists of tables alone (arrays of tables), tables among values, and lists of tables inside
# lists (both inline tables).
documents = st.recursive(
    tables(st.one_of(scalars, value_arrays)),
    lambda inner: tables(st.one_of(
        scalars, value_arrays, inner,
        st.lists(inner, min_size=1, max_size=3),
        st.lists(st.one_of(inner, scalars, value_arrays), min_size=2, max_size=4),
        st.lists(st.lists(inner, max_size=2), min_size=1, max_size=2),
    )),
    max_leaves=20,
)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(documents)
def test_round_trip_through_a_reference_reader(doc):
    assert tomllib.loads(serialize(doc)) == doc
    assert tomllib.loads(serialize_pretty(doc)) == doc
    # The values as a top-level array, which is written bare: a reader takes it as a value.
    items = list(doc.values())
    assert tomllib.loads("v = " + serialize(items))["v"] == items
    assert tomllib.loads("v = " + serialize_pretty(items))["v"] == items


NESTED_DOCUMENT = (Path(__file__).resolve().parents[1].parent / "shared" / "bench-data"
                   / "gen-nested-small.toml")


@pytest.mark.skipif(not NESTED_DOCUMENT.is_file(), reason="no shared benchmark documents")
@BOTH
def test_round_trip_of_a_document_full_of_inline_tables(dump):
    doc = tomllib.loads(NESTED_DOCUMENT.read_text(encoding="utf-8"))
    assert tomllib.loads(dump(doc)) == doc
