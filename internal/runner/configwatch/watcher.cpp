#include "internal/runner/configwatch/watcher.h"

#include <sys/stat.h>

#include <array>

#include "internal/base/files.h"

namespace vorn::configwatch {
namespace {

constexpr base::Duration kDefaultEvery = std::chrono::seconds(3);

// The file's modification time; the zero time when it cannot be looked at
// (for example because it does not exist).
base::Time ModTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return base::ModTime(st);
}

}  // namespace

base::Status Watcher::Run(const base::Context& ctx) const {
  const base::Duration period = every > base::Duration::zero() ? every : kDefaultEvery;
  // The saved event is taken before each look, so that a save raised while
  // we look, read or apply wakes the next wait at once.
  base::Event saved_event = saved.NextNotify();
  base::Time last = ModTime(path);
  for (;;) {
    const std::array<base::Event, 2> wake = {saved_event, ctx.Done()};
    base::WaitAny(wake, base::DeadlineAfter(period));
    if (ctx.IsDone()) return base::Ok();

    saved_event = saved.NextNotify();
    const base::Time now = ModTime(path);
    if (now.Equal(last)) continue;
    last = now;

    auto config = localconfig::Load(path);
    if (!config) {
      log.Warn("runner.json changed but could not be read; keeping the previous settings",
               {{"err", config.error()}});
      continue;
    }
    if (apply) apply(ctx, *config);
    log.Info("runner.json reloaded", {{"repos", config->RepoNames()}});
  }
}

}  // namespace vorn::configwatch
