#!/usr/bin/env bash
# Bounded libFuzzer runs of the SMB2 client and its decoders (frames, headers,
# directory entries, the NTLM CHALLENGE, the SESSION_SETUP, READ and
# QUERY_DIRECTORY answers), built with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer. Any crash or report fails the step.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${QM_FUZZ_BUILD_DIR:-$root/build/fuzz/files}
seconds=${QM_FUZZ_SECONDS:-20}
mkdir -p "$out"
sources=("$root"/files/ntlm.cpp "$root"/files/smb_client.cpp "$root"/files/smb_files.cpp
         "$root"/files/remote_browse.cpp "$root"/files/file_text.cpp
         "$root"/native/system_tools.cpp "$root"/platform/fs.cpp "$root"/platform/process.cpp
         "$root"/platform/net_socket.cpp "$root"/ssh/tcp_connect.cpp)
status=0
for target in smb_decoders smb_stream; do
  rm -rf "$out/$target-corpus" "$out/$target-artifacts"
  mkdir -p "$out/$target-corpus" "$out/$target-artifacts"
  clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -fno-omit-frame-pointer -I"$root" "${sources[@]}" "$root/fuzz/files/${target}_fuzzer.cpp" \
    -lcrypto -lpthread -o "$out/${target}_fuzzer"
  cp "$root"/fuzz/files/seeds/* "$out/$target-corpus/"
  echo "[files-fuzz] $target for ${seconds}s"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$out/${target}_fuzzer" -max_total_time="$seconds" -max_len=65536 -timeout=20 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/$target-artifacts/" \
    "$out/$target-corpus" 2>&1 | tail -n 12
  # The pipe hides the fuzzer's status: a finding leaves a file behind.
  if compgen -G "$out/$target-artifacts/*" > /dev/null; then
    echo "[files-fuzz] finding(s):" "$out/$target-artifacts"/*
    status=1
  fi
done
exit $status
