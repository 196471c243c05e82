// What the relay session is given by `vorn start`: its snapshots and
// controls, read from the runner's own services and the optional ones'
// hooks.
#pragma once

#include <memory>

#include "cmd/vorn/services.h"
#include "internal/runner/connection/connection.h"

namespace vorn::cmd {

// Snapshots and controls over the registry, the catalog, the readiness
// service and the hooks. Every member must outlive the session.
class RunnerSession final : public connection::Snapshots, public connection::Controls {
 public:
  RunnerSession(const workers::Registry& registry, const catalog::Catalog* agents,
                const readiness::Service* readiness, const SessionHooks& hooks, bool paired)
      : registry_(registry), agents_(agents), readiness_(readiness), hooks_(hooks), paired_(paired) {}

  std::optional<std::vector<std::string>> CLIs() override;
  std::optional<std::vector<protocol::Agent>> Agents() override;
  std::optional<protocol::Readiness> Readiness() override;
  // A paired machine never mirrors its local chats.
  std::optional<std::vector<protocol::LocalChat>> Chats() override;
  std::optional<protocol::RunnerRepos> Repos() override;
  std::optional<protocol::RunnerSetup> Setup() override;
  std::optional<protocol::RunnerPreviews> Previews() override;
  std::optional<protocol::RunnerLoad> Load() override;

  void OnRepoRequest(const std::string& name) override;
  void OnSetupRequest(const protocol::SetupRequest& request) override;
  void OnSetupInput(const protocol::SetupInput& input) override;
  void OnAgentUpdates(bool on) override;
  void OnSecretPublication(const protocol::GitHubSecretPublication& publication) override;
  void OnPrivateSecretPublication(const protocol::GitHubSecretPublication& publication,
                                  const std::string& value) override;
  void OnCloseProgram(const protocol::CloseProgram& close) override;
  void OnPreviewRequest(const protocol::PreviewRequest& request) override;
  void OnPreviewConnect(const protocol::PreviewConnect& connect) override;

 private:
  workers::Registry registry_;
  const catalog::Catalog* agents_;
  const readiness::Service* readiness_;
  const SessionHooks& hooks_;
  const bool paired_;
};

// Stands where the job engine goes while none is wired in: every job and
// command is logged as not run. Commands stay stored in the inbox, so an
// engine started later carries them out.
class NoEngine final : public Engine {
 public:
  explicit NoEngine(base::Logger log) : log_(std::move(log)) {}
  void Start(const protocol::JobStart& start) override;
  void Command(const protocol::JobCommandFrame& frame) override;
  bool Busy() override { return false; }
  bool JobBusy(const std::string&) override { return false; }
  void SetConfig(const localconfig::Config&) override {}
  void ResumeInterrupted(base::Time) override {}

 private:
  base::Logger log_;
};

}  // namespace vorn::cmd
