#!/usr/bin/env bash
# Formats the C++ sources with the repository's .clang-format.
#
#   scripts/format.sh           rewrite the files in place
#   scripts/format.sh --check   change nothing; fail and name the files that need formatting
#
# CLANG_FORMAT picks the binary (default clang-format).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
clang_format=${CLANG_FORMAT:-clang-format}
check=0
case "${1-}" in
  "") ;;
  --check) check=1 ;;
  *)
    echo "usage: scripts/format.sh [--check]" >&2
    exit 2
    ;;
esac

if ! command -v "$clang_format" >/dev/null; then
  echo "format.sh: $clang_format not found (apt-get install -y clang-format)" >&2
  exit 1
fi

cd "$root"
dirs=()
for d in binding toml src tests/cpp fuzz; do
  [[ -d $d ]] && dirs+=("$d")
done
files=()
if ((${#dirs[@]})); then
  mapfile -t files < <(find "${dirs[@]}" -type f \
    \( -name '*.cpp' -o -name '*.hpp' -o -name '*.cc' -o -name '*.h' \) | sort)
fi
if ((${#files[@]} == 0)); then
  echo "format.sh: no C++ files found"
  exit 0
fi

if ((check)); then
  failed=()
  for f in "${files[@]}"; do
    "$clang_format" --style=file --dry-run --Werror "$f" >/dev/null 2>&1 || failed+=("$f")
  done
  if ((${#failed[@]})); then
    echo "format.sh: not formatted (run scripts/format.sh):" >&2
    printf '  %s\n' "${failed[@]}" >&2
    exit 1
  fi
  echo "format.sh: ${#files[@]} files formatted"
else
  "$clang_format" --style=file -i "${files[@]}"
  echo "format.sh: formatted ${#files[@]} files"
fi
