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
expect fail internal/base/process.cpp '  pid = ::clone(Entry, stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &child);'
expect fail internal/base/process.cpp '  void* stack = ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);'
expect fail internal/a/b.cpp '  syncfs(fd);'
expect pass internal/a/b.cpp '  auto copy = original->clone();'

# expect_objects <pass|fail> <what> <C++ source>...: a build folder holding
# one object file compiled from each source. CXX names the compiler.
expect_objects() {
  local want=$1 what=$2 got=pass i=0
  shift 2
  rm -rf "${tree:?}"/*
  mkdir -p "$tree/build/CMakeFiles/x.dir"
  for source in "$@"; do
    i=$((i + 1))
    printf '%s\n' "$source" >"$tree/x$i.cpp"
    if ! "${CXX:-c++}" -c -o "$tree/build/CMakeFiles/x.dir/x$i.cpp.o" "$tree/x$i.cpp"; then
      echo "FAIL: objects, $what: does not compile" >&2
      failures=$((failures + 1))
      return
    fi
  done
  "$check" --objects "$tree/build" >/dev/null 2>&1 || got=fail
  if [[ $got != "$want" ]]; then
    echo "FAIL: objects, $what: want $want, got $got" >&2
    failures=$((failures + 1))
  fi
}

posix='#include <unistd.h>
int Start(int fds[2]) { return ::pipe(fds) == 0 ? ::fork() : -1; }'
# A call the source check cannot see: its name is made by a macro.
hidden='#include <unistd.h>
#define OPEN(kind, fds) ::pipe##kind(fds, 0)
int Open(int fds[2]) { return OPEN(2, fds); }'
clone='#include <sched.h>
int Start(int (*f)(void*), void* stack) { return ::clone(f, stack, CLONE_VM, nullptr); }'
member='struct Shape { Shape* clone() const; };
Shape* Copy(const Shape& s) { return s.clone(); }'

expect_objects pass "POSIX calls only" "$posix"
expect_objects fail "clone among POSIX calls" "$posix" "$clone"
expect_objects fail "pipe2 through a macro" "$hidden"
expect_objects pass "a member named clone" "$member"
expect_objects fail "no object file at all"
# Only the macro hides pipe2 from the source check.
expect pass internal/a/b.cpp "$hidden"

# CMake's compiler probes are not the build's objects.
rm -rf "${tree:?}"/*
mkdir -p "$tree/build/CMakeFiles/3.25.1/CompilerIdCXX" "$tree/build/CMakeFiles/x.dir"
printf '%s\n' "$clone" >"$tree/probe.cpp"
printf '%s\n' "$posix" >"$tree/x.cpp"
"${CXX:-c++}" -c -o "$tree/build/CMakeFiles/3.25.1/CompilerIdCXX/probe.o" "$tree/probe.cpp"
"${CXX:-c++}" -c -o "$tree/build/CMakeFiles/x.dir/x.cpp.o" "$tree/x.cpp"
if ! "$check" --objects "$tree/build" >/dev/null 2>&1; then
  echo "FAIL: objects: CMake's compiler probe was checked" >&2
  failures=$((failures + 1))
fi
exit $((failures > 0))
