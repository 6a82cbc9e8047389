#!/usr/bin/env bash
# Bounded libFuzzer run of the RFB byte side (handshake, server messages with
# every decoder, version parser): a VNC server sends them. Any crash or report
# fails the step.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${QM_FUZZ_BUILD_DIR:-$root/build/fuzz}
seconds=${QM_FUZZ_SECONDS:-10}
source "$root/scripts/fuzz-run.sh"

fuzz_seeds=$root/fuzz/remote_desktop/seeds
fuzz_run remote-desktop-fuzz "$out/rfb" rfb_fuzzer "$seconds" -max_len=65536 -timeout=10 -- \
  "$root/remote_desktop/rfb_codec.cpp" "$root/remote_desktop/remote_screen.cpp" \
  "$root/fuzz/remote_desktop/rfb_fuzzer.cpp" -lcrypto
