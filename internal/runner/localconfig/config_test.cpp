/*
 * Takes settings through their whole life: JSON text is written to a temporary folder, read with
 * Load, changed through With operations, written by Save or Update, and the value, the bytes or
 * the error message is compared. Tests that touch the disk make their own TempDir, so they share
 * no files. Many checks compare exact messages and JSON text, so a change of wording, key order or
 * escaping fails here. Tests of With operations also look at the value they started from, because
 * a With operation that changed it would break callers holding the old settings.
 */
#include "internal/runner/localconfig/config.h"

#include <fmt/format.h>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/filelock.h"
#include "internal/base/files.h"
#include "internal/plugins/policy.h"
#include "internal/testutil/testutil.h"

namespace vorn::localconfig {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;

// A failed Load is recorded without ending the test and gives a value-initialised Config, whose
// default_cli is empty rather than "echo". The caller can then go on without reading the value of
// a failed result.
Config LoadText(const TempDir& dir, const std::string& text) {
  dir.Write("runner.json", text);
  auto got = Load((dir.path() / "runner.json").string());
  EXPECT_TRUE(got) << got.error().Message();
  return got ? *got : Config{};
}

// Saves into the subfolder "out", which Save has to create, so a runner.json that LoadText put in
// the same TempDir is not overwritten. Returns the raw text so that key order, indentation and the
// final newline can be compared.
std::string SaveText(const TempDir& dir, const Config& config) {
  const auto path = dir.path() / "out" / "runner.json";
  EXPECT_TRUE(Save(path.string(), config));
  return testutil::ReadFile(path);
}

TEST(ConfigFileTest, NoFileGivesTheDefaultsAndAnEmptyAllowlist) {
  TempDir dir;
  auto config = Load((dir.path() / "runner.json").string());
  ASSERT_TRUE(config) << config.error().Message();
  EXPECT_EQ(config->default_cli, "echo");
  EXPECT_TRUE(config->RepoNames().empty());

  auto resolved = config->ResolveRepo("x");
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().Message(), "repo is not in this runner's allowlist: \"x\"");
  // Wrapping the error as a caller would must keep ErrNotAllowlisted findable in the chain, since
  // the message alone varies with the project name.
  EXPECT_TRUE(base::Is(base::Wrap(resolved.error(), "start job"), ErrNotAllowlisted()));

  // Both keys appear although the allowlist is empty, because they are ALWAYS fields; the
  // OMIT_EMPTY ones vanish.
  EXPECT_EQ(SaveText(dir, *config), "{\n  \"repos\": {},\n  \"default_cli\": \"echo\"\n}\n");
}

TEST(ConfigFileTest, SavingALoadedFileKeepsKeysInOrderAndDropsUnknownOnes) {
  TempDir dir;
  // Keys out of order, unknown keys at every level, a text with < and &.
  Config config = LoadText(dir, R"({
    "future_key": {"x": 1},
    "load": {"off": true, "cpu_percent": 80, "surprise": 2},
    "default_cli": "claude",
    "repo_settings": {
      "web": {"publish": false, "gates": ["make <lint> && test"], "mystery": true,
              "watchdog": {"every": "2h", "command": "make check"}},
      "api": {}
    },
    "repos": {"web": "/src/web", "api": "/src/api"},
    "workers": {"claude": {"usage": false, "model": "opus", "unknown": null}},
    "git_identity": {"email": "a@b.c", "name": "A"},
    "auto_update": false
  })");

  EXPECT_EQ(SaveText(dir, config),
            R"({
  "repos": {
    "api": "/src/api",
    "web": "/src/web"
  },
  "default_cli": "claude",
  "workers": {
    "claude": {
      "model": "opus",
      "usage": false
    }
  },
  "repo_settings": {
    "api": {},
    "web": {
      "watchdog": {
        "command": "make check",
        "every": "2h"
      },
      "gates": [
        "make \u003clint\u003e \u0026\u0026 test"
      ],
      "publish": false
    }
  },
  "git_identity": {
    "name": "A",
    "email": "a@b.c"
  },
  "auto_update": false,
  "load": {
    "cpu_percent": 80,
    "off": true
  }
}
)");
}

TEST(ConfigFileTest, NullAndAbsentKeysKeepTheirDefaults) {
  TempDir dir;
  Config config = LoadText(dir, R"({"repos": null, "default_cli": null})");
  // A null must act like a missing key: it neither fails nor clears the "echo" that Default() put
  // there.
  EXPECT_TRUE(config.repos.empty());
  EXPECT_EQ(config.default_cli, "echo");
  EXPECT_EQ(LoadText(dir, "{}"), Default());
}

TEST(ConfigFileTest, ParseFailuresNameTheFile) {
  TempDir dir;
  // This is well-formed JSON with an array where an object belongs, so the failure comes from the
  // shape of the data and not from its syntax.
  dir.Write("runner.json", R"({"repos": [1]})");
  const std::string path = (dir.path() / "runner.json").string();
  auto got = Load(path);
  ASSERT_FALSE(got);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test; the parser's own wording after the path is left open.
  EXPECT_EQ(got.error().Message().rfind("parse " + path + ": ", 0), 0u) << got.error().Message();
}

TEST(ConfigFileTest, EveryChangeOfTheFileIsReadAtOnce) {
  // Settings are kept between reads of a settled file; whatever changes it,
  // in place (same size, same file) at once, by replacement or by removal,
  // is seen.
  TempDir dir;
  const std::string path = (dir.path() / "runner.json").string();
  dir.Write("runner.json", R"({"default_cli": "aaaa"})");
  // Moving the modification time an hour back makes the file count as settled, so the second Load
  // below may be answered from kept settings.
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - 1h);
  EXPECT_EQ(Load(path)->default_cli, "aaaa");
  EXPECT_EQ(Load(path)->default_cli, "aaaa");
  ASSERT_TRUE(base::WriteFileInPlace(path, R"({"default_cli": "bbbb"})"));
  EXPECT_EQ(Load(path)->default_cli, "bbbb");
  // A second write of the same size straight after the first must be noticed too, even when the
  // two are very close in time.
  ASSERT_TRUE(base::WriteFileInPlace(path, R"({"default_cli": "cccc"})"));
  EXPECT_EQ(Load(path)->default_cli, "cccc");
  Config config = *Load(path);
  config.default_cli = "codex";
  ASSERT_TRUE(Save(path, config));
  EXPECT_EQ(Load(path)->default_cli, "codex");
  std::filesystem::remove(path);
  // Kept settings must not outlive the file: once it is gone, the answer is Default() again.
  EXPECT_EQ(Load(path)->default_cli, "echo");
  dir.Write("runner.json", R"({"repos": [1]})");
  // A file that no longer parses must give an error, not the last settings that were read well.
  EXPECT_FALSE(Load(path));
}

TEST(ConfigFileTest, SaveCreatesAPrivateFileAndFolders) {
  TempDir dir;
  const auto path = dir.path() / "a" / "b" / "runner.json";
  ASSERT_TRUE(Save(path.string(), Default()));
  // Masking with perms::all leaves out the set-id and sticky bits, so exactly mode 0600 is
  // compared.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(path.parent_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST(ConfigTest, ResolveRepoAndRepoNames) {
  Config config = Default();
  config.repos = {{"web", "/src/web"}, {"empty", ""}, {"Zed", "/z"}};
  // Byte order puts upper case before lower case, so "Zed" comes first. "empty" is listed here
  // although ResolveRepo refuses it below for having no folder.
  EXPECT_EQ(config.RepoNames(), (std::vector<std::string>{"Zed", "empty", "web"}));
  EXPECT_EQ(config.ResolveRepo("web").value_or(""), "/src/web");
  auto empty = config.ResolveRepo("empty");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(base::Is(empty.error(), ErrNotAllowlisted()));
  auto quoted = config.ResolveRepo("a\"b\n");
  ASSERT_FALSE(quoted);
  // The name is quoted with escapes, so a quote or a newline in it cannot break the message over
  // two lines.
  EXPECT_EQ(quoted.error().Message(), "repo is not in this runner's allowlist: \"a\\\"b\\n\"");
}

TEST(ConfigTest, WithRepoStoresACleanAbsolutePath) {
  const Config config = Default();
  auto relative = config.WithRepo("web", "x/../web/");
  ASSERT_TRUE(relative) << relative.error().Message();
  // The "x/.." pair cancels out and the trailing slash is dropped, which leaves "web" under the
  // working folder.
  EXPECT_EQ(relative->repos.at("web"), (std::filesystem::current_path() / "web").string());
  EXPECT_TRUE(config.repos.empty()) << "the original must not change";

  // Called on the previous result, so it also shows that a second path for the same name replaces
  // the first. Doubled slashes and "/./" collapse: "//src//web/./" becomes "/src/web".
  auto absolute = relative->WithRepo("web", "//src//web/./");
  ASSERT_TRUE(absolute);
  EXPECT_EQ(absolute->repos.at("web"), "/src/web");

  auto unnamed = config.WithRepo("", "/src");
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().Message(), "repo name is required");
}

TEST(ConfigTest, EffectiveLoadLimits) {
  struct Case {
    std::optional<LoadLimits> stored;
    LoadLimits want;
  };
  // Percentages count from 1 to 100 and the wait from 1 minute up. In the second row 0 and 150 are
  // both out of range and become 90, and the wait of 0 becomes 30; in the fourth row 1, 100 and 1
  // lie on the bounds and are kept. Switching off wins over the stored numbers, so 50, 60 and 5
  // come back as zeros with off still set.
  const Case cases[] = {
      {std::nullopt, {90, 90, 30, false}},
      {LoadLimits{0, 150, 0, false}, {90, 90, 30, false}},
      {LoadLimits{-5, 101, -1, false}, {90, 90, 30, false}},
      {LoadLimits{1, 100, 1, false}, {1, 100, 1, false}},
      {LoadLimits{50, 60, 5, true}, {0, 0, 0, true}},
  };
  for (const Case& c : cases) {
    Config config = Default();
    config.load = c.stored;
    EXPECT_EQ(config.LoadLimits(), c.want) << base::ToJSON(c.stored).value();
  }
  EXPECT_EQ((LoadLimits{.max_wait_minutes = 30}).MaxWait(), 30min);
}

TEST(ConfigTest, WatchdogDurations) {
  // One message covers three separate problems, which the last three rows below trigger: an
  // interval that is too short, a timeout longer than the interval and a timeout under a second.
  const std::string kRange =
      "watchdog interval must be at least 1m; timeout must be at least 1s and no longer than the interval";
  struct Case {
    WatchdogSettings settings;
    base::Duration every;
    base::Duration timeout;
    std::string error;
  };
  // The second row has an equal interval and timeout, 90m and 1h30m, which is allowed; the third
  // sits on both minimums. A command of blanks alone counts as empty. The row with a null
  // character gives the length 3 explicitly, because a string built from the literal alone would
  // stop after "a".
  const Case cases[] = {
      {{"make check", "", ""}, 1h, 10min, ""},
      {{"make check", "90m", "1h30m"}, 90min, 90min, ""},
      {{"make check", "1m", "1s"}, 1min, 1s, ""},
      {{" \t\n", "", ""}, {}, {}, "watchdog requires a nonempty shell command without null characters"},
      {{std::string("a\0b", 3), "", ""}, {}, {}, "watchdog requires a nonempty shell command without null characters"},
      {{"x", "hourly", ""}, {}, {}, "invalid watchdog interval; use a duration such as 1h"},
      {{"x", "", "10"}, {}, {}, "invalid watchdog timeout; use a duration such as 10m"},
      {{"x", "30s", ""}, {}, {}, kRange},
      {{"x", "1h", "2h"}, {}, {}, kRange},
      {{"x", "1h", "500ms"}, {}, {}, kRange},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::ToJSON(c.settings).value());
    auto got = c.settings.Durations();
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      // Rows that expect an error stop here: got holds no durations, and their every and timeout
      // columns are only fillers.
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->every, c.every);
    EXPECT_EQ(got->timeout, c.timeout);
  }
}

TEST(ConfigTest, AgentOptionDefaults) {
  Config config = Default();
  EXPECT_TRUE(config.UsageEnabled("claude"));
  EXPECT_TRUE(config.UsageEnabled("cursor"));
  EXPECT_FALSE(config.UsageEnabled("echo"));

  // A stored choice wins over the agent's default in both directions: off for claude, on for echo.
  Config changed = config.WithUsage("claude", false).WithUsage("echo", true);
  EXPECT_FALSE(changed.UsageEnabled("claude"));
  EXPECT_TRUE(changed.UsageEnabled("echo"));
  EXPECT_TRUE(config.UsageEnabled("claude")) << "the original must not change";

  EXPECT_TRUE(WorkerOptions{}.SuggestionsOn());
  EXPECT_FALSE(WorkerOptions{.suggestions = false}.SuggestionsOn());
}

TEST(ConfigTest, SimpleAccessors) {
  Config config = Default();
  EXPECT_TRUE(config.AutoUpdates());
  EXPECT_EQ(config.ProjectApproval(), "console");
  config.project_approvals = "local";
  EXPECT_EQ(config.ProjectApproval(), "local");
  config.project_approvals = "anything";
  // Any text but "local" means the console, so a misspelt value does not hand approval to the
  // machine.
  EXPECT_EQ(config.ProjectApproval(), "console");
  config.auto_update = false;
  EXPECT_FALSE(config.AutoUpdates());

  // Without an entry publish is filled in as true; the stored false below shows that the fill-in
  // does not overwrite an explicit choice.
  EXPECT_EQ(config.SettingsFor("none").publish, std::optional<bool>(true));
  config.repo_settings["web"].publish = false;
  config.repo_settings["web"].base_branch = "main";
  RepoSettings web = config.SettingsFor("web");
  EXPECT_EQ(web.publish, std::optional<bool>(false));
  EXPECT_EQ(web.base_branch, "main");
}

TEST(ConfigTest, ListEditsCopyTheSettings) {
  const Config config = Default();
  // Each call returns a copy that the next one works on, so the second gate is appended after the
  // first and the ci command goes to its own list.
  Config changed = config.WithGate("web", "make lint").WithGate("web", "make test").WithCI("web", "ci.sh");
  EXPECT_EQ(changed.repo_settings.at("web").gates, (std::vector<std::string>{"make lint", "make test"}));
  EXPECT_EQ(changed.repo_settings.at("web").ci, (std::vector<std::string>{"ci.sh"}));
  EXPECT_TRUE(config.repo_settings.empty());

  Config linked = changed.WithRepositories("web", {"me/web"});
  EXPECT_EQ(linked.repo_settings.at("web").repositories, (std::vector<std::string>{"me/web"}));
  TempDir dir;
  // An emptied list must leave no key behind, so the saved text is searched for the name itself.
  EXPECT_EQ(SaveText(dir, linked.WithRepositories("web", {})).find("repositories"), std::string::npos);
}

TEST(ConfigTest, PluginPolicy) {
  Config config = Default();
  // The digest speaks of the stored policy only, so it is empty here even though a default policy
  // is in force.
  EXPECT_EQ(config.PolicyDigest(), "");
  EXPECT_EQ(config.Policy(), plugins::PolicyOrDefault(std::nullopt));

  protocol::PluginPolicy policy;
  // Normalising trims the text, lowers its case and collapses inner spaces, so the first entry
  // becomes "rm -rf" and equals the second. The duplicate and the empty entry are then dropped,
  // leaving one.
  policy.deny_commands = std::vector<std::string>{"  RM   -rf ", "rm -rf", ""};
  Config changed = config.WithPluginPolicy(policy);
  ASSERT_TRUE(changed.plugin_policy);
  EXPECT_EQ(changed.plugin_policy->deny_commands, (std::vector<std::string>{"rm -rf"}));
  EXPECT_EQ(changed.PolicyDigest(), plugins::PolicyDigest(*changed.plugin_policy));
  EXPECT_EQ(changed.PolicyDigest().rfind("sha256:", 0), 0u);
}

TEST(UpdateTest, ConcurrentWritersKeepEveryChange) {
  TempDir dir;
  // The "home" folder does not exist yet, so the first writers must also cope with creating it.
  // The path is declared before the threads that refer to it and so outlives them.
  const std::string path = dir.str() + "/home/runner.json";
  std::vector<std::jthread> writers;
  for (int w = 0; w < 6; ++w) {
    writers.emplace_back([&path, w] {
      for (int i = 0; i < 10; ++i) {
        // The change is applied to the settings read under the lock, so it adds to what other
        // writers have saved. The thread number is captured by value because the loop variable
        // moves on while the threads run.
        auto saved = Update(path, [&](const Config& c) { return c.WithRepo(fmt::format("p{}-{}", w, i), "/src/x"); });
        EXPECT_TRUE(saved) << saved.error().Message();
      }
    });
  }
  // Destroying a jthread joins it, so the file is read only after the last write.
  writers.clear();
  auto config = Load(path);
  ASSERT_TRUE(config);
  // Six writers with ten distinct names each make 60; two writers starting from the same read
  // would lose an entry and lower the count.
  EXPECT_EQ(config->repos.size(), 60u);
}

TEST(UpdateTest, AFailedChangeLeavesTheFileAndAHeldLockIsWaitedFor) {
  TempDir dir;
  const std::string path = dir.str() + "/runner.json";
  ASSERT_TRUE(Save(path, Default()));
  const std::string before = testutil::ReadFile(path);
  auto failed = Update(path, [](const Config&) -> base::Result<Config> { return base::Failf("no such project"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "no such project");
  EXPECT_EQ(testutil::ReadFile(path), before);

  // Another process holds the lock: the writer waits for it, then saves.
  testutil::HoldingChild holder([&path] { return base::TryLockFile(path + ".lock").has_value(); });
  // The writer may start only once the lock is known to be held; otherwise Update could get it
  // without any waiting.
  ASSERT_TRUE(holder.took());
  std::jthread writer([&path] { EXPECT_TRUE(Update(path, [](const Config& c) { return c.WithRepo("a", "/a"); })); });
  // The system drops a dead process's lock, so killing the holder lets the waiting writer go on.
  holder.KillAndReap();
  writer.join();
  EXPECT_EQ(Load(path)->repos.count("a"), 1u);
}

}  // namespace
}  // namespace vorn::localconfig
