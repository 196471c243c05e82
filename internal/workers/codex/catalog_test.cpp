#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"
#include "internal/workers/codex/catalog.h"

namespace vorn::codex {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Models = std::vector<std::string>;

// A models cache written by client version, listing the given entries.
std::string Cache(const std::string& version, const std::string& models) {
  return R"({"client_version":")" + version + R"(","fetched_at":"2025-01-01T00:00:00Z","models":[)" + models + "]}";
}

const std::string kModels =
    R"({"slug":"sol-2","visibility":"list","priority":3,"supported_reasoning_levels":[{"effort":"low"},{"effort":""},{"effort":"high"}]},)"
    R"({"slug":"sol-1-mini","visibility":"list","priority":1},)"
    R"({"slug":"hidden-1","visibility":"hide","priority":0},)"
    R"({"slug":"","visibility":"list","priority":0},)"
    R"({"slug":"gpt-9","visibility":"list","priority":3},)"
    R"({"slug":"sol-1","visibility":"list","priority":2})";

TEST(ListedModels, ListedSlugsByPriorityKeepingFileOrderOnTies) {
  EXPECT_THAT(ListedModels(Cache("0.50.0", kModels)), ElementsAre("sol-1-mini", "sol-1", "sol-2", "gpt-9"));
  EXPECT_THAT(ListedModels("not json"), IsEmpty());
  EXPECT_THAT(ListedModels(R"({"models":[{"slug":"a","priority":"high"}]})"), IsEmpty());
  EXPECT_EQ(CacheClientVersion(Cache("0.51.0", kModels)), "0.51.0");
  EXPECT_EQ(CacheClientVersion("[]"), "");
}

TEST(SupportedEfforts, LevelsOfTheNamedModel) {
  const std::string cache = Cache("0.50.0", kModels);
  EXPECT_THAT(SupportedEfforts(cache, "sol-2"), ElementsAre("low", "high"));
  EXPECT_THAT(SupportedEfforts(cache, "sol-1"), IsEmpty());
  EXPECT_THAT(SupportedEfforts(cache, "missing"), IsEmpty());
  EXPECT_THAT(SupportedEfforts(cache, ""), IsEmpty());
  EXPECT_THAT(SupportedEfforts("{", "sol-2"), IsEmpty());
}

TEST(DefaultModel, OnlyTheTopLevelKeyCounts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"model = \"sol-2\"\n", "sol-2"},
      {"approval = \"never\"\nmodel=\"sol-1\"\n[profiles.x]\nmodel = \"other\"\n", "sol-1"},
      {"# settings\n[profiles.x]\nmodel = \"other\"\n", ""},
      {"[tools]\nmodel = \"x\"", ""},
      {"model\t =\t\"tabbed\" # comment", "tabbed"},
      {"models = \"plural\"\n", ""},
      {"model = \"\"\nmodel = \"second\"\n", "second"},
      {"  model = \"indented\"\n", ""},
      {"model = 'single'\n", ""},
      {"", ""},
  };
  for (const auto& [config, want] : cases) EXPECT_EQ(DefaultModel(config), want) << config;
}

TEST(SplitModels, NewerCacheSplitsAgainstTheRecordedList) {
  const Models listed = {"sol-1", "sol-2", "gpt-9"};
  // Not newer (older, equal, or a version unknown): everything is current.
  EXPECT_EQ(SplitModels(listed, "0.49.0", "0.50.0", std::nullopt), Split{.current = listed});
  EXPECT_EQ(SplitModels(listed, "0.50.0", "0.50.0", Models{"x"}), Split{.current = listed});
  EXPECT_EQ(SplitModels(listed, "0.51.0", "", std::nullopt), Split{.current = listed});
  EXPECT_EQ(SplitModels(listed, "", "0.50.0", std::nullopt), Split{.current = listed});
  // Newer without a recorded list: which models need it is unknown.
  EXPECT_EQ(SplitModels(listed, "0.51.0", "0.50.0", std::nullopt),
            (Split{.current = listed, .newer_version = "0.51.0", .newer_unknown = true}));
  // Newer with a recorded list: split in listed order.
  EXPECT_EQ(SplitModels(listed, "0.51.0", "0.50.0", Models{"gpt-9", "sol-1"}),
            (Split{.current = {"sol-1", "gpt-9"}, .newer_version = "0.51.0", .newer = {"sol-2"}}));
}

TEST(ReadCatalog, RecordsWhatTheInstalledVersionOffers) {
  testutil::TempDir home;
  VersionLists lists;
  int version_runs = 0;
  auto installed = [&] {
    ++version_runs;
    return std::string("0.50.0");
  };

  // No cache: nothing, and the program is not even asked its version.
  EXPECT_EQ(ReadCatalog(lists, home.str(), installed), Split{});
  EXPECT_EQ(version_runs, 0);

  // A newer cache read first: all listed, the newer version, no preference.
  home.Write("models_cache.json", Cache("0.51.0", kModels));
  Split split = ReadCatalog(lists, home.str(), installed);
  EXPECT_TRUE(split.newer_unknown);
  EXPECT_EQ(split.newer_version, "0.51.0");
  EXPECT_THAT(split.current, ElementsAre("sol-1-mini", "sol-1", "sol-2", "gpt-9"));
  EXPECT_EQ(PreferredModel("", split), "");
  EXPECT_EQ(PreferredModel("mine", split), "mine");
  EXPECT_FALSE(lists.Get("0.50.0"));

  // A cache of the installed version teaches its list ...
  home.Write("models_cache.json", Cache("0.50.0", R"({"slug":"sol-1","visibility":"list","priority":1})"));
  split = ReadCatalog(lists, home.str(), installed);
  EXPECT_EQ(split, Split{.current = {"sol-1"}});
  EXPECT_EQ(lists.Get("0.50.0"), Models{"sol-1"});

  // ... against which a later newer cache is split.
  home.Write("models_cache.json", Cache("0.51.0", kModels));
  split = ReadCatalog(lists, home.str(), installed);
  EXPECT_EQ(split, (Split{.current = {"sol-1"}, .newer_version = "0.51.0", .newer = {"sol-1-mini", "sol-2", "gpt-9"}}));
  EXPECT_EQ(PreferredModel("", split), "sol-1");
  EXPECT_EQ(version_runs, 3);
}

TEST(ReadCatalog, AnUnknownInstalledVersionRecordsNothing) {
  testutil::TempDir home;
  VersionLists lists;
  home.Write("models_cache.json", Cache("0.51.0", kModels));
  Split split = ReadCatalog(lists, home.str(), [] { return std::string(); });
  EXPECT_EQ(split, (Split{.current = {"sol-1-mini", "sol-1", "sol-2", "gpt-9"}}));
  EXPECT_EQ(PreferredModel("", split), "sol-2");
  EXPECT_FALSE(lists.Get(""));
}

TEST(ThreadName, LastNonEmptyNameOfTheExactID) {
  testutil::TempDir home;
  const std::string index = home.Write("session_index.jsonl",
                                       "{\"id\":\"abc-1\",\"thread_name\":\"First\"}\n"
                                       "not json\n"
                                       "{\"id\":\"ABC-1\",\"thread_name\":\"Other case\"}\n"
                                       "{\"id\":\"abc-1\",\"thread_name\":\"Renamed\"}\r\n"
                                       "{\"id\":\"abc-1\",\"thread_name\":\"\"}\n"
                                       "{\"id\":\"abc-2\",\"thread_name\":7}\n"
                                       "{\"id\":\"abc-2\",\"thread_name\":\"Second\"}")
                                .string();
  EXPECT_EQ(ThreadName(index, "abc-1"), "Renamed");
  EXPECT_EQ(ThreadName(index, "abc-2"), "Second");
  EXPECT_EQ(ThreadName(index, "abc-3"), "");
  EXPECT_EQ(ThreadName(index, ""), "");
  EXPECT_EQ(ThreadName((home.path() / "missing.jsonl").string(), "abc-1"), "");
}

TEST(ThreadName, AnOverlongLineEndsTheReading) {
  testutil::TempDir home;
  const std::string index = home.Write("session_index.jsonl",
                                       "{\"id\":\"a\",\"thread_name\":\"Kept\"}\n" + std::string(2 << 20, 'x') +
                                           "\n{\"id\":\"a\",\"thread_name\":\"Never read\"}\n")
                                .string();
  EXPECT_EQ(ThreadName(index, "a"), "Kept");
}

TEST(CodexHome, EnvironmentOrTheHomeFolder) {
  {
    testutil::ScopedEnv codex_home("CODEX_HOME", "/srv/codex");
    EXPECT_EQ(CodexHome(), "/srv/codex");
  }
  testutil::ScopedEnv empty("CODEX_HOME", "");
  testutil::ScopedEnv home("HOME", "/home/owner");
  EXPECT_EQ(CodexHome(), "/home/owner/.codex");
}

}  // namespace
}  // namespace vorn::codex
