/*
 * Turns a request about git or SSH keys into a titled list of steps, or into a refusal, without
 * running any of those steps. A plan function checks the request's values and the programs it
 * needs through the facts, and returns at the first failure with the title and no steps. The key
 * plans share AddKeyStep and SSHTestSteps, so a key is added and tested the same way right after
 * it is created or later on. The order inside each list matters, because later steps rely on files
 * and settings that earlier ones leave behind.
 */
#include "internal/runner/machinesetup/plan_git.h"

#include <filesystem>

#include "internal/base/quote.h"
#include "internal/ghauth/login.h"
#include "internal/runner/machinesetup/gitstate.h"
#include "internal/runner/machinesetup/sshkeys.h"

namespace vorn::machinesetup {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoGit =
    "git is not installed; install it with the machine's package manager, then try again";
constexpr std::string_view kNoGH = "gh is not installed; sign in to GitHub from the console first";
constexpr std::string_view kNoSSH = "ssh is not installed; install OpenSSH, then try again";
constexpr std::string_view kAddAccount = "choose the GitHub account to add the key to";

// For the fixed sentences above; the text is copied into the error. The title is kept so that a
// refused plan can still be shown under its name.
Planned Refuse(std::string title, std::string_view why) {
  return Planned{.plan = {.Title = std::move(title)}, .status = base::Fail(base::Error(std::string(why)))};
}

// For sentences built from the request, which are moved into the error.
Planned Refusef(std::string title, std::string why) {
  return Planned{.plan = {.Title = std::move(title)}, .status = base::Fail(base::Error(std::move(why)))};
}

Planned Steps(std::string title, std::vector<Step> steps) {
  return Planned{.plan = {.Title = std::move(title), .Steps = std::move(steps)}, .status = base::Ok()};
}

std::string KeyPath(const Facts& f, const std::string& file) { return (fs::path(f.Home) / ".ssh" / file).string(); }

std::string Destination() { return "git@" + std::string(kGitHubHost); }

// Facts with no Has function count as a machine without the program, so a plan refuses instead of
// calling an empty function.
bool Has(const Facts& f, const std::string& program) { return f.Has && f.Has(program); }

std::string InvalidKey(const std::string& key) { return "invalid key name " + base::GoQuote(key); }

}  // namespace

// Strips one leading "vorn_" (5 characters), so "work" and "vorn_work" on host "box" both give
// "vorn-work@box".
std::string KeyComment(const std::string& name, const Facts& facts) {
  std::string_view n = name;
  if (n.starts_with("vorn_")) n.remove_prefix(5);
  return "vorn-" + std::string(n) + "@" + facts.Hostname;
}

// Names the ".pub" file, so only the public half is passed to gh. The title is a single argument
// although it contains a space. Explain gets the command's output and turns a failure into a
// readable reason.
Step AddKeyStep(const std::string& file, const std::string& account, const Facts& facts) {
  return Step{.Kind = StepCommand,
              .Argv = {"gh", "ssh-key", "add", KeyPath(facts, file) + ".pub", "--title", "vorn " + facts.Hostname},
              .TokenFor = account,
              .Explain = [](std::string_view output) { return ExplainGHKeyAddFailure(output); }};
}

// The file check must stay the first element: SSHKeyCreatePlan and SSHKeyGitHubPlan skip it with
// begin() + 1 and append the other four steps.
std::vector<Step> SSHTestSteps(const std::string& file, const Facts& facts) {
  const std::string known = (fs::path(facts.Home) / ".ssh" / "known_hosts").string();
  // The options shut out whatever else could log in: "-F /dev/null" ignores the user's ssh config,
  // and IdentitiesOnly with IdentityAgent=none keeps agent keys out. BatchMode stops ssh from
  // waiting for an answer nobody can type. GitHub gives no shell, so ssh exits with 1 even after a
  // good login, and with 255 when it fails; both are accepted so that the recording step follows
  // either way.
  return {
      Step{.Kind = StepCheckKeyFiles, .Key = file, .Private = true},
      Step{.Kind = StepEnsureSSHDir},
      Step{.Kind = StepTrustGitHubHostKeys},
      Step{.Kind = StepCommand,
           .Argv = {"ssh", "-T", "-F", "/dev/null", "-i", KeyPath(facts, file), "-o", "IdentitiesOnly=yes", "-o",
                    "IdentityAgent=none", "-o", "UserKnownHostsFile=" + known, "-o", "StrictHostKeyChecking=accept-new",
                    "-o", "BatchMode=yes", "-o", "ConnectTimeout=15", Destination()},
           .OKExit = {1, 255}},
      Step{.Kind = StepRecordSSHTest, .Key = file},
  };
}

Planned GitHTTPSPlan(const protocol::SetupRequest& r, const Facts& f) {
  std::string title = "Set up git over HTTPS as " + r.account;
  if (!ghauth::ValidLogin(r.account)) return Refuse(title, "choose the GitHub account git should use");
  if (!Has(f, "git")) return Refuse(title, kNoGit);
  if (!Has(f, "gh")) return Refuse(title, kNoGH);
  // OnlyIfMissing leaves an existing commit identity alone. Verification comes last because it
  // tests what the first step configured.
  return Steps(std::move(title), {
                                     Step{.Kind = StepConfigureGitHTTPS, .Account = r.account},
                                     Step{.Kind = StepSetGitIdentity, .Account = r.account, .OnlyIfMissing = true},
                                     Step{.Kind = StepVerifyGitHTTPS, .Account = r.account},
                                 });
}

// Needs git but not gh. OnlyIfMissing stays unset, so unlike in GitHTTPSPlan the step is not
// limited to machines without an identity.
Planned GitIdentityPlan(const protocol::SetupRequest& r, const Facts& f) {
  std::string title = "Commit as " + r.account;
  if (!ghauth::ValidLogin(r.account)) return Refuse(title, "choose the GitHub account to commit as");
  if (!Has(f, "git")) return Refuse(title, kNoGit);
  return Steps(std::move(title), {Step{.Kind = StepSetGitIdentity, .Account = r.account}});
}

Planned SSHKeyCreatePlan(const protocol::SetupRequest& r, const Facts& f) {
  std::string title = Title(r);
  const std::string file = ManagedKeyFile(r.key);
  if (!ValidNewKeyName(r.key)) {
    return Refusef(title, "key name " + base::GoQuote(r.key) + ": use 1-40 of a-z, 0-9, _ and -");
  }
  if (!Has(f, "ssh-keygen")) return Refuse(title, "ssh-keygen is not installed; install OpenSSH, then try again");
  // The folder must exist before ssh-keygen writes to it, and the name must be free, since
  // ssh-keygen would otherwise stop to ask about overwriting. The key is remembered as managed
  // only after the command that creates it.
  std::vector<Step> steps = {
      Step{.Kind = StepEnsureSSHDir},
      Step{.Kind = StepCheckKeyNameFree, .Key = file},
      Step{.Kind = StepCommand,
           .Argv = {"ssh-keygen", "-t", "ed25519", "-N", "", "-C", KeyComment(r.key, f), "-f", KeyPath(f, file)}},
      Step{.Kind = StepRememberManagedKey, .Key = file},
  };
  // An empty account means a key for this machine only, which gives four steps. With an account
  // the key is also added to GitHub (five steps) and, if ssh is present, tested (nine).
  if (!r.account.empty()) {
    if (!ghauth::ValidLogin(r.account)) return Refuse(title, kAddAccount);
    if (!Has(f, "gh")) return Refuse(title, kNoGH);
    steps.push_back(AddKeyStep(file, r.account, f));
    // A missing ssh drops the test instead of refusing, because adding the key does not depend on
    // it.
    if (Has(f, "ssh")) {
      std::vector<Step> test = SSHTestSteps(file, f);
      steps.insert(steps.end(), test.begin() + 1, test.end());
    }
  }
  return Steps(std::move(title), std::move(steps));
}

Planned SSHKeyGitHubPlan(const protocol::SetupRequest& r, const Facts& f) {
  std::string title = Title(r);
  if (!ValidKeyFile(r.key)) return Refusef(title, InvalidKey(r.key));
  if (!ghauth::ValidLogin(r.account)) return Refuse(title, kAddAccount);
  if (!Has(f, "gh")) return Refuse(title, kNoGH);
  std::vector<Step> steps = {Step{.Kind = StepCheckKeyFiles, .Key = r.key}, AddKeyStep(r.key, r.account, f)};
  // The public half can be added without the private one, so the first step does not ask for
  // Private. The test does need the private key, hence the look at the disk here, which stands in
  // for the skipped file check.
  if (Has(f, "ssh") && f.exists(KeyPath(f, r.key))) {
    std::vector<Step> test = SSHTestSteps(r.key, f);
    steps.insert(steps.end(), test.begin() + 1, test.end());
  }
  return Steps(std::move(title), std::move(steps));
}

Planned SSHKeyTestPlan(const protocol::SetupRequest& r, const Facts& f) {
  std::string title = Title(r);
  if (!ValidKeyFile(r.key)) return Refusef(title, InvalidKey(r.key));
  if (!Has(f, "ssh")) return Refuse(title, kNoSSH);
  return Steps(std::move(title), SSHTestSteps(r.key, f));
}

// Unlike SSHTestSteps, the command names no key and no config file, so ssh picks them as it would
// for git. It therefore has to run after the steps that choose the key and drop the rewrites. Host
// keys come earlier too, because BatchMode makes ssh fail on an unknown host instead of asking.
Planned SSHKeyUsePlan(const protocol::SetupRequest& r, const Facts& f) {
  std::string title = Title(r);
  if (!ValidKeyFile(r.key)) return Refusef(title, InvalidKey(r.key));
  if (!Has(f, "ssh")) return Refuse(title, kNoSSH);
  return Steps(std::move(title),
               {
                   Step{.Kind = StepCheckKeyFiles, .Key = r.key, .Private = true},
                   Step{.Kind = StepEnsureSSHDir},
                   Step{.Kind = StepTrustGitHubHostKeys},
                   Step{.Kind = StepUseSSHKeyForGitHub, .Key = r.key},
                   Step{.Kind = StepDropSSHRewrites},
                   Step{.Kind = StepCommand,
                        .Argv = {"ssh", "-T", "-o", "BatchMode=yes", "-o", "ConnectTimeout=15", Destination()},
                        .OKExit = {1, 255}},
                   Step{.Kind = StepRecordSSHTest, .Key = r.key},
               });
}

Planned SSHKeyDeletePlan(const protocol::SetupRequest& r, const Facts&) {
  std::string title = Title(r);
  // Both tests must pass: the name has to be a valid key file name and one that vorn manages, so
  // the user's own keys are refused.
  if (!ValidKeyFile(r.key) || !IsManagedKeyFile(r.key)) {
    return Refuse(title, "only keys vorn created (vorn_*) can be deleted from the console");
  }
  std::vector<Step> steps;
  // An empty or invalid account skips the GitHub removal without refusing, since the local key can
  // be deleted without it.
  if (!r.account.empty() && ghauth::ValidLogin(r.account)) {
    steps.push_back(Step{.Kind = StepRemoveKeyFromGitHub, .Key = r.key, .Account = r.account});
  }
  // Deleting the files comes last, so the key is still there while the steps before it run.
  steps.push_back(Step{.Kind = StepDropSSHConfigBlock, .Key = r.key});
  steps.push_back(Step{.Kind = StepDeleteManagedKey, .Key = r.key});
  return Steps(std::move(title), std::move(steps));
}

}  // namespace vorn::machinesetup
