"""The order in which each table's entries are written: plain values, arrays on key/value lines,
arrays of tables, then sub-tables, each part in dict order, at every depth."""

import sys
from datetime import datetime, timedelta, tzinfo

import pytest

from karvo import TomlSerializationError, serialize, serialize_pretty

if sys.version_info >= (3, 11):
    import tomllib
else:
    import tomli as tomllib


def lines(*rows):
    return "".join(row + "\n" for row in rows)


AUTHORS_AFTER_KEYWORDS = lines(
    "[project]", 'name = "p"', 'keywords = ["k"]', "", "[[project.authors]]", 'name = "A"', "",
    "[project.urls]", 'h = "u"')

# (object, none text, compact text); each was refused before arrays of tables waited for the
# other arrays of their table.
ORDERS = [
    pytest.param({"a": [{"x": 1}], "b": [1, 2]}, None, lines("b = [1, 2]", "", "[[a]]", "x = 1"),
                 id="values-after-tables"),
    pytest.param({"project": {"name": "p", "authors": [{"name": "A"}], "keywords": ["k"],
                              "urls": {"h": "u"}}}, None, AUTHORS_AFTER_KEYWORDS, id="pyproject"),
    pytest.param({"a": [{"x": 1}], "b": []}, None, lines("b = []", "", "[[a]]", "x = 1"),
                 id="empty-array"),
    pytest.param({"a": [{"x": 1}], "b": [None, None]}, None, lines("b = []", "", "[[a]]", "x = 1"),
                 id="all-dropped"),
    pytest.param({"a": [{"x": 1}], "b": [None]}, "n", lines('b = ["n"]', "", "[[a]]", "x = 1"),
                 id="none-text-item"),
    # With a none text the None is an item, so the list is no array of tables: both are lines.
    pytest.param({"a": [None, {"x": 1}], "b": [1]}, "n", lines('a = ["n", {x = 1}]', "b = [1]"),
                 id="none-text-makes-mixed"),
    pytest.param({"a": [None, {"x": 1}, None], "b": [1]}, None,
                 lines("b = [1]", "", "[[a]]", "x = 1"), id="first-element-after-dropped-none"),
    pytest.param({"a": ({"x": 1},), "b": (1,)}, None, lines("b = [1]", "", "[[a]]", "x = 1"),
                 id="tuples"),
    pytest.param({"a": [{"x": 1}], "b": [{"y": 1}, 2]}, None,
                 lines("b = [{y = 1}, 2]", "", "[[a]]", "x = 1"), id="mixed-array-is-a-line"),
    pytest.param({"a": [{"x": 1}], "b": [[{"y": 1}]]}, None,
                 lines("b = [[{y = 1}]]", "", "[[a]]", "x = 1"), id="array-of-arrays-is-a-line"),
    pytest.param({"t": {"a": [{"x": 1}], "b": [1]}}, None,
                 lines("[t]", "b = [1]", "", "[[t.a]]", "x = 1"), id="in-a-sub-table"),
    pytest.param({"t": {"u": {"a": [{"x": 1}], "b": []}}}, None,
                 lines("[t.u]", "b = []", "", "[[t.u.a]]", "x = 1"), id="in-a-header-less-table"),
    pytest.param({"t": [{"a": [{"x": 1}], "b": [1]}, {"a": [{"x": 2}], "b": [2]}]}, None,
                 lines("[[t]]", "b = [1]", "", "[[t.a]]", "x = 1", "", "[[t]]", "b = [2]", "",
                       "[[t.a]]", "x = 2"), id="in-elements-of-an-array-of-tables"),
    pytest.param({"t1": [{"x": 1}], "v1": [1], "s": 1, "t2": [{}], "v2": (), "d": {"z": 1}}, None,
                 lines("s = 1", "v1 = [1]", "v2 = []", "", "[[t1]]", "x = 1", "", "[[t2]]", "",
                       "[d]", "z = 1"), id="each-part-in-dict-order"),
]


@pytest.mark.parametrize("obj, none_value, text", ORDERS)
def test_arrays_of_tables_follow_the_other_arrays(obj, none_value, text):
    assert serialize(obj, none_value) == text
    for dump in (serialize, serialize_pretty):
        back = tomllib.loads(dump(obj, none_value))
        assert back == tomllib.loads(text)


def test_pretty_layout_of_the_reordered_table():
    obj = {"a": [{"x": 1}], "b": [1, 2]}
    assert serialize_pretty(obj) == "b = [\n    1,\n    2,\n]\n\n[[a]]\nx = 1\n"


def test_inline_tables_keep_dict_order():
    # Inside an inline table the entries need no order: arrays of dicts there are lines anyway.
    obj = {"k": [1, {"a": [{"x": 1}], "b": [1], "c": 2}]}
    assert serialize(obj) == "k = [1, {a = [{x = 1}], b = [1], c = 2}]\n"


class TurningZone(tzinfo):
    """Replaces a list's first item when asked for its offset, which the walk does mid-table."""

    def __init__(self, victim, item):
        self.victim, self.item = victim, item

    def utcoffset(self, dt):
        self.victim[0] = self.item
        return timedelta(0)


def test_a_list_that_turns_into_values_after_a_header_is_refused():
    # Taken for an array of tables, it holds a value by the time it is written: the table is
    # already closed by [[a]], and the writer's own check refuses the line.
    late = [{"y": 1}]
    obj = {"a": [{"x": 1}], "b": late, "v": [datetime(2020, 1, 2, tzinfo=TurningZone(late, 5))]}
    with pytest.raises(TomlSerializationError) as info:
        serialize(obj)
    assert info.value.args == ("values must be emitted before tables",)


def test_a_list_that_turns_into_tables_is_still_written():
    early = [1]
    obj = {"p": datetime(2020, 1, 2, tzinfo=TurningZone(early, {"y": 1})), "b": early}
    assert serialize(obj) == lines("p = 2020-01-02T00:00:00Z", "", "[[b]]", "y = 1")
