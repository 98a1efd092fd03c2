"""TOML date-time literals read as Python date, time and datetime objects."""

from datetime import date, datetime, time, timedelta

import pytest

import karvo


def read(literal):
    return karvo.deserialize(f"d = {literal}")["d"]


@pytest.mark.parametrize(
    "literal, expected",
    [
        ("1979-05-27", date(1979, 5, 27)),
        ("07:32:00", time(7, 32, 0)),
        ("00:32:00.999999", time(0, 32, 0, 999999)),
        ("00:00:00.1234567", time(0, 0, 0, 123456)),
        ("00:00:00.9999999", time(0, 0, 0, 999999)),
        ("1979-05-27T07:32:00", datetime(1979, 5, 27, 7, 32, 0)),
        ("1979-05-27 07:32:00.5", datetime(1979, 5, 27, 7, 32, 0, 500000)),
        ("9999-12-31T23:59:59.999999999", datetime(9999, 12, 31, 23, 59, 59, 999999)),
    ],
)
def test_local_values(literal, expected):
    value = read(literal)
    assert type(value) is type(expected)
    assert value == expected
    assert getattr(value, "tzinfo", None) is None
    assert getattr(value, "fold", 0) == 0


@pytest.mark.parametrize(
    "literal, naive, offset, name",
    [
        ("1979-05-27T07:32:00Z", datetime(1979, 5, 27, 7, 32), timedelta(0), "UTC"),
        ("1979-05-27t07:32:00z", datetime(1979, 5, 27, 7, 32), timedelta(0), "UTC"),
        ("1979-05-27T07:32:00+00:00", datetime(1979, 5, 27, 7, 32), timedelta(0), "UTC"),
        ("1979-05-27T00:32:00.999999-07:00", datetime(1979, 5, 27, 0, 32, 0, 999999),
         timedelta(hours=-7), "UTC-07:00"),
        ("1979-05-27T00:32:00-07:30", datetime(1979, 5, 27, 0, 32),
         -timedelta(hours=7, minutes=30), "UTC-07:30"),
        ("1979-05-27T07:32:00+05:45", datetime(1979, 5, 27, 7, 32),
         timedelta(hours=5, minutes=45), "UTC+05:45"),
        ("1979-05-27T07:32:00-00:30", datetime(1979, 5, 27, 7, 32), timedelta(minutes=-30),
         "UTC-00:30"),
    ],
)
def test_offset_values(literal, naive, offset, name):
    value = read(literal)
    assert type(value) is datetime
    assert value.replace(tzinfo=None) == naive
    assert value.fold == 0
    assert type(value.tzinfo).__qualname__ == "TzInfo"
    assert value.utcoffset() == offset
    assert value.tzname() == name
    assert value.dst() is None


def test_isoformat_keeps_offset_text():
    assert read("1979-05-27T00:32:00-07:30").isoformat() == "1979-05-27T00:32:00-07:30"


def test_z_and_zero_offset_share_class_and_fields():
    z, zero = read("1979-05-27T07:32:00Z"), read("1979-05-27T07:32:00+00:00")
    assert type(z.tzinfo) is type(zero.tzinfo)
    assert z == zero
    assert repr(z.tzinfo) == repr(zero.tzinfo) == "TzInfo(UTC)"


def test_every_value_gets_its_own_zone():
    doc = karvo.deserialize("a = 1979-05-27T00:32:00-07:00\nb = 1979-05-27T00:32:00-07:00")
    assert doc["a"].tzinfo is not doc["b"].tzinfo
    assert doc["a"] == doc["b"]


@pytest.mark.parametrize("literal", ["24:00:00", "2021-02-31", "0000-01-01",
                                     "1979-05-27T24:00:00Z"])
def test_values_the_interpreter_refuses(literal):
    with pytest.raises(karvo.TomlParsingError, match=r"^ValueError: .+ for key `d`"):
        read(literal)

