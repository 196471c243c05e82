/*
 * Builds plans from made-up machine facts and compares their titles, steps and refusal messages
 * word for word; no command is run. The helpers supply a "vault" sign-in, a plugin manifest and a
 * machine whose installed programs are a plain set. One test calls SignInStep directly, and the
 * others go through PlanFor, so they also cover the choice of plan by action name. A changed
 * message or title in the plans must be changed here as well.
 */
#include <gtest/gtest.h>

#include <set>

#include "internal/runner/machinesetup/plan_programs.h"
#include "internal/signins/signins.h"

namespace vorn::machinesetup {
namespace {

using protocol::SetupRequest;
using protocol::SignInSpec;

// The argument picks the input kind, and the rest stays fixed. Install commands exist for "linux"
// alone, which is what lets the "darwin" case below be refused.
SignInSpec Vault(std::string input) {
  return SignInSpec{.id = "vault",
                    .label = "Vault",
                    .login = protocol::Argv{"vault", "login"},
                    .input = std::move(input),
                    .check = {"vault", "token", "lookup"},
                    .install = {{"linux", {{"apt-get", "install", "-y", "vault"}}}}};
}

// The sign-in's id is the part that varies, since attaching compares ids; the plugin's own name
// stays "cloud" whatever id is passed.
protocol::PluginManifest SignInPlugin(const std::string& id) {
  protocol::PluginManifest m{.name = "cloud", .version = "1.0.0", .description = "A sign-in."};
  m.extensions.vorn.schema_version = 1;
  m.extensions.vorn.action = protocol::kActionSignIn;
  m.extensions.vorn.sign_in =
      SignInSpec{.id = id, .label = "Cloud", .login = protocol::Argv{"cloudctl", "login"}, .hint = "expired"};
  return m;
}

// Has captures its own copy of the set, so the facts stay usable after this function returns. The
// built-in sign-ins are listed along with "vault", so a clash with a built-in id can be tested.
Facts MachineWith(std::set<std::string> programs, std::string os = "linux") {
  Facts f{.Home = "/home/me", .OS = std::move(os), .Arch = "amd64"};
  f.Has = [programs](const std::string& p) { return programs.contains(p); };
  f.SignIns = signins::BuiltIns();
  f.SignIns.push_back(Vault("secret"));
  return f;
}

// Each input kind is paired with the mode, secrecy and prompt it must give. Login command,
// terminal and empty environment must be the same for all of them.
TEST(SignInStepTest, InputFollowsTheSpec) {
  struct Case {
    SignInSpec spec;
    InputMode input;
    bool secret;
    std::string prompt;
  };
  // The input text is left empty here, so the flag alone has to make InputKind answer "code". The
  // last case has the same empty text without the flag and expects no input.
  SignInSpec code_after_link = Vault("");
  code_after_link.code_after_link = true;
  const std::vector<Case> cases = {
      {code_after_link, InputAfterURL, false, "Paste the code from the page"},
      {Vault("text"), InputAlways, false, "Answer what vault asks above"},
      {Vault("secret"), InputAlways, true, "Type what vault asks for (hidden)"},
      {Vault(""), InputNone, false, ""},
  };
  for (const Case& c : cases) {
    const Step s = SignInStep(c.spec);
    EXPECT_EQ(s.Argv, (std::vector<std::string>{"vault", "login"}));
    EXPECT_TRUE(s.PTY);
    EXPECT_TRUE(s.Env.empty());
    EXPECT_EQ(s.Input, c.input) << c.spec.input;
    EXPECT_EQ(s.InputSecret, c.secret);
    EXPECT_EQ(s.InputPrompt, c.prompt);
  }
}

// Covers the two-step run and install plans, a program given by path, and the refusals with their
// titles.
TEST(SignInPlansTest, RunAndInstall) {
  Planned run = PlanFor({.action = "signin.run", .sign_in = "vault"}, MachineWith({"vault"}));
  ASSERT_TRUE(run.status);
  EXPECT_EQ(run.plan.Title, "Sign in to Vault");
  EXPECT_TRUE(run.plan.SignIn);
  ASSERT_EQ(run.plan.Steps.size(), 2u);
  EXPECT_EQ(run.plan.Steps[1].Argv, (std::vector<std::string>{"vault", "token", "lookup"}));
  ASSERT_TRUE(run.plan.Steps[1].Explain);
  // "denied" stands in for the check's output and must not show up in the sentence.
  EXPECT_EQ(run.plan.Steps[1].Explain("denied"),
            "the sign-in ended, but Vault still says you are not signed in (`vault token lookup` failed); try again");

  Planned install = PlanFor({.action = "signin.install", .sign_in = "vault"}, MachineWith({}));
  ASSERT_TRUE(install.status);
  EXPECT_EQ(install.plan.Title, "Install vault for Vault");
  ASSERT_EQ(install.plan.Steps.size(), 2u);
  EXPECT_EQ(install.plan.Steps[0].Env,
            (std::vector<std::string>{"NONINTERACTIVE=1", "HOMEBREW_NO_AUTO_UPDATE=1", "HOMEBREW_NO_INSTALL_CLEANUP=1",
                                      "PIP_NO_INPUT=1", "DEBIAN_FRONTEND=noninteractive"}));
  EXPECT_EQ(install.plan.Steps[1].Kind, StepRequireOnPath);

  // No program is installed on this machine, yet the plan must succeed: the slash in the login
  // command's path skips the lookup.
  SignInSpec by_path = Vault("");
  by_path.id = "local";
  by_path.login = protocol::Argv{"/opt/vault/bin/vault", "login"};
  Facts facts = MachineWith({});
  facts.SignIns.push_back(by_path);
  EXPECT_TRUE(PlanFor({.action = "signin.run", .sign_in = "local"}, facts).status);

  struct Refusal {
    SetupRequest request;
    Facts facts;
    std::string title, message;
  };
  // In order: an unknown id, a program missing for a run, a program already there for an install,
  // and a system without install commands. The first title holds the raw id "nope", since there is
  // no label to use; the others use the label "Vault".
  const std::vector<Refusal> refusals = {
      {{.action = "signin.run", .sign_in = "nope"},
       MachineWith({}),
       "Sign in to nope",
       R"(this machine has no sign-in called "nope")"},
      {{.action = "signin.run", .sign_in = "vault"},
       MachineWith({}),
       "Sign in to Vault",
       "vault is not installed on this machine; install it, then sign in again"},
      {{.action = "signin.install", .sign_in = "vault"},
       MachineWith({"vault"}),
       "Install vault for Vault",
       "vault is already installed on this machine"},
      {{.action = "signin.install", .sign_in = "vault"},
       MachineWith({}, "darwin"),
       "Install vault for Vault",
       "the Vault sign-in does not say how to install vault on darwin: ask an agent in a chat on this machine to "
       "install it, or install it yourself"},
  };
  // A refused plan must still have its title, so both the title and the message are compared.
  for (const Refusal& r : refusals) {
    Planned planned = PlanFor(r.request, r.facts);
    ASSERT_FALSE(planned.status) << r.message;
    EXPECT_EQ(planned.status.error().Message(), r.message);
    EXPECT_EQ(planned.plan.Title, r.title);
  }
}

// The same facts are used throughout and changed halfway: first nothing is attached, then "cloud"
// is.
TEST(SignInPlansTest, AttachAndDetach) {
  const protocol::PluginPolicy allow{.allow_sign_ins = true};
  Facts facts = MachineWith({});
  // With both a policy and a manifest, the order of the two steps matters: policy first, plugin
  // second.
  Planned both = PlanFor({.action = "signin.attach", .manifest = SignInPlugin("cloud"), .policy = allow}, facts);
  ASSERT_TRUE(both.status) << both.status.error().Message();
  ASSERT_EQ(both.plan.Steps.size(), 2u);
  EXPECT_EQ(both.plan.Steps[0].Kind, StepSetPluginPolicy);
  EXPECT_EQ(both.plan.Steps[1].Kind, StepSetSignInPlugin);
  EXPECT_EQ(both.plan.Steps[1].SignInID, "cloud");

  // "gcloud" comes from the built-in list and is not attached, so the plugin would shadow it and
  // is refused.
  Planned builtin = PlanFor({.action = "signin.attach", .manifest = SignInPlugin("gcloud")}, facts);
  ASSERT_FALSE(builtin.status);
  EXPECT_EQ(builtin.status.error().Message(),
            R"(this machine already has a sign-in called "gcloud" (built in, or a file in its sign-ins folder))");

  // An attached plugin's id may be attached again, and detached.
  facts.AttachedSignIns = {SignInPlugin("cloud")};
  // An attached sign-in is put in both lists. With this entry alone, attaching "cloud" again would
  // be refused as a clash.
  facts.SignIns.push_back(*SignInPlugin("cloud").extensions.vorn.sign_in);
  EXPECT_TRUE(PlanFor({.action = "signin.attach", .manifest = SignInPlugin("cloud")}, facts).status);
  Planned detach = PlanFor({.action = "signin.attach", .sign_in = "cloud"}, facts);
  ASSERT_TRUE(detach.status);
  EXPECT_FALSE(detach.plan.Steps.at(0).Manifest.has_value());

  // The policy is acceptable, but no attached plugin has the id "aws", so the whole request fails
  // and the policy step goes with it.
  Planned policy_only = PlanFor({.action = "signin.attach", .policy = allow, .sign_in = "aws"}, facts);
  ASSERT_FALSE(policy_only.status);
  EXPECT_EQ(policy_only.status.error().Message(), R"(no sign-in "aws" was attached from the console)");
}

}  // namespace
}  // namespace vorn::machinesetup
