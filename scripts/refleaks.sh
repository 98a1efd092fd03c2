#!/usr/bin/env bash
# Runs the leak tests (tests/test_leaks.py) in their long mode, on a debug interpreter when there
# is one, so that sys.gettotalrefcount() counts every reference the module takes and gives back.
#
#   scripts/refleaks.sh [PYTEST-ARGS...]
#
# KARVO_LEAK_ITERATIONS sets the calls per case (default 100000). PYTHON picks the interpreter;
# by default Debian's python3-dbg if it is installed (apt-get install -y python3-dbg python3-dev),
# else python3, where the tests fall back on reference counts of shared objects, tracemalloc and
# the resident set size.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [[ -n ${PYTHON:-} ]]; then
  python=$PYTHON
elif command -v python3-dbg >/dev/null; then
  python=$(command -v python3-dbg)
else
  python=python3
  echo "refleaks.sh: no python3-dbg (apt-get install -y python3-dbg python3-dev);" \
    "checking without sys.gettotalrefcount" >&2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$python" -m venv "$work/venv"
venv_python="$work/venv/bin/python"
echo "refleaks.sh: building for $("$venv_python" -c 'import sys; print(sys.version.split()[0], "debug" if hasattr(sys, "gettotalrefcount") else "release")')"
"$venv_python" -m pip install -q -U pip >/dev/null 2>&1 || true
"$venv_python" -m pip install -q scikit-build-core pytest hypothesis  # conftest.py loads hypothesis
# The debug interpreter has its own ABI (the d in cpython-311d): the extension is built for it.
# Debian's debug header directory is a tree of symbolic links into the release one, and gcc, which
# resolves the links of system headers, would then take the release pyconfig.h: the extension's
# reference counting would escape the interpreter's total.
(cd "$root" && CXXFLAGS="${CXXFLAGS:-} -fno-canonical-system-headers" KARVO_WERROR=ON \
  "$venv_python" -m pip install -q --no-build-isolation .)
# A call that keeps nothing must leave the total where it was, or the build is not a debug one.
(cd "$work" && "$venv_python" - <<'PY'
import sys
if hasattr(sys, "gettotalrefcount"):
    from karvo import deserialize
    for _ in range(100):
        deserialize("a = 1")
    before = sys.gettotalrefcount()
    for _ in range(1000):
        deserialize("a = 1")
    drift = sys.gettotalrefcount() - before
    if drift > 100:
        sys.exit(f"refleaks.sh: the extension was not built with the debug headers ({drift} references)")
PY
)

export KARVO_LEAK_ITERATIONS=${KARVO_LEAK_ITERATIONS:-100000}
cd "$root"
"$venv_python" -m pytest -p no:cacheprovider tests/test_leaks.py --durations=10 "$@"
