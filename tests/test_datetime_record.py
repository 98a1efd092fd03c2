"""Date-time literals are decoded once, while the document is read, and built from that record:
the record must agree with the literal wherever the literal stands, and a refused literal must
still fail where it did, after every reading error."""

import datetime as dt
import sys

import pytest

from karvo._karvo import TomlParsingError, deserialize

try:
    import tomllib
except ImportError:  # Python < 3.11
    tomllib = pytest.importorskip("tomli")

# Literals of every shape the reader's fast path takes, and some that the general path takes.
VALID = [
    "1979-05-27",
    "0001-01-01",
    "9999-12-31",
    "1979-05-27T07:32:00",
    "1979-05-27t07:32:00",
    "1979-05-27 07:32:00",
    "1979-05-27T07:32:00Z",
    "1979-05-27T07:32:00z",
    "1979-05-27T07:32:00+00:00",
    "1979-05-27T07:32:00-00:00",
    "1979-05-27T00:32:00.999999-07:00",
    "1979-05-27T00:32:00-07:30",
    "1979-05-27T00:32:00-00:30",
    "1979-05-27T07:32:00+05:45",
    "1979-05-27T07:32:00+23:59",
    "1979-05-27T07:32:00-23:59",
    "1979-05-27T23:59:59.1",
    "1979-05-27T23:59:59.123456789012Z",
    "1979-05-27T23:59:59.0000009+01:00",
    "07:32:00",
    "07:32:00.5",
    "23:59:59.999999999",
]


def leaves(x):
    if isinstance(x, dict):
        return [y for v in x.values() for y in leaves(v)]
    if isinstance(x, list):
        return [y for v in x for y in leaves(v)]
    return [x]


def offset_of(value):
    return value.utcoffset() if isinstance(value, dt.datetime) else None


@pytest.mark.parametrize("literal", VALID)
@pytest.mark.parametrize(
    "layout",
    ["v = {}", "v = [{}]", "v = [1979-01-01, {}, 07:00:00]", "v = {{ a = {} }}", "[t]\nv = {}"],
)
def test_record_matches_the_literal(literal, layout):
    text = layout.format(literal) + "\n"
    got, want = deserialize(text), tomllib.loads(text)
    assert got == want
    # Equality of aware datetimes compares instants: the types and offsets must match too.
    assert [(type(x), offset_of(x)) for x in leaves(got)] == [
        (type(x), offset_of(x)) for x in leaves(want)
    ]


# Literals the grammar refuses once read: each fails at its own start.
REFUSED = [
    "1979-13-27",
    "1979-00-27",
    "1979-05-32",
    "1979-05-00",
    "1979-05-27T25:00:00",
    "1979-05-27T07:60:00",
    "1979-05-27T07:32:60",
    "1979-05-27T07:32:00+24:00",
    "1979-05-27T07:32:00-07:60",
    "25:00:00",
]


@pytest.mark.parametrize("literal", REFUSED)
@pytest.mark.parametrize(
    "layout, line, column",
    [("v = {}", 1, 5), ("x = 1\nv = [ 1979-01-01, {} ]", 2, 19), ("v = {{ a = {} }}", 1, 11)],
)
def test_refused_literal_fails_at_its_start(literal, layout, line, column):
    with pytest.raises(TomlParsingError) as err:
        deserialize(layout.format(literal) + "\n")
    assert str(err.value) == f"failed to parse datetime for key `v` at line {line} column {column}"


def test_refused_literal_comes_after_reading_errors():
    # The literal is refused only when building, so the syntax error further on wins.
    with pytest.raises(TomlParsingError) as err:
        deserialize("a = 1979-13-27\nb = ]\n")
    assert str(err.value).startswith("expected a value")


@pytest.mark.parametrize(
    "literal, message",
    [
        ("0000-01-01", "ValueError: year 0 is out of range"),
        ("1979-05-27T24:00:00", "ValueError: hour must be in 0..23"),
        ("2021-02-29", "ValueError: day is out of range for month"),
    ],
)
def test_values_python_refuses_fail_at_the_literal(literal, message):
    with pytest.raises(TomlParsingError) as err:
        deserialize(f"a = 1\nv = [ 1, {literal} ]\n")
    assert str(err.value) == f"{message} for key `v` at line 2 column 10"


def test_reused_zones_carry_their_own_offsets():
    # Zones of a dropped result are reused: each new one must hold its own offset and be a
    # distinct object, whatever the dropped ones held.
    offsets = ["+05:30", "-07:00", "Z", "-00:45", "+12:00"]

    def read(zones):
        return deserialize("v = [" + ", ".join(f"2000-01-01T00:00:00{o}" for o in zones) + "]")

    del read(offsets * 50)["v"]
    second = read(offsets[::-1] * 50)
    zones = [x.tzinfo for x in second["v"]]
    assert len({id(z) for z in zones}) == len(zones)
    want = [tomllib.loads(f"v = 2000-01-01T00:00:00{o}")["v"].utcoffset() for o in offsets[::-1]]
    assert [z.utcoffset(x) for z, x in zip(zones, second["v"])] == want * 50
    names = ["UTC+12:00", "UTC-00:45", "UTC", "UTC-07:00", "UTC+05:30"]
    assert [str(z) for z in zones[:5]] == names


def outcome(read, text):
    try:
        got = read(text)
    except Exception:  # noqa: BLE001 - only whether it failed is compared
        return "refused"
    return [(x, type(x), offset_of(x)) for x in leaves(got)]


@pytest.mark.skipif(sys.version_info < (3, 11), reason="the oracle, tomllib, reads TOML 1.0 from 3.11 on")
def test_every_character_changed_in_common_literals_reads_as_the_oracle_does():
    # The common layout (a date and a time to the second) is told by word operations: each
    # position of it, changed to characters next to the ones it wants and far from them, must
    # give what a plain reading gives. Characters that take more than one byte move the rest.
    import karvo

    literals = [
        "1979-05-27T07:32:00",
        "1979-05-27 07:32:00.999999",
        "1979-05-27t07:32:00.5Z",
        "1979-05-27T07:32:00-07:30",
        "2000-12-31T23:59:59+05:45",
        "1979-05-27",
    ]
    others = "0189/:-Tt zZ.+,_@x\tÊΪé٣"
    read = lambda text: karvo.loads(text, toml_version="1.0")  # noqa: E731
    differ = []
    for literal in literals:
        for at in range(len(literal) + 1):
            for c in others + ("" if at < len(literal) else "5"):
                changed = literal[:at] + c + literal[at + 1 :]
                for layout in ("v = {}\n", "v = [{}, 1]\n"):
                    text = layout.format(changed)
                    if outcome(read, text) != outcome(tomllib.loads, text):
                        differ.append(text)
    assert differ == []
