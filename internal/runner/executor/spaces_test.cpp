// Job worktree choice: fresh folders, taking over a continued chat's folder
// (with the source's lock held for the whole hand-over), explicit reuse and
// fork, the wait for a busy source, and the cleanup's folder step.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "internal/runner/executor/harness_test.h"
#include "internal/runner/executor/script_worker_test.h"
#include "internal/runner/workspace/worktrees.h"

namespace vorn::executor {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A store that records its calls, notes whether the source's lock was held
// during a hand-over, and keeps folder records in memory.
class FakeSpaces final : public workspace::Workspaces,
                         public workspace::NewWorkspaces,
                         public workspace::Adopter,
                         public workspace::ExistingFolders,
                         public workspace::ContinuationSpaces,
                         public workspace::Remover {
 public:
  // Must be the lock directory the engine uses, or Held would probe files nobody locks.
  explicit FakeSpaces(std::string locks) : locks_{std::move(locks)} {}

  // Prepare and PrepareNew give the same path and differ only in the recorded word, which is how a
  // test tells which one the engine chose.
  base::Result<std::string> Prepare(const std::string&, const std::string& job_id) const override {
    return Note("prepare " + job_id, "/w/" + job_id);
  }
  base::Result<std::string> PrepareNew(const std::string&, const std::string& job_id) const override {
    return Note("new " + job_id, "/w/" + job_id);
  }
  base::Result<std::string> Adopt(const std::string&, const std::string& source,
                                  const std::string& job_id) const override {
    // Recorded before the folder check, so an attempt that finds no folder still shows in Calls().
    Note(fmt::format("adopt {} {} {}", source, job_id, Held(source)), "");
    if (!Has(source)) return base::Fail(workspace::ErrNoWorktree());
    // Taken only now because Note and Has lock mu_ themselves, and a std::mutex cannot be locked
    // twice by one thread.
    std::lock_guard lock(mu_);
    folders_.erase(source);
    folders_.insert(job_id);
    // Both sides of the hand-over are written, so the next reuse run sees adopted_from equal to
    // its source and goes to Prepare.
    records_[job_id].adopted_from = source;
    records_[source].continued_to = job_id;
    // The path keeps the source's name, so a test can see from the turn's repo_path that the
    // folder was really taken over.
    return "/w/" + source;
  }
  workspace::ExistingFolder Existing(const std::string& job_id) const override { return {"/w/" + job_id, Has(job_id)}; }
  base::Result<std::string> Fork(const std::string&, const std::string& source, const std::string& job_id,
                                 const std::string& base) const override {
    return Note(fmt::format("fork {} {} {} {}", source, job_id, base, Held(source)), "/w/" + job_id);
  }
  // An unknown job yields an empty record rather than an error, which ContinueSpace reads as
  // neither removed nor adopted.
  base::Result<workspace::FolderRecord> Record(const std::string& job_id) const override {
    std::lock_guard lock(mu_);
    auto it = records_.find(job_id);
    return it == records_.end() ? workspace::FolderRecord{} : it->second;
  }
  base::Status Remove(const std::string&, const std::string& job_id) const override {
    Note("remove " + job_id, "");
    return base::Ok();
  }

  // The Prepare methods do not register a folder, so a test calls this for each source whose
  // folder should exist.
  void AddFolder(const std::string& job_id) {
    std::lock_guard lock(mu_);
    folders_.insert(job_id);
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  bool Has(const std::string& job_id) const {
    std::lock_guard lock(mu_);
    return folders_.contains(job_id);
  }
  // "locked" when someone holds the job's lock file.
  std::string Held(const std::string& job_id) const {
    // Tries the lock and gives it straight back, so the probe leaves no lock behind. During a
    // hand-over the engine holds it, the try fails and the answer is "locked".
    auto probe = locks_.TryLock(job_id);
    if (!probe) return "locked";
    (*probe)();
    return "unlocked";
  }
  // Passes the result through so a store method can record its call and answer in one statement.
  std::string Note(std::string call, std::string result) const {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    return result;
  }

  joblock::Locks locks_;
  // The store's methods are const, so the state they record has to be mutable.
  mutable std::mutex mu_;
  mutable std::vector<std::string> calls_;
  mutable std::set<std::string> folders_;
  mutable std::map<std::string, workspace::FolderRecord> records_;
};

struct Fixture {
  // The short default lets a refused reuse fail after about 50 ms; a test that needs an endless
  // wait passes a longer one.
  explicit Fixture(base::Duration free_wait = std::chrono::milliseconds(50)) {
    spaces = std::make_shared<FakeSpaces>(h.locks_dir());
    h.spaces = spaces;
    h.workers = {worker};
    h.timings.source_poll = std::chrono::milliseconds(5);
    h.timings.free_poll = std::chrono::milliseconds(1);
    h.timings.free_wait = free_wait;
    // Both hooks run while the engine works, so they share mu with the tests that change in_use
    // and stoppable.
    h.worktree_in_use = [this](const std::string& id) {
      std::lock_guard lock(mu);
      return in_use.contains(id);
    };
    h.free_worktree = [this](const std::string& id) {
      std::lock_guard lock(mu);
      ++asked;
      // With stoppable false the request is counted but the folder stays in use, as with a preview
      // that will not close.
      if (stoppable) in_use.erase(id);
    };
    // Comes last, once the store, worker, timings and hooks are all set.
    h.Build();
  }
  protocol::Job Continuing(const std::string& id, const std::string& source, std::string mode = "") {
    protocol::Job job = h.Job(id, "script");
    job.continues_from = source;
    job.worktree_mode = std::move(mode);
    return job;
  }
  std::vector<std::string> Logs(const std::string& job) {
    std::vector<std::string> texts;
    for (const auto& e : h.Events(job)) {
      if (e.type != protocol::EventType::kLog) continue;
      if (auto t = base::FromJSON<protocol::TextPayload>(e.payload.bytes)) texts.push_back(t->text);
    }
    return texts;
  }
  // Accepts a failed run as well as a finished one, so a wrong outcome shows up in the checks that
  // follow instead of as a timeout.
  bool Done(const std::string& job) {
    return h.WaitFor(job, [](const auto& ev) {
      for (const auto& l : Lines(ev)) {
        if (l.starts_with("status:done") || l.starts_with("status:failed")) return true;
      }
      return false;
    });
  }

  Harness h;
  std::shared_ptr<ScriptWorker> worker = std::make_shared<ScriptWorker>();
  std::shared_ptr<FakeSpaces> spaces;
  std::mutex mu;
  std::set<std::string> in_use;  // guarded by mu
  bool stoppable = false;        // guarded by mu
  int asked = 0;                 // calls of free_worktree, guarded by mu
};

// Covers the implicit takeover: no mode is set, so PrepareSpace goes to AdoptSpace, and "locked"
// in the recorded call proves that the source's lock was held at that moment.
TEST(Spaces, ANewContinuationTakesOverTheSourcesFolderUnderItsLock) {
  Fixture f;
  f.spaces->AddFolder("job_s");
  f.h.StartJob(f.Continuing("job_j", "job_s"));
  ASSERT_TRUE(f.Done("job_j"));
  EXPECT_THAT(f.spaces->Calls(), ElementsAre("adopt job_s job_j locked"));
  EXPECT_THAT(f.Logs("job_j"), Contains("continuing in the previous chat's worktree (moved from job_s)"));
  EXPECT_EQ(f.worker->Turns()[0].repo_path, "/w/job_s");
  ASSERT_TRUE(f.h.WaitLog("took over the continued session's worktree"));
  // The source's lock was let go again.
  EXPECT_TRUE(joblock::Locks{f.h.locks_dir()}.TryLock("job_s"));
}

TEST(Spaces, ANewContinuationFallsBackToAFreshFolder) {
  Fixture f;
  // No folder here: a fresh one, no warning.
  f.h.StartJob(f.Continuing("job_a", "job_none"));
  // Each job is waited for before the next starts, which keeps the order of the recorded calls
  // fixed.
  ASSERT_TRUE(f.Done("job_a"));
  // The source's folder shows a preview: not even tried.
  f.spaces->AddFolder("job_p");
  {
    std::lock_guard lock(f.mu);
    f.in_use.insert("job_p");
  }
  f.h.StartJob(f.Continuing("job_b", "job_p"));
  ASSERT_TRUE(f.Done("job_b"));
  // The source is open in a terminal: a fresh folder, and the owner is told.
  f.spaces->AddFolder("job_t");
  // Holding the lock here stands for the terminal; LockJob then fails for job_c and the store is
  // never asked to adopt.
  auto held = joblock::Locks{f.h.locks_dir()}.TryLock("job_t");
  ASSERT_TRUE(held);
  f.h.StartJob(f.Continuing("job_c", "job_t"));
  ASSERT_TRUE(f.Done("job_c"));
  (*held)();

  // Only job_a gets as far as Adopt, which answers ErrNoWorktree. The other two are turned away
  // before the store is reached, so they show just their "new" call.
  EXPECT_THAT(f.spaces->Calls(), ElementsAre("adopt job_none job_a locked", "new job_a", "new job_b", "new job_c"));
  EXPECT_THAT(f.Logs("job_b"), Contains(testing::StartsWith("worktree /w/job_b")));
  EXPECT_THAT(f.Logs("job_c"), Contains("the previous chat is still running, so this one starts in a new worktree"));
  // ErrNoWorktree must not raise the warning meant for real failures.
  for (const std::string& line : f.h.Logs()) EXPECT_EQ(line.find("could not take over"), std::string::npos) << line;
}

TEST(Spaces, ExplicitContinuationsAreChecked) {
  Fixture f;
  struct Case {
    std::string id;
    std::string source;
    std::string mode;
    std::string base;
    std::string reason;
  };
  // job_x is known to the journal, in another project.
  protocol::Job other = f.h.Job("job_x", "echo");
  // Only the repo differs, so job_4 passes the journal lookup and is refused by the comparison
  // with its own repo.
  other.repo = "elsewhere";
  ASSERT_TRUE(f.h.journal().SaveJob(other));
  const std::vector<Case> cases = {
      {"job_1", "job_s", "move", "", "unknown working-files mode"},
      {"job_2", "", "reuse", "", "continuation has no source chat"},
      {"job_3", "job_unknown", "reuse", "", "source chat is not on this machine and project"},
      {"job_4", "job_x", "fork", "", "source chat is not on this machine and project"},
  };
  for (const Case& c : cases) {
    protocol::Job job = f.Continuing(c.id, c.source, c.mode);
    f.h.StartJob(job);
    ASSERT_TRUE(f.h.WaitStatus(c.id, "failed", c.reason)) << c.id;
  }
  // A fork from a given commit looks at nothing of the source's.
  protocol::Job fork = f.Continuing("job_5", "job_unknown", "fork");
  // With a base set, ContinueSpace forks before the journal check, so the unknown source that sank
  // job_3 does no harm here.
  fork.worktree_base = "0123456789abcdef0123456789abcdef01234567";
  f.h.StartJob(fork);
  ASSERT_TRUE(f.Done("job_5"));
  // One call in all: the four refused jobs made nothing, and "unlocked" shows that this fork did
  // not take the source's lock.
  EXPECT_THAT(f.spaces->Calls(),
              ElementsAre("fork job_unknown job_5 0123456789abcdef0123456789abcdef01234567 unlocked"));
  EXPECT_THAT(f.worker->Turns(), testing::SizeIs(1));
}

TEST(Spaces, ReuseWaitsForABusySourceThenTakesItsFolder) {
  Fixture f;
  protocol::Job source = f.h.Job("job_s", "gate");
  f.h.StartJob(source);
  // The source must be inside its turn before the reuse job starts; otherwise there might be
  // nothing to wait for.
  ASSERT_TRUE(f.h.gate().WaitTurns(1));
  f.spaces->AddFolder("job_s");
  f.h.StartJob(f.Continuing("job_j", "job_s", "reuse"));
  // The first event is the reminder, so the wait has begun before the source is released.
  ASSERT_TRUE(f.h.WaitFor("job_j", [](const auto& ev) { return !ev.empty(); }));
  f.h.gate().Release();
  ASSERT_TRUE(f.Done("job_j"));
  const auto lines = Lines(f.h.Events("job_j"));
  EXPECT_EQ(lines[0],
            "reminder:waiting_worktree:Waiting for the previous chat and its checks to finish before reusing its "
            "worktree.");
  // The fixture polls every 5 ms, so a reminder sent on each round would be counted more than
  // once.
  EXPECT_EQ(Count(f.h.Events("job_j"), lines[0]), 1u);
  EXPECT_THAT(f.spaces->Calls(), ElementsAre("new job_s", "adopt job_s job_j locked"));

  // The next run of the job finds its folder and goes straight to Prepare.
  f.h.Send(f.Continuing("job_j", "job_s", "reuse"), Harness::Message("more", "m1"), "c1");
  // Two "done" lines, one for each run; waiting for just one would be satisfied by the first run.
  ASSERT_TRUE(f.h.WaitFor("job_j", [](const auto& ev) { return Count(ev, "status:done") == 2; }));
  // Adopt registered job_j and its adopted_from, so ContinueSpace settles this run without
  // touching the source.
  EXPECT_EQ(f.spaces->Calls().back(), "prepare job_j");
}

TEST(Spaces, ReuseFreesTheSourcesFolderOrRefuses) {
  Fixture f;
  protocol::Job source = f.h.Job("job_s", "script");
  f.h.StartJob(source);
  ASSERT_TRUE(f.Done("job_s"));
  {
    std::lock_guard lock(f.mu);
    // The source's run is over, so it is neither busy nor locked; the folder in use is the only
    // obstacle left.
    f.in_use.insert("job_s");
  }
  // No way to stop the preview: refused.
  f.h.StartJob(f.Continuing("job_a", "job_s", "reuse"));
  ASSERT_TRUE(f.h.WaitStatus("job_a", "failed",
                             "the previous chat's preview or background programs would not stop; close them from the "
                             "machine's page, or continue in a separate worktree"));
  EXPECT_EQ(f.spaces->Calls().back(), "new job_s");  // nothing made for job_a

  // A preview that stops when asked: the folder is handed over.
  f.spaces->AddFolder("job_s");
  {
    std::lock_guard lock(f.mu);
    f.stoppable = true;
  }
  f.h.StartJob(f.Continuing("job_b", "job_s", "reuse"));
  ASSERT_TRUE(f.Done("job_b"));
  EXPECT_EQ(f.spaces->Calls().back(), "adopt job_s job_b locked");
}

TEST(Spaces, AStopEndsTheWaitForTheSourcesFolder) {
  // A folder that never frees: only the stop can end the hour's wait.
  Fixture f(std::chrono::hours(1));
  f.h.StartJob(f.h.Job("job_s", "script"));
  ASSERT_TRUE(f.Done("job_s"));
  {
    std::lock_guard lock(f.mu);
    f.in_use.insert("job_s");
  }
  f.h.StartJob(f.Continuing("job_a", "job_s", "reuse"));
  // Once asked is above zero, the engine has passed the busy and lock checks and is in FreeFolder,
  // so the stop lands in the wait under test.
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        std::lock_guard lock(f.mu);
        return f.asked > 0;
      },
      std::chrono::seconds(30)));
  const auto began = std::chrono::steady_clock::now();
  f.h.Stop();
  // Far below the hour of free_wait, yet roomy enough for a slow machine: only a wait that the
  // stop cuts short can pass.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::minutes(1));
}

// FakeSpaces has no folder policy, so RemoveWorktree goes on to the store's Remove.
TEST(Spaces, CleanupRemovesTheFolderWhenTheStoreKeepsNone) {
  Fixture f;
  protocol::Job job = f.h.Job("job_d", "script");
  f.h.StartJob(job);
  ASSERT_TRUE(f.Done("job_d"));
  protocol::JobCommand cleanup;
  cleanup.kind = protocol::CommandKind::kCleanup;
  f.h.Send(job, cleanup, "c1");
  // This line is logged after Remove returns, so the call is already recorded when the next check
  // reads it.
  ASSERT_TRUE(f.h.WaitLog("job deleted; worktree removed"));
  EXPECT_EQ(f.spaces->Calls().back(), "remove job_d");
}

}  // namespace
}  // namespace vorn::executor
