# Sourced by the fuzz steps in ci.d/ (not a step itself).
#
# fuzz_run TAG OUT NAME SECONDS [libFuzzer options...] -- [clang++ inputs...]
# Builds OUT/NAME with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer from the inputs, copies SEEDS (the variable
# fuzz_seeds) into a fresh OUT/corpus and runs it for SECONDS with the options.
# Fails when the run left a finding (crash, leak, time-out, out of memory).
#
# The sources are compiled one by one, side by side (QM_JOBS or every core),
# through ccache when it is there: most steps share their sources, and a run
# after the first compiles nothing that did not change.
fuzz_build() {
  local out=$1 name=$2
  shift 2
  local flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
               -fno-omit-frame-pointer -I"$root")
  local compile=() link=() sources=()
  for arg in "$@"; do
    case $arg in
      *.cpp|*.cc|*.c) sources+=("$arg") ;;
      -l*|-L*) link+=("$arg") ;;
      *) compile+=("$arg") ;;
    esac
  done
  local cxx=(clang++)
  command -v ccache >/dev/null && cxx=(ccache clang++)
  local jobs=${QM_JOBS:-$(nproc)}
  mkdir -p "$out/obj"
  local objects=() pids=() failed=0 src rel obj
  for src in "${sources[@]}"; do
    rel=${src#"$root"/}
    obj=$out/obj/${rel//\//_}.o
    objects+=("$obj")
    "${cxx[@]}" "${flags[@]}" "${compile[@]}" -c "$src" -o "$obj" &
    pids+=($!)
    if [ "${#pids[@]}" -ge "$jobs" ]; then
      wait "${pids[0]}" || failed=1
      pids=("${pids[@]:1}")
    fi
  done
  for pid in "${pids[@]}"; do
    wait "$pid" || failed=1
  done
  [ "$failed" = 0 ] || return 1
  clang++ "${flags[@]}" "${objects[@]}" "${link[@]}" -o "$out/$name"
}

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
  fuzz_build "$out" "$name" "$@" || return 1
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
