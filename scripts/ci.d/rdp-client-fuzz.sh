#!/usr/bin/env bash
# Bounded libFuzzer runs of the RDP client's parsers of what a server sends:
# the connection PDUs (X.224, MCS, Demand Active) and the session traffic
# (fast-path walk, share PDUs, channel chunks, clipboard, dynamic channels).
# Any crash or report fails the step.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${QM_FUZZ_BUILD_DIR:-$root/build/fuzz}
seconds=${QM_FUZZ_SECONDS:-10}
source "$root/scripts/fuzz-run.sh"

rd=$root/remote_desktop
sources=("$rd"/rdp_codec.cpp "$rd"/rdp_channels.cpp "$rd"/rdp_client.cpp "$rd"/rdp_bitmap.cpp
         "$rd"/remote_screen.cpp
         "$rd"/rdp_pointer.cpp "$rd"/rdp_cert_pin.cpp "$rd"/credssp.cpp "$rd"/credssp_client.cpp
         "$root"/files/ntlm.cpp
         "$root"/native/system_tools.cpp "$root"/app/core/paths.cpp "$root"/platform/fs.cpp
         "$root"/platform/process.cpp "$root"/platform/net_socket.cpp "$root"/platform/stopped_time.cpp "$root"/ssh/tcp_connect.cpp)
fuzz_seeds=$root/fuzz/remote_desktop/rdp_seeds
for target in rdp_connect rdp_session; do
  fuzz_run rdp-client-fuzz "$out/$target" "${target}_fuzzer" "$seconds" -max_len=16384 -timeout=5 -- \
    "${sources[@]}" "$root/fuzz/remote_desktop/${target}_fuzzer.cpp" -lssl -lcrypto -lpthread
done
