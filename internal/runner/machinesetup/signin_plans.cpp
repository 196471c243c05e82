// Plans for the described sign-ins: running one, installing its program and
// attaching or detaching a sign-in plugin.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/quote.h"
#include "internal/plugins/manifest.h"
#include "internal/plugins/policy.h"
#include "internal/runner/machinesetup/plan_programs.h"
#include "internal/signins/signins.h"

namespace vorn::machinesetup {
namespace {

namespace p = protocol;

// Installers must never stop to ask: nobody is at the terminal.
const std::vector<std::string>& InstallEnv() {
  // SignInInstallPlan hands these to each install command. The test compares the whole list in
  // this order, so a new variable must be added there too.
  static const std::vector<std::string> env = {"NONINTERACTIVE=1", "HOMEBREW_NO_AUTO_UPDATE=1",
                                               "HOMEBREW_NO_INSTALL_CLEANUP=1", "PIP_NO_INPUT=1",
                                               "DEBIAN_FRONTEND=noninteractive"};
  return env;
}

// A refusal carries a title and a failed status but no steps, so steps a caller had already
// gathered in its own plan are dropped with it.
Planned Refuse(std::string title, bool sign_in, base::Error err) {
  return {.plan = {.Title = std::move(title), .SignIn = sign_in}, .status = base::Fail(std::move(err))};
}

// Looks the id up among the sign-ins the facts list and returns the description by value. The id
// is quoted in the error, as in: this machine has no sign-in called "nope".
base::Result<p::SignInSpec> FindSpec(const p::SetupRequest& request, const Facts& facts) {
  auto spec = signins::Find(facts.SignIns, request.sign_in);
  if (!spec) return base::Failf("this machine has no sign-in called {}", base::GoQuote(request.sign_in));
  return *spec;
}

bool Installed(const Facts& facts, const std::string& program) {
  // A program named by path is taken as it is, as a command step would.
  if (program.find('/') != std::string::npos) return true;
  // An unset Has would throw when called, so it is tested first and counts as "not installed".
  return facts.Has && facts.Has(program);
}

}  // namespace

// Turns the description into one terminal command. The input kind decides when the person may type
// and under which prompt; a kind not named here leaves the step's default input and an empty
// prompt. A description without a login gives an empty Argv.
Step SignInStep(const p::SignInSpec& spec) {
  Step step{.Kind = StepCommand, .Argv = spec.login.value_or(p::Argv{}), .PTY = true};
  const std::string kind = spec.InputKind();
  const std::string program = spec.Program();
  if (kind == "code") {
    step.Input = InputAfterURL;
    step.InputPrompt = "Paste the code from the page";
  } else if (kind == "text") {
    step.Input = InputAlways;
    step.InputPrompt = "Answer what " + program + " asks above";
  } else if (kind == "secret") {
    step.Input = InputAlways;
    step.InputSecret = true;
    step.InputPrompt = "Type what " + program + " asks for (hidden)";
  }
  return step;
}

// The plan is the login command, then the description's own check if it has one. The program is
// looked for first, so a missing one is reported before a terminal is opened.
Planned SignInPlan(const p::SetupRequest& request, const Facts& facts) {
  auto spec = FindSpec(request, facts);
  // With no description there is no label, so the title comes from the request: an unknown id
  // "nope" gives "Sign in to nope".
  if (!spec) return Refuse(Title(request), true, spec.error());
  const std::string title = "Sign in to " + spec->label;
  const std::string program = spec->Program();
  if (!Installed(facts, program)) {
    return Refuse(title, true,
                  base::Errorf("{} is not installed on this machine; install it, then sign in again", program));
  }
  Plan plan{.Title = title, .SignIn = true, .Steps = {SignInStep(*spec)}};
  if (!spec->check.empty()) {
    // The sentence is built now and captured by value, because the description is a local that is
    // gone when the step runs. Explain ignores the output it is given: whatever the check printed,
    // the person reads this sentence.
    const std::string sentence =
        fmt::format("the sign-in ended, but {} still says you are not signed in (`{}` failed); try again", spec->label,
                    fmt::join(spec->check, " "));
    plan.Steps.push_back(
        {.Kind = StepCommand, .Argv = spec->check, .Explain = [sentence](std::string_view) { return sentence; }});
  }
  return {.plan = std::move(plan), .status = base::Ok()};
}

// Runs the description's commands for this operating system in their listed order, then requires
// the program to be found by name.
Planned SignInInstallPlan(const p::SetupRequest& request, const Facts& facts) {
  auto spec = FindSpec(request, facts);
  if (!spec) return Refuse(Title(request), false, spec.error());
  const std::string program = spec->Program();
  const std::string title = "Install " + program + " for " + spec->label;
  // A program named by path counts as installed here, so such a sign-in is refused rather than
  // given install steps.
  if (Installed(facts, program)) {
    return Refuse(title, false, base::Errorf("{} is already installed on this machine", program));
  }
  const std::vector<p::Argv> commands = spec->InstallFor(facts.OS);
  if (commands.empty()) {
    return Refuse(title, false,
                  base::Errorf("the {} sign-in does not say how to install {} on {}: ask an agent in a chat on this "
                               "machine to install it, or install it yourself",
                               spec->label, program, facts.OS));
  }
  Plan plan{.Title = title};
  for (const p::Argv& command : commands) {
    plan.Steps.push_back({.Kind = StepCommand, .Argv = command, .Env = InstallEnv()});
  }
  // An installer can succeed and still leave the program where a lookup by name does not find it,
  // so the plan ends by testing for that.
  plan.Steps.push_back({.Kind = StepRequireOnPath, .Argv = {program}});
  return {.plan = std::move(plan), .status = base::Ok()};
}

// One action serves both directions: a request with a manifest attaches that plugin, and one
// without detaches the plugin named by sign_in. A policy, when sent, becomes the first step in
// either case, so it is set before the plugin changes.
Planned SignInAttachPlan(const p::SetupRequest& request, const Facts& facts) {
  const std::string title = Title(request);
  Plan plan{.Title = title};
  if (request.policy) {
    if (auto st = plugins::ValidatePolicy(*request.policy); !st) return Refuse(title, false, st.error());
    plan.Steps.push_back({.Kind = StepSetPluginPolicy, .Policy = request.policy});
  }
  if (request.manifest) {
    const p::PluginManifest& manifest = *request.manifest;
    if (auto st = plugins::ValidateManifest(manifest); !st) return Refuse(title, false, st.error());
    const auto& sign_in = manifest.extensions.vorn.sign_in;
    if (!sign_in) return Refuse(title, false, base::Errorf("{} is not a sign-in plugin", manifest.name));
    // The policy sent along must also permit this very sign-in. It is normalized first, and
    // without a policy in the request no such comparison is made here.
    if (request.policy) {
      if (auto st = plugins::CheckSignInPolicy(plugins::NormalizePolicy(*request.policy), *sign_in); !st) {
        return Refuse(title, false, st.error());
      }
    }
    bool attached = false;
    for (const auto& m : facts.AttachedSignIns) attached = attached || signins::AttachedID(m) == sign_in->id;
    // A plugin attached before may be replaced; a built-in or folder
    // sign-in may not be shadowed.
    if (!attached && signins::Find(facts.SignIns, sign_in->id)) {
      return Refuse(title, false,
                    base::Errorf("this machine already has a sign-in called {} (built in, or a file in its sign-ins "
                                 "folder)",
                                 base::GoQuote(sign_in->id)));
    }
    plan.Steps.push_back({.Kind = StepSetSignInPlugin, .SignInID = sign_in->id, .Manifest = manifest});
    return {.plan = std::move(plan), .status = base::Ok()};
  }
  // Detaching works from the attached plugins alone, so an id known just as a built-in or from the
  // folder is refused.
  bool found = false;
  for (const auto& m : facts.AttachedSignIns) found = found || signins::AttachedID(m) == request.sign_in;
  if (!found) {
    return Refuse(title, false,
                  base::Errorf("no sign-in {} was attached from the console", base::GoQuote(request.sign_in)));
  }
  // The step carries no manifest, and that absence is what tells a detach from an attach.
  plan.Steps.push_back({.Kind = StepSetSignInPlugin, .SignInID = request.sign_in});
  return {.plan = std::move(plan), .status = base::Ok()};
}

}  // namespace vorn::machinesetup
