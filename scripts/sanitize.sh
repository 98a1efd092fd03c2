#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer in a fresh virtual
# environment and runs the test suite under them.
#
#   scripts/sanitize.sh [PYTEST-ARGS...]
#
# PYTHON picks the interpreter (default python3). Hypothesis runs its "sanitize" profile (fewer
# examples, no deadline) unless KARVO_HYPOTHESIS_PROFILE names another.
#
# Leak detection is off: the interpreter keeps much of what it allocates until the process ends,
# and every allocation the module makes has interpreter frames on its stack, so a suppression list
# that silences the interpreter would silence the module too. Reference leaks are caught by the
# tests themselves instead.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
python=${PYTHON:-python3}

asan=$(gcc -print-file-name=libasan.so)
ubsan=$(gcc -print-file-name=libubsan.so)
# gcc prints the bare name back when it has no such library.
if [[ $asan != /* || $ubsan != /* ]]; then
  echo "sanitize.sh: gcc has no libasan.so or libubsan.so" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$python" -m venv "$work/venv"
cd "$root"
echo "sanitize.sh: building with -fsanitize=address,undefined for $("$work/venv/bin/python" -V)"
# Unstripped, so that reports name functions and lines.
KARVO_SANITIZE=ON KARVO_WERROR=ON "$work/venv/bin/pip" install -q \
  --config-settings=install.strip=false ".[test]"

# The interpreter itself is not instrumented: the runtimes must be loaded first, and the
# interpreter must allocate with malloc so that the sanitizer sees every Python object. pytest
# captures only sys.stderr, so that a report written just before the sanitizer ends the process
# is not lost with pytest's capture file.
env LD_PRELOAD="$asan:$ubsan" \
  PYTHONMALLOC=malloc \
  ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_string_checks=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  KARVO_HYPOTHESIS_PROFILE="${KARVO_HYPOTHESIS_PROFILE:-sanitize}" \
  "$work/venv/bin/python" -m pytest --capture=sys "$@"
