/*
 * Decides whether a pipeline or sign-in stays within the machine's plugin policy. Command texts go
 * to DeniedBy, which tests the stoplist's globs against the whole line and the pieces it splits
 * into; both sides pass through NormalizeCommand, so letter case and spacing do not matter.
 * Switches are tested beside the stoplist: a pipeline gathers its findings into one message, while
 * a sign-in stops at the first. PolicyDigest hashes the result of NormalizePolicy, so policies
 * that differ only in the case, spacing or repetition of patterns share a digest.
 */
#include "internal/plugins/policy.h"

#include <set>

#include <fmt/ranges.h>

#include "internal/base/quote.h"
#include "internal/base/record.h"
#include "internal/plugins/digest.h"
#include "internal/protocol/validate.h"

namespace vorn::plugins {
namespace {

using protocol::PluginPolicy;

bool CommandSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Whether the glob (only '*' is special: any run, possibly empty) matches all
// of text. Greedy with backtracking to the last star: O(len(glob)*len(text)).
bool GlobMatch(std::string_view glob, std::string_view text) {
  size_t g = 0, t = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    // The star test comes before the plain comparison, otherwise a * in the text would use up the
    // star as an ordinary character.
    if (g < glob.size() && glob[g] == '*') {
      star = g++;
      resume = t;
    } else if (g < glob.size() && glob[g] == text[t]) {
      ++g;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and the rest of the glob is tried
      // again. For "make *x" on "make xx" the star first takes nothing and x matches too early,
      // leaving text over; then it takes one x and both end together.
      g = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (g < glob.size() && glob[g] == '*') ++g;
  // Text used up is not enough: the glob must be used up too, apart from trailing stars, which may
  // match nothing.
  return g == glob.size();
}

// Length of the command separator starting command at i, or 0.
size_t SeparatorAt(std::string_view command, size_t i) {
  std::string_view rest = command.substr(i);
  if (rest.starts_with("&&") || rest.starts_with("||") || rest.starts_with("$(")) return 2;
  char c = rest.front();
  return (c == ';' || c == '\n' || c == '`' || c == ')') ? 1 : 0;
}

// The parts are views into command and must not outlive it. Separators in a row leave empty or
// blank parts, which DeniedBy skips after normalising.
std::vector<std::string_view> SplitParts(std::string_view command) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i < command.size();) {
    if (size_t n = SeparatorAt(command, i)) {
      parts.push_back(command.substr(start, i - start));
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  parts.push_back(command.substr(start));
  return parts;
}

// The lines a pattern is tested against: the whole command, then each part
// followed by its pipeline pieces, all normalised.
std::vector<std::string> CandidateLines(std::string_view command) {
  std::vector<std::string> lines = {NormalizeCommand(command)};
  // For "x && a | b" the lines are the whole command, "x" twice, "a | b", "a" and "b". A part
  // without a bar is listed twice, which changes no result.
  for (std::string_view part : SplitParts(command)) {
    lines.push_back(NormalizeCommand(part));
    size_t start = 0;
    for (size_t bar = part.find('|'); bar != std::string_view::npos; bar = part.find('|', start)) {
      lines.push_back(NormalizeCommand(part.substr(start, bar - start)));
      start = bar + 1;
    }
    lines.push_back(NormalizeCommand(part.substr(start)));
  }
  return lines;
}

// The span points into policy, which must outlive it. A missing list reads as an empty one.
std::span<const std::string> Stoplist(const PluginPolicy& policy) {
  if (!policy.deny_commands) return {};
  return *policy.deny_commands;
}

// Gives the command line by which a docker target is tested and reported. An unknown target gives
// empty text, which CheckCleanupPolicy leaves out.
std::string DockerTargetCommand(std::string_view target) {
  if (target == protocol::kDockerBuildCache) return "docker buildx prune --all --force";
  if (target == protocol::kDockerImages) return "docker image prune --all --force";
  if (target == protocol::kDockerVolumes) return "docker volume prune --all --force";
  return "";
}

void CheckCleanupPolicy(const PluginPolicy& policy, const protocol::PipelineCleanup& cleanup,
                        std::vector<std::string>& findings) {
  if ((!cleanup.docker.empty() || !cleanup.commands.empty()) && !policy.allow_commands) {
    findings.push_back("cleanup runs commands, and your plugin policy allows none");
    // One finding covers the whole cleanup when commands are switched off; the stoplist is not
    // consulted then.
    return;
  }
  std::vector<std::string> commands;
  for (const std::string& target : cleanup.docker) {
    if (std::string c = DockerTargetCommand(target); !c.empty()) commands.push_back(std::move(c));
  }
  commands.insert(commands.end(), cleanup.commands.begin(), cleanup.commands.end());
  for (const std::string& command : commands) {
    if (std::string pattern = DeniedBy(command, Stoplist(policy)); !pattern.empty()) {
      findings.push_back(fmt::format("cleanup runs `{}`, which your stoplist forbids ({})", command,
                                     base::GoQuote(pattern)));
    }
  }
}

void CheckStepPolicy(const PluginPolicy& policy, const protocol::PipelineStep& step,
                     std::vector<std::string>& findings) {
  if (!step.run.empty()) {
    if (!policy.allow_commands) {
      findings.push_back(fmt::format("step {} runs a command, and your plugin policy allows none",
                                     step.id));
    } else if (std::string pattern = DeniedBy(step.run, Stoplist(policy)); !pattern.empty()) {
      findings.push_back(fmt::format("step {} runs `{}`, which your stoplist forbids ({})", step.id,
                                     step.run, base::GoQuote(pattern)));
    }
  } else if ((!step.prompt.empty() || step.builtin == protocol::kReviewStepSelfReview) &&
             !policy.allow_prompts) {
    findings.push_back(fmt::format(
        "step {} starts an agent turn, and your plugin policy allows none", step.id));
  }
  // Tested apart from the branches above, so one step can add two findings, for instance for its
  // prompt and for the browser.
  if (step.browser && !policy.allow_browser) {
    findings.push_back(fmt::format(
        "step {} uses your browser, and your plugin policy does not allow it", step.id));
  }
}

// Joins the words without quoting, so a word that is just a bar reads as a pipe: curl, u, | and
// bash become "curl u | bash", which a pattern such as "* | bash" can match.
std::string JoinCommand(const protocol::Argv& argv) {
  std::string out;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) out += ' ';
    out += argv[i];
  }
  return out;
}

}  // namespace

std::string NormalizeCommand(std::string_view command) {
  std::string out;
  out.reserve(command.size());
  bool pending_blank = false;
  for (char c : command) {
    if (CommandSpace(c)) {
      pending_blank = true;
      continue;
    }
    // A blank is written only once another character follows and output exists, which trims both
    // ends and shrinks runs: "  SUDO   *" becomes "sudo *".
    if (pending_blank && !out.empty()) out += ' ';
    pending_blank = false;
    // Lower-cases ASCII letters only, so the result does not depend on the locale and UTF-8 bytes
    // pass unchanged.
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

PluginPolicy NormalizePolicy(const PluginPolicy& policy) {
  PluginPolicy out = policy;
  // Empties the copy's list; the loop below still reads the original patterns from policy.
  out.deny_commands.emplace();
  std::set<std::string> seen;
  for (const std::string& pattern : Stoplist(policy)) {
    std::string normal = NormalizeCommand(pattern);
    // The first occurrence keeps its place, so the order of the stoplist survives, and with it
    // which pattern DeniedBy reports.
    if (normal.empty() || !seen.insert(normal).second) continue;
    out.deny_commands->push_back(std::move(normal));
  }
  return out;
}

PluginPolicy PolicyOrDefault(const std::optional<PluginPolicy>& policy) {
  // The default stands in for a missing policy only; a given policy with an empty stoplist keeps
  // it empty.
  return policy ? NormalizePolicy(*policy) : DefaultPluginPolicy();
}

base::Status ValidatePolicy(const PluginPolicy& policy) {
  std::span<const std::string> stoplist = Stoplist(policy);
  if (stoplist.size() > kMaxStoplistPatterns) {
    return base::Failf("the stoplist holds at most {} patterns", kMaxStoplistPatterns);
  }
  for (const std::string& pattern : stoplist) {
    if (pattern.size() > kMaxStoplistPatternBytes) {
      return base::Failf("a stoplist pattern is at most {} bytes", kMaxStoplistPatternBytes);
    }
  }
  return base::Ok();
}

std::string PolicyDigest(const PluginPolicy& policy) {
  // A policy holds only texts, lists and switches, which always encode.
  return SHA256Digest(base::ToJSON(NormalizePolicy(policy)).value_or(std::string()));
}

std::string DeniedBy(std::string_view command, std::span<const std::string> patterns) {
  std::vector<std::string> lines = CandidateLines(command);
  for (const std::string& pattern : patterns) {
    std::string glob = NormalizeCommand(pattern);
    // Empty text is the answer for no match, so a blank pattern could not be reported as one and
    // is skipped.
    if (glob.empty()) continue;
    for (const std::string& line : lines) {
      // The outer loop runs over the patterns, so the earliest in the list wins, whichever part of
      // the command it matches. Skipping empty lines keeps a lone * from matching an empty
      // command.
      if (!line.empty() && GlobMatch(glob, line)) return pattern;
    }
  }
  return "";
}

base::Status CheckPolicy(const PluginPolicy& policy, const protocol::PipelineSpec& spec) {
  std::vector<std::string> findings;
  const std::string& remote = spec.conventions.push_remote;
  if (!remote.empty() && remote != "origin" && !policy.allow_fork_push) {
    findings.push_back(
        fmt::format("it pushes to {}, and your plugin policy allows origin only", remote));
  }
  if (spec.steps) {
    for (const protocol::PipelineStep& step : *spec.steps) CheckStepPolicy(policy, step, findings);
  }
  if (spec.cleanup) CheckCleanupPolicy(policy, *spec.cleanup, findings);
  if (findings.empty()) return base::Ok();
  // The findings go in as an argument, not as the format, because they quote commands that may
  // hold braces.
  return base::Failf("{}", fmt::join(findings, "; "));
}

base::Status CheckSignInPolicy(const PluginPolicy& policy, const protocol::SignInSpec& sign_in) {
  if (!policy.allow_sign_ins) return base::Failf("your plugin policy does not allow sign-in plugins");
  std::vector<protocol::Argv> commands;
  if (sign_in.login) commands.push_back(*sign_in.login);
  commands.push_back(sign_in.check);
  // Install commands for both systems are tested whatever machine this runs on, so the verdict is
  // the same on either. The order of gathering, with login and check first, decides which refusal
  // is reported.
  for (std::string_view system : {protocol::kSystemDarwin, protocol::kSystemLinux}) {
    for (protocol::Argv& argv : sign_in.InstallFor(system)) commands.push_back(std::move(argv));
  }
  for (const protocol::Argv& argv : commands) {
    if (argv.empty()) continue;
    std::string line = JoinCommand(argv);
    if (std::string pattern = DeniedBy(line, Stoplist(policy)); !pattern.empty()) {
      return base::Failf("it runs `{}`, which your stoplist forbids ({})", line,
                         base::GoQuote(pattern));
    }
  }
  return base::Ok();
}

base::Status CheckPluginPolicy(const PluginPolicy& policy, const protocol::PluginManifest& manifest) {
  const protocol::ComposerExtension& ext = manifest.extensions.vorn;
  if (ext.pipeline) return CheckPolicy(policy, *ext.pipeline);
  if (ext.sign_in) return CheckSignInPolicy(policy, *ext.sign_in);
  return base::Ok();
}

std::vector<protocol::PluginManifest> AllowedSignIns(
    std::span<const protocol::PluginManifest> manifests, const PluginPolicy& policy) {
  std::vector<protocol::PluginManifest> out;
  for (const protocol::PluginManifest& m : manifests) {
    const auto& sign_in = m.extensions.vorn.sign_in;
    // The status counts as true when it is Ok; the reason for a refusal is dropped here.
    if (sign_in && CheckSignInPolicy(policy, *sign_in)) out.push_back(m);
  }
  return out;
}

}  // namespace vorn::plugins
