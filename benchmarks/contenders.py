"""Who is measured: one row per library, so adding a peer is one line; and how each is loaded."""

from __future__ import annotations

import importlib
import platform
from dataclasses import dataclass
from functools import partial
from typing import Any, Callable, Optional


@dataclass(frozen=True)
class Reader:
    name: str
    module: str
    dist: Optional[str]  # distribution name for the version; None for the standard library
    make: Callable[[Any], Callable[[Any], Any]]


@dataclass(frozen=True)
class Writer:
    name: str
    module: str
    dist: Optional[str]
    compact: Callable[[Any], Callable[[Any], Any]]
    # None: the library has one layout, so its compact figure stands in the pretty table too.
    pretty: Optional[Callable[[Any], Callable[[Any], Any]]] = None


KARVO = "karvo"

READERS = (
    Reader(KARVO, "karvo._karvo", "karvo", lambda m: m.deserialize),
    Reader("tomllib", "tomllib", None, lambda m: m.loads),
    Reader("tomli", "tomli", "tomli", lambda m: m.loads),
    Reader("toml", "toml", "toml", lambda m: m.loads),
    Reader("tomlkit", "tomlkit", "tomlkit", lambda m: m.loads),
    Reader("pytomlpp", "pytomlpp", "pytomlpp", lambda m: m.loads),
    # 1.0.0: the TOML version the other contenders read.
    Reader("toml_rs", "toml_rs", "toml-rs", lambda m: partial(m.loads, toml_version="1.0.0")),
    Reader("fasttoml", "fasttoml", "fasttoml", lambda m: m.loads),
    Reader("qtoml", "qtoml", "qtoml", lambda m: m.loads),
)

WRITERS = (
    Writer(KARVO, "karvo._karvo", "karvo", lambda m: m.serialize, lambda m: m.serialize_pretty),
    Writer("tomli_w", "tomli_w", "tomli-w", lambda m: m.dumps),
    Writer("toml", "toml", "toml", lambda m: m.dumps),
    Writer("tomlkit", "tomlkit", "tomlkit", lambda m: m.dumps),
    Writer("pytomlpp", "pytomlpp", "pytomlpp", lambda m: m.dumps),
    Writer(
        "toml_rs",
        "toml_rs",
        "toml-rs",
        lambda m: partial(m.dumps, toml_version="1.0.0"),
        lambda m: partial(m.dumps, pretty=True, toml_version="1.0.0"),
    ),
    Writer("qtoml", "qtoml", "qtoml", lambda m: m.dumps),
)

# The JSON floor: the same data as JSON text (date-times as ISO text).
JSON_READERS = (
    Reader("json", "json", None, lambda m: m.loads),
    Reader("orjson", "orjson", "orjson", lambda m: m.loads),
)
JSON_WRITERS = (
    Writer("json", "json", None, lambda m: m.dumps),
    Writer("orjson", "orjson", "orjson", lambda m: m.dumps),
)

# The object-building floor of a read: karvo's own result rebuilt from a binary form made
# beforehand, so the figure is the cost of making those objects and little else.
FLOOR_READERS = (
    Reader("pickle", "pickle", None, lambda m: m.loads),
    Reader("marshal", "marshal", None, lambda m: m.loads),
)
# The floor of a write: orjson given the very objects karvo writes (date-times included, which
# orjson formats itself), to JSON bytes.
SAME_WRITERS = (Writer("orjson_same", "orjson", "orjson", lambda m: m.dumps),)

# Contenders that are not TOML libraries: never "the fastest peer".
FLOOR = frozenset(c.name for c in JSON_READERS + JSON_WRITERS + FLOOR_READERS + SAME_WRITERS)

ALL_READERS = READERS + JSON_READERS + FLOOR_READERS
ALL_WRITERS = WRITERS + JSON_WRITERS + SAME_WRITERS

# The data that writers get and results are checked against comes from the fastest of these
# (tomli's wheels are compiled; tomllib is its pure-Python form).
REFERENCE_READERS = ("tomli", "tomllib")


def is_fatal(exc: BaseException) -> bool:
    return isinstance(exc, KeyboardInterrupt)


def error_text(exc: BaseException, limit: int = 160) -> str:
    msg = " ".join(str(exc).split())
    if len(msg) > limit:
        msg = msg[: limit - 1] + "…"
    return f"{type(exc).__name__}: {msg}" if msg else type(exc).__name__


_modules: dict[str, tuple[Any, Optional[str]]] = {}


def load_module(name: str) -> tuple[Any, Optional[str]]:
    """The module, or None and why it is not available; tried once per process."""
    if name not in _modules:
        try:
            _modules[name] = (importlib.import_module(name), None)
        except BaseException as exc:  # a broken peer may raise anything on import
            if is_fatal(exc):
                raise
            _modules[name] = (None, error_text(exc))
    return _modules[name]


def version_of(module: str, dist: Optional[str]) -> str:
    import importlib.metadata  # here, not above: a contender's process has no use for it

    if dist is None:
        return f"stdlib (Python {platform.python_version()})"
    try:
        return importlib.metadata.version(dist)
    except importlib.metadata.PackageNotFoundError:
        mod = _modules.get(module, (None, None))[0]
        return str(getattr(mod, "__version__", "?"))
