"""The same benchmark on another Python: a virtual environment of that interpreter beside the
repository, karvo built into it from this tree, the peers that install there, then run.py again
inside it with the same options, its report written beside the default one (latest-3.13.md)."""

from __future__ import annotations

import glob
import os
import re
import subprocess
import sys
from pathlib import Path
from typing import Optional

from data import HERE, REPO

REQUIREMENTS = HERE / "requirements.txt"


def find_python(spec: str) -> Path:
    """An interpreter path as given, or the newest pyenv interpreter whose version starts with spec."""
    path = Path(spec).expanduser()
    if path.is_file() and os.access(path, os.X_OK):
        return path
    root = Path(os.environ.get("PYENV_ROOT", Path.home() / ".pyenv"))
    found = [Path(p) for p in glob.glob(str(root / "versions" / f"{spec}*" / "bin" / "python3"))]
    # "3.1" must not pick 3.13: the next character after spec is a dot or the end.
    found = [p for p in found if re.fullmatch(re.escape(spec) + r"(\..*)?", p.parent.parent.name)]
    if not found:
        raise SystemExit(f"no interpreter for --python {spec}: not a path, and no {root}/versions/{spec}*/bin/python3")

    def key(p: Path) -> tuple:
        return tuple(int(x) if x.isdigit() else -1 for x in re.split(r"[.]", p.parent.parent.name))

    return max(found, key=key)


def minor_of(python: Path) -> str:
    out = subprocess.run(
        [str(python), "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
        capture_output=True, text=True, check=True,
    )
    return out.stdout.strip()


def requirement_names() -> list[tuple[str, str]]:
    """(line, distribution name) for each requirement."""
    out = []
    for line in REQUIREMENTS.read_text(encoding="utf-8").splitlines():
        line = line.split("#", 1)[0].strip()
        m = re.match(r"[A-Za-z0-9][A-Za-z0-9._-]*", line)
        if m:
            out.append((line, m.group(0)))
    return out


def pip(venv_python: Path, *args: str) -> subprocess.CompletedProcess:
    return subprocess.run(
        [str(venv_python), "-m", "pip", "--disable-pip-version-check", *args],
        capture_output=True, text=True,
    )


def prepare(python: Path, minor: str) -> tuple[Path, list[str]]:
    """The venv's interpreter, and one note per requirement left out."""
    venv = REPO / f".venv-bench-{minor}"
    venv_python = venv / "bin" / "python"
    if not venv_python.exists():
        print(f"[{minor}] creating {venv}", file=sys.stderr)
        subprocess.run([str(python), "-m", "venv", str(venv)], check=True)
    print(f"[{minor}] building karvo from {REPO}", file=sys.stderr)
    res = pip(venv_python, "install", "-q", "--force-reinstall", "--no-deps", str(REPO))
    if res.returncode != 0:
        raise SystemExit(f"[{minor}] karvo did not build:\n{res.stdout}{res.stderr}")
    print(f"[{minor}] installing the peers of {REQUIREMENTS.name}", file=sys.stderr)
    reqs = requirement_names()
    failed: dict[str, str] = {}
    if pip(venv_python, "install", "-q", "-r", str(REQUIREMENTS)).returncode != 0:
        # One peer that does not install here must not keep the others out.
        for line, name in reqs:
            res = pip(venv_python, "install", "-q", line)
            if res.returncode != 0:
                tail = (res.stderr.strip().splitlines() or ["pip failed"])[-1]
                failed[name] = f"pip could not install {line!r} ({tail[:120]})"
    # What pip skipped without failing: a requirement whose marker excludes this Python.
    check = "import importlib.metadata as m, sys\nfor n in sys.argv[1:]:\n    try: m.version(n)\n    except m.PackageNotFoundError: print(n)"
    missing = subprocess.run(
        [str(venv_python), "-c", check, *(name for _, name in reqs)], capture_output=True, text=True
    ).stdout.split()
    for name in missing:
        failed.setdefault(name, "not made for this Python version")
    notes = [f"{name} left out on Python {minor}: {why}" for name, why in failed.items()]
    for note in notes:
        print(f"[{minor}] {note}", file=sys.stderr)
    return venv_python, notes


def beside(path: Path, minor: str) -> Path:
    return path.with_name(f"{path.stem}-{minor}{path.suffix}")


def forwarded(argv: list[str]) -> list[str]:
    """The command line without --python, --output and --chart (set per interpreter)."""
    out, skip = [], False
    for arg in argv:
        if skip:
            skip = False
            continue
        if arg in ("--python", "--output", "--chart"):
            skip = True
            continue
        if arg.startswith(("--python=", "--output=", "--chart=")):
            continue
        out.append(arg)
    return out


def run_on(specs: list[str], argv: list[str], output: Path, chart: Optional[Path]) -> int:
    status = 0
    for spec in specs:
        python = find_python(spec)
        minor = minor_of(python)
        venv_python, notes = prepare(python, minor)
        cmd = [str(venv_python), str(HERE / "run.py"), *forwarded(argv), "--output", str(beside(output, minor))]
        if chart is not None:
            cmd += ["--chart", str(beside(chart, minor))]
        for note in notes:
            cmd += ["--setup-note", note]
        print(f"[{minor}] running the benchmark with {python}", file=sys.stderr)
        status = subprocess.run(cmd, cwd=REPO).returncode or status
    return status
