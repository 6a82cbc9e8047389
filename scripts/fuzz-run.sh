# Sourced by the fuzz steps in ci.d/ (not a step itself).
#
# fuzz_run TAG OUT NAME SECONDS [libFuzzer options...] -- [clang++ inputs...]
# Builds OUT/NAME with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer from the inputs, copies SEEDS (the variable
# fuzz_seeds) into a fresh OUT/corpus and runs it for SECONDS with the options.
# Fails when the run left a finding (crash, leak, time-out, out of memory).
fuzz_run() {
  local tag=$1 out=$2 name=$3 seconds=$4
  shift 4
  local options=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    options+=("$1")
    shift
  done
  shift
  mkdir -p "$out"
  rm -rf "$out/corpus" "$out/artifacts"
  mkdir -p "$out/corpus" "$out/artifacts"
  clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -fno-omit-frame-pointer -I"$root" "$@" -o "$out/$name"
  cp "$fuzz_seeds"/* "$out/corpus/"
  echo "[$tag] $name for ${seconds}s"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$out/$name" -max_total_time="$seconds" "${options[@]}" -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$out/artifacts/" "$out/corpus" 2>&1 | tail -n 25
  # The pipe hides the fuzzer's status: a finding leaves a crash, leak,
  # timeout or out-of-memory file behind.
  if compgen -G "$out/artifacts/*" > /dev/null; then
    echo "[$tag] finding(s):" "$out"/artifacts/*
    return 1
  fi
}
