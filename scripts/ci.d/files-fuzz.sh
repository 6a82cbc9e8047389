#!/usr/bin/env bash
# Bounded libFuzzer runs of the FTP client's text side (reply reading, passive
# replies, MLSD and LIST lines, timestamps), built with clang, AddressSanitizer
# and UndefinedBehaviorSanitizer. Any crash or report fails the step.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${QM_FUZZ_BUILD_DIR_FILES:-$root/build/fuzz/files}
seconds=${QM_FUZZ_SECONDS_FILES:-8}
mkdir -p "$out"
failed=0
n=0
for target in reply pasv epsv mlsd list timestamp; do
  n=$((n + 1))
  rm -rf "$out/$target"
  mkdir -p "$out/$target/corpus" "$out/$target/artifacts"
  clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -fno-omit-frame-pointer -DFTP_FUZZ_TARGET=$n -I"$root" "$root/files/ftp_parse.cpp" \
    "$root/fuzz/files/ftp_fuzzers.cpp" -o "$out/$target/fuzzer"
  cp "$root/fuzz/files/seeds/$target"/* "$out/$target/corpus/"
  echo "[files-fuzz] ftp $target for ${seconds}s"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$out/$target/fuzzer" -max_total_time="$seconds" -max_len=16384 -timeout=10 \
    -rss_limit_mb=2048 -artifact_prefix="$out/$target/artifacts/" "$out/$target/corpus" \
    2>&1 | tail -n 3
  # The pipe hides the fuzzer's status: a finding leaves a file behind.
  if compgen -G "$out/$target/artifacts/*" > /dev/null; then
    echo "[files-fuzz] finding(s):" "$out/$target"/artifacts/*
    failed=1
  fi
done
exit $failed
