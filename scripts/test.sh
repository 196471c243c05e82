#!/usr/bin/env bash
# The one test command: install what the build needs, configure, build, run every test.
#
#   BUILD_DIR   build folder (default: build, the README's)
#   BUILD_TYPE  CMake build type; left out, the folder keeps the one it was
#               configured with (RelWithDebInfo for a new folder)
#   CMAKE_ARGS  more configure arguments (-DVORN_ASAN=ON, -DVORN_TSAN=ON)
#   CTEST_ARGS  more ctest arguments
#   POSIX_FORMS 0: leave out the build and test of the platform seam's
#               POSIX forms (a second, small build in <BUILD_DIR>-posix)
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

# The POSIX forms of the platform seam (the ones macOS builds), built and
# tested here too: the seam's package and the packages whose tests cover
# it, in a folder of their own beside the build folder. POSIX_FORMS=0 skips it.
if [[ ${POSIX_FORMS:-1} != 0 ]]; then
  posix_dir=$build_dir-posix
  posix_tests=(base_test ids_test archives_test sysload_test)
  phase "configure posix forms" cmake -S . -B "$posix_dir" -G Ninja \
    ${BUILD_TYPE:+-DCMAKE_BUILD_TYPE="$BUILD_TYPE"} ${CMAKE_ARGS:-} -DVORN_POSIX_FALLBACKS=ON
  phase "build posix forms" cmake --build "$posix_dir" --target "${posix_tests[@]}"
  # What those objects call, whatever their source looks like: nothing that
  # macOS lacks.
  phase "check posix forms' calls" scripts/platform-seam.sh --objects "$posix_dir"
  labels=$(IFS='|' && echo "^(${posix_tests[*]})\$")
  phase "test posix forms" ctest --test-dir "$posix_dir" --output-on-failure -j"$(nproc)" -L "$labels" ${CTEST_ARGS:-}
fi
