# Sourced by the scripts: how many build jobs to use, and running a long step quietly.

# Builds share the machine: CMAKE_BUILD_PARALLEL_LEVEL, which cmake --build reads itself, wins;
# otherwise one job per processor. Exported so that every cmake --build of the script uses it.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

# tesk_stage NAME LOG COMMAND...: runs COMMAND with all its output in LOG and prints one line,
# "NAME: ok (12 s)" or, on failure, "NAME: FAILED" followed by the end of LOG on standard error.
# Returns COMMAND's status.
tesk_stage() {
  local name=$1 log=$2
  shift 2
  mkdir -p "$(dirname "$log")"
  local start=$SECONDS status=0
  "$@" >"$log" 2>&1 || status=$?
  if [ "$status" -eq 0 ]; then
    echo "$name: ok ($((SECONDS - start)) s, log $log)"
  else
    echo "$name: FAILED (status $status, $((SECONDS - start)) s); the end of $log:" >&2
    tail -n 60 "$log" >&2
  fi
  return "$status"
}

# tesk_ctest_stage NAME LOG BUILD_DIR [CTEST OPTIONS...]: runs the tests of BUILD_DIR like
# tesk_stage, but prints ctest's own closing lines (the "tests passed" count, the time and the
# list of failed tests), and on failure the output of each failed test in place of the log's end.
tesk_ctest_stage() {
  local name=$1 log=$2 dir=$3
  shift 3
  mkdir -p "$(dirname "$log")"
  local start=$SECONDS status=0
  (cd "$dir" && ctest --output-on-failure -j "${CTEST_PARALLEL_LEVEL:-$CMAKE_BUILD_PARALLEL_LEVEL}" "$@") \
    >"$log" 2>&1 || status=$?
  if [ "$status" -eq 0 ]; then
    echo "$name: ok ($((SECONDS - start)) s, log $log)"
  else
    echo "$name: FAILED (status $status, $((SECONDS - start)) s); the failed tests' output (all of it in $log):" >&2
    # With --output-on-failure ctest writes a failed test's output right after its result line,
    # up to the next test's start or result line.
    awk '/^ *[0-9]+\/[0-9]+ Test +#[0-9]+:/ { show = ($0 !~ / Passed +[0-9.]+ sec$/) }
         /^ *Start +[0-9]+:/ { show = 0 }
         /tests passed, [0-9]+ tests failed out of/ { exit }
         show' "$log" >&2
  fi
  # The closing lines, from the count on, as ctest prints them.
  sed -n '/tests passed, [0-9]* tests\{0,1\} failed out of/,$p' "$log"
  return "$status"
}
