// The adapter's command lines, prompt and sign-in check, and the factory of
// the Codex worker.
#include <algorithm>
#include <array>
#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/projectsecrets/secrets.h"
#include "internal/workers/cliworker/agent_process.h"
#include "internal/workers/cliworker/probes.h"
#include "internal/workers/cliworker/worker.h"
#include "internal/workers/codex/app_server.h"
#include "internal/workers/codex/catalog.h"
#include "internal/workers/codex/codex.h"
#include "internal/workers/codex/events.h"
#include "internal/workers/codex/rollout.h"
#include "internal/workers/notes.h"
#include "internal/workers/suggestion.h"
#include "internal/workers/versions.h"

namespace vorn::codex {
namespace {

// The efforts a turn may ask of Codex; any other asks for none.
constexpr std::array<std::string_view, 5> kEfforts = {"low", "medium", "high", "xhigh", "max"};
// The levels assumed when the models cache gives none for the model.
const std::vector<std::string>& DefaultLevels() {
  static const std::vector<std::string> levels = {"low", "medium", "high", "xhigh"};
  return levels;
}

std::vector<std::string> Profile(std::string_view mode) {
  if (mode == "plan") return {"-c", "sandbox_mode=\"read-only\"", "-c", "approval_policy=\"never\""};
  if (mode == "edits") {
    return {"-c", "sandbox_mode=\"workspace-write\"", "-c", "approval_policy=\"never\"",
            "-c", "features.shell_tool=false",        "-c", "features.unified_exec=false"};
  }
  if (mode == "auto") {
    return {"-c", "sandbox_mode=\"workspace-write\"",  "-c", "approval_policy=\"on-request\"",
            "-c", "approvals_reviewer=\"auto_review\""};
  }
  if (mode == "bypass") return {"--dangerously-bypass-approvals-and-sandbox"};
  return {};
}

std::string ReadHomeFile(std::string_view name) {
  auto bytes = base::ReadFile(std::filesystem::path(CodexHome()) / name);
  return bytes ? std::move(*bytes) : "";
}

// The environment of an app-server child: the runner's, without the
// relay's settings and the runner's own variables, plus extra.
std::vector<std::string> ChildEnv(const std::vector<std::string>& extra) {
  return cliworker::AgentEnv(projectsecrets::StripRelayEnvironment(base::CurrentEnviron()), extra);
}

// Codex names threads with UUIDs, but a stored id may come from elsewhere
// (an imported chat): one that looks like an option is put after "--" so
// that it can only be read as the id.
void AppendSessionID(std::vector<std::string>& args, const std::string& id) {
  if (id.starts_with('-')) args.push_back("--");
  args.push_back(id);
}

// The catalog as of now, with the installed version asked of binary.
Split Catalog(const base::Context& ctx, const std::string& binary) {
  return ReadCatalog(SharedVersionLists(), CodexHome(),
                     [&] { return workers::ParseCLIVersion(cliworker::Version(ctx, binary)); });
}

}  // namespace

std::vector<std::string> PermissionArgs(std::string_view mode, std::string_view sandbox) {
  if (auto profile = Profile(mode); !profile.empty()) return profile;
  if (!sandbox.empty()) return {"-c", "sandbox_mode=\"" + std::string(sandbox) + "\""};
  return Profile("auto");
}

cliworker::Login ParseLoginStatus(std::string_view output, bool ok) {
  constexpr std::string_view kPrefix = "Logged in using ";
  // A key sign-in: "API key configured - sk-…", the key shown masked.
  constexpr std::string_view kAPIKey = "API key configured";
  for (size_t at = 0; at <= output.size();) {
    const size_t nl = output.find('\n', at);
    std::string_view line = output.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (line.starts_with(kPrefix)) {
      return {.logged_in = ok, .method = std::string(base::TrimSpace(line.substr(kPrefix.size())))};
    }
    if (line.starts_with(kAPIKey)) return {.logged_in = ok, .method = "API key"};
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return {};
}

std::string Adapter::Name() const { return std::string(kName); }

std::string Adapter::Binary() const { return opts_.binary.empty() ? std::string(kName) : opts_.binary; }

std::string Adapter::NewSessionID() { return ""; }

bool Adapter::RunsCommands(const workers::Turn& turn) const {
  const std::vector<std::string> args = PermissionArgs(turn.permission_mode, opts_.sandbox);
  return std::find(args.begin(), args.end(), "features.shell_tool=false") == args.end();
}

std::vector<std::string> Adapter::Args(const workers::Turn& turn, const cliworker::Session& session) {
  std::vector<std::string> args = {"exec", "-C", turn.repo_path};
  if (session.existing) args.push_back("resume");
  args.push_back("--json");
  for (auto& arg : PermissionArgs(turn.permission_mode, opts_.sandbox)) args.push_back(std::move(arg));
  const std::string model = ChooseModel(base::Background(), turn);
  if (!model.empty()) {
    args.push_back("--model");
    args.push_back(model);
  }
  if (const std::string effort = ChooseEffort(turn, model); !effort.empty()) {
    args.push_back("-c");
    args.push_back("model_reasoning_effort=\"" + effort + "\"");
  }
  if (session.existing) AppendSessionID(args, session.id);
  args.push_back("-");
  return args;
}

std::vector<cliworker::Output> Adapter::Parse(std::string_view line) { return ParseEvent(line); }

bool Adapter::IsIdle(std::string_view line) { return IsReconnecting(line); }

std::string Adapter::ChooseModel(const base::Context& ctx, const workers::Turn& turn) {
  if (!turn.model.empty()) return turn.model;
  const Split split = Catalog(ctx, Binary());
  return PreferredModel(opts_.model, split);
}

std::string Adapter::ChooseEffort(const workers::Turn& turn, const std::string& model) {
  if (std::find(kEfforts.begin(), kEfforts.end(), turn.effort) == kEfforts.end()) return "";
  const std::string lookup = model.empty() ? DefaultModel(ReadHomeFile(kConfigFile)) : model;
  std::vector<std::string> levels = SupportedEfforts(ReadHomeFile(kModelsCache), lookup);
  if (levels.empty()) levels = DefaultLevels();
  return workers::FitEffort(turn.effort, levels);
}

std::string Adapter::StdinPrompt(const workers::Turn& turn) {
  std::string prompt = workers::FirstTurnPrompt(turn);
  if (opts_.no_suggestions) return prompt;
  return workers::AskForSuggestion(prompt);
}

std::vector<std::string> Adapter::InteractiveArgs(const std::string& session_id) {
  if (session_id.empty()) return {};
  std::vector<std::string> args = {"resume"};
  AppendSessionID(args, session_id);
  return args;
}

base::Result<cliworker::Login> Adapter::Login(const base::Context& ctx) {
  cliworker::ProbeResult probe = cliworker::RunProbe(ctx, Binary(), {"login", "status"});
  return ParseLoginStatus(probe.output, probe.ok);
}

workers::ModelList Adapter::Models(const base::Context& ctx) {
  const Split split = Catalog(ctx, Binary());
  std::string preferred = PreferredModel(opts_.model, split);
  if (preferred.empty()) preferred = DefaultModel(ReadHomeFile(kConfigFile));
  return {.models = split.current, .default_model = std::move(preferred)};
}

workers::NewerModels Adapter::NewerModels(const base::Context& ctx) {
  const Split split = Catalog(ctx, Binary());
  return {.version = split.newer_version, .models = split.newer};
}

std::string Adapter::SessionTitle(const std::string& session_id) {
  return ThreadName((std::filesystem::path(CodexHome()) / kSessionIndex).string(), session_id);
}

std::optional<workers::ContextUsage> Adapter::ContextUsage(const std::string& session_id) {
  return ThreadContextUsage(CodexHome(), session_id);
}

base::Result<std::string> Adapter::ForkSession(const base::Context& ctx, const workers::Turn& turn,
                                               const std::string& session_id) {
  AppServerCommand command{.argv = {Binary(), "app-server"}, .dir = turn.repo_path, .env = ChildEnv(turn.env)};
  return ForkThread(ctx, command, session_id);
}

base::Result<workers::Usage> Adapter::Usage(const base::Context& ctx) {
  AppServerCommand command{.argv = {Binary(), "-s", "read-only", "-a", "never", "app-server"}, .env = ChildEnv({})};
  return ReadRateLimits(ctx, command);
}

std::shared_ptr<workers::Worker> NewWorker(Options opts, std::shared_ptr<cliworker::SessionStore> sessions,
                                           std::optional<cliworker::ProcessRecords> processes) {
  return std::make_shared<cliworker::Worker>(cliworker::Options{
      .adapter = std::make_shared<Adapter>(std::move(opts)),
      .sessions = std::move(sessions),
      .processes = std::move(processes),
  });
}

}  // namespace vorn::codex
