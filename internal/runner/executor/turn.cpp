// The agent turn: prepares the job's worker and folder, builds the request
// with the project note and the sign-in notes, reports "running" with the
// messages it carries, runs the per-turn pipeline around the agent, then
// reports the title, the context use and the turn's end as the job's
// status, and asks for a compaction when the conversation grew past the
// job's threshold.
#include "internal/runner/executor/turn.h"

#include <fmt/format.h>

#include <utility>

#include "internal/base/quote.h"
#include "internal/base/strings.h"
#include "internal/runner/attachments/attachments.h"
#include "internal/runner/checkpoint/rewind.h"
#include "internal/runner/executor/emitter.h"
#include "internal/runner/executor/executor.h"
#include "internal/runner/executor/queue.h"
#include "internal/runner/executor/run.h"
#include "internal/runner/executor/titles.h"
#include "internal/runner/slashcommands/slashcommands.h"
#include "internal/signins/signins.h"
#include "internal/workers/notes.h"
#include "internal/workers/trailers.h"

namespace vorn::executor {
namespace {

// Takes one Launch to its RunOutcome. RunTurn readies the worker and worktree, builds the request,
// attaches images and archives, and calls BeginTurn only after that, so a failed attachment ends
// the turn without a "running" status. A launch with cut set branches off into RunCutTurn, which
// works from the reply already in the journal; both paths meet again in EndTurn. The steps share
// the job's journal, written through Emit and read back through Events, so the order of the calls
// is also the order in which a reader of the job sees them.
bool IsCancellation(const base::Error& err) { return base::Is(err, base::Canceled()); }

// The message ids a turn's "running" status names: the resumed ones, a
// message handed over again after a restart, then the queued ones.
std::vector<std::string> CarriedIDs(const Launch& l) {
  std::vector<std::string> ids = l.resume_message_ids;
  if (l.announced && !l.message_id.empty()) ids.push_back(l.message_id);
  for (const QueuedMessage& q : l.queued) ids.push_back(q.id);
  return ids;
}

// text cut to 2000 code points, " …" marking a cut.
std::string RecapText(std::string_view text) {
  constexpr size_t kMax = 2000;
  size_t runes = 0;
  // The length is tested before the next code point is read, so a text of exactly 2000 comes back
  // whole and one of 2001 loses its last and gains the mark. i always stands at the start of a
  // code point, so the cut never splits one.
  for (size_t i = 0; i < text.size(); ++runes) {
    if (runes == kMax) return std::string(text.substr(0, i)) + " …";
    // Steps at least one byte, so a decoded width of 0 cannot keep the loop on the same spot.
    i += std::max<size_t>(1, base::DecodeRune(text.substr(i)).second);
  }
  return std::string(text);
}

// The text of the last reply stored after event number after_seq; empty for
// none.
std::string ReplyAfter(const std::vector<protocol::JobEvent>& events, int64_t after_seq) {
  // Walks back from the newest event and ends at the first one numbered after_seq or lower, so it
  // relies on events being in ascending order of seq.
  for (size_t i = events.size(); i-- > 0 && events[i].seq > after_seq;) {
    if (events[i].type != protocol::EventType::kAssistant) continue;
    auto reply = base::FromJSON<protocol::TextPayload>(events[i].payload.bytes);
    // A reply whose payload cannot be parsed is passed over, and the search goes on to the one
    // before it.
    if (reply) return reply->text;
  }
  return "";
}

}  // namespace

std::string QueuedPrompt(const std::vector<std::string>& texts) {
  // A single message goes out without heading or number, so it reads like an ordinary follow-up.
  // BuildTurn calls this only with a queue that is not empty.
  if (texts.size() == 1) return texts[0];
  std::string prompt = "While you were working I sent these messages, in order:";
  for (size_t i = 0; i < texts.size(); ++i) prompt += fmt::format("\n\n{}. {}", i + 1, texts[i]);
  return prompt;
}

// Works in two passes: forward through the events to collect the lines that still count, then
// backward from the newest to find how many fit.
std::string Recap(std::string_view prompt, const std::vector<protocol::JobEvent>& events, size_t limit) {
  struct Line {
    int64_t seq;
    std::string text;
  };
  std::vector<Line> lines;
  prompt = base::TrimSpace(prompt);
  // The prompt gets seq 0, so a rewind to event 1 or later leaves it in.
  if (!prompt.empty()) lines.push_back({0, "User: " + RecapText(prompt)});
  for (const protocol::JobEvent& e : events) {
    const bool user = e.type == protocol::EventType::kUser;
    if (user || e.type == protocol::EventType::kAssistant) {
      auto text = base::FromJSON<protocol::TextPayload>(e.payload.bytes);
      if (!text || base::Blank(text->text)) continue;
      lines.push_back({e.seq, (user ? "User: " : "Agent: ") + RecapText(base::TrimSpace(text->text))});
    } else if (e.type == protocol::EventType::kRewound) {
      auto rewound = base::FromJSON<protocol::RewoundPayload>(e.payload.bytes);
      if (!rewound) continue;
      // Takes back what was collected so far from event number to onwards. Lines after the rewind
      // are added later and stay: with to = 4, the message at 4 goes and one at 6 is kept.
      std::erase_if(lines, [&](const Line& l) { return l.seq >= rewound->to; });
    }
  }
  size_t total = 0;
  size_t first = lines.size();
  while (first > 0) {
    total += lines[first - 1].text.size();
    // Stops at the first line that does not fit rather than trying older, shorter ones, so the
    // recap is an unbroken end of the conversation. A newest line longer than limit gives an empty
    // recap.
    if (total > limit) break;
    // Counts the blank line that would join this line to an older one. With limit 25 and lines of
    // 11 and 12 bytes from the newest back, the total goes 11, 13, 25, and both fit exactly.
    total += 2;
    --first;
  }
  std::string recap;
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) recap += "\n\n";
    recap += lines[i].text;
  }
  return recap;
}

// The error is looked at first, since the outcome's fields can be read only when there is one. A
// "done" status carries no reason.
protocol::StatusPayload FinalStatus(const base::Result<workers::Outcome>& result, std::string_view stop_text) {
  protocol::StatusPayload status;
  if (!result) {
    const bool cancelled = IsCancellation(result.error());
    status.status = cancelled ? protocol::JobStatus::kCancelled : protocol::JobStatus::kFailed;
    status.reason = cancelled ? std::string(stop_text) : result.error().Message();
  } else if (result->awaiting_input) {
    status.status = protocol::JobStatus::kAwaitingInput;
    status.reason = result->question;
  } else {
    status.status = protocol::JobStatus::kDone;
  }
  return status;
}

protocol::StatusPayload SignInStatus(const std::string& name, const std::vector<protocol::SignInSpec>& specs,
                                     const std::function<bool(const std::string&)>& installed,
                                     std::string_view machine) {
  const std::string where = machine.empty() ? "the machine" : std::string(machine);
  protocol::StatusPayload status;
  status.status = protocol::JobStatus::kAwaitingInput;
  // Without a matching spec there is nothing to describe, so the status has only its text and no
  // sign_in.
  std::optional<protocol::SignInSpec> spec = signins::Find(specs, name);
  if (!spec) {
    status.reason = fmt::format(
        "The agent needs you to sign in to {0}, and {1} has no sign-in for it yet. Write one with @signin {0}, "
        "install it and add it to {1} on its page, then sign in; or sign in on {1} yourself. Then tell the agent to "
        "continue.",
        name, where);
    return status;
  }
  protocol::SignIn described = signins::Describe(installed, "darwin", *spec);
  described.source.clear();
  if (described.missing) {
    // login may be absent or an empty list, and front() on an empty list is undefined, so both are
    // tested first.
    const std::string program = spec->login && !spec->login->empty() ? spec->login->front() : std::string();
    status.reason =
        fmt::format("{} is not installed on {} yet: install it, then sign in to {} so the agent can continue.", program,
                    where, spec->label);
  } else {
    status.reason = fmt::format("Sign in to {} so the agent can continue.", spec->label);
  }
  status.sign_in = std::move(described);
  return status;
}

// --- The turn ------------------------------------------------------------------

bool Executor::AgentRunsCommands(const protocol::Job& job) const {
  const std::shared_ptr<workers::Worker> worker = workers_.Get(job.cli);
  // With no worker to ask, the answer is the cautious one: the agent is taken to run commands.
  if (!worker) return true;
  workers::Turn turn;
  turn.job_id = job.id;
  turn.model = job.model;
  turn.permission_mode = job.permission_mode;
  return workers::RunsCommands(*worker, turn);
}

// Gives one of three requests: the job's first turn, a resumed turn for queued messages, or a
// resumed turn for a single prompt. Project note, environment and recap are set for each of them.
workers::Turn Executor::BuildTurn(const base::Context& ctx, const Launch& l, const std::string& worktree,
                                  const std::vector<protocol::SignInSpec>& specs) {
  const std::string& job_id = l.job.id;
  workers::Turn turn;
  turn.job_id = job_id;
  turn.repo = l.job.repo;
  turn.repo_path = worktree;
  turn.model = l.job.model;
  turn.permission_mode = l.job.permission_mode;
  turn.effort = l.job.effort;
  turn.chrome = l.job.chrome;
  turn.account = l.job.account;
  turn.project = ProjectNote(ctx, worktree, l.first, l.job);
  turn.env = signins::AgentEnv(specs);
  // Only a closure is stored here; the journal is read when the worker calls it, so the recap
  // includes events added up to then. The job id and prompt are captured as copies and do not
  // depend on the Launch, but the Executor must outlive the turn.
  turn.recap = [this, job_id, prompt = l.job.prompt] { return Recap(prompt, Events(job_id), kRecapLimit); };
  if (!l.first) turn.preamble = Preamble(worktree, l.job);

  if (l.first) {
    // Emitted while the request is still being built, so this log stands before the "running"
    // status in the journal.
    EmitText(job_id, protocol::kEventLog, fmt::format("worktree {} on branch agent/{}", worktree, job_id));
    turn.prompt = protocol::WithInstructions(l.prompt, l.instructions);
    turn.sign_ins = signins::AgentNote(specs, [this](const std::string& p) { return Has(p); });
  } else if (!l.queued.empty()) {
    std::vector<std::string> texts;
    for (const QueuedMessage& q : l.queued) {
      texts.push_back(protocol::WithInstructions(q.text, q.instructions));
      // One queued message that asks for the browser turns it on for the whole combined turn.
      turn.chrome = turn.chrome || q.browser;
    }
    turn.prompt = QueuedPrompt(texts);
    turn.resume = true;
    // Attach reads this flag to decide whether the queued messages' images belong to the request.
    turn.queued = true;
  } else {
    turn.prompt = protocol::WithInstructions(l.prompt, l.instructions);
    turn.resume = true;
  }
  return turn;
}

base::Status Executor::Attach(const base::Context& ctx, const Launch& l, const std::string& worktree,
                              workers::Turn& turn) {
  std::vector<protocol::Image> images = l.images;
  if (turn.queued) {
    for (const QueuedMessage& q : l.queued) images.insert(images.end(), q.images.begin(), q.images.end());
  }
  attachments::Attached attached = attachments::Attach(worktree, images);
  // Trouble with images is reported and the turn goes on with the paths it got. Trouble with
  // archives, below, is returned and ends the turn.
  if (!attached.error.empty()) EmitError(l.job.id, attached.error);
  turn.images = std::move(attached.paths);
  attachments::DownloadFunc download;
  if (archive_) download = archive_;
  // On success the prompt is replaced by the prepared one; on an error the macro returns from here
  // and the prompt stays unprepared.
  VORN_ASSIGN_OR_RETURN(turn.prompt, attachments::PrepareArchives(ctx, download, l.job.id, worktree, turn.prompt));
  return {};
}

void Executor::ReportCommands(const std::string& job_id, const std::string& agent, const std::string& worktree) {
  const std::string home = slashcommands::HomeFolder();
  if (home.empty()) return;
  std::optional<protocol::CommandsPayload> payload =
      slashcommands::Update(Events(job_id), slashcommands::SlashCommands(agent, home, worktree));
  // Update is given the journal's events along with the present commands; when it returns no
  // payload, no event is written.
  if (!payload) return;
  Emit(job_id, [&](int64_t seq) { return RecordEvent(job_id, seq, protocol::kEventCommands, *payload); });
}

void Executor::ReportStoreTrouble(const std::string& job_id) {
  const std::string trouble = store_trouble_ ? store_trouble_(job_id) : "";
  if (!trouble.empty()) {
    EmitError(job_id, fmt::format("this machine could not store some of this turn's events when they happened "
                                  "(is its disk full?): {}",
                                  trouble));
  }
  // Told before the turn's end, which is never among what is dropped.
  if (std::optional<LostEvents> lost = dropped_events_ ? dropped_events_(job_id) : std::nullopt) {
    EmitError(job_id,
              fmt::format("this machine could not store events {} of this job (is its disk full?), so they are lost",
                          lost->numbers));
  }
}

// Called by both kinds of turn once nothing before the agent or the cut turn's rest can still end
// them early. SettleLaunch stays last, after the "running" status has been emitted, because a
// restart then relies on the journal.
void Executor::BeginTurn(Run& run, const Launch& l) {
  const std::string& job_id = l.job.id;
  // Only what this turn's own events meet is reported at its end.
  if (store_trouble_) (void)store_trouble_(job_id);
  // What a cut turn's rest runs is the runner's own, never the agent's
  // first call: only a turn that calls its agent is noted.
  if (!l.cut) NoteAgentPending(job_id);
  protocol::StatusPayload running;
  running.status = protocol::JobStatus::kRunning;
  // Set even when the list is empty, so the status then carries an empty message_ids rather than
  // none.
  running.message_ids = CarriedIDs(l);
  Emit(job_id, [&](int64_t seq) { return RecordEvent(job_id, seq, protocol::kEventStatus, running); });
  // From here a restart resumes the turn from the journal.
  SettleLaunch(run, l);
}

RunOutcome Executor::RunTurn(const std::shared_ptr<Run>& run, const Launch& l) {
  const std::string& job_id = l.job.id;
  std::optional<Prepared> prepared = Prepare(run->ctx(), l.is_new, l.job);
  if (!prepared) return {};
  // The job may have been cancelled while Prepare ran, so this is tested before the request is
  // built or anything is attached.
  if (run->ctx().IsDone()) return CancelledBeforeStart(*run, job_id);
  if (l.cut) return RunCutTurn(run, l, *prepared);

  const std::vector<protocol::SignInSpec> specs = sign_ins_ ? sign_ins_() : std::vector<protocol::SignInSpec>{};
  workers::Turn turn = BuildTurn(run->ctx(), l, prepared->worktree, specs);
  if (base::Status attached = Attach(run->ctx(), l, prepared->worktree, turn); !attached) {
    // Wrapped as a turn's result so that FinalStatus tells a cancelled attachment, which ends as
    // "cancelled", from a failed one.
    const base::Result<workers::Outcome> failed = std::unexpected(attached.error());
    const protocol::StatusPayload status = FinalStatus(failed, run->StopReason());
    Emit(job_id, [&](int64_t seq) { return RecordEvent(job_id, seq, protocol::kEventStatus, status); });
    RunOutcome outcome;
    outcome.stopped = IsCancellation(attached.error());
    return outcome;
  }
  // Taken on the finished request's worktree so a rewind to this message
  // puts the files back as the agent found them.
  checkpoint::CheckpointTurn(run->ctx(), log_, job_id, prepared->worktree, LastSeq(job_id));

  BeginTurn(*run, l);
  // The first turn gets no title from its prompt here; its title comes from ReportTurnTitle at the
  // end.
  if (!l.first && !l.silent) EmitTitleIfChanged(publishing_->PromptTitle(TurnPromptText(l)), l.job);

  ReportCommands(job_id, prepared->worker->Name(), prepared->worktree);
  TurnEmitter emitter(*this, job_id, run, prepared->worktree);
  emitter.ReportAnswers();
  base::Result<workers::Outcome> result =
      bodies_->Pipeline(*this, *run, *prepared->worker, l.job, std::move(turn), emitter);
  return EndTurn(run, l, *prepared, specs, std::move(result));
}

RunOutcome Executor::RunCutTurn(const std::shared_ptr<Run>& run, const Launch& l, const Prepared& prepared) {
  const std::string& job_id = l.job.id;
  const std::vector<protocol::SignInSpec> specs = sign_ins_ ? sign_ins_() : std::vector<protocol::SignInSpec>{};
  // The request only a fix turn needs, so only while the checks are left.
  workers::Turn turn{.job_id = job_id, .repo = l.job.repo, .repo_path = prepared.worktree};
  if (!l.cut->checked) turn = BuildTurn(run->ctx(), l, prepared.worktree, specs);
  // Read before the rest of the turn runs, so a reply that the rest adds cannot be taken for the
  // one the cut turn left.
  const workers::Outcome answer = workers::OutcomeOfReply(ReplyAfter(Events(job_id), l.cut->after_seq));
  BeginTurn(*run, l);
  TurnEmitter emitter(*this, job_id, run, prepared.worktree);
  emitter.ReportAnswers();
  base::Result<workers::Outcome> result =
      bodies_->FinishCut(*this, *run, *prepared.worker, l.job, turn, emitter, *l.cut, answer);
  return EndTurn(run, l, prepared, specs, std::move(result));
}

// Title, context and store trouble go out before the final status, so that whoever waits for that
// status finds them already in the journal. Only the compaction's log line follows it.
RunOutcome Executor::EndTurn(const std::shared_ptr<Run>& run, const Launch& l, const Prepared& prepared,
                             const std::vector<protocol::SignInSpec>& specs, base::Result<workers::Outcome> result) {
  const std::string& job_id = l.job.id;
  ReportTurnTitle(run.get(), *prepared.worker, prepared.worktree, l);
  ReportContext(job_id, result ? result->context : std::nullopt);

  // A turn stopped to let a message through arrives as a cancellation too, but it ends as "done"
  // and returns an outcome with stopped unset.
  if (!result && IsCancellation(result.error()) && run->Interrupted()) {
    EmitStatus(job_id, protocol::JobStatus::kDone, kInterruptedText);
    return {};
  }
  ReportStoreTrouble(job_id);
  const protocol::StatusPayload final_status =
      result && !result->sign_in.empty()
          ? SignInStatus(
                result->sign_in, specs, [this](const std::string& p) { return Has(p); }, machine_)
          : FinalStatus(result, run->StopReason());
  Emit(job_id, [&](int64_t seq) { return RecordEvent(job_id, seq, protocol::kEventStatus, final_status); });

  RunOutcome outcome;
  outcome.stopped = !result && IsCancellation(result.error());
  // Says that the turn gave an outcome, so it is also true for one that awaits input or a sign-in.
  // After a failure that is no cancellation, both stopped and this are false.
  outcome.succeeded = result.has_value();
  outcome.follow_up = run->follow_up;
  outcome.after = run->after;
  outcome.follow_up_browser = run->follow_up_browser;
  const int64_t threshold = protocol::AutoCompactThreshold(l.job.auto_compact_tokens);
  // Needs a reported context and a threshold above 0. The comparison includes the threshold
  // itself: at 300000, a use of 299999 does nothing and 300000 asks for a compaction. The flag is
  // only a request to the caller; nothing is compacted here.
  if (result && result->context && threshold > 0 && result->context->used_tokens >= threshold) {
    outcome.compact = true;
    EmitText(job_id, protocol::kEventLog,
             fmt::format("the conversation is at {}k tokens: compacting it to keep the work and spend less of the "
                         "plan's limits",
                         result->context->used_tokens / 1000));
  }
  return outcome;
}

}  // namespace vorn::executor
