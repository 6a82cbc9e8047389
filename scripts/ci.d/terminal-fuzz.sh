#!/usr/bin/env bash
# Bounded libFuzzer run of the terminal emulator's byte stream (korvel_feed
# and the operations around it), built with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer. Any crash or report fails the step.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${QM_FUZZ_BUILD_DIR:-$root/build/fuzz/terminal}
seconds=${QM_FUZZ_SECONDS:-30}
source "$root/scripts/fuzz-run.sh"

fuzz_seeds=$root/fuzz/terminal/seeds
fuzz_run terminal-fuzz "$out" korvel_feed_fuzzer "$seconds" -max_len=8192 -timeout=10 -- \
  "$root"/terminal/emu/*.cpp "$root/fuzz/terminal/korvel_feed_fuzzer.cpp"
