#!/usr/bin/env bash
# Bounded libFuzzer run of what a CredSSP server sends: TSRequest parsing,
# DER SEQUENCEs read from a byte stream, the NTLM CHALLENGE with the
# target-info rewrite, and unsealing. Any crash or report fails the step.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${QM_FUZZ_BUILD_DIR:-$root/build/fuzz}
seconds=${QM_FUZZ_SECONDS:-10}
source "$root/scripts/fuzz-run.sh"

sources=("$root"/remote_desktop/credssp.cpp "$root"/remote_desktop/rdp_client.cpp
         "$root"/remote_desktop/remote_screen.cpp
         "$root"/remote_desktop/credssp_client.cpp "$root"/remote_desktop/rdp_codec.cpp
         "$root"/remote_desktop/rdp_channels.cpp "$root"/remote_desktop/rdp_bitmap.cpp
         "$root"/remote_desktop/rdp_pointer.cpp "$root"/remote_desktop/rdp_cert_pin.cpp
         "$root"/files/ntlm.cpp "$root"/native/system_tools.cpp "$root"/app/core/paths.cpp
         "$root"/platform/fs.cpp "$root"/platform/process.cpp "$root"/platform/net_socket.cpp "$root"/platform/stopped_time.cpp
         "$root"/ssh/tcp_connect.cpp)
fuzz_seeds=$root/fuzz/remote_desktop/credssp_seeds
fuzz_run credssp-fuzz "$out/credssp" credssp_fuzzer "$seconds" -max_len=4096 -timeout=5 -- \
  "${sources[@]}" "$root/fuzz/remote_desktop/credssp_fuzzer.cpp" -lssl -lcrypto -lpthread
