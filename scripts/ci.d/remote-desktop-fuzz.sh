#!/usr/bin/env bash
# Bounded libFuzzer run of the RFB byte side (handshake, server messages with
# every decoder, version parser), built with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer. Any crash or report fails the step.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${QM_FUZZ_BUILD_DIR:-$root/build/fuzz}/remote_desktop
seconds=${QM_FUZZ_SECONDS:-30}
mkdir -p "$out"
rm -rf "$out/corpus" "$out/artifacts"
mkdir -p "$out/corpus" "$out/artifacts"

clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer \
  -I"$root" "$root/remote_desktop/rfb_codec.cpp" "$root/fuzz/remote_desktop/rfb_fuzzer.cpp" -lcrypto \
  -o "$out/rfb_fuzzer"

cp "$root"/fuzz/remote_desktop/seeds/* "$out/corpus/"
echo "[remote-desktop-fuzz] rfb for ${seconds}s"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  "$out/rfb_fuzzer" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$out/artifacts/" "$out/corpus" 2>&1 | tail -n 25
# The pipe hides the fuzzer's status: a finding leaves a crash, leak,
# timeout or out-of-memory file behind.
if compgen -G "$out/artifacts/*" > /dev/null; then
  echo "[remote-desktop-fuzz] finding(s):" "$out"/artifacts/*
  exit 1
fi
