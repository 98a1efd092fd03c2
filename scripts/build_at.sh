#!/usr/bin/env bash
# Installs karvo as built from commit REV (default HEAD, or "worktree" for the files as they
# are) into DIR with pip's --target, for benchmarks/ab.py: scripts/build_at.sh REV DIR
set -euo pipefail
rev=${1:?usage: scripts/build_at.sh REV|worktree DIR}
dest=${2:?usage: scripts/build_at.sh REV|worktree DIR}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
src=$(mktemp -d)
trap 'rm -rf "$src"' EXIT
if [[ $rev == worktree ]]; then
  (cd "$root" && git ls-files -z --cached --others --exclude-standard |
    tar --null -T - -cf - 2>/dev/null) | tar -xf - -C "$src"
else
  git -C "$root" archive "$rev" | tar -xf - -C "$src"
fi
rm -rf "$dest"
python3 -m pip install -q --no-deps --no-build-isolation --target "$dest" "$src" 2>/dev/null ||
  python3 -m pip install -q --no-deps --target "$dest" "$src"
echo "$dest: karvo at $rev"
