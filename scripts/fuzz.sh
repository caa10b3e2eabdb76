#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang and runs each one for SECONDS (default 60).
# Usage: scripts/fuzz.sh [SECONDS]     (build folder: build-fuzz/, or $FUZZ_BUILD_DIR)
# New inputs go to the build folder's corpus, never into the committed seeds; a crash leaves its
# input in the build folder's artifacts/ and makes the script fail. Build output goes to the build
# folder's logs/ (shown when the build fails); build jobs as CMAKE_BUILD_PARALLEL_LEVEL says, or
# one per processor.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/stages.sh"
seconds=${1:-60}
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
cxx=${FUZZ_CXX:-$(command -v clang++ || command -v clang++-14 || true)}
if [ -z "$cxx" ]; then
  echo "fuzz.sh: clang++ not found" >&2
  exit 1
fi

case "$build" in /*) ;; *) build="$PWD/$build" ;; esac
tesk_stage "fuzz configure" "$build/logs/configure.log" \
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
  -DTESK_BUILD_FUZZ=ON -DTESK_BUILD_TESTS=OFF -DTESK_BUILD_TOOLS=OFF -DTESK_BUILD_EXAMPLES=OFF
tesk_stage "fuzz build" "$build/logs/build.log" \
  cmake --build "$build" --target fuzz_pnm fuzz_picture fuzz_system fuzz_convolution fuzz_specification fuzz_model

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
status=0
for harness in pnm picture system convolution specification model; do
  corpus="$build/corpus/$harness"
  artifacts="$build/artifacts/$harness/"
  mkdir -p "$corpus" "$artifacts"
  options=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 -max_len=4096
           -print_final_stats=1 -artifact_prefix="$artifacts")
  [ -f "$root/fuzz/$harness.dict" ] && options+=(-dict="$root/fuzz/$harness.dict")
  # No picture file of a few kilobytes may make its decoder allocate for more than it holds: the
  # reader's bound admits 256 MB of work, and an allocation beyond that is a crash.
  # A specification's kernels are bounded (500 MB in all, the widest 268 MB): a larger block asked
  # for by the harnesses that build systems is a crash.
  case "$harness" in
    picture) options+=(-malloc_limit_mb=256) ;;
    system | specification | model) options+=(-malloc_limit_mb=512) ;;
  esac
  log="$build/logs/fuzz_$harness.log"
  if ! "$build/fuzz/fuzz_$harness" "${options[@]}" "$corpus" "$root/fuzz/corpus/$harness" >"$log" 2>&1; then
    status=1
    echo "fuzz_$harness: FAILED; the end of $log:" >&2
    tail -n 40 "$log" >&2
  else
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz_$harness: ok (${seconds} s, ${runs:-?} runs, log $log)"
  fi
done
exit $status
