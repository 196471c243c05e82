#include "cmd/vorn/start_load.h"

#include <memory>

#include "cmd/vorn/loops.h"
#include "internal/runner/paths/paths.h"
#include "internal/runner/sysload/monitor.h"

namespace vorn::cmd {

base::Result<Service> LoadService(Runtime& runtime) {
  auto monitor = std::make_shared<sysload::Monitor>(sysload::RecordedGroups(paths::AgentProcessesDir()),
                                                    runtime.config.LoadLimits(), runtime.worktree_root);
  runtime.hooks->load = [monitor] { return monitor->Snapshot(); };
  runtime.hooks->on_close_program = [monitor, go = runtime.go, log = runtime.log](const protocol::CloseProgram& req) {
    go("load.close", [monitor, log, req](const base::Context&) {
      const std::vector<int64_t> pids = req.pids.value_or(std::vector<int64_t>{});
      const protocol::CloseResult r = monitor->Close(req.name, pids);
      log.Info("closed a program as the owner asked in the console",
               {{"program", req.name}, {"pids", pids}, {"closed", r.closed}, {"err", r.error}});
      return base::Ok();
    });
  };
  return Service{
      .loop = PeriodicLoop(kLoadLoop, [monitor](const base::Context&) { monitor->Sample(); }),
      .set_config = [monitor](const base::Context&,
                              const localconfig::Config& config) { monitor->SetLimits(config.LoadLimits()); },
  };
}

}  // namespace vorn::cmd
