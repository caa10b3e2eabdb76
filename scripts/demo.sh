#!/usr/bin/env bash
# Installs what is missing, builds the library (Release) and prints the joint histogram of the
# sample picture for Lx(2,16)+Ly(2,16) with a border of 6 pixels.
# Usage: scripts/demo.sh            (build folder: build/, or $BUILD_DIR)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
tesk_install_packages "${TESK_BUILD_PACKAGES[@]}"

build=${BUILD_DIR:-$root/build}
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target histogram_demo >/dev/null
cd "$root"
"$build/examples/histogram_demo" data/sample.ppm "Lx(2,16)+Ly(2,16)" 6
