// The rounds and timings of the runner's periodic loops that run over an
// optional service, so that a service plugged into `vorn start` gets the
// loop its name stands for.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/runner/localconfig/config.h"
#include "internal/runner/supervise/supervise.h"

namespace vorn::cmd {

// When a periodic loop first runs and the pause after each round.
struct LoopTiming {
  base::Duration first{0};
  base::Duration every{0};
};

inline constexpr LoopTiming kLoadLoop{std::chrono::seconds(0), std::chrono::seconds(5)};
inline constexpr LoopTiming kAutoUpdateLoop{std::chrono::minutes(2), std::chrono::hours(1)};
inline constexpr LoopTiming kWorktreesLoop{std::chrono::seconds(0), std::chrono::seconds(60)};
inline constexpr LoopTiming kGitHubAccountsLoop{std::chrono::seconds(0), std::chrono::minutes(3)};
// The delivery pipeline's loops: the idle sweep, merge when CI passes and
// the pull-request watch of jobs. The watch's first round comes a minute
// before the sweep's: a job being swept drops the watch's sync, so rounds
// that coincided would leave the first job of the journal unwatched until
// the next round.
inline constexpr LoopTiming kSweepLoop{std::chrono::minutes(2), std::chrono::hours(6)};
inline constexpr LoopTiming kAutoMergeLoop{std::chrono::seconds(30), std::chrono::seconds(30)};
inline constexpr LoopTiming kPRWatchLoop{std::chrono::minutes(1), std::chrono::minutes(2)};

// A loop task running round on that timing until its context ends.
supervise::Task PeriodicLoop(LoopTiming timing, std::function<void(const base::Context&)> round);

// A round that reads runner.json first and is skipped when it cannot be
// read ("github-accounts").
std::function<void(const base::Context&)> WithSettings(
    std::string config_path, std::function<void(const base::Context&, const localconfig::Config&)> round);

// Whether updates may install without the owner: on a paired machine only
// when auto_update is set to true; otherwise unless it is set to false.
bool Unattended(bool paired, const localconfig::Config& config);

// Checks for and installs an update; progress lines go to progress.
using SelfUpdate =
    std::function<base::Status(const base::Context&, const std::function<void(std::string_view)>& progress)>;

// One round of "autoupdate": reads runner.json and runs update when
// unattended updates are allowed (or, when runner.json cannot be read, only
// on a machine that is not paired); progress is logged at info level, a
// failure as the warning "update check failed".
void SelfUpdateRound(const base::Context& ctx, const std::string& config_path, bool paired, const SelfUpdate& update,
                     const base::Logger& log);

}  // namespace vorn::cmd
