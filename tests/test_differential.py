"""Documents written by another writer read the same here as with the standard library."""

import datetime as dt
import math
import sys

import pytest

from karvo._karvo import deserialize

hypothesis = pytest.importorskip("hypothesis")
tomli_w = pytest.importorskip("tomli_w")
if sys.version_info >= (3, 11):
    import tomllib
else:
    tomllib = pytest.importorskip("tomli")

from hypothesis import given
from hypothesis import strategies as st

text = st.text(st.characters(exclude_categories=("Cs",)), max_size=20)
keys = st.one_of(st.text("abcXYZ019_-", min_size=1, max_size=6), text)
offsets = st.integers(-23 * 60 - 59, 23 * 60 + 59).map(lambda m: dt.timezone(dt.timedelta(minutes=m)))
datetimes = st.datetimes(min_value=dt.datetime(1, 1, 1), timezones=st.none() | offsets)
scalars = st.one_of(
    st.integers(-(2**63), 2**63 - 1),
    st.floats(allow_nan=True),
    st.booleans(),
    text,
    st.dates(),
    st.times(),
    datetimes,
)
values = st.recursive(
    scalars,
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(keys, inner, max_size=4),
    max_leaves=20,
)
documents = st.dictionaries(keys, values, max_size=6)


def same(a, b):
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a):
        return math.isnan(b)
    if isinstance(a, dict):
        return isinstance(b, dict) and list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return isinstance(b, list) and len(a) == len(b) and all(map(same, a, b))
    if isinstance(a, dt.datetime) and a.tzinfo is not None:
        return type(b) is dt.datetime and a == b and a.utcoffset() == b.utcoffset()
    return type(a) is type(b) and a == b


@given(documents)
def test_reads_like_the_standard_library(doc):
    text = tomli_w.dumps(doc)
    assert same(deserialize(text), tomllib.loads(text))


@given(documents)
def test_reads_multiline_arrays_like_the_standard_library(doc):
    text = tomli_w.dumps(doc, multiline_strings=True, indent=2)
    assert same(deserialize(text), tomllib.loads(text))
