#!/usr/bin/env bash
# Bounded libFuzzer run of the session-import readers (OpenSSH, PuTTY, Xshell,
# SecureCRT, MobaXterm) and the UTF-16 text decoder, built with clang,
# AddressSanitizer and UndefinedBehaviorSanitizer. Any finding fails the step.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${QM_FUZZ_BUILD_DIR:-$root/build/fuzz}/import
seconds=${QM_IMPORT_FUZZ_SECONDS:-15}
mkdir -p "$out"
rm -rf "$out/corpus" "$out/artifacts"
mkdir -p "$out/corpus" "$out/artifacts"

clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer \
  -I"$root" "$root"/import/session_readers.cpp "$root"/import/import_text.cpp "$root"/platform/fs.cpp \
  "$root/fuzz/import/session_readers_fuzzer.cpp" -lcrypto -o "$out/session_readers_fuzzer"

cp "$root"/fuzz/import/seeds/* "$out/corpus/"
echo "[import-fuzz] session readers for ${seconds}s"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  "$out/session_readers_fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$out/artifacts/" "$out/corpus" 2>&1 | tail -n 12
if compgen -G "$out/artifacts/*" > /dev/null; then
  echo "[import-fuzz] finding(s):" "$out"/artifacts/*
  exit 1
fi
