"""karvo.dumps's options and the types it writes beyond the exact ones, against tomli_w."""

import collections
import datetime as dt
import enum
import inspect
import io
import math
import pickle
import sys
import types
from collections.abc import Mapping
from decimal import Decimal

import pytest

import karvo
from karvo import TomlSerializationError, TomlSerializationTypeError

tomli_w = pytest.importorskip("tomli_w")
if sys.version_info >= (3, 11):
    import tomllib
else:
    tomllib = pytest.importorskip("tomli")

LAYOUTS = [False, True]


def read(text, **kw):
    return tomllib.loads(text, **kw)


# MARK: - indent


@pytest.mark.parametrize("indent", [0, 1, 2, 4, 9])
def test_indent_is_the_space_before_each_element(indent):
    doc = {"a": [1, "x", [2, 3]], "t": {"b": ["p", "q"]}}
    text = karvo.dumps(doc, pretty=True, indent=indent)
    pad = " " * indent
    assert f"a = [\n{pad}1,\n{pad}'x',\n{pad}[\n{pad}2,\n{pad}3,\n],\n]\n" in text
    assert f"b = [\n{pad}'p',\n{pad}'q',\n]\n" in text
    assert read(text) == read(tomli_w.dumps(doc, indent=indent)) == doc
    # The compact layout has no multi-line arrays to indent.
    assert karvo.dumps(doc, indent=indent) == karvo.serialize(doc)


@pytest.mark.parametrize(
    "indent, error",
    [(-1, ValueError), (-100, ValueError), (1.5, TypeError), ("2", TypeError), (None, TypeError)],
)
def test_bad_indent_is_refused_as_tomli_w_refuses_it(indent, error):
    with pytest.raises(error) as ours:
        karvo.dumps({"a": 1}, indent=indent)
    with pytest.raises(error) as theirs:
        tomli_w.dumps({"a": [1, 2]}, indent=indent)
    if error is ValueError:
        assert str(ours.value) == str(theirs.value)


def test_indent_accepts_what_tomli_w_multiplies_by():
    assert karvo.dumps({"a": [1, 2]}, pretty=True, indent=True) == "a = [\n 1,\n 2,\n]\n"


# MARK: - multiline_strings

TEXTS = [
    "plain",
    "",
    "a\nb",
    "\n",
    "\n\nleading",
    "trailing\n",
    'ends in a quote"\n',
    'ends in quotes\n""',
    'three """ quotes\nx',
    "single ''' quotes\nx",
    "ends in a single quote\n'",
    "back\\\nslash",
    "ends in a backslash\n\\",
    "crlf\r\nline",
    "lone cr\rx\ny",
    "tab\tand\nline",
    "control \x01\x1f\x7f\nx",
    "unicode é ☃ 𝄞\nx",
]


def strings_doc(s):
    # A plain value, an array element, an inline table (in a mixed array) and a sub-table.
    return {"s": s, "a": [s, s], "m": [{"s": s}, 1], "t": {"s": s}}


@pytest.mark.parametrize("pretty", LAYOUTS)
@pytest.mark.parametrize("multiline", [None, True, False])
@pytest.mark.parametrize("s", TEXTS)
def test_every_text_reads_back_equal(s, multiline, pretty):
    doc = strings_doc(s)
    text = karvo.dumps(doc, pretty=pretty, multiline_strings=multiline)
    assert read(text) == doc
    assert karvo.loads(text) == doc


@pytest.mark.parametrize("pretty", LAYOUTS)
def test_multiline_true_writes_text_with_a_line_feed_as_multiline_everywhere(pretty):
    doc = strings_doc("x\ny")
    text = karvo.dumps(doc, pretty=pretty, multiline_strings=True)
    # Every one of the five values is multi-line, the inline table's too.
    assert text.count("\nx\ny") == 5
    assert read(text) == doc
    # Text without a line feed keeps its single-line form.
    assert karvo.dumps({"s": "x"}, pretty=pretty, multiline_strings=True) == karvo.dumps(
        {"s": "x"}, pretty=pretty
    )


@pytest.mark.parametrize("pretty", LAYOUTS)
@pytest.mark.parametrize("s", TEXTS)
def test_multiline_false_never_breaks_a_string(s, pretty):
    text = karvo.dumps(strings_doc(s), pretty=pretty, multiline_strings=False)
    # As many lines as with a text that has no line feed.
    one_line = karvo.dumps(strings_doc("x"), pretty=pretty)
    assert text.count("\n") == one_line.count("\n")
    assert read(text) == strings_doc(s)


@pytest.mark.parametrize("pretty", LAYOUTS)
def test_multiline_none_keeps_each_layouts_rule(pretty):
    doc = strings_doc("x\ny")
    assert karvo.dumps(doc, pretty=pretty, multiline_strings=None) == karvo.dumps(doc, pretty=pretty)
    # The layouts' own rule: compact never, pretty wherever the line may break.
    assert karvo.dumps(doc, pretty=pretty) == (
        karvo.serialize_pretty(doc) if pretty else karvo.serialize(doc)
    )


@pytest.mark.parametrize("multiline", [True, False])
@pytest.mark.parametrize("s", [t for t in TEXTS if "\r\n" not in t])
def test_texts_read_back_as_tomli_ws_do(s, multiline):
    doc = {"s": s, "a": [s]}
    ours = read(karvo.dumps(doc, multiline_strings=multiline))
    assert ours == read(tomli_w.dumps(doc, multiline_strings=multiline)) == doc


def test_crlf_survives_a_multiline_string():
    # tomli_w turns CR LF into LF in a multi-line string; here a CR is escaped, so it stays.
    doc = {"s": "a\r\nb"}
    assert read(karvo.dumps(doc, multiline_strings=True)) == doc
    assert karvo.dumps(doc, multiline_strings=True) == 's = """\na\\r\nb"""\n'


def test_keys_are_never_multiline():
    text = karvo.dumps({"k\ney": "v\nw"}, multiline_strings=True)
    assert text == '"k\\ney" = """\nv\nw"""\n'


# MARK: - Types


class Color(enum.IntEnum):
    RED = 1


class Perm(enum.IntFlag):
    R = 4
    W = 2


class Text(str):
    def __str__(self):
        return "not this"


class Number(float):
    pass


class Items(list):
    def __iter__(self):
        return iter(["not", "these"])


Point = collections.namedtuple("Point", "x y")


class Stamp(dt.datetime):
    def __str__(self):
        return "not this"


class Day(dt.date):
    pass


class Clock(dt.time):
    pass


class Fixed(Mapping):
    """A Mapping that is no dict."""

    def __init__(self, data):
        self._data = dict(data)

    def __getitem__(self, key):
        return self._data[key]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)


def reordered():
    d = collections.OrderedDict([("a", 1), ("b", [1, 2]), ("c", {"x": 1})])
    d.move_to_end("a")  # moves it in the OrderedDict's order only, not in the dict's own
    return d


# Each value, and the exact-typed value it must be written as.
SECOND_LOOK = [
    ("IntEnum", Color.RED, 1),
    ("IntFlag", Perm.R | Perm.W, 6),
    ("str subclass", Text("text"), "text"),
    ("float subclass", Number(1.5), 1.5),
    ("list subclass", Items([1, 2]), [1, 2]),
    ("namedtuple", Point(1, 2), [1, 2]),
    ("datetime subclass", Stamp(2020, 1, 2, 3, 4, 5, tzinfo=dt.timezone.utc),
     dt.datetime(2020, 1, 2, 3, 4, 5, tzinfo=dt.timezone.utc)),
    ("date subclass", Day(2020, 1, 2), dt.date(2020, 1, 2)),
    ("time subclass", Clock(1, 2, 3, 4), dt.time(1, 2, 3, 4)),
    ("dict subclass", type("D", (dict,), {})(a=1), {"a": 1}),
    ("OrderedDict", reordered(), {"b": [1, 2], "c": {"x": 1}, "a": 1}),
    ("defaultdict", collections.defaultdict(list, a=[1]), {"a": [1]}),
    ("MappingProxyType", types.MappingProxyType({"a": 1}), {"a": 1}),
    ("ChainMap", collections.ChainMap({"a": 1}, {"a": 2, "b": 3}), {"a": 1, "b": 3}),
    ("Mapping", Fixed({"a": Fixed({"b": 1})}), {"a": {"b": 1}}),
    ("array of mappings", [Fixed({"a": 1}), collections.OrderedDict(b=2)], [{"a": 1}, {"b": 2}]),
    ("mixed array", [types.MappingProxyType({"a": 1}), 2], [{"a": 1}, 2]),
    ("nested", Items([Point(Color.RED, Text("x"))]), [[1, "x"]]),
]
SECOND_LOOK_IDS = [case[0] for case in SECOND_LOOK]


@pytest.mark.parametrize("pretty", LAYOUTS)
@pytest.mark.parametrize("name, value, plain", SECOND_LOOK, ids=SECOND_LOOK_IDS)
def test_second_look_writes_the_base_types_value(name, value, plain, pretty):
    assert karvo.dumps({"v": value}, pretty=pretty) == karvo.dumps({"v": plain}, pretty=pretty)
    assert karvo.dumps([value], pretty=pretty) == karvo.dumps([plain], pretty=pretty)
    assert read(karvo.dumps({"v": value}, pretty=pretty)) == {"v": plain}


@pytest.mark.parametrize("name, value, plain", SECOND_LOOK, ids=SECOND_LOOK_IDS)
def test_second_look_reads_back_as_tomli_ws_output(name, value, plain):
    if isinstance(value, enum.Enum) and sys.version_info < (3, 11):
        pytest.skip("tomli_w writes str() of an int enum, its name here")
    if name in ("list subclass", "nested"):
        pytest.skip("tomli_w writes what the subclass's __iter__ gives")
    if name in ("str subclass", "datetime subclass"):
        pytest.skip("tomli_w writes what the subclass's __str__ gives")
    assert read(karvo.dumps({"v": value})) == read(tomli_w.dumps({"v": value}))


@pytest.mark.parametrize(
    "mapping",
    [reordered(), types.MappingProxyType({"a": {"b": 1}}), collections.ChainMap({"a": 1})],
    ids=["OrderedDict", "MappingProxyType", "ChainMap"],
)
def test_a_top_level_mapping_is_a_document(mapping):
    assert karvo.dumps(mapping) == karvo.dumps(dict(mapping.items()))
    assert read(karvo.dumps(mapping)) == read(tomli_w.dumps(mapping))


@pytest.mark.parametrize("name, value, plain", SECOND_LOOK, ids=SECOND_LOOK_IDS)
def test_serialize_keeps_to_exact_types(name, value, plain):
    for write in (karvo.serialize, karvo.serialize_pretty):
        with pytest.raises(TomlSerializationError, match="is not serializable to TOML$") as exc:
            write({"v": value})
        assert not isinstance(exc.value, TypeError)


def test_a_mapping_inside_itself_ends_as_a_dict_inside_itself_does():
    inner = collections.OrderedDict()
    inner["x"] = 1
    inner["again"] = inner
    listed = Items()
    listed.append(listed)
    plain = {"x": 1}
    plain["again"] = plain
    for obj in ({"a": inner}, {"a": listed}, {"a": [inner]}):
        with pytest.raises(TomlSerializationError) as exc:
            karvo.dumps(obj)
        with pytest.raises(TomlSerializationError) as expected:
            karvo.dumps(plain)
        assert str(exc.value) == str(expected.value)


# MARK: - Decimal

DECIMALS = [
    "1.50", "0", "-0", "7", "-7.000", "1E+3", "1e-7", "0E-7", "-1.23E+500", "0.1",
    "123456789012345678901234567890.000000000000000000001",
    "Infinity", "-Infinity", "NaN", "-NaN", "sNaN",
]


@pytest.mark.parametrize("pretty", LAYOUTS)
@pytest.mark.parametrize("digits", DECIMALS)
def test_decimal_is_written_as_tomli_w_writes_it(digits, pretty):
    d = Decimal(digits)
    doc = {"d": d, "a": [d]}
    text = karvo.dumps(doc, pretty=pretty)
    assert text.splitlines()[0] == tomli_w.dumps({"d": d}).rstrip("\n")
    back = read(text, parse_float=Decimal)
    if d.is_nan():
        assert back["d"].is_nan() and back["a"][0].is_nan()
    else:
        # Equal, with the same digits (an integral one gains ".0", as a TOML float must).
        assert back == doc and str(back["d"]) in (str(d), str(d) + ".0")
    # A reader of floats gets the nearest float.
    value = read(text)["d"]
    assert math.isnan(value) if d.is_nan() else value == float(d)


def test_a_decimal_subclass_is_written_with_its_digits():
    class Money(Decimal):
        def __str__(self):
            return "$1"

    assert karvo.dumps({"d": Money("1.25")}) == "d = 1.25\n"


# MARK: - default


class Opaque:
    def __init__(self, payload):
        self.payload = payload


def unwrap(obj):
    if isinstance(obj, Opaque):
        return obj.payload
    if isinstance(obj, set):
        return sorted(obj)
    raise TypeError(f"cannot write {type(obj).__name__}")


@pytest.mark.parametrize(
    "obj, plain",
    [
        ({"s": {3, 1}}, {"s": [1, 3]}),
        ({"o": Opaque({"x": Opaque(1)})}, {"o": {"x": 1}}),
        ({"aot": [Opaque({"x": 1}), Opaque({"x": 2})]}, {"aot": [{"x": 1}, {"x": 2}]}),
        ({"mixed": [Opaque({"x": 1}), Opaque(2)]}, {"mixed": [{"x": 1}, 2]}),
        ({"late": [1, Opaque({"x": 1})]}, {"late": [1, {"x": 1}]}),
        ({"chain": Opaque(Opaque(Opaque("deep")))}, {"chain": "deep"}),
        ({"to mapping": Opaque(types.MappingProxyType({"k": Opaque(Decimal("2.5"))}))},
         {"to mapping": {"k": Decimal("2.5")}}),
        ({"none": Opaque(None), "kept": 1, "items": [Opaque(None), 2]}, {"none": None, "kept": 1, "items": [None, 2]}),
        (Opaque({"top": 1}), {"top": 1}),
    ],
    ids=["set", "nested", "array of tables", "mixed", "late table", "chain", "mapping", "none",
         "top"],
)
@pytest.mark.parametrize("pretty", LAYOUTS)
def test_default_result_is_written_in_the_objects_place(obj, plain, pretty):
    assert karvo.dumps(obj, pretty=pretty, default=unwrap) == karvo.dumps(plain, pretty=pretty)


def test_default_result_none_is_the_none_value_where_there_is_one():
    obj = {"a": Opaque(None), "b": [Opaque(None)]}
    assert karvo.dumps(obj, none_value="-", default=unwrap) == 'a = "-"\nb = ["-"]\n'


def test_default_is_asked_only_about_objects_nothing_else_writes():
    seen = []

    def default(obj):
        seen.append(obj)
        return str(obj)

    doc = {"i": 1, "s": "x", "e": Color.RED, "d": Decimal(1), "m": reordered(), "o": 1j, "t": (1j,)}
    assert read(karvo.dumps(doc, default=default))["o"] == "1j"
    assert seen == [1j, 1j]


def test_an_object_default_converts_is_never_described():
    described = []

    class Quiet(Opaque):
        def __repr__(self):
            described.append(self)
            return "Quiet()"

    doc = {"a": [1, 2], "t": {"q": Quiet(1)}, "z": [Quiet(2)]}
    assert read(karvo.dumps(doc, default=unwrap)) == {"a": [1, 2], "t": {"q": 1}, "z": [2]}
    assert described == []


@pytest.mark.parametrize("pretty", LAYOUTS)
def test_default_returning_its_argument_is_refused_as_without_default(pretty):
    for obj in ({"a": object()}, [object()], object(), {"a": [1, object()]}):
        with pytest.raises(TomlSerializationTypeError) as without:
            karvo.dumps(obj, pretty=pretty)
        with pytest.raises(TomlSerializationTypeError) as with_default:
            karvo.dumps(obj, pretty=pretty, default=lambda o: o)
        assert str(with_default.value) == str(without.value)


def test_default_that_keeps_making_new_objects_is_stopped():
    calls = []

    def default(obj):
        calls.append(obj)
        return Opaque(obj)

    with pytest.raises(TomlSerializationTypeError, match="times in a row$"):
        karvo.dumps({"a": Opaque(1)}, default=default)
    assert 1 < len(calls) <= 64


def test_default_that_nests_its_argument_ends():
    with pytest.raises(TomlSerializationError, match="RecursionError"):
        karvo.dumps({"a": Opaque(1)}, default=lambda o: {"again": o})


@pytest.mark.parametrize(
    "error, cls",
    [(KeyError("k"), TomlSerializationError), (ValueError("v"), TomlSerializationError),
     (TypeError("t"), TomlSerializationTypeError)],
)
def test_an_exception_from_default_is_the_cause(error, cls):
    def default(obj):
        raise error

    with pytest.raises(cls) as exc:
        karvo.dumps({"a": Opaque(1)}, default=default)
    assert str(exc.value) == f"{type(error).__name__}: {error}"
    assert exc.value.__cause__ is error


def test_an_interrupt_in_default_is_not_turned_into_an_error():
    def default(obj):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        karvo.dumps({"a": Opaque(1)}, default=default)


def test_default_must_be_callable():
    with pytest.raises(TypeError, match="^argument 'default': 'int' object is not callable$"):
        karvo.dumps({}, default=1)


# MARK: - Refusals


@pytest.mark.parametrize(
    "obj",
    [{"a": object()}, {"a": {1, 2}}, {1: "a"}, {"a": [b"x", 1j]}, 1j, {"t": {(1,): 2}}],
)
def test_refusal_keeps_its_text_and_is_a_type_error(obj):
    with pytest.raises(TomlSerializationError) as exact:
        karvo.serialize(obj)
    with pytest.raises(TypeError) as package:  # as code written for tomli_w catches it
        karvo.dumps(obj)
    assert type(package.value) is TomlSerializationTypeError
    assert isinstance(package.value, TomlSerializationError)
    assert str(package.value) == str(exact.value)
    assert package.value.args == exact.value.args
    with pytest.raises(TypeError):
        tomli_w.dumps(obj if isinstance(obj, dict) else {"v": obj})


def test_type_error_class_pickles():
    with pytest.raises(TomlSerializationTypeError) as exc:
        karvo.dumps({"a": object()})
    again = pickle.loads(pickle.dumps(exc.value))
    assert type(again) is TomlSerializationTypeError and again.args == exc.value.args


def test_other_failures_stay_serialization_errors():
    with pytest.raises(TomlSerializationError) as exc:
        karvo.dumps({"a": 2**64})
    assert type(exc.value) is TomlSerializationError
    assert str(exc.value).startswith("OverflowError: ")


# MARK: - Signature and dump


def test_signature():
    assert str(inspect.signature(karvo.dumps)) == (
        "(obj, /, *, pretty=False, none_value=None, indent=4, multiline_strings=None, default=None)"
    )
    with pytest.raises(TypeError, match="positional-only"):
        karvo.dumps(obj={})
    with pytest.raises(TypeError, match="takes 1 positional"):
        karvo.dumps({}, True)
    with pytest.raises(TypeError, match="unexpected keyword argument 'sort_keys'"):
        karvo.dumps({}, sort_keys=True)


def test_dump_takes_the_same_options(tmp_path):
    doc = {"s": "a\nb", "n": [Opaque(1), 2], "m": reordered()}
    options = dict(pretty=True, indent=1, multiline_strings=False, default=unwrap)
    expected = karvo.dumps(doc, **options)
    path = tmp_path / "out.toml"
    karvo.dump(doc, path, **options)
    assert path.read_text(encoding="utf-8") == expected
    buffer = io.BytesIO()
    karvo.dump(doc, buffer, **options)
    assert buffer.getvalue().decode("utf-8") == expected
    with pytest.raises(TypeError):
        karvo.dump({"a": object()}, tmp_path / "other.toml")
    assert not (tmp_path / "other.toml").exists()
