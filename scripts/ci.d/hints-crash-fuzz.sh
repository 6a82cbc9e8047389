#!/usr/bin/env bash
# Bounded libFuzzer runs of the crash record reader (with its key scanner) and
# of the command assistance (detectors, completions, suggestions), built with
# clang, AddressSanitizer and UndefinedBehaviorSanitizer. Both read text from
# outside the program; any crash, report or per-input time-out fails the step.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${QM_FUZZ_BUILD_DIR:-$root/build/fuzz}
seconds=${QM_FUZZ_SECONDS:-20}
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -fno-omit-frame-pointer -I"$root")

# run NAME SOURCES...: builds one target and runs it on its seeds.
run() {
  local name=$1 area=$2
  shift 2
  local dir=$out/$area
  mkdir -p "$dir"
  rm -rf "$dir/corpus" "$dir/artifacts"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  clang++ "${flags[@]}" "$@" "$root/fuzz/$area/$name.cpp" -o "$dir/$name"
  cp "$root/fuzz/$area/seeds/"* "$dir/corpus/"
  echo "[$area-fuzz] $name for ${seconds}s"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$dir/$name" -max_total_time="$seconds" -max_len=65536 -timeout=5 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$dir/artifacts/" "$dir/corpus" 2>&1 | tail -n 12
  # The pipe hides the fuzzer's status: a finding leaves a crash, leak,
  # timeout or out-of-memory file behind.
  if compgen -G "$dir/artifacts/*" > /dev/null; then
    echo "[$area-fuzz] finding(s):" "$dir"/artifacts/*
    return 1
  fi
}

run crash_record_fuzzer crash "$root"/crash/*.cpp "$root/platform/fs.cpp"
run command_hints_fuzzer hints "$root"/hints/*.cpp
