#!/usr/bin/env bash
# Fails when a C++ file differs from what .clang-format makes of it. In a git
# tree it checks the tracked files; in an unpacked source tree, every source
# file outside the build folders.
set -euo pipefail
cd "$(dirname "$0")/.."
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.cpp' '*.h')
else
  mapfile -t files < <(find . -path ./build -prune -o -path ./.git -prune -o \
    -type f \( -name '*.cpp' -o -name '*.h' \) -print | sed 's|^\./||' | sort)
fi
mapfile -t files < <(printf '%s\n' "${files[@]}" | grep -v '^app/mendle_icon.h$' || true)
if [ "${#files[@]}" -eq 0 ]; then
  echo "check_format: no C++ files found" >&2
  exit 1
fi
# Never from standard input: clang-format is always given the files.
clang-format --dry-run --Werror "${files[@]}" </dev/null
