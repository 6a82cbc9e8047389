#!/usr/bin/env bash
# Builds the benchmarks with optimisation and runs them (or the ones named).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF
cmake --build build/bench -j "$(nproc)"
for b in build/bench/bench/*/bench_*; do
  [ -x "$b" ] || continue
  if [ $# -gt 0 ]; then
    match=0; for want in "$@"; do [[ "$(basename "$b")" == *"$want"* ]] && match=1; done
    [ $match -eq 1 ] || continue
  fi
  echo "== $(basename "$b")"
  "$b"
done
