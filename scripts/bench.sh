#!/usr/bin/env bash
# Installs what is missing, builds the library, the tool and the benchmarks (Release), and prints:
# 1. the whole job as a user's program runs it, beside the same program written with OpenCV (one
#    thread), with the C library's default settings, every measurement in a fresh child process:
#    computeHistogram picture after picture with fresh outputs, the first call of a freshly
#    started process, the same with freed memory kept (context), and `tesk histogram` over a
#    folder of PGM pictures against the sum of their computeHistogram times;
# 2. the stages one by one (smoothing, derivatives, counting, intensity) in a benchmark loop, each
#    beside OpenCV or the read-once floor;
# 3. the peak resident memory of one computeHistogram of a 4096 x 4096 picture.
# Usage: scripts/bench.sh [benchmark options]   (build folder: build-bench/, or $BENCH_BUILD_DIR)
#   The options go to the stage benchmark, e.g. --benchmark_filter=smooth, and then only that runs;
#   the default is --benchmark_repetitions=7 --benchmark_min_time=0.1 in random order, so that a
#   busy machine slows both sides alike, and the table shows the fastest repetition of each.
#   Each run's own line goes to bench-runs.txt in the build folder.
#   BENCH_BASELINE=DIR adds a column for another build of the library (DIR holds its
#   libTESK.so; BENCH_BASELINE_TOOL its tesk), measured in the same run: a change's before.
#   The build's output goes to its logs/. Build jobs: as many as CMAKE_BUILD_PARALLEL_LEVEL says, or one
#   per processor.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
. "$root/scripts/stages.sh"
tesk_install_packages "${TESK_BUILD_PACKAGES[@]}" libbenchmark-dev libopencv-dev

build=${BENCH_BUILD_DIR:-$root/build-bench}
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac
tesk_stage configure "$build/logs/configure.log" \
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTESK_BUILD_BENCH=ON \
  -DTESK_BUILD_TESTS=OFF -DTESK_BUILD_TOOLS=ON -DTESK_BUILD_EXAMPLES=OFF
tesk_stage build "$build/logs/build.log" cmake --build "$build" --target tesk_bench tesk_peak_memory tesk_user_case tesk

if [ $# -eq 0 ]; then
  baseline=()
  if [ -n "${BENCH_BASELINE:-}" ]; then
    baseline=(--baseline "$BENCH_BASELINE")
    [ -z "${BENCH_BASELINE_TOOL:-}" ] || baseline+=(--baseline-tool "$BENCH_BASELINE_TOOL")
  fi
  echo "== The whole job, as a program runs it"
  "$build/bench/tesk_user_case" --tool "$build/tools/tesk/tesk" "${baseline[@]}"
  echo
  echo "== The stages, in a benchmark loop (which keeps its heap: no page faults on either side)"
fi

args=("$@")
[ ${#args[@]} -gt 0 ] || args=(--benchmark_repetitions=7 --benchmark_min_time=0.1 --benchmark_enable_random_interleaving=true)
"$build/bench/tesk_bench" "${args[@]}" 2>"$build/bench-runs.txt"

echo
"$build/bench/tesk_peak_memory" 4096
