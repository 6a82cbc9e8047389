#!/usr/bin/env bash
# Bounded libFuzzer runs of the crash record reader (with its key scanner) and
# of the command assistance (detectors, completions, suggestions). Both read
# text from outside the program; any crash, report or per-input time-out fails
# the step.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${QM_FUZZ_BUILD_DIR:-$root/build/fuzz}
seconds=${QM_FUZZ_SECONDS:-20}
source "$root/scripts/fuzz-run.sh"

fuzz_seeds=$root/fuzz/crash/seeds
fuzz_run crash-fuzz "$out/crash" crash_record_fuzzer "$seconds" -max_len=65536 -timeout=5 -- \
  "$root"/crash/*.cpp "$root/platform/fs.cpp" "$root/fuzz/crash/crash_record_fuzzer.cpp"
fuzz_seeds=$root/fuzz/hints/seeds
fuzz_run hints-fuzz "$out/hints" command_hints_fuzzer "$seconds" -max_len=65536 -timeout=5 -- \
  "$root"/hints/*.cpp "$root/fuzz/hints/command_hints_fuzzer.cpp"
