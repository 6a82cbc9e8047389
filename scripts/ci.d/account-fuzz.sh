#!/usr/bin/env bash
# Bounded libFuzzer run of what the account service's answers go through
# before anything else looks at them: the JSON field scanners and the URL
# splitter. Any crash, report or per-input time-out fails the step.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${QM_FUZZ_BUILD_DIR:-$root/build/fuzz}
seconds=${QM_FUZZ_SECONDS:-10}
source "$root/scripts/fuzz-run.sh"

fuzz_seeds=$root/fuzz/account/seeds
fuzz_run account-fuzz "$out/account" account_text_fuzzer "$seconds" -max_len=4096 -timeout=5 -- \
  "$root/account/http_client.cpp" "$root/fuzz/account/account_text_fuzzer.cpp" -lcurl
