#!/usr/bin/env bash
# Fails when a call that exists only on Linux, or a <linux/...> header, is
# used outside the platform seam, and names each place. Everything else must
# build on macOS as well; the seam (internal/base/platform.h) holds each such
# call with its POSIX form beside it.
#
#   scripts/platform-seam.sh [source root]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

# The seam: Linux's own calls and their POSIX forms, the facts each system
# gives its own way, and the load probes that read Linux's /proc tree.
seam=(
  internal/base/platform.h
  internal/base/platform.cpp
  internal/base/platform_linux.cpp
  internal/base/platform_posix.cpp
  internal/runner/sysload/kernel_listeners.cpp
  internal/runner/sysload/probes.cpp
  internal/runner/sysload/procfs.cpp
  internal/runner/sysload/procfs.h
)
# Calls (a free call, not a member of the same name), flags and headers that
# only Linux (or only glibc) has, or that macOS lacks.
calls='pipe2|dup3|accept4|close_range|getrandom|ptsname_r|prctl|memfd_create|signalfd|eventfd|timerfd_[a-z]+|inotify_[a-z]+|epoll_[a-z]+|sendfile|splice|tee|statx|renameat2|copy_file_range|fallocate|gettid|sched_getaffinity|get_nprocs|sysinfo|malloc_trim|mallinfo2?|pthread_setname_np|syscall'
flags='SOCK_CLOEXEC|SOCK_NONBLOCK|MSG_NOSIGNAL|O_TMPFILE|O_PATH|SYS_[a-z_0-9]+|CLOSE_RANGE_[A-Z]+|__linux__|__GLIBC__'
headers='<linux/|<sys/(epoll|inotify|prctl|signalfd|eventfd|timerfd|sendfile|sysinfo|random|syscall)\.h>|<malloc\.h>'
pattern="(^|[^.>[:alnum:]_])($calls)[[:space:]]*\(|\b($flags)\b|$headers|posix_openpt\([^)]*O_CLOEXEC"

mapfile -t sources < <(find internal cmd tests -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.cc' \) 2>/dev/null |
  sort | grep -vxF -f <(printf '%s\n' "${seam[@]}") || true)
# Reads of /proc are Linux's probes; tests may still look there at a
# process they started.
mapfile -t shipped < <(printf '%s\n' "${sources[@]}" | grep -v -E '(_test\.cpp|/test_fakes\.h)$|^tests/' || true)

found=0
if ((${#sources[@]})) && grep -nE "$pattern" "${sources[@]}"; then found=1; fi
if ((${#shipped[@]})) && grep -nE '"/proc[/"]' "${shipped[@]}"; then found=1; fi
if ((found)); then
  echo "platform-seam: Linux-only calls outside the platform seam (internal/base/platform.h): move them there, with their POSIX form" >&2
  exit 1
fi
