#!/usr/bin/env bash
# Installs what is missing, builds the library, its tool and tests, and runs every test: once as
# built, once under AddressSanitizer and UndefinedBehaviorSanitizer, then each fuzz harness briefly.
# Usage: scripts/test.sh            (build folder: build/, or $BUILD_DIR)
# Each stage prints one line; its full output is in the logs/ folder of its build folder, and the
# end of it (for tests, the failed tests' output) is shown when it fails. Build jobs: as many as
# CMAKE_BUILD_PARALLEL_LEVEL says, or one per processor.
#
# A failed stage does not stop the others: the sanitizers and the fuzzers still run after a failed
# test, so that one run shows every fault. A stage that needs another which failed is skipped, and
# so is fuzzing without clang++. The script ends with one line per stage (ok, failed, or skipped
# and why) and exits with the largest status of a failed stage, 0 when none failed (a stage
# skipped for want of clang++ is no failure).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
. "$root/scripts/stages.sh"

results=()
worst=0
# passed NAME STATUS: records a stage that ran; true when it succeeded.
passed() {
  if [ "$2" -eq 0 ]; then
    results+=("$1: ok")
    return 0
  fi
  results+=("$1: failed (status $2)")
  [ "$2" -gt "$worst" ] && worst=$2
  return 1
}
# skipped NAME WHY: records a stage that did not run.
skipped() {
  results+=("$1: skipped ($2)")
  echo "$1: skipped ($2)"
}
# stage NAME LOG COMMAND...: tesk_stage, recorded; true when it succeeded.
stage() {
  local status=0
  tesk_stage "$@" || status=$?
  passed "$1" "$status"
}

build=${BUILD_DIR:-$root/build}
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac
logs="$build/logs"
# Missing packages make the later stages fail on their own, with their own reasons.
stage packages "$logs/packages.log" tesk_install_packages "${TESK_BUILD_PACKAGES[@]}" "${TESK_TEST_PACKAGES[@]}"
if stage configure "$logs/configure.log" cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release; then
  if stage build "$logs/build.log" cmake --build "$build"; then
    status=0
    tesk_ctest_stage tests "$logs/tests.log" "$build" --timeout 900 || status=$?
    passed tests "$status"
  else
    skipped tests "the build failed"
  fi
else
  skipped build "configure failed"
  skipped tests "configure failed"
fi

# The whole suite again under AddressSanitizer (leak detection on) and UndefinedBehaviorSanitizer
# (build folder: build-sanitize/, or $SANITIZE_BUILD_DIR). Reports go to files as well as failing
# their test, so a report from any process, a tool run by a script included, fails the run.
sanitize=${SANITIZE_BUILD_DIR:-$root/build-sanitize}
case "$sanitize" in /*) ;; *) sanitize="$PWD/$sanitize" ;; esac
logs="$sanitize/logs"
reports="$sanitize/sanitizer-reports"
if stage "sanitizer configure" "$logs/configure.log" \
  cmake -S "$root" -B "$sanitize" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESK_SANITIZE=ON; then
  if stage "sanitizer build" "$logs/build.log" cmake --build "$sanitize"; then
    rm -rf "$reports" && mkdir -p "$reports"
    status=0
    ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=1:log_path=$reports/asan" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan" \
      tesk_ctest_stage "sanitizer tests" "$logs/tests.log" "$sanitize" --timeout 1800 || status=$?
    if [ -n "$(ls -A "$reports")" ]; then
      echo "sanitizer reports:" >&2
      for report in "$reports"/*; do echo "== $report" >&2; cat "$report" >&2; done
      [ "$status" -eq 0 ] && status=1
    fi
    passed "sanitizer tests" "$status"
  else
    skipped "sanitizer tests" "the sanitizer build failed"
  fi
else
  skipped "sanitizer build" "the sanitizer configure failed"
  skipped "sanitizer tests" "the sanitizer configure failed"
fi

# Every fuzz harness for a short while, when clang is there (build folder: build-fuzz/, or
# $FUZZ_BUILD_DIR); it prints a line per harness itself.
if [ -n "${FUZZ_CXX:-$(command -v clang++ || command -v clang++-14 || true)}" ]; then
  status=0
  "$root/scripts/fuzz.sh" "${TESK_FUZZ_SECONDS:-20}" || status=$?
  passed fuzzing "$status"
else
  skipped fuzzing "clang++ not found"
fi

echo "stages:"
for result in "${results[@]}"; do echo "  $result"; done
exit "$worst"
