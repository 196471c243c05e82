#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "internal/base/event.h"
#include "internal/testutil/testutil.h"
#include "internal/workers/echo/echo.h"

namespace vorn::echo {
namespace {

using ::testing::ElementsAre;

class Recorder : public workers::Emitter {
 public:
  void Assistant(const std::string& text) override { Add("assistant:" + text); }
  void Log(const std::string& text) override { Add("log:" + text); }
  void Tool(const std::string& name, const std::string& detail) override { Add("tool:" + name + " " + detail); }
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  base::Event first_reply;

 private:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    if (e.starts_with("assistant:")) first_reply.Close();
    events_.push_back(std::move(e));
  }
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

constexpr auto kFast = std::chrono::milliseconds(1);

TEST(Echo, AQuestionAwaitsInput) {
  Worker w(kFast);
  Recorder r;
  auto out = w.RunTurn(base::Background(), {.repo = "p", .repo_path = "/w/job_1", .prompt = "Ship it?"}, r);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, (workers::Outcome{.awaiting_input = true, .question = "What should I do next?"}));
  EXPECT_THAT(r.events(), ElementsAre("log:Starting echo session in /w/job_1",
                                      "assistant:Received 2 words for repo \"p\".", "assistant:You said: Ship it?"));
  EXPECT_EQ(w.Name(), "echo");
}

TEST(Echo, RepliesDoneOtherwise) {
  struct Case {
    workers::Turn turn;
    std::vector<std::string> events;
    bool awaits;
  };
  const Case cases[] = {
      {{.repo = "p", .repo_path = "/w", .prompt = "Why? ", .resume = true},
       {"log:Resuming echo session in /w", "assistant:Received 1 words for repo \"p\".",
        "assistant:You said: Why? "},
       true},
      {{.repo = "p", .repo_path = "/w", .prompt = "is it? no"},
       {"log:Starting echo session in /w", "assistant:Received 3 words for repo \"p\".",
        "assistant:You said: is it? no", "assistant:Done."},
       false},
      {{.repo = "my \"app\"", .repo_path = "/w", .prompt = ""},
       {"log:Starting echo session in /w", "assistant:Received 0 words for repo \"my \\\"app\\\"\".",
        "assistant:You said: ", "assistant:Done."},
       false},
  };
  for (const Case& c : cases) {
    Recorder r;
    auto out = Worker(kFast).RunTurn(base::Background(), c.turn, r);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->awaiting_input, c.awaits) << c.turn.prompt;
    EXPECT_EQ(r.events(), c.events);
  }
}

TEST(Echo, CancellingStopsTheTurnAtOnce) {
  // Cancelled right after the first reply, in the second pause.
  Worker w(std::chrono::seconds(2));
  Recorder r;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Result<workers::Outcome> out;
  std::jthread turn([&, ctx = ctx] { out = w.RunTurn(ctx, {.repo = "p", .repo_path = "/w", .prompt = "hi"}, r); });
  ASSERT_TRUE(r.first_reply.WaitFor(testutil::kDrivenWait));
  cancel();
  turn.join();
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(base::Is(out.error(), base::Canceled()));
  EXPECT_THAT(r.events(), ElementsAre("log:Starting echo session in /w", "assistant:Received 1 words for repo \"p\"."));
}

}  // namespace
}  // namespace vorn::echo
