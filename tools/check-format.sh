#!/usr/bin/env bash
# Checks that every C and C++ source in the repository is formatted as
# .clang-format says; with --fix, formats them in place. Installs Debian's
# clang-format when it is missing.
#
#   tools/check-format.sh [--fix]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

tools/install-deps.sh clang-format
mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
if clang-format --dry-run --Werror "${files[@]}"; then
  echo "Format check passed: ${#files[@]} files"
else
  echo "Format check failed: run tools/check-format.sh --fix" >&2
  exit 1
fi
