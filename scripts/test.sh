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

# Runs a phase of the command and says how long it took, also when it fails.
phase() {
  local name=$1 began=$SECONDS status=0
  shift
  "$@" || status=$?
  local took=$((SECONDS - began))
  printf '== %s: %dm%02ds%s\n' "$name" $((took / 60)) $((took % 60)) "$([ $status -eq 0 ] || echo ", failed ($status)")" >&2
  return $status
}

phase "install" scripts/install-deps.sh
build_dir=${BUILD_DIR:-build}
phase "configure" cmake -S . -B "$build_dir" -G Ninja ${BUILD_TYPE:+-DCMAKE_BUILD_TYPE="$BUILD_TYPE"} ${CMAKE_ARGS:-}
phase "build" cmake --build "$build_dir"
phase "test" ctest --test-dir "$build_dir" --output-on-failure -j"$(nproc)" ${CTEST_ARGS:-}
