#!/usr/bin/env bash
# Bounded libFuzzer runs of what file servers send: the SMB2 client and its
# decoders (frames, headers, directory entries, the NTLM CHALLENGE, the
# SESSION_SETUP, READ and QUERY_DIRECTORY answers) and the FTP client's text
# side (reply reading, passive replies, MLSD and LIST lines, timestamps). Any
# crash or report fails the step.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${QM_FUZZ_BUILD_DIR:-$root/build/fuzz}
seconds=${QM_FUZZ_SECONDS:-10}
source "$root/scripts/fuzz-run.sh"

sources=("$root"/files/ntlm.cpp "$root"/files/smb_client.cpp "$root"/files/smb_files.cpp "$root"/files/lost_uploads.cpp
         "$root"/files/remote_browse.cpp "$root"/files/file_text.cpp
         "$root"/native/system_tools.cpp "$root"/platform/fs.cpp "$root"/platform/process.cpp
         "$root"/platform/net_socket.cpp "$root"/platform/stopped_time.cpp "$root"/ssh/tcp_connect.cpp)
fuzz_seeds=$root/fuzz/files/seeds/smb
for target in smb_decoders smb_stream; do
  fuzz_run files-fuzz "$out/files-$target" "${target}_fuzzer" "$seconds" -max_len=65536 -timeout=20 -- \
    "${sources[@]}" "$root/fuzz/files/${target}_fuzzer.cpp" -lcrypto -lpthread
done
n=0
for target in reply pasv epsv mlsd list timestamp; do
  n=$((n + 1))
  fuzz_seeds=$root/fuzz/files/seeds/$target
  fuzz_run files-fuzz "$out/ftp-$target" "ftp_${target}_fuzzer" 5 -max_len=16384 -timeout=10 -- \
    -DFTP_FUZZ_TARGET=$n "$root/files/ftp_parse.cpp" "$root/fuzz/files/ftp_fuzzers.cpp"
done
