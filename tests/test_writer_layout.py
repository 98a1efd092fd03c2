"""The text that serialize and serialize_pretty lay out: sections, headers, inline tables, keys,
strings, numbers and arrays."""

import math
import struct
import sys
from datetime import date

import pytest

from karvo import TomlSerializationError, serialize, serialize_pretty

if sys.version_info >= (3, 11):
    import tomllib
else:
    import tomli as tomllib


def lines(*rows):
    return "".join(row + "\n" for row in rows)


def nest(keys, inner):
    for key in reversed(keys):
        inner = {key: inner}
    return inner


DEEP_KEYS = [f"k{i}" for i in range(20)]

# (object, compact text, pretty text); None for the pretty text means "the same as compact".
DOCUMENTS = [
    pytest.param({}, "", None, id="empty"),
    pytest.param({"a": None}, "", None, id="all-dropped"),
    pytest.param({"a": 1, "b": "x"}, lines("a = 1", 'b = "x"'), lines("a = 1", "b = 'x'"),
                 id="two-lines"),
    pytest.param(
        {"title": "T", "owner": {"name": "N"}, "nums": [1, 2, 3]},
        lines('title = "T"', "nums = [1, 2, 3]", "", "[owner]", 'name = "N"'),
        lines("title = 'T'", "nums = [", "    1,", "    2,", "    3,", "]", "", "[owner]",
              "name = 'N'"),
        id="sections",
    ),
    pytest.param({"x": 1, "a": {"b": {"c": 1}}}, lines("x = 1", "[a.b]", "c = 1"), None,
                 id="no-blank-before-first-header-of-silent-table"),
    pytest.param({"a": {"x": 1, "b": {"c": 2}}}, lines("[a]", "x = 1", "", "[a.b]", "c = 2"),
                 None, id="sub-table-after-values"),
    pytest.param({"a": {"b": {"c": 1}, "d": {"e": 2}}},
                 lines("[a.b]", "c = 1", "", "[a.d]", "e = 2"), None, id="sibling-sub-tables"),
    pytest.param(
        {"x": 1, "fruit": [{"name": "apple", "physical": {"color": "red"},
                            "variety": [{"name": "red delicious"}]}, {"name": "banana"}]},
        lines("x = 1", "", "[[fruit]]", 'name = "apple"', "", "[[fruit.variety]]",
              'name = "red delicious"', "", "[fruit.physical]", 'color = "red"', "",
              "[[fruit]]", 'name = "banana"'),
        lines("x = 1", "", "[[fruit]]", "name = 'apple'", "", "[[fruit.variety]]",
              "name = 'red delicious'", "", "[fruit.physical]", "color = 'red'", "",
              "[[fruit]]", "name = 'banana'"),
        id="array-of-tables",
    ),
    pytest.param({"a": [{"b": {"y": 2}}, {"b": {"y": 3}}]},
                 lines("[[a]]", "[a.b]", "y = 2", "", "[[a]]", "[a.b]", "y = 3"), None,
                 id="element-header-before-its-sub-table"),
    pytest.param({"a": [{"b": [{"c": 1}]}]}, lines("[[a]]", "[[a.b]]", "c = 1"), None,
                 id="nested-arrays-of-tables"),
    pytest.param({"a": [{"b": {"c": {"y": 1}}}]}, lines("[[a]]", "[a.b.c]", "y = 1"), None,
                 id="element-header-before-deep-sub-table"),
    pytest.param({"x": 1, "a": {}}, lines("x = 1", "", "[a]"), None, id="empty-table"),
    pytest.param({"a": [{}, {}]}, lines("[[a]]", "", "[[a]]"), None, id="empty-elements"),
    # Each section's header again, whatever the sections before held or owed above them.
    pytest.param({"a": [{"b": [{"c": 1}, {}, {"c": 2}]}, {"b": [{}, {"d": {"e": 3}}]}]},
                 lines("[[a]]", "[[a.b]]", "c = 1", "", "[[a.b]]", "", "[[a.b]]", "c = 2", "",
                       "[[a]]", "[[a.b]]", "", "[[a.b]]", "[a.b.d]", "e = 3"), None,
                 id="later-sections-of-nested-arrays"),
    # Sibling headers below one table, its path bare or not, under sections and arrays.
    pytest.param({"a": {"b": {"c": {"x": 1}, "d e": {"y": 2}, "f": {"z": 3}, "g": [{"w": 4}]}}},
                 lines("[[a.b.g]]", "w = 4", "", "[a.b.c]", "x = 1", "", '[a.b."d e"]', "y = 2", "",
                       "[a.b.f]", "z = 3"), None, id="sibling-headers-deep"),
    pytest.param({"s": [{"t": {"u": 1}, "v": {"w": {"x": 2}, "y": {"z": 3}}}, {"t": {"u": 4}}],
                  "q r": {"a": {"b": 5}, "c": {"d": 6}}},
                 lines("[[s]]", "[s.t]", "u = 1", "[s.v.w]", "x = 2", "", "[s.v.y]", "z = 3", "",
                       "[[s]]", "[s.t]", "u = 4", '["q r".a]', "b = 5", "", '["q r".c]', "d = 6"),
                 None, id="sibling-headers-in-sections"),
    pytest.param({"x": {"q r": [{"s": 1}, {"s": 2}]}},
                 lines('[[x."q r"]]', "s = 1", "", '[[x."q r"]]', "s = 2"), None,
                 id="later-sections-quoted-path"),
    pytest.param({"a": {"b": {}}}, lines("[a.b]"), None, id="empty-nested-table"),
    pytest.param({"b": [1, 2], "a": [{"x": 1}]}, lines("b = [1, 2]", "", "[[a]]", "x = 1"),
                 lines("b = [", "    1,", "    2,", "]", "", "[[a]]", "x = 1"),
                 id="values-array-before-table-array"),
    pytest.param(
        {"k": [[1, 2], [3, 4]]},
        lines("k = [[1, 2], [3, 4]]"),
        lines("k = [", "    [", "    1,", "    2,", "],", "    [", "    3,", "    4,", "],",
              "]"),
        id="nested-arrays-flat-indent",
    ),
    pytest.param({"k": [[], [1]]}, lines("k = [[], [1]]"),
                 lines("k = [", "    [],", "    [1],", "]"), id="short-inner-arrays"),
    pytest.param({"k": [1]}, lines("k = [1]"), None, id="one-element-stays-on-one-line"),
    pytest.param({"k": []}, lines("k = []"), None, id="empty-array"),
    pytest.param({"k": [1, None]}, lines("k = [1]"), lines("k = [", "    1,", "]"),
                 id="dropped-none-still-counts-for-layout"),
    pytest.param({"k": [None]}, lines("k = []"), None, id="all-items-dropped"),
    # A dropped first item: the first item written opens the line, in either layout.
    pytest.param({"k": [None, None]}, lines("k = []"), None, id="long-array-all-dropped"),
    pytest.param({"k": [None, 1, 2]}, lines("k = [1, 2]"), lines("k = [", "    1,", "    2,", "]"),
                 id="first-item-dropped"),
    pytest.param({"k": [None, [1, 2], None]}, lines("k = [[1, 2]]"),
                 lines("k = [", "    [", "    1,", "    2,", "],", "]"), id="array-after-dropped"),
    pytest.param({"k": [None, {"a": 1}, 2]}, lines("k = [{a = 1}, 2]"),
                 lines("k = [", "    {a = 1},", "    2,", "]"), id="inline-table-after-dropped"),
    pytest.param({"t": {"i": [{"a": [None, 1, [None]]}, 3]}}, lines("[t]", "i = [{a = [1, []]}, 3]"),
                 lines("[t]", "i = [", "    {a = [1, []]},", "    3,", "]"), id="dropped-in-inline"),
    pytest.param({"k": b"ab"}, lines("k = [97, 98]"), lines("k = [", "    97,", "    98,", "]"),
                 id="bytes-array"),
    pytest.param(
        {"my key": 1, "": 2, "café": 3, "a.b": 4, "x-y_1": 5, "a\nb": 6, 'q"': 7},
        lines('"my key" = 1', '"" = 2', '"café" = 3', '"a.b" = 4', "x-y_1 = 5", '"a\\nb" = 6',
              '"q\\"" = 7'),
        None,
        id="key-forms",
    ),
    pytest.param({"t": {"my key": {"a.b": 1}}}, lines('[t."my key"]', '"a.b" = 1'), None,
                 id="quoted-keys-in-headers"),
    pytest.param({"a b": [{"c": {"d": 1}, "e": [{"f": 2}]}]},
                 lines('[["a b"]]', '[["a b".e]]', "f = 2", "", '["a b".c]', "d = 1"), None,
                 id="quoted-key-above-element-headers"),
    # Headers of many levels: every level named, whether bare or quoted and however deep.
    pytest.param(nest(DEEP_KEYS, {"x": 1}), lines(f"[{'.'.join(DEEP_KEYS)}]", "x = 1"), None,
                 id="deep-bare-header"),
    pytest.param(nest(DEEP_KEYS + ["é"], {"x": 1}),
                 lines(f"[{'.'.join(DEEP_KEYS)}.\"é\"]", "x = 1"), None,
                 id="deep-header-quoted-last"),
]


@pytest.mark.parametrize("obj, compact, pretty", DOCUMENTS)
def test_document_layout(obj, compact, pretty):
    assert serialize(obj) == compact
    assert serialize_pretty(obj) == (compact if pretty is None else pretty)


def test_many_sections_of_an_array_of_tables():
    # Enough of them for the output to move as it grows between one header and the next.
    obj = nest(DEEP_KEYS[:12], [{"n": i} for i in range(5000)])
    header = f"[[{'.'.join(DEEP_KEYS[:12])}]]"
    expected = "\n".join(f"{header}\nn = {i}\n" for i in range(5000))
    assert serialize(obj) == expected
    assert serialize_pretty(obj) == expected


@pytest.mark.parametrize("obj, compact, pretty", DOCUMENTS)
def test_document_reads_back(obj, compact, pretty):
    expected = tomllib.loads(compact)
    assert tomllib.loads(serialize_pretty(obj)) == expected


# (text, pretty line, compact line) for the value of key s.
STRINGS = [
    ("hello", "s = 'hello'", 's = "hello"'),
    ("it's", "s = '''it's'''", 's = "it\'s"'),
    ("a''b", "s = '''a''b'''", 's = "a\'\'b"'),
    ("a'''b", 's = "a\'\'\'b"', 's = "a\'\'\'b"'),
    ("'quoted'", 's = "\'quoted\'"', 's = "\'quoted\'"'),
    ("'lead", "s = ''''lead'''", 's = "\'lead"'),
    ("C:\\p", "s = 'C:\\p'", 's = "C:\\\\p"'),
    ('say "hi"\t', "s = 'say \"hi\"\t'", 's = "say \\"hi\\"\\t"'),
    ("line1\nline2", "s = '''\nline1\nline2'''", 's = "line1\\nline2"'),
    ("it's\nok", "s = '''\nit's\nok'''", 's = "it\'s\\nok"'),
    ("a\rb", 's = "a\\rb"', 's = "a\\rb"'),
    ("a\x01\nb", 's = """\na\\u0001\nb"""', 's = "a\\u0001\\nb"'),
    ("\b\f\x1b\x7f", 's = "\\b\\f\\u001B\\u007F"', 's = "\\b\\f\\u001B\\u007F"'),
    ("", "s = ''", 's = ""'),
    ("é€😀", "s = 'é€😀'", 's = "é€😀"'),
]


@pytest.mark.parametrize("text, pretty, compact", STRINGS, ids=[repr(s[0]) for s in STRINGS])
def test_string_forms(text, pretty, compact):
    assert serialize({"s": text}) == compact + "\n"
    assert serialize_pretty({"s": text}) == pretty + "\n"
    for out in (compact, pretty):
        assert tomllib.loads(out)["s"] == text


def neg_nan():
    return struct.unpack("<d", struct.pack("<Q", 0xFFF8000000000000))[0]


FLOATS = [
    (1.0, "1.0"),
    (0.1, "0.1"),
    (-1.5, "-1.5"),
    (2.5e-5, "0.000025"),
    (1e16, "10000000000000000.0"),
    (1e20, "100000000000000000000.0"),
    (1e300, "1" + "0" * 300 + ".0"),
    (5e-324, "0." + "0" * 323 + "5"),
    (1.7976931348623157e308, "17976931348623157" + "0" * 292 + ".0"),
    (1e23, "1" + "0" * 23 + ".0"),
    (-2.2250738585072014e-308, "-0." + "0" * 307 + "22250738585072014"),
    (123456.789, "123456.789"),
    (0.0, "0.0"),
    (-0.0, "-0.0"),
    (math.inf, "inf"),
    (-math.inf, "-inf"),
    (math.nan, "nan"),
    (neg_nan(), "-nan"),
]


@pytest.mark.parametrize("value, text", FLOATS, ids=[f[1][:24] for f in FLOATS])
def test_float_text(value, text):
    assert serialize({"f": value}) == f"f = {text}\n"
    back = tomllib.loads(serialize({"f": value}))["f"]
    if math.isnan(value):
        assert math.isnan(back) and math.copysign(1, back) == math.copysign(1, value)
    else:
        assert back == value and math.copysign(1, back) == math.copysign(1, value)


@pytest.mark.parametrize(
    "obj, compact, pretty",
    [
        (1, "1", "1"),
        (-9223372036854775808, "-9223372036854775808", "-9223372036854775808"),
        (1.5, "1.5", "1.5"),
        (True, "true", "true"),
        ("a", '"a"', "'a'"),
        (None, '"null"', "'null'"),
        ([1, 2], "[1, 2]", "[\n    1,\n    2,\n]"),
        ((), "[]", "[]"),
        (b"\x00\xff", "[0, 255]", "[\n    0,\n    255,\n]"),
    ],
)
def test_top_level_values_are_bare(obj, compact, pretty):
    assert serialize(obj) == compact
    assert serialize_pretty(obj) == pretty


# Dicts that cannot be table sections are inline tables: in an array that also holds values,
# in an array inside an array, in a top-level array and inside another inline table.
def nest(keys, inner):
    for key in reversed(keys):
        inner = {key: inner}
    return inner


DEEP_KEYS = [f"k{i}" for i in range(20)]

# (object, compact text, pretty text); None for the pretty text means "the same as compact".
INLINE_TABLES = [
    pytest.param({"a": [1, {"x": 1}]}, lines("a = [1, {x = 1}]"),
                 lines("a = [", "    1,", "    {x = 1},", "]"), id="table-after-value"),
    pytest.param({"a": [{"x": 1, "y": "s"}, 1]}, lines('a = [{x = 1, y = "s"}, 1]'),
                 lines("a = [", "    {x = 1, y = 's'},", "    1,", "]"), id="value-after-table"),
    pytest.param({"a": [{}, []]}, lines("a = [{}, []]"), lines("a = [", "    {},", "    [],", "]"),
                 id="empty-table-and-empty-array"),
    pytest.param({"a": [{"x": 1}, b"\x01", {"y": 2}]}, lines("a = [{x = 1}, [1], {y = 2}]"),
                 lines("a = [", "    {x = 1},", "    [1],", "    {y = 2},", "]"),
                 id="bytes-among-tables"),
    pytest.param({"a": [{"x": 1}, [{"y": 2}, {"z": 3}]]},
                 lines("a = [{x = 1}, [{y = 2}, {z = 3}]]"),
                 lines("a = [", "    {x = 1},", "    [", "    {y = 2},", "    {z = 3},", "],",
                       "]"),
                 id="array-of-tables-inside-mixed-array"),
    pytest.param({"a": [[{"x": 1}]]}, lines("a = [[{x = 1}]]"), None, id="nested"),
    pytest.param({"a": [[1], ({"x": 1}, {"y": 2})]}, lines("a = [[1], [{x = 1}, {y = 2}]]"),
                 lines("a = [", "    [1],", "    [", "    {x = 1},", "    {y = 2},", "],", "]"),
                 id="nested-after-values"),
    pytest.param({"a": [1, {"t": {"u": {"v": 1}}, "e": {}}]},
                 lines("a = [1, {t = {u = {v = 1}}, e = {}}]"),
                 lines("a = [", "    1,", "    {t = {u = {v = 1}}, e = {}},", "]"),
                 id="tables-inside-inline-table"),
    pytest.param({"a": [1, {"k": [1, 2], "m": [[1, 2], [3]], "l": [{"x": 1}, {"y": [2, 3]}]}]},
                 lines("a = [1, {k = [1, 2], m = [[1, 2], [3]], l = [{x = 1}, {y = [2, 3]}]}]"),
                 lines("a = [", "    1,", "    {k = [1, 2], m = [[1, 2], [3]], l = [{x = 1}, "
                       "{y = [2, 3]}]},", "]"),
                 id="arrays-inside-inline-table-stay-on-one-line"),
    # One-element arrays stay on one line in both layouts.
    pytest.param({"a": [[{"t": {"x": 1}, "l": [1], "v": 1}]]},
                 lines("a = [[{t = {x = 1}, l = [1], v = 1}]]"), None,
                 id="inline-entries-in-dict-order"),
    pytest.param({"a": [[{"my key": 1, "": 2, "a.b": 3, "x-y": 4}]]},
                 lines('a = [[{"my key" = 1, "" = 2, "a.b" = 3, x-y = 4}]]'), None,
                 id="key-forms"),
    pytest.param({"a": [[{"x": None, "y": 2, None: 3}]]}, lines("a = [[{y = 2}]]"), None,
                 id="none-dropped"),
    pytest.param({"a": [[{"f": 1.5, "b": True, "d": date(2020, 1, 2), "i": -3}]]},
                 lines("a = [[{f = 1.5, b = true, d = 2020-01-02, i = -3}]]"), None,
                 id="scalars"),
    pytest.param({"t": {"a": [1, {"x": 1}]}}, lines("[t]", "a = [1, {x = 1}]"),
                 lines("[t]", "a = [", "    1,", "    {x = 1},", "]"), id="owed-header-first"),
    pytest.param({"t": [{"a": [{"x": 1}, 2]}, {"b": 1}]},
                 lines("[[t]]", "a = [{x = 1}, 2]", "", "[[t]]", "b = 1"),
                 lines("[[t]]", "a = [", "    {x = 1},", "    2,", "]", "", "[[t]]", "b = 1"),
                 id="in-array-of-tables-element"),
    pytest.param({"b": [{"x": 1}, 2], "a": [{"y": 1}]},
                 lines("b = [{x = 1}, 2]", "", "[[a]]", "y = 1"),
                 lines("b = [", "    {x = 1},", "    2,", "]", "", "[[a]]", "y = 1"),
                 id="mixed-array-before-array-of-tables"),
    pytest.param([{"x": 1}], "[{x = 1}]", "[{x = 1}]", id="top-level"),
    pytest.param(({"x": 1}, {"y": [1, 2]}), "[{x = 1}, {y = [1, 2]}]",
                 "[\n    {x = 1},\n    {y = [1, 2]},\n]", id="top-level-tuple"),
    pytest.param([[{"x": 1}], 2], "[[{x = 1}], 2]", "[\n    [{x = 1}],\n    2,\n]",
                 id="top-level-nested"),
]


def read_back(text, obj):
    """What a reader makes of the text: a bare top-level array is read as the value of a key."""
    if isinstance(obj, dict):
        return tomllib.loads(text)
    return tomllib.loads("v = " + text)["v"]


def plain(value):
    """The value as a reader gives it back: tuples and bytes become lists."""
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items() if k is not None and v is not None}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value if v is not None]
    if isinstance(value, bytes):
        return list(value)
    return value


@pytest.mark.parametrize("obj, compact, pretty", INLINE_TABLES)
def test_inline_table_layout(obj, compact, pretty):
    pretty = compact if pretty is None else pretty
    assert serialize(obj) == compact
    assert serialize_pretty(obj) == pretty
    for text in (compact, pretty):
        assert read_back(text, obj) == plain(obj)


@pytest.mark.parametrize("text, pretty, compact", STRINGS, ids=[repr(s[0]) for s in STRINGS])
def test_strings_inside_inline_tables_stay_on_one_line(text, pretty, compact):
    # The pretty form, unless that would break the line: then the single-line basic form.
    form = (compact if "\n" in text else pretty).removeprefix("s = ")
    obj = {"a": [0, {"s": text}]}
    assert serialize(obj) == "a = [0, {s = " + compact.removeprefix("s = ") + "}]\n"
    assert serialize_pretty(obj) == "a = [\n    0,\n    {s = " + form + "},\n]\n"
    for dump in (serialize, serialize_pretty):
        assert tomllib.loads(dump(obj)) == {"a": [0, {"s": text}]}


def test_none_text_inside_and_among_inline_tables():
    assert serialize({"a": [None, {"x": 1}, None]}, none_value="n") == (
        'a = ["n", {x = 1}, "n"]\n')
    assert serialize({"a": [1, {"x": None, None: 2}]}, none_value="n") == (
        'a = [1, {x = "n", n = 2}]\n')


def test_none_between_tables_keeps_array_of_tables():
    assert serialize({"a": [None, {"x": 1}, None]}) == lines("[[a]]", "x = 1")


SPECIALS = ['"', "\\", "\x00", "\x1f", "\x7f", "\n", "\r", "\t", "'", "é", "'''"]


@pytest.mark.parametrize("special", SPECIALS, ids=[repr(s) for s in SPECIALS])
def test_special_characters_at_every_offset(special):
    # Covers each place a character can take within and across the scanned words.
    for at in range(20):
        text = "a" * at + special + "b" * (19 - at)
        for dump in (serialize, serialize_pretty):
            assert tomllib.loads(dump({"s": text}))["s"] == text
    assert tomllib.loads(serialize_pretty({"s": "x" * 16 + "''"}))["s"] == "x" * 16 + "''"
