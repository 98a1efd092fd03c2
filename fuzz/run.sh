#!/usr/bin/env bash
# Builds the fuzz targets and runs each for a bounded time; a finding fails the run.
#
#   fuzz/run.sh [--seconds N] [--quick] [--jobs J] [--runs N] [--out DIR] [--keep-going]
#               [--rss-limit MB] [--max-len BYTES] [--label NAME] [--asan | --no-asan]
#               [--only reader|atheris]
#
#   --seconds N  run each target N seconds (default 300); with --runs, the most time allowed
#   --runs N     stop the reader target after N executions in all (with --seconds as a bound)
#   --out DIR    work in DIR and keep it: the corpora grown, the logs, findings/ (default: a
#                temporary directory, removed unless something was found)
#   --keep-going go on after a finding, keeping every finding's input (the reader target in
#                fork mode; the atheris target started again until its time is used up)
#   --rss-limit MB  memory of one fuzzing process before libFuzzer calls it a finding (2048)
#   --max-len BYTES  longest input the reader target makes (libFuzzer's -max_len; seeds longer
#                than that are cut); by default the longest seed
#   --label NAME the reader target's name in its log, corpus, findings and summary (reader),
#                so that two runs of it can share one --out directory
#   --quick      25 seconds each, and the Python target without AddressSanitizer (several times
#                faster, so that the short run gets past its seeds); what .ci/run uses
#   --jobs J     run the reader target in J processes (libFuzzer's fork mode)
#   --asan       build the Python target's extension with AddressSanitizer and
#                UndefinedBehaviorSanitizer (the default without --quick)
#   --only T     run one target
#
# reader: fuzz/reader_fuzzer.cpp, the C++ reader alone, built by clang with libFuzzer, ASan and
#   UBSan. Skipped when clang++ or its runtimes are missing.
# atheris: fuzz/atheris_fuzz.py, the three functions through Python, with the extension built by
#   clang with coverage for libFuzzer. Skipped when clang or the atheris package cannot be had.
#
# Seeds come from fuzz/corpus.py into a temporary corpus. PYTHON picks the interpreter (default
# python3). Inputs that found something are kept in a directory named at the end.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
python=${PYTHON:-python3}
seconds=300
asan=
jobs=1
only=
runs=
out=
keep_going=0
rss_limit=2048
max_len=
label=reader
while (($#)); do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --quick) seconds=25; asan=${asan:-0}; shift ;;
    --jobs) jobs=$2; shift 2 ;;
    --asan) asan=1; shift ;;
    --no-asan) asan=0; shift ;;
    --only) only=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --keep-going) keep_going=1; shift ;;
    --rss-limit) rss_limit=$2; shift 2 ;;
    --max-len) max_len=$2; shift 2 ;;
    --label) label=$2; shift 2 ;;
    *) echo "fuzz/run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
asan=${asan:-1}

if [[ -n $out ]]; then
  mkdir -p "$out"
  work=$(cd "$out" && pwd)
else
  work=$(mktemp -d)
fi
findings="$work/findings"
mkdir -p "$findings"
failed=0
cleanup() {
  if ((failed)) || [[ -n $out ]]; then
    echo "fuzz/run.sh: work directory $work; inputs of the findings are in $findings"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

summaries=()
# Prints and records, under label $1, libFuzzer's figures from log $2 (executions, the coverage
# of its last status line, the time taken $4) and the outcome $3.
summarize() {
  local execs last cov ft
  execs=$(awk '/^stat::number_of_executed_units:/ {s += $2} END {print s + 0}' "$2")
  last=$(grep -E '^#[0-9]+:?[[:space:]]' "$2" | grep ' cov: ' | tail -1 || true)
  if [[ $execs == 0 ]]; then  # fork mode prints no stats: take the last status line
    execs=$(grep -oE '^#[0-9]+' "$2" | tail -1 | tr -d '#' || true)
  fi
  cov=$(grep -oE ' cov: [0-9]+' <<<"$last" | grep -oE '[0-9]+' || true)
  ft=$(grep -oE ' ft: [0-9]+' <<<"$last" | grep -oE '[0-9]+' || true)
  summaries+=("$1: ${execs:-0} executions in $4s, cov ${cov:-?} ft ${ft:-?}, $3")
}

# Shows the end of target $1's log $2 and records the outcome: its exit status $3, and the
# inputs it kept in the findings directory (fork mode with --keep-going exits 0 after them).
report() {
  local kept elapsed=$4
  tail -n 5 "$2"
  kept=$(find "$findings" -maxdepth 1 -name "$1.*" -type f | wc -l)
  if (($3 != 0 || kept > 0)); then
    failed=1
    grep -v -E '^#[0-9]+' "$2" | tail -n 60 >&2
    summarize "$1" "$2" "FINDING (exit $3, $kept inputs in $findings)" "$elapsed"
  else
    summarize "$1" "$2" "no finding" "$elapsed"
  fi
}

seed_corpus() {
  "$python" "$root/fuzz/corpus.py" "$1"
}

have_clang() { command -v clang++ >/dev/null && command -v clang >/dev/null; }

# MARK: - The C++ reader

run_reader() {
  if ! have_clang; then
    summaries+=("reader: skipped (no clang++; apt-get install clang libclang-rt-14-dev)")
    return
  fi
  local bin="$work/$label-fuzzer" log="$work/$label.log"
  echo "--- reader target: building"
  if ! clang++ -std=c++20 -O1 -g -I"$root" -fsanitize=fuzzer,address,undefined \
    -fno-sanitize-recover=all -fno-omit-frame-pointer -D_GLIBCXX_ASSERTIONS \
    -D_GLIBCXX_SANITIZE_VECTOR -Wall -Wextra -Wconversion -Wsign-conversion -Wshadow -Wpedantic \
    "$root/fuzz/reader_fuzzer.cpp" "$root/toml/reader.cpp" -o "$bin" 2>"$work/$label-build.log"; then
    if grep -q -e 'libclang_rt' -e 'cannot find' "$work/$label-build.log"; then
      summaries+=("reader: skipped (clang has no libFuzzer runtime; apt-get install libclang-rt-14-dev)")
      return
    fi
    cat "$work/$label-build.log" >&2
    failed=1
    summaries+=("reader: build FAILED")
    return
  fi
  seed_corpus "$work/$label-corpus"
  local mode=()
  ((jobs > 1)) && mode=(-fork="$jobs")
  ((jobs > 1 && keep_going)) && mode+=(-ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  [[ -n $runs ]] && mode+=(-runs="$runs")
  [[ -n $max_len ]] && mode+=(-max_len="$max_len")
  echo "--- $label target: running ${seconds}s${runs:+ or $runs executions} in $jobs process(es)"
  local status=0 start=$SECONDS
  # From the work directory, where fork mode leaves its logs.
  (cd "$work" && "$bin" -dict="$root/fuzz/toml.dict" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb="$rss_limit" -artifact_prefix="$findings/$label." -print_final_stats=1 \
    "${mode[@]}" "$work/$label-corpus") >"$log" 2>&1 || status=$?
  report "$label" "$log" "$status" $((SECONDS - start))
}

# MARK: - The Python functions

run_atheris() {
  if ! have_clang; then
    summaries+=("atheris: skipped (no clang to build the extension with coverage)")
    return
  fi
  local resource venv="$work/venv-atheris" log="$work/atheris.log"
  resource=$(clang -print-resource-dir)/lib/linux
  if [[ ! -f $resource/libclang_rt.fuzzer_no_main-x86_64.a ]]; then
    summaries+=("atheris: skipped (clang has no libFuzzer runtime; apt-get install libclang-rt-14-dev)")
    return
  fi
  echo "--- atheris target: installing atheris"
  "$python" -m venv "$venv"
  "$venv/bin/pip" install -q -U pip >/dev/null 2>&1 || true
  if ! "$venv/bin/pip" install -q atheris scikit-build-core >"$work/atheris-install.log" 2>&1; then
    summaries+=("atheris: skipped (atheris does not install for $("$venv/bin/python" -V))")
    return
  fi
  # tomli: the TOML 1.0 peer before 3.11, and from its version 2.4 the TOML 1.1 peer.
  "$venv/bin/pip" install -q tomli >/dev/null 2>&1 || true

  # libFuzzer as a shared object, loaded before the interpreter, so that the extension's coverage
  # counters reach it; atheris then uses it in place of its own copy.
  clang++ -shared -o "$work/libfuzzer.so" -Wl,--whole-archive \
    "$resource/libclang_rt.fuzzer_no_main-x86_64.a" -Wl,--no-whole-archive -lpthread
  local flags="-fsanitize=fuzzer-no-link -g" ldflags="" preload="$work/libfuzzer.so"
  local env_extra=()
  if ((asan)); then
    flags="-fsanitize=fuzzer-no-link,address,undefined -shared-libasan -fno-sanitize-recover=all -fno-omit-frame-pointer -g"
    ldflags="-fsanitize=address,undefined -shared-libasan"
    # libFuzzer first, so that its coverage hooks win over the sanitizer's empty defaults.
    preload="$preload:$resource/libclang_rt.asan-x86_64.so"
    env_extra=(PYTHONMALLOC=malloc
      ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:verify_asan_link_order=0:detect_stack_use_after_return=1
      UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
  fi
  echo "--- atheris target: building the extension ($( ((asan)) && echo "with" || echo "without") sanitizers)"
  if ! env CC=clang CXX=clang++ CXXFLAGS="$flags" LDFLAGS="$ldflags" \
    "$venv/bin/pip" install -q --no-build-isolation --config-settings=install.strip=false \
    "$root" >"$work/atheris-build.log" 2>&1; then
    cat "$work/atheris-build.log" >&2
    failed=1
    summaries+=("atheris: build FAILED")
    return
  fi
  seed_corpus "$work/atheris-corpus"
  echo "--- atheris target: running ${seconds}s"
  local status=0 start=$SECONDS left=$seconds
  : >"$log"
  # One process, which stops at a finding; with --keep-going it starts again on the grown corpus
  # until the time is used up, the logs one after the other, unless a run found nothing new (an
  # input of the corpus fails, and would fail every run).
  local before
  while ((left > 0)); do
    status=0
    before=$(find "$findings" -maxdepth 1 -name 'atheris.*' -type f | wc -l)
    # From the work directory, so that the installed package is imported, not the source tree's.
    (cd "$work" && env LD_PRELOAD="$preload" "${env_extra[@]}" "$venv/bin/python" \
      "$root/fuzz/atheris_fuzz.py" -dict="$root/fuzz/toml.dict" -max_total_time="$left" \
      -timeout=60 -rss_limit_mb=$((rss_limit * 2)) -artifact_prefix="$findings/atheris." \
      -print_final_stats=1 "$work/atheris-corpus") >>"$log" 2>&1 || status=$?
    ((status != 0 && keep_going)) || break
    (($(find "$findings" -maxdepth 1 -name 'atheris.*' -type f | wc -l) > before)) || break
    left=$((seconds - (SECONDS - start)))
  done
  report atheris "$log" "$status" $((SECONDS - start))
}

[[ -z $only || $only == reader ]] && run_reader
[[ -z $only || $only == atheris ]] && run_atheris

echo "--- fuzz/run.sh summary"
printf '%s\n' "${summaries[@]}"
exit "$failed"
