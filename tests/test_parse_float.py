"""parse_float, called as tomllib calls it: tomllib (tomli before 3.11) is the oracle."""

import datetime as dt
import importlib.metadata
import io
import sys
from decimal import Decimal
from pathlib import Path

import pytest

import karvo
from karvo import TomlParsingError

if sys.version_info >= (3, 11):
    import tomllib as oracle_1_0
else:
    import tomli as oracle_1_0


def reads_toml_1_1():
    # The standard library reads TOML 1.1 from 3.15 on, tomli from 2.4 on.
    if sys.version_info >= (3, 15):
        import tomllib

        return tomllib
    try:
        import tomli
    except ImportError:
        return None
    major, minor = (int(p) for p in importlib.metadata.version("tomli").split(".")[:2])
    return tomli if (major, minor) >= (2, 4) else None


oracle_1_1 = reads_toml_1_1()

SHARED = Path(__file__).resolve().parents[1].parent / "shared"
SUITES = {"1.0": SHARED / "toml-test", "1.1": SHARED / "toml-test-1.1"}


def valid_cases():
    return [
        pytest.param(version, p, id=f"{version}/{p.relative_to(root).with_suffix('')}")
        for version, root in SUITES.items()
        if (root / "valid").is_dir()
        for p in sorted((root / "valid").rglob("*.toml"))
    ]


def plain(v):
    """A form that compares exactly: key order, Decimal digits and NaN, offsets."""
    if isinstance(v, dict):
        return [(k, plain(x)) for k, x in v.items()]
    if isinstance(v, list):
        return [plain(x) for x in v]
    if isinstance(v, (Decimal, float)):
        return (type(v).__name__, repr(v))
    if isinstance(v, dt.datetime):
        return ("datetime", v.replace(tzinfo=None).isoformat(), v.utcoffset())
    if isinstance(v, (dt.date, dt.time)):
        return (type(v).__name__, v.isoformat())
    return (type(v).__name__, v)


def recorder():
    seen = []

    def parse(text):
        seen.append(text)
        return ("float", text)

    return seen, parse


def both(oracle, text, **options):
    """(karvo's result, the oracle's), each with the texts its parse_float was called with."""
    seen, parse = recorder()
    mine = (plain(karvo.loads(text, parse_float=parse, **options)), seen)
    # The oracle gets no byte-order mark, which the standard library would not skip.
    seen, parse = recorder()
    theirs = (plain(oracle.loads(text.removeprefix("\ufeff"), parse_float=parse)), seen)
    return mine, theirs


@pytest.mark.skipif(
    not all(root.is_dir() for root in SUITES.values()),
    reason=(
        "the TOML 1.0 and 1.1 conformance cases of toml-test are missing: put them in "
    "../shared/toml-test and ../shared/toml-test-1.1 (beside the repository; each holds the "
    "valid/ and invalid/ folders of its TOML version)"
    ),
)
@pytest.mark.parametrize(("version", "path"), valid_cases())
def test_like_tomllib_on_every_valid_case(version, path):
    oracle = oracle_1_0 if version == "1.0" else oracle_1_1
    if oracle is None:
        pytest.skip("no TOML 1.1 reader to compare with (tomli 2.4 or later)")
    options = {"toml_version": version}
    text = path.read_bytes().decode("utf-8")
    mine, theirs = both(oracle, text, **options)
    assert mine == theirs
    got = karvo.loads(text, parse_float=Decimal, **options)
    assert plain(got) == plain(oracle.loads(text.removeprefix("\ufeff"), parse_float=Decimal))


# Documents and the texts that parse_float receives, in document order.
FLOAT_TEXTS = [
    ("a = +1_000.5e+3", ["+1_000.5e+3"]),
    ("a = -0.0\nb = 0e0\nc = 1E-0_5\nd = 6.626e-34", ["-0.0", "0e0", "1E-0_5", "6.626e-34"]),
    ("a = [inf, +inf, -inf, nan, +nan, -nan]", ["inf", "+inf", "-inf", "nan", "+nan", "-nan"]),
    ("a = 1e400\nb = -1e400\nc = 1e-400", ["1e400", "-1e400", "1e-400"]),
    ("a = 3.14159265358979323846264338327950288", ["3.14159265358979323846264338327950288"]),
    ("a = 1\nb = 0x1F\nc = 1979-05-27\nd = '1.5'\ne = true", []),
    # Document order, where building takes another: tables reopened, dotted keys apart.
    ("[a.b]\nx = 1.0\n[c]\ny = 2.0\n[a]\nz = 3.0", ["1.0", "2.0", "3.0"]),
    ("p.x = 1.5\nq = 2.5\np.y = 3.5", ["1.5", "2.5", "3.5"]),
    ("t = {x = [1.5, {y = 2.5}]}\n[[arr]]\nz = 3.5\n[[arr]]\nz = 4.5",
     ["1.5", "2.5", "3.5", "4.5"]),
]


@pytest.mark.parametrize(("doc", "texts"), FLOAT_TEXTS)
def test_texts_as_written(doc, texts):
    mine, theirs = both(oracle_1_0, doc)
    assert mine[1] == texts
    assert mine == theirs


def test_decimal_keeps_every_digit_and_any_range():
    got = karvo.loads("a = 0.1\nb = 1e400\nc = [-0.0, 1_0.2_5]", parse_float=Decimal)
    assert plain(got) == plain(
        {"a": Decimal("0.1"), "b": Decimal("1e400"), "c": [Decimal("-0.0"), Decimal("10.25")]})


def test_float_takes_the_native_path():
    # float itself is the default: the reader converts, and refuses what is not finite.
    for options in ({}, {"parse_float": float}):
        assert karvo.loads("a = 0.1", **options) == {"a": 0.1}
        with pytest.raises(TomlParsingError) as info:
            karvo.loads("a = 1e400", **options)
        assert str(info.value) == "invalid number at line 1 column 5"
    # Any other callable owns the range, as in tomllib.
    assert karvo.loads("a = 1e400", parse_float=lambda t: float(t)) == {"a": float("inf")}


class Weird(dict):
    pass


@pytest.mark.parametrize("result", [{}, [], Weird(), [1.5]])
def test_dict_or_list_results_are_refused_as_tomllib_does(result):
    with pytest.raises(ValueError) as info:
        karvo.loads("a = 1.5", parse_float=lambda t: result)
    assert type(info.value) is ValueError
    assert str(info.value) == "parse_float must not return dicts or lists"
    with pytest.raises(ValueError, match="^parse_float must not return dicts or lists$"):
        oracle_1_0.loads("a = 1.5", parse_float=lambda t: result)


@pytest.mark.parametrize("result", [None, "1.5", (1, 5), 15])
def test_other_results_stand_for_the_float(result):
    assert karvo.loads("a = [1.5]", parse_float=lambda t: result) == {"a": [result]}


class Stop(BaseException):
    pass


@pytest.mark.parametrize("error", [Stop("stop"), ValueError("bad float"), TomlParsingError("mine")])
def test_its_exceptions_propagate_unchanged(error):
    def parse(text):
        raise error

    with pytest.raises(type(error)) as info:
        karvo.loads("a = 1\nb = 2.5", parse_float=parse)
    assert info.value is error
    assert info.value.args == error.args


def test_not_callable_fails_at_the_first_float_as_in_tomllib():
    assert karvo.loads("a = 1", parse_float=3) == {"a": 1}
    with pytest.raises(TypeError, match="'int' object is not callable"):
        karvo.loads("a = 1.5", parse_float=3)


def test_syntax_errors_come_before_any_call():
    # The whole text is read before parse_float is called (tomllib calls it while it reads),
    # and every float is converted before building meets a repeated key.
    seen, parse = recorder()
    with pytest.raises(TomlParsingError, match="expected a value, found an equals"):
        karvo.loads("a = 1.5\nb = =", parse_float=parse)
    assert seen == []
    with pytest.raises(TomlParsingError, match="duplicate key"):
        karvo.loads("a = 1.5\na = 2.5", parse_float=parse)
    assert seen == ["1.5", "2.5"]


def test_load_and_both_versions_pass_it():
    assert karvo.load(io.BytesIO(b"a = 2.5"), parse_float=Decimal) == {"a": Decimal("2.5")}
    got = karvo.loads("a = {b = 2.5,}", parse_float=Decimal)
    assert got == {"a": {"b": Decimal("2.5")}}
    got = karvo.loads("a = 2.5", parse_float=Decimal, toml_version="1.0")
    assert got == {"a": Decimal("2.5")}


@pytest.mark.parametrize(
    "doc",
    ["a = [1.5, 2.5]\nb = {c = 3.5}", "a = 1.5\na = 2.5", "a = 1.5\nb = 1979-13-01", "a = 1.5\nb = 2.5"],
)
def test_results_are_released(doc):
    value = object()
    calls = []

    def parse(text):
        calls.append(text)
        if len(calls) == 2 and doc.endswith("b = 2.5"):
            raise ValueError("second")
        return value

    before = sys.getrefcount(value)
    for _ in range(20):
        try:
            result = karvo.loads(doc, parse_float=parse)
        except ValueError:
            pass
        else:
            del result
        calls.clear()
    assert sys.getrefcount(value) == before
