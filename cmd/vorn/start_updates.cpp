#include "cmd/vorn/start_updates.h"

#include <memory>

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

}  // namespace vorn::cmd
