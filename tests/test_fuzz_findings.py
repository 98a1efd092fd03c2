"""What the fuzzers met and kept: documents that karvo reads differently from the standard
library on purpose, so that a change there is a decision and not an accident."""

import sys

import pytest

from karvo import TomlParsingError, deserialize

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
