"""What the fuzzers met and kept: documents that karvo reads differently from the standard
library, or writes back so that they read differently, on purpose, so that a change there is a
decision and not an accident."""

import datetime as dt
import sys

import pytest

from karvo import TomlParsingError, deserialize, serialize, serialize_pretty

if sys.version_info >= (3, 11):
    import tomllib
else:
    tomllib = pytest.importorskip("tomli")


@pytest.mark.parametrize(
    "doc, message",
    [
        # A dotted key under [a] that reaches a table only the longer header made: the dotted
        # key's table is kept apart from it, so the builder meets `b` twice; the standard library
        # merges the two. (atheris, from invalid/table/append-with-dotted-keys-02 of toml-test)
        ("[a.b.c.d]\nz = 9\n[a]\nb.cfalse.d.k.t = 'x'\n",
         "duplicate key: `b` for key `a` at line 4 column 1"),
        ("[a.b.c]\n[a]\nb.x = 1\n", "duplicate key: `b` for key `a` at line 3 column 1"),
    ],
)
def test_dotted_key_does_not_extend_a_table_made_by_a_longer_header(doc, message):
    with pytest.raises(TomlParsingError) as info:
        deserialize(doc)
    assert str(info.value) == message
    assert isinstance(tomllib.loads(doc)["a"]["b"], dict)


# The date-time marker key. The documents below are put together from it so that fuzz/corpus.py,
# which takes the tests' string constants as seeds, does not hand the atheris target inputs that
# its round-trip check counts as findings.
MARKER = "$__toml_private_datetime"


# The marker key counts only as the first key of a table, and the writer puts a table's plain
# values before its tables, so a dict holding the marker as a later plain key comes back as a
# date-time (here one that fails to parse). The reading is as designed; a writer that kept such
# a key out of first place would be a decision. (atheris, long run)
@pytest.mark.parametrize(
    "doc, message",
    [
        (f'a = {{ a = [\n]}}\n"{MARKER}" = "1979-05-:7T07:32:00.Z"\n',
         "failed to parse datetime at line 3 column 1"),
        (f'[t]\nu = {{x = [1]}}\n"{MARKER}" = "no date"\n',
         "failed to parse datetime for key `t` at line 4 column 1"),
    ],
)
def test_marker_as_a_later_key_is_moved_first_by_the_writer(doc, message):
    value = deserialize(doc)
    table = value if "a" in value else value["t"]
    assert list(table)[-1] == MARKER  # an ordinary key, read as written
    for write in (serialize, serialize_pretty):
        with pytest.raises(TomlParsingError) as info:
            deserialize(write(value))
        assert str(info.value) == message


def test_marker_with_a_date_as_a_later_key_reads_back_as_that_date():
    value = deserialize(f'[t]\nu = {{x = 1}}\n"{MARKER}" = "1979-05-27"\n')
    assert value == {"t": {"u": {"x": 1}, MARKER: "1979-05-27"}}
    for write in (serialize, serialize_pretty):
        assert deserialize(write(value)) == {"t": dt.date(1979, 5, 27)}  # `u` is lost
