#!/usr/bin/env bash
# Cross-builds the programs for armel (without their tests) and checks the
# armel package as deb-check.sh does. The package lands in WORK_DIR/deb, the
# armel build of the test kit's stand-in in WORK_DIR/build/testkit.
# Usage: deb-armel.sh SOURCE_DIR WORK_DIR "PROGRAM..."
set -euo pipefail
src=$1 work=$2 programs=$3
here=$(cd "$(dirname "$0")" && pwd)
build=$work/build
mkdir -p "$build"
# Only what the package holds is built, also at install time.
cmake -S "$src" -B "$build" --toolchain "$src/cmake/armel.cmake" \
  -DCMAKE_BUILD_TYPE=MinSizeRel -DBUILD_TESTING=OFF -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >"$work/configure.log" 2>&1 \
  || { cat "$work/configure.log"; exit 1; }
# The test kit's stand-in too: the armel root test serves the agents with it.
# shellcheck disable=SC2086 # one target per program
cmake --build "$build" -j2 --target $programs packaging_files standin >"$work/build.log" 2>&1 \
  || { cat "$work/build.log"; exit 1; }
exec "$here/deb-check.sh" armel "$build" "$work/deb" "$programs"
