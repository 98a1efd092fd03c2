"""The builder frees the reader's records as it goes: errors met late in a large document, after
much of the tree is gone, must still name their keys and places exactly."""

import pytest

from karvo._karvo import TomlParsingError, deserialize

# Enough entries, elements and tables that the first blocks of each are freed before the end.
PREFIX = "".join(f"[t{i}]\na = [{i}, {i + 1}]\nb = {{ c = {i} }}\n" for i in range(3000))
LINES = PREFIX.count("\n")


@pytest.mark.parametrize(
    ("tail", "message"),
    [
        ("[last]\nx = 1\nx = 2\n",
         f"duplicate key: `x` for key `last` at line {LINES + 3} column 1"),
        ('[last]\n"q" = 1\nq = 2\n',
         f"duplicate key: `q` for key `last` at line {LINES + 3} column 1"),
        ("[last.deep]\nx = 1\n[last]\ndeep.x = 2\n",
         f"duplicate key: `deep` for key `last` at line {LINES + 4} column 1"),
        ("[[arr]]\n[arr.sub]\nx = 1\n[arr.sub]\n",
         f"redefinition of table `arr.sub` for key `arr.sub` at line {LINES + 4} column 1"),
        (
            "[last]\nv = [1, { a = 1979-02-30 }]\n",
            "ValueError: day is out of range for month"
            f" for key `last.v` at line {LINES + 2} column 15",
        ),
    ],
)
def test_late_errors_keep_keys_and_places(tail, message):
    with pytest.raises(TomlParsingError) as err:
        deserialize(PREFIX + tail)
    assert str(err.value) == message


def test_large_document_reads_whole():
    doc = deserialize(PREFIX + "[[arr]]\nx = 1\n[[arr]]\nx = 2\n")
    assert len(doc) == 3001
    assert doc["t2999"] == {"a": [2999, 3000], "b": {"c": 2999}}
    assert doc["arr"] == [{"x": 1}, {"x": 2}]
