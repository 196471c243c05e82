/*
 * Runs the real executor over stores in a temporary home, with thin wrappers that let a test
 * count, fail or cut off what the engine does. A test sets the knobs, calls Build, feeds jobs and
 * commands, then waits for text lines derived from the journal. One shared mutex guards the crash
 * flag, the captured logs, the accepted drafts and the sink's writes, and its condition variable
 * wakes the waiting test. Crash and Restart depend on that mutex to separate what was stored
 * before the crash from what is dropped after it.
 */
#include "internal/runner/executor/harness_test.h"

#include <filesystem>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/runner/executor/run.h"
#include "internal/runner/workspace/interfaces.h"
#include "internal/workers/echo/echo.h"

namespace vorn::executor {
namespace {

// Upper limit for each wait here. A condition that holds sooner returns sooner, so only a failing
// test takes this long.
constexpr auto kWait = std::chrono::seconds(30);

// Folders under <home>/spaces, one per job.
class TempSpaces final : public workspace::Workspaces {
 public:
  explicit TempSpaces(std::string root) : root_(std::move(root)) {}
  // The folder depends on the job id alone, so a test can put files in it before the job starts
  // and the engine will find them there.
  base::Result<std::string> Prepare(const std::string&, const std::string& job_id) const override {
    const std::string dir = root_ + "/" + job_id;
    VORN_RETURN_IF_ERROR(base::MkdirAll(dir));
    return dir;
  }

 private:
  std::string root_;
};

// Counts the saves of job records; reads fail part-way while read_limit is
// not negative, after that many events.
class CountingJournal final : public Journal {
 public:
  CountingJournal(std::shared_ptr<Journal> inner, std::shared_ptr<std::atomic<int>> saves,
                  std::shared_ptr<std::atomic<int>> read_limit)
      : inner_(std::move(inner)), saves_(std::move(saves)), read_limit_(std::move(read_limit)) {}
  // With a limit of 3 and five stored events, the caller gets the first three and then an error.
  // The error comes even if the limit exceeds the number of events, so a caller must not take a
  // filled list for a complete one.
  base::Status Events(const std::string& id, std::vector<protocol::JobEvent>& out) const override {
    const int limit = read_limit_->load();
    if (limit < 0) return inner_->Events(id, out);
    std::vector<protocol::JobEvent> all;
    VORN_RETURN_IF_ERROR(inner_->Events(id, all));
    for (size_t i = 0; i < all.size() && i < static_cast<size_t>(limit); ++i) out.push_back(all[i]);
    return base::Failf("read {}: input/output error", id);
  }
  base::Result<int64_t> LastSeq(const std::string& id) const override {
    // Any limit from 0 up makes this fail, since there is no partial answer to give.
    if (read_limit_->load() >= 0) return base::Failf("read {}: input/output error", id);
    return inner_->LastSeq(id);
  }
  base::Result<std::vector<std::string>> JobIDs() const override { return inner_->JobIDs(); }
  base::Result<base::Time> LastActivity(const std::string& id) const override { return inner_->LastActivity(id); }
  base::Result<protocol::Job> LoadJob(const std::string& id) const override { return inner_->LoadJob(id); }
  base::Status SaveJob(const protocol::Job& job) const override {
    saves_->fetch_add(1);
    return inner_->SaveJob(job);
  }

 private:
  std::shared_ptr<Journal> inner_;
  std::shared_ptr<std::atomic<int>> saves_;
  std::shared_ptr<std::atomic<int>> read_limit_;
};

// The inbox as a live process sees it; after a crash nothing reaches it.
class GatedInbox final : public CommandInbox {
 public:
  GatedInbox(inbox::Inbox& inbox, std::shared_ptr<std::mutex> mu, std::shared_ptr<bool> dead)
      : inbox_(inbox), mu_(std::move(mu)), dead_(std::move(dead)) {}
  base::Status Done(const std::string& job_id, const std::string& command_id) override {
    std::lock_guard lock(*mu_);
    // Reports success while leaving the entry pending, so that Restart can replay the command. The
    // check and the write share one lock with Crash, so a Done either lands before the crash or
    // not at all.
    if (*dead_) return base::Ok();
    return inbox_.Done(job_id, command_id);
  }

 private:
  inbox::Inbox& inbox_;
  std::shared_ptr<std::mutex> mu_;
  std::shared_ptr<bool> dead_;
};

// For a reminder about a queue request the outcome is shown in place of the text.
std::string ReminderDetail(const protocol::ReminderPayload& r) {
  if (r.queue) return std::string(r.queue->outcome.text());
  return r.text;
}

}  // namespace

// --- GateWorker ---------------------------------------------------------------

base::Result<workers::Outcome> GateWorker::RunTurn(const base::Context& ctx, workers::Turn turn,
                                                   workers::Emitter& emitter) {
  {
    // The prompt is recorded before the wait for a permit, so WaitTurns reports turns that have
    // started, not turns that have finished.
    std::lock_guard lock(mu_);
    prompts_.push_back(turn.prompt);
  }
  cv_.notify_all();
  emitter.Log("working");
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // Permits add up: a Release made before the turn arrives is kept, and the turn then passes
      // at once.
      if (permits_ > 0) {
        --permits_;
        break;
      }
    }
    // Waits outside the lock, so Release can get in. The short timeout makes the loop look at the
    // permits again, which is why Release needs no notification. A context that ends first fails
    // the turn with its error.
    if (ctx.Done().WaitFor(std::chrono::milliseconds(2))) return base::Fail(ctx.Err().error());
  }
  emitter.Tool("Bash", "ls");
  // A cancellation that arrives after the permit still ends the turn without an answer.
  if (ctx.IsDone()) return base::Fail(ctx.Err().error());
  emitter.Assistant("answer: " + turn.prompt);
  return workers::Outcome{};
}

void GateWorker::Release() {
  std::lock_guard lock(mu_);
  ++permits_;
}

bool GateWorker::WaitTurns(size_t n) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, kWait, [&] { return prompts_.size() >= n; });
}

std::vector<std::string> GateWorker::Prompts() {
  std::lock_guard lock(mu_);
  return prompts_;
}

// --- HoldingBodies -------------------------------------------------------------

void HoldingBodies::Hold(const base::Context& ctx, std::string what) {
  {
    std::lock_guard lock(mu_);
    started_.push_back(std::move(what));
  }
  cv_.notify_all();
  // Returns on whichever comes first, the test's Release or the end of the run's context.
  const base::Event events[] = {release_, ctx.Done()};
  base::WaitAny(events);
}

RunOutcome HoldingBodies::Delivery(Executor&, const std::shared_ptr<Run>& run, const Launch& launch) {
  // The entry names the command kind, so Started tells which delivery is being held. The outcome
  // then follows the context: ended means stopped, otherwise the hold was released and the run
  // counts as succeeded.
  Hold(run->ctx(), "delivery:" + std::string(launch.command.kind.text()));
  return RunOutcome{.stopped = run->ctx().IsDone(), .succeeded = !run->ctx().IsDone()};
}

void HoldingBodies::Sweep(Executor&, const base::Context& ctx, base::Time, const protocol::Job&) { Hold(ctx, "sweep"); }

RunOutcome HoldingBodies::Rewind(Executor&, const std::shared_ptr<Run>& run, const Launch&) {
  Hold(run->ctx(), "rewind");
  return {};
}

bool HoldingBodies::WaitStarted(size_t n) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, kWait, [&] { return started_.size() >= n; });
}

std::vector<std::string> HoldingBodies::Started() {
  std::lock_guard lock(mu_);
  return started_;
}

// --- Harness --------------------------------------------------------------------

Harness::Harness()
    : repo_dir_(home_.str() + "/repo"),
      journal_{home_.str() + "/jobs"},
      gate_(std::make_shared<GateWorker>()),
      saves_(std::make_shared<std::atomic<int>>(0)),
      read_limit_(std::make_shared<std::atomic<int>>(-1)),
      mu_(std::make_shared<std::mutex>()),
      cv_(std::make_shared<std::condition_variable>()),
      dead_(std::make_shared<bool>(false)),
      logs_(std::make_shared<std::vector<std::string>>()),
      drafts_(std::make_shared<std::vector<protocol::JobDraft>>()) {
  std::filesystem::create_directories(repo_dir_);
  OpenStores();
}

// The engine goes first, while the inbox, outbox and journal it refers to still exist.
Harness::~Harness() { engine_.reset(); }

std::string Harness::locks_dir() const { return home_.str() + "/locks"; }

void Harness::OpenStores() {
  inbox_ = *inbox::Inbox::Open(home_.str() + "/inbox", base::Now());
  outbox_ = *outbox::Outbox::Open(home_.str() + "/outbox");
}

// Turns the knobs into Options and starts a new engine, so a knob changed later has no effect
// until the next Build. The stores must be open already, because the sink and the inbox wrapper
// refer to them.
void Harness::Build() {
  Options o;
  o.secrets = secrets;
  o.locks = LocksOf(joblock::Locks{locks_dir()});
  // Only the engine reads through this wrapper. The harness reads journal_ directly, so a test
  // still sees the events while the engine's reads are made to fail.
  o.journal = std::make_shared<CountingJournal>(JournalOf(journal_), saves_, read_limit_);
  o.pending = PendingOf(*outbox_);
  o.config.repos = {{"app", repo_dir_}};
  o.config.default_cli = "echo";
  if (configure) configure(o.config);
  o.publisher = publisher;
  o.brancher = brancher;
  o.prs = prs;
  o.checks = checks;
  o.spaces = spaces ? spaces : std::make_shared<TempSpaces>(spaces_dir());
  std::vector<std::shared_ptr<workers::Worker>> all = {std::make_shared<echo::Worker>(std::chrono::milliseconds(1)),
                                                       gate_};
  all.insert(all.end(), workers.begin(), workers.end());
  o.workers = workers::NewRegistry(all);
  o.bodies = bodies;
  o.publishing = publishing;
  o.update_agent = update_agent;
  o.auth_failed = auth_failed;
  o.sign_ins = sign_ins;
  o.has_program = has_program;
  o.worktree_in_use = worktree_in_use;
  o.free_worktree = free_worktree;
  o.chats = chats;
  o.follows = follows;
  // The callbacks below capture these shared copies instead of the harness itself, so the state
  // they use lives as long as they do.
  auto logs = logs_;
  auto mu = mu_;
  auto cv = cv_;
  auto dead = dead_;
  o.log = base::Logger(base::LogFormat::kText, base::LogLevel::kDebug, [logs, mu, cv](std::string_view record) {
    {
      std::lock_guard lock(*mu);
      logs->emplace_back(record);
    }
    cv->notify_all();
  });
  Sink durable = DurableSink(HeldWrites::Of(*outbox_, journal_, o.log));
  // The flag is checked and the event stored under one lock, so Crash cannot fall between the two.
  // Waiters are notified after the lock is released, when the event can already be read.
  o.sink = [durable, mu, cv, dead](const protocol::JobEvent& event) {
    {
      std::lock_guard lock(*mu);
      if (*dead) return;
      durable(event);
    }
    cv->notify_all();
  };
  if (draft) {
    auto drafts = drafts_;
    o.draft = [inner = draft, drafts, mu](const protocol::JobDraft& d) {
      // The test's function runs before the lock is taken, so it may itself call harness methods
      // that lock. Drafts it turns down are not recorded.
      const bool taken = inner(d);
      std::lock_guard lock(*mu);
      if (taken) drafts->push_back(d);
      return taken;
    };
  }
  o.inbox = std::make_shared<GatedInbox>(*inbox_, mu_, dead_);
  o.load = load;
  o.machine = "studio";
  o.clock = clock;
  o.timings = timings;
  if (with_options) with_options(o);
  engine_ = std::make_unique<Executor>(std::move(o));
}

void Harness::Crash() {
  {
    // From here on the sink drops events and the inbox ignores Done, whatever the engine still
    // does while it shuts down.
    std::lock_guard lock(*mu_);
    *dead_ = true;
  }
  // The mutex must be free here: work that is still ending may log or emit, and those callbacks
  // take it.
  engine_.reset();
  // The next engine's callbacks share this flag, so it has to be cleared before they store
  // anything.
  std::lock_guard lock(*mu_);
  *dead_ = false;
}

// The order matters. The old engine must be gone before OpenStores replaces the inbox and outbox
// it refers to, and the journal must be complete before pending commands are replayed against it.
void Harness::Restart(const std::function<void(Executor&)>& before_replay) {
  Crash();
  OpenStores();
  Build();
  RestoreJournal(*outbox_, journal_, engine_->log());
  if (before_replay) before_replay(*engine_);
  for (const inbox::Entry& entry : inbox_->Pending()) engine_->Command(entry.frame);
}

protocol::Job Harness::Job(const std::string& id, const std::string& cli, const std::string& prompt) {
  protocol::Job job;
  job.id = id;
  job.runner_id = "run_1";
  job.repo = "app";
  job.cli = cli;
  job.prompt = prompt;
  return job;
}

void Harness::StartJob(const protocol::Job& job, int64_t next_seq) {
  engine_->Start(protocol::JobStart{.job = job, .next_seq = next_seq});
}

void Harness::Send(const protocol::Job& job, protocol::JobCommand command, const std::string& command_id,
                   int64_t next_seq) {
  protocol::JobCommandFrame frame{job, std::move(command), next_seq, command_id, ""};
  // A command without an id bypasses the inbox, so it is not stored and a Restart will not replay
  // it. With an id, a repeat or a failed Accept ends here and the engine does not see the command.
  if (!command_id.empty()) {
    auto decision = inbox_->Accept(frame, base::Now());
    if (!decision || *decision != inbox::Decision::kNew) return;
  }
  engine_->Command(frame);
}

protocol::JobCommand Harness::Message(const std::string& text, const std::string& message_id) {
  protocol::JobCommand c;
  c.kind = protocol::CommandKind::kMessage;
  c.text = text;
  c.message_id = message_id;
  return c;
}

protocol::JobCommand Harness::QueueRequest(protocol::CommandKind kind, const std::string& request,
                                           const std::string& target, const std::string& text) {
  protocol::JobCommand c;
  c.kind = kind;
  c.queue_request_id = request;
  c.target_message_id = target;
  c.text = text;
  return c;
}

// A journal that cannot be read gives an empty list, so a wait on it keeps trying instead of
// failing at once.
std::vector<protocol::JobEvent> Harness::Events(const std::string& job_id) const {
  auto events = journal_.Events(job_id);
  return events ? *events : std::vector<protocol::JobEvent>{};
}

bool Harness::WaitFor(const std::string& job_id,
                      const std::function<bool(const std::vector<protocol::JobEvent>&)>& pred) {
  // Woken by every stored event and log record; conditions nothing
  // announces (an actor retired, a command let go) are looked at again
  // every few milliseconds.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // The mutex is held while pred runs and is let go only inside wait_for. A pred must therefore
  // not call Logs, Drafts or WaitLog, which lock the same non-recursive mutex.
  std::unique_lock lock(*mu_);
  while (!pred(Events(job_id))) {
    // Checked after pred, so the condition is tested at least once and once more after the last
    // wait.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    cv_->wait_for(lock, std::chrono::milliseconds(5));
  }
  return true;
}

bool Harness::WaitStatus(const std::string& job_id, std::string_view status, std::string_view reason) {
  // The line must match in full. Waiting for "failed" without a reason looks for "status:failed"
  // and passes over "status:failed:some reason".
  const std::string want =
      reason.empty() ? fmt::format("status:{}", status) : fmt::format("status:{}:{}", status, reason);
  return WaitFor(job_id, [&](const auto& events) { return Count(events, want) > 0; });
}

bool Harness::WaitLog(std::string_view text) {
  std::unique_lock lock(*mu_);
  // Looks through the records kept so far before waiting, so text logged before the call counts
  // too, including records from before a Restart.
  return cv_->wait_for(lock, kWait, [&] {
    for (const std::string& line : *logs_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

std::vector<std::string> Harness::Logs() {
  std::lock_guard lock(*mu_);
  return *logs_;
}

std::vector<protocol::JobDraft> Harness::Drafts() {
  std::lock_guard lock(*mu_);
  return *drafts_;
}

// Lists the commands the engine has not marked done, which are the ones a Restart would replay.
std::vector<std::string> Harness::PendingCommands() const {
  std::vector<std::string> ids;
  for (const inbox::Entry& e : inbox_->Pending()) ids.push_back(e.frame.command_id);
  return ids;
}

std::vector<int64_t> Seqs(const std::vector<protocol::JobEvent>& events) {
  std::vector<int64_t> seqs;
  for (const auto& e : events) seqs.push_back(e.seq);
  return seqs;
}

std::vector<std::string> Types(const std::vector<protocol::JobEvent>& events) {
  std::vector<std::string> types;
  for (const auto& e : events) types.emplace_back(e.type.text());
  return types;
}

// Turns events into text that tests can compare. A payload that does not decode adds nothing, so
// its line is just the type.
std::vector<std::string> Lines(const std::vector<protocol::JobEvent>& events) {
  std::vector<std::string> lines;
  for (const auto& e : events) {
    std::string line(e.type.text());
    if (e.type == protocol::EventType::kStatus) {
      if (auto p = base::FromJSON<protocol::StatusPayload>(e.payload.bytes)) {
        line += ":" + std::string(p->status.text());
        if (!p->reason.empty()) line += ":" + p->reason;
      }
    } else if (e.type == protocol::EventType::kUser || e.type == protocol::EventType::kAssistant) {
      if (auto p = base::FromJSON<protocol::TextPayload>(e.payload.bytes)) {
        line += ":" + p->text;
        // A queued message "hi" becomes "user:hi queued", which Count keeps apart from "user:hi".
        if (p->queued) line += " queued";
      }
    } else if (e.type == protocol::EventType::kReminder) {
      if (auto p = base::FromJSON<protocol::ReminderPayload>(e.payload.bytes))
        line += ":" + p->kind + ":" + ReminderDetail(*p);
    } else if (e.type == protocol::EventType::kError) {
      if (auto p = base::FromJSON<protocol::ErrorPayload>(e.payload.bytes)) line += ":" + p->message;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

size_t Count(const std::vector<protocol::JobEvent>& events, std::string_view line) {
  size_t n = 0;
  // The comparison yields 0 or 1, so the sum is the number of lines equal to the given one; a line
  // that merely starts with it does not count.
  for (const std::string& l : Lines(events)) n += l == line;
  return n;
}

}  // namespace vorn::executor
