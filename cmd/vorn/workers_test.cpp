/*
 * Checks which agents are offered for a given configuration and set of installed programs, and
 * what the catalog reports about them. Most registry tests swap the machine for TestEnv, whose
 * factories build workers around NamedAdapter and note in Made what they were handed; one test
 * runs the built factories against small shell scripts put on PATH. The catalog tests save their
 * settings to a temporary runner.json and then call AgentCatalog with a fixed clock, mostly on a
 * ProbedWorker whose answers were set beforehand.
 */
#include "cmd/vorn/workers.h"
#include "cmd/vorn/guard.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/testutil/testutil.h"
#include "internal/workers/claude/adapter.h"
#include "internal/workers/codex/codex.h"
#include "internal/workers/cursor/adapter.h"
#include "internal/workers/failure.h"

namespace vorn::cmd {
namespace {

// An adapter that only knows its name and program.
class NamedAdapter final : public cliworker::Adapter {
 public:
  NamedAdapter(std::string name, std::string binary) : name_(std::move(name)), binary_(std::move(binary)) {}
  // An empty answer is enough, since no test here runs a turn through this adapter.
  std::vector<std::string> Args(const workers::Turn&, const cliworker::Session&) override { return {}; }
  std::string Binary() const override { return binary_; }
  std::string Name() const override { return name_; }
  std::string NewSessionID() override { return ""; }
  std::vector<cliworker::Output> Parse(std::string_view) override { return {}; }

 private:
  std::string name_, binary_;
};

// What each fake factory was handed, by agent.
struct Made {
  // An absent key means that agent's factory was not called.
  std::map<std::string, localconfig::WorkerOptions> entries;
  std::map<std::string, WorkerSetup> setups;
};

// The factories hold made and tmp by reference, so both must outlive the returned env and any call
// through it. The installed set is copied, so later changes to the caller's set have no effect.
WorkerEnv TestEnv(testutil::TempDir& tmp, Made& made, std::set<std::string> installed) {
  WorkerEnv env;
  auto factory = [&made, &tmp](std::string name, std::string program) {
    // name and program are captured by value because they are parameters of the outer lambda and
    // are gone by the time the factory runs.
    return [&made, &tmp, name, program](const localconfig::WorkerOptions& entry, const WorkerSetup& setup) {
      made.entries[name] = entry;
      made.setups[name] = setup;
      return std::make_shared<cliworker::Worker>(cliworker::Options{
          .adapter = std::make_shared<NamedAdapter>(name, entry.binary.empty() ? program : entry.binary),
          .sessions = std::make_shared<cliworker::FileSessions>(tmp.str() + "/sessions")});
    };
  };
  // Cursor's program name differs from its agent name, so a lookup by agent name instead of by
  // Binary() would drop it from the results.
  env.factories = {factory("claude", "claude"), factory("codex", "codex"), factory("cursor", "cursor-agent")};
  // An exact string match: "claude" in the set does not cover "/opt/my-claude", which the cases
  // with a configured program depend on.
  env.installed = [installed](const std::string& p) { return installed.count(p) > 0; };
  env.guard_command = [] { return std::string("'/bin/vorn' guard"); };
  env.sessions_dir = tmp.str() + "/sessions";
  env.agent_processes_dir = tmp.str() + "/agent-processes";
  return env;
}

TEST(WorkerRegistry, OffersEchoAndTheInstalledEnabledAgents) {
  struct Case {
    std::string name;
    std::set<std::string> installed;
    std::map<std::string, localconfig::WorkerOptions> workers;
    std::vector<std::string> want;
  };
  // The wanted names are in the registry's name order, so echo comes last here although WorkerList
  // puts it first.
  const Case cases[] = {
      {"nothing installed", {}, {}, {"echo"}},
      {"all installed", {"claude", "codex", "cursor-agent"}, {}, {"claude", "codex", "cursor", "echo"}},
      {"codex disabled", {"claude", "codex", "cursor-agent"}, {{"codex", {.disabled = true}}}, {"claude", "cursor", "echo"}},
      {"a configured program is looked for", {"/opt/my-claude"}, {{"claude", {.binary = "/opt/my-claude"}}},
       {"claude", "echo"}},
      {"the default program is not enough when another is configured", {"claude"},
       {{"claude", {.binary = "/opt/missing"}}}, {"echo"}},
  };
  for (const Case& c : cases) {
    testutil::TempDir tmp;
    Made made;
    localconfig::Config config = localconfig::Default();
    config.workers = c.workers;
    workers::Registry reg = AvailableWorkers(config, TestEnv(tmp, made, c.installed));
    EXPECT_EQ(reg.Names(), c.want) << c.name;
  }
}

TEST(WorkerRegistry, AnAgentWithoutAFactoryIsNeverOffered) {
  testutil::TempDir tmp;
  Made made;
  WorkerEnv env = TestEnv(tmp, made, {"claude", "codex", "cursor-agent"});
  // Assigning nullptr empties the std::function, which InstalledWorkers tests before calling it.
  // The program stays installed, so the missing factory alone has to keep codex out.
  env.factories.codex = nullptr;
  EXPECT_EQ(AvailableWorkers(localconfig::Default(), env).Names(),
            (std::vector<std::string>{"claude", "cursor", "echo"}));
}

TEST(WorkerRegistry, EachFactoryGetsItsAgentsEntryAndTheHomesFolders) {
  testutil::TempDir tmp;
  Made made;
  WorkerEnv env = TestEnv(tmp, made, {"claude", "codex", "cursor-agent"});
  localconfig::Config config = localconfig::Default();
  config.workers["codex"] = {.model = "o3", .sandbox = "read-only"};
  config.workers["cursor"] = {.disabled = true};
  // Three programs are installed and cursor is disabled, which leaves two. This call also runs the
  // factories that fill made, so it has to come before the checks on it.
  EXPECT_EQ(InstalledAdapters(config, env).size(), 2u);
  // If the factory had not run, operator[] would insert an empty entry and the comparison would
  // fail on the empty sandbox.
  EXPECT_EQ(made.entries["codex"].sandbox, "read-only");
  EXPECT_EQ(made.entries.count("cursor"), 0u);  // a disabled agent is not even made
  const WorkerSetup& setup = made.setups["claude"];
  EXPECT_EQ(setup.guard, "'/bin/vorn' guard");
  EXPECT_EQ(setup.sessions_dir, tmp.str() + "/sessions");
  EXPECT_EQ(setup.processes_dir, tmp.str() + "/agent-processes");
}

// The built factories: each agent's entry reaches its own adapter's options.
TEST(WorkerRegistry, TheBuiltFactoriesMapTheEntriesToEachAdaptersOptions) {
  testutil::TempDir tmp;
  // A Claude Code that offers prompt suggestions and notes every probe.
  tmp.Write("bin/claude", "#!/bin/sh\necho probe >> \"$(dirname \"$0\")/probes\"\n"
                          "echo '  --prompt-suggestions   offer next prompts'\n", 0755);
  // The script does nothing; it only has to be executable for the PATH search to find it.
  tmp.Write("bin/codex", "#!/bin/sh\n", 0755);
  tmp.Write("bin/cursor-agent", "#!/bin/sh\n", 0755);
  // Must be in place before InstalledAdapters runs, because OnPath reads PATH at each check.
  testutil::PathPrepend path(tmp.str() + "/bin");
  WorkerEnv env = MachineWorkerEnv();
  // Replaces the real home's folder that MachineWorkerEnv filled in, so the workers are set up
  // with the temporary one.
  env.sessions_dir = tmp.str() + "/sessions";
  env.agent_processes_dir = "";
  localconfig::Config config = localconfig::Default();
  // The entry says chrome = false while the adapter option is no_chrome, so the mapping has to
  // invert it; codex's suggestions and no_suggestions are inverted the same way.
  config.workers["claude"] = {.model = "opus", .permission_mode = "plan", .chrome = false};
  config.workers["codex"] = {.model = "o3", .sandbox = "read-only", .suggestions = false};
  config.workers["cursor"] = {.model = "grok", .sandbox = "ignored"};

  auto adapters = InstalledAdapters(config, env);
  // Stops the test before the indexing below; positions 0, 1 and 2 are claude, codex and cursor by
  // the order of kKnownAgents.
  ASSERT_EQ(adapters.size(), 3u);
  // The cast gives null if the factory built some other kind of adapter, and the assertion then
  // ends the test before the pointer is used.
  auto* claude = dynamic_cast<claude::Adapter*>(adapters[0].get());
  ASSERT_NE(claude, nullptr);
  EXPECT_EQ(claude->opts().model, "opus");
  EXPECT_EQ(claude->opts().permission_mode, "plan");
  EXPECT_TRUE(claude->opts().no_chrome);
  EXPECT_NE(claude->opts().guard.find("' guard"), std::string::npos);
  // True because the fake program's output lists --prompt-suggestions.
  EXPECT_TRUE(claude->opts().prompt_suggestions);
  auto* codex = dynamic_cast<codex::Adapter*>(adapters[1].get());
  ASSERT_NE(codex, nullptr);
  EXPECT_EQ(codex->opts().sandbox, "read-only");
  EXPECT_TRUE(codex->opts().no_suggestions);
  auto* cursor = dynamic_cast<cursor::Adapter*>(adapters[2].get());
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(cursor->opts().model, "grok");
  // Cursor's entry leaves suggestions unset, and unset must not count as switched off.
  EXPECT_FALSE(cursor->opts().no_suggestions);

  // Suggestions switched off: the program is not even asked (a replaced
  // program would be asked again otherwise).
  tmp.Write("bin/claude", "#!/bin/sh\necho probe >> \"$(dirname \"$0\")/probes\"\n", 0755);
  const std::string probes = tmp.str() + "/bin/probes";
  // Holds the lines left by the earlier probing. The script appends one line per run, so equal
  // contents at the end prove that it was not run again.
  const std::string before = testutil::ReadFile(probes);
  config.workers["claude"].suggestions = false;
  adapters = InstalledAdapters(config, env);
  EXPECT_FALSE(dynamic_cast<claude::Adapter*>(adapters[0].get())->opts().prompt_suggestions);
  EXPECT_EQ(testutil::ReadFile(probes), before);
}

TEST(WorkerRegistry, ReloadAnswersWhetherTheNamesChanged) {
  testutil::TempDir tmp;
  Made made;
  std::set<std::string> installed;
  WorkerEnv env = TestEnv(tmp, made, {});
  // Replaces TestEnv's check, which works on its own copy, with one that follows the local set, so
  // programs can appear and vanish during the test.
  env.installed = [&installed](const std::string& p) { return installed.count(p) > 0; };
  const std::string path = tmp.str() + "/runner.json";
  // ReloadWorkers reads its settings from this file, while the first registry is built from the
  // same defaults in memory.
  ASSERT_TRUE(localconfig::Save(path, localconfig::Default()));
  workers::Registry reg = AvailableWorkers(localconfig::Default(), env);

  installed.insert("codex");  // machine set-up installed an agent
  EXPECT_TRUE(ReloadWorkers(reg, path, env));
  EXPECT_EQ(reg.Names(), (std::vector<std::string>{"codex", "echo"}));
  // Nothing changed since the last reload: the workers are replaced again, but the names are
  // equal, so the answer is false.
  EXPECT_FALSE(ReloadWorkers(reg, path, env));

  // An unreadable runner.json leaves the registry alone.
  installed.clear();
  // With the installed set now empty, a reload that went ahead would drop codex. The unchanged
  // names below therefore show that the registry was not touched.
  tmp.Write("runner.json", "{not json");
  EXPECT_FALSE(ReloadWorkers(reg, path, env));
  EXPECT_EQ(reg.Names(), (std::vector<std::string>{"codex", "echo"}));
}

// A worker with every catalog ability, its answers set by the test.
class ProbedWorker final : public workers::Worker,
                           public workers::ModelCatalog,
                           public workers::NewerModelReporter,
                           public workers::CLIUpdater,
                           public workers::AccountUsageReporter,
                           public workers::AccountLister {
 public:
  explicit ProbedWorker(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  base::Result<workers::Outcome> RunTurn(const base::Context&, workers::Turn, workers::Emitter&) override {
    return workers::Outcome{};
  }
  workers::ModelList Models(const base::Context&) override { return {{"m1", "m2"}, "m1"}; }
  workers::NewerModels NewerModels(const base::Context&) override { return newer; }
  std::string CLIVersion(const base::Context&) override { return "1.2.3"; }
  UpdateResult UpdateCLI(const base::Context&) override { return {}; }
  bool UsageSupported() override { return true; }
  base::Result<workers::Usage> Usage(const base::Context&) override {
    // Counted so that a test can prove the agent was not asked at all, which the returned record
    // alone would not show.
    ++usage_calls;
    return usage;
  }
  base::Result<workers::Usage> AccountUsage(const base::Context&, const std::string& account) override {
    auto it = account_usage.find(account);
    // An account without a prepared answer fails as unavailable; the "gone" account in the catalog
    // test relies on this.
    if (it == account_usage.end()) return base::Fail(workers::ErrUsageUnavailable());
    return it->second;
  }
  std::vector<protocol::AgentAccount> Accounts(const base::Context&) override { return accounts; }

  workers::NewerModels newer;
  // Starts as a successful, empty reading; tests assign another reading or a failure.
  base::Result<workers::Usage> usage = workers::Usage{};
  std::map<std::string, base::Result<workers::Usage>> account_usage;
  std::vector<protocol::AgentAccount> accounts;
  int usage_calls = 0;

 private:
  std::string name_;
};

class Catalog : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(localconfig::Save(path_, config_)); }
  std::vector<protocol::Agent> Run(const workers::Registry& reg, const Nudge& nudge = nullptr) {
    // Saved again because tests change config_ after SetUp has written it, and AgentCatalog reads
    // the file, not the member.
    EXPECT_TRUE(localconfig::Save(path_, config_));
    return AgentCatalog(base::Background(), reg, path_, nudge, [this] { return now_; });
  }

  // Declared before path_, whose initializer uses it; members are initialized in declaration
  // order.
  testutil::TempDir tmp_;
  std::string path_ = tmp_.str() + "/runner.json";
  localconfig::Config config_ = localconfig::Default();
  // A fixed time, so that fetched_at can be compared exactly.
  base::Time now_ = base::Time::FromUnixNano(1'700'000'000'000'000'000);
};

TEST_F(Catalog, EchoAloneHasAnEmptyModelListAndNoUsage) {
  testutil::TempDir tmp;
  Made made;
  auto agents = Run(AvailableWorkers(config_, TestEnv(tmp, made, {})));
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].name, "echo");
  EXPECT_EQ(agents[0].models, std::vector<std::string>{});
  EXPECT_FALSE(agents[0].usage.has_value());
  // An empty model list is still written out, while the absent usage leaves no key in the JSON.
  EXPECT_EQ(base::ToJSON(agents[0]).value(), R"({"name":"echo","models":[]})");
}

TEST_F(Catalog, DescribesModelsVersionsAccountsAndBindings) {
  auto claude = std::make_shared<ProbedWorker>("claude");
  claude->newer = {"2.0.0", {"m3"}};
  // One hour after now_: 1,700,003,600 seconds against 1,700,000,000.
  const base::Time resets = base::Time::FromUnixNano(1'700'003'600'000'000'000);
  // The second window is given no reset time, to check that it stays absent in the record instead
  // of turning into a zero time.
  claude->usage = workers::Usage{.plan = "max", .windows = {{"5h", 40, 300, resets}, {"week", 10, 10080, {}}}};
  claude->accounts = {{.name = "", .logged_in = true}, {.name = "work", .logged_in = true},
                      {.name = "gone", .logged_in = true}, {.name = "off", .logged_in = false}};
  claude->account_usage.emplace("work", workers::Usage{.plan = "pro"});
  // A reading is ready for this account although it is logged out, so its missing usage below must
  // come from the login check and not from a failed lookup.
  claude->account_usage.emplace("off", workers::Usage{.plan = "pro"});
  config_.repos = {{"app", "/src/app"}, {"lib", "/src/lib"}};
  // Only app is bound to an account; lib has no setting, so it must not show up in
  // project_accounts.
  config_.repo_settings["app"].agent_accounts = {{"claude", "work"}};
  std::vector<std::string> nudged;

  auto agents = Run(workers::NewRegistry({claude}), [&nudged](const std::string& a) { nudged.push_back(a); });
  ASSERT_EQ(agents.size(), 1u);
  const protocol::Agent& a = agents[0];
  EXPECT_EQ(a.models, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(a.default_model, "m1");
  EXPECT_EQ(a.version, "1.2.3");
  EXPECT_EQ(a.newer_version, "2.0.0");
  EXPECT_EQ(a.newer_models, std::vector<std::string>{"m3"});
  // Comparing the whole vector also catches a second call for the same agent.
  EXPECT_EQ(nudged, std::vector<std::string>{"claude"});
  ASSERT_TRUE(a.usage.has_value());
  EXPECT_EQ(a.usage->plan, "max");
  EXPECT_EQ(a.usage->fetched_at, now_.UTC());
  // Asserted before the two windows are indexed.
  ASSERT_EQ(a.usage->windows->size(), 2u);
  EXPECT_EQ((*a.usage->windows)[0].resets_at, resets);
  EXPECT_FALSE((*a.usage->windows)[1].resets_at.has_value());
  // The default login shares the agent's usage; an unavailable named one has
  // none; one that is not logged in is not asked.
  EXPECT_EQ(a.accounts[0].usage, a.usage);
  ASSERT_TRUE(a.accounts[1].usage.has_value());
  EXPECT_EQ(a.accounts[1].usage->plan, "pro");
  EXPECT_FALSE(a.accounts[2].usage.has_value());
  EXPECT_FALSE(a.accounts[3].usage.has_value());
  EXPECT_EQ(a.project_accounts, (std::map<std::string, std::string>{{"app", "work"}}));
}

TEST_F(Catalog, UsageSwitchedOffIsNotAskedAndAccountsGetNone) {
  auto claude = std::make_shared<ProbedWorker>("claude");
  claude->accounts = {{.name = "", .logged_in = true}};
  config_.workers["claude"].usage = false;
  auto agents = Run(workers::NewRegistry({claude}));
  ASSERT_TRUE(agents[0].usage.has_value());
  EXPECT_TRUE(agents[0].usage->off);
  // The list is present but empty, which is different from having no list.
  EXPECT_EQ(agents[0].usage->windows, std::vector<protocol::UsageWindow>{});
  // The switch has to be checked before the worker is asked; discarding the reading afterwards
  // would leave the count at 1.
  EXPECT_EQ(claude->usage_calls, 0);
  // The default login normally shares the agent's usage, but an off record must not be passed on
  // to it.
  EXPECT_FALSE(agents[0].accounts[0].usage.has_value());
  // Any agent other than the three known programs is off unless switched on.
  auto other = std::make_shared<ProbedWorker>("other");
  EXPECT_TRUE(Run(workers::NewRegistry({other}))[0].usage->off);
}

TEST_F(Catalog, UsageErrorsTravelInTheRecord) {
  auto claude = std::make_shared<ProbedWorker>("claude");
  // The wrapper marks the error as a login problem; the message must still come through as plain
  // "token expired".
  claude->usage = base::Fail(workers::NeedsLogin(base::Error("token expired")));
  auto agents = Run(workers::NewRegistry({claude}));
  ASSERT_TRUE(agents[0].usage.has_value());
  EXPECT_TRUE(agents[0].usage->needs_login);
  EXPECT_EQ(agents[0].usage->error, "token expired");
  // A failed reading gets no fetch time, even though the clock is available.
  EXPECT_FALSE(agents[0].usage->fetched_at.has_value());
  EXPECT_EQ(agents[0].usage->windows, std::vector<protocol::UsageWindow>{});

  // The same path with an unmarked error: the text is reported and needs_login stays false.
  claude->usage = base::Fail(base::Error("vendor down"));
  agents = Run(workers::NewRegistry({claude}));
  EXPECT_FALSE(agents[0].usage->needs_login);
  EXPECT_EQ(agents[0].usage->error, "vendor down");
}

TEST_F(Catalog, UnreadableSettingsFallBackToTheDefaults) {
  auto claude = std::make_shared<ProbedWorker>("claude");
  // Overwrites the valid file from SetUp. AgentCatalog is called directly below because Run would
  // save config_ over the broken text first.
  tmp_.Write("runner.json", "{broken");
  auto agents = AgentCatalog(base::Background(), workers::NewRegistry({claude}), path_, nullptr,
                             [this] { return now_; });
  ASSERT_EQ(agents.size(), 1u);
  // Usage is on for claude by default, so a broken file must not make it look switched off.
  EXPECT_FALSE(agents[0].usage->off);
}

}  // namespace
}  // namespace vorn::cmd
