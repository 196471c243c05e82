// Replacing the running process's image.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "internal/base/platform.h"
#include "internal/runner/selfupdate/selfupdate.h"

extern char** environ;

namespace vorn::selfupdate {

base::Status Restart(const std::string& exe) {
  VORN_ASSIGN_OR_RETURN(std::vector<std::string> args, base::OwnArguments());
  if (args.empty()) args.push_back(exe);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The lock files (and sockets, pipes) of this image must not outlive it.
  base::CloseOnExecFrom(3);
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
