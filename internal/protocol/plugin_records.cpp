/*
 * Holds the value lists of the plugin records, checks a sign-in and builds the default plugin
 * policy. A value list is one constant array read by both its listing function and its Valid
 * function, so the two cannot disagree. SignInSpec::Validate runs its checks in a fixed order and
 * returns the first failure, using ValidArgv for command words, then ValidateInstall, then
 * ValidateAgentEnv. No mutable state is shared, and the two name patterns are compiled once, on
 * first use.
 */
#include "internal/protocol/plugin_records.h"

#include <algorithm>
#include <array>

#include <re2/re2.h>

#include "internal/base/quote.h"
#include "internal/base/strings.h"

namespace vorn::protocol {
namespace {

// The sizes of these arrays are written out by hand. A size larger than the number of values
// leaves an empty string_view at the end, and Contains would then accept empty text as a valid
// value.
constexpr std::array<std::string_view, 5> kActions = {
    kActionBacklogCapture, kActionAgentPrompt, kActionPullRequests, kActionDeliveryPipeline,
    kActionSignIn};
constexpr std::array<std::string_view, 6> kPhases = {kPhasePreflight,     kPhaseAfterTurn,
                                                     kPhaseBeforeReview,  kPhaseAfterOpen,
                                                     kPhaseOnCIFailure,   kPhaseAfterMerge};
constexpr std::array<std::string_view, 2> kFails = {kFailBlock, kFailWarn};
constexpr std::array<std::string_view, 3> kTimings = {kPublishTurn, kPublishRequest, kPublishDone};
constexpr std::array<std::string_view, 3> kMergeStyles = {kMergeSquash, kMergeMerge, kMergeRebase};
constexpr std::array<std::string_view, 2> kBaseAhead = {kBaseAheadAsk, kBaseAheadInclude};
constexpr std::array<std::string_view, 3> kDockerTargets = {kDockerBuildCache, kDockerImages,
                                                            kDockerVolumes};
// The order is visible to users: Validate prints it through Joined as "none, code, text, secret",
// and the test compares that text.
constexpr std::array<std::string_view, 4> kInputs = {kSignInInputNone, kSignInInputCode,
                                                     kSignInInputText, kSignInInputSecret};

// Exact, case-sensitive match. No list holds an empty value, so empty text is refused, and a
// caller with an optional field must test for empty first.
bool Contains(std::span<const std::string_view> list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// One letter plus up to 31 more characters gives the limit of 32. The pattern is a function-local
// static, so it is compiled on the first call and shared by later ones.
const RE2& SignInIDPattern() {
  static const RE2 re("^[a-z][a-z0-9-]{0,31}$");
  return re;
}
const RE2& EnvNamePattern() {
  static const RE2 re("^[A-Z_][A-Z0-9_]*$");
  return re;
}

// A command as words: 1 to 40 words, a first word that is not blank and holds
// no blank or tab, no word longer than 500 bytes.
bool ValidArgv(const Argv& argv) {
  if (argv.empty() || argv.size() > 40) return false;
  // front() needs at least one word, so the count check has to come first.
  const std::string& first = argv.front();
  // Nothing splits the words later, so {"gcloud auth", "login"} would look for a program called
  // "gcloud auth". Later words may hold blanks.
  if (base::Blank(first) || first.find_first_of(" \t") != std::string::npos) return false;
  return std::none_of(argv.begin(), argv.end(), [](const std::string& w) { return w.size() > 500; });
}

// The separator goes in before a value once out has text, so {"none", "code"} gives "none, code"
// with no trailing comma.
std::string Joined(std::span<const std::string_view> list) {
  std::string out;
  for (std::string_view v : list) {
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

// An empty map passes. The map is sorted by key, so a problem under darwin is reported before one
// under linux.
base::Status ValidateInstall(const std::map<std::string, std::vector<Argv>>& install) {
  for (const auto& [system, commands] : install) {
    if (system != kSystemDarwin && system != kSystemLinux) {
      return base::Failf("install is per system: {}, {}", kSystemDarwin, kSystemLinux);
    }
    // A system without commands must be left out of the map; a key with an empty list is an error.
    if (commands.empty() || commands.size() > 5) {
      return base::Failf("install for {} is 1 to 5 commands", system);
    }
    for (const Argv& command : commands) {
      if (!ValidArgv(command)) {
        return base::Failf(R"(install for {} is commands as words, e.g. [["brew", "install", "awscli"]])",
                           system);
      }
      // ValidArgv has passed, so a first word exists here.
      const std::string& program = command.front();
      if (program == "sudo" || program == "su" || program == "doas") {
        return base::Failf("install runs as the machine's user, never with sudo");
      }
    }
  }
  return base::Ok();
}

base::Status ValidateAgentEnv(const std::map<std::string, std::string>& env) {
  for (const auto& [name, value] : env) {
    // PATH, HOME, SHELL and USER fit EnvNamePattern, so they have to be refused by name.
    bool reserved = name == "PATH" || name == "HOME" || name == "SHELL" || name == "USER" ||
                    name.starts_with("VORN_") || name.starts_with("QUORVANE_");
    if (reserved || !RE2::FullMatch(name, EnvNamePattern())) {
      // The refused name can hold any characters, so it is quoted. The length message below prints
      // the name bare because it has matched the pattern by then.
      return base::Failf("agent_env cannot set {}", base::GoQuote(name));
    }
    if (value.size() > 500) {
      return base::Failf("agent_env {} is longer than 500 characters", name);
    }
  }
  return base::Ok();
}

}  // namespace

std::span<const std::string_view> PluginActions() { return kActions; }
bool ValidPluginAction(std::string_view v) { return Contains(kActions, v); }
std::span<const std::string_view> PipelinePhases() { return kPhases; }
bool ValidPipelinePhase(std::string_view v) { return Contains(kPhases, v); }
std::span<const std::string_view> PipelineFails() { return kFails; }
bool ValidPipelineFail(std::string_view v) { return Contains(kFails, v); }
std::span<const std::string_view> PublishTimings() { return kTimings; }
bool ValidPublishTiming(std::string_view v) { return Contains(kTimings, v); }
std::span<const std::string_view> MergeStyles() { return kMergeStyles; }
bool ValidMergeStyle(std::string_view v) { return Contains(kMergeStyles, v); }
std::span<const std::string_view> BaseAheadPolicies() { return kBaseAhead; }
bool ValidBaseAheadPolicy(std::string_view v) { return Contains(kBaseAhead, v); }
std::span<const std::string_view> DockerCleanupTargets() { return kDockerTargets; }
bool ValidDockerCleanupTarget(std::string_view v) { return Contains(kDockerTargets, v); }
std::span<const std::string_view> SignInInputs() { return kInputs; }
bool ValidSignInInput(std::string_view v) { return Contains(kInputs, v); }

bool ValidSignInID(std::string_view id) { return RE2::FullMatch(id, SignInIDPattern()); }

// The order of the checks decides which message a sign-in with several problems gets.
base::Status SignInSpec::Validate() const {
  if (!ValidSignInID(id)) {
    return base::Failf("id {} must be 1-32 lowercase letters, digits and hyphens, starting with a letter",
                       base::GoQuote(id));
  }
  if (base::Blank(label) || label.size() > 60) return base::Failf("label must be 1-60 characters");
  // An absent login and one with no words get the same message; the test for absence must precede
  // the dereference.
  if (!login || !ValidArgv(*login)) {
    return base::Failf(R"(login must start with a program name, e.g. ["aws", "sso", "login"])");
  }
  if (!check.empty() && !ValidArgv(check)) {
    return base::Failf(R"(check must start with a program name, e.g. ["aws", "sts", "get-caller-identity"])");
  }
  // Empty input is allowed because InputKind then derives the kind from code_after_link.
  if (!input.empty() && !ValidSignInInput(input)) {
    return base::Failf("input must be one of {}", Joined(kInputs));
  }
  if (base::Blank(hint) || hint.size() > 500) {
    return base::Failf("hint must say when an agent should ask for this sign-in (up to 500 characters)");
  }
  // Counted before any name is looked at, so 21 badly named variables report the count.
  if (agent_env.size() > 20) return base::Failf("agent_env holds at most 20 variables");
  if (auto st = ValidateInstall(install); !st) return st;
  return ValidateAgentEnv(agent_env);
}

// Returns input unchecked, so the result is sure to be one of kInputs only after Validate has
// passed.
std::string SignInSpec::InputKind() const {
  if (!input.empty()) return input;
  return std::string(code_after_link ? kSignInInputCode : kSignInInputNone);
}

std::string SignInSpec::Program() const {
  if (!login || login->empty()) return "";
  return login->front();
}

// Uses find because operator[] would insert a missing system and cannot be called on a const map.
// The caller gets a copy.
std::vector<Argv> SignInSpec::InstallFor(std::string_view system) const {
  auto it = install.find(std::string(system));
  if (it == install.end()) return {};
  return it->second;
}

// The test pins the count at 34, the first pattern as "sudo *" and the last as "env", so a change
// to the list may need a change there.
std::vector<std::string> DefaultStoplist() {
  return {
      "sudo *",
      "su *",
      "doas *",
      "rm -rf /*",
      "rm -rf ~*",
      "rm -rf $HOME*",
      "rm -rf ..*",
      "* | sh",
      "* | sh -*",
      "* | bash",
      "* | bash -*",
      "* | zsh",
      "* | zsh -*",
      "git push --force*",
      "git push -f*",
      "git push * --force*",
      "git push * -f *",
      "git push * -f",
      "git reset --hard origin*",
      "git clean -fdx /*",
      "mkfs*",
      "dd if=*",
      "shutdown*",
      "reboot*",
      "halt*",
      "chmod -r 777 /*",
      "chown -r * /*",
      ":(){*",
      "*/dev/sd*",
      "*ssh-keygen*",
      "*~/.ssh*",
      "*.aws/credentials*",
      "*printenv*",
      "env",
  };
}

// The switches of PluginPolicy start as false, so a new one stays off by default unless it is set
// here.
PluginPolicy DefaultPluginPolicy() {
  PluginPolicy p;
  p.deny_commands = DefaultStoplist();
  p.allow_commands = true;
  p.allow_prompts = true;
  p.allow_browser = true;
  p.allow_fork_push = true;
  p.allow_sign_ins = true;
  return p;
}

}  // namespace vorn::protocol
