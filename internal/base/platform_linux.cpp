// Linux's own forms of the platform seam's calls (platform.h): each does in
// one call what its POSIX form does in several, and none leaves a moment in
// which a descriptor is not yet close-on-exec.
#include "internal/base/platform.h"

#if VORN_LINUX_CALLS

#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace vorn::base {

int OpenPipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC); }

int OpenSocket(int domain, int type, int protocol) { return ::socket(domain, type | SOCK_CLOEXEC, protocol); }

int AcceptConnection(int listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

ssize_t SendNoSignal(int fd, const void* data, size_t size) { return ::send(fd, data, size, MSG_NOSIGNAL); }

int OpenTerminal(std::string& name) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return -1;
  char path[128];
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, path, sizeof path) != 0) {
    const int err = errno;
    ::close(master);
    errno = err;
    return -1;
  }
  name = path;
  return master;
}

pid_t StartSharingMemory(void (*entry)(void*), void* arg) {
  // clone on a stack of the child's own rather than vfork: the child runs
  // entry's frames there and leaves the parent's stack as it was.
  struct Start {
    void (*entry)(void*);
    void* arg;
  } start{entry, arg};
  constexpr auto Run = [](void* p) -> int {
    const auto* s = static_cast<Start*>(p);
    s->entry(s->arg);
    ::_exit(127);  // entry does not return
  };
  constexpr size_t kStack = 256 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  const pid_t pid = ::clone(Run, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  const int err = errno;
  ::munmap(stack, kStack);
  errno = err;
  return pid;
}

void CloseDescriptorsFrom(int lowest, int keep) {
  // A keep below lowest keeps nothing: the range never reaches under lowest.
  const auto low = static_cast<unsigned>(lowest), kept = static_cast<unsigned>(keep);
  const bool closed =
      keep < lowest ? ::close_range(low, ~0U, 0) == 0
                    : (kept == low || ::close_range(low, kept - 1, 0) == 0) && ::close_range(kept + 1, ~0U, 0) == 0;
  if (!closed) {
    for (int fd = lowest; fd < 4096; ++fd) {
      if (fd != keep) ::close(fd);
    }
  }
}

void CloseOnExecFrom(int lowest) {
  if (::syscall(SYS_close_range, static_cast<unsigned>(lowest), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  const long max = ::sysconf(_SC_OPEN_MAX);
  for (int fd = lowest; fd < (max > 0 ? max : 65536); ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

bool SystemRandom(void* buf, size_t size) {
  auto* at = static_cast<unsigned char*>(buf);
  while (size > 0) {
    const ssize_t n = ::getrandom(at, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace vorn::base

#endif  // VORN_LINUX_CALLS
