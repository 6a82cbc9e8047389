#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test. Exits non-zero on any failure
# or sanitizer report.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh

build=${QM_TEST_BUILD_DIR:-build/asan}
# Let ccache hit across clones in other folders (CI builds a fresh clone).
export CCACHE_BASEDIR=$root
export CCACHE_NOHASHDIR=1
jobs=${QM_JOBS:-$(nproc)}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=ON \
      -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DCMAKE_C_FLAGS_DEBUG="-O1 -g"
cmake --build "$build" -j "$jobs"

# Extra checks of an area (fuzzers and the like), each bounded in time.
for step in scripts/ci.d/*.sh; do
  [ -e "$step" ] || continue
  echo "[test] $step"
  bash "$step"
done

ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 900
