#include "cmd/vorn/loops.h"

#include "internal/periodic/periodic.h"

namespace vorn::cmd {

supervise::Task PeriodicLoop(LoopTiming timing, std::function<void(const base::Context&)> round) {
  return [timing, round = std::move(round)](const base::Context& ctx) {
    return periodic::Run(ctx, timing.first, timing.every, round);
  };
}

std::function<void(const base::Context&)> WithSettings(
    std::string config_path, std::function<void(const base::Context&, const localconfig::Config&)> round) {
  return [path = std::move(config_path), round = std::move(round)](const base::Context& ctx) {
    auto config = localconfig::Load(path);
    if (config) round(ctx, *config);
  };
}

bool Unattended(bool paired, const localconfig::Config& config) {
  if (paired) return config.auto_update.value_or(false);
  return config.auto_update.value_or(true);
}

void SelfUpdateRound(const base::Context& ctx, const std::string& config_path, bool paired,
                     const SelfUpdate& update, const base::Logger& log) {
  auto config = localconfig::Load(config_path);
  const bool allowed = config ? Unattended(paired, *config) : !paired;
  if (!allowed || !update) return;
  auto progress = [&log](std::string_view line) { log.Info(line); };
  if (auto st = update(ctx, progress); !st) log.Warn("update check failed", {{"err", st.error()}});
}

}  // namespace vorn::cmd
