#include "internal/workers/cliworker/worker.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "internal/projectsecrets/redact.h"
#include "internal/workers/cliworker/text.h"
#include "internal/workers/prompts.h"
#include "internal/workers/signin.h"

namespace vorn::cliworker {
namespace {

using workers::FailureKind;

constexpr base::Duration kDefaultStall = std::chrono::minutes(30);
constexpr base::Duration kDefaultStallTool = std::chrono::hours(3);
// Once the program reported its result it has nothing more to say.
constexpr base::Duration kAfterResult = std::chrono::seconds(15);

// Outputs of one line that reach the emitter (and so become events) past
// this many are dropped: a program's line normally carries one.
constexpr size_t kMaxShownPerLine = 64;

bool Shown(OutputKind kind) {
  switch (kind) {
    case OutputKind::kAssistant:
    case OutputKind::kTool:
    case OutputKind::kLog:
    case OutputKind::kPlan:
    case OutputKind::kDelta:
    case OutputKind::kSuggestion: return true;
    default: return false;
  }
}

// The foreground tools the program started and has not reported finished.
// A finish of an id that is not running (a background tool's, say) changes
// nothing; a finish without an id ends one of the tools that had none.
class RunningTools {
 public:
  void Start(const std::string& id) {
    if (id.empty()) {
      ++unnamed_;
    } else {
      named_.insert(id);
    }
  }
  void Finish(const std::string& id) {
    if (!id.empty()) {
      if (auto it = named_.find(id); it != named_.end()) named_.erase(it);
    } else if (unnamed_ > 0) {
      --unnamed_;
    }
  }
  void Clear() {
    named_.clear();
    unnamed_ = 0;
  }
  bool Any() const { return unnamed_ > 0 || !named_.empty(); }

 private:
  std::multiset<std::string> named_;
  size_t unnamed_ = 0;
};

base::Error ContextError(const base::Context& ctx) { return ctx.Err().error(); }

// Dense lines (kDenseJsonValues) are parsed one at a time across every
// running agent, so however many agents write them at once the runner holds
// the parse of one such line (the line limit bounds it) besides the light
// ones.
std::mutex& DenseParseTurn() {
  static std::mutex mu;
  return mu;
}

// What the agent wrote and the owner will not see, as an error while the
// turn goes on (as a log line to an emitter that takes no errors).
void ReportUnread(workers::Emitter& emitter, const std::string& text) {
  if (auto* errors = dynamic_cast<workers::ErrorReporter*>(&emitter)) {
    errors->Error(text);
  } else {
    emitter.Log(text);
  }
}

}  // namespace

Worker::Worker(Options options) : opts_(std::move(options)) {}

std::string Worker::Name() const { return opts_.adapter->Name(); }

Session Worker::FindSession(const std::string& job_id) {
  if (auto id = opts_.sessions->Get(Name(), job_id)) return {*id, true};
  return {opts_.adapter->NewSessionID(), false};
}

base::Result<workers::Outcome> Worker::RunTurn(const base::Context& ctx, workers::Turn turn,
                                               workers::Emitter& emitter) {
  Session session = FindSession(turn.job_id);
  if (turn.fork_session && session.existing) {
    auto copy = Fork(ctx, turn, session, emitter);
    if (!copy) return base::Fail(copy.error());
    session = *copy;
  }
  auto result = RunOnce(ctx, turn, session, emitter);
  if (result || workers::FailureOf(result.error()) != FailureKind::kSessionLost || !session.existing || ctx.IsDone()) {
    return result;
  }
  // The stored conversation is gone: answer once in a fresh one, seeded
  // with what the engine remembers of it.
  auto* forgetter = dynamic_cast<SessionForgetter*>(opts_.sessions.get());
  if (forgetter == nullptr || !forgetter->Forget(Name(), turn.job_id)) return result;
  emitter.Log("the agent's earlier conversation could not be resumed; answering in a fresh one");
  const std::string recap = turn.recap ? turn.recap() : "";
  turn.prompt = workers::LostSessionPrompt(recap, turn.prompt);
  return RunOnce(ctx, turn, FindSession(turn.job_id), emitter);
}

base::Result<Session> Worker::Fork(const base::Context& ctx, const workers::Turn& turn, const Session& session,
                                   workers::Emitter& emitter) {
  auto* forker = dynamic_cast<SessionForker*>(opts_.adapter.get());
  if (forker == nullptr) {
    return base::Fail(workers::TurnFailure(FailureKind::kNone, Name() + " cannot copy a conversation"));
  }
  base::Result<std::string> copy = forker->ForkSession(ctx, turn, session.id);
  base::Status stored = copy ? opts_.sessions->Put(Name(), turn.job_id, *copy) : base::Status(base::Fail(copy.error()));
  if (!stored) {
    return base::Fail(
        workers::TurnFailure(FailureKind::kNone, "could not copy the conversation: " + stored.error().Message()));
  }
  emitter.Log("copied the conversation into a new one; the original stays where it is open");
  return FindSession(turn.job_id);
}

base::Result<workers::Outcome> Worker::RunOnce(const base::Context& ctx, workers::Turn turn, const Session& session,
                                               workers::Emitter& emitter) {
  bool carries_summary = false;
  if (!session.existing) {
    if (auto summary = ReadCarriedSummary(turn.repo_path)) {
      turn.prompt = workers::CarriedPrompt(*summary, turn.prompt);
      carries_summary = true;
    }
  }
  turn.resume = session.existing;
  const std::vector<std::string> args = opts_.adapter->Args(turn, session);
  std::string stdin_text;
  if (auto* p = dynamic_cast<StdinPrompter*>(opts_.adapter.get())) stdin_text = p->StdinPrompt(turn);

  RunResult run = Run(ctx, turn, args, stdin_text, emitter);
  if (ctx.IsDone()) return base::Fail(ContextError(ctx));
  if (!run.status && base::Is(run.status.error(), ErrSilent())) {
    // Silent before its result: stalled. Silent after it: it only failed
    // to exit, and the turn stands.
    if (!run.state.completed()) return base::Fail(workers::TurnFailure(FailureKind::kStalled, ""));
    run.status = base::Ok();
  }
  // A summary is carried until a fresh run completes with it.
  if (carries_summary && run.state.completed()) DropCarriedSummary(turn.repo_path);

  auto outcome = run.state.Decide(run.stderr_tail, run.status);
  if (!outcome) {
    std::string message = outcome.error().Message();
    FailureKind kind = Classify(message);
    if (run.state.failure_kind() != FailureKind::kNone && !workers::RetriedAlone(kind)) {
      kind = run.state.failure_kind();
    }
    // The agent's own words name its interactive command ("Please run
    // /login"); the owner is told the shell command the readiness checks
    // give instead, in one sentence that needs no general advice after it.
    if (kind == FailureKind::kAuth) {
      if (std::string sentence = workers::NotSignedIn(Name()); !sentence.empty()) {
        return base::Fail(workers::AdvisedTurnFailure(kind, std::move(sentence)));
      }
    }
    return base::Fail(workers::TurnFailure(kind, message));
  }
  if (run.state.context().used_tokens > 0) {
    outcome->context = run.state.context();
  } else {
    outcome->context = StoredContext(turn.job_id);
  }
  return outcome;
}

Worker::RunResult Worker::Run(const base::Context& ctx, const workers::Turn& turn, const std::vector<std::string>& args,
                              const std::string& stdin_text, workers::Emitter& emitter) {
  RunResult result;
  // Written by the output task only; the silence watch reads the flags.
  RunningTools tools;
  std::atomic<bool> tool_running{false};
  std::atomic<bool> result_seen{false};
  bool told_answer = false;
  const std::string name = Name();

  AgentRun run;
  run.program = opts_.adapter->Binary();
  run.args = args;
  run.dir = turn.repo_path;
  run.stdin_text = stdin_text;
  run.env = turn.env;
  if (auto* e = dynamic_cast<Enver*>(opts_.adapter.get())) {
    for (auto& entry : e->Env(turn)) run.env.push_back(std::move(entry));
  }
  if (auto* idle = dynamic_cast<IdleLines*>(opts_.adapter.get())) {
    run.idle_line = [idle](std::string_view line) { return idle->IsIdle(line); };
  }
  run.stall_after = [&] { return StallAfter(tool_running.load(), result_seen.load()); };
  run.on_start = [&](pid_t pid) {
    if (opts_.processes) opts_.processes->Started(turn.job_id, pid, run.program);
  };
  run.on_exit = [&] {
    if (opts_.processes) opts_.processes->Ended(turn.job_id);
  };
  run.on_dropped = [&] {
    ReportUnread(emitter, fmt::format("skipped a {} output line over {} MB", name, kMaxAgentLine / (1024 * 1024)));
  };
  run.on_line = [&](std::string_view line) {
    std::vector<Output> outputs;
    try {
      std::unique_lock<std::mutex> dense;
      if (JsonValueBound(line) > kDenseJsonValues) dense = std::unique_lock(DenseParseTurn());
      outputs = opts_.adapter->Parse(line);
    } catch (const std::exception&) {
      return;  // a line the adapter cannot read is ignored like an unknown one
    }
    size_t shown = 0;
    size_t skipped = 0;
    for (Output& out : outputs) {
      if (Shown(out.kind) && ++shown > kMaxShownPerLine) {
        ++skipped;
        continue;
      }
      if (out.kind != OutputKind::kSession) {
        out.text = projectsecrets::RedactOutput(ctx, out.text);
        out.name = projectsecrets::RedactOutput(ctx, out.name);
      }
      out.text = Relativize(out.text, turn.repo_path);
      if (out.kind == OutputKind::kTool || out.kind == OutputKind::kLog) out.text = Summarize(out.text);
      if (out.kind == OutputKind::kSession && !out.text.empty()) {
        // Stored at once, so a runner that dies mid-turn still resumes it.
        if (auto st = opts_.sessions->Put(name, turn.job_id, out.text); !st) {
          emitter.Log("could not save session id: " + st.error().Message());
        }
      }
      if (out.kind == OutputKind::kTool && !out.background) tools.Start(out.id);
      if (out.kind == OutputKind::kToolDone) tools.Finish(out.id);
      if (out.kind == OutputKind::kResult) {
        tools.Clear();
        result_seen = true;
      }
      tool_running = tools.Any();
      result.state.Apply(out, emitter);
    }
    if (skipped > 0) {
      emitter.Log(fmt::format("skipped {} more outputs of one {} output line", skipped, name));
    }
    // Told at the result line itself, not once the program has exited: what
    // the listener stores must not wait behind the program's way out.
    if (!told_answer && result.state.answered()) {
      told_answer = true;
      if (auto* listener = dynamic_cast<workers::AnswerListener*>(&emitter)) listener->Answered();
    }
  };

  AgentExit exit = RunAgentProcess(ctx, run);
  result.stderr_tail = std::move(exit.stderr_tail);
  result.status = std::move(exit.status);
  return result;
}

base::Duration Worker::StallAfter(bool tool_running, bool result_seen) const {
  if (opts_.stall < base::Duration::zero()) return base::Duration::zero();
  base::Duration limit;
  if (tool_running) {
    limit = opts_.stall_tool > base::Duration::zero() ? opts_.stall_tool : kDefaultStallTool;
  } else {
    limit = opts_.stall > base::Duration::zero() ? opts_.stall : kDefaultStall;
  }
  if (result_seen) limit = std::min(limit, kAfterResult);
  return limit;
}

FailureKind Worker::Classify(const std::string& text) {
  if (auto* c = dynamic_cast<workers::FailureClassifier*>(opts_.adapter.get())) {
    if (FailureKind kind = c->ClassifyFailure(text); kind != FailureKind::kNone) return kind;
  }
  return workers::ClassifyFailure(text);
}

std::optional<workers::ContextUsage> Worker::StoredContext(const std::string& job_id) {
  auto* reader = dynamic_cast<ContextReader*>(opts_.adapter.get());
  if (reader == nullptr) return std::nullopt;
  auto id = opts_.sessions->Get(Name(), job_id);
  if (!id) return std::nullopt;
  return reader->ContextUsage(*id);
}

workers::Capabilities Worker::Capabilities() {
  Adapter* a = opts_.adapter.get();
  return {
      .compact = dynamic_cast<NativeCompactor*>(a) != nullptr ||
                 dynamic_cast<SessionForgetter*>(opts_.sessions.get()) != nullptr,
      .titles = dynamic_cast<SessionTitler*>(a) != nullptr,
      .models = dynamic_cast<ModelLister*>(a) != nullptr,
      .usage = dynamic_cast<UsageReader*>(a) != nullptr,
      .fork = dynamic_cast<SessionForker*>(a) != nullptr,
  };
}

}  // namespace vorn::cliworker
