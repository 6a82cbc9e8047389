#!/usr/bin/env bash
# Bounded libFuzzer run of the sync engine (parse_sync_side and
# merge_sync_document) on random documents: synced data arrives from other
# devices through the service. Any crash or report fails the step.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${QM_FUZZ_BUILD_DIR:-$root/build/fuzz}
seconds=${QM_FUZZ_SECONDS:-10}
source "$root/scripts/fuzz-run.sh"

fuzz_seeds=$root/fuzz/account/sync_seeds
fuzz_run sync-fuzz "$out/sync" sync_merge_fuzzer "$seconds" -max_len=8192 -timeout=5 -- \
  "$root"/account/sync_data.cpp "$root"/account/sync_merge.cpp "$root"/app/core/sessions_file.cpp \
  "$root"/app/core/saved_session.cpp "$root"/app/core/store_io.cpp "$root"/app/core/paths.cpp \
  "$root/platform/fs.cpp" "$root/fuzz/account/sync_merge_fuzzer.cpp"
