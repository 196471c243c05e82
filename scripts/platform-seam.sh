#!/usr/bin/env bash
# Fails when a call that exists only on Linux, or a <linux/...> header, is
# used outside the platform seam, and names each place. Everything else must
# build on macOS as well; the seam (internal/base/platform.h) holds each such
# call with its POSIX form beside it.
#
#   scripts/platform-seam.sh [source root]
#   scripts/platform-seam.sh --objects <build folder>
#
# The second form checks what a build with VORN_POSIX_FALLBACKS calls: the
# undefined symbols of every object file under the folder. There no object
# may call a function macOS's C library lacks, whatever its source looks
# like (a macro, a name the source list misses, a call through a header).
set -euo pipefail

# Functions macOS's C library lacks (a few gained only in its latest
# releases).
absent='clone3?|unshare|setns|pipe2|dup3|accept4|close_range|getrandom|ptsname_r|prctl|memfd_create|signalfd|eventfd(_read|_write)?|timerfd_[a-z]+|inotify_[a-z0-9_]+|epoll_[a-z0-9_]+|fanotify_[a-z]+|splice|vmsplice|tee|statx|renameat2|copy_file_range|fallocate|posix_fallocate|posix_fadvise|readahead|sync_file_range|syncfs|mremap|gettid|sched_getaffinity|sched_setaffinity|sched_getcpu|get_nprocs(_conf)?|get_(av)?phys_pages|sysinfo|malloc_trim|mallinfo2?|mallopt|malloc_usable_size|pidfd_[a-z_]+|openat2|getdents64|process_vm_(readv|writev)|personality|ppoll|clock_nanosleep|timer_(create|settime|gettime|delete|getoverrun)|sigtimedwait|sigwaitinfo|pthread_getattr_np|pthread_[gs]etaffinity_np|pthread_(timed|try)join_np|pthread_sigqueue|execvpe|fexecve|[gs]etres[ug]id|secure_getenv|getauxval|euidaccess|eaccess|memrchr|mempcpy|strchrnul|get_current_dir_name|posix_spawn_file_actions_addclosefrom_np'

if [[ ${1:-} == --objects ]]; then
  build=${2:?usage: $0 --objects <build folder>}
  # CMake's own probes of the compiler sit under CMakeFiles/<version>/.
  mapfile -t objects < <(find "$build" -name '*.o' -not -path '*/CMakeFiles/[0-9]*' | sort)
  if ((${#objects[@]} == 0)); then
    echo "platform-seam: no object files under $build: build the POSIX forms first" >&2
    exit 1
  fi
  # nm -A -P prints "<object>: <symbol> U" for each undefined symbol.
  if printf '%s\0' "${objects[@]}" | xargs -0 nm -A -P -u | awk '{print $1, $2}' |
    grep -E "^[^ ]+ ($absent)(@.*)?\$"; then
    echo "platform-seam: objects of the POSIX-forms build call functions macOS lacks: keep those calls in the platform seam's Linux form (internal/base/platform_linux.cpp)" >&2
    exit 1
  fi
  exit 0
fi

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
# only Linux (or only glibc) has, that macOS lacks, or that macOS has in
# another form (sendfile, pthread_setname_np). syscall is checked here only:
# its numbers are each system's own, but on Linux the standard library's
# headers call it themselves (the futex waits behind std::jthread), so our
# objects reference it in any build.
calls="$absent|sendfile|pthread_setname_np|syscall"
flags='SOCK_CLOEXEC|SOCK_NONBLOCK|MSG_NOSIGNAL|O_TMPFILE|O_PATH|O_DIRECT|O_NOATIME|SYS_[a-z_0-9]+|CLOSE_RANGE_[A-Z]+|CLONE_[A-Z_]+|MAP_(STACK|POPULATE|GROWSDOWN|HUGETLB|LOCKED)|F_[GS]ETPIPE_SZ|F_OFD_[A-Z]+|CLOCK_BOOTTIME|SO_PEERCRED|TCP_KEEPIDLE|SIGRT(MIN|MAX)|AT_EMPTY_PATH|RENAME_(NOREPLACE|EXCHANGE)|FALLOC_FL_[A-Z_]+|__linux__|__GLIBC__'
headers='<linux/|<sys/(epoll|inotify|fanotify|prctl|signalfd|eventfd|timerfd|sendfile|sysinfo|random|syscall|vfs|statfs|sysmacros|auxv|personality|fsuid)\.h>|<(malloc|features|endian|byteswap|pty|error|mntent)\.h>'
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
