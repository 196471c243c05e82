// Shortening and restarting a job's conversation.
#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/workers/cliworker/worker.h"

namespace vorn::cliworker {
namespace {

// Keeps the agent's last complete reply (the summary) and passes status
// lines and tools through. It has none of the emitter extensions, so the
// summary turn's partial replies, plans and suggestions are not shown.
class SummaryEmitter final : public workers::Emitter {
 public:
  // Keeps a reference, so the inner emitter must outlive this one.
  explicit SummaryEmitter(workers::Emitter& inner) : inner_(inner) {}
  void Assistant(const std::string& text) override { last_ = text; }
  void Log(const std::string& text) override { inner_.Log(text); }
  void Tool(const std::string& name, const std::string& detail) override { inner_.Tool(name, detail); }
  const std::string& last() const { return last_; }

 private:
  workers::Emitter& inner_;
  std::string last_;
};

}  // namespace

// Sent as the prompt of an ordinary turn in the existing conversation. The request to reply with
// the summary only matters because CompactBySummary stores the whole last reply, trimmed, as the
// carried summary.
const std::string_view kSummaryPrompt =
    "Your conversation is being compacted: a new session will continue this work with only your summary.\n"
    "Write that summary now. Do not run tools or change files. Cover:\n"
    "1. What I asked for, and every decision or constraint I gave.\n"
    "2. What is done, with the files you changed.\n"
    "3. What is still to do, and the next step.\n"
    "4. Anything you would need to remember that is not in the code (errors hit, approaches ruled out).\n"
    "Reply with the summary only.";

// Shared by the two paths that need the session store to forget a conversation, CompactBySummary
// and StartOver.
base::Error Worker::CannotStartFresh() const {
  return base::Error("this runner cannot start a fresh session for " + Name());
}

// Needs a stored session for the job. An adapter that implements NativeCompactor uses the agent's
// own compaction; with others the agent is asked for a summary and the session is then forgotten.
base::Result<workers::Compaction> Worker::Compact(const base::Context& ctx, workers::Turn turn,
                                                  workers::Emitter& emitter) {
  auto id = opts_.sessions->Get(Name(), turn.job_id);
  if (!id) return base::Fail(workers::ErrNoConversation());
  if (auto* native = dynamic_cast<NativeCompactor*>(opts_.adapter.get())) {
    return CompactNatively(ctx, turn, Session{*id, true}, *native, emitter);
  }
  return CompactBySummary(ctx, std::move(turn), emitter);
}

base::Result<workers::Compaction> Worker::CompactNatively(const base::Context& ctx, const workers::Turn& turn,
                                                          const Session& session, NativeCompactor& native,
                                                          workers::Emitter& emitter) {
  RunResult run = Run(ctx, turn, native.CompactArgs(turn, session), "", emitter);
  // Checked first, so that a run stopped by cancellation returns ctx's error and not whatever
  // Decide makes of a killed program.
  if (ctx.IsDone()) return base::Fail(ctx.Err().error());
  if (auto outcome = run.state.Decide(run.stderr_tail, run.status); !outcome) return base::Fail(outcome.error());
  // A run that ended well is not proof enough: without a compaction reported in its state, the
  // call fails below.
  if (run.state.compacted()) return *run.state.compacted();
  return base::Fail(base::Error(Name() + " did not compact the conversation"));
}

// Works in a fixed order: ask for the summary, save it, then forget the session. A failure at one
// of these steps leaves the conversation in the store, so the job can go on with it.
base::Result<workers::Compaction> Worker::CompactBySummary(const base::Context& ctx, workers::Turn turn,
                                                           workers::Emitter& emitter) {
  // Tested before the summary turn, so a store that cannot forget does not cost an agent run.
  auto* forgetter = dynamic_cast<SessionForgetter*>(opts_.sessions.get());
  if (forgetter == nullptr) return base::Fail(CannotStartFresh());
  // Read before the summary turn, which itself adds to the conversation.
  const int64_t before = StoredContext(turn.job_id).value_or(workers::ContextUsage{}).used_tokens;

  SummaryEmitter summary_emitter(emitter);
  workers::Turn summary_turn = turn;
  summary_turn.prompt = std::string(kSummaryPrompt);
  // The images belong to the caller's prompt, which has just been replaced.
  summary_turn.images.clear();
  if (auto r = RunTurn(ctx, std::move(summary_turn), summary_emitter); !r) return base::Fail(r.error());

  const std::string summary(base::TrimSpace(summary_emitter.last()));
  // Stops before anything is saved or forgotten; otherwise the new session would start with no
  // knowledge of the work.
  if (summary.empty()) return base::Fail(base::Error(Name() + " returned an empty summary"));
  // Must come before Forget: in the other order, a failed save would lose both the conversation
  // and its summary.
  if (auto st = SaveCarriedSummary(turn.repo_path, summary); !st) return base::Fail(st.error());
  if (auto st = forgetter->Forget(Name(), turn.job_id); !st) {
    // The conversation still exists: it must not carry a stale summary.
    DropCarriedSummary(turn.repo_path);
    return base::Fail(st.error());
  }
  // The session is gone by now, hence the 0: with 150000 tokens stored before, the result is
  // {150000, 0}.
  return workers::Compaction{before, 0};
}

// Restarts without running the agent; the caller supplies the summary, which may be blank.
base::Status Worker::StartOver(const std::string& job_id, const std::string& worktree, const std::string& summary) {
  auto* forgetter = dynamic_cast<SessionForgetter*>(opts_.sessions.get());
  if (forgetter == nullptr) return base::Fail(CannotStartFresh());
  if (!base::Blank(summary)) {
    if (auto st = SaveCarriedSummary(worktree, summary); !st) return st;
  } else {
    // Removes a summary left from earlier, which the fresh session would otherwise pick up.
    DropCarriedSummary(worktree);
  }
  return forgetter->Forget(Name(), job_id);
}

}  // namespace vorn::cliworker
