// The step kinds of git over HTTPS, SSH keys and the SSH client settings.
#include "internal/runner/machinesetup/steps_git.h"

#include "internal/runner/machinesetup/githttps.h"
#include "internal/runner/machinesetup/sshconfig.h"
#include "internal/runner/machinesetup/sshkeys.h"

namespace vorn::machinesetup {
namespace {

// A Status carries no text, so success becomes an empty string, while a failure passes its error
// on unchanged. The step table needs this Result<std::string> shape.
base::Result<std::string> Outcome(const base::Status& st) {
  if (!st) return base::Fail(st.error());
  return std::string();
}

}  // namespace

// Works from step.Key alone; the context, the task and the previous text are left unnamed because
// nothing here reads them.
base::Result<std::string> RememberManagedKeyStep(Manager& m, const base::Context&, Manager::Task&, const std::string&,
                                                 const Step& step) {
  return Outcome(RememberManagedKey(m, step.Key));
}

// Unlike the other operations here, this one reads previous: the text handed in goes to
// RecordSSHTest as its last argument, together with the key.
base::Result<std::string> RecordSSHTestStep(Manager& m, const base::Context&, Manager::Task& task,
                                            const std::string& previous, const Step& step) {
  return Outcome(RecordSSHTest(m, task, step.Key, previous));
}

// Takes the task as well as the key, and a failed deletion fails the step.
base::Result<std::string> DeleteManagedKeyStep(Manager& m, const base::Context&, Manager::Task& task,
                                               const std::string&, const Step& step) {
  return Outcome(DeleteManagedKey(m, task, step.Key));
}

base::Result<std::string> ConfigureGitHTTPSStep(Manager& m, const base::Context& ctx, Manager::Task& task,
                                                const std::string&, const Step& step) {
  return Outcome(ConfigureGitHTTPS(m, ctx, task, step.Account));
}

// step.OnlyIfMissing is handed through untouched, so whoever builds the plan decides it, not this
// wrapper.
base::Result<std::string> SetGitIdentityStep(Manager& m, const base::Context& ctx, Manager::Task& task,
                                             const std::string&, const Step& step) {
  return Outcome(SetGitIdentity(m, ctx, task, step.Account, step.OnlyIfMissing));
}

base::Result<std::string> VerifyGitHTTPSStep(Manager& m, const base::Context& ctx, Manager::Task& task,
                                             const std::string&, const Step& step) {
  return Outcome(VerifyGitHTTPS(m, ctx, task, step.Account));
}

// GitHub's host keys are a convenience (ssh can accept the key on first
// use): a failure only leaves its line and the plan goes on.
base::Result<std::string> TrustGitHubHostKeysStep(Manager& m, const base::Context& ctx, Manager::Task& task,
                                                  const std::string&, const Step&) {
  // The error is turned into task output here instead of being returned; the added newline keeps
  // later output off the end of its line.
  if (auto st = TrustGitHubHostKeys(m, ctx, task); !st) m.appendOutput(task, st.error().Message() + "\n");
  return std::string();
}

base::Result<std::string> UseSSHKeyForGitHubStep(Manager& m, const base::Context&, Manager::Task& task,
                                                 const std::string&, const Step& step) {
  return Outcome(UseSSHKeyForGitHub(m, task, step.Key));
}

// Reads no field of the step, so the step's kind alone is enough to request it.
base::Result<std::string> DropSSHRewritesStep(Manager& m, const base::Context& ctx, Manager::Task& task,
                                              const std::string&, const Step&) {
  return Outcome(DropSSHRewrites(m, ctx, task));
}

// Needs both step.Key and step.Account. It does not go through Outcome: an empty success is
// returned after the call, so this step hands no error back to the plan.
base::Result<std::string> RemoveKeyFromGitHubStep(Manager& m, const base::Context& ctx, Manager::Task& task,
                                                  const std::string&, const Step& step) {
  RemoveKeyFromGitHub(m, ctx, task, step.Key, step.Account);
  return std::string();
}

// Takes the key from the step, and an error from DropSSHConfigBlock becomes the step's failure.
base::Result<std::string> DropSSHConfigBlockStep(Manager& m, const base::Context&, Manager::Task& task,
                                                 const std::string&, const Step& step) {
  return Outcome(DropSSHConfigBlock(m, task, step.Key));
}

}  // namespace vorn::machinesetup
