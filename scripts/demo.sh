#!/usr/bin/env bash
# Installs what is missing, builds the library and its tool (Release), then shows the tool at work:
# the joint histogram of the sample picture for Lx(2,16)+Ly(2,16) with a border of 6 pixels, the
# descriptor maps of the same picture in a temporary folder, and recognition by nearest neighbour
# (leave-one-out) on a small labelled set of synthetic textures generated here.
# Usage: scripts/demo.sh            (build folder: build/, or $BUILD_DIR)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
tesk_install_packages "${TESK_BUILD_PACKAGES[@]}" python3

build=${BUILD_DIR:-$root/build}
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target tesk >/dev/null
tesk="$build/tools/tesk/tesk"
cd "$root"

work=$(mktemp -d "${TMPDIR:-/tmp}/tesk-demo.XXXXXX")

echo "== tesk histogram data/sample.ppm (Lx(2,16)+Ly(2,16), border 6)"
"$tesk" histogram data/sample.ppm
echo

echo "== tesk maps --out $work/maps data/sample.ppm"
"$tesk" maps --out "$work/maps" data/sample.ppm
echo "The descriptor maps of the sample picture are in $work/maps"
echo

echo "== tesk match --leave-one-out on generated textures (4 classes, 8 pictures each)"
/usr/bin/python3 scripts/textures.py "$work/textures" --per-class 8 --size 48 --seed 7
"$tesk" match --leave-one-out --measure chi2 --jobs "$(nproc)" "$work/textures"
echo "(pictures in $work/textures; remove $work when done)"
