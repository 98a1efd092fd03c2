"""Large non-ASCII document strs are read through a private UTF-8 copy whose pages are given back
behind the building walk; the objects behind that point take their text from the str's own
characters. Everything a read gives (objects, errors, positions) must be what the str's cached
UTF-8 form gives. The tests lower the threshold, and the lag behind the walk, to reach that path
with small documents."""

import io
import random
import sys
from pathlib import Path

import pytest

import karvo
from karvo import _karvo, _native

SHARED = Path(__file__).resolve().parents[1].parent / "shared"

READERS = {
    "loads": karvo.loads,
    "loads-1.0": lambda s: karvo.loads(s, toml_version="1.0"),
    "deserialize": _karvo.deserialize,
    "none_value": lambda s: karvo.loads(s, none_value="é"),
    "parse_float": lambda s: karvo.loads(s, parse_float=str),
}


def outcome(read, text):
    try:
        return ("ok", read(text))
    except Exception as exc:  # every error's type, text and position must match
        return (
            "error",
            type(exc).__name__,
            str(exc),
            getattr(exc, "lineno", None),
            getattr(exc, "colno", None),
            getattr(exc, "pos", None),
        )


def fresh(text):
    """An equal str with no UTF-8 form cached in it, as a str read from a file has."""
    return text.encode("utf-8", "surrogatepass").decode("utf-8", "surrogatepass")


# How far behind the building walk the copy's text is kept: 0 and 7 bytes take nearly every
# text from the str's characters (each key is asked for after its value, a table's after its
# entries), 4096 some, and the default (64 KiB) none of these small documents'; 2**40 frees the
# whole copy before the walk, as on systems whose pages cannot go one by one.
@pytest.fixture(
    params=[0, 7, 4096, None, 1 << 40], ids=["lag0", "lag7", "lag4096", "default-lag", "whole"]
)
def copy_min(request):
    old = _native._set_utf8_copy_min(0)
    old_lag = _native._set_utf8_release_lag(0)
    _native._set_utf8_release_lag(old_lag if request.param is None else request.param)
    yield _native._set_utf8_copy_min
    _native._set_utf8_copy_min(old)
    _native._set_utf8_release_lag(old_lag)


def both_ways(set_min, read, text):
    set_min(1 << 40)
    cached = outcome(read, fresh(text))
    set_min(0)
    copied = outcome(read, fresh(text))
    assert repr(copied) == repr(cached)
    return copied


DOCUMENTS = [
    'a = "é"\nb = "x"\n',
    '"ключ" = "значение"\n[таблица]\n"ß" = \'€\'\n',
    'emoji = "😀 and \\u00e9 and \\U0001F600"\nlit = \'😀\'\n',
    'm = """\néà\n😀 line\\\n   end"""\nr = \'\'\'\r\nŁódź\r\n\'\'\'\n',
    'd = 1979-05-27T07:32:00+01:00 # é\ne = "ß"\nf = 1979-05-27\n',
    'x = { "ü" = 1, b = ["é", "😀", {c = "ĳ"}] }\n[[arr]]\nn = "ö"\n[[arr]]\nn = "ø"\n',
    'a.b."ç" = 1\na.b.d = "ñ"\n',
    'f = 1.5\ng = "é"\nh = 2e3\n',
    # Runs of the widest characters of each str width, which fill the room exactly.
    'w = "' + "😀" * 40 + '"\n"' + "😀" * 17 + '" = 1\n',
    'w = "' + "€" * 40 + '"\nv = "' + "é" * 40 + '"\n',
    'none = "é"\nkept = "e"\n',
    # Errors found while building, with their places after non-ASCII text.
    '"é" = 1\n"é" = 2\n',
    'a = "😀"\n[t]\nx = 1\n[t]\ny = "é"\n',
    'ü = 1\n',
    'a = "é\n',
    'a = "😀"\nb = 1979-13-01\n',
    'x = "ā"\n[x.y]\n',
    'k = "é"\nk = "é"\n',
    '[a]\n"é" = 1\n[[a]]\n',
    # Tables the walk builds out of the text's order, so that it goes back to text behind it.
    '[a]\nx = "é"\n[b]\ny = "ü"\n[a.c]\nz = "ö"\n[b.d]\nw = "€"\n[a.c.e]\nv = "😀"\n',
    '[[t]]\na = "é"\n[u]\nb = "ü"\n[[t]]\nc = "ö"\n[u.v]\nd = "ß"\n',
    'a.x = "é"\nb.y = "ü"\na.z = "ö"\n"é".k = 1\nb."ü" = 2\n',
    '[a]\nx = "é"\n[b]\n' + 'f = "' + "ü" * 3000 + '"\n' + '[a.c]\nz = "ö"\n[a.c]\n',
]


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("text", DOCUMENTS)
def test_copy_reads_as_the_cached_form(copy_min, reader, text):
    both_ways(copy_min, READERS[reader], text)


def random_text(rng, length):
    pieces = ["a", " ", "é", "ÿ", "ߟ", "€", "가", "😀", "\U0010fffd", "\\u00e9", "\\n"]
    return "".join(rng.choice(pieces) for _ in range(length))


def random_document(rng):
    lines = []
    for i in range(rng.randrange(1, 60)):
        if rng.random() < 0.1:
            lines.append(f'["{random_text(rng, rng.randrange(0, 20))}{i}"]')
        key = random_text(rng, rng.randrange(0, 90)) + str(i)
        value = random_text(rng, rng.randrange(0, 150))
        kind = rng.random()
        if kind < 0.6:
            lines.append(f'"{key}" = "{value}"')
        elif kind < 0.8:
            lines.append(f'"{key}" = ["{value}", "{value[::-1]}", 1979-05-27T07:32:00Z]')
        else:
            lines.append(f"'{key}' = {{ x = \"{value}\" }}")
    if rng.random() < 0.3:  # a repeated key, reported after building
        lines.append(lines[-1] if "=" in lines[-1] else 'k = 1\nk = 2')
    return "\n".join(lines) + "\n"


def test_random_documents(copy_min):
    # Spans of every length and class, across the blocks of the copy's index.
    rng = random.Random(20261226)
    for _ in range(400):
        both_ways(copy_min, karvo.loads, random_document(rng))


def many_page_document(rng, ending):
    # Some forty kilobytes, so that with a small lag whole pages of the copy are given back while
    # the walk goes on: subtables of earlier tables send the walk ahead and back, arrays of tables
    # interleave, and `ending` may add an error found while building.
    lines = []
    for i in range(120):
        lines.append(f'["таблица {i} é"]')
        for j in range(rng.randrange(1, 6)):
            lines.append(f'"ключ {j} {random_text(rng, 8)}" = "{random_text(rng, rng.randrange(0, 90))}"')
        if i % 9 == 8:
            lines.append(f'["таблица {i - 5} é".sub]')
            lines.append(f'x = ["{random_text(rng, 30)}", {{ y = "{random_text(rng, 20)}" }}]')
        if i % 13 == 0:
            lines.append(f'[["ряд"]]\nn = "{random_text(rng, 40)}"')
    return "\n".join(lines) + "\n" + ending


@pytest.mark.parametrize(
    "ending",
    [
        "",
        '["таблица 3 é"]\n',  # defined twice, at the end
        '["новая"]\n"ключ é" = 1\n"ключ é" = 2\n',  # a repeated key, found by the dict
        '["таблица 60 é".sub2]\nd = 1979-13-01\n',  # a date-time refused while building
        '[[ "ряд" ]]\nn = "é"\n["ряд"]\n',
    ],
    ids=["plain", "table-twice", "key-twice", "bad-date", "array-then-table"],
)
def test_documents_of_many_pages(copy_min, ending):
    rng = random.Random(len(ending))
    for _ in range(3):
        text = many_page_document(rng, ending)
        assert len(text.encode()) > 30000
        both_ways(copy_min, karvo.loads, text)
        both_ways(copy_min, _karvo.deserialize, text)


@pytest.mark.skipif(not SHARED.is_dir(), reason="../shared (the conformance cases) is missing")
def test_conformance_texts_and_their_mutations(copy_min):
    rng = random.Random(7)
    inserts = ["é", "€", "😀", "\u0100", 'a = "é"\n', '"ß" = 1\n', "\n[é]\n", "\u0800"]
    for path in sorted(SHARED.glob("toml-test*/**/*.toml")):
        try:
            text = path.read_text(encoding="utf-8")
        except UnicodeDecodeError:
            continue
        variants = [text] + [
            text[:i] + rng.choice(inserts) + text[i:]
            for i in (rng.randrange(len(text) + 1) for _ in range(2))
        ]
        for variant in variants:
            if not variant.isascii():
                both_ways(copy_min, karvo.loads, variant)


def large_document():
    rows = [f'"ключ-{i}" = "значение {i} — 😀 ü"' for i in range(3000)]
    return '["таблица"]\n' + "\n".join(rows) + "\n"


@pytest.fixture
def large_min():
    # Large documents of the real threshold's size are slow to test: a smaller one stands in.
    old = _native._set_utf8_copy_min(65536)
    yield
    _native._set_utf8_copy_min(old)


def test_threshold():
    old = _native._set_utf8_copy_min(0)
    assert _native._set_utf8_copy_min(old) == 0
    # Where the copy's pages cannot go back one by one, only larger strs are copied.
    assert old == (1 << 20 if sys.platform.startswith("linux") else 1 << 22)
    with pytest.raises(ValueError):
        _native._set_utf8_copy_min(-1)
    lag = _native._set_utf8_release_lag(0)
    assert _native._set_utf8_release_lag(lag) == 0
    assert lag == 1 << 16
    with pytest.raises(ValueError):
        _native._set_utf8_release_lag(-1)
    # Below the threshold the cached form is used, and stays in the str for the next read.
    text = fresh("".join(f'"ключ-{i}" = "значение"\n' for i in range(100)))
    size = sys.getsizeof(text)
    karvo.loads(text)
    assert sys.getsizeof(text) > size


def test_large_str_reads_as_its_bytes_and_keeps_no_utf8(large_min):
    text = fresh(large_document())
    assert len(text) >= 65536
    size = sys.getsizeof(text)
    expected = karvo.load(io.BytesIO(text.encode()))  # the file path: its bytes, no str
    assert expected["таблица"]["ключ-2999"] == "значение 2999 — 😀 ü"
    assert karvo.loads(text) == expected
    assert _karvo.deserialize(text) == expected
    # No UTF-8 form is left in the caller's str.
    assert sys.getsizeof(text) == size


@pytest.mark.parametrize("char", ["😀", "€", "é"])
def test_large_str_of_the_widest_characters_alone(large_min, char):
    # Its UTF-8 fills all the room the copy was given, to the last page.
    text = fresh(char * (1 << 17))
    with pytest.raises(karvo.TOMLDecodeError) as copied:
        karvo.loads(text)
    assert (copied.value.lineno, copied.value.colno) == (1, 1)
    assert karvo.loads(fresh(f'a = "{text}"\n'))["a"] == text


def test_large_str_errors_after_building(large_min):
    # A repeated key at the end: found while building, once the copy is gone.
    text = fresh(large_document() + '"ключ-7" = 1\n')
    with pytest.raises(karvo.TOMLDecodeError) as copied:
        karvo.loads(text)
    with pytest.raises(karvo.TOMLDecodeError) as from_bytes:
        karvo.load(io.BytesIO(text.encode()))
    assert str(copied.value) == str(from_bytes.value)
    assert (copied.value.lineno, copied.value.colno, copied.value.pos) == (
        from_bytes.value.lineno,
        from_bytes.value.colno,
        from_bytes.value.pos,
    )
    assert copied.value.lineno == 3002


def test_large_str_with_a_lone_surrogate(large_min):
    with pytest.raises(karvo.TOMLDecodeError) as err:
        karvo.loads(large_document() + 'bad = "\ud800"\n')
    assert str(err.value).startswith("lone surrogate found: `\\u{d800}` at line 3002 column 8")
