/*
 * Exercises the preview check against a real journal and a real runner.json in a temporary folder.
 * Two jobs are stored but only the project of one is listed, so each refusal can be traced to its
 * own cause by the error message: the journal, the allowlist or the parsing of the file.
 */
#include <gtest/gtest.h>

#include "cmd/vorn/start_load.h"
#include "internal/testutil/testutil.h"

namespace vorn::cmd {
namespace {

TEST(PreviewAllowed, TheJournalAndTheAllowlistDecide) {
  testutil::TempDir tmp;
  const std::string jobs = (tmp.path() / "jobs").string(), config = (tmp.path() / "runner.json").string();
  journal::Journal journal{jobs};
  ASSERT_TRUE(journal.SaveJob({.id = "job_in", .runner_id = "r", .repo = "alpha", .cli = "echo"}));
  ASSERT_TRUE(journal.SaveJob({.id = "job_out", .runner_id = "r", .repo = "beta", .cli = "echo"}));
  localconfig::Config c = localconfig::Default();
  c.repos = {{"alpha", tmp.str()}};
  ASSERT_TRUE(localconfig::Save(config, c));

  EXPECT_TRUE(PreviewAllowed(jobs, config, "job_in"));
  auto unknown = PreviewAllowed(jobs, config, "job_never");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "session has not started yet");
  // An id with a path in it gets the same answer as an unknown job, although its last part names a
  // stored one.
  auto escaping = PreviewAllowed(jobs, config, "../job_in");
  ASSERT_FALSE(escaping);
  EXPECT_EQ(escaping.error().Message(), "session has not started yet");
  auto out = PreviewAllowed(jobs, config, "job_out");
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().Message().find("repo is not in this runner's allowlist"), std::string::npos);

  // Overwrites the good file; the job that passed above now fails, which shows that the settings
  // are loaded again on every call and that a broken file refuses the preview.
  tmp.Write("runner.json", "{not json");
  auto broken = PreviewAllowed(jobs, config, "job_in");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Message().starts_with("parse ")) << broken.error().Message();
}

}  // namespace
}  // namespace vorn::cmd
