#!/usr/bin/env bash
# Installs what is missing, builds the library and the benchmarks (Release), runs them and prints
# one table: workload, libTESK, OpenCV on one thread (or the read-once floor), ratio; then the
# peak resident memory of one computeHistogram of a 4096 x 4096 picture.
# Usage: scripts/bench.sh [benchmark options]   (build folder: build-bench/, or $BENCH_BUILD_DIR)
#   The options go to the benchmark binary, e.g. --benchmark_filter=smooth; the default is
#   --benchmark_repetitions=7 --benchmark_min_time=0.1 in random order, so that a busy machine
#   slows both sides alike, and the table shows the fastest repetition of each.
#   Each run's own line goes to bench-runs.txt in the build folder, the build's output to its
#   logs/. Build jobs: as many as CMAKE_BUILD_PARALLEL_LEVEL says, or one per processor.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
. "$root/scripts/stages.sh"
tesk_install_packages "${TESK_BUILD_PACKAGES[@]}" libbenchmark-dev libopencv-dev

build=${BENCH_BUILD_DIR:-$root/build-bench}
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac
tesk_stage configure "$build/logs/configure.log" \
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTESK_BUILD_BENCH=ON \
  -DTESK_BUILD_TESTS=OFF -DTESK_BUILD_TOOLS=OFF -DTESK_BUILD_EXAMPLES=OFF
tesk_stage build "$build/logs/build.log" cmake --build "$build" --target tesk_bench tesk_peak_memory

args=("$@")
[ ${#args[@]} -gt 0 ] || args=(--benchmark_repetitions=7 --benchmark_min_time=0.1 --benchmark_enable_random_interleaving=true)
"$build/bench/tesk_bench" "${args[@]}" 2>"$build/bench-runs.txt"

# Every computeHistogram allocates its matrices afresh, and by default the C library hands large
# freed blocks back to the system, so both pipelines pay a page fault for every page they write.
# The same rows again with the freed memory kept, as a long-running caller's heap would.
if [ $# -eq 0 ]; then
  echo
  echo "== computeHistogram with the C library keeping freed memory (no page faults on either side)"
  GLIBC_TUNABLES=glibc.malloc.trim_threshold=4000000000:glibc.malloc.mmap_threshold=33554432 \
    "$build/bench/tesk_bench" --benchmark_filter=computeHistogram "${args[@]}" \
    2>>"$build/bench-runs.txt" | tail -n 3
fi
echo
"$build/bench/tesk_peak_memory" 4096
