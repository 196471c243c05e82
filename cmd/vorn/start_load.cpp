#include "cmd/vorn/start_load.h"

#include <algorithm>
#include <memory>

#include "cmd/vorn/loops.h"
#include "internal/runner/paths/paths.h"
#include "internal/runner/sysload/monitor.h"

namespace vorn::cmd {

namespace {

// Closes req's program in a task of its own, then logs message with what
// happened; job names the job whose folder is being freed, "" for a close
// the owner asked for.
void CloseInTask(const Runtime& runtime, const std::shared_ptr<sysload::Monitor>& monitor,
                 const protocol::CloseProgram& req, std::string_view message, const std::string& job = "") {
  runtime.go("load.close", [monitor, log = runtime.log, req, message, job](const base::Context&) {
    const std::vector<int64_t> pids = req.pids.value_or(std::vector<int64_t>{});
    const protocol::CloseResult r = monitor->Close(req.name, pids);
    if (job.empty()) {
      log.Info(message, {{"program", req.name}, {"pids", pids}, {"closed", r.closed}, {"err", r.error}});
    } else {
      log.Info(message, {{"job", job}, {"program", req.name}, {"pids", pids}, {"closed", r.closed}, {"err", r.error}});
    }
    return base::Ok();
  });
}

}  // namespace

base::Result<Service> LoadService(Runtime& runtime) {
  auto monitor = std::make_shared<sysload::Monitor>(sysload::RecordedGroups(paths::AgentProcessesDir()),
                                                    runtime.config.LoadLimits(), runtime.worktree_root);
  runtime.hooks->load = [monitor] { return monitor->Snapshot(); };
  // Sampled once before any command is taken, so that the first commands
  // find which job folders are in use instead of counting every one as in
  // use; the loop's next sample then gives the first load figures.
  monitor->Sample();
  runtime.folders_in_use = [monitor] { return monitor->Folders(); };
  // The runtime lives as long as `vorn start`, past every hook.
  runtime.hooks->on_close_program = [&runtime, monitor](const protocol::CloseProgram& req) {
    CloseInTask(runtime, monitor, req, "closed a program as the owner asked in the console");
  };
  runtime.close_job_programs = [&runtime, monitor](const std::string& job_id) {
    const auto load = monitor->Snapshot();
    if (!load) return;
    for (const protocol::LoadProcess& p : load->session_programs) {
      if (p.job_id != job_id) continue;
      CloseInTask(runtime, monitor, {.name = p.name, .pids = p.pids},
                  "closed a program left running in a job folder being freed", job_id);
    }
  };
  return Service{
      .loop = PeriodicLoop(
          {.first = std::max(runtime.load_loop.first, runtime.load_loop.every), .every = runtime.load_loop.every},
          [monitor](const base::Context&) { monitor->Sample(); }),
      .set_config = [monitor](const base::Context&,
                              const localconfig::Config& config) { monitor->SetLimits(config.LoadLimits()); },
  };
}

}  // namespace vorn::cmd
