from typing import Any

__all__ = [
    "TomlParsingError",
    "TomlSerializationError",
    "__version__",
    "VERSION",
    "deserialize",
    "serialize",
    "serialize_pretty",
]

class TomlParsingError(ValueError):
    # Set on every error that deserialize raises; each is None where the error has no position.
    msg: str
    doc: str
    pos: int | None
    lineno: int | None
    colno: int | None

class TomlSerializationError(ValueError): ...

__version__: str
VERSION: str

# A dict in general; a date-time object when the document's first key is the internal marker.
def deserialize(toml_data: str, none_value: str | None = None) -> Any: ...
def serialize(obj: object, none_value: str | None = None) -> str: ...
def serialize_pretty(obj: object, none_value: str | None = None) -> str: ...
