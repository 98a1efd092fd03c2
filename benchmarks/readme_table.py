"""Prints the README's performance table from the raw figures of a benchmark run.

    python benchmarks/readme_table.py [benchmarks/results/latest.json]
    python benchmarks/readme_table.py 3.13      # the run of `run.py --python 3.13`: latest-3.13.json
"""

from __future__ import annotations

import json
import sys
from pathlib import Path
from typing import Optional

RESULTS = Path(__file__).resolve().parent / "results"
# Contenders that are not TOML libraries, never "the fastest peer"; runs from before the
# object-building floor had only the first two.
FLOOR = {"json", "orjson", "pickle", "marshal", "orjson_same"}


def speed(entry: Optional[dict]) -> Optional[float]:
    if not entry or entry.get("status") != "ok":
        return None
    return entry.get("mb_per_s")


def fastest_peer(group: dict) -> tuple[Optional[str], Optional[float]]:
    """The fastest TOML library other than karvo whose output matched the reference."""
    best: tuple[Optional[str], Optional[float]] = (None, None)
    for name, entry in group.items():
        if name == "karvo" or name in FLOOR or entry.get("differs"):
            continue
        v = speed(entry)
        if v and (best[1] is None or v > best[1]):
            best = (name, v)
    return best


def ratio(a: Optional[float], b: Optional[float]) -> str:
    return "—" if not a or not b else f"{a / b:.2f}×"


def floor_ratio(k: Optional[float], entry: Optional[dict], marks: dict[str, str]) -> str:
    """karvo ÷ a floor contender, or a dash with a footnote mark where it cannot hold the data;
    a mark also where the figure stands for something else (marshal's date-times as ints)."""
    if entry and entry.get("status") == "cannot":
        text = "marshal cannot hold the data: " + entry.get("message", "")
        return "—" + marks.setdefault(text, "†‡§¶"[len(marks) % 4])
    if entry and entry.get("note"):
        return ratio(k, speed(entry)) + marks.setdefault(entry["note"], "†‡§¶"[len(marks) % 4])
    return ratio(k, speed(entry))


def mbs(v: float) -> str:
    return f"{v:.0f}" if v >= 10 else f"{v:.1f}"


def source(arg: Optional[str]) -> Path:
    if arg is None:
        return RESULTS / "latest.json"
    path = Path(arg)
    if path.suffix == ".json" or path.exists():
        return path
    return RESULTS / f"latest-{arg}.json"  # a Python version, as given to run.py --python


def main() -> None:
    path = source(sys.argv[1] if len(sys.argv) > 1 else None)
    data = json.loads(path.read_text(encoding="utf-8"))
    machine = data.get("machine", {})
    print(
        f"<!-- {path.name}: {machine.get('python', '?')}, {machine.get('date', '?')}, "
        f"karvo at {machine.get('karvo commit', '?')} -->"
    )
    print(
        "| document | KB | karvo read MB/s | fastest peer | karvo ÷ peer | ÷ tomllib | ÷ json.loads "
        "| ÷ pickle.loads | ÷ marshal.loads "
        "| karvo write MB/s | ÷ fastest peer writer | ÷ tomli_w | ÷ json.dumps | ÷ orjson.dumps |"
    )
    print("|---|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    marks: dict[str, str] = {}
    for doc in data["documents"]:
        read, write = doc["read"], doc.get("write", {})
        k = speed(read.get("karvo"))
        peer, peer_speed = fastest_peer(read)
        cells = [
            doc["name"],
            f"{doc['bytes'] / 1000:.1f}",
            mbs(k) if k else "—",
            f"{peer} {mbs(peer_speed)}" if peer and peer_speed else "—",
            ratio(k, peer_speed),
            ratio(k, speed(read.get("tomllib"))),
            ratio(k, speed(read.get("json"))),
            floor_ratio(k, read.get("pickle"), marks),
            floor_ratio(k, read.get("marshal"), marks),
        ]
        kw = write.get("karvo")
        if kw and kw.get("status") == "ok":
            wpeer, wpeer_speed = fastest_peer(write)
            orjson_same = write.get("orjson_same")
            cells += [
                mbs(kw["mb_per_s"]),
                f"{ratio(kw['mb_per_s'], wpeer_speed)} ({wpeer})",
                ratio(kw["mb_per_s"], speed(write.get("tomli_w"))),
                ratio(kw["mb_per_s"], speed(write.get("json"))),
                # orjson given the same objects; "refused" where it raised on them
                "refused" if orjson_same and orjson_same.get("status") == "error"
                else ratio(kw["mb_per_s"], speed(orjson_same)),
            ]
        else:
            reason = (kw or {}).get("message", "not run") or "not run"
            cells += [f"refused ({reason})", "—", "—", "—", "—"]
        print("| " + " | ".join(cells) + " |")
    for text, mark in marks.items():
        print()
        print(f"{mark} {text[0].upper()}{text[1:]}.")
    memory = data.get("memory")
    if memory and memory.get("results"):
        res = memory["results"]
        print()
        parts = [f"{name} {r['rss'] / 1e6:.1f} MB" for name, r in res.items() if r.get("status") == "ok" and r.get("rss") is not None]
        print(f"Peak RSS rise reading {memory['document']}: " + ", ".join(parts))
    large = data.get("memory_large") or {}
    rows = []
    for name, res in sorted(large.items()):
        k, j = res.get("karvo", {}), res.get("json", {})
        if k.get("rss") and j.get("rss"):
            rows.append(f"{name} {k['rss'] / 1e6:.1f} MB ({k['rss'] / j['rss']:.2f}×)")
    if rows:
        print()
        print("Peak RSS rise of karvo's read (÷ json.loads's) on each large document: " + ", ".join(rows))


if __name__ == "__main__":
    main()
