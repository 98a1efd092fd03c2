"""TOML for Python: exact and fast reading and writing with a native core.

``loads``/``load`` read TOML and ``dumps``/``dump`` write it; the native
functions ``deserialize``, ``serialize`` and ``serialize_pretty`` are
re-exported unchanged.
"""

from __future__ import annotations

import io
import os
import secrets
import stat
import sys
from importlib.machinery import ExtensionFileLoader, ModuleSpec
from typing import TYPE_CHECKING, Any, Callable, Optional, Protocol, Union, cast

from karvo import _karvo
from karvo._karvo import (
    VERSION,
    TomlParsingError,
    TomlSerializationError,
    __version__,
    deserialize,
    serialize,
    serialize_pretty,
)

__all__ = [
    "TomlParsingError",
    "TomlSerializationError",
    "__version__",
    "VERSION",
    "deserialize",
    "serialize",
    "serialize_pretty",
    "TOMLDecodeError",
    "TomlSerializationTypeError",
    "loads",
    "load",
    "dumps",
    "dump",
]



def _load_native() -> Any:
    # The package's options live in a second module of the same shared object, so that
    # ``karvo._karvo`` keeps exactly its own attributes while both share one core.
    name = "karvo._native"
    if name in sys.modules:
        return sys.modules[name]
    path = _karvo.__file__
    assert path is not None
    loader = ExtensionFileLoader(name, path)
    spec = ModuleSpec(name, loader, origin=path)
    module = loader.create_module(spec)
    loader.exec_module(module)
    sys.modules[name] = module
    return module


_native = _load_native()

# Code written against the standard library's reader catches this name.
TOMLDecodeError = TomlParsingError


class _ReadsBytes(Protocol):
    def read(self) -> bytes: ...


class _ReadsText(Protocol):
    def read(self) -> str: ...


class _WritesBytes(Protocol):
    def write(self, data: bytes, /) -> object: ...


class _WritesText(Protocol):
    def write(self, data: str, /) -> object: ...


# Runtime aliases, so they must be spelled with typing names on Python 3.9.
StrPath = Union[str, "os.PathLike[str]"]
Source = Union[StrPath, _ReadsBytes, _ReadsText]
Target = Union[StrPath, _WritesBytes, _WritesText]


def loads(s: str, *, none_value: str | None = None) -> dict[str, Any]:
    """Read the TOML document ``s`` into a dict.

    Every string value equal to ``none_value`` becomes ``None``. Raises
    ``TomlParsingError`` (also available as ``TOMLDecodeError``).
    """
    if not isinstance(s, str):
        raise TypeError(
            f"loads() takes a str, not '{type(s).__name__}'"
            + ("; decode bytes first or use load()" if isinstance(s, (bytes, bytearray)) else "")
        )
    # A document whose first key is the internal date-time marker gives a date-time object, not a
    # dict; every other document gives a dict.
    result: dict[str, Any] = deserialize(s, none_value)
    return result


def load(source: Source, *, none_value: str | None = None) -> dict[str, Any]:
    """Read a TOML document from a file object (binary or text) or a path.

    Bytes must be UTF-8; anything else raises ``TomlParsingError`` pointing
    at the first bad byte.
    """
    if isinstance(source, (str, os.PathLike)):
        with open(source, "rb") as f:
            data: object = f.read()
    elif isinstance(source, (bytes, bytearray, memoryview)):
        raise TypeError("load() takes a file object or a path; use loads() for a document in memory")
    else:
        data = source.read()
    if isinstance(data, (bytes, bytearray, memoryview)):
        text = _decode(bytes(data))
    elif isinstance(data, str):
        text = data
    else:
        raise TypeError(f"read() returned '{type(data).__name__}', expected bytes or str")
    return loads(text, none_value=none_value)


def _decode(data: bytes) -> str:
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise _utf8_error(data, exc) from None


def _utf8_error(data: bytes, exc: UnicodeDecodeError) -> TomlParsingError:
    # Everything before the first bad byte is valid, so character positions can be counted on it.
    prefix = data[: exc.start].decode("utf-8")
    line_start = prefix.rfind("\n") + 1
    lineno = prefix.count("\n") + 1
    byte_column = exc.start - (data.rfind(b"\n", 0, exc.start) + 1) + 1
    msg = f"invalid UTF-8 ({exc.reason}): byte 0x{data[exc.start]:02x}"
    err = TomlParsingError(f"{msg} at line {lineno} column {byte_column}")
    # Same attributes as the reader's errors; in ``doc`` each bad sequence shows as U+FFFD.
    err.msg = msg
    err.doc = data.decode("utf-8", "replace")
    err.pos = len(prefix)
    err.lineno = lineno
    err.colno = len(prefix) - line_start + 1
    return err


class TomlSerializationTypeError(TomlSerializationError, TypeError):
    """An object or key of a type TOML cannot write (and ``default`` did not convert).

    It is also a ``TypeError``, which other writers raise for the same refusal.
    """


# A runtime alias, so it must be spelled with typing names on Python 3.9.
DefaultHook = Optional[Callable[[Any], Any]]

if TYPE_CHECKING:

    def dumps(
        obj: object,
        /,
        *,
        pretty: bool = False,
        none_value: str | None = None,
        indent: int = 4,
        multiline_strings: bool | None = None,
        default: DefaultHook = None,
    ) -> str:
        """Write ``obj`` (normally a mapping) as TOML text."""
        ...

else:
    # The native function itself, with its own signature and docstring: the package adds no call
    # of its own, so it costs what serialize costs.
    dumps = _native.dumps


def dump(
    obj: object,
    target: Target,
    /,
    *,
    pretty: bool = False,
    none_value: str | None = None,
    indent: int = 4,
    multiline_strings: bool | None = None,
    default: DefaultHook = None,
) -> None:
    """Write ``obj`` as TOML to a file object (text or binary) or a path.

    The options are those of ``dumps``. A path is replaced atomically: the
    text goes to a temporary file in the same folder, which then takes the
    path's place, so a failure leaves the old file as it was.
    """
    # Serialize first: a failure then touches no file at all.
    text = dumps(
        obj,
        pretty=pretty,
        none_value=none_value,
        indent=indent,
        multiline_strings=multiline_strings,
        default=default,
    )
    if isinstance(target, (str, os.PathLike)):
        _write_atomic(os.fspath(target), text.encode("utf-8"))
    elif _is_binary(target):
        cast(_WritesBytes, target).write(text.encode("utf-8"))
    else:
        try:
            cast(_WritesText, target).write(text)
        except TypeError:
            # A file object of unknown kind that wants bytes refuses str before writing anything.
            cast(_WritesBytes, target).write(text.encode("utf-8"))


def _is_binary(f: object) -> bool:
    if isinstance(f, io.TextIOBase):
        return False
    if isinstance(f, (io.RawIOBase, io.BufferedIOBase)):
        return True
    mode = getattr(f, "mode", None)
    return isinstance(mode, str) and "b" in mode


_CREATE_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0)


def _write_atomic(path: str, data: bytes) -> None:
    # Write through a symbolic link, not over it.
    path = os.path.realpath(path)
    folder, name = os.path.split(path)
    try:
        mode: int | None = stat.S_IMODE(os.stat(path).st_mode)
    except FileNotFoundError:
        mode = None
    while True:
        tmp = os.path.join(folder, f".{name}.{secrets.token_hex(4)}.tmp")
        try:
            # 0o666 lets the umask decide, as for any new file.
            fd = os.open(tmp, _CREATE_FLAGS, 0o666)
            break
        except FileExistsError:
            continue
    try:
        with open(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        if mode is not None:
            os.chmod(tmp, mode)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def _restore_tzinfo(hours: int, minutes: int, negative: bool) -> Any:
    """Rebuilds a pickled ``TzInfo``; its constructor cannot express an offset of -00:MM."""
    sign = "-" if negative else "+"
    text = f"d = 2000-01-01T00:00:00{sign}{abs(hours):02}:{minutes:02}"
    return deserialize(text)["d"].tzinfo
