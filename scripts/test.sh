#!/usr/bin/env bash
# The one test command: install what the build needs, configure, build, run every test.
#
#   BUILD_DIR   build folder (default: build, the README's)
#   BUILD_TYPE  CMake build type; left out, the folder keeps the one it was
#               configured with (RelWithDebInfo for a new folder)
#   CMAKE_ARGS  more configure arguments (-DVORN_ASAN=ON, -DVORN_TSAN=ON)
#   CTEST_ARGS  more ctest arguments
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja ${BUILD_TYPE:+-DCMAKE_BUILD_TYPE="$BUILD_TYPE"} ${CMAKE_ARGS:-}
cmake --build "$build_dir"
ctest --test-dir "$build_dir" --output-on-failure -j"$(nproc)" ${CTEST_ARGS:-}
