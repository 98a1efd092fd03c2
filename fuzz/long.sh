#!/usr/bin/env bash
# The long fuzzing run: the reader target across several cores until a number of executions in
# all, and the atheris target (with AddressSanitizer) for a fixed time, side by side. Not part of
# CI, which makes the short run (fuzz/run.sh --quick).
#
#   fuzz/long.sh [--runs N] [--jobs J] [--wide-jobs W] [--max-len BYTES] [--atheris-seconds S]
#                [--reader-seconds S] [--out DIR] [--only reader|atheris]
#
# The reader target runs in two pools of libFuzzer's fork mode. The seeds of thousands of keys
# cost a hundred times what a small document costs, so one pool ("reader") makes inputs of at
# most --max-len bytes (the large seeds cut to that) and does most of the executions, and the
# other ("reader-wide") keeps the seeds whole and mutates them.
#
#   --runs N             executions of the "reader" pool (default 100000000); "reader-wide"
#                        makes an eighth of that more, which takes about as long
#   --jobs J             processes of the "reader" pool (default 7)
#   --wide-jobs W        processes of the "reader-wide" pool (default 2); with the atheris
#                        target, 10 cores in all
#   --max-len BYTES      longest input of the "reader" pool (default 4096)
#   --atheris-seconds S  how long the atheris target runs (default 3600)
#   --reader-seconds S   the most time each reader pool may take (default 14400)
#   --out DIR            where everything is kept (default fuzz/corpus-long-DATE): the grown
#                        corpora, reader.log and atheris.log, and findings/ with the input of
#                        every finding (the run goes on after one)
#
# Ends with one line per target (executions, time, libFuzzer's cov: and ft: figures of its
# last status line, findings) and exits 1 when anything was found.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=100000000
jobs=7
wide_jobs=2
max_len=4096
atheris_seconds=3600
reader_seconds=14400
out=
only=
while (($#)); do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --wide-jobs) wide_jobs=$2; shift 2 ;;
    --max-len) max_len=$2; shift 2 ;;
    --atheris-seconds) atheris_seconds=$2; shift 2 ;;
    --reader-seconds) reader_seconds=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    *) echo "fuzz/long.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
out=${out:-$root/fuzz/corpus-long-$(date +%Y%m%d-%H%M%S)}
mkdir -p "$out"
out=$(cd "$out" && pwd)

echo "fuzz/long.sh: working in $out (progress: tail -f $out/reader.log)"
# Each run in a process group of its own, so that stopping this script stops the fuzzers that
# libFuzzer's fork mode starts as well.
set -m
pids=()
if [[ -z $only || $only == reader ]]; then
  bash "$root/fuzz/run.sh" --only reader --label reader --jobs "$jobs" --runs "$runs" \
    --max-len "$max_len" --seconds "$reader_seconds" --keep-going --rss-limit 1024 \
    --out "$out" >"$out/reader-run.txt" 2>&1 &
  pids+=($!)
  if ((wide_jobs > 0)); then
    bash "$root/fuzz/run.sh" --only reader --label reader-wide --jobs "$wide_jobs" \
      --runs $((runs / 8)) --seconds "$reader_seconds" --keep-going --rss-limit 1024 \
      --out "$out" >"$out/reader-wide-run.txt" 2>&1 &
    pids+=($!)
  fi
fi
if [[ -z $only || $only == atheris ]]; then
  bash "$root/fuzz/run.sh" --only atheris --asan --keep-going --seconds "$atheris_seconds" \
    --out "$out" >"$out/atheris-run.txt" 2>&1 &
  pids+=($!)
fi
stop() {
  for pid in "${pids[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
  exit 130
}
trap stop INT TERM
status=0
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done
trap - INT TERM

echo "--- fuzz/long.sh summary"
total=0
for t in reader reader-wide atheris; do
  [[ -f $out/$t-run.txt ]] || continue
  line=$(grep -E "^$t: " "$out/$t-run.txt" | tail -1 || true)
  echo "${line:-$t: no summary (see $out/$t-run.txt)}"
  [[ $t == reader* && $line =~ ^$t:\ ([0-9]+)\ executions ]] && total=$((total + BASH_REMATCH[1]))
done
[[ -z $only || $only == reader ]] && echo "reader target in all: $total executions"
found=$(find "$out/findings" -maxdepth 1 -type f | wc -l)
echo "findings: $found inputs in $out/findings"
((found == 0)) || status=1
exit "$status"
