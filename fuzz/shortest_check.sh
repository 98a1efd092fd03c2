#!/usr/bin/env bash
# Builds and runs fuzz/shortest_check.cpp, the long check of the shortest float digits against
# std::to_chars (minutes; not part of CI): fuzz/shortest_check.sh [RANDOM_COUNT] [THREADS]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
exe=$(mktemp -d)/shortest_check
trap 'rm -rf "$(dirname "$exe")"' EXIT
"${CXX:-g++}" -std=c++20 -O2 -pthread -Wall -Wextra -Werror -I"$root" \
  "$root/fuzz/shortest_check.cpp" -o "$exe"
"$exe" "$@"
