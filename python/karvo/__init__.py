"""TOML for Python: exact and fast reading and writing with a native core."""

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
]
