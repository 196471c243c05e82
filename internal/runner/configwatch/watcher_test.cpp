#include "internal/runner/configwatch/watcher.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"

namespace vorn::configwatch {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;

// Runs a watcher on its own thread and records what it applies and logs.
class WatcherFixture : public ::testing::Test {
 protected:
  void Start(base::Duration every) {
    watcher_.path = path_;
    watcher_.saved = saved_;
    watcher_.every = every;
    watcher_.apply = [this](const base::Context&, const localconfig::Config& config) {
      std::lock_guard lock(mu_);
      applied_.push_back(config);
      changed_.notify_all();
    };
    watcher_.log = base::Logger(base::LogFormat::kText, base::LogLevel::kInfo, [this](std::string_view record) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(record);
      changed_.notify_all();
    });
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    thread_ = std::jthread([this, ctx] { result_ = watcher_.Run(ctx); });
    SyncWithWatcher();
    ASSERT_FALSE(HasFatalFailure());
  }

  void TearDown() override {
    if (!thread_.joinable()) return;
    cancel_();
    thread_.join();
    EXPECT_TRUE(result_);
  }

  // Replaces the settings file at once with text and a modification time of
  // its own, so that the watcher sees exactly one new state per write.
  void Write(const std::string& text) {
    const std::string temp = path_ + ".new";
    {
      FILE* f = std::fopen(temp.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs(text.c_str(), f);
      std::fclose(f);
    }
    ++stamp_;
    const struct timespec times[2] = {{1'700'000'000 + stamp_, 0}, {1'700'000'000 + stamp_, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, temp.c_str(), times, 0), 0);
    ASSERT_EQ(std::rename(temp.c_str(), path_.c_str()), 0);
  }

  // Waits until pred holds (under the lock) or the time passes.
  bool WaitUntil(const std::function<bool()>& pred, base::Duration limit = kDeadline) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, pred);
  }

  size_t Applied() {
    std::lock_guard lock(mu_);
    return applied_.size();
  }
  localconfig::Config LastApplied() {
    std::lock_guard lock(mu_);
    return applied_.back();
  }
  // Call with mu_ held (inside a WaitUntil predicate), or use CountLogs.
  size_t LogsContaining(std::string_view text) {
    size_t n = 0;
    for (const auto& record : logs_) n += record.find(text) != std::string::npos;
    return n;
  }

  size_t CountLogs(std::string_view text) {
    std::lock_guard lock(mu_);
    return LogsContaining(text);
  }

  testutil::TempDir dir_;
  std::string path_ = (dir_.path() / "runner.json").string();
  nudge::Signal saved_ = nudge::New();

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<localconfig::Config> applied_;
  std::vector<std::string> logs_;

 private:
  // The watcher ignores what the file holds when it starts; a first change
  // proves it has taken its first look. Each attempt waits on the apply.
  void SyncWithWatcher() {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < until) {
      Write(R"({"default_cli": "sync"})");
      saved_.Notify();
      if (WaitUntil([&] { return !applied_.empty(); }, 20ms)) break;
    }
    std::lock_guard lock(mu_);
    ASSERT_FALSE(applied_.empty()) << "the watcher never applied a change";
    applied_.clear();
    logs_.clear();
  }

  Watcher watcher_;
  std::function<void()> cancel_;
  std::jthread thread_;
  base::Status result_;
  int stamp_ = 0;
};

TEST_F(WatcherFixture, AppliesAnOutsideEditAtTheNextPoll) {
  ASSERT_NO_FATAL_FAILURE(Start(5ms));
  Write(R"({"repos": {"web": "/src/web"}})");
  ASSERT_TRUE(WaitUntil([&] { return applied_.size() == 1; }));
  EXPECT_EQ(LastApplied().RepoNames(), std::vector<std::string>{"web"});
  ASSERT_TRUE(WaitUntil([&] { return LogsContaining("msg=\"runner.json reloaded\" repos=[web]") == 1; }));
}

TEST_F(WatcherFixture, SavedSignalAppliesAtOnceAndOnlyRealChanges) {
  ASSERT_NO_FATAL_FAILURE(Start(1h));  // only the signal can wake it within the test
  saved_.Notify();  // nothing changed: nothing to apply
  Write(R"({"repos": {"api": "/src/api"}})");
  saved_.Notify();
  ASSERT_TRUE(WaitUntil([&] { return applied_.size() == 1; }));
  EXPECT_EQ(LastApplied().RepoNames(), std::vector<std::string>{"api"});
  saved_.Notify();
  EXPECT_FALSE(WaitUntil([&] { return applied_.size() > 1; }, 100ms));
}

TEST_F(WatcherFixture, InvalidJsonWarnsOnceAndKeepsThePreviousSettings) {
  ASSERT_NO_FATAL_FAILURE(Start(2ms));
  Write("{\"repos\": ");
  const std::string kWarning =
      "msg=\"runner.json changed but could not be read; keeping the previous settings\"";
  ASSERT_TRUE(WaitUntil([&] { return LogsContaining(kWarning) == 1; }));
  // Many polls of the unchanged, still broken file must not warn again.
  EXPECT_FALSE(WaitUntil([&] { return LogsContaining(kWarning) > 1; }, 100ms));
  EXPECT_EQ(Applied(), 0u);

  Write(R"({"default_cli": "codex"})");
  ASSERT_TRUE(WaitUntil([&] { return applied_.size() == 1; }));
  EXPECT_EQ(LastApplied().default_cli, "codex");
  EXPECT_EQ(CountLogs(kWarning), 1u);
}

TEST_F(WatcherFixture, DeletingTheFileAppliesTheDefaults) {
  ASSERT_NO_FATAL_FAILURE(Start(2ms));
  Write(R"({"repos": {"web": "/src/web"}, "default_cli": "claude"})");
  ASSERT_TRUE(WaitUntil([&] { return applied_.size() == 1; }));
  std::filesystem::remove(path_);
  ASSERT_TRUE(WaitUntil([&] { return applied_.size() == 2; }));
  EXPECT_EQ(LastApplied(), localconfig::Default());
}

}  // namespace
}  // namespace vorn::configwatch
