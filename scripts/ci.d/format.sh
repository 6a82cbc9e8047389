#!/usr/bin/env bash
# Formatting check: every C++ file git tracks must be as clang-format (with the
# project's .clang-format) writes it. Fix with:
#   git ls-files '*.cpp' '*.h' | xargs clang-format -i
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
command -v clang-format >/dev/null || { echo "[format] clang-format is not installed"; exit 1; }
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "[format] not a git checkout; skipped"
  exit 0
fi
mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.hpp' '*.cc')
echo "[format] ${#files[@]} files"
clang-format --dry-run -Werror "${files[@]}"
