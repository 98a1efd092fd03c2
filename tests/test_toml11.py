"""TOML 1.1 forms in karvo.loads, the toml_version option, and documents that are no UTF-8."""

import datetime as dt
import inspect
import io

import pytest

import karvo
from karvo import TomlParsingError
from karvo._karvo import deserialize
from test_read_errors import ERRORS


def loads_1_0(doc):
    return karvo.loads(doc, toml_version="1.0")


def error_text(read, doc):
    with pytest.raises(TomlParsingError) as info:
        read(doc)
    return str(info.value)


# Documents that TOML 1.1 reads, with the value, and the error that TOML 1.0 reports for them.
UTC = dt.timezone.utc
ACCEPTED_BY_1_1 = [
    # Newlines, comments and a trailing comma inside inline tables.
    ("t = {\n  a = 1,\n  b = 2,\n}", {"t": {"a": 1, "b": 2}},
     "expected a table key, found a newline at line 1 column 6"),
    ("t = { # note\n a = 1 }", {"t": {"a": 1}},
     "expected a table key, found a comment at line 1 column 7"),
    ("t = {a = 1,}", {"t": {"a": 1}},
     "expected a table key, found a right brace at line 1 column 12"),
    ("t = {\n}", {"t": {}}, "expected a table key, found a newline at line 1 column 6"),
    ("t = {a = 1\n}", {"t": {"a": 1}}, "expected a comma, found a newline at line 1 column 11"),
    ("t = {a = [\n1,\n], b = {\nc = 1,\n},\n}\nx = 1", {"t": {"a": [1], "b": {"c": 1}}, "x": 1},
     "expected a table key, found a newline at line 3 column 9"),
    # \e and \xHH in basic strings, single-line and multi-line.
    ('s = "\\e[0m"', {"s": "\x1b[0m"}, "invalid escape character in string: `e` at line 1 column 7"),
    ('s = "\\x41\\xe9\\x00"', {"s": "Aé\x00"},
     "invalid escape character in string: `x` at line 1 column 7"),
    ('s = """\\x7F\\x0a"""', {"s": "\x7f\n"},
     "invalid escape character in string: `x` at line 1 column 9"),
    # Times and date-times without seconds.
    ("t = 13:37", {"t": dt.time(13, 37)}, "expected a colon, found eof at line 1 column 10"),
    ("t = 1979-05-27T07:32", {"t": dt.datetime(1979, 5, 27, 7, 32)},
     "expected a colon, found eof at line 1 column 21"),
    ("t = 1979-05-27 07:32Z", {"t": dt.datetime(1979, 5, 27, 7, 32, tzinfo=UTC)},
     "expected a colon, found eof at line 1 column 22"),
    ("t = 1979-05-27T07:32+05:30",
     {"t": dt.datetime(1979, 5, 27, 7, 32, tzinfo=dt.timezone(dt.timedelta(hours=5, minutes=30)))},
     "expected a colon, found a plus at line 1 column 21"),
    # The offset's colon reads as a seconds colon in 1.0, so the whole text is its literal.
    ("t = 1979-05-27T07:32-07:00",
     {"t": dt.datetime(1979, 5, 27, 7, 32, tzinfo=dt.timezone(-dt.timedelta(hours=7)))},
     "failed to parse datetime for key `t` at line 1 column 5"),
    ("t = [07:32, 1979-05-27 07:32]", {"t": [dt.time(7, 32), dt.datetime(1979, 5, 27, 7, 32)]},
     "expected a colon, found a comma at line 1 column 11"),
]


@pytest.mark.parametrize(("doc", "value", "error_1_0"), ACCEPTED_BY_1_1)
def test_1_1_forms(doc, value, error_1_0):
    got = karvo.loads(doc)
    assert got == value
    for key, v in value.items():
        if isinstance(v, dt.datetime):
            assert got[key].utcoffset() == v.utcoffset()
    assert error_text(loads_1_0, doc) == error_1_0
    assert error_text(deserialize, doc) == error_1_0


# Malformed 1.1 forms, with the error of the 1.1 reader: the messages and places of 1.0.
ERRORS_1_1 = [
    ('s = "\\x4"', 'invalid hex escape character in string: `\\"` at line 1 column 9'),
    ('s = "\\xg1"', "invalid hex escape character in string: `g` at line 1 column 8"),
    ('s = "\\x4', "unterminated string at line 1 column 5"),
    ("t = {a = 1,,}", "expected a table key, found a comma at line 1 column 12"),
    ("t = {,}", "expected a table key, found a comma at line 1 column 6"),
    ("t = {a = 1\nb = 2}", "expected a comma, found an identifier at line 2 column 1"),
    # Within an entry, a newline is still a newline.
    ("t = {a\n= 1}", "expected an equals, found a newline at line 1 column 7"),
    ("t = {a =\n1}", "expected a value, found a newline at line 1 column 9"),
    ("t = {a.\nb = 1}", "expected a table key, found a newline at line 1 column 8"),
    ("t = {\n", "expected a table key, found eof at line 2 column 1"),
    ("t = {a = 1 # c}", "expected a comma, found eof at line 1 column 16"),
    ("t = {a = 1,\r}", "unexpected character found: `\\r` at line 1 column 12"),
    ("t = {a = 1, # c\x01\n}", "unexpected character found: `\\u{1}` at line 1 column 16"),
    ("t = 07:", "invalid date at line 1 column 5"),
    # A fraction needs seconds; a time takes no offset; the fields keep their ranges.
    ("t = 07:32.5", "failed to parse datetime for key `t` at line 1 column 5"),
    ("t = 1979-05-27T07:32.5Z", "failed to parse datetime for key `t` at line 1 column 5"),
    ("t = 07:32Z", "failed to parse datetime for key `t` at line 1 column 5"),
    ("t = 07:3", "failed to parse datetime for key `t` at line 1 column 5"),
    ("t = 24:60", "failed to parse datetime for key `t` at line 1 column 5"),
]


@pytest.mark.parametrize(("doc", "text"), ERRORS_1_1)
def test_1_1_errors(doc, text):
    assert error_text(karvo.loads, doc) == text


# Rows of the 1.0 diagnostics table that 1.1 reads otherwise, with its outcome.
ERRORS_READ_OTHERWISE_BY_1_1 = {
    "a = {b = 1,}": {"a": {"b": 1}},
    'a = "\\x"': 'invalid hex escape character in string: `\\"` at line 1 column 8',
}


@pytest.mark.parametrize(("doc", "text"), ERRORS)
def test_1_0_messages_hold_in_both_versions(doc, text):
    assert error_text(loads_1_0, doc) == text
    other = ERRORS_READ_OTHERWISE_BY_1_1.get(doc)
    if isinstance(other, dict):
        assert karvo.loads(doc) == other
    else:
        assert error_text(karvo.loads, doc) == (other or text)


def test_literal_strings_have_no_escapes_in_1_1():
    assert karvo.loads("a = '\\x41\\e'\nb = '''\\x41'''") == {"a": "\\x41\\e", "b": "\\x41"}


@pytest.mark.parametrize("version", ["1.2", "1", "1.1.0", "", None, 1.1, b"1.1"])
def test_toml_version_takes_only_the_two_versions(version):
    with pytest.raises(ValueError) as info:
        karvo.loads("a = 1", toml_version=version)
    assert str(info.value) == f"toml_version must be '1.0' or '1.1', not {version!r}"
    assert not isinstance(info.value, TomlParsingError)
    with pytest.raises(ValueError):
        karvo.load(io.BytesIO(b"a = 1"), toml_version=version)


def test_load_passes_the_version():
    assert karvo.load(io.BytesIO(b"t = 13:37")) == {"t": dt.time(13, 37)}
    assert karvo.load(io.StringIO("t = {\n}")) == {"t": {}}
    with pytest.raises(TomlParsingError, match="expected a colon"):
        karvo.load(io.BytesIO(b"t = 13:37"), toml_version="1.0")


def test_signature_as_tomllib():
    params = inspect.signature(karvo.load).parameters
    assert [(p.name, p.kind, p.default) for p in params.values()] == [
        ("source", inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.empty),
        ("parse_float", inspect.Parameter.KEYWORD_ONLY, float),
        ("toml_version", inspect.Parameter.KEYWORD_ONLY, "1.1"),
        ("none_value", inspect.Parameter.KEYWORD_ONLY, None),
    ]
    # loads is the native function: its text names the same signature.
    assert karvo.loads.__doc__.startswith(
        "loads(s, /, *, parse_float=float, toml_version='1.1', none_value=None)\n")
    with pytest.raises(TypeError, match="positional-only"):
        karvo.loads(s="a = 1")
    with pytest.raises(TypeError, match="takes 1 positional"):
        karvo.loads("a = 1", float)


# A str with a lone surrogate has no UTF-8 text: a parse error at the first one.
SURROGATES = [
    "a = '\ud800'",
    'a = 1\nb = "x\udfff"\nc = "\udc80"',
    "# é \udc80\n",
    "\udbff = 1",
    "a = 'ünï'\n\tb = '\ud83d\ude00'",  # two surrogates that Python keeps apart
]


@pytest.mark.parametrize("doc", SURROGATES)
@pytest.mark.parametrize("read", [karvo.loads, lambda d: karvo.load(io.StringIO(d))])
def test_lone_surrogate_is_a_parse_error(doc, read):
    pos = next(i for i, c in enumerate(doc) if 0xD800 <= ord(c) <= 0xDFFF)
    line_start = doc.rfind("\n", 0, pos) + 1
    lineno = doc.count("\n", 0, pos) + 1
    byte_column = len(doc[line_start:pos].encode()) + 1
    msg = f"lone surrogate found: `\\u{{{ord(doc[pos]):x}}}`"
    with pytest.raises(TomlParsingError) as info:
        read(doc)
    err = info.value
    assert str(err) == f"{msg} at line {lineno} column {byte_column}"
    assert (err.msg, err.doc, err.pos, err.lineno, err.colno) == (
        msg, doc, pos, lineno, pos - line_start + 1)


def test_deserialize_keeps_refusing_lone_surrogates_as_unicode_errors():
    with pytest.raises(UnicodeEncodeError):
        deserialize("a = '\ud800'")
