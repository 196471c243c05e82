#!/usr/bin/env bash
# bench/run with a stand-in cmake and benchmark driver: the build's progress
# reaches standard error while it builds, and standard output holds only the
# figures.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vorn-test-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/bin" "$tmp/build"
cat >"$tmp/bin/cmake" <<'FAKE'
#!/bin/sh
# Configure prints its chatter; a build prints ninja's progress lines.
if [ "$1" = "--build" ]; then
  echo "[1/2] Building CXX object cmd/vorn/main.cpp.o"
  echo "[2/2] Linking CXX executable vorn"
else
  echo "-- Configuring done"
fi
FAKE
printf '#!/bin/sh\necho "idle rss: 1 MiB"\n' >"$tmp/build/vorn-bench"
chmod +x "$tmp/bin/cmake" "$tmp/build/vorn-bench"

PATH="$tmp/bin:$PATH" BENCH_BUILD_DIR="$tmp/build" "$repo/bench/run" >"$tmp/out" 2>"$tmp/err"
fail=0
grep -q '^\[2/2\] Linking CXX executable vorn$' "$tmp/err" || { echo "no build progress on standard error" >&2; fail=1; }
[ "$(cat "$tmp/out")" = "idle rss: 1 MiB" ] || { echo "standard output is not the figures alone" >&2; fail=1; }
if [ "$fail" = 1 ]; then
  echo "--- stdout" >&2; cat "$tmp/out" >&2; echo "--- stderr" >&2; cat "$tmp/err" >&2
fi
exit "$fail"
