// Self-update end to end: a copy of the built `vorn` (outside the build
// tree) started against the relay stand-in and a console serving another
// build, which it installs and restarts into within the same process.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "internal/protocol/envelope.h"
#include "internal/protocol/frames.h"
#include "internal/runner/localconfig/config.h"
#include "internal/runner/selfupdate/selfupdate.h"
#include "internal/testutil/build_paths.h"
#include "internal/testutil/testutil.h"
#include "tests/relay_standin/relay_standin.h"
#include "tests/standin/console_standin.h"
#include "tests/start/running_vorn.h"

namespace vorn {
namespace {

using std::chrono::seconds;

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp_.path() / "home");
    ASSERT_TRUE(localconfig::Save(Home() + "/runner.json", localconfig::Default()));
    ASSERT_TRUE(e2e::SaveCredentials(Home(), console_, relay_));
    exe_ = (tmp_.path() / "bin" / "vorn").string();
    std::filesystem::create_directories(tmp_.path() / "bin");
    // Without its debug information the program is a seventh of the size
    // to copy, serve and check; a plain copy where strip is missing.
    auto stripped =
        base::RunProcess(base::Background(), {.argv = {"strip", "--strip-debug", "-o", exe_, testutil::kVornBinary}});
    if (!stripped || !stripped->Success()) std::filesystem::copy_file(testutil::kVornBinary, exe_);
    served_ = testutil::ReadFile(exe_) + "\n";  // another build: one byte more
    served_sum_ = *selfupdate::FileChecksum(tmp_.Write("served", served_));
  }
  void TearDown() override {
    for (auto* p : {&vorn_, &second_}) {
      if (*p) {
        (void)(*p)->Signal(SIGTERM);
        (void)(*p)->Wait(base::Background());
      }
    }
  }
  std::string Home() const { return (tmp_.path() / "home").string(); }
  void Serve(const std::string& checksum) {
    const std::string asset = "/downloads/" + selfupdate::AssetName();
    console_.Override("GET", asset, {.content_type = "application/octet-stream", .body = served_});
    console_.Override("GET", asset + ".sha256", {.content_type = "text/plain", .body = checksum});
  }

  std::unique_ptr<base::Process> Start(std::string& log) {
    std::vector<std::string> env = base::CurrentEnviron();
    base::SetEnv(env, "QUORVANE_HOME", Home());
    base::SetEnv(env, "HOME", tmp_.str());
    // The first check at once rather than minutes after the start.
    base::SetEnv(env, "VORN_TEST_TIMERS", "autoupdate=1s");
    auto p = base::Process::Start({.argv = {exe_, "start"},
                                   .env = env,
                                   .dir = tmp_.str(),
                                   .timeout = e2e::kDrivenWork,
                                   .keep_output = false,
                                   .on_stderr_line = [this, &log](std::string_view line) {
                                     std::lock_guard lock(mu_);
                                     log += std::string(line) + "\n";
                                   }});
    EXPECT_TRUE(p) << p.error().Message();
    return p ? std::move(*p) : nullptr;
  }
  bool LogHas(const std::string& log, const std::string& text) {
    return relay_.WaitFor(
        [&] {
          std::lock_guard lock(mu_);
          return log.find(text) != std::string::npos;
        },
        e2e::kDrivenWork);
  }
  std::string Log(const std::string& log) {
    std::lock_guard lock(mu_);
    return log;
  }

  testutil::TempDir tmp_;
  standin::Console console_;
  relaystandin::RelayStandin relay_;
  std::string exe_, served_, served_sum_;
  std::mutex mu_;
  std::string log_, second_log_;
  std::unique_ptr<base::Process> vorn_, second_;
};

TEST_F(SelfUpdate, InstallsTheServedBuildAndRestartsIntoItInTheSameProcess) {
  // A sanitizer build of vorn is larger than any build the runner accepts.
  if (served_.size() > selfupdate::kBuildLimit) GTEST_SKIP() << "this vorn is over the download limit";
  Serve(served_sum_ + "  " + selfupdate::AssetName() + "\n");
  vorn_ = Start(log_);
  ASSERT_TRUE(vorn_);
  ASSERT_TRUE(relay_.WaitFor([&] { return relay_.Count(protocol::kFrameHello) == 1; }, e2e::kDrivenWork)) << Log(log_);
  const auto hello = relaystandin::OfType(relay_.AllFrames(), protocol::kFrameHello).at(0).data;
  EXPECT_NE(hello.find("\"auto_update\""), std::string::npos) << hello;

  ASSERT_TRUE(LogHas(log_, "restarting into the updated vorn")) << Log(log_);
  const std::string log = Log(log_);
  EXPECT_NE(log.find("Checking the console for a new vorn build\u2026"), std::string::npos) << log;
  EXPECT_NE(log.find("Installed build " + served_sum_.substr(0, 12)), std::string::npos) << log;
  EXPECT_NE(log.find("Restarting vorn; it reconnects in a few seconds."), std::string::npos) << log;
  ASSERT_TRUE(relay_.WaitFor([&] { return relay_.Count(protocol::kFrameHello) == 2; }, e2e::kDrivenWork)) << Log(log_);
  EXPECT_EQ(*selfupdate::FileChecksum(exe_), served_sum_);
  EXPECT_EQ(::kill(vorn_->Pid(), 0), 0);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(vorn_->Pid()) + "/exe").string(), exe_);

  // The new image holds the instance lock again.
  second_ = Start(second_log_);
  ASSERT_TRUE(second_);
  EXPECT_TRUE(LogHas(second_log_, "another vorn is already running as this machine")) << Log(second_log_);
}

}  // namespace
}  // namespace vorn
