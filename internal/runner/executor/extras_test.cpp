// The per-turn extras through the engine: attachments written into the
// worktree before the agent runs, and archive links that fail the turn.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/runner/executor/harness_test.h"
#include "internal/runner/executor/script_worker_test.h"

namespace vorn::executor {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> ErrorsOf(const std::vector<protocol::JobEvent>& events) {
  std::vector<std::string> texts;
  for (const auto& e : events) {
    if (e.type != protocol::EventType::kError) continue;
    if (auto t = base::FromJSON<protocol::ErrorPayload>(e.payload.bytes)) texts.push_back(t->message);
  }
  return texts;
}

TEST(Attachments, PicturesAreSavedAndAnUnsupportedOneIsReportedWhileTheTurnRuns) {
  Harness h;
  auto w = std::make_shared<ScriptWorker>();
  h.workers = {w};
  h.Build();
  protocol::JobStart start{.job = h.Job("job_a", "script"), .next_seq = 1};
  start.images = {{"image/png", "iVBORw0KGgo="}, {"image/bmp", "Qk0="}};
  h.engine().Start(start);
  ASSERT_TRUE(h.WaitStatus("job_a", "done"));
  ASSERT_TRUE(w->WaitTurns(1));

  const std::vector<std::string> images = w->Turns()[0].images;
  ASSERT_EQ(images.size(), 1u);
  const std::string folder = h.spaces_dir() + "/job_a/.vorn/attachments/";
  EXPECT_TRUE(images[0].starts_with(folder)) << images[0];
  EXPECT_TRUE(images[0].ends_with(".png")) << images[0];
  struct stat st {};
  ASSERT_EQ(::stat(images[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(ErrorsOf(h.Events("job_a")),
              ElementsAre(HasSubstr("could not save the images for the agent: \"image/bmp\"")));
}

TEST(Attachments, AnArchiveThatCannotBeFetchedFailsTheTurnBeforeTheAgent) {
  Harness h;
  auto w = std::make_shared<ScriptWorker>();
  h.workers = {w};
  h.Build();
  h.StartJob(h.Job("job_a", "script", "read [plan](vorn-archive:arc_abcdefghijklmnop)"));
  ASSERT_TRUE(h.WaitStatus("job_a", "failed", "ZIP downloads are unavailable on this runner"));
  EXPECT_TRUE(w->Turns().empty());
}

}  // namespace
}  // namespace vorn::executor
