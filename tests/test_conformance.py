"""The public TOML conformance cases, when the shared suite is present."""

import datetime as dt
import json
import math
import re
from pathlib import Path

import pytest

from karvo._karvo import TomlParsingError, deserialize

SUITE = Path(__file__).resolve().parents[1].parent / "shared" / "toml-test"

pytestmark = pytest.mark.skipif(not SUITE.is_dir(), reason="conformance suite not present")


def cases(kind, suffix=".toml"):
    if not SUITE.is_dir():
        return []
    root = SUITE / kind
    return sorted(
        pytest.param(p, id=str(p.relative_to(root).with_suffix("")))
        for p in root.rglob("*" + suffix)
    )


DATETIME = re.compile(
    r"(?:(\d{4})-(\d\d)-(\d\d))?[Tt ]?(?:(\d\d):(\d\d):(\d\d)(?:\.(\d+))?)?([Zz]|[+-]\d\d:\d\d)?$"
)


def parse_expected_datetime(text):
    m = DATETIME.match(text)
    assert m, text
    y, mo, d, h, mi, s, frac, off = m.groups()
    micro = int((frac or "0")[:6].ljust(6, "0"))
    tz = None
    if off:
        if off in "Zz":
            tz = dt.timezone.utc
        else:
            sign = -1 if off[0] == "-" else 1
            tz = dt.timezone(sign * dt.timedelta(hours=int(off[1:3]), minutes=int(off[4:6])))
    if y is None:
        return dt.time(int(h), int(mi), int(s), micro)
    if h is None:
        return dt.date(int(y), int(mo), int(d))
    return dt.datetime(int(y), int(mo), int(d), int(h), int(mi), int(s), micro, tzinfo=tz)


def assert_matches(value, expected, path="$"):
    if isinstance(expected, list):
        assert isinstance(value, list), path
        assert len(value) == len(expected), path
        for i, (v, e) in enumerate(zip(value, expected)):
            assert_matches(v, e, f"{path}[{i}]")
        return
    if isinstance(expected, dict) and set(expected) == {"type", "value"} and isinstance(
        expected["value"], str
    ):
        kind, text = expected["type"], expected["value"]
        if kind == "string":
            assert value == text and type(value) is str, path
        elif kind == "integer":
            assert type(value) is int and value == int(text), path
        elif kind == "float":
            assert type(value) is float, path
            want = float(text)
            assert (math.isnan(value) and math.isnan(want)) or value == want, path
        elif kind == "bool":
            assert value is (text == "true"), path
        else:
            want = parse_expected_datetime(text)
            types = {
                "datetime": dt.datetime,
                "datetime-local": dt.datetime,
                "date-local": dt.date,
                "time-local": dt.time,
            }
            assert type(value) is types[kind], path
            assert value == want, path
            if kind == "datetime":
                assert value.utcoffset() == want.utcoffset(), path
            elif kind == "datetime-local":
                assert value.tzinfo is None, path
        return
    assert isinstance(value, dict), path
    assert set(value) == set(expected), path
    for k, e in expected.items():
        assert_matches(value[k], e, f"{path}.{k}")


@pytest.mark.parametrize("path", cases("valid"))
def test_valid(path):
    text = path.read_bytes().decode("utf-8")
    expected = json.loads(path.with_suffix(".json").read_text(encoding="utf-8"))
    assert_matches(deserialize(text), expected)


# Invalid in TOML 1.0 but accepted on purpose, each by a rule of this reader.
ACCEPTED_ON_PURPOSE = {
    # A comment may hold U+007F.
    "control/comment-del",
    # A '+' before a bare word is dropped and the word read as a number: +0x1F is 31.
    "integer/positive-bin",
    "integer/positive-hex",
    "integer/positive-oct",
}


@pytest.mark.parametrize("path", cases("invalid"))
def test_invalid(path):
    name = path.relative_to(SUITE / "invalid").with_suffix("").as_posix()
    if name in ACCEPTED_ON_PURPOSE:
        deserialize(path.read_bytes().decode("utf-8"))
        return
    raw = path.read_bytes()
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        return  # refused before the call, as a str-taking reader must
    with pytest.raises(TomlParsingError):
        deserialize(text)
