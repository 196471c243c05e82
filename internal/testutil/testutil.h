// Helpers for tests: temporary folders and fake outside programs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace vorn::testutil {

// A fresh temporary folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // Writes a file below the folder (parents created) and returns its path.
  std::filesystem::path Write(const std::string& rel, const std::string& content, int mode = 0644) const;

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& p);

// Sets an environment variable for the lifetime of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);  // nullptr unsets
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// The longest a test waits for work it drives itself (a child's start, a
// file it writes, a frame it sends), within the 300 s each case may run.
// A busy machine makes that work slow, never wrong, so a shorter wait would
// only fail a test that was passing. A check that measures promptness on
// purpose keeps its own short limit.
inline constexpr std::chrono::seconds kDrivenWait{240};

// Asks pred every 20 ms until it holds (true) or timeout passed (false):
// for what has no event to wait on, such as a file another process writes.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kDrivenWait);

// Puts dir first on PATH for the lifetime of the object.
class PathPrepend {
 public:
  explicit PathPrepend(const std::filesystem::path& dir);

 private:
  ScopedEnv env_;
};

// A child process that takes something (such as a lock) and holds it until
// it is killed: for tests of what another process sees.
class HoldingChild {
 public:
  // Forks; the child runs take(), reports whether it succeeded and then
  // waits to be killed. The constructor returns once the child reported.
  explicit HoldingChild(const std::function<bool()>& take);
  ~HoldingChild();
  HoldingChild(const HoldingChild&) = delete;
  HoldingChild& operator=(const HoldingChild&) = delete;

  bool took() const { return took_; }
  // Kills the child with SIGKILL and reaps it; later calls do nothing.
  void KillAndReap();

 private:
  pid_t pid_ = -1;
  bool took_ = false;
};

// A loopback port that refuses connections for the lifetime of the object:
// bound on 127.0.0.1 and ::1 and never listened on. A port found free and
// let go is no such port on a busy machine: the next server started there
// may take it, or a connection may get it as its own source port and reach
// itself.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  int port() const { return port_; }

 private:
  int v4_ = -1;
  int v6_ = -1;
  int port_ = 0;
};

}  // namespace vorn::testutil
