#include "internal/runner/approvals/approvals.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "internal/base/defer.h"
#include "internal/base/process.h"
#include "internal/base/quote.h"
#include "internal/plugins/placeholders.h"
#include "internal/protocol/snapshots.h"
#include "internal/runner/localchats/pathutil.h"
#include "internal/runner/localconfig/config.h"

namespace vorn::approvals {
namespace {

namespace pathutil = localchats::pathutil;

std::string UserHome(const std::string& given) {
  if (!given.empty()) return given;
  const char* home = std::getenv("HOME");
  return home == nullptr ? "" : home;
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The program that shows the dialog; macOS has it.
constexpr std::string_view kDialogProgram = "osascript";

constexpr std::string_view kDeclined =
    "it was not allowed on the machine (this machine asks there before adding a project)";

// A shown path as a word of a command the owner pastes: a leading "~/"
// stays outside the quotes, where the shell still reads it as the home.
std::string PathWord(std::string_view shown) {
  const bool plain = std::ranges::all_of(shown, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("_./~+-@:,=%").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(shown);
  if (shown.starts_with("~/")) return "~/" + plugins::ShellQuote(shown.substr(2));
  return plugins::ShellQuote(shown);
}

// Why a project was refused where the owner's OK is needed on the machine
// and no dialog can be shown there, and how to add it all the same. A
// repository not yet cloned has no folder to add by hand.
std::string CannotAsk(const std::string& name, const std::string& shown, const std::string& remote) {
  const std::string instead =
      remote.empty() ? fmt::format(
                           "add it there with `vorn repo add {} {}`, or run `vorn approvals console` there and "
                           "allow it again",
                           name, PathWord(shown))
                     : "run `vorn approvals console` there and allow it again";
  return "this machine asks for your OK in a dialog before adding a project, and no dialog can be shown there; " +
         instead;
}

}  // namespace

Approver::Approver(Options options) : o_(std::move(options)) {
  if (!o_.ask) o_.ask = AskOnMachine;
}

std::string Question(const std::string& shown_path, const std::string& remote) {
  std::string q = remote.empty()
                      ? fmt::format("Allow agents to work in {}?", shown_path)
                      : fmt::format("Clone {}/{} to {} and allow agents to work in it?", kGitHubHost, remote, shown_path);
  return q +
         "\n\nRequested from Vorn. Agents can read and change files in this project; their changes go to draft pull "
         "requests.";
}

bool DialogAllowed(std::string_view output) {
  return output.find("button returned:Allow") != std::string_view::npos &&
         output.find("gave up:true") == std::string_view::npos;
}

bool CanAskOnMachine() {
  const char* path = std::getenv("PATH");
  return base::FindExecutable(kDialogProgram, path != nullptr ? path : "").has_value();
}

Answer AskOnMachine(const std::string& question) {
  if (!CanAskOnMachine()) return {.allowed = false, .answered = false};
  const std::string script = fmt::format(
      "display dialog {} with title \"Vorn\" buttons {{\"Don't Allow\", \"Allow\"}} default button \"Allow\" "
      "cancel button \"Don't Allow\" with icon caution giving up after {}",
      base::GoQuote(question), kDialogSeconds);
  base::ProcessSpec spec;
  spec.argv = {std::string(kDialogProgram), "-e", script};
  auto result = base::RunProcess(base::Background(), spec);
  if (!result) return {.allowed = false, .answered = false};
  if (!result->Success()) return {.allowed = false, .answered = true};
  return {.allowed = DialogAllowed(result->stdout_data), .answered = true};
}

std::string Describe(std::string_view mode) {
  if (mode == protocol::kApprovalLocal) return "Projects allowed in the console also need your OK in a dialog on this machine.";
  return "Projects allowed in the console are added at once (only this machine's own suggestions).";
}

std::string Approver::Confirm(const std::string& name, const std::string& full_path, const std::string& remote) {
  const std::string shown = localchats::ShowPath(pathutil::Clean(full_path), UserHome(o_.home));
  Answer answer = o_.ask(Question(shown, remote));
  if (!answer.answered) {
    o_.log.Info("repo request needs approval on this machine, which has no screen to ask on",
                {{"name", name}, {"approve_with", "vorn repo add " + name + " " + shown}});
    return CannotAsk(name, shown, remote);
  }
  if (!answer.allowed) {
    o_.log.Info("repo request declined on this machine", {{"name", name}});
    return std::string(kDeclined);
  }
  return "";
}

void Approver::BindProject(const base::Context& ctx, const std::string& name, const std::string& folder,
                           const std::string& login) {
  if (!o_.bind) return;
  auto bound = o_.bind(ctx, folder, login);
  if (!bound) {
    o_.log.Warn("could not bind project to a GitHub account", {{"name", name}, {"err", bound.error().Message()}});
  } else if (!bound->empty()) {
    o_.log.Info("project bound to GitHub account", {{"name", name}, {"account", *bound}});
  }
}

void Approver::Request(const std::string& name) {
  {
    std::lock_guard lock(pending_mu_);
    if (!pending_.insert(name).second) return;
  }
  base::Defer leave([&] {
    std::lock_guard lock(pending_mu_);
    pending_.erase(name);
  });
  std::optional<localchats::Suggestion> s = o_.suggestions ? o_.suggestions(name) : std::nullopt;
  if (!s) {
    o_.log.Warn("repo request ignored: not a current suggestion", {{"name", name}});
    return;
  }
  std::lock_guard lock(mu_);
  SetFailure(name, "");
  auto config = localconfig::Load(o_.config_file);
  if (!config) {
    o_.log.Warn("could not allow repo", {{"name", name}, {"err", config.error().Message()}});
    SetFailure(name, fmt::format("could not allow {}: {}", name, config.error().Message()));
    return;
  }
  const std::string mode = config->ProjectApproval();
  if (mode == protocol::kApprovalLocal) {
    // A refusal reaches the console with the suggestion, as a failure does.
    if (std::string refused = Confirm(name, s->full_path, s->remote); !refused.empty()) {
      SetFailure(name, refused);
      return;
    }
  }
  if (!s->remote.empty()) {
    o_.log.Info("cloning repo", {{"remote", s->remote}, {"path", s->full_path}, {"account", s->account}});
    base::Status cloned = o_.clone ? o_.clone(s->remote, s->full_path, s->account) : base::Failf("no way to clone");
    if (!cloned) {
      o_.log.Warn("could not clone repo", {{"remote", s->remote}, {"err", cloned.error().Message()}});
      SetFailure(name, fmt::format("could not clone {}: {}", s->remote, cloned.error().Message()));
      return;
    }
  }
  BindProject(base::Background(), name, s->full_path, s->account);
  auto saved = localconfig::Update(
      o_.config_file, [&](const localconfig::Config& current) { return current.WithRepo(name, s->full_path); });
  if (!saved) {
    o_.log.Warn("could not allow repo", {{"name", name}, {"err", saved.error().Message()}});
    SetFailure(name, fmt::format("could not allow {}: {}", name, saved.error().Message()));
    return;
  }
  o_.log.Info("repo allowed", {{"name", name}, {"approval", mode}});
  o_.saved.Notify();
}

void Approver::SetFailure(const std::string& name, const std::string& why) {
  {
    std::lock_guard lock(failures_mu_);
    const auto it = failures_.find(name);
    if (why.empty()) {
      if (it == failures_.end()) return;
      failures_.erase(it);
    } else {
      if (it != failures_.end() && it->second == why) return;
      failures_[name] = why;
    }
  }
  o_.changed.Notify();
}

std::map<std::string, std::string> Approver::Failures() const {
  std::lock_guard lock(failures_mu_);
  return failures_;
}

base::Result<std::string> Approver::AddFolder(const base::Context& ctx, const std::string& folder) {
  const std::string path = pathutil::Clean(folder);
  if (!IsFolder(path)) return base::Failf("that folder is not on this machine any more");
  std::lock_guard lock(mu_);
  VORN_ASSIGN_OR_RETURN(localconfig::Config config, localconfig::Load(o_.config_file));
  std::set<std::string> taken;
  for (const auto& [project, project_path] : config.repos) {
    if (pathutil::Clean(project_path) == path) return base::Failf("{} is already the project {}", path, project);
    taken.insert(project);
  }
  const std::string name = localchats::ProjectName(pathutil::Base(path), taken);
  const std::string mode = config.ProjectApproval();
  if (mode == protocol::kApprovalLocal) {
    if (std::string refused = Confirm(name, path, ""); !refused.empty()) return base::Fail(base::Error(refused));
  }
  BindProject(ctx, name, path, "");
  // Settings saved since the first read are kept; a folder added meanwhile
  // is not added twice.
  VORN_RETURN_IF_ERROR(
      localconfig::Update(o_.config_file, [&](const localconfig::Config& current) -> base::Result<localconfig::Config> {
        for (const auto& [project, project_path] : current.repos) {
          if (pathutil::Clean(project_path) == path) return base::Failf("{} is already the project {}", path, project);
        }
        // Never over another project that took the name meanwhile.
        if (current.repos.contains(name)) return base::Failf("the project name {} was just taken; add it again", name);
        return current.WithRepo(name, path);
      }));
  o_.log.Info("folder added as a project", {{"name", name}, {"approval", mode}});
  o_.saved.Notify();
  return name;
}

}  // namespace vorn::approvals
