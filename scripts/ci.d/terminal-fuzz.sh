#!/usr/bin/env bash
# Bounded libFuzzer run of the terminal emulator's byte stream (korvel_feed
# and the operations around it), built with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer. Any crash or report fails the step.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${QM_FUZZ_BUILD_DIR:-$root/build/fuzz/terminal}
seconds=${QM_FUZZ_SECONDS:-30}
mkdir -p "$out"
rm -rf "$out/corpus" "$out/artifacts"
mkdir -p "$out/corpus" "$out/artifacts"

clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer \
  -I"$root" "$root"/terminal/emu/*.cpp "$root/fuzz/terminal/korvel_feed_fuzzer.cpp" -o "$out/korvel_feed_fuzzer"

cp "$root"/fuzz/terminal/seeds/* "$out/corpus/"
echo "[terminal-fuzz] korvel_feed for ${seconds}s"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  "$out/korvel_feed_fuzzer" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$out/artifacts/" "$out/corpus" 2>&1 | tail -n 25
# The pipe hides the fuzzer's status: a finding leaves a crash, leak,
# timeout or out-of-memory file behind.
if compgen -G "$out/artifacts/*" > /dev/null; then
  echo "[terminal-fuzz] finding(s):" "$out"/artifacts/*
  exit 1
fi
