/*
 * Checks the model listing at three levels: the parser on literal text, ListModels against a fake
 * program run as a real process, and ModelCache over both. The cache tests count the fake's
 * recorded runs, which shows whether an answer came from memory or from a new fetch. A fake clock
 * drives expiry without waiting; the test with threads uses the default clock.
 */
#include "internal/workers/cursor/models.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/fake_clock.h"
#include "internal/workers/cursor/test_fakes.h"

namespace vorn::cursor {
namespace {

using testing::FakeCursor;

TEST(CursorParseModelList, IdsAndTheMarkedModel) {
  struct Case {
    std::string name, output;
    ModelListing want;
  };
  const std::vector<Case> cases = {
      {"current beats a later default",
       "Available models\n\nauto - Auto\ngpt-5 - GPT-5 (current)\nsonnet-4.5 - Sonnet 4.5 (default)\n",
       {{"auto", "gpt-5", "sonnet-4.5"}, "gpt-5"}},
      {"last default", "a - A (default)\nb - B (default)  \nc - C\n", {{"a", "b", "c"}, "b"}},
      {"both words count as current", "a - A (current)\nb - B (default, current)\nc - C (default)",
       {{"a", "b", "c"}, "b"}},
      {"other words mark nothing", "a - A (preview)\nb - B (current) extra\n", {{"a", "b"}, ""}},
      {"upper case ids and odd lines ignored", "  Gpt-5 - x\n  grok_4.1-fast - Grok\n-x - y\nnodash here\n",
       {{"grok_4.1-fast"}, ""}},
      {"duplicates kept", "a - A\na - A again\n", {{"a", "a"}, ""}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseModelList(c.output), c.want) << c.name;
  }
}

TEST(CursorListModels, ReadsStandardOutputOnlyAndFailsEmpty) {
  FakeCursor fake;
  fake.Answer("models.out", "a - A (current)\nb - B\n");
  // This line has the form of a model line marked current, so it would show up in the listing if
  // standard error were parsed too.
  fake.Answer("models.err", "noise - from standard error (current)\n");
  EXPECT_EQ(ListModels(base::Background(), fake.Program()), (ModelListing{{"a", "b"}, "a"}));
  EXPECT_EQ(fake.ArgsOf(1), std::vector<std::string>{"models"});

  // models.out still holds two valid lines, so the exit status alone must empty the listing.
  fake.Answer("models.exit", "1");
  EXPECT_EQ(ListModels(base::Background(), fake.Program()), ModelListing{});
  EXPECT_EQ(ListModels(base::Background(), fake.Folder() + "/missing"), ModelListing{});
}

TEST(CursorModelCache, FetchesOncePerTenMinutesAndKeepsAGoodEntry) {
  base::FakeClock clock;
  FakeCursor fake;
  fake.Answer("models.out", "a - A (current)\n");
  ModelCache cache(clock);
  const ModelListing good{{"a"}, "a"};

  EXPECT_EQ(cache.Listed(fake.Program()), good);
  clock.Advance(std::chrono::minutes(9));
  EXPECT_EQ(cache.Listed(fake.Program()), good);
  EXPECT_EQ(fake.Runs(), 1);

  // The entry is now exactly 9 + 1 = 10 minutes old. The cache compares with "<", so this age
  // already counts as expired and a second run follows.
  clock.Advance(std::chrono::minutes(1));
  fake.Answer("models.exit", "3");
  EXPECT_EQ(cache.Listed(fake.Program()), ModelListing{});  // what the failed fetch gave
  EXPECT_EQ(fake.Runs(), 2);
  fake.Answer("models.exit", "0");
  fake.Answer("models.out", "b - B\n");
  EXPECT_EQ(cache.Listed(fake.Program()), (ModelListing{{"b"}, ""}));  // tried again at once
  EXPECT_EQ(fake.Runs(), 3);
}

TEST(CursorModelCache, TurnsStartingTogetherListOnce) {
  FakeCursor fake;
  fake.Answer("models.out", "a - A\n");
  ModelCache cache;
  std::vector<std::jthread> turns;
  for (int i = 0; i < 4; ++i) {
    turns.emplace_back([&] { EXPECT_EQ(cache.Listed(fake.Program()).models, std::vector<std::string>{"a"}); });
  }
  // Destroying the jthreads joins them, so the runs are counted only after all four lookups have
  // finished.
  turns.clear();
  EXPECT_EQ(fake.Runs(), 1);
}

}  // namespace
}  // namespace vorn::cursor
