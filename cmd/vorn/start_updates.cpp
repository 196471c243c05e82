#include "cmd/vorn/start_updates.h"

#include <memory>

#include "internal/runner/agentupdate/agentupdate.h"
#include "internal/runner/releases/releases.h"

namespace vorn::cmd {

base::Result<Service> ReleasesService(Runtime& runtime) {
  auto service = std::make_shared<releases::Service>(std::make_shared<releases::PublishGit>(),
                                                     [changed = runtime.changed] { changed.Notify(); }, runtime.config);
  service->WithLog(runtime.log);
  runtime.release_projects = [service] { return service->Snapshot(); };
  runtime.release_project = [service](const base::Context& ctx, const std::string& project, const std::string& bump,
                                      const std::function<void(std::string_view)>& progress) {
    return service->Release(ctx, project, bump, progress);
  };
  return Service{
      .loop = [service](const base::Context& ctx) { return service->Run(ctx); },
      .set_config = [service](const base::Context&, const localconfig::Config& config) { service->SetConfig(config); },
  };
}

base::Result<Service> AgentUpdatesService(Runtime& runtime) {
  Runtime* rt = &runtime;
  auto updater = std::make_shared<agentupdate::Updater>(
      agentupdate::Registry(runtime.registry), [rt] { return EngineBusy(*rt); },
      [rt](const base::Context& ctx) {
        if (rt->agents != nullptr && rt->agents->Refresh(ctx)) rt->changed.Notify();
      },
      runtime.log);
  runtime.nudge_agent = [updater](const std::string& agent) { updater->Nudge(agent); };
  runtime.update_agent = [updater](const base::Context& ctx, const std::string& agent) {
    return updater->UpdateNow(ctx, agent);
  };
  runtime.hooks->on_agent_updates = [updater](bool on) { updater->SetOn(on); };
  return Service{.loop = [updater](const base::Context& ctx) { return updater->Run(ctx); }};
}

}  // namespace vorn::cmd
