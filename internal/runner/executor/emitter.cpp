#include "internal/runner/executor/emitter.h"

#include <utility>

#include "internal/runner/executor/executor.h"
#include "internal/runner/executor/run.h"
#include "internal/runner/replyimages/shower.h"

namespace vorn::executor {

TurnEmitter::TurnEmitter(Executor& e, std::string job_id, std::shared_ptr<Run> run, std::string worktree)
    : e_(e), job_id_(std::move(job_id)), run_(std::move(run)), worktree_(std::move(worktree)) {
  replyimages::Shower::Hooks hooks;
  hooks.image = [this](const protocol::ImagePayload& image) {
    e_.Emit(job_id_, [&](int64_t seq) { return RecordEvent(job_id_, seq, protocol::kEventImage, image); });
  };
  hooks.log = [this](const std::string& text) { LogNow(text); };
  shower_ = std::make_unique<replyimages::Shower>(worktree_, std::move(hooks));
}

TurnEmitter::~TurnEmitter() = default;

bool TurnEmitter::Interrupt() { return run_ && run_->InterruptAtStep(); }

void TurnEmitter::Assistant(const std::string& text) {
  if (Interrupt()) return;
  Settle();
  if (run_) run_->SetLastReply(text);
  e_.EmitText(job_id_, protocol::kEventAssistant, text);
  ShowImages(text);
}

void TurnEmitter::Log(const std::string& text) {
  Settle();
  LogNow(text);
}

void TurnEmitter::LogNow(const std::string& text) { e_.EmitText(job_id_, protocol::kEventLog, text); }

void TurnEmitter::Tool(const std::string& name, const std::string& detail) { ToolStep(name, detail, false); }

void TurnEmitter::BackgroundTool(const std::string& name, const std::string& detail) { ToolStep(name, detail, true); }

void TurnEmitter::ToolStep(const std::string& name, const std::string& detail, bool background) {
  if (Interrupt()) return;
  Settle();
  const protocol::ToolPayload payload{name, detail, background};
  e_.Emit(job_id_, [&](int64_t seq) { return RecordEvent(job_id_, seq, protocol::kEventTool, payload); });
}

void TurnEmitter::Plan(const std::vector<workers::PlanStep>& steps) {
  Settle();
  protocol::PlanPayload payload;
  payload.items.emplace();  // an empty plan is an empty list
  for (const workers::PlanStep& step : steps) payload.items->push_back(protocol::PlanItem{step.text, step.status});
  e_.Emit(job_id_, [&](int64_t seq) { return RecordEvent(job_id_, seq, protocol::kEventPlan, payload); });
}

void TurnEmitter::Suggest(const std::string& text) {
  const protocol::SuggestionPayload payload{text};
  e_.Emit(job_id_, [&](int64_t seq) { return RecordEvent(job_id_, seq, protocol::kEventSuggestion, payload); });
}

void TurnEmitter::Error(const std::string& text) {
  Settle();
  const protocol::ErrorPayload payload{text};
  e_.Emit(job_id_, [&](int64_t seq) { return RecordEvent(job_id_, seq, protocol::kEventError, payload); });
}

void TurnEmitter::Answered() {
  // Numbered up to the answer's own events, which are stored by now; the
  // note is what a kill in the agent's way out must find.
  if (report_answers_ && !answered_.exchange(true)) e_.NoteAnswered(job_id_);
}

void TurnEmitter::Settle() { shower_->Settle(); }

void TurnEmitter::ShowImages(const std::string& text) { shower_->Show(text); }

void TurnEmitter::Draft(const std::string& text) {
  const DraftFunc& offer = e_.draft();
  if (!offer) return;
  if (run_ && run_->Interrupted()) return;
  // Drafts are not redacted: none once the job's secrets were fetched.
  if (e_.RedactionsOf(job_id_)) return;
  const base::Clock& clock = e_.clock();
  const auto now = clock.Monotonic();
  if (drafts_.at && now - *drafts_.at < e_.timings().draft_interval) return;

  const int64_t after = e_.LastSeq(job_id_);
  protocol::JobDraft draft{job_id_, after, 0, text};
  if (drafts_.after_seq == after && !drafts_.sent.empty() && text.starts_with(drafts_.sent)) {
    if (text.size() == drafts_.sent.size()) return;
    draft.offset = static_cast<int64_t>(drafts_.sent.size());
    draft.text = text.substr(drafts_.sent.size());
  }
  drafts_.at = now;
  if (offer(draft)) {
    drafts_.after_seq = after;
    drafts_.sent = text;
  } else {
    drafts_.after_seq = 0;
    drafts_.sent.clear();
    drafts_.at = clock.Monotonic();
  }
}

}  // namespace vorn::executor
