// Replacing the running process's image.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "internal/runner/selfupdate/selfupdate.h"

#if defined(__APPLE__)
#include <crt_externs.h>
#else
#include <linux/close_range.h>
#endif

extern char** environ;

namespace vorn::selfupdate {
namespace {

// The running process's argument list.
base::Result<std::vector<std::string>> CurrentArgs() {
#if defined(__APPLE__)
  std::vector<std::string> args;
  char** argv = *_NSGetArgv();
  for (int i = 0; i < *_NSGetArgc(); ++i) args.emplace_back(argv[i]);
  return args;
#else
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return base::Fail(base::ErrnoError(errno, "open", "/proc/self/cmdline"));
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t nul = all.find('\0', start);
    if (nul == std::string::npos) nul = all.size();
    args.push_back(all.substr(start, nul - start));
    start = nul + 1;
  }
  return args;
#endif
}

// Marks every descriptor above standard error close-on-exec: the lock files
// (and sockets, pipes) of this image must not outlive it.
void CloseOnExec() {
#if defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  const long max = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (max > 0 ? max : 65536); ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

base::Status Restart(const std::string& exe) {
  VORN_ASSIGN_OR_RETURN(std::vector<std::string> args, CurrentArgs());
  if (args.empty()) args.push_back(exe);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  CloseOnExec();
  // The runner blocks its interrupt signals for the listening thread; the
  // new image starts from a clear mask as a fresh process would.
  sigset_t none;
  sigemptyset(&none);
  sigset_t old;
  pthread_sigmask(SIG_SETMASK, &none, &old);
  ::execve(exe.c_str(), argv.data(), environ);
  const int err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return base::Fail(base::ErrnoError(err, "exec", exe));
}

}  // namespace vorn::selfupdate
