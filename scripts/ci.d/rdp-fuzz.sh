#!/usr/bin/env bash
# Bounded libFuzzer run of the RDP picture decoders (bitmap updates with the
# Interleaved RLE, pointer shapes): a server sends them. Any crash or report
# fails the step.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${QM_FUZZ_BUILD_DIR:-$root/build/fuzz}
seconds=${QM_FUZZ_SECONDS:-10}
source "$root/scripts/fuzz-run.sh"

fuzz_seeds=$root/fuzz/remote_desktop/rdp_seeds
fuzz_run rdp-fuzz "$out/rdp" rdp_bitmap_fuzzer "$seconds" -max_len=16384 -timeout=5 -- \
  "$root"/remote_desktop/rdp_bitmap.cpp "$root"/remote_desktop/rdp_pointer.cpp \
  "$root/fuzz/remote_desktop/rdp_bitmap_fuzzer.cpp"
