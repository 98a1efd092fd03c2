"""Command line: ``python -m karvo [--compact | --pretty | --check] [FILE ...]``."""

from __future__ import annotations

import argparse
import datetime
import json
import os
import sys
from typing import Any, BinaryIO, Sequence

from karvo import TomlParsingError, TomlSerializationError, dumps, load

# Exit statuses.
OK = 0
INVALID = 1  # a document is not valid TOML, or cannot be written in the chosen form
UNREADABLE = 2  # a file cannot be read (missing, a folder, no permission); also bad usage
UNWRITABLE = 2  # the output cannot be written (a full disk, for example)

# The reader takes up to 1000 levels of nesting, and the writers recurse a frame or two per level:
# what they need of the interpreter's recursion limit, whatever the limit is set to.
OUTPUT_RECURSION_LIMIT = 5000

STDIN = "-"

DESCRIPTION = """\
Read a TOML document and print what it holds, as JSON (the default) or as
TOML. With no FILE, or when FILE is -, read standard input.
"""

EPILOG = """\
JSON output: tables become objects, date-times their ISO 8601 text, and
inf/nan the JavaScript names Infinity/NaN.

On invalid TOML the error, the offending line and a caret under the reported
column go to standard error.

exit status: 0 all documents valid, 1 invalid TOML (or, with --compact or
--pretty, data that TOML cannot hold), 2 a file could not be read, the output
could not be written or the arguments were wrong. With --check, each valid
FILE prints "FILE: ok" and the status is the worst over all files.
"""


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python -m karvo",
        description=DESCRIPTION,
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--compact", action="store_true", help="print TOML in the compact layout")
    mode.add_argument(
        "--pretty",
        action="store_true",
        help="print TOML in the readable layout (multi-line arrays, literal strings)",
    )
    mode.add_argument(
        "--check", action="store_true", help="only validate; takes several files"
    )
    parser.add_argument(
        "files",
        nargs="*",
        metavar="FILE",
        help="TOML file to read; - or none for standard input",
    )
    return parser


def _json_default(value: object) -> str:
    if isinstance(value, (datetime.date, datetime.time)):  # datetime is a date
        return value.isoformat()
    raise TypeError(f"{type(value).__name__} is not JSON serializable")


def _label(name: str) -> str:
    return "<stdin>" if name == STDIN else _printable(name)


def _escape(c: str) -> str:
    """``c``, or its escape where it is a control character (C0 but the tab, DEL, C1) or a
    surrogate (a file name's byte that is not UTF-8, which would go out raw or not at all): a
    hostile file or file name must not send escape sequences to the terminal."""
    code = ord(c)
    if (code < 0x20 and c != "\t") or 0x7F <= code <= 0x9F or 0xD800 <= code <= 0xDFFF:
        return {"\n": "\\n", "\r": "\\r"}.get(c, f"\\u{{{code:x}}}")
    return c


def _printable(text: str) -> str:
    if text.isprintable():
        return text
    return "".join(map(_escape, text))


def _read(name: str) -> dict[str, Any]:
    if name == STDIN:
        return load(sys.stdin.buffer)
    return load(name)


def _caret_report(exc: TomlParsingError) -> str:
    """The offending line and a caret under the error's column, or '' without a position."""
    lineno, colno, doc = exc.lineno, exc.colno, getattr(exc, "doc", None)
    if lineno is None or colno is None or not isinstance(doc, str):
        return ""
    lines = doc.split("\n")
    line = lines[lineno - 1].rstrip("\r") if lineno <= len(lines) else ""
    # Tabs in the padding keep the caret under the right character wherever the tab stops are;
    # an escaped character takes the width of its escape, a wide or combining one its own.
    pad = "".join(_padding(c) for c in line[: colno - 1])
    gutter = f"{lineno} | "
    blank = " " * (len(gutter) - 2) + "| "
    return f"{gutter}{_printable(line)}\n{blank}{pad}^\n"


def _padding(c: str) -> str:
    if c == "\t":
        return c
    shown = _escape(c)
    if shown != c:
        return " " * len(shown)
    if c.isascii():
        return " "
    import unicodedata

    if unicodedata.combining(c) or (unicodedata.category(c) in ("Me", "Cf") and c != "\xad"):
        return ""
    return "  " if unicodedata.east_asian_width(c) in ("W", "F") else " "


def _render(data: Any, args: argparse.Namespace) -> str:
    # A document nested as deep as the reader allows must print, not die with RecursionError.
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, OUTPUT_RECURSION_LIMIT))
    try:
        if args.compact or args.pretty:
            return dumps(data, pretty=args.pretty)
        return json.dumps(data, indent=2, ensure_ascii=False, default=_json_default) + "\n"
    finally:
        sys.setrecursionlimit(limit)


def _out() -> BinaryIO:
    # TOML and JSON text are UTF-8 whatever the locale says.
    sys.stdout.flush()
    return sys.stdout.buffer


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    names: list[str] = args.files or [STDIN]
    if len(names) > 1 and not args.check:
        build_parser().error("several files are accepted only with --check")
    status = OK
    for name in names:
        try:
            data = _read(name)
        except OSError as exc:
            reason = _printable(exc.strerror or str(exc))
            print(f"python -m karvo: cannot read {name!r}: {reason}", file=sys.stderr)
            status = max(status, UNREADABLE)
            continue
        except TomlParsingError as exc:
            print(f"{_label(name)}: {_printable(str(exc))}", file=sys.stderr)
            sys.stderr.write(_caret_report(exc))
            status = max(status, INVALID)
            continue
        if args.check:
            # A line for the terminal, in its encoding; whatever it cannot show is escaped.
            line = f"{_label(name)}: ok\n"
            output = line.encode(sys.stdout.encoding or "utf-8", "backslashreplace")
        else:
            try:
                output = _render(data, args).encode("utf-8")
            except TomlSerializationError as exc:
                message = _printable(str(exc))
                print(f"{_label(name)}: cannot write as TOML: {message}", file=sys.stderr)
                return INVALID
        try:
            out = _out()
            out.write(output)
            out.flush()
        except BrokenPipeError:
            raise
        except OSError as exc:
            reason = _printable(exc.strerror or str(exc))
            print(f"python -m karvo: cannot write the output: {reason}", file=sys.stderr)
            _drop_output()
            return UNWRITABLE
    return status


def _drop_output() -> None:
    # What could not be written stays buffered: send it nowhere, or the flush at exit fails again.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())


def _run() -> None:
    try:
        code = main()
    except BrokenPipeError:
        # The reader went away (``| head``): stop quietly.
        _drop_output()
        code = INVALID
    sys.exit(code)


if __name__ == "__main__":
    _run()
