#!/usr/bin/env bash
# Installs what is missing, builds the library, its tool and tests, and runs every test: once as
# built, once under AddressSanitizer and UndefinedBehaviorSanitizer, then each fuzz harness briefly.
# Usage: scripts/test.sh            (build folder: build/, or $BUILD_DIR)
# Each stage prints one line; its full output is in the logs/ folder of its build folder, and the
# end of it (for tests, the failed tests' output) is shown when it fails. Build jobs: as many as
# CMAKE_BUILD_PARALLEL_LEVEL says, or one per processor.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
. "$root/scripts/stages.sh"
tesk_install_packages "${TESK_BUILD_PACKAGES[@]}" "${TESK_TEST_PACKAGES[@]}"

build=${BUILD_DIR:-$root/build}
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac
logs="$build/logs"
tesk_stage configure "$logs/configure.log" cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release
tesk_stage build "$logs/build.log" cmake --build "$build"
tesk_ctest_stage tests "$logs/tests.log" "$build" --timeout 900

# The whole suite again under AddressSanitizer (leak detection on) and UndefinedBehaviorSanitizer
# (build folder: build-sanitize/, or $SANITIZE_BUILD_DIR). Reports go to files as well as failing
# their test, so a report from any process, a tool run by a script included, fails the run.
sanitize=${SANITIZE_BUILD_DIR:-$root/build-sanitize}
case "$sanitize" in /*) ;; *) sanitize="$PWD/$sanitize" ;; esac
logs="$sanitize/logs"
reports="$sanitize/sanitizer-reports"
tesk_stage "sanitizer configure" "$logs/configure.log" \
  cmake -S "$root" -B "$sanitize" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESK_SANITIZE=ON
tesk_stage "sanitizer build" "$logs/build.log" cmake --build "$sanitize"
rm -rf "$reports" && mkdir -p "$reports"
status=0
ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=1:log_path=$reports/asan" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan" \
  tesk_ctest_stage "sanitizer tests" "$logs/tests.log" "$sanitize" --timeout 1800 || status=$?
if [ -n "$(ls -A "$reports")" ]; then
  echo "sanitizer reports:" >&2
  for report in "$reports"/*; do echo "== $report" >&2; cat "$report" >&2; done
  status=1
fi
[ "$status" -eq 0 ] || exit "$status"

# Every fuzz harness for a short while, when clang is there (build folder: build-fuzz/, or
# $FUZZ_BUILD_DIR); it prints a line per harness itself.
if command -v clang++ >/dev/null 2>&1; then
  "$root/scripts/fuzz.sh" "${TESK_FUZZ_SECONDS:-20}"
fi
