"""Diagnostics of failed reads: message, key path and byte-counted position."""

import pytest

from karvo._karvo import TomlParsingError, deserialize

ERRORS = [
    ("[a]\nx = 1\n[a]", "redefinition of table `a` for key `a` at line 3 column 1"),
    ("[a.b]\n[[a]]", "table redefined as array for key `a` at line 2 column 1"),
    ("a = \n", "expected a value, found a newline at line 1 column 5"),
    ("a = 1 2", "expected newline, found an identifier at line 1 column 7"),
    ("a = hello", "invalid TOML value, did you mean to use a quoted string? at line 1 column 5"),
    ("a = 0x", "invalid number at line 1 column 7"),
    ("a = 007", "invalid number at line 1 column 6"),
    ("a = 9223372036854775808", "invalid number at line 1 column 5"),
    ("a = -9223372036854775809", "invalid number at line 1 column 5"),
    ("a = 12345678901234567890", "invalid number at line 1 column 5"),
    ("a = 00.5", "invalid number at line 1 column 6"),
    ("a = 1.", "invalid number at line 1 column 7"),
    ("a = 1.5.3", "expected newline, found a period at line 1 column 8"),
    ("a = 5x", "invalid number at line 1 column 5"),
    ("a = [1.5e]", "invalid number at line 1 column 6"),
    ('a = "x', "unterminated string at line 1 column 5"),
    ('a = "x\n', "newline in string found at line 1 column 7"),
    ('a = "\\x"', "invalid escape character in string: `x` at line 1 column 7"),
    ('a = "\\uD800"', "invalid escape value: `55296` at line 1 column 7"),
    ("a = 1979-13-01", "failed to parse datetime for key `a` at line 1 column 5"),
    # Date-times that look whole but go on: the literal ends where the general rules say.
    ("a = 1979-05-27 07", "failed to parse datetime for key `a` at line 1 column 5"),
    ("a = 1979-05-27  07:32:00", "expected newline, found an identifier at line 1 column 17"),
    ("a = 1979-05-27T07:32:00Zx", "failed to parse datetime for key `a` at line 1 column 5"),
    ("a = 1979-05-27T07:32:00.", "invalid date at line 1 column 5"),
    ("a = 1979-05-27T07:32:00+01:00:00", "expected newline, found a colon at line 1 column 30"),
    ("a = 1979-05-27T07:32:00+01:0", "failed to parse datetime for key `a` at line 1 column 5"),
    ("a = {b = 1979-13-01}", "failed to parse datetime for key `a` at line 1 column 10"),
    ("a.b.c = 1979-13-01", "failed to parse datetime for key `a` at line 1 column 9"),
    ("[[p]]\nd = 1979-13-01", "failed to parse datetime for key `p.d` at line 2 column 5"),
    ("a = {x = 1}\na.y = 2", "dotted key attempted to extend non-table type at line 1 column 5"),
    ("a = [1, 2\n", "expected a right bracket, found eof at line 2 column 1"),
    ("[a\nb = 1", "expected a right bracket, found a newline at line 1 column 3"),
    ("[]", "expected a table key, found a right bracket at line 1 column 2"),
    ("a = {b = 1,}", "expected a table key, found a right brace at line 1 column 12"),
    ('"""k""" = 1', "multiline strings are not allowed for key at line 1 column 1"),
    ('k = "é" !', "unexpected character found: `!` at line 1 column 10"),
    ("\ufeffa = !", "unexpected character found: `!` at line 1 column 8"),
    ("a = 1\rb = 2", "unexpected character found: `\\r` at line 1 column 6"),
    ("a = 1\na = 2\nb = =", "expected a value, found an equals at line 3 column 5"),
]


# A repeated key stands at the segment that repeats as written, in every kind of table; for a
# header, the segment that makes the entry.
DUPLICATES = [
    ("a = 1\na = 2", "duplicate key: `a` at line 2 column 1"),
    ("a = 1\na = 2\n[t]\nx = 1", "duplicate key: `a` at line 2 column 1"),
    ("a = 1\n[a]\nb = 2", "duplicate key: `a` at line 2 column 2"),
    ("a = 1\n[a.b]", "duplicate key: `a` at line 2 column 2"),
    ("[a]\nx = 1\nx = 2\n[b]", "duplicate key: `x` for key `a` at line 3 column 1"),
    ("[[a]]\nx = 1\n[[a]]\nx = 1\nx = 2\n[b]", "duplicate key: `x` for key `a` at line 5 column 1"),
    ("[x.a]\n[x]\na = 1", "duplicate key: `a` for key `x` at line 3 column 1"),
    ("[a]\nb = 1\n[a.b]\nc = 2", "duplicate key: `b` for key `a` at line 3 column 4"),
    ("t = {a = 1, a = 2}", "duplicate key: `a` for key `t` at line 1 column 13"),
    ("[t]\na = [{x = 1, x = 2}]", "duplicate key: `x` for key `t.a` at line 2 column 14"),
    ("a.b = 1\na.b = 2", "duplicate key: `b` for key `a` at line 2 column 3"),
    ('"\\u00e9" = 1\n"é" = 2', "duplicate key: `é` at line 2 column 1"),
    # Still the first error in building order.
    ("a = 1\na = 2\n[t]\n[t]", "duplicate key: `a` at line 2 column 1"),
    # Quoted keys start at their quote, with escapes or without; dotted segments where written.
    ('"é" = 1\n "\\u00e9" = 2', "duplicate key: `é` at line 2 column 2"),
    ("a = 1\n'a' = 2", "duplicate key: `a` at line 2 column 1"),
    ('x = {a.b = 1, "\\u0061" = 2}', "duplicate key: `a` for key `x` at line 1 column 15"),
    ("a . b = 1\n[x]\n[a . b]", "duplicate key: `b` for key `a` at line 3 column 6"),
    ("a.b = 1\n[a]", "duplicate key: `a` at line 2 column 2"),
    ("[a]\nb.c = 1\n[ a . 'b' ]", "duplicate key: `b` for key `a` at line 3 column 7"),
    ("[[a]]\n[[a]]\nb = [{c = 1}, {c = 2, c = 3}]", "duplicate key: `c` for key `a.b` at line 3 column 23"),
    ("a = {b = {c = 1, c = 2}}", "duplicate key: `c` for key `a` at line 1 column 18"),
]


@pytest.mark.parametrize(("doc", "text"), ERRORS + DUPLICATES)
def test_error_text(doc, text):
    with pytest.raises(TomlParsingError) as info:
        deserialize(doc)
    assert info.value.args == (text,)


def outcome(doc):
    try:
        return deserialize(doc)
    except TomlParsingError as e:
        return str(e)


@pytest.mark.parametrize(
    "doc",
    [
        "a = 1\na = 2",
        "[x.y]\n[x]\nk = 1\n[x.z]",
        "[x]\n[x.y]\n[x]",
        "[[p]]\n[[p]]\nn = 2\n[p.q]\nm = 3\n[[p]]",
        "[a.b]\n[[a]]",
        "[[a]]\n[a]",
        "a = 1\na.b = 2",
        "a.b = 1\na.c = 2\n[a]",
        "a.b = 1\n[a.c]\n[a]",
        "a = {x = 1}\na.y = 2",
        "a = 1\na = 2\n[a.b]",
        "[t]\n[t]\n[t.u]",
    ],
)
def test_large_tables_read_like_small_ones(doc):
    # Tables of more than a few keys are looked up through an index: the same lines after
    # twenty other keys must give the same result, errors a line number twenty further on
    # (but for those placed at the start of a document without headers).
    filler = "".join(f"f{i} = {i}\n" for i in range(20))
    small, large = outcome(doc), outcome(filler + doc)
    if isinstance(small, str):
        if small.endswith(" at line 1 column 1"):
            assert large == small
        else:
            line = int(small.split(" at line ")[1].split()[0])
            assert large == small.replace(f" at line {line} ", f" at line {line + 20} ")
    else:
        assert large == {**{f"f{i}": i for i in range(20)}, **small}
