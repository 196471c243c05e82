// The self-updater `vorn start` owns: checks the console for a new build,
// installs it with the progress lines the owner sees, and once no job is
// busy replaces the running process with it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/runner/selfupdate/selfupdate.h"

namespace vorn::autoupdate {

inline constexpr base::Duration kRestartDelay = std::chrono::seconds(3);
inline constexpr base::Duration kBusyRecheck = std::chrono::seconds(30);

// The first 12 characters of a checksum (all of a shorter text).
std::string Short(std::string_view sum);

// Whether exe lies in a CMake build tree (a folder holding CMakeCache.txt,
// or below one): a development build is never replaced.
bool InBuildTree(const std::string& exe);

class Updater {
 public:
  using Busy = std::function<bool()>;
  using RestartFn = std::function<base::Status(const std::string& exe)>;

  // The updater of the running executable; nullptr when its path cannot be
  // found or it lies in a build tree. The restart waits until stop ends at
  // the latest (the runner's own context).
  static std::unique_ptr<Updater> New(const std::string& console_url, Busy busy, base::Logger log, base::Context stop);

  Updater(selfupdate::Source source, std::string exe, Busy busy, base::Logger log, base::Context stop,
          RestartFn restart = selfupdate::Restart, const base::Clock& clock = base::SystemClock());
  // Stops a pending restart's wait.
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  void SetPaired(bool paired) { paired_ = paired; }
  bool Paired() const { return paired_; }
  const std::string& Exe() const { return exe_; }

  // Checks and installs; after an install the restart waits in the
  // background for an idle moment, beyond ctx.
  base::Status Update(const base::Context& ctx, const std::function<void(std::string_view)>& progress);

 private:
  void RestartWhenIdle();

  const selfupdate::Source source_;
  const std::string exe_;
  const Busy busy_;
  const base::Logger log_;
  const RestartFn restart_;
  const base::Clock& clock_;
  base::Context stop_;
  base::CancelFunc cancel_;
  std::atomic<bool> paired_{false};
  std::once_flag restarting_;
  std::jthread waiter_;
};

}  // namespace vorn::autoupdate
