/*
 * Checks the settings of a delivery pipeline and returns the first problem as an error status,
 * with small list operations on its steps. ValidatePipeline drives the checks from conventions to
 * step count, then step by step, then the cleanup block, and each stage returns at its first
 * failure. The order of the tests therefore decides which message the owner sees, and later tests
 * may rely on earlier ones having passed. One brace scanner decides what counts as a placeholder
 * token for templates, step texts and cleanup commands. Nothing mutable is shared: the compiled
 * patterns are built on first use and then only read.
 */
#include "internal/plugins/pipeline.h"

#include <algorithm>
#include <array>
#include <set>

#include <re2/re2.h>

#include "internal/plugins/text.h"
#include "internal/protocol/validate.h"

namespace vorn::plugins {
namespace {

using protocol::PipelineCleanup;
using protocol::PipelineConventions;
using protocol::PipelineSpec;
using protocol::PipelineStep;

// The order shows up in the unknown placeholder message, which joins this array as it stands. A
// name added here is accepted in step texts at once, but not in branch or title, which carry their
// own short lists.
constexpr std::array<std::string_view, 8> kPlaceholders = {
    "base", "branch", "ticket", "title", "slug", "changed_files", "pr_url", "failed_checks"};

constexpr int kMaxCutoffHours = 8760;
constexpr int kMaxMergedGraceMinutes = 10080;
constexpr size_t kMaxResiduePatterns = 30;
constexpr size_t kMaxCleanupCommands = 10;
// Step ids can hold only ASCII once they match their pattern, so 64 bytes is the same as the 64
// characters named in the message.
constexpr size_t kMaxIDBytes = 64;
constexpr size_t kMaxAuthorBytes = 100;
constexpr size_t kMaxDescriptionBytes = 2000;
constexpr size_t kMaxOverridesBytes = 600;

const RE2& PushRemotePattern() {
  // The first character must be a letter or digit, so a name like -bad, which a command line could
  // read as an option, does not match. The static is compiled once, and a const RE2 can be matched
  // from several threads.
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9._-]*$");
  return re;
}
const RE2& PRRepoPattern() {
  // Neither character class holds a slash, so exactly one is needed: acme/widgets matches, while
  // acme and a/b/c do not.
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9-]*/[A-Za-z0-9._-]+$");
  return re;
}
const RE2& BranchCharsPattern() {
  // The star accepts an empty string on purpose: the template {slug} has nothing left once its
  // token is taken out. Braces are not in the class, so a brace that is not part of a token fails
  // here.
  static const RE2 re("^[A-Za-z0-9/_.-]*$");
  return re;
}
const RE2& EmailPattern() {
  // Both sides exclude @, so there is exactly one. No dot is asked for, so j@x matches.
  static const RE2 re(R"(^[^\s@<>]+@[^\s@<>]+$)");
  return re;
}
const RE2& StepIDPattern() {
  // A hyphen must stand between two words: self-review matches, while a--b, a- and 1a do not.
  static const RE2 re("^[a-z][a-z0-9]*(-[a-z0-9]+)*$");
  return re;
}

// Capitals, digits and hyphens end a name, so {Base} and {a-b} are plain text and not unknown
// placeholders.
bool IsNameChar(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }

// Calls visit(begin, end, name) for each placeholder token in text.
template <class Visit>
void ForEachPlaceholder(std::string_view text, Visit visit) {
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '{') {
      size_t j = i + 1;
      while (j < text.size() && IsNameChar(text[j])) ++j;
      // j > i + 1 turns down the empty {} and the size test covers a brace left open at the end.
      // On a miss the scan moves one character only, so in {{slug} the second brace still starts a
      // token.
      if (j > i + 1 && j < text.size() && text[j] == '}') {
        visit(i, j + 1, text.substr(i + 1, j - i - 1));
        i = j + 1;
        continue;
      }
    }
    ++i;
  }
}

bool HasPlaceholder(std::string_view text) {
  bool found = false;
  ForEachPlaceholder(text, [&](size_t, size_t, std::string_view) { found = true; });
  return found;
}

// Copies the stretches between tokens and skips the tokens themselves: feature/{ticket}-{slug}
// becomes feature/-.
std::string WithoutPlaceholders(std::string_view text) {
  std::string out;
  size_t last = 0;
  ForEachPlaceholder(text, [&](size_t begin, size_t end, std::string_view) {
    out.append(text.substr(last, begin - last));
    last = end;
  });
  // The text after the last token, or the whole text when there was no token and last is still 0.
  out.append(text.substr(last));
  return out;
}

// True when every placeholder token of text is one of allowed.
bool OnlyPlaceholders(std::string_view text, std::initializer_list<std::string_view> allowed) {
  bool ok = true;
  ForEachPlaceholder(text, [&](size_t, size_t, std::string_view name) {
    // The visitor cannot stop the scan, so ok only ever goes from true to false; a later allowed
    // name does not hide an earlier bad one.
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) ok = false;
  });
  return ok;
}

// The length is tested first, so the expression never runs on text over the limit.
bool Matches(std::string_view s, const RE2& re, size_t max_bytes) {
  return s.size() <= max_bytes && RE2::FullMatch(s, re);
}

base::Status ValidateGitProfile(const PipelineConventions& c) {
  // The two differ only when exactly one is empty; both empty means no author is set, and passes.
  if (c.author_name.empty() != c.author_email.empty()) {
    return base::Failf("set author_name and author_email together");
  }
  // Git writes an identity on one line as name <email>, so line breaks and angle brackets cannot
  // be part of the name. The email needs no such search, because its pattern below excludes
  // whitespace and brackets.
  if (c.author_name.size() > kMaxAuthorBytes || c.author_email.size() > kMaxAuthorBytes ||
      c.author_name.find_first_of("\r\n<>") != std::string::npos) {
    return base::Failf("author_name and author_email are one line of at most {} bytes each",
                       kMaxAuthorBytes);
  }
  if (!c.author_email.empty() && !RE2::FullMatch(c.author_email, EmailPattern())) {
    return base::Failf("author_email must be an email address");
  }
  if (c.description.size() > kMaxDescriptionBytes) {
    return base::Failf("description rules are at most {} bytes", kMaxDescriptionBytes);
  }
  if (c.overrides.size() > kMaxOverridesBytes) {
    return base::Failf("overrides are at most {} bytes", kMaxOverridesBytes);
  }
  if (!c.publish_on.empty() && !protocol::ValidPublishTiming(c.publish_on)) {
    return base::Failf("publish_on must be one of {}", JoinValues(protocol::PublishTimings(), ", "));
  }
  if (!c.merge_method.empty() && !protocol::ValidMergeStyle(c.merge_method)) {
    return base::Failf("merge_method must be one of {}", JoinValues(protocol::MergeStyles(), ", "));
  }
  if (!c.base_ahead.empty() && !protocol::ValidBaseAheadPolicy(c.base_ahead)) {
    return base::Failf(
        "base_ahead must be ask or include; pushing the base branch is always the user's own choice");
  }
  return base::Ok();
}

base::Status ValidateConventions(const PipelineConventions& c) {
  if (!c.push_remote.empty() && !Matches(c.push_remote, PushRemotePattern(), 64)) {
    return base::Failf("push_remote must be a git remote name, like mine");
  }
  if (!c.pr_repo.empty() && !Matches(c.pr_repo, PRRepoPattern(), 140)) {
    return base::Failf("pr_repo must be owner/name, like acme/widgets");
  }
  // The limit counts the template as written, tokens included, not the text it later expands to.
  if (c.branch.size() > kMaxTemplateBytes || c.title.size() > kMaxTemplateBytes) {
    return base::Failf("branch and title templates are at most {} bytes", kMaxTemplateBytes);
  }
  // Tokens are removed before the character test: {slug}!{ticket} leaves ! and fails. A token such
  // as {title} is removed too and passes here; OnlyPlaceholders turns it down further below. The
  // doubled braces in the message print as single ones.
  if (!c.branch.empty() && !RE2::FullMatch(WithoutPlaceholders(c.branch), BranchCharsPattern())) {
    return base::Failf("branch may hold letters, digits, / _ . - and {{ticket}} {{slug}}");
  }
  if (!c.title.empty() && c.title.find("{title}") == std::string::npos) {
    return base::Failf("title must contain {{title}}");
  }
  // 0 means not set. Negative values fall under 20 and are refused with the rest.
  if (c.title_max != 0 && (c.title_max < 20 || c.title_max > 200)) {
    return base::Failf("title_max is between 20 and 200");
  }
  if (c.max_behind < 0) return base::Failf("max_behind cannot be negative");
  if (c.ticket.size() > 200) return base::Failf("ticket is at most 200 bytes");
  if (c.never_commit.size() > kMaxNeverCommit) {
    return base::Failf("never_commit holds at most {} paths", kMaxNeverCommit);
  }
  if (auto st = ValidateGitProfile(c); !st) return st;
  if (!c.ticket.empty()) {
    RE2::Options opts;
    // RE2 logs a bad expression by default; here the error goes back to the owner in the status
    // instead.
    opts.set_log_errors(false);
    RE2 re(c.ticket, opts);
    if (!re.ok()) return base::Failf("ticket is not a regular expression: {}", re.error());
  }
  if (!OnlyPlaceholders(c.branch, {"ticket", "slug"})) {
    return base::Failf("branch may use {{ticket}} and {{slug}} only");
  }
  if (!OnlyPlaceholders(c.title, {"ticket", "title"})) {
    return base::Failf("title may use {{ticket}} and {{title}} only");
  }
  // RelativePath gives wildcards no meaning, so entries like *.env pass.
  for (const std::string& path : c.never_commit) {
    if (!RelativePath(path)) {
      return base::Failf("never_commit paths are inside the project, like .claude/launch.json");
    }
  }
  return base::Ok();
}

base::Status ValidateStepKind(const PipelineStep& s) {
  bool is_run = !s.run.empty();
  bool is_prompt = !s.prompt.empty();
  bool is_builtin = !s.builtin.empty();
  // Each bool counts as 0 or 1, so the sum is 0 when none is set and 2 or 3 when there are too
  // many.
  if (is_run + is_prompt + is_builtin != 1) {
    return base::Failf("set exactly one of run, prompt and builtin");
  }
  if (!s.fail.empty() && !protocol::ValidPipelineFail(s.fail)) {
    return base::Failf("fail must be block or warn");
  }
  if (s.message.size() > kMaxMessageBytes) {
    return base::Failf("message is longer than {} bytes", kMaxMessageBytes);
  }
  if (is_builtin && std::find(protocol::kKnownReviewSteps.begin(), protocol::kKnownReviewSteps.end(),
                                s.builtin) == protocol::kKnownReviewSteps.end()) {
    return base::Failf("builtin must be one of {}", JoinValues(protocol::kKnownReviewSteps, ", "));
  }
  if (is_builtin && s.phase != protocol::kPhaseBeforeReview) {
    return base::Failf("builtin steps run before_review only");
  }
  if (is_prompt &&
      (s.phase == protocol::kPhasePreflight || s.phase == protocol::kPhaseAfterTurn)) {
    return base::Failf("prompt steps cannot run in {}: it would start a turn after every turn",
                       s.phase);
  }
  return base::Ok();
}

// Expects ValidateStepKind to have passed, so at most one of run and prompt holds text. A builtin
// step has neither, which means fixes, browser and dir are all refused for it.
base::Status ValidateStepTexts(const PipelineStep& s) {
  // failed_checks is in kPlaceholders, so the general lookup below would accept it in any phase;
  // this test ties it to on_ci_failure.
  if (s.phase != protocol::kPhaseOnCIFailure &&
      (s.run.find("{failed_checks}") != std::string::npos ||
       s.prompt.find("{failed_checks}") != std::string::npos)) {
    return base::Failf("{{failed_checks}} is filled in on_ci_failure steps only");
  }
  if (s.run.size() > kMaxRunBytes) return base::Failf("run is longer than {} bytes", kMaxRunBytes);
  if (s.prompt.size() > kMaxPromptBytes) {
    return base::Failf("prompt is longer than {} bytes", kMaxPromptBytes);
  }
  bool is_run = !s.run.empty();
  if (s.fixes && !is_run) return base::Failf("only run steps can fix files");
  if (s.browser && s.prompt.empty()) return base::Failf("only prompt steps can use the browser");
  if (!s.dir.empty() && !is_run) return base::Failf("only run steps have a dir");
  if (!s.dir.empty() && !RelativePath(s.dir)) {
    return base::Failf("dir must be a path inside the project, like web/ui");
  }
  // Keeps the first unknown name only, as a view into the step's own text, which outlives this
  // function. For "x {foo} {bar}" the message names foo.
  std::string_view unknown;
  for (std::string_view text : {std::string_view(s.run), std::string_view(s.prompt)}) {
    ForEachPlaceholder(text, [&](size_t, size_t, std::string_view name) {
      bool known = std::find(kPlaceholders.begin(), kPlaceholders.end(), name) != kPlaceholders.end();
      if (!known && unknown.empty()) unknown = name;
    });
  }
  if (!unknown.empty()) {
    // {{{}}} prints its value inside one pair of braces. The separator closes one brace and opens
    // the next, so the joined list reads {base}, {branch} and so on.
    return base::Failf("unknown placeholder {{{}}}; Vorn fills in {{{}}}", unknown,
                       JoinValues(kPlaceholders, "}, {"));
  }
  return base::Ok();
}

// The phase is checked before the kind and the texts because both compare it with fixed phase
// names. An empty id fails the pattern and is refused here.
base::Status ValidateStep(const PipelineStep& s) {
  if (!Matches(s.id, StepIDPattern(), kMaxIDBytes)) {
    return base::Failf("id must be lowercase words joined by hyphens (up to 64 characters)");
  }
  if (!protocol::ValidPipelinePhase(s.phase)) {
    return base::Failf("phase must be one of {}", JoinValues(protocol::PipelinePhases(), ", "));
  }
  if (auto st = ValidateStepKind(s); !st) return st;
  return ValidateStepTexts(s);
}

// Accepts one literal name: no path separators, wildcards, ~ or $. The last test compares whole
// names, so .git is refused but .github passes.
bool ValidResiduePattern(std::string_view p) {
  if (p.empty() || p.size() > 120) return false;
  if (p.find_first_of("/\\*?$~") != std::string_view::npos) return false;
  return p != "." && p != ".." && p != ".git";
}

base::Status ValidateCleanup(const PipelineCleanup& c) {
  if (c.cutoff_hours < 0 || c.cutoff_hours > kMaxCutoffHours) {
    return base::Failf("cutoff_hours must be between 0 and {}", kMaxCutoffHours);
  }
  if (c.merged_grace_minutes < 0 || c.merged_grace_minutes > kMaxMergedGraceMinutes) {
    return base::Failf("merged_grace_minutes must be between 0 and {}", kMaxMergedGraceMinutes);
  }
  if (c.low_space_percent < 0 || c.low_space_percent > 90) {
    return base::Failf("low_space_percent must be between 0 and 90");
  }
  if (c.critical_space_percent < 0 || c.critical_space_percent > 50) {
    return base::Failf("critical_space_percent must be between 0 and 50");
  }
  // A 0 on either side skips the comparison, so critical 10 with low 0 passes, while 20 and 20
  // fails because critical must be strictly smaller.
  if (c.low_space_percent > 0 && c.critical_space_percent > 0 &&
      c.critical_space_percent >= c.low_space_percent) {
    return base::Failf("critical_space_percent must be smaller than low_space_percent");
  }
  if (c.residue_patterns.size() > kMaxResiduePatterns) {
    return base::Failf("residue_patterns holds at most {} names", kMaxResiduePatterns);
  }
  if (c.commands.size() > kMaxCleanupCommands) {
    return base::Failf("commands holds at most {} entries", kMaxCleanupCommands);
  }
  std::set<std::string_view> seen;
  for (const std::string& target : c.docker) {
    if (!protocol::ValidDockerCleanupTarget(target)) {
      return base::Failf("docker target must be one of {}",
                         JoinValues(protocol::DockerCleanupTargets(), ", "));
    }
    // insert reports false for a value already in the set: images, volumes, images fails at the
    // third entry.
    if (!seen.insert(target).second) return base::Failf("docker target {} is listed twice", target);
  }
  for (const std::string& p : c.residue_patterns) {
    if (!ValidResiduePattern(p)) {
      return base::Failf(
          "residue_patterns entries must be single directory or file names, like .turbo or "
          ".pytest_cache");
    }
  }
  for (const std::string& command : c.commands) {
    if (Blank(command)) return base::Failf("commands entries cannot be empty");
    if (command.size() > kMaxRunBytes) {
      return base::Failf("command is longer than {} bytes", kMaxRunBytes);
    }
    // Only lowercase names in braces count as tokens, so a shell variable such as ${HOME} passes
    // and {branch} does not.
    if (HasPlaceholder(command)) {
      return base::Failf(
          "cleanup commands run outside pull request turns and do not take {{placeholders}}");
    }
  }
  return base::Ok();
}

}  // namespace

// The span points at a constant array with static lifetime, so callers may keep it.
std::span<const std::string_view> Placeholders() { return kPlaceholders; }

base::Status ValidatePipeline(const PipelineSpec& spec) {
  if (auto st = ValidateConventions(spec.conventions); !st) return st;
  // Stands in for an absent list so that absent and empty take the same path. It is a named local
  // because steps refers to it until the function returns.
  const std::vector<PipelineStep> none;
  const std::vector<PipelineStep>& steps = spec.steps ? *spec.steps : none;
  if (steps.size() > static_cast<size_t>(kMaxSteps)) {
    return base::Failf("a pipeline has at most {} steps", kMaxSteps);
  }
  std::set<std::string_view> ids;
  for (size_t i = 0; i < steps.size(); ++i) {
    const PipelineStep& step = steps[i];
    // Steps without an id are named by position, counted from 1: index 2 becomes #3.
    std::string label = step.id.empty() ? "#" + std::to_string(i + 1) : step.id;
    if (auto st = ValidateStep(step); !st) {
      return base::Fail(base::Wrap(st.error(), "step {}", label));
    }
    // Runs after ValidateStep, so a second step with a used id first reports its own faults. The
    // set holds views into spec, which stays unchanged during the call.
    if (!ids.insert(step.id).second) return base::Failf("step {}: two steps have this id", label);
  }
  if (spec.cleanup) {
    if (auto st = ValidateCleanup(*spec.cleanup); !st) {
      return base::Fail(base::Wrap(st.error(), "cleanup"));
    }
  }
  return base::Ok();
}

// Works on the text alone and never looks at the disk.
bool RelativePath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.front() == '~') return false;
  if (path.find('\\') != std::string_view::npos) return false;
  // Lexical cleaning: drop empty and "." elements, let ".." eat the element
  // before it; ".." elements that cannot be eaten stay at the front.
  std::vector<std::string_view> elems;
  size_t start = 0;
  // <= lets the element after a trailing slash be read as empty and dropped. The last element sets
  // start to size + 1, which ends the loop.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view elem = path.substr(start, slash - start);
    start = slash + 1;
    if (elem.empty() || elem == ".") continue;
    // A ".." kept at the front must not be eaten by the next one, or ../../a would shrink to a and
    // pass. For a/../../b the first ".." removes a, the second stays, and the result is refused.
    if (elem == ".." && !elems.empty() && elems.back() != "..") {
      elems.pop_back();
      continue;
    }
    elems.push_back(elem);
  }
  // Cleaned to "." (nothing left) or starting with "..": outside the project.
  return !elems.empty() && elems.front() != "..";
}

PipelineSpec ReviewStepsPipeline(std::span<const std::string> names) {
  PipelineSpec spec;
  if (names.empty()) return spec;
  spec.steps.emplace();
  for (const std::string& name : names) {
    PipelineStep step;
    step.id = name;
    // Step ids may not hold underscores, but builtin is looked up by its exact name, so only the
    // id is rewritten. Names are not checked here; an unknown one fails later in ValidatePipeline.
    std::replace(step.id.begin(), step.id.end(), '_', '-');
    step.phase = protocol::kPhaseBeforeReview;
    step.builtin = name;
    spec.steps->push_back(std::move(step));
  }
  return spec;
}

// Returns copies, so the result does not depend on spec staying alive. An absent list or a phase
// without steps gives an empty vector.
std::vector<PipelineStep> StepsFor(const PipelineSpec& spec, std::string_view phase) {
  std::vector<PipelineStep> out;
  if (!spec.steps) return out;
  for (const PipelineStep& step : *spec.steps) {
    if (step.phase == phase) out.push_back(step);
  }
  return out;
}

}  // namespace vorn::plugins
