#!/usr/bin/env bash
# Bounded libFuzzer run of the session-import readers (OpenSSH, PuTTY, Xshell,
# SecureCRT, MobaXterm) and the UTF-16 text decoder: they read other programs'
# files. Any crash, report or per-input time-out fails the step.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${QM_FUZZ_BUILD_DIR:-$root/build/fuzz}
seconds=${QM_FUZZ_SECONDS:-10}
source "$root/scripts/fuzz-run.sh"

fuzz_seeds=$root/fuzz/import/seeds
fuzz_run import-fuzz "$out/import" session_readers_fuzzer "$seconds" -max_len=4096 -timeout=5 -- \
  "$root"/import/session_readers.cpp "$root"/import/import_text.cpp "$root/platform/fs.cpp" \
  "$root/fuzz/import/session_readers_fuzzer.cpp"
