// The POSIX forms of the platform seam's calls (platform.h), used on macOS
// and, in a build with VORN_POSIX_FALLBACKS, on Linux: the plain call, then
// fcntl for close-on-exec. A child started by another thread in between
// gets no descriptor of ours all the same: every child closes all but its
// own before it execs (CloseDescriptorsFrom).
#include "internal/base/platform.h"

#if !VORN_LINUX_CALLS

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <sys/random.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>

namespace vorn::base {
namespace {

// Makes fd close-on-exec; fd itself, or -1 (the descriptor closed) when
// that fails.
int CloseOnExec(int fd) {
  if (fd < 0) return fd;
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// One past the highest descriptor number the process may hold.
int DescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    return static_cast<int>(std::min<rlim_t>(lim.rlim_cur, INT_MAX));
  }
  const long max = ::sysconf(_SC_OPEN_MAX);
  return max > 0 ? static_cast<int>(std::min<long>(max, INT_MAX)) : 65536;
}

// ptsname names the terminal in a buffer shared by the whole process.
std::mutex terminal_names;

}  // namespace

int OpenPipe(int fds[2]) {
  if (::pipe(fds) != 0) return -1;
  for (int i = 0; i < 2; ++i) {
    if (CloseOnExec(fds[i]) < 0) {
      const int err = errno;
      if (i == 0) ::close(fds[1]);
      errno = err;
      return -1;
    }
  }
  return 0;
}

// Where the system has no flag for a send that raises no SIGPIPE, the
// socket is made never to raise it.
static int NoSignalOnSend(int fd) {
#if !defined(MSG_NOSIGNAL) && defined(SO_NOSIGPIPE)
  const int on = 1;
  if (fd >= 0) (void)::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  return fd;
}

int OpenSocket(int domain, int type, int protocol) {
  return NoSignalOnSend(CloseOnExec(::socket(domain, type, protocol)));
}

int AcceptConnection(int listener) { return NoSignalOnSend(CloseOnExec(::accept(listener, nullptr, nullptr))); }

ssize_t SendNoSignal(int fd, const void* data, size_t size) {
#if defined(MSG_NOSIGNAL)
  return ::send(fd, data, size, MSG_NOSIGNAL);
#else
  return ::send(fd, data, size, 0);
#endif
}

int OpenTerminal(std::string& name) {
  const int master = CloseOnExec(::posix_openpt(O_RDWR | O_NOCTTY));
  if (master < 0) return -1;
  if (::grantpt(master) == 0 && ::unlockpt(master) == 0) {
    std::lock_guard lock(terminal_names);
    if (const char* path = ::ptsname(master)) {
      name = path;
      return master;
    }
  }
  const int err = errno;
  ::close(master);
  errno = err;
  return -1;
}

pid_t StartSharingMemory(void (*entry)(void*), void* arg) {
  // vfork's child runs on the parent's stack, below the frame that called
  // vfork; it never returns from this frame, so the parent finds its own
  // frames as it left them.
  const pid_t pid = ::vfork();
  if (pid == 0) {
    entry(arg);
    ::_exit(127);  // entry does not return
  }
  return pid;
}

void CloseDescriptorsFrom(int lowest, int keep) {
  const int limit = DescriptorLimit();
  for (int fd = lowest; fd < limit; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

void CloseOnExecFrom(int lowest) {
  const int limit = DescriptorLimit();
  for (int fd = lowest; fd < limit; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

bool SystemRandom(void* buf, size_t size) {
  // getentropy gives at most 256 bytes a call.
  auto* at = static_cast<unsigned char*>(buf);
  while (size > 0) {
    const size_t n = std::min<size_t>(size, 256);
    if (::getentropy(at, n) != 0) return false;
    at += n;
    size -= n;
  }
  return true;
}

}  // namespace vorn::base

#endif  // !VORN_LINUX_CALLS
