// Project approvals: adding a project to runner.json's allowlist when the
// console allows a suggested folder or repository ("repo.request") or the
// machine page adds a folder. In local mode the owner must also say yes in a
// dialog on the machine first.
//
// Many requests run at once, one task each. A set of pending names admits
// one request per name at a time; one lock makes every approval (load,
// dialog, clone, binding, save) one at a time across all names and both
// operations, so no two approvals overwrite each other's runner.json.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/nudge/nudge.h"
#include "internal/runner/localchats/suggest.h"

namespace vorn::approvals {

// The owner's answer on the machine.
struct Answer {
  bool allowed = false;
  bool answered = false;  // false: there was no way to ask
};

// GitHub's web host, named in the clone question.
inline constexpr std::string_view kGitHubHost = "github.com";

// How long the dialog waits for an answer before it counts as declined.
inline constexpr int kDialogSeconds = 900;

struct Options {
  // The current suggestion of a name (the chat catalog's last refresh).
  std::function<std::optional<localchats::Suggestion>(const std::string& name)> suggestions;
  std::string config_file;  // runner.json
  nudge::Signal saved;      // raised after each successful save
  base::Logger log;
  // Clones owner/name into the target folder as the GitHub login.
  std::function<base::Status(const std::string& remote, const std::string& target, const std::string& login)> clone;
  // Binds a project folder to a GitHub account ("" lets it choose); returns
  // the login bound ("" for none).
  std::function<base::Result<std::string>(const base::Context&, const std::string& folder, const std::string& login)>
      bind;
  // Asks the owner on the machine; absent: AskOnMachine.
  std::function<Answer(const std::string& question)> ask;
  // The user's home folder, for showing paths with ~; absent: $HOME.
  std::string home;
  // Raised when Failures changed.
  nudge::Signal changed;
};

class Approver {
 public:
  explicit Approver(Options options);

  // Allows the suggestion of that name; every outcome is a log line. A
  // second request for a name still in progress returns at once.
  void Request(const std::string& name);
  // Adds a local folder as a project and returns its name; the error's text
  // is shown to the owner.
  base::Result<std::string> AddFolder(const base::Context& ctx, const std::string& folder);
  // Why the last request of each name failed to allow it ("could not clone
  // acme/site: <cause>"), for the console to show with the suggestion. A
  // name leaves when it is asked again.
  std::map<std::string, std::string> Failures() const;

 private:
  // Asks the owner on the machine: "" when allowed, else why the project was
  // not added, in words the console shows.
  std::string Confirm(const std::string& name, const std::string& full_path, const std::string& remote);
  // Records (or with "" clears) why the request of name failed.
  void SetFailure(const std::string& name, const std::string& why);
  void BindProject(const base::Context& ctx, const std::string& name, const std::string& folder,
                   const std::string& login);

  Options o_;
  std::mutex mu_;  // serialises approvals
  std::mutex pending_mu_;
  std::set<std::string> pending_;  // guarded by pending_mu_
  mutable std::mutex failures_mu_;
  std::map<std::string, std::string> failures_;  // guarded by failures_mu_
};

// The question asked on the machine for a shown path and a remote
// (owner/name, or "").
std::string Question(const std::string& shown_path, const std::string& remote);

// Whether AskOnMachine can show its dialog here: its program, osascript,
// is on PATH. Where it is not (Linux, or a Mac without it on PATH), nothing
// can be asked on this machine, and in local mode every project the console
// allows is refused.
bool CanAskOnMachine();

// Shows the dialog with osascript. A program that fails counts as declined;
// where it cannot be shown at all (CanAskOnMachine), the owner was not asked.
Answer AskOnMachine(const std::string& question);

// Whether the dialog's output says Allow (and did not give up).
bool DialogAllowed(std::string_view output);

// The sentence `vorn approvals` prints for a mode.
std::string Describe(std::string_view mode);

// What `vorn approvals` says of local mode, instead of its Describe, where
// no dialog can be shown (CanAskOnMachine).
inline constexpr std::string_view kNoDialogHere =
    "No dialog can be shown on this machine, so projects allowed in the console are refused here, and the console "
    "says why. Add them with `vorn repo add <name> <path>`, or go back with `vorn approvals console`.";

}  // namespace vorn::approvals
