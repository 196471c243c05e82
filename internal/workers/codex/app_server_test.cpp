#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "internal/base/context.h"
#include "internal/testutil/build_paths.h"
#include "internal/testutil/testutil.h"
#include "internal/workers/codex/app_server.h"
#include "internal/workers/codex/codex.h"

namespace vorn::codex {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string FakeCodex() { return std::string(testutil::kFakesDir) + "/codex"; }

TEST(ForkRequests, ThreeJSONLines) {
  EXPECT_EQ(ForkRequests("th\"1"),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"clientInfo\":{\"name\":\"vorn\","
            "\"version\":\"1\"}}}\n"
            "{\"jsonrpc\":\"2.0\",\"method\":\"initialized\"}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"thread/fork\",\"params\":{\"excludeTurns\":true,"
            "\"threadId\":\"th\\\"1\"}}\n");
}

TEST(ParseForkReply, OnlyTheAnswerWithID2Counts) {
  EXPECT_FALSE(ParseForkReply("not json"));
  EXPECT_FALSE(ParseForkReply(R"({"method":"thread/started","params":{}})"));
  EXPECT_FALSE(ParseForkReply(R"({"id":1,"result":{"thread":{"id":"wrong"}}})"));
  EXPECT_FALSE(ParseForkReply(R"({"id":"2","result":{}})"));
  EXPECT_EQ(ParseForkReply(R"({"id":2,"result":{"thread":{"id":"new-1"}}})").value().value(), "new-1");
  EXPECT_EQ(ParseForkReply(R"({"id":2,"error":{"code":-32600,"message":"thread not found"}})")->error().Message(),
            "thread not found");
  EXPECT_EQ(ParseForkReply(R"({"id":2,"result":{"thread":{"id":""}}})")->error().Message(),
            "codex forked the conversation but gave no id for it");
  EXPECT_EQ(ParseForkReply(R"({"id":2,"result":null})")->error().Message(),
            "codex forked the conversation but gave no id for it");
}

TEST(ParseRateLimits, MainLimitFirstThenOthersByID) {
  const std::string result = R"({
    "rateLimits": {"limitId": "A", "limitName": null, "planType": "pro",
      "primary": {"usedPercent": 12.5, "windowDurationMins": 300, "resetsAt": 1767225600},
      "secondary": {"usedPercent": 40, "windowDurationMins": 10080, "resetsAt": 0}},
    "rateLimitsByLimitId": {
      "C": {"limitId": "C", "limitName": "", "primary": {"usedPercent": 1, "windowDurationMins": 1440, "resetsAt": -5}},
      "B": {"limitId": "B", "limitName": "N", "primary": {"usedPercent": 3, "windowDurationMins": 300, "resetsAt": 0}},
      "A": {"limitId": "A", "primary": {"usedPercent": 99, "windowDurationMins": 300}},
      "D": null
    }})";
  auto usage = ParseRateLimits(result);
  ASSERT_TRUE(usage) << usage.error().Message();
  EXPECT_EQ(usage->plan, "pro");
  EXPECT_THAT(usage->windows,
              ElementsAre(workers::UsageWindow{"5h", 12.5, 300, base::Time{.unix_sec = 1767225600}},
                          workers::UsageWindow{"Weekly", 40, 10080, {}}, workers::UsageWindow{"N 5h", 3, 300, {}},
                          workers::UsageWindow{"C Daily", 1, 1440, {}}));
  for (const char* bad : {"", "null", R"({"rateLimits":null})", R"({"rateLimits":"x"})"}) {
    auto none = ParseRateLimits(bad);
    ASSERT_FALSE(none) << bad;
    EXPECT_EQ(none.error().Message(), "codex returned no rate limits");
  }
}

// The fake codex with its answers in a folder, its runs recorded in another.
class AppServerTest : public ::testing::Test {
 protected:
  AppServerTest()
      : record_env("FAKE_CODEX_RECORD", (tmp.path() / "runs").c_str()),
        rpc_env("FAKE_CODEX_RPC", (tmp.path() / "rpc").c_str()),
        mode_env("FAKE_CODEX_APP_SERVER", nullptr) {
    std::filesystem::create_directories(tmp.path() / "runs");
    std::filesystem::create_directories(tmp.path() / "rpc");
  }
  void Answer(const std::string& name, const std::string& lines) { tmp.Write("rpc/" + name, lines); }
  std::string Recorded(int run, const std::string& what) {
    return testutil::ReadFile(tmp.path() / ("runs/run-" + std::to_string(run)) / what);
  }
  AppServerCommand Command() { return {.argv = {FakeCodex(), "app-server"}}; }

  testutil::TempDir tmp;
  testutil::ScopedEnv record_env;
  testutil::ScopedEnv rpc_env;
  testutil::ScopedEnv mode_env;
};

TEST_F(AppServerTest, ForkReturnsTheNewIDAfterNotificationsAndOtherAnswers) {
  Answer("start", "{\"method\":\"server/ready\"}\n");
  Answer("1", "{\"id\":1,\"result\":{\"userAgent\":\"x\"}}\n");
  Answer("2",
         "garbage\n{\"method\":\"thread/started\",\"params\":{}}\n{\"id\":2,\"result\":{\"thread\":{\"id\":"
         "\"0199-new\"}}}\n");
  testutil::TempDir worktree;
  Adapter adapter(Options{.binary = FakeCodex()});
  auto id = adapter.ForkSession(base::Background(), {.repo_path = worktree.str(), .env = {"EXTRA=1"}}, "0199-old");
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, "0199-new");
  EXPECT_EQ(Recorded(1, "args"), "app-server\n");
  EXPECT_EQ(Recorded(1, "stdin"), ForkRequests("0199-old"));
}

TEST_F(AppServerTest, ForkAnswerWithAnError) {
  Answer("2", "{\"id\":2,\"error\":{\"code\":1,\"message\":\"no rollout found for thread id 0199\"}}\n");
  auto id = ForkThread(base::Background(), Command(), "0199");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message(), "no rollout found for thread id 0199");
}

TEST_F(AppServerTest, ProgramsThatEndOrHangWithoutAnswering) {
  testutil::ScopedEnv exit_at_once("FAKE_CODEX_APP_SERVER", "exit");
  auto id = ForkThread(base::Background(), Command(), "0199");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message(), "codex app-server ended without forking the conversation");
  auto usage = ReadRateLimits(base::Background(), Command());
  ASSERT_FALSE(usage);
  EXPECT_EQ(usage.error().Message(), "codex app-server: app-server closed before answering");

  // Silent for good: the caller's end counts as the time limit passing.
  testutil::ScopedEnv hang("FAKE_CODEX_APP_SERVER", "hang");
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(300));
  id = ForkThread(ctx, Command(), "0199");
  cancel();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message(), "codex app-server did not answer within 1m0s");
}

TEST_F(AppServerTest, AMissingProgramFailsToStart) {
  auto id = ForkThread(base::Background(), {.argv = {(tmp.path() / "no-such-codex").string(), "app-server"}}, "1");
  ASSERT_FALSE(id);
  EXPECT_THAT(id.error().Message(), HasSubstr("no-such-codex"));
}

TEST_F(AppServerTest, UsageReadsTheRateLimitsWindows) {
  Answer("1", "{\"method\":\"note\"}\n{\"id\":7,\"result\":{}}\n{\"id\":1,\"result\":{}}\n");
  Answer("2",
         "{\"id\":2,\"result\":{\"rateLimits\":{\"limitId\":\"codex\",\"planType\":\"plus\",\"primary\":{"
         "\"usedPercent\":5,\"windowDurationMins\":300,\"resetsAt\":100},\"secondary\":{\"usedPercent\":50,"
         "\"windowDurationMins\":10080}},\"rateLimitsByLimitId\":{\"codex\":{\"limitId\":\"codex\"},\"other\":{"
         "\"limitId\":\"other\",\"primary\":{\"usedPercent\":1,\"windowDurationMins\":60}}}}}\n");
  Adapter adapter(Options{.binary = FakeCodex()});
  auto usage = adapter.Usage(base::Background());
  ASSERT_TRUE(usage) << usage.error().Message();
  EXPECT_EQ(usage->plan, "plus");
  EXPECT_THAT(usage->windows,
              ElementsAre(workers::UsageWindow{"5h", 5, 300, base::Time{.unix_sec = 100}},
                          workers::UsageWindow{"Weekly", 50, 10080, {}}, workers::UsageWindow{"other 1h", 1, 60, {}}));
  EXPECT_EQ(Recorded(1, "args"), "-s\nread-only\n-a\nnever\napp-server\n");
  EXPECT_EQ(Recorded(1, "stdin"),
            "{\"id\":1,\"method\":\"initialize\",\"params\":{\"clientInfo\":{\"name\":\"quorvane\",\"version\":"
            "\"1\"}}}\n"
            "{\"method\":\"initialized\",\"params\":{}}\n"
            "{\"id\":2,\"method\":\"account/rateLimits/read\",\"params\":{}}\n");
}

TEST_F(AppServerTest, UsageErrorsNameTheirStep) {
  Answer("1", "{\"id\":1,\"error\":{\"message\":\"not signed in\"}}\n");
  auto usage = ReadRateLimits(base::Background(), Command());
  ASSERT_FALSE(usage);
  EXPECT_EQ(usage.error().Message(), "codex app-server: not signed in");

  Answer("1", "{\"id\":1,\"result\":{}}\n");
  Answer("2", "{\"id\":2,\"error\":{\"message\":\"rate limits unavailable\"}}\n");
  usage = ReadRateLimits(base::Background(), Command());
  ASSERT_FALSE(usage);
  EXPECT_EQ(usage.error().Message(), "codex rate limits: rate limits unavailable");

  // A line over the limit ends the reading instead of being held whole.
  Answer("2", "{\"method\":\"" + std::string(kUsageMaxLine, 'x') + "\"}\n{\"id\":2,\"result\":{}}\n");
  usage = ReadRateLimits(base::Background(), Command());
  ASSERT_FALSE(usage);
  EXPECT_EQ(usage.error().Message(), "codex rate limits: app-server wrote a line longer than 4 MiB");

  Answer("2", "{\"id\":2,\"result\":{\"rateLimits\":null}}\n");
  usage = ReadRateLimits(base::Background(), Command());
  ASSERT_FALSE(usage);
  EXPECT_EQ(usage.error().Message(), "codex returned no rate limits");
}

}  // namespace
}  // namespace vorn::codex
