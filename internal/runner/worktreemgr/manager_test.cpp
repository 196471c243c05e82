/*
 * Runs the manager against real repositories, lock files and a journal in temporary folders, with
 * only the use flags and the notification faked. Each test prepares folders through the fixture,
 * triggers a refresh or an action, and reads the published catalog back. Actions are judged by
 * their exact error text, with empty text for success. Since every action ends in a refresh, the
 * notification count also shows how many refreshes have run.
 */
#include "internal/runner/worktreemgr/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/runner/workspace/testrepo.h"
#include "internal/testutil/testutil.h"

namespace vorn::worktreemgr {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using workspace::testrepo::TestRepo;

// Counts the probes and the owner's locks it hands out.
class CountingLocks final : public Locks {
 public:
  explicit CountingLocks(std::string dir) : locks_{std::move(dir)} {}
  base::Result<joblock::Release> TryLock(const std::string& id) const override {
    // Counted before the attempt, so a refused lock counts too.
    ++locks;
    return locks_.TryLock(id);
  }
  base::Result<joblock::Release> TryProbe(const std::string& id) const override {
    ++probes;
    return locks_.TryProbe(id);
  }
  // Mutable because the interface's methods are const.
  mutable int locks = 0;
  mutable int probes = 0;

 private:
  joblock::Locks locks_;
};

struct Fixture {
  TestRepo t;
  testutil::TempDir state;
  std::shared_ptr<CountingLocks> locks = std::make_shared<CountingLocks>(state.str() + "/locks");
  // A second handle on the same lock folder. It lets a test hold a job's lock as another holder
  // would, without adding to the counts.
  joblock::Locks raw{state.str() + "/locks"};
  journal::Journal jobs{state.str() + "/jobs"};
  bool busy = false;
  bool in_use = false;
  int notified = 0;
  // The manager's callback copies this on each call, so a test can change the repositories after
  // the manager is built.
  localconfig::Config config;
  std::unique_ptr<Manager> m;

  Fixture() {
    config.repos["proj"] = t.repo;
    m = std::make_unique<Manager>(Options{
        .spaces = t.store,
        .config = [this] { return base::Result<localconfig::Config>(config); },
        .journal = std::make_shared<JobJournal>(jobs),
        .locks = locks,
        .busy = [this](const std::string&) { return busy; },
        .in_use = [this](const std::string&) { return in_use; },
        .notify = [this] { ++notified; },
    });
  }

  // A job folder made for the project, known to the journal.
  std::string Job(const std::string& id) {
    auto folder = t.store.Prepare(t.repo, id);
    EXPECT_TRUE(folder.has_value()) << folder.error().Message();
    protocol::Job job;
    job.id = id;
    job.repo = "proj";
    EXPECT_TRUE(jobs.SaveJob(job));
    return folder ? *folder : "";
  }

  // The reference points into the manager's current catalog and is good only until the next
  // refresh or action replaces it.
  const protocol::WorktreeInfo& Item(size_t i) const { return m->Snapshot()->items->at(i); }

  protocol::SetupRequest Request(std::string action, std::string id) const {
    protocol::SetupRequest r;
    r.action = std::move(action);
    r.worktree = std::move(id);
    return r;
  }
};

std::string Err(const base::Status& st) { return st ? "" : st.error().Message(); }

TEST(Catalog, EmptyRootHasPolicyAndFreeSpace) {
  Fixture f;
  EXPECT_EQ(f.m->Snapshot(), nullptr);
  // The root has to exist, or the file system query fails and free_bytes stays absent.
  fs::create_directories(f.t.root);
  f.m->Refresh(base::Background());
  Catalog c = f.m->Snapshot();
  ASSERT_NE(c, nullptr);
  // An absent list would not equal an empty vector, so this also proves that items was set.
  EXPECT_EQ(c->items, std::vector<protocol::WorktreeInfo>{});
  EXPECT_EQ(c->retention_hours, 72);
  EXPECT_TRUE(c->free_bytes.has_value());
  EXPECT_EQ(c->error, "");
  EXPECT_EQ(f.notified, 1);
}

TEST(Catalog, ShowsTheFirst256FoldersInIdOrder) {
  Fixture f;
  // Saved from 299 down to 0, so the expected order must come from sorting. Three padded digits
  // make text order match number order, and a record alone is enough for a folder to be listed.
  for (int i = 299; i >= 0; --i) {
    ASSERT_TRUE(f.t.store.SaveRecord(fmt::format("job_{:03d}", i), {}));
  }
  f.m->Refresh(base::Background());
  Catalog c = f.m->Snapshot();
  ASSERT_EQ(c->items->size(), 256u);
  EXPECT_EQ(c->items->front().id, "job_000");
  EXPECT_EQ(c->items->back().id, "job_255");
  EXPECT_EQ(c->error, "Only the first 256 managed folders are shown; review remaining folders on the machine");
}

TEST(Catalog, BadStoredPolicyGivesTheErrorAndNoItems) {
  Fixture f;
  // Zero hours is below the minimum of 1. The policy is read first, so the refresh stops before it
  // lists job_a.
  f.t.home.tmp.Write("worktrees/.vorn-state/policy.json", R"({"retention_hours":0,"auto_cleanup":false})");
  f.Job("job_a");
  f.m->Refresh(base::Background());
  EXPECT_EQ(f.m->Snapshot()->error, "invalid stored retention policy");
  EXPECT_FALSE(f.m->Snapshot()->items.has_value());
}

TEST(Catalog, FolderOfARunningJobIsBusyAndRemovalIsRefused) {
  Fixture f;
  f.Job("job_run");
  auto run = f.raw.TryLock("job_run");
  ASSERT_TRUE(run);
  f.busy = true;
  f.m->Refresh(base::Background());
  EXPECT_TRUE(f.Item(0).busy);
  EXPECT_EQ(f.Item(0).repo, "proj");
  EXPECT_THAT(*f.Item(0).blockers, Contains("An agent, terminal, preview, or background program is using this folder"));
  auto req = f.Request("worktree.remove", "job_run");
  req.revision = f.Item(0).revision;
  EXPECT_EQ(Err(f.m->Act(base::Background(), req)), "folder is in use; wait for the agent or terminal to finish");
  // One from the refresh and one from the refused action, which refreshes as well.
  EXPECT_EQ(f.notified, 2);
  EXPECT_TRUE(fs::exists(f.t.root + "/job_run"));
  // The refresh only probed; the owner's action took the lock.
  EXPECT_GE(f.locks->probes, 2);
  EXPECT_EQ(f.locks->locks, 1);
}

TEST(Actions, KeepWhileInUseButNoRemoval) {
  Fixture f;
  f.Job("job_p");
  f.in_use = true;
  auto keep = f.Request("worktree.keep", "job_p");
  keep.keep = true;
  EXPECT_EQ(Err(f.m->Act(base::Background(), keep)), "");
  EXPECT_TRUE(f.Item(0).kept);
  EXPECT_THAT(*f.Item(0).blockers, Contains("Kept on this machine"));
  auto remove = f.Request("worktree.remove", "job_p");
  remove.revision = f.Item(0).revision;
  EXPECT_EQ(Err(f.m->Act(base::Background(), remove)),
            "folder is in use; finish the agent, terminal, or preview first");
  // With the use flag cleared, the request gets as far as the check for a missing revision.
  f.in_use = false;
  remove.revision = "";
  const base::Time before = f.m->Snapshot()->sampled_at;
  EXPECT_EQ(Err(f.m->Act(base::Background(), remove)), "inspect and review this folder before removal");
  EXPECT_NE(f.m->Snapshot(), nullptr);
  EXPECT_FALSE(f.m->Snapshot()->sampled_at.Before(before));
  // Three actions so far, refused ones included, and no direct refresh.
  EXPECT_EQ(f.notified, 3);
  EXPECT_EQ(Err(f.m->Act(base::Background(), f.Request("worktree.bogus", "job_p"))), "unknown worktree action");
  EXPECT_EQ(Err(f.m->Act(base::Background(), f.Request("worktree.inspect", "job_p"))), "");
  // The policy action returns before any folder is looked up, so an empty id is fine.
  auto policy = f.Request("worktree.policy", "");
  policy.retention_hours = 9000;
  EXPECT_EQ(Err(f.m->Act(base::Background(), policy)), "retention must be 1 to 8760 hours");
  policy.retention_hours = 24;
  policy.auto_cleanup = true;
  EXPECT_EQ(Err(f.m->Act(base::Background(), policy)), "");
  EXPECT_EQ(f.m->Snapshot()->retention_hours, 24);
  EXPECT_TRUE(f.m->Snapshot()->auto_cleanup);
}

TEST(Actions, RestoreOfAContinuedFolderAndFoldersWithoutAProject) {
  Fixture f;
  f.Job("job_src");
  auto record = f.t.store.Record("job_src");
  ASSERT_TRUE(record);
  record->continued_to = "job_next";
  ASSERT_TRUE(f.t.store.SaveRecord("job_src", *record));
  EXPECT_EQ(Err(f.m->Act(base::Background(), f.Request("worktree.restore", "job_src"))),
            "this folder continued in chat job_next");
  // Now neither the journal's name nor the record resolves and no repository is left to try. This
  // error wins over the continuation because the project is checked first.
  f.config.repos.clear();
  EXPECT_EQ(Err(f.m->Act(base::Background(), f.Request("worktree.keep", "job_src"))),
            "folder has no verified allowlisted repository");
}

TEST(Catalog, FolderUnknownToTheJournalIsAttributedAndRecorded) {
  Fixture f;
  TestRepo other;
  // Prepared directly instead of through Job, so the journal has no entry and the project must be
  // found another way.
  ASSERT_TRUE(f.t.store.Prepare(f.t.repo, "job_orphan"));
  f.config.repos["aaa-other"] = other.repo;  // first by name, but not its repository
  f.m->Refresh(base::Background());
  EXPECT_EQ(f.Item(0).repo, "proj");
  EXPECT_EQ(f.Item(0).error, "");
  auto record = f.t.store.Record("job_orphan");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->repo, "proj");
  EXPECT_EQ(record->repo_path, f.t.repo);
}

}  // namespace
}  // namespace vorn::worktreemgr
