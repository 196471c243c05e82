#include "cmd/vorn/test_timers.h"

#include <algorithm>
#include <string>

#include "internal/base/quote.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"

namespace vorn::cmd {

base::Status ApplyTestTimers(std::string_view spec, StartOptions& options) {
  StartOptions changed = options;
  size_t from = 0;
  while (from <= spec.size()) {
    size_t comma = spec.find(',', from);
    if (comma == std::string_view::npos) comma = spec.size();
    const std::string_view pair = base::TrimSpace(spec.substr(from, comma - from));
    from = comma + 1;
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    if (eq == std::string_view::npos)
      return base::Failf("{}: {} is not name=duration", kTestTimersEnv, base::GoQuote(pair));
    auto parsed = base::ParseDuration(pair.substr(eq + 1));
    if (!parsed || *parsed <= base::Duration(0)) {
      return base::Failf("{}: {} is not a positive duration", kTestTimersEnv, base::GoQuote(pair.substr(eq + 1)));
    }
    const base::Duration d = std::max<base::Duration>(*parsed, kTestTimerFloor);
    const LoopTiming loop{d, d};
    if (name == "sweep") {
      changed.sweep_loop = loop;
    } else if (name == "auto-merge") {
      changed.auto_merge_loop = loop;
    } else if (name == "pull-requests") {
      changed.pr_watch_loop = loop;
    } else if (name == "autoupdate") {
      changed.auto_update_loop = loop;
    } else if (name == "load") {
      // The monitor still samples at once; the snapshots it sends follow
      // its pace.
      changed.load_loop.every = d;
      changed.timing.load_tick = d;
    } else if (name == "mirror") {
      changed.timing.mirror_tick = d;
    } else if (name == "previews") {
      changed.timing.previews_tick = d;
    } else if (name == "merge-grace") {
      changed.post_merge_grace = d;
    } else if (name == "ready-check") {
      changed.ready_check = d;
    } else if (name == "merge-recheck") {
      changed.merge_recheck = d;
    } else if (name == "git-lock") {
      changed.git_lock_wait = d;
    } else if (name == "held") {
      changed.held_retry = d;
    } else {
      return base::Failf("{}: unknown timer {}", kTestTimersEnv, base::GoQuote(name));
    }
  }
  options = std::move(changed);
  return base::Ok();
}

}  // namespace vorn::cmd
