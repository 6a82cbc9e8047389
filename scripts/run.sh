#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it in a window.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_BUILD_TESTS=OFF -DQM_BUILD_BENCH=OFF
cmake --build build/release -j "$(nproc)" --target quillmere
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "[run] no display: start it on a virtual one with: xvfb-run -a -s \"-screen 0 1280x800x24\" bash scripts/run.sh" >&2
  exit 1
fi
exec build/release/app/quillmere "$@"
