"""Reading documents: value mapping, none_value, key order, repeats and limits."""

import datetime as dt
import gc
import math
import random
import string
import sys
import tracemalloc

import pytest

from karvo._karvo import TomlParsingError, deserialize


def parse_error(doc, **kwargs):
    with pytest.raises(TomlParsingError) as info:
        deserialize(doc, **kwargs)
    return info.value


@pytest.mark.parametrize(
    ("doc", "expected"),
    [
        ("", {}),
        (" \t\n# only a comment\n\n", {}),
        ("[t]", {"t": {}}),
        ("t = {}", {"t": {}}),
        ("\ufeffa = 1", {"a": 1}),
        ("a = 1\r\nb = 2\r\n", {"a": 1, "b": 2}),
        ("i = 9223372036854775807\nj = -9223372036854775808", {"i": 2**63 - 1, "j": -(2**63)}),
        ("h = 0xDEAD_beef\no = 0o17\nb = 0b101\np = +0x1F\nq = +-1", {"h": 0xDEADBEEF, "o": 15, "b": 5, "p": 31, "q": -1}),
        ("f = 1_000.5e-3\ng = -0.0\nh = 1e+2\ni = 5E2", {"f": 1.0005, "g": -0.0, "h": 100.0, "i": 500.0}),
        ("t = true\nf = false", {"t": True, "f": False}),
        ("u = 1e-400\nv = 5e-324\nw = 1.7976931348623157e308", {"u": 0.0, "v": 5e-324, "w": 1.7976931348623157e308}),
        ('s = "a\\tb\\u00e9\\U0001F600"', {"s": "a\tb\u00e9\U0001f600"}),
        ("s = '''\nline1\r\nline2'''", {"s": "line1\nline2"}),
        ('s = """\\\n    x \\\n  y"""', {"s": "x y"}),
        ("s = '''a''''", {"s": "a'"}),
        ('"" = 1\n"a.b" = 2\n\'c d\' = 3', {"": 1, "a.b": 2, "c d": 3}),
        ("a = [1, 'x', [2], {b = 3}, ]", {"a": [1, "x", [2], {"b": 3}]}),
        ("a = [\n  1, # one\n  2\n]", {"a": [1, 2]}),
        ("a . b = 1\na.c = {d.e = 2}", {"a": {"b": 1, "c": {"d": {"e": 2}}}}),
        ("[a.b]\nx = 1\n[a]\ny = 2", {"a": {"b": {"x": 1}, "y": 2}}),
        ("[[p]]\nn = 1\n[[p]]\nn = 2", {"p": [{"n": 1}, {"n": 2}]}),
        ("[[a]]\n[a.b]\ny = 2\n[[a]]\n[a.b]\ny = 3", {"a": [{"b": {"y": 2}}, {"b": {"y": 3}}]}),
        ("[x]\na = 1\n[y]\na = 1", {"x": {"a": 1}, "y": {"a": 1}}),
        ("[ a . 'b' ]\n[[ c ]]", {"a": {"b": {}}, "c": [{}]}),
    ],
)
def test_values(doc, expected):
    result = deserialize(doc)
    assert result == expected
    assert list(result) == list(expected)  # document key order


@pytest.mark.skipif(sys.version_info < (3, 11), reason="the oracle, tomllib, reads TOML 1.0 from 3.11 on")
@pytest.mark.parametrize("sign", ["", "-", "+"])
def test_decimal_numbers_of_every_length_before_every_ending(sign):
    # The digits of an integer part are taken eight at a time or one by one by their count:
    # every count to past the int64 range, leading zeros, and what may end or continue them.
    import tomllib

    endings = ["", ",", "]", " ", ".5", "e3", "E-2", "_1", "x", ":", "-", "T", "/", "@"]
    differ = []
    for n in range(1, 22):
        for digits in ("123456789012345678901"[:n], "9" * n, "0" + "7" * (n - 1), "1" + "0" * (n - 1)):
            for end in endings:
                text = f"v = [{sign}{digits}{end}]\n"
                try:
                    want = tomllib.loads(text)
                except tomllib.TOMLDecodeError:
                    want = "refused"
                else:  # TOML's integers are 64-bit; tomllib takes any
                    value = want["v"][0]
                    if type(value) is int and not -(2**63) <= value < 2**63:
                        want = "refused"
                try:
                    got = deserialize(text)
                except TomlParsingError:
                    got = "refused"
                if got != want or (got != "refused" and type(got["v"][0]) is not type(want["v"][0])):
                    differ.append(text)
    assert differ == []


def test_special_floats():
    r = deserialize("a = inf\nb = -inf\nc = +inf\nd = nan\ne = -nan\nf = +nan")
    assert r["a"] == r["c"] == math.inf and r["b"] == -math.inf
    assert all(math.isnan(r[k]) for k in "def")
    assert math.copysign(1, r["e"]) == -1 and math.copysign(1, r["d"]) == 1


# Strings are scanned several bytes at a time: put each kind of byte that needs a look at every
# offset of such a step, in basic, literal and multi-line strings.
STRING_PIECES = [('\\"', '"'), ("\\n", "\n"), ("\t", "\t"), ("é", "é"), ("🐍", "🐍"), ("'", "'")]


@pytest.mark.parametrize(("piece", "value"), STRING_PIECES)
@pytest.mark.parametrize("quote", ['"', '"""', "'", "'''"])
def test_string_bytes_at_every_offset(piece, value, quote):
    for n in range(20):
        literal = quote.startswith("'")
        if quote == "'" and piece == "'":
            continue
        body = "x" * n + piece + "y" * (19 - n)
        expected = "x" * n + (piece if literal else value) + "y" * (19 - n)
        got = deserialize(f"a = {quote}{body}{quote}\nb = {quote}{body}{quote}")
        assert got == {"a": expected, "b": expected}
        assert all(type(v) is str and v.isascii() == expected.isascii() for v in got.values())


# A str is made at the width of its widest character: each class of character, and the edges of
# each, after ASCII runs of every length up to two scanning words and a narrower character, in
# keys and values, written out and escaped. A str of the wrong width would differ from Python's
# own in size and hash, and compare unequal to it.
WIDE_CHARS = ["\x80", "é", "\xff", "\u0100", "\u07ff", "\u0800", "€", "\uffff", "\U00010000", "🐍", "\U0010ffff"]


@pytest.mark.parametrize("char", WIDE_CHARS, ids=ascii)
def test_strings_take_the_width_of_their_widest_character(char):
    for n in range(18):
        for before in ("", "\xe9", "\u20ac"):
            text = "x" * n + before + char + "y" * (n % 5)
            escaped = "x" * n + before + f"\\U{ord(char):08X}" + "y" * (n % 5)
            got = deserialize(f'"{text}" = "{text}"\nb = \'\'\'{text}\'\'\'\nc = "{escaped}"\n')
            assert got == {text: text, "b": text, "c": text}
            for s in [next(iter(got)), *got.values()]:
                # A repeat keeps the width of its str, and has no UTF-8 form kept beside it.
                assert (s, hash(s), sys.getsizeof(s * 2)) == (text, hash(text), sys.getsizeof(text * 2))


@pytest.mark.parametrize("char", ["\x01", "\x1f", "\x7f", "\r"])
def test_control_character_in_string_at_every_offset(char):
    for n in range(20):
        with pytest.raises(TomlParsingError) as e:
            deserialize('a = "' + "é" * (n % 3) + "x" * n + char + 'y"')
        assert str(e.value).endswith(f"at line 1 column {6 + 2 * (n % 3) + n}")


def test_whitespace_runs_and_comments_of_every_length():
    for n in range(20):
        pad = " \t" * (n // 2) + " " * (n % 2)
        doc = f"a{pad}={pad}1{pad}# {'c' * n}é\nb = {{{pad}x{pad}={pad}[{pad}2{pad}]{pad}}}"
        assert deserialize(doc) == {"a": 1, "b": {"x": [2]}}
        with pytest.raises(TomlParsingError) as e:
            deserialize(f"a = 1 # {'c' * n}\x01")
        assert str(e.value).endswith(f"at line 1 column {9 + n}")


def test_each_call_returns_new_objects():
    doc = "a = [1]\nb = {c = 'x'}"
    first, second = deserialize(doc), deserialize(doc)
    assert first == second and first is not second and first["a"] is not second["a"]


@pytest.mark.parametrize("unique", [10, 5000, 40000])
def test_many_distinct_keys_then_repeated_ones(unique):
    # Long runs of keys seen once, then keys met in every table, then a repeat in a large table.
    head = "".join(f"k{i} = {i}\n" for i in range(unique))
    tables = "".join(f"[t{i}]\nname = 'n{i}'\nversion = {i}\n" for i in range(5000))
    result = deserialize(head + tables)
    assert len(result) == unique + 5000 and result[f"k{unique - 1}"] == unique - 1
    assert [result[f"t{i}"] for i in (0, 4999)] == [{"name": "n0", "version": 0}, {"name": "n4999", "version": 4999}]
    # Keys met again and again come to share one str, whatever came before them.
    assert len({id(k) for t in range(4000, 5000) for k in result[f"t{t}"]}) < 100
    doc = head + f"k{unique // 2} = 0\n"
    assert parse_error(doc).args == (f"duplicate key: `k{unique // 2}` at line {unique + 1} column 1",)


def test_small_documents_share_key_strs_between_calls():
    doc = "name = 'x'\n[tool.section]\nversion = 1\n"
    first, second = deserialize(doc), deserialize(doc)
    assert [id(k) for k in first] == [id(k) for k in second]
    assert id(next(iter(first["tool"]["section"]))) == id(next(iter(second["tool"]["section"])))
    first["tool"]["section"]["version"] = 2
    assert second == {"name": "x", "tool": {"section": {"version": 1}}}
    # A failed read leaves the kept keys whole for the next.
    parse_error("name = 1\nversion = 2\nname = 3")
    gc.collect()
    assert deserialize(doc) == {"name": "x", "tool": {"section": {"version": 1}}}


def test_small_documents_of_many_keys_keep_most_key_strs():
    # Some hundreds of distinct keys, some of which meet in the kept table's slots: nearly all
    # keep their str from one call to the next, and documents read in between change no result.
    rng = random.Random(7)
    words = {"".join(rng.choice(string.ascii_lowercase) for _ in range(rng.randint(3, 9))) for _ in range(1300)}
    ours, others = sorted(words)[::2][:600], sorted(words)[1::2][:600]
    doc = "".join(f"{w} = {i}\n" for i, w in enumerate(ours))
    expected = {w: i for i, w in enumerate(ours)}
    first = deserialize(doc)
    assert deserialize("".join(f"{w} = '{w}'\n" for w in others)) == {w: w for w in others}
    first, second = deserialize(doc), deserialize(doc)
    assert first == second == expected and list(second) == ours
    kept = sum(a is b for a, b in zip(first, second))
    assert kept >= 0.8 * len(ours), f"{kept} of {len(ours)} key strs kept"


def test_keys_kept_between_calls_stay_bounded():
    # However many distinct keys small documents bring, the kept keys take a bounded room: after
    # enough of them to fill it, as many again keep (next to) nothing more.
    def read(first):
        for i in range(first, first + 20000, 200):
            deserialize("".join(f"key{j} = {j}\n" for j in range(i, i + 200)))

    tracemalloc.start()
    try:
        read(0)
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        read(20000)
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert grown < 16384, f"{grown} bytes kept by 20,000 more keys"


@pytest.mark.parametrize(
    ("doc", "none_value", "expected"),
    [
        ('a = "x"', "x", {"a": None}),
        ('a = "x"', "X", {"a": "x"}),
        ('a = "x"', None, {"a": "x"}),
        ('a = ""\nb = "x"', "", {"a": None, "b": "x"}),
        ("x = 1", "x", {"x": 1}),
        ('a = ["n", 1, {b = "n"}]', "n", {"a": [None, 1, {"b": None}]}),
        ("a = 'n'", "n", {"a": None}),
        # A date-time literal is never a string, even when its text is the none text.
        ("d = 1979-05-27", "1979-05-27", {"d": dt.date(1979, 5, 27)}),
    ],
)
def test_none_value(doc, none_value, expected):
    assert deserialize(doc, none_value) == expected
    assert deserialize(doc, none_value=none_value) == expected


def test_none_value_argument_forms():
    class Text(str):
        pass

    assert deserialize('a = "x"', Text("x")) == {"a": None}
    assert deserialize('a = "x"', None) == deserialize('a = "x"')
    with pytest.raises(TypeError, match="^argument 'toml_data': 'int' object"):
        deserialize(123, 456)
    with pytest.raises(TypeError, match="^argument 'none_value': 'int' object cannot be converted"):
        deserialize("a = 1", 5)
    with pytest.raises(UnicodeEncodeError):
        deserialize("a = '\ud800'")
    with pytest.raises(UnicodeEncodeError):
        deserialize("a = 1", "\udc00")


def test_str_subclass_text_is_read_directly():
    class Text(str):
        def __str__(self):
            return "b = 2"

    assert deserialize(Text("a = 1")) == {"a": 1}


@pytest.mark.parametrize(
    ("doc", "expected"),
    [
        ('d = { "$__toml_private_datetime" = "1979-05-27" }', {"d": dt.date(1979, 5, 27)}),
        ('d = { "$__toml_private_datetime" = "1979-05-27", x = 1 }', {"d": dt.date(1979, 5, 27)}),
        (
            'd = { x = 1, "$__toml_private_datetime" = "1979-05-27" }',
            {"d": {"x": 1, "$__toml_private_datetime": "1979-05-27"}},
        ),
        ('"$__toml_private_datetime" = "07:32:00"', dt.time(7, 32)),
        ('"$__toml_private_datetime" = "1979-05-27"\n[t]', dt.date(1979, 5, 27)),
    ],
)
def test_datetime_marker_tables(doc, expected):
    assert deserialize(doc) == expected


@pytest.mark.parametrize(
    ("doc", "text"),
    [
        ('d = { "$__toml_private_datetime" = 5 }',
         "TypeError: 'int' object cannot be converted to 'PyString' for key `d` at line 1 column 5"),
        ('d = { "$__toml_private_datetime" = "no date" }',
         "failed to parse datetime for key `d` at line 1 column 5"),
        ("a = 1\n[a]\nb = 2", "duplicate key: `a` at line 2 column 2"),
        ("a.b = 1\na = 2", "duplicate key: `a` at line 2 column 1"),
        ("a.b = 1\na.b = 2", "duplicate key: `b` for key `a` at line 2 column 3"),
        ("[t]\nx = 1\nx = 2", "duplicate key: `x` for key `t` at line 3 column 1"),
        ("[[x]]\n[x]", "redefinition of table `x` for key `x` at line 2 column 1"),
        ("[x]\n[[x]]", "redefinition of table `x` for key `x` at line 2 column 1"),
        ("[x]\n[x.y]\n[x]", "redefinition of table `x` for key `x` at line 3 column 1"),
        ("[[x.y]]\n[[x]]", "table redefined as array for key `x` at line 2 column 1"),
        ("a = 1\na.b = 2", "dotted key attempted to extend non-table type at line 1 column 5"),
        ("a.b = 1\na.b.c = 2", "dotted key attempted to extend non-table type at line 1 column 7"),
        # A syntax error anywhere wins over every building error.
        ("a = 1\na = 2\nt = 1979-13-01\nb = \n", "expected a value, found a newline at line 4 column 5"),
        # The first building error in building order wins.
        ("a = 1979-13-01\nb = 1\nb = 2", "failed to parse datetime for key `a` at line 1 column 5"),
        # A repeated entry's value is built before the repeat is noticed.
        ("a = 1\na = 1979-13-01", "failed to parse datetime for key `a` at line 2 column 5"),
        ("a = 1\n\nb = 2\nb = 3\n\n", "duplicate key: `b` at line 4 column 1"),
    ],
)
def test_building_errors(doc, text):
    assert parse_error(doc).args == (text,)


@pytest.mark.parametrize(
    ("literal", "start"),
    [("1979-02-30", "ValueError: "), ("24:00:00", "ValueError: "), ("0000-01-01", "ValueError: ")],
)
def test_dates_the_interpreter_refuses(literal, start):
    text = str(parse_error("t = " + literal))
    assert text.startswith(start) and text.endswith(" for key `t` at line 1 column 5")


def test_valid_toml_extending_a_dotted_table_with_a_header():
    doc = '[fruit]\napple.color = "red"\napple.taste.sweet = true\n[fruit.apple.texture]\nsmooth = true'
    assert deserialize(doc) == {
        "fruit": {"apple": {"color": "red", "taste": {"sweet": True}, "texture": {"smooth": True}}}
    }
    # Reopening a table that dotted keys made is still refused.
    for header in ("[fruit.apple]", "[fruit.apple.taste]", "[[fruit.apple]]"):
        with pytest.raises(TomlParsingError, match="^duplicate key"):
            deserialize('[fruit]\napple.color = "red"\napple.taste.sweet = true\n' + header)


class TestOffsets:
    def test_minus_zero_hours_keeps_its_sign(self):
        d = deserialize("a = 1979-05-27T07:32:00-00:30")["a"]
        assert d.utcoffset() == -dt.timedelta(minutes=30)
        assert d.tzinfo.tzname(None) == "UTC-00:30"
        assert d.isoformat().endswith("-00:30")

    @pytest.mark.parametrize("offset", ["+99:99", "+01:60", "-24:00", "+24:00"])
    def test_out_of_range_offsets_are_refused(self, offset):
        assert parse_error(f"a = 1979-05-27T07:32:00{offset}").args == (
            "failed to parse datetime for key `a` at line 1 column 5",
        )

    def test_widest_offsets(self):
        r = deserialize("a = 1979-05-27T07:32:00+23:59\nb = 1979-05-27T07:32:00-23:59")
        assert r["a"].utcoffset() == dt.timedelta(hours=23, minutes=59)
        assert r["b"].utcoffset() == -dt.timedelta(hours=23, minutes=59)


DEEP = 100_000
NESTINGS = {
    "arrays": "a = " + "[" * DEEP + "]" * DEEP,
    "arrays-unclosed": "a = " + "[" * DEEP,
    "inline-tables": "a = " + "{a = " * DEEP + "1" + "}" * DEEP,
    "arrays-of-inline-tables": "a = " + "[{a = " * DEEP,
    "dotted-key": ".".join(["a"] * DEEP) + " = 1",
    "dotted-key-in-inline-table": "a = {" + ".".join(["a"] * DEEP) + " = 1}",
    "table-header": "[" + ".".join(["a"] * DEEP) + "]",
    "array-of-tables-header": "[[" + ".".join(["a"] * DEEP) + "]]",
}


@pytest.mark.parametrize("doc", NESTINGS.values(), ids=NESTINGS.keys())
def test_deep_nesting_is_refused(doc):
    assert str(parse_error(doc)).startswith("nesting is deeper than the limit of 1000 levels at line 1")


def test_nesting_up_to_the_limit_reads():
    value = deserialize("a = " + "[" * 999 + "]" * 999)["a"]
    depth = 1
    while value:
        value = value[0]
        depth += 1
    assert depth == 999
    assert deserialize("[" + ".".join(["a"] * 1000) + "]")["a"]["a"]


def test_error_position_counts_bytes():
    err = parse_error('k = "é" !')
    assert str(err).endswith("at line 1 column 10")
    assert isinstance(err, ValueError) and len(err.args) == 1


def test_error_at_end_of_document():
    assert str(parse_error("a = [1")).endswith("at line 1 column 7")
    assert str(parse_error("a = [1\n")).endswith("at line 2 column 1")
    assert str(parse_error("a =")) == "unexpected eof encountered at line 1 column 4"
