// The preview manager as a service of `vorn start`.
#include <memory>

#include "cmd/vorn/start_load.h"
#include "internal/runner/paths/paths.h"
#include "internal/runner/preview/manager.h"
#include "internal/runner/preview/sites.h"

namespace vorn::cmd {

base::Status PreviewAllowed(const std::string& jobs_dir, const std::string& config_path, const std::string& job_id) {
  auto job = journal::Journal{jobs_dir}.LoadJob(job_id);
  // The journal comes first because the project name is taken from the stored job. A job it cannot
  // load is refused before runner.json is read.
  if (!job) return base::Failf("session has not started yet");
  VORN_ASSIGN_OR_RETURN(localconfig::Config config, localconfig::Load(config_path));
  // Only the success of the lookup matters here; a project that does not resolve returns its error
  // to the caller, and the folder is dropped.
  VORN_ASSIGN_OR_RETURN(std::string folder, config.ResolveRepo(job->repo));
  (void)folder;
  return base::Ok();
}

base::Result<Service> PreviewsService(Runtime& runtime) {
  preview::Config cfg{.relay_url = runtime.creds.relay_url,
                      .runner_id = runtime.creds.runner_id,
                      .tokens = runtime.tokens,
                      .sites = preview::SiteFinder(runtime.worktree_root)};
  auto manager = std::make_shared<preview::Manager>(
      runtime.ctx,
      [jobs = paths::JobsDir(), config = runtime.config_path](const std::string& job_id) {
        // Runs the whole check on each call, so an edit to runner.json counts without a restart.
        // The paths are captured as copies.
        return PreviewAllowed(jobs, config, job_id);
      },
      std::move(cfg));
  // The hooks and the close function share ownership of one manager, so it lives as long as any of
  // them is held, even after Close has run.
  runtime.hooks->previews = [manager] { return manager->Snapshot(); };
  runtime.hooks->on_preview_request = [manager](const protocol::PreviewRequest& req) { manager->Request(req); };
  runtime.hooks->on_preview_connect = [manager](const protocol::PreviewConnect& req) { manager->Connect(req); };
  return Service{.close = [manager] { manager->Close(); }};
}

}  // namespace vorn::cmd
