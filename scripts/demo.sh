#!/usr/bin/env bash
# Installs what is missing, builds the library and its tool (Release), then shows the tool at work:
# the joint histogram of the sample picture for Lx(2,16)+Ly(2,16) with a border of 6 pixels, the
# descriptor maps of the same picture, and recognition by nearest neighbour (leave-one-out) on a
# small labelled set of synthetic textures generated here.
# Usage: scripts/demo.sh [OUT_DIR]   (build folder: build/, or $BUILD_DIR)
#   The maps and textures go to OUT_DIR when given, and stay there; otherwise to a temporary
#   folder that is removed at the end. Build jobs and the tool's --jobs: as many as
#   CMAKE_BUILD_PARALLEL_LEVEL says, or one per processor; the build's output is in the build
#   folder's logs/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
. "$root/scripts/stages.sh"
tesk_install_packages "${TESK_BUILD_PACKAGES[@]}" python3

build=${BUILD_DIR:-$root/build}
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac
tesk_stage configure "$build/logs/demo-configure.log" cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release
tesk_stage build "$build/logs/demo-build.log" cmake --build "$build" --target tesk
tesk="$build/tools/tesk/tesk"

if [ $# -gt 0 ]; then
  mkdir -p "$1"
  work=$(cd "$1" && pwd)
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/tesk-demo.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi
cd "$root"
echo

echo "== tesk histogram data/sample.ppm (Lx(2,16)+Ly(2,16), border 6)"
"$tesk" histogram data/sample.ppm
echo

echo "== tesk maps --out $work/maps data/sample.ppm"
"$tesk" maps --out "$work/maps" data/sample.ppm
echo

echo "== tesk match --leave-one-out on generated textures (4 classes, 8 pictures each)"
/usr/bin/python3 scripts/textures.py "$work/textures" --per-class 8 --size 48 --seed 7
"$tesk" match --leave-one-out --measure chi2 --jobs "$CMAKE_BUILD_PARALLEL_LEVEL" "$work/textures"
if [ $# -gt 0 ]; then
  echo "(maps and textures in $work)"
else
  echo "(run scripts/demo.sh OUT_DIR to keep the maps and textures)"
fi
echo "(the tool used here: $tesk)"
