#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer
# in build/fuzz, records the seeds that depend on the code (record-seeds.cpp), and runs each
# target on its seeds for a bounded time, as many targets at once as there are cores. Any
# crash, sanitizer report, leak or time-out of an input fails the run (exit code not 0); the
# input that did it is kept in build/fuzz/artifacts/<target>/.
#
#   fuzz/run.sh [target...]     all targets when none is named
#
# FUZZ_SECONDS: the time for all targets together (default 240), shared out by the weights
# below, at least 5 seconds each; side by side they take about that divided by the cores. New inputs that the runs find go to
# build/fuzz/corpus/<target>/, never into the seed corpus of the tree.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/fuzz
total=${FUZZ_SECONDS:-240}

# Shares of the time: the whole conversations and the key store take longer per input and
# have more to find than the small parsers.
weight() {
  case $1 in
    server) echo 4 ;;
    wyrtest) echo 3 ;;
    keystore | ipc) echo 2 ;;
    *) echo 1 ;;
  esac
}

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" \
  -DQEL_SANITIZE=ON -DQEL_FUZZ=ON -DQEL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target qel_fuzz_targets

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for program in "$build"/fuzz/fuzz_*; do targets+=("${program##*/fuzz_}"); done
fi
weights=0
for target in "${targets[@]}"; do weights=$((weights + $(weight "$target"))); done

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

recorded=$build/seeds
rm -rf "$recorded"
if ! "$build/fuzz/record_seeds" "$recorded"; then
  echo "fuzz: recording the seeds failed" >&2
  exit 1
fi

# One target on its seeds for its share of the time; its status goes to a file, its output to
# its log, and what the run found is told when every target has ended.
fuzz_target() {
  local target=$1 seconds=$2
  local found=$build/corpus/$target artifacts=$build/artifacts/$target status=$build/fuzz_$target.status
  mkdir -p "$found" "$artifacts"
  local seeds=() dir
  for dir in fuzz/corpus/$target "$recorded/$target"; do
    [ -d "$dir" ] && seeds+=("$dir")
  done
  if [ ${#seeds[@]} -eq 0 ]; then
    echo "fuzz: no seed corpus for $target" >"$build/fuzz_$target.log"
    echo 1 >"$status"
    return
  fi
  local options=()
  [ -f "fuzz/dict/$target.dict" ] && options+=("-dict=fuzz/dict/$target.dict")
  local result=0
  "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "${options[@]}" "$found" "${seeds[@]}" \
    2>"$build/fuzz_$target.log" || result=$?
  echo "$result" >"$status"
}

# The targets run side by side, one per core: each gets its whole share of the time, and the
# run takes about the total divided by the cores.
jobs=$(nproc)
spent=0
for target in "${targets[@]}"; do
  seconds=$((total * $(weight "$target") / weights))
  [ "$seconds" -lt 5 ] && seconds=5
  spent=$((spent + seconds))
  rm -f "$build/fuzz_$target.status"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  echo "== fuzz_$target for ${seconds}s"
  fuzz_target "$target" "$seconds" &
done
wait

failed=()
for target in "${targets[@]}"; do
  if [ "$(cat "$build/fuzz_$target.status" 2>/dev/null || echo 1)" != 0 ]; then
    echo "== fuzz_$target failed:" >&2
    tail -n 60 "$build/fuzz_$target.log" >&2
    failed+=("$target")
  else
    echo "== fuzz_$target"
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+[[:space:]]+DONE)' "$build/fuzz_$target.log" || true
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]} (inputs in $build/artifacts/)" >&2
  exit 1
fi
echo "fuzz: all ${#targets[@]} targets ran without a finding (${spent}s together)."
