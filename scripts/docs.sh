#!/usr/bin/env bash
# Builds the reference pages as HTML: the C++ library's installed headers (Doxygen) and the Python
# package (Sphinx autodoc on the built package), each failing on any warning.
# Usage: scripts/docs.sh [--no-build] [BUILD_DIR]   (build folder: build/, or $BUILD_DIR)
#   Writes BUILD_DIR/docs/index.html, which links BUILD_DIR/docs/cpp/index.html and
#   BUILD_DIR/docs/python/index.html. First installs Doxygen and Sphinx when missing and builds
#   the Python package in BUILD_DIR; --no-build takes the build folder as it is (the test suite's
#   way: it runs inside a finished build). The interpreter is /usr/bin/python3, or $TESK_PYTHON.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
. "$root/scripts/stages.sh"

build_first=1
if [ "${1:-}" = "--no-build" ]; then
  build_first=0
  shift
fi
build=${1:-${BUILD_DIR:-$root/build}}
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac
python=${TESK_PYTHON:-/usr/bin/python3}

if [ "$build_first" -eq 1 ]; then
  tesk_install_packages "${TESK_BUILD_PACKAGES[@]}" doxygen python3-sphinx python3-dev pybind11-dev \
    python3-numpy python3-scipy python3-sklearn python3-dask python3-distributed
  [ -f "$build/CMakeCache.txt" ] ||
    tesk_stage configure "$build/logs/docs-configure.log" cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release
  tesk_stage build "$build/logs/docs-build.log" cmake --build "$build" --target _tesk
fi
if ! ls "$build"/python/tesk/_tesk*.so >/dev/null 2>&1; then
  echo "docs.sh: no Python package in $build/python (build the _tesk target first)" >&2
  exit 1
fi

out="$build/docs"
# Only what this writes: CMake keeps the docs folder's own files in the same place.
rm -rf "$out/cpp" "$out/python" "$out/.doctrees" "$out/index.html" "$out/doxygen-warnings.log"
mkdir -p "$out"

# The installed headers, as libTESK/CMakeLists.txt lists them.
headers=$(sed -n '/^set(TESK_HEADERS/,/^)/p' "$root/libTESK/CMakeLists.txt" | sed '1d;$d' |
          sed "s|^ *|$root/libTESK/|" | tr '\n' ' ')
version=$(sed -n 's/^project(TESK VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
status=0
(cd "$out" && TESK_VERSION=$version TESK_PYTHON=$python TESK_SOURCE_DIR=$root TESK_DOCS_OUTPUT=$out \
   TESK_DOXYGEN_INPUT=$headers doxygen "$root/docs/Doxyfile") || status=$?
if [ "$status" -ne 0 ] || [ -s "$out/doxygen-warnings.log" ]; then
  echo "docs.sh: Doxygen failed or warned (status $status):" >&2
  cat "$out/doxygen-warnings.log" >&2 || true
  exit 1
fi
echo "C++ reference: $out/cpp/index.html"

# -E reads every source again, so a warning shows on every run, not only the first.
PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}" PYTHONDONTWRITEBYTECODE=1 \
  "$python" -m sphinx -b html -E -W --keep-going -q -d "$out/.doctrees" "$root/docs/python" "$out/python"
echo "Python reference: $out/python/index.html"
PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}" PYTHONDONTWRITEBYTECODE=1 \
  "$python" "$root/docs/check_pages.py" "$out" $headers

cat >"$out/index.html" <<HTML
<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>libTESK $version reference</title></head>
<body><h1>libTESK $version reference</h1>
<ul>
<li><a href="cpp/index.html">The C++ library</a>: its installed headers, libTESK/*.h</li>
<li><a href="python/index.html">The Python package</a> tesk</li>
</ul>
<p>The command line's reference is <code>tesk --help</code> and <code>tesk COMMAND --help</code>.</p>
</body></html>
HTML
echo "Both: $out/index.html"
