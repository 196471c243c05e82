#include "internal/workers/cursor/adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/workers/notes.h"
#include "internal/workers/suggestion.h"

namespace vorn::cursor {
namespace {

using Args = std::vector<std::string>;

// An adapter whose model list is the given one, without running a program.
Adapter WithListing(ModelListing listing, Options opts = {}) {
  opts.models_cache = std::make_shared<ModelCache>(base::SystemClock(),
                                                   [listing](const std::string&) { return listing; });
  return Adapter(std::move(opts));
}

Args Base(std::string path) { return {"-p", "--output-format", "stream-json", "--trust", "--workspace", path}; }

Args Concat(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(CursorArgs, ModesSessionsAndModels) {
  const ModelListing listing{{"auto", "gpt-5", "grok-3", "grok-4", "grok-4-high"}, "auto"};
  struct Case {
    std::string name;
    workers::Turn turn;
    cliworker::Session session;
    Args want;
  };
  const std::vector<Case> cases = {
      {"plan", {.repo_path = "/w", .permission_mode = "plan"}, {},
       Concat(Base("/w"), {"--mode", "plan", "--model", "grok-4"})},
      {"edits", {.repo_path = "/w", .model = "m", .permission_mode = "edits"}, {},
       Concat(Base("/w"), {"--sandbox", "disabled", "--model", "m"})},
      {"auto", {.repo_path = "/w", .model = "m", .permission_mode = "auto"}, {},
       Concat(Base("/w"), {"--sandbox", "enabled", "--model", "m"})},
      {"unknown mode", {.repo_path = "/w", .model = "m", .permission_mode = "whatever"}, {},
       Concat(Base("/w"), {"--sandbox", "enabled", "--model", "m"})},
      {"bypass resumed", {.repo_path = "/w", .model = "m", .permission_mode = "bypass"}, {"s-1", true},
       Concat(Base("/w"), {"--force", "--sandbox", "disabled", "--resume", "s-1", "--model", "m"})},
      {"new session named", {.repo_path = "/w", .model = "m"}, {"s-2", false},
       Concat(Base("/w"), {"--sandbox", "enabled", "--model", "m"})},
      {"effort on the preferred family", {.repo_path = "/w", .effort = "high"}, {},
       Concat(Base("/w"), {"--sandbox", "enabled", "--model", "grok-4-high"})},
  };
  for (const auto& c : cases) {
    Adapter a = WithListing(listing);
    EXPECT_EQ(a.Args(c.turn, c.session), c.want) << c.name;
  }
}

TEST(CursorArgs, PlanModeWithoutAnyModelHasNoModelArgument) {
  Adapter a = WithListing({{"auto", "gpt-5"}, "auto"});
  EXPECT_EQ(a.Args({.repo_path = "/w/job", .permission_mode = "plan"}, {}),
            Concat(Base("/w/job"), {"--mode", "plan"}));
}

TEST(CursorEffortModel, SwapsTheEffortWord) {
  struct Case {
    std::string model, effort;
    std::vector<std::string> listed;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"m-high", "low", {"m-high", "m-low"}, "m-low"},
      {"m-high", "medium", {"m-high", "m-low"}, "m-high"},
      {"m-high", "medium", {"m-high", "m"}, "m"},
      {"m-high", "medium", {"m-high", "m-medium", "m"}, "m-medium"},
      {"m-extra-high", "xhigh", {"m-extra-high", "m-high"}, "m-extra-high"},
      {"m-extra-high", "xhigh", {"m-xhigh", "m-extra-high"}, "m-xhigh"},
      {"m-low", "xhigh", {"m-low", "m-high"}, "m-high"},
      {"m-low", "max", {"m-low", "m-extra-high", "m-high"}, "m-extra-high"},
      {"m-fast", "high", {"m-fast", "m-high-fast", "m-high"}, "m-high-fast"},
      {"m-low-fast", "high", {"m-low-fast", "m-high-fast"}, "m-high-fast"},
      {"m-2-thinking", "high", {"m-2-thinking-high"}, "m-2-thinking-high"},
      {"high", "low", {"low"}, "high"},  // the first part is never the effort word
      {"m", "minimal", {"m-minimal"}, "m"},
      {"m", "high", {}, "m"},
      {"", "high", {"high"}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EffortModel(c.model, c.effort, c.listed), c.want) << c.model << " " << c.effort;
  }
}

TEST(CursorChooseModel, ByTurnOwnerFamilyAndMarkedModel) {
  struct Case {
    std::string name;
    Options opts;
    ModelListing listing;
    std::string model, effort, want;
  };
  const std::vector<Case> cases = {
      {"turn model wins", {.model = "owner"}, {{"x"}, ""}, "turn", "", "turn"},
      {"owner model", {.model = "owner"}, {{"x"}, ""}, "", "none", "owner"},
      {"newest grok", {}, {{"grok-3", "grok-4-fast", "grok-4", "gpt-5"}, "gpt-5"}, "", "", "grok-4"},
      {"no model at all", {}, {{"gpt-5"}, "gpt-5"}, "", "", ""},
      {"effort on the marked model", {}, {{"gpt-5", "gpt-5-high"}, "gpt-5"}, "", "high", "gpt-5-high"},
      {"marked model unchanged", {}, {{"gpt-5", "gpt-5-low"}, "gpt-5"}, "", "high", ""},
      {"no listing", {}, {}, "", "high", ""},
      {"set model with effort, no listing", {}, {}, "m-high", "low", "m-high"},
  };
  for (const auto& c : cases) {
    Adapter a = WithListing(c.listing, c.opts);
    EXPECT_EQ(a.ChooseModel({.model = c.model, .effort = c.effort}), c.want) << c.name;
  }
}

TEST(CursorChooseModel, NeedsNoListingForASetModelWithoutEffort) {
  int fetches = 0;
  Options opts{.model = "owner"};
  opts.models_cache = std::make_shared<ModelCache>(base::SystemClock(), [&](const std::string&) {
    ++fetches;
    return ModelListing{};
  });
  Adapter a(opts);
  EXPECT_EQ(a.ChooseModel({.effort = "minimal"}), "owner");
  EXPECT_EQ(fetches, 0);
  EXPECT_EQ(a.ChooseModel({.effort = "low"}), "owner");
  EXPECT_EQ(fetches, 1);
}

TEST(CursorStdinPrompt, AsksForASuggestionUnlessSwitchedOff) {
  const workers::Turn turn{.repo_path = "/w", .prompt = "fix it"};
  EXPECT_EQ(Adapter({}).StdinPrompt(turn), workers::AskForSuggestion(workers::FirstTurnPrompt(turn)));
  EXPECT_EQ(Adapter({.no_suggestions = true}).StdinPrompt(turn), workers::FirstTurnPrompt(turn));
}

TEST(CursorAdapter, NamesAndResumeArguments) {
  Adapter plain({});
  EXPECT_EQ(plain.Name(), "cursor");
  EXPECT_EQ(plain.Binary(), "cursor-agent");
  EXPECT_EQ(plain.NewSessionID(), "");
  EXPECT_EQ(Adapter({.binary = "/opt/ca"}).Binary(), "/opt/ca");
  EXPECT_EQ(plain.InteractiveArgs(""), Args{});
  EXPECT_EQ(plain.InteractiveArgs("s-1"), (Args{"--resume", "s-1"}));
}

TEST(CursorParseStatus, LoggedInOnlyWhenItSaysSoAndSucceeded) {
  EXPECT_EQ(ParseStatus("✓ Logged in as a@b.example", true), (cliworker::Login{true, "Cursor"}));
  EXPECT_EQ(ParseStatus("Logged in as a@b.example", false), cliworker::Login{});
  EXPECT_EQ(ParseStatus("Not logged in", true), cliworker::Login{});
  EXPECT_EQ(ParseStatus("", true), cliworker::Login{});
}

}  // namespace
}  // namespace vorn::cursor
