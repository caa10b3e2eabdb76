#!/usr/bin/env bash
# Installs what is missing, builds the library, its tool and tests, and runs every test.
# Usage: scripts/test.sh            (build folder: build/, or $BUILD_DIR)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
tesk_install_packages "${TESK_BUILD_PACKAGES[@]}" "${TESK_TEST_PACKAGES[@]}"

jobs=$(nproc)
build=${BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j "$jobs"
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 900)

# The whole suite again under AddressSanitizer (leak detection on) and UndefinedBehaviorSanitizer
# (build folder: build-sanitize/, or $SANITIZE_BUILD_DIR). Reports go to files as well as failing
# their test, so a report from any process, a tool run by a script included, fails the run.
sanitize=${SANITIZE_BUILD_DIR:-$root/build-sanitize}
reports="$sanitize/sanitizer-reports"
cmake -S "$root" -B "$sanitize" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESK_SANITIZE=ON
cmake --build "$sanitize" -j "$jobs"
rm -rf "$reports" && mkdir -p "$reports"
status=0
(cd "$sanitize" &&
  ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=1:log_path=$reports/asan" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan" \
  ctest --output-on-failure -j "$jobs" --timeout 1800) || status=$?
if [ -n "$(ls -A "$reports")" ]; then
  echo "Sanitizer reports:" >&2
  for report in "$reports"/*; do echo "== $report" >&2; cat "$report" >&2; done
  status=1
fi
[ "$status" -eq 0 ] || exit "$status"

# Every fuzz harness for a short while, when clang is there (build folder: build-fuzz/).
if command -v clang++ >/dev/null 2>&1; then
  "$root/scripts/fuzz.sh" "${TESK_FUZZ_SECONDS:-20}"
fi
