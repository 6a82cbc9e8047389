#!/usr/bin/env bash
# Bounded libFuzzer runs of the SMB2 client and its decoders (frames, headers,
# directory entries, the NTLM CHALLENGE, the SESSION_SETUP, READ and
# QUERY_DIRECTORY answers): a server sends them. Any crash or report fails the
# step.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${QM_FUZZ_BUILD_DIR:-$root/build/fuzz}
seconds=${QM_FUZZ_SECONDS:-15}
source "$root/scripts/fuzz-run.sh"

sources=("$root"/files/ntlm.cpp "$root"/files/smb_client.cpp "$root"/files/smb_files.cpp
         "$root"/files/remote_browse.cpp "$root"/files/file_text.cpp
         "$root"/native/system_tools.cpp "$root"/platform/fs.cpp "$root"/platform/process.cpp
         "$root"/platform/net_socket.cpp "$root"/ssh/tcp_connect.cpp)
fuzz_seeds=$root/fuzz/files/seeds
for target in smb_decoders smb_stream; do
  fuzz_run files-fuzz "$out/files-$target" "${target}_fuzzer" "$seconds" -max_len=65536 -timeout=20 -- \
    "${sources[@]}" "$root/fuzz/files/${target}_fuzzer.cpp" -lcrypto -lpthread
done
