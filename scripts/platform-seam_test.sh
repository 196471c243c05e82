#!/usr/bin/env bash
# scripts/platform-seam.sh against small trees: what it must find, and the
# look-alikes it must let pass.
set -euo pipefail
check=$(cd "$(dirname "$0")" && pwd)/platform-seam.sh
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
failures=0

# expect <pass|fail> <file> <line of code>: a tree holding only that line.
expect() {
  local want=$1 file=$2 line=$3 got=pass
  rm -rf "${tree:?}"/*
  mkdir -p "$tree/$(dirname "$file")"
  printf '%s\n' "$line" >"$tree/$file"
  "$check" "$tree" >/dev/null 2>&1 || got=fail
  if [[ $got != "$want" ]]; then
    echo "FAIL: $file: '$line': want $want, got $got" >&2
    failures=$((failures + 1))
  fi
}

expect fail internal/ids/ids.cpp '  ssize_t n = getrandom(buf, 8, 0);'
expect fail cmd/vorn/x.cpp '  if (::pipe2(fds, O_CLOEXEC) != 0) return;'
expect fail tests/start/x_test.cpp '  int c = ::accept4(fd, nullptr, nullptr, 0);'
expect fail internal/a/b.cpp '  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);'
expect fail internal/a/b.cpp '  master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);'
expect fail internal/a/b.h '#include <linux/netlink.h>'
expect fail internal/a/b.cpp '#ifdef __linux__'
expect fail internal/a/b.cpp '  std::ifstream in("/proc/self/cmdline");'
expect pass internal/a/b_test.cpp '  std::ifstream in("/proc/self/stat");'
expect pass internal/a/b.cpp '  items.splice(items.end(), more);'
expect pass internal/a/b.cpp '  master = ::posix_openpt(O_RDWR | O_NOCTTY);'
expect pass internal/a/b.cpp '  // see /process/notes'
expect pass internal/base/platform_linux.cpp '  return ::pipe2(fds, O_CLOEXEC);'
exit $((failures > 0))
