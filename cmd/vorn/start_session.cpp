/*
 * Answers the relay session's questions and passes on its requests. Snapshots come from the
 * registry, the catalog and the readiness service, or from a hook an optional service has filled
 * in; requests go to the matching hook. An absent source gives an empty optional and an absent
 * hook drops the request without an error. The hooks are held by reference and looked up at each
 * call, so one set or replaced after construction is used from then on.
 */
#include "cmd/vorn/start_session.h"

namespace vorn::cmd {
namespace {

// The hook's answer, or nothing when the hook is absent.
template <class T>
std::optional<T> Ask(const std::function<std::optional<T>()>& hook) {
  return hook ? hook() : std::nullopt;
}

// Calls the hook with the arguments if it is set. The hook runs on the caller's thread, so one
// with slow work has to hand it to a task, as the project approver does.
template <class F, class... A>
void Tell(const F& hook, const A&... args) {
  if (hook) hook(args...);
}

}  // namespace

std::optional<std::vector<std::string>> RunnerSession::CLIs() { return registry_.Names(); }

std::optional<std::vector<protocol::Agent>> RunnerSession::Agents() {
  if (agents_ == nullptr) return std::nullopt;
  return *agents_->Snapshot();
}

std::optional<protocol::Readiness> RunnerSession::Readiness() {
  return readiness_ != nullptr ? readiness_->Get() : std::nullopt;
}

std::optional<std::vector<protocol::LocalChat>> RunnerSession::Chats() {
  // An empty list is a real answer, unlike the empty optional of an absent hook. The hook is not
  // asked at all, so no chat reaches the session from here on a paired machine.
  if (paired_) return std::vector<protocol::LocalChat>{};
  return Ask(hooks_.chats);
}

std::optional<protocol::RunnerRepos> RunnerSession::Repos() { return Ask(hooks_.repos); }
std::optional<protocol::RunnerSetup> RunnerSession::Setup() { return Ask(hooks_.setup); }
std::optional<protocol::RunnerPreviews> RunnerSession::Previews() { return Ask(hooks_.previews); }
std::optional<protocol::RunnerLoad> RunnerSession::Load() { return Ask(hooks_.load); }

void RunnerSession::OnRepoRequest(const std::string& name) { Tell(hooks_.on_repo_request, name); }
void RunnerSession::OnSetupRequest(const protocol::SetupRequest& r) { Tell(hooks_.on_setup_request, r); }
void RunnerSession::OnSetupInput(const protocol::SetupInput& i) { Tell(hooks_.on_setup_input, i); }
void RunnerSession::OnAgentUpdates(bool on) { Tell(hooks_.on_agent_updates, on); }
void RunnerSession::OnSecretPublication(const protocol::GitHubSecretPublication& p) {
  Tell(hooks_.on_secret_publication, p);
}
void RunnerSession::OnPrivateSecretPublication(const protocol::GitHubSecretPublication& p, const std::string& value) {
  // The value is handed over beside the publication, so its hook has nothing to fetch, unlike the
  // one above, which gets the publication alone.
  if (hooks_.on_private_secret_publication) hooks_.on_private_secret_publication(p, value);
}
void RunnerSession::OnCloseProgram(const protocol::CloseProgram& c) { Tell(hooks_.on_close_program, c); }
void RunnerSession::OnPreviewRequest(const protocol::PreviewRequest& r) { Tell(hooks_.on_preview_request, r); }
void RunnerSession::OnPreviewConnect(const protocol::PreviewConnect& c) { Tell(hooks_.on_preview_connect, c); }

// Only the warning is written; nothing is reported back through this call.
void NoEngine::Start(const protocol::JobStart& start) {
  log_.Warn("no job engine in this build; the job was not run", {{"job", start.job.id}});
}

void NoEngine::Command(const protocol::JobCommandFrame& frame) {
  log_.Warn("no job engine in this build; the command stays stored",
            {{"job", frame.job.id}, {"command", frame.command_id}});
}

}  // namespace vorn::cmd
