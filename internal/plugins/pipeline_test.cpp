/*
 * Pins down the exact messages of pipeline validation and the order in which problems are
 * reported, then the path, builder and filter functions. Small helpers start from a default spec,
 * change one part and reduce the result to its message, with an empty string for a pass. Most
 * rules sit in tables whose rows differ by one setting, so a failing row points at one rule.
 * Expected texts spell out limits and lists of names, so changing a limit, a name or the order of
 * two tests in the validator shows up here.
 */
#include "internal/plugins/pipeline.h"

#include <functional>

#include <gtest/gtest.h>

namespace vorn::plugins {
namespace {

using protocol::PipelineCleanup;
using protocol::PipelineConventions;
using protocol::PipelineSpec;
using protocol::PipelineStep;

// Fills only id, phase and run; the other fields keep their defaults. Nothing is checked, so tests
// can pass bad values on purpose.
PipelineStep RunStep(std::string id, std::string phase, std::string run) {
  PipelineStep s;
  s.id = std::move(id);
  s.phase = std::move(phase);
  s.run = std::move(run);
  return s;
}

// Leaves run empty, so the step counts as having exactly one kind of action.
PipelineStep PromptStep(std::string id, std::string phase, std::string prompt) {
  PipelineStep s;
  s.id = std::move(id);
  s.phase = std::move(phase);
  s.prompt = std::move(prompt);
  return s;
}

// An empty string stands for a pass, which lets tables hold passing and failing rows in one want
// column.
std::string ErrorOf(const PipelineSpec& spec) {
  auto st = ValidatePipeline(spec);
  return st ? "" : st.error().Message();
}

// Conventions and cleanup stay at their defaults, which pass, so a message from here comes from
// the step count or the steps.
std::string ErrorOfSteps(std::vector<PipelineStep> steps) {
  PipelineSpec spec;
  spec.steps = std::move(steps);
  return ErrorOf(spec);
}

// The spec has no steps and no cleanup, so what change does to the conventions is the only
// possible cause of an error.
std::string ErrorOfConventions(std::function<void(PipelineConventions&)> change) {
  PipelineSpec spec;
  change(spec.conventions);
  return ErrorOf(spec);
}

// Cleanup is absent by default and would not be checked at all; emplace creates the block and
// hands it to change.
std::string ErrorOfCleanup(std::function<void(PipelineCleanup&)> change) {
  PipelineSpec spec;
  change(spec.cleanup.emplace());
  return ErrorOf(spec);
}

TEST(ValidatePipeline, EmptyAndTypicalPipelinesPass) {
  EXPECT_EQ(ErrorOf(PipelineSpec{}), "");
  PipelineSpec spec;
  // With the tokens removed this is feature/-, which holds only permitted branch characters.
  spec.conventions.branch = "feature/{ticket}-{slug}";
  spec.conventions.title = "[{ticket}] {title}";
  spec.conventions.ticket = R"([A-Z]+-\d+)";
  spec.conventions.author_name = "Jane Doe";
  spec.conventions.author_email = "jane@example.com";
  // Wildcards are ordinary characters to RelativePath, so both entries count as paths inside the
  // project.
  spec.conventions.never_commit = {"*.env", ".claude/*.json"};
  PipelineStep review;
  review.id = "self-review";
  review.phase = "before_review";
  review.builtin = "self_review";
  // One step of each kind, in four different phases. {failed_checks} is allowed because its step
  // runs in on_ci_failure, and {Base} passes because the capital letter makes it plain text.
  spec.steps = std::vector<PipelineStep>{RunStep("fmt", "after_turn", "npm run fmt -- {changed_files}"),
                RunStep("ci", "on_ci_failure", "echo {failed_checks}"), review,
                PromptStep("notes", "after_merge", "Summarise {pr_url} for {Base}")};
  spec.cleanup.emplace().docker = {"build_cache", "images"};
  EXPECT_EQ(ErrorOf(spec), "");
}

TEST(ValidatePipeline, StepCountIsTestedAfterConventionsAndBeforeSteps) {
  PipelineSpec spec;
  // 41 is one over kMaxSteps. The default steps have empty ids, so testing steps before the count
  // would give an error for step #1 instead.
  spec.steps = std::vector<PipelineStep>(41);  // every step also invalid
  EXPECT_EQ(ErrorOf(spec), "a pipeline has at most 40 steps");
  // Now the conventions are wrong as well, and their message must win over the step count. The
  // leading hyphen is what the remote pattern refuses.
  spec.conventions.push_remote = "-bad";
  EXPECT_EQ(ErrorOf(spec), "push_remote must be a git remote name, like mine");
}

TEST(ValidatePipeline, StepLabelsAndDuplicates) {
  // The first two steps are valid, so the loop reaches the third. It has no id, and the label
  // falls back to its position counted from 1.
  std::vector<PipelineStep> steps = {RunStep("a", "preflight", "x"), RunStep("b", "preflight", "x"),
                                     RunStep("", "preflight", "x")};
  EXPECT_EQ(ErrorOfSteps(steps),
            "step #3: id must be lowercase words joined by hyphens (up to 64 characters)");

  // The second lint fails its own tests before the duplicate is noticed.
  steps = {RunStep("lint", "preflight", "x"), RunStep("lint", "after_turn", "x {nope}")};
  // The list of names must appear in the order of kPlaceholders.
  EXPECT_EQ(ErrorOfSteps(steps),
            "step lint: unknown placeholder {nope}; Vorn fills in {base}, {branch}, {ticket}, "
            "{title}, {slug}, {changed_files}, {pr_url}, {failed_checks}");
  // With the bad placeholder gone, only the repeated id is left to report. The two steps are in
  // different phases, so this also shows that ids are unique across the whole pipeline and not
  // just within a phase.
  steps[1].run = "y";
  EXPECT_EQ(ErrorOfSteps(steps), "step lint: two steps have this id");
}

TEST(ValidatePipeline, StepErrorKeepsItsCause) {
  // Calls ValidatePipeline directly instead of ErrorOf, because the test needs the error object
  // and not just its message.
  auto st = ValidatePipeline([] {
    PipelineSpec spec;
    spec.steps = std::vector<PipelineStep>{RunStep("x", "nowhere", "y")};
    return spec;
  }());
  ASSERT_FALSE(st);
  // ASSERT stops the test here, so the next check does not follow a null cause.
  ASSERT_NE(st.error().Cause(), nullptr);
  // The cause is the step's own error without the "step x: " prefix that ValidatePipeline puts in
  // front.
  EXPECT_EQ(st.error().Cause()->Message(),
            "phase must be one of preflight, after_turn, before_review, after_open, on_ci_failure, "
            "after_merge");
}

TEST(ValidatePipeline, StepRules) {
  // Takes the step by value and returns the changed copy, so rows built from the shared builtin
  // step do not affect each other.
  auto with = [](PipelineStep s, std::function<void(PipelineStep&)> change) {
    change(s);
    return s;
  };
  // A valid builtin step. Each row that uses it breaks one field: an unknown name, or a phase
  // other than before_review.
  PipelineStep builtin;
  builtin.id = "b";
  builtin.phase = "before_review";
  builtin.builtin = "checks";
  struct Case {
    PipelineStep step;
    // An empty want means the step must pass; the loop then expects no prefix either.
    std::string want;  // after "step <id>: "
  };
  // Oversized values are one past their limit: 65 for the id, 301 for the message, 2001 for run
  // and 8193 for the prompt. The row with both a prompt and fail = "maybe" has two faults and
  // shows that the kind is tested before fail. Among the passing rows, ./tools/../web cleans to
  // web, and {Base}, {} and {a-b} are not tokens.
  const Case cases[] = {
      {RunStep(std::string(65, 'a'), "preflight", "x"),
       "id must be lowercase words joined by hyphens (up to 64 characters)"},
      {with(RunStep("s", "preflight", "x"), [](auto& s) { s.prompt = "p"; s.fail = "maybe"; }),
       "set exactly one of run, prompt and builtin"},
      {with(RunStep("s", "preflight", ""), [](auto&) {}), "set exactly one of run, prompt and builtin"},
      {with(RunStep("s", "preflight", "x"), [](auto& s) { s.fail = "maybe"; }), "fail must be block or warn"},
      {with(RunStep("s", "preflight", "x"), [](auto& s) { s.message = std::string(301, 'm'); }),
       "message is longer than 300 bytes"},
      {with(builtin, [](auto& s) { s.builtin = "deploy"; }),
       "builtin must be one of self_review, update_base, checks"},
      {with(builtin, [](auto& s) { s.phase = "after_open"; }), "builtin steps run before_review only"},
      {PromptStep("s", "after_turn", "p"),
       "prompt steps cannot run in after_turn: it would start a turn after every turn"},
      {RunStep("s", "after_merge", "echo {failed_checks}"),
       "{failed_checks} is filled in on_ci_failure steps only"},
      {RunStep("s", "preflight", std::string(2001, 'r')), "run is longer than 2000 bytes"},
      {PromptStep("s", "after_open", std::string(8193, 'p')), "prompt is longer than 8192 bytes"},
      {with(PromptStep("s", "after_open", "p"), [](auto& s) { s.fixes = true; }), "only run steps can fix files"},
      {with(RunStep("s", "preflight", "x"), [](auto& s) { s.browser = true; }),
       "only prompt steps can use the browser"},
      {with(PromptStep("s", "after_open", "p"), [](auto& s) { s.dir = "web"; }), "only run steps have a dir"},
      {with(RunStep("s", "preflight", "x"), [](auto& s) { s.dir = "../other"; }),
       "dir must be a path inside the project, like web/ui"},
      {RunStep("s", "preflight", "x {branch} {foo}"),
       "unknown placeholder {foo}; Vorn fills in {base}, {branch}, {ticket}, {title}, {slug}, "
       "{changed_files}, {pr_url}, {failed_checks}"},
      // Passing variants of the cases above.
      {RunStep("s", "on_ci_failure", "echo {failed_checks}"), ""},
      {with(RunStep("s", "preflight", "x"), [](auto& s) { s.dir = "./tools/../web"; }), ""},
      {RunStep("s", "preflight", "echo {Base} {} {a-b}"), ""},
      {with(PromptStep("s", "after_open", "p"), [](auto& s) { s.browser = true; s.fail = "warn"; }), ""},
  };
  for (const Case& c : cases) {
    // Each row is validated as the only step, so a step without an id would be labelled #1. The id
    // is printed in full, even the one with 65 letters.
    std::string want = c.want.empty() ? "" : "step " + (c.step.id.empty() ? "#1" : c.step.id) + ": " + c.want;
    // The step's text is added to a failure message to show which row it was, since these rows
    // have no label.
    EXPECT_EQ(ErrorOfSteps({c.step}), want) << c.step.run << c.step.prompt;
  }
}

TEST(ValidatePipeline, Conventions) {
  using C = PipelineConventions&;
  // The label is printed when a row fails; change receives default conventions, which pass on
  // their own.
  struct Case {
    const char* label;
    std::function<void(C)> change;
    std::string want;
  };
  // The long title is 121 bytes: 7 for {title} plus 114, one over the limit. x/{title} gets past
  // the character test, since only x/ is left without the token, and then fails on the
  // placeholder. The title_max rows cover 0 as not set, the lower bound itself, and values just
  // outside either end. In the last row both the expression and the merge method are bad, and the
  // merge method must be reported.
  const Case cases[] = {
      {"remote", [](C c) { c.push_remote = "mine"; }, ""},
      {"remote too long", [](C c) { c.push_remote = std::string(65, 'r'); },
       "push_remote must be a git remote name, like mine"},
      {"pr repo", [](C c) { c.pr_repo = "acme"; }, "pr_repo must be owner/name, like acme/widgets"},
      {"long title", [](C c) { c.title = "{title}" + std::string(114, 't'); },
       "branch and title templates are at most 120 bytes"},
      {"branch chars", [](C c) { c.branch = "{slug}!{ticket}"; },
       "branch may hold letters, digits, / _ . - and {ticket} {slug}"},
      {"branch placeholder", [](C c) { c.branch = "x/{title}"; }, "branch may use {ticket} and {slug} only"},
      {"title without title", [](C c) { c.title = "{ticket}"; }, "title must contain {title}"},
      {"title placeholder", [](C c) { c.title = "{slug} {title}"; }, "title may use {ticket} and {title} only"},
      {"title_max 0", [](C c) { c.title_max = 0; }, ""},
      {"title_max 20", [](C c) { c.title_max = 20; }, ""},
      {"title_max 19", [](C c) { c.title_max = 19; }, "title_max is between 20 and 200"},
      {"title_max 201", [](C c) { c.title_max = 201; }, "title_max is between 20 and 200"},
      {"title_max -5", [](C c) { c.title_max = -5; }, "title_max is between 20 and 200"},
      {"max_behind", [](C c) { c.max_behind = -1; }, "max_behind cannot be negative"},
      {"ticket length", [](C c) { c.ticket = std::string(201, 'x'); }, "ticket is at most 200 bytes"},
      {"never_commit count", [](C c) { c.never_commit.assign(51, "a"); },
       "never_commit holds at most 50 paths"},
      {"never_commit absolute", [](C c) { c.never_commit = {"/etc/hosts"}; },
       "never_commit paths are inside the project, like .claude/launch.json"},
      {"never_commit home", [](C c) { c.never_commit = {"~/x"}; },
       "never_commit paths are inside the project, like .claude/launch.json"},
      {"author alone", [](C c) { c.author_name = "Jane"; }, "set author_name and author_email together"},
      {"author newline", [](C c) { c.author_name = "Jane\nDoe"; c.author_email = "j@x"; },
       "author_name and author_email are one line of at most 100 bytes each"},
      {"author email", [](C c) { c.author_name = "Jane"; c.author_email = "jane at x"; },
       "author_email must be an email address"},
      {"description", [](C c) { c.description = std::string(2001, 'd'); },
       "description rules are at most 2000 bytes"},
      {"overrides", [](C c) { c.overrides = std::string(601, 'o'); }, "overrides are at most 600 bytes"},
      {"publish_on", [](C c) { c.publish_on = "never"; }, "publish_on must be one of turn, request, done"},
      {"merge_method", [](C c) { c.merge_method = "ff"; }, "merge_method must be one of squash, merge, rebase"},
      {"base_ahead", [](C c) { c.base_ahead = "push"; },
       "base_ahead must be ask or include; pushing the base branch is always the user's own choice"},
      // The git profile is tested before the expression and the placeholders.
      {"profile before ticket", [](C c) { c.ticket = "("; c.merge_method = "ff"; },
       "merge_method must be one of squash, merge, rebase"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorOfConventions(c.change), c.want) << c.label;

  // Kept out of the table because the end of the message is RE2's own wording; only the fixed
  // start is compared.
  std::string bad_ticket = ErrorOfConventions([](C c) { c.ticket = "(["; });
  EXPECT_TRUE(bad_ticket.starts_with("ticket is not a regular expression: ")) << bad_ticket;
}

TEST(ValidatePipeline, Cleanup) {
  using C = PipelineCleanup&;
  struct Case {
    const char* label;
    std::function<void(C)> change;
    // The prefix comes from ValidatePipeline, which wraps each cleanup error; the loop adds it for
    // failing rows.
    std::string want;  // after "cleanup: "
  };
  // Numbers and counts sit just outside their range, such as 8761 hours or 31 names. Equal space
  // percentages fail because critical must be strictly smaller, but critical alone passes since a
  // low value of 0 skips the comparison. In the docker and blank command rows a valid entry comes
  // first, so the check must go through the whole list.
  const Case cases[] = {
      {"cutoff", [](C c) { c.cutoff_hours = 8761; }, "cutoff_hours must be between 0 and 8760"},
      {"grace", [](C c) { c.merged_grace_minutes = -1; }, "merged_grace_minutes must be between 0 and 10080"},
      {"low", [](C c) { c.low_space_percent = 91; }, "low_space_percent must be between 0 and 90"},
      {"critical", [](C c) { c.critical_space_percent = 51; }, "critical_space_percent must be between 0 and 50"},
      {"critical equals low", [](C c) { c.low_space_percent = 20; c.critical_space_percent = 20; },
       "critical_space_percent must be smaller than low_space_percent"},
      {"critical without low", [](C c) { c.critical_space_percent = 10; }, ""},
      {"residue count", [](C c) { c.residue_patterns.assign(31, "x"); }, "residue_patterns holds at most 30 names"},
      {"command count", [](C c) { c.commands.assign(11, "x"); }, "commands holds at most 10 entries"},
      {"docker unknown", [](C c) { c.docker = {"images", "networks"}; },
       "docker target must be one of build_cache, images, volumes"},
      {"docker twice", [](C c) { c.docker = {"images", "volumes", "images"}; }, "docker target images is listed twice"},
      {"residue ok", [](C c) { c.residue_patterns = {"node_modules", ".pytest_cache"}; }, ""},
      {"residue path", [](C c) { c.residue_patterns = {"build/out"}; },
       "residue_patterns entries must be single directory or file names, like .turbo or .pytest_cache"},
      {"residue git", [](C c) { c.residue_patterns = {".git"}; },
       "residue_patterns entries must be single directory or file names, like .turbo or .pytest_cache"},
      {"blank command", [](C c) { c.commands = {"make clean", "   "}; }, "commands entries cannot be empty"},
      {"long command", [](C c) { c.commands = {std::string(2001, 'c')}; }, "command is longer than 2000 bytes"},
      {"placeholder command", [](C c) { c.commands = {"git branch -D {branch}"}; },
       "cleanup commands run outside pull request turns and do not take {placeholders}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOfCleanup(c.change), c.want.empty() ? "" : "cleanup: " + c.want) << c.label;
  }
}

TEST(RelativePath, InsideTheProjectOnly) {
  // a//b/./c passes because empty and "." elements are dropped. "a/..", "." and "./" clean to
  // nothing, which means the project directory itself, and that is refused too. a/../../b fails
  // because the second ".." has nothing left to remove.
  const std::pair<const char*, bool> cases[] = {
      {"web/ui", true},     {"./tools/../web", true}, {"a//b/./c", true}, {"*.env", true},
      {"", false},          {"/etc", false},          {"~/x", false},     {"a\\b", false},
      {".", false},         {"a/..", false},          {"..", false},      {"../other", false},
      {"a/../../b", false}, {"./", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(RelativePath(path), want) << path;
}

TEST(ReviewStepsPipeline, BuildsBeforeReviewBuiltins) {
  std::vector<std::string> names = {"update_base", "checks"};
  PipelineSpec spec = ReviewStepsPipeline(names);
  // Stops the test if the list is absent, since the lines below dereference it.
  ASSERT_TRUE(spec.steps);
  ASSERT_EQ(spec.steps->size(), 2u);
  // The id gets a hyphen while builtin keeps the underscore; each form is what the validator
  // expects for its field.
  EXPECT_EQ((*spec.steps)[0].id, "update-base");
  EXPECT_EQ((*spec.steps)[0].builtin, "update_base");
  EXPECT_EQ((*spec.steps)[1].id, "checks");
  for (const PipelineStep& s : *spec.steps) EXPECT_EQ(s.phase, "before_review");
  // The built pipeline must pass validation as it is. It would not if the id kept its underscore.
  EXPECT_EQ(ErrorOf(spec), "");
  // No names leave the steps absent, which is not the same as a list that is present but empty.
  EXPECT_FALSE(ReviewStepsPipeline({}).steps);
}

TEST(StepsFor, KeepsPipelineOrderWithinAPhase) {
  PipelineSpec spec;
  // b sits between the two after_turn steps, so the result must both skip it and keep a before c.
  spec.steps = std::vector<PipelineStep>{RunStep("a", "after_turn", "x"), RunStep("b", "preflight", "x"), RunStep("c", "after_turn", "x")};
  std::vector<std::string> ids;
  for (const PipelineStep& s : StepsFor(spec, "after_turn")) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c"}));
  // A default spec has no step list, so StepsFor must return before it reads one.
  EXPECT_TRUE(StepsFor(PipelineSpec{}, "after_turn").empty());
}

}  // namespace
}  // namespace vorn::plugins
