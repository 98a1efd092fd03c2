"""Writes every real TOML document it can find and checks that it reads back equal.

    python scripts/real_documents.py [--cache DIR] [--no-download] [--root DIR ...] [--extra DIR ...]

It gathers every pyproject.toml, Cargo.toml, Cargo.lock, uv.lock and poetry.lock on the
machine (/proc, /sys and /dev left out) and inside the source distributions of a dozen popular
projects, which it downloads into the cache folder with pip on first use. Each document is read
with the standard library's reader (documents that reader refuses are counted and skipped),
written with karvo.serialize and karvo.serialize_pretty, and read back; both texts must give the
same document. --extra adds every *.toml file under a folder (the benchmark documents, say).
Documents met twice, under two paths or in two archives, count once. The summary
line comes last; any failure is listed above it and makes the exit status 1.
"""

from __future__ import annotations

import argparse
import hashlib
import math
import os
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

if sys.version_info >= (3, 11):
    import tomllib
else:  # pragma: no cover - the reader's twin on older interpreters
    import tomli as tomllib

import karvo

NAMES = {"pyproject.toml", "Cargo.toml", "Cargo.lock", "uv.lock", "poetry.lock"}
SKIPPED_ROOTS = ("/proc", "/sys", "/dev")
# Popular projects whose source distributions carry such documents (ruff, maturin and
# cryptography carry Cargo files as well).
SDISTS = ["requests", "numpy", "pandas", "black", "rich", "httpx", "pydantic", "fastapi",
          "poetry-core", "ruff", "maturin", "cryptography"]
ARCHIVE_SUFFIXES = (".tar.gz", ".tgz", ".tar.bz2", ".tar.xz", ".zip")
DEFAULT_CACHE = Path(os.environ.get("XDG_CACHE_HOME", Path.home() / ".cache")) / "karvo-sdists"


def files_on_machine(roots):
    """(label, bytes) of each matching regular file under the roots, each real path once."""
    seen = set()
    for root in roots:
        for folder, dirs, files in os.walk(root, onerror=lambda e: None):
            if folder in SKIPPED_ROOTS:
                dirs[:] = []
                continue
            dirs[:] = [d for d in dirs if os.path.join(folder, d) not in SKIPPED_ROOTS]
            for name in files:
                if name not in NAMES:
                    continue
                path = os.path.realpath(os.path.join(folder, name))
                if path in seen:
                    continue
                seen.add(path)
                try:
                    if not os.path.isfile(path):
                        continue
                    with open(path, "rb") as f:
                        yield path, f.read()
                except OSError:
                    continue


def archive_for(cache: Path, project: str):
    """The cached source distribution of a project, if there is one."""
    stem = project.replace("-", "_").lower()
    for path in sorted(cache.iterdir()) if cache.is_dir() else []:
        name = path.name.lower().replace("-", "_")
        if name.startswith(stem + "_") and name.endswith(ARCHIVE_SUFFIXES):
            return path
    return None


def pip_download(cache: Path, project: str, no_binary: str):
    """None when pip saved the project's source distribution, else pip's last error line."""
    try:
        done = subprocess.run(
            [sys.executable, "-m", "pip", "download", "--no-binary", no_binary, "--no-deps",
             "-q", "-d", str(cache), project],
            timeout=900, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE)
    except subprocess.TimeoutExpired:
        return "timed out"
    if done.returncode == 0:
        return None
    lines = [line.strip() for line in done.stderr.decode(errors="replace").splitlines()]
    errors = [line for line in lines if line.startswith(("error:", "ERROR:"))]
    return (errors or [line for line in lines if line] or ["pip failed"])[-1]


def download(cache: Path, projects, allowed: bool):
    """The archives of the projects (downloaded where missing), and the projects that failed."""
    cache.mkdir(parents=True, exist_ok=True)
    archives, failed = [], []
    for project in projects:
        archive = archive_for(cache, project)
        if archive is None and allowed:
            # pip prepares the metadata of what it downloads; with ":all:" that means building
            # the backend itself from source too, so the project alone is asked next.
            why = pip_download(cache, project, ":all:")
            if why is not None:
                why = pip_download(cache, project, project)
            archive = archive_for(cache, project)
            if archive is None:
                failed.append((project, why or "not downloaded"))
                continue
        if archive is None:
            failed.append((project, "not in the cache"))
        else:
            archives.append(archive)
    return archives, failed


def files_in_archive(archive: Path):
    """(label, bytes) of each matching member of a source distribution."""
    name = archive.name
    if name.endswith(".zip"):
        with zipfile.ZipFile(archive) as z:
            for info in z.infolist():
                if not info.is_dir() and info.filename.rsplit("/", 1)[-1] in NAMES:
                    yield f"{name}:{info.filename}", z.read(info)
        return
    with tarfile.open(archive) as t:
        for member in t:
            if member.isfile() and member.name.rsplit("/", 1)[-1] in NAMES:
                f = t.extractfile(member)
                if f is not None:
                    yield f"{name}:{member.name}", f.read()


def same(a, b) -> bool:
    """Equality, with a NaN equal to a NaN of the same sign (a document may hold nan)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(v, b[k]) for k, v in a.items())
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and math.isnan(a):
        return math.isnan(b) and math.copysign(1, a) == math.copysign(1, b)
    return a == b


def check(doc):
    """None when both layouts read back equal, else what went wrong."""
    for layout, dump in (("compact", karvo.serialize), ("pretty", karvo.serialize_pretty)):
        try:
            text = dump(doc)
        except Exception as e:  # every refusal is a failure here
            return f"{layout}: {type(e).__name__}: {e}"
        try:
            back = tomllib.loads(text)
        except Exception as e:
            return f"{layout}: written text unreadable: {e}"
        if not same(back, doc):
            return f"{layout}: read back different"
    return None


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--cache", type=Path, default=DEFAULT_CACHE,
                   help=f"folder of the downloaded source distributions (default {DEFAULT_CACHE})")
    p.add_argument("--no-download", action="store_true",
                   help="use only the source distributions already in the cache")
    p.add_argument("--root", action="append",
                   help="search these folders instead of the whole machine (repeatable)")
    p.add_argument("--extra", action="append", default=[],
                   help="also every *.toml file under this folder (repeatable)")
    args = p.parse_args()

    archives, failed_downloads = download(args.cache, SDISTS, not args.no_download)
    for project, why in failed_downloads:
        print(f"skipped source distribution {project}: {why}")
    cache = os.path.realpath(args.cache)
    roots = args.root or ["/"]

    def sources():
        for label, data in files_on_machine(roots):
            # The cache holds archives, not documents; its extracted copies would only repeat.
            if not label.startswith(cache + os.sep):
                yield "machine", label, data
        for archive in archives:
            for label, data in files_in_archive(archive):
                yield "sdist", label, data
        for folder in args.extra:
            for path in sorted(Path(folder).rglob("*.toml")):
                yield "extra", str(path), path.read_bytes()

    seen = set()
    counts = {"machine": 0, "sdist": 0, "extra": 0}
    kinds = dict.fromkeys(sorted(NAMES), 0)
    read = written = invalid = repeated = 0
    failures = []
    for origin, label, data in sources():
        digest = hashlib.sha256(data).digest()
        if digest in seen:
            repeated += 1
            continue
        seen.add(digest)
        try:
            doc = tomllib.loads(data.decode("utf-8"))
        except (UnicodeDecodeError, tomllib.TOMLDecodeError):
            invalid += 1
            continue
        read += 1
        counts[origin] += 1
        name = label.rsplit("/", 1)[-1]
        kind = name if name in NAMES else "other *.toml"
        kinds[kind] = kinds.get(kind, 0) + 1
        why = check(doc)
        if why is None:
            written += 1
        else:
            failures.append((label, why))

    for label, why in failures:
        print(f"FAIL {label}: {why}")
    print(f"sources: {counts['machine']} documents on the machine, {counts['sdist']} in "
          f"{len(archives)} source distributions ({len(failed_downloads)} skipped), "
          f"{counts['extra']} from --extra, "
          f"{repeated} repeats counted once; "
          + ", ".join(f"{n} {name}" for name, n in kinds.items()))
    print(f"real documents: {read} read, {written} written in both layouts and read back equal, "
          f"{invalid} invalid skipped, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
