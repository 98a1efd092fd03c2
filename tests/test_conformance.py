"""The public TOML conformance cases, when the shared suites are present.

`deserialize` and `loads(toml_version="1.0")` read the TOML 1.0.0 cases, and `loads` with its
default reads the TOML 1.1.0 cases.
"""

import datetime as dt
import json
import math
import re
from functools import partial
from pathlib import Path

import pytest

import karvo
from karvo._karvo import TomlParsingError, deserialize

SHARED = Path(__file__).resolve().parents[1].parent / "shared"
SUITE = SHARED / "toml-test"
SUITE_1_1 = SHARED / "toml-test-1.1"

# Each reader with the suite of the TOML version it reads.
READERS = {
    "deserialize": (SUITE, deserialize),
    "loads-1.0": (SUITE, partial(karvo.loads, toml_version="1.0")),
    "loads-1.1": (SUITE_1_1, karvo.loads),
}

# A user's clone has no ../shared; CI fails instead of skipping (KARVO_REQUIRE_SHARED, conftest).
pytestmark = pytest.mark.skipif(
    not (SUITE.is_dir() and SUITE_1_1.is_dir()),
    reason=(
        "the TOML 1.0 and 1.1 conformance cases of toml-test are missing: put them in "
    "../shared/toml-test and ../shared/toml-test-1.1 (beside the repository; each holds the "
    "valid/ and invalid/ folders of its TOML version)"
    ),
)


def case_paths(suite, kind, suffix=".toml"):
    root = suite / kind
    if not root.is_dir():
        return []
    return sorted(root.rglob("*" + suffix))


def cases(kind):
    return [
        pytest.param(reader, path, id=f"{reader}/{path.relative_to(suite / kind).with_suffix('')}")
        for reader, (suite, _) in READERS.items()
        for path in case_paths(suite, kind)
    ]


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


@pytest.mark.parametrize(("reader", "path"), cases("valid"))
def test_valid(reader, path):
    read = READERS[reader][1]
    text = path.read_bytes().decode("utf-8")
    expected = json.loads(path.with_suffix(".json").read_text(encoding="utf-8"))
    assert_matches(read(text), expected)


# Invalid in TOML 1.0 and 1.1 but accepted on purpose, each by a rule of this reader.
ACCEPTED_ON_PURPOSE = {
    # A comment may hold U+007F.
    "control/comment-del",
    # A '+' before a bare word is dropped and the word read as a number: +0x1F is 31.
    "integer/positive-bin",
    "integer/positive-hex",
    "integer/positive-oct",
}


@pytest.mark.parametrize(("reader", "path"), cases("invalid"))
def test_invalid(reader, path):
    suite, read = READERS[reader]
    name = path.relative_to(suite / "invalid").with_suffix("").as_posix()
    if name in ACCEPTED_ON_PURPOSE:
        read(path.read_bytes().decode("utf-8"))
        return
    raw = path.read_bytes()
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        return  # refused before the call, as a str-taking reader must
    with pytest.raises(TomlParsingError):
        read(text)


def outcome(read, text):
    try:
        return repr(read(text))
    except TomlParsingError as e:
        return str(e)


# TOML 1.0 cases that TOML 1.1 reads otherwise. It accepts the first group. The others it refuses
# too, but further on: their 1.0 error stands on a 1.1 form (a newline or comment inside an
# inline table, \x), so 1.1 reports what follows it.
READ_OTHERWISE_BY_1_1 = {
    "datetime/no-secs",
    "inline-table/linebreak-01",
    "inline-table/linebreak-02",
    "inline-table/linebreak-03",
    "inline-table/linebreak-04",
    "inline-table/trailing-comma",
    "local-datetime/no-secs",
    "local-time/no-secs",
    "string/basic-byte-escapes",
    #
    "array/no-close-04",
    "array/no-close-06",
    "array/no-close-table-01",
    "array/no-close-table-02",
    "inline-table/empty-03",
    "inline-table/no-close-01",
    "inline-table/no-close-02",
    "string/bad-byte-escape",
    "string/bad-hex-esc-01",
    "string/bad-hex-esc-02",
    "string/bad-hex-esc-03",
    "string/bad-hex-esc-04",
    "string/bad-hex-esc-05",
}


@pytest.mark.parametrize(
    "path",
    [
        pytest.param(p, id=f"{kind}/{p.relative_to(SUITE / kind).with_suffix('')}")
        for kind in ("valid", "invalid")
        for p in case_paths(SUITE, kind)
    ],
)
def test_every_mode_reads_toml_1_0_alike(path):
    # Same values, and for every error the same message, key path and position.
    try:
        text = path.read_bytes().decode("utf-8")
    except UnicodeDecodeError:
        return
    rel = path.relative_to(SUITE)
    name = rel.relative_to(rel.parts[0]).with_suffix("").as_posix()
    expected = outcome(deserialize, text)
    assert outcome(partial(karvo.loads, toml_version="1.0"), text) == expected
    if name not in READ_OTHERWISE_BY_1_1:
        assert outcome(karvo.loads, text) == expected
