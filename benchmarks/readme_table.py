"""Prints the README's performance table from the raw figures of a benchmark run.

    python benchmarks/readme_table.py [benchmarks/results/latest.json]
"""

from __future__ import annotations

import json
import sys
from pathlib import Path
from typing import Optional

FLOOR = {"json", "orjson"}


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


def mbs(v: float) -> str:
    return f"{v:.0f}" if v >= 10 else f"{v:.1f}"


def main() -> None:
    path = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).parent / "results" / "latest.json")
    data = json.loads(path.read_text(encoding="utf-8"))
    print(
        "| document | KB | karvo read MB/s | fastest peer | karvo ÷ peer | ÷ tomllib | ÷ json.loads "
        "| karvo write MB/s | ÷ fastest peer writer | ÷ tomli_w | ÷ json.dumps |"
    )
    print("|---|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|")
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
        ]
        kw = write.get("karvo")
        if kw and kw.get("status") == "ok":
            wpeer, wpeer_speed = fastest_peer(write)
            cells += [
                mbs(kw["mb_per_s"]),
                f"{ratio(kw['mb_per_s'], wpeer_speed)} ({wpeer})",
                ratio(kw["mb_per_s"], speed(write.get("tomli_w"))),
                ratio(kw["mb_per_s"], speed(write.get("json"))),
            ]
        else:
            reason = (kw or {}).get("message", "not run") or "not run"
            cells += [f"refused ({reason})", "—", "—", "—"]
        print("| " + " | ".join(cells) + " |")
    memory = data.get("memory")
    if memory:
        res = memory["results"]
        print()
        parts = [f"{name} {r['rss'] / 1e6:.1f} MB" for name, r in res.items() if r.get("status") == "ok"]
        print(f"Peak RSS rise reading {memory['document']}: " + ", ".join(parts))


if __name__ == "__main__":
    main()
