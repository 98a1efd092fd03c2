"""Typical uses of the package, checked by ``mypy --strict`` (see test_typing.py)."""

from __future__ import annotations

import datetime
import decimal
import io
import sys
from decimal import Decimal

from collections import OrderedDict
from pathlib import Path
from typing import Any

import karvo


def server_port(path: Path) -> int:
    config: dict[str, Any] = karvo.load(path)
    port = config["server"]["port"]
    assert isinstance(port, int)
    return port


def describe_error(text: str) -> str | None:
    try:
        karvo.loads(text, none_value="null")
    except karvo.TOMLDecodeError as exc:
        if exc.lineno is not None and exc.colno is not None:
            return f"{exc.msg} (line {exc.lineno}, character {exc.colno} of {len(exc.doc)})"
        return exc.msg
    return None


def save(data: dict[str, Any], path: str) -> str:
    karvo.dump(data, path, pretty=True)
    karvo.dump(data, Path(path), none_value="-")
    with open(path, "rb") as binary:
        karvo.load(binary)
    with open(path, encoding="utf-8") as text:
        karvo.load(text)
    with open(path, "wb") as out:
        karvo.dump(data, out)
    karvo.dump(data, io.BytesIO())
    karvo.dump(data, io.StringIO())
    karvo.dump(data, sys.stdout)
    karvo.load(io.BytesIO(b"a = 1"))
    karvo.load(sys.stdin)
    try:
        return karvo.dumps(data) + karvo.serialize_pretty(data, "null")
    except karvo.TomlSerializationError as exc:
        return str(exc)


def stamp() -> str:
    value = karvo.loads("t = 1979-05-27T07:32:00Z")["t"]
    assert isinstance(value, datetime.datetime)
    raw: Any = karvo.deserialize("a = 1")
    version: str = karvo.__version__ + karvo.VERSION
    return value.isoformat() + str(raw) + version


def exact_prices(text: str, path: Path) -> Decimal:
    prices = karvo.loads(text, parse_float=Decimal, toml_version="1.0")
    karvo.load(path, parse_float=lambda literal: literal, toml_version="1.1", none_value="-")
    with open(path, "rb") as f:
        karvo.load(f, parse_float=float)
    price = prices["price"]
    assert isinstance(price, Decimal)
    return price


def offset_minutes(value: datetime.datetime) -> int:
    zone = value.tzinfo
    if isinstance(zone, karvo.TzInfo):
        name: str = zone.tzname(None)
        delta: datetime.timedelta = zone.utcoffset(value)
        assert name.startswith("UTC") and delta.total_seconds() == zone.seconds()
        return zone.seconds() // 60
    return 0


def india() -> datetime.tzinfo:
    return karvo.TzInfo(5, 30)

def encode(obj: object) -> object:
    if isinstance(obj, set):
        return sorted(obj)
    raise TypeError(f"cannot write {type(obj).__name__}")


def write_options(path: Path) -> str:
    data = OrderedDict(price=decimal.Decimal("1.50"), tags={"b", "a"}, note="two\nlines")
    karvo.dump(data, path, pretty=True, indent=2, multiline_strings=True, default=encode)
    karvo.dump(data, io.StringIO(), multiline_strings=None, default=None)
    try:
        return karvo.dumps(data, indent=0, multiline_strings=False, default=encode)
    except TypeError as exc:  # what tomli_w raises for an unwritable object
        assert isinstance(exc, karvo.TomlSerializationTypeError)
        return str(exc)
