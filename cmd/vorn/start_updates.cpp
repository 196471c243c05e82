/*
 * Builds three updating services and leaves their operations on the runtime for other parts to
 * call. Each factory makes one shared object, which the stored functions and the returned loop
 * keep alive together. Machine set-up copies the release functions and the update of vorn when it
 * is built, so the factories that fill them have to run before it.
 */
#include "cmd/vorn/start_updates.h"

#include <memory>

#include "cmd/vorn/loops.h"
#include "internal/runner/agentupdate/agentupdate.h"
#include "internal/runner/autoupdate/autoupdate.h"
#include "internal/runner/releases/releases.h"

namespace vorn::cmd {

base::Result<Service> ReleasesService(Runtime& runtime) {
  auto service = std::make_shared<releases::Service>(
      std::make_shared<releases::PublishGit>(), [changed = runtime.changed] { changed.Notify(); }, runtime.config);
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
  // The callbacks keep this plain pointer and read the runtime when they run, so they see an
  // engine or catalog set later. The runtime must outlive the updater.
  Runtime* rt = &runtime;
  auto updater = std::make_shared<agentupdate::Updater>(
      agentupdate::Registry(runtime.registry), [rt] { return EngineBusy(*rt); },
      [rt](const base::Context& ctx) {
        // The change signal is raised only when a catalog exists and its refresh returns true.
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

base::Result<Service> SelfUpdateService(Runtime& runtime) {
  Runtime* rt = &runtime;
  std::shared_ptr<autoupdate::Updater> updater = autoupdate::Updater::New(
      runtime.creds.server_url, [rt] { return EngineBusy(*rt); }, runtime.log, runtime.ctx);
  // Without an updater the service stays empty: the flag is not set and update_vorn is left as it
  // was, which machine set-up turns into no update operation when it is unset.
  if (!updater) return Service{};
  updater->SetPaired(runtime.chat_key != nullptr);
  runtime.has_self_updater = true;
  // The periodic rounds and the update asked for through machine set-up share this function, and
  // with it the same updater.
  SelfUpdate update = [updater](const base::Context& ctx, const std::function<void(std::string_view)>& progress) {
    return updater->Update(ctx, progress);
  };
  runtime.update_vorn = update;
  // The settings path and the log are copied into the loop. Each round gets the path, not loaded
  // settings, and asks the updater again whether it is paired.
  return Service{.loop = PeriodicLoop(runtime.auto_update_loop, [updater, update, path = runtime.config_path,
                                                                 log = runtime.log](const base::Context& ctx) {
                   SelfUpdateRound(ctx, path, updater->Paired(), update, log);
                 })};
}

}  // namespace vorn::cmd
