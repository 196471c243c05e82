// The engine's publishing helpers in `vorn start` follow the delivery layer's
// text rules, not the engine's plain stand-in.
#include "cmd/vorn/start_publishing.h"

#include <gtest/gtest.h>

namespace vorn::cmd {
namespace {

TEST(GitPublishingTest, TitlesSubjectsAndNotesFollowThePublishRules) {
  GitPublishing p;
  EXPECT_EQ(p.PromptTitle("Hi, can you fix the login page? It crashes."), "Fix the login page");
  EXPECT_EQ(p.CommitSubject("## Summary\n**Fixed** the flaky test. Also cleaned up."), "Fixed the flaky test");
  EXPECT_EQ(p.Summary("# Add logout.\n\nBody line\n"), (executor::NoteText{"Add logout", "Body line"}));
}

TEST(GitPublishingTest, ANonProjectHasNoTarget) {
  GitPublishing p;
  protocol::Job job;
  job.id = "job_abc";
  job.repo = "missing";
  EXPECT_FALSE(p.Target(localconfig::Config{}, "/nonexistent", job, {}));
}

}  // namespace
}  // namespace vorn::cmd
