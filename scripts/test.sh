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

# Extra checks of an area (fuzzers and the like), each bounded in time. Each
# fuzzer runs on one core for a fixed time, so the steps run side by side, one
# per core, each compiling its own sources one at a time; a step's output is
# shown whole when it ends.
step_logs=$(mktemp -d)
trap 'rm -rf "$step_logs"' EXIT
declare -A step_of=() log_of=()
failed_steps=()
finish_step() {
  local pid=0 rc=0
  wait -n -p pid || rc=$?
  local step=${step_of[$pid]}
  echo "[test] $step"
  cat "${log_of[$pid]}"
  if [ "$rc" != 0 ]; then
    echo "[test] $step failed ($rc)"
    failed_steps+=("$step")
  fi
  unset "step_of[$pid]" "log_of[$pid]"
}
for step in scripts/ci.d/*.sh; do
  [ -e "$step" ] || continue
  while [ "${#step_of[@]}" -ge "$jobs" ]; do finish_step; done
  log=$step_logs/$(basename "$step").log
  QM_JOBS=1 bash "$step" > "$log" 2>&1 &
  step_of[$!]=$step
  log_of[$!]=$log
done
while [ "${#step_of[@]}" -gt 0 ]; do finish_step; done
if [ "${#failed_steps[@]}" -gt 0 ]; then
  echo "[test] failed steps: ${failed_steps[*]}"
  exit 1
fi

ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 900
