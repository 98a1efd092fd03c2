"""TOML for Python: exact and fast reading and writing with a native core.

``loads``/``load`` read TOML and ``dumps``/``dump`` write it; the native
functions ``deserialize``, ``serialize`` and ``serialize_pretty`` are
re-exported unchanged.
"""

from __future__ import annotations

# Only modules the interpreter has loaded at start-up, so that ``import karvo`` stays cheap: not
# even typing (with re, collections and more behind it), whose names are for type checkers only.
import io
import os
import stat
import sys

TYPE_CHECKING = False  # what typing.TYPE_CHECKING is at run time; type checkers take it as True
if TYPE_CHECKING:
    from datetime import datetime, timedelta, tzinfo
    from typing import Any, Callable, Literal, Optional, Protocol, Union, cast
else:

    def cast(_type: object, value: object) -> object:
        return value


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
    "TzInfo",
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
    # The same shared object loads as _karvo did, through the classes of _karvo's own spec:
    # importlib.machinery is not loaded at start-up and need not be imported for them. An
    # import hook may have given _karvo a loader of its own (editable installs do), whose class
    # cannot be made this way; the interpreter's loader of extension files reads the file then.
    spec = _karvo.__spec__
    path = _karvo.__file__
    assert spec is not None and spec.loader is not None and path is not None
    loader_class: Any = type(spec.loader)
    file_loader: Any = sys.modules["_frozen_importlib_external"].ExtensionFileLoader
    if not issubclass(loader_class, file_loader):
        loader_class = file_loader
    loader = loader_class(name, path)
    native_spec = sys.modules["_frozen_importlib"].ModuleSpec(name, loader, origin=path)
    module = loader.create_module(native_spec)
    loader.exec_module(module)
    sys.modules[name] = module
    return module


_native = _load_native()

# Code written against the standard library's reader catches this name.
TOMLDecodeError = TomlParsingError

if TYPE_CHECKING:

    class TzInfo(tzinfo):
        """The fixed-offset time zone of every offset date-time that is read."""

        def __new__(cls, hours: int, minutes: int) -> TzInfo: ...
        def seconds(self) -> int: ...
        # Only a datetime: a time or None raises TypeError.
        def utcoffset(self, dt: datetime) -> timedelta: ...  # type: ignore[override]
        def tzname(self, _dt: object) -> str: ...
        def dst(self, _dt: object) -> None: ...

    class _ReadsBytes(Protocol):
        def read(self) -> bytes: ...

    class _ReadsText(Protocol):
        def read(self) -> str: ...

    class _WritesBytes(Protocol):
        def write(self, data: bytes, /) -> object: ...

    class _WritesText(Protocol):
        def write(self, data: str, /) -> object: ...

    # Spelled with Union: type checkers read these aliases as for Python 3.9.
    StrPath = Union[str, "os.PathLike[str]"]
    Source = Union[StrPath, _ReadsBytes, _ReadsText]
    Target = Union[StrPath, _WritesBytes, _WritesText]

else:

    def __getattr__(name: str) -> object:
        # The date-time code makes TzInfo at its first use, which imports datetime: done when
        # the class is first asked for, not by every ``import karvo``.
        if name == "TzInfo":
            cls = type(deserialize("d = 1970-01-01T00:00:00Z")["d"].tzinfo)
            globals()["TzInfo"] = cls
            return cls
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

    def __dir__() -> list[str]:
        return sorted(set(globals()) | {"TzInfo"})


if TYPE_CHECKING:
    _TomlVersion = Literal["1.0", "1.1"]

    def loads(
        s: str,
        /,
        *,
        parse_float: Callable[[str], Any] = float,
        toml_version: _TomlVersion = "1.1",
        none_value: str | None = None,
    ) -> dict[str, Any]:
        """Read the TOML document ``s`` into a dict.

        ``toml_version`` is ``"1.1"`` (TOML 1.1.0, the default) or ``"1.0"``
        (TOML 1.0.0 exactly, as ``deserialize`` reads). ``parse_float`` is
        called with the text of every float literal, as written, and its
        result stands for the float. Every string value equal to
        ``none_value`` becomes ``None``. Raises ``TomlParsingError`` (also
        named ``TOMLDecodeError``).
        """
        ...

else:
    # The native entry itself, with the same signature and text, so that a call costs no Python
    # frame. A document whose first key is the internal date-time marker gives a date-time
    # object, not a dict.
    loads = _native.loads


def load(
    source: Source,
    /,
    *,
    parse_float: Callable[[str], Any] = float,
    toml_version: _TomlVersion = "1.1",
    none_value: str | None = None,
) -> dict[str, Any]:
    """Read a TOML document from a file object (binary or text) or a path.

    Bytes must be UTF-8; anything else raises ``TomlParsingError`` pointing
    at the first bad byte. The options are those of ``loads``.
    """
    if isinstance(source, (str, os.PathLike)):
        with open(source, "rb") as f:
            data: object = f.read()
    elif isinstance(source, (bytes, bytearray, memoryview)):
        raise TypeError("load() takes a file object or a path; use loads() for a document in memory")
    else:
        data = source.read()
    if isinstance(data, str):
        return loads(data, parse_float=parse_float, toml_version=toml_version, none_value=none_value)
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError(f"read() returned '{type(data).__name__}', expected bytes or str")
    # The bytes are read as they are, with no str decoded from them and encoded back; the core
    # gives None when they are not UTF-8, and the decoding then says where.
    data = bytes(data)
    result: dict[str, Any] | None = _native._load_utf8(
        data, parse_float=parse_float, toml_version=toml_version, none_value=none_value
    )
    if result is None:
        return loads(_decode(data), parse_float=parse_float, toml_version=toml_version,
                     none_value=none_value)
    return result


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


if TYPE_CHECKING:
    # Spelled with typing names: type checkers read it as for Python 3.9.
    DefaultHook = Optional[Callable[[Any], Any]]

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
    options: dict[str, Any] = {
        "pretty": pretty,
        "none_value": none_value,
        "indent": indent,
        "multiline_strings": multiline_strings,
        "default": default,
    }
    # Serialize first: a failure then touches no file at all. A path or a binary file takes the
    # UTF-8 bytes straight from the writer, with no str made on the way.
    if isinstance(target, (str, os.PathLike)):
        _write_atomic(os.fspath(target), _native.dumps_utf8(obj, **options))
    elif _is_binary(target):
        cast("_WritesBytes", target).write(_native.dumps_utf8(obj, **options))
    else:
        text = dumps(obj, **options)
        try:
            cast("_WritesText", target).write(text)
        except TypeError:
            # A file object of unknown kind that wants bytes refuses str before writing anything.
            cast("_WritesBytes", target).write(text.encode("utf-8"))


def _is_binary(f: object) -> bool:
    if isinstance(f, io.TextIOBase):
        return False
    if isinstance(f, (io.RawIOBase, io.BufferedIOBase)):
        return True
    mode = getattr(f, "mode", None)
    return isinstance(mode, str) and "b" in mode


_CREATE_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0)

# The temporary file's name adds this much to the final name where the folder allows it.
_TEMPORARY_EXTRA = len(".") + len(".12345678.tmp")


def _write_atomic(path: str, data: bytes) -> None:
    try:
        # Follows symbolic links, /dev/stdout's included, as open() does.
        old: os.stat_result | None = os.stat(path)
    except FileNotFoundError:
        old = None
    if old is not None and not stat.S_ISREG(old.st_mode):
        # A FIFO or a device (/dev/null) is written in place, as open() would; a folder is refused
        # by open() itself. Replacing such a file would swap a regular file in.
        with open(path, "wb") as f:
            f.write(data)
        return
    # The new file goes next to the final target of a symbolic link, and replaces it, not the link.
    folder, name = os.path.split(os.path.realpath(path))
    fd, tmp = _create_temporary(folder, name)
    try:
        with open(fd, "wb", closefd=True) as f:
            f.write(data)
            f.flush()
            # Private until the text is complete: only then the final owner and mode.
            if old is not None:
                _keep_owner(f.fileno(), old)
                mode = stat.S_IMODE(old.st_mode)
            else:
                mode = 0o666 & ~_umask()
            _set_mode(f.fileno(), tmp, mode)
            os.fsync(f.fileno())
        os.replace(tmp, os.path.join(folder, name))
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def _create_temporary(folder: str, name: str) -> tuple[int, str]:
    """A new file of mode 0600 in ``folder``, named after ``name`` where the name limit allows."""
    try:
        name_max = os.pathconf(folder or ".", "PC_NAME_MAX")
    except (OSError, ValueError, AttributeError):
        name_max = 255
    prefix = name if len(os.fsencode(name)) + _TEMPORARY_EXTRA <= name_max else "karvo"
    while True:
        tmp = os.path.join(folder, f".{prefix}.{os.urandom(4).hex()}.tmp")
        try:
            return os.open(tmp, _CREATE_FLAGS, 0o600), tmp
        except FileExistsError:
            continue


def _keep_owner(fd: int, old: os.stat_result) -> None:
    # Root rewriting another user's file leaves it theirs; anyone else keeps the group if they may.
    if not hasattr(os, "fchown"):
        return
    new = os.fstat(fd)
    if (new.st_uid, new.st_gid) == (old.st_uid, old.st_gid):
        return
    for uid in (old.st_uid, -1):
        try:
            os.fchown(fd, uid, old.st_gid)
            return
        except PermissionError:
            continue


def _set_mode(fd: int, tmp: str, mode: int) -> None:
    if os.chmod in os.supports_fd:
        os.chmod(fd, mode)
    else:
        os.chmod(tmp, mode)


def _umask() -> int:
    # The umask can only be read by setting it, which races with other threads creating files;
    # Linux shows it in /proc without that.
    try:
        with open("/proc/self/status", "rb") as f:
            for line in f:
                if line.startswith(b"Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    mask = os.umask(0o077)
    os.umask(mask)
    return mask


def _restore_tzinfo(hours: int, minutes: int, negative: bool) -> Any:
    """Rebuilds a pickled ``TzInfo``; its constructor cannot express an offset of -00:MM."""
    sign = "-" if negative else "+"
    text = f"d = 2000-01-01T00:00:00{sign}{abs(hours):02}:{minutes:02}"
    return deserialize(text)["d"].tzinfo
