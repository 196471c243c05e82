// Shorter timers for tests of the built `vorn start`, where the timer itself
// is not what they test: a merged job's clean-up grace, the pull-request
// watch, the idle sweep, the self-update's first check, the re-reads of a
// request just marked ready, the load monitor's samples, the session's
// snapshot checks. Production runs never set the variable and keep their
// timings.
#pragma once

#include <string_view>

#include "cmd/vorn/start.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace vorn::cmd {

// name=duration pairs separated by commas, durations as Go writes them:
// "autoupdate=1s,pull-requests=200ms". The names are the loops' own
// ("sweep", "auto-merge", "pull-requests", "autoupdate"), whose duration is
// both the delay of the first round and the pause after each, and the
// engine's "merge-grace", "ready-check" and "merge-recheck". "load" is the
// pause between the load monitor's samples and between the snapshots the
// session sends; its first sample stays at once. "mirror" is the pause
// between the session's looks at the snapshots it sends only when they
// changed (the projects, the chats, ...), "previews" the pause between its
// preview snapshots. "held" is the pause between the tries of the writes
// held for a full disk. "git-lock" is the longest a job waits for a git
// lock that a running git may hold.
inline constexpr std::string_view kTestTimersEnv = "VORN_TEST_TIMERS";

// Read from the process's own environment only: a .env is the repository's
// where vorn was started, and never shortens a timer or makes the runner
// end after each command it stores.
inline constexpr std::string_view kNeverFromEnvFile[] = {kTestTimersEnv, kFaultExitSwitch};

// The shortest a timer becomes, whatever the variable says: shorter, a loop
// would spin, sampling and sending without pause.
inline constexpr base::Duration kTestTimerFloor = std::chrono::milliseconds(50);

// Applies the pairs of spec to options, each duration raised to
// kTestTimerFloor; an unknown name or a bad duration is an error that names
// it, and leaves options as they were.
base::Status ApplyTestTimers(std::string_view spec, StartOptions& options);

}  // namespace vorn::cmd
