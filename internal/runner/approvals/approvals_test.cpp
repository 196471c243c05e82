#include "internal/runner/approvals/approvals.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/runner/configwatch/watcher.h"
#include "internal/runner/localconfig/config.h"
#include "internal/testutil/testutil.h"

namespace vorn::approvals {
namespace {

namespace fs = std::filesystem;

// Log records, as text lines.
struct Logs {
  std::mutex mu;
  std::vector<std::string> lines;
  base::Logger Logger() {
    return base::Logger(base::LogFormat::kText, base::LogLevel::kInfo, [this](std::string_view r) {
      std::lock_guard lock(mu);
      lines.emplace_back(r);
    });
  }
  std::string All() {
    std::lock_guard lock(mu);
    std::string all;
    for (const auto& l : lines) all += l;
    return all;
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return lines.size();
  }
};

struct Fixture {
  testutil::TempDir dir;
  std::string config = dir.str() + "/runner.json";
  std::string home = dir.str();
  Logs logs;
  std::vector<std::string> clones;
  std::map<std::string, localchats::Suggestion> suggestions;
  base::Status clone_result = base::Ok();
  base::Result<std::string> bind_result = std::string("octo");
  std::function<Answer(const std::string&)> ask;
  std::vector<std::string> questions;
  nudge::Signal saved = nudge::New();
  nudge::Signal changed = nudge::New();

  Fixture() {
    dir.Write("runner.json", R"({"repos":{"web":")" + home + R"(/web"}})");
    localchats::Suggestion s;
    s.name = "lib";
    s.path = "~/code/lib";
    s.full_path = home + "/code/lib";
    suggestions["lib"] = s;
    localchats::Suggestion r;
    r.name = "tool";
    r.path = "~/dev/tool";
    r.remote = "acme/tool";
    r.account = "octo";
    r.full_path = home + "/dev/tool";
    suggestions["tool"] = r;
  }
  void Mode(const std::string& mode) const {
    dir.Write("runner.json", R"({"repos":{"web":")" + home + R"(/web"},"project_approvals":")" + mode + R"("})");
  }
  Approver Make() {
    Options o;
    o.suggestions = [this](const std::string& n) -> std::optional<localchats::Suggestion> {
      auto it = suggestions.find(n);
      if (it == suggestions.end()) return std::nullopt;
      return it->second;
    };
    o.config_file = config;
    o.saved = saved;
    o.log = logs.Logger();
    o.clone = [this](const std::string& remote, const std::string& target, const std::string& login) {
      clones.push_back(remote + " " + target + " " + login);
      return clone_result;
    };
    o.bind = [this](const base::Context&, const std::string&, const std::string&) { return bind_result; };
    o.ask = [this](const std::string& q) {
      questions.push_back(q);
      return ask ? ask(q) : Answer{true, true};
    };
    o.home = home;
    o.changed = changed;
    return Approver(std::move(o));
  }
  std::map<std::string, std::string> Repos() const { return localconfig::Load(config)->repos; }
};

TEST(Approver, ConsoleRequestAllowsAtOnceAndTheWatcherAppliesIt) {
  Fixture f;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<localconfig::Config> applied;
  configwatch::Watcher w{.path = f.config, .saved = f.saved,
                         .apply = [&](const base::Context&, const localconfig::Config& c) {
                           std::lock_guard lock(mu);
                           applied.push_back(c);
                           cv.notify_all();
                         },
                         .log = f.logs.Logger(), .every = std::chrono::hours(1)};
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::jthread watcher([&, ctx = ctx] { (void)w.Run(ctx); });
  // The watcher applies only changes after its first look: touch the file
  // until it applies one, so that it has surely looked.
  const auto deadline = std::chrono::steady_clock::now() + testutil::kDrivenWait;
  for (int64_t sec = 1000;; ++sec) {
    struct timespec times[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.config.c_str(), times, 0), 0);
    f.saved.Notify();
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return !applied.empty(); })) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
  }

  Approver a = f.Make();
  a.Request("lib");
  EXPECT_EQ(f.Repos()["lib"], f.home + "/code/lib");
  EXPECT_TRUE(f.questions.empty());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_until(lock, deadline, [&] { return applied.back().repos.contains("lib"); }));
    EXPECT_EQ(applied.back().repos["lib"], f.home + "/code/lib");
  }
  EXPECT_NE(f.logs.All().find("repo allowed"), std::string::npos);
  EXPECT_NE(f.logs.All().find("approval=console"), std::string::npos);
  EXPECT_NE(f.logs.All().find("project bound to GitHub account"), std::string::npos);
  cancel();
}

TEST(Approver, OneRequestPerNameAtATime) {
  Fixture f;
  f.Mode("local");
  base::Event asked, answer;
  f.ask = [&](const std::string&) {
    asked.Close();
    answer.Wait();
    return Answer{true, true};
  };
  Approver a = f.Make();
  std::jthread first([&] { a.Request("lib"); });
  ASSERT_TRUE(asked.WaitFor(testutil::kDrivenWait));
  const size_t logged = f.logs.Count();
  a.Request("lib");  // returns at once, silently
  EXPECT_EQ(f.logs.Count(), logged);
  answer.Close();
  first.join();
  EXPECT_TRUE(f.Repos().contains("lib"));
  // After the first ended, the name is handled again (it is allowed now, so
  // adding it once more keeps one entry).
  f.ask = [](const std::string&) { return Answer{false, true}; };
  a.Request("lib");
  EXPECT_NE(f.logs.All().find("repo request declined on this machine"), std::string::npos);
}

TEST(Approver, RefusalsLeaveTheSettingsAlone) {
  Fixture f;
  const std::string before = testutil::ReadFile(f.config);
  Approver a = f.Make();
  a.Request("nope");
  EXPECT_NE(f.logs.All().find("repo request ignored: not a current suggestion"), std::string::npos);
  EXPECT_EQ(testutil::ReadFile(f.config), before);

  f.Mode("local");
  const std::string local = testutil::ReadFile(f.config);
  f.ask = [](const std::string&) { return Answer{false, true}; };
  a.Request("tool");
  EXPECT_TRUE(f.clones.empty());
  f.ask = [](const std::string&) { return Answer{false, false}; };
  a.Request("tool");
  EXPECT_NE(f.logs.All().find("which has no screen to ask on"), std::string::npos);
  EXPECT_NE(f.logs.All().find("vorn repo add tool ~/dev/tool"), std::string::npos);
  EXPECT_EQ(testutil::ReadFile(f.config), local);
  ASSERT_EQ(f.questions.size(), 2u);
  EXPECT_EQ(f.questions[0], "Clone github.com/acme/tool to ~/dev/tool and allow agents to work in it?\n\n"
                            "Requested from Vorn. Agents can read and change files in this project; their changes "
                            "go to draft pull requests.");

  f.Mode("console");
  f.clone_result = base::Failf("gh failed");
  base::Event changed = f.changed.NextNotify();
  a.Request("tool");
  EXPECT_NE(f.logs.All().find("could not clone repo"), std::string::npos);
  EXPECT_FALSE(f.Repos().contains("tool"));
  // The failure waits for the console until the name is asked again.
  EXPECT_TRUE(changed.Closed());
  EXPECT_EQ(a.Failures(), (std::map<std::string, std::string>{{"tool", "could not clone acme/tool: gh failed"}}));
  f.clone_result = base::Ok();
  a.Request("tool");
  EXPECT_TRUE(a.Failures().empty());
  EXPECT_TRUE(f.Repos().contains("tool"));
}

TEST(Approver, ARefusalOnTheMachineReachesTheConsoleWithAWayToAddItThere) {
  const std::string cannot =
      "this machine asks for your OK in a dialog before adding a project, and no dialog can be shown there; ";
  const std::string switch_back = "run `vorn approvals console` there and allow it again";
  struct Case {
    std::string name;
    Answer answer;
    std::string why;
  } cases[] = {
      {"lib", {false, false}, cannot + "add it there with `vorn repo add lib ~/code/lib`, or " + switch_back},
      // The shell still reads the ~ outside the quotes.
      {"notes", {false, false}, cannot + "add it there with `vorn repo add notes ~/'my notes'`, or " + switch_back},
      // Not cloned yet: there is no folder to add by hand.
      {"tool", {false, false}, cannot + switch_back},
      {"lib", {false, true}, "it was not allowed on the machine (this machine asks there before adding a project)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    localchats::Suggestion notes;
    notes.name = "notes";
    notes.full_path = f.home + "/my notes";
    f.suggestions["notes"] = notes;
    f.Mode("local");
    const std::string before = testutil::ReadFile(f.config);
    f.ask = [&](const std::string&) { return c.answer; };
    Approver a = f.Make();
    a.Request(c.name);
    EXPECT_EQ(a.Failures(), (std::map<std::string, std::string>{{c.name, c.why}}));
    EXPECT_EQ(testutil::ReadFile(f.config), before);
    EXPECT_TRUE(f.clones.empty());
  }

  // A folder added from the machine page gets the same reason back.
  Fixture f;
  f.Mode("local");
  fs::create_directories(f.home + "/third");
  f.ask = [](const std::string&) { return Answer{false, false}; };
  auto added = f.Make().AddFolder(base::Background(), f.home + "/third");
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().Message(), cannot + "add it there with `vorn repo add third ~/third`, or " + switch_back);
}

TEST(Approver, CloneAndAFailedBindingStillAllow) {
  Fixture f;
  f.bind_result = base::Failf("no account");
  f.Mode("Local");  // not exactly "local": console mode
  Approver a = f.Make();
  a.Request("tool");
  EXPECT_TRUE(f.questions.empty());
  EXPECT_EQ(f.clones, std::vector<std::string>{"acme/tool " + f.home + "/dev/tool octo"});
  EXPECT_NE(f.logs.All().find("could not bind project to a GitHub account"), std::string::npos);
  EXPECT_EQ(f.Repos()["tool"], f.home + "/dev/tool");
}

TEST(Approver, AddFolder) {
  Fixture f;
  fs::create_directories(f.home + "/web");
  fs::create_directories(f.home + "/other/web");
  f.dir.Write("file", "x");
  Approver a = f.Make();
  auto ctx = base::Background();
  for (const std::string& bad : {f.home + "/file", f.home + "/vanished"}) {
    auto r = a.AddFolder(ctx, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "that folder is not on this machine any more");
  }
  auto dup = a.AddFolder(ctx, f.home + "/web/");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Message(), f.home + "/web is already the project web");
  auto named = a.AddFolder(ctx, f.home + "/other/web");
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(*named, "web-2");
  EXPECT_EQ(f.Repos()["web-2"], f.home + "/other/web");

  f.Mode("local");
  f.ask = [](const std::string&) { return Answer{false, true}; };
  fs::create_directories(f.home + "/third");
  auto declined = a.AddFolder(ctx, f.home + "/third");
  ASSERT_FALSE(declined.has_value());
  EXPECT_EQ(declined.error().Message(),
            "it was not allowed on the machine (this machine asks there before adding a project)");
  EXPECT_EQ(f.questions.back().substr(0, f.questions.back().find('\n')), "Allow agents to work in ~/third?");
}

TEST(Dialog, AnswersFromTheDialogProgram) {
  EXPECT_TRUE(DialogAllowed("button returned:Allow, gave up:false\n"));
  EXPECT_FALSE(DialogAllowed("button returned:Allow, gave up:true\n"));
  EXPECT_FALSE(DialogAllowed("button returned:, gave up:true\n"));

  testutil::TempDir dir;
  testutil::PathPrepend path(dir.path());
  {
    testutil::ScopedEnv only("PATH", dir.str().c_str());
    EXPECT_FALSE(CanAskOnMachine());
    Answer none = AskOnMachine("Allow?");
    EXPECT_FALSE(none.answered);
  }
  dir.Write("osascript", "#!/bin/sh\nprintf '%s' \"$2\" > \"$(dirname \"$0\")/script\"\necho 'button returned:Allow, gave up:false'\n", 0755);
  EXPECT_TRUE(CanAskOnMachine());
  Answer yes = AskOnMachine("Allow \"x\"?\n\nmore");
  EXPECT_TRUE(yes.answered);
  EXPECT_TRUE(yes.allowed);
  EXPECT_EQ(testutil::ReadFile(dir.path() / "script"),
            R"(display dialog "Allow \"x\"?\n\nmore" with title "Vorn" buttons {"Don't Allow", "Allow"} default button "Allow" cancel button "Don't Allow" with icon caution giving up after 900)");
  dir.Write("osascript", "#!/bin/sh\nexit 1\n", 0755);
  Answer no = AskOnMachine("Allow?");
  EXPECT_TRUE(no.answered);
  EXPECT_FALSE(no.allowed);
}

TEST(Describe, OneSentencePerMode) {
  EXPECT_EQ(Describe("local"), "Projects allowed in the console also need your OK in a dialog on this machine.");
  EXPECT_EQ(Describe("console"), "Projects allowed in the console are added at once (only this machine's own suggestions).");
  EXPECT_EQ(Describe("LOCAL"), Describe("console"));
}

}  // namespace
}  // namespace vorn::approvals
