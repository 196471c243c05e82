#include "internal/runner/workspace/records.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/runner/workspace/testrepo.h"
#include "internal/runner/workspace/worktrees.h"
#include "internal/testutil/testutil.h"

namespace vorn::workspace {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class RecordsTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp;
  GitWorktrees store{(tmp.path() / "root").string()};
  fs::path State() const { return fs::path(store.StateDir()); }
};

TEST_F(RecordsTest, MissingRecordIsEmptyAndBadIdsAreRefused) {
  auto rec = store.Record("job_a");
  ASSERT_TRUE(rec.has_value()) << testrepo::Err(rec);
  EXPECT_EQ(*rec, FolderRecord{});
  EXPECT_FALSE(fs::exists(State()));

  for (const char* bad : {"job_ABC", "../job_a", "job_a/../../x"}) {
    EXPECT_EQ(store.Record(bad).error().Message(), "invalid worktree id") << bad;
    EXPECT_EQ(store.SaveRecord(bad, {}).error().Message(), "invalid worktree id") << bad;
  }
  EXPECT_FALSE(fs::exists(State()));
}

TEST_F(RecordsTest, SavedRecordIsCompactJSONInKeyOrderAndPrivate) {
  FolderRecord rec{.repo = "web", .repo_path = "/p", .branch = "agent/job_a", .head = "abc", .removed = true};
  ASSERT_TRUE(store.SaveRecord("job_a", rec).has_value());
  EXPECT_EQ(testutil::ReadFile(State() / "job_a.json"),
            R"({"repo":"web","repo_path":"/p","branch":"agent/job_a","head":"abc","kept":false,"removed":true})");
  rec.adopted_from = "job_b";
  rec.continued_to = "job_c";
  ASSERT_TRUE(store.SaveRecord("job_a", rec).has_value());
  EXPECT_EQ(*store.Record("job_a"), rec);
  EXPECT_THAT(testutil::ReadFile(State() / "job_a.json"), ::testing::StartsWith(R"({"adopted_from":"job_b",)"));

  struct stat st {};
  ASSERT_EQ(::stat(State().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((State() / "job_a.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(State()), fs::directory_iterator()), 1);
}

TEST_F(RecordsTest, CorruptRecordIsAnError) {
  tmp.Write("root/.vorn-state/job_a.json", "{\"repo\":");
  EXPECT_FALSE(store.Record("job_a").has_value());
}

TEST_F(RecordsTest, PolicyDefaultsPartialFilesAndLimits) {
  EXPECT_EQ(*store.Policy(), (LifecyclePolicy{72, false}));

  tmp.Write("root/.vorn-state/policy.json", R"({"auto_cleanup":true})");
  EXPECT_EQ(*store.Policy(), (LifecyclePolicy{72, true}));

  tmp.Write("root/.vorn-state/policy.json", R"({"retention_hours":0})");
  EXPECT_EQ(store.Policy().error().Message(), "invalid stored retention policy");

  tmp.Write("root/.vorn-state/policy.json", "not json");
  EXPECT_FALSE(store.Policy().has_value());

  ASSERT_TRUE(store.SetPolicy(8760, true).has_value());
  EXPECT_EQ(testutil::ReadFile(State() / "policy.json"), R"({"retention_hours":8760,"auto_cleanup":true})");
  for (int64_t bad : {0, -1, 8761}) {
    EXPECT_EQ(store.SetPolicy(bad, false).error().Message(), "retention must be 1 to 8760 hours") << bad;
  }
  EXPECT_EQ(*store.Policy(), (LifecyclePolicy{8760, true}));
}

TEST_F(RecordsTest, ManagedIDsFromFoldersAndRecords) {
  auto none = store.ManagedIDs();
  ASSERT_TRUE(none.has_value()) << testrepo::Err(none);
  EXPECT_THAT(*none, IsEmpty());

  fs::create_directories(tmp.path() / "root" / "job_a");
  fs::create_directories(tmp.path() / "root" / "not-a-job");
  fs::create_directories(tmp.path() / "root" / ".vorn-state" / "job_d-notes");
  for (const char* f :
       {"job_a.json", "job_b.json", "job_c-checkpoints.json", "policy.json", ".state-x1", "job_e.json.tmp"}) {
    tmp.Write(std::string("root/.vorn-state/") + f, "{}");
  }
  EXPECT_THAT(*store.ManagedIDs(), UnorderedElementsAre("job_a", "job_b"));
}

protocol::WorktreeInfo Clean() {
  protocol::WorktreeInfo info;
  info.id = "job_a";
  info.present = true;
  info.backed_up = true;
  return info;
}

TEST(Blockers, EachConditionInOrder) {
  EXPECT_THAT(CleanupBlockers(Clean()), IsEmpty());

  auto dirty = Clean();
  dirty.changed = 3;
  EXPECT_THAT(CleanupBlockers(dirty), ElementsAre("3 tracked file changes"));

  protocol::WorktreeInfo all;
  all.error = "x";
  all.kept = true;
  all.busy = true;
  all.changed = 1;
  all.untracked = 2;
  all.ignored = 4;
  EXPECT_THAT(
      CleanupBlockers(all),
      ElementsAre("Inspection failed; inspect this folder on the machine", "Folder is not on this machine",
                  "Kept on this machine", "An agent, terminal, preview, or background program is using this folder",
                  "1 tracked file changes", "2 untracked files", "Ignored local files need review on the machine",
                  "The current commit has no verified remote-tracking copy"));

  auto regenerable_only = Clean();
  regenerable_only.regenerable = 12;
  EXPECT_THAT(CleanupBlockers(regenerable_only), IsEmpty());
}

TEST(Blockers, VariantsDropOneSentenceEach) {
  auto info = Clean();
  info.ignored = 1;
  info.backed_up = false;
  EXPECT_THAT(RemovalBlockers(true, info), ElementsAre("The current commit has no verified remote-tracking copy"));
  EXPECT_THAT(RemovalBlockers(false, info).size(), 2u);
  EXPECT_THAT(MergedBlockers(info), ElementsAre("Ignored local files need review on the machine"));
}

TEST(AutoClean, NeedsTheSwitchAnAgeAndNoBlockers) {
  const base::Time now = base::Time::FromUnixNano(1'800'000'000'000'000'000);
  const LifecyclePolicy on{72, true};
  auto info = Clean();
  EXPECT_FALSE(CanAutoClean(on, true, now, info)) << "never used";

  info.last_used_at = now.Add(-std::chrono::hours(72));
  EXPECT_TRUE(CanAutoClean(on, true, now, info)) << "exactly the retention";
  EXPECT_FALSE(CanAutoClean(on, false, now, info)) << "not eligible";
  EXPECT_FALSE(CanAutoClean({72, false}, true, now, info)) << "switch off";
  EXPECT_FALSE(CanAutoClean({0, true}, true, now, info)) << "impossible policy";

  info.last_used_at = now.Add(-std::chrono::hours(72) + std::chrono::seconds(1));
  EXPECT_FALSE(CanAutoClean(on, true, now, info)) << "one second short";

  info.last_used_at = now.Add(-std::chrono::hours(100));
  info.backed_up = false;
  EXPECT_FALSE(CanAutoClean(on, true, now, info));
  EXPECT_TRUE(CanAutoCleanMerged(on, true, now, info));
  info.changed = 1;
  EXPECT_FALSE(CanAutoCleanMerged(on, true, now, info));
}

}  // namespace
}  // namespace vorn::workspace
